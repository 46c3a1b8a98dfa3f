// The program on the Linux desktop, as the module that the launcher loads: the GTK desktop
// and everything the program runs on. The launcher has already tried the single-instance
// lock; the service's set-up takes over what it found.
#include <sys/types.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "main/app_main.h"
#include "platform/gtk/backend.h"
#include "program/launch.h"
#include "services/single_instance.h"
#include "updater/http.h"

extern "C" [[gnu::visibility("default")]] void murvane_program_main(const murvane_desktop::program::Launch* launch) {
  using namespace murvane_desktop;
  // The runtime's own start-up, before any thread of the program exists.
  updater::init_http_client();
  if (!launch || launch->version != program::kLaunchVersion || !launch->identifier || !launch->runtime_folder) {
    fatal("Murvane failed to start: the launcher does not match the program module");
  }
  services::LaunchClaim claim;
  claim.identifier = launch->identifier;
  claim.folder = launch->runtime_folder;
  if (launch->launched_as == program::LaunchedAs::RunningInstance && launch->lock_fd >= 0) {
    claim.kind = services::LaunchClaim::Kind::RunningInstance;
    claim.lock_fd = launch->lock_fd;
    claim.endpoint_fd = launch->endpoint_fd;
    claim.endpoint_device = static_cast<dev_t>(launch->endpoint_device);
    claim.endpoint_inode = static_cast<ino_t>(launch->endpoint_inode);
  }
  services::adopt_launch_claim(std::move(claim));
  app_main(std::make_shared<gtk::GtkBackend>());
}
