// The open GUI terminals: each attached to one multiplexer pane through an attach child and a
// control channel. Closing a terminal hands it to a release thread that asks the child to let go,
// kills it if it will not, and then ends what is left of its process group; the release queue
// lists the terminals still being released so that the exit can kill their children too.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fault.h"
#include "core/fsutil/fd.h"
#include "core/machine/transport.h"
#include "core/process/child.h"
#include "desktop/terminal/cmd.h"
#include "desktop/terminal/events.h"

namespace terminal {

// Which pane a terminal drives: the machine (none: this computer), the session and the pane.
struct ControlTarget {
  std::optional<std::string> machine;
  std::string session;
  std::string pane;
};

// The attach child, shared by the terminal, its release thread and the exit.
struct AttachChild {
  std::mutex mutex;
  std::optional<process::Child> child;  // reaped when `child->status()` is set
};

// What waits to be written for a terminal: a control line, or keys for the terminal the attach
// child handed over (the rest of a write that it did not take at once).
struct Queued {
  std::string bytes;
  bool types = false;                // a control line that types into the pane
  std::shared_ptr<fsutil::Fd> keys;  // where the keys go; none for a control line
};

// The socket pair end over which JSON command lines go to the attach child, and what waits to be
// written, in the order the messages came: a keystroke never overtakes a paste that came before it
// and waits for a thread to write it.
//
// A local attach child in control may hand over the terminal its tmux client reads (the
// multiplexer's mulvo/protocol.h): keystrokes are then written there straight away, a process
// hop shorter, while the child still types what it pastes. The child tells back how many lines
// it has handled; a keystroke goes straight only while nothing waits and every line that types
// has been handled, so that it never overtakes one of them.
struct ControlChannel {
  std::mutex mutex;  // held by whoever writes on `fd`
  fsutil::Fd fd;

  std::mutex order_mutex;  // guards the members below
  std::condition_variable order_changed;
  std::deque<Queued> queued;
  std::uint64_t lines_queued = 0, lines_done = 0;  // counted since the channel opened
  bool writing = false;                            // a `Terms::flush` is writing the queue
  std::optional<std::string> failed;               // the write that failed; nothing is written after it

  bool hears_child = false;          // the child may write back on `fd`
  std::shared_ptr<fsutil::Fd> keys;  // the terminal the child handed over
  std::size_t typed_most = 0;        // the longest text it types as keys
  fsutil::Fd arriving;               // a descriptor come with a line not read whole yet
  std::string heard;                 // the start of a line from the child
  // Control lines written whole, those the child has said it handled, and the number of the last
  // one that types.
  std::uint64_t lines_sent = 0, lines_handled = 0, last_typing = 0;
};

struct Terminal {
  ControlTarget target;
  std::shared_ptr<AttachChild> child;
  std::shared_ptr<ControlChannel> control;
  // Shared with the relay of the terminal's frames; unlimited once the terminal leaves the table.
  std::shared_ptr<events::Backlog> backlog;
};

class Terms {
 public:
  Terms() = default;
  // A relay that ends after the table changes nothing in it.
  ~Terms();
  Terms(const Terms&) = delete;
  Terms& operator=(const Terms&) = delete;

  // Starts an attach child on `target` of `session` ("observe", "takeover", anything else
  // control), relays its frames to `channel`, and returns the new terminal's id. Waits up to 3 s
  // for an earlier release of the same transport, session and target: a target outside the
  // rule is invalid_input, a release that does not end busy, as is a relay thread that cannot
  // start, a child that cannot start not_installed, the multiplexer's command its own kind.
  // The first frame that `channel` refuses closes the terminal, as `close` does: its page has gone.
  std::expected<std::uint32_t, fault::Error> open(const machine::Transport& transport, const std::string& session,
                                                  const std::string& target, std::uint16_t cols, std::uint16_t rows,
                                                  const std::string& mode, events::Channel channel);

  // Writes the message's control lines (several for a long input, typed whole and in order)
  // after every line of the terminal's earlier messages; a failed write closes the terminal.
  // "no such terminal" (not_found) for an id not open; a resize outside the limits writes nothing
  // (invalid_input); a write that fails is unreachable. `send_now` and then, when it gives none,
  // `flush`.
  std::expected<void, fault::Error> send(std::uint32_t id, const cmd::TermCmd& message);

