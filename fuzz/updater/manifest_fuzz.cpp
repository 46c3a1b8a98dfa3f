// The manifest reader on arbitrary response bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/manifest.h"
#include "updater/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murvane_desktop::updater;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const SemVer current = *SemVer::parse("0.2.0");
  auto manifest = read_update_manifest(body);
  if (manifest) {
    volatile bool newer = manifest->version > current;
    (void)newer;
    auto entry = find_platform(*manifest, "windows-x86_64-nsis");
    if (!entry) entry = find_platform(*manifest, "windows-x86_64");
    // What was read writes back to text that reads the same.
    auto again = SemVer::parse(manifest->version.to_string());
    if (!again || *again != manifest->version) __builtin_trap();
  }
  (void)SemVer::parse(body);
  (void)check_rfc3339(body);
  return 0;
}
