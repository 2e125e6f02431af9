// Pairing, device removal, the machine list and the fleet through the built `quillmore`, against
// a real sshd on 127.0.0.1: the one-time key's forced command, the `restrict`/`from=`/
// `expiry-time=` lines and key logins are exercised for real.
#include <poll.h>


#include <gtest/gtest.h>

#include "tests/fakes/fake_mulvo.h"
#include "core/jsonio.h"
#include "tests/integration/ssh/loopback.h"
#include "tests/support/tempdir.h"

namespace {

using namespace loopback;

// Takes the second word of what `ssh-keygen -l` prints for a key on standard input. For "256
// SHA256:abc test (ED25519)" the first space is at 3 and the next at 14, so 10 characters from
// position 4 are returned. If the command fails, `out` is empty and so is the result, because the
// npos arithmetic wraps round to substr(0, npos).
std::string fingerprint_of(const std::string& pub) {
  auto r = process::run(process::Command("ssh-keygen", {"-l", "-f", "-"}), {.input = pub + "\n"});
  std::string out = r ? r->out : "";
  auto a = out.find(' ');
  return out.substr(a + 1, out.find(' ', a + 1) - a - 1);
}


// Plays both sides of a pairing on one computer: `run` is the Mac's command line, `device` a phone
// logging in through sshd. SelfPair is a base class, so the environment and the server exist
// before the members here are set up and outlast them at the end.
class Loopback : public ::testing::Test, protected SelfPair {
 protected:
  std::unique_ptr<fakes::FakeMulvo> server;

  Loopback() {
    // Both entries reach the same sshd through the target "loop" and differ in session and in
    // being enabled, so the tests can tell a machine in use from a disabled one without a second
    // server.
    write_file(dir / "catalog.json",
               R"([{"id":"m1","label":"Loop","target":"loop","session":"default","enabled":true,"selected":false},)"
               R"({"id":"m2","label":"Spare","target":"loop","session":"spare","enabled":false,"selected":false}])");
    // The socket lies below the server's home, which is also HOME on this side, so local commands
    // and logins look in the same place. Its folder has to exist before the fake multiplexer
    // starts.
    fs::path socket = sshd.home() / ".config/quillmore/mulvo/mulvo.sock";
    fs::create_directories(socket.parent_path());
    server = std::make_unique<fakes::FakeMulvo>(socket, "{}", dir.path());
  }

  process::Command quillmore(std::vector<std::string> args) {
    return process::Command(testing_support::quillmore_binary().string(), std::move(args));
  }
  process::Output run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    auto r = process::run(quillmore(std::move(args)),
                              {.timeout = std::chrono::seconds(120), .out_cap = 1 << 20, .err_cap = 1 << 20, .input = input});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : process::Output{};
  }
  // A refused login is not a test failure here: it comes back as an unsuccessful status, which the
  // tests use to show that a key no longer works. `input` becomes the standard input of the remote
  // command.
  process::Output device(const fs::path& identity, std::vector<std::string> remote, std::string input = "") {
    auto r = process::run(sshd.login(identity, std::move(remote)),
                              {.timeout = std::chrono::seconds(120), .out_cap = 1 << 20, .err_cap = 1 << 20, .input = input});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : process::Output{};
  }
};

