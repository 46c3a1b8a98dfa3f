/*
 * Builds a GTK menu bar for one window from the menu model, and keeps each entry's state in a
 * shared Binding owned by bindings_. Signal handlers and accelerator closures hold only
 * heap-allocated weak pointers to bindings, freed with their connection, so an event arriving
 * after a binding is gone does nothing. Model items report a choice to the backend host and follow
 * the model's later text and checked changes. Predefined items run WebKit editing commands or
 * toggle fullscreen. Undo and redo keys are acted on only after the web view has let the page see
 * them, through a key-press handler connected after the web view's own.
 */
#include "platform/gtk/menu_bar.h"

#include <string>

#include "platform/gtk/window.h"
#include "platform/shortcut.h"

namespace murvane_desktop::gtk {

// One drawn entry: a model item or a predefined one, and its widget while it exists.
struct MenuBar::Binding {
  // Nulled by the bar's destructor, so a late activation does nothing.
  GtkWindowBackend* window = nullptr;
  // Set for a model item; when empty, `predefined` says what the entry is.
  std::optional<MenuItem> item;
  PredefinedKind predefined = PredefinedKind::Separator;
  GtkWidget* widget = nullptr;
  // Kept so that sync_widget can block it while it sets a check item's state.
  gulong activate_handler = 0;
  bool enabled = true;  // the item's own state and that of every submenu around it
};

namespace {

using BindingPtr = std::shared_ptr<MenuBar::Binding>;

void activate(const BindingPtr& binding) {
  if (!binding->enabled || !binding->window) return;
  if (binding->item) {
    // With no host the choice is dropped.
    if (auto* host = binding->window->backend_host()) host->menu_item_chosen(*binding->item);
    return;
  }
  WebKitWebView* view = binding->window->web_view();
  // Does nothing when the window has no web view.
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (binding->predefined) {
    case PredefinedKind::Separator: return;
    case PredefinedKind::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedKind::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
    case PredefinedKind::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedKind::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedKind::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedKind::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedKind::Fullscreen: binding->window->toggle_fullscreen(); return;
  }
}

// The item's widget follows the model's text and checked state.
void sync_widget(MenuBar::Binding& binding) {
  if (!binding.widget || !binding.item) return;
  const std::string label = gtk_mnemonic_text(binding.item->text());
  gtk_menu_item_set_label(GTK_MENU_ITEM(binding.widget), label.c_str());
  if (binding.item->is_check()) {
    auto checked = binding.item->is_checked();
    // An unset checked state counts as unchecked.
    const gboolean active = checked && *checked ? TRUE : FALSE;
    if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(binding.widget)) != active) {
      // Setting the state activates the item again; that is not a choice of the user's.
      if (binding.activate_handler) g_signal_handler_block(binding.widget, binding.activate_handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(binding.widget), active);
      if (binding.activate_handler) g_signal_handler_unblock(binding.widget, binding.activate_handler);
    }
  }
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  // The weak pointer lives on the heap, owned by the handler, and the binding it names may already
  // be gone.
  auto binding = static_cast<std::weak_ptr<MenuBar::Binding>*>(data)->lock();
  if (!binding) return;
  activate(binding);
  // A check item toggled itself when clicked; the model has the last word.
  sync_widget(*binding);
}

void on_item_destroy(GtkWidget*, gpointer data) {
  // Keeps sync_widget from touching a destroyed widget.
  if (auto binding = static_cast<std::weak_ptr<MenuBar::Binding>*>(data)->lock()) binding->widget = nullptr;
}

gboolean on_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto binding = static_cast<std::weak_ptr<MenuBar::Binding>*>(data)->lock();
  if (!binding || !binding->enabled) return FALSE;  // the key goes on to the page
  activate(binding);
  sync_widget(*binding);
  return TRUE;
}

// Destroy notify shared by signal handlers and accelerator closures.
void delete_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuBar::Binding>*>(data); }

// Each connection gets its own weak-pointer copy, freed when that connection is released.
gulong connect_with_binding(GtkWidget* widget, const char* signal, GCallback callback, const BindingPtr& binding) {
  return g_signal_connect_data(widget, signal, callback, new std::weak_ptr<MenuBar::Binding>(binding), delete_weak,
                        static_cast<GConnectFlags>(0));
}

}  // namespace

