// The server's git worktree methods on a real repository and real tmux: workspaces rooted in a
// checkout, one workspace per checkout, removal that never forces, and refusals that change
// nothing.
#include "tests/mulvo/fixture.h"
#include "core/mulvo/model_json.h"
#include "tests/support/shell.h"
#include "core/text.h"

namespace mulvo_tests {
namespace {

using testing_support::sh;

// Each test drives the server through its client and then checks the answer against what git, tmux
// and the disk say for themselves. The fixture builds a repository with one commit on main; git()
// and worktree_paths() ask git directly, while pane_folder() goes from the server's saved model to
// tmux. refusal() turns a failed call into a pair that can be compared, and workspace_count()
// shows whether a refused call left something behind. Checkouts are created beside the repository,
// so the tests share the paths repo_ and linked_, and within a test the calls build on each other
// in order.
class Worktrees : public Standin {
 protected:
  void SetUp() override {
    Standin::SetUp();
    fs::create_directories(repo_ / "src");
    testing_support::write_file(repo_ / "a.txt", "a\n");
    testing_support::write_file(repo_ / "src/b.txt", "b\n");
    // The branch is named here because the tests expect "main", whatever default git is set up
    // with. The commit is needed too: a new worktree has to start from one, and "main" can serve
    // as a base only once it exists.
    git("git init -q -b main . && git add -A && git commit -q -m first");
  }

  // Only the folder is quoted; the line goes to the shell as it stands, so it may hold pipes and
  // quotes of its own. Output keeps its final line feed, which is why expected values end in "\n".
  std::string git(const std::string& line, const fs::path& in = {}) {
    return sh("cd " + text::shell_quote((in.empty() ? repo_ : in).string()) + " && " + line);
  }

  // The linked worktrees git knows of, main checkout first.
  std::string worktree_paths() { return git("git worktree list --porcelain | sed -n 's/^worktree //p'"); }

  // The folder tmux's pane of `terminal_id` works in.
  std::string pane_folder(const std::string& terminal_id) {
    // The saved model is where a terminal_id and tmux's own pane id stand in one record. A test
    // that calls this therefore also relies on the server having saved the pane before it answered
    // the call that made it.
    auto model = jsonio::parse(testing_support::read_file(state() / "model.json"));
    std::string tmux_pane;
    for (const auto& p : (*model)["panes"])
      if (p["terminal_id"] == terminal_id) tmux_pane = p["tmux_pane"];
    auto done = process::run(tmux({"display-message", "-p", "-t", tmux_pane, "#{pane_current_path}"}), {});
    // A run that fails gives an empty string, which can't equal an expected folder followed by a
    // line feed.
    return done ? done->out : "";
  }

  // A failed call's code and message.
  std::pair<std::string, std::string> refusal(std::string_view method, const Json& params) {
    auto result = client().request(method, params);
    // An unexpected success becomes a pair as well, so the comparison fails and prints the result
    // instead of reading an error that is not there.
    if (result) return {"succeeded", result->dump()};
    return {result.error().text(), result.error().detail()};
  }

  size_t workspace_count() {
    auto snapshot = client().snapshot();
    // A failed snapshot is recorded as a failure here, so the 0 returned below can't pass for an
    // empty session in a test that expects none.
    EXPECT_TRUE(snapshot);
    return snapshot ? snapshot->workspaces.size() : 0;
  }

