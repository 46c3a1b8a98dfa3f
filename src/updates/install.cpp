#include "updates/install.h"

namespace murvane_desktop::updates {

void install_pending_update(const App& /*app*/, bool /*restart*/) {}

}  // namespace murvane_desktop::updates
