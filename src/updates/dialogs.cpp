/*
 * Shows the updates subsystem's native dialogs and waits for their answers. ask_request and
 * message_request build a DialogRequest for a two-button question or a one-button message.
 * ask_dialog and message_dialog pass that request to show_and_wait, which runs the blocking show
 * on the runtime's blocking pool and turns any exception into false.
 */
#include "updates/dialogs.h"

#include <exception>
#include <future>
#include <utility>

#include "platform/app.h"

namespace murvane_desktop::updates {
namespace {

// Shows the dialog from a blocking-pool job and waits for that job. A job that did not
// complete answers false.
bool show_and_wait(const App& app, DialogRequest request) {
  try {
    // The request is moved into the job and the app is captured by copy, so the job owns
    // everything it uses.
    auto answer = app.runtime().spawn_blocking(
        [app, request = std::move(request)] { return app.show_dialog_blocking(request); });
    // get() blocks the calling thread until the job ends; an exception from the job or from get
    // lands in the catch below.
    return answer.get();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

DialogRequest ask_request(std::string title, std::string text, std::string first_label, std::string second_label) {
  DialogRequest request;
  request.title = std::move(title);
  request.text = std::move(text);
  request.icon = DialogIcon::Info;
  request.first_button = std::move(first_label);
  request.second_button = std::move(second_label);
  return request;
}

DialogRequest message_request(std::string title, std::string text, DialogKind kind) {
  DialogRequest request;
  request.title = std::move(title);
  request.text = std::move(text);
  // The kind only chooses between the two icons; any kind other than Warning gets the information
  // icon.
  request.icon = kind == DialogKind::Warning ? DialogIcon::Warning : DialogIcon::Info;
  request.first_button = "OK";
  // Clearing the second button is what makes the request a one-button message.
  request.second_button.reset();
  return request;
}

bool ask_dialog(const App& app, std::string title, std::string text, std::string first_label,
                std::string second_label) {
  return show_and_wait(app, ask_request(std::move(title), std::move(text), std::move(first_label),
                                        std::move(second_label)));
}

void message_dialog(const App& app, std::string title, std::string text, DialogKind kind) {
  (void)show_and_wait(app, message_request(std::move(title), std::move(text), kind));
}

}  // namespace murvane_desktop::updates
