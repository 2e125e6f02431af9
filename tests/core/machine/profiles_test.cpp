/*
 * Checks the machine catalogue as seen through the fake multiplexer: reading and caching the list,
 * working out each machine's status, and building and running the commands that change the
 * catalogue. The fixture points environment variables at files under one temporary world, so a
 * test writes the catalogue, calls the profiles functions, and then reads back which commands were
 * run. The cached list is state shared by the whole process, so it has to be forgotten around each
 * test that reads it. The later tests use no fixture: they cover transports, argument checks, and
 * a run against a temporary home directory.
 */
#include <gtest/gtest.h>

#include "tests/fakes/fake_mulvo.h"
#include "tests/core/machine/fixture.h"
#include "core/jsonio.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/profiles.h"
#include "core/machine/profiles_json.h"
#include "core/machine/ssh.h"
#include "core/machine/transport.h"

namespace {

using namespace machine_test;
using machine::Machine;
namespace profiles = machine::profiles;

// The multiplexer here (the fake, with its catalogue in a file) and on the "remote" machines
// (the fake again, reached through the fake ssh, each with its own home).
class Catalogue : public ::testing::Test {
 protected:
  // Declared first because the initialisers below call world.root(), and members are initialised
  // in declaration order. It is also destroyed last, after the environment overrides that point
  // into it.
  World world;
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (world.root() / "catalog.json").string()};
  ScopedEnv commands{"FAKE_MULVO_COMMANDS", (world.root() / "commands.txt").string()};
  ScopedEnv homes{"FAKE_SSH_HOMES", (world.root() / "remote").string()};
  ScopedEnv config_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};

  // The cached list lives outside the fixture, so it is dropped here as well as in the destructor.
  // Otherwise a list read by an earlier test would be returned without running the fake at all.
  Catalogue() {
    world.use_fake("ssh");
    world.use_fake("mulvo");
    profiles::forget_list();
  }
  ~Catalogue() override { profiles::forget_list(); }

  // Writes the file only. After a successful profiles::list(), a test sees the new content only
  // once the cache has been forgotten.
  void set_catalogue(const std::vector<Machine>& machines) {
    testing_support::write_file(world.root() / "catalog.json", jsonio::pretty(machine::to_json(machines)));
  }
  // A multiplexer server for `session` on the remote machine `target`.
  std::unique_ptr<fakes::FakeMulvo> serve(const std::string& target, const std::string& session,
                                          const std::string& script = "{}") {
    // The default session's socket sits directly in the mulvo directory, while a named one gets
    // its own directory: serve("studio", "work") listens at
    // remote/studio/.config/quillmore/mulvo/sessions/work/mulvo.sock. The path must match where
    // the fake ssh looks under FAKE_SSH_HOMES.
    fs::path home = world.root() / "remote" / target;
    fs::path socket = session == "default" ? home / ".config/quillmore/mulvo/mulvo.sock"
                                           : home / ".config/quillmore/mulvo/sessions" / session / "mulvo.sock";
    // Binding a socket does not create missing parent directories, so they must exist before the
    // fake is constructed.
    fs::create_directories(socket.parent_path());
    fs::create_directories(world.root() / "work" / target);
    // The caller owns the server and must keep the pointer in a variable for as long as the
    // machine should answer.
    return std::make_unique<fakes::FakeMulvo>(socket, script, world.root() / "work" / target);
  }
  // The log holds one line for each multiplexer command, in the order run, so comparing the whole
  // text also proves that nothing else was run.
  std::string commands_run() { return testing_support::read_file(world.root() / "commands.txt"); }
};

TEST_F(Catalogue, ListIsReadOnceAndKeptUntilForgotten) {
  set_catalogue({MINI});
  auto first = profiles::list();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, std::vector{MINI});
  set_catalogue({MINI, STUDIO});
  // The file now holds two machines, but the answer is still the cached one. The single logged
  // command confirms that the second call did not run the multiplexer.
  EXPECT_EQ(*profiles::list(), std::vector{MINI});
  EXPECT_EQ(commands_run(), "machine list --json\n");
  profiles::forget_list();
  EXPECT_EQ(*profiles::list(), (std::vector{MINI, STUDIO}));
}

