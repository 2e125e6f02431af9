#include "desktop/shell/program.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/control/app_socket.h"
#include "desktop/host/app.h"
#include "desktop/commands/assistant_streams.h"
#include "desktop/host/context.h"
#include "core/paths.h"
#include "desktop/live/mulvo.h"
#include "core/platform/process_guard.h"
#include "desktop/host/pool.h"
#include "desktop/host/prefetch.h"
#include "core/secrets/registry.h"
#include "core/secrets/state.h"
#include "desktop/shell/gtk.h"
#include "desktop/shell/lifecycle.h"
#include "desktop/shell/renderer.h"
#include "desktop/shell/setup.h"
#include "desktop/terminal/terms.h"

namespace {

constexpr const char* kUsage =
    "Usage: tamberly [--test FILE [--window LABEL]]\n"
    "\n"
    "Quillmore's desktop application. Launched while it runs on the same data folder, it shows\n"
    "the running one's main window instead.\n"
    "\n"
    "  --test FILE     once the window's page has loaded, run FILE there as the body of an async\n"
    "                  function, print its value as one JSON line and exit\n"
    "  --window LABEL  the window of --test (default main)\n"
    "  -V, --version   print the version and exit\n"
    "  -h, --help      print this help and exit\n";

struct ContextJob {
  AssetTable table;
  std::optional<ApplicationContext> context;
  bool failed = false;
  std::string error;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.emplace(build_context(std::move(job->table)));
  } catch (const std::exception& e) {
    job->failed = true;
    job->error = e.what();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
ApplicationContext make_context() {
  ContextJob job{assets::embedded(), std::nullopt, false, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "tamberly: unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "tamberly: building the application context failed during creation%s%s\n",
                 job.error.empty() ? "" : ": ", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

namespace shell {

int run_program(int argc, char** argv, const Overrides& overrides) {
  // Before any thread runs: the choice is an environment variable that WebKit reads.
  renderer::choose();
  (void)platform::process_guard::forbid_inspection();  // no core file or debugger sees a secret value
  // A peer that goes away (a provider's stream, a git or editor child's pipe) is an error of the
  // write that met it, never the end of the application. Children start with the default again.
  std::signal(SIGPIPE, SIG_IGN);
  shell::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      const PackageInfo package;
      std::printf("%s %s\n", package.crate_name.c_str(), package.version().c_str());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--test" && i + 1 < argc) {
      options.test_file = argv[++i];
    } else if (arg == "--window" && i + 1 < argc) {
      options.test_window = argv[++i];
    } else {
      options.argv.push_back(arg);
    }
  }
  options.argv.insert(options.argv.begin(), argv[0]);
  if (overrides.test_deadline_seconds) options.test_deadline_seconds = *overrides.test_deadline_seconds;

  // A second plain launch shows the running instance's main window and ends: the main window is
  // never destroyed, so this is how a user gets it back after closing it. When the running
  // instance cannot show it, this one starts all the same. A test run is a program of its own.
  if (!options.test_file) {
    const auto app_sock = paths::data_dir() / "app.sock";
    const auto running = control::app_socket::send(app_sock, "open");
    if (const auto* reply = std::get_if<control::app_socket::Response>(&running)) {
      if (reply->ok) return 0;
      std::fprintf(stderr, "tamberly: app socket %s: %s\n", app_sock.c_str(),
                   reply->error.value_or("refused").c_str());
    }
  }

  terminal::Terms terms;
  secrets::State secrets_state(secrets::registry::load(), overrides.clock);
  commands::assistant::Streams streams;
  live::Mulvo mulvo(live::Endpoint::make(machine::Transport::local(), terminal::session(), std::nullopt));
  pool::Pool pool;

  ApplicationContext context = make_context();
  shell::Gtk gtk(context, std::move(options));
  app::Handle handle{gtk, gtk, pool, terms, secrets_state, mulvo, streams};
  gtk.attach(handle);
  // The first screen's slowest answers are built while GTK and the web views start.
  prefetch::start(handle, prefetch::first_screen());

  shell::Hooks hooks;
  hooks.setup = [&] { shell::setup(handle, overrides.execute); };
  hooks.main_page_load = [&] { lifecycle::on_main_page_load(handle); };
  hooks.exit = [&] { lifecycle::on_exit(handle); };
  hooks.live_terminals = [&] { return terms.size(); };
  const int code = gtk.run(hooks);
  std::fflush(stdout);
  std::fflush(stderr);
  // The WebKit and GTK singletons are not torn down: the process ends here.
  std::_Exit(code);
}

}  // namespace shell
