/*
 * Checks how a login becomes a short account fingerprint and how the log of those fingerprints is
 * written and read. The Fingerprint tests work on values in memory, while the IdentityLog tests
 * use the fixture's private home and data directory. In the log tests, append adds a record to
 * identity-log.jsonl, read_log returns the well-formed ones in file order, and known reduces them
 * to the latest fingerprint of an alias for known_acct to look up. The last tests join the log to
 * account listings and to saved Codex logins.
 */
#include "core/accounts/identity.h"

#include <sys/stat.h>

#include "core/accounts/files.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/live.h"
#include "tests/core/accounts/fixture.h"

namespace {

using accounts::Agent;
using namespace accounts_test;
namespace identity = accounts::identity;

// Fingerprints are kept in the log and compared with later ones, so a change in how they are
// computed would cut old records off from their accounts. These fixed results catch that. The
// Claude key keeps its colon even when nothing follows it.
TEST(Fingerprint, KnownValues) {
  EXPECT_EQ(identity::acct(Agent::cursor, "42"), "a1:5d669c84cd8733af");
  EXPECT_EQ(identity::acct(Agent::codex, "acc-1:user-1"), "a1:9c8155e13949608a");
  EXPECT_EQ(identity::acct(Agent::claude, "abc:"), "a1:2795ee26a19f4814");
}

// Only non-empty strings and non-negative integers count as an id. Zero gives "0", while -42, 4.2,
// true and containers give nothing. The largest value, 18446744073709551615, is 2^64-1 and must
// come back digit for digit, which a signed or floating-point conversion would spoil.
TEST(Fingerprint, PointerText) {
  auto doc = *jsonio::parse(R"({"s":"x","e":"","n":42,"z":0,"neg":-42,"f":4.2,"t":true,"o":{},"a":[1],"nul":null,
                               "big":18446744073709551615})");
  struct Case {
    const char* pointer;
    std::optional<std::string> text;
  };
  // The last two pointers are the awkward ones: "/a/x" uses a word as an array index and "bad
  // pointer" lacks the leading slash. Both must give no text rather than throw.
  for (const auto& c : std::vector<Case>{{"/s", "x"},
                                         {"/e", std::nullopt},
                                         {"/n", "42"},
                                         {"/z", "0"},
                                         {"/neg", std::nullopt},
                                         {"/f", std::nullopt},
                                         {"/t", std::nullopt},
                                         {"/o", std::nullopt},
                                         {"/a", std::nullopt},
                                         {"/nul", std::nullopt},
                                         {"/big", "18446744073709551615"},
                                         {"/missing", std::nullopt},
                                         {"/a/x", std::nullopt},
                                         {"bad pointer", std::nullopt}})
    EXPECT_EQ(identity::text(doc, c.pointer), c.text) << c.pointer;
}

TEST(Fingerprint, CodexKey) {
  // The user id comes from the namespaced claim, else from the top level of the claims.
  EXPECT_EQ(identity::codex_key(codex_login("acc-1", "user-1")), "acc-1:user-1");
  auto top_level = codex_login("acc-1");
  // Replaces the whole token, so the claim exists only at the top level and the fallback has to
  // find it.
  top_level["tokens"]["id_token"] = jwt({{"chatgpt_user_id", "u9"}});
  EXPECT_EQ(identity::codex_key(top_level), "acc-1:u9");
  auto no_dot = codex_login("acc-1");
  // Without a dot there is no claims part to decode, so the user part stays empty and the key is
  // "acc-1:". The token must still be present: erasing it below gives no key at all.
  no_dot["tokens"]["id_token"] = "opaque";
  EXPECT_EQ(identity::codex_key(no_dot), "acc-1:");
  auto no_token = codex_login("acc-1");
  no_token["tokens"].erase("id_token");
  EXPECT_EQ(identity::codex_key(no_token), std::nullopt);
  auto no_account = codex_login("acc-1");
  no_account["tokens"].erase("account_id");
  EXPECT_EQ(identity::codex_key(no_account), std::nullopt);
  // The fingerprint of a whole login equals acct of its key "acc-1:user-1", the same value as in
  // KnownValues.
  EXPECT_EQ(identity::codex_auth_acct(codex_login("acc-1", "user-1")), "a1:9c8155e13949608a");
}

class IdentityLog : public AccountsTest {};

