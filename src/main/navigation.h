// Where the main web view may go: the application origin, the hosts shown inside the
// window, and the decision for every navigation and new-window request.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace murvane_desktop {

class App;

// The service's web application: https and the service's bare domain, no path.
[[nodiscard]] std::string service_address();
[[nodiscard]] std::string_view service_domain();
[[nodiscard]] std::string_view docs_host();
[[nodiscard]] std::array<std::string_view, 2> identity_provider_hosts();

// The application origin made from `address`: white space trimmed, "https://" put in front
// when it holds no "://", every trailing "/" removed.
[[nodiscard]] std::string app_origin_of(std::string_view address);
// The application origin made from service_address().
[[nodiscard]] std::string app_origin();

// The hosts that may be shown inside the window, sorted in byte order, no duplicates.
[[nodiscard]] std::vector<std::string> allowed_hosts(std::string_view origin,
                                                     std::string_view local_asset_origin);

enum class NavigationDecision { Stay = 0, OpenInBrowser = 1, StartSignIn = 2 };

inline constexpr std::string_view kSignInPath = "/sign-in/google";

// `local_scheme` is the scheme under which the platform addresses local content, or empty
// when it serves local content over http.
[[nodiscard]] NavigationDecision classify_navigation(std::string_view address,
                                                     const std::vector<std::string>& allowed,
                                                     std::string_view local_scheme);

// The main web view's navigation handler: true lets the navigation proceed.
bool on_navigation(const App& app, const std::vector<std::string>& allowed,
                   const std::string& address);
// The main web view's new-window handler: the new window is always refused.
void on_new_window(const App& app, const std::vector<std::string>& allowed,
                   const std::string& address);
// A server's challenge for credentials from `address` (an origin and "/"): only a host
// that is shown inside the window may have the user asked for a password there.
[[nodiscard]] bool on_credentials(const App& app, const std::vector<std::string>& allowed,
                                  const std::string& address);

}  // namespace murvane_desktop
