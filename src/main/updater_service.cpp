/*
 * Builds the updater service. Its set-up reads the "updater" plugin settings from the application
 * context and builds the updater with the package version, the package name and the process
 * arguments. It then registers the updater as an application state.
 */
#include "main/updater_service.h"

#include "config/app_context.h"
#include "updater/updater.h"

namespace murvane_desktop {

Service updater_service(std::vector<std::string> arguments) {
  Service service;
  service.name = "updater";
  service.setup = [arguments = std::move(arguments)](const App& app) -> Status {
    const auto& context = app.context<std::shared_ptr<const config::AppContext>>();
    auto settings = context->config.plugins.find("updater");
    // Missing settings make set-up fail with this message.
    if (settings == context->config.plugins.end()) return fail("the updater has no settings");
    updater::UpdaterOptions options;
    options.process_args = arguments;
    // The updater is one of the application's states: it holds the application weakly.
    options.launch = [weak = WeakApp(app)](const updater::InstallerLaunch& launch) -> Status {
      auto alive = weak.lock();
      if (!alive) return fail("the application has ended");
      return alive->shell_execute(ShellLaunch{launch.program, launch.command_line, launch.verb});
    };
    auto built = updater::build_updater(settings->second, context->package_info.version,
                                        context->package_info.name, std::move(options));
    if (!built) return std::unexpected(built.error());
    // Registered only after a successful build, so a failed build leaves no updater state.
    app.manage<updater::Updater>(std::move(*built));
    return {};
  };
  return service;
}

}  // namespace murvane_desktop
