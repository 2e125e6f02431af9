// The devices grid, pairing and device commands through the dispatcher, over the real registry,
// the fake multiplexer catalogue and the fake ssh of the machine tests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "tests/core/machine/fixture.h"
#include "tests/desktop/harness.h"
#include "desktop/commands/devices.h"
#include "core/jsonio.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/devices.h"
#include "core/machine/devices_json.h"
#include "core/machine/identity.h"
#include "core/machine/pair.h"
#include "core/machine/pair_json.h"
#include "core/machine/profiles.h"
#include "desktop/commands/qr.h"

namespace {

using namespace machine_test;
using machine::Machine;
using machine::devices::Device;

using harness::err;
using harness::ok;
using harness::error_of;

// The fifth member is false here, where the machines called gone and other have true. The chip
// test relies on that to get a column marked offline and a pending chip on this computer's own
// row.
const Machine OFF{"m2", "Off", "off", "default", false, false};

// Member order matters: world comes first because the initialisers below take their paths from it,
// and app comes last so that it is built when the environment is already set. Destruction runs the
// other way, so app is gone before the variables are restored and the folders removed.
class DeviceCommands : public ::testing::Test {
 protected:
  World world;
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (world.root() / "catalog.json").string()};
  ScopedEnv commands{"FAKE_MULVO_COMMANDS", (world.root() / "commands.txt").string()};
  ScopedEnv homes{"FAKE_SSH_HOMES", (world.root() / "remote").string()};
  ScopedEnv config_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  harness::App app;

  // The fakes go in first, and the list of machines is forgotten before and after the empty
  // catalogue is written, so a test starts with no machine but this computer.
  DeviceCommands() {
    world.use_fake("ssh");
    world.use_fake("mulvo");
    machine::profiles::forget_list();
    set_catalogue({});
  }
  // A destructor's body runs before the members are destroyed, so the list is dropped while the
  // environment still names this test's catalogue. The next test then cannot inherit it.
  ~DeviceCommands() override { machine::profiles::forget_list(); }

  // Writes the catalogue the fake multiplexer serves. Forgetting the list comes after the write: a
  // list remembered from earlier would otherwise hide the new machines from the next command.
  void set_catalogue(const std::vector<Machine>& machines) {
    testing_support::write_file(world.root() / "catalog.json", jsonio::pretty(machine::to_json(machines)));
    machine::profiles::forget_list();
  }
  // Writes the registry file directly, without going through a command, so a test can begin in a
  // state such as a half-finished removal.
  void save(const std::vector<Device>& list) {
    testing_support::write_file(world.data() / "devices.json", jsonio::pretty(machine::devices::to_json(list)));
  }
  // Reads the registry through the program's own reader. A failed read is recorded as a test
  // failure and gives an empty list, so a caller that expects emptiness cannot pass by way of an
  // unreadable file.
  std::vector<Device> stored() {
    auto l = machine::devices::devices();
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    return l ? *l : std::vector<Device>{};
  }
  std::optional<app::Reply> call(const std::string& name, const std::string& args = "{}") {
    return app.call(name, args);
  }
};

// The value the commands themselves use for this computer, with the id "local". Registry entries
// built from it therefore match the grid's first column.
Machine local() { return commands::devices::here(); }

TEST_F(DeviceCommands, EmptyGridIsThisComputerAlone) {
  auto reply = jsonio::parse(ok(call("devices_list")));
  ASSERT_TRUE(reply && reply->is_object()) << ok(call("devices_list"));
  auto label = machine::local_label();
  // The label comes from the computer running the test, so it is quoted as a JSON string before it
  // is spliced into the expected text.
  auto quoted = jsonio::string_literal(label);
  // Comparing compact text fixes the order of the members as well as their values.
  EXPECT_EQ(jsonio::compact((*reply)["machines"]), R"([{"id":"local","label":)" + quoted + R"(,"online":true}])");
  // No own key: the row's fp is empty and the command still answers.
  EXPECT_EQ(jsonio::compact((*reply)["devices"]),
            R"([{"fp":"","name":)" + quoted + R"(,"this":true,"revoking":false,"chips":{"local":"self"}}])");
}

