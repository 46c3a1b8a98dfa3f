/*
 * Checks the window icon built into the program against the packaged icon files, and checks those
 * files' own headers. Small helpers read a file into bytes and pull little-endian integers,
 * big-endian integers and PNG header fields out of it. first_ico_image decodes an ICO's first
 * bitmap into top-down RGBA so it can be compared byte for byte with default_window_icon(). Each
 * test reads files from the directory that the build sets through MURVANE_ICONS_DIR.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/icon/window_icon.h"

namespace murvane_desktop::config {
namespace {

// Set by the build as a macro; every path below is this directory with a file name appended.
const std::string kIcons = MURVANE_ICONS_DIR;

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails and the result
// is empty, which the size assertions in the tests then catch.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads an unsigned little-endian integer of 1 to 4 bytes by shifting in bytes from the highest
// address down: bytes 0x10 0x00 give 0x0010, or 16. vector::at throws if the read runs past the
// end.
std::uint32_t le(const std::vector<std::uint8_t>& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | d.at(at + static_cast<std::size_t>(i));
  return v;
}

// Big-endian 32-bit read, the byte order PNG and ICNS use for sizes and lengths: bytes 00 00 01 00
// give 256.
std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return (std::uint32_t{d.at(at)} << 24) | (std::uint32_t{d.at(at + 1)} << 16) |
         (std::uint32_t{d.at(at + 2)} << 8) | d.at(at + 3);
}

// True when the PNG signature sits at the given offset with at least 24 bytes from there, enough
// for png_size to read width and height.
bool is_png(const std::vector<std::uint8_t>& d, std::size_t at) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return d.size() >= at + 24 && std::memcmp(d.data() + at, signature, 8) == 0;
}

// Width and height from a PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& d,
                                                 std::size_t at = 0) {
  // The 8-byte signature is followed by the first chunk's 4-byte length and 4-byte type, so the
  // header data (width, then height) starts 16 bytes in.
  return {be32(d, at + 16), be32(d, at + 20)};
}

// The first image of an ICO file, decoded from its 32-bit bitmap: RGBA, rows from the top.
std::vector<std::uint8_t> first_ico_image(const std::vector<std::uint8_t>& ico,
                                          std::uint32_t& width, std::uint32_t& height) {
  // A directory entry stores width and height in one byte each, with 0 meaning 256; the first
  // entry starts at byte 6, after the 6-byte file header.
  width = ico.at(6) == 0 ? 256 : ico.at(6);
  height = ico.at(7) == 0 ? 256 : ico.at(7);
  // Byte 12 of the first directory entry holds the offset of its image data.
  const std::size_t offset = le(ico, 6 + 12, 4);
  // The bitmap header's first field is its own size, so pixel data begins at offset + header.
  const std::size_t header = le(ico, offset, 4);
  // The bitmap header must agree with the directory entry; its height counts colour rows and mask
  // rows together, so it is twice the image height.
  EXPECT_EQ(le(ico, offset + 4, 4), width);
  EXPECT_EQ(le(ico, offset + 8, 4), 2 * height);  // bitmap and mask
  EXPECT_EQ(le(ico, offset + 14, 2), 32u);
  EXPECT_EQ(le(ico, offset + 16, 4), 0u);  // uncompressed
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t row = height; row-- > 0;) {  // stored from the bottom row up
    for (std::uint32_t x = 0; x < width; ++x) {
      // Pixels are 4 bytes in blue, green, red, alpha order, and the insert reorders them to RGBA.
      // For a 16-wide image, x=1 in stored row 15 sits (15*16+1)*4 = 964 bytes past the header.
      // The mask after the colour rows is not read.
      const std::size_t p = offset + header + (row * width + x) * 4;
      rgba.insert(rgba.end(), {ico.at(p + 2), ico.at(p + 1), ico.at(p), ico.at(p + 3)});
    }
  }
  return rgba;
}

TEST(DefaultWindowIcon, IsTheFirstImageOfTheIconResource) {
  const WindowIcon icon = default_window_icon();
  // 16 by 16 pixels at 4 bytes each gives the 1024 bytes asserted below.
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);

  const std::vector<std::uint8_t> ico = read_file(kIcons + "/icon.ico");
  // Requires the header plus one 16-byte directory entry before first_ico_image reads from them.
  ASSERT_GT(ico.size(), 6u + 16u);
  std::uint32_t width = 0, height = 0;
  const std::vector<std::uint8_t> first = first_ico_image(ico, width, height);
  ASSERT_EQ(width, 16u);
  ASSERT_EQ(height, 16u);
  ASSERT_EQ(first.size(), 1024u);
  // The first four bytes are the top-left pixel.
  EXPECT_EQ(std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.begin() + 4),
            std::vector<std::uint8_t>(first.begin(), first.begin() + 4));
  // The full comparison follows the corner check, so a mismatch in row order or channel order
  // shows up first as a one-pixel difference.
  EXPECT_EQ(std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()), first);
  // Not an empty image: the tile covers the middle.
  EXPECT_EQ(icon.rgba[(8 * 16 + 8) * 4 + 3], 255u);
}

TEST(DefaultWindowIcon, IsReferencedInPlace) {
  const WindowIcon icon = default_window_icon();
  // The pixels are not copied: the returned icon's bytes are the static array itself.
  EXPECT_EQ(icon.rgba.data(), &default_window_icon_pixels[0]);
  EXPECT_EQ(icon.rgba.size(), sizeof default_window_icon_pixels);
}

TEST(PackagedIcons, IcoHoldsTheSixSizesWithTheSmallestFirst) {
  const std::vector<std::uint8_t> ico = read_file(kIcons + "/icon.ico");
  // The header plus six 16-byte directory entries.
  ASSERT_GE(ico.size(), 6u + 6u * 16u);
  // The ICO header is three little-endian 16-bit fields: reserved (0), type, and image count.
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // icon, not cursor
  ASSERT_EQ(le(ico, 4, 2), 6u);
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t size = ico.at(entry) == 0 ? 256 : ico.at(entry);
    EXPECT_EQ(size, sizes[i]);
    // Each entry holds the data size at byte 8 and the data offset at byte 12. The data there may
    // be a PNG or a bitmap, and each is sized differently.
    const std::size_t bytes = le(ico, entry + 8, 4);
    const std::size_t offset = le(ico, entry + 12, 4);
    EXPECT_LE(offset + bytes, ico.size()) << size;
    if (is_png(ico, offset)) {
      EXPECT_EQ(png_size(ico, offset), std::make_pair(size, size));
    } else {
      // A bitmap's width is the field 4 bytes into its header, after the header-size field.
      EXPECT_EQ(le(ico, offset + 4, 4), size);
    }
  }
}

TEST(PackagedIcons, PngsHaveTheirNamedSizes) {
  // Each file's expected square size; the @2x variant holds twice 128.
  const struct {
    const char* file;
    std::uint32_t size;
  } cases[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> png = read_file(kIcons + "/" + c.file);
    ASSERT_TRUE(is_png(png, 0)) << c.file;
    EXPECT_EQ(png_size(png), std::make_pair(c.size, c.size)) << c.file;
    EXPECT_EQ(png.at(24), 8u) << c.file;  // 8 bits a channel
    EXPECT_EQ(png.at(25), 6u) << c.file;  // RGBA
  }
}

TEST(PackagedIcons, IcnsHoldsPngEntriesOf128And256) {
  const std::vector<std::uint8_t> icns = read_file(kIcons + "/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // An ICNS file starts with a 4-byte tag and its total big-endian length, which must equal the
  // file size.
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  // Walks entries of 4-byte type and 4-byte length, where the length includes those 8 bytes. A
  // length under 8 would not advance the walk, so it is asserted first.
  for (std::size_t at = 8; at + 8 <= icns.size();) {
    const std::uint32_t length = be32(icns, at + 4);
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    ASSERT_TRUE(is_png(icns, at + 8));
    // Records each entry's type tag and PNG width so the whole list, order included, is compared
    // in one step.
    entries.emplace_back(std::string(icns.begin() + static_cast<long>(at),
                                     icns.begin() + static_cast<long>(at) + 4),
                         png_size(icns, at + 8).first);
    at += length;
  }
  const std::vector<std::pair<std::string, std::uint32_t>> expected{{"ic07", 128},
                                                                    {"ic08", 256}};
  EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace murvane_desktop::config
