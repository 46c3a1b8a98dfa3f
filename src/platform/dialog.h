// Native message dialogs: what the program asks the dialog service to show.
#pragma once

#include <optional>
#include <string>

namespace murvane_desktop {

enum class DialogIcon { Info, Warning, Error };

struct DialogRequest {
  std::string title;
  std::string text;
  DialogIcon icon = DialogIcon::Info;
  // The first button is the affirmative one; with no second label the dialog has one button.
  std::string first_button = "OK";
  std::optional<std::string> second_button;
};

}  // namespace murvane_desktop
