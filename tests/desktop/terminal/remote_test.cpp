// A paired machine over a real sshd on 127.0.0.1: its logins have their own HOME, where the built
// multiplexer lies in ~/.local/bin and serves the session "work" on real tmux. This side reads
// the machine catalogue from the scripted fake and drives the paired machine through the
// dispatcher: method calls and closes, a terminal, the live events and staging.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/codec.h"
#include "tests/desktop/harness.h"
#include "tests/desktop/terminal/standin.h"
#include "tests/integration/ssh/loopback.h"
#include "core/jsonio.h"
#include "core/machine/profiles.h"
#include "core/mulvo/api.h"
#include "mulvo/protocol.h"
#include "tests/support/tempdir.h"

namespace {

using namespace loopback;
using jsonio::Json;

using terminal_tests::decoded;

// Returns the permission bits with setuid, setgid and sticky included, so a comparison with 0700
// also fails on a stray special bit. A path that cannot be read gives -1, which equals no mode, so
// the expectation fails instead of the test throwing.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Each test gets its own sshd, remote server and application. The application reaches the paired
// machine over ssh, while the fixture also talks straight to that machine's socket, which lets a
// test make things there that the application did not create.
class PairedMachine : public ::testing::Test, protected Client {
 protected:
  // The environment entries stand before `app` because members are constructed in order and
  // destroyed in reverse: they are in force before the application is built and until after it is
  // gone. Moving `app` above them would build it with the tester's own settings.
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  // Only the path is set here. The file is written in the constructor's body, when `app` already
  // exists, and a test may rewrite it later to change the catalogue.
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (dir / "catalog.json").string()};
  ScopedEnv config_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv state_home{"QUILLMORE_MULVO_STATE_HOME", std::nullopt};
  // Empty until the spawn in the constructor has succeeded.
  std::optional<process::Child> server;
  harness::App app;

