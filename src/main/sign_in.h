// Sign-in through the system browser: a one-shot loopback listener receives the result,
// which is handed to the web application in the main window.
#pragma once

#include <optional>
#include <string>

#include "loopback/request.h"
#include "loopback/socket.h"
#include "platform/app.h"

namespace murvane_desktop {

// What one sign-in listener thread owns.
struct SignInListener {
  App app;
  std::string state_token;
  loopback::SocketHandle socket;
};

// Starts a browser sign-in. Failures are logged; nothing is returned.
void start_browser_sign_in(const App& app);

// Called once by each listener thread as it ends, with the reply it served, if any.
void finish_browser_sign_in(SignInListener listener, std::optional<loopback::SignInReply> reply);

// On the user-interface thread: sends the main window to the hand-over address.
void hand_over_sign_in(const App& app, const std::string& address);

}  // namespace murvane_desktop
