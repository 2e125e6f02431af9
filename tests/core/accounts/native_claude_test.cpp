/*
 * Exercises Claude profiles that live in their own folders, from a pending sign-in through commit
 * and selection to import. A profile starts with prepare(), which makes a generation and its
 * folder; poll() then reads the tool's auth status and the folder's .claude.json, and
 * finish_with_selection() checks the login again before it commits. A fake claude takes its reply
 * from fake-status.json in the folder, so tests change the signed-in account by rewriting files.
 * The later tests alter a committed profile, its folder or the default login and check which
 * mismatch is reported.
 */
#include "core/accounts/native_claude.h"

#include <sys/stat.h>

#include "core/accounts/identity.h"
#include "core/accounts/native_claude_json.h"
#include "tests/core/accounts/fixture.h"

namespace {

using accounts::Agent;
using namespace accounts_test;
namespace native = accounts::native_claude;

const std::filesystem::path TAP = "/opt/q/quillmore";

// Builds the reply of claude auth status for a signed-in account. configDirectory is left out
// unless given, because a reply without it is accepted as well.
std::string status_json(const std::string& email, const std::string& org,
                        const std::optional<std::string>& config_dir = std::nullopt) {
  jsonio::Json out = {{"loggedIn", true}, {"authMethod", "claude.ai"}, {"email", email}, {"orgId", org}};
  if (config_dir) out["configDirectory"] = *config_dir;
  return jsonio::compact(out);
}

// Builds the .claude.json side of a login. It repeats the e-mail and organization of status_json
// under other member names, and the two must agree for a sign-in to be verified; the account UUID
// is optional.
std::string identity_json(const std::string& email, const std::string& org, const std::string& uuid = "") {
  jsonio::Json account = {{"emailAddress", email}, {"organizationUuid", org}};
  if (!uuid.empty()) account["accountUuid"] = uuid;
  return jsonio::compact(jsonio::Json{{"oauthAccount", account}});
}

using testing_support::mode_of;

// Adds a scripted sign-in to the account fixture. Both files are needed: the status alone yields a
// missing identity, and .claude.json alone leaves the profile signed out.
class NativeClaude : public AccountsTest {
 protected:
  // Makes the fake `claude` report `email`/`org` as signed in inside `folder`.
  void sign_in(const std::filesystem::path& folder, const std::string& email, const std::string& org) {
    write_file(folder / "fake-status.json", status_json(email, org));
    write_file(folder / ".claude.json", identity_json(email, org));
  }
  // prepare + sign in + finish, returning the committed generation's folder.
  native::Pending commit(const std::string& alias, const std::string& email, bool select = true) {
    // Called again for a committed alias, this starts a new generation, so commit() also serves
    // for signing in anew. The checks are EXPECT because ASSERT macros return without a value and
    // can't be used in a function that returns one.
    auto pending = native::prepare(alias);
    EXPECT_TRUE(pending);
    sign_in(pending->config_dir, email, "org-1");
    auto verified = native::poll(alias, pending->generation, "claude");
    // Two layers: the outer value says the poll worked, the inner one that someone is signed in.
    // An empty inner value is the normal answer while waiting.
    EXPECT_TRUE(verified && *verified);
    auto finished = native::finish_with_selection(**verified, "claude", TAP, select);
    EXPECT_TRUE(finished) << (finished ? "" : finished.error().message());
    return *pending;
  }
  // Reloads the store on each call and returns a pointer into meta_, so a pointer from an earlier
  // call must not be used after the next one. Null when the alias has no entry.
  const accounts::store::Entry* entry(const std::string& alias) {
    meta_ = meta();
    return meta_.find(Agent::claude, alias);
  }
  // Keeps the loaded store alive for the pointer entry() returns.
  accounts::store::Meta meta_;
};

TEST(NativeClaudeIds, Generations) {
  auto generation = native::new_generation().value();
  EXPECT_TRUE(native::valid_generation(generation));
  EXPECT_EQ(generation.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the version digit, 4 for a random UUID, and index 19 the
  // variant digit, which is 8, 9, a or b.
  EXPECT_EQ(generation[14], '4');
  EXPECT_NE(std::string("89ab").find(generation[19]), std::string::npos);
  EXPECT_NE(native::new_generation().value(), generation);
  // Validation is wider than what new_generation() produces: no hyphens, upper case, braces and
  // the urn:uuid: prefix are accepted.
  for (const char* good : {"0b5c1f3e2f4a4a8e9d633f0e1c2b4a5d", "0B5C1F3E-2F4A-4A8E-9D63-3F0E1C2B4A5D",
                           "{0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5d}", "urn:uuid:0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5d"})
    EXPECT_TRUE(native::valid_generation(good)) << good;
  // The generation becomes a folder name, so .. and plain words must fail. The others are near
  // misses: a last group of 11 digits, an underscore for a hyphen, an unclosed brace and a final
  // g.
  for (const char* bad : {"", "notes", "..", "0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5", "0b5c1f3e_2f4a-4a8e-9d63-3f0e1c2b4a5d",
                          "{0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5d", "0b5c1f3e2f4a4a8e9d633f0e1c2b4a5g"})
    EXPECT_FALSE(native::valid_generation(bad)) << bad;
}

TEST(NativeClaudeIds, ProfileFingerprintIgnoresAsciiCase) {
  EXPECT_EQ(native::profile_acct("Me@Example.COM", "Org"), native::profile_acct("me@example.com", "Org"));
  // Case is ignored in the e-mail alone; Org and org are different organizations.
  EXPECT_NE(native::profile_acct("me@example.com", "Org"), native::profile_acct("me@example.com", "org"));
  // Pins the fingerprinted text: the lower-case e-mail, a colon, then the organization as given.
  EXPECT_EQ(native::profile_acct("me@example.com", "org"),
            accounts::identity::acct(Agent::claude, "me@example.com:org"));
}

TEST_F(NativeClaude, PrepareCreatesAPrivatePendingProfileAndResumesIt) {
  auto first = native::prepare("work").value();
  EXPECT_TRUE(native::valid_generation(first.generation));
  EXPECT_EQ(first.config_dir, (data() / "claude-profiles/work" / first.generation).string());
  EXPECT_EQ(mode_of(first.config_dir), 0700u);
  EXPECT_EQ(entry("work")->source, "native_pending");
  EXPECT_EQ(entry("work")->pending_generation, first.generation);
  // A second prepare() resumes the pending sign-in with the same generation, so an interrupted
  // setup does not lose its folder.
  EXPECT_EQ(native::prepare("work").value(), first);

  std::filesystem::remove_all(first.config_dir);
  // The generation comes from the store, not from the disk: a deleted folder is made again under
  // the same name.
  EXPECT_EQ(native::prepare("work").value(), first);
  EXPECT_TRUE(std::filesystem::is_directory(first.config_dir));
  EXPECT_EQ(native::prepare("bad alias").error().message(), "Invalid account name");
}

TEST_F(NativeClaude, SignInCommitsAndSelects) {
  auto log = root() / "claude.log";
  ScopedEnv log_env("FAKE_CLAUDE_LOG", log.string());
  // Sets a real value, so that <unset> in the log below proves the variable was removed for the
  // tool and was not just absent.
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");
  auto pending = native::prepare("work").value();
  // Nobody has signed in yet, which is an empty result and not an error, so a caller can keep
  // polling.
  EXPECT_EQ(native::poll("work", pending.generation, "claude").value(), std::nullopt);
  sign_in(pending.config_dir, "Me@Example.com", "org-1");
  write_file(pending.config_dir + "/.claude.json", identity_json("me@example.com", "org-1"));
  auto verified = native::poll("work", pending.generation, "claude").value();
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, (native::Verified{"work", pending.generation, native::profile_acct("me@example.com", "org-1"),
                                         "Me@Example.com"}));
  // The tool ran on the profile folder without the override variables.
  EXPECT_NE(read_file(log).find("auth status --json|CLAUDE_CONFIG_DIR=" + pending.config_dir +
                                "|ANTHROPIC_API_KEY=<unset>|ANTHROPIC_BASE_URL=<unset>"),
            std::string::npos);

  ASSERT_TRUE(native::finish_with_selection(*verified, "claude", TAP, true));
  auto e = *entry("work");
  EXPECT_EQ(e.source, "native");
  EXPECT_EQ(e.identity, verified->acct);
  EXPECT_EQ(e.email, "Me@Example.com");
  EXPECT_EQ(e.native_generation, pending.generation);
  // The commit moves the generation from pending to native; one left in both places would look
  // like a sign-in still running.
  EXPECT_EQ(e.pending_generation, std::nullopt);
  EXPECT_EQ(meta().active[Agent::claude], "work");
  EXPECT_NE(read_file(pending.config_dir + "/settings.json").find("statusline-tap --profile 'work' --generation"),
            std::string::npos);

  EXPECT_EQ(native::selected().value(), pending);
  auto committed = native::committed("work").value();
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->acct, verified->acct);
  // A committed generation is no longer pending, so polling it gives the same answer as a
  // cancelled setup.
  EXPECT_EQ(native::poll("work", pending.generation, "claude").error().message(), "Claude setup was cancelled");
}