  PairedMachine() {
    ::signal(SIGPIPE, SIG_IGN);
    machine::profiles::forget_list();  // the process-wide catalogue cache of an earlier test
    // TMPDIR already points here, so the folder must exist before anything asks for a temporary
    // file. The staging test later expects it to be empty again.
    fs::create_directories(dir / "tmp");
    fs::create_directories(sshd.home() / ".local/bin");
    fs::create_symlink(testing_support::mulvo_binary(), sshd.home() / ".local/bin/mulvo");
    // One usable entry and two that must be refused: m2 is disabled, and m3 is enabled but has a
    // session name that is not valid. All three share one target, so a refusal comes from the
    // entry itself and not from an unreachable host.
    write_file(dir / "catalog.json",
               R"([{"id":"m1","label":"Loop","target":"loop","session":"work","enabled":true,"selected":false},)"
               R"({"id":"m2","label":"Spare","target":"loop","session":"work","enabled":false,"selected":false},)"
               R"({"id":"m3","label":"Odd","target":"loop","session":"..","enabled":true,"selected":false}])");
    // The paired machine's server, as its user would have started it there.
    process::Command c(testing_support::mulvo_binary().string(), {"--session", "work", "server"});
    // Nothing of this process's environment may reach the server, least of all the variables set
    // above for the application's side. HOME is the login's home, which puts the server's socket
    // where the client below looks for it.
    c.clear_env = true;
    c.set_env("HOME", sshd.home().string()).set_env("PATH", "/usr/local/bin:/usr/bin:/bin").set_env("SHELL", "/bin/sh");
    c.in = process::Stdio::null();
    auto child = process::Child::spawn(c);
    if (!child) throw std::runtime_error("cannot start the remote server");
    server.emplace(std::move(*child));
    mulvo::api::Client remote(sshd.home() / ".config/quillmore/mulvo/sessions/work/mulvo.sock");
    // The spawn returns before the server listens, so it is pinged every 50 ms for up to 20
    // seconds. Tests can then call it at once without retrying.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!remote.ping()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the remote server did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~PairedMachine() override {
    // The terminals go first, while the server they are attached to still runs; then the server
    // gets SIGTERM and five seconds to leave.
    app.terms.kill_all();
    if (server) {
      server->kill(SIGTERM);
      (void)server->wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    // The tmux server is a process of its own and can outlive the multiplexer, so it is ended
    // separately. HOME is switched before the socket path is worked out, so that the path belongs
    // to the paired machine's session and not to the tester's. The result is ignored, since there
    // may be no tmux server left to end.
    ScopedEnv remote_home("HOME", sshd.home().string());
    (void)process::run(
        process::Command("tmux", {"-S", mulvo::program::tmux_socket_for(std::string("work")).string(), "kill-server"}),
        {});
  }

  // A call has two layers: the outer one says whether there was a result at all, the inner one
  // whether it was a success. Both must hold here. A failure is recorded and yields null, the same
  // value as a command that answers null, so the recorded expectation is what tells them apart.
  Json ok(const std::string& name, const std::string& args) {
    auto r = app.call(name, args);
    EXPECT_TRUE(r && *r) << name << " " << args << ": " << (r && !*r ? std::string(r->error()) : "");
    if (!r || !*r) return Json();
    return Json::parse(**r);
  }
  // The mirror of `ok`: a result must exist and must be an error. A call with no result fails in
  // both helpers, and an unexpected success yields an empty text.
  std::string err(const std::string& name, const std::string& args) {
    auto r = app.call(name, args);
    EXPECT_TRUE(r && !*r) << name << " " << args << (r && *r ? ": " + **r : "");
    return r && !*r ? std::string(r->error()) : "";
  }

  // Waits for a message on channel `id`, at or after index `from` of that channel's messages.
  bool wait_for(std::uint32_t id, const std::function<bool(const Json&)>& match, size_t from = 0) {
    // Messages arrive from other threads, so the list is read again every 20 ms for up to 20
    // seconds. Each pass starts at `from` again, so a message that came before the call also
    // matches; consecutive waits therefore prove that messages came, not in which order.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : messages(id, from))
        if (match(m)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Copies the messages under the emitter's lock, so the caller can examine them while others
  // arrive. `from` counts within this channel, not in the list all channels share, and is clamped:
  // with 5 messages, `from` 3 leaves the last 2 and `from` 9 leaves none.
  std::vector<Json> messages(std::uint32_t id, size_t from = 0) {
    std::lock_guard lock(app.emitter.mutex);
    std::vector<Json> out;
    for (const auto& [channel, text] : app.emitter.channel)
      if (channel == id) out.push_back(Json::parse(text));
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(from, out.size())));
    return out;
  }

  // A workspace made on the paired machine behind the application's back.
  Json made_outside(const std::string& label) {
    // The request goes to the server's own socket, past the dispatcher and so past the
    // application's ledger. That is what makes the new pane count as someone else's.
    mulvo::api::Client remote(sshd.home() / ".config/quillmore/mulvo/sessions/work/mulvo.sock");
    auto r = remote.request("workspace.create", Json{{"label", label}, {"focus", false}});
    EXPECT_TRUE(r);
    return r ? *r : Json();
  }
};

TEST_F(PairedMachine, EndpointsFollowTheCatalogue) {
  struct Case {
    std::string machine, error, code;
  } cases[] = {
      {"bad.id", "invalid machine id \"bad.id\"", "invalid_input"},
      {std::string(65, 'm'), "invalid machine id \"" + std::string(65, 'm') + "\"", "invalid_input"},
      {"m9", "unknown machine m9", "not_found"},
      {"m2", "machine Spare is disabled", "refused"},
      {"m3", "invalid session name \"..\": use ASCII letters, numbers, '.', '_' or '-' (max 64)", "invalid_input"},
  };
  for (const auto& c : cases) {
    // The id is quoted as a JSON string because it is pasted into the argument text. Calling,
    // subscribing and staging must all refuse a bad machine with the same words.
    std::string machine = jsonio::string_literal(c.machine);
    const std::string call = R"({"machine":)" + machine + R"(,"method":"ping","params":{}})";
    EXPECT_EQ(err("mulvo_call", call), c.error);
    EXPECT_EQ(harness::code(app.call("mulvo_call", call)), c.code) << c.machine;
    EXPECT_EQ(err("mulvo_subscribe", R"({"machine":)" + machine + R"(,"onEvent":{"channel":1}})"), c.error);
    const std::string stage = R"({"machine":)" + machine + R"(,"paths":["/x"]})";
    EXPECT_EQ(err("terminal_stage_paths", stage), c.error);
    EXPECT_EQ(harness::code(app.call("terminal_stage_paths", stage)), c.code) << c.machine;
  }
  // A refused subscription must not have sent even a first message to its channel.
  EXPECT_TRUE(messages(1).empty());
  // These two name the good machine m1, so the refusal can only be about the method or the kind.
  EXPECT_EQ(err("mulvo_call", R"({"machine":"m1","method":"events.subscribe","params":{}})"),
            "method \"events.subscribe\" is not allowed from the GUI");
  EXPECT_EQ(err("mulvo_close", R"({"machine":"m1","kind":"window","id":"x","terminalId":"t"})"), "invalid close kind");
  auto pong = ok("mulvo_call", R"({"machine":"m1","method":"ping","params":{}})");
  // The number comes from the built multiplexer, so a change of its protocol version has to be
  // followed here.
  EXPECT_EQ(pong["protocol"], 22);

  // The endpoint is reused while its entry holds; a changed entry revokes it once the catalogue
  // is read again.
  auto first = app.mulvo.endpoint("m1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*app.mulvo.endpoint("m1"), *first);
  EXPECT_EQ((*first)->transport(), machine::Transport::ssh("loop"));
  // The id stays m1 and only the target changes, which is enough to make it a different entry.
  write_file(dir / "catalog.json",
             R"([{"id":"m1","label":"Loop","target":"127.0.0.1","session":"work","enabled":true,"selected":false}])");
  EXPECT_EQ(*app.mulvo.endpoint("m1"), *first);  // the cached catalogue still holds
  app.mulvo.invalidate_catalog();
  auto second = app.mulvo.endpoint("m1");
  ASSERT_TRUE(second);
  // `first` still holds the old endpoint, so the new one cannot have taken its address and the
  // comparison is meaningful. The old handle stays usable as an object but gives out no more
  // clients.
  EXPECT_NE(*second, *first);
  EXPECT_EQ((*first)->client().error(), "machine endpoint revoked");
  EXPECT_EQ((*second)->transport(), machine::Transport::ssh("127.0.0.1"));
}

TEST_F(PairedMachine, CallsAndClosesUnderTheLedger) {
  // Two panes in one remote session: this one is made through the application and enters its
  // ledger, the next is made behind its back.
  auto created = ok("mulvo_call", R"({"machine":"m1","method":"workspace.create","params":{"label":"from the app"}})");
  std::string ours = created["root_pane"]["pane_id"];
  std::string theirs = made_outside("theirs")["root_pane"]["pane_id"];
  // The ledger of a paired machine is named after the machine and its session.
  EXPECT_NE(read_file(dir / "data/created-m1@work.json").find(ours), std::string::npos);

  // The refused close comes first. The snapshot below then shows both outcomes at once: the one
  // pane left is the foreign one.
  EXPECT_EQ(err("mulvo_close", R"({"machine":"m1","kind":"pane","id":")" + theirs + R"(","terminalId":""})"),
            "not_created_here: " + theirs + " wasn't opened in Quillmore; close it in Mulvo");
  EXPECT_EQ(ok("mulvo_close", R"({"machine":"m1","kind":"pane","id":")" + ours + R"(","terminalId":""})"), Json());
  auto snapshot = ok("mulvo_call", R"({"machine":"m1","method":"session.snapshot","params":{}})");
  ASSERT_EQ(snapshot["snapshot"]["panes"].size(), 1u) << snapshot.dump();
  EXPECT_EQ(snapshot["snapshot"]["panes"][0]["pane_id"], theirs);
  // Every request went through the multiplexer's bridge on the paired machine.
  EXPECT_NE(read_file(dir / "ssh.log").find("remote-api-bridge"), std::string::npos);
}

TEST_F(PairedMachine, ARemoteTerminalTypesResizesAndReleases) {
  std::string target = made_outside("shell")["root_pane"]["terminal_id"];
  auto id = ok("term_open", R"({"machine":"m1","target":")" + target + R"(","cols":60,"rows":12,"onFrame":{"channel":5}})");
  ASSERT_TRUE(id.is_number()) << id.dump();
  EXPECT_TRUE(wait_for(5, [](const Json& m) { return m["type"] == "terminal.frame" && m["full"] == true && m["width"] == 60; }));
  std::string sid = std::to_string(id.get<std::uint32_t>());
  // The raw string needs the delimiter `j` because the text itself contains a parenthesis followed
  // by a quote. The sum matters too: the terminal echoes what is typed, but "remote42" can appear
  // only once the shell has run the line.
  ok("term_send", R"({"id":)" + sid + R"j(,"msg":{"type":"terminal.input","text":"echo remote$((6*7))"}})j");
  ok("term_send", R"({"id":)" + sid + R"(,"msg":{"type":"terminal.key","key":"enter","modifiers":0}})");
  EXPECT_TRUE(wait_for(5, [](const Json& m) { return decoded(m).find("remote42") != std::string::npos; }));
  // Both sizes differ from the opening 60 by 12, so no earlier frame can satisfy the wait.
  ok("term_send", R"({"id":)" + sid + R"(,"msg":{"type":"terminal.resize","cols":70,"rows":14}})");
  EXPECT_TRUE(wait_for(5, [](const Json& m) { return m["type"] == "terminal.frame" && m["width"] == 70 && m["height"] == 14; }));
  ok("term_close", R"({"id":)" + sid + "}");
  EXPECT_TRUE(wait_for(5, [](const Json& m) { return m["type"] == "terminal.closed"; }));
  auto all = messages(5);
  // The close was asked for here, so the reason must be "released", and it must be the last
  // message and the only one of its type.
  EXPECT_EQ(all.back(), Json({{"type", "terminal.closed"}, {"reason", "released"}}));
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Json& m) { return m["type"] == "terminal.closed"; }), 1);
  // A pane the paired machine does not have: the attach child's own end reaches the channel
  // (whether or not the opening line was written before it went).
  (void)app.call("term_open", R"({"machine":"m1","target":"term-999","cols":60,"rows":12,"onFrame":{"channel":6}})");
  EXPECT_TRUE(wait_for(6, [](const Json& m) { return m["type"] == "terminal.closed"; }));
}

