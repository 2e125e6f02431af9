#include "core/quota/fleet/collect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/agents/table.h"
#include "core/fsutil/atomic.h"
#include "core/machine/host_pin.h"
#include "core/machine/identity.h"
#include "core/machine/ssh.h"
#include "core/quota/fleet/fleet_json.h"
#include "core/quota/fleet/merge.h"
#include "core/quota/files.h"
#include "core/quota/model_json.h"
#include "core/quota/monthly.h"
#include "core/process/run.h"

namespace quota::fleet {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t TIMEOUT_SECS = 10;
constexpr std::uint64_t CAP = 2u << 20;
constexpr std::int64_t RECENT_SECS = 300;
constexpr std::int64_t AHEAD_SECS = 30;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A machine's report with its figures held to what this program itself reports: a share left
// within 0 to 100 %, as every provider reader clamps it, and month costs that are amounts of at
// least 0. A share or a cost that is no finite number is unknown.
void hold_figures(output::QuotaReport& report) {
  for (output::QuotaAccount& a : report.accounts)
    for (output::QuotaWindow& w : a.windows)
      if (w.left) w.left = std::isfinite(*w.left) ? std::optional(std::clamp(*w.left, 0.0, 100.0)) : std::nullopt;
  for (std::optional<double>* cost :
       {&report.monthly_costs.claude, &report.monthly_costs.codex, &report.monthly_costs.cursor})
    if (*cost && !(std::isfinite(**cost) && **cost >= 0)) cost->reset();
}

// A machine's kept reply, its figures held as a fresh one's are (a reply kept before that still
// carries them as the machine sent them); nothing when the file does not read.
std::optional<Cached> read_cached(const fs::path& data_dir, std::string_view id) {
  auto cached = cache::read_json<Cached>(cache_path(data_dir, id));
  if (cached) hold_figures(cached->report);
  return cached;
}

// Whether a kept reply provably came from the machine: it names the machine's pinned host key.
bool trusted(const machine::Machine& m, const Cached& cached) {
  if (cached.report.schema != 1 || !cached.report.machine || !cached.report.machine->id) return false;
  auto pin = machine::host_pin(m);
  return pin && *cached.report.machine->id == *pin;
}

std::optional<Cached> trusted_cache(const machine::Machine& m, const fs::path& data_dir) {
  auto cached = read_cached(data_dir, m.id);
  if (!cached || !trusted(m, *cached)) return std::nullopt;
  return cached;
}

// Keeps a good reply as the machine's last one. A reply that does not name the machine's pinned
// key could never stand in for it, so it does not replace a kept reply that can.
void keep(const fs::path& data_dir, const machine::Machine& m, const Cached& cached) {
  if (!trusted(m, cached) && trusted_cache(m, data_dir)) return;
  if (!files::make_private_dir(data_dir / "fleet")) return;
  fs::path path = cache_path(data_dir, m.id);
  (void)fsutil::atomic_write(path, jsonio::compact(jsonio::Json(cached)), 0600);
}

Node error_node(const machine::Machine& m) {
  Node node;
  node.id = "profile:" + m.id;
  node.label = m.label;
  node.profile = m.id;
  node.status = Status::Error;
  return node;
}

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

fs::path cache_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / "fleet" / (std::string(id) + ".json");
}