TEST_F(NativeClaude, FinishChecksTheLoginAgain) {
  auto pending = native::prepare("work").value();
  sign_in(pending.config_dir, "me@example.com", "org-1");
  // Takes the verified login once and reuses it below, while the folder changes underneath:
  // finishing has to look at the folder again and not rely on this result.
  auto verified = **native::poll("work", pending.generation, "claude");
  // Without this file the fake tool reports a signed-out profile.
  std::filesystem::remove(pending.config_dir + "/fake-status.json");
  EXPECT_EQ(native::finish_with_selection(verified, "claude", TAP, true).error().message(),
            "Claude login is no longer active");
  sign_in(pending.config_dir, "other@example.com", "org-1");
  EXPECT_EQ(native::finish_with_selection(verified, "claude", TAP, true).error().message(),
            "Claude login changed during setup");
  // The right account is signed in again after this, so the settings are the one thing left to
  // refuse.
  write_file(pending.config_dir + "/settings.json", R"({"apiKeyHelper":"x"})");
  sign_in(pending.config_dir, "me@example.com", "org-1");
  EXPECT_EQ(native::finish_with_selection(verified, "claude", TAP, true).error().message(),
            "Claude profile settings override subscription authentication");
  // The three refusals left the setup pending, so it could still be finished once the cause is
  // gone.
  EXPECT_EQ(entry("work")->source, "native_pending");
  ASSERT_TRUE(native::cancel("work", pending.generation));
  EXPECT_EQ(native::finish_with_selection(verified, "claude", TAP, true).error().message(),
            "Claude setup was cancelled");
}

