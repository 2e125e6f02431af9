#include "core/secrets/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <unordered_map>

#include "core/fsutil/socket.h"
#include "core/process/run.h"
#include "core/secrets/provider.h"
#include "core/secrets/registry.h"

namespace secrets::server {

namespace {

// The send time-out of a reply: a peer that stops reading cannot hold its thread.
void set_send_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void send_reply(int fd, const Response& reply) {
  std::string line = encode_response(reply);
  if (line.size() > max_line) return;  // never sent
  line += '\n';
  (void)fsutil::send_all(fd, line);  // a peer that has gone simply misses its reply
}

// One line, line feed excluded; none when it cannot be read whole by the deadline.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  auto line = fsutil::read_line(fd, max_line + 1, deadline);
  if (!line || !line->terminated || line->text.size() + 1 > max_line) return std::nullopt;
  return std::move(line->text);
}

// Waits up to `t`; true as soon as the peer has closed the connection. A peer that only shut
// its sending side is still there to read its reply: a Unix socket reports the hang-up only
// when both directions are shut.
bool peer_left(int fd, std::chrono::milliseconds t) {
  if (fd < 0) {
    std::this_thread::sleep_for(t);
    return false;
  }
  pollfd p{fd, 0, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(t.count()));
  return ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

struct Peer {
  std::uint32_t uid;
  std::int32_t pid;
};

std::optional<Peer> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  if (cred.uid != ::geteuid() || cred.pid < 1) return std::nullopt;
  return Peer{cred.uid, cred.pid};
}

// Runs `work` on the broker under its lock; "storage_unavailable" without a broker. When the
// work's sweep expired a request, the pages hear of it (after the lock is released), so that a
// request nobody answered leaves the screen when its agent learns it has expired.
template <class F>
auto with(State& state, const Hooks& hooks, F&& work) -> std::expected<decltype(work(*state.broker)), std::string> {
  bool swept = false;
  std::expected<decltype(work(*state.broker)), std::string> out = std::unexpected(std::string("storage_unavailable"));
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return out;
    out = work(*state.broker);
    swept = state.broker->take_expired();
  }
  if (swept && hooks.changed) hooks.changed();
  return out;
}

Response flatten(std::expected<Response, std::string> r) { return r ? std::move(*r) : Response::code(r.error()); }

Response use(State& state, const Request& req, const Hooks& hooks) {
  if (auto w = available(state)) return Response::code(*w);
  if (!valid_id(req.secret_id)) return Response::code("invalid_input");
  if (req.project && !valid_label(*req.project, 240)) return Response::code("invalid_input");
  std::optional<state::Secret> found;
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return Response::code("storage_unavailable");
    for (const auto& s : state.broker->secrets())
      if (s.id == req.secret_id) found = s;
  }
  if (!found) return Response::code("not_found");
  if (!operation_fits(req.operation, found->provider)) return Response::code("operation_unavailable");
  // The keyring is read with the broker lock free: the Secrets screen takes that lock on the
  // window's thread, and a keyring that is slow to answer must not hold it there. The item read
  // is the one of the record as it was a moment ago; a deletion since leaves no item to read.
  auto data = keychain::read(found->id);
  if (!data) return Response::code(data.error());
  if (!*data) return Response::code("storage_unavailable");
  auto value = registry::credential(*found, **data, req.operation);
  keychain::wipe(**data);
  if (!value) return Response::code(value.error());
  auto result = hooks.execute ? hooks.execute(req.operation, value->value)
                              : provider::execute(req.operation, value->value);
  if (!result) return Response::code(result.error());
  Response done = Response::code("done");
  done.result = std::move(*result);
  return done;
}

}  // namespace

std::expected<Info, std::string> info(State& state, std::string_view secret_id) {
  if (!valid_id(secret_id)) return std::unexpected(std::string("invalid_input"));
  std::optional<state::Secret> record;
  {
    std::lock_guard lock(state.mutex);
    if (!state.broker) return std::unexpected(std::string("storage_unavailable"));
    for (const auto& s : state.broker->secrets())
      if (s.id == secret_id) record = s;
  }
  if (!record) return std::unexpected(std::string("not_found"));
  auto data = keychain::read(record->id);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::unexpected(std::string("storage_unavailable"));
  auto cred = registry::credential(*record, **data, std::nullopt);
  keychain::wipe(**data);
  if (!cred) return std::unexpected(cred.error());
  state::Secret shown = *record;
  shown.version = cred->version;
  return Info{shown, cred->allowed};
}