// Reads one line from `fd` within 60 s.
std::string read_line(int fd) {
  std::string line;
  char c;
  // The newline is consumed but not returned. Each byte gets its own 60 s; after a timeout or end
  // of file the caller receives whatever had arrived, possibly nothing.
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 60000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST_F(Loopback, PairAcceptUseAndRemoveADevice) {
  // The Mac half: offer, wait, allow.
  process::Command pair = quillmore({"pair", "--machines", "local,Loop", "--yes", "--json"});
  // The offer has to be read from a pipe while `pair` is still running, since it ends only after
  // the device has logged in. Its messages go to a file that can be read at any time, also to
  // explain a failure.
  pair.out = process::Stdio::pipe();
  fsutil::Fd pair_err(::open((dir / "pair.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  pair.err = process::Stdio::from_fd(pair_err.get());
  auto mac = process::Child::spawn(pair);
  ASSERT_TRUE(mac);
  fsutil::Fd offer_out = mac->take_stdout();
  auto offer = jsonio::parse(read_line(offer_out.get()));
  ASSERT_TRUE(offer) << read_file(dir / "pair.err");
  EXPECT_EQ((*offer)["host"], "127.0.0.1");
  // The offer names port 22 although the test server listens on a free port; `device` dials the
  // real port by itself.
  EXPECT_EQ((*offer)["port"], 22);
  EXPECT_EQ((*offer)["hostkey_sha256"], fingerprint_of(sshd.host_pub()));
  EXPECT_EQ((*offer)["routes"][0]["subnet"], "127.0.0.0/8");
  std::string line = authorized_keys();
  EXPECT_NE(line.find("from=\"100.64.0.0/10,127.0.0.0/8\""), std::string::npos);
  EXPECT_NE(line.find("expiry-time=\"" + (*offer)["expires"].get<std::string>() + "\""), std::string::npos);
  // The private half travels only in the offer and is not left in the pairing folder.
  EXPECT_FALSE(fs::exists(dir / "data/pair/onetime"));
  write_file(dir / "onetime", (*offer)["key"].get<std::string>());
  // The ssh client refuses a private key file that others can read.
  fs::permissions(dir / "onetime", fs::perms::owner_read | fs::perms::owner_write);

  // The device half: log in with the one-time key; the forced command answers with the fleet.
  std::string device_pub = keygen(dir / "device/id_ed25519");
  std::string fp = fingerprint_of(device_pub);
  // The word "anything" has no effect, because the key's forced command runs in its place. The
  // request itself is the JSON line on standard input.
  auto accepted = device(dir / "onetime", {"anything"},
                         R"({"pubkey":")" + device_pub + R"(","name":"Test phone"})" "\n");
  ASSERT_TRUE(accepted.status.success()) << accepted.err << "\n" << sshd.log();
  auto fleet = jsonio::parse(accepted.out);
  // Two entries for the two machines picked, the local one and Loop; Spare was not picked and does
  // not appear.
  ASSERT_TRUE(fleet && fleet->is_array() && fleet->size() == 2) << accepted.out;
  EXPECT_EQ((*fleet)[0]["host"], "127.0.0.1");
  EXPECT_EQ((*fleet)[0]["session"], "quillmore");
  EXPECT_EQ((*fleet)[0]["hostkey"], key_only(sshd.host_pub()));
  EXPECT_EQ((*fleet)[1]["label"], "Loop");
  // Here the real port does appear, since the entry for Loop follows the ssh configuration of the
  // host "loop".
  EXPECT_EQ((*fleet)[1]["port"], sshd.port());
  EXPECT_EQ((*fleet)[1]["hostkey"], key_only(sshd.host_pub()));
  EXPECT_EQ(accepted.out.back(), '\n');

  // Waiting is possible only now that the device has been answered; --yes has taken the place of
  // the confirmation.
  auto mac_status = mac->wait();
  ASSERT_TRUE(mac_status);
  EXPECT_TRUE(mac_status->success()) << read_file(dir / "pair.err");
  EXPECT_NE(read_file(dir / "pair.err").find("allowed 'Test phone' (" + fp + ")"), std::string::npos);

  // The one-time key is gone; the device's own key works, from the loopback only.
  std::string keys = authorized_keys();
  EXPECT_EQ(keys.find("vossaline-pair"), std::string::npos);
  // `restrict` turns off forwarding, terminals and the like. The marker with the fingerprint
  // follows the key as its comment, and the check after removal searches for that same marker.
  EXPECT_NE(keys.find("restrict,from=\"100.64.0.0/10,127.0.0.0/8\" " + key_only(device_pub) + " vossaline:" + fp +
                      " Test phone\n"),
            std::string::npos);
  // The key file still exists on the device's side, so the refusal comes from the server, whose
  // authorized_keys no longer lists it.
  EXPECT_FALSE(device(dir / "onetime", {"true"}).status.success());
  auto hello = device(dir / "device/id_ed25519", {"echo", "hello"});
  EXPECT_EQ(hello.out, "hello\n") << hello.err;

  // Only the start and the end are compared, because the label of the local machine depends on the
  // computer running the test.
  auto listed = run({"device", "list"});
  EXPECT_TRUE(listed.out.starts_with(fp + "\tTest phone\t") && listed.out.ends_with(", Loop\n")) << listed.out;
  auto approved = run({"fleet", "--device", fp, "--json"});
  ASSERT_TRUE(approved.status.success()) << approved.err;
  auto approved_json = jsonio::parse(approved.out);
  ASSERT_TRUE(approved_json);
  EXPECT_EQ((*approved_json)["machines"].size(), 2u);
  EXPECT_EQ((*approved_json)["machines"][1]["id"], "m1");
  EXPECT_EQ(approved.out.find('\n'), approved.out.size() - 1);

  // Removal strips the line everywhere and bumps the transport generation.
  auto removed = run({"device", "rm", fp});
  EXPECT_TRUE(removed.status.success()) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(authorized_keys().find("vossaline:" + fp), std::string::npos);
  EXPECT_FALSE(device(dir / "device/id_ed25519", {"true"}).status.success());
  // Stays false if no `generation` file turns up. A size of exactly 64 also rules out a trailing
  // newline, and the character check admits lowercase hex digits only.
  bool generation = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / "data/resumable"))
    if (e.path().filename() == "generation")
      generation = read_file(e.path()).size() == 64 &&
                   read_file(e.path()).find_first_not_of("0123456789abcdef") == std::string::npos;
  EXPECT_TRUE(generation);
  EXPECT_EQ(run({"device", "list", "--json"}).out, "[]\n");
}

// A second `pair` run while a first one still waits: the device logs in with the second run's
// one-time key, so only the second run may answer it, with the machines picked there. The first
// run's pairing has ended; it says so and answers nothing.
TEST_F(Loopback, APairRunAnswersOnlyTheDeviceOfItsOwnOffer) {
  struct MacRun {
    // Empty only when the start failed. `offer` is then null, and the is_object() assertion stops
    // the test before `child` is used.
    std::optional<process::Child> child;
    fs::path err;
    jsonio::Json offer;
  };
  // Returns only after the offer line has arrived or reading has given up, so the second run
  // starts when the first is already waiting for its device. `name` keeps the messages of the two
  // runs in separate files.
  auto start = [&](const std::string& machines, const std::string& name) {
    MacRun run;
    run.err = dir / (name + ".err");
    process::Command pair = quillmore({"pair", "--machines", machines, "--yes", "--json"});
    pair.out = process::Stdio::pipe();
    fsutil::Fd err(::open(run.err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    pair.err = process::Stdio::from_fd(err.get());
    auto child = process::Child::spawn(pair);
    EXPECT_TRUE(child);
    if (!child) return run;
    fsutil::Fd out = child->take_stdout();
    run.offer = jsonio::parse(read_line(out.get())).value_or(jsonio::Json());
    run.child.emplace(std::move(*child));
    return run;
  };
  MacRun first = start("local", "first");
  ASSERT_TRUE(first.offer.is_object()) << read_file(first.err);
  MacRun second = start("Loop", "second");
  ASSERT_TRUE(second.offer.is_object()) << read_file(second.err);

  // Waiting here, before any device logs in, shows that the second offer alone ended the first
  // run.
  auto first_status = first.child->wait();
  ASSERT_TRUE(first_status);
  EXPECT_EQ(first_status->code(), 1);
  EXPECT_NE(read_file(first.err).find("quillmore: the pairing was cancelled\n"), std::string::npos)
      << read_file(first.err);

  write_file(dir / "onetime", second.offer["key"].get<std::string>());
  fs::permissions(dir / "onetime", fs::perms::owner_read | fs::perms::owner_write);
  std::string device_pub = keygen(dir / "device/id_ed25519");
  auto accepted = device(dir / "onetime", {"anything"},
                         R"({"pubkey":")" + device_pub +
                             R"(","name":"Phone"})"
                             "\n");
  ASSERT_TRUE(accepted.status.success()) << accepted.err;
  auto fleet = jsonio::parse(accepted.out);
  // One machine, the one picked in the second run; an answer from the first would have carried the
  // local machine instead.
  ASSERT_TRUE(fleet && fleet->is_array() && fleet->size() == 1) << accepted.out;
  EXPECT_EQ((*fleet)[0]["label"], "Loop");
  auto second_status = second.child->wait();
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(second_status->success()) << read_file(second.err);
  auto listed = run({"device", "list"});
  EXPECT_TRUE(listed.out.ends_with("\tPhone\tLoop\n")) << listed.out;
}

// Runs `pair accept` directly, as the forced command would, with no offer open. Cancelling when
// there is nothing to cancel succeeds and prints nothing, so it can be repeated freely.
TEST_F(Loopback, SecondLoginOfAnUsedOfferAndCancel) {
  // Without a Mac waiting, the forced command finds nothing to accept once the offer is gone.
  auto none = run({"pair", "accept"}, "{}\n");
  EXPECT_EQ(none.status.code(), 1);
  EXPECT_EQ(none.err, "quillmore: no pairing in progress\n");
  auto cancelled = run({"pair", "cancel"});
  EXPECT_TRUE(cancelled.status.success());
  EXPECT_EQ(cancelled.out + cancelled.err, "");
}

TEST_F(Loopback, MachineListAndFleetReachTheMultiplexerOverSsh) {
  auto listed = run({"--json", "machine", "list"});
  ASSERT_TRUE(listed.status.success()) << listed.err;
  auto statuses = jsonio::parse(listed.out);
  // The JSON form holds just the two catalogue entries, while the text form below begins with an
  // extra row for the local machine.
  ASSERT_TRUE(statuses && statuses->size() == 2) << listed.out;
  EXPECT_EQ((*statuses)[0]["online"], true) << listed.out << sshd.log();
  // Only the prefix is fixed; what follows the dot is left open.
  EXPECT_TRUE((*statuses)[0]["detail"].get<std::string>().starts_with("ssh \u00b7 "));
  EXPECT_EQ((*statuses)[1]["detail"], "disabled");

  auto text = run({"machine", "list"});
  EXPECT_TRUE(text.out.starts_with("local\t")) << text.out;
  // The columns are id, label, target, session and state, so the end of the local row and the
  // start of the next one are matched in a single search.
  EXPECT_NE(text.out.find("\tlocal\tquillmore\tenabled\nm1\tLoop\tloop\tdefault\tssh \u00b7 "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("m2\tSpare\tloop\tspare\tdisabled\n"), std::string::npos);

  auto fleet = run({"fleet"});
  ASSERT_TRUE(fleet.status.success()) << fleet.err;
  // Both machines resolve to the same address, because both targets are "loop". Spare is listed
  // although it is disabled, and the local machine has no row.
  std::string expected = user_name() + "@127.0.0.1:" + std::to_string(sshd.port());
  EXPECT_EQ(fleet.out, "Loop\t" + expected + "\tdefault\t" + key_only(sshd.host_pub()) + "\nSpare\t" + expected +
                           "\tspare\t" + key_only(sshd.host_pub()) + "\n");
}

}  // namespace
