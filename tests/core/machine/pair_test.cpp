/*
 * Plays both sides of a pairing in one process: the Mac offers, waits for a request and decides,
 * while the device's login runs accept_until, often on a second thread, with a pipe as its input.
 * The sides meet through records in the pairing folder and a one-time line in authorized_keys. The
 * normal order is offer, accept, wait for the request, decide, then collect the answer. Tests
 * break that order at chosen points and check which records, key lines and devices are left. A
 * decision names the fingerprint of the request it answers, which ties it to one device.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/machine/fixture.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/machine/authkeys.h"
#include "core/machine/devices.h"
#include "core/machine/pair.h"
#include "core/machine/pair_json.h"

namespace {

using namespace machine_test;
using machine::Machine;
namespace pair = machine::pair;
namespace devices = machine::devices;
using Clock = std::chrono::steady_clock;

const machine::routes::Route TAILNET{"tailscale", "100.64.0.5", "100.64.0.5", std::nullopt, "mini.ts.net", ""};
const machine::routes::Route WIFI{"wifi", "Mini.local", "192.168.1.23", "192.168.1.0/24", "Home", "en0"};

// The device's side of the forced command's standard input.
class Input {
 public:
  explicit Input(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    // The writer is joined before the constructor returns, so the bytes must fit in the pipe's
    // buffer or the test hangs; the longest input here is a little over 5000 bytes. Closing the
    // write end gives the reader an end of file.
    std::thread([fd = fds[1], bytes] {
      (void)::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }).join();
  }
  ~Input() { ::close(read_); }
  int fd() const { return read_; }

 private:
  int read_ = -1;
};

class Pairing : public ::testing::Test {
 protected:
  World world;
  // Kept without its comment, the form in which the request and the device's line are compared
  // later.
  std::string device_pub = key_only(make_key(world.root() / "device/id_ed25519"));
  std::string device_fp = fingerprint(device_pub);
  ScopedEnv homes{"FAKE_SSH_HOMES", (world.root() / "remote").string()};

  Pairing() { world.use_fake("ssh"); }

  pair::Offer make_offer(std::vector<machine::routes::Route> routes = {TAILNET, WIFI}) {
    auto o = pair::offer("/opt/quillmore/bin/quillmore", "100.64.0.5", "me", 22, std::move(routes));
    EXPECT_TRUE(o) << o.error().message();
    // A failed offer is recorded as a test failure and an empty one returned, so the error is
    // never dereferenced.
    return o ? *o : pair::Offer{};
  }
  std::string request_line(const std::string& name = "Phone", const std::string& extra = "") {
    // The key carries a comment and the fingerprint is false on purpose: the login has to drop the
    // first and work out the second from the key.
    return R"({"pubkey":")" + device_pub + R"( phone@x","name":")" + name + R"(","fp":"SHA256:wrong")" + extra + "}\n";
  }
  std::string keys() { return testing_support::read_file(world.authorized_keys()); }
  // Runs accept on `input` in the background with a short wait for the decision.
  std::future<std::expected<std::vector<devices::FleetEntry>, mulvo::Error>> accept_async(
      const std::string& input, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    // The input is built inside the task so that its descriptor stays open for the whole call. The
    // future's destructor waits for the task, so a test that stops early still ends the login
    // before its world is removed.
    return std::async(std::launch::async, [input, wait] {
      Input in(input);
      return pair::accept_until(in.fd(), Clock::now() + wait);
    });
  }
};

TEST_F(Pairing, OfferInstallsAOneTimeLineAndKeepsNoKeyOnDisk) {
  auto before = std::chrono::system_clock::now();
  pair::Offer o = make_offer();
  EXPECT_EQ(o.v, 1u);
  EXPECT_NE(o.key.find("OPENSSH PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(o.hostkey_sha256, fingerprint(world.host_pub()));
  EXPECT_TRUE(made_of(o.expires, 14, "0123456789", "Z")) << o.expires;
  // The offer lasts two minutes; the bounds leave a second on each side for rounding to whole
  // seconds. Fourteen digits and a Z sort as text in order of time.
  EXPECT_GE(o.expires, machine::authkeys::expiry(before + std::chrono::seconds(119)));
  EXPECT_LE(o.expires, machine::authkeys::expiry(std::chrono::system_clock::now() + std::chrono::seconds(121)));

  std::vector<std::string> files;
  // The private key goes back in the offer alone; a key file left behind would show up in this
  // listing.
  for (const auto& e : fs::directory_iterator(pair::dir())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"pending.json"});
  struct stat st {};
  stat(pair::dir().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto read = pair::read_pending(pair::dir() / "pending.json");
  ASSERT_TRUE(read && *read);
  const pair::Pending* pending = &**read;
  EXPECT_EQ(pending->host, "100.64.0.5");
  EXPECT_EQ(pending->routes.size(), 2u);
  // The forced command sets the data directory itself, since a login through sshd does not inherit
  // this process's environment. The from= list joins the tailnet range with the Wi-Fi subnet.
  std::string line = keys();
  EXPECT_EQ(line, "restrict,command=\"VOSSALINE_HOME='" + world.data().string() +
                      "' '/opt/quillmore/bin/quillmore' pair accept\",expiry-time=\"" + o.expires +
                      "\",from=\"100.64.0.0/10,192.168.1.0/24\" " + pending->onetime + " vossaline-pair\n");
  // The subnet of the routes is the one the device lines are written for now.
  EXPECT_EQ(devices::saved_subnet(), "192.168.1.0/24");
}

TEST_F(Pairing, ANewOfferReplacesTheOldOneAndCancelEndsIt) {
  make_offer();
  std::string first = keys();
  // Without the Wi-Fi route its subnet drops out of the from= list. The single newline below shows
  // that the old line was replaced, not added to.
  make_offer({TAILNET});
  std::string second = keys();
  EXPECT_NE(first, second);
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1);
  EXPECT_NE(second.find("from=\"100.64.0.0/10\" "), std::string::npos);
  ASSERT_TRUE(pair::cancel());
  EXPECT_EQ(keys(), "");
  EXPECT_FALSE(fs::exists(pair::dir()));
  // Cancelling when nothing is pending counts as success, so a clean-up may be repeated.
  EXPECT_TRUE(pair::cancel());
  testing_support::write_file(world.authorized_keys(), "unrelated\n");
  // With no pairing there is no request to answer, so even an allowing decision fails.
  EXPECT_FALSE(pair::decide(pair::Decision{true, {}, device_fp}));
}

// A pairing file that is there but cannot be read as its record is an error naming the file, on
// every road that reads it; the file and authorized_keys stay as they are.
TEST_F(Pairing, UnreadablePairingFilesAreNamed) {
  testing_support::write_file(world.authorized_keys(), "unrelated\n");
  const fs::path folder = pair::dir();
  // The reason is compared as a prefix, so "bad json: " alone leaves the rest of the wording to
  // the JSON parser.
  struct Case {
    std::string file, content, reason;
  } cases[] = {
      {"pending.json", R"({"host":"h"})", "bad json: missing field `onetime`"},
      {"accepting.json", "{", "bad json: "},
      {"pending.json", R"({"onetime":"k","host":"h","user":"u","port":70000,"routes":[]})",
       "bad json: invalid value for `port`: expected an integer from 0 to 65535"},
  };
  for (const auto& c : cases) {
    // Each round starts from an empty folder, so the one bad file is the only thing that can be
    // named.
    fs::remove_all(folder);
    testing_support::write_file(folder / c.file, c.content);
    const std::string named = (folder / c.file).string() + ": " + c.reason;
    auto cancelled = pair::cancel();
    ASSERT_FALSE(cancelled) << c.file << " " << c.content;
    EXPECT_TRUE(cancelled.error().message().starts_with(named)) << cancelled.error().message();
    EXPECT_EQ(testing_support::read_file(folder / c.file), c.content);
    EXPECT_EQ(keys(), "unrelated\n");
    // The same reader serves both names, as accepting.json is the pending record after a login has
    // claimed it.
    auto read = pair::read_pending(folder / c.file);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with(named)) << read.error().message();
  }

  // The device's side names the pairing file it claimed.
  fs::remove_all(folder);
  // Written as pending.json but named as accepting.json in the error: the login claims the record
  // before reading it.
  testing_support::write_file(folder / "pending.json", R"({"host":"h"})");
  // The temporary Input lives until the whole expression ends, so the descriptor is open
  // throughout the call.
  auto accepted = pair::accept_until(Input(request_line()).fd(), Clock::now());
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message(), (folder / "accepting.json").string() + ": bad json: missing field `onetime`");

  // The Mac's side stops waiting at a request it cannot read; a decision likewise.
  fs::remove_all(folder);
  testing_support::write_file(folder / "request.json", R"({"pubkey":"k","name":1,"fp":"f"})");
  auto waited = pair::wait_request_until(Clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(),
            (folder / "request.json").string() + ": bad json: invalid type for `name`: expected a string");
  // A folder in the file's place exists but cannot be read, which must be an error and not pass
  // for a missing decision.
  fs::create_directory(folder / "decision.json");
  auto decision = pair::read_decision(folder / "decision.json");
  ASSERT_FALSE(decision);
  EXPECT_TRUE(decision.error().message().starts_with((folder / "decision.json").string() + ": "))
      << decision.error().message();

  // Missing files are no pairing, not an error.
  fs::remove_all(folder);
  auto no_pending = pair::read_pending(folder / "pending.json");
  ASSERT_TRUE(no_pending);
  EXPECT_FALSE(*no_pending);
  auto no_request = pair::read_request(folder / "request.json");
  ASSERT_TRUE(no_request);
  EXPECT_FALSE(*no_request);
  EXPECT_TRUE(pair::cancel());
}

// An offer that fails has shown its one-time key to no one: it leaves no line and no pairing.
TEST_F(Pairing, AFailedOfferLeavesNoOneTimeLineAndNoPairing) {
  const std::string host_key = world.host_pub() + "\n";
  // The first case fails on a host key that has no fingerprint, the second on a quote in the
  // program's path, which would end the command="..." option early.
  struct Case {
    std::string program, host_key, error;  // no error text: ssh-keygen's own words
  } cases[] = {
      {"/opt/quillmore/bin/quillmore", "not a key\n", ""},
      {"/opt/quill\"more", host_key, "quillmore path can't go in authorized_keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // Both files are set anew each round, so the second case does not fail on the first one's bad
    // host key.
    testing_support::write_file(world.authorized_keys(), "unrelated\n");
    testing_support::write_file(world.host_keys() / "ssh_host_ed25519_key.pub", c.host_key);
    auto o = pair::offer(c.program, "100.64.0.5", "me", 22, {TAILNET});
    ASSERT_FALSE(o);
    if (!c.error.empty()) {
      EXPECT_EQ(o.error().message(), c.error);
    }
    EXPECT_EQ(keys(), "unrelated\n");
    auto pending = pair::read_pending(pair::dir() / "pending.json");
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_FALSE(*pending);
  }
}

TEST_F(Pairing, AcceptedDeviceGetsItsLineAndFleet) {
  pair::Offer o = make_offer();
  auto accepting = accept_async(request_line("Work phone"));
  // Blocks until the login has stored its request; a decision made earlier would have nothing to
  // answer.
  auto waited = pair::wait_request();
  ASSERT_TRUE(waited && *waited);
  const pair::Request* request = &**waited;
  // The fingerprint is the one computed from the key, not the false one the device sent, and the
  // key has lost its comment.
  EXPECT_EQ(*request, (pair::Request{device_pub, "Work phone", device_fp}));
  // The one-time key is used up as soon as the device has logged in.
  EXPECT_EQ(keys().find("vossaline-pair"), std::string::npos);
  EXPECT_FALSE(fs::exists(pair::dir() / "pending.json"));
  ASSERT_TRUE(pair::decide(pair::Decision{true, {LOCAL}, request->fp}));
  auto answer = accepting.get();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->size(), 1u);
  // The entry for this machine takes its host, user and routes from the offer.
  EXPECT_EQ((*answer)[0].host, "100.64.0.5");
  EXPECT_EQ((*answer)[0].user, "me");
  EXPECT_EQ((*answer)[0].routes.size(), 2u);
  EXPECT_EQ((*answer)[0].hostkey, key_only(world.host_pub()));
  // The one-time line is gone and the lasting line is limited to the subnet that was saved when
  // the offer was made.
  EXPECT_EQ(keys(), machine::authkeys::device_line(device_pub, device_fp, "Work phone", "192.168.1.0/24") + "\n");
  auto saved = devices::devices();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().machines, std::vector{LOCAL});
  EXPECT_TRUE(saved->front().pending.empty());
  EXPECT_FALSE(fs::exists(pair::dir()));
}

// When the one-time line cannot be taken away at login, the claimed pairing stays on record: no
// second login claims it, and a cancel (or the next offer) strips the line.
TEST_F(Pairing, AOneTimeLineThatCannotBeStrippedAtLoginIsLeftForCancel) {
  make_offer();
  const std::string offered = keys();
  world.script("grep", "exit 2");
  auto failed = pair::accept_until(Input(request_line()).fd(), Clock::now());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("cannot read"), std::string::npos) << failed.error().message();
  // The real grep has to be back before the cancel, which must strip the line this time.
  fs::remove(world.bin() / "grep");
  EXPECT_EQ(keys(), offered);
  EXPECT_EQ(pair::accept_until(Input(request_line()).fd(), Clock::now()).error().message(), "no pairing in progress");
  ASSERT_TRUE(pair::cancel());
  EXPECT_EQ(keys(), "");
  EXPECT_FALSE(fs::exists(pair::dir()));
}

TEST_F(Pairing, OnlyOneLoginClaimsThePairing) {
  // A deadline of now leaves no time to wait for a decision; here the call fails even sooner, for
  // want of a pairing.
  EXPECT_EQ(pair::accept_until(Input(request_line()).fd(), Clock::now()).error().message(), "no pairing in progress");
  make_offer();
  auto first = accept_async(request_line());
  // An error and a missing request both become false here. Once the request is seen, the first
  // login is sure to hold the pairing.
  ASSERT_TRUE(pair::wait_request().value_or(std::nullopt));
  Input second_in(request_line("Intruder"));
  auto second = pair::accept_until(second_in.fd(), Clock::now() + std::chrono::seconds(1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "no pairing in progress");
  // The refusal carries the first device's fingerprint, so it ends that login, and nothing is
  // saved for the device.
  ASSERT_TRUE(pair::decide(pair::Decision{false, {}, device_fp}));
  EXPECT_EQ(first.get().error().message(), "denied on the Mac");
  EXPECT_TRUE(devices::devices()->empty());
  EXPECT_FALSE(fs::exists(pair::dir()));
}

TEST_F(Pairing, ARequestSentAfterItsPairingEndedStaysOutOfTheNextOne) {
  make_offer();
  // The test keeps the write end so that it can hold the request line back until the next offer
  // has been made.
  auto [read_end, write_end] = fsutil::make_pipe().value();
  auto accepting =
      std::async(std::launch::async, [fd = read_end.get()] { return pair::accept_until(fd, Clock::now()); });
  // The login has claimed the pairing and taken its line away once neither record is left; it
  // now waits for the device's request line.
  while (fs::exists(pair::dir() / "pending.json") || fs::exists(pair::dir() / "accepting.json"))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Replaces the pairing while the old login is still reading, so the line sent next belongs to a
  // pairing that is over.
  make_offer();
  ASSERT_TRUE(fsutil::write_all(write_end.get(), request_line("Intruder")));
  write_end.reset();
  auto result = accepting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the pairing was cancelled");
  EXPECT_FALSE(fs::exists(pair::dir() / "request.json"));
  EXPECT_TRUE(fs::exists(pair::dir() / "pending.json"));
  // The new pairing must see no request at all; a deadline of now makes this a single look.
  EXPECT_FALSE(pair::wait_request_until(Clock::now()).value());
}

TEST_F(Pairing, ALoginOfAnEndedPairingLeavesTheNextPairingAlone) {
  // The first device waits for an answer while the Mac ends that pairing and offers a new one;
  // its wait then runs out. The next device's pairing must not hear of it.
  make_offer();
  // Two seconds are enough for the request to be seen and the pairing replaced, and short enough
  // for the wait to run out within the test.
  auto first = accept_async(request_line("First"), std::chrono::seconds(2));
  ASSERT_TRUE(pair::wait_request().value_or(std::nullopt));
  make_offer();
  EXPECT_FALSE(first.get());
  // A login that gives up must not leave a decision here, as the folder now belongs to the second
  // pairing.
  EXPECT_FALSE(fs::exists(pair::dir() / "decision.json"));

  std::string other_pub = key_only(make_key(world.root() / "other/id_ed25519"));
  std::string other_fp = fingerprint(other_pub);
  // This request has no fingerprint field at all, and the login still supplies one worked out from
  // the key.
  auto second = accept_async(R"({"pubkey":")" + other_pub +
                             R"(","name":"Second"})"
                             "\n");
  auto request = pair::wait_request();
  ASSERT_TRUE(request && *request);
  EXPECT_EQ((*request)->fp, other_fp);
  auto decided = pair::decide(pair::Decision{true, {LOCAL}, other_fp});
  ASSERT_TRUE(decided) << decided.error().message();
  auto answer = second.get();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(devices::devices()->size(), 1u);
  EXPECT_EQ(devices::devices()->front().fp, other_fp);
}

// The Mac side that holds its pairing saw its device's request; the pairing then ends under it
// (a newer offer). Its answer goes nowhere, and its clean-up leaves the newer pairing alone.
TEST_F(Pairing, AnAnswerToAnEndedHeldPairingGoesNowhere) {
  // The held calls are given the folder handle that came with this offer, so they stay tied to
  // this pairing after another takes its place at the same path.
  auto held = pair::offer_held("/opt/quillmore/bin/quillmore", "100.64.0.5", "me", 22, {TAILNET});
  ASSERT_TRUE(held) << held.error().message();
  auto accepting = accept_async(request_line(), std::chrono::seconds(2));
  auto request = pair::wait_request_held(held->folder.get(), Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(request && *request);
  EXPECT_EQ((*request)->fp, device_fp);
  // Ends the held pairing after its request was seen but before it is answered.
  make_offer();
  auto late = pair::decide_held(held->folder.get(), pair::Decision{true, {LOCAL}, device_fp});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the pairing was cancelled");
  auto waited = pair::wait_request_held(held->folder.get(), Clock::now() + std::chrono::seconds(20));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "the pairing was cancelled");
  // Cleaning up a pairing that is already over succeeds; the checks below show that the newer one
  // keeps its record and its one-time line.
  EXPECT_TRUE(pair::cancel_held(held->folder.get()));
  EXPECT_TRUE(fs::exists(pair::dir() / "pending.json"));
  EXPECT_NE(keys().find("vossaline-pair"), std::string::npos);
  EXPECT_FALSE(fs::exists(pair::dir() / "decision.json"));
  EXPECT_FALSE(accepting.get());
  EXPECT_TRUE(devices::devices()->empty());
}

TEST_F(Pairing, ADecisionForAnotherRequestIsNoAnswer) {
  make_offer();
  auto accepting = accept_async(request_line(), std::chrono::seconds(2));
  ASSERT_TRUE(pair::wait_request().value_or(std::nullopt));
  // Storing the decision succeeds, but the login passes over a fingerprint that is not its own and
  // waits on until its two seconds are up.
  ASSERT_TRUE(pair::decide(pair::Decision{true, {LOCAL}, "SHA256:someone-else"}));
  auto result = accepting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no answer on the Mac");
  EXPECT_TRUE(fs::exists(pair::dir() / "request.json"));
  EXPECT_TRUE(devices::devices()->empty());
}

TEST_F(Pairing, AnAnswerGivenAfterTheDeviceStoppedWaitingFails) {
  make_offer();
  // With no wait at all the login gives up right after its request, before any answer can come.
  EXPECT_EQ(accept_async(request_line(), std::chrono::milliseconds(0)).get().error().message(), "no answer on the Mac");
  // A refusal must fail just like a permission, so the Mac learns in both cases that nobody is
  // listening.
  for (bool allow : {true, false}) {
    auto late = pair::decide(pair::Decision{allow, {LOCAL}, device_fp});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the device stopped waiting for an answer");
  }
  EXPECT_TRUE(devices::devices()->empty());
  EXPECT_EQ(keys(), "");
}

TEST_F(Pairing, RequestLineRules) {
  struct Case {
    std::string input, message;
  };
  // Well-formed JSON apart from its size: the name alone is 5000 characters, and the line is
  // refused as bad JSON.
  std::string long_line = R"({"pubkey":")" + device_pub + R"(","name":")" + std::string(5000, 'a') + "\"}\n";
  // Messages are compared as prefixes. In the tab case the JSON escape decodes to a real tab,
  // which the error shows escaped again.
  for (const auto& c : std::vector<Case>{
           {long_line, "bad json: "},
           {R"({"pubkey":"ssh-rsa AAAAB3","name":"my vossaline"})" "\n", "expected an ssh-ed25519 public key"},
           {R"({"pubkey":")" + device_pub + R"(","name":"tab\tname"})" "\n", "invalid device name \"tab\\tname\""},
           {R"({"name":"Phone"})" "\n", "bad json: missing field `pubkey`"},
           {"\xff\n", "stream did not contain valid UTF-8"}}) {
    // A failed login uses up its pairing, so each case needs an offer of its own.
    make_offer();
    Input in(c.input);
    auto r = pair::accept_until(in.fd(), Clock::now());
    ASSERT_FALSE(r) << c.input.substr(0, 60);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    // The one-time line goes at login, before the request is judged, so a refused request cannot
    // be followed by a second try.
    EXPECT_EQ(keys().find("vossaline-pair"), std::string::npos);
  }
  // Only the first line counts.
  make_offer();
  auto accepting = accept_async(request_line() + "garbage that is not read\n");
  ASSERT_TRUE(pair::wait_request().value_or(std::nullopt));
  // Allowing a device with no machines is valid: the fleet is empty, yet the device is saved.
  ASSERT_TRUE(pair::decide(pair::Decision{true, {}, device_fp}));
  auto empty = accepting.get();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(devices::devices()->size(), 1u);
}

TEST_F(Pairing, FailedMachinesAreNamedAndTheOthersStayAuthorized) {
  make_offer();
  // The label differs from the target, so the error below shows that failures are named by target.
  Machine mini{"m1", "Mini box", "mini", "default", true, false};
  Machine studio{"m2", "Studio", "studio", "work", true, false};
  ScopedEnv down("FAKE_SSH_DOWN", "mini studio");
  auto accepting = accept_async(request_line());
  ASSERT_TRUE(pair::wait_request().value_or(std::nullopt));
  ASSERT_TRUE(pair::decide(pair::Decision{true, {LOCAL, mini, studio}, device_fp}));
  auto r = accepting.get();
  // The device gets an error although this machine succeeded; what did work is kept all the same.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "mini: ssh: connect to host mini port 22: Connection refused; studio: ssh: connect to host studio port 22: "
            "Connection refused");
  auto saved = devices::devices()->front();
  // The machine that was reached is listed as authorized, and the two that failed stay pending in
  // the order of the decision.
  EXPECT_EQ(saved.machines, std::vector{LOCAL});
  EXPECT_EQ(saved.pending, (std::vector{mini, studio}));
}

}  // namespace