TEST_F(NativeClaude, PollRefusesMismatchedIdentities) {
  auto pending = native::prepare("work").value();
  // Written without .claude.json: the tool reports a login, but there is no identity to compare it
  // with.
  write_file(pending.config_dir + "/fake-status.json", status_json("me@example.com", "org-1"));
  EXPECT_EQ(native::poll("work", pending.generation, "claude").error().message(), "Claude account identity is missing");
  // Differs just in the case of the organization, which counts, unlike the case of the e-mail.
  write_file(pending.config_dir + "/.claude.json", identity_json("me@example.com", "ORG-1"));
  EXPECT_EQ(native::poll("work", pending.generation, "claude").error().message(),
            "Claude profile identity does not match auth status");
  // A well-formed generation that is not the pending one of this alias is treated as a cancelled
  // setup.
  EXPECT_EQ(native::poll("work", "0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5d", "claude").error().message(),
            "Claude setup was cancelled");
}

TEST_F(NativeClaude, AuthStatusReplies) {
  auto folder = root() / "cfg";
  std::filesystem::create_directories(folder);
  struct Case {
    std::string reply;
    std::optional<std::string> error;  // none: signed in
    bool signed_out = false;
  };
  auto with = [](std::string_view members) { return "{" + std::string(members) + "}"; };
  std::string ok = R"("loggedIn":true,"authMethod":"claude.ai","email":"e@x","orgId":"o")";
  // configDirectory is compared as cleaned-up text: a trailing //./ still matches, while /../cfg
  // is refused though it leads back to the same folder, and a value that isn't a string is
  // ignored. The other members are strict: loggedIn must be a boolean, so the string "true" fails,
  // and authMethod must match in case.
  for (const auto& c : std::vector<Case>{
           {with(R"("loggedIn":false)"), std::nullopt, true},
           {with(ok), std::nullopt},
           {with(ok + R"(,"configDirectory":")" + folder.string() + R"(//./")"), std::nullopt},
           {with(ok + R"(,"configDirectory":")" + folder.string() + R"(/../cfg")"), "Claude auth status used another profile"},
           {with(ok + R"(,"configDirectory":7)"), std::nullopt},
           {with(R"("loggedIn":"true","authMethod":"claude.ai","email":"e@x","orgId":"o")"),
            "Claude profile is not signed in with claude.ai"},
           {with(R"("loggedIn":true,"authMethod":"Claude.ai","email":"e@x","orgId":"o")"),
            "Claude profile is not signed in with claude.ai"},
           {"[]", "Claude profile is not signed in with claude.ai"},
           {with(R"("loggedIn":true,"authMethod":"claude.ai","email":"","orgId":"o")"),
            "Claude auth status has no account email"},
           {with(R"("loggedIn":true,"authMethod":"claude.ai","email":"e@x")"), "Claude auth status has no organization ID"},
           {"not json", "Claude auth status was unreadable"},
       }) {
    write_file(folder / "fake-status.json", c.reply);
    auto status = native::status_with_env("claude", folder, true);
    if (c.error) {
      ASSERT_FALSE(status) << c.reply;
      EXPECT_EQ(status.error().message(), *c.error) << c.reply;
    } else {
      ASSERT_TRUE(status) << c.reply << ": " << status.error().message();
      EXPECT_EQ(std::holds_alternative<native::SignedOut>(*status), c.signed_out) << c.reply;
    }
  }
  // The tool is looked up through PATH, so an unusable one stands for a missing installation. This
  // comes last because the fake claude can't be found afterwards.
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(native::status_with_env("claude", folder, true).error().message(), "Claude CLI unavailable");
}

TEST_F(NativeClaude, SettingsAndIdentityChecks) {
  auto folder = root() / "cfg";
  std::filesystem::create_directories(folder);
  // No settings.json exists yet, and a missing file overrides nothing.
  EXPECT_TRUE(native::auth_settings_safe(folder));
  // apiKeyHelper is refused for being present, even as null or false. An env variable counts only
  // as a non-empty string, so "" and the number 1 pass, as do an env that isn't an object and a
  // document that is an array.
  for (auto [text, safe] : std::vector<std::pair<std::string, bool>>{
           {"{}", true}, {"[1]", true}, {R"({"apiKeyHelper":null})", false}, {R"({"apiKeyHelper":false})", false},
           {R"({"env":{"ANTHROPIC_BASE_URL":""}})", true}, {R"({"env":{"ANTHROPIC_BASE_URL":"x"}})", false},
           {R"({"env":{"ANTHROPIC_API_KEY":1}})", true}, {R"({"env":"ANTHROPIC_API_KEY"})", true}}) {
    write_file(folder / "settings.json", text);
    EXPECT_EQ(native::auth_settings_safe(folder).has_value(), safe) << text;
  }
  // Text that can't be parsed is refused, not treated like a missing file.
  write_file(folder / "settings.json", "{");
  EXPECT_EQ(native::auth_settings_safe(folder).error().message(), "Claude profile settings are invalid");

  // The next steps tell three causes apart: no file, a file that isn't JSON, and an identity with
  // an empty organization.
  EXPECT_EQ(native::plain_identity(folder).error().message(), "Claude account identity is missing");
  write_file(folder / ".claude.json", "{");
  EXPECT_EQ(native::plain_identity(folder).error().message(), "Claude account identity is unreadable");
  write_file(folder / ".claude.json", R"({"oauthAccount":{"emailAddress":"e@x","organizationUuid":""}})");
  EXPECT_EQ(native::plain_identity(folder).error().message(), "Claude account identity is incomplete");
  write_file(folder / ".claude.json", R"({"oauthAccount":{"emailAddress":"e@x","organizationUuid":"o"}})");
  EXPECT_EQ(native::plain_identity(folder).value().organization_uuid, "o");

  {
    // An empty variable counts as not set, but "0" counts as set: the value is not read as a
    // switch.
    ScopedEnv empty("ANTHROPIC_API_KEY", "");
    ScopedEnv none("CLAUDE_CODE_USE_FOUNDRY", std::nullopt);
    EXPECT_FALSE(native::has_auth_override_env());
    ScopedEnv set("CLAUDE_CODE_USE_FOUNDRY", "0");
    EXPECT_TRUE(native::has_auth_override_env());
  }
}

TEST_F(NativeClaude, CancelKeepsACommittedProfile) {
  auto first = commit("work", "me@example.com");
  // Signing in again gets its own generation and folder, so the committed one stays in use until
  // the new login is finished.
  auto second = native::prepare("work").value();
  EXPECT_NE(second.generation, first.generation);
  EXPECT_EQ(entry("work")->native_generation, first.generation);
  // Cancelling some other generation succeeds and changes nothing, so a late cancel can't end a
  // newer sign-in.
  EXPECT_TRUE(native::cancel("work", "0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5d"));
  EXPECT_EQ(entry("work")->pending_generation, second.generation);
  ASSERT_TRUE(native::cancel("work", second.generation));
  EXPECT_EQ(entry("work")->pending_generation, std::nullopt);
  EXPECT_EQ(entry("work")->source, "native");

  auto fresh = native::prepare("new").value();
  ASSERT_TRUE(native::cancel("new", fresh.generation));
  // This alias was never committed, so cancelling removes the whole entry, where work just lost
  // its pending generation.
  EXPECT_EQ(entry("new"), nullptr);
  auto dirs = native::historical_dirs();
  // Two generations of work and one of new: cancelling keeps the folders on disk, and they still
  // count as historical.
  EXPECT_EQ(dirs.size(), 3u);
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), std::filesystem::path(fresh.config_dir)), dirs.end());
}

