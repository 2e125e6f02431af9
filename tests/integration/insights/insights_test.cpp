// `quillmore insights` end to end on fixture histories of all four agents, the fold cache across
// runs, and the fleet report merging a paired machine reached over a real sshd on 127.0.0.1.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "tests/integration/insights/fixture.h"
#include "core/insights/common.h"
#include "core/insights/fleet.h"
#include "tests/integration/ssh/loopback.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"

namespace {

using namespace loopback;
using testing_support::TempDir;
namespace fx = insights_fixture;

// Runs the built program as a child process, and calls the fleet functions directly, to pin down
// what insights reports contain. The fixtures place home, configuration and data folders in a
// temporary directory through environment variables, which child processes inherit, and runs read
// the histories written there. Local covers one machine and the cache its data folder carries from
// run to run. Fleet adds a second home behind a loopback ssh server, while FleetModes writes kept
// replies to disk and builds the report in-process.
process::Output run_cli(std::vector<std::string> args) {
  // The caps bound what is collected from a run: 64 << 20 is 64 MiB of output, 1 << 20 is 1 MiB of
  // errors.
  auto r = process::run(process::Command(testing_support::quillmore_binary().string(), std::move(args)),
                            {.timeout = std::chrono::seconds(120), .out_cap = 64 << 20, .err_cap = 1 << 20});
  // The text after << is evaluated only when the expectation fails, so error() is not touched on
  // success. The failure is not fatal, and the caller goes on with a default Output.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : process::Output{};
}

// Malformed text records a failure showing its first 500 characters, then yields a default
// document, so the caller's later expectations still run.
jsonio::Json parse(const std::string& text) {
  auto j = jsonio::parse(text);
  EXPECT_TRUE(j) << text.substr(0, 500);
  return j ? *j : jsonio::Json();
}

// Members are built in declaration order, so dir has to stay first: the variables after it are
// computed from its path, and they are destroyed before the folder is.
class Local : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "home/.claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "home/.codex").string()};
  ScopedEnv keys{"VOSSALINE_SSH_DIR", (dir / "keys").string()};
  ScopedEnv tz{"TZ", "UTC"};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  // Makes the projects folder exist even for a test that writes no histories, such as
  // RangeAndArgumentErrors.
  Local() { fs::create_directories(dir / "home/.claude/projects"); }
};

