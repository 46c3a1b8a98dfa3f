#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "services/single_instance.h"
#include "support.h"

namespace murvane_desktop::services {
namespace {

using namespace std::string_literals;
using testing::RunningProgram;
using testing::ServiceApp;
using testing::TempDir;

// ---- the payload ----

TEST(SingleInstanceNamesTest, SuffixesFollowTheIdentifier) {
  auto names = single_instance_names("com.brevonta.murvane");
  EXPECT_EQ(names.mutex, "com.brevonta.murvane-sim");
  EXPECT_EQ(names.window_class, "com.brevonta.murvane-sic");
  EXPECT_EQ(names.window_title, "com.brevonta.murvane-siw");
}

TEST(SingleInstanceMessageTest, WorkingDirectoryAndArgumentsAreJoinedWithBarsAndOneNul) {
  SingleInstanceMessage message{"C:\\Work", {"P", "x"}};
  EXPECT_EQ(encode_single_instance_message(message), "C:\\Work|P|x\0"s);
  EXPECT_EQ(encode_single_instance_message({"", {"/usr/bin/murvane"}}), "|/usr/bin/murvane\0"s);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  SingleInstanceMessage expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class SingleInstanceDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SingleInstanceDecodeTest, SplitsTheTextUpToTheFirstNul) {
  EXPECT_EQ(decode_single_instance_message(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, SingleInstanceDecodeTest,
    ::testing::Values(DecodeCase{"program_and_one_argument", "C:\\Work|P|x\0"s, {"C:\\Work", {"P", "x"}}},
                      DecodeCase{"no_bar_gives_no_arguments", "C:\\Work\0"s, {"C:\\Work", {}}},
                      DecodeCase{"empty", ""s, {"", {}}},
                      DecodeCase{"only_a_nul", "\0"s, {"", {}}},
                      DecodeCase{"without_a_nul", "/home/a|/usr/bin/murvane"s, {"/home/a", {"/usr/bin/murvane"}}},
                      DecodeCase{"text_after_the_nul_is_not_read", "/w|p\0|more"s, {"/w", {"p"}}},
                      DecodeCase{"empty_pieces_are_kept", "|p||x|\0"s, {"", {"p", "", "x", ""}}},
                      DecodeCase{"bar_inside_an_argument_splits_it", "/w|p|a|b\0"s, {"/w", {"p", "a", "b"}}},
                      DecodeCase{"invalid_utf8_is_replaced", "/w\xff|p\xe2\x82\0"s, {"/w\xef\xbf\xbd", {"p\xef\xbf\xbd"}}},
                      DecodeCase{"valid_utf8_stays", "/h\xc3\xa9|\xe2\x82\xac\0"s, {"/h\xc3\xa9", {"\xe2\x82\xac"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SingleInstanceCopyDataTest, WindowsFormCarriesTagLengthAndBytes) {
  CopyDataMessage message = encode_copy_data({"C:\\Work", {"P", "x"}});
  EXPECT_EQ(message.tag, 1542u);
  EXPECT_EQ(message.size, 12u);
  EXPECT_EQ(message.data, "C:\\Work|P|x\0"s);
  EXPECT_EQ(decode_copy_data(message), (SingleInstanceMessage{"C:\\Work", {"P", "x"}}));
}

TEST(SingleInstanceCopyDataTest, NoBarGivesAWorkingDirectoryAndNoArguments) {
  CopyDataMessage message{1542, 8, "C:\\Work\0"s};
  EXPECT_EQ(decode_copy_data(message), (SingleInstanceMessage{"C:\\Work", {}}));
}

TEST(SingleInstanceCopyDataTest, LengthFieldIsNotUsedAndOtherTagsAreIgnored) {
  EXPECT_EQ(decode_copy_data({1542, 3, "C:\\Work|P\0junk"s}), (SingleInstanceMessage{"C:\\Work", {"P"}}));
  EXPECT_FALSE(decode_copy_data({1541, 12, "C:\\Work|P|x\0"s}).has_value());
  EXPECT_FALSE(decode_copy_data({0, 0, ""}).has_value());
}

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class Utf8LossyTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8LossyTest, ReplacesEachInvalidSequence) { EXPECT_EQ(utf8_lossy(GetParam().bytes), GetParam().expected); }

const std::string kFffd = "\xef\xbf\xbd";

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8LossyTest,
    ::testing::Values(LossyCase{"ascii", "abc", "abc"},
                      LossyCase{"two_three_and_four_bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                      LossyCase{"lone_continuation", "a\x80z", "a" + kFffd + "z"},
                      LossyCase{"cut_short_at_the_end", "a\xe2\x82", "a" + kFffd},
                      LossyCase{"cut_short_before_ascii", "\xf0\x9f\x98" "A", kFffd + "A"},
                      LossyCase{"overlong", "\xc0\xaf", kFffd + kFffd},
                      LossyCase{"surrogate", "\xed\xa0\x80", kFffd + kFffd + kFffd},
                      LossyCase{"above_the_last_code_point", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      LossyCase{"invalid_lead", "\xff\xfe", kFffd + kFffd}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SingleInstanceMessageTest, ThisLaunchSendsItsWorkingDirectoryAndArguments) {
  auto message = current_launch_message();
  EXPECT_EQ(message.working_directory, std::filesystem::current_path().string());
  ASSERT_FALSE(message.arguments.empty());
  EXPECT_NE(message.arguments.front().find("murvane_services_tests"), std::string::npos);
}

// ---- two launches sharing one runtime folder ----

const std::string kSecondLaunch = MURVANE_SECOND_LAUNCH;
constexpr int kRanOnItsOwn = 3;

std::filesystem::path program_endpoint(const std::filesystem::path& runtime) {
  return runtime / single_instance_names(config::kIdentifier).window_title;
}
std::filesystem::path program_lock(const std::filesystem::path& runtime) {
  return runtime / single_instance_names(config::kIdentifier).mutex;
}

headless::Desktop::Options in_runtime(const std::filesystem::path& runtime) {
  headless::Desktop::Options options;
  options.runtime_dir = runtime;
  return options;
}

struct ForegroundCase {
  const char* name;
  void (*prepare)(headless::Desktop& desktop);
};

void PrintTo(const ForegroundCase& c, std::ostream* os) { *os << c.name; }

class SecondLaunchTest : public ::testing::TestWithParam<ForegroundCase> {};

TEST_P(SecondLaunchTest, HandsOverEndsWithZeroAndBringsTheWindowForward) {
  TempDir runtime;
  RunningProgram first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start());
  GetParam().prepare(first.desktop());

  auto second = testing::run_child({kSecondLaunch, "program", runtime.path().string(), "--not-an-option", "x"},
                                   runtime.path());
  EXPECT_EQ(second.exit_code, 0);

  auto window = first.desktop().window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
  EXPECT_FALSE(window->closed);
}

INSTANTIATE_TEST_SUITE_P(
    WindowStates, SecondLaunchTest,
    ::testing::Values(ForegroundCase{"minimized", [](headless::Desktop& d) { d.minimize("main"); }},
                      ForegroundCase{"hidden_in_the_tray", [](headless::Desktop& d) { (void)d.request_close("main"); }},
                      ForegroundCase{"behind_another_program", [](headless::Desktop& d) { d.blur("main"); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What the running instance's handler was called with.
struct Received {
  std::mutex mutex;
  int calls = 0;
  bool on_ui_thread = false;
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
};

Service recording_service(const std::shared_ptr<Received>& received) {
  return single_instance_service([received](const App& app, const std::vector<std::string>& arguments,
                                            const std::filesystem::path& working_directory) {
    std::lock_guard lock(received->mutex);
    ++received->calls;
    received->on_ui_thread = app.is_main_thread();
    received->arguments = arguments;
    received->working_directory = working_directory;
  });
}

TEST(SingleInstanceServiceTest, HandlerGetsTheSecondLaunchsDirectoryAndArgumentsOnTheUiThread) {
  TempDir runtime;
  TempDir elsewhere;
  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));

  std::vector<std::string> arguments{kSecondLaunch, "service", runtime.path().string(), "x", "with space"};
  auto second = testing::run_child(arguments, elsewhere.path());
  EXPECT_EQ(second.exit_code, 0);

  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->calls, 1);
  EXPECT_TRUE(received->on_ui_thread);
  EXPECT_EQ(received->arguments, arguments);
  EXPECT_EQ(received->working_directory, std::filesystem::canonical(elsewhere.path()));
}

TEST(SingleInstanceServiceTest, LockHeldWithoutEndpointStartsAFullInstance) {
  TempDir runtime;
  // A first instance that has taken the lock but does not listen yet.
  int held = ::open(program_lock(runtime.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  RunningProgram second(in_runtime(runtime.path()));
  ASSERT_TRUE(second.start());
  EXPECT_TRUE(second.desktop().window("main"));
  EXPECT_FALSE(std::filesystem::exists(program_endpoint(runtime.path())));  // no endpoint of its own

  // The same as a process of its own.
  auto child = testing::run_child({kSecondLaunch, "program", runtime.path().string()}, runtime.path());
  EXPECT_EQ(child.exit_code, kRanOnItsOwn);
  ::close(held);
}

TEST(SingleInstanceServiceTest, EndpointIsPrivateAndGoneAfterExitWithTheLockReleased) {
  TempDir runtime;
  RunningProgram first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start());
  struct stat endpoint {};
  ASSERT_EQ(::lstat(program_endpoint(runtime.path()).c_str(), &endpoint), 0);
  EXPECT_TRUE(S_ISSOCK(endpoint.st_mode));
  EXPECT_EQ(endpoint.st_mode & 0777, 0600u);

  first.on_ui([](const App& app) { app.exit(0); });
  EXPECT_EQ(first.wait_for_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(program_endpoint(runtime.path())));
  int lock = ::open(program_lock(runtime.path()).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);

  // Nobody answers there now.
  EXPECT_FALSE(send_to_running_instance(program_endpoint(runtime.path()), {"/", {"p"}}));
}

TEST(SingleInstanceServiceTest, EndpointLeftByAnInstanceThatDiedIsReplaced) {
  TempDir runtime;
  testing::write_text(program_endpoint(runtime.path()), "left over");
  RunningProgram first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start());
  (void)first.desktop().request_close("main");
  EXPECT_TRUE(send_to_running_instance(program_endpoint(runtime.path()), {"/", {"p"}}));
  EXPECT_TRUE(first.desktop().window("main")->visible);
}

// A raw client: sends `bytes` and gives the answer byte, or none when the connection ends.
std::optional<unsigned char> send_raw(const std::filesystem::path& endpoint, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
  std::optional<unsigned char> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    ::shutdown(fd, SHUT_WR);
    unsigned char byte = 0;
    if (::recv(fd, &byte, 1, 0) == 1) answer = byte;
  }
  ::close(fd);
  return answer;
}

std::string framed(std::uint32_t tag, std::uint32_t length, const std::string& data) {
  std::string out;
  for (std::uint32_t value : {tag, length}) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
  }
  return out + data;
}

TEST(SingleInstanceServiceTest, OtherTagIsAcknowledgedAndIgnoredBadFramesAreDropped) {
  TempDir runtime;
  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));
  auto endpoint = runtime.path() / single_instance_names(testing::kTestIdentifier).window_title;

  EXPECT_EQ(send_raw(endpoint, framed(7, 4, "a|b\0"s)), 1);
  EXPECT_FALSE(send_raw(endpoint, framed(1542, 100, "a|b\0"s)).has_value());  // cut short
  EXPECT_FALSE(send_raw(endpoint, framed(1542, 0xFFFFFFFF, "")).has_value());  // too long
  EXPECT_FALSE(send_raw(endpoint, "\x06\x06"s).has_value());
  {
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->calls, 0);
  }
  // Still serving afterwards.
  EXPECT_EQ(send_raw(endpoint, framed(1542, 4, "a|b\0"s)), 1);
  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->calls, 1);
  EXPECT_EQ(received->arguments, std::vector<std::string>{"b"});
}

TEST(SingleInstanceServiceTest, AnotherUserCannotHandOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir runtime;
  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));
  auto endpoint = runtime.path() / single_instance_names(testing::kTestIdentifier).window_title;
  // Let the other user reach the socket at all, so that only the peer check stands.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::all);
  std::filesystem::permissions(endpoint, std::filesystem::perms::all);

