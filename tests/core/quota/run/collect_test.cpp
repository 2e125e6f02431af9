/*
 * Checks how quota reports are fetched from other machines, kept on disk and used again later.
 * Most cases run fetch against a fake ssh found first on PATH, which runs a small script in place
 * of the remote program, so the script has to be written before the call. A good reply is kept as
 * data/fleet/<id>.json, and that file is what links the steps: a later failed fetch can fall back
 * to it, and cached_accounts reads it without asking the machine. Times are passed in as plain
 * seconds, which lets the tests work out offsets and age limits exactly.
 */
#include "core/machine/host_pin.h"
#include "core/machine/identity.h"
#include "core/process/run.h"
#include "core/quota/fleet/collect.h"
#include "core/quota/fleet/fleet_json.h"
#include "core/quota/model_json.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace {

using testing_support::unix_now;

namespace fs = std::filesystem;
using quota::fleet::Status;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

machine::Machine machine_of(std::string id, std::string target = "box", bool enabled = true) {
  machine::Machine m;
  m.id = std::move(id);
  m.label = "Box";
  m.target = std::move(target);
  m.enabled = enabled;
  return m;
}

// Without an id the whole machine entry is left out of the report, not just its id field.
std::string report_text(std::int64_t generated, std::optional<std::string> id = "SHA256:box") {
  quota::output::QuotaReport r;
  r.generated_at = *quota::output::iso(generated);
  if (id) r.machine = quota::output::Machine{id, "Box", "0.0.1"};
  return jsonio::compact(jsonio::Json(r));
}

// The fake `ssh` runs the remote command here, where `quillmore` is a script of the test's.
class FleetFetch : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // variables that point into it and outlives them.
  TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv homes{"FAKE_SSH_HOMES", (dir / "remote").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv real{"FAKE_SSH_REAL", std::nullopt};
  // A target named "gone" is the unreachable one; the offline case below depends on this value.
  ScopedEnv down{"FAKE_SSH_DOWN", "gone"};

  FleetFetch() {
    // The bin directory must exist before the link can be made in it, and remote_program later
    // writes its script beside that link.
    fs::create_directories(dir / "bin");
    fs::create_symlink(testing_support::tests_dir() / "fakes/ssh", dir / "bin/ssh");
  }
  void remote_program(const std::string& body) {
    write_file(dir / "bin/quillmore", "#!/bin/sh\n" + body + "\n");
    // The script is started by name through PATH, so it needs the execute bit that a freshly
    // written file lacks.
    fs::permissions(dir / "bin/quillmore", fs::perms::owner_all);
  }
};