TEST_F(NativeClaude, ReSignInWithAnotherAccountClearsTheTier) {
  commit("work", "me@example.com");
  auto m = meta();
  // The tier belongs to the account, not the alias. Signing in again with the same e-mail and
  // organization keeps it; another account must not inherit it.
  m.find(Agent::claude, "work")->tier = "Max 20x";
  ASSERT_TRUE(accounts::store::save(m));
  commit("work", "me@example.com");
  EXPECT_EQ(entry("work")->tier, "Max 20x");
  commit("work", "other@example.com");
  EXPECT_EQ(entry("work")->tier, std::nullopt);
}

TEST_F(NativeClaude, SelectedAndCommittedFollowTheFolder) {
  EXPECT_EQ(native::selected().value(), std::nullopt);
  auto work = commit("work", "me@example.com");
  // Committed without selecting, so work stays the selected profile.
  commit("home", "home@example.com", false);
  EXPECT_EQ(native::selected().value()->alias, "work");

  // A linked generation folder is refused.
  auto moved = root() / "elsewhere";
  // The link leads to the very same files, so an identity check alone would pass; the refusal
  // depends on the folder itself not being a link.
  std::filesystem::rename(work.config_dir, moved);
  std::filesystem::create_directory_symlink(moved, work.config_dir);
  EXPECT_EQ(native::selected().error().message(), "Claude profile directory changed");
  EXPECT_EQ(native::committed("work").error().message(), "Claude profile directory changed");
  // Removes the link and leaves its target, so the real folder can move back to its place.
  std::filesystem::remove(work.config_dir);
  std::filesystem::rename(moved, work.config_dir);

  write_file(work.config_dir + "/.claude.json", identity_json("x@example.com", "org-1"));
  EXPECT_EQ(native::selected().error().message(), "Claude profile identity changed; sign in again");
  EXPECT_EQ(native::selected().error().code(), "sign_in_again");
  // Adds a UUID to the original identity. The fingerprint is made of e-mail and organization
  // alone, so the profile counts as unchanged.
  write_file(work.config_dir + "/.claude.json", identity_json("me@example.com", "org-1", "uuid-1"));

  EXPECT_EQ(native::committed_account_uuid("work").value(), "uuid-1");
  // A committed profile without a UUID and an alias that doesn't exist both give an empty result,
  // not an error.
  EXPECT_EQ(native::committed_account_uuid("home").value(), std::nullopt);
  EXPECT_EQ(native::committed_account_uuid("nobody").value(), std::nullopt);

  auto m = meta();
  // The alias is still active but has no committed generation. committed() answers with nothing,
  // while selected() must fail, because a selection exists that can't be used.
  m.find(Agent::claude, "work")->native_generation.reset();
  ASSERT_TRUE(accounts::store::save(m));
  EXPECT_EQ(native::committed("work").value(), std::nullopt);
  EXPECT_EQ(native::selected().error().message(), "Claude profile generation missing");
}

