/*
 * Tests the saved account list from its in-memory form to `accounts.json` and back, together with
 * the lock that guards it and the small vocabulary around it. StoreTest points the data directory
 * variable at a temporary folder, so the store calls that take no path work there. Entries go into
 * a Meta through put(), which keeps them sorted; save() writes them in one exact layout, and
 * load() accepts looser layouts but refuses malformed content. The lock tests cover waiting,
 * giving up and trying without a wait. The vocabulary tests need no files and check provider
 * names, aliases, error codes and time text.
 */
#include "core/accounts/store.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "tests/support/tempdir.h"

namespace {

using accounts::Agent;
using accounts::store::Entry;
using accounts::store::Meta;
using testing_support::mode_of;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Fills in only the required fields, with a fixed time, so that expected texts stay constant and
// the optional fields remain unset.
Entry entry(Agent provider, std::string alias) {
  return Entry{.provider = provider, .alias = std::move(alias), .added_at = "2026-03-05T08:04:09Z",
               .source = "add"};
}

class StoreTest : public ::testing::Test {
 protected:
  // Has to stay the first member: members are built in order of declaration, and the ones below
  // take their paths from it.
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  // Two folders deep, so that saving has to create a parent too.
  ScopedEnv data{"VOSSALINE_HOME", (tmp / "state" / "data").string()};
  // Must spell the same path as the variable above, since the tests compare what the store does
  // with what they find here.
  std::filesystem::path dir = tmp / "state" / "data";
  std::filesystem::path file = dir / "accounts.json";
};

TEST_F(StoreTest, MissingFileLoadsEmptyAndFirstSaveCreatesPrivateFolderAndFile) {
  auto meta = accounts::store::load();
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta, Meta{});
  // Loading only reads. Even the parent folder must not appear until something is saved.
  EXPECT_FALSE(std::filesystem::exists(tmp / "state"));

  ASSERT_TRUE(accounts::store::save(*meta));
  // Both created levels have to be private, not just the innermost one.
  EXPECT_EQ(mode_of(tmp / "state"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), "{\n  \"accounts\": [],\n  \"active\": {}\n}\n");
  EXPECT_EQ(accounts::store::file(), file);
}

TEST_F(StoreTest, SavedFormIsExactAndReadsBack) {
  Meta meta;
  // The codex entry is put first but comes second in the file, so the expected text also proves
  // the sorting.
  Entry codex = entry(Agent::codex, "work");
  codex.identity = "acct-1";
  codex.tier = "Plus";
  Entry claude = entry(Agent::claude, "home");
  claude.source = "native";
  claude.native_generation = "g2";
  claude.pending_generation = "g3";
  claude.email = "a@example.com";
  meta.put(codex);
  meta.put(claude);
  meta.active[Agent::codex] = "work";
  meta.active[Agent::claude] = "home";

  ASSERT_TRUE(accounts::store::save(meta));
  // Unset optionals aren't all treated alike: `identity` is written as null, as in the claude
  // entry, while an unset tier, email or generation is left out. Keys follow a fixed order that
  // isn't alphabetical.
  EXPECT_EQ(read_file(file), R"({
  "accounts": [
    {
      "provider": "claude",
      "alias": "home",
      "added_at": "2026-03-05T08:04:09Z",
      "source": "native",
      "identity": null,
      "native_generation": "g2",
      "pending_generation": "g3",
      "email": "a@example.com"
    },
    {
      "provider": "codex",
      "alias": "work",
      "added_at": "2026-03-05T08:04:09Z",
      "source": "add",
      "identity": "acct-1",
      "tier": "Plus"
    }
  ],
  "active": {
    "claude": "home",
    "codex": "work"
  }
}
)");
  // Same keys in the same order as the saved file, only without whitespace or a final newline.
  EXPECT_EQ(accounts::store::compact(meta),
            R"({"accounts":[{"provider":"claude","alias":"home","added_at":"2026-03-05T08:04:09Z",)"
            R"("source":"native","identity":null,"native_generation":"g2","pending_generation":"g3",)"
            R"("email":"a@example.com"},{"provider":"codex","alias":"work",)"
            R"("added_at":"2026-03-05T08:04:09Z","source":"add","identity":"acct-1","tier":"Plus"}],)"
            R"("active":{"claude":"home","codex":"work"}})");
  auto back = accounts::store::load();
  ASSERT_TRUE(back) << back.error();
  // Holds only if a null identity and the left-out keys all read back as unset.
  EXPECT_EQ(*back, meta);
}

