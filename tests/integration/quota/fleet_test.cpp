// The quota fleet across a real SSH hop: a real sshd on 127.0.0.1 whose logins run the built
// `quillmore` as the paired machine, with its own home, data folder, host key, a fake `agy` and a
// fake ~/.local/bin/usage-snapshot. This side reads the machine catalogue from the fake
// multiplexer.
#include <gtest/gtest.h>

#include "tests/core/accounts/logins.h"
#include "tests/integration/ssh/paired.h"
#include "core/jsonio.h"
#include "tests/support/keyring_session.h"
#include "tests/support/tempdir.h"

namespace {

using namespace loopback;
using testing_support::TempDir;

const char* REMOTE_SNAPSHOT = R"({"schema":1,"sources":{"claude":[{"session":"uuid:11111111-2222-3333-4444-555555555555",
  "models":{"claude-sonnet-4-5":{"input":1000000,"output":0,"cache_creation":0,"cache_read":0}}}],"codex":[]}})";

class QuotaFleet : public PairedMachine {
 protected:
  QuotaFleet() {
    write_file(sshd->home() / ".local/bin/usage-snapshot",
               "#!/bin/sh\n[ \"$#\" = 1 ] || exit 3\necho \"$1\" > \"$HOME/asked-month\"\ncat <<'EOF'\n" +
                   std::string(REMOTE_SNAPSHOT) + "\nEOF\n");
    fs::permissions(sshd->home() / ".local/bin/usage-snapshot", fs::perms::owner_all);
    write_file(dir / "catalog.json",
               R"([{"id":"m1","label":"Loop","target":"loop","session":"default","enabled":true,"selected":false},)"
               R"({"id":"m2","label":"Spare","target":"loop","session":"spare","enabled":false,"selected":false},)"
               R"({"id":"bad.id","label":"Dotted","target":"loop","session":"default","enabled":true,"selected":false}])");
  }

  process::Output run(std::vector<std::string> args) {
    auto r = process::run(process::Command(testing_support::quillmore_binary().string(), std::move(args)),
                              {.timeout = std::chrono::seconds(120), .out_cap = 1 << 20, .err_cap = 1 << 20});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : process::Output{};
  }

  jsonio::Json json_of(std::vector<std::string> args) {
    auto r = run(std::move(args));
    EXPECT_EQ(r.status.code(), 0) << r.err;
    auto v = jsonio::parse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : jsonio::Json();
  }
};

