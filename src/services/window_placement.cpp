#include "services/window_placement.h"

#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_read.h"
#include "core/file_write.h"
#include "core/json_text.h"
#include "core/log.h"

namespace murvane_desktop::services {

// ---- RestoringLock ----

void RestoringLock::lock() {
  std::unique_lock guard(mutex_);
  released_.wait(guard, [&] { return !held_; });
  held_ = true;
}

bool RestoringLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void RestoringLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

namespace {

constexpr std::array<const char*, 10> kKeys = {"width",  "height",    "x",       "y",         "prev_x",
                                              "prev_y", "maximized", "visible", "decorated", "fullscreen"};

bool has(std::uint32_t flags, PlacementFlags flag) { return (flags & flag) != 0; }

// ---- writing ----

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// ---- reading ----

// The value of one field as read: a number or a boolean.
using FieldValue = std::variant<std::int64_t, std::uint64_t, bool>;

bool store_field(WindowPlacement& entry, size_t index, const FieldValue& value) {
  auto as_integer = [&](std::int64_t low, std::int64_t high) -> std::optional<std::int64_t> {
    if (const auto* s = std::get_if<std::int64_t>(&value)) {
      if (*s < low || *s > high) return std::nullopt;
      return *s;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
      if (*u > static_cast<std::uint64_t>(high)) return std::nullopt;
      return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
  };
  if (index < 2) {
    auto n = as_integer(0, 4294967295LL);
    if (!n) return false;
    (index == 0 ? entry.width : entry.height) = static_cast<std::uint32_t>(*n);
    return true;
  }
  if (index < 6) {
    auto n = as_integer(-2147483648LL, 2147483647LL);
    if (!n) return false;
    std::int32_t* fields[] = {&entry.x, &entry.y, &entry.prev_x, &entry.prev_y};
    *fields[index - 2] = static_cast<std::int32_t>(*n);
    return true;
  }
  const auto* flag = std::get_if<bool>(&value);
  if (!flag) return false;
  bool* fields[] = {&entry.maximized, &entry.visible, &entry.decorated, &entry.fullscreen};
  *fields[index - 6] = *flag;
  return true;
}

std::optional<size_t> key_index(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (key == kKeys[i]) return i;
  }
  return std::nullopt;
}

// Reads the file through nlohmann's event interface, which sees every member as given (so a
// key given twice within one entry can be told).
class PlacementReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  PlacementEntries entries;
  std::string error;

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool value) override { return scalar(FieldValue(value)); }
  bool number_integer(number_integer_t value) override { return scalar(FieldValue(std::int64_t{value})); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(FieldValue(std::uint64_t{value})); }
  // A number with a fraction or an exponent (or one too large for 64 bits): never a value of
  // ours, but the value of a key we do not know is ignored whatever it is.
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return scalar(std::nullopt); }
  bool string(string_t& /*value*/) override { return scalar(std::nullopt); }
  bool binary(binary_t& /*value*/) override { return failed("binary data"); }

  bool start_object(std::size_t /*size*/) override {
    if (skipping()) return ++skip_depth_, true;
    switch (where_) {
      case Where::Start: where_ = Where::Table; return true;
      case Where::EntryValue: return begin_entry(Where::EntryObject);
      case Where::MemberValue:
        if (field_ == kUnknownField) return ++skip_depth_, true;
        return failed("an object where a value belongs");
      default: return failed("an object where a value belongs");
    }
  }
  bool key(string_t& key) override {
    if (skipping()) return true;
    if (where_ == Where::Table) {
      label_ = key;
      where_ = Where::EntryValue;
      return true;
    }
    if (where_ == Where::EntryObject) {
      if (!seen_keys_.insert(key).second) return failed("the key \"" + key + "\" is given twice");
      field_ = key_index(key).value_or(kUnknownField);
      where_ = Where::MemberValue;
      return true;
    }
    return failed("a key out of place");
  }
  bool end_object() override {
    if (skipping()) return end_skipped();
    if (where_ == Where::Table) {
      where_ = Where::Done;
      return true;
    }
    if (where_ == Where::EntryObject) {
      for (bool found : found_) {
        if (!found) return failed("an entry misses a key");
      }
      return end_entry();
    }
    return failed("an object ends out of place");
  }
  bool start_array(std::size_t /*size*/) override {
    if (skipping()) return ++skip_depth_, true;
    if (where_ == Where::EntryValue) {
      array_index_ = 0;
      return begin_entry(Where::EntryArray);
    }
    if (where_ == Where::MemberValue && field_ == kUnknownField) return ++skip_depth_, true;
    return failed("an array where a value belongs");
  }
  bool end_array() override {
    if (skipping()) return end_skipped();
    if (where_ == Where::EntryArray) {
      if (array_index_ != kKeys.size()) return failed("an entry array without its ten values");
      return end_entry();
    }
    return failed("an array ends out of place");
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) override {
    return failed(e.what());
  }

 private:
  enum class Where { Start, Table, EntryValue, EntryObject, EntryArray, MemberValue, Done };
  static constexpr size_t kUnknownField = static_cast<size_t>(-1);

  [[nodiscard]] bool skipping() const { return skip_depth_ > 0; }
  bool end_skipped() {
    if (--skip_depth_ == 0) where_ = Where::EntryObject;
    return true;
  }
  bool failed(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool begin_entry(Where kind) {
    where_ = kind;
    entry_ = kDefaultPlacement;
    found_.fill(false);
    seen_keys_.clear();
    return true;
  }
  bool end_entry() {
    entries.insert_or_assign(label_, entry_);  // a label given again replaces the earlier entry
    where_ = Where::Table;
    return true;
  }

  // A number, boolean, string or null.
  bool scalar(const std::optional<FieldValue>& value) {
    if (skipping()) return true;
    if (where_ == Where::MemberValue) {
      where_ = Where::EntryObject;
      if (field_ == kUnknownField) return true;
      if (!value || !store_field(entry_, field_, *value)) {
        return failed(std::string("a bad value for \"") + kKeys[field_] + "\"");
      }
      found_[field_] = true;
      return true;
    }
    if (where_ == Where::EntryArray) {
      if (array_index_ >= kKeys.size()) return failed("an entry array with more than ten values");
      size_t index = array_index_++;
      if (!value || !store_field(entry_, index, *value)) {
        return failed(std::string("a bad value for \"") + kKeys[index] + "\"");
      }
      return true;
    }
    return failed(where_ == Where::Start ? "the text is not an object" : "an entry that is neither an object nor an array");
  }

  Where where_ = Where::Start;
  int skip_depth_ = 0;  // inside the value of a key that is not ours
  std::string label_;
  WindowPlacement entry_;
  std::array<bool, 10> found_{};
  std::set<std::string, std::less<>> seen_keys_;
  size_t field_ = 0;
  size_t array_index_ = 0;
};