TEST_F(Local, AllFourAgentsThenFromTheCache) {
  // 3600000 ms is one hour, which puts the sessions well inside the 30 days that a run without a
  // range option reports.
  fx::write_histories(dir / "home", fx::now_ms() - 3600000, "a");
  auto first = run_cli({"insights", "--json", "--tz", "UTC"});
  ASSERT_EQ(first.status.code(), 0) << first.err;
  jsonio::Json doc = parse(first.out);
  // The raw pattern data appears only on request here: the second run passes --raw and finds it.
  EXPECT_FALSE(doc.contains("patternsRaw"));
  EXPECT_EQ(doc["timezone"], "UTC");
  EXPECT_EQ(doc["range"], (jsonio::Json{{"kind", "days"}, {"days", 30}}));
  EXPECT_EQ(doc["rangeDays"], 30);
  // Cursor is not among the providers: its data has a section of its own, checked further down
  // through doc["cursor"].
  std::set<std::string> providers;
  for (const auto& b : doc["byProvider"]) providers.insert(b["key"].get<std::string>());
  EXPECT_EQ(providers, (std::set<std::string>{"antigravity", "claude", "codex"}));
  // Keyed by provider, which works because each history holds one session per provider; a second
  // one would overwrite the first.
  std::map<std::string, std::string> titles, projects;
  for (const auto& s : doc["sessions"]) {
    titles[s["provider"].get<std::string>()] = s["title"].get<std::string>();
    projects[s["provider"].get<std::string>()] = s["project"].get<std::string>();
  }
  EXPECT_EQ(titles["codex"], "Build fix a");
  EXPECT_EQ(titles["antigravity"], "Docs a");
  EXPECT_TRUE(titles["claude"].starts_with("app \u00b7 ")) << titles["claude"];
  EXPECT_EQ(projects["codex"], "/src/tool");
  EXPECT_EQ(projects["antigravity"], "/src/docs");
  EXPECT_EQ(doc["patterns"]["sessions"], 3);
  EXPECT_EQ(doc["patterns"]["prompts"], 3);
  EXPECT_EQ(doc["patterns"]["edits"], 1);
  EXPECT_EQ(doc["cursor"]["edits"].size(), 2u);
  EXPECT_EQ(doc["machines"].size(), 1u);
  EXPECT_EQ(doc["machineId"], nullptr);
  // Three line logs and databases folded: the transcript, the rollout, the conversation and
  // the tracking database.
  EXPECT_EQ(doc["timing"]["cacheMisses"], 4);
  // The data folder is new for this test, so the first run can find nothing folded earlier.
  EXPECT_EQ(doc["timing"]["cacheHits"], 0);

  auto second = run_cli({"insights", "--json", "--tz", "UTC", "--raw"});
  ASSERT_EQ(second.status.code(), 0) << second.err;
  jsonio::Json again = parse(second.out);
  // The four sources that missed in the first run now hit. Equal totals and sessions below show
  // that what the cache gives back matches a fresh fold.
  EXPECT_EQ(again["timing"]["cacheHits"], 4);
  EXPECT_EQ(again["timing"]["cacheMisses"], 0);
  EXPECT_EQ(again["totals"], doc["totals"]);
  EXPECT_EQ(again["sessions"], doc["sessions"]);
  EXPECT_EQ(again["patternsRaw"]["sessions"].size(), 3u);

  auto text = run_cli({"insights", "--tz", "UTC"});
  EXPECT_NE(text.out.find("cursor edits 2 month_usd None"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("cache hits 4 misses 0"), std::string::npos) << text.out;

  // An id with no known title is left out of the object, so "nope" leaves no key behind.
  auto titles_out = run_cli({"agy-titles", "agy-a", "nope"});
  EXPECT_EQ(titles_out.out, "{\"agy-a\":\"Docs a\"}\n");
}

// The printed document of a run answered wholly from the fold cache is the cold run's, byte for
// byte, but for when it was made and the cache's timing and counters (in JSON and in the text).
TEST_F(Local, AWarmRunPrintsTheColdRunsText) {
  fx::write_histories(dir / "home", fx::now_ms() - 3600000, "a");
  // Only the first alternative fills group 1, so "generatedAtMs": 123 shrinks to generatedAtMs,
  // while the timing object and the cache line vanish completely. The [^}]* part stops at the
  // first closing brace, so it relies on the timing object having no object nested in it.
  auto made_at_blank = [](const std::string& text) {
    static const std::regex made(R"re("(generatedAtMs|seenAt)": *[0-9]+|"timing": *\{[^}]*\}|cache hits [0-9]+ misses [0-9]+ in [0-9]+ ms)re");
    return std::regex_replace(text, made, "$1");
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"insights", "--json", "--all", "--raw", "--tz", "UTC"},
        std::vector<std::string>{"insights", "--days", "7", "--tz", "UTC"}}) {
    SCOPED_TRACE(args[1]);
    // The two argument lists share one data folder. Without this removal the second list would
    // start with the cache the first one filled, and its cold run would already be warm.
    fs::remove_all(dir / "data");
    auto cold = run_cli(args);
    ASSERT_EQ(cold.status.code(), 0) << cold.err;
    auto warm = run_cli(args);
    ASSERT_EQ(warm.status.code(), 0) << warm.err;
    EXPECT_EQ(made_at_blank(warm.out), made_at_blank(cold.out));
    // The counters are blanked in the comparison above, so this checks on the unblanked text that
    // the warm run really had no misses. args[1] tells the two output forms apart.
    EXPECT_NE(warm.out.find(args[1] == "--json" ? "\"cacheMisses\": 0" : "misses 0"), std::string::npos) << warm.out;
  }
}