TEST_F(QuotaFleet, CollectsCachesAndFallsBackWhenTheMachineIsGone) {
  auto fleet = json_of({"quota", "--fleet", "--json"});
  ASSERT_EQ(fleet["machines"].size(), 2u) << fleet.dump();  // the disabled and the dotted entries are not asked
  const auto& here = fleet["machines"][0];
  const auto& loop = fleet["machines"][1];
  EXPECT_TRUE(here["local"].get<bool>());
  EXPECT_EQ(loop["profile"], "m1");
  EXPECT_EQ(loop["status"], "ok");
  EXPECT_EQ(loop["version"], "0.0.1");
  const std::string remote_id = loop["id"].get<std::string>();
  EXPECT_TRUE(remote_id.starts_with("SHA256:"));
  EXPECT_NE(remote_id, here["id"]);
  ASSERT_EQ(fleet["accounts"].size(), 1u);
  const auto& agy = fleet["accounts"][0];
  EXPECT_EQ(agy["name"], "Remote@Example.com");
  EXPECT_EQ(agy["source"], remote_id);
  EXPECT_EQ(agy["machines"][0]["machine"], remote_id);
  EXPECT_EQ(agy["machines"][0]["pct_left"], 50.0);

  // The reply is kept as one compact line.
  std::string kept = read_file(dir / "data/fleet/m1.json");
  EXPECT_TRUE(kept.starts_with("{\"received_at\":")) << kept;
  EXPECT_NE(kept.find(",\"offset\":"), std::string::npos);
  EXPECT_EQ(kept.find('\n'), std::string::npos);

  auto table = run({"quota", "--fleet"});
  EXPECT_NE(table.out.find("\nLoop          ok          $0  seen "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("antigravityRemote@Example.com*Remote@Example.com\n"), std::string::npos) << table.out;

  // The machine goes away: its kept reply stands in, and the month is no longer complete.
  sshd.reset();
  auto offline = json_of({"quota", "--fleet", "--json"});
  ASSERT_EQ(offline["machines"].size(), 2u);
  EXPECT_EQ(offline["machines"][1]["status"], "offline");
  EXPECT_EQ(offline["machines"][1]["id"], remote_id);
  EXPECT_TRUE(offline["machines"][1]["seen_at"].is_string());
  EXPECT_EQ(offline["accounts"].size(), 1u);
  EXPECT_TRUE(offline["total"]["incomplete"].get<bool>());

  // A switch that cannot reach the machine asks for its account list, which cannot answer either.
  auto sw = run({"account", "use", "codex", "work", "--on", "m1"});
  EXPECT_EQ(sw.status.code(), 1);
  EXPECT_EQ(sw.err, "quillmore: Loop: unreachable\n");
}

TEST_F(QuotaFleet, KeptReplyOfAnotherMachineIsIgnored) {
  ASSERT_EQ(json_of({"quota", "--fleet", "--json"})["machines"][1]["status"], "ok");
  // The kept file claims another machine.
  std::string kept = read_file(dir / "data/fleet/m1.json");
  auto value = jsonio::parse(kept);
  ASSERT_TRUE(value);
  (*value)["report"]["machine"]["id"] = "SHA256:someoneelse";
  write_file(dir / "data/fleet/m1.json", jsonio::compact(*value));
  sshd.reset();
  auto offline = json_of({"quota", "--fleet", "--json"});
  EXPECT_EQ(offline["machines"][1]["status"], "offline");
  EXPECT_EQ(offline["machines"][1]["id"], "profile:m1");
  EXPECT_TRUE(offline["accounts"].empty());
}

TEST_F(QuotaFleet, MonthlyEstimateIncludesAListedRemote) {
  write_file(dir / "data/settings.json", R"({"usage_remotes": ["loop", "-oProxyCommand=x"]})");
  auto report = json_of({"quota", "--json"});
  const std::string note = report["monthly_note"].get<std::string>();
  EXPECT_NE(note.find("local 0 claude/0 codex; loop 1 claude/0 codex"), std::string::npos) << note;
  ASSERT_TRUE(report["monthly_costs"]["claude"].is_number()) << report.dump();
  EXPECT_GT(report["monthly_costs"]["claude"].get<double>(), 0.0);  // priced with this machine's table
  EXPECT_TRUE(report["monthly_estimated"]["claude"].get<bool>());
  std::string month = read_file(sshd->home() / "asked-month");
  EXPECT_EQ(month.size(), 8u) << month;  // "%Y-%m" and a line feed
}

// The test's own keyring, started before the server so that its logins reach it too.
struct KeyringFirst {
  KeyringFirst() { testing_support::KeyringSession::shared(); }
};
class QuotaFleetWithKeyring : KeyringFirst, public QuotaFleet {};

TEST_F(QuotaFleetWithKeyring, RemoteSwitchOfASavedLogin) {
  // The paired machine has a live Codex login saved under an alias (saved there by its own program).
  write_file(sshd->home() / ".codex/auth.json", jsonio::compact(accounts_test::codex_login("acc-fleet-1")));
  process::Command add(testing_support::quillmore_binary().string(), {"account", "add", "codex", "qfleetwork"});
  add.set_env("HOME", sshd->home().string());
  add.remove_env("VOSSALINE_HOME");
  add.remove_env("CODEX_HOME");
  auto added = process::run(add, {.timeout = std::chrono::seconds(60), .out_cap = 1 << 16, .err_cap = 1 << 16});
  ASSERT_TRUE(added && added->status.success()) << (added ? added->err : added.error().message());

  auto r = run({"account", "use", "codex", "qfleetwork", "--on", "m1", "--json"});
  ASSERT_EQ(r.status.code(), 0) << r.err;
  EXPECT_EQ(r.out, R"({"acct":null,"action":"already active","alias":"qfleetwork","changed":false,"machine":"m1",)"
                   R"("ok":true,"provider":"codex"})" "\n");
  EXPECT_EQ(run({"account", "use", "codex", "qfleetwork", "--on", "m1"}).out, "already active codex:qfleetwork\n");
}

TEST_F(QuotaFleet, RemoteSwitchReportsTheMachinesAnswer) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string code;
  };
  std::vector<Case> cases = {
      // Every word reaches the remote program as it was typed: quotes and substitutions arrive as
      // text, and a `by` with a blank or a line feed is refused by the remote's own rule.
      {{"codex", "work", "--on", "m1", "--by", "it's\"a\"$(touch${IFS}x)`touch${IFS}y`"},
       "Loop: Unknown account codex:work", "not_saved"},
      {{"codex", "work", "--on", "m1", "--by", "a b\n$(touch x)"}, "Loop: switch failed on that machine", "unknown"},
      {{"codex", "no such", "--on", "m1"}, "Loop: Invalid account name", "unknown"},
      {{"cursor", "home", "--on", "nosuch"}, "Unknown machine nosuch", "unknown"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"account", "use"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    auto r = run(args);
    EXPECT_EQ(r.status.code(), 1) << c.error;
    EXPECT_EQ(r.err, "quillmore: " + c.error + "\n");
    auto record = jsonio::parse(r.out);
    ASSERT_TRUE(record) << r.out;
    EXPECT_EQ((*record)["error"], c.code) << c.error;
    EXPECT_EQ((*record)["message"], c.error);
    EXPECT_EQ((*record)["ok"], false);
  }
  EXPECT_FALSE(fs::exists(sshd->home() / "x"));
  EXPECT_FALSE(fs::exists(sshd->home() / "y"));
}

}  // namespace
