// Tray icon events.
#pragma once

namespace murvane_desktop {

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// Button and state are plain fields on every event; unset, they read as the left button, up.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

}  // namespace murvane_desktop
