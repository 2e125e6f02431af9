#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/commands/app.h"
#include "desktop/commands/sound.h"
#include "core/machine/devices.h"
#include "core/platform/idle.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(SaveDownload, NamesAreCleanedAndNumbered) {
  TempDir dir;
  struct Case {
    std::string name, file;
  } cases[] = {
      {"notes", "notes.txt"},          {"report.md", "report.md"},    {"report.md", "report-1.md"},
      {"report.md", "report-2.md"},    {"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar-1.gz"},
      {"a b/c", "a_b_c.txt"},          {"émoji ☺", "_moji__.txt"},    {"", ".txt"},
      {"", "-1.txt"},                  {".", "-1."},                   {"..", ".-1."},
      {"x\xff", "x_.txt"},
  };
  for (const auto& c : cases) {
    auto r = commands::save_download(dir.path(), c.name, "body");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, (dir.path() / c.file).string()) << c.name;
  }
  EXPECT_EQ(read_file(dir / "notes.txt"), "body");
}

TEST(SaveDownload, RunsOutOfNamesAndReportsSystemErrors) {
  TempDir dir;
  write_file(dir / "a.txt", "");
  for (int n = 1; n <= 999; ++n) write_file(dir / ("a-" + std::to_string(n) + ".txt"), "");
  auto r = commands::save_download(dir.path(), "a", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too many files with this name");
  auto missing = commands::save_download(dir / "missing", "a", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(InstallLink, CreatesKeepsAndRefuses) {
  TempDir dir;
  fs::path target = dir / "bin/quillmore";
  write_file(target, "");
  fs::path link = dir / "home/.local/bin/quillmore";
  ASSERT_TRUE(commands::install_link(target, link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_TRUE(commands::install_link(target, link));  // already there
  auto elsewhere = commands::install_link(dir / "other", link);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), link.string() + " points somewhere else; remove it first");
  write_file(dir / "file", "");
  auto file = commands::install_link(target, dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (dir / "file").string() + " exists and isn't a symlink; remove it first");
  // A link whose text differs only by repeated or trailing separators is the same link.
  fs::path spelled = dir / "spelled";
  fs::create_symlink(dir.path().string() + "//bin/quillmore/", spelled);
  EXPECT_TRUE(commands::install_link(target, spelled));
  // A dangling link naming another place is refused too; a bare name has no folder to go in.
  fs::create_symlink("/nowhere/quillmore", dir / "dangling");
  EXPECT_EQ(commands::install_link(target, dir / "dangling").error(),
            (dir / "dangling").string() + " points somewhere else; remove it first");
  EXPECT_EQ(commands::install_link(target, "quillmore-link-without-folder").error(), "bad link path");
  EXPECT_FALSE(fs::exists(fs::symlink_status("quillmore-link-without-folder")));
}

TEST(MigrateLink, OnlyFromAnOldLinkToAMissingNewOneUnderAnAbsoluteHome) {
  TempDir dir;
  fs::path bin = dir / ".local/bin";
  fs::create_directories(bin);
  fs::create_symlink("/nowhere", bin / "vossaline");
  {
    // A relative or empty HOME does nothing, even where the program would be found.
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("rel")}) {
      ScopedEnv h("HOME", home);
      commands::migrate_link();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path("rel/.local/bin/quillmore"))));
  }
  ScopedEnv h("HOME", dir.path().string());
  commands::migrate_link();
  // The test program has no `quillmore` beside it, so nothing is made; the old link stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "quillmore")));
  EXPECT_TRUE(fs::is_symlink(bin / "vossaline"));
}

TEST(IdleSeconds, ProbesOnlyWhileADeviceIsPaired) {
  TempDir dir;
  ScopedEnv home("VOSSALINE_HOME", dir.path().string());
  std::optional<std::uint64_t> answer = 42;
  int probes = 0;
  platform::idle::set_probe([&] {
    ++probes;
    return answer;
  });
  EXPECT_EQ(commands::idle_seconds(), 0u);
  EXPECT_EQ(probes, 0);
  machine::devices::Device phone;
  phone.fp = "SHA256:abc";
  phone.name = "phone";
  ASSERT_TRUE(machine::devices::save_device(phone));
  EXPECT_EQ(commands::idle_seconds(), 42u);
  answer.reset();
  EXPECT_EQ(commands::idle_seconds().error(), "no HIDIdleTime");
  write_file(dir / "devices.json", "{");  // unreadable list: 0 without probing
  probes = 0;
  EXPECT_EQ(commands::idle_seconds(), 0u);
  EXPECT_EQ(probes, 0);
  platform::idle::set_probe({});
}

TEST(Faces, TextsChooseFacesAndImagesDiffer) {
  EXPECT_EQ(commands::face_from("working"), app::Face::working);
  EXPECT_EQ(commands::face_from("Working"), app::Face::rest);
  EXPECT_EQ(commands::face_from("idle"), app::Face::rest);
  EXPECT_EQ(commands::face_from("offline"), app::Face::offline);
  std::set<std::string> images;
  for (auto f : {app::Face::rest, app::Face::working, app::Face::needs, app::Face::done, app::Face::offline})
    images.insert(std::string(reinterpret_cast<const char*>(commands::face_image(f)), 44 * 36 * 4));
  EXPECT_EQ(images.size(), 5u);
  // The offline face is drawn at alpha 115; the needs face is opaque colour.
  const std::uint8_t* off = commands::face_image(app::Face::offline);
  int max_alpha = 0;
  for (int i = 0; i < 44 * 36; ++i) max_alpha = std::max<int>(max_alpha, off[i * 4 + 3]);
  EXPECT_EQ(max_alpha, 115);
}

