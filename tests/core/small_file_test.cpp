// Reading and replacing the program's own small files, whatever stands at their names.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>

#include "core/file_read.h"
#include "core/file_write.h"
#include "core/unique_fd.h"

namespace murvane_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a fresh folder under the system temporary folder on construction and deletes it with
// everything in it on destruction, so each test starts empty and leaves nothing behind.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "murvane-files-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
    // std::string and its data() is passed rather than c_str().
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    // The error_code overload keeps cleanup from throwing out of a destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates any missing parent folders, writes the bytes exactly as given (binary, so nothing is
// translated), then sets the permissions.
void write(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // chmod runs.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// Makes a symbolic link whose text is stored as given; a relative text is resolved later from the
// link's own folder, not from the current directory.
void link(const fs::path& at, const std::string& text) {
  fs::create_directories(at.parent_path());
  ASSERT_EQ(::symlink(text.c_str(), at.c_str()), 0) << std::strerror(errno);
}

// A named pipe at `at`; opening it for reading blocks until a writer appears, which is what the
// read test guards against.
void fifo(const fs::path& at) {
  fs::create_directories(at.parent_path());
  ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << std::strerror(errno);
}

// A socket's name, which stays after its descriptor is closed.
void socket_at(const fs::path& at) {
  // bind is what creates the socket's name on disk; the address struct is zeroed first, so copying
  // at most sizeof - 1 bytes keeps the path NUL-terminated.
  fs::create_directories(at.parent_path());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
}

// ---- reading ----

using Outcome = SmallFileRead::Outcome;

// One parameter of the read test: how to build the entry at the path, the byte limit passed to
// read_small_file, and the outcome and text expected.
struct ReadCase {
  const char* name;
  // Makes what stands at `at` (in a scratch folder).
  std::function<void(const fs::path& at)> make;
  std::size_t limit;
  Outcome outcome;
  std::string bytes_or_problem;  // the bytes read, or the problem told
};

// Lets googletest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SmallFileReadTest : public ::testing::TestWithParam<ReadCase> {};

// Every case uses the same path, config/file.json inside a new scratch folder; make decides what,
// if anything, stands there.
TEST_P(SmallFileReadTest, ReadsOnlyARegularFileWithinTheBound) {
  Scratch scratch;
  const fs::path at = scratch.path() / "config" / "file.json";
  GetParam().make(at);
  // A reader that waited for a writer of a named pipe would never come back: it gets one
  // after ten seconds, and the test fails.
  auto reading = std::async(std::launch::async, [&] { return read_small_file(at, GetParam().limit); });
  if (reading.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the read did not come back";
    // Opening the pipe for writing wakes the blocked reader; O_NONBLOCK keeps this open from
    // waiting itself, and the descriptor closes at once, so the reader sees end of file and the
    // future below becomes ready.
    UniqueFd writer(::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  // get() is reached only after the read has returned, either by itself or after the writer above
  // released it.
  const SmallFileRead read = reading.get();
  EXPECT_EQ(read.outcome, GetParam().outcome);
  // On success only the bytes are compared; on any other outcome the problem text is compared and
  // the bytes must be empty, so a refused read never hands back partial content.
  if (GetParam().outcome == Outcome::Read) {
    EXPECT_EQ(read.bytes, GetParam().bytes_or_problem);
  } else {
    EXPECT_EQ(read.problem, GetParam().bytes_or_problem);
    EXPECT_TRUE(read.bytes.empty());
  }
}

// The bytes are captured by value, so the returned maker stays valid after the argument is gone.
auto file_of(std::string bytes) {
  return [bytes](const fs::path& at) { write(at, bytes); };
}

// Bounds: a 16-byte limit reads 16 bytes but refuses 17; 3 << 20 is 3145728 bytes against a limit
// of 1 << 20, 1048576, which the message quotes. A missing file or folder, or a link to nothing,
// is Missing with an empty problem; in folder_is_a_file, config itself is a regular file, so
// opening config/file.json fails with Not a directory.
INSTANTIATE_TEST_SUITE_P(
    Names, SmallFileReadTest,
    ::testing::Values(
        ReadCase{"empty", file_of(""), 16, Outcome::Read, ""},
        ReadCase{"any_bytes", file_of(std::string("{\0\xff}", 4)), 16, Outcome::Read, std::string("{\0\xff}", 4)},
        ReadCase{"at_the_bound", file_of(std::string(16, ' ')), 16, Outcome::Read, std::string(16, ' ')},
        ReadCase{"one_byte_beyond", file_of(std::string(17, ' ')), 16, Outcome::TooLarge, "is larger than 16 bytes"},
        ReadCase{"far_beyond", file_of(std::string(3 << 20, ' ')), 1 << 20, Outcome::TooLarge,
                 "is larger than 1048576 bytes"},
        ReadCase{"missing", [](const fs::path& at) { fs::create_directories(at.parent_path()); }, 16,
                 Outcome::Missing, ""},
        ReadCase{"no_folder", [](const fs::path&) {}, 16, Outcome::Missing, ""},
        ReadCase{"link_to_a_file",
                 [](const fs::path& at) {
                   // Two levels up is the scratch folder, so the target is
                   // scratch/elsewhere/kept.json, which the relative text ../elsewhere/kept.json
                   // reaches from the config folder.
                   write(at.parent_path().parent_path() / "elsewhere" / "kept.json", "{}");
                   link(at, "../elsewhere/kept.json");
                 },
                 16, Outcome::Read, "{}"},
        ReadCase{"link_to_nothing", [](const fs::path& at) { link(at, "gone.json"); }, 16, Outcome::Missing, ""},
        ReadCase{"loop_of_links",
                 [](const fs::path& at) {
                   // file.json points to other.json, which points back to file.json; following
                   // them never ends, so the system reports too many levels of links.
                   link(at, "other.json");
                   link(at.parent_path() / "other.json", at.filename().string());
                 },
                 16, Outcome::Failed, "could not be read: Too many levels of symbolic links"},
        ReadCase{"folder", [](const fs::path& at) { fs::create_directories(at / "inside"); }, 16, Outcome::NotRegular,
                 "is a folder, not a regular file"},
        ReadCase{"named_pipe", fifo, 16, Outcome::NotRegular, "is a named pipe, not a regular file"},
        ReadCase{"link_to_dev_zero", [](const fs::path& at) { link(at, "/dev/zero"); }, 16, Outcome::NotRegular,
                 "is a character device, not a regular file"},
        ReadCase{"socket", socket_at, 16, Outcome::NotRegular, "is a socket, not a regular file"},
        ReadCase{"folder_is_a_file", [](const fs::path& at) { write(at.parent_path(), "x"); }, 16, Outcome::Failed,
                 "could not be read: Not a directory"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- replacing ----

// Everything under `root` as it stands: kind, link text, permissions and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Maps each entry's path, relative to root, to a one-line description; a std::map keeps the keys
  // sorted, so two snapshots compare equal regardless of traversal order.
  std::map<std::string, std::string> seen;
  // The iterator does not follow links to folders by default, so a linked folder is recorded as a
  // link and not walked twice.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    // lstat describes the entry itself, so a link is seen as a link rather than as whatever it
    // points to.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    std::string what;
    if (S_ISLNK(info.st_mode)) {
      what = "link to " + fs::read_symlink(path).string();
    } else if (S_ISDIR(info.st_mode)) {
      what = "folder";
    } else if (S_ISFIFO(info.st_mode)) {
      what = "named pipe";
    } else if (S_ISREG(info.st_mode)) {
      std::ifstream file(path, std::ios::binary);
      char mode[8];
      // Only the permission bits are kept and printed as four octal digits, e.g. 0644, the form
      // ReplaceCase::mode uses.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      what = std::string("file ") + mode + " " +
             std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
      what = "other";
    }
    seen[path.lexically_relative(root).string()] = what;
  }
  return seen;
}

// One parameter of the replace test: what stands at config/file.json, then where the new content
// must end up and with which permissions, or the error text when nothing may change.
struct ReplaceCase {
  const char* name;
  // Makes what stands at `at`, config/file.json in a scratch folder.
  std::function<void(const fs::path& at)> make;
  // The file that then holds the new content ("" when the write fails), and its permissions.
  std::string written;
  std::string mode;
  std::string error;  // the write's error text, when it fails
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceFileTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceFileTest, ReplacesTheFileALinkEndsInOrNothing) {
  Scratch scratch;
  const fs::path at = scratch.path() / "config" / "file.json";
  // The config folder always exists, so no_file tests creating a file in an existing folder.
  fs::create_directories(at.parent_path());
  GetParam().make(at);
  // The expected tree is the tree before the write with one entry changed: the file that receives
  // "new". A link at config/file.json must still be a link afterwards, since its target is what
  // gets written.
  auto expected = snapshot(scratch.path());
  if (!GetParam().written.empty()) expected[GetParam().written] = "file " + GetParam().mode + " new";

  // Status holds a value on success and an error otherwise; when written is empty, the write must
  // fail with exactly the given text and the tree must match the snapshot taken before.
  const Status done = replace_file(at, "new");
  if (GetParam().written.empty()) {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, GetParam().error);
  } else {
    EXPECT_TRUE(done.has_value()) << done.error().message;
  }
  // Nothing else changed, and no temporary file is left anywhere.
  EXPECT_EQ(snapshot(scratch.path()), expected);
}

// Relative to the config folder, so at.parent_path() / kElsewhere names
// scratch/config/../elsewhere, which the system resolves to scratch/elsewhere.
const fs::path kElsewhere = "../elsewhere";

INSTANTIATE_TEST_SUITE_P(
    Names, ReplaceFileTest,
    ::testing::Values(
        ReplaceCase{"no_file", [](const fs::path&) {}, "config/file.json", "0644", ""},
        ReplaceCase{"a_file_keeps_its_permissions", [](const fs::path& at) { write(at, "old", 0600); },
                    "config/file.json", "0600", ""},
        ReplaceCase{"relative_link",
                    [](const fs::path& at) {
                      // Mode 0640 on the target shows that the link's target keeps its own
                      // permissions after the replace.
                      write(at.parent_path() / kElsewhere / "kept.json", "old", 0640);
                      link(at, "../elsewhere/kept.json");
                    },
                    "elsewhere/kept.json", "0640", ""},
        ReplaceCase{"absolute_link",
                    [](const fs::path& at) {
                      // The link holds the full path of the target, unlike relative_link.
                      write(at.parent_path().parent_path() / "elsewhere" / "kept.json", "old");
                      link(at, (at.parent_path().parent_path() / "elsewhere" / "kept.json").string());
                    },
                    "elsewhere/kept.json", "0644", ""},
        ReplaceCase{"chain_of_links_through_a_linked_folder",
                    [](const fs::path& at) {
                      // The path goes config/file.json, then step.json, then
                      // shared/deep/kept.json; since config/shared points to ../elsewhere, it ends
                      // at elsewhere/deep/kept.json, which is the only file expected to change.
                      write(at.parent_path() / kElsewhere / "deep" / "kept.json", "old");
                      link(at.parent_path() / "shared", "../elsewhere");
                      link(at.parent_path() / "step.json", "shared/deep/kept.json");
                      link(at, "step.json");
                    },
                    "elsewhere/deep/kept.json", "0644", ""},
        ReplaceCase{"link_to_nothing_in_a_folder",
                    [](const fs::path& at) {
                      // The link's folder exists but its file does not, so the write creates
                      // elsewhere/new.json with mode 0644.
                      fs::create_directories(at.parent_path() / kElsewhere);
                      link(at, "../elsewhere/new.json");
                    },
                    "elsewhere/new.json", "0644", ""},
        ReplaceCase{"link_to_nothing_in_no_folder", [](const fs::path& at) { link(at, "../gone/new.json"); }, "", "",
                    "No such file or directory"},
        ReplaceCase{"loop_of_links",
                    [](const fs::path& at) {
                      // A two-link cycle, as in the read test, which must fail without writing
                      // anything.
                      link(at, "other.json");
                      link(at.parent_path() / "other.json", "file.json");
                    },
                    "", "", "Too many levels of symbolic links"},
        ReplaceCase{"folder", [](const fs::path& at) { write(at / "inside.json", "kept"); }, "", "", "Is a directory"},
        ReplaceCase{"link_to_a_folder",
                    [](const fs::path& at) {
                      // A link that ends in a folder is treated like a folder and refused, leaving
                      // inside.json as it was.
                      write(at.parent_path() / kElsewhere / "inside.json", "kept");
                      link(at, "../elsewhere");
                    },
                    "", "", "Is a directory"},
        ReplaceCase{"named_pipe", fifo, "", "", "Not a regular file"},
        ReplaceCase{"link_to_a_device", [](const fs::path& at) { link(at, "/dev/zero"); }, "", "",
                    "Not a regular file"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace murvane_desktop
