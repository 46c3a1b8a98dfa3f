// Plays a launch of the program in a process of its own, on the simulated desktop:
//   second_launch program <runtime folder> [arguments...]  the whole program
//   second_launch service <runtime folder> [arguments...]  only the single-instance service
// A mode may name the login session after a colon ("service:2"); the simulated desktop's
// own session otherwise.
// Ends with exit code 0 when it handed over to a running instance, with kRanOnItsOwn when
// it started as a full instance (and then ended by itself), 2 on a usage error.
#include <memory>
#include <string>
#include <thread>

#include "core/process_end.h"
#include "main/app_main.h"
#include "platform/app.h"
#include "platform/headless/desktop.h"
#include "services/single_instance.h"
#include "support.h"
#include "updater/http.h"

namespace {

constexpr int kRanOnItsOwn = 3;

}  // namespace

int main(int argc, char** argv) {
  using namespace murvane_desktop;
  if (argc < 3) return 2;
  updater::init_http_client();
  murvane_desktop::testing::TempDir dir;
  auto options = headless::Desktop::Options::under(dir.path());
  options.runtime_dir = argv[2];
  std::string mode = argv[1];
  if (auto colon = mode.find(':'); colon != std::string::npos) {
    options.session = mode.substr(colon + 1);
    mode.resize(colon);
  }
  auto desktop = std::make_shared<headless::Desktop>(options);

  if (mode == "program") {
    int code = -1;
    std::thread loop([&] { code = run_program(desktop); });
    if (desktop->wait_until_running()) desktop->request_exit(kRanOnItsOwn);
    loop.join();
    // As the program does: the update thread still runs, so no exit handler may run.
    end_process(code);
  }
  if (mode == "service") {
    Builder builder(desktop);
    builder.register_service(services::single_instance_service({}));
    FrameworkContext context;
    context.identifier = murvane_desktop::testing::kTestIdentifier;
    auto app = build_app(std::move(builder), std::move(context));
    if (!app) return 4;
    std::thread loop([&] { (void)run_event_loop(*app); });
    if (desktop->wait_until_running()) desktop->request_exit(0);
    loop.join();
    return kRanOnItsOwn;
  }
  return 2;
}