// Maps an accelerator to every GDK key that should fire it; digits add their keypad key, so "1"
// gives GDK_KEY_1 and GDK_KEY_KP_1 with the same modifiers, and an unknown key gives an empty
// list.
std::vector<GdkKey> gdk_keys_for(const Accelerator& accelerator) {
  guint mods = 0;
  if (accelerator.modifiers & kModifierControl) mods |= GDK_CONTROL_MASK;
  if (accelerator.modifiers & kModifierShift) mods |= GDK_SHIFT_MASK;
  if (accelerator.modifiers & kModifierAlt) mods |= GDK_MOD1_MASK;
  if (accelerator.modifiers & kModifierSuper) mods |= GDK_SUPER_MASK;
  const auto modifiers = static_cast<GdkModifierType>(mods);
  const std::string& key = accelerator.key;
  std::vector<guint> keyvals;
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
    // Letters become lowercase keyvals, the form GTK accelerators compare with.
    keyvals.push_back(static_cast<guint>(GDK_KEY_a + (key[0] - 'A')));
  } else if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
    keyvals.push_back(static_cast<guint>(GDK_KEY_0 + (key[0] - '0')));
    keyvals.push_back(static_cast<guint>(GDK_KEY_KP_0 + (key[0] - '0')));
  } else if (key == "Plus") {
    // "+" is Shift and "=" on most layouts; the unshifted key and the keypad count too.
    keyvals = {GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_KP_Add};
  } else if (key == "Minus") {
    keyvals = {GDK_KEY_minus, GDK_KEY_KP_Subtract};
  } else if (key == "Space") {
    keyvals.push_back(GDK_KEY_space);
  } else if (key.size() >= 2 && key[0] == 'F') {
    const int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 24) keyvals.push_back(static_cast<guint>(GDK_KEY_F1 + (n - 1)));
  }
  std::vector<GdkKey> keys;
  for (guint keyval : keyvals) keys.push_back(GdkKey{keyval, modifiers});
  return keys;
}

// Turns '&' mnemonics into GTK's '_': "&File" becomes "_File", "A&&B" becomes "A&B", "a_b" becomes
// "a__b" so the underscore shows, and a trailing lone '&' is dropped.
std::string gtk_mnemonic_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size()) {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

MenuBar::MenuBar(GtkWindowBackend& window, const Menu& menu) : window_(window) {
  bar_ = gtk_menu_bar_new();
  // Sinks the floating reference so the bar is owned here; the destructor destroys it and then
  // drops this reference.
  g_object_ref_sink(bar_);
  accel_group_ = gtk_accel_group_new();
  // The items' accelerators act while this window has focus.
  gtk_window_add_accel_group(window_.window(), accel_group_);
  add_entries(GTK_MENU_SHELL(bar_), menu.entries, true);
  // Undo and redo keys are collected while the entries are added, so the hook is connected
  // afterwards, and only when there are any.
  if (!after_page_.empty() && window_.web_view()) {
    g_signal_connect_after(window_.web_view(), "key-press-event", G_CALLBACK(on_key_left_by_page), this);
  }
}

MenuBar::~MenuBar() {
  // Disconnects on_key_left_by_page, which holds this pointer.
  if (window_.web_view()) g_signal_handlers_disconnect_by_data(window_.web_view(), this);
  // Bindings can outlive the bar through their weak pointers' owners; with no window they ignore
  // activation.
  for (auto& binding : bindings_) binding->window = nullptr;
  if (window_.window()) gtk_window_remove_accel_group(window_.window(), accel_group_);
  g_object_unref(accel_group_);
  gtk_widget_destroy(bar_);
  g_object_unref(bar_);
}

void MenuBar::bind_keys(const BindingPtr& binding, GtkWidget* item, const std::optional<Accelerator>& accelerator) {
  if (!accelerator) return;
  auto keys = gdk_keys_for(*accelerator);
  if (keys.empty()) return;
  // The label shows only the first key, e.g. Control+1 and not its keypad variant.
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keys.front().keyval, keys.front().modifiers);
  }
  // The web view acts on the keys of cut, copy, paste and select all itself, but not on
  // those of undo and redo: these are the menu's. They go to the page first (an editor may
  // run its own undo), and the web view undoes or redoes only when the page did not take
  // the key. Control+Shift+Z redoes too, as it does elsewhere on this desktop.
  if (!binding->item) {
    if (binding->predefined == PredefinedKind::Redo) {
      keys.push_back(GdkKey{GDK_KEY_z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)});
    }
    if (binding->predefined == PredefinedKind::Undo || binding->predefined == PredefinedKind::Redo) {
      // These pairs are all that is kept for predefined entries; no accelerator-group closure is
      // made for them.
      for (const auto& key : keys) after_page_.emplace_back(key, binding);
    }
    return;
  }
  for (const auto& key : keys) {
    // Model items fire through the accelerator group; on_accel returns FALSE for a disabled item,
    // so the key reaches the page.
    GClosure* closure =
        g_cclosure_new(G_CALLBACK(on_accel), new std::weak_ptr<Binding>(binding), delete_weak);
    gtk_accel_group_connect(accel_group_, key.keyval, key.modifiers, static_cast<GtkAccelFlags>(0), closure);
  }
}

