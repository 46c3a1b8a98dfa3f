// murvane_serve_asset PATH: answers one request of the web view for PATH exactly as the
// program's asset server does, and prints the answer as one JSON object on standard output:
//   {"status":200,"mime_type":"text/html","content_security_policy":"…","body_base64":"…"}
// or {"status":404} when no asset is stored under PATH. The browser tests serve these bytes.
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <iostream>
#include <string>

#include "assets/embedded_assets.h"
#include "assets/serve.h"
#include "config/policy.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: murvane_serve_asset PATH\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "murvane_serve_asset: libsodium cannot start\n";
    return 1;
  }
  std::optional<murvane_desktop::ServedAsset> served = murvane_desktop::serve_embedded_asset(
      murvane_desktop::embedded_assets(), argv[1], murvane_desktop::config::content_security_policy());
  nlohmann::json answer;
  if (!served) {
    answer["status"] = 404;
  } else {
    std::string base64(sodium_base64_ENCODED_LEN(served->body.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), reinterpret_cast<const unsigned char*>(served->body.data()),
                      served->body.size(), sodium_base64_VARIANT_ORIGINAL);
    base64.resize(base64.size() - 1);  // the terminating zero
    answer["status"] = 200;
    answer["mime_type"] = std::string(served->mime_type);
    answer["content_security_policy"] = served->content_security_policy;
    answer["body_base64"] = base64;
  }
  std::cout << answer.dump() << '\n';
  return std::cout.good() ? 0 : 1;
}
