// The live multiplexer endpoints of the machines the front end works with: this computer's
// endpoint, the remote ones by machine id and the cached machine catalogue.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "core/fault.h"
#include "core/machine/catalogue.h"
#include "core/machine/transport.h"
#include "core/jsonio_fwd.h"
#include "core/mulvo/api.h"
#include "core/mulvo/guard.h"

namespace live {

class Endpoint {
 public:
  // For a session, loads the close-guard ledger named after it (after "<machine>@<session>" for
  // another machine); for an error text, stores it for the endpoint's operations to report and
  // has no ledger. Opens no connection and never fails.
  static std::shared_ptr<Endpoint> make(machine::Transport transport,
                                        std::expected<std::string, std::string> session,
                                        std::optional<std::string> machine);
  const machine::Transport& transport() const { return transport_; }
  const std::expected<std::string, std::string>& session() const { return session_; }
  const std::optional<std::string>& machine() const { return machine_; }
  // A client of this endpoint's multiplexer: "machine endpoint revoked" once revoked; for this
  // computer the session's server is started first when it does not answer; for a paired
  // machine every request runs its own SSH relay.
  // The multiplexer's own failures keep their kind, as do those of starting this computer's
  // server; a session that cannot be used is invalid_input, a revoked endpoint unreachable.
  std::expected<mulvo::api::Client, app::Failure> client();

  // One method of the front end's allow-list, with the close guard for the closing methods and
  // the ledger's record of what the call created.
  // A failure's code is the one `api_failure` gives, "not_created_here" for a close the ledger
  // refuses, refused for a method outside the list, invalid_input for parameters the guard does
  // not take, the client's failure when none can be had and unreachable for a session with no
  // ledger.
  std::expected<jsonio::Json, app::Failure> call(const std::string& method, const jsonio::Json& params);

  // Closes a pane, tab or workspace ("pane", "tab", "workspace"): in the session "quillmore"
  // only while it still holds `terminal_id`, elsewhere when the ledger allows.
  // A target that no longer holds `terminal_id` is a conflict.
  std::expected<void, app::Failure> close(const std::string& kind, const std::string& id,
                                          const std::string& terminal_id);

  // Follows the multiplexer live on this thread: "connecting", then a "snapshot" after every
  // subscription and the events in between, "reconnecting"/"mismatch" before every wait. Ends
  // when a later subscription takes over, the endpoint is revoked or a send fails.
  void attach(std::function<bool(std::string)> send);

  // Ends the event stream that feeds the front end, if any.
  void end_stream();
  // For this computer, forgets that its server answered lately.
  void forget_local();

  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> revoked{false};
  std::atomic<bool> patch_probed{false};

  // The close-guard ledger and the lock its users take; none for an endpoint with a session error.
  std::mutex ledger_mutex;
  std::optional<mulvo::guard::Ledger> ledger;

 private:
  // How following one subscription ended: with an error, with a send that failed, or with
  // neither, for a restart (the panes changed, or a later subscription took over).
  struct Followed {
    std::optional<mulvo::Error> failure;
    std::optional<std::string> failure_text;
    bool send_failed = false;
    static Followed failed(mulvo::Error error) { return {std::move(error), std::nullopt, false}; }
    static Followed failed(std::string text) { return {std::nullopt, std::move(text), false}; }
    static Followed unsent() { return {std::nullopt, std::nullopt, true}; }
  };
  // The stages of `attach` (stream.cpp): one subscription from the connection to its end; the
  // stream's closer taken over from the one before it (false when a later subscription took
  // over); the events relayed until one asks for a restart.
  Followed follow(const std::function<bool(std::string)>& send, const std::function<bool()>& current, bool ping_first);
  bool hold_stream(const mulvo::api::Events& events, const std::function<bool()>& current);
  Followed relay_events(mulvo::api::Events& events, const std::function<bool(std::string)>& send,
                        const std::function<bool()>& current);

  machine::Transport transport_ = machine::Transport::local();
  std::expected<std::string, std::string> session_;
  std::optional<std::string> machine_;
  std::mutex closer_mutex_;
  std::optional<mulvo::api::Closer> closer_;
};

// 1 to 64 bytes of ASCII letters, digits, "-" and "_", not starting with "-".
bool valid_machine_id(std::string_view id);

// The methods the front end may call.
bool allowed_method(std::string_view method);

// The user text of a failed method call: "<code>: <detail>" for the multiplexer's own refusals
// (its code word first), "timeout: …" and "closed: …" for a call that got no answer.
std::string api_error(const mulvo::Error& error);

// The failure of a method call as the page gets it: `api_error`'s text, with the multiplexer's own
// code word for its refusals ("unsupported", "not_found", …), "timeout" and "closed" for a call
// that got no answer, and the error's kind (`mulvo::Error::code`) for the rest.
app::Failure api_failure(const mulvo::Error& error);

// Does the snapshot still show `terminal_id` in the pane, tab or workspace `id`?
bool close_witness_matches(const mulvo::model::Snapshot& snapshot, std::string_view kind, std::string_view id,
                           std::string_view terminal_id);

class Mulvo {
 public:
  explicit Mulvo(std::shared_ptr<Endpoint> local) : local_(std::move(local)) {}
  const std::shared_ptr<Endpoint>& local() const { return local_; }

  // The endpoint of a machine: this computer's without an id; else the paired machine's from the
  // catalogue (read once and cached until invalidated), reused while its catalogue entry keeps
  // its target and session and revoked when the entry changed, went away or was disabled.
  // Its failures are of the kind `invalid_input` (the id, the session name), `not_found` (no such
  // machine) or `refused` (disabled), or the failure of reading the catalogue as it is.
  std::expected<std::shared_ptr<Endpoint>, fault::Error> endpoint(const std::optional<std::string>& id);

  // Drops the cached machine catalogue and the process-wide machine-profile list.
  void invalidate_catalog();
  bool catalog_cached() const;
  // Removes a machine's endpoint, revokes it and ends its stream, then drops the cached
  // catalogue; an unknown id only drops the catalogue.
  void forget(const std::string& id);

 private:
  std::shared_ptr<Endpoint> local_;
  std::mutex endpoints_mutex_;
  std::map<std::string, std::shared_ptr<Endpoint>> endpoints_;
  mutable std::mutex catalog_mutex_;
  std::optional<std::vector<machine::Machine>> catalog_;
};

}  // namespace live
