// Pairing end to end through the application's commands, against a real sshd on 127.0.0.1: the
// offer's key logs in for real and runs the built `quillmore pair accept`, the page polls and
// decides through the dispatcher, and removal strips the device's line again.
#include <gtest/gtest.h>

#include <thread>

#include "tests/desktop/harness.h"
#include "desktop/commands/devices.h"
#include "tests/integration/ssh/loopback.h"
#include "core/jsonio.h"

namespace {

using namespace loopback;

using harness::err;
using harness::ok;

// The bases are constructed before `app`, so the sshd and the folders of SelfPair are in place
// when the application is built, and `app` is destroyed before they go.
class AppPairing : public ::testing::Test, protected SelfPair {
 protected:
  harness::App app;

  AppPairing() {
    // An empty catalog leaves this computer, named "local", as the one place a device can be
    // admitted to.
    write_file(dir / "catalog.json", "[]");
  }
};

TEST_F(AppPairing, OfferLoginDecideAndRemove) {
  // Called directly instead of through app.call so that the test can pass the built binary, which
  // is the program the offer's key has to run at login.
  auto started = commands::devices::command::pair_start_with(testing_support::quillmore_binary());
  ASSERT_TRUE(started) << started.error();
  auto reply = jsonio::parse(*started);
  ASSERT_TRUE(reply && reply->is_object());
  std::vector<std::string> keys;
  // Comparing vectors pins the order as well as the names. The expected order is not alphabetical,
  // so the check also relies on the parsed object keeping the order of the reply.
  for (const auto& [k, v] : reply->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"payload", "svg", "ttl", "routes", "iface"}));
  EXPECT_EQ((*reply)["ttl"], 120);
  EXPECT_EQ((*reply)["iface"], "lo");
  // The payload is a string that itself holds JSON, hence the second parse.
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
  // The ssh client refuses a private key file that others can read, so the mode is narrowed before
  // the login.
  fs::permissions(dir / "onetime", fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(ok(app.call("pair_poll")), "null");
  std::string device_pub = keygen(dir / "device/id_ed25519");
  process::Output accepted;
  // The login does not return until the request is decided, so it needs its own thread while this
  // one polls and decides. `accepted` is written there and may be read only after the join; if an
  // assertion returns early, the jthread's destructor joins.
  std::jthread device([&] {
    auto r = process::run(sshd.login(dir / "onetime", {"anything"}),
                              {.timeout = std::chrono::seconds(120),
                               .out_cap = 1 << 20,
                               .err_cap = 1 << 20,
                               .input = R"({"pubkey":")" + device_pub + R"(","name":"Test phone"})" "\n"});
    if (r) accepted = *r;
  });
  std::optional<jsonio::Json> request;
  // 1200 tries with 50 ms between them give the device about 60 seconds to show up, well within
  // the login's own limit of 120.
  for (int i = 0; i < 1200 && !request; ++i) {
    auto polled = ok(app.call("pair_poll"));
    // "null" is valid JSON and parses, so the text must be compared too, or the first empty poll
    // would pass for a request.
    if (auto parsed = jsonio::parse(polled); polled != "null" && parsed) {
      request = *parsed;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(request && request->is_object()) << sshd.log();
  // The device did send its key, but the page gets this field blank and decides by the
  // fingerprint.
  EXPECT_EQ((*request)["pubkey"], "");
  EXPECT_EQ((*request)["name"], "Test phone");
  std::string fp = (*request)["fp"].get<std::string>();
  EXPECT_EQ(ok(app.call("pair_decide", R"({"allow":true,"machines":["local"],"fp":")" + fp + R"("})")), "null");
  // Joining first makes the output complete and ends the other thread's access to `accepted`.
  device.join();
  EXPECT_TRUE(accepted.status.success()) << accepted.err << "\n" << sshd.log();
  EXPECT_NE(authorized_keys().find(key_only(device_pub)), std::string::npos);

  auto grid = jsonio::parse(ok(app.call("devices_list")));
  ASSERT_TRUE(grid);
  EXPECT_EQ((*grid)["devices"][1]["fp"], fp);
  EXPECT_EQ((*grid)["devices"][1]["chips"]["local"], "authorized");

  EXPECT_EQ(ok(app.call("device_remove", R"({"fp":")" + fp + R"("})")), "null");
  // The installed line is tagged with the fingerprint, so a search for the tag shows whether
  // removal took it out.
  EXPECT_EQ(authorized_keys().find("vossaline:" + fp), std::string::npos);
  EXPECT_EQ(ok(app.call("pair_cancel")), "null");
}

// A `quillmore pair` run offered after the app did: that pairing is the run's. The pairing screen
// no longer has one to show, and closing it takes nothing of the run's pairing away.
TEST_F(AppPairing, APairingThatAQuillmoreRunOfferedSinceIsLeftToThatRun) {
  // The application's own offer comes first, so that the run started below supersedes it.
  ASSERT_TRUE(commands::devices::command::pair_start_with(testing_support::quillmore_binary()));
  process::Command pair(testing_support::quillmore_binary().string(),
                        {"pair", "--machines", "local", "--yes", "--json"});
  pair.out = process::Stdio::pipe();
  // Discarded rather than piped: nobody reads it, and a full pipe would block the run.
  pair.err = process::Stdio::null();
  auto run = process::Child::spawn(pair);
  ASSERT_TRUE(run);
  fsutil::Fd run_out = run->take_stdout();
  std::string line;
  // Reads one byte at a time and stops at the newline, because the run stays alive after printing
  // its offer and waiting for end of file would hang. If the run dies early, the loop ends and the
  // parse below fails, showing what was read.
  for (char c; ::read(run_out.get(), &c, 1) == 1 && c != '\n';) line += c;
  auto offer = jsonio::parse(line);
  ASSERT_TRUE(offer && offer->is_object()) << line;

  EXPECT_EQ(ok(app.call("pair_poll")), "null");
  EXPECT_EQ(ok(app.call("pair_cancel")), "null");
  // The run's login line must survive the cancel, or the login below could not get in.
  EXPECT_NE(authorized_keys().find("vossaline-pair"), std::string::npos);

  write_file(dir / "onetime", (*offer)["key"].get<std::string>());
  fs::permissions(dir / "onetime", fs::perms::owner_read | fs::perms::owner_write);
  std::string device_pub = keygen(dir / "device/id_ed25519");
  // No second thread is needed here: the run was started with --yes and settles the request
  // itself.
  auto accepted = process::run(sshd.login(dir / "onetime", {"anything"}), {.timeout = std::chrono::seconds(120),
                                                                           .out_cap = 1 << 20,
                                                                           .err_cap = 1 << 20,
                                                                           .input = R"({"pubkey":")" + device_pub +
                                                                                    R"(","name":"Phone"})"
                                                                                    "\n"});
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->status.success()) << accepted->err;
  auto status = run->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
