// `open` and `focus`: bring the running application's main window forward over its app socket.
// When no application answers, `open` starts the `tamberly` installed beside this program,
// detached and with null standard streams; `focus` reports that none runs.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <filesystem>

#include "cli/commands.h"
#include "core/control/app_socket.h"
#include "core/paths.h"

namespace cli {

namespace {

const char* const kCannotLaunch = "couldn't launch Quillmore (is it installed?)";

// Starts the application beside this executable in a session of its own; success once its
// program has been executed.
bool launch() {
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return false;
  const std::string program = (self.parent_path() / "tamberly").string();
  if (::access(program.c_str(), X_OK) != 0) return false;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), argv);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

Outcome run(std::string_view cmd, bool may_launch) {
  auto outcome = control::app_socket::send(paths::data_dir() / "app.sock", cmd);
  if (auto* reply = std::get_if<control::app_socket::Response>(&outcome)) {
    if (reply->ok) return {};
    return fail(reply->error.value_or("the app refused"));
  }
  if (auto* error = std::get_if<std::string>(&outcome)) return fail(*error);
  if (!may_launch) return fail("Quillmore isn't running");
  if (!launch()) return fail(kCannotLaunch);
  return {};
}

}  // namespace

Handler declare_open(CLI::App& root) {
  Handler h;
  h.app = root.add_subcommand("open", "Show the Quillmore window (launches the app if it isn't running)");
  h.run = [](const Globals&) { return run("open", true); };
  return h;
}

Handler declare_focus(CLI::App& root) {
  Handler h;
  h.app = root.add_subcommand("focus", "Focus the running Quillmore window");
  h.run = [](const Globals&) { return run("focus", false); };
  return h;
}

}  // namespace cli