TEST_F(NativeClaude, AProfilesRootThatIsALinkWorks) {
  std::filesystem::create_directories(data());
  std::filesystem::create_directories(root() / "real-profiles");
  std::filesystem::create_directory_symlink(root() / "real-profiles", data() / "claude-profiles");
  auto pending = native::prepare("work").value();
  // The returned path is the resolved one. A link is accepted for the profiles root, while a
  // linked generation folder is refused.
  EXPECT_EQ(pending.config_dir, (root() / "real-profiles/work" / pending.generation).string());
  EXPECT_TRUE(native::safe_dir("work", pending.generation));
  // Two folders the listing has to skip: notes is not a valid generation, and bad alias is not a
  // valid account name even though the folder in it is a proper generation.
  std::filesystem::create_directories(root() / "real-profiles/work/notes");
  std::filesystem::create_directories(root() / "real-profiles/bad alias/0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5d");
  EXPECT_EQ(native::historical_dirs(), std::vector<std::filesystem::path>{pending.config_dir});
}

TEST_F(NativeClaude, DefaultLoginChecks) {
  EXPECT_EQ(native::verify_default_with_status("claude", home()).error().message(), "Select a Claude profile first");
  auto work = commit("work", "me@example.com");
  // The default login is split over two places: its identity is in .claude.json directly in the
  // home folder, its auth status in .claude.
  write_file(home() / ".claude.json", identity_json("other@example.com", "org-1"));
  EXPECT_EQ(native::default_matches_selected(home()).value(), false);
  EXPECT_EQ(native::verify_default_with_status("claude", home()).error().message(),
            "Default Claude login does not match the selected profile");
  write_file(home() / ".claude.json", identity_json("ME@example.com", "org-1"));
  EXPECT_EQ(native::default_matches_selected(home()).value(), true);
  // The identity matches by now, ignoring e-mail case, so the check moves on to the status, and
  // .claude has no reply file yet.
  EXPECT_EQ(native::verify_default_with_status("claude", home()).error().message(), "Default Claude is signed out");
  write_file(home() / ".claude/fake-status.json", status_json("me@example.com", "org-1", (home() / ".claude").string()));
  EXPECT_EQ(native::verify_default_with_status("claude", home()).value(), work);
  // The identity file still names the right account, so this mismatch can come from the tool's
  // status alone.
  write_file(home() / ".claude/fake-status.json", status_json("x@example.com", "org-1"));
  EXPECT_EQ(native::verify_default_with_status("claude", home()).error().message(),
            "Default Claude auth does not match the selected profile");

  EXPECT_EQ(native::selected_with_status("claude").value(), work);
  // The identity file stays in place, so plain selected() has no reason to object; asking the tool
  // is what finds the profile signed out.
  std::filesystem::remove(work.config_dir + "/fake-status.json");
  EXPECT_EQ(native::selected_with_status("claude").error().message(), "Claude profile is signed out; sign in again");
  EXPECT_EQ(native::selected_with_status("claude").error().code(), "sign_in_again");
  write_file(work.config_dir + "/fake-status.json", status_json("x@example.com", "org-1"));
  EXPECT_EQ(native::selected_with_status("claude").error().message(), "Claude profile identity changed; sign in again");
  // Signed out and signed in as someone else share this code, since signing in again is the remedy
  // for both.
  EXPECT_EQ(native::selected_with_status("claude").error().code(), "sign_in_again");
}