  const std::string frame = framed(1542, 4, "a|b\0"s);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 1: not connected, 2: acknowledged, 0: refused without an answer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    unsigned char byte = 0;
    ::_exit(::recv(fd, &byte, 1, 0) == 1 ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->calls, 0);
}

TEST(SingleInstanceServiceTest, MissingRuntimeFolderIsCreatedForTheOwnerOnly) {
  ServiceApp app;
  ASSERT_TRUE(app.start({recording_service(std::make_shared<Received>())}));
  auto folder = app.dir() / "run";
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(folder / single_instance_names(testing::kTestIdentifier).window_title));
}

}  // namespace
}  // namespace murvane_desktop::services

// ---- a claim made by the launcher before the program was loaded ----

namespace murvane_desktop::services {
namespace {

bool lock_is_free(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::filesystem::path test_endpoint(const std::filesystem::path& runtime) {
  return runtime / single_instance_names(testing::kTestIdentifier).window_title;
}
std::filesystem::path test_lock(const std::filesystem::path& runtime) {
  return runtime / single_instance_names(testing::kTestIdentifier).mutex;
}

TEST(LaunchClaimTest, WithoutARuntimeFolderALaunchRunsOnItsOwn) {
  EXPECT_EQ(claim_or_hand_off(testing::kTestIdentifier, std::nullopt).kind, LaunchClaim::Kind::OnItsOwn);
  EXPECT_EQ(claim_or_hand_off(testing::kTestIdentifier, std::filesystem::path()).kind, LaunchClaim::Kind::OnItsOwn);
}

TEST(LaunchClaimTest, TheServiceKeepsTheLaunchersLockAndReleasesItAtExit) {
  TempDir runtime;
  auto received = std::make_shared<Received>();
  LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime.path());
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::RunningInstance);
  ASSERT_GE(claim.lock_fd, 0);
  EXPECT_FALSE(lock_is_free(test_lock(runtime.path())));
  adopt_launch_claim(claim);

  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));
  EXPECT_TRUE(std::filesystem::exists(test_endpoint(runtime.path())));
  // The lock the launcher took is the one a later launch finds taken: it hands over.
  EXPECT_EQ(claim_or_hand_off(testing::kTestIdentifier, runtime.path()).kind, LaunchClaim::Kind::HandedOver);
  {
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->calls, 1);
  }

  first.stop();
  EXPECT_TRUE(lock_is_free(test_lock(runtime.path())));
  EXPECT_FALSE(std::filesystem::exists(test_endpoint(runtime.path())));
}

