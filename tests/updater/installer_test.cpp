/*
 * Exercises the updater's installer preparation: argument quoting for the two Windows installer
 * kinds, payload detection from leading bytes, extraction of zip packages into a private temporary
 * folder, folder removal, and the whole install_update_package path through injected hooks.
 * Fixture tests build packages in one of two ways: with the external zip tool run through a shell
 * inside `work`, or in memory with libarchive through make_zip. They feed the bytes to
 * prepare_installer and check either the returned launch or the refusal message. Each refusal is
 * also expected to leave `temp` empty, so a failed preparation must take its folder away with it.
 */
#include "updater/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support.h"
#include "updater/updater.h"

namespace murvane_desktop::updater {
namespace {

namespace fs = std::filesystem;
using murvane_test::bytes_of;
using murvane_test::run;
using murvane_test::shell_quote;

// Blanks, tabs, slashes and the empty string make quote_windows_argument wrap its input in quotes.
// A backslash is doubled only before a quote or before the wrapping closing quote. So unwrapped
// `x\` stays as it is, while `C:\Program Files\` gains one backslash in front of the added closing
// quote.
TEST(UpdaterInstaller, QuotesForTheNsisCommandLine) {
  // One backslash before a quote becomes three: the backslash is doubled and one more escapes the
  // quote, as in `a\"b` turning into `a\\\"b`.
  const std::pair<std::string, std::string> table[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"/flag", R"("/flag")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(x\)", R"(x\)"},
      {R"(a\\b)", R"(a\\b)"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(say "hi" now)", R"("say \"hi\" now")"},
  };
  // Streaming the input after the check names the failing row in the output.
  for (const auto& [in, out] : table) EXPECT_EQ(quote_windows_argument(in), out) << in;
}

// quote_msi_argument writes a quote as two quotes and wraps with doubled quotes. When an argument
// starts with `-` and holds `=`, only the part after the first `=` is wrapped, as `-a=b=c d`
// shows. Without the dash, as in `key=a b`, the whole argument is wrapped. A trailing backslash
// gets no special handling here.
TEST(UpdaterInstaller, QuotesForTheMsiLaunchArguments) {
  // Worked case for `-key="v"`: each of the two quotes becomes four, and the wrap adds two on each
  // side. That gives six quotes before `v` and six after it.
  const std::pair<std::string, std::string> table[] = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"-flag", "-flag"},
      {R"(C:\no\blank\)", R"(C:\no\blank\)"},
      {"a b", R"(""a b"")"},
      {R"(a"b)", R"(""a""""b"")"},
      {"-key=some value", R"(-key=""some value"")"},
      {R"(-key="v")", R"(-key=""""""v"""""")"},
      {"-a=b=c d", R"(-a=""b=c d"")"},
      {"key=a b", R"(""key=a b"")"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(quote_msi_argument(in), out) << in;
}

// The expected lists spell out the layout. The mode flag comes first: /P for Passive, /S for
// Quiet, nothing for BasicUi. Then /UPDATE, then, when restarting, /R (omitted for BasicUi) and
// /ARGS followed by the process arguments. Last come the extra installer arguments.
TEST(UpdaterInstaller, NsisArgumentsForEveryModeWithAndWithoutRestart) {
  // The first element is the program itself; it appears in no expected list, so only the arguments
  // after it are passed on after /ARGS.
  const std::vector<std::string> process = {"/opt/murvane/murvane", "--flag", R"(C:\dir with space\)"};
  // The extras come out verbatim. Quoting would have wrapped `x y` and the slash-bearing `/D=`
  // value, so the expectations show these bypass quote_windows_argument.
  const std::vector<std::string> extra = {"/D=C:\\Murvane", "x y"};
  struct Case {
    InstallMode mode;
    bool restart;
    std::vector<std::string> expected;
  };
  // Only the process arguments are quoted: `C:\dir with space\` gains quotes and a doubled final
  // backslash.
  const Case cases[] = {
      {InstallMode::Passive, false, {"/P", "/UPDATE", "/D=C:\\Murvane", "x y"}},
      {InstallMode::Quiet, false, {"/S", "/UPDATE", "/D=C:\\Murvane", "x y"}},
      {InstallMode::BasicUi, false, {"/UPDATE", "/D=C:\\Murvane", "x y"}},
      {InstallMode::Passive, true,
       {"/P", "/UPDATE", "/R", "/ARGS", "--flag", R"("C:\dir with space\\")", "/D=C:\\Murvane", "x y"}},
      {InstallMode::Quiet, true,
       {"/S", "/UPDATE", "/R", "/ARGS", "--flag", R"("C:\dir with space\\")", "/D=C:\\Murvane", "x y"}},
      {InstallMode::BasicUi, true, {"/UPDATE", "/ARGS", "--flag", R"("C:\dir with space\\")", "/D=C:\\Murvane", "x y"}},
  };
  for (const auto& c : cases) {
    // The mode is streamed as its integer value, since the enum has no printer here.
    EXPECT_EQ(nsis_arguments(c.mode, c.restart, process, extra), c.expected)
        << static_cast<int>(c.mode) << " restart " << c.restart;
  }
  // This program's own settings: passive, no installer arguments.
  EXPECT_EQ(nsis_arguments(InstallMode::Passive, false, process, {}), (std::vector<std::string>{"/P", "/UPDATE"}));
  // A process list holding just the program still yields /ARGS, with nothing after it.
  EXPECT_EQ(nsis_arguments(InstallMode::Passive, true, std::vector<std::string>{"murvane"}, {}),
            (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
}

// The expected msiexec arguments are: /i, the package in plain quotes, the mode switch (/passive,
// /quiet or /qb+), /promptrestart, the extras, and on restart AUTOLAUNCHAPP=True plus
// LAUNCHAPPARGS.
TEST(UpdaterInstaller, MsiArgumentsForEveryModeWithAndWithoutRestart) {
  const std::vector<std::string> process = {"C:\\Murvane\\murvane.exe", "--flag", R"(C:\dir with space\)"};
  const std::vector<std::string> extra = {"INSTALLDIR=C:\\M"};
  // The package path has no blank, yet it is expected wrapped in single plain quotes, unlike what
  // either quoting function would do.
  const std::string package = R"(C:\Temp\Murvane-0.3.0-installer.msi)";
  const std::string quoted = R"("C:\Temp\Murvane-0.3.0-installer.msi")";
  // Built by msi-quoting each process argument after the first: `--flag` stays plain and the
  // spaced path becomes `""C:\dir with space\""`. These are joined with a blank, and the joined
  // value is wrapped in one pair of quotes.
  const std::string launch_args = R"(LAUNCHAPPARGS="--flag ""C:\dir with space\""")";
  struct Case {
    InstallMode mode;
    bool restart;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {InstallMode::Passive, false, {"/i", quoted, "/passive", "/promptrestart", "INSTALLDIR=C:\\M"}},
      {InstallMode::Quiet, false, {"/i", quoted, "/quiet", "/promptrestart", "INSTALLDIR=C:\\M"}},
      {InstallMode::BasicUi, false, {"/i", quoted, "/qb+", "/promptrestart", "INSTALLDIR=C:\\M"}},
      {InstallMode::Passive, true,
       {"/i", quoted, "/passive", "/promptrestart", "INSTALLDIR=C:\\M", "AUTOLAUNCHAPP=True", launch_args}},
      {InstallMode::Quiet, true,
       {"/i", quoted, "/quiet", "/promptrestart", "INSTALLDIR=C:\\M", "AUTOLAUNCHAPP=True", launch_args}},
      {InstallMode::BasicUi, true,
       {"/i", quoted, "/qb+", "/promptrestart", "INSTALLDIR=C:\\M", "AUTOLAUNCHAPP=True", launch_args}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msi_arguments(c.mode, c.restart, package, process, extra), c.expected)
        << static_cast<int>(c.mode) << " restart " << c.restart;
  }
  // With no arguments after the program, the joined value is empty and the property becomes a pair
  // of quotes.
  EXPECT_EQ(msi_arguments(InstallMode::Passive, true, package, std::vector<std::string>{"m.exe"}, {}).back(),
            "LAUNCHAPPARGS=\"\"");
}

// msiexec_program is expected to build the path from SYSTEMROOT plus `\System32\msiexec.exe`. It
// falls back to the bare name when the variable is unset, or, as the second case shows, when its
// value holds the byte 0xFF.
TEST(UpdaterInstaller, MsiexecComesFromSystemRoot) {
  const char* saved = std::getenv("SYSTEMROOT");
  // The value is copied at once, because a later setenv may overwrite the storage getenv pointed
  // to.
  const std::string keep = saved ? saved : "";
  ::setenv("SYSTEMROOT", "C:\\Windows", 1);
  EXPECT_EQ(msiexec_program(), "C:\\Windows\\System32\\msiexec.exe");
  ::setenv("SYSTEMROOT", "C:\\Win\xff", 1);
  EXPECT_EQ(msiexec_program(), "msiexec.exe");
  ::unsetenv("SYSTEMROOT");
  EXPECT_EQ(msiexec_program(), "msiexec.exe");
  // The variable was unset just above, so it is set again only if it had a value before the test.
  if (saved) ::setenv("SYSTEMROOT", keep.c_str(), 1);
}

// The rows show how much of each signature counts. Four bytes after a two-byte zip prefix pick the
// zip forms. A four-byte prefix counts only when a local signature follows it. Two bytes suffice
// for Nsis. Msi needs all eight bytes, so seven give Unknown, as do a single byte and an empty
// payload.
TEST(UpdaterInstaller, PayloadKindsByTheirFirstBytes) {
  const std::pair<std::vector<std::uint8_t>, PayloadKind> table[] = {
      {{0x50, 0x4B, 0x03, 0x04, 0x00}, PayloadKind::Zip},
      {{0x50, 0x4B, 0x05, 0x06}, PayloadKind::Zip},
      {{0x50, 0x4B, 0x07, 0x08}, PayloadKind::Zip},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}, PayloadKind::Zip},
      {{0x50, 0x4B, 0x30, 0x30}, PayloadKind::Unknown},
      {{0x4D, 0x5A, 0x90, 0x00}, PayloadKind::Nsis},
      {{0x4D, 0x5A}, PayloadKind::Nsis},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00}, PayloadKind::Msi},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, PayloadKind::Unknown},
      {{0x4D}, PayloadKind::Unknown},
      {{}, PayloadKind::Unknown},
      {{0x7F, 'E', 'L', 'F'}, PayloadKind::Unknown},
  };
  for (const auto& [bytes, kind] : table) EXPECT_EQ(payload_kind(bytes), kind);
}

// Packages are made with the real zip tool in `work`, and installed into `temp`.
class UpdaterInstallerPackages : public ::testing::Test {
 protected:
  // Declared first because the path members below are initialised from it in declaration order.
  murvane_test::TempDir dir;
  fs::path work = dir.path() / "work";
  fs::path temp = dir.path() / "temp";
  fs::path package = dir.path() / "package.zip";
  // Filled in SetUp; individual tests lower its limits before preparing.
  InstallRequest request;

  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(temp);
    request.app_name = "Murvane";
    request.version = "0.3.0";
    // Prepared folders land in `temp`, which temp_entries lists and every refusal expects to be
    // empty.
    request.temp_root = temp;
    // Mode and restart keep their defaults. TakesTheExeAfterATextFile expects these to yield `/P
    // /UPDATE`.
    request.process_args = {"/opt/murvane/murvane"};
  }
  // Parent folders are made first, so nested names such as `sub/setup.exe` work.
  void put(const std::string& name, std::string_view content) {
    fs::create_directories((work / name).parent_path());
    murvane_test::write_text(work / name, content);
  }
  // `zip` run inside `work` (or a folder below it) with the given arguments.
  void zip(const std::string& args, const fs::path& from = {}) {
    // Only the folder and the package path are shell-quoted. The arguments go in unquoted, so one
    // string can carry several names and flags such as -r or -y. The zip tool adds to an existing
    // package, so tests that need a fresh one remove it first.
    run("cd " + shell_quote((from.empty() ? work : from).string()) + " && zip -q " + shell_quote(package.string()) +
        " " + args);
  }
  std::vector<std::uint8_t> package_bytes() { return bytes_of(murvane_test::read_text(package)); }
  // Lists only the top level of `temp`; any leftover folder or stray file there shows up.
  std::vector<fs::path> temp_entries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp)) out.push_back(e.path());
    return out;
  }
  // Matches a substring of the error, so callers may pass either a whole message or a distinctive
  // part.
  void expect_refused(std::string_view part) {
    auto launch = prepare_installer(package_bytes(), request);
    // An ASSERT inside this helper returns from the helper only, so the calling test carries on
    // after a failure here.
    ASSERT_FALSE(launch);
    EXPECT_NE(launch.error().message.find(part), std::string::npos) << launch.error().message;
    // Nothing is left: the folder went away, and nothing landed beside it.
    EXPECT_TRUE(temp_entries().empty());
  }
};

// The text file is listed first, yet the .exe is expected as the installer. The other entries are
// extracted beside it into the same folder.
TEST_F(UpdaterInstallerPackages, TakesTheExeAfterATextFile) {
  put("notes.txt", "release notes");
  put("Murvane_0.3.0_x64-setup.exe", "MZ installer");
  zip("notes.txt Murvane_0.3.0_x64-setup.exe");
  auto launch = prepare_installer(package_bytes(), request);
  ASSERT_TRUE(launch) << launch.error().message;
  EXPECT_EQ(launch->kind, InstallerKind::Nsis);
  EXPECT_EQ(launch->installer_file.filename(), "Murvane_0.3.0_x64-setup.exe");
  // For Nsis the program started is the installer file itself, opened with the "open" verb.
  EXPECT_EQ(launch->program, launch->installer_file.string());
  EXPECT_EQ(launch->command_line, "/P /UPDATE");
  EXPECT_EQ(launch->verb, "open");
  EXPECT_EQ(murvane_test::read_text(launch->installer_file), "MZ installer");
  const fs::path folder = launch->installer_file.parent_path();
  EXPECT_EQ(folder.parent_path(), temp);
  // The folder name starts with the app name and version, then `-updater-`.
  EXPECT_TRUE(folder.filename().string().starts_with("Murvane-0.3.0-updater-"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST_F(UpdaterInstallerPackages, TakesAnMsiFromAnArchive) {
  put("Murvane_0.3.0_x64_en-US.msi", "msi bytes");
  zip("Murvane_0.3.0_x64_en-US.msi");
  ::unsetenv("SYSTEMROOT");
  auto launch = prepare_installer(package_bytes(), request);
  ASSERT_TRUE(launch) << launch.error().message;
  EXPECT_EQ(launch->kind, InstallerKind::Msi);
  EXPECT_EQ(launch->program, "msiexec.exe");
  // The command line is msi_arguments joined with blanks, the extracted package path in plain
  // quotes.
  EXPECT_EQ(launch->command_line, "/i \"" + launch->installer_file.string() + "\" /passive /promptrestart");
}

// Only a top-level entry whose extension is exactly lowercase `exe` counts. The one in a subfolder
// and the uppercase one are both ignored.
TEST_F(UpdaterInstallerPackages, AnArchiveWithoutInstaller) {
  put("readme.txt", "x");
  put("sub/setup.exe", "MZ in a subfolder does not count");
  put("setup.EXE", "the extension must be exactly exe");
  zip("-r readme.txt sub setup.EXE");
  expect_refused(kBinaryNotFound);
}

// Zipping from `inner` makes the tool store `../evil.txt` literally. The refusal must name it, and
// besides `temp` staying empty, the folder above `temp` must not gain the file either.
TEST_F(UpdaterInstallerPackages, RefusesAnEntryThatClimbsOut) {
  put("inner/setup.exe", "MZ");
  put("evil.txt", "outside");
  zip("../evil.txt setup.exe", work / "inner");
  expect_refused("../evil.txt");
  EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
}

TEST_F(UpdaterInstallerPackages, RefusesAnAbsolutePath) {
  const fs::path target = dir.path() / "abs.txt";
  const std::string absolute = target.string();
  // This relative name has the same length as the absolute path, so swapping one for the other
  // keeps every offset and length field in the archive valid.
  const std::string stand_in(absolute.size() - 4, 'a');
  put(stand_in + ".txt", "absolute");
  put("setup.exe", "MZ");
  zip(stand_in + ".txt setup.exe");
  // The zip tool strips a leading "/", so the name is put in afterwards (it is not covered by the CRC).
  std::string bytes = murvane_test::read_text(package);
  int replaced = 0;
  // Each match is overwritten in place with a string of equal length.
  for (std::size_t at = 0; (at = bytes.find(stand_in + ".txt", at)) != std::string::npos; ++replaced) {
    bytes.replace(at, absolute.size(), absolute);
  }
  // The name is stored twice, in the local header and in the central directory, so both copies
  // must change.
  ASSERT_EQ(replaced, 2);
  murvane_test::write_text(package, bytes);
  // The refusal names the absolute path as written in the archive.
  expect_refused(absolute);
  EXPECT_FALSE(fs::exists(target));
}

// The -y flag makes the zip tool store each link as a link rather than the file it points to.
TEST_F(UpdaterInstallerPackages, RefusesSymbolicLinksOutOfTheFolder) {
  put("setup.exe", "MZ");
  struct Case {
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    std::string names;
  };
  const Case cases[] = {
      {{{"passwd", "/etc/passwd"}}, "setup.exe passwd"},
      {{{"up", "../../.."}}, "setup.exe up"},
      {{{"d/l", ".."}, {"l2", "d/l/.."}}, "setup.exe d/l l2"},  // each looks inside; together they lead out
      {{{"setup2.exe", "/bin/sh"}}, "setup2.exe setup.exe"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh package, since the zip tool would otherwise add to the
    // previous one.
    fs::remove(package);
    for (const auto& [name, target] : c.links) {
      fs::create_directories((work / name).parent_path());
      // An earlier case may have left a link by this name, and create_symlink fails on an existing
      // name.
      fs::remove(work / name);
      fs::create_symlink(target, work / name);
    }
    zip("-y " + c.names);
    SCOPED_TRACE(c.names);
    expect_refused("its link leads outside the folder");
  }
}

// One entry of an archive made in memory: a file with its content, a folder, or a link with
// its target.
struct ZipEntry {
  // For a link, `data` holds the target; for a folder it is unused.
  enum Kind { File, Folder, Link } kind;
  std::string name;
  std::string data;
};

// libarchive write callback: it appends each block to the vector passed as client data and reports
// the whole block as written.
la_ssize_t append_to(archive*, void* out, const void* data, size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  static_cast<std::vector<std::uint8_t>*>(out)->insert(static_cast<std::vector<std::uint8_t>*>(out)->end(), bytes,
                                                       bytes + size);
  return static_cast<la_ssize_t>(size);
}

// Builds a zip in memory, so names and link targets can go in exactly as given, including ones the
// zip tool would alter.
std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries) {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Without this, libarchive pads the last block to its block size, adding bytes after the
  // archive.
  archive_write_set_bytes_in_last_block(a, 1);
  // EXPECT rather than ASSERT, because ASSERT may only be used in functions returning void.
  EXPECT_EQ(archive_write_open(a, &out, nullptr, append_to, nullptr), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case ZipEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size must be in the header before the data is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ZipEntry::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // Only files carry data; folders and links are complete with their header.
    if (e.kind == ZipEntry::File) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the central directory, so the bytes are only a full archive after this.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST_F(UpdaterInstallerPackages, RefusesPathsPastTheBounds) {
  const ZipEntry setup{ZipEntry::File, "setup.exe", "MZ"};
  // 64 names and 1024 bytes are the most a path may have.
  const std::string deepest = repeated("d/", kMaxEntryDepth - 1) + "f.txt";
  // Ten segments of 99 characters plus a slash make 1000 bytes. The `f` run of kMaxEntryPathBytes
  // - 1000 brings the total to exactly kMaxEntryPathBytes, which the next line checks.
  const std::string longest = repeated(std::string(99, 'n') + "/", 10) + std::string(kMaxEntryPathBytes - 1000, 'f');
  ASSERT_EQ(longest.size(), kMaxEntryPathBytes);
  // The link target of exactly the limit stays relative and inside the folder, so it must be
  // accepted as a dangling link.
  auto launch = prepare_installer(make_zip({setup, {ZipEntry::File, deepest, "deep"}, {ZipEntry::File, longest, "long"},
                                            {ZipEntry::Link, "far", std::string(kMaxEntryPathBytes, 'l')}}),
                                  request);
  ASSERT_TRUE(launch) << launch.error().message;
  const fs::path folder = launch->installer_file.parent_path();
  EXPECT_EQ(murvane_test::read_text(folder / deepest), "deep");
  EXPECT_EQ(murvane_test::read_text(folder / longest), "long");
  // Removing the folder keeps `temp` empty for the refusals that follow.
  ASSERT_TRUE(remove_folder(folder));

  const std::string too_long = longest + "g";
  struct Case {
    ZipEntry entry;
    std::string message;
  };
  // One more name (65) or one more byte fails each bound. In the path-length message, a long name
  // is cut to its first 200 bytes and followed by an ellipsis.
  const Case cases[] = {
      {{ZipEntry::File, "d/" + deepest, "x"},
       "the update archive entry `d/" + deepest + "` was refused: its path has more than 64 names"},
      {{ZipEntry::Folder, repeated("d/", kMaxEntryDepth + 1), ""}, "its path has more than 64 names"},
      {{ZipEntry::File, too_long, "x"},
       "the update archive entry `" + too_long.substr(0, 200) + "\u2026` was refused: its path is longer than 1024 bytes"},
      {{ZipEntry::Link, "l", std::string(kMaxEntryPathBytes + 1, 'l')},
       "the update archive entry `l` was refused: its link is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    // write_bytes replaces the package, so each case holds only setup.exe and the entry under
    // test.
    murvane_test::write_bytes(package, make_zip({setup, c.entry}));
    // The trace is cut to 40 characters so very long names don't flood the output.
    SCOPED_TRACE(c.entry.name.substr(0, 40));
    expect_refused(c.message);
  }
}

// A path far deeper than the bound is refused before anything of it is written or walked.
TEST_F(UpdaterInstallerPackages, AVeryDeepPathIsRefusedWithLittleMemory) {
  // At these depths the path is 12000 and 60000 bytes long. Both bounds are exceeded, yet the
  // length message is the one expected.
  for (const std::size_t depth : {6000u, 30000u}) {
    murvane_test::write_bytes(package, make_zip({{ZipEntry::File, "setup.exe", "MZ"},
                                                 {ZipEntry::File, repeated("a/", depth) + "f", "x"}}));
    const auto bytes = package_bytes();
    const auto run = murvane_test::run_measured([&] {
      auto launch = prepare_installer(bytes, request);
      // The result is reduced to a string so the outcome can be checked after the measured run.
      return launch ? std::string("installed") : launch.error().message;
    });
    EXPECT_NE(run.outcome.find("was refused: its path is longer than 1024 bytes"), std::string::npos) << run.outcome;
    // A negative reading fails the test here, before the memory bound is compared.
    ASSERT_GE(run.peak_growth_kib, 0);
    EXPECT_LT(run.peak_growth_kib, 16 * 1024) << "KiB at depth " << depth;
    EXPECT_TRUE(temp_entries().empty()) << depth;
  }
}

// Every link is judged by where the system would take it once the archive is extracted,
// through the other links, whether its target exists or not. The error names the entry.
TEST_F(UpdaterInstallerPackages, JudgesEveryLinkByWhereItWouldLead) {
  // The file sits one level above `temp`, where the second case's link would reach; its content is
  // checked again at the end.
  murvane_test::write_text(dir.path() / "keep.txt", "outside");
  const ZipEntry setup{ZipEntry::File, "setup.exe", "MZ"};
  // From `a`, the target `..` is the top of the folder.
  const ZipEntry root_link{ZipEntry::Link, "a/b", ".."};  // leads to the top of the folder
  struct Case {
    std::vector<ZipEntry> entries;
    std::string refused;  // the entry named by the error, or empty when the archive is installed
    std::string why;
  };
  // Trace for the second case: from `a`, `b` is the top, the first `..` leaves the folder into
  // `temp`, and the second reaches the test folder holding keep.txt. Read without following `b`,
  // the same target would look like keep.txt at the top, inside.
  const Case cases[] = {
      // Through a link to the top, then up: to a place that does not exist, and to one that does.
      {{setup, root_link, {ZipEntry::Link, "a/l", "b/../../nothing-here/x"}}, "a/l", "its link leads outside the folder"},
      {{setup, root_link, {ZipEntry::Link, "a/l", "b/../../keep.txt"}}, "a/l", "its link leads outside the folder"},
      // Through a dangling link that itself goes through the link to the top.
      {{setup, root_link, {ZipEntry::Link, "a/c", "b/missing"}, {ZipEntry::Link, "a/l", "c/../../x"}},
       "a/l", "its link leads outside the folder"},
      // A dangling link whose target is given by a later entry.
      {{setup, {ZipEntry::Link, "a/l", "b/../../x"}, root_link}, "a/l", "its link leads outside the folder"},
      // Links that lead round in a circle never end.
      {{setup, {ZipEntry::Link, "p", "p/x"}}, "p", "its link leads through more than 40 links"},
      // Dangling links and chains that stay inside are kept.
      {{setup, root_link, {ZipEntry::Link, "a/ghost", "b/missing/../also-missing"},
        {ZipEntry::Link, "a/c", "b/a/b/a/b/setup.exe"}, {ZipEntry::Link, "top", "a/b/a/b/a"}},
       "", ""},
  };
  for (const auto& c : cases) {
    murvane_test::write_bytes(package, make_zip(c.entries));
    // The trace names the last entry, which is the one each case is about.
    SCOPED_TRACE(c.entries.back().name + " -> " + c.entries.back().data);
    if (c.refused.empty()) {
      auto launch = prepare_installer(package_bytes(), request);
      ASSERT_TRUE(launch) << launch.error().message;
      // Only the accepted case gets here; the dangling link must survive extraction.
      EXPECT_TRUE(fs::is_symlink(launch->installer_file.parent_path() / "a" / "ghost"));
      ASSERT_TRUE(remove_folder(launch->installer_file.parent_path()));
      continue;
    }
    auto launch = prepare_installer(package_bytes(), request);
    ASSERT_FALSE(launch);
    // The whole message is compared, so the named entry and the reason must both match exactly.
    EXPECT_EQ(launch.error().message, "the update archive entry `" + c.refused + "` was refused: " + c.why);
    EXPECT_TRUE(temp_entries().empty());
  }
  EXPECT_EQ(murvane_test::read_text(dir.path() / "keep.txt"), "outside");
}

// A chain of links is followed as far as the system follows one (40 links, the first
// included) and no further.
TEST_F(UpdaterInstallerPackages, AChainOfLinksIsFollowedAsFarAsTheSystemFollowsOne) {
  // c01 -> c02 -> ... -> c<links> -> setup.exe, the links in the archive in any order.
  const auto chain = [](int links) {
    // Numbers below 10 get a leading zero, giving names c01 to c41.
    const auto name = [](int i) { return "c" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    std::vector<ZipEntry> entries{{ZipEntry::File, "setup.exe", "MZ"}};
    // The entries go in from the last link down to c01, so each link follows the entry it points
    // to.
    for (int i = links; i >= 1; --i) entries.push_back({ZipEntry::Link, name(i), i == links ? "setup.exe" : name(i + 1)});
    return entries;
  };
  // Forty links, counting c01, is the most accepted, and the system itself follows the chain on
  // reading.
  murvane_test::write_bytes(package, make_zip(chain(40)));
  auto launch = prepare_installer(package_bytes(), request);
  ASSERT_TRUE(launch) << launch.error().message;
  // The system itself follows the whole chain.
  EXPECT_EQ(murvane_test::read_text(launch->installer_file.parent_path() / "c01"), "MZ");
  ASSERT_TRUE(remove_folder(launch->installer_file.parent_path()));

  // Forty-one links are refused, and the error names c01, the first of them.
  murvane_test::write_bytes(package, make_zip(chain(41)));
  launch = prepare_installer(package_bytes(), request);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message, "the update archive entry `c01` was refused: its link leads through more than 40 links");
  EXPECT_TRUE(temp_entries().empty());

  // And the system does not follow that one: what is refused is what it would refuse too.
  const fs::path mine = dir.path() / "chain";
  fs::create_directories(mine);
  murvane_test::write_text(mine / "setup.exe", "MZ");
  for (const auto& e : chain(41)) {
    if (e.kind == ZipEntry::Link) fs::create_symlink(e.data, mine / e.name);
  }
  // The same chain made on disk: opening c01 must fail with ELOOP, while c02, one link shorter,
  // reads fine.
  const int fd = ::open((mine / "c01").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_LT(fd, 0);
  // errno is checked right after open, before close could change it.
  EXPECT_EQ(errno, ELOOP);
  // Closes only if the open unexpectedly succeeded.
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(murvane_test::read_text(mine / "c02"), "MZ");
}

TEST_F(UpdaterInstallerPackages, KeepsALinkThatStaysInside) {
  put("real.txt", "x");
  put("setup.exe", "MZ");
  fs::create_symlink("real.txt", work / "link.txt");
  zip("-y real.txt link.txt setup.exe");
  auto launch = prepare_installer(package_bytes(), request);
  ASSERT_TRUE(launch) << launch.error().message;
  EXPECT_TRUE(fs::is_symlink(launch->installer_file.parent_path() / "link.txt"));
}

// A link named like an installer is never the chosen installer, even when it leads to a
// file inside the folder.
TEST_F(UpdaterInstallerPackages, NeverChoosesALinkAsTheInstaller) {
  put("payload.bin", "MZ not to be started");
  fs::create_symlink("payload.bin", work / "setup.exe");
  fs::create_symlink("payload.bin", work / "setup.msi");
  zip("-y payload.bin setup.exe setup.msi");
  // Both links lead to a file inside, yet neither is taken, so without a real installer the
  // archive is refused.
  expect_refused("binary for the current target not found in the archive");

  // Removed so the next package is built anew with the real installer added.
  fs::remove(package);
  put("real-setup.exe", "MZ the installer");
  zip("-y payload.bin setup.exe setup.msi real-setup.exe");
  auto launch = prepare_installer(package_bytes(), request);
  ASSERT_TRUE(launch) << launch.error().message;
  EXPECT_EQ(launch->installer_file.filename(), "real-setup.exe");
  // The installer returned is the regular file, not either link named like one.
  EXPECT_FALSE(fs::is_symlink(launch->installer_file));
  EXPECT_EQ(launch->kind, InstallerKind::Nsis);
}

// Raw installers, not archives, are written as `<app>-<version>-installer` with the extension for
// their kind.
TEST_F(UpdaterInstallerPackages, WritesAnInstallerIntoAPrivateFolder) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    InstallerKind kind;
    const char* file;
  };
  const Case cases[] = {
      {{0x4D, 0x5A, 1, 2, 3}, InstallerKind::Nsis, "Murvane-0.3.0-installer.exe"},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 9}, InstallerKind::Msi, "Murvane-0.3.0-installer.msi"},
  };
  for (const auto& c : cases) {
    auto launch = prepare_installer(c.bytes, request);
    ASSERT_TRUE(launch) << launch.error().message;
    EXPECT_EQ(launch->kind, c.kind);
    EXPECT_EQ(launch->installer_file.filename(), c.file);
    EXPECT_EQ(bytes_of(murvane_test::read_text(launch->installer_file)), c.bytes);
    const fs::path folder = launch->installer_file.parent_path();
    const std::string name = folder.filename().string();
    ASSERT_TRUE(name.starts_with("Murvane-0.3.0-updater-")) << name;
    // The folder name has exactly six characters after the prefix.
    EXPECT_EQ(name.size(), std::string("Murvane-0.3.0-updater-").size() + 6);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the permission bits are compared; the folder must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Two installations of the same version get folders of their own.
  EXPECT_EQ(temp_entries().size(), 2u);
}

TEST_F(UpdaterInstallerPackages, RefusesAnArchiveThatExtractsToMoreThanTheLimit) {
  request.max_extracted_bytes = 100000;
  // Zeros compress to almost nothing: a package of a few hundred bytes asks for 200000.
  put("setup.exe", "MZ");
  put("zeros.bin", std::string(200000, '\0'));
  zip("setup.exe zeros.bin");
  // This checks the premise: the package is small while its content is large.
  ASSERT_LT(package_bytes().size(), 2000u);
  expect_refused("it extracts to more than the limit of 100000 bytes");

  // Entries that each fit but together do not.
  fs::remove(package);
  // Each file of 40000 bytes fits, but three of them (120000) plus setup.exe exceed 100000.
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) put(name, std::string(40000, 'x'));
  zip("setup.exe a.bin b.bin c.bin");
  expect_refused("it extracts to more than the limit of 100000 bytes");

  // An entry whose announced size is a lie is refused too.
  fs::remove(package);
  // zeros.bin goes first, so its local header sits at offset 0 and its record is the first in the
  // central directory.
  zip("zeros.bin setup.exe");
  std::string bytes = murvane_test::read_text(package);
  const auto set_u32 = [&bytes](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  set_u32(22, 10);  // the local header's uncompressed size
  const std::size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  set_u32(central + 24, 10);  // the central directory's
  murvane_test::write_text(package, bytes);
  // Both declared sizes now say 10 bytes, yet the entry is expected to be refused, so the bytes
  // actually extracted are counted.
  expect_refused("`zeros.bin` was refused");

  // Exactly the limit is fine.
  fs::remove(package);
  // 99998 bytes plus the 2 of setup.exe are exactly 100000.
  put("exact.bin", std::string(100000 - 2, 'y'));
  zip("setup.exe exact.bin");
  auto launch = prepare_installer(package_bytes(), request);
  ASSERT_TRUE(launch) << launch.error().message;
}

TEST_F(UpdaterInstallerPackages, RefusesAnArchiveWithTooManyEntries) {
  request.max_entries = 5;
  put("setup.exe", "MZ");
  for (int i = 0; i < 4; ++i) put("f" + std::to_string(i), "x");
  zip("setup.exe f0 f1 f2 f3");
  auto launch = prepare_installer(package_bytes(), request);
  ASSERT_TRUE(launch) << launch.error().message;
  // Removed so the coming refusal can expect an empty `temp`.
  ASSERT_TRUE(remove_folder(launch->installer_file.parent_path()));
  put("f4", "x");
  // The zip tool adds f4 to the existing package, making six entries against the limit of five.
  zip("f4");
  expect_refused("it holds more entries than the limit of 5");
}

// Runs as an ordinary user: the archive's modes bind such a user, where they do not bind root.
TEST_F(UpdaterInstallerPackages, AFolderOfModeZeroNeitherBreaksTheInstallationNorStaysBehind) {
  put("locked/inner/notes.txt", "inside");
  put("locked/setup.exe", "MZ below the top does not count");
  put("Murvane-setup.exe", "MZ installer");
  // The inner folder is locked before the outer one, since once the outer has mode 000 a plain
  // user can no longer reach the inner.
  fs::permissions(work / "locked" / "inner", fs::perms::none);
  fs::permissions(work / "locked", fs::perms::none);
  // Run as root here, the zip tool reads the folders all the same and records their mode 000.
  zip("-r locked");
  // Unlocked in the reverse order, for the same reason.
  fs::permissions(work / "locked", fs::perms::owner_all);
  fs::permissions(work / "locked" / "inner", fs::perms::owner_all);
  // This package holds only the locked tree, with no installer at the top.
  const auto refused_archive = package_bytes();
  // The zip tool adds the installer to the same package, so `installable` also carries the locked
  // tree.
  zip("Murvane-setup.exe");
  const auto installable = package_bytes();

  // Each distinct return value names the step that failed, since the checks run where gtest
  // assertions are not used.
  const int code = murvane_test::run_unprivileged(temp, [&] {
    // Refused (no installer at the top), and the folder went away.
    auto refused = prepare_installer(refused_archive, request);
    if (refused || refused.error().message != kBinaryNotFound) return 1;
    if (!fs::is_empty(temp)) return 2;
    // Over the extraction limit after the folder was made: also gone.
    InstallRequest small = request;
    small.max_extracted_bytes = 10;
    // The locked tree's files together exceed 10 bytes, so the limit is crossed after the folder
    // was made.
    if (prepare_installer(refused_archive, small) || !fs::is_empty(temp)) return 3;
    // With an installer at the top it installs, and the folder can be read and removed.
    auto launch = prepare_installer(installable, request);
    if (!launch) return 4;
    const fs::path folder = launch->installer_file.parent_path();
    // The file must be readable afterwards, so the extracted folders must not stay at mode 000 for
    // this user.
    if (murvane_test::read_text(folder / "locked" / "inner" / "notes.txt") != "inside") return 5;
    if (!remove_folder(folder) || !fs::is_empty(temp)) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(temp_entries().empty());
}

TEST(UpdaterRemoveFolder, RemovesWhateverModesAndDepthItHas) {
  murvane_test::TempDir dir;
  const fs::path keep = dir.path() / "keep.txt";
  murvane_test::write_text(keep, "outside");
  const fs::path box = dir.path() / "box";
  const fs::path folder = box / "tree";
  fs::create_directories(box);
  const int code = murvane_test::run_unprivileged(box, [&]() -> int {
    // A chain deeper than any path the system can name at once.
    fs::path deep = folder;
    for (int i = 0; i < 6; ++i) {
      fs::create_directories(deep / "d");
      deep /= "d";
    }
    if (::chdir(deep.c_str()) != 0) return 10;
    for (int i = 0; i < 1200; ++i) {
      if (::mkdir("dddd", 0700) != 0 || ::chdir("dddd") != 0) return 11;
    }
    // The link at the bottom points at keep.txt, which must survive, as the check after the run
    // shows.
    if (::symlink(keep.c_str(), "link") != 0) return 12;
    // Leaves the tree, so the process does not sit inside the folder it removes.
    if (::chdir("/") != 0) return 13;
    fs::create_directories(folder / "a" / "b");
    murvane_test::write_text(folder / "a" / "b" / "f.txt", "x");
    // A folder link leading out of the tree: removal must delete the link, not follow it into the
    // test folder.
    fs::create_directory_symlink(dir.path(), folder / "a" / "up");
    // Locked from the innermost folder outwards, since each lock hides the folders below it.
    fs::permissions(folder / "a" / "b", fs::perms::none);
    fs::permissions(folder / "a", fs::perms::none);
    fs::permissions(folder, fs::perms::none);
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) return 14;  // the plain removal must fail here, or this test shows nothing
    auto removed = remove_folder(folder);
    if (!removed) {
      std::fprintf(stderr, "remove_folder: %s\n", removed.error().message.c_str());
      return 15;
    }
    return fs::exists(folder) ? 16 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(murvane_test::read_text(keep), "outside");
  // A folder that no longer exists counts as removed.
  EXPECT_TRUE(remove_folder(folder)) << "a folder that is gone already";
}

TEST_F(UpdaterInstallerPackages, RefusesOtherPayloads) {
  // A script matches no known kind, so it is refused with kInvalidBinaryFormat before any folder
  // is made.
  auto launch = prepare_installer(bytes_of("#!/bin/sh\necho hi\n"), request);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message, kInvalidBinaryFormat);
  EXPECT_TRUE(temp_entries().empty());
  // A damaged archive is an error, not a crash.
  auto broken = prepare_installer(std::vector<std::uint8_t>{0x50, 0x4B, 0x03, 0x04, 0xFF, 0xFF}, request);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(temp_entries().empty());
}

// The whole installation through the public entry point: clean-up, launch seam, exit code 0.
class UpdaterInstall : public ::testing::Test {
 protected:
  murvane_test::TempDir dir;
  // Both hooks append to this file, so its lines show which ran and in what order.
  fs::path record = dir.path() / "record.txt";

  Update make_update(bool restart) {
    UpdaterOptions options;
    options.temp_dir = dir.path();
    options.process_args = {"/opt/murvane/murvane", "a b"};
    const fs::path rec = record;
    // The path is captured by value, so the hooks do not depend on the fixture object.
    options.pre_exit_cleanup = [rec] {
      std::ofstream(rec, std::ios::app) << "cleanup\n";
    };
    // An empty Status stands for a successful launch; only the program and command line are
    // recorded.
    options.launch = [rec](const InstallerLaunch& launch) -> Status {
      std::ofstream(rec, std::ios::app) << "launch " << launch.program << " | " << launch.command_line << "\n";
      return {};
    };
    // The install mode is set to quiet here. The update below is filled in by hand, with no
    // fetching involved.
    auto updater = build_updater(nlohmann::json{{"endpoints", {"https://127.0.0.1/latest.json"}},
                                                {"pubkey", "unused"},
                                                {"windows", {{"installMode", "quiet"}}}},
                                 *SemVer::parse("0.2.0"), "Murvane", std::move(options));
    EXPECT_TRUE(updater) << updater.error().message;
    Update update;
    update.version = "0.3.0";
    update.current_version = "0.2.0";
    update.restart_after_install = restart;
    update.updater = *updater;
    return update;
  }
};

// The block exits with 3 only if install_update_package returns. Expecting exit code 0 therefore
// requires the default exit hook to end the process first.
TEST_F(UpdaterInstall, StartsTheInstallerAndEndsWithExitCodeZero) {
  // The "fast" style forks, so the child writes its record into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  const Update update = make_update(true);
  const std::vector<std::uint8_t> package = {0x4D, 0x5A, 7, 7, 7};
  EXPECT_EXIT(
      {
        auto result = install_update_package(update, package);
        std::fprintf(stderr, "returned: %s\n", result ? "ok" : result.error().message.c_str());
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = murvane_test::read_text(record);
  const std::string folder = "Murvane-0.3.0-updater-";
  // The cleanup must be recorded before the launch, and the program must lie in a fresh folder
  // under the temp dir.
  ASSERT_TRUE(text.starts_with("cleanup\nlaunch " + dir.path().string() + "/" + folder)) << text;
  // Quiet gives /S and restart gives /R /ARGS. Of the process arguments, only `a b` is passed,
  // quoted.
  EXPECT_NE(text.find("/Murvane-0.3.0-installer.exe | /S /UPDATE /R /ARGS \"a b\"\n"), std::string::npos) << text;
}

TEST_F(UpdaterInstall, TheArchiveBoundsAreThePackageLimitAndTheEntryLimit) {
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  murvane_test::write_text(work / "setup.exe", "MZ");
  // 5000 bytes of zeros exceed the package limit set below while compressing to far less.
  murvane_test::write_text(work / "zeros.bin", std::string(5000, '\0'));
  run("cd " + shell_quote(work.string()) + " && zip -q ../p.zip setup.exe zeros.bin");
  const auto archive = bytes_of(murvane_test::read_text(dir.path() / "p.zip"));
  const auto folders = [this] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().filename().string().starts_with("Murvane-");
    return n;
  };
  Update update = make_update(false);
  // A no-op exit hook keeps this test process alive when an installation succeeds.
  update.updater.options.exit_process = [](int) {};
  update.updater.options.max_package_bytes = 4000;
  auto failed = install_update_package(update, archive);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the update archive was refused: it extracts to more than the limit of 4000 bytes");
  // Restored, so only the entry limit can refuse the next attempt.
  update.updater.options.max_package_bytes = settings::max_package_bytes;
  update.updater.options.max_archive_entries = 1;
  // The archive holds two entries, one over the limit of 1.
  failed = install_update_package(update, archive);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the update archive was refused: it holds more entries than the limit of 1");
  // Neither refusal leaves a folder behind.
  EXPECT_EQ(folders(), 0);
  update.updater.options.max_archive_entries = 2;
  EXPECT_TRUE(install_update_package(update, archive));
  EXPECT_EQ(folders(), 1);
}

TEST_F(UpdaterInstall, ReturnsTheLaunchersErrorAndAnExitSeamThatReturns) {
  Update update = make_update(false);
  // The launcher's message is expected back unchanged.
  update.updater.options.launch = [](const InstallerLaunch&) -> Status { return fail("Access is denied."); };
  auto failed = install_update_package(update, std::vector<std::uint8_t>{0x4D, 0x5A});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Access is denied.");

  update = make_update(false);
  int exit_code = -1;
  // The exit hook records its code instead of ending the process; success must pass 0.
  update.updater.options.exit_process = [&exit_code](int code) { exit_code = code; };
  EXPECT_TRUE(install_update_package(update, std::vector<std::uint8_t>{0x4D, 0x5A}));
  EXPECT_EQ(exit_code, 0);
  // Without restart the quiet command line ends after /UPDATE.
  EXPECT_NE(murvane_test::read_text(record).find("| /S /UPDATE\n"), std::string::npos);

  update.updater.options.launch = nullptr;
  // With no launch hook the installation must fail.
  EXPECT_FALSE(install_update_package(update, std::vector<std::uint8_t>{0x4D, 0x5A}));
}


// A slash anywhere, a blank or a tab wraps the argument; inside, only quotes and the
// backslashes before them (and, when wrapped, before the closing quote) change.
TEST(UpdaterInstaller, NsisQuotingWrapsOnASlashAnywhereABlankOrATab) {
  // Wrapping on a slash holds even for a lone `/` or a trailing one. UNC and drive paths without
  // blanks stay unchanged. A lone quote is escaped but not wrapped. Two backslashes before a quote
  // double to four, plus one more to escape it.
  const std::pair<std::string, std::string> table[] = {
      {"a/b", R"("a/b")"},
      {"--out=C:/Temp", R"("--out=C:/Temp")"},
      {"https://murvane.com/x", R"("https://murvane.com/x")"},
      {"end/", R"("end/")"},
      {"/", R"("/")"},
      {R"(dir/sub\)", R"("dir/sub\\")"},
      {R"(a/"b)", R"("a/\"b")"},
      {"tab\tin/it", "\"tab\tin/it\""},
      {" ", R"(" ")"},
      {"\t", "\"\t\""},
      {"lead ", R"("lead ")"},
      {R"(C:\a\b)", R"(C:\a\b)"},
      {"--flag", "--flag"},
      {"-x=1", "-x=1"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(")", R"(\")"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(C:\x y\"q)", R"("C:\x y\\\"q")"},
  };
  // Same checks as the first quoting table, over the slash and whitespace cases.
  for (const auto& [in, out] : table) EXPECT_EQ(quote_windows_argument(in), out) << in;
}

}  // namespace
}  // namespace murvane_desktop::updater
