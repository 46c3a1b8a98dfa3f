// The native message dialogs of the updates subsystem, shown from checks and tasks and
// awaited on a blocking-pool thread of the runtime, never on the user-interface thread.
#pragma once

#include <string>

#include "platform/dialog.h"

namespace murvane_desktop {
class App;
}

namespace murvane_desktop::updates {

// The icon of a one-button message. Questions always show the information icon.
enum class DialogKind { Info, Warning };

// A question with two buttons: true only when the user chose the first one. Closing the
// dialog any other way, or a dialog job that fails, answers false.
[[nodiscard]] bool ask_dialog(const App& app, std::string title, std::string text, std::string first_label,
                              std::string second_label);

// A message with one button, "OK". Its answer and any failure are ignored.
void message_dialog(const App& app, std::string title, std::string text, DialogKind kind);

// The requests the two operations show (no owner window: they appear whether or not the
// main window is visible).
[[nodiscard]] DialogRequest ask_request(std::string title, std::string text, std::string first_label,
                                        std::string second_label);
[[nodiscard]] DialogRequest message_request(std::string title, std::string text, DialogKind kind);

}  // namespace murvane_desktop::updates