TEST_F(StoreTest, ReadingAcceptsAnyLayoutNullOptionalsAndUnknownKeys) {
  // Unknown keys may even occur twice (`extra`, `mine`), while a repeated known key makes the file
  // unreadable. The active alias `c` has no matching account here, and loading accepts that too.
  write_file(file, R"( { "active" : { "cursor" : "c" } , "extra": [1, {"x": 2}], "extra": 0,
    "accounts" : [ { "source":"import","alias":"b","provider":"cursor","added_at":"t",
                     "tier": null, "email": null, "mine": {"deep": true}, "mine": 1 } ] } )");
  auto meta = accounts::store::load();
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_EQ(meta->accounts.size(), 1u);
  // The null tier and email must equal fields that were never set, which is what this Entry has.
  EXPECT_EQ(meta->accounts[0], (Entry{.provider = Agent::cursor, .alias = "b",
                                      .added_at = "t", .source = "import"}));
  EXPECT_EQ(meta->active, (std::map<Agent, std::string>{{Agent::cursor, "c"}}));

  // Keys of our own are not carried over by the next save.
  ASSERT_TRUE(accounts::store::save(*meta));
  EXPECT_EQ(read_file(file).find("mine"), std::string::npos);
  EXPECT_EQ(read_file(file).find("extra"), std::string::npos);
  EXPECT_EQ(accounts::store::compact(*accounts::store::load()), accounts::store::compact(*meta));
}

TEST_F(StoreTest, MalformedFilesAreUnreadableAndLeftAlone) {
  const std::string good_entry =
      R"("provider":"codex","alias":"a","added_at":"t","source":"add")";
  // Each text breaks one rule of the format: a required key missing or of the wrong type, a
  // provider that is unknown or differs in case, a known key given twice, `active` as null, text
  // after the end, or a file that stops early. One bad entry makes the whole load fail; it isn't
  // skipped.
  const std::vector<std::string> bad = {
      "",
      "[]",
      "null",
      R"({"active":{}})",
      R"({"accounts":{}})",
      R"({"accounts":[{"provider":"codex","alias":"a","added_at":"t"}]})",
      R"({"accounts":[{"provider":"codex","alias":1,"added_at":"t","source":"add"}]})",
      R"({"accounts":[{"provider":"codex","alias":null,"added_at":"t","source":"add"}]})",
      R"({"accounts":[{)" + good_entry + R"(,"identity":5}]})",
      R"({"accounts":[{"provider":"gemini","alias":"a","added_at":"t","source":"add"}]})",
      R"({"accounts":[{"provider":"Claude","alias":"a","added_at":"t","source":"add"}]})",
      R"({"accounts":[],"active":{"gemini":"a"}})",
      R"({"accounts":[],"active":{"codex":null}})",
      R"({"accounts":[],"active":null})",
      R"({"accounts":[],"accounts":[]})",
      R"({"accounts":[{)" + good_entry + R"(,"alias":"b"}]})",
      R"({"accounts":[],"active":{"codex":"a","codex":"b"}})",
      R"({"accounts":[]} trailing)",
      R"({"accounts":[)",
  };
  for (const std::string& text : bad) {
    write_file(file, text);
    auto meta = accounts::store::load();
    ASSERT_FALSE(meta) << text;
    EXPECT_EQ(meta.error().message(), "accounts.json is unreadable") << text;
    // A failed load must leave the bytes as they were, so that a damaged file isn't overwritten by
    // an empty list.
    EXPECT_EQ(read_file(file), text);
  }

  std::filesystem::remove(file);
  // A folder in place of the file is an error too. Taking it for a missing file would load an
  // empty list.
  std::filesystem::create_directories(file);
  auto folder = accounts::store::load();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "accounts.json is unreadable");
}

