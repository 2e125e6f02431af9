// The changes panel's status against its floor: `git::status_on` on a generated repository
// compared with the same four git commands run directly one after the other, each read to its
// end. Prints the medians, the overhead, the peak memory of a process that runs one status, and
// the status time at several repository sizes.
//
//   changes_bench [scratch folder] [tracked files] [changed or untracked] [runs]
//
// Defaults: /tmp/quillmore-bench-changes, 100000, 20000, 5. Repositories are generated once per
// size and reused.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/git/changes.h"
#include "core/process/run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void must(const std::string& line) {
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::exit(1);
  }
}

std::string dir_of(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "src/mod%03zu", i / 1000);
  return name;
}

// `files` tracked files of a few lines in folders of 1000; then `changed` of them touched: half
// edited (a quarter of those staged) and half new untracked files.
fs::path make_repo(const fs::path& scratch, std::size_t files, std::size_t changed) {
  fs::path repo = scratch / ("repo-" + std::to_string(files) + "-" + std::to_string(changed));
  if (fs::exists(repo / ".ready")) return repo;
  fs::remove_all(repo);
  fs::create_directories(repo);
  std::fprintf(stderr, "generating %s\n", repo.c_str());
  for (std::size_t i = 0; i < files; ++i) {
    fs::path p = repo / dir_of(i) / ("file" + std::to_string(i) + ".txt");
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p) << "line one of " << i << "\nline two\nline three\n";
  }
  std::string git = "cd '" + repo.string() + "' && GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@x.test GIT_COMMITTER_NAME=b "
                                               "GIT_COMMITTER_EMAIL=b@x.test git";
  must(git + " init -q -b main . && " + git + " add -A && " + git + " commit -q -m base");
  std::ofstream staged(repo / ".git/bench-staged");
  for (std::size_t k = 0; k < changed / 2; ++k) {
    std::size_t i = (k * 7919) % files;
    std::string rel = dir_of(i) + "/file" + std::to_string(i) + ".txt";
    std::ofstream(repo / rel, std::ios::app) << "an added line\n";
    if (k % 4 == 0) staged << rel << "\n";
  }
  staged.close();
  for (std::size_t k = 0; k < changed - changed / 2; ++k)
    std::ofstream(repo / dir_of(k % files) / ("new" + std::to_string(k) + ".txt")) << "new\n";
  must(git + " add --pathspec-from-file=.git/bench-staged");
  std::ofstream(repo / ".ready") << "";
  must("cd '" + repo.string() + "' && echo .ready > .git/info/exclude");
  return repo;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The four commands of a status, each read to its end.
double direct(const fs::path& repo) {
  const std::vector<std::vector<std::string>> runs = {
      {"rev-parse", "--show-toplevel"},
      {"status", "--porcelain=v2", "--branch", "-z"},
      {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "-z"},
      {"diff", "--no-ext-diff", "--no-textconv", "--cached", "--numstat", "-z"},
  };
  auto t = Clock::now();
  for (const auto& args : runs) {
    process::Command c("git", {"-C", repo.string()});
    for (const auto& a : args) c.arg(a);
    c.set_env("GIT_OPTIONAL_LOCKS", "0");
    c.set_env("GIT_TERMINAL_PROMPT", "0");
    c.set_env("GIT_LITERAL_PATHSPECS", "1");
    process::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    o.out_cap = 64u << 20;
    auto r = process::run(std::move(c), o);
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "git %s failed\n", args[0].c_str());
      std::exit(1);
    }
  }
  return seconds_since(t);
}

double ours(const fs::path& repo, std::size_t* files = nullptr) {
  auto t = Clock::now();
  auto st = git::status_on(machine::Transport::local(), repo.string());
  double s = seconds_since(t);
  if (!st || !*st) {
    std::fprintf(stderr, "status failed: %s\n", st ? "not a repository" : st.error().message().c_str());
    std::exit(1);
  }
  if (files) *files = (*st)->files.size();
  return s;
}

// Peak resident memory (KiB) of a child process that runs `work` once.
template <class F>
long peak_kib(F work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = argc > 1 ? argv[1] : "/tmp/quillmore-bench-changes";
  std::size_t files = argc > 2 ? std::stoul(argv[2]) : 100000;
  std::size_t changed = argc > 3 ? std::stoul(argv[3]) : 20000;
  int runs = argc > 4 ? std::stoi(argv[4]) : 5;
  fs::create_directories(scratch);

  fs::path repo = make_repo(scratch, files, changed);
  direct(repo);  // warm the file cache and git's index
  std::vector<double> d, o;
  std::size_t listed = 0;
  for (int i = 0; i < runs; ++i) {
    d.push_back(direct(repo));
    o.push_back(ours(repo, &listed));
  }
  double dm = median(d), om = median(o);
  double overhead = om - dm;
  double allowed = std::max(0.050, 0.05 * dm);
  std::printf("repository: %zu tracked files, %zu changed or untracked (%zu entries listed)\n", files, changed, listed);
  std::printf("four git commands directly: median %.3f s over %d runs\n", dm, runs);
  std::printf("git::status_on:             median %.3f s over %d runs\n", om, runs);
  std::printf("overhead: %+.1f ms (%.1f%%), goal at most %.1f ms: %s\n", overhead * 1000, 100 * overhead / dm,
              allowed * 1000, overhead <= allowed ? "met" : "missed");
  long base = peak_kib([] {});
  long peak = peak_kib([&] { ours(repo); });
  std::printf("peak memory of a process running one status: %.1f MiB (the same process idle: %.1f MiB)\n",
              peak / 1024.0, base / 1024.0);

  // The status time at growing sizes, and where a straight line through them crosses 10 s, the
  // bound of each git run.
  std::vector<std::pair<double, double>> points;
  for (std::size_t n : {files / 4, files / 2, files}) {
    fs::path r = make_repo(scratch, n, n / 5);
    ours(r);
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) t.push_back(ours(r));
    points.emplace_back(double(n), median(t));
    std::printf("  %7zu files, %6zu changed: %.3f s\n", n, n / 5, points.back().second);
  }
  double mx = 0, my = 0;
  for (auto [x, y] : points) mx += x, my += y;
  mx /= points.size(), my /= points.size();
  double sxy = 0, sxx = 0;
  for (auto [x, y] : points) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
  double slope = sxy / sxx, icpt = my - slope * mx;
  if (slope > 0)
    std::printf("10 s is passed near %.0f tracked files with a fifth of them changed (straight-line estimate)\n",
                (10 - icpt) / slope);
  return 0;
}
