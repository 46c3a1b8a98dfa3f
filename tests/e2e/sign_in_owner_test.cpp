// The real program's browser sign-in among the machine's other users: the state and the port
// travel in the browser's address, which every user can read, so a process of the user
// nobody can answer the sign-in's listener before the browser does. It must neither sign the
// window in nor end the sign-in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "../support/foreign_peer.h"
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

using Request = StandinRequest;

class SignInOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = murvane_test::ForeignPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(kProgram)) << "the test build of the program is missing: " << kProgram
                                      << " (cmake --build BUILD --target murvane_test_program)";
    std::string error;
    ASSERT_TRUE(session_.open(kStandIn, kBundle, &error)) << error;

    // The desktop's browser only notes the address, so that the sign-in waits for the test.
    const fs::path note = root() / "note-browser.sh";
    std::ofstream(note) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browser_log().string() << "'\n";
    fs::permissions(note, fs::perms::owner_all);
    session_.set_default_browser("Noting browser", note.string(), {"http", "https"});

    auto standin = session_.start_standin(kPort, {"--record", record().string(), "--commands", commands().string()});
    ASSERT_TRUE(standin);
    standin_ = std::move(*standin);
    ASSERT_TRUE(session_.standin_ready()) << read_file(root() / "logs" / "standin.err");

    auto program = session_.start_program(kProgram, session_.program_environment());
    ASSERT_TRUE(program);
    program_ = std::move(*program);
    ASSERT_TRUE(eventually([&] { return heartbeat("/"); })) << "the web application did not load";
  }

  void TearDown() override {
    program_.stop();
    standin_.stop();
    if (HasFailure()) {
      std::cerr << "---- program's standard error ----\n" << read_file(root() / "logs" / "program.err") << "\n";
    }
  }

  fs::path root() const { return session_.root(); }
  fs::path browser_log() const { return root() / "browser.log"; }
  fs::path record() const { return root() / "standin.jsonl"; }
  fs::path commands() const { return root() / "standin-commands.jsonl"; }

  std::vector<Request> requests() const { return read_standin_requests(record()); }

  // Whether the page `page` of the web application has sent a heartbeat.
  bool heartbeat(const std::string& page) const {
    return std::ranges::any_of(requests(), [&](const Request& r) {
      return r.path == "/alive" && r.query.count("page") && r.query.at("page") == page;
    });
  }

  // The tokens the window was sent to the service's hand-over address with.
  std::vector<std::string> entered_tokens() const {
    std::vector<std::string> tokens;
    for (const auto& request : requests()) {
      if (request.path == "/auth/enter") tokens.push_back(request.query.count("token") ? request.query.at("token") : "");
    }
    return tokens;
  }

  // Has the web application start a browser sign-in and gives the address the browser got.
  std::string start_sign_in() {
    std::ofstream(commands(), std::ios::app) << nlohmann::json{{"navigate", kOrigin + "/sign-in/google"}}.dump()
                                             << "\n";
    std::string link;
    EXPECT_TRUE(eventually([&] {
      for (const auto& line : read_lines(browser_log())) {
        if (line.starts_with(kOrigin + "/auth/link?")) link = line;
      }
      return !link.empty();
    })) << "the sign-in did not reach the browser";
    return link;
  }

  ProgramSession session_;
  Process standin_;
  Process program_;
};

TEST_F(SignInOwnerTest, AnotherUsersAnswerNeitherSignsTheWindowInNorEndsTheSignIn) {
  const std::string link = start_sign_in();
  ASSERT_FALSE(link.empty());
  const std::string state = link.substr(link.find("&state=") + 7, 32);
  const int port = std::stoi(link.substr(link.find("&port=") + 6));
  ASSERT_EQ(listening_ports(program_.pid()), std::vector<int>{port});

  // The user nobody answers first, once with a callback of its own carrying the right state,
  // once with a connection that says nothing and stays open.
  murvane_test::ForeignPeer callback(static_cast<std::uint16_t>(port),
                                     "GET /callback?token=not-yours&state=" + state +
                                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(callback.connected());
  const auto refused = callback.ended();
  ASSERT_TRUE(refused) << "the other user's callback was never closed";
  EXPECT_NE(refused->how, 't');
  EXPECT_EQ(refused->received, "") << "the other user's callback got an answer";
  murvane_test::ForeignPeer silent(static_cast<std::uint16_t>(port), "");
  ASSERT_TRUE(silent.connected());
  const auto dropped = silent.ended();
  ASSERT_TRUE(dropped) << "the other user's silent connection was never closed";
  EXPECT_EQ(dropped->how, 'e');
  EXPECT_EQ(dropped->received, "");

  // The sign-in still listens; the browser's callback, after both, signs the window in.
  EXPECT_EQ(listening_ports(program_.pid()), std::vector<int>{port});
  auto browser = run({"python3", kRecordBrowser.string(), (root() / "real-browser.log").string(), link},
                     session_.base_environment());
  EXPECT_EQ(browser.exit_code, 0);
  EXPECT_NE(read_file(root() / "real-browser.log.reply").find("You're signed in"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !entered_tokens().empty() && heartbeat("/auth/enter"); }))
      << "the sign-in did not come back to the window";
  EXPECT_EQ(entered_tokens(), std::vector<std::string>{"e2e-token"});
  EXPECT_TRUE(eventually([&] { return listening_ports(program_.pid()).empty(); })) << "the listener did not end";
  // Nothing was ignored, and the owner of each connection could be told.
  EXPECT_EQ(read_file(root() / "logs" / "program.err").find("[auth]"), std::string::npos)
      << read_file(root() / "logs" / "program.err");
  EXPECT_TRUE(program_.running());
}

}  // namespace
}  // namespace murvane_e2e