TEST_F(StoreTest, FailedSaveIsReportedAndLeavesNoTemporaryFile) {
  // A folder with something in it stands where the file should go, so the new file can't take its
  // place and the save has to fail.
  std::filesystem::create_directories(file / "in-the-way");
  auto saved = accounts::store::save(Meta{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "accounts.json write failed");
  EXPECT_TRUE(std::filesystem::is_directory(file / "in-the-way"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(StoreTest, DataDirectoryIsMadePrivateOrReportedUnavailable) {
  std::filesystem::create_directories(dir);
  // The folder already exists with wider permissions, so this passes only if they are tightened,
  // not merely set on creation.
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  ASSERT_TRUE(accounts::store::ensure_dir());
  EXPECT_EQ(mode_of(dir), 0700u);

  // A plain file as the parent makes it impossible to create the data folder, whatever the
  // permissions are. The variable set next overrides the one from the fixture for the rest of this
  // test.
  write_file(tmp / "plain-file", "x");
  ScopedEnv blocked("VOSSALINE_HOME", (tmp / "plain-file" / "data").string());
  for (auto result : {accounts::store::ensure_dir(), accounts::store::save(Meta{})}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Quillmore data dir unavailable");
  }
  // The folder is prepared before the lock file, so its error is reported and not "Account lock
  // unavailable".
  auto held = accounts::store::lock();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "Quillmore data dir unavailable");
}

TEST_F(StoreTest, PutReplacesAndSortsByProviderThenAliasBytes) {
  Meta meta;
  // Assigned directly, without put(), to start out of order. The put() below must then both
  // replace the entry with the same provider and alias and sort the whole list.
  meta.accounts = {entry(Agent::codex, "a"), entry(Agent::claude, "work")};
  Entry replacement = entry(Agent::claude, "work");
  replacement.source = "observed";
  meta.put(replacement);
  ASSERT_EQ(meta.accounts.size(), 2u);
  EXPECT_EQ(meta.accounts[0], replacement);
  EXPECT_EQ(meta.accounts[1], entry(Agent::codex, "a"));

  for (const char* alias : {"work", "Work", "w", "work-2", "9"}) meta.put(entry(Agent::cursor, alias));
  meta.put(entry(Agent::claude, "zeta"));
  std::vector<std::string> order;
  for (const Entry& e : meta.accounts)
    order.push_back(std::string(accounts::to_string(e.provider)) + ":" + e.alias);
  // Aliases compare by byte value, not alphabetically: `9` (0x39) precedes `W` (0x57), which
  // precedes `w` (0x77). A shorter alias comes before a longer one that starts with it, as with
  // `work` and `work-2`.
  EXPECT_EQ(order, (std::vector<std::string>{"claude:work", "claude:zeta", "codex:a", "cursor:9",
                                             "cursor:Work", "cursor:w", "cursor:work",
                                             "cursor:work-2"}));

  ASSERT_NE(meta.find(Agent::cursor, "Work"), nullptr);
  EXPECT_EQ(meta.find(Agent::cursor, "Work")->alias, "Work");
  // Provider and alias have to match together: `work` exists for claude and cursor, but not for
  // codex.
  EXPECT_EQ(meta.find(Agent::codex, "work"), nullptr);
  // find() gives a pointer to the stored entry, not to a copy, so the change shows up in of()
  // below.
  meta.find(Agent::codex, "a")->tier = "Pro";
  EXPECT_EQ(meta.of(Agent::codex).at(0).tier, "Pro");
  EXPECT_EQ(meta.of(Agent::cursor).size(), 5u);
  EXPECT_EQ(meta.of(Agent::claude).size(), 2u);
}

TEST(AccountsVocabulary, Providers) {
  // Each saved provider must survive the trip to text and back; a provider whose name the parser
  // lacks would fail here.
  for (Agent p : accounts::saved_agents) EXPECT_EQ(*accounts::agent_from_str(accounts::to_string(p)), p);
  // Names must match exactly: a capital letter or a trailing space is enough for a refusal.
  for (const char* text : {"Claude", "gemini", "", "codex "}) {
    auto parsed = accounts::agent_from_str(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "Unknown provider");
  }
}

TEST(AccountsVocabulary, AliasRule) {
  // The first character has to be an ASCII letter or digit; after it, `-` and `_` are allowed as
  // well. That is why `a-b_c` passes while `-x` and `_x` don't.
  for (const char* good : {"work", "W2", "9to5", "a-b_c", "x"})
    EXPECT_TRUE(accounts::valid_alias(good)) << good;
  for (const char* bad : {"", "-x", "_x", "a b", "a.b", "a:b", "a/b", "caf\xc3\xa9", "tab\t"})
    EXPECT_FALSE(accounts::valid_alias(bad)) << bad;
}

// A failure that arrives as another process's sentence gets its kind back from that sentence.
TEST(AccountsVocabulary, ErrorCodes) {
  struct Case {
    const char* message;
    const char* code;
  };
  // The known wording is found even behind a prefix, as in "Switch failed: Keychain is locked".
  // "Unknown accounts" nearly matches "Unknown account codex:work" but must stay unknown, so a
  // match on the bare words "Unknown account" would be too loose.
  for (const Case& c : std::vector<Case>{
           {"Keychain is locked", "keychain_locked"},
           {"Switch failed: Keychain is locked", "keychain_locked"},
           {"Unknown account codex:work", "not_saved"},
           {"Saved codex login work is missing from the Keychain", "not_saved"},
           {"Unknown accounts", "unknown"},
           {"accounts.json is unreadable", "unknown"},
       })
    EXPECT_EQ(accounts::from_reply(c.message).code(), c.code) << c.message;
}

// Within the process the kind is set where the failure arises and survives any longer sentence;
// the wording alone never decides it.
TEST(AccountsVocabulary, ErrorKindsTravelWithTheError) {
  using Kind = accounts::Error::Kind;
  // wrapped() puts its text in front of the message and leaves the kind alone, so the code is the
  // same before and after.
  auto locked = accounts::err("Keychain is locked", Kind::keychain_locked).wrapped("Switch failed: ");
  EXPECT_EQ(locked.message(), "Switch failed: Keychain is locked");
  EXPECT_EQ(locked.code(), "keychain_locked");
  EXPECT_EQ(accounts::err("Unknown account codex:work", Kind::not_saved).wrapped("Loop: ").code(), "not_saved");
  // The same sentence through from_reply() would give `keychain_locked`; an error built without a
  // kind isn't searched for one.
  EXPECT_EQ(accounts::err("Keychain is locked").code(), "unknown");
}

TEST(AccountsVocabulary, TimeText) {
  using namespace std::chrono;
  sys_seconds base = sys_days{year{2026} / 3 / 5} + hours{8} + minutes{4} + seconds{9};
  EXPECT_EQ(accounts::time_text(base), "2026-03-05T08:04:09Z");
  // The fraction loses its trailing zeros: 250 ms gives `.25`, and 120 µs, which is 0.000120 s,
  // gives `.00012`. A single nanosecond needs all nine digits, and a whole second has no fraction
  // or dot.
  EXPECT_EQ(accounts::time_text(base + milliseconds{250}), "2026-03-05T08:04:09.25Z");
  EXPECT_EQ(accounts::time_text(base + nanoseconds{1}), "2026-03-05T08:04:09.000000001Z");
  EXPECT_EQ(accounts::time_text(base + microseconds{120}), "2026-03-05T08:04:09.00012Z");
  EXPECT_EQ(accounts::time_text(sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}),
            "1999-12-31T23:59:59Z");
  std::string now = accounts::now();
  // The shortest form, such as `2026-03-05T08:04:09Z`, has 20 characters, and a fraction makes it
  // longer. The size is tested first so that the indexing after it stays within the string.
  EXPECT_EQ(now.size() >= 20 && now[4] == '-' && now[10] == 'T' && now.back() == 'Z', true) << now;
}

TEST_F(StoreTest, TryLockNeverWaitsAndNeverCreatesTheFolder) {
  // The data folder doesn't exist yet. A missing folder gives the same empty result as a lock that
  // is taken.
  EXPECT_FALSE(accounts::store::try_lock(dir));
  EXPECT_FALSE(std::filesystem::exists(dir));

  auto held = accounts::store::lock();
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(mode_of(dir / "accounts.lock"), 0600u);
  std::optional<fsutil::FileLock> other;
  // Tries from a second thread while this one holds the lock. The join makes sure the result is
  // written before it is read.
  std::thread([&] { other = accounts::store::try_lock(dir); }).join();
  EXPECT_FALSE(other);

  // Releases the lock while its object still exists, so the next attempt proves that unlock()
  // itself frees it.
  held->unlock();
  auto again = accounts::store::try_lock(dir);
  EXPECT_TRUE(again);
}

TEST_F(StoreTest, LockWaitsForARelease) {
  auto first = accounts::store::lock();
  ASSERT_TRUE(first) << first.error();
  // Releases the lock while the main thread is already asking for it, so the second call succeeds
  // only by waiting. Being declared after `first`, this thread is joined before the lock object it
  // refers to is destroyed.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->unlock();
  });
  auto second = accounts::store::lock();
  EXPECT_TRUE(second) << second.error();
}

TEST_F(StoreTest, LockGivesUpWhenHeldTooLong) {
  auto first = accounts::store::lock();
  ASSERT_TRUE(first) << first.error();
  // Asked for by the same thread that holds it, so the lock isn't re-entrant. `first` is never
  // released here, which means the wait needs a limit, and the test above requires that limit to
  // be longer than its 300 ms delay.
  auto second = accounts::store::lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Account is busy; retry shortly");
}

TEST_F(StoreTest, UnusableLockFileIsReported) {
  // A folder with the lock file's name can't serve as the lock. lock() must tell this apart from a
  // busy lock and from an unusable data folder, while try_lock() just comes back empty.
  std::filesystem::create_directories(dir / "accounts.lock");
  auto held = accounts::store::lock();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "Account lock unavailable");
  EXPECT_FALSE(accounts::store::try_lock(dir));
}

}  // namespace