TEST_F(IdentityLog, LiveFingerprintsFromTheAgentsFiles) {
  // No agent file exists yet, and that means no fingerprint rather than an error.
  EXPECT_EQ(identity::live(Agent::claude, home()), std::nullopt);
  write_file(home() / ".claude.json", R"({"oauthAccount":{"accountUuid":"abc"}})");
  EXPECT_EQ(identity::live(Agent::claude, home()), "a1:2795ee26a19f4814");
  // The organization is part of the Claude key, so one account in two organizations has two
  // fingerprints. Without it the key was "abc:", now it is "abc:org".
  write_file(home() / ".claude.json", R"({"oauthAccount":{"accountUuid":"abc","organizationUuid":"org"}})");
  EXPECT_EQ(identity::live(Agent::claude, home()), identity::acct(Agent::claude, "abc:org"));

  set_codex_live(codex_login("acc-1", "user-1"));
  EXPECT_EQ(identity::live(Agent::codex, home()), "a1:9c8155e13949608a");

  for (auto [user, fingerprint] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"42", "a1:5d669c84cd8733af"}, {"\"42\"", "a1:5d669c84cd8733af"}, {"-42", std::nullopt},
           {"4.2", std::nullopt}, {"\"\"", std::nullopt}}) {
    // The user text is pasted in as raw JSON, so each case also picks the type: 42 is a number and
    // \"42\" a string. Both must give the same fingerprint.
    write_file(home() / ".cursor/cli-config.json", R"({"authInfo":{"userId":)" + user + "}}");
    EXPECT_EQ(identity::live(Agent::cursor, home()), fingerprint) << user;
  }
  write_file(home() / ".cursor/cli-config.json", "not json");
  EXPECT_EQ(identity::live(Agent::cursor, home()), std::nullopt);
}

