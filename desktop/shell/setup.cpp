#include "shell/setup.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands.h"
#include "paths.h"
#include "secrets/state.h"
#include "shell/lifecycle.h"
#include "shell/sockets.h"

namespace shell {
namespace {

// Starts a thread that ends with the process (nothing joins it); a thread that cannot be made
// stops the application.
template <class F>
void spawn_detached(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (...) {
    std::fprintf(stderr, "tamberly: failed to spawn thread\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
}

}  // namespace

void setup(app::Handle& handle) {
  const auto app_sock = paths::data_dir() / "app.sock";
  if (auto listener = ipc::bind(app_sock); !listener) {
    std::fprintf(stderr, "tamberly: app socket %s: %s\n", app_sock.c_str(), listener.error().c_str());
  } else {
    lifecycle::BOUND.store(true, std::memory_order_release);
    spawn_detached([fd = std::move(*listener)]() mutable { ipc::accept_loop(std::move(fd)); });
  }
  start_secrets_socket(handle.secrets);
  commands::migrate_link();
}

}  // namespace shell
