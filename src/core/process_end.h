// The end of the process once the program is done with it.
#pragma once

namespace murvane_desktop {

// Flushes standard output and standard error, then ends the process with `code` at once: no
// exit handler and no static destructor runs, so none of them can pull a library or an
// object away from a thread that is still running (the update thread, a sign-in listener,
// the runtime's workers). Whatever must outlive the process (the placement file, the
// preference file) is written before this is called.
[[noreturn]] void end_process(int code);

}  // namespace murvane_desktop
