// The resumable transport end to end: a phone-like Python peer runs `quillmore resumable
// challenge` and `bootstrap` with a real Ed25519 proof, talks to the detached helper over TLS
// WebSocket (transport command, drop, resume with replay), and the helper ends when the device
// loses its authorization. Also the rules of the command filter and of the bind address.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/machine/devices.h"
#include "core/process/run.h"
#include "cli/resumable/bind.h"
#include "cli/resumable/bootstrap.h"
#include "cli/resumable/module.h"
#include "cli/resumable/state.h"
#include "cli/resumable/transport.h"
#include "tests/support/tempdir.h"
#include "core/codec.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The three members come from one key pair. The phone script signs with the private seed, the host
// checks that proof against the public line it has saved, and the fingerprint ties the two
// together.
struct DeviceKey {
  std::string seed_hex, pubkey, fp;
};

// Builds the pair with OpenSSL and writes it in OpenSSH's notation. Both the public line and the
// fingerprint are made from the same binary blob, so they cannot disagree.
DeviceKey make_key() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  unsigned char seed[32], pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, seed, &n);
  // The length argument is the buffer's capacity on entry and the bytes written on return, so it
  // is set again before the second call.
  n = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  // SSH wire form: each field follows its length as four big-endian bytes, 11 for the name and 32
  // for the key. The explicit 19 (4 + 11 + 4) is needed because the literal starts with a zero
  // byte, where a plain C string would end. The whole blob is 51 bytes.
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(reinterpret_cast<char*>(pub), 32);
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), d);
  DeviceKey key;
  static const char* HEX = "0123456789abcdef";
  // High half first: the byte 0x3f becomes "3f", and the 32 bytes become 64 digits.
  for (unsigned char b : seed) key.seed_hex += std::string{HEX[b >> 4], HEX[b & 15]};
  key.pubkey = "ssh-ed25519 " + codec::base64_encode(blob, true) + " phone";
  // The hash covers the binary blob and not the text line, so the trailing word "phone" has no
  // part in it.
  key.fp = "SHA256:" + codec::base64_encode(std::string_view(reinterpret_cast<char*>(d), 32), false);
  return key;
}

