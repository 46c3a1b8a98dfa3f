// Window placement: restored when a window is created, followed while it moves and resizes,
// and saved to a file of the configuration folder when the event loop ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/app.h"

namespace murvane_desktop::services {

enum PlacementFlags : std::uint32_t {
  kPlacementSize = 1,
  kPlacementPosition = 2,
  kPlacementMaximized = 4,
  kPlacementVisible = 8,
  kPlacementDecorations = 16,
  kPlacementFullscreen = 32,
};
inline constexpr std::uint32_t kAllPlacementFlags = 63;

inline constexpr const char* kPlacementFileName = ".window-state.json";
// A file larger than this is not read: the program writes a few hundred bytes per window, so a
// mebibyte holds thousands of entries.
inline constexpr std::size_t kPlacementFileLimit = 1024 * 1024;

// One window's placement: inner size and outer position in physical pixels, screen
// coordinates. The field order is the key order of the file.
struct WindowPlacement {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // x before the latest recorded move
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// The entry of a window nothing is known of yet; restoring treats it as no saved placement.
inline constexpr WindowPlacement kDefaultPlacement{};

// Placements by window label (labels compared exactly).
using PlacementEntries = std::map<std::string, WindowPlacement, std::less<>>;

// The table shared by the restore, every tracked window's event handler and the save.
struct PlacementTable {
  std::mutex mutex;
  PlacementEntries entries;
};

// Held by a restore for its whole run; the tracking handler only tries it, so the moves and
// resizes a restore causes are not recorded. Unlike std::mutex it may be tried by the thread
// that holds it (a restore's own calls report their events on the user-interface thread).
class RestoringLock {
 public:
  void lock();
  [[nodiscard]] bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// What the placement service keeps for the life of the process.
struct PlacementState {
  std::string file_name;
  std::uint32_t flags = kAllPlacementFlags;
  std::shared_ptr<PlacementTable> table = std::make_shared<PlacementTable>();
  std::shared_ptr<RestoringLock> restoring = std::make_shared<RestoringLock>();
};

// ---- the file ----

// The file's text: pretty-printed JSON, two spaces per level, no line feed at the end; "{}"
// for an empty table.
[[nodiscard]] std::string format_window_placements(const PlacementEntries& entries);
// Reads the file's text. Each entry is an object with all ten keys (unknown keys ignored,
// none given twice) or an array of the ten values in key order; a label given twice keeps
// the later entry. Any error fails the whole text.
[[nodiscard]] Result<PlacementEntries> parse_window_placements(std::string_view text);

// ---- the service ----

// Reads `file_name` in the application's configuration folder; a missing folder or file or
// a damaged file gives an empty table. So does anything at the name but a regular file of at
// most kPlacementFileLimit bytes, with one log line.
[[nodiscard]] std::shared_ptr<PlacementTable> load_window_placements(const App& app, std::string_view file_name);

// Restores the window's saved placement (or records its current one) and follows its moves,
// resizes and close requests from now on.
void track_window_placement(const App& app, const Window& window, std::uint32_t flags);

// Applies the window's saved entry, or captures the window's current state when it has none.
// Gives the first failing window call's error.
[[nodiscard]] Status restore_window_placement(const App& app, const Window& window, std::uint32_t flags);

// Copies the window's current state into `entry`; the first failing query ends it (fields
// written before it keep their new values).
[[nodiscard]] Status refresh_window_placement(const Window& window, WindowPlacement& entry, std::uint32_t flags);

// Refreshes the entries of the open windows and replaces the file with the whole table (the
// file a link at its name ends in, the link kept). A failure writes nothing; the previous file
// stays whole, and anything at the name but a regular file or a link is left as it is.
[[nodiscard]] Status save_window_placements(const App& app, std::uint32_t flags);

// The service: loads the table at set-up, tracks every window as it is created, and saves
// the table on the exit notice.
[[nodiscard]] Service window_placement_service(std::uint32_t flags);

}  // namespace murvane_desktop::services
