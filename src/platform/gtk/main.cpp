// The program on the Linux desktop.
#include <memory>

#include "main/app_main.h"
#include "platform/gtk/backend.h"

int main() { murvane_desktop::app_main(std::make_shared<murvane_desktop::gtk::GtkBackend>()); }