// ---- the service's state ----

PlacementState* placement_state(const App& app) { return app.try_state<PlacementState>(); }

// Runs `body` on the user-interface thread, where the whole service works.
template <class F>
Status on_ui_thread(const App& app, F&& body) {
  if (app.is_main_thread()) return body();
  return app.run_on_main_thread_sync(std::forward<F>(body));
}

Status restore_with(const Window& window, PlacementTable& table, RestoringLock& restoring, std::uint32_t flags) {
  // 1. Both locks stay held until the restore ends, whatever the outcome.
  std::lock_guard restoring_guard(restoring);
  std::lock_guard table_guard(table.mutex);

  // 2. A saved entry that differs from the default one is applied.
  auto found = table.entries.find(window.label());
  if (found != table.entries.end() && found->second != kDefaultPlacement) {
    const WindowPlacement saved = found->second;
    // 3. Frame and title bar.
    if (has(flags, kPlacementDecorations)) {
      if (auto done = window.set_decorations(saved.decorated); !done) return done;
    }
    // 4. The position, only when a monitor still holds a corner of the saved rectangle.
    if (has(flags, kPlacementPosition)) {
      auto monitors = window.monitors();
      if (!monitors) return std::unexpected(monitors.error());
      // 32-bit two's-complement sums that wrap on overflow.
      auto wrap_add = [](std::int32_t a, std::uint32_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + b);
      };
      const std::int32_t right = wrap_add(saved.x, saved.width);
      const std::int32_t bottom = wrap_add(saved.y, saved.height);
      const std::array<std::pair<std::int32_t, std::int32_t>, 4> corners = {
          {{saved.x, saved.y}, {right, saved.y}, {saved.x, bottom}, {right, bottom}}};
      const PhysicalPosition target = saved.maximized ? PhysicalPosition{saved.prev_x, saved.prev_y}
                                                      : PhysicalPosition{saved.x, saved.y};
      for (const Monitor& monitor : *monitors) {
        const std::int64_t left = monitor.position.x;
        const std::int64_t top = monitor.position.y;
        const std::int64_t end_x = left + static_cast<std::int64_t>(monitor.size.width);
        const std::int64_t end_y = top + static_cast<std::int64_t>(monitor.size.height);
        bool holds = false;
        for (auto [cx, cy] : corners) {
          if (left <= cx && cx < end_x && top <= cy && cy < end_y) holds = true;
        }
        if (!holds) continue;
        if (auto done = window.set_outer_position(target); !done) return done;
      }
    }
    // 5. The inner size.
    if (has(flags, kPlacementSize)) {
      if (auto done = window.set_inner_size(PhysicalSize{saved.width, saved.height}); !done) return done;
    }
    // 6. Maximized.
    if (has(flags, kPlacementMaximized) && saved.maximized) {
      if (auto done = window.maximize(); !done) return done;
    }
    // 7. Full screen.
    if (has(flags, kPlacementFullscreen)) {
      if (auto done = window.set_fullscreen(saved.fullscreen); !done) return done;
    }
    // 8. A saved visible window is shown and focused; a hidden one is not hidden.
    if (has(flags, kPlacementVisible) && saved.visible) {
      if (auto done = window.show(); !done) return done;
      if (auto done = window.focus(); !done) return done;
    }
    return {};
  }

  // 9. Capture the window's current state; nothing is stored when a query fails.
  WindowPlacement captured = kDefaultPlacement;
  if (has(flags, kPlacementSize)) {
    auto size = window.inner_size();
    if (!size) return std::unexpected(size.error());
    captured.width = size->width;
    captured.height = size->height;
  }
  if (has(flags, kPlacementPosition)) {
    auto position = window.outer_position();
    if (!position) return std::unexpected(position.error());
    captured.x = position->x;
    captured.y = position->y;
  }
  if (has(flags, kPlacementMaximized)) {
    auto maximized = window.is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    captured.maximized = *maximized;
  }
  if (has(flags, kPlacementVisible)) {
    auto visible = window.is_visible();
    if (!visible) return std::unexpected(visible.error());
    captured.visible = *visible;
  }
  if (has(flags, kPlacementDecorations)) {
    auto decorated = window.is_decorated();
    if (!decorated) return std::unexpected(decorated.error());
    captured.decorated = *decorated;
  }
  if (has(flags, kPlacementFullscreen)) {
    auto fullscreen = window.is_fullscreen();
    if (!fullscreen) return std::unexpected(fullscreen.error());
    captured.fullscreen = *fullscreen;
  }
  // 10. Stored under the label, replacing a default entry.
  table.entries.insert_or_assign(window.label(), captured);
  // 11. Shown and focused.
  if (has(flags, kPlacementVisible)) {
    if (auto done = window.show(); !done) return done;
    if (auto done = window.focus(); !done) return done;
  }
  return {};
}

