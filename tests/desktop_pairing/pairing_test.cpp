// Pairing end to end through the application's commands, against a real sshd on 127.0.0.1: the
// offer's key logs in for real and runs the built `quillmore pair accept`, the page polls and
// decides through the dispatcher, and removal strips the device's line again.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/harness.h"
#include "devices.h"
#include "integration/ssh/loopback.h"
#include "jsonio.h"

namespace {

using namespace loopback;
using testing_support::TempDir;

// Success and an unhandled command both give "<no error>"; only a reply that holds a failure gives
// its text.
std::string err(const std::optional<app::Reply>& r) { return r && !*r ? r->error() : "<no error>"; }
// A failure becomes text in angle brackets, which can neither equal "null" nor parse as JSON, so a
// failed comparison prints the reason.
std::string ok(const std::optional<app::Reply>& r) { return r && *r ? **r : "<error: " + err(r) + ">"; }
// Cuts at the second space, so "ssh-ed25519 AAAA name" becomes "ssh-ed25519 AAAA". A line with
// fewer than two spaces is returned whole.
std::string key_only_of(const std::string& line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); }

class AppPairing : public ::testing::Test {
 protected:
  // Members are built in this order: the directory, the server inside it, the variables that point
  // at both, and the application last, so it starts with the whole environment set.
  TempDir dir;
  fs::path bin = dir / "bin";
  // Must be read before `path` below replaces PATH.
  std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  Sshd sshd{dir.path(), bin.string() + ":/usr/local/bin:/usr/bin:/bin"};
  ScopedEnv home{"HOME", sshd.home().string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv host_keys{"VOSSALINE_SSH_DIR", sshd.host_keys().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv path{"PATH", bin.string() + ":" + original_path};
  ScopedEnv user{"USER", user_name()};
  ScopedEnv real_ssh{"FAKE_SSH_REAL", "/usr/bin/ssh"};
  ScopedEnv real_config{"FAKE_SSH_REAL_CONFIG", sshd.client_config().string()};
  ScopedEnv ip_dir{"FAKE_IP_DIR", (dir / "ip").string()};
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (dir / "catalog.json").string()};
  ScopedEnv session{"TAMBERLY_SESSION", std::nullopt};
  ScopedEnv mulvo_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv ssh_log{"FAKE_SSH_LOG", std::nullopt};
  harness::App app;

  // This body runs after all members exist, so the commands used by the application are put in
  // place only now, before the test body calls any of them.
  AppPairing() {
    fs::create_directories(bin);
    for (std::string fake : {"ssh", "ip", "mulvo", "mulvo_fake.py"})
      fs::create_symlink(testing_support::tests_dir() / "fakes" / fake, bin / fake);
    // Comes first in PATH and always fails, so a tailscale installed on the computer cannot add
    // routes to the offer.
    write_file(bin / "tailscale", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "tailscale", fs::perms::owner_all);
    write_file(dir / "ip/route.json", R"([{"dst":"default","dev":"lo","flags":[]}])");
    write_file(dir / "ip/addr-lo.json",
               R"([{"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]}])");
    write_file(dir / "catalog.json", "[]");
  }
  std::string authorized_keys() { return read_file(sshd.home() / ".ssh/authorized_keys"); }
};

TEST_F(AppPairing, OfferLoginDecideAndRemove) {
  auto started = devices::command::pair_start_with(testing_support::quillmore_binary());
  ASSERT_TRUE(started) << started.error();
  auto reply = jsonio::parse(*started);
  ASSERT_TRUE(reply && reply->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply->items()) keys.push_back(k);
  // The expected order is not alphabetical, so this also checks that the reply keeps its keys in
  // the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"payload", "svg", "ttl", "routes", "iface"}));
  EXPECT_EQ((*reply)["ttl"], 120);
  EXPECT_EQ((*reply)["iface"], "lo");
  auto offer = jsonio::parse((*reply)["payload"].get<std::string>());
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["host"], "127.0.0.1");
  // The private key lives in the reply only.
  std::string key = (*offer)["key"].get<std::string>();
  for (const auto& e : fs::recursive_directory_iterator(dir / "data"))
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(e.path()).find(key), std::string::npos) << e.path();
    }
  write_file(dir / "onetime", key);
  // ssh ignores a private key file that other users can read.
  fs::permissions(dir / "onetime", fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(ok(app.call("pair_poll")), "null");
  std::string device_pub = keygen(dir / "device/id_ed25519");
  // Declared before the thread that writes it: if an assertion returns early, the `jthread`
  // destructor joins while this still exists.
  process::Captured accepted;
  // The login stays open until the request is decided, so it needs its own thread while this one
  // polls and decides.
  std::jthread device([&] {
    auto r = process::capture(sshd.login(dir / "onetime", {"anything"}),
                              {.timeout = std::chrono::seconds(120),
                               .out_cap = 1 << 20,
                               .err_cap = 1 << 20,
                               .input = R"({"pubkey":")" + device_pub + R"(","name":"Test phone"})" "\n"});
    if (r) accepted = *r;
  });
  std::optional<jsonio::Json> request;
  // Up to 1200 waits of 50 ms, about 60 s, which is well within the login's own limit of 120 s.
  for (int i = 0; i < 1200 && !request; ++i) {
    auto polled = ok(app.call("pair_poll"));
    // "null" means no request yet, but it is valid JSON and so has to be excluded by its text.
    if (auto parsed = jsonio::parse(polled); polled != "null" && parsed) {
      request = *parsed;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(request && request->is_object()) << sshd.log();
  // The page is not given the key itself; it names the request by its fingerprint when deciding.
  EXPECT_EQ((*request)["pubkey"], "");
  EXPECT_EQ((*request)["name"], "Test phone");
  std::string fp = (*request)["fp"].get<std::string>();
  EXPECT_EQ(ok(app.call("pair_decide", R"({"allow":true,"machines":["local"],"fp":")" + fp + R"("})")), "null");
  // Joining makes `accepted` readable here and ensures that the login has ended before the
  // authorized keys are checked.
  device.join();
  EXPECT_TRUE(accepted.status.success()) << accepted.err << "\n" << sshd.log();
  // Only type and key are compared, because the stored line carries a marker of its own,
  // "vossaline:" and the fingerprint, by which the removal is checked below.
  EXPECT_NE(authorized_keys().find(key_only_of(device_pub)), std::string::npos);

  auto grid = jsonio::parse(ok(app.call("devices_list")));
  ASSERT_TRUE(grid);
  EXPECT_EQ((*grid)["devices"][1]["fp"], fp);
  EXPECT_EQ((*grid)["devices"][1]["chips"]["local"], "authorized");

  EXPECT_EQ(ok(app.call("device_remove", R"({"fp":")" + fp + R"("})")), "null");
  EXPECT_EQ(authorized_keys().find("vossaline:" + fp), std::string::npos);
  EXPECT_EQ(ok(app.call("pair_cancel")), "null");
}

}  // namespace
