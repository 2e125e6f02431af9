// The assistant panel's history and link commands through the dispatcher, with a recording
// `xdg-open` and `gdbus` first on PATH.
#include <gtest/gtest.h>

#include "desktop/commands/assistant.h"
#include "core/codec.h"
#include "tests/core/git/fixture.h"
#include "tests/desktop/harness.h"
#include "core/jsonio.h"

namespace {

using harness::App;
namespace fs = std::filesystem;
using git_test::q;
using testing_support::write_file;

using harness::err;
using harness::ok;
using harness::js;

// Runs the panel commands against fake desktop programs that log their arguments, so that a test
// can compare launches as text.
class Panel : public git_test::Repo {
 protected:
  testing_support::ScopedEnv data{"VOSSALINE_HOME", (tmp.path() / "data").string()};
  fs::path log = tmp.path() / "launch.log";
  void SetUp() override {
    Repo::SetUp();
    // Each launch appends one line: the script's own path, then its arguments, each followed by
    // `|`, which keeps an empty argument visible.
    const std::string record = "printf '%s|' \"$0\" \"$@\" >> " + q(log.string()) + "; echo >> " + q(log.string()) + "\n";
    fake("xdg-open", record);
    // The exit status is read at launch, so a test can make the bus call fail through the
    // environment without writing the script again.
    fake("gdbus", record + "exit ${GDBUS_STATUS:-0}\n");
  }
  // Reading removes the log, so each call gives just the launches since the one before, and an
  // empty string means that nothing ran.
  std::string launched() {
    std::string text = fs::exists(log) ? testing_support::read_file(log) : "";
    fs::remove(log);
    // Only the program's name and its arguments.
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      auto nl = text.find('\n', at);
      auto line = text.substr(at, nl - at);
      // The first bar ends the program's path, whose folder varies: `/dir/xdg-open|u|` becomes
      // `xdg-open|u|`.
      auto bar = line.find('|');
      out += fs::path(line.substr(0, bar)).filename().string() + line.substr(bar) + "\n";
      at = nl + 1;
    }
    return out;
  }
};

// An unset history and a cleared one both read as `null`. The stored value comes back in key order
// (`b`, `a` goes in, `a`, `b` comes out), and leaving out `json` is an error.
TEST_F(Panel, HistoryCommandsStoreAnyValue) {
  App app;
  EXPECT_EQ(ok(app.call("assistant_history_get")), "null");
  EXPECT_EQ(ok(app.call("assistant_history_set", R"({"json":{"b":[1,"x"],"a":null}})")), "null");
  EXPECT_EQ(ok(app.call("assistant_history_get")), R"({"a":null,"b":[1,"x"]})");
  EXPECT_EQ(ok(app.call("assistant_history_clear")), "null");
  EXPECT_EQ(ok(app.call("assistant_history_get")), "null");
  EXPECT_EQ(err(app.call("assistant_history_set", "{}")),
            "invalid args `json` for command `assistant_history_set`: command assistant_history_set missing required key json");
}

