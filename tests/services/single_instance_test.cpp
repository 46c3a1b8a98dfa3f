/*
 * Tests the single-instance service: how a hand-off message is encoded, framed and decoded, how a
 * launch claims a per-session lock and endpoint under a runtime folder or hands its working
 * directory and arguments to a running instance, and how that instance copes with other users, odd
 * files at its names, slow, oversized or numerous peers, and bursts of launches. Most tests start
 * a running instance inside this process (RunningProgram or ServiceApp over a temporary runtime
 * folder), then run the second_launch helper as a child and judge it by its exit code and by what
 * a recording handler saw. Tests that act as user nobody fork and drop privileges, and skip unless
 * run as root. Processes wait for each other through pipes (Signal), each wait bounded by 30 s.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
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
  // Each name is the identifier with a fixed suffix. The tests below use `mutex` as the lock
  // file's name and `window_title` as the endpoint socket's name, both inside the session's
  // folder.
  auto names = single_instance_names("com.brevonta.murvane");
  EXPECT_EQ(names.mutex, "com.brevonta.murvane-sim");
  EXPECT_EQ(names.window_class, "com.brevonta.murvane-sic");
  EXPECT_EQ(names.window_title, "com.brevonta.murvane-siw");
}

// The working directory comes first, then each argument behind a bar, then one NUL. An empty
// working directory still leaves the leading bar, so the program path stays an argument and is not
// read as the directory.
TEST(SingleInstanceMessageTest, WorkingDirectoryAndArgumentsAreJoinedWithBarsAndOneNul) {
  SingleInstanceMessage message{"C:\\Work", {"P", "x"}};
  EXPECT_EQ(encode_single_instance_message(message), "C:\\Work|P|x\0"s);
  EXPECT_EQ(encode_single_instance_message({"", {"/usr/bin/murvane"}}), "|/usr/bin/murvane\0"s);
}

// `name` is only a label. PrintTo and the name generator of the instantiation below show it
// instead of the raw bytes.
struct DecodeCase {
  const char* name;
  std::string bytes;
  SingleInstanceMessage expected;
};

// Found by argument-dependent lookup, so gtest prints the case's name rather than a byte dump of
// the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class SingleInstanceDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SingleInstanceDecodeTest, SplitsTheTextUpToTheFirstNul) {
  // Compares the whole struct, so the working directory and every argument, empty ones included,
  // must match.
  EXPECT_EQ(decode_single_instance_message(GetParam().bytes), GetParam().expected);
}

// Text is read up to the first NUL, or to the end when there is none, and split at every bar. The
// first piece is the working directory and the rest are arguments. A bar cannot be escaped:
// "/w|p|a|b" gives three arguments. Empty pieces stay: "|p||x|" gives an empty directory and four
// arguments, two of them empty. Invalid UTF-8 is replaced as utf8_lossy does.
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

// The size counts the encoded text with its NUL: 7 bytes of "C:\Work", 2 each of "|P" and "|x",
// and 1 for the NUL, so 12. The data round-trips through decode_copy_data unchanged.
TEST(SingleInstanceCopyDataTest, WindowsFormCarriesTagLengthAndBytes) {
  CopyDataMessage message = encode_copy_data({"C:\\Work", {"P", "x"}});
  EXPECT_EQ(message.tag, 1542u);
  EXPECT_EQ(message.size, 12u);
  EXPECT_EQ(message.data, "C:\\Work|P|x\0"s);
  EXPECT_EQ(decode_copy_data(message), (SingleInstanceMessage{"C:\\Work", {"P", "x"}}));
}

TEST(SingleInstanceCopyDataTest, NoBarGivesAWorkingDirectoryAndNoArguments) {
  // The size 8 is "C:\Work" (7 bytes) plus its NUL.
  CopyDataMessage message{1542, 8, "C:\\Work\0"s};
  EXPECT_EQ(decode_copy_data(message), (SingleInstanceMessage{"C:\\Work", {}}));
}

// The decoder goes by the data's first NUL, not by `size`: a size of 3 still yields the whole
// "C:\Work|P", and "junk" after the NUL is dropped. Any tag other than 1542 yields no message,
// including an empty one with tag 0.
TEST(SingleInstanceCopyDataTest, LengthFieldIsNotUsedAndOtherTagsAreIgnored) {
  EXPECT_EQ(decode_copy_data({1542, 3, "C:\\Work|P\0junk"s}), (SingleInstanceMessage{"C:\\Work", {"P"}}));
  EXPECT_FALSE(decode_copy_data({1541, 12, "C:\\Work|P|x\0"s}).has_value());
  EXPECT_FALSE(decode_copy_data({0, 0, ""}).has_value());
}

// `expected` is the whole output text, with each replacement written as kFffd.
struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// Labels each case by its name in test output.
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class Utf8LossyTest : public ::testing::TestWithParam<LossyCase> {};

// Each case compares the full output, so the number of replacements per bad sequence is checked
// too.
TEST_P(Utf8LossyTest, ReplacesEachInvalidSequence) { EXPECT_EQ(utf8_lossy(GetParam().bytes), GetParam().expected); }

// The three UTF-8 bytes of the replacement character, as the name says. The lossy cases below are
// built from it.
const std::string kFffd = "\xef\xbf\xbd";

// Expected counts show the rule. An overlong form ("\xc0\xaf"), a surrogate ("\xed\xa0\x80"), a
// sequence above the last code point, and invalid leads get one replacement per byte. A sequence
// that starts right but is cut short gets one replacement in all, whether the text ends
// ("a\xe2\x82") or a plain byte follows ("\xf0\x9f\x98A").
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

// current_launch_message takes this process's current directory and argument list. The first
// argument is the test binary's own path, which contains its name.
TEST(SingleInstanceMessageTest, ThisLaunchSendsItsWorkingDirectoryAndArguments) {
  auto message = current_launch_message();
  EXPECT_EQ(message.working_directory, std::filesystem::current_path().string());
  ASSERT_FALSE(message.arguments.empty());
  EXPECT_NE(message.arguments.front().find("murvane_services_tests"), std::string::npos);
}

// ---- two launches sharing one runtime folder ----

const std::string kSecondLaunch = MURVANE_SECOND_LAUNCH;
// Must equal the code second_launch.cpp returns when it ran as a full instance. Each file defines
// the value for itself.
constexpr int kRanOnItsOwn = 3;

// The simulated desktop's own session.
const std::string kSession = headless::Desktop::Options{}.session;

// Where the lock and the endpoint of `identifier` are for a session.
std::filesystem::path session_folder(const std::filesystem::path& runtime, std::string_view identifier,
                                     const std::string& session = kSession) {
  // session_folder_name gives no value for an empty session, and value() would then throw, so
  // callers pass non-empty sessions only. With the default session the folder is runtime /
  // "<identifier>.<session>".
  return runtime / session_folder_name(identifier, session).value();
}

// Makes a session's folder as a running instance does: the user's own, mode 0700.
void make_session_folder(const std::filesystem::path& folder) {
  // create_directory leaves an existing folder alone; the permissions call then forces mode 0700
  // either way.
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

// The endpoint is the socket named by window_title inside the program's session folder, e.g.
// runtime/<identifier>.<session>/<identifier>-siw.
std::filesystem::path program_endpoint(const std::filesystem::path& runtime) {
  return session_folder(runtime, config::kIdentifier) / single_instance_names(config::kIdentifier).window_title;
}
// The lock file is named by `mutex` in the same session folder as the endpoint.
std::filesystem::path program_lock(const std::filesystem::path& runtime) {
  return session_folder(runtime, config::kIdentifier) / single_instance_names(config::kIdentifier).mutex;
}

// Same layout as program_endpoint, for the test application's identifier and an optional other
// session.
std::filesystem::path test_endpoint(const std::filesystem::path& runtime, const std::string& session = kSession) {
  return session_folder(runtime, testing::kTestIdentifier, session) /
         single_instance_names(testing::kTestIdentifier).window_title;
}
// The test application's lock, beside its endpoint.
std::filesystem::path test_lock(const std::filesystem::path& runtime, const std::string& session = kSession) {
  return session_folder(runtime, testing::kTestIdentifier, session) /
         single_instance_names(testing::kTestIdentifier).mutex;
}

// Only the runtime folder changes; the session stays the default, kSession.
headless::Desktop::Options in_runtime(const std::filesystem::path& runtime) {
  headless::Desktop::Options options;
  options.runtime_dir = runtime;
  return options;
}

// `prepare` puts the first instance's main window into a state that the hand-over must undo.
struct ForegroundCase {
  const char* name;
  void (*prepare)(headless::Desktop& desktop);
};

void PrintTo(const ForegroundCase& c, std::ostream* os) { *os << c.name; }

class SecondLaunchTest : public ::testing::TestWithParam<ForegroundCase> {};

// The child runs the whole program, so its handler is the program's own. Arguments it does not
// know, like "--not-an-option", must not stop the hand-over. Exit code 0 means it handed over, and
// afterwards the window must be shown, restored, focused and not closed, whatever `prepare` did.
TEST_P(SecondLaunchTest, HandsOverEndsWithZeroAndBringsTheWindowForward) {
  TempDir runtime;
  RunningProgram first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start());
  GetParam().prepare(first.desktop());

  // run_child takes the argument list and the directory to start in; it returns once the child has
  // ended.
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

// One case per window state: minimized, closed by request (which hides it in the tray, by the
// case's name) and blurred behind another program.
INSTANTIATE_TEST_SUITE_P(
    WindowStates, SecondLaunchTest,
    ::testing::Values(ForegroundCase{"minimized", [](headless::Desktop& d) { d.minimize("main"); }},
                      ForegroundCase{"hidden_in_the_tray", [](headless::Desktop& d) { (void)d.request_close("main"); }},
                      ForegroundCase{"behind_another_program", [](headless::Desktop& d) { d.blur("main"); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What the running instance's handler was called with.
struct Received {
  // Guards the fields below. The handler writes them on the instance's thread and the test reads
  // them on its own.
  std::mutex mutex;
  // Number of handler calls; each test expects an exact count, so a duplicate delivery shows.
  int calls = 0;
  // Set from app.is_main_thread() at the last call.
  bool on_ui_thread = false;
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
};

// The handler copies what it got under the lock. The shared_ptr keeps the record alive for as long
// as the service holds the lambda, even after the test's own pointer goes.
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

// The child starts in `elsewhere`, not in the runtime folder, so the working directory the handler
// gets must come from the second launch and not from the instance.
TEST(SingleInstanceServiceTest, HandlerGetsTheSecondLaunchsDirectoryAndArgumentsOnTheUiThread) {
  TempDir runtime;
  TempDir elsewhere;
  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));

  // The handler receives the child's full argument list, its own path and mode included, and "with
  // space" arrives as one argument.
  std::vector<std::string> arguments{kSecondLaunch, "service", runtime.path().string(), "x", "with space"};
  auto second = testing::run_child(arguments, elsewhere.path());
  EXPECT_EQ(second.exit_code, 0);

  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->calls, 1);
  EXPECT_TRUE(received->on_ui_thread);
  EXPECT_EQ(received->arguments, arguments);
  // The directory is compared in canonical form, so the handler is expected to get the resolved
  // path of the child's directory.
  EXPECT_EQ(received->working_directory, std::filesystem::canonical(elsewhere.path()));
}

// A lock taken but no endpoint yet means nobody can answer, so the launch must run as a full
// instance and not wait or hand off.
TEST(SingleInstanceServiceTest, LockHeldWithoutEndpointStartsAFullInstance) {
  TempDir runtime;
  // A first instance that has taken the lock but does not listen yet.
  make_session_folder(program_lock(runtime.path()).parent_path());
  // Opening with O_CREAT, then a non-blocking exclusive flock, plays a first instance that holds
  // the lock. The descriptor stays open until the test's end, so the lock is held throughout.
  int held = ::open(program_lock(runtime.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // Starts in-process while the lock is held elsewhere; it must still open its window.
  RunningProgram second(in_runtime(runtime.path()));
  ASSERT_TRUE(second.start());
  EXPECT_TRUE(second.desktop().window("main"));
  // It does not bind an endpoint, because the lock it would need belongs to another process.
  EXPECT_FALSE(std::filesystem::exists(program_endpoint(runtime.path())));  // no endpoint of its own

  // The same as a process of its own.
  auto child = testing::run_child({kSecondLaunch, "program", runtime.path().string()}, runtime.path());
  // The same situation with the whole program in a child ends with kRanOnItsOwn, not 0.
  EXPECT_EQ(child.exit_code, kRanOnItsOwn);
  ::close(held);
}

// The endpoint must be a socket with mode 0600 while the instance runs. lstat is used so that a
// link at that name is not followed.
TEST(SingleInstanceServiceTest, EndpointIsPrivateAndGoneAfterExitWithTheLockReleased) {
  TempDir runtime;
  RunningProgram first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start());
  struct stat endpoint {};
  ASSERT_EQ(::lstat(program_endpoint(runtime.path()).c_str(), &endpoint), 0);
  EXPECT_TRUE(S_ISSOCK(endpoint.st_mode));
  EXPECT_EQ(endpoint.st_mode & 0777, 0600u);

  // on_ui runs the lambda on the instance's UI thread; exit(0) ends its loop with that code.
  first.on_ui([](const App& app) { app.exit(0); });
  EXPECT_EQ(first.wait_for_exit(), 0);
  // After exit the socket file is gone, and the lock file stays but can be taken at once.
  EXPECT_FALSE(std::filesystem::exists(program_endpoint(runtime.path())));
  int lock = ::open(program_lock(runtime.path()).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // A non-blocking flock succeeds only if no other descriptor holds the lock, so this shows the
  // instance released it.
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);

  // Nobody answers there now.
  EXPECT_FALSE(send_to_running_instance(program_endpoint(runtime.path()), {"/", {"p"}}));
}

// A regular file left at the endpoint name, with no lock held, must not stop a new instance. It
// binds there anyway and answers a hand-off, which shows the window that request_close had hidden.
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
  // The path is cut to fit sun_path and keeps the zero byte from value initialisation.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
  std::optional<unsigned char> answer;
  // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE in the test. Any failed step
  // leaves `answer` empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    ::shutdown(fd, SHUT_WR);
    // shutdown(SHUT_WR) above tells the instance that no more bytes come, so a short frame is seen
    // as cut short and not waited for.
    unsigned char byte = 0;
    // recv returns 0 when the instance closes without answering; that too leaves `answer` empty.
    if (::recv(fd, &byte, 1, 0) == 1) answer = byte;
  }
  ::close(fd);
  return answer;
}

// The header is the tag and then the length, each as 4 bytes with the lowest byte first. For
// example framed(1542, 4, "a|b\0") starts 06 06 00 00 04 00 00 00 and then carries the 4 data
// bytes.
std::string framed(std::uint32_t tag, std::uint32_t length, const std::string& data) {
  std::string out;
  for (std::uint32_t value : {tag, length}) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
  }
  return out + data;
}

// A frame whose tag is not 1542 is answered with byte 1 but reaches no handler. A frame shorter
// than its length, a length of 0xFFFFFFFF, or a header cut short is dropped with no answer. None
// of these stops the service.
TEST(SingleInstanceServiceTest, OtherTagIsAcknowledgedAndIgnoredBadFramesAreDropped) {
  TempDir runtime;
  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));
  auto endpoint = test_endpoint(runtime.path());

  EXPECT_EQ(send_raw(endpoint, framed(7, 4, "a|b\0"s)), 1);
  EXPECT_FALSE(send_raw(endpoint, framed(1542, 100, "a|b\0"s)).has_value());  // cut short
  EXPECT_FALSE(send_raw(endpoint, framed(1542, 0xFFFFFFFF, "")).has_value());  // too long
  // Two bytes are the low half of tag 1542, i.e. a header cut short.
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
  // setuid to another user needs root; without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir runtime;
  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));
  auto endpoint = test_endpoint(runtime.path());
  // Let the other user reach the socket at all, so that only the peer check stands.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::all);
  std::filesystem::permissions(endpoint.parent_path(), std::filesystem::perms::all);
  std::filesystem::permissions(endpoint, std::filesystem::perms::all);

  const std::string frame = framed(1542, 4, "a|b\0"s);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
  // The connecting process is a forked copy that drops to user nobody. Its exit code carries the
  // result back to the test.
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
  // 0 means the connection was made and the frame sent, but the instance closed it without an
  // answer byte.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->calls, 0);
}

// A ServiceApp built without options uses dir()/run as its runtime folder, which does not exist
// yet. The service must create it, and the session folder inside it, with mode 0700.
TEST(SingleInstanceServiceTest, MissingRuntimeFolderIsCreatedForTheOwnerOnly) {
  ServiceApp app;
  ASSERT_TRUE(app.start({recording_service(std::make_shared<Received>())}));
  auto folder = app.dir() / "run";
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(test_endpoint(folder).parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(test_endpoint(folder)));
}

}  // namespace
}  // namespace murvane_desktop::services

// ---- a claim made by the launcher before the program was loaded ----

namespace murvane_desktop::services {
namespace {

// A lock file that cannot be opened counts as not free. Closing the probe's descriptor releases
// any lock it took, so probing leaves no trace.
bool lock_is_free(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Neither a missing runtime folder nor an empty path gives the launch anywhere to keep a lock, so
// both run on their own.
TEST(LaunchClaimTest, WithoutARuntimeFolderALaunchRunsOnItsOwn) {
  EXPECT_EQ(claim_or_hand_off(testing::kTestIdentifier, std::nullopt, kSession).kind, LaunchClaim::Kind::OnItsOwn);
  EXPECT_EQ(claim_or_hand_off(testing::kTestIdentifier, std::filesystem::path(), kSession).kind,
            LaunchClaim::Kind::OnItsOwn);
}

// With nobody running, the claim holds the lock itself. adopt_launch_claim passes it to the next
// service set up in this process, which keeps the same descriptor rather than taking a second
// lock.
TEST(LaunchClaimTest, TheServiceKeepsTheLaunchersLockAndReleasesItAtExit) {
  TempDir runtime;
  auto received = std::make_shared<Received>();
  LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime.path(), kSession);
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::RunningInstance);
  ASSERT_GE(claim.lock_fd, 0);
  EXPECT_FALSE(lock_is_free(test_lock(runtime.path())));
  // After adopting, the lock is owned by whatever takes the claim; the test does not close
  // claim.lock_fd itself.
  adopt_launch_claim(claim);

  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));
  EXPECT_TRUE(std::filesystem::exists(test_endpoint(runtime.path())));
  // The lock the launcher took is the one a later launch finds taken: it hands over.
  EXPECT_EQ(claim_or_hand_off(testing::kTestIdentifier, runtime.path(), kSession).kind, LaunchClaim::Kind::HandedOver);
  {
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->calls, 1);
  }

  // stop() ends the instance, which releases the adopted lock and removes its endpoint.
  first.stop();
  EXPECT_TRUE(lock_is_free(test_lock(runtime.path())));
  EXPECT_FALSE(std::filesystem::exists(test_endpoint(runtime.path())));
}

// The claim already listens on its endpoint before any application exists, so a launch arriving
// during loading is queued rather than sent off to run on its own.
TEST(LaunchClaimTest, ALaunchThatComesBeforeTheServiceIsSetUpWaitsAndIsAnswered) {
  TempDir runtime;
  auto received = std::make_shared<Received>();
  LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime.path(), kSession);
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::RunningInstance);
  ASSERT_GE(claim.endpoint_fd, 0);

  // A second launch while the first is still loading: it connects and waits.
  std::optional<int> second_code;
  std::thread second([&] {
    second_code = testing::run_child({kSecondLaunch, "service", runtime.path().string()}, runtime.path()).exit_code;
  });
  // A listening socket polls readable when a connection waits to be accepted, so this shows the
  // child has connected.
  pollfd pending{claim.endpoint_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 30000), 1) << "the second launch did not connect";

  adopt_launch_claim(claim);
  ServiceApp first(in_runtime(runtime.path()));
  // Starting the service accepts the queued connection; the child then gets its answer and exits
  // 0.
  ASSERT_TRUE(first.start({recording_service(received)}));
  second.join();
  EXPECT_EQ(second_code, 0);
  std::lock_guard lock(received->mutex);
  EXPECT_EQ(received->calls, 1);
}

// A claim of kind OnItsOwn, adopted, makes the next service run without creating an endpoint,
// because the lock is another process's.
TEST(LaunchClaimTest, ALauncherThatFoundNobodyAnsweringStartsAFullInstanceWithoutAnEndpoint) {
  TempDir runtime;
  // Another instance holds the lock but does not listen yet.
  make_session_folder(test_lock(runtime.path()).parent_path());
  int held = ::open(test_lock(runtime.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime.path(), kSession);
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::OnItsOwn);
  adopt_launch_claim(claim);

  ServiceApp second(in_runtime(runtime.path()));
  ASSERT_TRUE(second.start({recording_service(std::make_shared<Received>())}));
  EXPECT_FALSE(std::filesystem::exists(test_endpoint(runtime.path())));
  second.stop();
  ::close(held);
}

// The service compares the claim's identifier with its own. On a mismatch it releases the claimed
// lock and takes the lock for its own identifier instead.
TEST(LaunchClaimTest, AClaimForAnotherIdentifierIsDroppedAndTheServiceTakesItsOwnLock) {
  TempDir runtime;
  const std::string other = "com.example.other-program";
  LaunchClaim claim = claim_or_hand_off(other, runtime.path(), kSession);
  ASSERT_EQ(claim.kind, LaunchClaim::Kind::RunningInstance);
  adopt_launch_claim(claim);

  ServiceApp app(in_runtime(runtime.path()));
  ASSERT_TRUE(app.start({recording_service(std::make_shared<Received>())}));
  EXPECT_TRUE(lock_is_free(session_folder(runtime.path(), other) / single_instance_names(other).mutex));
  EXPECT_FALSE(lock_is_free(test_lock(runtime.path())));
  EXPECT_TRUE(std::filesystem::exists(test_endpoint(runtime.path())));
}

// The claim is used up by the first application. When that application is destroyed at the closing
// brace, the claimed lock is released too.
TEST(LaunchClaimTest, AClaimIsAdoptedOnceTheNextApplicationTriesTheLockItself) {
  TempDir runtime;
  TempDir elsewhere;
  LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime.path(), kSession);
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

// ---- whose folder, lock and endpoint ----

namespace murvane_desktop::services {
namespace {

namespace fs = std::filesystem;

// The user and group ids the tests take as nobody and nogroup.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A child process that runs `body` as the user nobody; its exit code (-1 when it did not end
// normally). `body` runs in a forked copy of this process, so it keeps to plain system calls.
template <typename Body>
pid_t fork_as_nobody(Body body) {
  // The child leaves with _exit, so no atexit handlers or destructors of the copied test state run
  // twice. 100 means the privilege drop failed; otherwise body's result is the exit code.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  return pid;
}

// Gives -1 for a failed fork (pid of -1), a failed wait, or a child killed by a signal.
int exit_code_of(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A pipe whose ends tell one process that the other has got somewhere.
struct Signal {
  // fds[0] is the read end and fds[1] the write end. A fork shares both, so one process can give
  // while the other waits.
  int fds[2] = {-1, -1};
  Signal() { (void)!::pipe2(fds, O_CLOEXEC); }
  ~Signal() {
    for (int fd : fds) ::close(fd);
  }
  // Writes one byte. Each wait consumes exactly one, so each give releases one wait.
  void give() const { (void)!::write(fds[1], "x", 1); }
  // Waits for it up to 30 s.
  [[nodiscard]] bool wait() const {
    // False on timeout or read failure. Callers turn that into a distinct exit code or a failed
    // assertion instead of hanging.
    pollfd ready{fds[0], POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, 30000) == 1 && ::read(fds[0], &byte, 1) == 1;
  }
};

// The path is cut to fit sun_path, leaving the final zero byte.
sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Whether a connection waits on the listening socket `fd` (-1: none, else the bytes it sent
// before it was closed).
int bytes_from_pending_connection(int fd) {
  // Both callers create the listening socket with SOCK_NONBLOCK, so accept4 returns -1 at once
  // when no connection waits. That is the "never connected" result.
  int connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
  if (connection < 0) return -1;
  int total = 0;
  char buffer[256];
  while (true) {
    pollfd ready{connection, POLLIN, 0};
    // 99 means the peer neither sent nor closed within 30 s, which is outside the 0..N range a
    // finished peer gives.
    if (::poll(&ready, 1, 30000) != 1) return 99;
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    // recv returns 0 when the peer closes (or a negative value on error); the count so far is the
    // result.
    if (got <= 0) return total;
    total += static_cast<int>(got);
  }
}

// The claim of a launch, with what it said on standard error.
struct Claimed {
  LaunchClaim claim;
  std::string said;
};
// Standard error is captured only around the claim, so `said` holds exactly what the launch
// printed while deciding.
Claimed claim_and_listen(const fs::path& runtime, const std::string& session = kSession) {
  ::testing::internal::CaptureStderr();
  Claimed claimed{claim_or_hand_off(testing::kTestIdentifier, runtime, session), {}};
  claimed.said = ::testing::internal::GetCapturedStderr();
  return claimed;
}

// Every reason for running alone starts with this text; the tests add the reason after it.
const std::string kCannotKeep = "[single-instance] single instance cannot be kept, this launch runs on its own: ";

// True only for a single line: the first newline is also the last character.
bool is_one_line_starting_with(const std::string& text, const std::string& start) {
  return text.starts_with(start) && text.ends_with("\n") && text.find('\n') == text.size() - 1;
}

// `used` says whether a launch may keep its lock and endpoint in a folder with this mode and
// owner.
struct FolderCase {
  const char* name;
  fs::perms mode;
  uid_t owner;  // 0: this user (the tests run as root)
  bool used;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class RuntimeFolderRuleTest : public ::testing::TestWithParam<FolderCase> {};

// Each case sets the runtime folder's mode and owner, then claims. A usable folder gives a
// RunningInstance claim with nothing said, which abandon_launch_claim then gives up. An unusable
// one gives OnItsOwn, leaves the folder empty and prints one line naming the folder.
TEST_P(RuntimeFolderRuleTest, OnlyTheUsersOwnPrivateFolderIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir runtime;
  fs::permissions(runtime.path(), GetParam().mode);
  ASSERT_EQ(::chown(runtime.path().c_str(), GetParam().owner, 0), 0);
  Claimed claimed = claim_and_listen(runtime.path());
  if (GetParam().used) {
    EXPECT_EQ(claimed.claim.kind, LaunchClaim::Kind::RunningInstance);
    EXPECT_EQ(claimed.said, "");
    abandon_launch_claim(claimed.claim);
  } else {
    EXPECT_EQ(claimed.claim.kind, LaunchClaim::Kind::OnItsOwn);
    EXPECT_TRUE(fs::is_empty(runtime.path())) << "the launch left something in a folder it may not use";
    EXPECT_TRUE(is_one_line_starting_with(claimed.said, kCannotKeep + "the runtime folder " + runtime.path().string() +
                                                            " is not this user's own private folder"))
        << claimed.said;
  }
}

using fs::perms;
// Folders this user owns are used unless everyone may write to them (0777, or 1777 with the sticky
// bit); one owned by nobody is never used, even at 0700.
INSTANTIATE_TEST_SUITE_P(
    Folders, RuntimeFolderRuleTest,
    ::testing::Values(FolderCase{"own_0700", perms::owner_all, 0, true},
                      FolderCase{"own_0755", perms::owner_all | perms::group_read | perms::group_exec |
                                                 perms::others_read | perms::others_exec,
                               0, true},
                      // The group may write to it: the session's folder inside is judged by itself.
                      FolderCase{"own_group_writable_0770", perms::owner_all | perms::group_all, 0, true},
                      FolderCase{"own_group_writable_0775", perms::owner_all | perms::group_all | perms::others_read |
                                                                perms::others_exec,
                               0, true},
                      FolderCase{"own_world_writable_0777", perms::all, 0, false},
                      FolderCase{"shared_1777", perms::all | perms::sticky_bit, 0, false},
                      FolderCase{"another_users_0700", perms::owner_all, kNobody, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// User nobody sets up a lock and a listening endpoint at exactly the paths this user's launch
// would use in a shared 1777 folder. The launch must not even connect: the peer returns 0 only
// when bytes_from_pending_connection finds no connection.
TEST(ForeignPeerTest, AnotherUsersLockAndEndpointInASharedFolderGetNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir runtime;
  fs::permissions(runtime.path(), perms::all | perms::sticky_bit);
  const fs::path folder = session_folder(runtime.path(), testing::kTestIdentifier);
  const fs::path lock = test_lock(runtime.path());
  const sockaddr_un endpoint = address_of(test_endpoint(runtime.path()));
  Signal listening, claimed;
  // User nobody holds the lock and listens where this user's launch would look.
  pid_t peer = fork_as_nobody([&] {
    // mkdir's mode is reduced by the umask, so chmod sets 0777 explicitly.
    if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) return 10;
    int held = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    if (held < 0 || ::flock(held, LOCK_EX | LOCK_NB) != 0) return 11;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The socket is non-blocking so that bytes_from_pending_connection can see "no connection"
    // without waiting.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
        ::chmod(endpoint.sun_path, 0777) != 0 || ::listen(fd, 4) != 0) {
      return 12;
    }
    // Tells the test the trap is set; it then waits until the launch has decided before it looks
    // for a connection.
    listening.give();
    if (!claimed.wait()) return 13;
    return bytes_from_pending_connection(fd) == -1 ? 0 : 14;
  });
  ASSERT_TRUE(listening.wait()) << "the other user's peer did not start";
  Claimed launch = claim_and_listen(runtime.path());
  claimed.give();
  EXPECT_EQ(exit_code_of(peer), 0) << "the other user's endpoint was reached";
  EXPECT_EQ(launch.claim.kind, LaunchClaim::Kind::OnItsOwn);
  EXPECT_TRUE(is_one_line_starting_with(launch.said, kCannotKeep)) << launch.said;
}

// Root binds the socket and holds the lock, but listen is called in the nobody child. On Linux, a
// client's view of its peer's credentials is taken from the process that called listen, so the
// launch sees nobody as the peer.
TEST(ForeignPeerTest, AnEndpointServedByAnotherUserInTheUsersFolderIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir runtime;
  // The lock is taken, and the endpoint, bound here, is listened on by user nobody: the
  // process that answers there is nobody's.
  make_session_folder(session_folder(runtime.path(), testing::kTestIdentifier));
  int held = ::open(test_lock(runtime.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const sockaddr_un endpoint = address_of(test_endpoint(runtime.path()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint), 0);
  Signal listening, claimed;
  pid_t peer = fork_as_nobody([&] {
    if (::listen(fd, 4) != 0) return 10;
    listening.give();
    if (!claimed.wait()) return 11;
    // 0 bytes here means the launch did connect but sent nothing, as the comment says; -1 would
    // mean it never reached the socket.
    return bytes_from_pending_connection(fd);  // connected to, but sent nothing: 0
  });
  ::close(fd);
  ASSERT_TRUE(listening.wait());
  Claimed launch = claim_and_listen(runtime.path());
  claimed.give();
  EXPECT_EQ(exit_code_of(peer), 0) << "the other user's process was sent bytes (or never reached)";
  EXPECT_EQ(launch.claim.kind, LaunchClaim::Kind::OnItsOwn);
  // The whole output must be this single reason.
  EXPECT_EQ(launch.said, kCannotKeep + "the running instance's endpoint belongs to another user\n");
  ::close(held);
}

// ---- what stands at the names in the user's own folder ----

struct NameCase {
  // Each case leaves one obstacle plus a file at elsewhere/target. The target must come out
  // unchanged, showing no link was followed.
  const char* name;
  // Puts something at one of the names in the session's folder.
  void (*prepare)(const fs::path& folder, const fs::path& elsewhere);
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ReplacedNameTest : public ::testing::TestWithParam<NameCase> {};

// The first instance must clear whatever stands at its names and end with a regular lock file
// owned by this user and a socket at the endpoint. lstat reports a link itself instead of its
// target. A second launch must then hand over to it.
TEST_P(ReplacedNameTest, IsReplacedAndASecondLaunchHandsOver) {
  TempDir runtime;
  TempDir elsewhere;
  const fs::path folder = session_folder(runtime.path(), testing::kTestIdentifier);
  fs::create_directory(folder);
  fs::permissions(folder, perms::owner_all);
  GetParam().prepare(folder, elsewhere.path());

  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));
  struct stat lock {};
  ASSERT_EQ(::lstat(test_lock(runtime.path()).c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_uid, ::geteuid());
  struct stat endpoint {};
  ASSERT_EQ(::lstat(test_endpoint(runtime.path()).c_str(), &endpoint), 0);
  EXPECT_TRUE(S_ISSOCK(endpoint.st_mode));
  EXPECT_EQ(testing::read_text(elsewhere.path() / "target"), "untouched");

  auto second = testing::run_child({kSecondLaunch, "service", runtime.path().string()}, runtime.path());
  EXPECT_EQ(second.exit_code, 0);
  std::lock_guard guard(received->mutex);
  EXPECT_EQ(received->calls, 1);
}

// A folder with a file inside, so a plain unlink of the name fails and rmdir fails too.
void folder_with_content(const fs::path& at) { testing::write_text(at / "inside", "left"); }

INSTANTIATE_TEST_SUITE_P(
    Names, ReplacedNameTest,
    ::testing::Values(
        NameCase{"folder_at_the_lock",
                 [](const fs::path& folder, const fs::path& elsewhere) {
                   testing::write_text(elsewhere / "target", "untouched");
                   folder_with_content(folder / single_instance_names(testing::kTestIdentifier).mutex);
                 }},
        NameCase{"link_at_the_lock",
                 [](const fs::path& folder, const fs::path& elsewhere) {
                   testing::write_text(elsewhere / "target", "untouched");
                   fs::create_symlink(elsewhere / "target", folder / single_instance_names(testing::kTestIdentifier).mutex);
                 }},
        NameCase{"another_users_lock",
                 [](const fs::path& folder, const fs::path& elsewhere) {
                   testing::write_text(elsewhere / "target", "untouched");
                   const fs::path lock = folder / single_instance_names(testing::kTestIdentifier).mutex;
                   testing::write_text(lock, "");
                   fs::permissions(lock, perms::owner_read | perms::owner_write);
                   if (::geteuid() == 0) (void)!::chown(lock.c_str(), kNobody, kNogroup);
                 }},
        NameCase{"folder_at_the_endpoint",
                 [](const fs::path& folder, const fs::path& elsewhere) {
                   testing::write_text(elsewhere / "target", "untouched");
                   folder_with_content(folder / single_instance_names(testing::kTestIdentifier).window_title);
                 }},
        NameCase{"file_at_the_sessions_folder",
                 [](const fs::path& folder, const fs::path& elsewhere) {
                   testing::write_text(elsewhere / "target", "untouched");
                   fs::remove(folder);
                   testing::write_text(folder, "not a folder");
                 }},
        NameCase{"another_users_sessions_folder",
                 [](const fs::path& folder, const fs::path& elsewhere) {
                   testing::write_text(elsewhere / "target", "untouched");
                   folder_with_content(folder);
                   if (::geteuid() == 0) (void)!::chown(folder.c_str(), kNobody, kNogroup);
                 }},
        NameCase{"sessions_folder_that_others_can_open",
                 [](const fs::path& folder, const fs::path& elsewhere) {
                   testing::write_text(elsewhere / "target", "untouched");
                   fs::permissions(folder, perms::owner_all | perms::group_read | perms::group_exec |
                                               perms::others_read | perms::others_exec);
                 }},
        NameCase{"link_at_the_sessions_folder",
                 [](const fs::path& folder, const fs::path& elsewhere) {
                   testing::write_text(elsewhere / "target", "untouched");
                   fs::remove(folder);
                   fs::create_directory_symlink(elsewhere, folder);
                 }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// As root, makes a runtime and session folder that belong to nobody, with a lock file left there
// owned by root. The nobody launch must replace that lock with one of its own, which it then
// holds.
TEST(ReplacedNameTest, ALockLeftByRootInTheUsersFolderIsReplacedByTheUsersLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a lock of root's";
  TempDir runtime;
  ASSERT_EQ(::chown(runtime.path().c_str(), kNobody, kNogroup), 0);
  // A launch by root with the user's runtime folder left its lock there.
  const fs::path folder = session_folder(runtime.path(), testing::kTestIdentifier);
  make_session_folder(folder);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNogroup), 0);
  testing::write_text(test_lock(runtime.path()), "");
  fs::permissions(test_lock(runtime.path()), perms::owner_read | perms::owner_write);
  const fs::path runtime_path = runtime.path();
  const fs::path lock = test_lock(runtime.path());
  // The user's launch takes a lock of its own there; a second launch finds it taken.
  Signal taken, checked;
  // The nobody process claims and keeps its claim alive until the test has checked the lock. 10
  // means it got no listening claim; 11 means the test never signalled.
  pid_t user = fork_as_nobody([&] {
    LaunchClaim claim = claim_or_hand_off(testing::kTestIdentifier, runtime_path, kSession);
    if (claim.kind != LaunchClaim::Kind::RunningInstance || claim.endpoint_fd < 0) return 10;
    taken.give();
    return checked.wait() ? 0 : 11;
  });
  ASSERT_TRUE(taken.wait()) << "the user's launch did not take the lock";
  struct stat found {};
  ASSERT_EQ(::lstat(lock.c_str(), &found), 0);
  // The lock file at the name is now nobody's own, so the root-owned one was replaced.
  EXPECT_EQ(found.st_uid, kNobody);
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Root can open the file, but the non-blocking flock fails because the nobody launch holds it.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the user's launch does not hold the lock it left there";
  ::close(fd);
  checked.give();
  EXPECT_EQ(exit_code_of(user), 0);
}

// The endpoint's full path is longer than sun_path (120 characters for the runtime folder alone,
// plus the base and the session folder). The service must still bind a socket at that path, and a
// launch must still reach it.
TEST(LongEndpointPathTest, AnEndpointBeyondTheSocketAddressLimitIsStillReached) {
  TempDir base;
  const fs::path runtime = base.path() / std::string(120, 'r');
  ASSERT_GT((test_endpoint(runtime)).native().size(), sizeof(sockaddr_un{}.sun_path));
  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime));
  ASSERT_TRUE(first.start({recording_service(received)}));
  EXPECT_TRUE(fs::is_socket(test_endpoint(runtime)));
  auto second = testing::run_child({kSecondLaunch, "service", runtime.string()}, base.path());
  EXPECT_EQ(second.exit_code, 0);
  std::lock_guard guard(received->mutex);
  EXPECT_EQ(received->calls, 1);
}

// `folder` is empty when a session cannot be named.
struct SessionNameCase {
  const char* name;
  std::string session;
  std::optional<std::string> folder;
};

void PrintTo(const SessionNameCase& c, std::ostream* os) { *os << c.name; }

class SessionFolderNameTest : public ::testing::TestWithParam<SessionNameCase> {};

TEST_P(SessionFolderNameTest, NamesTheSessionSafely) {
  EXPECT_EQ(session_folder_name("com.brevonta.murvane", GetParam().session), GetParam().folder);
}

// The name is the identifier, a dot, and the session with characters such as '/' and ' '
// percent-escaped (%2F, %20), while ':' and '.' stay. ".." becomes part of one name and never a
// parent folder. The 20-character identifier plus the dot plus 179 characters makes 200, the
// longest name kept whole.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionFolderNameTest,
    ::testing::Values(SessionNameCase{"session_id", "session-3", "com.brevonta.murvane.session-3"},
                      SessionNameCase{"display", "display-:1", "com.brevonta.murvane.display-:1"},
                      SessionNameCase{"remote_display", "display-host:10", "com.brevonta.murvane.display-host:10"},
                      SessionNameCase{"slash_and_blank", "a/b c", "com.brevonta.murvane.a%2Fb%20c"},
                      SessionNameCase{"dots_stay_inside_the_name", "..", "com.brevonta.murvane..."},
                      SessionNameCase{"empty", "", std::nullopt},
                      SessionNameCase{"longest_kept_whole", std::string(179, 's'),
                                      "com.brevonta.murvane." + std::string(179, 's')}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- sessions ----

TEST(SessionTest, TwoSessionsOfOneUserRunTwoInstancesAndEachTakesItsOwnLaunches) {
  // Two instances of the same identifier run side by side, one per session, each with its own
  // endpoint. Launches go to the instance of their own session: one plain launch to the first, two
  // "service:2" launches to the second.
  TempDir runtime;
  auto in_first = std::make_shared<Received>();
  auto in_second = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(in_first)}));
  auto options = in_runtime(runtime.path());
  options.session = "2";
  ServiceApp second(options);
  ASSERT_TRUE(second.start({recording_service(in_second)}));
  EXPECT_TRUE(fs::is_socket(test_endpoint(runtime.path())));
  EXPECT_TRUE(fs::is_socket(test_endpoint(runtime.path(), "2")));

  EXPECT_EQ(testing::run_child({kSecondLaunch, "service:2", runtime.path().string()}, runtime.path()).exit_code, 0);
  EXPECT_EQ(testing::run_child({kSecondLaunch, "service", runtime.path().string()}, runtime.path()).exit_code, 0);
  EXPECT_EQ(testing::run_child({kSecondLaunch, "service:2", runtime.path().string()}, runtime.path()).exit_code, 0);
  std::scoped_lock guard(in_first->mutex, in_second->mutex);
  EXPECT_EQ(in_first->calls, 1);
  EXPECT_EQ(in_second->calls, 2);
}

// An exclusive flock on the runtime folder itself, held by another descriptor, must not block or
// change a launch. The launch gets a listening claim and says nothing.
TEST(SessionTest, AProcessThatKeepsTheRuntimeFolderLockedDoesNotStopALaunch) {
  TempDir runtime;
  int held = ::open(runtime.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Claimed launch = claim_and_listen(runtime.path());
  EXPECT_EQ(launch.claim.kind, LaunchClaim::Kind::RunningInstance);
  EXPECT_EQ(launch.said, "");
  abandon_launch_claim(launch.claim);
  ::close(held);
}

// An empty session gives no folder name, so the launch runs on its own, names the reason, and
// creates nothing in the runtime folder.
TEST(SessionTest, WithoutASessionALaunchRunsOnItsOwnAndSaysSo) {
  TempDir runtime;
  Claimed launch = claim_and_listen(runtime.path(), "");
  EXPECT_EQ(launch.claim.kind, LaunchClaim::Kind::OnItsOwn);
  EXPECT_EQ(launch.said, kCannotKeep + "the session is not known\n");
  EXPECT_TRUE(fs::is_empty(runtime.path()));
}

}  // namespace
}  // namespace murvane_desktop::services

// ---- peers that do not send a whole message ----

namespace murvane_desktop::services {
namespace {

namespace fs = std::filesystem;

// A connection to the endpoint of the test application (-1 when it cannot be made).
int connect_to(const fs::path& endpoint) {
  // Same connection as send_raw, but the socket is returned open for the test to drive. Failure
  // closes it and gives -1.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the running instance has closed the connection (after `wait_ms` at most).
bool closed_by_the_instance(int fd, int wait_ms) {
  // Readable with recv returning 0 means an orderly close. A pending byte, an error, or no
  // readiness within `wait_ms` all give false, so a wait of 0 only looks and does not block.
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, wait_ms) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Header only, in the same byte order as framed: tag, then length, each with the lowest byte
// first.
std::string frame_of(std::uint32_t tag, std::uint32_t length) {
  std::string out;
  for (std::uint32_t value : {tag, length}) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
  }
  return out;
}

// Members are built in declaration order, so runtime_ and received_ exist before first_ uses them.
// first_ is destroyed first, before its folder goes.
class SlowPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(first_.start({recording_service(received_)})); }
  fs::path endpoint() const { return test_endpoint(runtime_.path()); }

  TempDir runtime_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  ServiceApp first_{in_runtime(runtime_.path())};
};

TEST_F(SlowPeerTest, IdleAndTricklingPeersDoNotHoldASecondLaunch) {
  // 20 connections that never send anything.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(connect_to(endpoint()));
    ASSERT_GE(idle.back(), 0);
  }
  // One that has begun a message and sends the rest a byte at a time.
  int trickling = connect_to(endpoint());
  ASSERT_GE(trickling, 0);
  // 8 header bytes + "a|b" + NUL = 12 bytes in all; only the first 3 are sent now and 1 more
  // later, so the frame stays unfinished.
  const std::string frame = frame_of(kSingleInstanceDataTag, 4) + "a|b"s + '\0';
  ASSERT_EQ(::send(trickling, frame.data(), 3, MSG_NOSIGNAL), 3);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(send_to_running_instance(endpoint(), {"/", {"p"}}));
  const auto took = std::chrono::steady_clock::now() - start;
  // Waiting for any one of the others would have taken that connection's whole deadline (5 s).
  EXPECT_LT(took, std::chrono::seconds(5)) << "the hand-off waited for the other connections";
  // One more byte shows the connection is still open for writing after the hand-off.
  ASSERT_EQ(::send(trickling, frame.data() + 3, 1, MSG_NOSIGNAL), 1);
  // And they were still being waited for.
  for (int fd : idle) EXPECT_FALSE(closed_by_the_instance(fd, 0));
  EXPECT_FALSE(closed_by_the_instance(trickling, 0));
  for (int fd : idle) ::close(fd);
  ::close(trickling);
  std::lock_guard guard(received_->mutex);
  EXPECT_EQ(received_->calls, 1);
}

// One deadline covers the whole message rather than each wait between bytes. The loop stops once a
// send fails or the 250 ms poll sees the instance close.
TEST_F(SlowPeerTest, APeerGetsOneDeadlineForItsWholeMessage) {
  int trickling = connect_to(endpoint());
  ASSERT_GE(trickling, 0);
  // A message of 40 bytes, a byte every 250 ms: 12 s in all, beyond the deadline, although no
  // single wait is long.
  const std::string frame = frame_of(kSingleInstanceDataTag, 40) + std::string(39, 'a') + '\0';
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char byte : frame) {
    if (::send(trickling, &byte, 1, MSG_NOSIGNAL) != 1 || closed_by_the_instance(trickling, 250)) {
      closed = true;
      break;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << "the whole slow message was taken";
  // Closed before 10 s: the deadline ran from the start of the message, not from each byte.
  EXPECT_LT(took, std::chrono::seconds(10));
  ::close(trickling);
  std::lock_guard guard(received_->mutex);
  EXPECT_EQ(received_->calls, 0);
}

// With 100 connected peers that send nothing, a new hand-off must still be answered; idle peers
// cannot fill up the instance.
TEST_F(SlowPeerTest, ManyPeersMakeRoomForANewLaunch) {
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connect_to(endpoint()));
  EXPECT_TRUE(send_to_running_instance(endpoint(), {"/", {"p"}}));
  for (int fd : idle) ::close(fd);
}

// ---- how long a message may be ----

// The process's resident memory now and at its peak, in KiB.
long memory_kib(const char* field) {
  // Lines read like "VmRSS:   1234 kB". stol skips the spaces and stops at " kB". The instance
  // runs inside this process, so its memory is what is measured. -1 means the field is missing.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

TEST_F(SlowPeerTest, AFrameUpToWhatALaunchCarriesIsTakenOneBeyondIsRefusedUnread) {
  // The bounds checked here say the limit is at least 128 KiB plus a path and two bytes, and at
  // most 6 MiB plus the same.
  const std::size_t limit = hand_off_payload_limit();
  EXPECT_GE(limit, 128u * 1024 + PATH_MAX + 2);
  EXPECT_LE(limit, 6u * 1024 * 1024 + PATH_MAX + 2);
  // The longest message a launch may send is taken.
  const std::string longest = "/|" + std::string(limit - 3, 'x') + '\0';
  ASSERT_EQ(longest.size(), limit);
  int fd = connect_to(endpoint());
  std::string frame = frame_of(kSingleInstanceDataTag, static_cast<std::uint32_t>(limit)) + longest;
  ASSERT_TRUE(send_all(fd, frame.data(), frame.size()));
  unsigned char answer = 0;
  EXPECT_EQ(::recv(fd, &answer, 1, 0), 1);
  ::close(fd);
  {
    std::lock_guard guard(received_->mutex);
    EXPECT_EQ(received_->calls, 1);
    // The handler gets the 'x' run as its only argument, limit-3 characters long.
    EXPECT_EQ(received_->arguments.front().size(), limit - 3);
  }

  // One byte more is refused from the header alone: the instance reads none of it, and its
  // peak memory does not grow with what is sent.
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from here
    ASSERT_TRUE(reset.flush());
  }
  // Resident memory before the refused frames; VmHWM after the clear_refs write is compared with
  // it.
  const long before = memory_kib("VmRSS:");
  ::testing::internal::CaptureStderr();
  fd = connect_to(endpoint());
  // A length of limit+1 in the header alone must make the instance close the connection without
  // reading on.
  const std::string header = frame_of(kSingleInstanceDataTag, static_cast<std::uint32_t>(limit + 1));
  ASSERT_TRUE(send_all(fd, header.data(), header.size()));
  EXPECT_TRUE(closed_by_the_instance(fd, 10000));
  ::close(fd);
  // And 16 MiB sent after a header that says so are not taken in either.
  fd = connect_to(endpoint());
  const std::string big = frame_of(kSingleInstanceDataTag, 16u << 20);
  ASSERT_TRUE(send_all(fd, big.data(), big.size()));
  // Sends 16 MiB in 64 KiB chunks; the loop stops at the first send that fails after the instance
  // closes.
  const std::string chunk(64 * 1024, 'y');
  std::size_t sent = 0;
  while (sent < (16u << 20) && send_all(fd, chunk.data(), chunk.size())) sent += chunk.size();
  ::close(fd);
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Peak growth under 4 MiB shows the instance did not buffer the 16 MiB or allocate for the
  // length it was told.
  EXPECT_LT(memory_kib("VmHWM:") - before, 4 * 1024) << "the instance took in a refused message";
  EXPECT_NE(said.find("[single-instance] a hand-off of " + std::to_string(limit + 1) +
                      " bytes was refused: a launch carries at most " + std::to_string(limit) + " bytes\n"),
            std::string::npos)
      << said;
  // Still serving.
  EXPECT_TRUE(send_to_running_instance(endpoint(), {"/", {"p"}}));
  std::lock_guard guard(received_->mutex);
  // Two calls: the longest message and the final hand-off; neither refused frame counts.
  EXPECT_EQ(received_->calls, 2);
}

}  // namespace
}  // namespace murvane_desktop::services

// ---- a burst of launches ----

namespace murvane_desktop::services {
namespace {

namespace fs = std::filesystem;

// Every call of the running instance's handler, in order.
struct AllReceived {
  // Guards `calls`, which the handler appends to and the test reads.
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
};

// Keeps each call's full argument list in the order of arrival, so duplicates and losses can both
// be counted.
Service recording_every_call(const std::shared_ptr<AllReceived>& received) {
  return single_instance_service(
      [received](const App& /*app*/, const std::vector<std::string>& arguments, const fs::path& /*working_directory*/) {
        std::lock_guard lock(received->mutex);
        received->calls.push_back(arguments);
      });
}