Response dispatch(State& state, const Request& req, std::uint32_t uid, std::int32_t pid, const Hooks& hooks,
                  int connection) {
  switch (req.cmd) {
    case Command::request: {
      if (auto w = available(state)) return Response::code(*w);
      auto chain = ancestors(pid);
      std::expected<std::string, fault::Error> id;
      bool swept = false;
      {
        std::lock_guard lock(state.mutex);
        if (!state.ui_ready.load()) return Response::code("ui_unavailable");
        if (!state.broker) return Response::code("storage_unavailable");
        id = state.broker->request(req.name, req.provider, req.purpose, req.project, uid, pid);
        if (id) state.broker->set_chain(*id, std::move(chain));
        swept = state.broker->take_expired();
      }
      if ((id || swept) && hooks.changed) hooks.changed();
      if (!id) return Response::code(std::string(id.error().code()));
      if (hooks.show_main) hooks.show_main();
      Response r = Response::code("pending");
      r.request_id = *id;
      return r;
    }
    case Command::use: return use(state, req, hooks);
    case Command::status:
      return flatten(with(state, hooks, [&](state::Broker& b) { return b.status(req.request_id); }));
    case Command::wait: {
      if (req.timeout < 1 || req.timeout > 60) return Response::code("invalid_input");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(req.timeout);
      while (true) {
        auto r = flatten(with(state, hooks, [&](state::Broker& b) { return b.status(req.request_id); }));
        if (r.status != "pending" || std::chrono::steady_clock::now() >= deadline) return r;
        // A client that has gone gives its place back now, not when its time is up.
        if (peer_left(connection, std::chrono::milliseconds(100))) return r;
      }
    }
    case Command::cancel: {
      auto r = flatten(with(state, hooks, [&](state::Broker& b) { return b.cancel(req.request_id); }));
      if (r.status != "storage_unavailable" && hooks.changed) hooks.changed();
      return r;
    }
    case Command::list: {
      if (req.project && !valid_label(*req.project, 240)) return Response::code("invalid_input");
      if (req.limit < 1 || req.limit > 50) return Response::code("invalid_input");
      auto page = with(state, hooks, [&](state::Broker& b) {
        auto items = b.list(req.project, req.limit, req.offset);
        bool more = !b.list(req.project, 1, req.offset + items.size()).empty();
        return std::make_pair(std::move(items), more);
      });
      if (!page) return Response::code(page.error());
      Response r = Response::code("ok");
      if (page->second) r.next_offset = req.offset + page->first.size();
      r.secrets = std::move(page->first);
      return r;
    }
    case Command::info: {
      auto i = info(state, req.secret_id);
      if (!i) return Response::code(i.error());
      Response r = Response::code("ok");
      r.info = std::move(*i);
      return r;
    }
    case Command::capabilities: return Response::code("ok");
  }
  return Response::code("invalid_input");
}

void handle(State& state, fsutil::Fd connection, const Hooks& hooks, std::chrono::milliseconds line_limit) {
  const int fd = connection.get();
  const auto deadline = std::chrono::steady_clock::now() + line_limit;
  set_send_timeout(fd, reply_send_limit);
  Response reply = Response::code("forbidden");
  if (auto peer = peer_of(fd)) {
    auto line = read_line(fd, deadline);
    std::expected<Request, std::string> req = std::unexpected(std::string("invalid_input"));
    if (line && !line->empty() && valid_utf8(*line)) req = decode_request(*line);
    // Any exception inside a command is the state being unusable, never a crash of the thread.
    try {
      reply = req ? dispatch(state, *req, peer->uid, peer->pid, hooks, fd) : Response::code("invalid_input");
    } catch (...) {
      reply = Response::code("storage_unavailable");
    }
  }
  // The place is given back before the reply leaves, so a client holding its answer never finds
  // its own finished connection still counted against the next one.
  state.connections.fetch_sub(1);
  send_reply(fd, reply);
  connection = fsutil::Fd();
}

void serve(State& state, fsutil::Fd listener, std::shared_ptr<const Hooks> hooks, std::chrono::milliseconds line_limit) {
  while (true) {
    int raw = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) break;  // the listener is gone
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Shared with the connection's thread, so that the descriptor stays open here when no thread
    // could be started for it (a thread that starts takes it over).
    auto conn = std::make_shared<fsutil::Fd>(raw);
    if (state.connections.fetch_add(1) >= max_connections) {
      state.connections.fetch_sub(1);
      set_send_timeout(raw, busy_send_limit);
      send_reply(raw, Response::code("busy"));
      continue;
    }
    try {
      std::thread([&state, hooks, conn, line_limit] { handle(state, std::move(*conn), *hooks, line_limit); }).detach();
    } catch (...) {
      // No thread: the connection hears "busy" and the count is given back.
      state.connections.fetch_sub(1);
      set_send_timeout(conn->get(), busy_send_limit);
      send_reply(conn->get(), Response::code("busy"));
    }
  }
  // A loop that ends for good no longer serves.
  state.broker_listening.store(false);
}

std::vector<std::int32_t> ancestors_from(std::int32_t pid, std::string_view table) {
  std::unordered_map<std::int32_t, std::int32_t> parent;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    std::int32_t v[2];
    int got = 0;
    while (got < 2) {
      auto start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto end = line.find_first_of(" \t\r");
      auto token = line.substr(0, end);
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v[got]);
      if (ec != std::errc() || p != token.data() + token.size()) break;
      ++got;
      line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    }
    if (got == 2) parent[v[0]] = v[1];
  }
  std::vector<std::int32_t> chain{pid};
  while (chain.size() < 64) {
    auto it = parent.find(chain.back());
    if (it == parent.end() || it->second <= 1) break;
    if (std::find(chain.begin(), chain.end(), it->second) != chain.end()) break;
    chain.push_back(it->second);
  }
  return chain;
}

std::vector<std::int32_t> ancestors(std::int32_t pid) {
  process::Command cmd;
  cmd.program = "/bin/ps";
  cmd.args = {"-A", "-o", "pid=,ppid="};
  process::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(5000);
  opts.out_cap = 4u << 20;
  auto out = process::run(cmd, opts);
  if (!out) return {};
  return ancestors_from(pid, out->out);
}

}  // namespace secrets::server
