/*
 * Checks the two compiled-in tray images on a 64 × 64 RGBA grid: their size, the box their visible
 * pixels fill, straight alpha, where the body and stem colours lie, and that their bytes equal the
 * packaged PNG as an external converter decodes it. Each check is a value-parameterised test over
 * kThemes, so every row of that table gets all of them. A second parameterised suite runs the
 * PNG-to-array build script on damaged copies of a packaged PNG. Each run must fail with the
 * expected message and leave an older output file as it was. The pixel helpers index row-major at
 * (y * 64 + x) * 4, with alpha at offset 3.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "main/tray_images.h"

namespace murvane_desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSize = 64;
// 64 × 64 pixels at 4 bytes each: 4096 × 4 = 16384, the length every image's rgba must have.
constexpr std::size_t kBytes = 16384;

using Rgb = std::array<std::uint8_t, 3>;

// One row per themed image: the accessor under test, the packaged PNG it must equal, and the two
// colours the mark is drawn in.
struct Theme {
  const char* name;
  ImageRef (*image)();
  const char* png;
  Rgb body;
  Rgb stem;
};

const Theme kThemes[] = {
    {"light", light_tray_image, "tray-light.png", {0x09, 0x09, 0x0B}, {0x94, 0xB4, 0x27}},
    {"dark", dark_tray_image, "tray-dark.png", {0xF5, 0xF7, 0xF2}, {0xDF, 0xFF, 0x4E}},
};

// Lets gtest print a Theme by its name in failure messages rather than as raw struct bytes.
void PrintTo(const Theme& theme, std::ostream* out) { *out << theme.name; }

std::uint8_t alpha(const ImageRef& image, std::uint32_t x, std::uint32_t y) {
  // Row-major with 4 bytes per pixel and alpha last: pixel (2, 1) reads index (1 * 64 + 2) * 4 + 3
  // = 267. Callers keep x and y below kSize, since nothing here checks the bounds.
  return image.rgba[(y * kSize + x) * 4 + 3];
}

Rgb colour(const ImageRef& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t p = (y * kSize + x) * 4;
  return {image.rgba[p], image.rgba[p + 1], image.rgba[p + 2]};
}

// The most frequent colour among the fully opaque pixels of columns x0..x1 and rows y0..y1.
Rgb dominant_opaque(const ImageRef& image, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                    std::uint32_t y1) {
  // std::array has operator<, so colours can key an ordered map directly.
  std::map<Rgb, int> counts;
  for (std::uint32_t y = y0; y <= y1; ++y)
    for (std::uint32_t x = x0; x <= x1; ++x)
      if (alpha(image, x, y) == 255) ++counts[colour(image, x, y)];
  // An area with no fully opaque pixel gives {0, 0, 0}. That matches neither theme's colours, so
  // the caller's comparison fails rather than reading an empty map.
  if (counts.empty()) return {};
  // On a tie, max_element keeps the first maximum it meets, which is the smallest colour in map
  // order.
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TrayImage : public ::testing::TestWithParam<Theme> {};

TEST_P(TrayImage, Is64By64RgbaReferencedInPlace) {
  const ImageRef image = GetParam().image();
  EXPECT_EQ(image.width, kSize);
  EXPECT_EQ(image.height, kSize);
  ASSERT_EQ(image.rgba.size(), kBytes);
  // The same compiled-in bytes every time: a reference, not a copy.
  EXPECT_EQ(GetParam().image().rgba.data(), image.rgba.data());
}

TEST_P(TrayImage, VisiblePixelsFillExactlyTheBoxInsideTheMargin) {
  const ImageRef image = GetParam().image();
  ASSERT_EQ(image.rgba.size(), kBytes);
  // left and top start at kSize and right and bottom at 0, so the first visible pixel sets all
  // four. A fully transparent image leaves left 64 and right 0, and every expectation below fails.
  std::uint32_t left = kSize, right = 0, top = kSize, bottom = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      if (alpha(image, x, y) == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  // Visible pixels span columns 6 to 57 and rows 10 to 56 inclusive, a box 52 wide and 47 tall.
  // Here any non-zero alpha counts as visible, including the antialiased edge.
  EXPECT_EQ(left, 6u);
  EXPECT_EQ(right, 57u);
  EXPECT_EQ(top, 10u);
  EXPECT_EQ(bottom, 56u);
}

// Straight alpha: a transparent pixel is all zeros, and a partly transparent one keeps the full
// colour of the mark (a mix of body and stem colour where the two meet), never a darkened one.
TEST_P(TrayImage, AlphaIsStraight) {
  const ImageRef image = GetParam().image();
  ASSERT_EQ(image.rgba.size(), kBytes);
  const Rgb body = GetParam().body;
  const Rgb stem = GetParam().stem;
  int partial = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const Rgb c = colour(image, x, y);
      if (alpha(image, x, y) == 0) {
        EXPECT_EQ(c, (Rgb{0, 0, 0})) << "transparent pixel " << x << "," << y;
        continue;
      }
      if (alpha(image, x, y) < 255) ++partial;
      // c must lie on the line from body to stem colour: take the mix along the channel that
      // differs most and check all three channels against it, allowing for rounding.
      int axis = 0;
      // The axis is the channel where stem and body differ most, so the division below never uses
      // a zero or tiny difference. For the light theme the differences are 139, 171 and 28, so the
      // axis is channel 1.
      for (int i = 1; i < 3; ++i)
        if (std::abs(stem[i] - body[i]) > std::abs(stem[axis] - body[axis])) axis = i;
      // t is the pixel's place between body (0) and stem (1) on that channel. It is clamped so a
      // channel slightly past either end is compared against that end.
      const double t = std::clamp(
          double(c[axis] - body[axis]) / double(stem[axis] - body[axis]), 0.0, 1.0);
      for (int i = 0; i < 3; ++i) {
        const double expected = body[i] + t * (stem[i] - body[i]);
        // A tolerance of 1.5 allows each channel to be off by one unit of rounding from the
        // straight-line mix.
        EXPECT_NEAR(c[i], expected, 1.5) << "pixel " << x << "," << y << " channel " << i;
      }
    }
  }
  // Needs at least one pixel with alpha between 1 and 254, so a mark drawn with hard edges fails
  // too.
  EXPECT_GT(partial, 0) << "the edges are antialiased";
}

TEST_P(TrayImage, BodyAndStemHaveTheirColours) {
  const ImageRef image = GetParam().image();
  ASSERT_EQ(image.rgba.size(), kBytes);
  // Chiefly the body colour; the bar across the top; the stem below the strokes' meeting point.
  EXPECT_EQ(dominant_opaque(image, 0, kSize - 1, 0, kSize - 1), GetParam().body);
  // Rows 10 to 15 across the full box width are the bar at the top. Columns 28 to 35, rows 48 to
  // 56, are the bottom-centre area where the stem must dominate.
  EXPECT_EQ(dominant_opaque(image, 6, 57, 10, 15), GetParam().body);
  EXPECT_EQ(dominant_opaque(image, 28, 35, 48, 56), GetParam().stem);
  // Every pixel of the bar, at any alpha, must differ from the exact stem colour. Transparent
  // pixels are all zeros and so pass.
  for (std::uint32_t y = 10; y <= 15; ++y)
    for (std::uint32_t x = 6; x <= 57; ++x)
      EXPECT_NE(colour(image, x, y), GetParam().stem) << "stem colour in the bar at " << x;
}

// The compiled pixels are those of the packaged file, as an independent decoder reads it.
TEST_P(TrayImage, IsThePackagedImage) {
  // The build supplies the converter's path as a macro; an empty string means the tool was not
  // found, and the test is skipped rather than failed.
  const std::string convert = MURVANE_CONVERT;
  if (convert.empty()) GTEST_SKIP() << "ImageMagick's convert is not installed";
  const fs::path png = fs::path(MURVANE_ICONS_DIR) / GetParam().png;
  ASSERT_TRUE(fs::exists(png));
  // Asks the converter to write raw 8-bit RGBA to standard output, which is the same layout as
  // ImageRef::rgba. Both paths are single-quoted for the shell.
  const std::string command = "'" + convert + "' '" + png.string() + "' -depth 8 rgba:-";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::uint8_t> decoded;
  std::array<std::uint8_t, 4096> chunk{};
  // Reads in 4096-byte chunks until fread returns 0, appending only the n bytes each call actually
  // delivered.
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
    decoded.insert(decoded.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  // A non-zero pclose status means the converter failed, and then the decoded bytes are not
  // compared at all.
  ASSERT_EQ(pclose(pipe), 0);
  const ImageRef image = GetParam().image();
  ASSERT_EQ(decoded.size(), kBytes);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), image.rgba.begin(), image.rgba.end()));
}

// Names each instance after its theme, giving for example Themes/TrayImage.AlphaIsStraight/light.
INSTANTIATE_TEST_SUITE_P(Themes, TrayImage, ::testing::ValuesIn(kThemes),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(TrayImages, ShareOneAlphaMaskAndDifferInColour) {
  const ImageRef light = light_tray_image();
  const ImageRef dark = dark_tray_image();
  ASSERT_EQ(light.rgba.size(), kBytes);
  ASSERT_EQ(dark.rgba.size(), kBytes);
  // The two images must be separate buffers, not one array served twice.
  EXPECT_NE(light.rgba.data(), dark.rgba.data());
  int visible = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // ASSERT stops at the first differing pixel instead of reporting up to 4096 failures.
      ASSERT_EQ(alpha(light, x, y), alpha(dark, x, y)) << "pixel " << x << "," << y;
      if (alpha(light, x, y) != 0) ++visible;
    }
  }
  EXPECT_GT(visible, 300);  // the mark, not a few stray pixels
}

// The build step that turns a packaged PNG into the compiled array: bad input fails with a
// message and leaves the previous output untouched.
struct BadInput {
  const char* name;
  // Receives a copy of the good PNG bytes and returns the damaged input for this case.
  std::vector<std::uint8_t> (*make)(std::vector<std::uint8_t> good);
  const char* size;  // the --size asked for
  const char* message;
};

const BadInput kBadInputs[] = {
    {"NotAPng", [](std::vector<std::uint8_t>) { return std::vector<std::uint8_t>{'G', 'I', 'F'}; },
     "64x64", "not a PNG file"},
    {"CutShort",
     [](std::vector<std::uint8_t> good) {
       // Keeps only the first half of the file, so the script meets the end of the data part-way
       // through.
       good.resize(good.size() / 2);
       return good;
     },
     "64x64", "png_to_rgba:"},
    {"CorruptData",
     [](std::vector<std::uint8_t> good) {
       good[good.size() / 2] ^= 0x40;  // inside the image data: its CRC no longer matches
       return good;
     },
     "64x64", "wrong CRC"},
    {"WrongSize", [](std::vector<std::uint8_t> good) { return good; }, "32x32",
     "is 64 x 64, not 32 x 32"},
};

void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

class PngToRgba : public ::testing::TestWithParam<BadInput> {
 protected:
  // The folder is named after the process id and the case, so parallel test programs and cases
  // never share files. It is removed first so that leftovers from an earlier run do not count.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tray_images_test_" + std::to_string(getpid()) + "_" + GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(PngToRgba, RefusesBadInputAndKeepsThePreviousOutput) {
  const std::vector<std::uint8_t> good =
      read_file(fs::path(MURVANE_ICONS_DIR) / "tray-dark.png");
  // read_file returns an empty vector when the file cannot be read, so this guard stops the damage
  // functions from working on nothing.
  ASSERT_GT(good.size(), 100u);
  const std::vector<std::uint8_t> bad = GetParam().make(good);
  const fs::path input = dir_ / "input.png";
  const fs::path output = dir_ / "pixels.inc";
  const fs::path errors = dir_ / "errors.txt";
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
  // A known earlier output; the script must fail without overwriting or truncating it.
  std::ofstream(output) << "previous\n";

  // MURVANE_PNG_TO_RGBA is a string literal joined to its neighbours at compile time. The script's
  // standard error goes to errors.txt, where the expected message is then searched for.
  const std::string command = "'" + std::string(MURVANE_PYTHON) + "' '" MURVANE_PNG_TO_RGBA
                              "' --size " + GetParam().size + " '" + input.string() + "' '" +
                              output.string() + "' 2>'" + errors.string() + "'";
  const int status = std::system(command.c_str());
  // std::system reports a non-zero status when the script exits with an error code.
  EXPECT_NE(status, 0);
  std::ifstream in(errors);
  const std::string message{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
  std::ifstream previous(output);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(previous), {}), "previous\n");
  // No temporary file named pixels.inc.partial may be left beside the output after the failure.
  EXPECT_FALSE(fs::exists(dir_ / "pixels.inc.partial"));
}

INSTANTIATE_TEST_SUITE_P(BadInputs, PngToRgba, ::testing::ValuesIn(kBadInputs),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace murvane_desktop
