#include "updater/installer.h"

#include "core/unique_fd.h"
#include "core/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace murvane_desktop::updater {
namespace fs = std::filesystem;
namespace {

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// The parts of a path between the separators, empty ones included.
std::vector<std::string_view> split_path(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether a relative link target, seen from the folder that holds the link, stays inside the
// extraction folder by its text alone (".." never climbs above the top).
bool link_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  if (target.size() >= 2 && target[1] == ':') return false;  // a drive letter
  std::vector<std::string_view> stack;
  auto walk = [&stack](std::string_view path, bool drop_last) {
    std::vector<std::string_view> parts = split_path(path, "/\\");
    if (drop_last && !parts.empty()) parts.pop_back();
    for (auto part : parts) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (stack.empty()) return false;
        stack.pop_back();
      } else {
        stack.push_back(part);
      }
    }
    return true;
  };
  return walk(entry_path, true) && walk(target, false);
}

// How many names a path has ("a//./b/c" has three).
std::size_t path_depth(std::string_view path) {
  std::size_t depth = 0;
  for (const auto part : split_path(path, "/")) depth += !part.empty() && part != ".";
  return depth;
}

// An entry's name as an error shows it: a long one is cut (never inside a UTF-8 sequence).
std::string shown_name(std::string_view name) {
  constexpr std::size_t kShown = 200;
  if (name.size() <= kShown) return std::string(name);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "\u2026";
}

std::unexpected<Error> refused_entry(std::string_view name, std::string_view why) {
  return fail("the update archive entry `" + shown_name(name) + "` was refused: " + std::string(why));
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Runs on a thread of its own whose working folder is the extraction folder, so that entry
// paths stay relative and the secure-extraction flags judge them as they are in the archive.
Status extract_here(std::span<const std::uint8_t> bytes, const ExtractLimits& limits) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory");
  archive_read_support_format_zip(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(std::string("the update archive could not be read: ") + archive_error_string(in.get()));
  }
  const auto too_large = [&limits] {
    return fail("the update archive was refused: it extracts to more than the limit of " +
                std::to_string(limits.max_bytes) + " bytes");
  };
  std::uint64_t entries = 0;
  std::uint64_t written = 0;  // by the entries before this one
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    if (++entries > limits.max_entries) {
      return fail("the update archive was refused: it holds more entries than the limit of " +
                  std::to_string(limits.max_entries));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto refused = [&name](std::string_view why) { return refused_entry(name, why); };
    if (name.empty()) return refused("it has no name");
    // Bounded paths keep the tree, and every walk through it, small.
    if (name.size() > kMaxEntryPathBytes) {
      return refused("its path is longer than " + std::to_string(kMaxEntryPathBytes) + " bytes");
    }
    if (path_depth(name) > kMaxEntryDepth) {
      return refused("its path has more than " + std::to_string(kMaxEntryDepth) + " names");
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refused("it is not a file, folder or link");
    const auto check_link = [&](const char* target, std::string_view from) -> Status {
      if (std::strlen(target) > kMaxEntryPathBytes) {
        return refused("its link is longer than " + std::to_string(kMaxEntryPathBytes) + " bytes");
      }
      if (!link_stays_inside(from, target)) return refused("its link leads outside the folder");
      return {};
    };
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target) return refused("its link leads outside the folder");
      if (auto ok = check_link(target, name); !ok) return ok;
    }
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      if (auto ok = check_link(hard, ""); !ok) return ok;
    }
    // A size that the entry announces is judged before anything of it is written; what it
    // really writes is counted below, since the announcement may be wrong.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_bytes - written) {
      return too_large();
    }
    // Whatever access the archive asks for, the owner keeps the access that reading the
    // folder and removing it need.
    if (type == AE_IFDIR) archive_entry_set_perm(entry, archive_entry_perm(entry) | 0700);
    if (type == AE_IFREG) archive_entry_set_perm(entry, archive_entry_perm(entry) | 0600);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return refused(archive_error_string(out.get()) ? archive_error_string(out.get()) : "it cannot be written");
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t extent = 0;  // how far into its file this entry has written
    int r;
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (offset < 0) return refused("its data cannot be read");
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      if (end > limits.max_bytes - written) return too_large();
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
        return refused(archive_error_string(out.get()));
      }
      extent = std::max(extent, end);
    }
    written += extent;
    if (r != ARCHIVE_EOF) {
      const char* why = archive_error_string(in.get());
      return refused(why ? why : "its data cannot be read");
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return refused(archive_error_string(out.get()));
  }
  if (rc != ARCHIVE_EOF) {
    const char* why = archive_error_string(in.get());
    return fail(std::string("the update archive could not be read: ") + (why ? why : "damaged archive"));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return fail(std::string("the update archive could not be extracted: ") + archive_error_string(out.get()));
  }
  return {};
}

