#!/usr/bin/env python3
"""Writes a PNG of every screen of tamberly, in the light and the dark theme, into a folder.
Runs on an Xvfb display with a private bus (see scripts/screenshots): a fixture home with two
weeks of agent logs and a quota cache (an empty home for the welcome screen), the fake tray host and notification
server; the assistant's conversation, an agent's secret request and a small repository's changes
come from the test build of the application, whose providers are a loopback fake and whose keys
stay in memory (left out when it is not built); the page walks through the screens itself and asks for each picture by saving an empty
download named for it, which this script answers by grabbing the window. A screen longer than
the window gives one picture per window's height (NAME, NAME-2, ...).
  screenshots.py TAMBERLY DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tamberly, out = sys.argv[1], os.path.abspath(sys.argv[2])
# The built multiplexer, for a picture of a live terminal (left out when it is not built).
mulvo = os.environ.get("SCREENSHOT_MULVO") or os.path.join(root, "build-test", "mulvo", "mulvo")
test_app = os.environ.get("SCREENSHOT_TEST_APP") or os.path.join(root, "build-test", "tests", "tamberly_test_app")
os.makedirs(out, exist_ok=True)

HELPERS = r"""
const until = async (fn, what, tries = 600) => {
  for (let i = 0; i < tries; i++) { const v = await fn(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); }
  throw new Error("timed out waiting for " + what);
};
const settle = () => until(() => !document.querySelector(".skeleton, .loading, [aria-busy=true], .progress"), "the screen to settle", 400).catch(() => true);
const shot = async (name) => {
  await new Promise((r) => setTimeout(r, 400));
  await tamberly.invoke("save_download", { name: "shot-" + name + ".txt", text: "" });
  await new Promise((r) => setTimeout(r, 1500));
};
"""

# A home with agent logs and a quota cache: every screen, a dialog, the tray window and the island.
WALK = HELPERS + r"""
await until(() => document.body.dataset.view === "main", "the main view");
const out = { dark: matchMedia("(prefers-color-scheme: dark)").matches };
// A screen longer than the window is shown a window's height at a time: NAME, NAME-2, ...
const pages = async (id) => {
  const content = document.getElementById("content");
  content.scrollTop = 0;
  await shot(id);
  for (let n = 2; n <= 8 && content.scrollTop + content.clientHeight < content.scrollHeight - 4; n++) {
    content.scrollTop += content.clientHeight - 80;
    await shot(`${id}-${n}`);
  }
  content.scrollTop = 0;
};
for (const id of ["overview", "accounts", "usage", "insights", "workspaces", "devices", "secrets", "changes", "assistant", "settings"]) {
  document.querySelector(`[data-screen=${id}]`).click();
  await until(() => document.querySelector(`[data-testid=${id}]`), id);
  await settle();
  await pages(id);
}
document.querySelector("[data-screen=accounts]").click();
await until(() => document.querySelector("[data-testid=accounts]"), "accounts");
[...document.querySelectorAll("button")].find((b) => b.textContent === "Add account").click();
await until(() => document.querySelector("[role=dialog]"), "the dialog");
await shot("add-account");
document.querySelector("[role=dialog] [aria-label=Close]").click();
document.querySelector("[data-screen=welcome]")?.click();
await tamberly.invoke("plugin:window|show", { label: "tray" });
await tamberly.invoke("plugin:window|set_position", { label: "tray", value: { Logical: { x: 1200, y: 40 } } });
await new Promise((r) => setTimeout(r, 2500));
await tamberly.invoke("save_download", { name: "shot-tray.txt", text: "" });
await new Promise((r) => setTimeout(r, 1500));
await tamberly.invoke("plugin:window|show", { label: "island" });
await tamberly.invoke("plugin:window|set_position", { label: "island", value: { Logical: { x: 1400, y: 600 } } });
await new Promise((r) => setTimeout(r, 2000));
await tamberly.invoke("save_download", { name: "shot-island.txt", text: "" });
await new Promise((r) => setTimeout(r, 1500));
return out;
"""

# The built multiplexer's workspace: a live terminal, copy mode, a pasted image in the viewer and
# the machines dialogs (a walk of its own: each walk has a minute).
WORKSPACE = HELPERS + r"""
await until(() => document.body.dataset.view === "main", "the main view");
// A workspace with a command's output in its terminal.
document.querySelector("[data-screen=workspaces]").click();
(await until(() => document.querySelector("[data-testid=new-workspace]"), "the new-workspace button")).click();
const name = await until(() => document.querySelector(".dialog input"), "the dialog");
name.value = "api";
name.dispatchEvent(new Event("input", { bubbles: true }));
await shot("new-workspace");
document.querySelector("[data-testid=create-workspace]").click();
await until(() => document.querySelector("[data-testid=terminal][data-state=open] .xterm-rows")?.textContent.match(/[#$]/), "the prompt");
const data = new DataTransfer();
data.setData("text/plain", "printf 'Quillmore terminal\\n'; ls /\n");
document.querySelector("[data-testid=terminal] textarea").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
await new Promise((r) => setTimeout(r, 1000));
await shot("workspace-terminal");
// Copy mode with the output selected, a pasted image in the viewer, the machines dialogs.
const area = document.querySelector("[data-testid=terminal] textarea");
const key = (k, init = {}) => area.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
key(" ", { code: "Space", ctrlKey: true, shiftKey: true });
for (const k of ["ArrowUp", "ArrowUp", "0", "V", "k"]) key(k);
await shot("terminal-copy-mode");
key("Escape");
const image = new DataTransfer();
const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGN4IK2CFTEMLQkAOGxHwR855CAAAAAASUVORK5CYII="), (c) => c.charCodeAt(0));
image.items.add(new File([png], "shot.png", { type: "image/png" }));
area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: image, bubbles: true, cancelable: true }));
(await until(() => document.querySelector(".terminal-thumb"), "the staged image")).click();
await until(() => document.querySelector("[data-testid=image-viewer]"), "the viewer");
await shot("image-viewer");
document.querySelector("[role=dialog] [aria-label=Close]").click();
document.querySelector("[data-testid=machines-button]").click();
await until(() => document.querySelector("[data-testid=machines]"), "the machines dialog");
await settle();
await shot("machines");
document.querySelector("[data-testid=add-machine]").click();
await until(() => document.querySelector("[data-testid=add-machine-submit]"), "the add dialog");
await shot("add-machine");
document.querySelector("[role=dialog] [aria-label=Close]").click();
await until(() => document.querySelector("[data-testid=machines]"), "the machines dialog again");
document.querySelector("[role=dialog] [aria-label=Close]").click();
return { dark: matchMedia("(prefers-color-scheme: dark)").matches };
"""

# An empty home: the welcome screen.
WELCOME = HELPERS + r"""
await until(() => document.querySelector("[data-testid=welcome]"), "the welcome screen");
await shot("welcome");
return { dark: matchMedia("(prefers-color-scheme: dark)").matches };
"""

# The test build with its keys in memory: a key stored, a reply streamed with a link and a path.
with open(os.path.join(root, "tests/desktop/shell/assistant_open.js"), encoding="utf-8") as f:
    ASSISTANT = HELPERS + f.read() + r"""