Node fetch(const machine::Machine& m, const fs::path& data_dir, std::int64_t now) {
  Node node;
  node.label = m.label;
  node.profile = m.id;

  std::optional<output::QuotaReport> report;
  Status status = Status::Error;
  if (auto command = machine::ssh::vossaline(m.target, {"quota", "--json", "--sessions"})) {
    auto ran = process::run(std::move(*command), process::RunOptions::strict(std::chrono::seconds(TIMEOUT_SECS), CAP));
    if (!ran || ran->status.signaled()) {
      status = Status::Offline;
    } else if (int code = ran->status.code(); code == 2) {
      status = Status::Update;
    } else if (code == 127) {
      status = Status::NoCli;
    } else if (code == 255) {
      status = Status::Offline;
    } else if (code != 0) {
      status = Status::Error;
    } else if (auto value = jsonio::parse_strict(ran->out); !value) {
      status = Status::Error;
    } else if (auto schema = value->is_object() ? value->find("schema") : value->end();
               !value->is_object() || schema == value->end() || !schema->is_number_integer() || *schema != 1) {
      status = Status::Update;
    } else if (auto read = quota::read<output::QuotaReport>(*value); !read) {
      status = Status::Error;
    } else {
      hold_figures(*read);
      auto generated = output::parse_iso(read->generated_at);
      node.offset = generated ? now - *generated : 0;
      node.received_at = now;
      report = std::move(*read);
      keep(data_dir, m, Cached{now, node.offset, *report});
      status = Status::Ok;
    }
  }
  if (status == Status::Offline || status == Status::Error) {
    if (auto cached = trusted_cache(m, data_dir)) {
      report = std::move(cached->report);
      node.received_at = cached->received_at;
      node.offset = cached->offset;
    }
  }
  node.status = status;
  if (report && report->machine && report->machine->id)
    node.id = *report->machine->id;
  else
    node.id = "profile:" + m.id;
  if (!report) node.offset = 0;
  node.report = std::move(report);
  return node;
}

Fleet collect(output::QuotaReport report, const std::vector<machine::Machine>& machines, const fs::path& data_dir) {
  const std::int64_t now = unix_now();
  auto la = monthly::la_month(now);
  const std::string month = la ? la->month : std::string();

  std::vector<Node> nodes;
  Node local;
  local.id = report.machine && report.machine->id ? *report.machine->id : std::string("local");
  local.label = report.machine ? report.machine->label : machine::local_label();
  local.received_at = now;
  local.status = Status::Ok;
  local.report = std::move(report);
  nodes.push_back(std::move(local));

  struct Asked {
    machine::Machine machine;
    std::optional<Node> node;
    std::jthread thread;
  };
  std::vector<std::unique_ptr<Asked>> asked;
  for (const machine::Machine& m : machines) {
    // "local" names this Mac in the catalogue; its report is already the first node.
    if (!m.enabled || !valid_id(m.id) || m.id == machine::LOCAL_ID) continue;
    auto a = std::make_unique<Asked>();
    a->machine = m;
    Asked* slot = a.get();
    try {
      a->thread = std::jthread([slot, &data_dir, now] {
        try {
          slot->node = fetch(slot->machine, data_dir, now);
        } catch (...) {
          slot->node = error_node(slot->machine);
        }
      });
    } catch (...) {
      // No thread for this machine: it shows as failing rather than vanishing.
      a->node = error_node(m);
    }
    asked.push_back(std::move(a));
  }
  for (auto& a : asked) {
    if (a->thread.joinable()) a->thread.join();
    if (!a->node) continue;
    bool seen = false;
    for (const Node& n : nodes) seen = seen || n.id == a->node->id;
    if (!seen) nodes.push_back(std::move(*a->node));
  }
  return merge::merge(nodes, month, now);
}

std::optional<std::vector<output::QuotaAccount>> cached_accounts(const machine::Machine& m, const fs::path& data_dir,
                                                                 std::int64_t now) {
  if (!m.enabled || !valid_id(m.id)) return std::nullopt;
  auto cached = read_cached(data_dir, m.id);
  if (!cached) return std::nullopt;
  if (cached->received_at < now - RECENT_SECS || cached->received_at > now + AHEAD_SECS) return std::nullopt;
  if (!trusted(m, *cached)) return std::nullopt;
  std::vector<output::QuotaAccount> out;
  for (const output::QuotaAccount& a : cached->report.accounts) {
    if (!a.active || (agents::is(a.provider, agents::Id::claude) && !a.bound) || !a.fetched_at) continue;
    auto fetched = output::parse_iso(*a.fetched_at);
    if (!fetched) continue;
    std::int64_t age = now - (*fetched + cached->offset);
    if (age < -AHEAD_SECS || age > RECENT_SECS) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace quota::fleet