// A data directory with one paired phone, and a copy of the program (a hard link) beside a
// stand-in for the shipped multiplexer and, as installed, the session server module.
class World {
 public:
  // The environment overrides are members, so they are in force before the body runs. The device
  // list saved below therefore goes where VOSSALINE_HOME points, inside the temporary home.
  explicit World(bool with_module = true)
      : data_(home_ / "data"),
        env_home_("HOME", (home_ / "home").string()),
        env_data_("VOSSALINE_HOME", data_.string()),
        env_ssh_("SSH_CONNECTION", "127.0.0.1 50000 127.0.0.1 22"),
        env_mulvo_("TAMBERLY_MULVO", std::nullopt) {
    fs::create_directories(home_ / "home");
    fs::path real = QUILLMORE_BINARY;
    // The folder is made next to the real program because a hard link cannot cross file systems,
    // and the temporary directory may be on another one. mkdtemp replaces the six X's in place,
    // which is why it gets a writable string.
    std::string tmpl = (real.parent_path() / "session-e2e.XXXXXX").string();
    bin_ = ::mkdtemp(tmpl.data());
    fs::create_hard_link(real, bin_ / "quillmore");
    if (with_module)
      fs::create_hard_link(real.parent_path() / resumable::module::FILE_NAME, bin_ / resumable::module::FILE_NAME);
    // The script gives tests three things to recognise: its arguments, printed before it waits;
    // the line it was sent; and an exit code of 7, which neither success nor the program's own
    // refusals (1) produce. While it waits for input, a client can drop and resume.
    testing_support::write_file(bin_ / "mulvo",
                                "#!/bin/sh\necho \"mulvo $*\"\nread line\necho \"got $line\"\nexit 7\n");
    // Execute permission is required for the script to be started directly.
    fs::permissions(bin_ / "mulvo", fs::perms::owner_all);
    key_ = make_key();
    machine::Machine local;
    local.id = "local";
    local.enabled = true;
    machine::devices::Device d;
    d.fp = key_.fp;
    d.name = "phone";
    d.pubkey = key_.pubkey;
    d.machines = {local};
    // The result is kept in a named variable so that it lives through the save on the next lines;
    // a temporary would be gone before it.
    auto lock = machine::devices::lock();
    EXPECT_TRUE(lock);
    EXPECT_TRUE(machine::devices::save_devices({d}));
  }
  // The body runs before the members are destroyed, so the data directory with its pid file still
  // exists here.
  ~World() {
    // Ends a helper still running, then removes the program's folder.
    if (auto pid = read(private_dir() / "pid"); !pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    // The overload with an error code reports a failed removal instead of throwing, since an
    // exception leaving a destructor ends the whole test program.
    std::error_code ec;
    fs::remove_all(bin_, ec);
  }
  // Has to give the same folder as the program chooses for this device, because tests look there
  // for what the helper writes. Hashing also keeps the fingerprint's ':' and any '/' out of the
  // name.
  fs::path private_dir() const { return data_ / "resumable" / resumable::sha256_hex(key_.fp); }
  // A missing file and an empty one both read as the empty string, so a caller that cares about
  // the difference must check for existence itself.
  static std::string read(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? testing_support::read_file(p) : std::string();
  }
  // Runs the script to its end and parses its standard output as one JSON value. Bad output yields
  // a discarded value rather than an exception. The checks are EXPECT because ASSERT can only be
  // used in functions returning void.
  json phone() {
    process::Command cmd("/usr/bin/python3", {std::string(QUILLMORE_TESTS_DIR) + "/session/client/phone.py"});
    cmd.arg("--quillmore").arg((bin_ / "quillmore").string()).arg("--fp").arg(key_.fp);
    cmd.arg("--seed").arg(key_.seed_hex).arg("--workdir").arg(home_.path().string());
    auto r = process::run(cmd, {.timeout = std::chrono::seconds(600)});
    EXPECT_TRUE(r);
    EXPECT_TRUE(r->status.success()) << r->err;
    auto j = json::parse(r->out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r->out << r->err;
    return j;
  }
  fs::path quillmore() const { return bin_ / "quillmore"; }
  const DeviceKey& key() const { return key_; }

 private:
  // Declared first, so that it exists before data_ and the overrides are computed from it and is
  // destroyed after them, as members go in reverse order.
  testing_support::TempDir home_;
  fs::path data_;
  testing_support::ScopedEnv env_home_, env_data_, env_ssh_, env_mulvo_;
  fs::path bin_;
  DeviceKey key_;
};

// The script holds the whole conversation and returns a record of each phase, so the first half
// only inspects that record. The second half acts on the helper the script left running.
TEST(Resumable, PhoneBootstrapsRunsResumesAndLosesTheHelperWithItsAuthorization) {
  World world;
  json r = world.phone();
  ASSERT_FALSE(r.contains("error")) << r["error"];
  // A reference into r. Looking up other names in r may add null members but does not move this
  // one.
  const json& d = r["descriptor"];
  EXPECT_EQ(d["version"], 1);
  // Agrees with the third field of the SSH_CONNECTION that World sets, the address of the host's
  // side.
  EXPECT_EQ(d["host"], "127.0.0.1");
  // A descriptor starts with both ports at 0, so a non-zero value shows that real ports were
  // filled in.
  EXPECT_NE(d["wssPort"], 0);
  EXPECT_NE(d["quicPort"], 0);
  EXPECT_EQ(d["serverName"], "quillmore-transport");
  EXPECT_EQ(d["deviceFp"], world.key().fp);
  EXPECT_EQ(d["token"].get<std::string>().size(), 64u);

  // The word "transport" is consumed by the program and the remaining arguments reach the
  // multiplexer in order. Output numbering starts at 1.
  EXPECT_EQ(r["first"], json({{"type", "Stdout"}, {"seq", 1}, {"data", "mulvo --session quillmore remote-api-bridge\n"}}));
  // Resuming returns the same Started message, and the missed record comes back under its old
  // number 1. A freshly started command would not be a resume.
  EXPECT_EQ(r["restarted"], r["started"]);
  EXPECT_EQ(r["replay"], r["first"]);
  // Output may be cut into several Stdout messages at any point, so the pieces are joined before
  // comparing and other kinds are skipped.
  std::string rest;
  for (auto& m : r["rest"])
    if (m["type"] == "Stdout") rest += m["data"];
  EXPECT_EQ(rest, "got ping\n");
  EXPECT_EQ(r["rest"].back()["type"], "Exit");
  EXPECT_EQ(r["rest"].back()["code"], 7);
  EXPECT_EQ(r["denied"], json({{"type", "Denied"}, {"reason", "command not allowed"}}));
  // A second bootstrap finds the live helper and hands out the same descriptor.
  EXPECT_EQ(r["again"], d);

  // Removing the device (a new transport generation) ends the helper within about a second.
  fs::path dir = world.private_dir();
  ASSERT_TRUE(fs::exists(dir / "descriptor.json"));
  // The saved device list still holds the phone; this file alone changes, so its new content is
  // what ends the helper.
  resumable::write_private(dir / "generation", std::string(64, 'a'));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);  // a hang detector
  // The loop also stops at the deadline, and the check after it tells the two outcomes apart.
  while (fs::exists(dir / "descriptor.json") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dir / "descriptor.json"));
  // Only the descriptor is withdrawn when the helper ends; the pid file stays. The log check below
  // holds for an absent log as well as an empty one.
  EXPECT_TRUE(fs::exists(dir / "pid"));
  EXPECT_EQ(World::read(dir / "serve.log"), "");
}

