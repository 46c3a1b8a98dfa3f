#include "platform/shortcut.h"

namespace murvane_desktop {

std::uint32_t Shortcut::id() const {
  // FNV-1a over the key's name, with the modifiers in the top bits.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 16777619u;
  }
  return (hash & 0x0fffffffu) | (modifiers << 28);
}

}  // namespace murvane_desktop