TEST_F(DeviceCommands, ChipsFollowTheDeviceLists) {
  set_catalogue({MINI, OFF});
  // With a key of its own in the home, this computer's row carries a fingerprint, unlike in the
  // empty grid.
  auto own = make_key(world.home() / ".ssh/id_ed25519");
  Machine gone{"gone", "Gone", "gone", "default", true, false};
  // The first list of a device holds the machines that accept its key, the second those still
  // pending, and the flag after them marks a removal in progress. The third device is known only
  // to a machine outside the catalogue.
  save({Device{"SHA256:a", "Approved here", "ssh-ed25519 AAAA", {local()}, {MINI}, false, false},
        Device{"SHA256:b", "Leaving", "ssh-ed25519 BBBB", {MINI}, {local()}, true, false},
        Device{"SHA256:c", "Stale", "ssh-ed25519 CCCC", {gone}, {}, false, false}});
  auto reply = jsonio::parse(ok(call("devices_list")));
  ASSERT_TRUE(reply && reply->is_object());
  const auto& cols = (*reply)["machines"];
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[1]["id"], "m1");
  EXPECT_EQ(cols[2]["id"], "m2");
  EXPECT_EQ(cols[2]["online"], false);
  const auto& rows = (*reply)["devices"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["fp"], fingerprint(own));
  EXPECT_EQ(rows[0]["chips"]["local"], "self");
  EXPECT_EQ(rows[0]["chips"]["m2"], "pending");  // disabled: offline without a refusal
  // Copies a row's chips into a sorted map, so the comparisons below do not depend on the order of
  // the columns.
  auto chips = [&](size_t i) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : rows[i]["chips"].items()) out[k] = v.get<std::string>();
    return out;
  };
  using Chips = std::map<std::string, std::string>;
  // local is in the device's first list and gives authorized, m1 is in its second and gives
  // pending, and m2 is in neither and gives none.
  EXPECT_EQ(chips(1), (Chips{{"local", "authorized"}, {"m1", "pending"}, {"m2", "none"}}));
  // While a removal is in progress, a machine left in either list shows failed: m1 comes from the
  // first list and local from the second. m2 has nothing left to remove and stays none.
  EXPECT_EQ(chips(2), (Chips{{"local", "failed"}, {"m1", "failed"}, {"m2", "none"}}));
  EXPECT_EQ(rows[2]["revoking"], true);
  EXPECT_EQ(chips(3), (Chips{{"local", "none"}, {"m1", "none"}, {"m2", "none"}}));  // no column for "gone"
  // Row keys in order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fp", "name", "this", "revoking", "chips"}));

  // A registry that does not parse must be an error. Shown as an empty grid, it would look as if
  // no device had access.
  testing_support::write_file(world.data() / "devices.json", "{broken");
  EXPECT_NE(err(call("devices_list")), "<no error>");
}

TEST_F(DeviceCommands, DeferReplacesBothLists) {
  set_catalogue({MINI});
  // This machine is missing from the catalogue, so the defer below also has to drop an entry the
  // grid has no column for.
  Machine other{"m3", "Other", "other", "default", true, false};
  save({Device{"SHA256:a", "Phone", "ssh-ed25519 AAAA", {local(), MINI, other}, {}, false, false},
        Device{"SHA256:r", "Leaving", "ssh-ed25519 RRRR", {MINI}, {}, true, false}});
  EXPECT_EQ(err(call("device_defer", R"({"fp":"SHA256:a","machine":"zz"})")), "no machine zz");
  EXPECT_EQ(err(call("device_defer", R"({"fp":"SHA256:x","machine":"m1"})")), "no device SHA256:x");
  // The file is compared byte for byte around the refused call: a refusal must not rewrite the
  // registry, even with equal content.
  auto before = testing_support::read_file(world.data() / "devices.json");
  EXPECT_EQ(err(call("device_defer", R"({"fp":"SHA256:r","machine":"m1"})")), "device removal is pending");
  EXPECT_EQ(testing_support::read_file(world.data() / "devices.json"), before);

  // The device starts with local, m1 and m3 in its first list and nothing pending. Afterwards the
  // first list is empty and m1 alone is pending, so the command replaces both lists instead of
  // moving one entry.
  EXPECT_EQ(ok(call("device_defer", R"({"fp":"SHA256:a","machine":"m1"})")), "null");
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].machines.empty());
  EXPECT_EQ(list[0].pending, std::vector<Machine>{MINI});
  EXPECT_EQ(list[0].pubkey, "ssh-ed25519 AAAA");

  // A missing argument and one of the wrong type have different wording, but both name the
  // argument and the command.
  EXPECT_EQ(err(call("device_defer", R"({"fp":"SHA256:a"})")),
            "invalid args `machine` for command `device_defer`: command device_defer missing required key machine");
  EXPECT_EQ(err(call("device_remove", R"({"fp":7})")),
            "invalid args `fp` for command `device_remove`: invalid type: integer `7`, expected a string");
}

