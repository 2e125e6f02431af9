// The session server: the workspace model over the private tmux server, the socket and its
// methods, and the event subscriptions. See protocol.h for the wire.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/fsutil/fd.h"
#include "mulvo/tmux.h"

namespace mulvo::program::server {

// How many event lines may wait for one subscriber. A subscriber that falls further behind is
// dropped (its connection closed); the others and every caller go on without waiting for it.
inline constexpr std::size_t QUEUE_LINES = 1024;

struct Options {
  std::filesystem::path state;  // the session's state folder, which holds "model.json"
  tmux::Tmux tmux;              // the session's private tmux server
  std::size_t queue_lines = QUEUE_LINES;
  // The session's socket, given to every new pane as MULVO_SOCKET for the agents' hooks; none
  // when empty.
  std::filesystem::path socket = {};
};

// One session's model and subscribers. Every member may be called from any thread. The process
// must ignore SIGPIPE (the program does): a peer that has gone is a failed write.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads "model.json" and reconciles it with tmux: panes whose tmux pane is gone are dropped, and
  // so are the workspaces left empty; each window of the session's tmux that no pane shows becomes
  // a workspace of its own; and the result is saved. When tmux cannot tell (it fails or does not
  // answer within its deadline while its server is there) the model is kept as saved. A file that
  // cannot be read is kept as "model.json.unreadable" and the model starts empty.
  void load();

  // Serves one accepted connection to its end: one request and its reply, or a subscription until
  // either side ends it. Nothing it meets on the connection makes it throw.
  void serve(fsutil::Fd conn);

  // One look at the panes: those whose tmux pane has gone are removed ("pane.exited"), and the
  // agents in the others are detected.
  void poll_panes();

  // Ends the process with status 0 once no method is changing the model, so that whatever a
  // change did in tmux is in "model.json" too.
  [[noreturn]] void end();

 private:
  class Session;
  std::unique_ptr<Session> session_;
};

// Runs the server of `session` until killed; returns an exit status on a start failure (the
// reason on standard error).
int run(const std::optional<std::string>& session);

}  // namespace mulvo::program::server
