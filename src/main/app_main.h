// The program's start: origin and allowed hosts, services, states, the context built on a
// thread of its own, then the event loop.
#pragma once

#include <functional>
#include <memory>

#include "platform/backend.h"

namespace murvane_desktop {

class App;

// Starts the program on `backend` and runs its event loop on the calling thread. Returns
// the exit code of the request that ended the loop; every start-up fault ends the process.
// `on_built` (for embedding and tests) sees the application once it is built, before the
// loop starts.
int run_program(std::shared_ptr<Backend> backend, std::function<void(const App&)> on_built = {});

// run_program, then ends the process with its exit code at once (end_process), after the
// services' exit notices.
[[noreturn]] void app_main(std::shared_ptr<Backend> backend);

}  // namespace murvane_desktop
