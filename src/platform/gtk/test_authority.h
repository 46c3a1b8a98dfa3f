// Test builds only: the web view trusts the service's certificate when the test
// certificate authority issued it. A shipped build does nothing here and never relaxes a
// certificate check.
#pragma once

#include <webkit2/webkit2.h>

#include "core/result.h"

namespace murvane_desktop::gtk {

// In a test build: reads the bundle named by settings::test_ca_file and allows, for the
// service's host, each certificate in it that the bundle's authority issued for that host.
// Fails when the bundle cannot be read. In a shipped build: succeeds and does nothing.
[[nodiscard]] Status trust_test_authority(WebKitWebContext* context);

}  // namespace murvane_desktop::gtk
