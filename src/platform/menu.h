// The menu layer: plain, check and predefined items, submenus and menus, as values that a
// backend draws. Handles share their item; changing one is carried out on the
// user-interface thread, where the backend is told.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/ui_thread.h"

namespace murvane_desktop {

// A key combination such as "CmdOrCtrl+Plus": modifiers (see shortcut.h) and one key.
struct Accelerator {
  std::uint32_t modifiers = 0;
  std::string key;  // "A".."Z", "0".."9", "Plus", "Minus", "Space", ...
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Reads texts such as "CmdOrCtrl+N", "CmdOrCtrl+-", "Control+Shift+Space".
[[nodiscard]] Result<Accelerator> parse_accelerator(std::string_view text);

enum class PredefinedKind { Separator, Undo, Redo, Cut, Copy, Paste, SelectAll, Fullscreen };

struct MenuItemState;

// A plain item or a check item.
class MenuItem {
 public:
  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] bool is_check() const;
  [[nodiscard]] bool enabled() const;
  [[nodiscard]] const std::optional<Accelerator>& accelerator() const;
  [[nodiscard]] std::string text() const;
  // The checked state of a check item (false for a plain item).
  [[nodiscard]] Result<bool> is_checked() const;
  // Replaces the text; from another thread this waits for the user-interface thread.
  [[nodiscard]] Status set_text(std::string text) const;
  [[nodiscard]] Status set_checked(bool checked) const;

  // For backends: called on the user-interface thread after the text or checked state
  // changed.
  void on_change(std::function<void()> observer) const;
  // For backends: the user chose the item. A check item's state flips first.
  void flip_if_check() const;

  friend bool operator==(const MenuItem& a, const MenuItem& b) { return a.state_ == b.state_; }

 private:
  friend class MenuFactory;
  explicit MenuItem(std::shared_ptr<MenuItemState> state) : state_(std::move(state)) {}
  std::shared_ptr<MenuItemState> state_;
};

struct PredefinedItem {
  PredefinedKind kind = PredefinedKind::Separator;
  std::string text;  // the menu layer's own text ("" for a separator)
  std::optional<Accelerator> accelerator;
};

struct Submenu;
using MenuEntry = std::variant<MenuItem, PredefinedItem, std::shared_ptr<const Submenu>>;

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuEntry> entries;
};

// Creates menu entries bound to the user-interface thread.
class MenuFactory {
 public:
  explicit MenuFactory(std::shared_ptr<UiThread> ui) : ui_(std::move(ui)) {}

  [[nodiscard]] Result<MenuItem> new_menu_item(std::string id, std::string text, bool enabled,
                                               std::optional<std::string_view> accelerator) const;
  [[nodiscard]] Result<MenuItem> new_check_menu_item(std::string id, std::string text,
                                                     bool enabled, bool checked) const;
  [[nodiscard]] Result<PredefinedItem> new_predefined_item(PredefinedKind kind) const;
  [[nodiscard]] Result<std::shared_ptr<const Submenu>> new_submenu(std::string title,
                                                                   std::vector<MenuEntry> entries,
                                                                   bool enabled) const;
  [[nodiscard]] Result<Menu> new_menu(std::vector<MenuEntry> entries) const;

 private:
  std::shared_ptr<UiThread> ui_;
};

// Finds the item with this accelerator, searching submenus in order.
[[nodiscard]] std::optional<MenuItem> find_by_accelerator(const Menu& menu, const Accelerator& key);
// Finds the first item with this id, searching submenus in order.
[[nodiscard]] std::optional<MenuItem> find_by_id(const Menu& menu, std::string_view id);

}  // namespace murvane_desktop