  // Takes the message in its turn without waiting, on the thread where the messages arrive in
  // the page's order. A short line with nothing queued before it is written at once when the
  // channel takes it (keys, to the terminal the child handed over when they may go there), and
  // then the outcome is what `send` gives; otherwise its lines (or the keys that terminal did not
  // take) join the terminal's queue and none is given: `flush` writes them. Errors as `send`.
  std::optional<std::expected<void, fault::Error>> send_now(std::uint32_t id, const cmd::TermCmd& message);

  // Writes the terminal's queued lines, in order, and returns once every line queued before the
  // call has been written: on a thread that may wait (within 500 ms a line). Whichever caller
  // finds nobody writing writes for all; the others wait. A failed write closes the terminal and
  // drops the lines after it; every waiting caller gets its error. "no such terminal" for an id
  // not open.
  std::expected<void, fault::Error> flush(std::uint32_t id);

  // The page has parsed `total` bytes of the terminal's output since it opened; an id not open
  // changes nothing.
  void parsed(std::uint32_t id, std::uint64_t total);

  // Adds an open terminal under a new id.
  std::uint32_t add(Terminal terminal);
  bool contains(std::uint32_t id) const;
  std::size_t size() const;
  std::size_t releasing() const;

  // Takes the terminal out of the table and starts its release; writes
  // "tamberly: term {id} closed ({n} live)" to standard error. An id not open changes nothing.
  void close(std::uint32_t id);

  // The main page loaded anew: every terminal leaves the table and is released.
  void release_all();

  // The exit: every terminal leaves the table without a release message, and the attach child
  // of every open terminal and of every terminal still being released gets SIGKILL, with the
  // process group it leads (its tmux clients), unless it has been reaped already. The terminals
  // themselves live on in the multiplexer.
  void kill_all();

  void register_release(const Terminal& terminal);
  // Starts the release thread of a terminal taken out of the table.
  void spawn_release(Terminal terminal);

  // How long a release waits for the child before it kills it (2 s; shorter in tests).
  std::chrono::milliseconds release_wait{2000};

 private:
  // The control channel of terminal `id` for `message`: "no such terminal" for an id not open,
  // the limits' error for a resize outside them.
  std::expected<std::shared_ptr<ControlChannel>, fault::Error> control_for(std::uint32_t id,
                                                                           const cmd::TermCmd& message) const;
  std::expected<std::shared_ptr<ControlChannel>, fault::Error> control_for(std::uint32_t id) const;

  struct Release {
    ControlTarget target;
    std::shared_ptr<AttachChild> child;
  };
  mutable std::mutex table_mutex_;
  std::map<std::uint32_t, Terminal> table_;
  std::uint32_t next_id_ = 0;
  struct Queue {
    std::mutex mutex;
    std::vector<Release> entries;
  };
  // Shared with the release threads, which may outlive the table.
  std::shared_ptr<Queue> releases_ = std::make_shared<Queue>();
  // How a relay reaches the table to close its terminal: the relay may outlive the table, which
  // clears `terms` as it goes.
  struct Anchor {
    Terms* terms;
    std::mutex mutex;
  };
  std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>(this);
};

// The application's multiplexer session: `TAMBERLY_SESSION`, else "quillmore"; or the error text.
std::expected<std::string, std::string> session();

// A pane target: 1 to 128 ASCII letters, digits, "-", ".", ":" and "_", not starting with "-".
bool valid_target(std::string_view target);

// This computer's multiplexer command for `session`, without arguments: not_installed when no
// multiplexer is found, invalid_input for a session name outside the rule.
std::expected<process::Command, fault::Error> mulvo(const std::string& session);

// How long one multiplexer command line may run.
inline constexpr std::chrono::milliseconds API_DEADLINE{60000};

// Runs the multiplexer with `args` (2 to 5 words) to its end and gives its reply's "result".
// A multiplexer that cannot be started is not_installed, one still running at `deadline`
// timeout (it is killed), one that fails without a reply tool_failed, an output that is not a
// reply invalid_reply. A refusal of its server is unreachable when the server could not be
// reached, the kind its code names (not_found, unsupported), else tool_failed.
std::expected<jsonio::Json, fault::Error> api(const std::string& session, const std::vector<std::string>& args,
                                              std::chrono::milliseconds deadline = API_DEADLINE);

}  // namespace terminal
