/*
 * Checks path handling done on text alone, then the numbered folders built on top of it. The first
 * test covers normalizing, joining, resolving and taking paths apart, with no file needed. The
 * second maps a folder number and an optional relative path to a full path. Its variables and
 * files come from in-memory maps, so the machine's own settings do not affect the result.
 */
#include "desktop/shell/path_rules.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(PathRules, LexicalRules) {
  struct Case {
    std::string path, normalized;
  };
  // A ".." removes the part before it, is dropped at the root and is kept where a relative path
  // has nothing left to remove. In "a/../../x" the first takes away a and the second stays, giving
  // "../x". One trailing slash survives, and a path reduced to nothing becomes ".".
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {".", "."},
                                         {"./", "./"},
                                         {"a/./b/../c/", "a/c/"},
                                         {"a//b", "a/b"},
                                         {"a/..", "."},
                                         {"../../x", "../../x"},
                                         {"a/../../x", "../x"},
                                         {"/../x", "/x"},
                                         {"/", "/"},
                                         {"//a//", "/a/"}})
    EXPECT_EQ(path_rules::normalize(c.path), c.normalized) << c.path;

  EXPECT_EQ(path_rules::join({"a", "", "b/", "c"}), "a/b/c");
  EXPECT_EQ(path_rules::join({"", ""}), ".");
  // Joining treats a later absolute piece as one more part; resolving starts over from it.
  EXPECT_EQ(path_rules::join({"a", "/b", "c"}), "a/b/c");
  // The pieces form /a/b/../c, which reduces to /a/c; the working folder is not used because the
  // first piece is absolute.
  EXPECT_EQ(path_rules::resolve({"/a", "b", "../c"}, "/cwd"), "/a/c");
  // /t/f discards x before it, and the trailing slash is dropped, unlike in normalize.
  EXPECT_EQ(path_rules::resolve({"x", "/t/f", "y/"}, "/cwd"), "/t/f/y");
  EXPECT_EQ(path_rules::resolve({"x"}, "/cwd"), "/cwd/x");
  EXPECT_EQ(path_rules::resolve({}, "/cwd"), "/cwd");

  struct Parts {
    std::string path;
    std::optional<std::string> dir, ext, base;
  };
  // An empty string and no value differ here: "a" has an empty parent while "/" has none, and "a."
  // has an empty extension while ".bashrc" has none. A final "." is ignored, so "a/b/." is named
  // b, but a final ".." leaves no name.
  for (const auto& c : std::vector<Parts>{{"/a/b/", "/a", std::nullopt, "b"},
                                          {"/a/b.txt", "/a", "txt", "b.txt"},
                                          {"a", "", std::nullopt, "a"},
                                          {"/a", "/", std::nullopt, "a"},
                                          {"x.tar.gz", "", "gz", "x.tar.gz"},
                                          {".bashrc", "", std::nullopt, ".bashrc"},
                                          {"a.", "", "", "a."},
                                          {"/", std::nullopt, std::nullopt, std::nullopt},
                                          {"", std::nullopt, std::nullopt, std::nullopt},
                                          {"/p/..", "/p", std::nullopt, std::nullopt},
                                          {"a/b/.", "a", std::nullopt, "b"}}) {
    auto dir = path_rules::dirname(c.path);
    auto ext = path_rules::extname(c.path);
    auto base = path_rules::basename(c.path, std::nullopt);
    // Errors are turned into empty optionals so that one table can hold both outcomes.
    EXPECT_EQ(dir ? std::optional(*dir) : std::nullopt, c.dir) << c.path;
    EXPECT_EQ(ext ? std::optional(*ext) : std::nullopt, c.ext) << c.path;
    EXPECT_EQ(base ? std::optional(*base) : std::nullopt, c.base) << c.path;
  }
  EXPECT_EQ(path_rules::dirname("/").error(), "the path has no parent");
  EXPECT_EQ(*path_rules::basename("/p/f.json", ".json"), "f");
  // The suffix is cut as plain text, so leaving out its dot leaves the dot in the name. The next
  // case shows that it must stand at the very end.
  EXPECT_EQ(*path_rules::basename("/p/f.json", "json"), "f.");
  EXPECT_EQ(*path_rules::basename("/p/f.json.html", ".json"), "f.json.html");
  EXPECT_TRUE(path_rules::is_absolute("/x"));
  EXPECT_FALSE(path_rules::is_absolute("x"));
}

TEST(PathRules, FoldersByNumber) {
  std::map<std::string, std::string> vars = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}};
  std::map<std::string, std::string> files = {
      {"/cfg/user-dirs.dirs", "# made by xdg-user-dirs\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_MUSIC_DIR=\"/srv/music\"\n"}};
  path_rules::Env env;
  // The maps are captured by reference, so erasing a variable later changes what this same
  // environment reports.
  env.var = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  env.file = [&](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    return it == files.end() ? std::nullopt : std::optional(it->second);
  };
  // Folder 11 is derived from this one: it lies in the lib folder beside bin.
  env.executable_dir = "/opt/q/bin";
  env.identifier = "dev.oru.tamberly";
  struct Case {
    int directory;
    std::optional<std::string> path;
    std::string result;  // "!" + error
  };
  // XDG_CONFIG_HOME moves the configuration folder to /cfg, and user-dirs.dirs is read from there.
  // The extra path is normalized before it is judged: "a/../b" ends inside the folder and is
  // accepted, "a/../../x" ends outside and is refused. An absolute path is refused too, and "."
  // means the folder itself.
  for (const auto& c : std::vector<Case>{
           {1, std::nullopt, "/srv/music"},
           {2, std::nullopt, "/home/u/.cache"},
           {3, std::nullopt, "/cfg"},
           {4, std::nullopt, "/home/u/.local/share"},
           {6, std::nullopt, "/home/u/Documents"},  // not in the file: the usual name
           {7, std::nullopt, "/home/u/Fetched"},
           {11, std::nullopt, "/opt/q/lib/tamberly"},
           {12, std::nullopt, "/tmp"},
           {13, std::nullopt, "/cfg/dev.oru.tamberly"},
           {16, std::nullopt, "/home/u/.cache/dev.oru.tamberly"},
           {17, std::nullopt, "/cfg/dev.oru.tamberly/logs"},
           {19, std::nullopt, "/home/u/.local/bin"},
           {20, std::nullopt, "/home/u/.local/share/fonts"},
           {21, std::nullopt, "/home/u"},
           {22, std::nullopt, "!unknown path"},  // no runtime folder set
           {0, std::nullopt, "!unknown path"},
           {24, std::nullopt, "!unknown path"},
           {14, "logs/today.txt", "/home/u/.local/share/dev.oru.tamberly/logs/today.txt"},
           {14, "a/../b", "/home/u/.local/share/dev.oru.tamberly/b"},
           {14, ".", "/home/u/.local/share/dev.oru.tamberly"},
           {14, "../x", "!the path must stay inside the folder"},
           {14, "a/../../x", "!the path must stay inside the folder"},
           {14, "/etc/passwd", "!the path must stay inside the folder"},
       }) {
    auto r = path_rules::resolve_directory(c.directory, c.path, env);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.result) << c.directory << " " << c.path.value_or("");
  }
  vars.erase("HOME");
  EXPECT_EQ(path_rules::resolve_directory(21, std::nullopt, env).error(), "unknown path");
  // The entry for this folder is still found under /cfg, but it starts with $HOME and so cannot be
  // completed.
  EXPECT_EQ(path_rules::resolve_directory(7, std::nullopt, env).error(), "unknown path");
}

}  // namespace