TEST_F(Catalogue, FailedReadsAreErrorsAndRetried) {
  {
    // The error text keeps only the last line of stderr that isn't blank, trimmed of spaces and
    // the carriage return. The earlier "warning" is dropped.
    ScopedEnv fail("FAKE_MULVO_MACHINE_FAIL", "warning\n\n  no such session\r\n");
    auto failed = profiles::list();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "mulvo machine failed: no such session");
    // Called again while the failure is still set up: a failed read must not be cached, and the
    // command count at the end of the test includes this retry.
    EXPECT_FALSE(profiles::list());
  }
  // The command succeeds here but its output lacks a required field, so the failure comes from
  // parsing. It isn't cached either.
  testing_support::write_file(world.root() / "catalog.json", R"([{"id":"m1"}])");
  auto bad = profiles::list();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad json: missing field `label`");
  set_catalogue({});
  EXPECT_TRUE(profiles::list()->empty());
  // Four reads, four commands: two failing runs, one with unusable JSON, and one that returns an
  // empty list, which counts as success.
  EXPECT_EQ(commands_run(), "machine list --json\nmachine list --json\nmachine list --json\nmachine list --json\n");
}

TEST_F(Catalogue, OutputFailureTexts) {
  world.script("failing-mulvo", "printf '%s' \"$FAIL_ERR\" >&2; exit 1");
  ScopedEnv exe("TAMBERLY_MULVO", (world.bin() / "failing-mulvo").string());
  struct Case {
    std::string err;
    std::vector<std::string> args;
    std::string message;
  };
  // The message names only the first argument and cuts the last stderr line to 160 characters, so
  // 300 y's become 160. Empty stderr leaves nothing after the colon, and an empty argument list
  // leaves two spaces after "mulvo".
  for (const auto& c : std::vector<Case>{{"", {"machine", "x"}, "mulvo machine failed: "},
                                         {"x\n" + std::string(300, 'y') + "\n", {"list"}, "mulvo list failed: " + std::string(160, 'y')},
                                         {"oops", {}, "mulvo  failed: oops"}}) {
    ScopedEnv err("FAIL_ERR", c.err);
    auto out = machine::Transport::local().output(std::nullopt, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  world.script("ok-mulvo", "echo out");
  ScopedEnv ok("TAMBERLY_MULVO", (world.bin() / "ok-mulvo").string());
  // On success stdout comes back unchanged, including its final newline.
  EXPECT_EQ(*machine::Transport::local().output(std::nullopt, {}), "out\n");
}

TEST_F(Catalogue, StatusOfEachKindOfMachine) {
  auto mini = serve("mini", "default");
  // The scripted ping reports protocol 21, so this server is reachable but still counts as
  // offline.
  auto old = serve("studio", "work", R"({"methods":{"ping":{"result":{"version":"0.9.0","protocol":21}}}})");
  auto online = profiles::status(MINI);
  EXPECT_TRUE(online.online);
  // The middle of the detail is a measured time, so only its start and end can be compared.
  EXPECT_TRUE(online.detail.starts_with("ssh \u00b7 ") && online.detail.ends_with(" ms")) << online.detail;
  auto mismatch = profiles::status(STUDIO);
  EXPECT_FALSE(mismatch.online);
  EXPECT_EQ(mismatch.detail, "protocol 21 (server 0.9.0), need 22");

  // The two checks above went through ssh. Clearing their log lets the empty call list below speak
  // for the disabled machine alone.
  fs::remove(world.root() / "ssh.log");
  Machine disabled = MINI;
  disabled.enabled = false;
  EXPECT_EQ(profiles::status(disabled).detail, "disabled");
  EXPECT_TRUE(world.ssh_calls().empty());

  Machine blank = MINI;
  blank.target = "";
  EXPECT_EQ(profiles::status(blank).detail, "invalid ssh target \"\"");
  // Set only now, because it makes the fake ssh refuse "mini", which had to be reachable for the
  // first check.
  ScopedEnv down("FAKE_SSH_DOWN", "mini");
  auto unreachable = profiles::status(MINI);
  EXPECT_FALSE(unreachable.online);
  EXPECT_EQ(unreachable.detail, "ssh: connect to host mini port 22: Connection refused");
}

TEST_F(Catalogue, ListWithStatusKeepsCatalogueOrder) {
  Machine third{"m3", "Third", "third", "default", false, true};
  set_catalogue({MINI, STUDIO, third});
  // The first machine answers half a second late, so the others can finish before it. Its result
  // must still come first.
  auto mini = serve("mini", "default", R"({"methods":{"ping":{"delay":0.5,"result":{"version":"1","protocol":22}}}})");
  auto statuses = profiles::list_with_status();
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 3u);
  EXPECT_EQ((*statuses)[0].machine, MINI);
  EXPECT_TRUE((*statuses)[0].online);
  EXPECT_EQ((*statuses)[1].machine, STUDIO);
  // Nothing serves this machine. Its failure marks that one entry offline and does not fail the
  // whole list.
  EXPECT_FALSE((*statuses)[1].online);
  EXPECT_EQ((*statuses)[2].detail, "disabled");
  auto j = profiles::to_json((*statuses)[2]);
  EXPECT_EQ(jsonio::compact(j),
            R"({"id":"m3","label":"Third","target":"third","session":"default","enabled":false,"selected":true,)"
            R"("online":false,"detail":"disabled"})");
  auto back = jsonio::record::read<profiles::Status>(j);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (*statuses)[2]);
}