void track_with(const std::shared_ptr<PlacementState>& state, const Window& window, std::uint32_t flags) {
  // 1. The saved placement; a failure is ignored.
  (void)restore_with(window, *state->table, *state->restoring, flags);

  // 2. Every tracked window has an entry.
  {
    std::lock_guard guard(state->table->mutex);
    state->table->entries.try_emplace(window.label(), kDefaultPlacement);
  }

  // 3. Follow the window's moves, resizes and close requests.
  auto table = state->table;
  auto restoring = state->restoring;
  // A restore that runs reports its own moves and resizes; they are not recorded.
  auto restore_running = [restoring] {
    if (!restoring->try_lock()) return true;
    restoring->unlock();
    return false;
  };
  auto query = [](const Result<bool>& answer) { return answer.value_or(false); };
  (void)window.on_event([table, restore_running, query, flags](const Window& tracked, const WindowEvent& event,
                                                              CloseRequest*) {
    switch (event.kind) {
      case WindowEvent::Kind::Resized: {
        if (!has(flags, kPlacementSize) || restore_running()) return;
        if (query(tracked.is_maximized()) || query(tracked.is_minimized())) return;
        std::lock_guard guard(table->mutex);
        auto found = table->entries.find(tracked.label());
        if (found == table->entries.end()) return;
        found->second.width = event.size.width;
        found->second.height = event.size.height;
        return;
      }
      case WindowEvent::Kind::Moved: {
        if (!has(flags, kPlacementPosition) || restore_running()) return;
        if (query(tracked.is_minimized())) return;
        std::lock_guard guard(table->mutex);
        auto found = table->entries.find(tracked.label());
        if (found == table->entries.end()) return;
        found->second.prev_x = found->second.x;
        found->second.prev_y = found->second.y;
        found->second.x = event.position.x;
        found->second.y = event.position.y;
        return;
      }
      case WindowEvent::Kind::CloseRequested: {
        std::lock_guard guard(table->mutex);
        auto found = table->entries.find(tracked.label());
        if (found != table->entries.end()) (void)refresh_window_placement(tracked, found->second, flags);
        return;
      }
      default:
        return;
    }
  });
}

}  // namespace