// The helper loads the session server from beside the program; without the module it says so
// and serves nothing.
TEST(Resumable, HelperWithoutTheServerModuleFailsClearly) {
  World world(false);
  // No bootstrap runs in this test, so the folder the helper is pointed at has to be made here.
  fs::create_directories(world.private_dir());
  auto r = process::run(
      process::Command(world.quillmore().string(), {"resumable", "serve", "--dir", world.private_dir().string()}),
      {.timeout = std::chrono::seconds(300)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code(), 1);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "quillmore: session server module not found: libmulvo_eternal_server.so must be installed "
                    "beside quillmore\n");
  EXPECT_FALSE(fs::exists(world.private_dir() / "descriptor.json"));
}

// A helper that cannot set up its QUIC endpoint does not serve the TLS WebSocket alone: it ends
// with the error and publishes nothing. The key is on a curve that the WebSocket's TLS takes and
// the QUIC transport's TLS does not.
TEST(Resumable, HelperWithoutItsQuicEndpointEndsWithTheError) {
  World world;
  fs::path dir = world.private_dir();
  fs::create_directories(dir);
  // The pair is placed under the names key.pem and cert.pem in the helper's folder before it
  // starts, with the descriptor's server name as its subject.
  auto made = process::run(
      process::Command("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp256k1",
                                   "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
                                   (dir / "cert.pem").string(), "-days", "30", "-subj", "/CN=quillmore-transport"}),
      {.timeout = std::chrono::seconds(300)});
  ASSERT_TRUE(made && made->status.success());
  // Taken from the saved device list, so that a mismatched authorization cannot be the reason the
  // helper ends.
  auto generation = machine::devices::transport_generation(world.key().fp);
  ASSERT_TRUE(generation);
  resumable::Descriptor d;
  d.host = "127.0.0.1";
  d.token = std::string(64, 'a');
  d.device_fp = world.key().fp;
  d.epoch = "e";
  // Stands where a bootstrap's record would be. The ports are left at 0, as no endpoint is open
  // yet.
  ASSERT_TRUE(resumable::write_private(dir / "pending.json", resumable::to_json(resumable::Pending{d, *generation})));
  auto r = process::run(
      process::Command(world.quillmore().string(), {"resumable", "serve", "--dir", dir.string()}),
      {.timeout = std::chrono::seconds(300)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code(), 1);
  // Only the prefix is compared, because the rest of the text may depend on the TLS library.
  EXPECT_TRUE(r->err.starts_with("quillmore: io error: ")) << r->err;
  EXPECT_FALSE(fs::exists(dir / "descriptor.json"));
}

