// Runs the fake multiplexer (tests/fakes/mulvo) as a server for one test: it listens on a
// socket, answers from a script of canned replies and logs every request line it received.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempdir.h"

extern char** environ;

namespace fakes {

// The fake `mulvo` executable.
inline std::filesystem::path mulvo_program() { return testing_support::tests_dir() / "fakes/mulvo"; }

class FakeMulvo {
 public:
  // Starts `mulvo server` on `socket` with the script (JSON text, see tests/fakes/mulvo), keeping
  // its script and log in `work_dir`. Returns once the server listens.
  FakeMulvo(std::filesystem::path socket, const std::string& script_json,
            const std::filesystem::path& work_dir)
      : socket_(std::move(socket)), log_(work_dir / "fake-mulvo.log") {
    auto script = work_dir / "fake-mulvo-script.json";
    testing_support::write_file(script, script_json);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {mulvo_program().string(), "server", "--socket",
                                     socket_.string(), "--script", script.string(), "--log",
                                     log_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start the fake mulvo");
    }
    // Wait for "ready" (the first run of a Python program can be slow on a busy machine).
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    while (got.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (got != "ready\n") throw std::runtime_error("the fake mulvo did not start: " + got);
  }

  ~FakeMulvo() {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  FakeMulvo(const FakeMulvo&) = delete;
  FakeMulvo& operator=(const FakeMulvo&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  // Every request line received so far, each with its line feed, in arrival order.
  std::string log() const { return testing_support::read_file(log_); }

 private:
  std::filesystem::path socket_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace fakes
