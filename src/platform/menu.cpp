/*
 * Builds menu items as shared state behind copyable handles, parses accelerator texts into
 * modifier bits and a key name, and searches menu trees. The factories fill a MenuItemState once.
 * After that, only the text, the checked flag and the observer list change, each under the item's
 * mutex. Text and checked changes run on the user-interface thread through call_on_ui and then
 * notify observers outside the lock. Lookups walk entries depth first.
 */
#include "platform/menu.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/shortcut.h"

namespace murvane_desktop {

// The factories write id, check, enabled and accelerator before the handle exists, and they are
// read without locking; the mutex guards text, checked and observers.
struct MenuItemState {
  // The desktop keeps its menus, so an item does not keep the desktop.
  std::weak_ptr<UiThread> ui;
  std::string id;
  bool check = false;
  bool enabled = true;
  std::optional<Accelerator> accelerator;
  mutable std::mutex mutex;
  std::string text;
  bool checked = false;
  std::vector<std::function<void()>> observers;
};

namespace {

// The unsigned char cast keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A single letter is upper-cased, "-" becomes "Minus" and "=" becomes "Plus". Longer names match
// without case, so "f12" gives "F12", while "f0", "f25", "f123" and an empty token fail.
std::optional<std::string> key_name(std::string_view token) {
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(c)) return std::string(token);
    if (c == '-') return "Minus";
    if (c == '=') return "Plus";
    return std::nullopt;
  }
  const std::string name = lower(token);
  if (name == "plus") return "Plus";
  if (name == "minus") return "Minus";
  if (name == "space") return "Space";
  // Only "f" plus one or two characters gets here, so stoi sees at most two digits.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    const std::string digits = name.substr(1);
    if (std::ranges::all_of(digits, [](unsigned char c) { return std::isdigit(c); })) {
      int n = std::stoi(digits);
      if (n >= 1 && n <= 24) return "F" + digits;
    }
  }
  return std::nullopt;
}

// Observers are copied under the lock and called after it is released, so an observer may call
// text() or on_change without deadlocking on the same mutex.
void notify(const MenuItemState& state) {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(state.mutex);
    observers = state.observers;
  }
  for (auto& observer : observers) observer();
}

}  // namespace

// Every token but the last is a modifier, so "CmdOrCtrl+Shift+Space" gives Control|Shift with key
// "Space". Since each "+" splits, "Ctrl++" yields "Ctrl", "", "" and fails on the empty modifier;
// the plus key is written "Plus". A repeated modifier is simply ORed again.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator result;
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // The i + 1 test cannot underflow because tokens always holds at least one entry; text without
  // "+" is all key.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string name = lower(tokens[i]);
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control") {
      result.modifiers |= kModifierControl;
    } else if (name == "shift") {
      result.modifiers |= kModifierShift;
    } else if (name == "alt" || name == "option") {
      result.modifiers |= kModifierAlt;
    } else if (name == "super" || name == "cmd" || name == "command" || name == "meta") {
      result.modifiers |= kModifierSuper;
    } else {
      return fail("unknown modifier \"" + std::string(tokens[i]) + "\" in \"" + std::string(text) + "\"");
    }
  }
  auto key = key_name(tokens.back());
  if (!key) return fail("unknown key in \"" + std::string(text) + "\"");
  result.key = std::move(*key);
  return result;
}

const std::string& MenuItem::id() const { return state_->id; }
bool MenuItem::is_check() const { return state_->check; }
bool MenuItem::enabled() const { return state_->enabled; }
const std::optional<Accelerator>& MenuItem::accelerator() const { return state_->accelerator; }

std::string MenuItem::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

// A plain item always reads false, because set_checked stores check && checked and flip_if_check
// returns early for it.
Result<bool> MenuItem::is_checked() const {
  // Copying the shared pointer into the lambda keeps the state alive while the call is queued or
  // waited on, even if this handle goes away.
  auto state = state_;
  return call_on_ui(state->ui, [state]() -> Result<bool> {
    std::lock_guard lock(state->mutex);
    return state->checked;
  });
}

Status MenuItem::set_text(std::string text) const {
  auto state = state_;
  return call_on_ui(state->ui, [state, text = std::move(text)]() -> Status {
    {
      std::lock_guard lock(state->mutex);
      state->text = text;
    }
    notify(*state);
    return {};
  });
}

Status MenuItem::set_checked(bool checked) const {
  auto state = state_;
  return call_on_ui(state->ui, [state, checked]() -> Status {
    {
      std::lock_guard lock(state->mutex);
      // A plain item stays unchecked whatever is asked, yet its observers are still notified.
      state->checked = state->check && checked;
    }
    notify(*state);
    return {};
  });
}

