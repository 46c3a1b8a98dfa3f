// The part of the single-instance service that a launch needs before anything else exists:
// the names, the hand-off message, the lock and the send to the running instance. It needs
// no application, no desktop and no toolkit, so the launcher can run it before it loads the
// rest of the program (and ends there when it hands over).
//
// On Linux the user's runtime folder holds one folder per session, "<identifier>.<session>"
// (the session being the login session's identifier, or the display when there is none),
// and that folder the two objects, named from the application identifier:
// "<identifier>-sim", a file the running instance keeps locked (flock), and
// "<identifier>-siw", the Unix stream socket it listens on (mode 0600; connections from
// another user are refused on both sides). A second launch that finds the lock taken
// connects, sends the hand-off message framed like the Windows data-copy message (data tag,
// length, bytes), waits until the running instance's handler has returned, and ends with
// exit code 0.
//
// The runtime folder is used only when it is the user's own: owned by the effective user, and
// others may not write to it (its group may). Any other folder (a shared one such as /tmp,
// another user's) makes the launch run on its own. The session's folder inside is judged by
// its own descriptor: the user's own with no access for anybody else (0700), made anew when
// it is not; its lock (flock) keeps the user's launches from looking at the names at the same
// time, and nobody else can open it to hold that lock. Inside it, whatever stands at one of
// the names and is not the user's own lock file or socket is replaced.
//
// A running instance that is busy (its window's thread has not yet handled the launches
// before) leaves further launches waiting in the endpoint's queue; they are handed over in
// their turn.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace murvane_desktop::services {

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

// The most payload bytes a hand-off may carry: the most a launch can be given for its
// arguments on Linux whatever its stack limit (6 MiB), plus a working folder of PATH_MAX
// bytes, the "|" and the NUL; the same in every process. A longer frame is refused unread.
[[nodiscard]] std::size_t hand_off_payload_limit();

// The folder of `session` inside the runtime folder: "<identifier>.<session>", with each byte
// that is not a letter, digit or one of "._:+=,@-" written as "%XX". A name that would be
// longer than 200 bytes keeps the beginning of the session and ends in "~" and 16 hex digits
// of a hash of the whole session, the same in every launch. None for an empty session (or an
// identifier too long for any name).
[[nodiscard]] std::optional<std::string> session_folder_name(std::string_view identifier, std::string_view session);

// How a hand-off ended.
enum class HandOffResult {
  Acknowledged,  // the running instance's handler has returned
  NoAnswer,      // nobody listens there, or the running instance went away without answering
  ForeignPeer,   // the process at the endpoint belongs to another user: nothing was sent
  TooLong,       // the message is longer than a launch can carry: nothing was sent
  Unreachable,   // the endpoint's address cannot be formed
  NotTaken,      // the running instance closed the connection before it had read the message
};

// Sends `message` to the endpoint at `endpoint` and waits for the acknowledgement that the
// running instance's handler has returned. False when nobody listens there or the running
// instance went away without answering.
[[nodiscard]] bool send_to_running_instance(const std::filesystem::path& endpoint,
                                            const SingleInstanceMessage& message);
// The same for the endpoint `name` in the folder open at `folder_fd`, with the reason.
[[nodiscard]] HandOffResult hand_off_at(int folder_fd, const std::string& name, const SingleInstanceMessage& message);

// What a launch holds once it has tried to become the running instance.
struct LaunchClaim {
  enum class Kind {
    // This launch holds the lock: it becomes the running instance and opens the endpoint.
    RunningInstance,
    // The running instance has taken this launch's message: the launch ends with exit code 0.
    HandedOver,
    // No usable runtime folder or session, the lock cannot be had, the endpoint belongs to
    // another user, or the lock is taken but nobody answers (that instance is still
    // starting or already ending): a full instance without an endpoint.
    OnItsOwn,
  };
  Kind kind = Kind::OnItsOwn;
  std::string identifier;
  std::filesystem::path folder;  // the session's folder (empty when there is none)
  // Why single instance cannot be kept for this launch (said on standard error); empty when
  // it can, and when the lock is taken but nobody answers.
  std::string problem;
  // For RunningInstance: the locked file, and the endpoint listening from the moment the lock
  // was taken (-1 when it could not be opened), with the file it was bound to. A launch that
  // connects before anybody accepts waits in the queue until the running instance answers.
  int lock_fd = -1;
  int endpoint_fd = -1;
  dev_t endpoint_device = 0;
  ino_t endpoint_inode = 0;
};

// In the folder of `session` inside `runtime` (both created for the owner alone when
// missing), takes the lock "<identifier>-sim" and listens on "<identifier>-siw" at once, or,
// when another instance holds the lock, sends this launch's message there (again, a few times
// with a pause, while the running instance drops it unread). Says on standard error when
// single instance cannot be kept.
[[nodiscard]] LaunchClaim claim_or_hand_off(std::string_view identifier,
                                            const std::optional<std::filesystem::path>& runtime,
                                            std::string_view session);

// Gives up what a claim holds: the endpoint goes (its file too, while it is still this one's),
// then the lock.
void abandon_launch_claim(LaunchClaim& claim);

// ---- the wire, shared with the running instance's side ----

// The frame on the socket: the data tag and the payload's length (both 32-bit,
// little-endian), then the payload.
inline constexpr std::size_t kFrameHeaderBytes = 8;
[[nodiscard]] std::string frame_copy_data(const CopyDataMessage& message);
// The tag and the length from a frame's first kFrameHeaderBytes bytes (no data yet).
[[nodiscard]] CopyDataMessage decode_frame_header(const unsigned char* header);
inline constexpr unsigned char kAcknowledged = 1;

// The socket address of the entry `name` in the folder open at `folder_fd`: the folder's
// path, or its descriptor's path under /proc/self/fd when that one is too long for a socket
// address; none when neither serves.
[[nodiscard]] std::optional<sockaddr_un> endpoint_address(int folder_fd, const std::string& name);
// Writes all of `data` to the socket; false when the peer went away.
[[nodiscard]] bool send_all(int fd, const char* data, std::size_t size);

}  // namespace murvane_desktop::services
