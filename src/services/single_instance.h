// One running instance per session: a second launch hands over to the first and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace murvane_desktop::services {

using SecondInstanceHandler = std::function<void(const App& app, const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& working_directory)>;

[[nodiscard]] Service single_instance_service(SecondInstanceHandler on_second_instance);

}  // namespace murvane_desktop::services
