// The web assets compiled into the program: the start page and the hash sources of its
// inline scripts. The build makes the one table of the program (embedded_assets());
// tests may make small tables of their own from the same types.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace murvane_desktop {

// The tokens that the asset server replaces with a fresh nonce on every response. A page
// puts the style token in the nonce attribute of its style elements, the script token in
// that of its script elements.
inline constexpr std::string_view style_nonce_placeholder = "{{murvane-style-nonce}}";
inline constexpr std::string_view script_nonce_placeholder = "{{murvane-script-nonce}}";

// One file of the asset folder. `key` is "/" followed by the file's path in the folder
// ("/index.html"); `brotli` is the file's bytes compressed with Brotli (RFC 7932), which
// decompress to exactly `size` bytes. All three refer to read-only data of the program.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> brotli;
  std::size_t size;
};

enum class CspSourceKind { Script, Style };

// A hash source such as 'sha256-…', to be added to script-src or style-src.
struct CspHashSource {
  CspSourceKind kind;
  std::string_view source;
};

// The hash sources the asset server adds when it serves the page named by `key`.
struct CspPageHashes {
  std::string_view key;
  std::span<const CspHashSource> sources;
};

struct CspHashes {
  std::span<const CspPageHashes> pages;
  // Added to every page (the program's own table keeps it empty).
  std::span<const CspHashSource> every_page;
};

// The asset table: a small value that only refers to the data, cheap to copy or move.
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> assets;
  CspHashes csp_hashes;
};

// The program's own table, generated from the shell/ folder when the program is built:
// one asset "/index.html" and its script hash source.
[[nodiscard]] EmbeddedAssets embedded_assets();

// The entry stored under `key`, or null.
[[nodiscard]] const EmbeddedAsset* find_embedded_asset(const EmbeddedAssets& assets, std::string_view key);

}  // namespace murvane_desktop
