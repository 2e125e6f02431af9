// A private D-Bus session bus with its own gnome-keyring-daemon, for tests that use the real
// Secret Service. One session bus holds only one keyring daemon, while ctest runs many test
// processes at once; so every test process that needs a keyring starts its own bus and daemon,
// keeps their files in a temporary folder and points DBUS_SESSION_BUS_ADDRESS at that bus.
// Programs the test starts afterwards (the built quillmore, for example) inherit it.
//
// GLib keeps the first session-bus connection of a process for its whole life: start the session
// before anything in the process talks to D-Bus, normally through `shared()` in a fixture's SetUp.
// Setup failures throw std::runtime_error, which fails the test that asked.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/tempdir.h"

namespace testing_support {

class KeyringSession {
 public:
  // The password of the default ("login") collection and of every collection made here.
  static constexpr std::string_view password = "quillmore-test-password";

  // The process's session, started on first use and stopped when the process exits.
  static KeyringSession& shared();

  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Stops the keyring daemon, leaving the bus up: the Secret Service is then absent. Returns once
  // the bus no longer knows the service.
  void stop_daemon();
  // Starts the daemon again, unlocking the keyrings it had; returns once it serves the default
  // collection.
  void start_daemon();

  // Creates a collection labelled `label` (the way VOSSALINE_KEYCHAIN names one), protected by
  // `password`, without any prompt. Returns its D-Bus object path.
  std::string create_collection(const std::string& label);
  // The object path of the default collection.
  std::string default_collection();
  void lock(const std::string& collection);
  void unlock(const std::string& collection);

  const std::filesystem::path& root() const { return root_.path(); }

 private:
  struct Impl;
  TempDir root_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
