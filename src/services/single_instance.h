// One running instance per session: a second launch hands its working directory and
// arguments over to the first and ends. The names, the message and the lock are in
// single_instance_handoff.h; this is the framework service around them, and the running
// instance's side: the endpoint, its listener and the handler on the user-interface thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "services/single_instance_handoff.h"

namespace murvane_desktop::services {

using SecondInstanceHandler = std::function<void(const App& app, const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& working_directory)>;

// What the running instance holds until its exit notice: the lock and the endpoint with its
// listener thread. Empty for a launch that could not become the running instance.
class SingleInstance {
 public:
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether this launch holds the lock and listens.
  [[nodiscard]] bool is_running_instance() const;
  // Stops listening, removes the endpoint and releases the lock.
  void release();

  struct Inner;

 private:
  friend std::shared_ptr<SingleInstance> hand_off_to_running_instance(const App& app, SecondInstanceHandler handler);
  std::unique_ptr<Inner> inner_;
};

// Makes this launch the running instance, or hands its message to the running one and ends
// the process with exit code 0. When the lock is taken but nobody listens (that instance is
// still starting or already ending), or there is no runtime folder, the launch goes on as a
// full instance without an endpoint of its own. A claim adopted beforehand (the launcher's)
// is used instead of trying the lock again.
[[nodiscard]] std::shared_ptr<SingleInstance> hand_off_to_running_instance(const App& app,
                                                                           SecondInstanceHandler handler);

// Hands the service the claim that this process's launcher made before the program was
// loaded: the lock it holds (or why it holds none). The next set-up of the service for the
// same identifier takes it over instead of trying the lock again.
void adopt_launch_claim(LaunchClaim claim);

[[nodiscard]] Service single_instance_service(SecondInstanceHandler on_second_instance);

}  // namespace murvane_desktop::services
