// The minisign signature and public-key readers, fed both as the Base64 text the manifest
// carries and as the signature file itself.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvane_desktop::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string pubkey = [] {
    // A fixed key id and public key; the fuzzer finds the key id in the comparisons.
    std::string raw = "Ed";
    for (int i = 0; i < 8; ++i) raw += static_cast<char>(0x10 + i);
    for (int i = 0; i < 32; ++i) raw += static_cast<char>(i * 7);
    const std::string line = encode_base64({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    const std::string file = "untrusted comment: fuzz key\n" + line + "\n";
    return encode_base64({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
  }();
  static const std::uint8_t payload[] = {'p', 'k', 'g'};

  // As the signature file's contents.
  const std::string encoded = encode_base64({data, size});
  (void)verify_minisign(payload, encoded, pubkey);
  // As the Base64 text itself.
  (void)verify_minisign(payload, text, pubkey);
  (void)parse_public_key(text);
  (void)parse_public_key(encoded);
  auto decoded = decode_base64(text);
  if (decoded && encode_base64(*decoded) != text) __builtin_trap();
  return 0;
}
