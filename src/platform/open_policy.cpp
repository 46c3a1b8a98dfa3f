#include "platform/open_policy.h"

#include <array>
#include <cctype>
#include <string>

namespace murvane_desktop {

bool may_open_in_browser(std::string_view address) {
  // The scheme as a URL parser reads it: leading C0 controls and spaces skipped, tabs and
  // line breaks ignored, ASCII letters compared without case.
  size_t i = 0;
  while (i < address.size() && static_cast<unsigned char>(address[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < address.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(address[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    const bool first = scheme.empty();
    if (std::isalpha(c) || (!first && (std::isdigit(c) || c == '+' || c == '-' || c == '.'))) {
      scheme += static_cast<char>(std::tolower(c));
    } else {
      return false;
    }
  }
  if (i == address.size()) return false;
  static constexpr std::array<std::string_view, 4> allowed = {"http", "https", "mailto", "tel"};
  for (auto name : allowed) {
    if (scheme == name) return true;
  }
  return false;
}

}  // namespace murvane_desktop
