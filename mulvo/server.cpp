#include "mulvo/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "core/codec.h"
#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/lock.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "core/mulvo/api.h"
#include "core/mulvo/model.h"
#include "core/mulvo/model_json.h"
#include "mulvo/detect.h"
#include "mulvo/outbox.h"
#include "mulvo/protocol.h"
#include "mulvo/request_json.h"
#include "mulvo/tmux.h"
#include "mulvo/worktrees.h"
#include "core/text.h"

namespace mulvo::program::server {

namespace fs = std::filesystem;
using jsonio::Json;

namespace {

constexpr std::string_view TMUX_SESSION = "mulvo";
// The most bytes pane.send_keys gives one send-keys command, as hex words.
constexpr size_t KEYS_PER_COMMAND = 512;
constexpr size_t MAX_REQUEST = 1024 * 1024;

struct PaneRec {
  std::string id, terminal_id, workspace_id, tab_id, window, tmux_pane;
  std::optional<std::string> label;
  // The agent seen in the pane and its state; kept in memory only (found again after a restart).
  std::optional<std::string> agent;
  std::string agent_status;
  detect::Tracker tracker;
  // The agent's own word on its state, from its hook: (agent, state), until the pane runs
  // another program.
  std::optional<std::pair<std::string, std::string>> reported;
};

mulvo::model::AgentStatus status_of(std::string_view word) {
  using mulvo::model::AgentStatus;
  if (word == "idle") return AgentStatus::Idle;
  if (word == "working") return AgentStatus::Working;
  if (word == "blocked") return AgentStatus::Blocked;
  if (word == "done") return AgentStatus::Done;
  return AgentStatus::Unknown;
}

// The lowest count above every number a saved model's text has given out: its "next" and the
// numbers of the ids it names ("ws-7", "pane-12"). Read from the bytes, not the parsed model, so
// that a file cut short or of another shape still keeps new ids clear of ones clients may hold.
uint64_t count_beyond(std::string_view text) {
  constexpr uint64_t LARGEST = uint64_t{1} << 53;  // beyond it a count is not a plain JSON number
  uint64_t beyond = 1;
  auto number_at = [&](std::size_t at) {
    uint64_t n = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && n < LARGEST; ++at, ++digits)
      n = n * 10 + static_cast<uint64_t>(text[at] - '0');
    return digits && n < LARGEST ? std::optional<uint64_t>(n) : std::nullopt;
  };
  for (std::string_view prefix : {"\"ws-", "\"tab-", "\"pane-", "\"term-"})
    for (auto at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1))
      if (auto n = number_at(at + prefix.size())) beyond = std::max(beyond, *n + 1);
  constexpr std::string_view NEXT = "\"next\"";
  for (auto at = text.find(NEXT); at != std::string_view::npos; at = text.find(NEXT, at + 1)) {
    auto value = text.find_first_not_of(" \t\r\n:\"", at + NEXT.size());
    if (value == std::string_view::npos) break;
    if (auto n = number_at(value)) beyond = std::max(beyond, *n);
  }
  return beyond;
}

struct WorkspaceRec {
  std::string id, tab_id, label;
  uint64_t number = 0;
  // The git checkout the workspace works in; its panes start in that folder.
  std::optional<mulvo::model::Worktree> worktree;
};

// The window option in which each window keeps the records of its pane and workspace, so that
// a model that is lost or cannot be read leaves tmux able to say what its windows were. It holds
// the records' JSON in hexadecimal: tmux shows it byte for byte in a format.
constexpr std::string_view RECORD_OPTION = "@mulvo_record";

// The records a window keeps in RECORD_OPTION, as their JSON text.
std::string window_record(const WorkspaceRec& w, const PaneRec& p) {
  Json workspace = {{"id", w.id}, {"tab_id", w.tab_id}, {"label", w.label}, {"number", w.number}};
  if (w.worktree) workspace["worktree"] = mulvo::model::to_json(*w.worktree);
  Json pane = {{"id", p.id}, {"terminal_id", p.terminal_id}};
  if (p.label) pane["label"] = *p.label;
  return jsonio::compact(Json{{"workspace", workspace}, {"pane", pane}});
}