TEST(Resumable, ChallengeAndBootstrapRefuseBadProofs) {
  World world;
  // Runs the program once and returns its exit code and standard error; the proof, when there is
  // one, goes in through standard input.
  auto run = [&](std::vector<std::string> args, std::string input = {}) {
    process::Command cmd(world.quillmore().string(), std::move(args));
    auto r = process::run(cmd, {.timeout = std::chrono::seconds(300), .input = input});
    return std::make_pair(r->status.code(), r->err);
  };
  const std::string fp = world.key().fp;
  auto [code, err] = run({"resumable", "challenge", "--device", "SHA256:unknown"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "quillmore: device is not approved on this host\n");
  // The rows also fix the order of the checks. 1025 blanks are not JSON either, yet the size is
  // what gets reported. A well-formed proof gets as far as the challenge lookup, and none has been
  // requested at that point.
  struct Case {
    std::string proof, error;
  } cases[] = {
      {std::string(1025, ' '), "proof too large"},
      {"{\"nonce\":\"a\",\"signature\":\"b\",\"x\":1}", "invalid proof JSON"},
      {"{\"nonce\":\"a\"}", "invalid proof JSON"},
      {"{\"nonce\":\"a\",\"signature\":\"b\"}", "missing challenge"},
  };
  for (const auto& c : cases) {
    auto [code2, err2] = run({"resumable", "bootstrap", "--device", fp}, c.proof);
    EXPECT_EQ(err2, "quillmore: " + c.error + "\n") << c.proof.substr(0, 40);
  }
  // A wrong nonce spends the challenge.
  run({"resumable", "challenge", "--device", fp});
  EXPECT_EQ(run({"resumable", "bootstrap", "--device", fp}, "{\"signature\":\"AA==\",\"nonce\":\"x\"}").second,
            "quillmore: invalid or expired challenge\n");
  // The same bytes meet a different error this time: the failed attempt used the challenge up, so
  // each further try needs a new one.
  EXPECT_EQ(run({"resumable", "bootstrap", "--device", fp}, "{\"signature\":\"AA==\",\"nonce\":\"x\"}").second,
            "quillmore: missing challenge\n");
}

TEST(Resumable, TransportCommandBecomesTheShippedMultiplexer) {
  World world;
  auto run = [&](std::vector<std::string> args) {
    process::Command cmd(world.quillmore().string(), std::move(args));
    // Every run gets the line, but only the accepted command reads it.
    auto r = process::run(cmd, {.timeout = std::chrono::seconds(300), .input = std::string("x\n")});
    return std::make_tuple(r->status.code(), r->out, r->err);
  };
  // Exit code, output and input all pass straight through, and the program adds nothing to
  // standard error.
  EXPECT_EQ(run({"--session", "quillmore", "transport", "remote-api-bridge"}),
            std::make_tuple(7, std::string("mulvo --session quillmore remote-api-bridge\ngot x\n"), std::string()));
  EXPECT_EQ(run({"--session", "other", "transport", "remote-api-bridge"}),
            std::make_tuple(1, std::string(), std::string("quillmore: transport requires the Quillmore session\n")));
  // The script prints before doing anything else, so empty output shows that it was not started
  // for a refused command.
  EXPECT_EQ(run({"--session", "quillmore", "transport", "rm", "-rf", "/"}),
            std::make_tuple(1, std::string(),
                            std::string("quillmore: transport accepts only remote-api-bridge or bounded terminal "
                                        "control/observe\n")));
}

TEST(Resumable, TransportAcceptsOnlyItsShapes) {
  // Splits at single spaces. The space appended to the text flushes the last word, so "a b" gives
  // "a" and "b"; two spaces in a row would give an empty word between them.
  auto words = [](std::string text) {
    std::vector<std::string> out;
    std::string w;
    for (char c : text + " ") {
      if (c == ' ') {
        out.push_back(w);
        w.clear();
      } else {
        w += c;
      }
    }
    return out;
  };
  std::string t128(128, 'a');
  // The rows sit at the edges of the grammar. Sizes run from 1 to 65535, and "+080" counts as a
  // number. A target has at most 128 characters and may not start with '-'. Options keep a fixed
  // order, --takeover belongs to control alone, and a resume token must be hexadecimal, so "g"
  // fails.
  struct Case {
    std::string args;
    bool ok;
  } cases[] = {
      {"remote-api-bridge", true},
      {"terminal session observe w:1.2_x-y --cols 80 --rows 24", true},
      {"terminal session control w1 --cols +080 --rows 65535", true},
      {"terminal session control w1 --cols 80 --rows 24 --takeover", true},
      {"terminal session observe w1 --cols 80 --rows 24 --takeover", false},
      {"terminal session control w1 --cols 80 --rows 24 --resume-token aB09 --resume-epoch ff --resume-terminal t2", true},
      {"terminal session control w1 --cols 80 --rows 24 --resume-token g --resume-epoch ff --resume-terminal t2", false},
      {"terminal session control " + t128 + " --cols 80 --rows 24", true},
      {"terminal session control " + t128 + "a --cols 80 --rows 24", false},
      {"terminal session control -w --cols 80 --rows 24", false},
      {"terminal session control w/1 --cols 80 --rows 24", false},
      {"terminal session control w1 --cols 0 --rows 24", false},
      {"terminal session control w1 --cols 65536 --rows 24", false},
      {"terminal session control w1 --cols -1 --rows 24", false},
      {"terminal session control w1 --rows 24 --cols 80", false},
      {"remote-api-bridge x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resumable::allowed_shape(words(c.args)), c.ok) << c.args;
  // The capital Q is enough for a refusal: the session name is compared exactly.
  EXPECT_EQ(resumable::transport_command("Quillmore", {"remote-api-bridge"}).error().message(),
            "transport requires the Quillmore session");
  // This is a valid array of words with nothing after "transport", so it passes the parser and
  // fails on its shape. The texts below fail earlier, as a trailing comma, a number, text after
  // the array or an object is not a list of words.
  EXPECT_EQ(resumable::command_filter("[\"--session\",\"quillmore\",\"transport\"]").error(),
            "transport accepts only remote-api-bridge or bounded terminal control/observe");
  for (std::string bad : {"[\"--session\",\"quillmore\",\"transport\",\"remote-api-bridge\",]", "[1]",
                          "[\"--session\",\"other\",\"transport\",\"remote-api-bridge\"] x", "{}"})
    EXPECT_EQ(resumable::command_filter(bad).error(), "invalid command") << bad;
}

TEST(Resumable, BindAddressMustBePrivate) {
  struct Case {
    std::string text;
    bool ok;
  } hosts[] = {{"127.0.0.1", true},  {"10.1.2.3", true},     {"172.31.255.255", true}, {"192.168.0.1", true},
               {"100.64.0.1", true}, {"100.127.255.255", true}, {"::1", true},          {"fd12::1", true},
               {"172.32.0.1", false}, {"100.128.0.1", false}, {"169.254.1.1", false},   {"8.8.8.8", false},
               {"fe80::1", false},   {"::ffff:10.0.0.1", false}};
  for (const auto& h : hosts) {
    auto a = resumable::bind::parse(h.text);
    ASSERT_TRUE(a) << h.text;
    EXPECT_EQ(resumable::bind::private_host(*a), h.ok) << h.text;
  }
  // The parser takes a bare address: brackets, a port or a zone make it fail, whatever the address
  // itself is.
  for (std::string bad : {"[::1]", "127.0.0.1:80", "fe80::1%eth0"}) EXPECT_FALSE(resumable::bind::parse(bad)) << bad;
  struct Ssh {
    std::optional<std::string> value;
    std::string result;
  } ssh[] = {{"10.0.0.5 51234 10.0.0.2 22", "10.0.0.2"},
             {"10.0.0.5 51234 203.0.113.7 22", "resumable bind requires a private host address"},
             {"::1 5 ::1 22", "::1"},
             {"10.0.0.5 51234", "invalid SSH_CONNECTION"},
             {"fe80::1%en0 22 fe80::2%en0 22", "invalid SSH_CONNECTION address"},
             {std::nullopt, "SSH_CONNECTION is required"}};
  // With no usable PATH, no program installed on the test machine can be found through it and
  // change the results.
  testing_support::ScopedEnv no_tailscale("PATH", "/nonexistent");
  for (const auto& s : ssh) {
    // Lives for one round of the loop, so each row starts from the same environment.
    testing_support::ScopedEnv env("SSH_CONNECTION", s.value);
    auto r = resumable::bind::bind_address(std::nullopt);
    EXPECT_EQ(r ? r->text() : r.error(), s.result) << s.value.value_or("(unset)");
  }
  // The environment offers a usable address here, so the refusal shows that an explicit address is
  // checked too and not quietly replaced.
  testing_support::ScopedEnv env("SSH_CONNECTION", "10.0.0.5 1 10.0.0.2 22");
  EXPECT_EQ(resumable::bind::bind_address(resumable::bind::parse("8.8.8.8")).error(),
            "resumable bind requires a private host address");
}

TEST(Resumable, StateRecordReadersNameTheFaultyMember) {
  // The members of a descriptor without braces and without the epoch, so that each row can leave
  // the epoch out, add it, or repeat a member after it.
  const std::string desc =
      R"("version":1,"host":"h","quicPort":1,"wssPort":2,"serverName":"n","caPem":"c","token":"t","deviceFp":"f")";
  // A repeated member is reported as a duplicate even when its second value is bad as well; the
  // same bad value on its own is reported as a value error. Limits follow each member's width: 255
  // for the version, 65535 for ports. Faults inside a pending record's descriptor carry the inner
  // member's plain name.
  struct Case {
    int record;  // 0 challenge, 1 descriptor, 2 pending
    std::string text;
    const char* error;
  } cases[] = {
      {0, "[]", "invalid type: expected an object"},
      {0, R"({"nonce":"n","generation":"g"})", "missing field `issued_at`"},
      {0, R"({"nonce":5,"issued_at":1,"generation":"g"})", "invalid type for `nonce`: expected a string"},
      {0, R"({"nonce":"n","issued_at":-1,"generation":"g"})",
       "invalid value for `issued_at`: expected an integer up to 18446744073709551615"},
      {0, R"({"nonce":"n","issued_at":1.5,"generation":"g"})",
       "invalid value for `issued_at`: expected an integer up to 18446744073709551615"},
      {1, "{" + desc + "}", "missing field `epoch`"},
      {1, "{" + desc + R"(,"epoch":"e","version":"1"})", "duplicate key \"version\""},
      {1, R"({"host":"h","quicPort":1,"wssPort":2,"serverName":"n","caPem":"c","token":"t","deviceFp":"f","epoch":"e",)"
          R"("version":"1"})",
       "invalid value for `version`: expected an integer up to 255"},
      {1, "{" + desc + R"(,"epoch":"e","wssPort":65536})", "duplicate key \"wssPort\""},
      {1, R"({"version":1,"host":"h","quicPort":65536,"wssPort":2,"serverName":"n","caPem":"c","token":"t",)"
          R"("deviceFp":"f","epoch":"e"})",
       "invalid value for `quicPort`: expected an integer up to 65535"},
      {1, "7", "invalid type: expected an object"},
      {2, R"({"generation":"g"})", "missing field `descriptor`"},
      {2, R"({"descriptor":[],"generation":"g"})", "invalid type for `descriptor`: expected an object"},
      {2, "{\"descriptor\":{" + desc.substr(desc.find(',') + 1) + R"(,"epoch":"e"},"generation":"g"})",
       "missing field `version`"},
      {2, "{\"descriptor\":{" + desc + R"(,"epoch":"e"}})", "missing field `generation`"},
      {2, "{\"descriptor\":{" + desc + R"(,"epoch":"e"},"generation":null})",
       "invalid type for `generation`: expected a string"},
  };
  for (const auto& c : cases) {
    // The readers return different types, so each branch takes the error text to give the
    // expression one type.
    std::string error = c.record == 0   ? resumable::read_challenge(c.text).error()
                        : c.record == 1 ? resumable::read_descriptor(c.text).error()
                                        : resumable::read_pending(c.text).error();
    EXPECT_EQ(error, c.error) << c.text;
  }

  // Everything but the epoch keeps its default, so the text below fixes the defaults along with
  // the names and order of the members.
  resumable::Pending pending{resumable::Descriptor{}, "g"};
  pending.descriptor.epoch = "e";
  const std::string text = resumable::to_json(pending);
  EXPECT_EQ(text,
            R"({"descriptor":{"version":1,"host":"","quicPort":0,"wssPort":0,"serverName":"quillmore-transport",)"
            R"("caPem":"","token":"","deviceFp":"","epoch":"e"},"generation":"g"})");
  auto back = resumable::read_pending(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->descriptor, pending.descriptor);
  EXPECT_EQ(back->generation, "g");
  // The largest 64-bit value, 2^64 - 1. Passing through a floating-point number would round it to
  // 2^64, so the exact digits show that it stays an integer both ways.
  const resumable::Challenge challenge{"n", 18446744073709551615u, "g"};
  EXPECT_EQ(resumable::to_json(challenge), R"({"nonce":"n","issued_at":18446744073709551615,"generation":"g"})");
  EXPECT_EQ(*resumable::read_challenge(resumable::to_json(challenge)), challenge);
}

TEST(Resumable, StateRecordsReadStrictly) {
  resumable::Descriptor d;
  d.host = "127.0.0.1";
  d.token = "t";
  d.device_fp = "fp";
  d.epoch = "e";
  std::string text = resumable::to_json(d);
  EXPECT_EQ(text,
            "{\"version\":1,\"host\":\"127.0.0.1\",\"quicPort\":0,\"wssPort\":0,\"serverName\":"
            "\"quillmore-transport\",\"caPem\":\"\",\"token\":\"t\",\"deviceFp\":\"fp\",\"epoch\":\"e\"}");
  // Drops the closing brace to append one more member. Unknown members are ignored in a
  // descriptor, while the proof given to bootstrap is refused for one; blanks around the object
  // are accepted.
  EXPECT_EQ(*resumable::read_descriptor(" " + text.substr(0, text.size() - 1) + ",\"extra\":2}\n"), d);
  EXPECT_FALSE(resumable::read_descriptor(text + " {}"));
  std::string big = text;
  // 11 is the length of the text "version":1 with its quotes. 256 is one past the limit and must
  // be refused, not wrapped round to 0.
  big.replace(big.find("\"version\":1"), 11, "\"version\":256");
  EXPECT_FALSE(resumable::read_descriptor(big));
  testing_support::TempDir dir;
  ASSERT_TRUE(resumable::write_private(dir / "pid", "42"));
  EXPECT_EQ(testing_support::read_file(dir / "pid"), "42");
  // The mask leaves the nine permission bits, which must be exactly read and write for the owner.
  EXPECT_EQ(fs::status(dir / "pid").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One entry in the folder means that writing left no temporary file beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
