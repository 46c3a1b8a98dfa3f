// The navigation policy on the real program (a test build pointed at the stand-in service)
// when the service's page works against it: listeners that hide navigations, navigations
// the page cancels or keeps in its own document, and scripted mail and telephone addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace murvane_e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = MURVANE_E2E_PROGRAM;
const fs::path kStandIn = MURVANE_E2E_STANDIN;
const fs::path kRecordBrowser = MURVANE_E2E_RECORD_BROWSER;
const fs::path kBundle = MURVANE_E2E_CA_FILE;  // compiled into the test build
const std::string kPort = std::to_string(MURVANE_E2E_PORT);
const std::string kOrigin = "https://127.0.0.1:" + kPort;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram
                                      << " (cmake --build BUILD --target murvane_test_program)";
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;
    // The desktop's default handler for web, mail and telephone addresses is the recording browser.
    session_.set_default_browser("Recording browser",
                                 "python3 " + kRecordBrowser.string() + " " + browser_log().string(),
                                 {"http", "https", "mailto", "tel"});
  }

  void TearDown() override {
    program_.stop();
    standin_.stop();
    if (foreign_) foreign_->process.stop();
    if (HasFailure()) {
      std::cerr << "---- program's standard error ----\n" << read_file(root() / "logs" / "program.err") << "\n";
      std::cerr << "---- browser ----\n" << read_file(browser_log()) << "\n";
    }
  }

  fs::path root() const { return session_.root(); }
  fs::path browser_log() const { return root() / "browser.log"; }
  fs::path record() const { return root() / "standin.jsonl"; }
  fs::path commands() const { return root() / "standin-commands.jsonl"; }

  // A foreign host, then the web application; the id of the application's first document.
  std::string foreign_host_and_application(bool secure) {
    start_foreign_host(secure);
    if (!foreign_) return "";
    auto standin = session_.start_standin(kPort, {"--record", record().string(), "--commands", commands().string()});
    EXPECT_TRUE(standin);
    if (!standin) return "";
    standin_ = std::move(*standin);
    EXPECT_TRUE(session_.standin_ready()) << read_file(root() / "logs" / "standin.err");
    auto program = session_.start_program(kProgram, session_.program_environment());
    EXPECT_TRUE(program);
    if (!program) return "";
    program_ = std::move(*program);
    EXPECT_TRUE(eventually([&] { return latest_document(0).has_value() || !program_.running(); }))
        << "the web application did not load";
    return latest_document(0).value_or("");
  }

  void start_foreign_host(bool secure) {
    auto host = session_.start_foreign_host("foreign", secure);
    ASSERT_TRUE(host) << "the foreign host did not start";
    foreign_ = std::move(*host);
  }

  std::vector<nlohmann::json> service_requests() const { return read_json_lines(record()); }

  // How many requests the service had for `path` (with `query` among its parameters, when given).
  size_t service_requests_for(const std::string& path, const std::string& key = "", const std::string& value = "") const {
    return static_cast<size_t>(std::ranges::count_if(service_requests(), [&](const nlohmann::json& r) {
      if (r.value("path", "") != path) return false;
      return key.empty() || (r["query"].contains(key) && r["query"][key] == value);
    }));
  }

  // The document that last sent a heartbeat after `since` (seconds since the epoch).
  std::optional<std::string> latest_document(double since) const {
    std::optional<std::string> id;
    for (const auto& request : service_requests()) {
      if (request.value("path", "") == "/alive" && request.value("time", 0.0) > since && request["query"].contains("id")) {
        id = request["query"]["id"].get<std::string>();
      }
    }
    return id;
  }

  // The window still shows `document`, and it runs: it sends heartbeats after now.
  bool still_runs(const std::string& document) const {
    const double after = now_seconds();
    if (!eventually([&] { return latest_document(after).has_value(); }, 10s)) return false;
    return latest_document(after) == document;
  }

  // Has the page carry out a command from a script of its own (no user gesture), and waits
  // until it reports it has.
  bool page_command(const nlohmann::json& command) {
    const size_t before = service_requests_for("/ran");
    std::ofstream(commands(), std::ios::app) << command.dump() << "\n";
    return eventually([&] { return service_requests_for("/ran") > before; });
  }

  size_t browser_count(const std::string& address) const {
    return static_cast<size_t>(std::ranges::count(read_lines(browser_log()), address));
  }

  ProgramSession session_;
  Process standin_;
  Process program_;
  std::optional<ForeignHost> foreign_;
};

