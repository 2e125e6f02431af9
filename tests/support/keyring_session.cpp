/*
 * Runs a private D-Bus session bus and a gnome-keyring-daemon on it, so that tests can use a real
 * Secret Service apart from the user's own keyring. Construction starts the bus, points
 * DBUS_SESSION_BUS_ADDRESS at it, connects, and then starts the daemon with its directories under
 * a test root. The public methods go through `Impl`, which owns both child processes and the
 * connection their D-Bus calls use. One password serves the daemon's start and the creating and
 * unlocking of collections, so no step waits for a prompt. Failures to start or to get a reply are
 * thrown as std::runtime_error.
 */
#include "tests/support/keyring_session.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>

#include "core/fsutil/fd.h"
#include "core/process/child.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

constexpr const char* secrets_name = "org.freedesktop.secrets";
constexpr const char* secrets_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";
// gnome-keyring's own interface for making and unlocking collections with a password given in
// the call instead of a prompt, which a test session has no way to answer.
constexpr const char* master_interface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// std::unique_ptr skips its deleter for a null pointer, so a failed call's null result never
// reaches g_variant_unref.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Runs a program under `setpriv --pdeathsig TERM`, so that it ends with this process even when
// the test crashes before the destructor runs.
process::Command guarded(std::vector<std::string> argv) {
  // setpriv executes the program in its own place, so the child's pid is the program's and signals
  // sent to it arrive there. "--" keeps setpriv from reading the program's options as its own. The
  // kernel ties the death signal to the thread that spawned the child, so that thread has to
  // outlive it.
  process::Command command("setpriv", {"--pdeathsig", "TERM", "--"});
  for (auto& word : argv) command.arg(std::move(word));
  command.out = process::Stdio::null();
  command.err = process::Stdio::null();
  command.in = process::Stdio::null();
  return command;
}

// Polls `ready` every 10 ms until it holds or `limit` has passed.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so a condition that came true during the final sleep still counts; with a limit
  // of zero this is the one check made.
  return ready();
}

}  // namespace

struct KeyringSession::Impl {
  std::filesystem::path root;
  // Empty when the variable was not set before, in which case the destructor unsets it instead of
  // restoring a value.
  std::optional<std::string> old_address;
  std::optional<process::Child> bus;
  std::optional<process::Child> daemon;
  GDBusConnection* connection = nullptr;  // our own connection, for the calls below