using Fd = UniqueFd;

enum class EntryKind { Folder, Link, Other };

// Calls `each(name, kind)` for every entry of the open folder `fd` but "." and ".."; links are
// never followed. The first error `each` gives ends the listing.
template <class Each>
Status list_folder(int fd, Each&& each) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(errno_text(errno));
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return fail(errno_text(error));
  }
  errno = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = e->d_type == DT_DIR ? EntryKind::Folder : e->d_type == DT_LNK ? EntryKind::Link : EntryKind::Other;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        kind = S_ISDIR(st.st_mode) ? EntryKind::Folder : S_ISLNK(st.st_mode) ? EntryKind::Link : EntryKind::Other;
      }
    }
    if (Status ok = each(name, kind); !ok) {
      ::closedir(listing);
      return ok;
    }
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return fail(errno_text(read_error));
  return {};
}

// Walks the folder tree below the open folder `top` (whose descriptor it takes over) depth
// first. It holds two descriptors at most and never builds a path for the system to resolve,
// so neither the depth of the tree nor the length of its paths stops it. `enter(fd, path)` sees
// each folder (its path from the top, "" for the top itself) and gives the names of the
// subfolders to walk; `leave(parent_fd, name)` follows once everything below a subfolder has
// been walked.
template <class Enter, class Leave>
Status walk_tree(int top, Enter&& enter, Leave&& leave) {
  struct Level {
    std::string name;         // in the level above; empty for the top
    std::size_t path_before;  // the length of `path` without this level's name
    std::vector<std::string> folders;
  };
  Fd current(top);
  std::string path;
  std::vector<Level> levels;
  Result<std::vector<std::string>> first = enter(current.get(), std::string_view(path));
  if (!first) return std::unexpected(first.error());
  levels.push_back(Level{{}, 0, std::move(*first)});
  while (true) {
    Level& level = levels.back();
    if (!level.folders.empty()) {
      std::string name = std::move(level.folders.back());
      level.folders.pop_back();
      Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return fail(errno_text(errno));
      const std::size_t before = path.size();
      if (!path.empty()) path += '/';
      path += name;
      Result<std::vector<std::string>> inner = enter(next.get(), std::string_view(path));
      if (!inner) return std::unexpected(inner.error());
      current.reset(next.release());
      levels.push_back(Level{std::move(name), before, std::move(*inner)});
      continue;
    }
    if (levels.size() == 1) return {};
    // This level is done: step up.
    Fd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return fail(errno_text(errno));
    const std::string name = std::move(level.name);
    path.resize(level.path_before);
    levels.pop_back();
    current.reset(parent.release());
    if (Status left = leave(current.get(), name); !left) return left;
  }
}

// Empties one folder level: removes every entry that is not a folder (links included, never
// followed), gives the owner full access to each subfolder, and returns their names.
Result<std::vector<std::string>> clear_level(int fd) {
  std::vector<std::string> folders;
  std::optional<Error> first_error;
  Status listed = list_folder(fd, [&](std::string_view name, EntryKind kind) -> Status {
    const std::string entry(name);
    if (kind == EntryKind::Folder) {
      if (::fchmodat(fd, entry.c_str(), 0700, 0) != 0 && !first_error) first_error = Error{errno_text(errno)};
      folders.push_back(entry);
    } else if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT && !first_error) {
      first_error = Error{errno_text(errno)};
    }
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  if (first_error) return std::unexpected(*first_error);
  return folders;
}

// Where the system would take a link once everything is in place, judged one name at a time
// from the top of the extraction folder (`top`), through every link on the way. A name that
// does not exist, or that lies below a file, is taken as a plain name: what the link would lead
// to once something is put there counts too. The error says why the link is refused.
Status judge_link(int top, std::string_view link) {
  std::vector<std::string> where;  // the names from the top to the place reached
  std::size_t real = 0;            // how many of them, from the first, are folders that exist
  std::vector<std::string> ahead;  // the names still to walk, the next one last
  const auto walk_later = [&ahead](std::string_view path) {
    const std::vector<std::string_view> parts = split_path(path, "/");
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) ahead.emplace_back(*part);
  };
  const auto joined = [&where] {
    std::string path;
    for (const auto& name : where) {
      if (!path.empty()) path += '/';
      path += name;
    }
    return path;
  };
  walk_later(link);
  int hops = 0;
  while (!ahead.empty()) {
    std::string name = std::move(ahead.back());
    ahead.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (where.empty()) return fail("its link leads outside the folder");
      where.pop_back();
      real = std::min(real, where.size());
      continue;
    }
    where.push_back(std::move(name));
    if (real + 1 != where.size()) continue;  // below a name that does not exist or is a file
    const std::string path = joined();
    struct stat st{};
    if (::fstatat(top, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) continue;
      return fail("its link cannot be followed: " + errno_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      real = where.size();
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) {
      return fail("its link leads through more than " + std::to_string(kMaxLinkHops) + " links");
    }
    char target[4096];
    const ssize_t n = ::readlinkat(top, path.c_str(), target, sizeof target);
    if (n < 0) return fail("its link cannot be followed: " + errno_text(errno));
    if (static_cast<std::size_t>(n) >= sizeof target) return fail("its link cannot be followed: it is too long");
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (text.starts_with('/')) return fail("its link leads outside the folder");
    where.pop_back();  // the link's target is seen from the folder that holds it
    walk_later(text);
  }
  return {};
}