TEST(LaunchClaimTest, ALaunchThatComesBeforeTheServiceIsSetUpWaitsAndIsAnswered) {
  TempDir runtime;
  auto received = std::make_shared<Received>();
  LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime.path());
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::RunningInstance);
  ASSERT_GE(claim.endpoint_fd, 0);

  // A second launch while the first is still loading: it connects and waits.
  std::optional<int> second_code;
  std::thread second([&] {
    second_code = testing::run_child({kSecondLaunch, "service", runtime.path().string()}, runtime.path()).exit_code;
  });
  pollfd pending{claim.endpoint_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 30000), 1) << "the second launch did not connect";

  adopt_launch_claim(claim);
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));
  second.join();
  EXPECT_EQ(second_code, 0);
  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->calls, 1);
}

TEST(LaunchClaimTest, ALauncherThatFoundNobodyAnsweringStartsAFullInstanceWithoutAnEndpoint) {
  TempDir runtime;
  // Another instance holds the lock but does not listen yet.
  int held = ::open(test_lock(runtime.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime.path());
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::OnItsOwn);
  adopt_launch_claim(claim);

  ServiceApp second(in_runtime(runtime.path()));
  ASSERT_TRUE(second.start({recording_service(std::make_shared<Received>())}));
  EXPECT_FALSE(std::filesystem::exists(test_endpoint(runtime.path())));
  second.stop();
  ::close(held);
}