TEST(Sound, NamesPathsAndDurations) {
  EXPECT_EQ(*commands::sound::sound_path("Glass"), "/System/Library/Sounds/Glass.aiff");
  EXPECT_EQ(*commands::sound::sound_path("Nope"), "/System/Library/Sounds/Nope.aiff");
  struct Bad {
    std::string name, error;
  } bad[] = {
      {"", "bad sound name \"\""},
      {"Glass2", "bad sound name \"Glass2\""},
      {"glass.aiff", "bad sound name \"glass.aiff\""},
      {"../Ping", "bad sound name \"../Ping\""},
      {"a\"b\\\n\x01", "bad sound name \"a\\\"b\\\\\\n\\u{1}\""},
  };
  for (const auto& b : bad) EXPECT_EQ(commands::sound::sound_path(b.name).error(), b.error);
  EXPECT_EQ(commands::sound::local_file("/System/Library/Sounds/Glass.aiff").filename(), "complete.oga");
  // A notice asks the notification server for the theme's sound.
  for (auto [name, theme] : {std::pair{"Glass", "complete"}, {"Ping", "message-new-instant"}, {"Nope", "Nope"}})
    EXPECT_EQ(commands::sound::theme_name(name), theme) << name;

  std::pair<std::string, std::uint64_t> durations[] = {
      {"estimated duration: 1.648980 sec\n", 1649},
      {"File: x\r\n   estimated duration: 2.5 sec\r\n", 2500},
      {"estimated duration: 0.0005 sec", 1},
      {"estimated duration: -3 sec", 0},
      {"estimated duration: nan sec", 0},
      {"estimated duration: 1e300 sec", UINT64_MAX},
      {"estimated duration: soon", 1500},
      {"duration: 3 sec", 1500},
      {"", 1500},
      {"estimated duration:\xff 1 sec", 1500},
  };
  for (const auto& [out, ms] : durations) EXPECT_EQ(commands::sound::parse_duration(out), ms) << out;
}

// The preview with stand-in tools: a probe that prints a length, a player that waits.
TEST(Sound, PreviewReplacesThePlayingPreviewAndStopEndsIt) {
  TempDir dir;
  write_file(dir / "probe", "#!/bin/sh\necho 1.648980\n");
  write_file(dir / "slow-probe", "#!/bin/sh\nexec sleep 30\n");
  write_file(dir / "player", "#!/bin/sh\nexec sleep 30\n");
  for (auto f : {"probe", "slow-probe", "player"}) fs::permissions(dir / f, fs::perms::owner_all);
  auto& tools = commands::sound::tools();
  auto saved = tools;
  tools.probe = dir / "probe";
  tools.player = dir / "player";
  tools.probe_deadline = std::chrono::milliseconds(300);

  EXPECT_EQ(commands::sound::preview("Glass"), 1649u);
  pid_t first = 0;
  {
    std::lock_guard lock(commands::sound::PREVIEW.mutex);
    ASSERT_TRUE(commands::sound::PREVIEW.child);
    first = commands::sound::PREVIEW.child->pid();
  }
  // A bad name leaves the playing preview alone.
  EXPECT_FALSE(commands::sound::preview("Gl ass"));
  EXPECT_EQ(::kill(first, 0), 0);
  // A probe that hangs is cut at its deadline and the length falls back to 1500.
  tools.probe = dir / "slow-probe";
  EXPECT_EQ(commands::sound::preview("Ping"), 1500u);
  EXPECT_NE(::kill(first, 0), 0);  // killed and reaped by the second preview
  commands::sound::stop();
  {
    std::lock_guard lock(commands::sound::PREVIEW.mutex);
    EXPECT_FALSE(commands::sound::PREVIEW.child);
  }
  tools.probe = dir / "missing";
  EXPECT_EQ(commands::sound::preview("Ping").error(), "No such file or directory (os error 2)");
  tools = saved;
}

// The real probe over the real sounds: every system sound name has a file here, and its length
// comes back from the probe's answer.
TEST(Sound, EverySystemSoundHasALocalFileWithALength) {
  auto& tools = commands::sound::tools();
  auto saved = tools;
  tools.player = "/bin/true";
  for (std::string name : {"Basso", "Blow", "Bottle", "Frog", "Funk", "Glass", "Hero", "Morse", "Ping", "Pop", "Purr",
                           "Sosumi", "Submarine", "Tink"}) {
    auto file = commands::sound::local_file(*commands::sound::sound_path(name));
    EXPECT_TRUE(fs::is_regular_file(file)) << name << ": " << file;
    auto ms = commands::sound::preview(name);
    ASSERT_TRUE(ms) << ms.error();
    EXPECT_GT(*ms, 0u) << name;
    EXPECT_NE(*ms, 1500u) << name;
  }
  // A well-formed name without a file still plays (the player reports its own trouble) and has
  // the fallback length.
  EXPECT_EQ(commands::sound::preview("Nope"), 1500u);
  EXPECT_TRUE(commands::sound::play("Nope"));
  commands::sound::stop();
  tools = saved;
}

}  // namespace