// A value that cannot be used, such as an unknown zone or a thirteenth month, exits with 1 and an
// exact message; a wrong combination of options exits with 2.
TEST_F(Local, RangeAndArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Left empty where only the exit status is compared.
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"insights", "--tz", "Mars/Base"}, 1, "quillmore: unknown timezone \"Mars/Base\"\n"},
           {{"insights", "--since", "2026-13-01", "--until", "2026-12-01"}, 1,
            "quillmore: invalid date \"2026-13-01\": use YYYYMMDD\n"},
           // One range per command line: a lone bound or two ranges are errors of the command line.
           {{"insights", "--since", "2026-12-01"}, 2, ""},
           {{"insights", "--days", "7", "--all"}, 2, ""},
       }) {
    auto r = run_cli(c.args);
    EXPECT_EQ(r.status.code(), c.status) << c.args.back();
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // A day count above the limit is not an error but is cut down: 5000 becomes 3650.
  auto r = run_cli({"insights", "--json", "--days", "5000", "--tz", "UTC"});
  EXPECT_EQ(parse(r.out)["range"]["days"], 3650);
  // With no history there is no earliest day, so the all-time range collapses to a single day,
  // which counts as 1 and not 0.
  auto all = parse(run_cli({"insights", "--json", "--all", "--tz", "UTC"}).out);
  EXPECT_EQ(all["since"], all["until"]);
  EXPECT_EQ(all["rangeDays"], 1);
}

// Declaration order carries dependencies here: bin must precede sshd and path, and sshd must be
// running before its client configuration can be put into the environment. The local home, keys
// and data stay apart from the server's home.
class Fleet : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path bin = dir / "bin";
  // Read before the path member below replaces PATH, so the old value can be appended to the new
  // one.
  std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Logins get a search path that begins with bin, where the constructor links the program under
  // the name quillmore.
  Sshd sshd{dir.path(), bin.string() + ":/usr/local/bin:/usr/bin:/bin"};
  ScopedEnv home{"HOME", (dir / "local-home").string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "local-home/.claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "local-home/.codex").string()};
  ScopedEnv host_keys{"VOSSALINE_SSH_DIR", (dir / "local-keys").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  // With bin in front, the linked ssh and mulvo are found before programs of the same name
  // elsewhere on the path.
  ScopedEnv path{"PATH", bin.string() + ":" + original_path};
  ScopedEnv user{"USER", user_name()};
  ScopedEnv real_ssh{"FAKE_SSH_REAL", "/usr/bin/ssh"};
  ScopedEnv real_config{"FAKE_SSH_REAL_CONFIG", sshd.client_config().string()};
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (dir / "catalog.json").string()};
  ScopedEnv session{"TAMBERLY_SESSION", std::nullopt};
  ScopedEnv mulvo_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv tz{"TZ", "UTC"};

  Fleet() {
    fs::create_directories(bin);
    for (std::string fake : {"ssh", "mulvo", "mulvo_fake.py"})
      fs::create_symlink(testing_support::tests_dir() / "fakes" / fake, bin / fake);
    // The paired machine runs this very program, found on its PATH.
    fs::create_symlink(testing_support::quillmore_binary(), bin / "quillmore");
    // Gives this side a host key in the folder VOSSALINE_SSH_DIR names. Local leaves that folder
    // without one, and its report has a null machineId.
    keygen(dir / "local-keys/ssh_host_ed25519_key");
    // Three entries, of which one is usable: "off" is disabled and "-bad" has an id that valid_id
    // refuses for its leading dash. The report therefore has two rows, this machine and mini.
    write_file(dir / "catalog.json",
               R"([{"id":"mini","label":"Mini","target":"loop","session":"default","enabled":true,"selected":false},)"
               R"({"id":"off","label":"Off","target":"loop","session":"default","enabled":false,"selected":false},)"
               R"({"id":"-bad","label":"Bad","target":"loop","session":"default","enabled":true,"selected":false}])");
  }
};

