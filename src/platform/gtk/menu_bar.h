// A GtkMenuBar drawn from the menu model, with its key combinations in a GtkAccelGroup of
// the window. The key combinations act through the group's own closures, not through the
// menu items, so they keep working while the bar is hidden. Undo and redo are the
// exception: their keys act after the page has seen them and left them.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/menu.h"

namespace murvane_desktop::gtk {

class GtkWindowBackend;

// GDK key values and modifiers for a key combination of the menu layer; empty when it has
// no GDK form. The first entry is the one shown beside the item.
struct GdkKey {
  guint keyval = 0;
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
};
[[nodiscard]] std::vector<GdkKey> gdk_keys_for(const Accelerator& accelerator);

// The menu layer's text ("&" marks the mnemonic letter, "&&" is a literal "&") in GTK's
// mnemonic form ("_" marks it, "__" is a literal "_").
[[nodiscard]] std::string gtk_mnemonic_text(std::string_view text);

class MenuBar {
 public:
  struct Binding;

  MenuBar(GtkWindowBackend& window, const Menu& menu);
  ~MenuBar();
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;

  GtkWidget* widget() const { return bar_; }

 private:
  void add_entries(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, bool enabled);
  void bind_keys(const std::shared_ptr<Binding>& binding, GtkWidget* item,
                 const std::optional<Accelerator>& accelerator);
  static gboolean on_key_left_by_page(GtkWidget* view, GdkEventKey* event, gpointer self);

  GtkWindowBackend& window_;
  GtkWidget* bar_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  std::vector<std::shared_ptr<Binding>> bindings_;
  // Key combinations that act only when the page has left them (undo and redo).
  std::vector<std::pair<GdkKey, std::shared_ptr<Binding>>> after_page_;
};

}  // namespace murvane_desktop::gtk
