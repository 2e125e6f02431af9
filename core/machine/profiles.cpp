/*
 * Reads the machine catalogue by running the local multiplexer's list command, and keeps the
 * result in one process-wide cache guarded by a mutex. Status checks start from that list and ping
 * the machines from a pool of threads, without touching the cache themselves. Changes go the other
 * way: arguments are validated and built first, then handed to the local multiplexer, and the
 * cache is emptied afterwards so that the next read sees the change.
 */
#include "core/machine/profiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/machine/catalogue_json.h"
#include "core/machine/child_io.h"
#include "core/machine/profiles_json.h"
#include "core/machine/reach.h"
#include "core/machine/ssh.h"
#include "core/machine/transport.h"
#include "core/machine/utf8.h"
#include "core/mulvo/discovery.h"
#include "core/text.h"

namespace machine::profiles {

using Clock = std::chrono::steady_clock;

namespace {

// Machines checked at once by `list_with_status`.
constexpr std::size_t STATUS_WORKERS = 16;

// The catalogue as last read, with the instant it was stored.
std::mutex LISTED_MU;
// Touched only with LISTED_MU held. Empty means that the next `list` must run the tool. The steady
// clock keeps the age right when the wall clock is changed.
std::optional<std::pair<Clock::time_point, std::vector<Machine>>> LISTED;

// Accepts 1 to 64 ASCII letters, digits, '-' and '_'. A leading '-' is refused because the id is
// passed as a bare argument, where it could be taken for an option: "a-1" passes, "-a1" does not.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

mulvo::Error invalid_id(std::string_view id) {
  return err("invalid machine id " + text::quoted(id), fault::Kind::invalid_input);
}

}  // namespace

bool validate_label(std::string_view label) {
  // The length is counted in decoded characters, not bytes: 64 two-byte letters take 128 bytes and
  // still pass. Trimming serves only the blank test, so outer spaces stay in an accepted label.
  auto chars = utf8::decode(label);
  if (!chars || chars->size() > 64 || utf8::trim(label).empty() || label.starts_with("-")) return false;
  for (char32_t c : *chars)
    if (utf8::is_control(c)) return false;
  return true;
}

mulvo::Result<std::vector<std::string>> remove_args(std::string_view id) {
  if (!valid_id(id)) return std::unexpected(invalid_id(id));
  return std::vector<std::string>{"machine", "remove", std::string(id)};
}

mulvo::Result<std::vector<std::string>> rename_args(std::string_view id, std::string_view label) {
  if (!valid_id(id)) return std::unexpected(invalid_id(id));
  if (!validate_label(label))
    return std::unexpected(
        err("label must be 1-64 printable characters, not starting with '-'", fault::Kind::invalid_input));
  return std::vector<std::string>{"machine", "rename", "--label", std::string(label), std::string(id)};
}

mulvo::Result<void> run(const std::vector<std::string>& args) {
  // The work sits in a lambda so that each of its early returns still passes through `forget_list`
  // below.
  auto ran = [&]() -> mulvo::Result<void> {
    auto command = Transport::local().command(std::nullopt, args);
    if (!command) return std::unexpected(command.error());
    auto done = child_io::run(std::move(*command), std::nullopt, child_io::SSH_TIMEOUT);
    if (!done) return std::unexpected(done.error());
    if (done->status.success()) return {};
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    std::string_view err_text = done->err;
    std::string first;
    // Finds the first line that is not blank: "\n  \nno such id\n" gives "no such id". For a last
    // line without a newline, `end` is the text's size and `start` moves past it, which ends the
    // loop.
    for (size_t start = 0; start < err_text.size() && first.empty();) {
      size_t end = err_text.find('\n', start);
      if (end == std::string_view::npos) end = err_text.size();
      std::string line = text::lossy_utf8(err_text.substr(start, end - start));
      first = std::string(utf8::trim(line));
      start = end + 1;
    }
    return std::unexpected(
        err(fmt::format("mulvo {} failed: {}", joined, utf8::first_chars(first, 160)), fault::Kind::tool_failed));
  }();
  // Emptied after a failure too, since a command that timed out or failed may already have changed
  // the catalogue.
  forget_list();
  return ran;
}

mulvo::Result<std::vector<Machine>> list() {
  {
    std::lock_guard g(LISTED_MU);
    if (LISTED && Clock::now() - LISTED->first < FRESH) return LISTED->second;
  }
  // The lock is not held while the tool runs, so a slow read does not block other callers. Two
  // callers that both find the cache expired each run the tool, and the later one to finish is
  // kept.
  auto out = Transport::local().output(std::nullopt, {"machine", "list", "--json"});
  if (!out) return std::unexpected(out.error());
  auto machines = parse_catalogue(*out);
  if (!machines) return std::unexpected(machines.error());
  std::lock_guard g(LISTED_MU);
  // Stamped after the read, so the 30 s do not include the time the tool took. Failures have
  // returned before this point and leave the old entry as it was.
  LISTED.emplace(Clock::now(), *machines);
  return machines;
}

void forget_list() {
  std::lock_guard g(LISTED_MU);
  LISTED.reset();
}

Status status(Machine machine) {
  Status s{std::move(machine), false, {}};
  if (!s.machine.enabled) {
    s.detail = "disabled";
    return s;
  }
  // The time shown covers setting up the client as well as the ping, not the network round trip
  // alone.
  auto start = Clock::now();
  auto client = Transport::ssh(s.machine.target).client(s.machine.session);
  if (!client) {
    s.detail = client.error().message();
    return s;
  }
  auto pong = client->ping();
  if (pong) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    s.online = true;
    s.detail = fmt::format("ssh \u00b7 {} ms", ms);
  } else if (pong.error().kind() == mulvo::Error::Kind::mismatch) {
    s.detail = fmt::format("protocol {} (server {}), need {}", pong.error().protocol(), pong.error().text(),
                           mulvo::PROTOCOL);
  } else {
    s.detail = pong.error().message();
  }
  return s;
}