TEST(LaunchClaimTest, AClaimForAnotherIdentifierIsDroppedAndTheServiceTakesItsOwnLock) {
  TempDir runtime;
  const std::string other = "com.example.other-program";
  LaunchClaim claim = claim_or_hand_off(other, runtime.path());
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::RunningInstance);
  adopt_launch_claim(claim);

  ServiceApp app(in_runtime(runtime.path()));
  ASSERT_TRUE(app.start({recording_service(std::make_shared<Received>())}));
  EXPECT_TRUE(lock_is_free(runtime.path() / single_instance_names(other).mutex));
  EXPECT_FALSE(lock_is_free(test_lock(runtime.path())));
  EXPECT_TRUE(std::filesystem::exists(test_endpoint(runtime.path())));
}

TEST(LaunchClaimTest, AClaimIsAdoptedOnceTheNextApplicationTriesTheLockItself) {
  TempDir runtime;
  TempDir elsewhere;
  LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime.path());
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::RunningInstance);
  adopt_launch_claim(claim);
  {
    ServiceApp first(in_runtime(runtime.path()));
    ASSERT_TRUE(first.start({recording_service(std::make_shared<Received>())}));
  }
  // A later application in the same process finds no claim left and takes the lock anew.
  ServiceApp again(in_runtime(elsewhere.path()));
  ASSERT_TRUE(again.start({recording_service(std::make_shared<Received>())}));
  EXPECT_TRUE(std::filesystem::exists(test_endpoint(elsewhere.path())));
  EXPECT_TRUE(lock_is_free(test_lock(runtime.path())));
}

}  // namespace
}  // namespace murvane_desktop::services
