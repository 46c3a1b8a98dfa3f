/*
 * Decides, for each address the main web view is asked to load or open, whether it stays in the
 * window, goes to the system browser or starts the browser sign-in. allowed_hosts builds the host
 * list from the application origin and the local asset origin. The three handlers each pass that
 * list, with the platform's local scheme, to classify_navigation and act on its decision. The
 * service, docs and identity hosts are read from the settings library.
 */
#include "main/navigation.h"

#include <murvane/settings.h>

#include <algorithm>

#include "core/utf8.h"
#include "main/sign_in.h"
#include "platform/app.h"
#include "url/url.h"

namespace murvane_desktop {
namespace {

// Exact names, plus any name ending in ".localhost"; "[::1]" covers the bracketed form. The
// comparison is case-sensitive, so classify_navigation lowercases the host first.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]" ||
         host.ends_with(".localhost");
}

}  // namespace

std::string service_address() { return "https://" + std::string(settings::service_host); }
std::string_view service_domain() { return settings::service_host; }
std::string_view docs_host() { return settings::docs_host; }
std::array<std::string_view, 2> identity_provider_hosts() {
  return {settings::identity_host_1, settings::identity_host_2};
}

std::string app_origin_of(std::string_view address) {
  std::string origin(trim_white_space(address));
  if (origin.find("://") == std::string::npos) origin.insert(0, "https://");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string app_origin() { return app_origin_of(service_address()); }

std::vector<std::string> allowed_hosts(std::string_view origin, std::string_view local_asset_origin) {
  std::vector<std::string> hosts;
  // The local host stands in the list only when the start page is served over http(s):
  // under a scheme of its own the scheme keeps the page, and the host in the list would also
  // keep any local server's page (http on a loopback name) inside the window.
  if (auto local = url::parse(local_asset_origin); local && (local->scheme() == "http" || local->scheme() == "https")) {
    hosts.push_back(local->hostname());
  }
  if (auto parsed = url::parse(origin); parsed && parsed->has_host()) {
    const std::string host = parsed->hostname();
    hosts.push_back(host);
    const std::string_view domain = service_domain();
    const bool in_domain =
        host == domain || (host.size() > domain.size() && std::string_view(host).ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.');
    if (in_domain) {
      hosts.emplace_back(domain);
      hosts.push_back("www." + std::string(domain));
      hosts.emplace_back(docs_host());
    }
  }
  // Sorting lets unique drop adjacent repeats, such as the domain pushed both as the origin's host
  // and as the bare domain.
  std::ranges::sort(hosts);
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

// The checks run in a fixed order and the first match wins. An address that does not parse stays.
// A non-http(s) scheme goes to the browser. Plain http leaves unless its host is a loopback name.
// Identity hosts start sign-in before the allowed list is consulted.
NavigationDecision classify_navigation(std::string_view address, const std::vector<std::string>& allowed,
                                       std::string_view local_scheme) {
  auto parsed = url::parse(address);
  if (!parsed) return NavigationDecision::Stay;
  const std::string_view scheme = parsed->scheme();
  // With an empty local scheme this check is skipped, so local content must pass the http(s)
  // checks like any page.
  if (!local_scheme.empty() && scheme == local_scheme) return NavigationDecision::Stay;
  if (scheme != "http" && scheme != "https") return NavigationDecision::OpenInBrowser;
  if (!parsed->has_host()) return NavigationDecision::Stay;
  std::string host = parsed->hostname();
  // ASCII-only lowercasing, so "Example.COM" matches "example.com"; other bytes are left
  // unchanged.
  std::ranges::transform(host, host.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (scheme == "http" && !is_loopback_host(host)) return NavigationDecision::OpenInBrowser;
  for (auto provider : identity_provider_hosts()) {
    if (host == provider) return NavigationDecision::StartSignIn;
  }
  if (allowed.empty()) return NavigationDecision::OpenInBrowser;
  if (std::ranges::find(allowed, host) != allowed.end()) {
    // Exact path comparison: a query string does not matter, but "/sign-in/google/" with a
    // trailing slash stays in the window.
    return parsed->pathname_view() == kSignInPath ? NavigationDecision::StartSignIn
                                                  : NavigationDecision::Stay;
  }
  return NavigationDecision::OpenInBrowser;
}

namespace {

// The browser gets the parsed, normalised form; an address that does not parse is passed
// unchanged.
std::string serialised(const std::string& address) {
  auto parsed = url::parse(address);
  return parsed ? parsed->href() : address;
}

}  // namespace

// True only for Stay; the other two decisions refuse the navigation after handing it to the
// browser or to sign-in.
bool on_navigation(const App& app, const std::vector<std::string>& allowed, const std::string& address) {
  switch (classify_navigation(address, allowed, app.local_scheme())) {
    case NavigationDecision::Stay:
      return true;
    case NavigationDecision::OpenInBrowser:
      (void)app.open_in_browser(serialised(address));
      return false;
    case NavigationDecision::StartSignIn:
      start_browser_sign_in(app);
      return false;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

// Even an address that would Stay is sent to the browser, so no request opens a second web view.
void on_new_window(const App& app, const std::vector<std::string>& allowed, const std::string& address) {
  if (classify_navigation(address, allowed, app.local_scheme()) == NavigationDecision::StartSignIn) {
    start_browser_sign_in(app);
  } else {
    (void)app.open_in_browser(serialised(address));
  }
}

// Only Stay permits the prompt, so an identity provider's host, which yields StartSignIn, never
// gets one.
bool on_credentials(const App& app, const std::vector<std::string>& allowed, const std::string& address) {
  return classify_navigation(address, allowed, app.local_scheme()) == NavigationDecision::Stay;
}

}  // namespace murvane_desktop
