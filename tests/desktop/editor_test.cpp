// Finding and opening the user's editor: recording fake editors, desktop entries under a test
// XDG_DATA_HOME and a fake `xdg-mime` that names the file type's default application.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/core/git/fixture.h"
#include "tests/desktop/harness.h"
#include "core/jsonio.h"
#include "desktop/commands/links.h"

namespace {

using git_test::Repo;
using harness::App;
namespace fs = std::filesystem;

using harness::err;
using harness::ok;
using harness::js;

// Each test sets up the editors it wants found, opens a file through the application's commands
// and compares the exact words the editor received. The recorders append to one shared log, and
// since the editor runs detached, a test reads that log by polling instead of right after the
// reply. A test that opens two files has to delete the log in between.
class Editors : public Repo {
 protected:
  fs::path apps = tmp.path() / "data/applications";
  testing_support::ScopedEnv data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  // Points at a directory that is not created, so desktop entries installed on the machine cannot
  // add editors to a test.
  testing_support::ScopedEnv data_dirs{"XDG_DATA_DIRS", (tmp.path() / "nowhere").string()};
  fs::path log = tmp.path() / "argv.log";

  // A fake tool that records its arguments, one per line, then "--".
  fs::path recorder(const std::string& name) {
    // The name after "-- " tells which of several recorders ran, and it is written last, so its
    // presence means the argument list is complete.
    return fake(name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + git_test::q(log.string()) +
                          "; done; echo '-- " + name + "' >> " + git_test::q(log.string()) + "\n");
  }
  // Waits (briefly) for the detached editor to have written its record.
  std::string recorded() {
    // Gives up after about 5 s (500 rounds of 10 ms). A final newline alone is not enough to stop
    // on, as each argument already ends in one; the "-- " line has to be there too.
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(log)) {
        auto text = testing_support::read_file(log);
        if (text.ends_with("\n") && text.find("-- ") != std::string::npos) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<nothing recorded>";
  }
  // A second call with the same id replaces the entry, which lets a test change an application's
  // description midway.
  void entry(const std::string& id, const std::string& body) {
    testing_support::write_file(apps / (id + ".desktop"), "[Desktop Entry]\nType=Application\n" + body);
  }
};

TEST_F(Editors, AutoPrefersVsCodeWithGotoArguments) {
  recorder("zed");
  auto code = recorder("code");
  put("f.txt", "x\n");
  App app;
  // The canonical form is compared, so a temporary directory reached through a symbolic link does
  // not make the expected path differ.
  auto file = fs::canonical(repo / "f.txt").string();
  EXPECT_EQ(ok(app.call("open_in_editor", R"({"path":)" + js(file) + R"(,"line":12,"col":3,"editor":"auto"})")),
            "null");
  EXPECT_EQ(recorded(), "-r\n-g\n" + file + ":12:3\n-- code\n");
  // Both zed and code can be found here, so this checks the preference and not just the presence
  // of an editor.
  EXPECT_EQ(commands::links::find_editor("auto")->tool, code.string());
  EXPECT_EQ(ok(app.call("editor_name", R"({"editor":"zed"})")), "\"Zed\"");
  // No recorder for Sublime's tool was made, so there is no name to show.
  EXPECT_EQ(ok(app.call("editor_name", R"({"editor":"sublime"})")), "null");
  EXPECT_EQ(ok(app.call("editor_name", R"({"editor":"finder"})")), "null");
  // A custom command is named after the last path component of its program: "/opt/tools/ed" gives
  // "ed".
  EXPECT_EQ(ok(app.call("editor_name", R"({"editor":"custom","command":"/opt/tools/ed -x {file}"})")), "\"ed\"");
}

TEST_F(Editors, LocationFormsPerEditor) {
  recorder("zed");
  recorder("subl");
  put("f.txt", "x\n");
  App app;
  auto file = fs::canonical(repo / "f.txt").string();
  ok(app.call("open_in_editor", R"({"path":)" + js(file) + R"(,"line":7,"editor":"zed"})"));
  EXPECT_EQ(recorded(), file + ":7\n-- zed\n");
  // Without this, the next wait would return the first editor's record at once.
  fs::remove(log);
  ok(app.call("open_in_editor", R"({"path":)" + js(file) + R"(,"editor":"sublime"})"));
  EXPECT_EQ(recorded(), file + "\n-- subl\n");
}

TEST_F(Editors, DesktopEntriesStandForInstalledEditors) {
  auto tool = tmp.path() / "opt/zed/bin/zed-cli";
  testing_support::write_file(tool, "#!/bin/sh\n");
  // The program is found through Exec alone: its file is called zed-cli, and the field code %U is
  // not part of the tool's path.
  entry("dev.zed.Zed", "Name=Zed\nExec=" + tool.string() + " %U\n");
  auto found = commands::links::find_editor("zed");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tool, tool.string());
  EXPECT_EQ(found->name, "Zed");
  EXPECT_FALSE(commands::links::find_editor("cursor"));
}

