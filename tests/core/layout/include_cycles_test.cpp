// The core library's areas depend on one another without cycles: reading the include lines of
// core/, every area (a folder, or a file in core's root) is a node and every include of another
// area's header an edge; a cycle fails the test and names the include lines that close it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// One include line between two areas.
struct Link {
  std::string from_area;
  std::string to_area;
  std::string file;     // the including file, relative to the root
  std::string include;  // the included header, relative to the root
};

// Include lines the design keeps although they close a cycle, each with its reason.
struct Allowed {
  const char* file;
  const char* include;
};
constexpr Allowed allowed_links[] = {
    // Removing a paired machine also drops its notification records, while notifications read
    // the machine catalogue and the quota caches, which read the catalogue in turn:
    // machine → notify → quota → machine.
    {"machine/devices_remove.cpp", "notify/store.h"},
};

// A file's area: its first folder, or the file's name without extension in the root.
std::string area_of(const fs::path& relative) {
  auto first = *relative.begin();
  if (std::next(relative.begin()) == relative.end()) return relative.stem().string();
  return first.string();
}

// Every include line of `root`'s sources that names a header of another area. A header is looked
// for beside the including file, then from the root (or from the folder above it, for names that
// start with the root's own name), as the compiler does; names found in none
// (generated headers) are not links.
std::vector<Link> read_links(const fs::path& root) {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Link> links;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    fs::path file = fs::relative(entry.path(), root);
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include_line)) continue;
      fs::path named = m[1].str();
      fs::path header;
      if (fs::is_regular_file(entry.path().parent_path() / named))
        header = fs::relative(fs::weakly_canonical(entry.path().parent_path() / named), fs::weakly_canonical(root));
      else if (fs::is_regular_file(root / named))
        header = named.lexically_normal();
      else if (auto from_top = named.lexically_relative(root.filename());
               !from_top.empty() && *from_top.begin() != ".." && fs::is_regular_file(root / from_top))
        header = from_top.lexically_normal();  // named from the repository root: "core/paths.h"
      else
        continue;
      auto from = area_of(file), to = area_of(header);
      if (from != to) links.push_back({from, to, file.string(), header.string()});
    }
  }
  std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    return std::tie(a.from_area, a.to_area, a.file, a.include) < std::tie(b.from_area, b.to_area, b.file, b.include);
  });
  return links;
}

// The cycles among areas, once each, as the include lines that close them (first line of every
// step). Found by a depth-first walk from each area over the links that remain.
std::vector<std::string> cycles(const std::vector<Link>& links) {
  std::map<std::string, std::map<std::string, const Link*>> next;
  for (const auto& l : links) next[l.from_area].try_emplace(l.to_area, &l);
  std::set<std::set<std::string>> seen;
  std::vector<std::string> found;
  std::vector<const Link*> path;
  std::set<std::string> on_path;
  auto walk = [&](auto& self, const std::string& start, const std::string& area) -> void {
    for (const auto& [to, link] : next[area]) {
      path.push_back(link);
      if (to == start) {
        std::set<std::string> members;
        for (const auto* l : path) members.insert(l->from_area);
        if (seen.insert(members).second) {
          std::string text;
          for (const auto* l : path)
            text += l->from_area + " -> " + l->to_area + " (" + l->file + " includes " + l->include + ")\n";
          found.push_back(text);
        }
      } else if (to > start && !on_path.contains(to)) {
        // Only areas after `start` are walked, so that each cycle is found from its least area.
        on_path.insert(to);
        self(self, start, to);
        on_path.erase(to);
      }
      path.pop_back();
    }
  };
  for (const auto& [area, _] : next) walk(walk, area, area);
  return found;
}

std::vector<Link> without_allowed(std::vector<Link> links) {
  std::erase_if(links, [](const Link& l) {
    return std::any_of(std::begin(allowed_links), std::end(allowed_links),
                       [&](const Allowed& a) { return l.file == a.file && l.include == a.include; });
  });
  return links;
}