// After extraction every link must resolve to a place inside the folder, also through other
// links written by later entries.
Status check_links(const fs::path& dir) {
  Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return fail(errno_text(errno));
  const int walker = ::fcntl(top.get(), F_DUPFD_CLOEXEC, 0);
  if (walker < 0) return fail(errno_text(errno));
  return walk_tree(
      walker,
      [&top](int fd, std::string_view path) -> Result<std::vector<std::string>> {
        std::vector<std::string> folders;
        Status listed = list_folder(fd, [&](std::string_view name, EntryKind kind) -> Status {
          const std::string entry = path.empty() ? std::string(name) : std::string(path) + "/" + std::string(name);
          if (kind == EntryKind::Folder) folders.emplace_back(name);
          if (kind != EntryKind::Link) return {};
          if (Status judged = judge_link(top.get(), entry); !judged) {
            return refused_entry(entry, judged.error().message);
          }
          return {};
        });
        if (!listed) return std::unexpected(listed.error());
        return folders;
      },
      [](int, const std::string&) -> Status { return {}; });
}

Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return fail(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(errno_text(errno));
  return {};
}

InstallerLaunch launch_for(InstallerKind kind, const fs::path& file, const InstallRequest& request) {
  InstallerLaunch launch;
  launch.kind = kind;
  launch.installer_file = file;
  if (kind == InstallerKind::Nsis) {
    launch.program = file.string();
    launch.arguments = nsis_arguments(request.mode, request.restart, request.process_args, request.installer_args);
  } else {
    launch.program = msiexec_program();
    launch.arguments =
        msi_arguments(request.mode, request.restart, file.string(), request.process_args, request.installer_args);
  }
  launch.command_line = join(launch.arguments);
  return launch;
}

}  // namespace