TEST_F(DeviceCommands, AuthorizeAndRemoveOnThisComputer) {
  // The key is made outside the home's .ssh folder, so it stands for another device and not for
  // this computer.
  auto pub = key_only(make_key(world.root() / "device/id_ed25519"));
  auto fp = fingerprint(pub);
  save({Device{fp, "Phone", pub, {}, {}, false, false}});
  EXPECT_EQ(ok(call("device_authorize", R"({"fp":")" + fp + R"(","machine":"local"})")), "null");
  auto lines = testing_support::read_file(world.authorized_keys());
  EXPECT_NE(lines.find(pub), std::string::npos) << lines;
  // Authorizing has two effects, the line in authorized_keys and the entry in the registry. Both
  // are checked, since the removal below has to undo both.
  EXPECT_EQ(stored().at(0).machines.at(0).id, "local");
  EXPECT_EQ(ok(call("device_remove", R"({"fp":")" + fp + R"("})")), "null");
  EXPECT_EQ(testing_support::read_file(world.authorized_keys()).find(pub), std::string::npos);
  EXPECT_TRUE(stored().empty());
  // A second removal finds nothing and says so instead of succeeding quietly.
  EXPECT_EQ(err(call("device_remove", R"({"fp":")" + fp + R"("})")), "no device " + fp);
}

TEST_F(DeviceCommands, LockHeldElsewhereTimesOut) {
  save({Device{"SHA256:a", "Phone", "ssh-ed25519 AAAA", {}, {}, false, false}});
  // This must be the same file the registry locks, or the holder and the command would never meet.
  auto lock_file = world.data() / "devices.lock";
  // flock runs its command once it has the lock, so the appearance of this file proves that the
  // lock is held.
  auto ready = world.root() / "held";
  // A real flock holder in another process. It keeps the lock until the test closes its input,
  // which the test does only after the command has answered: the command's whole wait meets a
  // held lock, however long the steps before it took.
  FILE* holder = popen(("flock " + quote(lock_file.string()) + " sh -c 'touch " + quote(ready.string()) +
                        "; read _'")
                           .c_str(),
                       "w");
  ASSERT_NE(holder, nullptr);
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto refused = call("device_defer", R"({"fp":"SHA256:a","machine":"local"})");
  // Closing the pipe ends the holder's read, and pclose waits for the process to exit. The lock is
  // therefore free before the last call of this test.
  pclose(holder);
  auto error = err(refused);
  EXPECT_TRUE(error.starts_with("device registry lock: ")) << error;
  EXPECT_EQ(harness::code(refused), "busy");
  EXPECT_NE(error.find("would block"), std::string::npos) << error;
  // Once the holder is gone the same command goes through.
  EXPECT_EQ(ok(call("device_defer", R"({"fp":"SHA256:a","machine":"local"})")), "null");
}

// ---- pairing ----