// Whether `ready` holds within `bound` (asked every 10 ms).
bool eventually(const std::function<bool()>& ready, std::chrono::seconds bound) {
  // Checks before sleeping, so a condition already true returns at once. The last check can fall
  // just past `bound`.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A launch in a process of its own, started and left running (-1 when it cannot start).
pid_t start_launch(const std::vector<std::string>& arguments) {
  // posix_spawn runs argv[0] as given, without a PATH search, with this process's environment. The
  // child is not waited for here; exit_codes reaps it.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// The exit code of a launch, once it has ended; none while it runs.
std::optional<int> ended(pid_t pid) {
  int status = 0;
  // WNOHANG returns at once while the child runs. Once reaped, the pid gives no result again, so
  // callers keep the first value.
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit codes of `launches` once all have ended (waits up to `bound`; those still running
// then are killed and count as -1).
std::vector<int> exit_codes(const std::vector<pid_t>& launches, std::chrono::seconds bound) {
  // Each code is kept once found; pids of -1 (failed spawns) count as done at once and end as -1.
  std::vector<std::optional<int>> codes(launches.size());
  (void)eventually(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < launches.size(); ++i) {
          if (!codes[i] && launches[i] > 0) codes[i] = ended(launches[i]);
          all = all && (codes[i] || launches[i] <= 0);
        }
        return all;
      },
      bound);
  std::vector<int> result;
  for (std::size_t i = 0; i < launches.size(); ++i) {
    // Launches still running at the bound are killed and reaped, so no child outlives the test.
    if (!codes[i] && launches[i] > 0) {
      ::kill(launches[i], SIGKILL);
      ::waitpid(launches[i], nullptr, 0);
    }
    result.push_back(codes[i].value_or(-1));
  }
  return result;
}

// The connections to the endpoint bound at `endpoint` that exist now, taken by the running
// instance (state 03) or still waiting in its queue (02): its ends of them carry its address.
int connections_to(const fs::path& endpoint) {
  // Columns are number, references, protocol, flags, type, state, inode and path. Only sockets
  // bound to a path show one. A launch's unbound client end has none, so each connection is
  // counted once, by the instance's end.
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, address;
    fields >> number >> references >> protocol >> flags >> type >> state >> inode >> address;
    if (address == endpoint.native() && (state == "02" || state == "03")) ++count;
  }
  return count;
}

// The size of each burst of launches.
constexpr int kBurst = 80;

// Each launch's own argument arrived in exactly one call, and nothing else did.
void expect_each_once(const AllReceived& received, const std::vector<std::string>& own) {
  // Each call carries four arguments: the helper's path, "service", the runtime folder and the
  // launch's own label, which comes last.
  std::map<std::string, int> seen;
  for (const auto& call : received.calls) {
    ASSERT_EQ(call.size(), 4u);
    ++seen[call.back()];
  }
  for (const auto& argument : own) EXPECT_EQ(seen[argument], 1) << argument;
  // The total count catches calls beyond the expected labels; the per-label check catches losses
  // and repeats.
  EXPECT_EQ(received.calls.size(), own.size());
}

// 80 launches start together; each must exit 0 within 120 s, and the handler must see each label
// exactly once.
TEST(BurstTest, EightyLaunchesAtOnceAreAllHandedOverEachOnce) {
  TempDir runtime;
  auto received = std::make_shared<AllReceived>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_every_call(received)}));

  std::vector<std::string> own;
  std::vector<pid_t> launches;
  for (int i = 0; i < kBurst; ++i) {
    own.push_back("launch-" + std::to_string(i));
    launches.push_back(start_launch({kSecondLaunch, "service", runtime.path().string(), own.back()}));
  }
  const auto codes = exit_codes(launches, std::chrono::seconds(120));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(codes[i], 0) << own[i] << " did not hand over";
  std::lock_guard lock(received->mutex);
  expect_each_once(*received, own);
}