TEST_F(FleetFetch, StatusOfEachKindOfAnswer) {
  const std::int64_t t = unix_now();
  write_file(dir / "reply.json", report_text(t - 100));
  write_file(dir / "schema2.json", R"({"schema":2,"generated_at":"x","accounts":[]})");
  struct Case {
    const char* what;
    std::string program;  // empty: no program on the machine
    std::string target;
    Status status;
    bool report;
  };
  // The good reply comes first on purpose of the later rows: its kept copy is already on disk
  // while they run, and they still expect no report.
  std::vector<Case> cases = {
      {"a good reply", "cat " + (dir / "reply.json").string(), "box", Status::Ok, true},
      {"an older program (exit 2)", "exit 2", "box", Status::Update, false},
      {"another schema", "cat " + (dir / "schema2.json").string(), "box", Status::Update, false},
      {"no program", "", "box", Status::NoCli, false},
      {"unreachable", "exit 0", "gone", Status::Offline, false},
      {"an unexpected status", "exit 3", "box", Status::Error, false},
      {"not JSON", "echo nope", "box", Status::Error, false},
  };
  for (const Case& c : cases) {
    // Each round starts with no program, otherwise the "no program" case would be answered by the
    // script of the case before it.
    fs::remove(dir / "bin/quillmore");
    if (!c.program.empty()) remote_program(c.program);
    auto node = quota::fleet::fetch(machine_of("m1", c.target), dir / "data", t);
    EXPECT_EQ(node.status, c.status) << c.what;
    EXPECT_EQ(node.report.has_value(), c.report) << c.what;
    EXPECT_EQ(node.profile, "m1") << c.what;
    if (c.report) {
      EXPECT_EQ(node.id, "SHA256:box");
      // The offset is the local time minus the reply's own time: t - (t - 100) = 100 seconds that
      // the remote clock is behind.
      EXPECT_EQ(node.offset, 100);
      EXPECT_EQ(node.received_at, t);
    } else {
      // With no report to name the machine, the id is built from the configured profile.
      EXPECT_EQ(node.id, "profile:m1") << c.what;
    }
  }
  // The good reply was kept, and the updating machine never reads it back.
  auto kept = quota::cache::read_json<quota::fleet::Cached>(dir / "data/fleet/m1.json");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->offset, 100);
  // Equality over the full mask means the owner has all rights and group and others have none.
  EXPECT_EQ(fs::status(dir / "data/fleet").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A reply that does not name the machine's pinned key (its identity could not be read, or another
// machine answers for the target) is shown, but the kept reply of the machine itself still stands
// in when the machine is next unreachable.
TEST_F(FleetFetch, ReplyNotNamingThePinDoesNotReplaceTheKeptOne) {
  const std::int64_t t = unix_now();
  write_file(dir / "known_hosts", "box ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBox\n");
  // This has the form of `ssh -G` output and leads to the known_hosts file above, which holds the
  // key the pin is taken from.
  write_file(dir / "ssh-G.txt", "hostname box\nuserknownhostsfile " + (dir / "known_hosts").string() + "\n");
  ScopedEnv config{"FAKE_SSH_CONFIG", (dir / "ssh-G.txt").string()};
  const machine::Machine m = machine_of("m1");
  auto pin = machine::host_pin(m);
  ASSERT_TRUE(pin);
  write_file(dir / "pinned.json", report_text(t - 100, *pin));
  for (std::optional<std::string> claimed :
       {std::optional<std::string>(), std::optional<std::string>("SHA256:other")}) {
    const std::string what = claimed.value_or("no id");
    remote_program("cat " + (dir / "pinned.json").string());
    // Each round first stores a reply that names the pin, received at t - 50. That time differs
    // from the next fetch at t, so the fallback shows which of the two was kept.
    ASSERT_EQ(quota::fleet::fetch(m, dir / "data", t - 50).status, Status::Ok) << what;
    write_file(dir / "unpinned.json", report_text(t, claimed));
    remote_program("cat " + (dir / "unpinned.json").string());
    auto shown = quota::fleet::fetch(m, dir / "data", t);
    EXPECT_EQ(shown.status, Status::Ok) << what;
    EXPECT_EQ(shown.id, claimed.value_or("profile:m1")) << what;

    // The script now fails, so whatever report the next fetch returns can only come from disk. The
    // status stays Error even though a kept reply fills in.
    remote_program("exit 9");
    auto fallback = quota::fleet::fetch(m, dir / "data", t + 10);
    EXPECT_EQ(fallback.status, Status::Error) << what;
    EXPECT_EQ(fallback.id, *pin) << what;
    EXPECT_EQ(fallback.received_at, t - 50) << what;
  }
}

// A machine's figures are shown as this program would report them: shares left within 0 to 100 %
// and month costs of at least 0, whether they arrive now or stand in from a reply kept earlier.
TEST_F(FleetFetch, FiguresOutOfRangeAreHeldToWhatThisProgramShows) {
  const std::int64_t t = unix_now();
  write_file(dir / "known_hosts", "box ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBox\n");
  write_file(dir / "ssh-G.txt", "hostname box\nuserknownhostsfile " + (dir / "known_hosts").string() + "\n");
  ScopedEnv config{"FAKE_SSH_CONFIG", (dir / "ssh-G.txt").string()};
  const machine::Machine m = machine_of("m1");
  auto pin = machine::host_pin(m);
  ASSERT_TRUE(pin);

  quota::output::QuotaReport r;
  r.generated_at = *quota::output::iso(t);
  r.machine = quota::output::Machine{*pin, "Box", "0.0.1"};
  quota::output::QuotaAccount a;
  a.provider = "codex";
  a.name = "work";
  a.active = true;
  a.fetched_at = r.generated_at;
  for (const char* label : {"below", "far above", "u64", "fine"}) a.windows.push_back({label, 0.0, {}, "", {}});
  r.accounts = {a};
  r.monthly_costs.claude = 3.5;
  // The odd values are put in at the JSON level, so the reply can carry a negative integer, a huge
  // float and an unsigned 64-bit maximum as a machine might send them.
  jsonio::Json sent(r);
  auto& windows = sent["accounts"][0]["windows"];
  windows[0]["left"] = -5;
  windows[1]["left"] = 1e300;
  windows[2]["left"] = std::numeric_limits<std::uint64_t>::max();
  windows[3]["left"] = 42.5;
  sent["monthly_costs"]["cursor"] = -5;
  // Expected results in window order: -5 rises to 0, 1e300 and 2^64 - 1 drop to 100, and 42.5 is
  // left alone.
  const std::vector<std::optional<double>> held = {0.0, 100.0, 100.0, 42.5};
  auto lefts = [](const quota::output::QuotaReport& report) {
    std::vector<std::optional<double>> out;
    for (const auto& w : report.accounts.at(0).windows) out.push_back(w.left);
    return out;
  };

  write_file(dir / "reply.json", jsonio::compact(sent));
  remote_program("cat " + (dir / "reply.json").string());
  auto fresh = quota::fleet::fetch(m, dir / "data", t);
  ASSERT_EQ(fresh.status, Status::Ok);
  ASSERT_TRUE(fresh.report);
  EXPECT_EQ(lefts(*fresh.report), held);
  // A negative cost becomes absent rather than 0, while the valid 3.5 beside it is unchanged.
  EXPECT_EQ(fresh.report->monthly_costs.cursor, std::nullopt);
  EXPECT_EQ(fresh.report->monthly_costs.claude, 3.5);

  // A reply kept as the machine sent it stands in, and feeds the alerts, with the same figures.
  write_file(dir / "data/fleet/m1.json",
             jsonio::compact(jsonio::Json{{"received_at", t}, {"offset", 0}, {"report", sent}}));
  // The failing script forces the fallback to the file just written by hand, whose values never
  // went through a fetch.
  remote_program("exit 9");
  auto fallback = quota::fleet::fetch(m, dir / "data", t);
  ASSERT_EQ(fallback.status, Status::Error);
  ASSERT_TRUE(fallback.report);
  EXPECT_EQ(lefts(*fallback.report), held);
  EXPECT_EQ(fallback.report->monthly_costs.cursor, std::nullopt);
  auto alerts = quota::fleet::cached_accounts(m, dir / "data", t);
  ASSERT_TRUE(alerts);
  ASSERT_EQ(alerts->size(), 1u);
  EXPECT_EQ(alerts->at(0).windows.at(0).left, 0.0);
  EXPECT_EQ(alerts->at(0).windows.at(1).left, 100.0);
}

TEST_F(FleetFetch, CollectAsksOnlyValidEnabledMachinesAndDropsRepeats) {
  // collect takes no time argument, so the reply has to be stamped with the real clock.
  const std::int64_t t = unix_now();
  write_file(dir / "reply.json", report_text(t));
  remote_program("cat " + (dir / "reply.json").string());
  quota::output::QuotaReport local;
  local.machine = quota::output::Machine{"SHA256:here", "Here", "0.0.1"};
  auto fleet = quota::fleet::collect(local,
                                     {machine_of("local"), machine_of("m1"), machine_of("m2"), machine_of("off", "box", false),
                                      machine_of(std::string(65, 'a')), machine_of("-x"), machine_of("a.b")},
                                     dir / "data");
  ASSERT_EQ(fleet.machines.size(), 2u);  // "local" is this Mac; m2 reaches the same machine as m1
  EXPECT_EQ(fleet.machines[0].id, "SHA256:here");
  EXPECT_TRUE(fleet.machines[0].local);
  EXPECT_EQ(fleet.machines[1].profile, "m1");
  // No kept file for the disabled machine shows that no reply of its was stored.
  EXPECT_FALSE(fs::exists(dir / "data/fleet/off.json"));

  auto alone = quota::fleet::collect(local, {}, dir / "data");
  ASSERT_EQ(alone.machines.size(), 1u);
  EXPECT_EQ(alone.machines[0].age_secs, 0);
  EXPECT_EQ(alone.machines[0].status, Status::Ok);
}

TEST(FleetIds, ValidMachineIds) {
  // Length is accepted up to 64 and refused at 65. The id becomes a file name under data/fleet,
  // where a slash or dot would change the path.
  for (std::string ok : std::vector<std::string>{"m1", "Mac_mini-2", std::string(64, 'z')}) EXPECT_TRUE(quota::fleet::valid_id(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "-m", "a.b", "a/b", "a b", std::string(65, 'z')}) EXPECT_FALSE(quota::fleet::valid_id(bad)) << bad;
}

TEST(FleetCachedAccounts, RecentLiveAccountsOfATrustedReply) {
  TempDir dir;
  fs::create_directories(dir / "keys");
  // A real host key is generated because machine::id() derives this machine's id from the key
  // directory set below.
  auto keygen = process::run(process::Command("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f",
                                                            (dir / "keys/ssh_host_ed25519_key").string()}),
                            {});
  ASSERT_TRUE(keygen && keygen->status.success());
  ScopedEnv keys("VOSSALINE_SSH_DIR", (dir / "keys").string());
  auto id = machine::id();
  ASSERT_TRUE(id);
  const std::int64_t t = 1'800'000'000;
  auto account = [&](std::string provider, bool active, bool bound, std::optional<std::int64_t> fetched) {
    quota::output::QuotaAccount a;
    a.provider = std::move(provider);
    // The last three digits of the time keep names apart: t - 310 gives codex690 and t - 311 gives
    // codex689, while a missing time gives codex0.
    a.name = a.provider + std::to_string(fetched.value_or(0) % 1000);
    a.active = active;
    a.bound = bound;
    if (fetched) a.fetched_at = quota::output::iso(*fetched);
    return a;
  };
  // "local" is pinned to this machine's own id. The reply's clock runs 10 s behind.
  auto write = [&](std::int64_t received, std::optional<std::string> machine_id) {
    quota::fleet::Cached c;
    c.received_at = received;
    c.offset = 10;
    c.report.machine = quota::output::Machine{machine_id, "Here", "0.0.1"};
    // Adding the 10 s offset gives local times. An account fetched 300 s ago stays and 301 s ago
    // goes; 30 s ahead stays and 31 s ahead goes. Inactive, bound and undated accounts are dropped
    // too.
    c.report.accounts = {account("codex", true, false, t - 300 - 10), account("codex", true, false, t - 301 - 10),
                         account("cursor", true, false, t + 30 - 10), account("cursor", true, false, t + 31 - 10),
                         account("codex", false, false, t - 10), account("claude", true, false, t - 10),
                         account("claude", true, true, t - 10), account("codex", true, false, std::nullopt)};
    write_file(dir / "data/fleet/local.json", jsonio::compact(jsonio::Json(c)));
  };
  const machine::Machine local = machine_of("local");
  // A reply received exactly 300 s ago is still accepted; 301 s is refused further down.
  write(t - 300, id);
  auto got = quota::fleet::cached_accounts(local, dir / "data", t);
  ASSERT_TRUE(got);
  std::vector<std::string> names;
  for (const auto& a : *got) names.push_back(a.provider + "@" + *a.fetched_at);
  // The returned times are still on the remote's clock, not shifted by the offset: t - 310, t + 20
  // and t - 10.
  EXPECT_EQ(names, (std::vector<std::string>{"codex@" + *quota::output::iso(t - 310),
                                             "cursor@" + *quota::output::iso(t + 20),
                                             "claude@" + *quota::output::iso(t - 10)}));

  // The file accepted a moment ago is still in place, so only the disabled flag can cause this
  // refusal.
  EXPECT_FALSE(quota::fleet::cached_accounts(machine_of("local", "box", false), dir / "data", t));
  write(t - 301, id);
  EXPECT_FALSE(quota::fleet::cached_accounts(local, dir / "data", t));
  write(t + 31, id);
  EXPECT_FALSE(quota::fleet::cached_accounts(local, dir / "data", t));
  // The receive time is now perfectly recent, which leaves the id that differs from the pin as the
  // reason for the refusal.
  write(t, "SHA256:someoneelse");
  EXPECT_FALSE(quota::fleet::cached_accounts(local, dir / "data", t));
}

}  // namespace