// This only takes the lock, not the user-interface thread. An observer added while notify runs is
// first called on the next change.
void MenuItem::on_change(std::function<void()> observer) const {
  std::lock_guard lock(state_->mutex);
  state_->observers.push_back(std::move(observer));
}

// This runs on the calling thread, not through call_on_ui.
void MenuItem::flip_if_check() const {
  if (!state_->check) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->checked = !state_->checked;
  }
  notify(*state_);
}

// The accelerator is parsed first, so a bad text returns the parser's error and no item. The item
// keeps only a weak pointer to ui_.
Result<MenuItem> MenuFactory::new_menu_item(std::string id, std::string text, bool enabled,
                                            std::optional<std::string_view> accelerator) const {
  auto state = std::make_shared<MenuItemState>();
  if (accelerator) {
    auto parsed = parse_accelerator(*accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    state->accelerator = std::move(*parsed);
  }
  state->ui = ui_;
  state->id = std::move(id);
  state->text = std::move(text);
  state->enabled = enabled;
  return MenuItem(std::move(state));
}

// Check items take no accelerator, so this call has no parse that can fail.
Result<MenuItem> MenuFactory::new_check_menu_item(std::string id, std::string text, bool enabled,
                                                  bool checked) const {
  auto state = std::make_shared<MenuItemState>();
  state->ui = ui_;
  state->id = std::move(id);
  state->text = std::move(text);
  state->enabled = enabled;
  state->check = true;
  state->checked = checked;
  return MenuItem(std::move(state));
}

// The fixed key texts go through parse_accelerator too, so each one must parse, or this kind
// returns an error.
Result<PredefinedItem> MenuFactory::new_predefined_item(PredefinedKind kind) const {
  // The menu layer's own texts and key combinations ("&" marks the mnemonic letter).
  auto with = [kind](std::string text, std::optional<std::string_view> key) -> Result<PredefinedItem> {
    PredefinedItem item{kind, std::move(text), std::nullopt};
    if (key) {
      auto parsed = parse_accelerator(*key);
      if (!parsed) return std::unexpected(parsed.error());
      item.accelerator = std::move(*parsed);
    }
    return item;
  };
  switch (kind) {
    case PredefinedKind::Separator: return with("", std::nullopt);
    case PredefinedKind::Undo: return with("Undo", "Ctrl+Z");
    case PredefinedKind::Redo: return with("Redo", "Ctrl+Y");
    case PredefinedKind::Cut: return with("Cu&t", "Ctrl+X");
    case PredefinedKind::Copy: return with("&Copy", "Ctrl+C");
    case PredefinedKind::Paste: return with("&Paste", "Ctrl+V");
    case PredefinedKind::SelectAll: return with("Select &All", "Ctrl+A");
    case PredefinedKind::Fullscreen: return with("Toggle Full Screen", std::nullopt);
  }
  // This is reached only for a value outside the enumerators, such as a cast integer.
  return fail("unknown predefined menu item");
}

Result<std::shared_ptr<const Submenu>> MenuFactory::new_submenu(std::string title,
                                                                std::vector<MenuEntry> entries,
                                                                bool enabled) const {
  return std::make_shared<const Submenu>(Submenu{std::move(title), std::move(entries), enabled});
}

Result<Menu> MenuFactory::new_menu(std::vector<MenuEntry> entries) const {
  return Menu{std::move(entries)};
}

namespace {

// The search is depth first in entry order, and a submenu is searched where it stands, before
// later entries. The first match wins, predefined items are skipped, and the result is a handle
// sharing the found item's state.
template <class Match>
std::optional<MenuItem> find_in(const std::vector<MenuEntry>& entries, const Match& match) {
  for (const auto& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      if (match(*item)) return *item;
    } else if (const auto* sub = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
      if (auto found = find_in((*sub)->entries, match)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

// Equality compares modifier bits and canonical key names, so items declared "Ctrl+A" and
// "Control+a" both match the same key.
std::optional<MenuItem> find_by_accelerator(const Menu& menu, const Accelerator& key) {
  return find_in(menu.entries, [&](const MenuItem& item) {
    return item.accelerator() && *item.accelerator() == key;
  });
}

std::optional<MenuItem> find_by_id(const Menu& menu, std::string_view id) {
  return find_in(menu.entries, [&](const MenuItem& item) { return item.id() == id; });
}

}  // namespace murvane_desktop