// A catalogue far larger than any thread budget is checked by a bounded pool, each status in its
// catalogue place.
TEST_F(Catalogue, LargeCatalogueKeepsOrderAndEveryResult) {
  std::vector<Machine> many;
  // Every machine is disabled, so each status is settled without ssh and the test exercises only
  // how the work is shared out and put back in order.
  for (int i = 0; i < 4000; ++i)
    many.push_back(Machine{"m" + std::to_string(i), "M" + std::to_string(i), "t", "default", false, false});
  set_catalogue(many);
  auto statuses = profiles::list_with_status();
  ASSERT_TRUE(statuses) << statuses.error().message();
  ASSERT_EQ(statuses->size(), many.size());
  for (std::size_t i = 0; i < many.size(); ++i) {
    // ASSERT stops at the first wrong entry rather than reporting thousands, and the index tells
    // which one it was.
    ASSERT_EQ((*statuses)[i].machine, many[i]) << i;
    ASSERT_EQ((*statuses)[i].detail, "disabled") << i;
  }
}

TEST_F(Catalogue, AddArgumentsAreChecked) {
  auto args = profiles::add_args("Studio", "studio", "work");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"machine", "add", "studio", "--label", "Studio", "--remote-session",
                                             "work", "--catalog-only"}));
  // An empty session leaves out --remote-session altogether rather than passing an empty value.
  EXPECT_EQ(*profiles::add_args("Studio", "studio", ""),
            (std::vector<std::string>{"machine", "add", "studio", "--label", "Studio", "--catalog-only"}));
  // Each of these characters takes two bytes in UTF-8, so the label is 128 bytes but exactly 64
  // characters: the limit counts characters.
  std::string label64;
  for (int i = 0; i < 64; ++i) label64 += "\xc3\xa9";
  EXPECT_TRUE(profiles::add_args(label64, "studio", std::nullopt));
  EXPECT_TRUE(profiles::add_args("Caf\xc3\xa9 \xf0\x9f\x9a\x80", "studio", std::nullopt));
  // In turn: a leading dash, which could be read as an option, an empty label, only spaces, one
  // character over the limit, and a control character.
  for (std::string bad : {std::string("-x"), std::string(""), std::string("   "), std::string(65, 'a'), std::string("a\tb")}) {
    auto refused = profiles::add_args(bad, "studio", std::nullopt);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "label must be 1-64 printable characters, not starting with '-'");
  }
  EXPECT_EQ(profiles::add_args("S", "a b", std::nullopt).error().message(), "invalid ssh target \"a b\"");
  EXPECT_EQ(profiles::add_args("S", "s", "bad name").error().message(),
            "invalid session name \"bad name\": use ASCII letters, numbers, '.', '_' or '-' (max 64)");
}

TEST_F(Catalogue, AddChecksTheServerFirst) {
  set_catalogue({});
  // Fills the cache with the empty list, so the listing at the end can show the new machine only
  // if add() forgot it.
  ASSERT_TRUE(profiles::list());
  auto refused = profiles::add("Studio", "studio", "work");
  ASSERT_FALSE(refused);
  // The text in parentheses gives the underlying cause, so only the fixed parts around it are
  // compared.
  EXPECT_TRUE(refused.error().message().starts_with("studio: no matching mulvo server running (")) << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with("); start it there first"));
  // Only the earlier listing is logged: a refused add must leave the catalogue untouched.
  EXPECT_EQ(commands_run(), "machine list --json\n");

  auto studio = serve("studio", "work");
  ASSERT_TRUE(profiles::add("Studio", "studio", "work"));
  EXPECT_EQ(commands_run(), "machine list --json\nmachine add studio --label Studio --remote-session work --catalog-only\n");
  auto listed = profiles::list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().target, "studio");
}

}  // namespace