  // Git started from here skips the machine's system-wide configuration. These variables are set
  // when the fixture is constructed, before SetUp() makes its commits.
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  // Git refuses to commit without an identity, and the test's home folder can't be counted on to
  // hold one.
  ScopedEnv author_{"GIT_AUTHOR_NAME", "Tess"}, author_mail_{"GIT_AUTHOR_EMAIL", "t@example.test"};
  ScopedEnv committer_{"GIT_COMMITTER_NAME", "Tess"}, committer_mail_{"GIT_COMMITTER_EMAIL", "t@example.test"};
  fs::path repo_ = home_ / "proj";
  // Where the server puts the checkout of "feature/x": beside the repository, named after it, with
  // the branch's slash turned into a dash, so proj and feature/x give proj-feature-x.
  fs::path linked_ = home_ / "proj-feature-x";
};

TEST_F(Worktrees, CreateListOpenAndRemoveALinkedWorktree) {
  // Subscribed before the first call, so that the events of the whole test can be read in one go
  // at its end.
  auto events = client().subscribe_to({Json{{"type", "worktree.created"}}, Json{{"type", "worktree.opened"}},
                                       Json{{"type", "worktree.removed"}}});
  ASSERT_TRUE(events) << events.error().text();

  // The path is a folder inside the repository, yet the expected record names the repository's
  // root: any folder of a checkout stands for the whole of it.
  Json made = call("worktree.create", {{"path", (repo_ / "src").string()}, {"branch", "feature/x"}, {"base", "main"}});
  ASSERT_TRUE(made.contains("workspace")) << made;
  // A linked worktree shares the main checkout's .git folder, so repo_key and repo_root point at
  // the main checkout and only checkout_path names the new folder.
  const Json expected_tree = {{"repo_key", (repo_ / ".git").string()}, {"repo_name", "proj"},
                              {"repo_root", repo_.string()},        {"checkout_path", linked_.string()},
                              {"is_linked_worktree", true}};
  EXPECT_EQ(made["workspace"]["worktree"], expected_tree) << made;
  // No label was sent, so the workspace takes the branch's name.
  EXPECT_EQ(made["workspace"]["label"], "feature/x");
  EXPECT_EQ(made["tab"]["workspace_id"], made["workspace"]["workspace_id"]);
  std::string ws = made["workspace"]["workspace_id"];
  std::string terminal = made["root_pane"]["terminal_id"];
  EXPECT_EQ(git("git branch --show-current", linked_), "feature/x\n");
  EXPECT_EQ(pane_folder(terminal), linked_.string() + "\n");
  // A second pane of the workspace starts in the checkout too.
  Json split = call("pane.split", {{"pane_id", made["root_pane"]["pane_id"]}});
  EXPECT_EQ(pane_folder(split["pane"]["terminal_id"]), linked_.string() + "\n");

  auto snapshot = client().snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->workspaces.size(), 1u);
  ASSERT_TRUE(snapshot->workspaces[0].worktree);
  EXPECT_TRUE(snapshot->workspaces[0].worktree->is_linked_worktree);
  EXPECT_EQ(snapshot->workspaces[0].worktree->checkout_path, linked_.string());

  Json listed = call("worktree.list", {{"path", repo_.string()}});
  EXPECT_EQ(listed["repo_root"], repo_.string());
  ASSERT_EQ(listed["worktrees"].size(), 2u) << listed;
  EXPECT_EQ(listed["worktrees"][0]["checkout_path"], repo_.string());
  EXPECT_EQ(listed["worktrees"][0]["is_linked_worktree"], false);
  EXPECT_EQ(listed["worktrees"][0]["branch"], "main");
  // The main checkout has no workspace yet, although one is open on another checkout of the same
  // repository.
  EXPECT_EQ(listed["worktrees"][0]["workspace_id"], nullptr);
  EXPECT_EQ(listed["worktrees"][1]["checkout_path"], linked_.string());
  EXPECT_EQ(listed["worktrees"][1]["branch"], "feature/x");
  EXPECT_EQ(listed["worktrees"][1]["workspace_id"], ws);

  // Opening a checkout that has its workspace answers that workspace; the main checkout opens once.
  Json again = call("worktree.open", {{"path", linked_.string()}});
  EXPECT_EQ(again["already_open"], true);
  EXPECT_EQ(again["workspace"]["workspace_id"], ws);
  EXPECT_EQ(again["root_pane"]["terminal_id"], terminal);
  Json main = call("worktree.open", {{"path", (repo_ / "src").string()}});
  EXPECT_EQ(main["already_open"], false);
  EXPECT_EQ(main["workspace"]["label"], "main");
  EXPECT_EQ(main["workspace"]["worktree"]["is_linked_worktree"], false);
  EXPECT_EQ(pane_folder(main["root_pane"]["terminal_id"]), repo_.string() + "\n");
  EXPECT_EQ(call("worktree.open", {{"path", repo_.string()}})["already_open"], true);
  // Four calls, counting the create, named two checkouts, and each checkout has one workspace.
  EXPECT_EQ(workspace_count(), 2u);

  // The main checkout is never removed; a plain workspace is no worktree.
  Json plain = new_pane();
  EXPECT_EQ(refusal("worktree.remove", {{"workspace_id", main["workspace"]["workspace_id"]}}),
            (std::pair<std::string, std::string>{"invalid_request", "worktree removal needs a linked worktree workspace"}));
  EXPECT_EQ(refusal("worktree.remove", {{"workspace_id", plain["workspace_id"]}}).first, "invalid_request");
  EXPECT_EQ(refusal("worktree.remove", {{"workspace_id", "ws-999"}}).first, "not_found");
  EXPECT_TRUE(fs::exists(repo_ / "a.txt"));