TEST_F(IdentityLog, AppendWritesOneCompactLineAndCreatesPrivateFiles) {
  EXPECT_TRUE(identity::read_log().empty());
  // Reading an absent log must leave the disk alone; the first append is what creates the
  // directory.
  EXPECT_FALSE(std::filesystem::exists(data()));
  // This record has no account and no optional fields. Its acct is still written, as null, while
  // the missing alias, from_alias, by and via are left out of the line.
  identity::Line first;
  first.at_ms = 5;
  first.provider = Agent::codex;
  first.source = "observed";
  ASSERT_TRUE(identity::append(first));
  ASSERT_TRUE(identity::append({.at_ms = 6,
                                .provider = Agent::cursor,
                                .acct = "a1:00",
                                .alias = "w",
                                .source = "switch",
                                .from_alias = "h",
                                .by = "local",
                                .via = "cli"}));
  EXPECT_EQ(log_text(),
            "{\"at_ms\":5,\"provider\":\"codex\",\"acct\":null,\"source\":\"observed\"}\n"
            "{\"at_ms\":6,\"provider\":\"cursor\",\"acct\":\"a1:00\",\"alias\":\"w\",\"source\":\"switch\","
            "\"from_alias\":\"h\",\"by\":\"local\",\"via\":\"cli\"}\n");
  struct stat st{};
  ASSERT_EQ(::stat((data() / "identity-log.jsonl").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 for the log, and 0700 for
  // the directory that append created.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  auto lines = identity::read_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].by, "local");
}

// The fingerprints of the log's well-formed lines, in file order.
std::vector<std::string> logged_accts() {
  // A null account is listed as "none", so its line still counts in comparisons.
  std::vector<std::string> out;
  for (const auto& line : identity::read_log()) out.push_back(line.acct.value_or("none"));
  return out;
}

TEST_F(IdentityLog, AFailedAppendLeavesTheLogAsItWas) {
  ASSERT_TRUE(identity::append(identity::observed(Agent::codex, "a1:1", "work")));
  const std::string before = log_text();
  // No room at all, and room for part of the line: either way nothing of it stays behind.
  for (rlim_t room : {rlim_t{0}, rlim_t{10}}) {
    {
      // The limit ends with this inner block, so the later successful append is not held by it.
      // With room 10, a write can place ten bytes before it fails, and those must be taken back.
      testing_support::FileSizeLimit limit(before.size() + room);
      EXPECT_FALSE(identity::append(identity::observed(Agent::codex, "a1:lost", "home"))) << room;
    }
    EXPECT_EQ(log_text(), before) << room;
  }
  ASSERT_TRUE(identity::append(identity::observed(Agent::codex, "a1:2", "home")));
  EXPECT_EQ(logged_accts(), (std::vector<std::string>{"a1:1", "a1:2"}));
}

TEST_F(IdentityLog, AnAppendAfterAFragmentStandsOnItsOwnLine) {
  // The second record stops in the middle with no line feed. Text appended straight after it would
  // merge with the fragment into one malformed line, and the new record would be lost too.
  write_file(data() / "identity-log.jsonl",
             "{\"at_ms\":1,\"provider\":\"codex\",\"acct\":\"a1:1\",\"alias\":\"work\",\"source\":\"observed\"}\n"
             "{\"at_ms\":2,\"provider\":\"codex\",\"acct\":\"a1:");
  ASSERT_TRUE(identity::append(identity::observed(Agent::codex, "a1:3", "home")));
  EXPECT_EQ(logged_accts(), (std::vector<std::string>{"a1:1", "a1:3"}));
}

TEST_F(IdentityLog, ReaderSkipsMalformedLinesAndKnowsTheLastFingerprint) {
  write_file(data() / "identity-log.jsonl",
             "{\"at_ms\":1,\"provider\":\"codex\",\"acct\":\"a1:1\",\"alias\":\"work\",\"source\":\"observed\"}\n"
             "\n"
             "{\"at_ms\":2,\"provider\":\"gemini\",\"acct\":\"a1:x\",\"alias\":\"work\",\"source\":\"observed\"}\n"
             "{\"at_ms\":3,\"provider\":\"codex\",\"acct\":\"a1:y\",\"alias\":\"work\"}\n"
             "{\"at_ms\":4,\"provider\":\"codex\",\"acct\":\"a1:z\",\"alias\":\"work\",\"source\":\"a\",\"source\":\"b\"}\n"
             "{\"at_ms\":5.5,\"provider\":\"codex\",\"acct\":\"a1:z\",\"alias\":\"work\",\"source\":\"a\"}\n"
             "{\"at_ms\":6,\"provider\":\"codex\",\"acct\":null,\"alias\":\"home\",\"source\":\"observed\"} \r\n"
             "{\"at_ms\":7,\"provider\":\"codex\",\"acct\":\"a1:2\",\"alias\":\"work\",\"source\":\"switch\",\"x\":[1]}\n"
             "{\"at_ms\":8,\"provider\":\"cursor\",\"acct\":\"a1:3\",\"alias\":\"w\",\"source\":\"observed\"} x\n"
             "{\"at_ms\":9,\"provider\":\"claude\",\"acct\":\"a1:4\",\"alias\":\"me\",\"sou");
  auto lines = identity::read_log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at_ms, 1);
  EXPECT_EQ(lines[1].at_ms, 6);
  EXPECT_EQ(lines[1].acct, std::nullopt);
  EXPECT_EQ(lines[2].at_ms, 7);
  auto known = identity::known(lines);
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(identity::known_acct(known, Agent::codex, "work"), "a1:2");
  EXPECT_EQ(identity::known_acct(known, Agent::codex, "home"), std::nullopt);
}

TEST_F(IdentityLog, CachedLinesFollowTheFile) {
  ASSERT_TRUE(identity::append(identity::observed(Agent::codex, "a1:1", "w")));
  EXPECT_EQ(identity::read_log().size(), 1u);
  // The second read of an unchanged file must agree with the first. The steps after it change the
  // file, once through append and once from outside, and each change must show in the next read.
  EXPECT_EQ(identity::read_log().size(), 1u);
  ASSERT_TRUE(identity::append(identity::observed(Agent::codex, "a1:2", "w")));
  auto lines = identity::read_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(identity::known_acct(identity::known(lines), Agent::codex, "w"), "a1:2");
  // The byte 0xff cannot occur in UTF-8, so the only line is malformed and none of the records
  // read earlier may linger.
  write_file(data() / "identity-log.jsonl", "\xff\n");
  EXPECT_TRUE(identity::read_log().empty());
}

TEST_F(IdentityLog, ALogPastTheReadLimitStillGivesItsNewestLines) {
  // Years of switching: more old lines than one read takes, then the line that names the live login.
  const std::string old_line = "{\"at_ms\":1,\"provider\":\"claude\",\"acct\":\"a1:0\",\"alias\":\"" +
                               std::string(2000, 'o') + "\",\"source\":\"switch\"}\n";
  std::string text;
  while (text.size() <= accounts::files::STATE_CAP) text += old_line;
  // Taken from the same login that is made live below, so the logged fingerprint is the one a
  // listing will observe.
  const auto live_acct = identity::codex_auth_acct(codex_login("acc-1", "user-1"));
  // This line starts beyond STATE_CAP, so a reader that took the first bytes of the file up to the
  // limit would never reach it.
  text += jsonio::compact(jsonio::record::write(identity::observed(Agent::codex, *live_acct, "work"))) + "\n";
  write_file(data() / "identity-log.jsonl", text);

  auto lines = identity::read_log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(identity::known_acct(identity::known(lines), Agent::codex, "work"), live_acct);

  // A listing that finds its observation already logged adds nothing, however long the log is.
  set_codex_live(codex_login("acc-1", "user-1"));
  save_saved(Agent::codex, "work", codex_login("acc-1", "user-1"));
  // The entry's identity matches the account of the saved login, which lets the listing connect
  // the live login to work.
  put_entry(Agent::codex, "work", "add", "acc-1");
  ASSERT_TRUE(accounts::live::list());
  ASSERT_TRUE(accounts::live::list());
  // Had the listing missed the last line, it would log the observation again and the file would
  // grow.
  EXPECT_EQ(log_text().size(), text.size());
}

// A saved login gives a fingerprint only while its account id equals the identity in its entry.
// With acc-1 on both sides it does; once the entry says acc-2 it does not, though the saved login
// is unchanged. An alias with neither gives nothing.
TEST_F(IdentityLog, SavedCodexFingerprintNeedsTheRecordedAccount) {
  save_saved(Agent::codex, "work", codex_login("acc-1", "user-1"));
  put_entry(Agent::codex, "work", "add", "acc-1");
  EXPECT_EQ(accounts::saved_codex_acct("work"), "a1:9c8155e13949608a");
  put_entry(Agent::codex, "work", "add", "acc-2");
  EXPECT_EQ(accounts::saved_codex_acct("work"), std::nullopt);
  EXPECT_EQ(accounts::saved_codex_acct("other"), std::nullopt);
}

}  // namespace
