// Fuzzes the URL parser: no input may crash it, and a URL that parses must serialise to a
// text that parses again to the very same URL (parse(href).href == href).
//
// The first byte chooses the form: even, the rest is one input parsed on its own; odd, the
// rest is "input\nbase" (the parser drops newlines anyway), and the input is parsed
// against the base when the base parses.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

namespace url = murvane_desktop::url;

void touch_components(const url::Url& u) {
  // Every accessor is a slice of the serialisation; reading all of them checks the
  // offsets under the address sanitizer.
  std::size_t total = u.origin().size() + u.protocol().size() + u.username().size() + u.password().size() +
                      u.host().size() + u.hostname().size() + u.port().size() + u.pathname().size() +
                      u.search().size() + u.hash().size();
  if (total > 4 * u.href_view().size() + 64) std::abort();
}

void check_idempotent(const url::Url& first) {
  const std::string href = first.href();
  auto again = url::parse(href);
  if (!again) {
    std::fprintf(stderr, "serialisation does not parse: %s\n", href.c_str());
    std::abort();
  }
  if (again->href() != href) {
    std::fprintf(stderr, "serialisation changes on re-parsing:\n  %s\n  %s\n", href.c_str(), again->href().c_str());
    std::abort();
  }
  touch_components(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<url::Url> base;
  std::string_view input = text;
  if ((data[0] & 1) != 0) {
    std::size_t newline = text.find('\n');
    if (newline != std::string_view::npos) {
      input = text.substr(0, newline);
      base = url::parse(text.substr(newline + 1));
      if (base) check_idempotent(*base);
    }
  }
  auto parsed = url::parse(input, base ? &*base : nullptr);
  if (parsed) {
    touch_components(*parsed);
    check_idempotent(*parsed);
  }
  return 0;
}
