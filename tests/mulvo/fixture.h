// The built multiplexer on real tmux in a temporary home: one server per test, its tmux server
// killed at the end, and attach children whose frames are collected as they come.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil/fd.h"
#include "core/fsutil/socket.h"
#include "core/jsonio.h"
#include "core/mulvo/api.h"
#include "core/process/run.h"
#include "core/process/child.h"
#include "mulvo/protocol.h"
#include "tests/support/tempdir.h"

namespace mulvo_tests {

namespace fs = std::filesystem;
using jsonio::Json;
using testing_support::ScopedEnv;

// Waits up to `limit` for `ready`, checking every 20 ms.
inline bool eventually_for(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// Waits up to 15 s for `ready`, checking every 20 ms.
inline bool eventually(const std::function<bool()>& ready) { return eventually_for(std::chrono::seconds(15), ready); }

inline bool connects(const fs::path& socket) {
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

class Standin : public ::testing::Test {
 protected:
  static constexpr const char* SESSION = "e2e";

  void SetUp() override { start_server(); }

  void TearDown() override {
    server_.reset();
    // tmux 3.3 keeps a server alive, kill-server or not, while it holds a control client whose
    // reader was killed (the killed attach child's): such a server is ended by its pid, so that
    // no test leaves a tmux server and its client running after the run.
    auto pid = process::run(tmux({"display-message", "-p", "#{pid}"}), {});
    (void)process::run(tmux({"kill-server"}), {});
    if (pid && pid->status.success()) {
      pid_t server = static_cast<pid_t>(std::atol(pid->out.c_str()));
      if (server > 1 && !eventually_for(std::chrono::seconds(2), [&] { return ::kill(server, 0) != 0; }))
        ::kill(server, SIGKILL);
    }
  }

  fs::path socket() const { return home_ / ".config/quillmore/mulvo/sessions/e2e/mulvo.sock"; }
  fs::path state() const { return home_ / ".local/state/quillmore/mulvo/sessions/e2e"; }
  fs::path tmux_socket() const { return mulvo::program::tmux_socket_for(std::string(SESSION)); }
  mulvo::api::Client client() const { return mulvo::api::Client(socket()); }

  // The server's command line, in a process group of its own. The server dies with the test
  // program (setpriv's death signal), so that a test program killed in the middle of a test leaves
  // no server behind, holding the test run's output open.
  process::Command server_command() const {
    process::Command cmd("setpriv");
    cmd.arg("--pdeathsig").arg("KILL").arg(testing_support::mulvo_binary().string());
    cmd.arg("--session").arg(SESSION).arg("server");
    cmd.in = process::Stdio::null();
    cmd.out = process::Stdio::null();
    cmd.new_process_group = true;
    return cmd;
  }

  void start_server() {
    auto child = process::Child::spawn(server_command());
    ASSERT_TRUE(child);
    server_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([&] { return connects(socket()); }));
  }

  // A command the server was starting when it was killed holds its socket until it has started
  // its program: the next server would take that for a server still answering.
  void stop_server() {
    server_.reset();
    EXPECT_TRUE(eventually([&] { return !connects(socket()); }));
  }

  process::Command command(std::vector<std::string> args) const {
    process::Command cmd(testing_support::mulvo_binary().string());
    cmd.arg("--session").arg(SESSION);
    for (auto& a : args) cmd.arg(std::move(a));
    cmd.in = process::Stdio::null();
    return cmd;
  }

  process::Command tmux(std::vector<std::string> args) const {
    process::Command cmd("tmux");
    cmd.arg("-S").arg(tmux_socket().string());
    for (auto& a : args) cmd.arg(std::move(a));
    return cmd;
  }

  // A command line's standard output parsed as JSON.
  Json run_json(std::vector<std::string> args) const {
    auto done = process::run(command(std::move(args)), {});
    EXPECT_TRUE(done);
    auto json = jsonio::parse(done ? done->out : "");
    EXPECT_TRUE(json) << (done ? done->out + done->err : "");
    return json ? *json : Json();
  }

  // A new workspace's root pane, through the command line.
  Json new_pane() {
    Json created = run_json({"workspace", "create", "--label", "tamberly", "--no-focus"});
    return created["result"]["root_pane"];
  }

  Json call(std::string_view method, Json params) const {
    auto result = client().request(method, params);
    EXPECT_TRUE(result) << method << ": " << (result ? "" : result.error().text());
    return result ? *result : Json();
  }

  // The pane's record in a snapshot once `ready` accepts it (null after 15 s).
  Json pane_when(const std::string& pane_id, const std::function<bool(const Json&)>& ready) const {
    Json found;
    eventually([&] {
      auto snapshot = client().request("session.snapshot", Json::object());
      if (!snapshot) return false;
      for (const auto& p : (*snapshot)["snapshot"]["panes"])
        if (p["pane_id"] == pane_id && ready(p)) return (found = p), true;
      return false;
    });
    return found;
  }

  // The visible rows of a pane as tmux shows them, trailing blanks and empty rows dropped.
  std::vector<std::string> visible(const std::string& terminal_id) {
    auto model = jsonio::parse(testing_support::read_file(state() / "model.json"));
    std::string tmux_pane;
    for (const auto& p : (*model)["panes"])
      if (p["terminal_id"] == terminal_id) tmux_pane = p["tmux_pane"];
    auto done = process::run(tmux({"capture-pane", "-p", "-t", tmux_pane}), {});
    std::vector<std::string> rows;
    std::string text = done ? done->out : "";
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string row = text.substr(start, end - start);
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
      start = end + 1;
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  testing_support::TempDir dir_;
  fs::path home_ = dir_.path();
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv config_env_{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv state_env_{"QUILLMORE_MULVO_STATE_HOME", std::nullopt};
  ScopedEnv shell_env_{"SHELL", "/bin/sh"};
  ScopedEnv prompt_env_{"ENV", std::nullopt};
  ScopedEnv tmux_env_{"TMUX", std::nullopt};
  std::optional<process::Child> server_;
};

// One attach child; its frames are collected by a thread as they arrive.
class Attached {
 public:
  // Control lines go on a pipe, or with `on_socket` on a socket pair, as the desktop's are.
  explicit Attached(process::Command cmd, bool on_socket = false) {
    fsutil::Fd theirs;
    if (on_socket) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
      in_ = fsutil::Fd(pair[0]);
      theirs = fsutil::Fd(pair[1]);
      cmd.in = process::Stdio::from_fd(theirs.get());
    } else {
      cmd.in = process::Stdio::pipe();
    }
    cmd.out = process::Stdio::pipe();
    // The child's error output goes to an unnamed file, shown by `diagnosis` when a test fails
    // (a sanitizer's report or the child's own last word).
    err_ = fsutil::Fd(::memfd_create("attach-stderr", MFD_CLOEXEC));
    cmd.err = err_ ? process::Stdio::from_fd(err_.get()) : process::Stdio::null();
    auto child = process::Child::spawn(cmd);
    if (!child) throw std::runtime_error("cannot start the attach child");
    child_.emplace(std::move(*child));
    if (!on_socket) in_ = child_->take_stdin();
    reader_ = std::jthread([this, out = child_->take_stdout()] {
      std::string buffer;
      char chunk[8192];
      while (true) {
        ssize_t n = ::read(out.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
          auto frame = jsonio::parse(std::string_view(buffer).substr(0, end));
          buffer.erase(0, end + 1);
          std::lock_guard lock(mu_);
          frames_.push_back(frame ? *frame : Json("unreadable"));
        }
      }
      std::lock_guard lock(mu_);
      ended_ = true;
    });
  }

  ~Attached() {
    in_ = {};
    if (child_) (void)child_->wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

  void send(const Json& message) { send_line(jsonio::compact(message)); }
  void send_line(const std::string& line) { (void)fsutil::write_all(in_.get(), line + "\n"); }
  // Closes the child's standard input, as a viewer that goes away without a word does.
  void close_input() { in_ = {}; }

  // What the child has written back on its socket so far, read without waiting, and the
  // descriptors that came with it.
  struct Heard {
    std::string text;
    std::vector<fsutil::Fd> passed;
  };
  Heard& heard() {
    char buffer[4096];
    while (true) {
      auto got = fsutil::receive_with_fds(in_.get(), buffer, MSG_DONTWAIT);
      if (!got || got->bytes == 0) return heard_;
      for (auto& fd : got->fds) heard_.passed.push_back(std::move(fd));
      heard_.text.append(buffer, got->bytes);
    }
  }

  std::vector<Json> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

  // Waits for a frame that `match` accepts, at or after index `from`; its index.
  std::optional<size_t> wait_for(const std::function<bool(const Json&)>& match, size_t from = 0) {
    std::optional<size_t> found;
    eventually([&] {
      auto all = frames();
      for (size_t i = from; i < all.size(); ++i)
        if (match(all[i])) return (found = i).has_value();
      return false;
    });
    return found;
  }

  process::Child& child() { return *child_; }

  // What a failure message needs: each frame's type (and whether it was full), whether the
  // child has ended and how, and what it wrote on its error output.
  std::string diagnosis() {
    std::string out = "frames:";
    for (const auto& f : frames())
      out += " " + f.value("type", std::string("?")) + (f.value("full", false) ? "(full)" : "");
    auto ended = child_->try_wait();
    out += "\nchild: ";
    out += ended && *ended ? (*ended)->to_string() : "running";
    std::string err(64 * 1024, '\0');
    ssize_t n = err_ ? ::pread(err_.get(), err.data(), err.size(), 0) : 0;
    err.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out + "\nstderr:\n" + err;
  }

 private:
  std::optional<process::Child> child_;
  fsutil::Fd in_, err_;
  Heard heard_;
  mutable std::mutex mu_;
  std::vector<Json> frames_;
  bool ended_ = false;
  std::jthread reader_;
};

// The data of a frame, decoded.
inline std::string frame_bytes(const Json& frame) {
  std::string text = frame.value("bytes", "");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

// Everything the frames have painted, one after the other.
inline std::string painted(const std::vector<Json>& frames) {
  std::string out;
  for (const auto& f : frames)
    if (f.value("type", "") == "terminal.frame") out += frame_bytes(f);
  return out;
}

inline bool is_full(const Json& f) { return f.value("type", "") == "terminal.frame" && f.value("full", false); }
inline bool is_closed(const Json& f) { return f.value("type", "") == "terminal.closed"; }

}  // namespace mulvo_tests