// Imports existing credentials into a new profile. The fake claude runs init_ when
// FAKE_CLAUDE_INIT names it, and that creates the identity and status an import has to verify;
// without it the tool starts but leaves no identity.
class ImportSnapshot : public NativeClaude {
 protected:
  void SetUp() override {
    init_ = root() / "init.sh";
    // The JSON is put into single-quoted shell words, so the values must not contain a single
    // quote. $config is left for the shell that runs the script.
    write_file(init_, "printf '%s' '" + identity_json("me@example.com", "org-1", UUID) +
                          "' > \"$config/.claude.json\"\n"
                          "printf '%s' '" +
                          status_json("me@example.com", "org-1") + "' > \"$config/fake-status.json\"\n");
  }
  // The default source_id equals the UUID the script writes, so an import passes the account check
  // unless a test gives another one.
  std::expected<void, accounts::Error> import(const std::string& alias, const std::string& source_id = UUID) {
    return native::import_snapshot(alias, claude_credentials("tok", "ref"), source_id, "claude", TAP);
  }
  static constexpr const char* UUID = "5d2c3f1a-9e8b-4c7d-a6f5-0e1d2c3b4a59";
  std::filesystem::path init_;
};

TEST_F(ImportSnapshot, CommitsWithoutSelecting) {
  ScopedEnv init("FAKE_CLAUDE_INIT", init_.string());
  // An alias other than the imported one, so an import that selected its profile would show up as
  // a change here.
  set_active(Agent::claude, "other");
  ASSERT_TRUE(import("work"));
  auto e = *entry("work");
  EXPECT_EQ(e.source, "native");
  EXPECT_EQ(e.identity, native::profile_acct("me@example.com", "org-1"));
  EXPECT_EQ(meta().active[Agent::claude], "other");
  auto folder = data() / "claude-profiles/work" / *e.native_generation;
  // The credentials are stored as compact JSON with sorted keys, so the expected text is built the
  // same way instead of in insertion order.
  EXPECT_EQ(read_file(folder / ".credentials.json"), jsonio::compact(jsonio::sorted_keys(claude_credentials("tok", "ref"))));
  EXPECT_EQ(mode_of(folder / ".credentials.json"), 0600u);

  // The same account under another alias is refused, and that alias's pending sign-in stays.
  EXPECT_EQ(import("twin").error().message(), "same account already saved as work");
  // The duplicate can be noticed only after Claude has verified the identity, and by then twin
  // already has its pending entry.
  EXPECT_TRUE(entry("twin")->pending_generation);
}

