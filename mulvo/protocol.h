// The `mulvo` program of this project: a terminal multiplexer server over tmux, its attach
// child and its command lines. This header is the one place that fixes what the callers leave
// open: ids, the free methods' parameters and payloads, error codes, and where things live.
//
// Command lines (each may follow "--session NAME"; no name or "default" is the default session):
//   server                                   runs the session's server on its socket
//   remote-api-bridge [--socket PATH]        carries standard input/output to the socket
//   terminal session MODE TARGET --cols C --rows R [--takeover]
//                                            the attach child (MODE: observe or control)
//   pane list                                prints {"result":{"panes":[pane records]}}
//   workspace create --label L [--no-focus]  prints {"result":{"workspace":{..},"root_pane":{..}}}
//   integration status                       one line per agent that has a hook (claude, codex,
//                                            cursor; integrations.h): "<id>: current (v1) (<file>)",
//                                            "<id>: outdated (<file>)" or "<id>: not installed
//                                            [(<reason>)] (<file>)"
//   integration install ID | uninstall ID    puts this program's hook in the agent's file, or
//                                            takes it out; a refusal is one line "mulvo: <reason>"
//                                            on standard error with exit status 1
//   hook AGENT EVENT [NOTICE]                what the agents' configurations run: tells the server
//                                            of $MULVO_SOCKET the state of the pane $TMUX_PANE;
//                                            exit status 0 whatever happens
//   machine list --json                      prints the machine catalogue ("[]" when empty)
//   machine add TARGET --label L [--remote-session S] [--catalog-only]
//                                            adds an enabled machine (session "default" when
//                                            none); nothing is contacted, with or without
//                                            --catalog-only. Its id comes from the target's host
//                                            (see catalogue.h); a machine with the same target
//                                            and session is refused.
//   machine enable ID | machine remove ID | machine rename --label L ID
// The machine commands need no server; they fail with "mulvo: <reason>" on standard error and
// exit status 1 (a bad label, target or session, an unknown id, an unreadable catalogue).
// A command line that needs the server prints {"error":{"code":...,"message":...}} and exits 1
// when the server does not answer or refuses.
//
// Where things live (config home: $QUILLMORE_MULVO_CONFIG_HOME, else $HOME/.config/quillmore;
// state home: $QUILLMORE_MULVO_STATE_HOME, else $HOME/.local/state/quillmore):
//   socket  <config>/mulvo/mulvo.sock, or <config>/mulvo/sessions/NAME/mulvo.sock; mode 0600 in
//           a folder made 0700; connections from another user are closed unread (SO_PEERCRED).
//   state   <state>/mulvo/sessions/NAME/ (NAME "default" for the default session), mode 0700:
//           "model.json" (the workspaces and panes, written atomically; one that cannot be read
//           is kept as "model.json.unreadable", and the server starts from the windows tmux
//           runs, each a workspace of its own) and "server.lock", held by the session's one
//           server for its life (a second one waits 3 s for it, then fails). A server whose
//           socket has been removed or replaced ends within a poll. Every window of the
//           session's tmux that the model lacks becomes a workspace when the server starts.
//   catalogue <config>/mulvo/machines.json (mode 0600, written atomically under machines.lock),
//           the JSON array that "machine list --json" prints.
//   agents  <config>/mulvo/agent-detection/*.toml: the agent-detection manifests (detect.h),
//           read at start and on server.reload_agent_manifests, after the built-in ones.
//   tmux    <state>/mulvo/tmux/ (mode 0700) holds the private tmux server's socket, named by the
//           first 16 hex digits of the SHA-256 of NAME so that its path stays short.
//
// Wire: one request line {"id":ID,"method":M,"params":P} per connection, at most 1 MiB, read
// within 5 s; one reply line {"id":ID,"result":R} or {"id":ID,"error":{"code":C,"message":T}}.
// Error codes: "parse_error" (not a JSON object, or nested more than 64 deep), "method_not_found",
// "invalid_request" (a parameter missing or of the wrong type; its message names it), "not_found"
// (no such id), "unsupported" (a listed method this build does not carry out), "tmux" (tmux
// failed; the message is tmux's own line), "git" (git failed or refused; the message is git's
// own words), "state" (the session's model could not be written; a workspace or pane being
// created is taken back, and so is a new label), "too_large" (the workspace, pane or label would
// make the session's snapshot longer than the line a client reads, mulvo::api::MAX_LINE; nothing
// changes). Every parameter a method reads is checked before the method acts, so a refused
// request changes nothing.
//
// Ids: workspaces "ws-N", tabs "tab-N", panes "pane-N", terminals "term-N" (N counts up from 1
// across all four and is never reused in a session). A terminal id or a pane id is a target of
// the attach child. One workspace holds one tab; a pane is one tmux window, so that every
// terminal has its own size.
//
// Methods (params are an object or null; members not listed are ignored; ids, labels, text and
// types are strings; an optional member may be absent, but not null, except a subscription's
// "pane_id"; a label given is at most MAX_LABEL bytes, else "invalid_request"):
//   ping                        -> {"version":V,"protocol":22}
//   session.snapshot            -> {"snapshot":Snapshot}
//   pane.list                   -> {"panes":[Pane]}
//   workspace.create  {label?: string, focus?: bool}
//                               -> {"workspace":Workspace,"tab":Tab,"root_pane":Pane}
//   workspace.rename  {workspace_id, label}        -> {"workspace":Workspace}
//   workspace.focus   {workspace_id}               -> {"workspace":Workspace}
//   workspace.close   {workspace_id}               -> {"closed":true}
//   tab.create        {workspace_id}               -> unsupported (one tab per workspace)
//   tab.close         {tab_id}                     -> {"closed":true} (closes its workspace)
//   pane.split        {pane_id}                    -> {"pane":Pane} (a new pane in that tab)
//   pane.close        {pane_id}                    -> {"closed":true}
//   pane.get          {pane_id}                    -> {"pane":Pane}
//   pane.focus        {pane_id}                    -> {"pane":Pane}
//   pane.rename       {pane_id, label}             -> {"pane":Pane}
//   pane.send_keys    {pane_id, text?: string, keys?: [string]}
//                      text is typed as it is; each key of keys is "enter", "esc", "escape", "tab",
//                      "backspace", "up", "down", "left", "right" or one character -> {"sent":true}
//                      (more than 512 bytes in all are pasted whole through a tmux buffer)
//   pane.read_passive {pane_id, lines?: integer >= 0}
//                      -> {"read":{"text":T}} (the last lines of the screen, all of them for 0 or
//                      none, without escape sequences; other params are read and ignored)
//   pane.process_info {pane_id}                    -> {"pid":N,"command":C}
//   server.reload_agent_manifests                  -> {"reloaded":true}
//   pane.report_agent_status {tmux_pane, agent, status}  (status: idle, working, blocked or done)
//                      -> {"reported":true}: an agent's hook says what the agent in that tmux
//                      pane does; while that agent runs there and no screen rule holds, its state
//                      is this one. Every pane's environment has MULVO_SOCKET, this socket.
//   worktree.list     {path}  (any folder of a git repository)
//                      -> {"repo_key":K,"repo_name":N,"repo_root":R,"worktrees":[{"checkout_path":P,
//                      "branch":B or null,"head":H,"is_linked_worktree":L,"locked":bool,
//                      "workspace_id":the workspace open there, or null}]}, the main checkout first
//   worktree.create   {path, branch, base?: string, label?: string, focus?: bool}
//                      `git worktree add -b BRANCH` from BASE (HEAD when absent) into the folder
//                      "<repo name>-<branch, each / made ->" beside the main checkout, then a
//                      workspace labelled LABEL (else the branch) rooted there
//                      -> {"workspace":Workspace,"tab":Tab,"root_pane":Pane}
//   worktree.open     {path, label?: string, focus?: bool}  (a folder of any checkout)
//                      -> as workspace.create plus "already_open":false; when a workspace already
//                      works in that checkout: {"already_open":true,"workspace","tab","root_pane"}
//                      of that workspace, and nothing is created
//   worktree.remove   {workspace_id, force?: false, trust_repository?: false,
//                      delete_ignored?: [entry]}
//                      `git worktree remove` without force, then the workspace closes
//                      -> {"removed":true,"checkout_path":P}. Only a linked worktree's workspace
//                      ("invalid_request" for the main checkout or a plain workspace; true for
//                      either flag is refused); git's refusal (modified or untracked files, a
//                      locked worktree) keeps the workspace and every file. A worktree holding
//                      files git ignores, some not named in delete_ignored, is kept with its
//                      workspace -> {"removed":false,"checkout_path":P,"ignored":[entry]}: the
//                      entries relative to P, folders ending in "/"; asked again with them all
//                      in delete_ignored, it is removed and they go with it.
//                      Branch names git would refuse or that start with "-", bases starting with
//                      "-", paths that are not absolute folders in a repository, and a checkout
//                      folder that is there already (other than an empty folder) are refused
//                      ("invalid_request") before git changes anything. A worktree workspace's
//                      record carries "worktree" (repo_key: the absolute common git folder), its
//                      panes start in the checkout, and the record is kept in "model.json".
//   events.subscribe  {subscriptions:[{"type":T, "pane_id"?:P}]}
//                      -> {"type":"subscription_started"}, then one line per event:
//                      {"event":T,"data":D}. Events of the subscribed types are sent; besides,
//                      "pane_created" and "pane_closed" (data {"pane_id":P}) go to every
//                      subscriber whenever the set of panes changes.
//                      A subscription with a "pane_id" gets that type's events of that pane only.
//                      Each subscriber's lines wait in a queue of their own, written by a thread
//                      of its own; a subscriber with 1024 lines waiting is dropped (its
//                      connection closed), and nobody else ever waits for it.
//   Events: "workspace.created", "workspace.renamed", "workspace.focused", "workspace.closed"
//   (data {"workspace_id"}), "worktree.created", "worktree.opened", "worktree.removed" (data
//   {"workspace_id","checkout_path"}; the workspace id is null for a removal whose workspace
//   had already gone), "pane.created", "pane.closed", "pane.exited", "pane.updated",
//   "pane.focused" (data {"pane_id","terminal_id"}), "pane.agent_detected" (data {"pane_id",
//   "terminal_id","agent"}), "pane.agent_status_changed" (data {"pane_id","terminal_id","agent",
//   "status"}, both null once the agent has gone).
//   Agents: every 250 ms each pane's foreground program is matched against the manifests
//   (detect.h); a pane running one carries "agent" (the manifest id) and "agent_status" in its
//   record, and the snapshot's "agents" lists them. The state is kept in memory only.
//   Every other method of the front end's list answers "unsupported".
//
// Attach child: control lines on standard input (one JSON object per line), frames on standard
// output. The pane is shown through an ordinary tmux client on a pseudo-terminal, as `tmux attach`
// shows it in an xterm (TERM xterm-256color, 24-bit colour, UTF-8). "terminal.input" types `text`
// (UTF-8) and `bytes` (base64) on that terminal, where tmux reads them as a terminal's keys (a
// byte that is no part of a key, such as one that is not UTF-8, is dropped) and gives the pane's
// program what it asked for (its cursor keys, bracketed pastes, mouse reports); "terminal.key"
// "enter" types a carriage return; "terminal.resize" sizes the pane's window and sends a full
// frame; "terminal.events" sends a full frame; "terminal.release" ends with
// {"type":"terminal.closed","reason":"released"}; end of input ends the same way. In observe mode
// input, keys and resizes are ignored (the client is read-only) and the frames follow the pane's
// own size. "terminal.focus", "terminal.scroll", "terminal.mouse" and "terminal.theme" are read
// and ignored, and so is every line that is not a JSON object with a string "type", of an unknown
// type, or whose members the child acts on do not have their types (`text` and `bytes` strings or
// null, `key` a string, `cols` and `rows` integers from 1 to 65535). The first frame is full; a
// full frame is tmux drawing the whole screen again from a clean state at the frame's size
// (attributes, modes, scroll region, every row, the cursor and its visibility); a partial frame
// carries what tmux draws next: the pane's output as tmux renders it, its title as OSC 0, its
// bell, the mouse and bracketed-paste modes its program sets. tmux sends no terminal queries and
// no screen switch of its own, and redraws as synchronized updates (CSI ? 2026 h ... l). A pane
// that goes away ends with reason "exited" after its last output, and the last screen stays.
//
// Typing past the child: a controlling child whose environment has HAND_OVER_ENV set to "1" and
// whose standard input is a Unix stream socket hands the client's terminal (the pseudo-terminal's
// master, made non-blocking) to the other end, once, before it reads its first control line: it
// writes back on that socket the line {"type":"terminal.keys","typed_most":N} with the descriptor
// attached (SCM_RIGHTS). The other end may write there what the child itself types through the
// terminal: keys, binary reports, and text of at most N bytes that holds no paste bracket (CSI
// 200 ~ or CSI 201 ~; longer text and bracketed pastes go as lines, which the child pastes through
// a tmux buffer). From then on, after each read of control lines of which one was
// "terminal.input" or "terminal.key", the child writes back {"type":"terminal.handled","lines":L}:
// L control lines (of every type, counted from the first) have been read and acted on, so that
// what they typed is in the terminal ahead of anything written there from now on, or pasted into
// the pane by tmux. Such a line is never waited for: one that does not fit is dropped, and the
// next one counts again. The other end, typing both ways, keeps the order itself: it writes to the
// descriptor only while every line it sent that types has been handled. Without the variable, or
// on pipes (a child started over ssh), nothing is handed over and nothing comes back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/mulvo/error.h"

namespace mulvo::program {

// The protocol number answered to ping is the one its clients speak: `mulvo::PROTOCOL`.
inline constexpr std::string_view VERSION = "0.1.0-tmux";
// The longest label a request may give a workspace or a pane. Every label is in every snapshot
// and pane list (a workspace's twice), whose lines clients read up to 1 MiB.
inline constexpr std::size_t MAX_LABEL = 256;
// The attach child's environment variable that asks for its client's terminal (above).
inline constexpr const char* HAND_OVER_ENV = "MULVO_HAND_OVER_TERMINAL";
// The most of a session's "model.json" that is read; a larger file is treated as unreadable.
inline constexpr std::size_t MAX_MODEL_FILE = std::size_t{64} << 20;

// The config home ($QUILLMORE_MULVO_CONFIG_HOME, else the product's config home).
std::filesystem::path config_for();
// The session's socket; the name is validated.
std::filesystem::path socket_for(const std::optional<std::string>& session);
// The session's state folder.
std::filesystem::path state_for(const std::optional<std::string>& session);
// The session's private tmux socket.
std::filesystem::path tmux_socket_for(const std::optional<std::string>& session);

}  // namespace mulvo::program