// ---- the file ----

std::string format_window_placements(const PlacementEntries& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [label, entry] : entries) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json_string(out, label);
    out += ": {\n";
    const std::array<std::string, 10> values = {
        std::to_string(entry.width),           std::to_string(entry.height),
        std::to_string(entry.x),               std::to_string(entry.y),
        std::to_string(entry.prev_x),          std::to_string(entry.prev_y),
        entry.maximized ? "true" : "false",    entry.visible ? "true" : "false",
        entry.decorated ? "true" : "false",    entry.fullscreen ? "true" : "false"};
    for (size_t i = 0; i < kKeys.size(); ++i) {
      out += "    \"";
      out += kKeys[i];
      out += "\": ";
      out += values[i];
      out += i + 1 < kKeys.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += "\n}";
  return out;
}

Result<PlacementEntries> parse_window_placements(std::string_view text) {
  // The parser takes a NUL byte for the end of its input and would accept the object followed
  // by a NUL and anything at all; JSON allows no NUL byte anywhere.
  if (text.find('\0') != std::string_view::npos) return fail("the placement file is damaged: a NUL byte");
  PlacementReader reader;
  bool parsed = false;
  try {
    const std::string readable = with_readable_numbers(text);
    parsed = nlohmann::json::sax_parse(readable.begin(), readable.end(), &reader);
  } catch (const std::exception& e) {
    return fail(std::string("the placement file could not be read: ") + e.what());
  }
  if (!parsed) {
    return fail("the placement file is damaged: " + (reader.error.empty() ? std::string("not JSON") : reader.error));
  }
  return std::move(reader.entries);
}

// ---- the service ----

std::shared_ptr<PlacementTable> load_window_placements(const App& app, std::string_view file_name) {
  auto table = std::make_shared<PlacementTable>();
  // 1 and 2. No folder or no file: an empty table. Anything at the name but a regular file of
  // a sensible size is not read and gives an empty table too, said once.
  auto folder = app.config_dir();
  if (!folder) return table;
  const std::filesystem::path path = *folder / std::string(file_name);
  SmallFileRead file = read_small_file(path, kPlacementFileLimit);
  if (file.outcome != SmallFileRead::Outcome::Read) {
    if (file.outcome != SmallFileRead::Outcome::Missing) {
      log_line("window-placement", "the saved placements are not used: " + path.string() + " " + file.problem);
    }
    return table;
  }
  // 3. Any error leaves the whole table empty.
  if (auto entries = parse_window_placements(file.bytes)) table->entries = std::move(*entries);
  return table;
}

void track_window_placement(const App& app, const Window& window, std::uint32_t flags) {
  auto* state = placement_state(app);
  if (!state) return;
  auto shared = std::make_shared<PlacementState>(*state);
  (void)on_ui_thread(app, [&]() -> Status {
    track_with(shared, window, flags);
    return {};
  });
}