  // Sending force as false is allowed; the next test shows that true is refused.
  Json removed = call("worktree.remove", {{"workspace_id", ws}, {"force", false}});
  EXPECT_EQ(removed["removed"], true);
  EXPECT_FALSE(fs::exists(linked_));
  EXPECT_EQ(worktree_paths(), repo_.string() + "\n");
  // The branch and its commits stay.
  EXPECT_EQ(git("git branch --list feature/x"), "  feature/x\n");
  snapshot = client().snapshot();
  ASSERT_TRUE(snapshot);
  // The two left are the main checkout's workspace and the plain one.
  EXPECT_EQ(snapshot->workspaces.size(), 2u);
  for (const auto& w : snapshot->workspaces) EXPECT_NE(w.workspace_id, ws);

  std::vector<std::pair<std::string, Json>> seen;
  while (seen.size() < 3) {
    auto next = events->next();
    ASSERT_TRUE(next && *next);
    // Every subscriber also hears of each pane that comes or goes.
    if ((*next)->event.starts_with("worktree.")) seen.emplace_back((*next)->event, (*next)->data);
  }
  EXPECT_EQ(seen[0], (std::pair<std::string, Json>{"worktree.created", {{"workspace_id", ws}, {"checkout_path", linked_.string()}}}));
  // The linked checkout was opened again before the main one, so finding the main one's event here
  // shows that answering with an existing workspace sends no event. The second opening of the main
  // checkout is ruled out likewise by the removal coming next.
  EXPECT_EQ(seen[1], (std::pair<std::string, Json>{"worktree.opened", {{"workspace_id", main["workspace"]["workspace_id"]},
                                                                       {"checkout_path", repo_.string()}}}));
  EXPECT_EQ(seen[2], (std::pair<std::string, Json>{"worktree.removed", {{"workspace_id", ws}, {"checkout_path", linked_.string()}}}));
}

TEST_F(Worktrees, ARefusedRemovalKeepsTheWorkspaceAndEveryFile) {
  // The path may start with "~", which stands for the home folder.
  Json made = call("worktree.create", {{"path", "~/proj/src"}, {"branch", "feature/x"}});
  ASSERT_TRUE(made.contains("workspace")) << made;
  std::string ws = made["workspace"]["workspace_id"];
  // One untracked file and one changed tracked file: either is enough for git to refuse the
  // removal.
  testing_support::write_file(linked_ / "notes.txt", "unsaved work\n");
  testing_support::write_file(linked_ / "a.txt", "changed\n");

  auto [code, message] = refusal("worktree.remove", {{"workspace_id", ws}});
  EXPECT_EQ(code, "git");
  // Git's own message reaches the caller unchanged under the code "git". The refusals below carry
  // "invalid_request" instead, because the request itself is turned down.
  EXPECT_EQ(message, "fatal: '" + linked_.string() + "' contains modified or untracked files, use --force to delete it");
  for (const Json& forced : {Json{{"workspace_id", ws}, {"force", true}}, Json{{"workspace_id", ws}, {"trust_repository", true}}})
    EXPECT_EQ(refusal("worktree.remove", forced),
              (std::pair<std::string, std::string>{"invalid_request", "worktree removal cannot force or bypass repository trust"}));

  EXPECT_EQ(testing_support::read_file(linked_ / "notes.txt"), "unsaved work\n");
  EXPECT_EQ(testing_support::read_file(linked_ / "a.txt"), "changed\n");
  auto snapshot = client().snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->workspaces.size(), 1u);
  EXPECT_EQ(snapshot->workspaces[0].workspace_id, ws);
  EXPECT_EQ(snapshot->panes.size(), 1u);
}