  // The daemon goes first, while its bus still runs, then our connection, and the bus last. This
  // also cleans up when the KeyringSession constructor throws, because `impl_` is already built by
  // then.
  ~Impl() {
    if (daemon) daemon->kill_and_reap();
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (bus) bus->kill_and_reap();
    if (old_address)
      setenv("DBUS_SESSION_BUS_ADDRESS", old_address->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Calls the keyring service and waits up to 10 seconds. A floating `args` is consumed by the
  // call, so callers don't release it; a reply whose type isn't `reply` counts as a failure and
  // throws.
  Variant call(const char* interface, const char* method, GVariant* args, const char* reply) {
    GError* raw = nullptr;
    Variant result(g_dbus_connection_call_sync(connection, secrets_name, secrets_path, interface,
                                               method, args, G_VARIANT_TYPE(reply),
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw));
    Error error(raw);
    if (!result)
      throw std::runtime_error(std::string("keyring call ") + method + " failed: " +
                               (error ? error->message : "no reply"));
    return result;
  }

  // Asks the bus itself, not the service, so it works while no daemon runs; a failed call reads as
  // "no service".
  bool has_service() {
    Variant owned(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", secrets_name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
    // GLib writes a gboolean for "b", which is the size of an int, so a C++ bool here would be
    // overrun.
    gboolean has = FALSE;
    if (owned) g_variant_get(owned.get(), "(b)", &has);
    return has;
  }

  std::string default_collection() {
    Variant path = call(service_interface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    const char* text = nullptr;
    // "&o" borrows the text from `path`; returning a std::string copies it before `path` is
    // released.
    g_variant_get(path.get(), "(&o)", &text);
    return text;
  }

  // The password as a Secret Service secret in a "plain" session of our connection.
  GVariant* master() {
    Variant opened = call(service_interface, "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    Variant output;
    const char* session = nullptr;
    GVariant* out = nullptr;
    // "v" hands over a new reference, which `output` releases, while `session` only borrows from
    // `opened` and is copied into the result below.
    g_variant_get(opened.get(), "(v&o)", &out, &session);
    output.reset(out);
    GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(),
                                                password.size(), 1);
    // The result is a floating reference: the "@" in the callers' format strings takes it over.
    return g_variant_new("(o@ay@ays)", session, params, value, "text/plain");
  }

  void start_daemon() {
    process::Command command =
        guarded({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
    // Replaces the null input that `guarded` set, since the password goes in through this pipe.
    command.in = process::Stdio::pipe();
    command.set_env("HOME", (root / "home").string())
        .set_env("XDG_DATA_HOME", (root / "data").string())
        .set_env("XDG_CONFIG_HOME", (root / "config").string())
        .set_env("XDG_CACHE_HOME", (root / "cache").string())
        .set_env("XDG_RUNTIME_DIR", (root / "run").string())
        .remove_env("DISPLAY")
        .remove_env("WAYLAND_DISPLAY")
        .remove_env("GNOME_KEYRING_CONTROL");
    auto child = process::Child::spawn(command);
    if (!child)
      throw std::runtime_error("cannot start gnome-keyring-daemon: " + child.error().message());
    {
      // The daemon reads the login password from its standard input up to end of file.
      fsutil::Fd in = child->take_stdin();
      (void)fsutil::write_all(in.get(), password);
    }
    // Stored before the wait below, so a daemon that never becomes ready is still killed by the
    // destructor.
    daemon = std::move(*child);
    // Owning the bus name is not enough: the "default" alias reads as "/" until a collection
    // stands behind it, and a call that fails this early only means "not yet".
    bool ready = wait_until([&] {
      if (!has_service()) return false;
      try {
        return default_collection() != "/";
      } catch (const std::runtime_error&) {
        return false;
      }
    });
    if (!ready) throw std::runtime_error("gnome-keyring-daemon did not come up");
  }
};

// Built on the first call and destroyed at normal process exit; if construction throws, the next
// call tries again.
KeyringSession& KeyringSession::shared() {
  static KeyringSession session;
  return session;
}

KeyringSession::KeyringSession() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.root = root_.path();
  for (const char* dir : {"home", "data", "config", "cache", "run"})
    std::filesystem::create_directories(s.root / dir);
  // The XDG rules ask for a runtime directory that only its owner can enter.
  std::filesystem::permissions(s.root / "run", std::filesystem::perms::owner_all);

  // A bus with no service files: nothing is started on demand, so a stopped daemon stays absent.
  std::filesystem::path socket = s.root / "bus";
  write_file(s.root / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" + socket.string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  auto bus = process::Child::spawn(guarded(
      {"dbus-daemon", "--config-file=" + (s.root / "bus.conf").string(), "--nofork", "--nopidfile"}));
  if (!bus) throw std::runtime_error("cannot start dbus-daemon: " + bus.error().message());
  s.bus = std::move(*bus);
  if (!wait_until([&] { return std::filesystem::exists(socket); }))
    throw std::runtime_error("dbus-daemon did not come up");

  std::string address = "unix:path=" + socket.string();
  // Copied before setenv, which may invalidate the pointer that getenv gave.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) s.old_address = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // The socket file appears when the daemon binds, a moment before it listens: a refused
  // connection is tried again until the bus answers.
  GError* raw = nullptr;
  Error error(nullptr);
  wait_until([&] {
    s.connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    // Keeps the latest failure for the message below and frees the one before; `raw` must be null
    // again before GLib is given it for another try.
    error.reset(raw);
    raw = nullptr;
    return s.connection != nullptr;
  });
  if (s.connection == nullptr)
    throw std::runtime_error(std::string("cannot connect to the test bus: ") + error->message);
  g_dbus_connection_set_exit_on_close(s.connection, FALSE);

  // The process-wide connection that libsecret uses must reach this bus, and must not end the
  // process when the bus goes away at exit.
  GDBusConnection* process_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  error.reset(raw);
  if (process_bus == nullptr)
    throw std::runtime_error(std::string("cannot connect to the test bus: ") + error->message);
  g_dbus_connection_set_exit_on_close(process_bus, FALSE);
  g_object_unref(process_bus);

  s.start_daemon();
}

// Defined here because destroying `impl_` needs the complete `Impl`.
KeyringSession::~KeyringSession() = default;

// Returns once the bus no longer lists the service, so a test that follows sees it absent. Does
// nothing when no daemon runs.
void KeyringSession::stop_daemon() {
  if (!impl_->daemon) return;
  impl_->daemon->kill(SIGTERM);
  (void)impl_->daemon->wait();
  // Cleared before the wait, so `start_daemon` can start a new one even if the wait throws.
  impl_->daemon.reset();
  if (!wait_until([&] { return !impl_->has_service(); }))
    throw std::runtime_error("gnome-keyring-daemon did not leave the bus");
}

// A second call while a daemon is held does nothing; a restart uses the same directories as
// before.
void KeyringSession::start_daemon() {
  if (!impl_->daemon) impl_->start_daemon();
}

std::string KeyringSession::create_collection(const std::string& label) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(label.c_str()));
  GVariant* master = impl_->master();
  // g_variant_new consumes both the builder and the floating `master`, so neither is released
  // here.
  Variant created = impl_->call(master_interface, "CreateWithMasterPassword",
                                g_variant_new("(a{sv}@(oayays))", &properties, master), "(o)");
  const char* path = nullptr;
  g_variant_get(created.get(), "(&o)", &path);
  return path;
}

std::string KeyringSession::default_collection() { return impl_->default_collection(); }

void KeyringSession::lock(const std::string& collection) {
  const char* objects[] = {collection.c_str()};
  // The reply, the locked objects and a prompt path, is checked for its type and then dropped.
  impl_->call(service_interface, "Lock",
              g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), "(aoo)");
}

void KeyringSession::unlock(const std::string& collection) {
  // The secret names a session opened just for this call, and carries the same password that
  // `create_collection` gives.
  GVariant* master = impl_->master();
  impl_->call(master_interface, "UnlockWithMasterPassword",
              g_variant_new("(o@(oayays))", collection.c_str(), master), "()");
}

}  // namespace testing_support
