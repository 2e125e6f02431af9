#include "server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fsutil/atomic.h"
#include "fsutil/fd.h"
#include "jsonio.h"
#include "mulvo/model.h"
#include "mulvo/model_json.h"
#include "detect.h"
#include "protocol.h"
#include "tmux.h"

namespace multiplexer::server {

namespace fs = std::filesystem;
using jsonio::Json;

namespace {

constexpr std::string_view TMUX_SESSION = "mulvo";
constexpr size_t MAX_REQUEST = 1024 * 1024;

struct PaneRec {
  std::string id, terminal_id, workspace_id, tab_id, window, tmux_pane;
  std::optional<std::string> label;
  // The agent seen in the pane and its state; kept in memory only (found again after a restart).
  std::optional<std::string> agent;
  std::string agent_status;
  detect::Tracker tracker;
};

mulvo::model::AgentStatus status_of(std::string_view word) {
  using mulvo::model::AgentStatus;
  if (word == "idle") return AgentStatus::Idle;
  if (word == "working") return AgentStatus::Working;
  if (word == "blocked") return AgentStatus::Blocked;
  if (word == "done") return AgentStatus::Done;
  return AgentStatus::Unknown;
}

struct WorkspaceRec {
  std::string id, tab_id, label;
  uint64_t number = 0;
};

struct Failure {
  std::string code, message;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

Failure bad(std::string message) { return {"invalid_request", std::move(message)}; }

class Server {
 public:
  Server(fs::path state, fs::path tmux_socket) : state_(std::move(state)), tmux_(std::move(tmux_socket)) {}

  void load();
  void reload_manifests();
  Outcome<Json> call(const std::string& method, const Json& params);
  void subscribe(int fd, const Json& params);
  void unsubscribe(int fd);
  void poll_panes();

 private:
  // Everything below runs under mu_.
  void save();
  std::string next_id(std::string_view prefix) { return std::string(prefix) + std::to_string(next_++); }
  Outcome<PaneRec> new_pane(const std::string& workspace_id, const std::string& tab_id);
  // The live tmux panes of our session with their process ids; none when tmux cannot tell.
  std::optional<std::map<std::string, long>> live_tmux_panes();
  void detect_agents(const std::map<std::string, long>& live);
  PaneRec* pane(const Json& params, Failure& failure);
  WorkspaceRec* workspace(const std::string& id);
  void remove_pane(const std::string& id, bool exited);
  void close_workspace(const std::string& id);
  Json pane_json(const PaneRec& p);
  Json workspace_json(const WorkspaceRec& w);
  Json tab_json(const WorkspaceRec& w);
  mulvo::model::Snapshot snapshot();
  void emit(const std::string& event, Json data);

  std::mutex mu_;
  fs::path state_;
  tmux::Tmux tmux_;
  uint64_t next_ = 1;
  std::optional<std::string> focused_workspace_;
  std::map<std::string, std::string> focused_pane_;  // workspace id -> pane id
  std::vector<WorkspaceRec> workspaces_;
  std::vector<PaneRec> panes_;

  std::mutex manifests_mu_;
  std::vector<detect::Manifest> manifests_;