TEST(BurstTest, LaunchesWhileTheWindowsThreadIsBusyWaitTheirTurnAndAreHandedOver) {
  TempDir runtime;
  auto received = std::make_shared<AllReceived>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_every_call(received)}));
  // The user-interface thread is busy until the test lets it go.
  Signal go_on;
  // Blocks the UI thread in a task waiting on go_on, at most 30 s (the bound of Signal::wait).
  // Handler calls queued meanwhile cannot run.
  ASSERT_TRUE(first.app().run_on_main_thread([&go_on] { (void)go_on.wait(); }));

  std::vector<std::string> own;
  std::vector<pid_t> launches;
  for (int i = 0; i < kBurst; ++i) {
    own.push_back("busy-" + std::to_string(i));
    launches.push_back(start_launch({kSecondLaunch, "service", runtime.path().string(), own.back()}));
  }
  // All of them are connected and wait, more than the instance takes in at once, and none has
  // gone its own way.
  const fs::path endpoint = test_endpoint(runtime.path());
  // All 80 are connected at once, counted through /proc/net/unix.
  EXPECT_TRUE(eventually([&] { return connections_to(endpoint) == kBurst; }, std::chrono::seconds(60)))
      << connections_to(endpoint) << " of " << kBurst << " launches are connected";
  // While the UI thread is blocked, none may end; a launch that gave up would have run on its own.
  for (int i = 0; i < kBurst; ++i) EXPECT_FALSE(ended(launches[i]).has_value()) << own[i] << " ended while waiting";

  // Frees the UI thread; the queued launches are then answered in turn.
  go_on.give();
  const auto codes = exit_codes(launches, std::chrono::seconds(120));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(codes[i], 0) << own[i] << " did not hand over";
  std::lock_guard lock(received->mutex);
  expect_each_once(*received, own);
}