TEST_F(Fleet, MergesAPairedMachineOverSsh) {
  const std::int64_t base = fx::now_ms() - 3600000;
  fx::write_histories(dir / "local-home", base, "local");
  // The remote histories are one minute older than the local ones and carry another tag, so the
  // two homes do not hold identical sessions.
  fx::write_histories(sshd.home(), base - 60000, "remote");
  auto r = run_cli({"insights", "--json", "--fleet", "--tz", "UTC", "--days", "7"});
  ASSERT_EQ(r.status.code(), 0) << r.err;
  jsonio::Json doc = parse(r.out);
  ASSERT_EQ(doc["machines"].size(), 2u) << doc["machines"].dump();
  EXPECT_EQ(doc["machines"][1]["key"], "mini");
  EXPECT_EQ(doc["machines"][1]["status"], "ok") << sshd.log();
  EXPECT_EQ(doc["machines"][1]["sessions"], 3);
  // Three local sessions plus the three from mini.
  EXPECT_EQ(doc["totals"]["sessions"], 6);
  EXPECT_EQ(doc["patterns"]["sessions"], 6);
  EXPECT_FALSE(doc.contains("patternsRaw"));
  EXPECT_EQ(doc["fleetPending"], false);
  // The name is made of the machine id, the range and the zone, so a later run with the same range
  // and zone finds this reply again.
  fs::path kept = dir / "data/fleet/insights-mini-d7-UTC.json";
  ASSERT_TRUE(fs::exists(kept));
  // Masking with perms::all leaves the permission bits, which must be 0600: the owner alone may
  // read or write the reply.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto cached = insights::fleet::read_cached(kept);
  ASSERT_TRUE(cached);
  // The reply is stamped with the very time the report gives as its own, which lets the offline
  // run below compare seenAt with it.
  EXPECT_EQ(cached->received_at, doc["generatedAtMs"].get<std::int64_t>());

  // The machine goes away: its kept reply is used and it shows as offline.
  write_file(dir / "catalog.json",
             R"([{"id":"mini","label":"Mini","target":"nowhere.invalid","session":"default","enabled":true,"selected":false}])");
  // The .invalid domain is reserved and does not resolve, so the connection fails. Range and zone
  // must be those of the first run, or the kept file would have another name.
  auto offline = run_cli({"insights", "--json", "--fleet", "--tz", "UTC", "--days", "7"});
  jsonio::Json doc2 = parse(offline.out);
  ASSERT_EQ(doc2["machines"].size(), 2u);
  EXPECT_EQ(doc2["machines"][1]["status"], "offline");
  EXPECT_EQ(doc2["machines"][1]["seenAt"], doc["generatedAtMs"]);
  EXPECT_EQ(doc2["totals"]["sessions"], 6);
}

TEST(FleetRecords, ReplyRulesAndCacheNames) {
  insights::fleet::Remote r;
  r.since = "2026-01-01";
  r.timezone = "UTC";
  // JSON has no notation for NaN, so the cost cannot survive the round trip as it is.
  r.usage.totals.cost = std::numeric_limits<double>::quiet_NaN();
  insights::fleet::Cached c{5, r};
  std::string text = insights::fleet::cached_json(c);
  auto remote_text = jsonio::parse(text);
  ASSERT_TRUE(remote_text);
  // A reply whose cost was not finite still reads (as 0).
  auto back = insights::fleet::read_remote(jsonio::compact((*remote_text)["remote"]));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->usage.totals.cost, 0.0);
  // patternsRaw is a required part of a reply: without it the read fails, and the error names the
  // field.
  jsonio::Json without = (*remote_text)["remote"];
  without.erase("patternsRaw");
  auto refused = insights::fleet::read_remote(jsonio::compact(without));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("patternsRaw"), std::string::npos);
  // Text after the document makes the reply invalid, while the trailing blanks and line ends of
  // the next check are accepted.
  EXPECT_FALSE(insights::fleet::read_remote(jsonio::compact((*remote_text)["remote"]) + "\nstray"));
  EXPECT_TRUE(insights::fleet::read_remote(jsonio::compact((*remote_text)["remote"]) + " \r\n\t"));
  EXPECT_EQ(insights::fleet::cache_file("/d", "mini", insights::Range::last(7), "UTC"),
            fs::path("/d/fleet/insights-mini-d7-UTC.json"));
  // A custom range loses its dashes, 2026-01-01 becoming 20260101, and the slash of Europe/Berlin
  // turns into an underscore, so the zone does not add a folder to the path.
  EXPECT_EQ(insights::fleet::cache_file("/d", "m", insights::Range::custom("2026-01-01", "2026-01-31"), "Europe/Berlin"),
            fs::path("/d/fleet/insights-m-20260101-20260131-Europe_Berlin.json"));
  // Ids end up in file names and have at most 64 characters: 64 pass and 65 fail. A leading dash
  // and a dot are refused too.
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"mini", true}, {"-x", false}, {"a.b", false}, {std::string(65, 'a'), false}, {std::string(64, 'a'), true}})
    EXPECT_EQ(insights::fleet::valid_id(id), ok) << id;
}

}  // namespace