TEST(CoreLayout, AreasIncludeEachOtherWithoutCycles) {
  const fs::path core = testing_support::tests_dir() / "../core";
  auto links = read_links(core);
  ASSERT_FALSE(links.empty()) << "no include lines read under " << core;
  for (const auto& cycle : cycles(without_allowed(links))) ADD_FAILURE() << "include cycle between areas:\n" << cycle;
}

TEST(CoreLayout, TheAgentsDescriptorsIncludeNoOtherArea) {
  // Every area reads the agents' descriptors, so they sit below all of them.
  for (const auto& l : read_links(testing_support::tests_dir() / "../core"))
    if (l.from_area == "agents") ADD_FAILURE() << l.file << " includes " << l.include;
}

// The floors below the areas: the foundations in core's root and folders of their own, which
// every area may use and which use no area.
constexpr const char* foundations[] = {"binio",      "codec", "dynlib",   "fault",   "fsutil",     "http", "jsonio",
                                       "jsonio_fwd", "paths", "platform", "process", "saturating", "text", "work"};

TEST(CoreLayout, TheFoundationsIncludeNoArea) {
  auto foundation = [](const std::string& area) {
    return std::any_of(std::begin(foundations), std::end(foundations), [&](const char* f) { return area == f; });
  };
  for (const auto& l : read_links(testing_support::tests_dir() / "../core"))
    if (foundation(l.from_area) && !foundation(l.to_area)) ADD_FAILURE() << l.file << " includes " << l.include;
}

// The programs sit above the library: a header of theirs included in core would make the library
// depend on one of its users.
TEST(CoreLayout, CoreIncludesNoProgramHeader) {
  static const std::regex program_include(
      R"re(^\s*#\s*include\s*"((cli|desktop|mulvo|session-server|session-proto|bench|tests)/[^"]+)")re");
  const fs::path core = testing_support::tests_dir() / "../core";
  std::size_t read = 0;
  for (const auto& entry : fs::recursive_directory_iterator(core)) {
    auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    ++read;
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, program_include))
        ADD_FAILURE() << fs::relative(entry.path(), core).string() << " includes " << m[1].str();
  }
  EXPECT_GT(read, 0u) << "no sources read under " << core;
}

TEST(CoreLayout, CyclesAreFoundAndNamed) {
  // A small tree: a and b include each other, c sits below both, d reaches a through a header
  // beside itself and a generated header that does not exist is no link.
  testing_support::TempDir dir;
  testing_support::write_file(dir / "a/one.h", "#pragma once\n#include \"c.h\"\n");
  testing_support::write_file(dir / "a/one.cpp", "#include \"a/one.h\"\n#include \"b/two.h\"\n");
  testing_support::write_file(dir / "b/two.h", "#include \"a/one.h\"\n #  include \"generated.h\"\n");
  testing_support::write_file(dir / "c.h", "#pragma once\n");
  testing_support::write_file(dir / "d/three.cpp", "#include \"near.h\"\n");
  testing_support::write_file(dir / "d/near.h", "#include \"../a/one.h\"\n");

  auto links = read_links(dir.path());
  std::vector<std::string> seen;
  for (const auto& l : links) seen.push_back(l.from_area + ">" + l.to_area + " " + l.file + ":" + l.include);
  EXPECT_EQ(seen, (std::vector<std::string>{"a>b a/one.cpp:b/two.h", "a>c a/one.h:c.h", "b>a b/two.h:a/one.h",
                                            "d>a d/near.h:a/one.h"}));
  EXPECT_EQ(cycles(links), (std::vector<std::string>{"a -> b (a/one.cpp includes b/two.h)\n"
                                                     "b -> a (b/two.h includes a/one.h)\n"}));

  // A longer cycle through the root file c is found once, whichever area the walk starts from.
  testing_support::write_file(dir / "c.h", "#pragma once\n#include \"d/near.h\"\n");
  auto more = cycles(read_links(dir.path()));
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1], "a -> c (a/one.h includes c.h)\nc -> d (c.h includes d/near.h)\nd -> a (d/near.h includes a/one.h)\n");
}

}  // namespace
