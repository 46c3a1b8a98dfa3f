// The shell's shared states, registered once at start.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "loopback/serve.h"
#include "platform/guarded.h"
#include "updates/quitting.h"

namespace murvane_desktop {

struct ZoomFactor {
  double factor = 1.0;
};

// The main web view's zoom factor, 1.0 at start, kept within 0.5 to 3.0.
class ZoomLevel : public Guarded<ZoomFactor> {
 public:
  ZoomLevel() : Guarded("zoom level", ZoomFactor{}) {}
};

struct PendingSignInState {
  std::optional<std::string> state;
  // The newest listener, which the next sign-in ends: one listener at most waits at a time.
  std::shared_ptr<loopback::ListenerStop> listener;
};

// The state token of the browser sign-in in progress, if any, and its listener.
class PendingSignIn : public Guarded<PendingSignInState> {
 public:
  PendingSignIn() : Guarded("pending sign-in", PendingSignInState{}) {}
};

// The main web view's address right after it was built: the start page. Never changes.
struct Shell {
  std::string address;
};

}  // namespace murvane_desktop
