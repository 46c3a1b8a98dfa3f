// One running instance per session: a second launch hands its working directory and
// arguments over to the first and ends.
//
// On Linux the session's runtime folder holds the two objects, named from the application
// identifier: "<identifier>-sim", a file the running instance keeps locked (flock), and
// "<identifier>-siw", the Unix stream socket it listens on (mode 0600; connections from
// another user are refused). A second launch that finds the lock taken connects, sends the
// hand-off message framed like the Windows data-copy message (data tag, length, bytes),
// waits until the running instance's handler has returned, and ends with exit code 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "platform/app.h"

namespace murvane_desktop::services {

using SecondInstanceHandler = std::function<void(const App& app, const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& working_directory)>;

// The names derived from the application identifier.
struct SingleInstanceNames {
  std::string mutex;         // "<identifier>-sim": the lock
  std::string window_class;  // "<identifier>-sic"
  std::string window_title;  // "<identifier>-siw": the running instance's endpoint
};
[[nodiscard]] SingleInstanceNames single_instance_names(std::string_view identifier);

// The hand-off payload: the working directory, "|", the arguments (program path first)
// joined with "|", and one NUL byte; UTF-8, no escaping.
struct SingleInstanceMessage {
  std::string working_directory;
  std::vector<std::string> arguments;
  friend bool operator==(const SingleInstanceMessage&, const SingleInstanceMessage&) = default;
};
[[nodiscard]] std::string encode_single_instance_message(const SingleInstanceMessage& message);
// Reads the text up to its first NUL (all of it when there is none), replaces each invalid
// UTF-8 sequence with U+FFFD and splits at every "|": the working directory, then the
// arguments (possibly none).
[[nodiscard]] SingleInstanceMessage decode_single_instance_message(std::string_view bytes);

// The data tag of the hand-off.
inline constexpr std::uint32_t kSingleInstanceDataTag = 1542;

// The Windows data-copy form (the fields of COPYDATASTRUCT).
struct CopyDataMessage {
  std::uintptr_t tag = 0;  // dwData
  std::uint32_t size = 0;  // cbData: the payload's length in bytes, the NUL included
  std::string data;        // lpData
};
[[nodiscard]] CopyDataMessage encode_copy_data(const SingleInstanceMessage& message);
// None for another data tag (acknowledged and ignored). The length field is not used.
[[nodiscard]] std::optional<SingleInstanceMessage> decode_copy_data(const CopyDataMessage& message);

// Text with each invalid UTF-8 sequence replaced by U+FFFD.
using murvane_desktop::utf8_lossy;

// This launch's own message: the working directory (empty when it cannot be found or is not
// valid UTF-8) and the process's arguments.
[[nodiscard]] SingleInstanceMessage current_launch_message();

// Sends `message` to the endpoint at `endpoint` and waits for the acknowledgement that the
// running instance's handler has returned. False when nobody listens there or the running
// instance went away without answering.
[[nodiscard]] bool send_to_running_instance(const std::filesystem::path& endpoint,
                                            const SingleInstanceMessage& message);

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
// full instance without an endpoint of its own.
[[nodiscard]] std::shared_ptr<SingleInstance> hand_off_to_running_instance(const App& app,
                                                                           SecondInstanceHandler handler);

[[nodiscard]] Service single_instance_service(SecondInstanceHandler on_second_instance);

}  // namespace murvane_desktop::services