TEST_F(DeviceCommands, PollAndDecideAnswerTheRequestSeen) {
  // With no request waiting, polling answers null, and cancelling with nothing to cancel is no
  // error.
  EXPECT_EQ(ok(call("pair_poll")), "null");
  EXPECT_EQ(ok(call("pair_cancel")), "null");
  fs::create_directories(machine::pair::dir());
  // A request file that cannot be read is an error naming it.
  testing_support::write_file(machine::pair::dir() / "request.json", "{not json");
  auto error = err(call("pair_poll"));
  EXPECT_TRUE(error.starts_with((machine::pair::dir() / "request.json").string() + ": bad json: ")) << error;
  machine::pair::Request request{"ssh-ed25519 AAAAsecret", "Phone", "SHA256:seen"};
  testing_support::write_file(machine::pair::dir() / "request.json",
                              jsonio::compact(machine::pair::to_json(request)));
  // The page gets the name and fingerprint to show, while the public key is blanked.
  EXPECT_EQ(ok(call("pair_poll")), R"({"pubkey":"","name":"Phone","fp":"SHA256:seen"})");

  set_catalogue({MINI});
  // An unknown id is dropped and a repeated one counts once, so three arguments leave one machine.
  // No fingerprint is passed, so the decision takes the one from the request on disk.
  EXPECT_EQ(ok(call("pair_decide", R"({"allow":true,"machines":["nope","local","local"]})")), "null");
  // A read error and an absent decision both become an empty optional here, and the assertion
  // below stops the test on either.
  auto decision = machine::pair::read_decision(machine::pair::dir() / "decision.json").value_or(std::nullopt);
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->allow);
  ASSERT_EQ(decision->machines.size(), 1u);
  EXPECT_EQ(decision->machines[0].id, "local");
  EXPECT_EQ(decision->fp, "SHA256:seen");
  // The page's fingerprint wins over a request that replaced the one it showed.
  EXPECT_EQ(ok(call("pair_decide", R"({"allow":true,"machines":["m1","local"],"fp":"SHA256:shown"})")), "null");
  decision = machine::pair::read_decision(machine::pair::dir() / "decision.json").value_or(std::nullopt);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->fp, "SHA256:shown");
  ASSERT_EQ(decision->machines.size(), 2u);
  EXPECT_EQ(decision->machines[0].id, "local");  // in list order, not argument order
  // The decision carries the whole machine from the catalogue, not just the id the page sent.
  EXPECT_EQ(decision->machines[1], MINI);

  EXPECT_EQ(err(call("pair_decide", R"({"machines":[]})")),
            "invalid args `allow` for command `pair_decide`: command pair_decide missing required key allow");
  EXPECT_EQ(ok(call("pair_cancel")), "null");
  // Cancelling removes the whole pairing folder, so neither the request nor the decision is left
  // for a later pairing to find.
  EXPECT_FALSE(fs::exists(machine::pair::dir()));
  EXPECT_EQ(ok(call("open_network_settings")), "null");
}

TEST_F(DeviceCommands, StartWithoutBundledProgram) {
  // The test program has no command-line program beside it.
  auto reply = call("pair_start");
  EXPECT_EQ(err(reply),
            "No device can be paired: this build of Quillmore has no quillmore program beside it. Install Quillmore "
            "from its package, then try again.");
  EXPECT_EQ(harness::code(reply), "not_installed");
}

// ---- the QR code ----

// Reads a drawn code back with a real decoder. Decoders want a light margin, which the drawing
// leaves to the page: the test widens the view by four modules and fills it white.
std::string decode(std::string svg, const fs::path& dir) {
  // Seven is the length of the searched text, so the number begins right there, and stoi stops at
  // the closing quote.
  auto at = svg.find(R"(width=")") + 7;
  int side = std::stoi(svg.substr(at));
  std::string old_box = R"(width=")" + std::to_string(side) + R"(" height=")" + std::to_string(side) +
                        R"(" viewBox="0 0 )" + std::to_string(side) + " " + std::to_string(side) + R"(")";
  // A module is 8 units wide, so four modules are 32 units on either side and 64 in total. A
  // drawing of 168 becomes 232 wide with its origin at -32, which leaves the code itself where it
  // was.
  int wide = side + 64;
  std::string new_box = R"(width=")" + std::to_string(wide) + R"(" height=")" + std::to_string(wide) +
                        R"(" viewBox="-32 -32 )" + std::to_string(wide) + " " + std::to_string(wide) + R"(")";
  auto pos = svg.find(old_box);
  EXPECT_NE(pos, std::string::npos) << svg.substr(0, 200);
  // The expectation above does not stop the function, and replace would throw on a position that
  // was not found.
  if (pos == std::string::npos) return "";
  svg.replace(pos, old_box.size(), new_box);
  testing_support::write_file(dir / "code.svg", svg);
  sh("rsvg-convert -b white -o " + quote((dir / "code.png").string()) + " " + quote((dir / "code.svg").string()));
  // Trailing newlines are cut before the last line is taken. If no newline remains, rfind gives
  // npos, which wraps to 0 when one is added, and the whole text is returned.
  std::string out = sh("(zbarimg --quiet --raw " + quote((dir / "code.png").string()) + ") 2>/dev/null");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Without a system bus the decoder prints two notes of its own first; the code is the last line.
  return out.substr(out.rfind('\n') + 1);
}

