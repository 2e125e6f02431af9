// `quillmore notify` through the built program: its standard-input records, its answers and its
// refusals. (The relay is reached only by the core tests, whose process trusts the test relay.)
#include <gtest/gtest.h>

#include "core/fsutil/lock.h"
#include "core/jsonio.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

namespace {

using testing_support::TempDir;

using testing_support::Ran;

// Runs `notify` subcommands in a fresh home for each test. Nothing is paired or configured at the
// start, and the refusals below depend on that.
class NotifyCommands : public testing::Test {
 protected:
  Ran quillmore(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    // Callers name just the subcommand and its options; `notify` goes in front before the list is
    // moved into the command.
    args.insert(args.begin(), "notify");
    process::Command cmd(testing_support::quillmore_binary().string(), std::move(args));
    cmd.set_env("HOME", home.path().string());
    cmd.set_env("VOSSALINE_HOME", (home / "data").string());
    cmd.remove_env("TAMBERLY_SESSION");
    // The idle case expects "idle unavailable", an answer that must not depend on the desktop of
    // whoever runs the tests.
    cmd.remove_env("DISPLAY");
    process::RunOptions options;
    // A missing input and an empty one are the same here: both reach the program as an empty
    // string.
    options.input = input.value_or("");
    auto ran = process::run(std::move(cmd), options);
    EXPECT_TRUE(ran) << ran.error().message();
    if (!ran) return {-1, "", ""};
    return {ran->status.code(), ran->out, ran->err};
  }
  // Returns the raw text, so the comparisons also fix the key order, the compact form and the
  // absence of a final line end.
  std::string config() { return testing_support::read_file(home / "data/notify/config.json"); }