namespace {

TEST(Transport, ClientsAreBuiltWithoutContactingAnything) {
  World world;
  world.use_fake("ssh");
  auto remote = machine::Transport::ssh("mini").client(std::nullopt);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_TRUE(remote->is_relay());
  EXPECT_EQ(remote->socket_path(), "ssh:mini/default");
  // Building the client started no ssh process. Bad targets and session names are therefore
  // reported at this stage, before any connection is tried.
  EXPECT_TRUE(world.ssh_calls().empty());
  EXPECT_EQ(machine::Transport::ssh("a b").client("work").error().message(), "invalid ssh target \"a b\"");
  EXPECT_EQ(machine::Transport::ssh("mini").client("bad name").error().kind(), mulvo::Error::Kind::invalid_session);
  auto local = machine::Transport::local().client("work");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->is_relay());
  EXPECT_EQ(local->socket_path().filename(), "mulvo.sock");
  auto command = machine::Transport::ssh("mini").command(std::nullopt, {"machine", "list"});
  ASSERT_TRUE(command);
  // With no session given, the remote command is the same as one built explicitly for "default".
  EXPECT_EQ(command->args, machine::ssh::command("mini", "default", {"machine", "list"})->args);
}

}  // namespace

namespace {

TEST(ProfileArgs, RemoveAndRenameCheckTheIdFirstThenTheLabel) {
  using Args = std::vector<std::string>;
  const std::string bad_label = "label must be 1-64 printable characters, not starting with '-'";
  EXPECT_EQ(*profiles::remove_args("mac_2-b"), (Args{"machine", "remove", "mac_2-b"}));
  EXPECT_EQ(*profiles::rename_args("m1", "Mac mini"), (Args{"machine", "rename", "--label", "Mac mini", "m1"}));
  // 60 letters and four accented characters make exactly 64 characters, although they take 68
  // bytes.
  EXPECT_TRUE(profiles::rename_args("m1", std::string(60, 'a') + "\u00e9\u00e9\u00e9\u00e9"));
  struct Case {
    std::string id, label, error;
  };
  // The "a b" row has both a bad id and a bad label and expects the id error, which fixes the
  // order of the checks. The row after it shows that quotes and newlines are escaped in the
  // message, and the last one that a control character outside ASCII is refused too.
  std::vector<Case> cases = {
      {"", "ok", "invalid machine id \"\""},
      {std::string(65, 'a'), "ok", "invalid machine id \"" + std::string(65, 'a') + "\""},
      {"-m", "ok", "invalid machine id \"-m\""},
      {"a b", "-bad", "invalid machine id \"a b\""},
      {"a\"\n", "ok", "invalid machine id \"a\\\"\\n\""},
      {"m1", "   ", bad_label},
      {"m1", std::string(65, 'x'), bad_label},
      {"m1", "-x", bad_label},
      {"m1", "a\tb", bad_label},
      {"m1", "a\u0085b", bad_label},
  };
  for (const auto& c : cases) {
    auto renamed = profiles::rename_args(c.id, c.label);
    ASSERT_FALSE(renamed) << c.id << " " << c.label;
    EXPECT_EQ(renamed.error().message(), c.error);
    // The label rows all use "m1", a valid id, so remove_args would succeed there and have no
    // error to read.
    if (c.error != bad_label) {
      EXPECT_EQ(profiles::remove_args(c.id).error().message(), c.error);
    }
  }
}

TEST(ProfileRun, RunsThisMacsMultiplexerAndForgetsTheCachedList) {
  testing_support::TempDir home;
  // The catalogue is found through HOME, so the commands below change a temporary one and not the
  // user's own.
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv mulvo{"TAMBERLY_MULVO", testing_support::mulvo_binary().string()};
  ScopedEnv config{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  profiles::forget_list();
  ASSERT_TRUE(profiles::run({"machine", "add", "studio", "--label", "Studio", "--catalog-only"}));
  auto listed = profiles::list();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE(profiles::run(*profiles::rename_args(listed->front().id, "Studio \u00e9")));
  // No forget_list() in between: the new label shows up only because run() drops the cached list.
  EXPECT_EQ(profiles::list()->front().label, "Studio \u00e9");
  auto failed = profiles::run(*profiles::remove_args("nope"));
  ASSERT_FALSE(failed);
  // This error names the whole command, not just its first argument as Transport's output() does.
  EXPECT_EQ(failed.error().message(), "mulvo machine remove nope failed: mulvo: no machine \"nope\" in the catalogue");
  // `listed` was read before the rename, but its id still works because renaming changes only the
  // label.
  ASSERT_TRUE(profiles::run(*profiles::remove_args(listed->front().id)));
  EXPECT_TRUE(profiles::list()->empty());
  // The cache outlives the temporary home, so a later test must not find this list in it.
  profiles::forget_list();
}

}  // namespace
