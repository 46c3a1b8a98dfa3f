#include "updates/preference.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "core/file_write.h"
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
  std::ifstream file(*path, std::ios::binary);
  if (!file) return true;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return true;
  // One JSON value, nothing after it but white space; invalid UTF-8 is an error too. The
  // parser takes a NUL byte for the end of its input, so it would accept `{"automatic":false}`
  // followed by a NUL and anything at all; JSON allows no NUL byte anywhere, so refuse it here.
  if (bytes.find('\0') != std::string::npos) return true;
  nlohmann::json value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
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
  // Replaced whole, so a crash or a concurrent reader never meets half a file.
  if (auto written = replace_file(*path, content); !written) {
    log_line("updates", "could not save the preference: " + written.error().message);
  }
}

void defer_update_prompt(const App& app) { app.state<Updates>().lock()->prompt_deferred = true; }

void remember_declined_version(const App& app, const std::string& version) {
  app.state<Updates>().lock()->declined_version = version;
}

}  // namespace murvane_desktop::updates
