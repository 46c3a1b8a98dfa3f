// Installing a downloaded update.
#pragma once

namespace murvane_desktop {
class App;
}

namespace murvane_desktop::updates {

// Installs the update waiting in Updates.pending, if any. A successful installation ends the
// process; a failed one returns after it has been logged and Quitting cleared.
void install_pending_update(const App& app, bool restart);

}  // namespace murvane_desktop::updates
