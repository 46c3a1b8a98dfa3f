// Which addresses may be handed to the system's default handler.
#pragma once

#include <string_view>

namespace murvane_desktop {

// True for http, https, mailto and tel addresses. Every other scheme (file, data, about,
// javascript, custom handlers) is refused for every caller.
[[nodiscard]] bool may_open_in_browser(std::string_view address);

}  // namespace murvane_desktop
