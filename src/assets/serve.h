// Serving the embedded assets to the web view, with the content security policy made for
// each response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assets/embedded_assets.h"

namespace murvane_desktop {

// One response of the asset server.
struct ServedAsset {
  // The bytes to send: the file's decompressed text, with every nonce placeholder of a page
  // replaced by its fresh nonce.
  std::string body;
  // The Content-Type to send, e.g. "text/html" (pages are UTF-8 and say so themselves).
  std::string_view mime_type;
  // The value of the Content-Security-Policy header. Empty for a file that is not an HTML
  // page: then no such header is sent.
  std::string content_security_policy;
};

// Answers a request of the web view for `path` (the request address's path, "/index.html";
// no query, no fragment) from `assets`. `policy` is the configured content security policy
// (config::content_security_policy()). For an HTML page every occurrence of a nonce
// placeholder gets a fresh random 64-bit number of its own, and script-src and style-src
// receive 'self', those nonces and the page's stored hash sources. Returns nothing when no
// asset is stored under `path`: the caller answers 404.
//
// Safe to call from any thread. Stored data that does not decompress, or a random source
// that fails, is a broken invariant and ends the process.
[[nodiscard]] std::optional<ServedAsset> serve_embedded_asset(const EmbeddedAssets& assets,
                                                              std::string_view path,
                                                              std::string_view policy);

}  // namespace murvane_desktop
