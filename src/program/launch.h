// The seam between the launcher (the `murvane` executable, which links nothing of the
// desktop) and the program module that it loads once this launch is to run as an instance
// of its own: the module's one entry and what the launcher hands it.
#pragma once

#include <cstdint>

namespace murvane_desktop::program {

inline constexpr unsigned kLaunchVersion = 1;

// What the launcher found when it tried the single-instance lock.
enum class LaunchedAs : int {
  RunningInstance = 0,  // it holds the lock (lock_fd)
  OnItsOwn = 1,         // no lock: no runtime folder, or the running instance did not answer
};

struct Launch {
  unsigned version;            // kLaunchVersion
  LaunchedAs launched_as;
  int lock_fd;                 // the locked file, -1 unless RunningInstance
  int endpoint_fd;             // the listening endpoint, -1 when there is none
  std::uint64_t endpoint_device, endpoint_inode;  // the endpoint's file
  const char* identifier;      // the application identifier the lock is named after
  const char* runtime_folder;  // where the lock and the endpoint are; empty when none
};

// The module's entry: runs the program and never returns.
using ProgramEntry = void (*)(const Launch* launch);
inline constexpr const char* kProgramEntryName = "murvane_program_main";
// The module's file name, next to the launcher in a build folder.
inline constexpr const char* kProgramModuleName = "murvane-program.so";

}  // namespace murvane_desktop::program