TEST_F(PairedMachine, EventsOfThePairedMachine) {
  made_outside("one");
  ok("mulvo_subscribe", R"({"machine":"m1","onEvent":{"channel":7}})");
  // The returned predicate outlives this call, so it captures the count by value.
  auto snapshot_with = [](size_t panes) {
    return [panes](const Json& m) { return m["kind"] == "snapshot" && m["snapshot"]["panes"].size() == panes; };
  };
  EXPECT_TRUE(wait_for(7, [](const Json& m) { return m["kind"] == "connecting"; }));
  EXPECT_TRUE(wait_for(7, snapshot_with(1)));
  auto second = ok("mulvo_call", R"({"machine":"m1","method":"workspace.create","params":{"label":"two"}})");
  EXPECT_TRUE(wait_for(7, snapshot_with(2)));
  // The new workspace is the application's: "created" lists it.
  EXPECT_TRUE(wait_for(7, [&](const Json& m) {
    return m["kind"] == "snapshot" && std::find(m["created"].begin(), m["created"].end(), second["root_pane"]["pane_id"]) !=
                                          m["created"].end();
  }));
  std::string pane = second["root_pane"]["pane_id"];
  auto endpoint = app.mulvo.endpoint("m1");
  ASSERT_TRUE(endpoint);
  auto client = (*endpoint)->client();
  ASSERT_TRUE(client);
  // Makes the shell leave by itself, so the exit reaches the stream as an event of the paired
  // machine and not as the answer to a close.
  ASSERT_TRUE(client->request("pane.send_keys", Json{{"pane_id", pane}, {"text", "exit"}, {"keys", {"enter"}}}));
  EXPECT_TRUE(wait_for(7, [](const Json& m) { return m["kind"] == "event" && m["event"] == "pane.exited"; }));
  // Forgetting the machine ends its stream without a word, and the stream's thread with it: the
  // thread holds the endpoint until it returns.
  std::weak_ptr<live::Endpoint> followed = *endpoint;
  // The test's own strong reference has to go first, or `followed` could never expire.
  endpoint = std::unexpected(fault::Error("forgotten"));
  // Remembers how much had arrived, so that only messages after the forgetting are examined below.
  size_t before = messages(7).size();
  ok("machine_forget", R"({"id":"m1"})");
  // Waits at most 6000 times 10 ms, one minute, and stops as soon as the last holder lets go.
  for (int i = 0; i < 6000 && !followed.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(followed.expired());
  for (const auto& m : messages(7, before)) EXPECT_NE(m["kind"], "reconnecting") << m.dump();
}

TEST_F(PairedMachine, StagingCopiesIntoNewPrivateFoldersThere) {
  fs::path drop = dir / "drop";
  // The apostrophe and the spaces must survive the remote shell's quoting, and the third item
  // repeats this file name with other content.
  write_file(drop / "it's a file.txt", "one\n");
  write_file(drop / "folder/inner/deep.txt", "deep\n");
  write_file(drop / "again/it's a file.txt", "two\n");
  auto staged = ok("terminal_stage_paths", R"({"machine":"m1","paths":[)" +
                                               jsonio::string_literal((drop / "it's a file.txt").string()) + "," +
                                               jsonio::string_literal((drop / "folder").string()) + "," +
                                               jsonio::string_literal((drop / "again/it's a file.txt").string()) + "]}");
  ASSERT_EQ(staged.size(), 3u) << staged.dump();
  // The returned paths are compared literally, so symbolic links in the home's own path are
  // resolved first.
  fs::path base = fs::canonical(sshd.home()) / ".local/share/quillmore/attachments";
  std::set<fs::path> folders;
  for (const auto& p : staged) {
    fs::path remote = p.get<std::string>();
    // Each item lies in a folder of its own directly under the base, as base/folder/name.
    EXPECT_EQ(remote.parent_path().parent_path(), base) << remote;
    EXPECT_EQ(mode_of(remote.parent_path()), 0700);
    folders.insert(remote.parent_path());
  }
  EXPECT_EQ(folders.size(), 3u);  // the two files of one name land apart
  EXPECT_EQ(mode_of(base), 0700);
  // The paired machine is this same host, so its files can be read directly.
  EXPECT_EQ(read_file(staged[0].get<std::string>()), "one\n");
  EXPECT_EQ(read_file(fs::path(staged[1].get<std::string>()) / "inner/deep.txt"), "deep\n");
  EXPECT_EQ(read_file(staged[2].get<std::string>()), "two\n");
  // The temporary archives are gone.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));

  // A pasted image is saved here, then staged there under its own name.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // The data is the eight-byte PNG signature followed by plain text, so what arrives can be
  // compared byte for byte.
  auto path = ok("terminal_stage_image",
                 R"({"machine":"m1","mime":"image/png","data":")" + codec::base64_encode(png) + R"("})");
  fs::path remote = path.get<std::string>();
  EXPECT_EQ(remote.filename(), "clipboard.png");
  EXPECT_EQ(remote.parent_path().parent_path(), base);
  EXPECT_EQ(read_file(remote), png);
  // Exactly one file must have been kept on this side, with the same content as the remote copy.
  size_t saved = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "data/attachments"))
    if (e.is_regular_file()) {
      ++saved;
      EXPECT_EQ(read_file(e.path()), png);
    }
  EXPECT_EQ(saved, 1u);

  // A symbolic link anywhere in the selection copies nothing.
  fs::create_symlink(drop / "it's a file.txt", drop / "folder/link");
  // The link points to an ordinary file, yet the whole folder is refused, and the error names the
  // link rather than the folder that was selected.
  EXPECT_EQ(err("terminal_stage_paths", R"({"machine":"m1","paths":[)" + jsonio::string_literal((drop / "folder").string()) + "]}"),
            "Symlinks and special files cannot be attached: " + (drop / "folder/link").string());
  // Three folders from the first staging and one from the image make 4; the refused selection must
  // not leave a fifth.
  EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 4);
}

}  // namespace