mulvo::Result<std::vector<Status>> list_with_status() {
  auto machines = list();
  if (!machines) return std::unexpected(machines.error());
  // One slot for each machine, sized before the threads start. Workers write to different slots
  // and the vector never grows, so no lock is needed.
  std::vector<std::optional<Status>> results(machines->size());
  {
    // A bounded pool takes the machines in turn; each result keeps its catalogue place. A pool
    // that cannot start every worker goes on with those it has (the caller's thread at least).
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      // `fetch_add` hands out each index once. With 40 machines, 16 workers share indices 0 to 39,
      // and whichever is free takes the next; an index of 40 or more ends a worker.
      for (std::size_t i; (i = next.fetch_add(1)) < machines->size();) results[i] = status((*machines)[i]);
    };
    // Declared after `next` and `work`, so it is destroyed first: the jthread destructors join at
    // the end of this block, before what the workers refer to goes away and before the results are
    // read.
    std::vector<std::jthread> pool;
    const std::size_t size = std::min<std::size_t>(machines->size(), STATUS_WORKERS);
    try {
      for (std::size_t k = 0; k < size; ++k) pool.emplace_back(work);
    } catch (const std::system_error&) {
    }
    if (pool.empty()) work();
  }
  std::vector<Status> out;
  for (auto& r : results)
    if (r) out.push_back(std::move(*r));
  return out;
}

mulvo::Result<std::vector<std::string>> add_args(std::string_view label, std::string_view target,
                                                 std::optional<std::string_view> session) {
  if (!validate_label(label))
    return std::unexpected(
        err("label must be 1-64 printable characters, not starting with '-'", fault::Kind::invalid_input));
  if (auto ok = ssh::check_target(target); !ok) return std::unexpected(ok.error());
  std::vector<std::string> args{"machine", "add", std::string(target), "--label", std::string(label)};
  // An empty session counts as none, and the option is then left out.
  if (session && !session->empty()) {
    if (auto ok = mulvo::validate_session(*session); !ok) return std::unexpected(ok.error());
    args.emplace_back("--remote-session");
    args.emplace_back(*session);
  }
  args.emplace_back("--catalog-only");
  return args;
}

mulvo::Result<void> add(std::string_view label, std::string_view target, std::optional<std::string_view> session) {
  // Built before the reachability check, so that bad input is refused without any network traffic.
  auto args = add_args(label, target, session);
  if (!args) return std::unexpected(args.error());
  // Only the sentence survives here; which step failed is folded into the single kind
  // `unreachable`.
  if (auto reached = reach::check(target, session); !reached)
    return std::unexpected(err(reached.error().message, fault::Kind::unreachable));
  auto added = Transport::local().output(std::nullopt, *args);
  forget_list();
  if (!added) return std::unexpected(added.error());
  return {};
}

jsonio::Json to_json(const Status& s) { return jsonio::record::write(s); }

jsonio::Json to_json(const std::vector<Status>& statuses) { return jsonio::record::write(statuses); }

}  // namespace machine::profiles
