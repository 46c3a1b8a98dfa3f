#include "main/app_main.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "assets/serve.h"
#include "config/app_context.h"
#include "core/log.h"
#include "core/process_end.h"
#include "main/main_window.h"
#include "main/navigation.h"
#include "main/setup.h"
#include "main/updater_service.h"
#include "main/states.h"
#include "main/web_content.h"
#include "platform/app.h"
#include "services/single_instance.h"
#include "services/window_placement.h"
#include "updates/state.h"
#include "url/url.h"

namespace murvane_desktop {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  EmbeddedAssets assets;
  std::optional<config::AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  job->context.emplace(config::build_app_context(job->assets));
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack and waits for it.
config::AppContext build_context_on_own_thread(EmbeddedAssets assets) {
  ContextJob job{assets, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the application context was not built");
  return std::move(*job.context);
}

// The process's arguments, kept for a relaunch; no code of the program interprets them.
std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  while (std::getline(cmdline, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

void on_second_instance(const App& app, const std::vector<std::string>& /*arguments*/,
                        const std::filesystem::path& /*working_directory*/) {
  show_main_window(app);
}

// The URL-opening and dialog services need nothing from the program at start.
Service url_opening_service() { return Service{"url-opening", nullptr, nullptr}; }
Service dialog_service() { return Service{"dialog", nullptr, nullptr}; }

}  // namespace

int run_program(std::shared_ptr<Backend> backend, std::function<void(const App&)> on_built) {
  // 1 and 2. The application origin and the hosts shown inside the window.
  std::string origin = app_origin();
  std::vector<std::string> hosts = allowed_hosts(origin, backend->local_asset_origin());

  // 3 to 6. Services, states and the set-up step.
  Builder builder(std::move(backend));
  builder.register_service(services::single_instance_service(on_second_instance));
  builder.register_service(services::window_placement_service(services::kAllPlacementFlags));
  builder.register_service(url_opening_service());
  builder.register_service(dialog_service());
  builder.register_service(updater_service(process_arguments()));
  builder.manage<updates::Updates>();
  builder.manage<Quitting>();
  builder.manage<ZoomLevel>();
  builder.manage<PendingSignIn>();
  builder.manage<ContentRestarts>();
  builder.setup([origin = std::move(origin), hosts = std::move(hosts)](const App& app) {
    return setup_app(app, origin, hosts);
  });

  // 7. The context, on a thread of its own.
  auto context = std::make_shared<const config::AppContext>(build_context_on_own_thread(embedded_assets()));

  // 8. Build the application: the services are set up in registration order.
  FrameworkContext framework;
  framework.identifier = context->config.identifier;
  framework.assets = [context](std::string_view path) -> std::optional<AssetResponse> {
    auto served = serve_embedded_asset(context->assets, path, context->config.content_security_policy);
    if (!served) return std::nullopt;
    return AssetResponse{std::move(served->body), std::string(served->mime_type),
                         std::move(served->content_security_policy)};
  };
  const config::WindowIcon& icon = context->default_window_icon;
  framework.default_window_icon = ImageRef{icon.rgba, icon.width, icon.height};
  framework.data = context;
  auto app = build_app(std::move(builder), std::move(framework));
  if (!app) fatal("Murvane failed to start: " + app.error().message);

  if (on_built) on_built(*app);

  // 9. The event loop.
  return run_event_loop(*app);
}

void app_main(std::shared_ptr<Backend> backend) { end_process(run_program(std::move(backend))); }

}  // namespace murvane_desktop
