/*
 * Flushes every open output stream, then ends the process immediately.
 */
#include "core/process_end.h"

#include <cstdio>
#include <cstdlib>

namespace murvane_desktop {

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace murvane_desktop