// ---- what another user can hold ----

TEST(ForeignLockTest, ALockHeldByAnotherUserDoesNotDelayALaunch) {
  // The runtime folder is opened to others for reading (0755), so user nobody can open it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir runtime;
  // A runtime folder that others may read, as the cache folder often is.
  fs::permissions(runtime.path(), perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                      perms::others_exec);
  {
    // A first claim creates the session folder, so the nobody process can try to lock it too; the
    // claim is then abandoned.
    Claimed before = claim_and_listen(runtime.path());  // the session's folder exists
    ASSERT_EQ(before.claim.kind, LaunchClaim::Kind::RunningInstance);
    abandon_launch_claim(before.claim);
  }
  const fs::path runtime_path = runtime.path();
  const fs::path folder = session_folder(runtime.path(), testing::kTestIdentifier);
  const fs::path lock = test_lock(runtime.path());
  const char* const paths[] = {runtime_path.c_str(), folder.c_str(), lock.c_str()};
  Signal holding, done;
  // User nobody locks whatever of the user's it can open.
  pid_t other = fork_as_nobody([&] {
    int locked = 0;
    for (const char* path : paths) {
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++locked;
    }
    if (locked == 0) return 10;  // not even the runtime folder: the test shows nothing
    holding.give();
    return done.wait() ? 0 : 11;
  });
  ASSERT_TRUE(holding.wait()) << "the other user's process did not lock anything";
  const auto start = std::chrono::steady_clock::now();
  // The claim must not wait on any of nobody's locks: it gets a listening claim and prints
  // nothing. The time taken is only printed.
  Claimed launch = claim_and_listen(runtime.path());
  const auto took = std::chrono::steady_clock::now() - start;
  done.give();
  EXPECT_EQ(exit_code_of(other), 0);
  EXPECT_EQ(launch.claim.kind, LaunchClaim::Kind::RunningInstance);
  // It did not wait for another process's lock (it says so when it had to).
  EXPECT_EQ(launch.said, "");
  std::printf("a launch beside another user's locks took %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  abandon_launch_claim(launch.claim);
}

// Locking the session folder from this user's own process makes a launch wait for it for 2 s. Then
// it goes on without that lock and says so in exactly one line.
TEST(ForeignLockTest, TheUsersOwnProcessThatKeepsTheSessionsFolderLockedIsWaitedForBriefly) {
  TempDir runtime;
  {
    Claimed before = claim_and_listen(runtime.path());
    ASSERT_EQ(before.claim.kind, LaunchClaim::Kind::RunningInstance);
    abandon_launch_claim(before.claim);
  }
  int held = ::open(session_folder(runtime.path(), testing::kTestIdentifier).c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  Claimed launch = claim_and_listen(runtime.path());
  EXPECT_EQ(launch.claim.kind, LaunchClaim::Kind::RunningInstance);
  EXPECT_EQ(launch.said,
            "[single-instance] the session's folder stayed locked by another process for 2 s; this launch goes on "
            "without waiting for it\n");
  abandon_launch_claim(launch.claim);
  ::close(held);
}

// ---- a long session key ----

TEST(SessionFolderNameTest, ALongSessionIsNamedWithinTheBoundTheSameWayEachTime) {
  // A key of 188 characters does not fit the 200-character bound whole. Its name is kept within
  // the bound, is the same each time, and still begins with the key's start.
  const std::string id = "com.brevonta.murvane";
  const std::string key = "session-" + std::string(180, 'k');
  const auto name = session_folder_name(id, key);
  ASSERT_TRUE(name);
  EXPECT_LE(name->size(), 200u);
  EXPECT_TRUE(name->starts_with(id + ".session-kkkk")) << *name;
  EXPECT_EQ(session_folder_name(id, key), name);
  // Keys that differ only beyond what is kept get names of their own.
  EXPECT_NE(session_folder_name(id, key + "x"), name);
  EXPECT_NE(session_folder_name(id, key.substr(0, key.size() - 1) + "j"), name);
  // A short key is never given a long key's name: "~" in a key is escaped.
  EXPECT_EQ(session_folder_name(id, "~"), id + ".%7E");
  // An escape is kept whole or not at all.
  const auto escaped = session_folder_name(id, std::string(150, '/'));
  ASSERT_TRUE(escaped);
  EXPECT_LE(escaped->size(), 200u);
  const std::string kept = escaped->substr(0, escaped->find('~'));
  EXPECT_TRUE(kept.ends_with("%2F")) << *escaped;
}

TEST(SessionTest, ALongSessionKeyKeepsOneInstance) {
  TempDir runtime;
  // 180 characters is one more than the 179 kept whole (see the cases above), so the folder gets a
  // shortened name. test_endpoint computes the same name, and a launch of that session must reach
  // it.
  const std::string session(180, 'k');
  auto received = std::make_shared<Received>();
  auto options = in_runtime(runtime.path());
  options.session = session;
  ServiceApp first(options);
  ASSERT_TRUE(first.start({recording_service(received)}));
  ASSERT_TRUE(fs::is_socket(test_endpoint(runtime.path(), session)));

  auto second = testing::run_child({kSecondLaunch, "service:" + session, runtime.path().string(), "x"}, runtime.path());
  EXPECT_EQ(second.exit_code, 0);
  std::lock_guard guard(received->mutex);
  EXPECT_EQ(received->calls, 1);
}

// ---- the frame bound ----

// Sets this process's stack limit for as long as it lives.
class StackLimit {
 public:
  // The hard limit is raised only when it is below the request; only root may do that, and
  // otherwise `set_` stays false.
  explicit StackLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_STACK, &saved_);
    rlimit changed = saved_;
    changed.rlim_cur = bytes;
    if (changed.rlim_max != RLIM_INFINITY && changed.rlim_max < bytes) changed.rlim_max = bytes;
    set_ = ::setrlimit(RLIMIT_STACK, &changed) == 0;
  }
  // Puts back the limits found at construction.
  ~StackLimit() { ::setrlimit(RLIMIT_STACK, &saved_); }
  [[nodiscard]] bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

TEST(FrameBoundTest, ALaunchAndAnInstanceWithDifferentStackLimitsAgreeOnTheBound) {
  constexpr rlim_t kMiB = 1024 * 1024;
  // The instance runs with 8 MiB, which lets a program itself be given only 2 MiB.
  StackLimit instance_limit(8 * kMiB);
  ASSERT_TRUE(instance_limit.set());
  TempDir runtime;
  auto received = std::make_shared<Received>();
  ServiceApp first(in_runtime(runtime.path()));
  ASSERT_TRUE(first.start({recording_service(received)}));

  // The launch runs with 32 MiB and is given 3 MiB of arguments (an argument is at most
  // 128 KiB long).
  std::vector<std::string> arguments{kSecondLaunch, "service", runtime.path().string()};
  // 24 arguments of 128 KiB - 1 characters, each 128 KiB with its NUL: 3 MiB in all, more than the
  // 2 MiB the existing comment gives under the instance's 8 MiB.
  for (int i = 0; i < 24; ++i) arguments.push_back(std::string(128 * 1024 - 1, static_cast<char>('a' + i)));
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The stack limit must be set in the child before execv, since exec judges the argument size by
  // the limit then in force. 120 and 121 mark a failed setrlimit or execv.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit large{32 * kMiB, 32 * kMiB};
    if (::setrlimit(RLIMIT_STACK, &large) != 0) ::_exit(120);
    ::execv(argv[0], argv.data());
    ::_exit(121);
  }
  EXPECT_EQ(exit_code_of(pid), 0) << "the launch did not hand over (120, 121: it did not start)";
  std::lock_guard guard(received->mutex);
  EXPECT_EQ(received->calls, 1);
  // The handler must get all 24 long arguments whole, so the instance's size bound allows what the
  // 32 MiB launch can carry.
  EXPECT_EQ(received->arguments, arguments);
}

