// The failure every core area hands to its callers when the caller may branch on it: the sentence
// the user reads, unchanged from where it arose, and a kind. Each kind has one snake_case code that
// never changes; the desktop application puts it beside the sentence in its replies, and the
// command-line program in its JSON errors, so a screen or a script decides on the code and never
// on the wording.
#pragma once
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace fault {

enum class Kind {
  other,             // "error": nothing more specific is known
  invalid_input,     // the request itself is wrong: a path, a name, a message, a size
  not_found,         // the thing named (a machine, a device, a secret, a request) does not exist
  folder_missing,    // the project folder does not exist on this computer
  not_a_repository,  // the folder is outside any git repository
  refused,           // a check refused the operation before anything changed
  not_done,          // the operation ran, but left some of what was asked as it was
  tool_failed,       // the outside program (git, ssh, a script) ran and reported a failure
  not_installed,     // a program the operation needs cannot be found or started
  timeout,           // no answer in time
  unreachable,       // the other machine or the multiplexer cannot be reached
  invalid_reply,     // an answer that cannot be read
  storage_failed,    // a file Quillmore keeps or saves cannot be created, read, locked or written
  busy,              // other work holds what this needs (a lock, every place of a queue, the
                     // threads or the memory the system had to give)
  conflict,          // what the request relied on changed meanwhile
  unsupported,       // this desktop lacks what the operation needs (a tray, an idle counter)
  // The secrets broker's own kinds, which are also the status words of its replies.
  forbidden,              // this window may not ask for it
  storage_unavailable,    // secret storage cannot be used
  storage_mismatch,       // a secret's record and its keyring item disagree
  ui_unavailable,         // the Secrets screen is not ready to take requests
  signing_required,       // the running program lacks the signature that secret storage needs
  permission_required,    // the secret does not allow this operation
  operation_unavailable,  // the operation does not exist for the secret's provider
  upstream_unavailable,   // the provider's service cannot be reached
  upstream_rejected,      // the provider's service refused the secret
  upstream_invalid,       // the provider's service answered something unreadable
};

// The kind's code: "error" for `other`, else the kind's own name.
std::string_view code(Kind kind);
// The kind of a code, for failures that arrive as codes (another program's replies); `other`
// for a code that names no kind.
Kind from_code(std::string_view code);

class Error {
 public:
  explicit Error(std::string message, Kind kind = Kind::other) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  std::string_view code() const { return fault::code(kind_); }

  // The same failure under a longer sentence: `prefix` followed by this message.
  Error wrapped(std::string_view prefix) const { return Error(std::string(prefix) + message_, kind_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Kind kind_ = Kind::other;
};

// A failed result of `kind` with `message`.
inline std::unexpected<Error> fail(Kind kind, std::string message) {
  return std::unexpected(Error(std::move(message), kind));
}

// A failed result whose sentence is its code: the secrets broker's status words, which its
// replies and the Secrets screen carry as they are.
inline std::unexpected<Error> fail(Kind kind) { return fail(kind, std::string(code(kind))); }

std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace fault