TEST(PairingCode, DrawnAndReadBack) {
  auto small = commands::qr::svg("hello");
  ASSERT_TRUE(small);
  // The smallest QR code has 21 modules a side, and 21 times 8 is 168.
  EXPECT_NE(small->find(R"(width="168" height="168")"), std::string::npos) << *small;
  EXPECT_NE(small->find(R"(fill="#F2EADF")"), std::string::npos);
  EXPECT_NE(small->find(R"(fill="#14161D")"), std::string::npos);
  EXPECT_NE(small->find("M0 0h8v8h-8z"), std::string::npos);  // no quiet zone: a finder corner at 0,0
  TempDir dir;
  // More than 400 characters need a much larger code than "hello", so the read-back covers both
  // sizes.
  std::string offer = R"({"v":1,"host":"192.168.1.20","user":"tester","port":22,"routes":[],"key":")" +
                      std::string(400, 'k') + R"("})";
  for (const std::string& data : {std::string("hello"), offer}) {
    auto svg = commands::qr::svg(data);
    ASSERT_TRUE(svg);
    EXPECT_EQ(decode(*svg, dir.path()), data);
  }
  auto too_long = commands::qr::svg(std::string(8000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "data too long for a QR code");
  EXPECT_EQ(too_long.error().code, "invalid_input");
  // Data no code can hold is the caller's to change, whichever check refuses it.
  struct Refused {
    // The text with the NUL is built with an explicit length of 3, because a plain C string would
    // end at the NUL and test "a" instead.
    std::string data, error;
  } refused[] = {
      {"", "QR encoding failed: Invalid argument"},
      {std::string("a\0b", 3), "QR data holds a NUL byte"},
  };
  for (const auto& r : refused) {
    auto svg = commands::qr::svg(r.data);
    ASSERT_FALSE(svg) << r.error;
    EXPECT_EQ(svg.error(), r.error);
    EXPECT_EQ(svg.error().code, "invalid_input") << r.error;
  }
}

// ---- the device-sync loop ----

TEST_F(DeviceCommands, SyncLoopFinishesRemovalsAndStopsOnItsFlag) {
  auto pub = key_only(make_key(world.root() / "device/id_ed25519"));
  auto fp = fingerprint(pub);
  // The removal is already marked and no machine is left in either list, so a pass can finish it
  // without reaching another computer.
  save({Device{fp, "Phone", pub, {}, {}, true, false}});
  std::mutex mutex;
  std::vector<std::string> lines;
  // The loop calls this on its own thread, so the lines are guarded by the mutex.
  auto log = [&](std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  };
  {
    // At the end of this block the jthread asks the loop to stop and joins it. A loop that ignored
    // its stop token would hang the test here. The log's mutex and lines are declared outside, so
    // they outlive the thread.
    std::jthread loop(
        [&](std::stop_token stop) { commands::devices::sync_loop(stop, std::chrono::milliseconds(20), log); });
    // Waits up to 500 times 20 milliseconds, about ten seconds, and leaves as soon as the registry
    // is empty.
    for (int i = 0; i < 500 && !stored().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(stored().empty());
    // An unreadable registry is reported on every pass, with its control characters escaped.
    testing_support::write_file(world.data() / "devices.json", "{\"a\x01\x1b[31m");
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is released before the sleep below. Held through it, it would keep the loop
        // from adding the line this waits for.
        std::lock_guard lock(mutex);
        if (!lines.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(lines.empty());
  // The lines of both halves are checked, so the pass that finished the removal must not have
  // logged anything else.
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("quillmore: could not read pending removals: ")) << line;
    EXPECT_EQ(line.find_first_of("\x01\x1b"), std::string::npos) << line;
  }
}

}  // namespace