Status restore_window_placement(const App& app, const Window& window, std::uint32_t flags) {
  auto* state = placement_state(app);
  if (!state) return fail("the window-placement service is not set up");
  auto table = state->table;
  auto restoring = state->restoring;
  return on_ui_thread(app, [&]() -> Status { return restore_with(window, *table, *restoring, flags); });
}

Status refresh_window_placement(const Window& window, WindowPlacement& entry, std::uint32_t flags) {
  const bool size = has(flags, kPlacementSize);
  const bool position = has(flags, kPlacementPosition);
  // 1. Is maximized.
  bool maximized = false;
  if (size || position || has(flags, kPlacementMaximized)) {
    auto answer = window.is_maximized();
    if (!answer) return std::unexpected(answer.error());
    maximized = *answer;
  }
  // 2. Is minimized.
  bool minimized = false;
  if (size || position) {
    auto answer = window.is_minimized();
    if (!answer) return std::unexpected(answer.error());
    minimized = *answer;
  }
  // 3. to 6. The four states.
  if (has(flags, kPlacementMaximized)) entry.maximized = maximized;
  if (has(flags, kPlacementFullscreen)) {
    auto answer = window.is_fullscreen();
    if (!answer) return std::unexpected(answer.error());
    entry.fullscreen = *answer;
  }
  if (has(flags, kPlacementDecorations)) {
    auto answer = window.is_decorated();
    if (!answer) return std::unexpected(answer.error());
    entry.decorated = *answer;
  }
  if (has(flags, kPlacementVisible)) {
    auto answer = window.is_visible();
    if (!answer) return std::unexpected(answer.error());
    entry.visible = *answer;
  }
  // 7. The size of a normal window; a zero width or height keeps the old size.
  if (size && !maximized && !minimized) {
    auto inner = window.inner_size();
    if (!inner) return std::unexpected(inner.error());
    if (inner->width != 0 && inner->height != 0) {
      entry.width = inner->width;
      entry.height = inner->height;
    }
  }
  // 8. The position of a normal window.
  if (position && !maximized && !minimized) {
    auto outer = window.outer_position();
    if (!outer) return std::unexpected(outer.error());
    entry.x = outer->x;
    entry.y = outer->y;
  }
  return {};
}

Status save_window_placements(const App& app, std::uint32_t flags) {
  auto* state = placement_state(app);
  if (!state) return fail("the window-placement service is not set up");
  auto table = state->table;
  std::string file_name = state->file_name;
  return on_ui_thread(app, [&]() -> Status {
    // 1. The folder.
    auto folder = app.config_dir();
    if (!folder) return std::unexpected(folder.error());
    // 2. The table stays locked through the refreshes, the serialisation and the write.
    std::lock_guard guard(table->mutex);
    // 3. The entries of open windows; the first failure writes nothing.
    for (auto& [label, entry] : table->entries) {
      auto window = app.get_window(label);
      if (!window || !window->is_open()) continue;
      if (auto done = refresh_window_placement(*window, entry, flags); !done) return done;
    }
    // 4. The folder with its parents.
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail("the configuration folder could not be created: " + ec.message());
    // 5 and 6. The whole table, replacing the file in one step: a write that breaks off leaves
    // the previous file as it was instead of a damaged one. A link at the name is kept and its
    // file replaced; a folder, a named pipe or a device there is left alone and nothing is
    // written.
    return replace_file(*folder / file_name, format_window_placements(table->entries));
  });
}

Service window_placement_service(std::uint32_t flags) {
  Service service;
  service.name = "window-placement";
  service.setup = [flags](const App& app) -> Status {
    PlacementState state;
    state.file_name = kPlacementFileName;
    state.flags = flags;
    state.table = load_window_placements(app, kPlacementFileName);
    app.manage<PlacementState>(state);
    auto shared = std::make_shared<PlacementState>(state);
    // Every window is restored and tracked as it is created.
    app.on_window_created([shared, flags](const Window& window) { track_with(shared, window, flags); });
    return {};
  };
  service.on_exit = [flags](const App& app) { (void)save_window_placements(app, flags); };
  return service;
}

}  // namespace murvane_desktop::services
