#include "updates/preference.h"

#include <nlohmann/json.hpp>

#include "core/file_read.h"
#include "core/file_write.h"
#include "core/json_text.h"
#include "core/log.h"
#include "platform/app.h"
#include "updates/state.h"

namespace murvane_desktop::updates {

std::optional<std::filesystem::path> preference_path(const App& app) {
  auto folder = app.config_dir();
  if (!folder) return std::nullopt;
  return *folder / kPreferenceFileName;
}

bool read_auto_update_preference(const App& app) {
  auto path = preference_path(app);
  if (!path) return true;
  // Only a regular file of a sensible size is read; anything else counts as no file, said
  // once per reading.
  SmallFileRead file = read_small_file(*path, kPreferenceFileLimit);
  if (file.outcome != SmallFileRead::Outcome::Read) {
    if (file.outcome != SmallFileRead::Outcome::Missing) {
      log_line("updates", "the preference is not read and counts as automatic: " + path->string() + " " + file.problem);
    }
    return true;
  }
  // One JSON value, nothing after it but white space; invalid UTF-8 is an error too. The
  // parser takes a NUL byte for the end of its input, so it would accept `{"automatic":false}`
  // followed by a NUL and anything at all; JSON allows no NUL byte anywhere, so refuse it here.
  if (file.bytes.find('\0') != std::string::npos) return true;
  // A member the reader does not know is ignored whatever its value, even a number the parser
  // cannot hold.
  nlohmann::json value = nlohmann::json::parse(with_readable_numbers(file.bytes), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return true;
  auto member = value.find("automatic");
  if (member == value.end() || !member->is_boolean()) return true;
  return member->get<bool>();
}

void save_auto_update_preference(const App& app, bool automatic) {
  auto path = preference_path(app);
  if (!path) return;
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  const std::string_view content = automatic ? "{\"automatic\":true}\n" : "{\"automatic\":false}\n";
  // Replaced whole, so a crash or a concurrent reader never meets half a file; through a link
  // at the name, the link kept. Anything else there but a regular file fails the write.
  if (auto written = replace_file(*path, content); !written) {
    log_line("updates", "could not save the preference: " + written.error().message);
  }
}

void defer_update_prompt(const App& app) { app.state<Updates>().lock()->prompt_deferred = true; }

void remember_declined_version(const App& app, const std::string& version) {
  app.state<Updates>().lock()->declined_version = version;
}

}  // namespace murvane_desktop::updates