PayloadKind payload_kind(std::span<const std::uint8_t> b) {
  if (starts_with_bytes(b, {0x50, 0x4B, 0x03, 0x04}) || starts_with_bytes(b, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with_bytes(b, {0x50, 0x4B, 0x07, 0x08}) ||
      starts_with_bytes(b, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) {
    return PayloadKind::Zip;
  }
  if (starts_with_bytes(b, {0x4D, 0x5A})) return PayloadKind::Nsis;
  if (starts_with_bytes(b, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PayloadKind::Msi;
  return PayloadKind::Unknown;
}

std::string quote_windows_argument(std::string_view arg) {
  const bool wrap = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (wrap) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  if (wrap) {
    out.append(2 * backslashes, '\\');
    out += '"';
  } else {
    out.append(backslashes, '\\');
  }
  return out;
}

std::string quote_msi_argument(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
  std::string escaped;
  for (char c : arg) {
    if (c == '"') {
      escaped += "\"\"\"\"";
    } else {
      escaped += c;
    }
  }
  const std::size_t eq = escaped.find('=');
  if (escaped.front() == '-' && eq != std::string::npos) {
    return escaped.substr(0, eq) + "=\"\"" + escaped.substr(eq + 1) + "\"\"";
  }
  return "\"\"" + escaped + "\"\"";
}

std::vector<std::string> nsis_arguments(InstallMode mode, bool restart, std::span<const std::string> process_args,
                                        std::span<const std::string> installer_args) {
  std::vector<std::string> args;
  if (mode == InstallMode::Quiet) args.emplace_back("/S");
  if (mode == InstallMode::Passive) args.emplace_back("/P");
  args.emplace_back("/UPDATE");
  if (restart) {
    if (mode != InstallMode::BasicUi) args.emplace_back("/R");
    args.emplace_back("/ARGS");
    for (std::size_t i = 1; i < process_args.size(); ++i) args.push_back(quote_windows_argument(process_args[i]));
  }
  args.insert(args.end(), installer_args.begin(), installer_args.end());
  return args;
}

std::vector<std::string> msi_arguments(InstallMode mode, bool restart, std::string_view package_path,
                                       std::span<const std::string> process_args,
                                       std::span<const std::string> installer_args) {
  std::vector<std::string> args;
  args.emplace_back("/i");
  args.push_back("\"" + std::string(package_path) + "\"");
  switch (mode) {
    case InstallMode::BasicUi: args.emplace_back("/qb+"); break;
    case InstallMode::Quiet: args.emplace_back("/quiet"); break;
    case InstallMode::Passive: args.emplace_back("/passive"); break;
  }
  args.emplace_back("/promptrestart");
  args.insert(args.end(), installer_args.begin(), installer_args.end());
  if (restart) {
    args.emplace_back("AUTOLAUNCHAPP=True");
    std::string launch_args = "LAUNCHAPPARGS=\"";
    for (std::size_t i = 1; i < process_args.size(); ++i) {
      if (i > 1) launch_args += ' ';
      launch_args += quote_msi_argument(process_args[i]);
    }
    launch_args += '"';
    args.push_back(std::move(launch_args));
  }
  return args;
}

std::string msiexec_program() {
  const char* root = std::getenv("SYSTEMROOT");
  if (root != nullptr && is_valid_utf8(root)) return std::string(root) + "\\System32\\msiexec.exe";
  return "msiexec.exe";
}

Result<fs::path> make_private_temp_dir(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700 and a random, unused name in one call.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text(errno));
  return fs::path(pattern);
}

Status remove_folder(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? Status{} : fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0) return fail(errno_text(errno));
    return {};
  }
  if (::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
  const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return fail(errno_text(errno));
  auto emptied = walk_tree(
      top, [](int fd, std::string_view) { return clear_level(fd); },
      [](int parent, const std::string& name) -> Status {
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return fail(errno_text(errno));
        return {};
      });
  if (!emptied) return emptied;
  if (::rmdir(dir.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

Status extract_zip(std::span<const std::uint8_t> bytes, const fs::path& dir, const ExtractLimits& limits) {
  Status result = fail("the update archive could not be extracted");
  try {
    std::thread worker([&] {
      // The working folder is made this thread's own before it changes, so the rest of the
      // process keeps its own.
      if (::unshare(CLONE_FS) != 0 || ::chdir(dir.c_str()) != 0) {
        result = fail("the update archive could not be extracted: " + errno_text(errno));
        return;
      }
      result = extract_here(bytes, limits);
    });
    worker.join();
  } catch (const std::system_error& ex) {
    return fail(std::string("the update archive could not be extracted: ") + ex.what());
  }
  if (!result) return result;
  return check_links(dir);
}

Result<FoundInstaller> find_installer(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto ext = p.extension();
    if (ext == ".exe") return FoundInstaller{InstallerKind::Nsis, p};
    if (ext == ".msi") return FoundInstaller{InstallerKind::Msi, p};
  }
  if (ec) return fail(ec.message());
  return fail(std::string(kBinaryNotFound));
}

Result<InstallerLaunch> prepare_installer(std::span<const std::uint8_t> bytes, const InstallRequest& request) {
  const PayloadKind kind = payload_kind(bytes);
  if (kind == PayloadKind::Unknown) return fail(std::string(kInvalidBinaryFormat));
  const std::string stem = request.app_name + "-" + request.version;
  auto dir = make_private_temp_dir(request.temp_root, stem + "-updater-");
  if (!dir) return std::unexpected(dir.error());
  const auto discard = [&dir] { (void)remove_folder(*dir); };

  if (kind == PayloadKind::Zip) {
    if (auto ok = extract_zip(bytes, *dir, ExtractLimits{request.max_extracted_bytes, request.max_entries}); !ok) {
      discard();
      return std::unexpected(ok.error());
    }
    auto found = find_installer(*dir);
    if (!found) {
      discard();
      return std::unexpected(found.error());
    }
    return launch_for(found->kind, found->path, request);
  }

  const InstallerKind installer = kind == PayloadKind::Nsis ? InstallerKind::Nsis : InstallerKind::Msi;
  const fs::path file = *dir / (stem + "-installer" + (installer == InstallerKind::Nsis ? ".exe" : ".msi"));
  if (auto ok = write_new_file(file, bytes); !ok) {
    discard();
    return std::unexpected(ok.error());
  }
  return launch_for(installer, file, request);
}

}  // namespace murvane_desktop::updater
