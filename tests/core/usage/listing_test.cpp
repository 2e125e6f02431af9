#include "core/usage/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "core/usage/paths.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;
using usage::listing::Cache;
using usage::listing::Stamp;

std::vector<fs::path> walk(const fs::path& dir, Cache* listings) {
  std::vector<fs::path> out;
  usage::paths::collect_jsonl(dir, out, listings);
  return out;
}

// A cache trusting every listing, as one whose folders last changed long ago.
std::unique_ptr<Cache> trusting(std::string bytes = {}) { return std::make_unique<Cache>(std::move(bytes), 0); }

struct Tree {
  TempDir d;
  Tree() {
    for (const char* f : {"p1/a.jsonl", "p1/s/subagents/b.jsonl", "p2/c.jsonl", "top.jsonl", "p2/notes.txt"})
      write_file(d / f, "");
  }
};

// A walk through kept listings finds what a plain walk finds, in the same order; the second walk
// reads no folder (it takes no listing), and a change to a folder is seen at once.
TEST(Listings, AWalkThroughKeptListingsFindsWhatTheFoldersHold) {
  Tree t;
  const std::vector<fs::path> plain = walk(t.d.path(), nullptr);
  ASSERT_EQ(plain.size(), 4u);

  auto first = trusting();
  EXPECT_EQ(walk(t.d.path(), first.get()), plain);
  std::optional<std::string> bytes = first->changed();
  ASSERT_TRUE(bytes);

  auto second = trusting(*bytes);
  EXPECT_EQ(walk(t.d.path(), second.get()), plain);
  EXPECT_FALSE(second->changed()) << "every folder came from its kept listing";

  // A new file and a removed one change their folders' stamps.
  write_file(t.d / "p1/s/subagents/new.jsonl", "");
  fs::remove(t.d / "p2/c.jsonl");
  auto third = trusting(*bytes);
  const std::vector<fs::path> now = walk(t.d.path(), third.get());
  EXPECT_EQ(now, walk(t.d.path(), nullptr));
  EXPECT_NE(std::find(now.begin(), now.end(), t.d / "p1/s/subagents/new.jsonl"), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), t.d / "p2/c.jsonl"), now.end());
  ASSERT_TRUE(third->changed());

  // A folder that is gone is not listed from its kept listing.
  fs::remove_all(t.d / "p1");
  auto fourth = trusting(*third->changed());
  EXPECT_EQ(walk(t.d.path(), fourth.get()), walk(t.d.path(), nullptr));
}

// A walk keeps the listings of folders outside the roots it walks, so that reports of one
// agent's logs do not undo what reports of the other's learned; below a walked root, the
// listings of folders the walk did not find go.
TEST(Listings, AWalkOfOneRootKeepsTheListingsOfAnother) {
  Tree a, b;
  auto first = trusting();
  walk(a.d.path(), first.get());
  walk(b.d.path(), first.get());
  const std::string both = *first->changed();

  auto only_a = trusting(both);
  EXPECT_EQ(walk(a.d.path(), only_a.get()), walk(a.d.path(), nullptr));
  EXPECT_FALSE(only_a->changed()) << "nothing was read, and nothing of the other root dropped";

  fs::remove_all(a.d / "p1");
  auto without_p1 = trusting(both);
  EXPECT_EQ(walk(a.d.path(), without_p1.get()), walk(a.d.path(), nullptr));
  const std::optional<std::string> bytes = without_p1->changed();
  ASSERT_TRUE(bytes);
  auto then_b = trusting(*bytes);
  EXPECT_EQ(walk(b.d.path(), then_b.get()), walk(b.d.path(), nullptr));
  EXPECT_FALSE(then_b->changed()) << "the other root's listings all stayed";
  auto then_a = trusting(*bytes);
  walk(a.d.path(), then_a.get());
  EXPECT_FALSE(then_a->changed()) << "the listings of the folders gone were dropped";
}

// A listing taken right after its folder changed is not kept: a change in the same tick of the
// file system's clock would not change the stamp.
TEST(Listings, ARecentlyChangedFolderIsListedAgain) {
  const std::int64_t now = 1'800'000'000'000'000'000;
  const std::int64_t second = 1'000'000'000;
  const std::vector<std::pair<std::string, bool>> entries = {{"a.jsonl", false}, {"sub", true}};
  Cache fresh;
  fresh.keep("/p", Stamp{now - second, now - second, 7, 1}, entries, now);
  EXPECT_FALSE(fresh.changed());

  Cache old;
  const Stamp stamp{now - 3 * second, now - 3 * second, 7, 1};
  old.keep("/p", stamp, entries, now);
  std::optional<std::string> bytes = old.changed();
  ASSERT_TRUE(bytes);
  Cache read(*bytes);
  auto found = read.find("/p", stamp);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "a.jsonl");
  EXPECT_FALSE((*found)[0].folder);
  EXPECT_EQ((*found)[1].name, "sub");
  EXPECT_TRUE((*found)[1].folder);
  for (Stamp other : {Stamp{now - 2 * second, now - 3 * second, 7, 1}, Stamp{now - 3 * second, now, 7, 1},
                      Stamp{now - 3 * second, now - 3 * second, 8, 1}, Stamp{now - 3 * second, now - 3 * second, 7, 2}})
    EXPECT_FALSE(read.find("/p", other));
  EXPECT_FALSE(read.find("/q", stamp));
}

// A file that does not read whole gives no listing, and the walk still finds every file.
TEST(Listings, AFileThatDoesNotReadWholeCountsAsEmpty) {
  Tree t;
  auto first = trusting();
  const std::vector<fs::path> plain = walk(t.d.path(), first.get());
  const std::string good = *first->changed();
  std::string damaged = good;
  damaged[damaged.size() - 2] ^= 0x20;
  std::string other_version = good;
  other_version[8] ^= 0x01;
  for (const std::string& bytes : {good.substr(0, good.size() - 1), damaged, other_version, good + "x",
                                   std::string("not a listing")}) {
    auto cache = trusting(bytes);
    EXPECT_EQ(walk(t.d.path(), cache.get()), plain);
    // Every folder was read again, and the file is written anew.
    EXPECT_EQ(cache->changed(), good);
  }
  // Nor does one whose entries are not single names: they would lead the walk elsewhere.
  for (const std::string& name : std::vector<std::string>{"../elsewhere", "a/b", "..", "", std::string("a\0b", 3)}) {
    Cache odd({}, 0);
    const Stamp stamp{1, 1, 1, 1};
    odd.keep("/p", stamp, {{"ok.jsonl", false}, {name, true}}, 10'000'000'000);
    Cache read(*odd.changed());
    EXPECT_FALSE(read.find("/p", stamp)) << name;
  }
}

}  // namespace
