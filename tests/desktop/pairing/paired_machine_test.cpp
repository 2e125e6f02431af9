// The application's commands against a paired machine: a real sshd on 127.0.0.1 whose logins run
// the built `quillmore` with their own home and data folder and a fake `agy`. The fleet quota view
// merges that machine's reply and falls back to its kept reply once the server is gone; admitting
// a device installs its line in that machine's authorized_keys.
#include <gtest/gtest.h>

#include "tests/desktop/harness.h"
#include "tests/integration/ssh/paired.h"
#include "core/jsonio.h"
#include "core/machine/authkeys.h"
#include "core/machine/devices.h"
#include "core/machine/devices_json.h"
#include "core/machine/profiles.h"

namespace {

using namespace loopback;

using harness::err;
using harness::ok;

class AppWithPairedMachine : public PairedMachine {
 protected:
  harness::App app;

  AppWithPairedMachine() {
    write_file(dir / "catalog.json",
               R"([{"id":"m1","label":"Loop","target":"loop","session":"default","enabled":true,"selected":false}])");
    machine::profiles::forget_list();
  }
  ~AppWithPairedMachine() override { machine::profiles::forget_list(); }

  jsonio::Json fleet() {
    auto reply = ok(app.call("quota_fleet", R"({"refresh":false})"));
    auto view = jsonio::parse(reply);
    EXPECT_TRUE(view && view->is_object()) << reply;
    return view ? *view : jsonio::Json();
  }
};

TEST_F(AppWithPairedMachine, FleetQuotaMergesTheMachineThenFallsBackToItsKeptReply) {
  auto view = fleet();
  ASSERT_EQ(view["machines"].size(), 2u) << view.dump();
  EXPECT_TRUE(view["machines"][0]["local"].get<bool>());
  const auto& loop = view["machines"][1];
  EXPECT_EQ(loop["profile"], "m1");
  EXPECT_EQ(loop["status"], "ok") << view.dump();
  const std::string remote_id = loop["id"].get<std::string>();
  EXPECT_NE(remote_id, view["machines"][0]["id"]);
  ASSERT_EQ(view["accounts"].size(), 1u) << view.dump();
  EXPECT_EQ(view["accounts"][0]["name"], "Remote@Example.com");
  EXPECT_EQ(view["accounts"][0]["source"], remote_id);
  EXPECT_EQ(view["accounts"][0]["machines"][0]["pct_left"], 50.0);
  EXPECT_TRUE(fs::exists(dir / "data/fleet/m1.json"));

  sshd.reset();
  auto offline = fleet();
  ASSERT_EQ(offline["machines"].size(), 2u);
  EXPECT_EQ(offline["machines"][1]["status"], "offline");
  EXPECT_EQ(offline["machines"][1]["id"], remote_id);
  ASSERT_EQ(offline["accounts"].size(), 1u);
  EXPECT_EQ(offline["accounts"][0]["name"], "Remote@Example.com");
  EXPECT_TRUE(offline["total"]["incomplete"].get<bool>());
}

TEST_F(AppWithPairedMachine, AuthorizeInstallsTheDeviceLineThere) {
  std::string pub = keygen(dir / "device/id_ed25519");
  std::string key = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  auto fp = machine::authkeys::fingerprint(key);
  ASSERT_TRUE(fp);
  fs::create_directories(dir / "data");
  write_file(dir / "data/devices.json",
             jsonio::pretty(machine::devices::to_json(
                 std::vector<machine::devices::Device>{{*fp, "Phone", key, {}, {}, false, false}})));
  const fs::path remote_keys = sshd->home() / ".ssh/authorized_keys";
  ASSERT_EQ(read_file(remote_keys).find(key), std::string::npos);

  EXPECT_EQ(ok(app.call("device_authorize", R"({"fp":")" + *fp + R"(","machine":"m1"})")), "null");
  std::string lines = read_file(remote_keys);
  EXPECT_NE(lines.find(key), std::string::npos) << lines << sshd->log();
  EXPECT_NE(lines.find("vossaline:" + *fp), std::string::npos) << lines;
  auto grid = jsonio::parse(ok(app.call("devices_list")));
  ASSERT_TRUE(grid);
  EXPECT_EQ((*grid)["devices"][1]["chips"]["m1"], "authorized") << grid->dump();

  EXPECT_EQ(err(app.call("device_authorize", R"({"fp":")" + *fp + R"(","machine":"m9"})")), "no machine m9");
}

// A file read on the machine fails with the kind it has here: a missing one is not_found, as on
// this computer, and only what exists but cannot be read is the reading script's failure.
TEST_F(AppWithPairedMachine, FileReadsThereFailWithTheirKind) {
  write_file(sshd->home() / "notes.txt", "one\n");
  fs::create_directories(sshd->home() / "folder");
  struct Case {
    std::string command, path, code, error;
  } cases[] = {
      {"file_text", "~/missing.txt", "not_found", "No such file or directory"},
      {"image_read", "~/gone/deeper.png", "not_found", "No such file or directory"},
      {"file_text", "~/notes.txt/below", "not_found", "No such file or directory"},
      {"file_text", "~/folder", "tool_failed", "Not a readable file"},
  };
  for (const auto& c : cases) {
    auto reply = app.call(c.command, R"({"machine":"m1","path":")" + c.path + R"("})");
    EXPECT_EQ(harness::code(reply), c.code) << c.command << " " << c.path << ": " << err(reply);
    EXPECT_EQ(err(reply), c.error) << c.command << " " << c.path;
  }
  EXPECT_EQ(ok(app.call("file_text", R"({"machine":"m1","path":"~/notes.txt"})")), R"("one\n")");
}

}  // namespace
