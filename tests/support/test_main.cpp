// The main of the test programs that reach the updater's HTTP client: it is set up here, on
// the main thread before any test starts a thread, as the program's own main does.
#include <gtest/gtest.h>

#include "updater/http.h"

int main(int argc, char** argv) {
  murvane_desktop::updater::init_http_client();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
