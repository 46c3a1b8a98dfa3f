#include "services/single_instance.h"

namespace murvane_desktop::services {

Service single_instance_service(SecondInstanceHandler /*on_second_instance*/) {
  return Service{"single-instance", nullptr, nullptr};
}

}  // namespace murvane_desktop::services
