// The flag shared by the shell's quit command and the installation of an update.
#pragma once

#include <atomic>

namespace murvane_desktop {

// Set when the user quits or an update is being installed; while it is clear, closing the
// main window hides it.
struct Quitting {
  std::atomic<bool> flag{false};
};

}  // namespace murvane_desktop
