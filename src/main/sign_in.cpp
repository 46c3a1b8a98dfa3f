/*
 * Runs the system-browser sign-in. start_browser_sign_in makes a state token, serves a loopback
 * listener on a detached thread, and records the token and the listener's stop handle in
 * PendingSignIn before opening the browser. When the thread ends it calls finish_browser_sign_in,
 * which forwards a matching reply to hand_over_sign_in on the user-interface thread. A newer
 * sign-in ends the older listener and replaces its token, so a late reply to the older one is
 * ignored.
 */
#include "main/sign_in.h"

#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "loopback/addresses.h"
#include "loopback/serve.h"
#include "loopback/state_token.h"
#include "main/main_window.h"
#include "main/navigation.h"
#include "main/states.h"

namespace murvane_desktop {

void start_browser_sign_in(const App& app) {
  std::string token = loopback::make_state_token();

  auto opened = loopback::open_loopback_listener();
  if (!opened) {
    log_line("auth", "could not open a loopback port: " + opened.error().message);
    return;
  }
  const std::uint16_t port = opened->port;
  // The stop handle is shared by the listener thread and PendingSignIn, so the next sign-in can
  // end this listener from another thread.
  auto stop = std::make_shared<loopback::ListenerStop>(opened->socket.fd());

  try {
    // The thread takes its own App copy and the socket by move; the port was read before the move.
    std::thread([listener = SignInListener{app, token, std::move(opened->socket)}, stop]() mutable {
      Clock& clock = listener.app.clock();
      loopback::serve_loopback(
          std::move(listener.socket), listener.state_token, clock,
          [app = listener.app](std::string state_token, std::optional<loopback::SignInReply> reply) {
            // Only the app and the token are used afterwards, so the rebuilt listener carries an
            // empty socket.
            finish_browser_sign_in(SignInListener{app, std::move(state_token), loopback::SocketHandle()},
                                   std::move(reply));
          },
          {}, stop);
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }

  // This sign-in replaces the one before, whose listener stops taking connections now.
  std::shared_ptr<loopback::ListenerStop> previous;
  {
    auto pending = app.state<PendingSignIn>().lock();
    pending->state = token;
    // The swap happens under the lock, but the previous listener is ended only after the lock is
    // released.
    previous = std::exchange(pending->listener, std::move(stop));
  }
  if (previous) previous->end();

  const std::string address = loopback::sign_in_link_address(app_origin(), token, port);
  if (auto opened_browser = app.open_in_browser(address); !opened_browser) {
    log_line("auth", "could not open the browser: " + opened_browser.error().message);
    // Clearing the token makes any later reply to this listener be ignored; the listener itself
    // stays recorded until the next sign-in ends it.
    app.state<PendingSignIn>().lock()->state.reset();
  }
}

void finish_browser_sign_in(SignInListener listener, std::optional<loopback::SignInReply> reply) {
  bool was_pending = false;
  {
    auto pending = listener.app.state<PendingSignIn>().lock();
    // The token is cleared only if it is still this listener's, so a listener ended by a newer
    // sign-in leaves the newer token in place.
    if (pending->state && *pending->state == listener.state_token) {
      pending->state.reset();
      was_pending = true;
    }
  }
  if (!reply) return;
  // Both the pending check and the reply's own state must equal this listener's token before the
  // reply is used.
  if (!was_pending || reply->state != listener.state_token) {
    log_line("auth", "ignoring a sign-in reply that was not asked for");
    return;
  }
  // The address is built on the listener thread; navigation and showing are posted to the main
  // thread.
  const std::string address = loopback::hand_over_address(app_origin(), reply->token);
  (void)listener.app.run_on_main_thread([app = listener.app, address] { hand_over_sign_in(app, address); });
}

void hand_over_sign_in(const App& app, const std::string& address) {
  navigate_main(app, address);
  show_main_window(app);
}

}  // namespace murvane_desktop