await sendMessage("Where do the build logs go?");
await until(() => screen.querySelector(".chat-log [data-open=path]"), "the reply");
await settle();
await shot("assistant-chat");
return { dark: matchMedia("(prefers-color-scheme: dark)").matches };
"""


# The test build with its keys in memory: the secrets screen with an agent's request waiting and
# a saved secret, and the changes screen of a small repository (~/project) with a file's diff open.
CONTENT = HELPERS + r"""
await until(() => document.body.dataset.view === "main", "the main view");
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);
document.querySelector("[data-screen=secrets]").click();
await until(() => document.querySelector("[data-testid=secrets]"), "secrets");
await tamberly.invoke("secrets_request", { name: "STRIPE_KEY", provider: "stripe" });
const first = await until(() => document.querySelector("[data-request]"), "the first request");
const input = first.querySelector("input[type=password]");
input.value = "sk_test_screenshot";
input.dispatchEvent(new Event("input", { bubbles: true }));
first.querySelector("input[type=checkbox]").click();
await until(() => !button(first, "Approve").disabled, "the approve button");
button(first, "Approve").click();
await until(() => document.querySelector("#secret-saved [data-secret]"), "the saved secret");
await tamberly.invoke("secrets_request", { name: "GH_TOKEN", provider: "github" });
await until(() => document.querySelector("[data-request]"), "the request");
await settle();
await shot("secrets-request");
document.querySelector("[data-screen=changes]").click();
const screen = await until(() => document.querySelector("[data-testid=changes]"), "changes");
const folder = screen.querySelector(".changes-project input");
folder.value = "~/project";
folder.dispatchEvent(new Event("input", { bubbles: true }));
await until(() => !button(screen, "Show changes").disabled, "the button");
button(screen, "Show changes").click();
(await until(() => screen.querySelector("#changes-unstaged [data-path='src/app.py'] .change-path"), "the changed files")).click();
await until(() => screen.querySelector(".diff .diff-add"), "the diff");
await settle();
await shot("changes-diff");
return { dark: matchMedia("(prefers-color-scheme: dark)").matches };
"""


def project_repository(home):
    """~/project: a commit, then a staged new file, two edited files and an untracked one."""
    project = os.path.join(home, "project")
    os.makedirs(os.path.join(project, "src"))
    git = ["git", "-c", "user.name=Shots", "-c", "user.email=shots@example.invalid", "-C", project]

    def write(name, text):
        with open(os.path.join(project, name), "w", encoding="utf-8") as f:
            f.write(text)
    subprocess.run(git + ["init", "-q", "-b", "main"], check=True)
    write("README.md", "# Project\n\nA small service.\n")
    write("src/app.py", "".join(f"def handler_{i}(request):\n    return {i}\n\n" for i in range(12)))
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "First"], check=True)
    write("src/app.py", "".join(f"def handler_{i}(request):\n    return {i * 2 if i % 4 == 1 else i}\n\n"
                                for i in range(12)) + "def health():\n    return 'ok'\n")
    write("README.md", "# Project\n\nA small service with a health check.\n")
    write("src/config.py", "PORT = 8080\n")
    subprocess.run(git + ["add", "src/config.py"], check=True)
    write("notes.txt", "to do\n")


def grab(path, window_name=None, geometry=None):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    screen = Gdk.get_default_root_window()
    if geometry is None:
        geometry = (0, 0, screen.get_width(), screen.get_height())
    x, y, w, h = geometry
    pb = Gdk.pixbuf_get_from_window(screen, x, y, w, h)
    pb.savev(path, "png", [], [])


def window_geometry(pid, title_hint):
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True).stdout.split()
    best = None
    for wid in ids:
        g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
        vals = dict(line.split("=", 1) for line in g.split() if "=" in line)
        w, h = int(vals.get("WIDTH", 0)), int(vals.get("HEIGHT", 0))
        if w < 100 or h < 100:
            continue
        geo = (int(vals["X"]), int(vals["Y"]), w, h)
        if title_hint(w, h):
            best = geo
    return best


def run(theme, walk_text, fixture, program=tamberly, repository=False):
    home = tempfile.mkdtemp(prefix="tamberly-shots-")
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": home + "/.config", "XDG_DATA_HOME": home + "/.local/share",
                "XDG_CACHE_HOME": home + "/.cache", "VOSSALINE_HOME": home + "/data", "TAMBERLY_SESSION": "shots",
                "ASAN_OPTIONS": "detect_leaks=0", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
                "LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1", "TAMBERLY_TEST_KEYCHAIN": "memory"})
    if theme == "dark":
        env["GTK_THEME"] = "Adwaita:dark"
    if fixture:
        subprocess.run([sys.executable, os.path.join(root, "tests/desktop/shell/fixture_home.py"), home], check=True)
    if repository:
        project_repository(home)
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads)
    walk = os.path.join(home, "walk.js")
    if os.path.exists(mulvo):
        env.update({"TAMBERLY_MULVO": mulvo, "SHELL": "/bin/sh"})
        env.pop("TMUX", None)
    with open(walk, "w") as f:
        f.write(walk_text)
    p = subprocess.Popen([program, "--test", walk], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 240
    try:
        while p.poll() is None and time.time() < deadline:
            for name in sorted(os.listdir(downloads)):
                if not name.startswith("shot-"):
                    continue
                shot = name[len("shot-"):-len(".txt")]
                if shot == "tray":
                    geo = window_geometry(p.pid, lambda w, h: w <= 340)
                elif shot == "island":
                    geo = window_geometry(p.pid, lambda w, h: w <= 180)
                else:
                    geo = window_geometry(p.pid, lambda w, h: w > 600)
                grab(os.path.join(out, f"{shot}-{theme}.png"), geometry=geo)
                os.remove(os.path.join(downloads, name))
                print(f"{shot}-{theme}.png", flush=True)
            time.sleep(0.1)
        verdict = p.stdout.read()
        print(theme, verdict.strip())
    finally:
        if p.poll() is None:
            p.kill()
        subprocess.run([sys.executable, os.path.join(root, "tests/desktop/shell/end_multiplexers.py"), home])
        shutil.rmtree(home, ignore_errors=True)


procs = [subprocess.Popen([sys.executable, os.path.join(root, "tests/fakes/desktop/session_host.py")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
time.sleep(1)
try:
    for theme in ("light", "dark"):
        run(theme, WALK, True)
        if os.path.exists(mulvo):
            run(theme, WORKSPACE, True)
        run(theme, WELCOME, False)
        if os.path.exists(test_app):
            run(theme, ASSISTANT, False, test_app)
            run(theme, CONTENT, False, test_app, repository=True)
finally:
    for proc in procs:
        proc.terminate()
