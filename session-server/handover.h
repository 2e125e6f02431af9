// Restart hand-over of an unmanaged server run by a service manager: the state file
// "sessions.json" that names every handed-over session by its resume token, and the service
// manager's descriptor store, which keeps the sessions' pipes while no server runs.
//
// The old server writes the file and stores the pipes under "<token>.<short name>"; the next
// server process gets them back as its inherited descriptors with their names and takes the
// sessions over (`read_sessions` checks the file as hostile input before anything is adopted).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/fsutil/fd.h"
#include "session-proto/proto.h"

namespace session_server::handover {

inline constexpr std::string_view STATE_FILE = "sessions.json";

// One session in "sessions.json".
struct SessionRecord {
  std::int32_t pgid = 0;  // 0: made without the actor (the command had ended)
  std::optional<std::int32_t> exit_code;
  std::uint64_t trimmed = 0;
  std::vector<proto::ChannelMessage> buffer;
  std::uint64_t stdin_applied = 0;
  bool forward_agent = false;
  std::optional<std::chrono::system_clock::time_point> completed_at;
  bool operator==(const SessionRecord&) const = default;
};

using Records = std::vector<std::pair<std::string, SessionRecord>>;

// The compact JSON object of token -> record. Fails for a completion time before 1970.
std::expected<std::string, std::string> write_sessions(const Records& records);

// Parses and checks "sessions.json" text: a JSON object of at most `max_sessions` members whose
// names are resume tokens (64 lowercase hexadecimal digits) and whose records are consistent
// (output numbered on from `trimmed`, only Stdout, Stderr and Exit in the buffer, Exit last and
// matching the exit code, at most `max_bytes` of payload per session). Unknown keys are skipped;
// a repeated key, a wrong type or trailing data is an error. The error says what is wrong and,
// when it is one session's, which.
std::expected<Records, std::string> read_sessions(std::string_view text, std::size_t max_sessions,
                                                  std::uint64_t max_bytes);

// The file as this user left it: a regular file (not a link) owned by the effective user and
// writable by nobody else, of at most `limit` bytes.
std::expected<std::string, std::string> load_state_file(const std::filesystem::path& path, std::size_t limit);

// Sends "FDSTORE=1" and "FDNAME=<name>" with `fd` attached to the notification socket at
// `socket` ("@" starts an abstract name). One datagram per descriptor.
std::expected<void, std::error_code> store_fd(const std::string& socket, const std::string& name, int fd);
// Sends "FDSTOREREMOVE=1" and "FDNAME=<name>": the store lets go of its copies under that name.
std::expected<void, std::error_code> remove_stored(const std::string& socket, const std::string& name);

// The descriptors the service manager passed to this process (LISTEN_FDS from 3 on, meant for
// this process by LISTEN_PID, named by LISTEN_FDNAMES), made close-on-exec; the three variables
// are removed from the environment so that no child sees them. Empty when none were passed.
std::vector<std::pair<std::string, fsutil::Fd>> take_passed_fds();

}  // namespace session_server::handover
