// The content security policy sent with the embedded start page.
#pragma once

#include <string>

namespace murvane_desktop::config {

// Seven directives joined by "; ", built from the service's bare host.
std::string content_security_policy();

}  // namespace murvane_desktop::config