TEST_F(Editors, CustomTemplatesAreArgumentVectors) {
  // The template is split into words before the path goes in, so the blank in "/a b/f" does not
  // split it.
  EXPECT_EQ(commands::links::custom_args("vim +{line} {file}", "/a b/f", 12, 1),
            (std::vector<std::string>{"vim", "+12", "/a b/f"}));
  EXPECT_EQ(commands::links::custom_args("  ed  ", "/f", 1, 1), (std::vector<std::string>{"ed", "/f"}));
  EXPECT_EQ(commands::links::custom_args("x --at={line}:{col}", "/f", 1, 1),
            (std::vector<std::string>{"x", "--at=1:1", "/f"}));
  // A file whose name holds placeholders is put in as it is, never filled in again.
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  const std::string odd = "/p/a{col}/f{line}.txt";
  // In the last case only complete placeholders count: "{{line}}" keeps its outer braces as
  // "{12}", and "{fi{col}le}" becomes "{fi3le}", which does not place the file, so the path is
  // appended.
  const Case cases[] = {
      {"ed +{line}:{col} {file}", {"ed", "+12:3", odd}},
      {"ed {file}:{line}:{col}", {"ed", odd + ":12:3"}},
      {"ed {col}{file}{line}", {"ed", "3" + odd + "12"}},
      {"ed", {"ed", odd}},
      {"ed {{line}} {fi{col}le}", {"ed", "{12}", "{fi3le}", odd}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::links::custom_args(c.command, odd, 12, 3), c.words) << c.command;

  recorder("myed");
  // A shell would cut this name at the semicolon and the blanks; it has to arrive as one argument.
  put("f; rm -rf x.txt", "x\n");
  App app;
  auto file = fs::canonical(repo / "f; rm -rf x.txt").string();
  EXPECT_EQ(ok(app.call("open_in_editor", R"({"path":)" + js(file) +
                                              R"(,"line":4,"editor":"custom","command":"myed +{line} {file}"})")),
            "null");
  EXPECT_EQ(recorded(), "+4\n" + file + "\n-- myed\n");
  // A template that is only "{file}" fails like an empty or blank one, because the file itself
  // must not be run as the program.
  for (std::string bad : {"{file}", "", "   "})
    EXPECT_EQ(
        err(app.call("open_in_editor", R"({"path":)" + js(file) + R"(,"editor":"custom","command":)" + js(bad) + "}")),
        "The editor command names no program: it needs one before {file}")
        << bad;
}

TEST_F(Editors, PathsAndContentAreChecked) {
  // The explicit length keeps the bytes after the NUL, where a plain literal would end at "a".
  put("nul.bin", std::string("a\0b", 3));
  // The NUL sits at offset 8192, just past the first 8 KiB, and the file is still accepted below
  // as text.
  put("late.txt", std::string(8192, 'a') + std::string(1, '\0'));
  put("empty.txt", "");
  recorder("code");
  App app;
  auto call = [&](const std::string& path, const std::string& editor = "vscode") {
    return app.call("open_in_editor", R"({"path":)" + js(path) + R"(,"editor":)" + js(editor) + "}");
  };
  // Each refusal names the path it was given and carries its kind.
  struct Case {
    // The unknown editor is paired with an empty but valid text file, so its error comes from the
    // editor lookup and not from the content check.
    std::string path, editor, error, code;
  } cases[] = {
      {"f.txt", "vscode", "Path must be absolute", "invalid_input"},
      {repo.string(), "vscode", repo.string() + " is not a text file", "invalid_input"},
      {(repo / "nul.bin").string(), "vscode", (repo / "nul.bin").string() + " is not a text file", "invalid_input"},
      {(repo / "missing").string(), "vscode", (repo / "missing").string() + " does not exist", "not_found"},
      {(repo / "empty.txt").string(), "notepad",
       "No editor was found on this computer: install a text editor and try again", "not_found"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.path, c.editor);
    EXPECT_EQ(err(reply), c.error) << c.path;
    EXPECT_EQ(harness::code(reply), c.code) << c.path;
  }
  EXPECT_EQ(ok(call((repo / "late.txt").string())), "null");
  // A leading "~" is resolved to the home directory, and an empty file counts as text.
  EXPECT_EQ(ok(call("~/repo/empty.txt")), "null");
}

TEST_F(Editors, TheDefaultTextEditorWinsWithoutALine) {
  recorder("code");
  auto gedit = recorder("gedit");
  put("f.txt", "x\n");
  // Answers both questions put to xdg-mime: "query filetype" gets the type, "query default" gets
  // the desktop entry's id.
  fake("xdg-mime", "case \"$2\" in filetype) echo text/plain;; default) echo org.test.Gedit.desktop;; esac\n");
  entry("org.test.Gedit", "Name=Test Editor\nExec=gedit %F\nMimeType=text/plain;\nCategories=Utility;TextEditor;\n");
  App app;
  auto file = fs::canonical(repo / "f.txt").string();
  EXPECT_EQ(ok(app.call("open_in_editor", R"({"path":)" + js(file) + R"(,"editor":"vscode"})")), "null");
  // The default application wins although VS Code was asked for and is available, and it gets the
  // bare path.
  EXPECT_EQ(recorded(), file + "\n-- gedit\n");
  EXPECT_EQ(ok(app.call("editor_name", R"({"editor":"vscode","path":)" + js(file) + "}")), "\"Test Editor\"");
  // With a line the editor choice applies.
  EXPECT_EQ(ok(app.call("editor_name", R"({"editor":"vscode","line":3,"path":)" + js(file) + "}")), "\"VS Code\"");
  // A viewer that does not call itself a text editor is never chosen.
  entry("org.test.Gedit", "Name=Viewer\nExec=gedit %F\nMimeType=text/plain;\nCategories=Utility;\n");
  // The same application object gives a new answer once the entry has lost its TextEditor
  // category, so the earlier choice was not kept.
  EXPECT_EQ(ok(app.call("editor_name", R"({"editor":"vscode","path":)" + js(file) + "}")), "\"VS Code\"");
}

}  // namespace
