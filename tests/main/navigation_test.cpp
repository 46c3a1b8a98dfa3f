/*
 * Checks the rules that decide where an address goes, both as plain functions and in a running
 * program. allowed_hosts builds a sorted host list from the app origin and the start page.
 * app_origin_of normalises a configured address. classify_navigation turns an address, that list
 * and the local scheme into Stay, StartSignIn or OpenInBrowser, and may_open_in_browser filters
 * what the browser may receive. The table tests call these functions directly; the handler tests
 * drive a RunningProgram's headless desktop and read back the window's address and the addresses
 * handed to the browser.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "main/navigation.h"
#include "platform/open_policy.h"

namespace murvane_desktop {
namespace {

using D = NavigationDecision;

const std::vector<std::string>& compiled_in_hosts() {
  static const auto hosts = allowed_hosts(app_origin(), "http://murvane.localhost");
  return hosts;
}

TEST(AllowedHostsTest, CompiledInOriginGivesFourSortedHosts) {
  EXPECT_EQ(compiled_in_hosts(),
            (std::vector<std::string>{"docs.murvane.com", "murvane.com", "murvane.localhost", "www.murvane.com"}));
}

TEST(AllowedHostsTest, SubdomainOriginAddsTheDomainHosts) {
  EXPECT_EQ(allowed_hosts("https://app.murvane.com", "http://murvane.localhost"),
            (std::vector<std::string>{"app.murvane.com", "docs.murvane.com", "murvane.com", "murvane.localhost",
                                      "www.murvane.com"}));
}

// The domain hosts are added only for the domain itself or a name ending in a dot before it, so
// notmurvane.com gets none.
TEST(AllowedHostsTest, OriginOutsideTheDomainAddsOnlyItsHost) {
  EXPECT_EQ(allowed_hosts("https://example.org", "http://murvane.localhost"),
            (std::vector<std::string>{"example.org", "murvane.localhost"}));
  // Ending in the domain's letters is not being under it.
  EXPECT_EQ(allowed_hosts("https://notmurvane.com", "http://murvane.localhost"),
            (std::vector<std::string>{"murvane.localhost", "notmurvane.com"}));
}

// An origin that does not parse adds nothing, and an origin whose host equals the local host
// appears once, so duplicates collapse.
TEST(AllowedHostsTest, UnparseableOriginKeepsTheLocalHost) {
  EXPECT_EQ(allowed_hosts("https://[bad", "http://murvane.localhost"), (std::vector<std::string>{"murvane.localhost"}));
  EXPECT_EQ(allowed_hosts("https://murvane.localhost", "http://murvane.localhost"),
            (std::vector<std::string>{"murvane.localhost"}));
}

// One row of the normalisation table: the raw configured address and the origin it must reduce to.
struct OriginCase {
  const char* address;
  const char* origin;
};

// Lets gtest print the address in failure messages instead of the struct's raw bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.address; }

class AppOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(AppOriginTest, Normalises) { EXPECT_EQ(app_origin_of(GetParam().address), GetParam().origin); }

// Each row shows one rule: a missing scheme becomes https, trailing slashes and surrounding
// whitespace (the multi-byte row included) are dropped, and an explicit http scheme with its port
// is kept.
INSTANTIATE_TEST_SUITE_P(Cases, AppOriginTest,
                         ::testing::Values(OriginCase{"https://murvane.com", "https://murvane.com"},
                                           OriginCase{"murvane.com", "https://murvane.com"},
                                           OriginCase{"https://murvane.com///", "https://murvane.com"},
                                           OriginCase{"  \thttps://murvane.com/ \n", "https://murvane.com"},
                                           OriginCase{"\xC2\xA0murvane.com\xE3\x80\x80", "https://murvane.com"},
                                           OriginCase{"http://localhost:8080/", "http://localhost:8080"}));

TEST(AppOriginTest, CompiledInOrigin) { EXPECT_EQ(app_origin(), "https://murvane.com"); }

struct NavigationCase {
  const char* address;
  D decision;
};

void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.address; }

class ClassifyTest : public ::testing::TestWithParam<NavigationCase> {};

// Every row uses the shared host list and an empty local scheme, so no custom-scheme address can
// stay in this table.
TEST_P(ClassifyTest, Decides) {
  EXPECT_EQ(classify_navigation(GetParam().address, compiled_in_hosts(), ""), GetParam().decision)
      << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyTest,
    ::testing::Values(
        // the sign-in path on an allowed host, with any query or fragment
        NavigationCase{"https://murvane.com/sign-in/google", D::StartSignIn},
        NavigationCase{"https://murvane.com/sign-in/google?next=/chat#top", D::StartSignIn},
        NavigationCase{"https://www.murvane.com/sign-in/google", D::StartSignIn},
        NavigationCase{"https://murvane.com/sign-in/Google", D::Stay},
        NavigationCase{"https://murvane.com/sign-in/google/", D::Stay},
        // allowed hosts, ports ignored, case folded
        NavigationCase{"https://murvane.com/", D::Stay},
        NavigationCase{"https://murvane.com:8443/chat", D::Stay},
        NavigationCase{"https://MURVANE.com/chat", D::Stay},
        NavigationCase{"https://docs.murvane.com/docs", D::Stay},
        NavigationCase{"https://api.murvane.com/", D::OpenInBrowser},
        NavigationCase{"https://example.org/", D::OpenInBrowser},
        // http only for loopback hosts that are allowed
        NavigationCase{"http://murvane.com/", D::OpenInBrowser},
        NavigationCase{"http://murvane.localhost/index.html", D::Stay},
        NavigationCase{"http://localhost:1234/", D::OpenInBrowser},
        NavigationCase{"http://127.0.0.1/", D::OpenInBrowser},
        NavigationCase{"http://[::1]/", D::OpenInBrowser},
        // the identity provider, before the allowed list
        NavigationCase{"https://accounts.google.com/o/oauth2/auth", D::StartSignIn},
        NavigationCase{"https://ACCOUNTS.YOUTUBE.COM/", D::StartSignIn},
        NavigationCase{"http://accounts.google.com/", D::OpenInBrowser},
        // other schemes go to the browser
        NavigationCase{"mailto:hello@murvane.com", D::OpenInBrowser},
        NavigationCase{"tel:+15551234", D::OpenInBrowser},
        NavigationCase{"file:///etc/passwd", D::OpenInBrowser},
        NavigationCase{"data:text/html,hi", D::OpenInBrowser},
        NavigationCase{"about:blank", D::OpenInBrowser},
        NavigationCase{"javascript:alert(1)", D::OpenInBrowser},
        // addresses that do not parse, or have no host, stay
        NavigationCase{"https://[::1", D::Stay},
        NavigationCase{"not an address", D::Stay}));

// With no allowed hosts even the app origin leaves, but the identity provider is matched before
// the list is consulted, so it still starts a sign-in.
TEST(ClassifyTest, EmptyAllowedListSendsEverythingOut) {
  EXPECT_EQ(classify_navigation("https://murvane.com/", {}, ""), D::OpenInBrowser);
  EXPECT_EQ(classify_navigation("https://accounts.google.com/", {}, ""), D::StartSignIn);
}

// The same custom-scheme address stays only when that scheme is passed as the local one; with an
// empty local scheme it goes to the browser.
TEST(ClassifyTest, TheLocalSchemeStays) {
  EXPECT_EQ(classify_navigation("murvane://localhost/index.html", compiled_in_hosts(), "murvane"), D::Stay);
  EXPECT_EQ(classify_navigation("murvane://localhost/index.html", compiled_in_hosts(), ""), D::OpenInBrowser);
}

// ---- the handlers in the running program ----

using testing::RunningProgram;

// page_navigates returns whether the window itself follows the address; a refused address leaves
// the window on its previous one.
TEST(NavigationHandlerTest, ForeignLinksGoToTheBrowserAndTheWindowStays) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  auto& desktop = program.desktop();
  EXPECT_TRUE(desktop.page_navigates("main", "https://murvane.com/chat"));
  EXPECT_FALSE(desktop.page_navigates("main", "https://Example.org/a b"));
  EXPECT_FALSE(desktop.page_navigates("main", "mailto:hi@example.org"));
  EXPECT_FALSE(desktop.page_navigates("main", "file:///etc/passwd"));
  EXPECT_FALSE(desktop.page_navigates("main", "https://murvane.com/sign-in/google"));
  EXPECT_EQ(desktop.window("main")->address, "https://murvane.com/chat");
  // The file address is refused by the opener; the others are handed over serialised, and
  // the sign-in path starts a browser sign-in.
  auto opened = desktop.opened_in_browser();
  // Three, not four: the file address is classified OpenInBrowser, but may_open_in_browser rejects
  // it, so nothing reaches the browser for it.
  ASSERT_EQ(opened.size(), 3u);
  // The host is lowercased and the space percent-encoded, so the address is re-serialised before
  // it is handed over.
  EXPECT_EQ(opened[0], "https://example.org/a%20b");
  EXPECT_EQ(opened[1], "mailto:hi@example.org");
  EXPECT_TRUE(opened[2].starts_with("https://murvane.com/auth/link?provider=google&state=")) << opened[2];
  // Moves the virtual clock 200 s forward, past the 190 s poll the sign-in listener still makes
  // before its deadline, so the sign-in started above runs out its wait.
  desktop.virtual_clock().advance(std::chrono::seconds(200));
}

// Every request to open a window is refused whatever its target: even an allowed host goes to the
// browser, and the identity provider turns into a browser sign-in link.
TEST(NavigationHandlerTest, NewWindowsAreRefusedAndOpenInTheBrowser) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  auto& desktop = program.desktop();
  desktop.page_opens_window("main", "https://murvane.com/share");
  desktop.page_opens_window("main", "https://example.org/");
  desktop.page_opens_window("main", "https://accounts.google.com/");
  auto opened = desktop.opened_in_browser();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], "https://murvane.com/share");
  EXPECT_EQ(opened[1], "https://example.org/");
  EXPECT_TRUE(opened[2].starts_with("https://murvane.com/auth/link?provider=google&state=")) << opened[2];
  desktop.virtual_clock().advance(std::chrono::seconds(200));
  // The main window followed none of the three requests and still shows the start page.
  EXPECT_EQ(desktop.window("main")->address, "http://murvane.localhost/index.html");
}

// A failed hand-over is still reported as not navigating, and the window keeps the start page.
TEST(NavigationHandlerTest, ABrowserThatFailsChangesNothing) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  program.desktop().failures().open_in_browser = true;
  EXPECT_FALSE(program.desktop().page_navigates("main", "https://example.org/"));
  EXPECT_EQ(program.desktop().window("main")->address, "http://murvane.localhost/index.html");
}

// A credential challenge is accepted only from an https origin whose host is in the allowed list,
// with the port ignored; plain http, the loopback name and the identity provider are all refused.
TEST(NavigationHandlerTest, OnlyHostsShownInsideTheWindowMayAskForCredentials) {
  RunningProgram program;
  ASSERT_TRUE(program.start());
  auto& desktop = program.desktop();
  struct Challenge {
    const char* origin;
    bool asked;
  };
  const std::vector<Challenge> challenges = {
      {"https://murvane.com/", true},
      {"https://docs.murvane.com:8443/", true},
      {"https://example.org/", false},
      {"http://murvane.com/", false},
      {"http://localhost:8080/", false},
      {"https://accounts.google.com/", false},
  };
  for (const auto& c : challenges) {
    EXPECT_EQ(desktop.server_asks_for_credentials("main", c.origin), c.asked) << c.origin;
  }
  // Refusing a challenge sends nothing anywhere and leaves the window where it is.
  EXPECT_TRUE(desktop.opened_in_browser().empty());
  EXPECT_EQ(desktop.window("main")->address, "http://murvane.localhost/index.html");
}

// With a start page on a custom scheme the local host is left out of the list; an https start page
// still adds its host, as an http one does.
TEST(AllowedHostsTest, AStartPageUnderALocalSchemeLeavesTheLocalHostOut) {
  EXPECT_EQ(allowed_hosts(app_origin(), "murvane://murvane.localhost"),
            (std::vector<std::string>{"docs.murvane.com", "murvane.com", "www.murvane.com"}));
  EXPECT_EQ(allowed_hosts("https://example.org", "murvane://murvane.localhost"),
            (std::vector<std::string>{"example.org"}));
  // Served over https, the page's host is needed as over http.
  EXPECT_EQ(allowed_hosts("https://example.org", "https://murvane.localhost"),
            (std::vector<std::string>{"example.org", "murvane.localhost"}));
}

// Because the local host is missing from this list, any http or https address on it, with or
// without a port, leaves, while the custom-scheme page stays through the local scheme.
TEST(ClassifyTest, UnderALocalSchemeALocalServerIsNotKeptInTheWindow) {
  const auto hosts = allowed_hosts(app_origin(), "murvane://murvane.localhost");
  const std::vector<NavigationCase> cases = {
      {"murvane://murvane.localhost/index.html", D::Stay},
      {"http://murvane.localhost:26449/", D::OpenInBrowser},
      {"http://murvane.localhost/index.html", D::OpenInBrowser},
      {"https://murvane.localhost/", D::OpenInBrowser},
      {"https://murvane.com/chat", D::Stay},
      {"https://murvane.com/sign-in/google", D::StartSignIn},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.address, hosts, "murvane"), c.decision) << c.address;
}

// Setting local_scheme makes the start page load from the custom scheme, as the window's first
// address shows.
TEST(NavigationHandlerTest, UnderALocalSchemeALocalServersPageGoesToTheBrowser) {
  auto options = headless::Desktop::Options{};
  options.local_scheme = "murvane";
  RunningProgram program(options);
  ASSERT_TRUE(program.start());
  auto& desktop = program.desktop();
  EXPECT_EQ(desktop.window("main")->address, "murvane://murvane.localhost/index.html");
  EXPECT_FALSE(desktop.page_navigates("main", "http://murvane.localhost:26449/"));
  // Exactly one hand-over happens, and the window's address is unchanged after it.
  EXPECT_EQ(desktop.opened_in_browser(), (std::vector<std::string>{"http://murvane.localhost:26449/"}));
  EXPECT_EQ(desktop.window("main")->address, "murvane://murvane.localhost/index.html");
  // The start page and the service still stay.
  EXPECT_TRUE(desktop.page_navigates("main", "murvane://murvane.localhost/index.html"));
  EXPECT_TRUE(desktop.page_navigates("main", "https://murvane.com/"));
}

struct OpenCase {
  const char* address;
  bool opened;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.address; }

class OpenPolicyTest : public ::testing::TestWithParam<OpenCase> {};

// The decision rests on the scheme alone, checked here against fifteen addresses.
TEST_P(OpenPolicyTest, OnlyWebMailAndPhoneAddressesAreOpened) {
  EXPECT_EQ(may_open_in_browser(GetParam().address), GetParam().opened) << GetParam().address;
}

// Scheme letters compare case-insensitively, and leading whitespace or a tab inside the scheme is
// tolerated, but the scheme must match a whole name: https-evil, ssh:, a bare path and the empty
// string are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenPolicyTest,
    ::testing::Values(OpenCase{"https://example.org/", true}, OpenCase{"HTTP://example.org/", true},
                      OpenCase{"mailto:a@b.c", true}, OpenCase{"tel:+1555", true},
                      OpenCase{"  https://example.org/", true}, OpenCase{"ht\ttps://example.org/", true},
                      OpenCase{"file:///etc/passwd", false}, OpenCase{"data:text/html,x", false},
                      OpenCase{"about:blank", false}, OpenCase{"javascript:alert(1)", false},
                      OpenCase{"smb://host/share", false}, OpenCase{"/usr/bin/xterm", false},
                      OpenCase{"https-evil:x", false}, OpenCase{"", false}, OpenCase{"ssh:", false}));

}  // namespace
}  // namespace murvane_desktop
