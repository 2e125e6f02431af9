/*
 * Checks the registry file of secret records and the binary envelope that ties a stored value to
 * its record. The fixture gives each registry test its own data directory, in which put() plants a
 * file with a chosen text and mode for load() or save() to judge. Those tests cover the content
 * limits, the file and folder permissions, and a round trip through save(). The envelope test
 * needs no files: it compares the bytes envelope() writes, then alters them or the record and
 * checks which error credential() gives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/secrets/registry.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The number fills the last twelve digits of the id, so record(1) ends in 000000000001 and
// different numbers give different ids. `extra` is placed after the version and must bring its own
// leading comma.
std::string record(int i, const std::string& extra = "") {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return std::string(R"({"id":")") + id + R"(","name":"secret )" + std::to_string(i) + R"(","provider":"github","version":1)" + extra + "}";
}

// Records 0 to n-1 have distinct ids, so array(201) can be refused for its count but not for a
// duplicate.
std::string array(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + record(i);
  return out + "]";
}

struct Registry : ::testing::Test {
  TempDir dir;
  // Must stay below `dir`: members are initialised in the order of their declaration, and this one
  // uses the path of `dir`.
  ScopedEnv home{"VOSSALINE_HOME", (dir / "data").string()};
  fs::path file() { return dir / "data/secrets/registry.json"; }
  // ensure() makes the folder first. The mode is set after writing, so the umask has no say in it.
  void put(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(secrets::registry::ensure());
    write_file(file(), text);
    ::chmod(file().c_str(), mode);
  }
};

TEST_F(Registry, MissingFileMeansStorageWithoutRecordsAndAPrivateFolder) {
  auto r = secrets::registry::load();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  struct stat st;
  // Nothing but load() has run, so the folder found here is one that load() made.
  ASSERT_EQ(::stat((dir / "data/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Registry, ContentRules) {
  // Spaces after the array are valid JSON, so the two padded cases differ in length alone: 65536
  // bytes load, one more does not.
  std::string pad(65536 - array(1).size(), ' ');
  struct Case {
    std::string name, text;
    // Whether load() gives a list at all; `records` is compared when it does.
    bool storage;
    size_t records = 0;
  } cases[] = {
      {"one record", array(1), true, 1},
      {"exactly 65536 bytes", array(1) + pad, true, 1},
      {"65537 bytes", array(1) + pad + " ", false},
      {"200 records", array(200), true, 200},
      {"201 records", array(201), false},
      {"version 0", "[" + record(1) + "," + R"({"id":"00000000-0000-4000-8000-000000000009","name":"n","version":0})" + "]", false},
      {"id not a uuid", R"([{"id":"abc","name":"n","version":1}])", false},
      {"simple uuid form", R"([{"id":"0000000000004000800000000000000a","name":"n","provider":"stripe","version":1}])", true, 1},
      {"no provider", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"n","version":1}])", false},
      {"unknown provider", "[" + record(1, R"(,"provider":"claude")") + "]", false},
      {"repeated member", "[" + record(1, R"(,"name":"again")") + "]", false},
      {"unknown member", "[" + record(1, R"(,"colour":"red")") + "]", true, 1},
      {"empty name", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"","version":1}])", false},
      {"81-byte name", R"([{"id":"00000000-0000-4000-8000-000000000001","name":")" + std::string(81, 'n') + R"(","version":1}])", false},
      {"control character in name", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"a\tb","version":1}])", false},
      {"empty project", "[" + record(1, R"(,"project":"")") + "]", false},
      {"null project", "[" + record(1, R"(,"project":null)") + "]", true, 1},
      {"duplicate id", "[" + record(1) + "," + record(1) + "]", false},
      {"same name, other ids", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"n","provider":"generic","version":1},)"
                               R"({"id":"00000000-0000-4000-8000-000000000002","name":"n","provider":"generic","version":2}])", true, 2},
      {"not JSON", "[", false},
      {"an object", R"({"id":"x"})", false},
      {"negative version", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"n","version":-1}])", false},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = secrets::registry::load();
    EXPECT_EQ(r.has_value(), c.storage) << c.name;
    if (r) { EXPECT_EQ(r->size(), c.records) << c.name; }
  }
}

TEST_F(Registry, OnlyAPrivateRegularFileOfThisUserIsRead) {
  put(array(1), 0640);
  EXPECT_FALSE(secrets::registry::load());
  put(array(1), 0600);
  EXPECT_TRUE(secrets::registry::load());
  // Renaming keeps mode 0600, so the target would pass by itself and the refusal is due to the
  // link.
  fs::rename(file(), dir / "data/secrets/real.json");
  fs::create_symlink(dir / "data/secrets/real.json", file());
  EXPECT_FALSE(secrets::registry::load());
  // Removes the link, not its target, and frees the name for the directory.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(secrets::registry::load());
}

TEST_F(Registry, AnOpenSecretsFolderIsNeverTrusted) {
  ASSERT_TRUE(secrets::registry::ensure());
  ::chmod((dir / "data/secrets").c_str(), 0755);
  // No registry file exists here, which alone would load as an empty list; both failures come from
  // the folder's mode.
  EXPECT_EQ(secrets::registry::ensure().error(), "storage_unavailable");
  EXPECT_FALSE(secrets::registry::load());
  // An existing folder is only tested, never changed.
  struct stat st;
  ::stat((dir / "data/secrets").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Registry, UnusableDataDirectoryMeansNoStorage) {
  // A regular file where a parent directory is needed: nothing can be created below it.
  write_file(dir / "blocker", "");
  ScopedEnv bad("VOSSALINE_HOME", (dir / "blocker/data").string());
  EXPECT_FALSE(secrets::registry::load());
}

TEST_F(Registry, SaveWritesACompactPrivateFileThatLoadsBack) {
  std::vector<secrets::state::Secret> list = {
      {"00000000-0000-4000-8000-000000000001", "gh", secrets::Service::github, std::nullopt, 1},
      {"00000000-0000-4000-8000-000000000002", "st", secrets::Service::stripe, std::string("proj"), 7},
  };
  // ensure() was not called before, so save() has to provide the folder too.
  ASSERT_TRUE(secrets::registry::save(list));
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing_support::read_file(file()),
            R"([{"id":"00000000-0000-4000-8000-000000000001","name":"gh","provider":"github","project":null,"version":1},)"
            R"({"id":"00000000-0000-4000-8000-000000000002","name":"st","provider":"stripe","project":"proj","version":7}])");
  auto back = secrets::registry::load();
  ASSERT_TRUE(back && back->size() == 2u);
  EXPECT_EQ((*back)[1].project, "proj");
  EXPECT_EQ((*back)[1].version, 7u);
  // An empty list is written as an empty array; the file is not removed.
  ASSERT_TRUE(secrets::registry::save({}));
  EXPECT_EQ(testing_support::read_file(file()), "[]");
}

TEST_F(Registry, SaveNeverOverwritesWhatItCouldNotTrustOrWouldBeTooLong) {
  put("[]", 0644);
  EXPECT_EQ(secrets::registry::save({}).error(), "storage_unavailable");
  EXPECT_EQ(testing_support::read_file(file()), "[]");
  ::chmod(file().c_str(), 0600);
  // Count, names and projects are all just within their limits, but together too long: 200 times
  // the 36 + 80 + 240 bytes of id, name and project is already 71200, above 65536.
  std::vector<secrets::state::Secret> big;
  for (int i = 0; i < 200; ++i)
    big.push_back({"00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i),
                   std::string(80, 'n'), secrets::Service::generic, std::string(240, 'p'), 1});
  EXPECT_EQ(secrets::registry::save(big).error(), "storage_unavailable");
  EXPECT_EQ(testing_support::read_file(file()), "[]");
}

TEST(Envelope, LayoutAndChecks) {
  using secrets::Operation;
  // Version 258 is 0x0102, so its two low bytes differ and show the byte order.
  secrets::state::Secret rec{"00000000-0000-4000-8000-000000000001", "gh", secrets::Service::github,
                             std::string("pr"), 258};
  std::string env = secrets::registry::envelope(rec, "tok", {Operation::github_user});
  // Offsets used below: magic at 0, id at 4, provider at 40, version at 41 to 48 with the high
  // byte first, allowed operations at 49, project length at 50, project at 52, value from 54 to
  // the end. The explicit lengths 8 and 2 are needed because those literals contain zero bytes.
  std::string expect = std::string("QS01") + rec.id + '\x01' + std::string("\0\0\0\0\0\0\x01\x02", 8) + '\x01' +
                       std::string("\0\x02", 2) + "pr" + "tok";
  EXPECT_EQ(env, expect);
  auto ok = secrets::registry::credential(rec, env, Operation::github_user);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value, "tok");
  EXPECT_EQ(ok->version, 258u);
  EXPECT_EQ(secrets::registry::credential(rec, env, Operation::stripe_balance).error(), "permission_required");

  auto other = rec;
  // Each row changes either the item or the record. "storage_mismatch" means that the item is
  // malformed or not this record's; "permission_required" means that it is this record's but
  // doesn't allow the operation. Cutting at 53 leaves one of the project's two bytes, and the byte
  // added for the UTF-8 case falls into the value, which has no length of its own.
  struct Case {
    const char* name;
    std::string data;
    secrets::state::Secret record;
    std::string word;
  } cases[] = {
      {"another id", env, [&] { auto r = rec; r.id[35] = '2'; return r; }(), "storage_mismatch"},
      {"another provider", env, [&] { auto r = rec; r.provider = secrets::Service::stripe; return r; }(), "storage_mismatch"},
      {"another project", env, [&] { auto r = rec; r.project = "px"; return r; }(), "storage_mismatch"},
      {"no project", env, [&] { auto r = rec; r.project.reset(); return r; }(), "storage_mismatch"},
      {"cut inside the project", env.substr(0, 53), rec, "storage_mismatch"},
      {"reserved bits", [&] { auto e = env; e[49] = 4; return e; }(), rec, "storage_mismatch"},
      {"bad magic", [&] { auto e = env; e[3] = '2'; return e; }(), rec, "storage_mismatch"},
      {"value not UTF-8", env + "\xff", rec, "storage_mismatch"},
      {"nothing allowed", [&] { auto e = env; e[49] = 0; return e; }(), rec, "permission_required"},
      // An operation of another provider is never written for a record: the item is not its own.
      {"a stripe operation on a github record", [&] { auto e = env; e[49] = 2; return e; }(), rec, "storage_mismatch"},
      {"both operations on a github record", [&] { auto e = env; e[49] = 3; return e; }(), rec, "storage_mismatch"},
      {"braced id in the record", env, [&] { auto r = rec; r.id = "{" + r.id + "}"; return r; }(), "storage_mismatch"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secrets::registry::credential(c.record, c.data, Operation::github_user).error(), c.word) << c.name;
  // With no operation only the binding is checked; the version plays no part.
  auto zero = env;
  // The same empty set of operations is "permission_required" above, where an operation is asked
  // for. Byte 48 makes the item's version 0x0109, or 265, against the record's 258.
  zero[49] = 0;
  zero[48] = 9;
  EXPECT_TRUE(secrets::registry::credential(rec, zero, std::nullopt));
  // Reading with no operation checks the allowed operations against the provider too.
  auto stripe_allowed = env;
  stripe_allowed[49] = 2;
  EXPECT_EQ(secrets::registry::credential(rec, stripe_allowed, std::nullopt).error(), "storage_mismatch");
  auto generic = rec;
  generic.provider = secrets::Service::generic;
  // A generic record can have no operation: either bit makes the item a mismatch, and only the
  // empty set is read.
  for (char ops : {'\x00', '\x01', '\x02'}) {
    auto e = secrets::registry::envelope(generic, "tok", {});
    e[49] = ops;
    EXPECT_EQ(secrets::registry::credential(generic, e, std::nullopt).has_value(), ops == 0) << int(ops);
  }
  (void)other;
}

}  // namespace
