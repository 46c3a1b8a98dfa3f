// The program on the Linux desktop: the launcher. It links nothing of the desktop, so that a
// second launch hands over to the running instance and ends before any toolkit is loaded
// (and without a display). Only a launch that is to run as an instance of its own loads the
// program module (the desktop backend and everything else), next to this file in a build
// folder and in the program's library folder once installed, and enters it, keeping the lock
// it took for the single-instance service.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/identity.h"
#include "core/log.h"
#include "program/launch.h"
#include "platform/gtk/runtime_folder.h"
#include "services/single_instance_handoff.h"

namespace {

namespace fs = std::filesystem;
using namespace murvane_desktop;

// The launcher's own file; empty when it cannot be read.
fs::path launcher_file() {
  std::error_code ec;
  fs::path file = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string text = file.string();
  if (const std::string deleted = " (deleted)"; text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

// The places the module is looked for, in order: next to the launcher, then the library
// folder that an installation puts it in (given relative to the launcher's folder).
std::vector<fs::path> program_module_places(const fs::path& launcher) {
  const fs::path folder = launcher.parent_path();
  return {folder / program::kProgramModuleName,
          (folder / MURVANE_INSTALLED_MODULE_DIR / program::kProgramModuleName).lexically_normal()};
}

[[noreturn]] void run_program_module(const services::LaunchClaim& claim) {
  const fs::path launcher = launcher_file();
  if (launcher.empty()) fatal("Murvane failed to start: the program's own file cannot be found");
  std::optional<fs::path> module;
  std::string looked;
  for (const fs::path& place : program_module_places(launcher)) {
    struct stat found {};
    if (::stat(place.c_str(), &found) == 0 && S_ISREG(found.st_mode)) {
      module = place;
      break;
    }
    looked += (looked.empty() ? "" : ", ") + place.string();
  }
  if (!module) fatal("Murvane failed to start: the program module is missing (looked for " + looked + ")");

  // Lazy binding and the global scope, as when the libraries were linked to the program.
  void* handle = ::dlopen(module->c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!handle) fatal(std::string("Murvane failed to start: the program module cannot be loaded: ") + ::dlerror());
  auto entry = reinterpret_cast<program::ProgramEntry>(::dlsym(handle, program::kProgramEntryName));
  if (!entry) fatal("Murvane failed to start: the program module has no entry: " + module->string());

  const std::string folder = claim.folder.string();
  const program::Launch launch{program::kLaunchVersion,
                           claim.kind == services::LaunchClaim::Kind::RunningInstance ? program::LaunchedAs::RunningInstance
                                                                                      : program::LaunchedAs::OnItsOwn,
                           claim.lock_fd,
                           claim.endpoint_fd,
                           static_cast<std::uint64_t>(claim.endpoint_device),
                           static_cast<std::uint64_t>(claim.endpoint_inode),
                           claim.identifier.c_str(),
                           folder.c_str()};
  entry(&launch);
  fatal("the program module returned");
}

}  // namespace

int main() {
  auto folder = gtk::user_runtime_folder();
  auto session = gtk::user_session_key();
  services::LaunchClaim claim = services::claim_or_hand_off(
      config::kIdentifier, folder ? std::optional(*folder) : std::nullopt, session ? *session : std::string());
  // Handed over: the running instance has brought its window forward.
  if (claim.kind == services::LaunchClaim::Kind::HandedOver) return 0;
  run_program_module(claim);
}