gboolean MenuBar::on_key_left_by_page(GtkWidget*, GdkEventKey* event, gpointer self) {
  // Runs after the web view's own handling, which holds a key back until the page has seen
  // it and lets it on only when the page did not take it.
  auto* bar = static_cast<MenuBar*>(self);
  // Lowercasing lets Control+Shift+Z, reported as GDK_KEY_Z, match the stored GDK_KEY_z; the
  // default modifier mask drops lock bits such as Caps Lock.
  const guint keyval = gdk_keyval_to_lower(event->keyval);
  const auto modifiers = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  for (const auto& [key, binding] : bar->after_page_) {
    if (key.keyval != keyval || key.modifiers != modifiers || !binding->enabled) continue;
    activate(binding);
    // A taken key stops here, and any other key goes on to later handlers.
    return TRUE;
  }
  return FALSE;
}

void MenuBar::add_entries(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, bool enabled) {
  for (const auto& entry : entries) {
    if (const auto* sub = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
      const std::string title = gtk_mnemonic_text((*sub)->title);
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(title.c_str());
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), accel_group_);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
      // The submenu's own item shows only its own flag, while the entries below get the combined
      // flag of every enclosing submenu through `enabled`.
      gtk_widget_set_sensitive(item, (*sub)->enabled ? TRUE : FALSE);
      gtk_menu_shell_append(shell, item);
      add_entries(GTK_MENU_SHELL(menu), (*sub)->entries, enabled && (*sub)->enabled);
      continue;
    }
    auto binding = std::make_shared<Binding>();
    binding->window = &window_;
    GtkWidget* widget = nullptr;
    std::optional<Accelerator> accelerator;
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      binding->item = *item;
      binding->enabled = enabled && item->enabled();
      const std::string label = gtk_mnemonic_text(item->text());
      widget = item->is_check() ? gtk_check_menu_item_new_with_mnemonic(label.c_str())
                                : gtk_menu_item_new_with_mnemonic(label.c_str());
      accelerator = item->accelerator();
      std::weak_ptr<Binding> weak = binding;
      // The callback holds the binding weakly, so a model that outlives the bar updates nothing.
      item->on_change([weak] {
        if (auto alive = weak.lock()) sync_widget(*alive);
      });
    } else {
      const auto& predefined = std::get<PredefinedItem>(entry);
      binding->predefined = predefined.kind;
      binding->enabled = enabled;
      if (predefined.kind == PredefinedKind::Separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        const std::string label = gtk_mnemonic_text(predefined.text);
        widget = gtk_menu_item_new_with_mnemonic(label.c_str());
        accelerator = predefined.accelerator;
      }
    }
    binding->widget = widget;
    gtk_widget_set_sensitive(widget, binding->enabled ? TRUE : FALSE);
    gtk_menu_shell_append(shell, widget);
    // Separators get no activate handler.
    if (binding->item || binding->predefined != PredefinedKind::Separator) {
      binding->activate_handler = connect_with_binding(widget, "activate", G_CALLBACK(on_item_activate), binding);
    }
    // Sets the initial check state after the activate handler exists, so that handler is blocked
    // during the set.
    sync_widget(*binding);
    connect_with_binding(widget, "destroy", G_CALLBACK(on_item_destroy), binding);
    bind_keys(binding, widget, accelerator);
    bindings_.push_back(std::move(binding));
  }
}

}  // namespace murvane_desktop::gtk