  struct Subscriber {
    std::set<std::string> types;
    std::set<std::pair<std::string, std::string>> pane_types;  // (type, pane id)
  };
  std::mutex subs_mu_;
  std::map<int, Subscriber> subs_;
};

void Server::load() {
  std::lock_guard lock(mu_);
  std::ifstream in(state_ / "model.json");
  std::stringstream text;
  text << in.rdbuf();
  if (auto json = jsonio::parse(text.str()); json && json->is_object()) {
    next_ = json->value("next", uint64_t{1});
    for (const auto& w : json->value("workspaces", Json::array()))
      workspaces_.push_back({w.value("id", ""), w.value("tab_id", ""), w.value("label", ""),
                             w.value("number", uint64_t{0})});
    for (const auto& p : json->value("panes", Json::array())) {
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
  }
  // Reconcile with tmux: panes whose window is gone are dropped, and so are empty workspaces.
  auto live = live_tmux_panes();
  std::erase_if(panes_, [&](const PaneRec& p) { return !live || !live->contains(p.tmux_pane); });
  reload_manifests();
  std::erase_if(workspaces_, [&](const WorkspaceRec& w) {
    return std::none_of(panes_.begin(), panes_.end(),
                        [&](const PaneRec& p) { return p.workspace_id == w.id; });
  });
  if (!workspaces_.empty()) focused_workspace_ = workspaces_.front().id;
  save();
}

void Server::save() {
  Json out = Json::object();
  out["next"] = next_;
  out["workspaces"] = Json::array();
  for (const auto& w : workspaces_)
    out["workspaces"].push_back(
        {{"id", w.id}, {"tab_id", w.tab_id}, {"label", w.label}, {"number", w.number}});
  out["panes"] = Json::array();
  for (const auto& p : panes_) {
    Json j = {{"id", p.id},         {"terminal_id", p.terminal_id}, {"workspace_id", p.workspace_id},
              {"tab_id", p.tab_id}, {"window", p.window},           {"tmux_pane", p.tmux_pane}};
    if (p.label) j["label"] = *p.label;
    out["panes"].push_back(std::move(j));
  }
  (void)fsutil::atomic_write(state_ / "model.json", jsonio::pretty(out) + "\n", 0600);
}

void Server::reload_manifests() {
  auto loaded = detect::load(config_for() / "mulvo" / "agent-detection");
  std::lock_guard lock(manifests_mu_);
  manifests_ = std::move(loaded);
}

std::optional<std::map<std::string, long>> Server::live_tmux_panes() {
  auto out = tmux_.run({"list-panes", "-a", "-F", "#{session_name} #{pane_id} #{pane_dead} #{pane_pid}"});
  std::map<std::string, long> live;
  if (!out) {
    // No server running means no panes; any other failure keeps the model as it is.
    if (out.error().find("no server running") != std::string::npos ||
        out.error().find("error connecting") != std::string::npos)
      return live;
    return std::nullopt;
  }
  for (const auto& line : tmux::lines(*out)) {
    std::istringstream words(line);
    std::string session, pane, dead;
    long pid = 0;
    words >> session >> pane >> dead >> pid;
    if (session == TMUX_SESSION && dead != "1") live.emplace(pane, pid);
  }
  return live;
}

Outcome<PaneRec> Server::new_pane(const std::string& workspace_id, const std::string& tab_id) {
  const std::string format = "#{window_id} #{pane_id}";
  auto has = tmux_.run({"has-session", "-t", "=" + std::string(TMUX_SESSION)});
  auto out = has ? tmux_.run({"new-window", "-d", "-P", "-F", format, "-t",
                              "=" + std::string(TMUX_SESSION) + ":"})
                 : tmux_.run({"new-session", "-d", "-s", std::string(TMUX_SESSION), "-x", "80",
                              "-y", "24", "-P", "-F", format});
  if (!out) return std::unexpected(Failure{"tmux", out.error()});
  std::istringstream words(*out);
  PaneRec p;
  words >> p.window >> p.tmux_pane;
  if (p.window.empty() || p.tmux_pane.empty())
    return std::unexpected(Failure{"tmux", "tmux gave no window for the new pane"});
  // Each window keeps its own size from now on (set per window: the global option crashes 3.3a).
  (void)tmux_.run({"resize-window", "-t", p.window, "-x", "80", "-y", "24"});
  p.id = next_id("pane-");
  p.terminal_id = next_id("term-");
  p.workspace_id = workspace_id;
  p.tab_id = tab_id;
  panes_.push_back(p);
  return p;
}

PaneRec* Server::pane(const Json& params, Failure& failure) {
  auto it = params.find("pane_id");
  if (it == params.end() || !it->is_string()) {
    failure = bad("pane_id must be a string");
    return nullptr;
  }
  auto id = it->get<std::string>();
  for (auto& p : panes_)
    if (p.id == id || p.terminal_id == id) return &p;
  failure = {"not_found", "no pane " + id};
  return nullptr;
}

WorkspaceRec* Server::workspace(const std::string& id) {
  for (auto& w : workspaces_)
    if (w.id == id || w.tab_id == id) return &w;
  return nullptr;
}

void Server::remove_pane(const std::string& id, bool exited) {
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
  if (empty) close_workspace(gone.workspace_id);
}

void Server::close_workspace(const std::string& id) {
  std::vector<PaneRec> inside;
  for (const auto& p : panes_)
    if (p.workspace_id == id) inside.push_back(p);
  for (const auto& p : inside) {
    (void)tmux_.run({"kill-window", "-t", p.window});
    std::erase_if(panes_, [&](const PaneRec& q) { return q.id == p.id; });
    emit("pane.closed", {{"pane_id", p.id}, {"terminal_id", p.terminal_id}});
    emit("pane_closed", {{"pane_id", p.id}});
  }
  if (std::erase_if(workspaces_, [&](const WorkspaceRec& w) { return w.id == id; }) > 0)
    emit("workspace.closed", {{"workspace_id", id}});
  if (focused_workspace_ == id)
    focused_workspace_ = workspaces_.empty() ? std::nullopt : std::optional(workspaces_.front().id);
}

Json Server::pane_json(const PaneRec& p) {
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

Json Server::workspace_json(const WorkspaceRec& w) {
  mulvo::model::Workspace out;
  out.workspace_id = w.id;
  out.number = w.number;
  out.label = w.label;
  out.focused = focused_workspace_ == w.id;
  out.pane_count = std::count_if(panes_.begin(), panes_.end(),
                                 [&](const PaneRec& p) { return p.workspace_id == w.id; });
  out.tab_count = 1;
  out.active_tab_id = w.tab_id;
  return mulvo::model::to_json(out);
}

Json Server::tab_json(const WorkspaceRec& w) {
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

mulvo::model::Snapshot Server::snapshot() {
  mulvo::model::Snapshot s;
  s.version = VERSION;
  s.protocol = PROTOCOL;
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

void Server::emit(const std::string& event, Json data) {
  bool always = event == "pane_created" || event == "pane_closed";
  std::string pane_id;
  if (auto it = data.find("pane_id"); it != data.end() && it->is_string()) pane_id = *it;
  std::string line = jsonio::compact(Json{{"event", event}, {"data", std::move(data)}}) + "\n";
  std::lock_guard lock(subs_mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    if (always || it->second.types.contains(event) || it->second.pane_types.contains({event, pane_id})) {
      if (!fsutil::write_all(it->first, line)) {
        ::shutdown(it->first, SHUT_RDWR);
        it = subs_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void Server::subscribe(int fd, const Json& params) {
  Subscriber sub;
  if (auto it = params.find("subscriptions"); it != params.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_object() && s.contains("type") && s["type"].is_string()) {
        // A subscription naming a pane follows that pane only.
        if (s.contains("pane_id") && s["pane_id"].is_string())
          sub.pane_types.emplace(s["type"].get<std::string>(), s["pane_id"].get<std::string>());
        else
          sub.types.insert(s["type"].get<std::string>());
      }
  std::lock_guard lock(subs_mu_);
  subs_[fd] = std::move(sub);
}

void Server::unsubscribe(int fd) {
  std::lock_guard lock(subs_mu_);
  subs_.erase(fd);
}

void Server::poll_panes() {
  std::optional<std::map<std::string, long>> live;
  {
    std::lock_guard lock(mu_);
    live = live_tmux_panes();
    if (!live) return;
    std::vector<std::string> gone;
    for (const auto& p : panes_)
      if (!live->contains(p.tmux_pane)) gone.push_back(p.id);
    for (const auto& id : gone) remove_pane(id, true);
    if (!gone.empty()) save();
  }
  detect_agents(*live);
}

// Looks at every pane's foreground program, and at the screen of those that run an agent. The
// screens are read without the model's lock; the results are applied under it to the panes that
// are still there.
void Server::detect_agents(const std::map<std::string, long>& live) {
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
    if (s.agent) {
      if (detected) p.tracker = {};
      status = p.tracker.update(s.rule_state, s.screen, now);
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

std::optional<std::string> text_param(const Json& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The bytes one key name of pane.send_keys stands for.
std::optional<std::string> key_bytes(std::string_view key) {
  static const std::map<std::string_view, std::string_view> named = {
      {"enter", "\r"},        {"escape", "\x1b"},     {"esc", "\x1b"},     {"tab", "\t"},        {"backspace", "\x7f"},
      {"up", "\x1b[A"},       {"down", "\x1b[B"},     {"right", "\x1b[C"},  {"left", "\x1b[D"}};
  if (auto it = named.find(key); it != named.end()) return std::string(it->second);
  if (!key.empty() && key.size() <= 4) return std::string(key);
  return std::nullopt;
}

Outcome<Json> Server::call(const std::string& method, const Json& params) {
  std::lock_guard lock(mu_);
  Failure failure;
  if (method == "ping") return Json{{"version", VERSION}, {"protocol", PROTOCOL}};
  if (method == "session.snapshot") return Json{{"snapshot", mulvo::model::to_json(snapshot())}};
  if (method == "server.reload_agent_manifests") {
    reload_manifests();
    return Json{{"reloaded", true}};
  }
  if (method == "pane.list") {
    Json panes = Json::array();
    for (const auto& p : panes_) panes.push_back(pane_json(p));
    return Json{{"panes", panes}};
  }
  if (method == "workspace.create") {
    auto label = text_param(params, "label");
    if (params.contains("label") && !label) return std::unexpected(bad("label must be a string"));
    WorkspaceRec w;
    w.id = next_id("ws-");
    w.tab_id = next_id("tab-");
    w.number = workspaces_.empty() ? 1 : workspaces_.back().number + 1;
    w.label = label.value_or("");
    auto root = new_pane(w.id, w.tab_id);
    if (!root) return std::unexpected(root.error());
    workspaces_.push_back(w);
    focused_pane_[w.id] = root->id;
    bool focus = !params.contains("focus") || params["focus"] != false;
    if (focus || !focused_workspace_) focused_workspace_ = w.id;
    save();
    emit("workspace.created", {{"workspace_id", w.id}});
    emit("pane.created", {{"pane_id", root->id}, {"terminal_id", root->terminal_id}});
    emit("pane_created", {{"pane_id", root->id}});
    return Json{{"workspace", workspace_json(w)}, {"tab", tab_json(w)}, {"root_pane", pane_json(*root)}};
  }
  if (method == "workspace.rename" || method == "workspace.focus" || method == "workspace.close" ||
      method == "tab.close") {
    const char* key = method == "tab.close" ? "tab_id" : "workspace_id";
    auto id = text_param(params, key);
    if (!id) return std::unexpected(bad(std::string(key) + " must be a string"));
    WorkspaceRec* w = workspace(*id);
    if (!w) return std::unexpected(Failure{"not_found", "no workspace " + *id});
    if (method == "workspace.rename") {
      auto label = text_param(params, "label");
      if (!label) return std::unexpected(bad("label must be a string"));
      w->label = *label;
      save();
      emit("workspace.renamed", {{"workspace_id", w->id}});
      return Json{{"workspace", workspace_json(*w)}};
    }
    if (method == "workspace.focus") {
      focused_workspace_ = w->id;
      emit("workspace.focused", {{"workspace_id", w->id}});
      return Json{{"workspace", workspace_json(*w)}};
    }
    close_workspace(w->id);
    save();
    return Json{{"closed", true}};
  }
  if (method == "pane.split") {
    PaneRec* p = pane(params, failure);
    if (!p) return std::unexpected(failure);
    std::string ws = p->workspace_id, tab = p->tab_id;
    auto created = new_pane(ws, tab);
    if (!created) return std::unexpected(created.error());
    save();
    emit("pane.created", {{"pane_id", created->id}, {"terminal_id", created->terminal_id}});
    emit("pane_created", {{"pane_id", created->id}});
    return Json{{"pane", pane_json(*created)}};
  }
  if (method.starts_with("pane.")) {
    PaneRec* p = pane(params, failure);
    if (!p && method != "pane.read_passive") return std::unexpected(failure);
    if (method == "pane.read_passive") {
      if (!p) return std::unexpected(failure);
      auto out = tmux_.run({"capture-pane", "-p", "-t", p->tmux_pane});
      if (!out) return std::unexpected(Failure{"tmux", out.error()});
      auto rows = tmux::lines(*out);
      while (!rows.empty() && rows.back().empty()) rows.pop_back();
      size_t want = params.value("lines", size_t{0});
      if (params.contains("lines") && !params["lines"].is_number_unsigned())
        return std::unexpected(bad("lines must be a non-negative integer"));
      if (want > 0 && rows.size() > want) rows.erase(rows.begin(), rows.end() - want);
      std::string text;
      for (const auto& r : rows) text += r + "\n";
      return Json{{"read", {{"text", text}}}};
    }
    if (method == "pane.get") return Json{{"pane", pane_json(*p)}};
    if (method == "pane.close") {
      (void)tmux_.run({"kill-window", "-t", p->window});
      remove_pane(p->id, false);
      save();
      return Json{{"closed", true}};
    }
    if (method == "pane.focus") {
      focused_pane_[p->workspace_id] = p->id;
      focused_workspace_ = p->workspace_id;
      emit("pane.focused", {{"pane_id", p->id}, {"terminal_id", p->terminal_id}});
      return Json{{"pane", pane_json(*p)}};
    }
    if (method == "pane.rename") {
      auto label = text_param(params, "label");
      if (!label) return std::unexpected(bad("label must be a string"));
      p->label = *label;
      save();
      emit("pane.updated", {{"pane_id", p->id}, {"terminal_id", p->terminal_id}});
      return Json{{"pane", pane_json(*p)}};
    }
    if (method == "pane.process_info") {
      auto out = tmux_.run({"display-message", "-p", "-t", p->tmux_pane,
                            "#{pane_pid} #{pane_current_command}"});
      if (!out) return std::unexpected(Failure{"tmux", out.error()});
      std::istringstream words(*out);
      uint64_t pid = 0;
      std::string command;
      words >> pid >> command;
      return Json{{"pid", pid}, {"command", command}};
    }
    if (method == "pane.send_keys") {
      std::string bytes;
      if (params.contains("text")) {
        auto text = text_param(params, "text");
        if (!text) return std::unexpected(bad("text must be a string"));
        bytes += *text;
      }
      if (auto keys = params.find("keys"); keys != params.end()) {
        if (!keys->is_array()) return std::unexpected(bad("keys must be an array"));
        for (const auto& k : *keys) {
          auto b = k.is_string() ? key_bytes(k.get<std::string>()) : std::nullopt;
          if (!b) return std::unexpected(bad("unknown key " + jsonio::compact(k)));
          bytes += *b;
        }
      }
      // Typed bytes reach tmux only as hex words, a bounded number per command.
      for (size_t at = 0; at < bytes.size(); at += 512) {
        std::vector<std::string> args{"send-keys", "-H", "-t", p->tmux_pane};
        for (auto& word : tmux::hex_words(std::string_view(bytes).substr(at, 512)))
          args.push_back(std::move(word));
        if (auto sent = tmux_.run(std::move(args)); !sent)
          return std::unexpected(Failure{"tmux", sent.error()});
      }
      return Json{{"sent", true}};
    }
  }
  static const std::set<std::string_view> listed = {
      "workspace.move", "workspace.move_block", "tab.create", "tab.rename", "tab.move", "tab.focus",
      "pane.resize", "pane.zoom", "pane.move", "pane.swap", "pane.copy_motion", "pane.copy_search",
      "pane.selection.read", "layout.set_split_ratio", "agent.start", "agent.explain",
      "worktree.list", "worktree.create", "worktree.open", "worktree.remove"};
  if (listed.contains(method))
    return std::unexpected(Failure{"unsupported", method + " is not supported by this server"});
  return std::unexpected(Failure{"method_not_found", "unknown method " + method});
}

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

void serve_connection(Server& server, fsutil::Fd conn) {
  if (!same_user(conn.get())) return;
  timeval timeout{5, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  auto line = read_request(conn.get());
  if (!line) return;
  Json id = nullptr;
  auto reply = [&](Outcome<Json> outcome) {
    Json out = {{"id", id}};
    if (outcome) out["result"] = std::move(*outcome);
    else out["error"] = {{"code", outcome.error().code}, {"message", outcome.error().message}};
    return fsutil::write_all(conn.get(), jsonio::compact(out) + "\n").has_value();
  };
  auto request = jsonio::parse(*line);
  if (!request || !request->is_object() || !request->contains("method") ||
      !(*request)["method"].is_string()) {
    reply(std::unexpected(Failure{"parse_error", "a request is one JSON object with a method"}));
    return;
  }
  id = request->value("id", Json(nullptr));
  std::string method = (*request)["method"];
  Json params = request->value("params", Json::object());
  if (!params.is_object() && !params.is_null()) {
    reply(std::unexpected(bad("params must be an object")));
    return;
  }
  if (params.is_null()) params = Json::object();
  if (method == "events.subscribe") {
    server.subscribe(conn.get(), params);
    if (reply(Json{{"type", "subscription_started"}})) {
      char buf[256];
      while (true) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
    }
    server.unsubscribe(conn.get());
    return;
  }
  reply(server.call(method, params));
}

std::expected<fsutil::Fd, std::string> listen_on(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create " + path.parent_path().string() + ": " + ec.message());
  if (::chmod(path.parent_path().c_str(), 0700) != 0)
    return std::unexpected("chmod " + path.parent_path().string() + ": " + std::strerror(errno));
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

}  // namespace

int run(const std::optional<std::string>& session) {
  fs::path state = state_for(session);
  std::error_code ec;
  fs::create_directories(state, ec);
  if (ec || ::chmod(state.c_str(), 0700) != 0) {
    std::cerr << "mulvo: cannot make " << state.string() << " private\n";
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
  std::thread([stops, socket = socket_for(session)] {
    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    ::unlink(socket.c_str());
    std::_Exit(0);
  }).detach();
  static Server server(state, tmux_socket_for(session));
  server.load();
  std::jthread poller([](std::stop_token stop) {
    while (!stop.stop_requested()) {
      server.poll_panes();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  while (true) {
    int conn = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::cerr << "mulvo: accept: " << std::strerror(errno) << "\n";
      return 1;
    }
    std::thread([fd = fsutil::Fd(conn)]() mutable { serve_connection(server, std::move(fd)); })
        .detach();
  }
}

}  // namespace multiplexer::server