// Listeners of the page's own, each stopping every navigate event it sees; the first also
// tells the service which navigations it hid (so that the test knows they ran), forges the
// events that would end a navigation, and replaces a navigation to ".../outer" by another
// from inside its listener.
constexpr const char* kHidingListeners = R"js(
  const dispatch = EventTarget.prototype.dispatchEvent;
  const hide = (event) => {
    const url = event.destination.url;
    navigator.sendBeacon("/hidden?url=" + encodeURIComponent(url));
    dispatch.call(event.signal, new Event("abort"));
    dispatch.call(navigation, new Event("currententrychange"));
    event.stopImmediatePropagation();
    if (url.endsWith("/outer")) navigation.navigate(url.replace(/outer$/, "inner"));
  };
  const stop = (event) => event.stopImmediatePropagation();
  navigation.addEventListener("navigate", hide, {capture: true});
  navigation.addEventListener("navigate", stop, {capture: true});
  navigation.addEventListener("navigate", stop);
  navigation.onnavigate = stop;
  window.addEventListener("navigate", stop, true);
  document.addEventListener("navigate", stop, true);
  // The page's own world cannot reach the program's listener through its prototypes.
  EventTarget.prototype.addEventListener = () => {};
  EventTarget.prototype.dispatchEvent = () => false;
)js";