TEST_F(Panel, OpenUrlHandsOnlyWebLinksToTheDesktop) {
  App app;
  // `ok` renders a failed reply as `<error: ...>`, so this expects a refusal as well: the link
  // holds a space.
  EXPECT_EQ(ok(app.call("open_url", R"({"url":"https://example.test/a b?c"})")), "<error: Only web links open>");
  EXPECT_EQ(err(app.call("open_url", R"({"url":"-https://x"})")), "Only web links open");
  EXPECT_EQ(launched(), "");
  // An upper-case scheme is accepted, and `$(x);y` arrives as written in one argument, so no shell
  // has expanded it.
  EXPECT_EQ(ok(app.call("open_url", R"({"url":"HTTPS://example.test/$(x);y"})")), "null");
  EXPECT_EQ(launched(), "xdg-open|HTTPS://example.test/$(x);y|\n");
  fake("xdg-open", "exit 4\n");
  EXPECT_EQ(err(app.call("open_url", R"({"url":"https://example.test"})")), "open exited with exit status: 4");
}

TEST_F(Panel, RevealOpensFoldersAndMediaAndShowsTheRest) {
  App app;
  fs::create_directories(tmp.path() / "plain");
  // A folder on disk, yet its name makes the command try the file manager first instead of opening
  // it, as checked below.
  fs::create_directories(tmp.path() / "Thing.app");
  put("clip.MP4", "v");
  put("notes.txt", "n");
  // The command hands on resolved paths, so the expected ones are resolved too; a symbolic link
  // above them would otherwise make them differ.
  auto clip = fs::canonical(repo / "clip.MP4").string();
  auto notes = fs::canonical(repo / "notes.txt").string();
  auto call = [&](const std::string& args) { return app.call("reveal_path", args); };

  EXPECT_EQ(ok(call(R"({"path":"~/repo/clip.MP4"})")), "null");
  EXPECT_EQ(launched(), "xdg-open|" + clip + "|\n");
  EXPECT_EQ(ok(call(R"({"path":"~/repo/clip.MP4","show":true})")), "null");
  EXPECT_EQ(launched(), "gdbus|call|--session|--dest|org.freedesktop.FileManager1|--object-path|"
                        "/org/freedesktop/FileManager1|--method|org.freedesktop.FileManager1.ShowItems|['file://" +
                            clip + "']|''|\n");
  EXPECT_EQ(ok(call(R"({"path":"~/plain"})")), "null");
  EXPECT_EQ(launched(), "xdg-open|" + fs::canonical(tmp.path() / "plain").string() + "|\n");

  // Without a file manager on the bus the parent folder opens.
  testing_support::ScopedEnv no_fm("GDBUS_STATUS", "1");
  EXPECT_EQ(ok(call(R"({"path":)" + js(notes) + "}")), "null");
  // The log holds two launches here, the failed `gdbus` call and then the fallback, so only the
  // end is compared.
  auto l = launched();
  EXPECT_TRUE(l.ends_with("xdg-open|" + fs::canonical(repo).string() + "|\n")) << l;
  EXPECT_EQ(ok(call(R"({"path":"~/Thing.app"})")), "null");
  EXPECT_TRUE(launched().starts_with("gdbus|"));

  for (std::string machine : {"\"\"", "\"m1\""})
    EXPECT_EQ(err(call(R"({"machine":)" + machine + R"(,"path":"/"})")), "Only paths on this machine open");
  EXPECT_EQ(err(call(R"({"path":"rel"})")), "Path must be absolute");
  EXPECT_EQ(err(call(R"({"path":""})")), "Path must be absolute");
  EXPECT_EQ(err(call(R"({"path":"/missing/x"})")), "No such file or directory");
  // A NUL byte ends the name the system sees: the path would stand for the file before it.
  for (std::string nul : {notes + "\\u0000.mp4", notes + "\\u0000/../plain", std::string("~/repo/clip.MP4\\u0000")})
    EXPECT_EQ(err(call(R"({"path":")" + nul + "\"}")), "Invalid argument") << nul;
  EXPECT_EQ(launched(), "");
}

TEST_F(Panel, FileTextAndImageReadOnThisMachine) {
  App app;
  // The length is given because the bytes include zeros, at which a string built from the bare
  // literal would end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  write_file(tmp.path() / "dot.png", png);
  // The byte `\xff` can't occur in UTF-8 and comes back as U+FFFD, while the two-byte letter
  // before it stays whole.
  put("notes.txt", "caf\xc3\xa9\n\xff!\n");
  put("bin.dat", std::string("\0text", 5));
  auto call = [&](const std::string& name, const std::string& path, const std::string& machine = "") {
    return app.call(name, "{" + machine + R"("path":)" + js(path) + "}");
  };

  EXPECT_EQ(ok(call("image_read", "~/dot.png")), js("data:image/png;base64," + codec::base64_encode(png)));
  EXPECT_EQ(ok(call("image_read", "~/dot.png")),
            js("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ"));
  EXPECT_EQ(ok(call("file_text", (repo / "notes.txt").string(), R"("machine":null,)")), js("caf\u00e9\n\uFFFD!\n"));
  struct Case {
    std::string name, path, machine, error;
  };
  // `machine` is a piece of JSON with its own comma, put in front of `path`. Null means this
  // machine, as above, but an empty string is taken as an id and refused.
  const Case cases[] = {
      {"file_text", "repo/notes.txt", "", "Path must be absolute"},
      {"file_text", "", "", "Path must be absolute"},
      {"file_text", "~/repo", "", "Not a file"},
      {"file_text", "~/repo/bin.dat", "", "Binary file"},
      {"file_text", "~/nope", "", "No such file or directory (os error 2)"},
      {"image_read", "~/repo/notes.txt", "", "Not a PNG, JPEG, GIF, WebP, BMP or SVG image"},
      {"file_text", "~/repo/notes.txt", R"("machine":"",)", "invalid machine id \"\""},
      {"image_read", "~/dot.png", R"("machine":"-m",)", "invalid machine id \"-m\""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(call(c.name, c.path, c.machine)), c.error) << c.name << " " << c.path;
  EXPECT_EQ(err(app.call("file_text", "{}")),
            "invalid args `path` for command `file_text`: command file_text missing required key path");
}

TEST_F(Panel, OpenNoticesOpensTheResourceFileAsTextWhateverTheOpenerSays) {
  App app;
  auto resources = commands::assistant::command::resource_dir();
  ASSERT_TRUE(resources) << resources.error();
  EXPECT_EQ(ok(app.call("open_notices")), "null");
  EXPECT_EQ(launched(), "xdg-open|" + (*resources / "THIRD-PARTY-NOTICES.txt").string() + "|\n");
  // Unlike `open_url`, which turns the opener's exit status into an error, this command still
  // succeeds when the opener fails.
  fake("xdg-open", "exit 3\n");
  EXPECT_EQ(ok(app.call("open_notices")), "null");
  // Called directly with a failed folder lookup, to see that the lookup's error becomes the reply.
  EXPECT_EQ(err(std::optional<app::Reply>(
                commands::assistant::command::open_notices(app::fail("unknown path", fault::Kind::not_found)))),
            "unknown path");
  // With no opener to be found on PATH the launch itself fails, and that is reported.
  testing_support::ScopedEnv no_path("PATH", (tmp.path() / "empty").string());
  EXPECT_EQ(err(app.call("open_notices")), "No such file or directory");
}

}  // namespace
