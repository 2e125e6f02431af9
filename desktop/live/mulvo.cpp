/*
 * Carries the front end's method calls to a multiplexer and keeps the endpoints of remote machines
 * by id. A call passes the allow-list and the parameter guard before `client()` is asked for a
 * connection; a closing method is then judged by the ledger against a fresh snapshot. Successful
 * calls update the ledger, which later closes are judged by. `Mulvo::endpoint` reuses an endpoint
 * while its catalogue entry fits and otherwise revokes it, after which its `client()` refuses.
 * Ledger, catalogue and endpoint map have separate mutexes, and the ledger's is not held during a
 * request.
 */
#include "desktop/live/mulvo.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "core/jsonio.h"
#include "core/machine/profiles.h"
#include "core/mulvo/discovery.h"
#include "core/machine/transport.h"
#include "desktop/terminal/server.h"

namespace live {

using jsonio::Json;

namespace {

// The count has to match the list: one name more does not compile, one less leaves an empty entry
// that an empty method name would match.
constexpr std::array<std::string_view, 34> ALLOWED_METHODS = {
    "ping", "session.snapshot", "workspace.create", "workspace.rename", "workspace.move",
    "workspace.move_block", "workspace.focus", "workspace.close", "tab.create", "tab.rename", "tab.move",
    "tab.focus", "tab.close", "pane.split", "pane.resize", "pane.zoom", "pane.move", "pane.rename",
    "pane.swap", "pane.read_passive", "pane.copy_motion", "pane.copy_search", "pane.focus", "pane.get",
    "pane.selection.read", "pane.process_info", "pane.close", "layout.set_split_ratio", "agent.start",
    "agent.explain", "worktree.list", "worktree.create", "worktree.open", "worktree.remove"};

// The target parameter of the closing methods.
std::optional<std::string_view> close_target(std::string_view method) {
  if (method == "pane.close") return "pane_id";
  if (method == "tab.close") return "tab_id";
  if (method == "workspace.close") return "workspace_id";
  // A worktree is removed through its workspace, so the ledger is asked about a workspace id here
  // too.
  if (method == "worktree.remove") return "workspace_id";
  // No target means `call` skips the snapshot and the ledger check, so a new closing method needs
  // its line above.
  return std::nullopt;
}

}  // namespace

bool allowed_method(std::string_view method) {
  return std::find(ALLOWED_METHODS.begin(), ALLOWED_METHODS.end(), method) != ALLOWED_METHODS.end();
}

std::string api_error(const mulvo::Error& error) {
  switch (error.kind()) {
    case mulvo::Error::Kind::timeout: return "timeout: Mulvo did not answer; not resent";
    case mulvo::Error::Kind::closed: return "closed: the connection dropped; the call may have applied, not resent";
    case mulvo::Error::Kind::api: return error.text() + ": " + error.detail();
    default: return error.message();
  }
}

app::Failure api_failure(const mulvo::Error& error) {
  switch (error.kind()) {
    case mulvo::Error::Kind::timeout: return app::Failure(api_error(error), "timeout");
    case mulvo::Error::Kind::closed: return app::Failure(api_error(error), "closed");
    case mulvo::Error::Kind::api: return app::Failure(api_error(error), error.text());
    // The other kinds have no code word of their own here; the failure is built from the error
    // itself.
    default: return app::Failure(error);
  }
}

bool close_witness_matches(const mulvo::model::Snapshot& snapshot, std::string_view kind, std::string_view id,
                           std::string_view terminal_id) {
  // Without a terminal id there is nothing to compare, so the answer is no rather than a match on
  // the target's id alone.
  if (terminal_id.empty() || snapshot.panes.empty()) return false;
  // One pane must meet both conditions. If terminal x sits in tab t1, asking for t2 with x is
  // false, even when t2 exists and has other panes.
  auto any_pane = [&](auto member) {
    return std::any_of(snapshot.panes.begin(), snapshot.panes.end(),
                       [&](const auto& p) { return p.*member == id && p.terminal_id == terminal_id; });
  };
  if (kind == "pane") return any_pane(&mulvo::model::Pane::pane_id);
  if (kind == "tab")
    return any_pane(&mulvo::model::Pane::tab_id) &&
           std::any_of(snapshot.tabs.begin(), snapshot.tabs.end(), [&](const auto& t) { return t.tab_id == id; });
  if (kind == "workspace")
    return any_pane(&mulvo::model::Pane::workspace_id) &&
           std::any_of(snapshot.workspaces.begin(), snapshot.workspaces.end(),
                       [&](const auto& w) { return w.workspace_id == id; });
  return false;
}

std::expected<mulvo::api::Client, app::Failure> Endpoint::client() {
  // The acquire pairs with the release store in `revoke`.
  if (revoked.load(std::memory_order_acquire)) return app::fail("machine endpoint revoked", fault::Kind::unreachable);
  // A session that cannot be used comes from the setting that names it.
  if (!session_) return app::fail(session_.error(), fault::Kind::invalid_input);
  // The server has to be up before the transport is asked for a client; a remote machine skips
  // this step.
  if (transport_.is_local())
    if (auto up = terminal::server::ensure_server(*session_); !up) return std::unexpected(up.error());
  auto client = transport_.client(*session_);
  if (!client) {
    // Drops the note that the local server answered lately, since it may be out of date after this
    // failure; does nothing for a remote machine.
    forget_local();
    return std::unexpected(client.error());
  }
  return std::move(*client);
}

std::expected<Json, app::Failure> Endpoint::call(const std::string& method, const Json& params) {
  // The checks that need no connection come first, because `client()` may start a server; a
  // refused method therefore has no such effect.
  if (!allowed_method(method))
    return app::fail("method " + jsonio::string_literal(method) + " is not allowed from the GUI", fault::Kind::refused);
  if (!params.is_object()) return app::fail("params must be an object", fault::Kind::invalid_input);
  if (auto ok = mulvo::guard::check_params(method, params); !ok) return std::unexpected(ok.error());
  auto c = client();
  if (!c) return std::unexpected(c.error());
  // Closing methods take this branch and return from it; the rest go on to the plain request
  // below.
  if (auto key = close_target(method)) {
    auto it = params.find(std::string(*key));
    if (it == params.end() || !it->is_string())
      return app::fail(method + " needs " + std::string(*key), fault::Kind::invalid_input);
    std::string target = *it;
    auto snapshot = c->snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    // An id that is missing from the snapshot fails here as well, as does a workspace whose
    // worktree is not a linked one.
    if (method == "worktree.remove" &&
        std::none_of(snapshot->workspaces.begin(), snapshot->workspaces.end(), [&](const auto& w) {
          return w.workspace_id == target && w.worktree && w.worktree->is_linked_worktree;
        }))
      return app::fail("worktree removal needs a linked worktree workspace", fault::Kind::invalid_input);
    {
      // The lock covers the decision only and is released before the request, so a slow answer
      // does not block the stream, which prunes the same ledger.
      std::lock_guard lock(ledger_mutex);
      if (!ledger) return app::fail("no Mulvo session", fault::Kind::unreachable);
      if (!ledger->allows(target, *snapshot))
        return app::fail("not_created_here: " + target + " wasn't opened in Quillmore; close it in Mulvo",
                         "not_created_here");
    }
    auto result = c->request(method, params);
    if (!result) return std::unexpected(api_failure(result.error()));
    // A worktree kept for the files git ignores there is still this application's to remove.
    const auto removed = result->find("removed");
    // Only an explicit false keeps the ledger entry, so the removal can be tried again. An answer
    // without the field counts as done and the target is forgotten.
    if (removed != result->end() && *removed == false) return std::move(*result);
    std::lock_guard lock(ledger_mutex);
    if (ledger) ledger->forget(target);
    return std::move(*result);
  }
  auto result = c->request(method, params);
  if (!result) return std::unexpected(api_failure(result.error()));
  std::lock_guard lock(ledger_mutex);
  if (!ledger) return app::fail("no Mulvo session", fault::Kind::unreachable);
  ledger->record(method, params, *result);
  return std::move(*result);
}

std::expected<void, app::Failure> Endpoint::close(const std::string& kind, const std::string& id,
                                                  const std::string& terminal_id) {
  std::string method, key;
  if (kind == "pane") method = "pane.close", key = "pane_id";
  else if (kind == "tab") method = "tab.close", key = "tab_id";
  else if (kind == "workspace") method = "workspace.close", key = "workspace_id";
  else return app::fail("invalid close kind", fault::Kind::invalid_input);
  // Has to come before the comparison below, which reads the session's name.
  if (!session_) return app::fail(session_.error(), fault::Kind::invalid_input);
  Json params = {{key, id}};
  // Other sessions go through `call` and its ledger check; `terminal_id` plays no part there.
  if (*session_ != "quillmore") {
    auto r = call(method, params);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto snapshot = c->snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  // The snapshot is taken just before the request, so a tab whose terminal has since moved to
  // another tab gives a conflict instead of closing what is there now.
  if (!close_witness_matches(*snapshot, kind, id, terminal_id))
    return app::fail("close target changed; refresh and try again", fault::Kind::conflict);
  auto result = c->request(method, params);
  if (!result) return std::unexpected(api_failure(result.error()));
  std::lock_guard lock(ledger_mutex);
  if (ledger) ledger->forget(id);
  return {};
}

std::shared_ptr<Endpoint> Endpoint::make(machine::Transport transport,
                                         std::expected<std::string, std::string> session,
                                         std::optional<std::string> machine) {
  auto e = std::make_shared<Endpoint>();
  e->transport_ = std::move(transport);
  e->session_ = std::move(session);
  e->machine_ = std::move(machine);
  // Machine "m1" with session "dev" loads the ledger "m1@dev", this computer's "dev" loads "dev",
  // so equal session names on two machines stay apart.
  if (e->session_) e->ledger = mulvo::guard::Ledger::load(e->machine_ ? *e->machine_ + "@" + *e->session_ : *e->session_);
  return e;
}

namespace {

// Ends an endpoint for good: its clients are refused and its stream stops.
void revoke(Endpoint& e) {
  // The flag is set before the stream is closed. `hold_stream` checks it under the closer's lock,
  // so a stream being set up meanwhile either sees the flag or is closed by `end_stream`.
  e.revoked.store(true, std::memory_order_release);
  e.generation.fetch_add(1);
  e.end_stream();
}

}  // namespace

std::expected<std::shared_ptr<Endpoint>, fault::Error> Mulvo::endpoint(const std::optional<std::string>& id) {
  if (!id) return local_;
  if (!valid_machine_id(*id))
    return fault::fail(fault::Kind::invalid_input, "invalid machine id " + jsonio::string_literal(*id));
  // A local copy lets `entry` point into it after the lock is released, even if another thread
  // resets the cache.
  std::optional<std::vector<machine::Machine>> catalog;
  {
    std::lock_guard lock(catalog_mutex_);
    catalog = catalog_;
  }
  if (!catalog) {
    auto listed = machine::profiles::list();
    if (!listed) return std::unexpected(listed.error().fault());
    catalog = std::move(*listed);
    std::lock_guard lock(catalog_mutex_);
    catalog_ = catalog;
  }
  const machine::Machine* entry = nullptr;
  for (const auto& m : *catalog)
    if (m.id == *id) {
      entry = &m;
      break;
    }
  // Held to the end, so two callers asking for the same new machine get one endpoint, not two.
  std::lock_guard lock(endpoints_mutex_);
  // A catalogue machine is always reached over SSH, even when its target names this computer.
  std::optional<machine::Transport> transport;
  if (entry) transport = machine::Transport::ssh(entry->target);
  bool usable = entry && entry->enabled && mulvo::validate_session(entry->session).has_value();
  if (auto it = endpoints_.find(*id); it != endpoints_.end()) {
    const auto& e = it->second;
    // `usable` implies an entry, so `transport` has a value when it is read here. A changed target
    // or session falls through to the revocation.
    if (usable && e->transport() == *transport && e->session() && *e->session() == entry->session) return e;
    revoke(*e);
    endpoints_.erase(it);
  }
  // The refusals come after the revocation, so a machine that vanished or was disabled loses its
  // old endpoint even though the caller gets an error.
  if (!entry) return fault::fail(fault::Kind::not_found, "unknown machine " + *id);
  if (!entry->enabled) return fault::fail(fault::Kind::refused, "machine " + entry->label + " is disabled");
  if (auto ok = mulvo::validate_session(entry->session); !ok)
    return fault::fail(fault::Kind::invalid_input, ok.error().message());
  auto e = Endpoint::make(std::move(*transport), entry->session, *id);
  endpoints_.emplace(*id, e);
  return e;
}

void Mulvo::invalidate_catalog() {
  {
    std::lock_guard lock(catalog_mutex_);
    catalog_.reset();
  }
  machine::profiles::forget_list();
}

bool Mulvo::catalog_cached() const {
  std::lock_guard lock(catalog_mutex_);
  return catalog_.has_value();
}

void Mulvo::forget(const std::string& id) {
  std::shared_ptr<Endpoint> gone;
  {
    std::lock_guard lock(endpoints_mutex_);
    if (auto it = endpoints_.find(id); it != endpoints_.end()) {
      // Moved out of the map so that the revocation below runs without the map's lock while the
      // endpoint stays alive.
      gone = std::move(it->second);
      endpoints_.erase(it);
    }
  }
  if (gone) revoke(*gone);
  invalidate_catalog();
}

bool valid_machine_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    // The cast matters: `isalnum` is undefined for negative values, which bytes above 127 become
    // where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

}  // namespace live