// The records a window's RECORD_OPTION holds; none for a window without one or with one that
// cannot be read.
std::optional<std::pair<WorkspaceRec, PaneRec>> read_window_record(std::string_view text) {
  auto json = jsonio::parse(text);
  if (!json || !json->is_object()) return std::nullopt;
  try {
    const Json& w = json->at("workspace");
    const Json& p = json->at("pane");
    WorkspaceRec workspace{w.at("id").get<std::string>(), w.at("tab_id").get<std::string>(),
                           w.at("label").get<std::string>(), w.at("number").get<uint64_t>(), std::nullopt};
    if (auto tree = w.find("worktree"); tree != w.end())
      if (auto read = mulvo::model::read<mulvo::model::Worktree>(*tree)) workspace.worktree = std::move(*read);
    PaneRec pane;
    pane.id = p.at("id").get<std::string>();
    pane.terminal_id = p.at("terminal_id").get<std::string>();
    if (auto label = p.find("label"); label != p.end()) pane.label = label->get<std::string>();
    if (workspace.id.empty() || workspace.tab_id.empty() || pane.id.empty() || pane.terminal_id.empty())
      return std::nullopt;
    pane.workspace_id = workspace.id;
    pane.tab_id = workspace.tab_id;
    return std::pair{std::move(workspace), std::move(pane)};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

using request::Failure;

template <typename T>
using Outcome = std::expected<T, Failure>;

Failure bad(std::string message) { return {"invalid_request", std::move(message)}; }

}  // namespace

class Server::Session {
 public:
  explicit Session(Options options)
      : state_(std::move(options.state)),
        socket_(std::move(options.socket)),
        tmux_(std::move(options.tmux)),
        queue_lines_(options.queue_lines) {}

  void load();
  // Takes the saved model's records; false, with nothing taken, for one of another shape.
  bool read_model(const Json& json);
  // Every window of our tmux session that no pane of the model shows becomes a workspace of its
  // own, so that nothing the session runs is out of sight: a window made by a creation that was
  // cut short, or one whose model was lost.
  void adopt_windows();
  void reload_manifests();
  // Carries out one method by the method table; "method_not_found" for one it does not list.
  Outcome<Json> call(const request::Call& call);
  void serve(fsutil::Fd conn);
  void poll_panes();
  [[noreturn]] void end() {
    mu_.lock();
    std::_Exit(0);
  }

 private:
  // One method of the socket: the member that carries it out with its params' shape, and whether
  // it runs under mu_ or takes the lock itself.
  enum class Lock { held, own };
  struct Method {
    request::Method method;
    Lock lock;
    Outcome<Json> (Session::*run)(const request::Params&);
  };
  static const Method methods[];

  // The member `run` with the params shape it takes from the call.
  template <class P>
  static P shape_of(Outcome<Json> (Session::*)(const P&));
  template <auto run>
  Outcome<Json> with(const request::Params& params) {
    return (this->*run)(std::get<decltype(shape_of(run))>(params));
  }

  // The methods, each under mu_.
  Outcome<Json> ping(const request::None&);
  Outcome<Json> session_snapshot(const request::None&);
  Outcome<Json> reload_agent_manifests(const request::None&);
  Outcome<Json> pane_list(const request::None&);
  Outcome<Json> workspace_create(const request::WorkspaceCreate& params);
  Outcome<Json> workspace_rename(const request::WorkspaceRename& params);
  Outcome<Json> workspace_focus(const request::WorkspaceTarget& params);
  Outcome<Json> workspace_close(const request::WorkspaceTarget& params);
  Outcome<Json> tab_close(const request::TabTarget& params);
  Outcome<Json> pane_split(const request::PaneTarget& params);
  Outcome<Json> pane_read_passive(const request::ReadPassive& params);
  Outcome<Json> pane_get(const request::PaneTarget& params);
  Outcome<Json> pane_close(const request::PaneTarget& params);
  Outcome<Json> pane_focus(const request::PaneTarget& params);
  Outcome<Json> pane_process_info(const request::PaneTarget& params);
  Outcome<Json> pane_rename(const request::PaneRename& params);
  Outcome<Json> pane_send_keys(const request::SendKeys& params);
  Outcome<Json> pane_report_agent_status(const request::AgentReport& params);
  // The worktree methods: git runs without the model's lock, which they take only to read or
  // change the model before and after.
  Outcome<Json> worktree_list(const request::WorktreeList& params);
  Outcome<Json> worktree_create(const request::WorktreeCreate& params);
  Outcome<Json> worktree_open(const request::WorktreeOpen& params);
  Outcome<Json> worktree_remove(const request::WorktreeRemove& params);

  // One subscriber: what it follows, and its lines on their way out.
  struct Subscriber {
    Subscriber(int fd, const request::Subscribe& params, std::size_t bound);
    std::set<std::string> types;
    std::set<std::pair<std::string, std::string>> pane_types;  // (type, pane id)
    Outbox outbox;
  };

  void subscribe(fsutil::Fd conn, const Json& id, const request::Subscribe& params);

  // Everything below runs under mu_.
  // Writes "model.json", which the attach children read their panes from; the reason when it
  // cannot be written.
  Outcome<void> save();
  // The method's result once the model is saved; the save's failure otherwise.
  Outcome<Json> saved(Json result);
  // Sets `field` to `value` and saves; a save that fails puts the old value back, so that the
  // session shows what its file keeps.
  template <typename T, typename V>
  Outcome<void> set_saved(T& field, V value) {
    const size_t was = reply_size();
    T before = std::exchange(field, std::move(value));
    auto ok = fits(was);
    if (ok) ok = save();
    if (!ok) field = std::move(before);
    return ok;
  }
  // The length of the session's snapshot reply line as it now stands, with room for a long request
  // id and for an agent found later in each pane.
  size_t reply_size();
  // Whether a client can still read that line after a change: it is at most api::MAX_LINE, or no
  // longer than the `was` of before the change (a session made larger elsewhere may shrink).
  Outcome<void> fits(size_t was = 0);
  // fits(), then save() when it does.
  Outcome<void> fits_and_save() {
    auto ok = fits();
    if (ok) ok = save();
    return ok;
  }
  // Takes back a pane that new_pane made, whose creation failed afterwards: its window goes.
  void drop_new_pane(const PaneRec& p);
  std::string next_id(std::string_view prefix) { return std::string(prefix) + std::to_string(next_++); }
  // A workspace with new ids and the next number, not yet in the model.
  WorkspaceRec new_workspace_rec();
  // A pane of `w` with new ids, showing tmux's `window` and `tmux_pane`, not yet in the model.
  PaneRec new_pane_rec(const WorkspaceRec& w, std::string window, std::string tmux_pane);
  // Writes the records of `p` and its workspace `w` into the pane's window (RECORD_OPTION). A
  // window that cannot take them only keeps older ones: the model's file is what counts.
  void record_window(const WorkspaceRec& w, const PaneRec& p);
  // A new pane of `w`: a window of our tmux session, or the session itself when it is not there.
  Outcome<PaneRec> new_pane(const WorkspaceRec& w, bool session_there);
  // Whether our tmux session is there. When it is not (its server may have ended since the last
  // look at the panes), the model's panes have gone with it: they are removed at once, before a
  // new server gives their tmux ids to new panes.
  bool session_runs();
  // Removes the panes whose tmux pane is not among the `live` ones ("pane.exited").
  void drop_gone(const std::map<std::string, long>& live);
  // A new workspace with its root pane: {"workspace","tab","root_pane"}.
  Outcome<Json> create_workspace(std::string label, bool focus, std::optional<mulvo::model::Worktree> worktree);
  // The open workspace working in `checkout_path`; none when there is none.
  WorkspaceRec* workspace_in(std::string_view checkout_path);
  // The live tmux panes of our session with their process ids: none when tmux runs no server,
  // nullopt when it cannot tell.
  std::optional<std::map<std::string, long>> live_tmux_panes();
  void detect_agents(const std::map<std::string, long>& live);
  Outcome<PaneRec*> pane(const std::string& id);
  WorkspaceRec* workspace(const std::string& id);
  // The workspace `id`; "not_found" when there is none.
  Outcome<WorkspaceRec*> found_workspace(const std::string& id);
  void remove_pane(const std::string& id, bool exited);
  // Ends the pane's window: done when tmux has killed it or it had gone already; otherwise tmux's
  // error, and the pane may still run.
  Outcome<void> kill_window(const PaneRec& p);
  // Ends the workspace's windows and forgets the panes that went, and the workspace once none is
  // left; the error of a window that tmux could not end, whose pane is kept. The id is a copy: a
  // caller's may be the workspace's own, which the workspace's removal moves the next one over.
  Outcome<void> close_workspace(std::string id);
  Json pane_json(const PaneRec& p);
  Json workspace_json(const WorkspaceRec& w);
  Json tab_json(const WorkspaceRec& w);
  mulvo::model::Snapshot snapshot();
  // Queues the event for its subscribers; never waits for one.
  void emit(const std::string& event, Json data);

  std::mutex mu_;
  fs::path state_;
  fs::path socket_;
  tmux::Tmux tmux_;
  uint64_t next_ = 1;
  std::optional<std::string> focused_workspace_;
  std::map<std::string, std::string> focused_pane_;  // workspace id -> pane id
  std::vector<WorkspaceRec> workspaces_;
  std::vector<PaneRec> panes_;

  std::mutex manifests_mu_;
  std::vector<detect::Manifest> manifests_;

  // Taken under mu_ (by emit), never the other way round. A subscriber is listed from its start
  // until its connection ends or it is dropped; its socket stays open while it is listed.
  const std::size_t queue_lines_;
  std::mutex subs_mu_;
  std::map<int, Subscriber*> subs_;
};

bool Server::Session::read_model(const Json& json) {
  if (!json.is_object()) return false;
  // The members' accessors throw on a member of another type: such a file is unreadable too.
  try {
    next_ = json.value("next", uint64_t{1});
    for (const auto& w : json.value("workspaces", Json::array())) {
      WorkspaceRec r{w.value("id", ""), w.value("tab_id", ""), w.value("label", ""),
                     w.value("number", uint64_t{0}), std::nullopt};
      if (auto tree = w.find("worktree"); tree != w.end())
        if (auto read = mulvo::model::read<mulvo::model::Worktree>(*tree)) r.worktree = std::move(*read);
      workspaces_.push_back(std::move(r));
    }
    for (const auto& p : json.value("panes", Json::array())) {
      PaneRec r;
      r.id = p.value("id", "");
      r.terminal_id = p.value("terminal_id", "");
      r.workspace_id = p.value("workspace_id", "");
      r.tab_id = p.value("tab_id", "");
      r.window = p.value("window", "");
      r.tmux_pane = p.value("tmux_pane", "");
      if (p.contains("label") && p["label"].is_string()) r.label = p["label"].get<std::string>();
      panes_.push_back(std::move(r));
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    next_ = 1;
    workspaces_.clear();
    panes_.clear();
    return false;
  }
}

void Server::Session::load() {
  std::lock_guard lock(mu_);
  const fs::path file = state_ / "model.json";
  auto text = fsutil::read_regular(file, MAX_MODEL_FILE);
  auto json = jsonio::parse(text.value_or(""));
  // A model that is there but cannot be read is kept beside for whoever wants to look, and the
  // session starts from what tmux runs (below) rather than not at all.
  if ((text || text.error() != std::errc::no_such_file_or_directory) && !(json && read_model(*json))) {
    const fs::path kept = state_ / "model.json.unreadable";
    std::error_code ec;
    fs::rename(file, kept, ec);
    std::cerr << "mulvo: " << file.string() << " cannot be read"
              << (ec ? " (" + ec.message() + ")" : "; kept as " + kept.string()) << "\n";
  }
  // Ids are never given twice: not after a model that was cut short or lost its count, nor after
  // one whose count fell behind its ids.
  next_ = std::max(next_, count_beyond(text.value_or("")));
  // Reconcile with tmux: panes whose window is gone are dropped, and so are empty workspaces.
  // A tmux that cannot tell leaves the model as it was saved; the poll reconciles it later.
  auto live = live_tmux_panes();
  if (live) std::erase_if(panes_, [&](const PaneRec& p) { return !live->contains(p.tmux_pane); });
  reload_manifests();
  std::erase_if(workspaces_, [&](const WorkspaceRec& w) {
    return std::none_of(panes_.begin(), panes_.end(),
                        [&](const PaneRec& p) { return p.workspace_id == w.id; });
  });
  if (live) adopt_windows();
  if (!workspaces_.empty()) focused_workspace_ = workspaces_.front().id;
  if (live) (void)save();
}

void Server::Session::adopt_windows() {
  auto out = tmux_.run({"list-panes", "-s", "-t", "=" + std::string(TMUX_SESSION), "-F",
                        "#{window_id} #{pane_id} #{" + std::string(RECORD_OPTION) + "}"});
  if (!out) return;  // no session: nothing runs that the model could have lost
  struct Window {
    std::string window, tmux_pane;
    std::optional<std::pair<WorkspaceRec, PaneRec>> record;
  };
  std::vector<Window> windows;
  for (auto line : text::lines(*out)) {
    std::istringstream words{std::string(line)};
    Window found;
    std::string record;
    words >> found.window >> found.tmux_pane >> record;
    if (found.window.empty() || found.tmux_pane.empty() ||
        std::any_of(panes_.begin(), panes_.end(), [&](const PaneRec& p) { return p.window == found.window; }))
      continue;
    if (auto text = codec::unhex(record)) {
      found.record = read_window_record(*text);
      // The ids a window names were given out: new ones start above them.
      if (found.record) next_ = std::max(next_, count_beyond(*text));
    }
    windows.push_back(std::move(found));
  }
  auto taken = [&](const PaneRec& r) {
    return std::any_of(panes_.begin(), panes_.end(), [&](const PaneRec& p) {
      return p.id == r.id || p.terminal_id == r.id || p.id == r.terminal_id || p.terminal_id == r.terminal_id;
    });
  };
  // A window that keeps its records comes back as the pane it was, in its workspace with that
  // workspace's label; the workspaces come back in the order of their numbers. Records whose ids
  // the model gives to something else are not taken.
  std::vector<WorkspaceRec> returned;
  std::vector<Window*> unknown;
  for (auto& found : windows) {
    if (found.record) {
      auto& [w, p] = *found.record;
      WorkspaceRec* in_model = workspace(w.id);
      auto in_returned =
          std::find_if(returned.begin(), returned.end(), [&](const WorkspaceRec& r) { return r.id == w.id; });
      bool workspace_fits = in_model ? in_model->id == w.id && in_model->tab_id == w.tab_id
                                     : workspace(w.tab_id) == nullptr &&
                                           (in_returned == returned.end() || in_returned->tab_id == w.tab_id);
      if (workspace_fits && !taken(p)) {
        p.window = found.window;
        p.tmux_pane = found.tmux_pane;
        panes_.push_back(std::move(p));
        if (!in_model && in_returned == returned.end()) returned.push_back(std::move(w));
        continue;
      }
    }
    unknown.push_back(&found);
  }
  std::stable_sort(returned.begin(), returned.end(),
                   [](const WorkspaceRec& a, const WorkspaceRec& b) { return a.number < b.number; });
  for (auto& w : returned) workspaces_.push_back(std::move(w));
  for (Window* found : unknown) {
    WorkspaceRec w = new_workspace_rec();
    panes_.push_back(new_pane_rec(w, std::move(found->window), std::move(found->tmux_pane)));
    record_window(w, panes_.back());
    workspaces_.push_back(std::move(w));
  }
}

void Server::Session::record_window(const WorkspaceRec& w, const PaneRec& p) {
  (void)tmux_.run({"set-option", "-w", "-t", p.window, std::string(RECORD_OPTION), codec::hex(window_record(w, p))});
}

WorkspaceRec Server::Session::new_workspace_rec() {
  WorkspaceRec w;
  w.id = next_id("ws-");
  w.tab_id = next_id("tab-");
  w.number = workspaces_.empty() ? 1 : workspaces_.back().number + 1;
  return w;
}

PaneRec Server::Session::new_pane_rec(const WorkspaceRec& w, std::string window, std::string tmux_pane) {
  PaneRec p;
  p.id = next_id("pane-");
  p.terminal_id = next_id("term-");
  p.workspace_id = w.id;
  p.tab_id = w.tab_id;
  p.window = std::move(window);
  p.tmux_pane = std::move(tmux_pane);
  return p;
}

Outcome<void> Server::Session::save() {
  Json out = Json::object();
  out["next"] = next_;
  out["workspaces"] = Json::array();
  for (const auto& w : workspaces_) {
    Json j = {{"id", w.id}, {"tab_id", w.tab_id}, {"label", w.label}, {"number", w.number}};
    if (w.worktree) j["worktree"] = mulvo::model::to_json(*w.worktree);
    out["workspaces"].push_back(std::move(j));
  }
  out["panes"] = Json::array();
  for (const auto& p : panes_) {
    Json j = {{"id", p.id},         {"terminal_id", p.terminal_id}, {"workspace_id", p.workspace_id},
              {"tab_id", p.tab_id}, {"window", p.window},           {"tmux_pane", p.tmux_pane}};
    if (p.label) j["label"] = *p.label;
    out["panes"].push_back(std::move(j));
  }
  const fs::path file = state_ / "model.json";
  if (auto written = fsutil::atomic_write(file, jsonio::pretty(out) + "\n", 0600); !written)
    return std::unexpected(Failure{"state", "write " + file.string() + ": " + written.error().message()});
  return {};
}

size_t Server::Session::reply_size() {
  // An agent adds its record and its name twice to the pane's: room for a name of 64 bytes.
  constexpr size_t AGENT_ROOM = 512;
  const Json longest_id = "vossaline-" + std::to_string(UINT64_MAX);
  size_t size = request::reply(longest_id, Json{{"snapshot", mulvo::model::to_json(snapshot())}}).size();
  for (const auto& p : panes_)
    if (!p.agent) size += AGENT_ROOM;
  return size;
}

Outcome<void> Server::Session::fits(size_t was) {
  if (const size_t size = reply_size(); size <= mulvo::api::MAX_LINE || size <= was) return {};
  return std::unexpected(Failure{"too_large", "the session's snapshot would be longer than " +
                                                  std::to_string(mulvo::api::MAX_LINE) +
                                                  " bytes; close a workspace or give shorter labels"});
}

Outcome<Json> Server::Session::saved(Json result) {
  if (auto ok = save(); !ok) return std::unexpected(ok.error());
  return result;
}

void Server::Session::drop_new_pane(const PaneRec& p) {
  (void)tmux_.run({"kill-window", "-t", p.window});
  std::erase_if(panes_, [&](const PaneRec& q) { return q.id == p.id; });
}

void Server::Session::reload_manifests() {
  auto loaded = detect::load(config_for() / "mulvo" / "agent-detection");
  std::lock_guard lock(manifests_mu_);
  manifests_ = std::move(loaded);
}

std::optional<std::map<std::string, long>> Server::Session::live_tmux_panes() {
  auto out = tmux_.run({"list-panes", "-a", "-F", "#{session_name} #{pane_id} #{pane_dead} #{pane_pid}"});
  std::map<std::string, long> live;
  if (!out) {
    // No server running means no panes; any other failure (a time-out included) tells nothing.
    if (out.error().kind == tmux::Error::Kind::no_server) return live;
    return std::nullopt;
  }
  for (auto line : text::lines(*out)) {
    std::istringstream words{std::string(line)};
    std::string session, pane, dead;
    long pid = 0;
    words >> session >> pane >> dead >> pid;
    if (session == TMUX_SESSION && dead != "1") live.emplace(pane, pid);
  }
  return live;
}

Outcome<PaneRec> Server::Session::new_pane(const WorkspaceRec& w, bool session_there) {
  const std::string format = "#{window_id} #{pane_id}";
  std::vector<std::string> args;
  if (session_there) args = {"new-window", "-d", "-P", "-F", format, "-t", "=" + std::string(TMUX_SESSION) + ":"};
  else args = {"new-session", "-d", "-s", std::string(TMUX_SESSION), "-x", "80", "-y", "24", "-P", "-F", format};
  if (w.worktree) args.insert(args.end(), {"-c", tmux::literal_format(w.worktree->checkout_path)});
  // The agents' hooks find the server through the pane's environment.
  if (!socket_.empty()) args.insert(args.end(), {"-e", "MULVO_SOCKET=" + socket_.string()});
  auto out = tmux_.run(std::move(args));
  if (!out) return std::unexpected(Failure{"tmux", out.error().text});
  std::istringstream words(*out);
  std::string window, tmux_pane;
  words >> window >> tmux_pane;
  if (window.empty() || tmux_pane.empty())
    return std::unexpected(Failure{"tmux", "tmux gave no window for the new pane"});
  // Each window keeps its own size from now on (set per window: the global option crashes 3.3a).
  (void)tmux_.run({"resize-window", "-t", window, "-x", "80", "-y", "24"});
  panes_.push_back(new_pane_rec(w, std::move(window), std::move(tmux_pane)));
  record_window(w, panes_.back());
  return panes_.back();
}

Outcome<Json> Server::Session::create_workspace(std::string label, bool focus,
                                                std::optional<mulvo::model::Worktree> worktree) {
  WorkspaceRec w = new_workspace_rec();
  w.label = std::move(label);
  w.worktree = std::move(worktree);
  auto root = new_pane(w, session_runs());
  if (!root) return std::unexpected(root.error());
  workspaces_.push_back(w);
  // The caller hears of the workspace only once an attach child can find its pane in the file.
  if (auto ok = fits_and_save(); !ok) {
    workspaces_.pop_back();
    drop_new_pane(*root);
    return std::unexpected(ok.error());
  }
  focused_pane_[w.id] = root->id;
  if (focus || !focused_workspace_) focused_workspace_ = w.id;
  emit("workspace.created", {{"workspace_id", w.id}});
  emit("pane.created", {{"pane_id", root->id}, {"terminal_id", root->terminal_id}});
  emit("pane_created", {{"pane_id", root->id}});
  return Json{{"workspace", workspace_json(w)}, {"tab", tab_json(w)}, {"root_pane", pane_json(*root)}};
}

WorkspaceRec* Server::Session::workspace_in(std::string_view checkout_path) {
  for (auto& w : workspaces_)
    if (w.worktree && w.worktree->checkout_path == checkout_path) return &w;
  return nullptr;
}

Outcome<PaneRec*> Server::Session::pane(const std::string& id) {
  for (auto& p : panes_)
    if (p.id == id || p.terminal_id == id) return &p;
  return std::unexpected(Failure{"not_found", "no pane " + id});
}

WorkspaceRec* Server::Session::workspace(const std::string& id) {
  for (auto& w : workspaces_)
    if (w.id == id || w.tab_id == id) return &w;
  return nullptr;
}

void Server::Session::remove_pane(const std::string& id, bool exited) {
  auto it = std::find_if(panes_.begin(), panes_.end(), [&](const PaneRec& p) { return p.id == id; });
  if (it == panes_.end()) return;
  PaneRec gone = *it;
  panes_.erase(it);
  Json data = {{"pane_id", gone.id}, {"terminal_id", gone.terminal_id}};
  if (exited) emit("pane.exited", data);
  emit("pane.closed", data);
  emit("pane_closed", {{"pane_id", gone.id}});
  if (focused_pane_[gone.workspace_id] == gone.id) focused_pane_.erase(gone.workspace_id);
  bool empty = std::none_of(panes_.begin(), panes_.end(),
                            [&](const PaneRec& p) { return p.workspace_id == gone.workspace_id; });
  if (empty) (void)close_workspace(gone.workspace_id);  // no window of it is left to end
}

Outcome<void> Server::Session::kill_window(const PaneRec& p) {
  auto killed = tmux_.run({"kill-window", "-t", p.window});
  if (killed || killed.error().kind == tmux::Error::Kind::no_server) return {};
  if (auto live = live_tmux_panes(); live && !live->contains(p.tmux_pane)) return {};
  return std::unexpected(Failure{"tmux", killed.error().text});
}

Outcome<void> Server::Session::close_workspace(std::string id) {
  std::vector<PaneRec> inside;
  for (const auto& p : panes_)
    if (p.workspace_id == id) inside.push_back(p);
  Outcome<void> done;
  for (const auto& p : inside) {
    if (auto gone = kill_window(p); !gone) {
      done = std::unexpected(gone.error());
      continue;
    }
    std::erase_if(panes_, [&](const PaneRec& q) { return q.id == p.id; });
    emit("pane.closed", {{"pane_id", p.id}, {"terminal_id", p.terminal_id}});
    emit("pane_closed", {{"pane_id", p.id}});
  }
  if (!done) return done;
  if (std::erase_if(workspaces_, [&](const WorkspaceRec& w) { return w.id == id; }) > 0)
    emit("workspace.closed", {{"workspace_id", id}});
  if (focused_workspace_ == id)
    focused_workspace_ = workspaces_.empty() ? std::nullopt : std::optional(workspaces_.front().id);
  return {};
}

Json Server::Session::pane_json(const PaneRec& p) {
  mulvo::model::Pane pane;
  pane.pane_id = p.id;
  pane.terminal_id = p.terminal_id;
  pane.workspace_id = p.workspace_id;
  pane.tab_id = p.tab_id;
  pane.focused = focused_workspace_ == p.workspace_id && focused_pane_[p.workspace_id] == p.id;
  pane.label = p.label;
  pane.agent = p.agent;
  pane.display_agent = p.agent;
  pane.agent_status = p.agent ? status_of(p.agent_status) : mulvo::model::AgentStatus::Unknown;
  return mulvo::model::to_json(pane);
}

Json Server::Session::workspace_json(const WorkspaceRec& w) {
  mulvo::model::Workspace out;
  out.workspace_id = w.id;
  out.number = w.number;
  out.label = w.label;
  out.focused = focused_workspace_ == w.id;
  out.pane_count = std::count_if(panes_.begin(), panes_.end(),
                                 [&](const PaneRec& p) { return p.workspace_id == w.id; });
  out.tab_count = 1;
  out.active_tab_id = w.tab_id;
  out.worktree = w.worktree;
  return mulvo::model::to_json(out);
}

Json Server::Session::tab_json(const WorkspaceRec& w) {
  mulvo::model::Tab tab;
  tab.tab_id = w.tab_id;
  tab.workspace_id = w.id;
  tab.number = 1;
  tab.label = w.label;
  tab.focused = focused_workspace_ == w.id;
  tab.pane_count = std::count_if(panes_.begin(), panes_.end(),
                                 [&](const PaneRec& p) { return p.workspace_id == w.id; });
  return mulvo::model::to_json(tab);
}

mulvo::model::Snapshot Server::Session::snapshot() {
  mulvo::model::Snapshot s;
  s.version = VERSION;
  s.protocol = mulvo::PROTOCOL;
  s.focused_workspace_id = focused_workspace_;
  for (const auto& w : workspaces_) {
    s.workspaces.push_back(*mulvo::model::read<mulvo::model::Workspace>(workspace_json(w)));
    s.tabs.push_back(*mulvo::model::read<mulvo::model::Tab>(tab_json(w)));
    mulvo::model::Layout layout;
    layout.workspace_id = w.id;
    layout.tab_id = w.tab_id;
    layout.area = {0, 0, 80, 24};
    for (const auto& p : panes_) {
      if (p.workspace_id != w.id) continue;
      bool focused = focused_pane_[w.id] == p.id;
      if (focused) layout.focused_pane_id = p.id;
      layout.panes.push_back({p.id, focused, {0, 0, 80, 24}});
    }
    s.layouts.push_back(std::move(layout));
    if (focused_workspace_ == w.id) {
      s.focused_tab_id = w.tab_id;
      if (auto f = focused_pane_.find(w.id); f != focused_pane_.end()) s.focused_pane_id = f->second;
    }
  }
  for (const auto& p : panes_) {
    s.panes.push_back(*mulvo::model::read<mulvo::model::Pane>(pane_json(p)));
    if (!p.agent) continue;
    mulvo::model::Agent a;
    a.terminal_id = p.terminal_id;
    a.agent = a.display_agent = p.agent;
    a.agent_status = status_of(p.agent_status);
    a.workspace_id = p.workspace_id;
    a.tab_id = p.tab_id;
    a.pane_id = p.id;
    a.focused = s.panes.back().focused;
    a.interactive_ready = true;
    s.agents.push_back(std::move(a));
  }
  return s;
}

void Server::Session::emit(const std::string& event, Json data) {
  bool always = event == "pane_created" || event == "pane_closed";
  std::string pane_id;
  if (auto it = data.find("pane_id"); it != data.end() && it->is_string()) pane_id = *it;
  std::string line = jsonio::compact(Json{{"event", event}, {"data", std::move(data)}}) + "\n";
  std::lock_guard lock(subs_mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    Subscriber& sub = *it->second;
    bool wanted = always || sub.types.contains(event) || sub.pane_types.contains({event, pane_id});
    // A subscriber whose outbox refuses the line has been cut off: it leaves the list.
    if (wanted && !sub.outbox.push(line)) {
      it = subs_.erase(it);
      continue;
    }
    ++it;
  }
}

Server::Session::Subscriber::Subscriber(int fd, const request::Subscribe& params, std::size_t bound)
    : outbox(fd, bound) {
  for (const auto& s : params.subscriptions) {
    // A subscription naming a pane follows that pane only.
    if (s.pane_id) pane_types.emplace(s.type, *s.pane_id);
    else types.insert(s.type);
  }
}

// The start reply and then the events go out through the subscriber's outbox. This thread waits
// for the client to end the connection, or for the outbox to cut it off, and takes the subscriber
// off the list before the outbox stops and the socket closes.
void Server::Session::subscribe(fsutil::Fd conn, const Json& id, const request::Subscribe& params) {
  // No send time-out: the queue's bound decides when a subscriber is too slow.
  timeval none{0, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  Subscriber sub(conn.get(), params, queue_lines_);
  (void)sub.outbox.push(request::reply(id, Json{{"type", "subscription_started"}}));
  struct Listed {
    Session& session;
    int fd;
    ~Listed() {
      std::lock_guard lock(session.subs_mu_);
      session.subs_.erase(fd);
    }
  };
  {
    std::lock_guard lock(subs_mu_);
    subs_[conn.get()] = &sub;
  }
  Listed listed{*this, conn.get()};
  char buf[256];
  while (true) {
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
}

void Server::Session::poll_panes() {
  std::optional<std::map<std::string, long>> live;
  {
    std::lock_guard lock(mu_);
    live = live_tmux_panes();
    if (!live) return;
    drop_gone(*live);
  }
  detect_agents(*live);
}

void Server::Session::drop_gone(const std::map<std::string, long>& live) {
  std::vector<std::string> gone;
  for (const auto& p : panes_)
    if (!live.contains(p.tmux_pane)) gone.push_back(p.id);
  for (const auto& id : gone) remove_pane(id, true);
  if (!gone.empty()) (void)save();  // the next change saves again
}

bool Server::Session::session_runs() {
  if (tmux_.run({"has-session", "-t", "=" + std::string(TMUX_SESSION)})) return true;
  if (auto live = live_tmux_panes()) drop_gone(*live);
  return false;
}

// Looks at every pane's foreground program, and at the screen of those that run an agent. The
// screens are read without the model's lock; the results are applied under it to the panes that
// are still there.
void Server::Session::detect_agents(const std::map<std::string, long>& live) {
  struct Seen {
    std::string pane_id;
    std::optional<std::string> agent;
    std::optional<std::string> rule_state;
    std::string screen;
  };
  std::vector<std::pair<std::string, std::string>> panes;  // (pane id, tmux pane)
  {
    std::lock_guard lock(mu_);
    for (const auto& p : panes_) panes.emplace_back(p.id, p.tmux_pane);
  }
  std::vector<Seen> seen;
  {
    std::lock_guard lock(manifests_mu_);
    for (const auto& [id, tmux_pane] : panes) {
      Seen s{id, std::nullopt, std::nullopt, {}};
      auto pid = live.find(tmux_pane);
      const detect::Manifest* m =
          pid == live.end() ? nullptr : detect::match(manifests_, detect::foreground_names(pid->second));
      if (m != nullptr) {
        s.agent = m->id;
        if (auto screen = tmux_.run({"capture-pane", "-p", "-t", tmux_pane})) s.screen = std::move(*screen);
        s.rule_state = detect::screen_state(*m, s.screen);
      }
      seen.push_back(std::move(s));
    }
  }
  auto now = detect::Tracker::Clock::now();
  std::lock_guard lock(mu_);
  for (auto& s : seen) {
    auto it = std::find_if(panes_.begin(), panes_.end(), [&](const PaneRec& p) { return p.id == s.pane_id; });
    if (it == panes_.end()) continue;
    PaneRec& p = *it;
    bool detected = s.agent && s.agent != p.agent;
    std::string status;
    if (!s.agent || (p.reported && p.reported->first != *s.agent)) p.reported.reset();
    if (s.agent) {
      if (detected) p.tracker = {};
      // A screen rule sees what the agent shows now; else the agent's own word, else the screen's changes.
      auto rule = s.rule_state ? s.rule_state : p.reported ? std::optional(p.reported->second) : std::nullopt;
      status = p.tracker.update(rule, s.screen, now);
    }
    if (s.agent == p.agent && status == p.agent_status) continue;
    p.agent = s.agent;
    p.agent_status = status;
    Json data = {{"pane_id", p.id}, {"terminal_id", p.terminal_id}};
    if (detected) emit("pane.agent_detected", {{"pane_id", p.id}, {"terminal_id", p.terminal_id}, {"agent", *p.agent}});
    emit("pane.agent_status_changed", {{"pane_id", p.id},
                                       {"terminal_id", p.terminal_id},
                                       {"agent", p.agent ? Json(*p.agent) : Json(nullptr)},
                                       {"status", p.agent ? Json(status) : Json(nullptr)}});
    emit("pane.updated", data);
  }
}

namespace {

// The bytes one key name of pane.send_keys stands for.
std::optional<std::string> key_bytes(std::string_view key) {
  static const std::map<std::string_view, std::string_view> named = {
      {"enter", "\r"},        {"escape", "\x1b"},     {"esc", "\x1b"},     {"tab", "\t"},        {"backspace", "\x7f"},
      {"up", "\x1b[A"},       {"down", "\x1b[B"},     {"right", "\x1b[C"},  {"left", "\x1b[D"}};
  if (auto it = named.find(key); it != named.end()) return std::string(it->second);
  if (!key.empty() && key.size() <= 4) return std::string(key);
  return std::nullopt;
}

}  // namespace

const Server::Session::Method Server::Session::methods[] = {
    {request::Method::ping, Lock::held, &Session::with<&Session::ping>},
    {request::Method::session_snapshot, Lock::held, &Session::with<&Session::session_snapshot>},
    {request::Method::pane_list, Lock::held, &Session::with<&Session::pane_list>},
    {request::Method::reload_agent_manifests, Lock::held, &Session::with<&Session::reload_agent_manifests>},
    {request::Method::workspace_create, Lock::held, &Session::with<&Session::workspace_create>},
    {request::Method::workspace_rename, Lock::held, &Session::with<&Session::workspace_rename>},
    {request::Method::workspace_focus, Lock::held, &Session::with<&Session::workspace_focus>},
    {request::Method::workspace_close, Lock::held, &Session::with<&Session::workspace_close>},
    {request::Method::tab_close, Lock::held, &Session::with<&Session::tab_close>},
    {request::Method::pane_split, Lock::held, &Session::with<&Session::pane_split>},
    {request::Method::pane_close, Lock::held, &Session::with<&Session::pane_close>},
    {request::Method::pane_get, Lock::held, &Session::with<&Session::pane_get>},
    {request::Method::pane_focus, Lock::held, &Session::with<&Session::pane_focus>},
    {request::Method::pane_rename, Lock::held, &Session::with<&Session::pane_rename>},
    {request::Method::pane_process_info, Lock::held, &Session::with<&Session::pane_process_info>},
    {request::Method::pane_send_keys, Lock::held, &Session::with<&Session::pane_send_keys>},
    {request::Method::pane_read_passive, Lock::held, &Session::with<&Session::pane_read_passive>},
    {request::Method::pane_report_agent_status, Lock::held, &Session::with<&Session::pane_report_agent_status>},
    // events.subscribe is served by subscribe(), which keeps the connection.
    {request::Method::worktree_list, Lock::own, &Session::with<&Session::worktree_list>},
    {request::Method::worktree_create, Lock::own, &Session::with<&Session::worktree_create>},
    {request::Method::worktree_open, Lock::own, &Session::with<&Session::worktree_open>},
    {request::Method::worktree_remove, Lock::own, &Session::with<&Session::worktree_remove>},
};

Outcome<Json> Server::Session::call(const request::Call& call) {
  auto method = std::find_if(std::begin(methods), std::end(methods),
                             [&](const Method& m) { return m.method == call.method; });
  if (method == std::end(methods)) return std::unexpected(Failure{"method_not_found", "unknown method"});
  if (method->lock == Lock::own) return (this->*method->run)(call.params);
  std::lock_guard lock(mu_);
  return (this->*method->run)(call.params);
}

Outcome<WorkspaceRec*> Server::Session::found_workspace(const std::string& id) {
  WorkspaceRec* w = workspace(id);
  if (!w) return std::unexpected(Failure{"not_found", "no workspace " + id});
  return w;
}

Outcome<Json> Server::Session::ping(const request::None&) {
  return Json{{"version", VERSION}, {"protocol", mulvo::PROTOCOL}};
}

Outcome<Json> Server::Session::session_snapshot(const request::None&) {
  return Json{{"snapshot", mulvo::model::to_json(snapshot())}};
}

Outcome<Json> Server::Session::reload_agent_manifests(const request::None&) {
  reload_manifests();
  return Json{{"reloaded", true}};
}

Outcome<Json> Server::Session::pane_list(const request::None&) {
  Json panes = Json::array();
  for (const auto& p : panes_) panes.push_back(pane_json(p));
  return Json{{"panes", panes}};
}

Outcome<Json> Server::Session::workspace_create(const request::WorkspaceCreate& params) {
  return create_workspace(params.label, params.focus, std::nullopt);
}

Outcome<Json> Server::Session::workspace_rename(const request::WorkspaceRename& params) {
  auto w = found_workspace(params.workspace_id);
  if (!w) return std::unexpected(w.error());
  if (auto ok = set_saved((*w)->label, params.label); !ok) return std::unexpected(ok.error());
  for (const auto& p : panes_)
    if (p.workspace_id == (*w)->id) record_window(**w, p);
  emit("workspace.renamed", {{"workspace_id", (*w)->id}});
  return Json{{"workspace", workspace_json(**w)}};
}

Outcome<Json> Server::Session::workspace_focus(const request::WorkspaceTarget& params) {
  auto w = found_workspace(params.workspace_id);
  if (!w) return std::unexpected(w.error());
  focused_workspace_ = (*w)->id;
  emit("workspace.focused", {{"workspace_id", (*w)->id}});
  return Json{{"workspace", workspace_json(**w)}};
}

Outcome<Json> Server::Session::workspace_close(const request::WorkspaceTarget& params) {
  auto w = found_workspace(params.workspace_id);
  if (!w) return std::unexpected(w.error());
  const size_t before = panes_.size();
  if (auto closed = close_workspace((*w)->id); !closed) {
    if (panes_.size() != before) (void)save();  // the panes that went are gone for good
    return std::unexpected(closed.error());
  }
  return saved(Json{{"closed", true}});
}

// A workspace's one tab carries the workspace's id.
Outcome<Json> Server::Session::tab_close(const request::TabTarget& params) {
  return workspace_close(request::WorkspaceTarget{params.tab_id});
}

Outcome<Json> Server::Session::pane_split(const request::PaneTarget& params) {
  if (auto asked = pane(params.pane_id); !asked) return std::unexpected(asked.error());
  // Asked first: a session that has gone takes the pane being split with it.
  const bool there = session_runs();
  auto p = pane(params.pane_id);
  if (!p) return std::unexpected(p.error());
  auto w = found_workspace((*p)->workspace_id);
  if (!w) return std::unexpected(w.error());
  auto created = new_pane(**w, there);
  if (!created) return std::unexpected(created.error());
  if (auto ok = fits_and_save(); !ok) {
    drop_new_pane(*created);
    return std::unexpected(ok.error());
  }
  emit("pane.created", {{"pane_id", created->id}, {"terminal_id", created->terminal_id}});
  emit("pane_created", {{"pane_id", created->id}});
  return Json{{"pane", pane_json(*created)}};
}

Outcome<Json> Server::Session::pane_read_passive(const request::ReadPassive& params) {
  auto p = pane(params.pane_id);
  if (!p) return std::unexpected(p.error());
  auto out = tmux_.run({"capture-pane", "-p", "-t", (*p)->tmux_pane});
  if (!out) return std::unexpected(Failure{"tmux", out.error().text});
  auto rows = text::lines(*out);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  if (params.lines > 0 && rows.size() > params.lines) rows.erase(rows.begin(), rows.end() - params.lines);
  std::string text;
  for (auto r : rows) (text += r) += '\n';
  return Json{{"read", {{"text", text}}}};
}

Outcome<Json> Server::Session::pane_get(const request::PaneTarget& params) {
  auto p = pane(params.pane_id);
  if (!p) return std::unexpected(p.error());
  return Json{{"pane", pane_json(**p)}};
}

Outcome<Json> Server::Session::pane_close(const request::PaneTarget& params) {
  auto p = pane(params.pane_id);
  if (!p) return std::unexpected(p.error());
  if (auto gone = kill_window(**p); !gone) return std::unexpected(gone.error());
  remove_pane((*p)->id, false);
  return saved(Json{{"closed", true}});
}

Outcome<Json> Server::Session::pane_focus(const request::PaneTarget& params) {
  auto p = pane(params.pane_id);
  if (!p) return std::unexpected(p.error());
  focused_pane_[(*p)->workspace_id] = (*p)->id;
  focused_workspace_ = (*p)->workspace_id;
  emit("pane.focused", {{"pane_id", (*p)->id}, {"terminal_id", (*p)->terminal_id}});
  return Json{{"pane", pane_json(**p)}};
}

Outcome<Json> Server::Session::pane_process_info(const request::PaneTarget& params) {
  auto p = pane(params.pane_id);
  if (!p) return std::unexpected(p.error());
  auto out = tmux_.run({"display-message", "-p", "-t", (*p)->tmux_pane, "#{pane_pid} #{pane_current_command}"});
  if (!out) return std::unexpected(Failure{"tmux", out.error().text});
  std::istringstream words(*out);
  uint64_t pid = 0;
  std::string command;
  words >> pid >> command;
  return Json{{"pid", pid}, {"command", command}};
}

Outcome<Json> Server::Session::pane_rename(const request::PaneRename& params) {
  auto p = pane(params.pane_id);
  if (!p) return std::unexpected(p.error());
  if (auto ok = set_saved((*p)->label, params.label); !ok) return std::unexpected(ok.error());
  if (WorkspaceRec* w = workspace((*p)->workspace_id)) record_window(*w, **p);
  emit("pane.updated", {{"pane_id", (*p)->id}, {"terminal_id", (*p)->terminal_id}});
  return Json{{"pane", pane_json(**p)}};
}

// The state an agent's hook reports for the pane it runs in; the next look at the panes shows it
// (see detect_agents).
Outcome<Json> Server::Session::pane_report_agent_status(const request::AgentReport& params) {
  static const std::set<std::string, std::less<>> states = {"idle", "working", "blocked", "done"};
  if (!states.contains(params.status))
    return std::unexpected(bad("status must be idle, working, blocked or done"));
  auto p = std::find_if(panes_.begin(), panes_.end(), [&](const PaneRec& p) { return p.tmux_pane == params.tmux_pane; });
  if (p == panes_.end()) return std::unexpected(Failure{"not_found", "no pane " + params.tmux_pane});
  p->reported.emplace(params.agent, params.status);
  return Json{{"reported", true}};
}

Outcome<Json> Server::Session::pane_send_keys(const request::SendKeys& params) {
  auto p = pane(params.pane_id);
  if (!p) return std::unexpected(p.error());
  std::string bytes = params.text;
  for (const auto& key : params.keys) {
    auto b = key_bytes(key);
    if (!b) return std::unexpected(bad("unknown key " + jsonio::string_literal(key)));
    bytes += *b;
  }
  // Typed bytes reach tmux only as hex words, or as the standard input of a command that puts
  // them in a buffer. A command holds a bounded number of words: more than that go through a
  // buffer, pasted whole and as they are (no line feed made a carriage return), so that a long
  // text is one command and not one per 512 bytes, each of which every other call waits for.
  if (bytes.size() <= KEYS_PER_COMMAND) {
    std::vector<std::string> args{"send-keys", "-H", "-t", (*p)->tmux_pane};
    for (auto& word : tmux::hex_words(bytes)) args.push_back(std::move(word));
    if (auto sent = tmux_.run(std::move(args)); !sent) return std::unexpected(Failure{"tmux", sent.error().text});
  } else {
    const std::string buffer = "keys-" + (*p)->id;
    auto pasted = tmux_.run(
        {"load-buffer", "-b", buffer, "-", ";", "paste-buffer", "-d", "-r", "-b", buffer, "-t", (*p)->tmux_pane},
        std::move(bytes));
    if (!pasted) return std::unexpected(Failure{"tmux", pasted.error().text});
  }
  return Json{{"sent", true}};
}

namespace {

mulvo::model::Worktree record_of(const worktrees::Repository& repo, const worktrees::Checkout& c) {
  return {repo.key, repo.name, repo.root, c.path, c.linked};
}

}  // namespace

Outcome<Json> Server::Session::worktree_list(const request::WorktreeList& params) {
  auto repo = worktrees::repository(params.path);
  if (!repo) return std::unexpected(repo.error());
  Json list = Json::array();
  std::lock_guard lock(mu_);
  for (const auto& c : repo->checkouts) {
    const WorkspaceRec* open = workspace_in(c.path);
    list.push_back({{"checkout_path", c.path},
                    {"branch", c.branch ? Json(*c.branch) : Json(nullptr)},
                    {"head", c.head},
                    {"is_linked_worktree", c.linked},
                    {"locked", c.locked},
                    {"workspace_id", open ? Json(open->id) : Json(nullptr)}});
  }
  return Json{{"repo_key", repo->key}, {"repo_name", repo->name}, {"repo_root", repo->root}, {"worktrees", list}};
}

Outcome<Json> Server::Session::worktree_create(const request::WorktreeCreate& params) {
  auto repo = worktrees::repository(params.path);
  if (!repo) return std::unexpected(repo.error());
  auto added = worktrees::add(*repo, params.branch, params.base);
  if (!added) return std::unexpected(added.error());
  // The new checkout as git lists it now.
  auto after = worktrees::repository(*added);
  if (!after) return std::unexpected(after.error());
  const worktrees::Checkout* checkout = worktrees::checkout_of(*after, *added);
  if (!checkout) return std::unexpected(Failure{"git", "git does not list the new worktree " + *added});
  std::lock_guard lock(mu_);
  auto made = create_workspace(params.label.empty() ? params.branch : params.label, params.focus,
                               record_of(*after, *checkout));
  if (!made) return made;
  emit("worktree.created", {{"workspace_id", (*made)["workspace"]["workspace_id"]}, {"checkout_path", checkout->path}});
  return made;
}

Outcome<Json> Server::Session::worktree_open(const request::WorktreeOpen& params) {
  auto repo = worktrees::repository(params.path);
  if (!repo) return std::unexpected(repo.error());
  const worktrees::Checkout* checkout = worktrees::checkout_of(*repo, params.path);
  if (!checkout)
    return std::unexpected(bad(jsonio::string_literal(params.path) + " is in no worktree of " + repo->root));
  std::lock_guard lock(mu_);
  // One workspace per checkout: opening it again answers the workspace already there.
  if (WorkspaceRec* open = workspace_in(checkout->path)) {
    auto root = std::find_if(panes_.begin(), panes_.end(), [&](const PaneRec& p) { return p.workspace_id == open->id; });
    return Json{{"already_open", true},
                {"workspace", workspace_json(*open)},
                {"tab", tab_json(*open)},
                {"root_pane", root == panes_.end() ? Json(nullptr) : pane_json(*root)}};
  }
  std::string label = !params.label.empty() ? params.label
                      : checkout->branch   ? *checkout->branch
                                           : fs::path(checkout->path).filename().string();
  auto made = create_workspace(std::move(label), params.focus, record_of(*repo, *checkout));
  if (!made) return made;
  (*made)["already_open"] = false;
  emit("worktree.opened", {{"workspace_id", (*made)["workspace"]["workspace_id"]}, {"checkout_path", checkout->path}});
  return made;
}

Outcome<Json> Server::Session::worktree_remove(const request::WorktreeRemove& params) {
  if (params.force || params.trust_repository)
    return std::unexpected(bad("worktree removal cannot force or bypass repository trust"));
  mulvo::model::Worktree tree;
  {
    std::lock_guard lock(mu_);
    WorkspaceRec* w = workspace(params.workspace_id);
    if (!w) return std::unexpected(Failure{"not_found", "no workspace " + params.workspace_id});
    if (!w->worktree || !w->worktree->is_linked_worktree)
      return std::unexpected(bad("worktree removal needs a linked worktree workspace"));
    tree = *w->worktree;
  }
  // Git first: a worktree git refuses to remove keeps its workspace and everything in it.
  auto repo = worktrees::repository(tree.repo_root);
  if (!repo) return std::unexpected(repo.error());
  auto removal = worktrees::remove(*repo, tree.checkout_path, params.delete_ignored);
  if (!removal) return std::unexpected(removal.error());
  if (!removal->removed)
    return Json{{"removed", false}, {"checkout_path", tree.checkout_path}, {"ignored", removal->ignored}};
  std::lock_guard lock(mu_);
  std::string closed;
  if (WorkspaceRec* w = workspace_in(tree.checkout_path)) {
    closed = w->id;
    (void)close_workspace(closed);  // a window tmux could not end keeps its pane and workspace
    (void)save();  // git has removed the checkout: the reply says so, and the next change saves
  }
  emit("worktree.removed", {{"workspace_id", closed.empty() ? Json(nullptr) : Json(closed)},
                            {"checkout_path", tree.checkout_path}});
  return Json{{"removed", true}, {"checkout_path", tree.checkout_path}};
}

namespace {

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Reads one request line within 5 s; none on a timeout, an oversize line or an early end.
std::optional<std::string> read_request(int fd) {
  std::string line;
  char buf[4096];
  while (line.size() <= MAX_REQUEST) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

std::expected<fsutil::Fd, std::string> listen_on(const fs::path& path) {
  if (auto made = fsutil::make_private_dir(path.parent_path()); !made)
    return std::unexpected("create " + path.parent_path().string() + ": " + made.error().message());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return std::unexpected("socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // A server already answering keeps its socket; a stale socket is replaced.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    return std::unexpected("a server already answers on " + path.string());
  fd = fsutil::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(path.string() + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  mode_t old = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0) return std::unexpected("bind " + path.string() + ": " + std::strerror(errno));
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0)
    return std::unexpected("listen " + path.string() + ": " + std::strerror(errno));
  return fd;
}

// Takes the listener's connections. A process out of descriptors cannot take one, and its accept
// fails at once for as long as that lasts (before it even looks for a connection): a loop that
// tried again would spin while its clients waited unanswered. So a descriptor is held in reserve:
// once a connection waits, the reserve's room takes it, and it is served when the reserve can be
// opened again beside it, or else closed at once, so that its client hears it was not served.
class Acceptor {
 public:
  explicit Acceptor(int listener) : listener_(listener), spare_(reserve()) {}

  // The next connection to serve; the reason when the listener can no longer give one.
  std::expected<fsutil::Fd, std::string> next() {
    while (true) {
      if (!spare_) spare_ = reserve();
      fsutil::Fd conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) return served(std::move(conn));
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == ENOMEM || errno == ENOBUFS) {
        // Memory short for a moment: the server waits a little and takes the connection then,
        // rather than end and leave its panes' clients without it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (errno != EMFILE && errno != ENFILE) return std::unexpected(std::string("accept: ") + std::strerror(errno));
      // Waiting for a connection takes no descriptor.
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, -1) < 0 && errno != EINTR)
        return std::unexpected(std::string("poll: ") + std::strerror(errno));
      if (!spare_) {
        // Another thread took the room of the reserve before it was opened again: the reserve
        // waits a little for room rather than try again at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      spare_.reset();
      conn = fsutil::Fd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      spare_ = reserve();
      if (conn && spare_) return served(std::move(conn));
      if (conn && !std::exchange(refusing_, true))
        std::cerr << "mulvo: out of descriptors: connections are closed unserved until one is free\n";
      conn.reset();  // its room is the reserve's again, opened next round
    }
  }

 private:
  static fsutil::Fd reserve() { return fsutil::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }
  fsutil::Fd served(fsutil::Fd conn) {
    refusing_ = false;
    return conn;
  }

  int listener_;
  fsutil::Fd spare_;
  bool refusing_ = false;  // whether the connections closed unserved have been told of
};

}  // namespace

void Server::Session::serve(fsutil::Fd conn) {
  if (!same_user(conn.get())) return;
  timeval timeout{5, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  auto line = read_request(conn.get());
  if (!line) return;
  auto request = request::decode(*line);
  if (request.call && request.call->method == request::Method::events_subscribe)
    return subscribe(std::move(conn), request.id, std::get<request::Subscribe>(request.call->params));
  Outcome<Json> outcome = request.call ? call(*request.call) : Outcome<Json>(std::unexpected(request.call.error()));
  (void)fsutil::write_all(conn.get(), request::reply(request.id, outcome));
}

Server::Server(Options options) : session_(std::make_unique<Session>(std::move(options))) {}

Server::~Server() = default;

void Server::load() { session_->load(); }

void Server::serve(fsutil::Fd conn) {
  // The boundary of a connection's thread: whatever went wrong ends this connection alone.
  try {
    session_->serve(std::move(conn));
  } catch (const std::exception& e) {
    std::cerr << "mulvo: connection failed: " << e.what() << "\n";
  }
}

void Server::end() { session_->end(); }

void Server::poll_panes() {
  try {
    session_->poll_panes();
  } catch (const std::exception& e) {
    std::cerr << "mulvo: pane poll failed: " << e.what() << "\n";
  }
}

int run(const std::optional<std::string>& session) {
  fs::path state = state_for(session);
  if (!fsutil::make_private_dir(state)) {
    std::cerr << "mulvo: cannot make " << state.string() << " private\n";
    return 1;
  }
  // One server per session, for the life of the process: a second one would keep a model of its
  // own and write it over the first one's. A server that is giving up its socket (see below)
  // lets go of the lock within a poll, so the wait covers the handover.
  auto one = fsutil::FileLock::lock(state / "server.lock");
  if (!one) {
    std::cerr << "mulvo: "
              << (fsutil::FileLock::busy(one.error())
                      ? "another server runs for this session"
                      : "lock " + (state / "server.lock").string() + ": " + one.error().message())
              << "\n";
    return 1;
  }
  // SIGTERM and SIGINT remove the socket before the server ends, so that clients see at once
  // that nobody serves it (a killed server leaves a socket that refuses connections).
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  auto listener = listen_on(socket_for(session));
  if (!listener) {
    std::cerr << "mulvo: " << listener.error() << "\n";
    return 1;
  }
  // The socket as bound: the poller tells by it whether the path still leads here.
  struct stat bound {};
  if (::stat(socket_for(session).c_str(), &bound) != 0) {
    std::cerr << "mulvo: stat " << socket_for(session).string() << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // Lives as long as the process: connection threads are detached and never joined.
  static Server server({state, tmux::Tmux(tmux_socket_for(session)), QUEUE_LINES, socket_for(session)});
  server.load();
  std::thread([stops, socket = socket_for(session)] {
    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    ::unlink(socket.c_str());
    server.end();
  }).detach();
  std::jthread poller([bound, socket = socket_for(session)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A socket removed or replaced leaves this server unreachable: it ends, so that the
      // server started next (which waits for the lock) serves the same model and panes.
      struct stat now {};
      if (::stat(socket.c_str(), &now) != 0 || now.st_dev != bound.st_dev || now.st_ino != bound.st_ino) {
        std::cerr << "mulvo: " << socket.string() << " is no longer this server's socket\n";
        server.end();
      }
      server.poll_panes();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  Acceptor acceptor(listener->get());
  while (true) {
    auto conn = acceptor.next();
    if (!conn) {
      std::cerr << "mulvo: " << conn.error() << "\n";
      return 1;
    }
    // Detached: a subscription lasts as long as its client; the server ends only with its process.
    try {
      std::thread([fd = std::move(*conn)]() mutable { server.serve(std::move(fd)); }).detach();
    } catch (const std::system_error& e) {
      std::cerr << "mulvo: no thread for a connection: " << e.what() << "\n";  // the connection closes
    }
  }
}

}  // namespace mulvo::program::server
