// The program on the Linux desktop.
#include <memory>

#include "main/app_main.h"
#include "platform/gtk/backend.h"
#include "updater/http.h"

int main() {
  // The runtime's own start-up, before any thread exists.
  murvane_desktop::updater::init_http_client();
  murvane_desktop::app_main(std::make_shared<murvane_desktop::gtk::GtkBackend>());
}
