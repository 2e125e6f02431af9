/*
 * Exercises the device registry: records kept in devices.json, the authorized_keys lines they
 * stand for on several machines, and the removal of both. A change to a machine has phases: the
 * record is written, the line is installed or stripped over ssh, and the registry is read again
 * before the result is recorded. The fake ssh serves each target from its own folder under the
 * test root, so remote files can be read directly. To play a second process, some tests wrap that
 * ssh in a script that swaps devices.json in the middle of an install.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/machine/fixture.h"
#include "core/fsutil/lock.h"
#include "core/jsonio.h"
#include "core/machine/authkeys.h"
#include "core/machine/devices.h"
#include "core/machine/devices_json.h"

namespace {

using namespace machine_test;
namespace devices = machine::devices;
using devices::Device;
using machine::Machine;

// Authorizing this machine changes world.authorized_keys() directly, while MINI and STUDIO go
// through the fake ssh.
const Machine THIS_MAC{"local", "This Mac", "", "quillmore", true, false};

// Members are built in the order they are declared, and the key, fingerprint and environment all
// need world, so it has to stay first. The constructor puts the fake ssh in place before a test
// body runs.
class Registry : public ::testing::Test {
 protected:
  World world;
  std::string pub = key_only(make_key(world.root() / "device/id_ed25519"));
  std::string fp = fingerprint(pub);
  ScopedEnv homes{"FAKE_SSH_HOMES", (world.root() / "remote").string()};

  Registry() { world.use_fake("ssh"); }

  // Confirmed machines are the parameter; the pending list is empty and both flags, revoking and
  // adopted_local, are off.
  Device phone(std::vector<Machine> machines = {}) { return Device{fp, "Phone", pub, std::move(machines), {}, false, false}; }
  // Reads the registry and returns an empty list after noting a failure. It uses EXPECT because
  // the ASSERT macros return without a value and so do not compile here.
  std::vector<Device> list() {
    auto l = devices::devices();
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<Device>{};
  }
  // Matches the folder given in FAKE_SSH_HOMES: the file for target "mini" is
  // remote/mini/.ssh/authorized_keys.
  fs::path remote_keys(const std::string& target) { return world.root() / "remote" / target / ".ssh/authorized_keys"; }
  std::string local_keys() { return testing_support::read_file(world.authorized_keys()); }
};

TEST_F(Registry, MissingFileIsEmptyAndTheFirstSaveCreatesIt) {
  EXPECT_TRUE(list().empty());
  ASSERT_TRUE(devices::save_device(phone()));
  std::string text = testing_support::read_file(world.data() / "devices.json");
  // The file ends right at the bracket, with no newline after it.
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(text, jsonio::pretty(devices::to_json(std::vector{phone()})));
  struct stat st {};
  stat((world.data() / "devices.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(list(), std::vector{phone()});
}

TEST_F(Registry, ReadsFollowTheFileAndReportBadOnes) {
  ASSERT_TRUE(devices::save_device(phone()));
  EXPECT_EQ(list().size(), 1u);
  // Changed behind the registry's back; the next read must show it instead of the record saved
  // above.
  testing_support::write_file(world.data() / "devices.json", "[]");
  EXPECT_TRUE(list().empty());
  testing_support::write_file(world.data() / "devices.json", R"([{"fp":"x","name":"y"}])");
  auto bad = devices::devices();
  ASSERT_FALSE(bad);
  // The error names the file it is about.
  EXPECT_EQ(bad.error().message(), (world.data() / "devices.json").string() + ": bad json: missing field `machines`");
  fs::remove(world.data() / "devices.json");
  EXPECT_TRUE(list().empty());
}

TEST_F(Registry, MergeRule) {
  Device stored = phone({MINI});
  stored.pending = {STUDIO};
  ASSERT_TRUE(devices::save_device(stored));
  Machine third{"m3", "Third", "third", "default", true, false};
  // Has no key, confirms STUDIO, and lists as pending MINI, which the stored record already has
  // confirmed.
  Device given{fp, "Renamed", "", {STUDIO}, {MINI, third}, false, true};
  ASSERT_TRUE(devices::save_device(given));
  Device merged = list().front();
  EXPECT_EQ(merged.name, "Renamed");
  // An empty key in the new record does not erase the stored one.
  EXPECT_EQ(merged.pubkey, pub);
  // Stored machines come first, then new ones: {MINI} and {STUDIO} give {MINI, STUDIO}.
  EXPECT_EQ(merged.machines, (std::vector{MINI, STUDIO}));
  // A confirmed machine cannot be pending too, so STUDIO and MINI drop out and third is left.
  EXPECT_EQ(merged.pending, (std::vector{third}));
  EXPECT_TRUE(merged.adopted_local);
  Device other{"SHA256:other", "Other", "", {}, {}, false, false};
  // A fingerprint not yet in the file is added at the end.
  ASSERT_TRUE(devices::save_device(other));
  EXPECT_EQ(list().back(), other);
}

TEST_F(Registry, RecordsBeingRemovedTakeNoChange) {
  Device stored = phone({MINI});
  stored.revoking = true;
  // save_devices writes the list as given, while save_device merges and checks, so the first can
  // set up a record that the second refuses to touch.
  ASSERT_TRUE(devices::save_devices({stored}));
  std::string before = testing_support::read_file(world.data() / "devices.json");
  auto refused = devices::save_device(phone({STUDIO}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "device removal is pending");
  EXPECT_EQ(testing_support::read_file(world.data() / "devices.json"), before);
  auto authorize = devices::authorize(fp, STUDIO);
  ASSERT_FALSE(authorize);
  EXPECT_EQ(authorize.error().message(), "device removal is pending");
}

TEST_F(Registry, LockHeldElsewhereFailsAfterItsWait) {
  fs::create_directories(world.data());
  // Held through a separate open of the file, which conflicts with the registry's own lock even
  // inside one process.
  auto other = fsutil::FileLock::lock(world.data() / "devices.lock");
  ASSERT_TRUE(other);
  auto failed = devices::save_device(phone());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "device registry lock: lock acquisition failed because the operation would block");
  EXPECT_FALSE(fs::exists(world.data() / "devices.json"));
}

TEST_F(Registry, AuthorizeInstallsTheLineAndConfirmsTheMachine) {
  ASSERT_TRUE(devices::save_device(phone()));
  ASSERT_TRUE(devices::authorize(fp, THIS_MAC));
  ASSERT_TRUE(devices::authorize(fp, MINI));
  // No subnet has been saved, so the expected line carries the default from list.
  std::string line = machine::authkeys::device_line(pub, fp, "Phone", std::nullopt);
  EXPECT_EQ(local_keys(), line + "\n");
  EXPECT_EQ(testing_support::read_file(remote_keys("mini")), line + "\n");
  Device d = list().front();
  EXPECT_EQ(d.machines, (std::vector{THIS_MAC, MINI}));
  EXPECT_TRUE(d.pending.empty());
  // Again: the identical line is not added twice and the record stays.
  ASSERT_TRUE(devices::authorize(fp, MINI));
  EXPECT_EQ(testing_support::read_file(remote_keys("mini")), line + "\n");
  EXPECT_EQ(list().front(), d);
}

TEST_F(Registry, AuthorizeRefusals) {
  EXPECT_EQ(devices::authorize(fp, MINI).error().message(), "no device " + fp);
  Device old = phone();
  // A record without a key: there is nothing to build a line from, so authorize asks for a new
  // pairing.
  old.pubkey.clear();
  ASSERT_TRUE(devices::save_device(old));
  EXPECT_EQ(devices::authorize(fp, MINI).error().message(), "Phone was paired before keys were kept; pair it again");
}

TEST_F(Registry, FailedInstallLeavesTheMachinePending) {
  ASSERT_TRUE(devices::save_device(phone()));
  {
    // Makes the fake ssh refuse connections to this target until the block ends.
    ScopedEnv down("FAKE_SSH_DOWN", "mini");
    auto failed = devices::authorize(fp, MINI);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "mini: ssh: connect to host mini port 22: Connection refused");
    // The machine stays on record although the install failed, so a line that might have arrived
    // is not forgotten.
    EXPECT_EQ(list().front().pending, std::vector{MINI});
  }
  // The retry moves the machine from pending to machines.
  ASSERT_TRUE(devices::authorize(fp, MINI));
  EXPECT_EQ(list().front().machines, std::vector{MINI});
  EXPECT_TRUE(list().front().pending.empty());
}

TEST_F(Registry, RemovalBetweenThePhasesWinsAndTheLineIsStrippedAgain) {
  ASSERT_TRUE(devices::save_device(phone()));
  // While the line is being installed on "mini", another process marks the device for removal
  // (then, in the second run, finishes removing it).
  Device marked = phone();
  // Looks like the record at that moment: authorize has already listed "mini" as pending when it
  // starts the install.
  marked.pending = {MINI};
  marked.revoking = true;
  testing_support::write_file(world.root() / "marked.json", jsonio::pretty(devices::to_json(std::vector{marked})));
  testing_support::write_file(world.root() / "gone.json", "[]");
  for (std::string replacement : {"marked.json", "gone.json"}) {
    // The install command contains umask and the strip command does not, so the swap happens
    // during the install alone. The script then goes on to the normal fake ssh, which really adds
    // the line.
    world.script("ssh", "case \"$*\" in *umask*) cp " + quote((world.root() / replacement).string()) + " " +
                            quote((world.data() / "devices.json").string()) + ";; esac\nexec " +
                            quote((testing_support::tests_dir() / "fakes/ssh").string()) + " \"$@\"");
    // The first run left the marked record behind, and authorize would refuse it at once, so the
    // second run starts again from a plain one.
    if (replacement == "gone.json") {
      ASSERT_TRUE(devices::save_devices({phone()}));
    }
    auto result = devices::authorize(fp, MINI);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), replacement == "marked.json" ? "device removal is pending" : "no device " + fp);
    // The line was installed after the removal had its say, so authorize itself has to take it off
    // again.
    EXPECT_EQ(testing_support::read_file(remote_keys("mini")), "");
    if (replacement == "marked.json") {
      EXPECT_EQ(list(), std::vector{marked});
    } else {
      EXPECT_TRUE(list().empty());
    }
  }
}

TEST_F(Registry, ALineTheRemovalCannotTakeBackStaysRecordedForTheNextPass) {
  // The removal runs while the line is being installed on "mini" (it has marked the record, or
  // already dropped it), and "mini" goes away before the line can be stripped again.
  std::string line = machine::authkeys::device_line(pub, fp, "Phone", std::nullopt);
  Device marked = phone();
  marked.revoking = true;
  testing_support::write_file(world.root() / "marked.json", jsonio::pretty(devices::to_json(std::vector{marked})));
  testing_support::write_file(world.root() / "gone.json", "[]");
  for (std::string replacement : {"marked.json", "gone.json"}) {
    SCOPED_TRACE(replacement);
    fs::remove(remote_keys("mini"));
    ASSERT_TRUE(devices::save_devices({phone()}));
    // case runs the first branch that matches: a command with umask gets the swap even if it also
    // mentions grep. The strip falls to the second branch and fails as if the machine had gone
    // away.
    world.script("ssh", "case \"$*\" in\n*umask*) cp " + quote((world.root() / replacement).string()) + " " +
                            quote((world.data() / "devices.json").string()) +
                            ";;\n*grep*) echo 'ssh: connect to host mini port 22: Connection refused' >&2; exit 255;;\n"
                            "esac\nexec " +
                            quote((testing_support::tests_dir() / "fakes/ssh").string()) + " \"$@\"");
    auto result = devices::authorize(fp, MINI);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "device removal is pending; still pending: mini: ssh: connect to host mini port 22: Connection refused");
    EXPECT_EQ(testing_support::read_file(remote_keys("mini")), line + "\n");
    // Expected for both replacements. When the record was already gone it is written again as
    // revoking, since otherwise nothing would say that "mini" still carries a line.
    Device kept = marked;
    kept.pending = {MINI};
    EXPECT_EQ(list(), std::vector{kept});

    world.use_fake("ssh");
    // With ssh working again the pending machine is stripped, and then the record can go.
    ASSERT_TRUE(devices::retry_revocations());
    EXPECT_EQ(testing_support::read_file(remote_keys("mini")), "");
    EXPECT_TRUE(list().empty());
  }
}

TEST_F(Registry, SyncLinesMovesEveryLineToTheNewFromList) {
  // The last flag is adopted_local: the sync leaves this device's local line as it is.
  Device adopted{"SHA256:adopted", "Adopted", pub, {THIS_MAC}, {}, false, true};
  // Without a key no new line can be built, yet the record must not make the sync fail.
  Device keyless{"SHA256:keyless", "Keyless", "", {THIS_MAC}, {}, false, false};
  ASSERT_TRUE(devices::save_devices({phone({THIS_MAC, MINI}), adopted, keyless}));
  std::string old_line = machine::authkeys::device_line(pub, fp, "Phone", std::nullopt);
  std::string adopted_line = machine::authkeys::device_line(pub, "SHA256:adopted", "Adopted", std::nullopt);
  testing_support::write_file(world.authorized_keys(), "other\n" + old_line + "\n" + adopted_line + "\n");
  testing_support::write_file(remote_keys("mini"), old_line + "\n");

  ASSERT_TRUE(devices::sync_lines("192.168.1.0/24"));
  std::string new_line = machine::authkeys::device_line(pub, fp, "Phone", "192.168.1.0/24");
  // The old line is stripped and the new one appended, so it moves behind the adopted line.
  EXPECT_EQ(local_keys(), "other\n" + adopted_line + "\n" + new_line + "\n");
  EXPECT_EQ(testing_support::read_file(remote_keys("mini")), new_line + "\n");
  // The subnet is stored as a JSON string, quotes included.
  EXPECT_EQ(testing_support::read_file(world.data() / "routes.json"), "\"192.168.1.0/24\"");
  struct stat st {};
  stat((world.data() / "routes.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(devices::saved_subnet(), "192.168.1.0/24");

  // The same subnet again runs nothing.
  fs::remove(world.authorized_keys());
  ASSERT_TRUE(devices::sync_lines("192.168.1.0/24"));
  EXPECT_FALSE(fs::exists(world.authorized_keys()));
}

TEST_F(Registry, ARemovalDuringALineSyncKeepsTheDevicesLinesAway) {
  // While the new line goes onto "mini", another process marks the device for removal (then, in
  // the second run, has removed it already): it may have stripped "mini" before the line was
  // there.
  Device marked = phone({MINI});
  marked.revoking = true;
  testing_support::write_file(world.root() / "marked.json", jsonio::pretty(devices::to_json(std::vector{marked})));
  testing_support::write_file(world.root() / "gone.json", "[]");
  for (std::string replacement : {"marked.json", "gone.json"}) {
    SCOPED_TRACE(replacement);
    ASSERT_TRUE(devices::save_devices({phone({MINI})}));
    // Otherwise the second run would find the subnet already saved and do nothing.
    fs::remove(world.data() / "routes.json");
    // A foreign line, to show that taking back the device's line leaves the rest alone.
    testing_support::write_file(remote_keys("mini"), "own key\n");
    world.script("ssh", "case \"$*\" in *umask*) cp " + quote((world.root() / replacement).string()) + " " +
                            quote((world.data() / "devices.json").string()) + ";; esac\nexec " +
                            quote((testing_support::tests_dir() / "fakes/ssh").string()) + " \"$@\"");
    // A device removed on the way is no error for the sync as a whole.
    ASSERT_TRUE(devices::sync_lines("192.168.1.0/24"));
    EXPECT_EQ(testing_support::read_file(remote_keys("mini")), "own key\n");
    if (replacement == "marked.json") {
      EXPECT_EQ(list(), std::vector{marked});
    } else {
      EXPECT_TRUE(list().empty());
    }
  }
}

TEST_F(Registry, SyncLinesGoesOnPastAnUnreachableMachineButStopsOnThisMac) {
  // The order counts: the unreachable MINI comes before STUDIO, so a file on "studio" proves that
  // the loop went on.
  ASSERT_TRUE(devices::save_devices({phone({MINI, STUDIO, THIS_MAC})}));
  {
    ScopedEnv down("FAKE_SSH_DOWN", "mini");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(devices::sync_lines("10.0.0.0/8"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "quillmore: Mini keeps its old from= list: mini: ssh: connect to host mini port 22: Connection refused\n");
    EXPECT_TRUE(fs::exists(remote_keys("studio")));
    // The subnet is saved even though "mini" was missed, so a further sync with the same subnet
    // would not try it again.
    EXPECT_EQ(devices::saved_subnet(), "10.0.0.0/8");
  }
  // An empty HOME makes the local change fail, and unlike a remote failure that ends the sync with
  // an error.
  ScopedEnv no_home("HOME", "");
  auto failed = devices::sync_lines(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "this Mac: HOME is not set");
  // The old value stays after the failure, so repeating the call is not mistaken for work already
  // done.
  EXPECT_EQ(devices::saved_subnet(), "10.0.0.0/8");
}

TEST_F(Registry, TransportGeneration) {
  auto none = devices::transport_generation(fp);
  ASSERT_TRUE(none);
  // No file yet is a normal state and reads as an empty string.
  EXPECT_EQ(*none, "");
  auto path = devices::transport_generation_path(fp);
  // The layout is resumable, then a folder with a 64-character name for the device, then the file.
  EXPECT_EQ(path.parent_path().parent_path(), world.data() / "resumable");
  EXPECT_EQ(path.parent_path().filename().string().size(), 64u);
  // 64 characters, and capitals are accepted.
  std::string digits(64, 'A');
  testing_support::write_file(path, digits);
  EXPECT_EQ(*devices::transport_generation(fp), digits);
  // Now 65 bytes: the content is checked as it stands, without trimming the newline.
  testing_support::write_file(path, digits + "\n");
  EXPECT_EQ(devices::transport_generation(fp).error().message(), "invalid transport generation");
}

// Adds nothing to Registry; it gives the removal tests their own suite name with the same setup.
class Removal : public Registry {};

TEST_F(Removal, StripsEveryMachineBumpsTheGenerationAndDropsTheRecord) {
  std::string line = machine::authkeys::device_line(pub, fp, "Phone", std::nullopt);
  Device d = phone({THIS_MAC, MINI});
  // THIS_MAC is in both lists and STUDIO only in this one. A pending machine may carry the line
  // too, so removal has to visit the three machines of both lists.
  d.pending = {THIS_MAC, STUDIO};
  ASSERT_TRUE(devices::save_devices({d, Device{"SHA256:keep", "Keep", "", {}, {}, false, false}}));
  testing_support::write_file(world.authorized_keys(), "other\n" + line + "\n");
  testing_support::write_file(remote_keys("mini"), line + "\n");
  testing_support::write_file(remote_keys("studio"), line + "\n");
  ASSERT_TRUE(devices::remove_device(fp));
  EXPECT_EQ(local_keys(), "other\n");
  EXPECT_EQ(testing_support::read_file(remote_keys("mini")), "");
  EXPECT_EQ(testing_support::read_file(remote_keys("studio")), "");
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list().front().fp, "SHA256:keep");
  // The generation outlives the record, so it can still be read for a device that is gone.
  auto gen = devices::transport_generation(fp);
  ASSERT_TRUE(gen);
  EXPECT_TRUE(hex64(*gen)) << *gen;
  struct stat st {};
  stat((world.data() / "resumable").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Removal, UnknownDeviceLeavesNoTrace) {
  // The second call must give the same answer, which it would not if the first had left a record
  // behind.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(devices::remove_device(fp).error().message(), "no device " + fp);
}

TEST_F(Removal, FailuresKeepTheRecordRevokingWithWhatIsStillInstalled) {
  ASSERT_TRUE(devices::save_devices({phone({MINI, STUDIO})}));
  std::string first_gen;
  {
    ScopedEnv down("FAKE_SSH_DOWN", "studio");
    auto failed = devices::remove_device(fp);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "still pending: studio: ssh: connect to host studio port 22: Connection refused");
    Device d = list().front();
    EXPECT_TRUE(d.revoking);
    // "mini" was stripped and is dropped from the record; "studio" failed and moves from machines
    // to pending.
    EXPECT_TRUE(d.machines.empty());
    EXPECT_EQ(d.pending, std::vector{STUDIO});
    // Written although the removal did not finish.
    first_gen = *devices::transport_generation(fp);
  }
  // Clears the log so that the check at the end sees just the calls of the second removal.
  fs::remove(world.ssh_calls().empty() ? fs::path() : world.root() / "ssh.log");
  ASSERT_TRUE(devices::remove_device(fp));
  EXPECT_TRUE(list().empty());
  // A repeated removal writes a fresh generation instead of keeping the one from the failed
  // attempt.
  EXPECT_NE(*devices::transport_generation(fp), first_gen);
  // The second call visited only the machine still carrying the line.
  for (const auto& call : world.ssh_calls()) EXPECT_EQ(call.find("\tmini\t"), std::string::npos) << call;
}

TEST_F(Removal, PendingPushRevocationKeepsTheRecord) {
  ASSERT_TRUE(devices::save_devices({phone({THIS_MAC})}));
  // A phone grant whose relay cannot be reached: its revocation stays pending.
  testing_support::write_file(
      world.data() / "notify/9b2f2a53-5d0c-4f7e-8a40-0d8a3c1f0e11.json",
      R"({"id":"9b2f2a53-5d0c-4f7e-8a40-0d8a3c1f0e11","deviceFp":")" + fp +
          R"(","keyId":"9b2f2a53-5d0c-4f7e-8a40-0d8a3c1f0e12","key":"","relayUrl":"https://127.0.0.1:9/","secret":"s","alerts":true,"activeOnly":false,"activeUntil":0,"seq":0})");
  auto failed = devices::remove_device(fp);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "still pending: push revocation pending");
  Device d = list().front();
  EXPECT_TRUE(d.revoking);
  EXPECT_TRUE(d.machines.empty());
  // No machine is left to strip; the record is kept for the push revocation alone.
  EXPECT_TRUE(d.pending.empty());
  // With the grant gone nothing is left to revoke, so the next call can finish.
  fs::remove_all(world.data() / "notify");
  ASSERT_TRUE(devices::remove_device(fp));
  EXPECT_TRUE(list().empty());
}

TEST_F(Removal, LinkedTransportFolderIsRefused) {
  std::string line = machine::authkeys::device_line(pub, fp, "Phone", std::nullopt);
  ASSERT_TRUE(devices::save_devices({phone({THIS_MAC})}));
  testing_support::write_file(world.authorized_keys(), line + "\n");
  fs::create_directories(world.root() / "elsewhere");
  // A link in place of the folder would send the generation file to another place, so removal
  // stops there.
  fs::create_directory_symlink(world.root() / "elsewhere", world.data() / "resumable");
  auto failed = devices::remove_device(fp);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid transport directory");
  EXPECT_TRUE(list().front().revoking);
  // The line is still installed while the record is already revoking: the order is mark, write the
  // generation, then strip.
  EXPECT_EQ(local_keys(), line + "\n");
}

TEST_F(Removal, OneRemovalPerDeviceAtATime) {
  ASSERT_TRUE(devices::save_devices({phone({MINI}), Device{"SHA256:other", "Other", "", {}, {}, false, false}}));
  // Two marker files steer the threads: the fake ssh creates the first when it is reached and then
  // waits for the second.
  fs::path started = world.root() / "started", release = world.root() / "release";
  world.script("ssh", "touch " + quote(started.string()) + "\nwhile [ ! -e " + quote(release.string()) +
                          " ]; do sleep 0.05; done\nexec " + quote((testing_support::tests_dir() / "fakes/ssh").string()) +
                          " \"$@\"");
  // Written by the thread and read only after join, so it needs no lock.
  std::expected<void, mulvo::Error> first;
  std::thread t([&] { first = devices::remove_device(fp); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The first removal is now stuck inside ssh, so this call must fail instead of waiting for it.
  auto second = devices::remove_device(fp);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "device removal already in progress");
  // Another device can be removed meanwhile, so the registry lock is not held during the ssh call.
  // This one has no machines and does not get stuck in the fake ssh.
  EXPECT_TRUE(devices::remove_device("SHA256:other"));
  testing_support::write_file(release, "");
  t.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(list().empty());
}

}  // namespace
