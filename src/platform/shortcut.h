// System-wide key combinations.
#pragma once

#include <cstdint>
#include <string>

namespace murvane_desktop {

enum Modifier : std::uint32_t {
  kModifierNone = 0,
  kModifierControl = 1u << 0,
  kModifierShift = 1u << 1,
  kModifierAlt = 1u << 2,
  kModifierSuper = 1u << 3,
};

struct Shortcut {
  std::uint32_t modifiers = kModifierNone;
  std::string key;  // the key's name: "Space", "A", "Digit0", ...

  // Equal for equal combinations.
  [[nodiscard]] std::uint32_t id() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };

}  // namespace murvane_desktop