// Git would delete what it ignores without a word: the worktree stays, with its workspace, until
// the caller names every ignored entry it answered; one that appears since is asked about anew.
TEST_F(Worktrees, IgnoredFilesAreListedAndKeptUntilAgreedTo) {
  // The rules are committed before the worktree is made so that its checkout has them. Without
  // that, .env and build/ would count as untracked there, and git would refuse the removal instead
  // of the server listing them.
  testing_support::write_file(repo_ / ".gitignore", ".env\nbuild/\n*.log\n");
  git("git add .gitignore && git commit -q -m ignore");
  Json made = call("worktree.create", {{"path", repo_.string()}, {"branch", "feature/x"}});
  ASSERT_TRUE(made.contains("workspace")) << made;
  std::string ws = made["workspace"]["workspace_id"];
  testing_support::write_file(linked_ / ".env", "SECRET=1\n");
  testing_support::write_file(linked_ / "build/out.o", "o\n");

  struct Case {
    // Sent as delete_ignored; null leaves the member out, which must be answered just like an
    // empty list.
    Json agreed;
    Json ignored;  // what the answer lists; null when the worktree is removed
  };
  // The cases run in order on one worktree, so the one that removes it must stay last. Agreeing to
  // .env alone still lists both entries and deletes neither. The last case also names "other",
  // which does not exist: the agreement has to cover what is there and may hold more.
  const Case cases[] = {
      {nullptr, Json{".env", "build/"}},
      {Json::array(), Json{".env", "build/"}},
      {Json{".env"}, Json{".env", "build/"}},
      // Listed before, yet a new one has come since.
      {Json{".env", "build/"}, Json{".env", "build/", "run.log"}},
      {Json{".env", "build/", "run.log", "other"}, nullptr},
  };
  for (const auto& c : cases) {
    // The case that expects three entries gets its run.log just before the request, so the
    // agreement it sends, the full answer to the cases before, is out of date by one.
    if (c.ignored.is_array() && c.ignored.size() == 3) testing_support::write_file(linked_ / "run.log", "l\n");
    Json params = {{"workspace_id", ws}};
    if (!c.agreed.is_null()) params["delete_ignored"] = c.agreed;
    Json answer = call("worktree.remove", params);
    if (c.ignored.is_null()) {
      EXPECT_EQ(answer, (Json{{"removed", true}, {"checkout_path", linked_.string()}}));
      EXPECT_FALSE(fs::exists(linked_));
      continue;
    }
    EXPECT_EQ(answer, (Json{{"removed", false}, {"checkout_path", linked_.string()}, {"ignored", c.ignored}}))
        << c.agreed;
    EXPECT_EQ(testing_support::read_file(linked_ / ".env"), "SECRET=1\n");
    EXPECT_TRUE(fs::exists(linked_ / "build/out.o"));
    EXPECT_EQ(workspace_count(), 1u);
  }
  EXPECT_EQ(workspace_count(), 0u);
}