namespace {

// The fleet report's modes and exclusions over kept replies alone (no machine is asked).
class FleetModes : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "home/.claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "home/.codex").string()};
  ScopedEnv keys{"VOSSALINE_SSH_DIR", (dir / "keys").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  // Only mini and twin can appear in a report. The others are disabled, have an id one character
  // too long, or use "local", the name by which run() excludes this machine.
  std::vector<machine::Machine> catalogue = {
      {"mini", "Mini", "mini.invalid", "default", true, false},
      {"twin", "Twin", "twin.invalid", "default", true, false},
      {"off", "Off", "off.invalid", "default", false, false},
      {std::string(65, 'a'), "Long", "x.invalid", "default", true, false},
      {"local", "Me", "me.invalid", "default", true, false},
  };
  FleetModes() { fs::create_directories(dir / "home/.claude/projects"); }

  // A kept reply of `id` with one session, received `age_ms` before now.
  void keep(const std::string& id, std::int64_t age_ms, std::optional<std::string> machine_id) {
    insights::fleet::Cached c;
    c.received_at = fx::now_ms() - age_ms;
    c.remote.machine_id = std::move(machine_id);
    c.remote.since = "2020-01-01";
    c.remote.timezone = "UTC";
    insights::fold::Session s;
    s.provider = "claude";
    s.id = id + "-session";
    // The session ends when the reply was received, minutes ago in these tests, so it falls within
    // the seven days asked for.
    s.end_ms = c.received_at;
    c.remote.usage.sessions = {s};
    // The totals are filled in by hand because nothing here derives them from the session list;
    // the merged counts in the tests come from this 1.
    c.remote.usage.totals.sessions = 1;
    c.remote.usage.totals.tokens.total = 7;
    c.remote.cursor.month_usd = 3.5;
    // Range and zone must match those run() passes, otherwise the report would look for a
    // different file.
    auto file = insights::fleet::cache_file(dir / "data", id, insights::Range::last(7), "UTC");
    fs::create_directories(file.parent_path());
    write_file(file, insights::fleet::cached_json(c));
  }
  // In these tests mode 1 merges the kept replies into the totals, while mode 0 fills in the
  // machine rows and leaves the totals at zero. A failed report is recorded and replaced by an
  // empty one.
  insights::Insights run(int mode, std::vector<std::string> exclude = {}) {
    auto r = insights::fleet::report_with(catalogue, insights::Range::last(7), "UTC", dir / "data", false, mode,
                                          exclude, false, nullptr);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : insights::Insights{};
  }
};

TEST_F(FleetModes, KeptRepliesByMode) {
  keep("mini", 9 * 60000, "SHA256:mini");
  {
    auto d = run(1);  // a reply 9 minutes old: merged, not pending; no reply from twin: pending
    ASSERT_EQ(d.machines.size(), 3u);  // disabled, invalid and "local" entries get no row
    EXPECT_EQ(d.machines[1].key, "mini");
    EXPECT_EQ(d.machines[1].status, insights::fleet::Status::Ok);
    EXPECT_EQ(d.machines[2].status, insights::fleet::Status::Pending);
    EXPECT_EQ(d.usage.totals.sessions, 1u);
    EXPECT_EQ(d.cursor.month_usd, 3.5);  // this machine has no Cursor data
    EXPECT_TRUE(d.fleet_pending);
  }
  // Eleven minutes is past the age at which a reply counts as fresh, nine is not. An old reply is
  // still merged, giving two sessions, but the report stays pending until a newer one replaces it.
  keep("twin", 11 * 60000, "SHA256:twin");
  auto stale = run(1);
  EXPECT_TRUE(stale.fleet_pending);
  EXPECT_EQ(stale.usage.totals.sessions, 2u);
  keep("twin", 60000, "SHA256:twin");
  EXPECT_FALSE(run(1).fleet_pending);

  // Both replies are fresh now, yet this mode still reports pending. The row for mini shows its
  // one session although the totals do not include it.
  auto rows_only = run(0);
  EXPECT_TRUE(rows_only.fleet_pending);
  EXPECT_EQ(rows_only.usage.totals.sessions, 0u);
  EXPECT_EQ(rows_only.machines[1].sessions, 1u);

  // Excluded machines keep their rows, marked as not included, and their sessions leave the
  // totals. Only mini's one session remains.
  auto without_local = run(1, {"local", "twin"});
  EXPECT_FALSE(without_local.machines[0].included);
  EXPECT_FALSE(without_local.machines[2].included);
  EXPECT_EQ(without_local.usage.totals.sessions, 1u);
  EXPECT_FALSE(without_local.fleet_pending);

  // The same machine under a second entry answers with an id already seen: no row, no data.
  keep("twin", 60000, "SHA256:mini");
  auto dup = run(1);
  EXPECT_EQ(dup.machines.size(), 2u);
  EXPECT_EQ(dup.usage.totals.sessions, 1u);

  // A reply kept for another zone is not used.
  keep("twin", 60000, "SHA256:twin");
  auto file = insights::fleet::cache_file(dir / "data", "twin", insights::Range::last(7), "UTC");
  std::string text = testing_support::read_file(file);
  // The pattern is 16 characters long: 10 for the quoted name, 1 for the colon and 5 for the
  // quoted zone. The file keeps its UTC name, so only the zone inside the reply can cause the
  // rejection.
  text.replace(text.find("\"timezone\":\"UTC\""), 16, "\"timezone\":\"U/C\"");
  write_file(file, text);
  EXPECT_EQ(run(1).machines[2].status, insights::fleet::Status::Pending);
}

// A machine whose own zone cannot be found (no TZ, no /etc/localtime) still gets its fleet report,
// in the unknown zone the local report was made in. The program runs with /etc hidden behind an
// empty folder in a mount namespace of its own; where it may not have one, the test is skipped.
TEST_F(FleetModes, AnUnknownSystemZoneStillGivesTheFleetReport) {
  const std::string program = testing_support::quillmore_binary().string();
  const std::string out_path = (dir / "out.json").string(), err_path = (dir / "err.txt").string();
  std::vector<std::string> args = {program, "insights", "--fleet", "--json", "--days", "1"};
  std::vector<std::string> env;
  // Copies the environment as the fixture has set it, minus TZ, so the child keeps the temporary
  // folders but is told no zone.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TZ=")) env.emplace_back(*e);
  // The pointers refer into the given strings, which must outlive them and stay unchanged. execve
  // needs the closing null. Both arrays are built before the fork, so the child has no memory to
  // allocate.
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The new namespace must come first, then private propagation for the whole tree; otherwise
    // the empty /etc could spread to the mounts of the parent. Status 77 tells the parent that
    // this was not permitted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0)
      ::_exit(77);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process. 78 marks a failed redirection and 79 a failed execve, so neither is mistaken for a
    // skip.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(78);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(79);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << testing_support::read_file(err_path);
  jsonio::Json doc = parse(testing_support::read_file(out_path));
  EXPECT_EQ(doc["timezone"], "Etc/Unknown");
  EXPECT_EQ(doc["machines"].size(), 1u);
}

// An all-time report starts at the earliest day any machine has; a reply's `since` that is not a
// day at all (an empty or malformed text) must not become the report's start.
TEST_F(FleetModes, AllTimeStartTakesOnlyARealDayFromAReply) {
  struct Case {
    std::string since;
    bool taken;
  };
  for (const Case& c :
       std::vector<Case>{{"2020-01-01", true}, {"", false}, {"2020-13-01", false}, {"0", false}, {"2020-1-1", false}}) {
    insights::fleet::Cached kept;
    kept.received_at = fx::now_ms();
    kept.remote.machine_id = "SHA256:mini";
    kept.remote.since = c.since;
    kept.remote.timezone = "UTC";
    // Each case writes to the same all-time file and so replaces the reply of the case before.
    auto file = insights::fleet::cache_file(dir / "data", "mini", insights::Range::all(), "UTC");
    fs::create_directories(file.parent_path());
    write_file(file, insights::fleet::cached_json(kept));
    auto d = insights::fleet::report_with(catalogue, insights::Range::all(), "UTC", dir / "data", false, 1, {}, false,
                                          nullptr);
    ASSERT_TRUE(d) << c.since;
    ASSERT_TRUE(insights::parse_iso_day(d->until)) << d->until;
    // A real day becomes the start and sets the length of the range. Otherwise the report falls
    // back to its last day alone, which is a range of 1. An unpadded 2020-1-1 counts as no day.
    if (c.taken) {
      EXPECT_EQ(d->since, c.since);
      EXPECT_EQ(d->range_days, static_cast<std::uint32_t>(insights::days_between(c.since, d->until)));
    } else {
      EXPECT_EQ(d->since, d->until) << "reply since " << c.since;
      EXPECT_EQ(d->range_days, 1u) << "reply since " << c.since;
    }
  }
}

}  // namespace