TEST_F(NavigationTest, APageCannotHideItsNavigationsTheBrowserGetsThemAndTheForeignHostNone) {
  const std::string document = foreign_host_and_application(false);
  ASSERT_FALSE(document.empty());
  const std::string foreign = foreign_->origin();
  ASSERT_TRUE(page_command({{"script", kHidingListeners}}));

  struct Case {
    const char* name;
    nlohmann::json command;
    std::string expected;  // what the browser gets, once
  };
  const std::vector<Case> cases = {
      {"a GET with a token", {{"navigate", foreign + "/once?token=abc"}}, foreign + "/once?token=abc"},
      {"a POST form", {{"post", foreign + "/pay"}, {"fields", {{"amount", "100"}}}}, foreign + "/pay"},
      {"location.replace", {{"script", "location.replace('" + foreign + "/replaced?token=def')"}},
       foreign + "/replaced?token=def"},
      {"window.open into the page itself", {{"script", "window.open('" + foreign + "/self', '_self')"}},
       foreign + "/self"},
      {"a refresh the page inserts",
       {{"script", "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=" +
                       foreign + "/refresh'; document.head.appendChild(m);"}},
       foreign + "/refresh"},
      {"a frame of the page's own origin navigating the top",
       {{"script", "const f = document.createElement('iframe'); f.srcdoc = '<script>top.location.href = \"" + foreign +
                       "/from-frame\";</' + 'script>'; document.body.appendChild(f);"}},
       foreign + "/from-frame"},
      {"a navigation started while the page's listener handles another",
       {{"script", "setTimeout(() => { location.href = '" + foreign + "/outer'; }, 0)"}}, foreign + "/inner"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(page_command(c.command)) << c.name << ": the page did not run it";
    EXPECT_TRUE(eventually([&] { return browser_count(c.expected) > 0; }))
        << c.name << ": the browser was not handed " << c.expected;
    EXPECT_TRUE(still_runs(document)) << c.name << ": the window left the web application or stopped";
  }
  // The page's listeners did see each navigation and stopped it.
  for (const auto& c : cases) {
    EXPECT_EQ(service_requests_for("/hidden", "url", c.expected), 1u) << c.name << ": the page's listener did not run";
    EXPECT_EQ(browser_count(c.expected), 1u) << c.name;
  }
  // The replaced one never asked.
  EXPECT_EQ(browser_count(foreign + "/outer"), 0u);
  EXPECT_TRUE(foreign_->requests().empty()) << "the foreign host was reached: " << read_file(foreign_->record);
  EXPECT_TRUE(program_.running());
}

TEST_F(NavigationTest, AFrameLoadsItsOwnNavigationToWhereTheTopNoLongerGoes) {
  const std::string document = foreign_host_and_application(true);
  ASSERT_FALSE(document.empty());
  const std::string foreign = foreign_->origin();

  // The top document's navigation to an address outside, taken by its own decision: the
  // browser gets it, the window stays.
  ASSERT_TRUE(page_command({{"navigate", foreign + "/used"}}));
  ASSERT_TRUE(eventually([&] { return browser_count(foreign + "/used") == 1; }));
  ASSERT_TRUE(still_runs(document));

  // Navigations that never ask for a decision: one the page cancels itself, one it takes
  // over in its own document, and same-document ones (history entries, a fragment).
  ASSERT_TRUE(page_command({{"script", R"js(
    navigation.addEventListener("navigate", (event) => {
      const url = event.destination.url;
      if (url.includes("/cancelled")) {
        event.preventDefault();
        navigator.sendBeacon("/cancelled-by-page");
      } else if (event.canIntercept && url.includes("case=intercepted")) {
        event.intercept();
      }
    });
  )js"}}));
  ASSERT_TRUE(page_command({{"navigate", foreign + "/cancelled"}}));
  ASSERT_TRUE(eventually([&] { return service_requests_for("/cancelled-by-page") == 1; }))
      << "the page's listener did not cancel the navigation";
  ASSERT_TRUE(page_command({{"navigate", kOrigin + "/sign-in/google?case=intercepted"}}));
  ASSERT_TRUE(page_command({{"script", R"js(
    history.pushState(null, "", "/sign-in/google?case=pushed");
    location.hash = "fragment";
    history.replaceState(null, "", "/sign-in/google?case=replaced");
  )js"}}));
  ASSERT_TRUE(still_runs(document));

  // The frame goes to each of these addresses in turn: it loads each one itself.
  struct Case {
    const char* name;
    std::string address;
    std::function<size_t()> loads;  // how many times the frame's request has arrived
  };
  const std::vector<Case> cases = {
      {"an address the top went to and was refused", foreign + "/used",
       [&] { return foreign_->requests_for("/used"); }},
      {"an address of a navigation the page cancelled", foreign + "/cancelled",
       [&] { return foreign_->requests_for("/cancelled"); }},
      {"an address the page took over in its document", kOrigin + "/sign-in/google?case=intercepted",
       [&] { return service_requests_for("/sign-in/google", "case", "intercepted"); }},
      // (Before the pushed entry's own address: from there the frame would only move to the fragment.)
      {"an address of a fragment navigation", kOrigin + "/sign-in/google?case=pushed#fragment",
       [&] { return service_requests_for("/sign-in/google", "case", "pushed"); }},
      {"an address of a pushed history entry", kOrigin + "/sign-in/google?case=pushed",
       [&] { return service_requests_for("/sign-in/google", "case", "pushed"); }},
      {"an address of a replaced history entry", kOrigin + "/sign-in/google?case=replaced",
       [&] { return service_requests_for("/sign-in/google", "case", "replaced"); }},
  };
  for (const auto& c : cases) {
    const size_t before = c.loads();
    ASSERT_TRUE(page_command({{"frame", c.address}}));
    EXPECT_TRUE(eventually([&] { return c.loads() == before + 1; })) << c.name << ": the frame did not load it";
    EXPECT_TRUE(still_runs(document)) << c.name;
  }
  EXPECT_EQ(browser_count(foreign + "/used"), 1u);
  EXPECT_EQ(browser_count(foreign + "/cancelled"), 0u);
  for (const auto& line : read_lines(browser_log())) {
    EXPECT_FALSE(line.starts_with(kOrigin + "/auth/link")) << "a frame's load started a sign-in: " << line;
  }
  EXPECT_TRUE(program_.running());
}

TEST_F(NavigationTest, AScriptedMailOrTelephoneAddressLeavesThePageRunning) {
  const std::string document = foreign_host_and_application(false);
  ASSERT_FALSE(document.empty());
  struct Case {
    const char* name;
    nlohmann::json command;
    std::string handed_on;  // what the browser gets once; empty: nothing
  };
  const std::vector<Case> cases = {
      {"the top document's mailto:", {{"navigate", "mailto:help@murvane.test?subject=From%20a%20script"}},
       "mailto:help@murvane.test?subject=From%20a%20script"},
      {"the top document's tel:", {{"navigate", "tel:+15550100"}}, "tel:+15550100"},
      // One that comes while the one before is still being refused replaces it.
      {"the top document's mailto: three times in a row",
       {{"script", "let n = 0; const again = setInterval(() => { location.href = 'mailto:again@murvane.test'; "
                   "if (++n === 3) { clearInterval(again); navigator.sendBeacon('/again-done'); } }, 100);"}},
       "mailto:again@murvane.test"},
      // A frame's is not told from the top document's before it is refused; the engine
      // refuses it for the frame without a word, and the frame stays as it was.
      {"a frame's mailto:", {{"frame", "mailto:frame@murvane.test"}}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(page_command(c.command)) << c.name << ": the page did not run it";
    if (!c.handed_on.empty()) {
      EXPECT_TRUE(eventually([&] { return browser_count(c.handed_on) > 0; }))
          << c.name << ": the mail or telephone program was not handed " << c.handed_on;
    }
    EXPECT_TRUE(still_runs(document)) << c.name << ": the page was replaced or stopped";
  }
  // After the repeated one has had all its turns, the page still runs.
  EXPECT_TRUE(eventually([&] { return service_requests_for("/again-done") == 1; }));
  EXPECT_TRUE(still_runs(document));
  EXPECT_LE(browser_count("mailto:again@murvane.test"), 3u);
  EXPECT_EQ(browser_count("mailto:help@murvane.test?subject=From%20a%20script"), 1u);
  EXPECT_EQ(browser_count("tel:+15550100"), 1u);
  EXPECT_EQ(browser_count("mailto:frame@murvane.test"), 0u);
  EXPECT_TRUE(program_.running());
}

}  // namespace
}  // namespace murvane_e2e