// A stand-in for a running instance of the test application: it holds the lock and listens,
// drops the first `refused` connections after their header, unread, and answers the rest.
class RefusingInstance {
 public:
  // `ok_` stays false if any of the lock, bind or listen steps fail. The serving thread starts
  // only when all succeeded.
  RefusingInstance(const fs::path& runtime, int refused) : refused_(refused) {
    make_session_folder(test_lock(runtime).parent_path());
    lock_ = ::open(test_lock(runtime).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ok_ = lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) == 0;
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(test_endpoint(runtime));
    ok_ = ok_ && ::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listen_, 16) == 0;
    if (ok_) serving_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept4 fail, which ends serve() so the
  // join returns.
  ~RefusingInstance() {
    ::shutdown(listen_, SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
    ::close(listen_);
    ::close(lock_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // Counts connections whose whole header arrived; it is atomic because the serving thread writes
  // it while the test reads it.
  [[nodiscard]] int connections() const { return connections_; }

 private:
  // Each connection's 8-byte header is read whole. The first `refused_` are closed without reading
  // the payload. Later ones get their full payload read and one acknowledgement byte.
  void serve() {
    while (true) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      unsigned char header[kFrameHeaderBytes];
      bool whole = ::recv(fd, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header);
      if (whole && ++connections_ > refused_) {
        // The payload size comes from the header just read.
        std::string payload(decode_frame_header(header).size, '\0');
        if (::recv(fd, payload.data(), payload.size(), MSG_WAITALL) == static_cast<ssize_t>(payload.size())) {
          const char answer = static_cast<char>(kAcknowledged);
          (void)::send(fd, &answer, 1, MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }

  int refused_;
  int lock_ = -1;
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<int> connections_{0};
  std::thread serving_;
};

// With two refusals, the launch's third attempt is answered. It counts as handed over, prints
// nothing, and has made exactly three connections.
TEST(FrameBoundTest, AMessageDroppedUnreadIsSentAgain) {
  TempDir runtime;
  RefusingInstance instance(runtime.path(), 2);
  ASSERT_TRUE(instance.ok());
  Claimed launch = claim_and_listen(runtime.path());
  EXPECT_EQ(launch.claim.kind, LaunchClaim::Kind::HandedOver);
  EXPECT_EQ(launch.said, "");
  EXPECT_EQ(instance.connections(), 3);
}

// With every attempt refused, the launch gives up and runs on its own. It names its message size
// and the instance's limit, and the count shows it tried more than once before giving up.
TEST(FrameBoundTest, ALaunchWhoseMessageIsRefusedSaysSo) {
  TempDir runtime;
  RefusingInstance instance(runtime.path(), 1000);
  ASSERT_TRUE(instance.ok());
  Claimed launch = claim_and_listen(runtime.path());
  EXPECT_EQ(launch.claim.kind, LaunchClaim::Kind::OnItsOwn);
  EXPECT_EQ(launch.said, kCannotKeep + "the running instance did not take this launch's message of " +
                             std::to_string(encode_single_instance_message(current_launch_message()).size()) +
                             " bytes (at most " + std::to_string(hand_off_payload_limit()) + " are taken)\n");
  EXPECT_GT(instance.connections(), 1) << "the launch did not try again";
}

}  // namespace
}  // namespace murvane_desktop::services