TEST_F(Worktrees, BadRequestsAreRefusedBeforeGitChangesAnything) {
  fs::create_directories(home_ / "plain");
  // The folder a branch "taken" would be checked out in holds a file of the user's.
  testing_support::write_file(home_ / "proj-taken/notes.txt", "mine\n");
  struct Case {
    std::string name;
    Json params;
    std::pair<std::string, std::string> refusal;
  };
  const std::string path = repo_.string();
  // The code tells who refused: "git" goes with git's own message, as for an unknown base or an
  // existing branch, and "invalid_request" with the server's. Names are quoted as JSON strings, so
  // a line feed in a branch shows as a backslash and an n. Branch "taken" maps to the folder
  // proj-taken made above.
  const std::vector<Case> cases = {
      {"an option for a branch", {{"path", path}, {"branch", "-f"}}, {"invalid_request", "invalid branch name \"-f\""}},
      {"an empty branch", {{"path", path}, {"branch", ""}}, {"invalid_request", "invalid branch name \"\""}},
      {"two dots", {{"path", path}, {"branch", "a..b"}}, {"invalid_request", "invalid branch name \"a..b\""}},
      {"a space", {{"path", path}, {"branch", "a b"}}, {"invalid_request", "invalid branch name \"a b\""}},
      {"a line feed", {{"path", path}, {"branch", "a\nb"}}, {"invalid_request", "invalid branch name \"a\\nb\""}},
      {"the previous branch",
       {{"path", path}, {"branch", "@{-1}"}},
       {"invalid_request", "invalid branch name \"@{-1}\""}},
      {"an option for a base",
       {{"path", path}, {"branch", "x"}, {"base", "--detach"}},
       {"invalid_request", "invalid base \"--detach\""}},
      {"an unknown base",
       {{"path", path}, {"branch", "x"}, {"base", "nowhere"}},
       {"git", "fatal: not a valid object name: 'nowhere'"}},
      {"a branch that exists",
       {{"path", path}, {"branch", "main"}},
       {"git", "fatal: a branch named 'main' already exists"}},
      {"a folder that is there",
       {{"path", path}, {"branch", "taken"}},
       {"invalid_request", jsonio::string_literal((home_ / "proj-taken").string()) + " already exists"}},
      {"a relative path", {{"path", "proj"}, {"branch", "x"}}, {"invalid_request", "path must be an absolute folder"}},
      {"a missing folder",
       {{"path", path + "/none"}, {"branch", "x"}},
       {"invalid_request", "\"" + path + "/none\" is not a folder"}},
      {"a folder outside git",
       {{"path", (home_ / "plain").string()}, {"branch", "x"}},
       {"invalid_request", jsonio::string_literal((home_ / "plain").string()) + " is not in a git repository"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("worktree.create", c.params), c.refusal) << c.name;
  EXPECT_EQ(refusal("worktree.list", {{"path", (home_ / "plain").string()}}).first, "invalid_request");
  EXPECT_EQ(refusal("worktree.open", {{"path", (home_ / "plain").string()}}).first, "invalid_request");

  // Checked once after all the requests: a single one that got through would leave a worktree, a
  // branch or a workspace here.
  EXPECT_EQ(worktree_paths(), repo_.string() + "\n");
  EXPECT_EQ(git("git branch --format='%(refname:short)'"), "main\n");
  EXPECT_EQ(workspace_count(), 0u);
  // A default-made iterator is the end, so equality means that the folder is still empty.
  EXPECT_EQ(fs::directory_iterator(home_ / "plain"), fs::directory_iterator());
  EXPECT_EQ(testing_support::read_file(home_ / "proj-taken/notes.txt"), "mine\n");
}

TEST_F(Worktrees, TmuxTakesACheckoutFolderAsItIs) {
  // "#(...)" in a folder would be a command to tmux's format expansion; git allows it in a branch.
  const std::string branch = "x#(touch${IFS}$HOME-ran)";
  // Were the name run as a command, the shell would turn ${IFS} into a blank, which a branch name
  // can't hold itself, and touch a file named like the home folder with "-ran" added.
  Json made = call("worktree.create", {{"path", repo_.string()}, {"branch", branch}});
  ASSERT_TRUE(made.contains("workspace")) << made;
  // Unlike the slash in feature/x, these characters stay in the folder's name as they are.
  const std::string folder = (home_ / ("proj-" + branch)).string();
  EXPECT_EQ(made["workspace"]["worktree"]["checkout_path"], folder);
  EXPECT_EQ(pane_folder(made["root_pane"]["terminal_id"]), folder + "\n");
  EXPECT_FALSE(fs::exists(home_.string() + "-ran"));
  // The mark would lie beside the home folder, not in it, so it is removed here in case the check
  // above failed; removing a file that is not there does nothing.
  fs::remove(home_.string() + "-ran");
}

TEST_F(Worktrees, AWorktreeWorkspaceOutlivesARestartOfTheServer) {
  // A label that is sent takes the place of the branch's name, so finding "Feature" after the
  // restart shows that the label itself was kept.
  Json made = call("worktree.create", {{"path", repo_.string()}, {"branch", "feature/x"}, {"label", "Feature"}});
  ASSERT_TRUE(made.contains("workspace")) << made;
  std::string ws = made["workspace"]["workspace_id"];
  stop_server();
  start_server();
  auto snapshot = client().snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  ASSERT_EQ(snapshot->workspaces.size(), 1u);
  EXPECT_EQ(snapshot->workspaces[0].label, "Feature");
  ASSERT_TRUE(snapshot->workspaces[0].worktree);
  // Compared as a whole with the first answer, so a member of the record that is lost or changed
  // over the restart fails here.
  EXPECT_EQ(mulvo::model::to_json(*snapshot->workspaces[0].worktree), made["workspace"]["worktree"]);
  // Opening by path has to find the workspace from before the restart rather than make a second
  // one for the same checkout.
  EXPECT_EQ(call("worktree.open", {{"path", linked_.string()}})["workspace"]["workspace_id"], ws);
  // Nothing in this checkout is changed or ignored, so the removal goes through without
  // delete_ignored.
  EXPECT_EQ(call("worktree.remove", {{"workspace_id", ws}})["removed"], true);
  EXPECT_FALSE(fs::exists(linked_));
}

}  // namespace
}  // namespace mulvo_tests
