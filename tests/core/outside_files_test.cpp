// Files that users and other programs can replace, in readers across core: a FIFO, a folder or a
// file beyond its kind's limit in place of one is read as absent or unreadable, at once, never
// waited on.
#include <functional>

#include <gtest/gtest.h>

#include "core/assistant/history.h"
#include "core/mulvo/guard.h"
#include "core/platform/launcher.h"
#include "tests/support/tempdir.h"
#include "core/usage/codex/codex.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Oddity;
using testing_support::place_oddity;
using testing_support::TempDir;

TEST(OutsideFiles, CoreReadersTakeOnlyRegularFilesWithinTheirLimit) {
  struct Reader {
    std::string name;
    fs::path file;       // relative to the test folder
    std::uint64_t over;  // a size beyond the reader's limit
    // Reads through the reader under test; true when it read nothing.
    std::function<bool(const fs::path& root)> nothing;
  };
  const std::vector<Reader> readers = {
      {"close-guard ledger", "data/created-mini.json", (std::uint64_t{16} << 20) + 1,
       [](const fs::path& root) {
         return mulvo::guard::Ledger::at(root / "data/created-mini.json").entries().empty();
       }},
      {"assistant history", fs::path("data") / assistant::history::FILE_NAME, (std::uint64_t{64} << 20) + 1,
       [](const fs::path& root) {
         auto read = assistant::history::history_get(root / "data");
         return !read && read.error().message() == "Assistant history is unreadable";
       }},
      {"application entry", "apps/editor.desktop", (std::uint64_t{1} << 20) + 1,
       [](const fs::path& root) { return !platform::launcher::read_entry(root / "apps/editor.desktop"); }},
      {"Codex settings", "codex/config.toml", (std::uint64_t{1} << 20) + 1,
       [](const fs::path& root) { return !usage::codex::config_fast({root / "codex"}); }},
  };
  for (const Reader& reader : readers) {
    for (Oddity kind : {Oddity::fifo, Oddity::folder, Oddity::oversized}) {
      TempDir dir;
      place_oddity(dir / reader.file, kind, reader.over);
      EXPECT_TRUE(reader.nothing(dir.path())) << name_of(kind) << " in place of the " << reader.name;
    }
  }
}

TEST(OutsideFiles, CoreReadersStillReadTheirRegularFiles) {
  // The same readers on well-formed files, so that the table above cannot pass by reading nothing.
  TempDir dir;
  testing_support::write_file(dir / "data/created-mini.json", R"({"%1":"term-1"})");
  EXPECT_EQ(mulvo::guard::Ledger::at(dir / "data/created-mini.json").entries().size(), 1u);
  testing_support::write_file(dir / "data" / assistant::history::FILE_NAME, R"({"messages":[]})");
  EXPECT_TRUE(assistant::history::history_get(dir / "data").has_value());
  testing_support::write_file(dir / "apps/editor.desktop", "[Desktop Entry]\nName=Editor\nExec=editor %F\n");
  auto entry = platform::launcher::read_entry(dir / "apps/editor.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Editor");
  testing_support::write_file(dir / "codex/config.toml", "service_tier = \"fast\"\n");
  EXPECT_TRUE(usage::codex::config_fast({dir / "codex"}));
}

}  // namespace