  TempDir home;
};

TEST_F(NotifyCommands, ConfigureReadsOneLineOfJson) {
  // Shows that {} takes the default relay, that both spellings of the URL key are stored as
  // relayURL, and that a two-element array means URL and token. A second line is ignored. A
  // repeated key or a third element makes the configuration invalid, while a well-formed record
  // with an http URL gets the different "relay configuration" message.
  struct Case {
    std::string input;
    std::string stored;  // empty: refused
    std::string err;
  } cases[] = {
      {"{}\n", R"({"relayURL":"https://push.vossaline.dev/","adminToken":null})", ""},
      {R"({"relayUrl":"https://relay.example:8443/"})" "\n{\"relayURL\":\"https://other.example/\"}\n",
       R"({"relayURL":"https://relay.example:8443/","adminToken":null})", ""},
      {R"(["https://a.example/",")" + std::string(32, 'x') + "\"]",
       R"({"relayURL":"https://a.example/","adminToken":")" + std::string(32, 'x') + "\"}", ""},
      {"", "", "quillmore: invalid JSON input\n"},
      {"{\"relayURL\":1}", "", "quillmore: invalid configuration\n"},
      {R"({"relayURL":"https://a/","relayURL":"https://b/"})", "", "quillmore: invalid configuration\n"},
      {R"(["https://a.example/",null,3])", "", "quillmore: invalid configuration\n"},
      {R"({"relayURL":"http://a.example/"})", "", "quillmore: invalid relay configuration\n"},
  };
  for (const auto& c : cases) {
    // Without this, a file stored by the previous case could pass for the result of the next one.
    std::filesystem::remove_all(home / "data/notify");
    auto ran = quillmore({"configure", "--json"}, c.input);
    if (c.stored.empty()) {
      EXPECT_EQ(ran.status, 1) << c.input;
      EXPECT_EQ(ran.err, c.err) << c.input;
      EXPECT_EQ(ran.out, "");
    } else {
      EXPECT_EQ(ran.status, 0) << c.input << ran.err;
      EXPECT_EQ(ran.out, "{\"ok\":true}\n");
      EXPECT_EQ(config(), c.stored);
    }
  }
}

TEST_F(NotifyCommands, InputIsBoundedToOneLineOf16KiB) {
  std::string fits = R"({"relayURL":"https://a.example/","pad":")";
  // The opening text has 40 bytes and the ending 3 (quote, brace, line end), so 16341 bytes of
  // padding give exactly 16384.
  fits += std::string(16384 - fits.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(fits.size(), 16384u);
  EXPECT_EQ(quillmore({"configure"}, fits).status, 0);
  std::string over = fits;
  // The extra byte goes before the closing quote, so the JSON stays valid. The record itself now
  // has 16384 bytes and the line end is byte 16385: the refusal shows that the line end counts
  // towards the limit.
  over.insert(over.size() - 3, "x");
  EXPECT_EQ(quillmore({"configure"}, over).err, "quillmore: JSON input too large\n");
  over.back() = 'x';  // 16385 bytes and no line end at all
  EXPECT_EQ(quillmore({"configure"}, over).err, "quillmore: JSON input too large\n");
  // The byte 0xff cannot occur in UTF-8, so this is not valid JSON text.
  EXPECT_EQ(quillmore({"configure"}, "{\"relayURL\":\"\xff\"}").status, 1);
}

TEST_F(NotifyCommands, RecordsThatCannotBeRead) {
  // The id is checked before deviceFp, so a bad id is reported even when both are wrong. An id in
  // braces or with the urn:uuid: prefix is accepted, and the unknown registration is then reported
  // in the plain form.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{"register"}, "[1,2]", "quillmore: invalid registration\n"},
      {{"register"}, R"({"id":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f"})", "quillmore: invalid registration\n"},
      {{"presence"}, "{}", "quillmore: invalid presence\n"},
      {{"unregister"}, R"({"id":"nope"})", "quillmore: invalid id\n"},
      {{"unregister"}, R"({"id":"{0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f}"})", "quillmore: missing deviceFp\n"},
      {{"unregister"}, R"({"id":"urn:uuid:0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","deviceFp":"fp"})",
       "quillmore: unknown registration 0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f\n"},
      {{"watch-fleet"}, R"({"deviceFp":"fp"})", "quillmore: invalid fleet\n"},
      {{"idle"}, "", "quillmore: idle unavailable\n"},
      {{"watch"}, "", "quillmore: no configured registration\n"},
  };
  for (const auto& c : cases) {
    auto ran = quillmore(c.args, c.input);
    EXPECT_EQ(ran.status, 1) << c.input;
    EXPECT_EQ(ran.err, c.err) << c.input;
    EXPECT_EQ(ran.out, "");
  }
}

TEST_F(NotifyCommands, RegistrationOfAnUnpairedPhoneIsRefused) {
  // All fields that registration asks for are filled in, so the refusal comes from the pairing
  // check and not from "invalid registration". Even with --json the error is a plain line.
  std::string input = R"({"id":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","deviceFp":"SHA256:x","keyId":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","key":"QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=","alertToken":")" +
                      std::string(64, 'a') + R"(","revokeHash":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE","alerts":true,"activeOnly":false,"activeUntil":0})";
  auto ran = quillmore({"register", "--json"}, input);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "quillmore: device is not paired or is revoking\n");
}

TEST_F(NotifyCommands, WatchIsRefusedWhileAnotherWatcherHoldsTheLock) {
  // The pending revocation gives the watcher something to do. With an empty data folder, `watch`
  // answers "no configured registration", as in the cases above, and the lock would not be what is
  // tested.
  testing_support::write_file(home / "data/notify/9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c01.revoke",
                              R"({"id":"9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c01","relay_url":"https://127.0.0.1:9/","secret":"s"})");
  // The lock belongs to the test process and is kept in a named variable, so it is still held
  // while the child runs.
  auto held = fsutil::FileLock::try_lock(home / "data/notify/watch.lock");
  ASSERT_TRUE(held);
  auto ran = quillmore({"watch"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "quillmore: notify watcher already running\n");
}

}  // namespace
