// Start-up latency of short commands against a floor command, all started the same way
// (posix_spawn, standard input from a file, standard output and error to /dev/null) and run in
// alternating rounds so that a change in the machine's load touches all alike.
//
//   startup RUNS INPUT FLOOR -- COMMAND [ARGS...] [-- COMMAND [ARGS...]]...
//
// Prints the median and the 99th percentile of each, in milliseconds, and each command's median
// above the floor. Several commands compare builds (before and after a change) in one run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double run_once(const std::vector<char*>& argv, const char* input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: startup RUNS INPUT FLOOR -- COMMAND [ARGS...]\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  const char* input = argv[2];
  std::vector<char*> floor = {argv[3], nullptr};
  std::vector<std::vector<char*>> commands(1);
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
      continue;
    }
    commands.back().push_back(argv[i]);
  }
  for (auto& command : commands) {
    if (command.empty()) {
      std::fprintf(stderr, "startup: an empty command\n");
      return 2;
    }
    command.push_back(nullptr);
    for (int i = 0; i < 5; ++i) run_once(command, input);  // warm the file cache
  }
  std::vector<double> f;
  std::vector<std::vector<double>> c(commands.size());
  for (int i = 0; i < runs; ++i) {
    f.push_back(run_once(floor, input));
    for (std::size_t k = 0; k < commands.size(); ++k) c[k].push_back(run_once(commands[k], input));
  }
  double fm = percentile(f, 0.5);
  std::printf("floor    median %.3f ms  p99 %.3f ms\n", fm, percentile(f, 0.99));
  for (std::size_t k = 0; k < commands.size(); ++k) {
    double cm = percentile(c[k], 0.5);
    std::string name = commands.size() == 1 ? "command" : "command " + std::to_string(k + 1);
    std::printf("%-8s median %.3f ms  p99 %.3f ms\n", name.c_str(), cm, percentile(c[k], 0.99));
    std::printf("above the floor: median %.3f ms\n", cm - fm);
  }
  return 0;
}