TEST_F(ImportSnapshot, Failures) {
  EXPECT_EQ(import("work", "not-a-uuid").error().message(), "source account ID is invalid");
  // The source ID is checked before prepare(), so a bad one leaves no entry behind.
  EXPECT_EQ(entry("work"), nullptr);
  {
    // The tool itself fails with exit code 3. In the next import it exits normally without writing
    // an identity, which is reported differently.
    ScopedEnv code("FAKE_CLAUDE_INIT_EXIT", "3");
    EXPECT_EQ(import("work").error().message(), "Claude could not initialize imported login");
  }
  EXPECT_EQ(import("work").error().message(), "Claude did not verify imported identity");
  ScopedEnv init("FAKE_CLAUDE_INIT", init_.string());
  // The same UUID in upper case passes the format check but not the comparison with the verified
  // account, which is exact.
  EXPECT_EQ(import("work", "5D2C3F1A-9E8B-4C7D-A6F5-0E1D2C3B4A59").error().message(),
            "source account ID conflicts with Claude verified identity");
  // Every attempt resumed the same generation and kept the credentials placed first.
  auto generation = *entry("work")->pending_generation;
  auto folder = data() / "claude-profiles/work" / generation;
  // Replaces the credentials so the next import would reveal a rewrite. They must stay, since the
  // tool may have renewed the tokens in this folder since the first attempt.
  write_file(folder / ".credentials.json", "kept");
  ASSERT_TRUE(import("work"));
  EXPECT_EQ(read_file(folder / ".credentials.json"), "kept");
  EXPECT_EQ(entry("work")->native_generation, generation);
  // A missing tool gets its own message, apart from one that runs and fails.
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(import("more").error().message(), "Claude CLI unavailable");
}

}  // namespace
