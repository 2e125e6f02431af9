#!/usr/bin/env python3
"""One page test, on a display and window manager of its own (scripts/with-display): the fake
tray host and notification server on the private bus, a fresh home, then `tamberly --test CASE`
(with page_helpers.js before the case's lines).
Expectations sit in the case's first comment lines:
  // window: LABEL          the window the case runs in (default main)
  // exit: N                the expected exit status (default 0)
  // stdout: TEXT           the exact verdict line
  // stderr: TEXT           text that some line of standard error must hold
  // twice: yes             the case runs once before, in the same home; the second run counts
  // installed: yes         run the program from an installed prefix (notices carry actions)
  // host: TEXT             a line that the fake host must have printed
  // fixture: yes           the home holds two weeks of agent logs and a quota cache
                            (fixture_home.py)
  // keyring: yes           a gnome-keyring of the case's own serves the Secret Service
  // agent: ARGS            `quillmore ARGS` runs in the home as an agent would, again while it
                            finds no application or no page ready; ~/agent.asked holds the
                            start of the last attempt (milliseconds since the epoch) and
                            ~/agent.done appears when it has ended
  // agent-out: TEXT        text that some line of the agent's output must hold
  // agent-exit: N          the agent's exit status (not checked unless given)
  // accounts-json: TEXT    the data folder's accounts.json holds TEXT (after the fixture)
  // repo: yes              ~/project is a git repository with one commit, a.txt and b.txt
                            edited since and c.txt untracked
  // untracked: N           (with repo: yes) N more untracked files there, notes-00.txt onwards
  // setup: COMMAND         a /bin/sh command run in the home once the fixtures are in place,
                            before the program starts (must succeed)
  // mulvo: yes             the program runs the built multiplexer (PAGE_MULVO) on tmux, with
                            /bin/sh in its panes; its servers are ended with the case
  // machine: TARGET LABEL  the multiplexer's catalogue holds a machine at TARGET named LABEL
                            (nothing need answer there), or several, "; "-separated; with
                            mulvo: yes
  // opener: yes          `xdg-open` and the editor `code` are stand-ins first on PATH that
                            open nothing: each adds a line to ~/opened ("xdg-open ARGS" or
                            "code ARGS", blank-separated)
  // program: test-app      the test build of the application runs instead (PAGE_TEST_APP:
                            the secrets' and the assistant's providers answered by a loopback
                            HTTPS fake that only it trusts); the case moves its secrets
                            broker's clock 301 s ahead by setting the tray title "clock:skip"
                            (tests/fakes/desktop/session_host.py)
  // sshd: yes              (with mulvo: yes) a paired machine "Loop" (id "loop", session "work")
                            on the loopback sshd of the SSH tests (PAGE_SSHD): its logins have a
                            home of their own (~/loop/home) holding a fixture home's logs and
                            quota cache (fixture_home.py), the built quillmore and mulvo in
                            ~/.local/bin and the session's multiplexer server; this side reaches
                            it through the fake ssh, and its catalogue lists it. The page acts on
                            that machine from its own side, over SSH with the machine's own
                            mulvo, by setting the tray label "paired:ACTION" (`paired` in
                            page_helpers.js): "workspace LABEL" creates a workspace there,
                            "agent LABEL" starts the test agent (tests/fakes/agents/claude, which
                            waits for permission) in that workspace's first pane, "stop" ends the
                            machine's multiplexer server and "start" starts it again. A failed
                            action fails the case.
  // sshd: self             this computer itself behind the loopback sshd, as a pairing device
                            reaches it: the home is the server's home (logins land in its
                            ~/.ssh/authorized_keys), the server's host key is this computer's,
                            and its only network is the loopback (a fake `ip`, no tailscale)
  // device: NAME           (with sshd: self) a device named NAME scans the display until it
                            reads a pairing code, logs in with the code's one-time key and asks
                            to pair with a key of its own; its login must succeed
  // axe: yes              axe-core, from the front end's installed packages, runs before the
                            case's lines: the case audits its pages with `axe.run`
"""
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import shlex
import tempfile
import threading
import time

def differing_members(got_line, want_line):
    """When both verdicts are JSON objects, one line per member that differs, named, so that a
    failure says which value was wrong without counting positions."""
    try:
        got, want = json.loads(got_line), json.loads(want_line)
    except ValueError:
        return []
    if not isinstance(got, dict) or not isinstance(want, dict):
        return []
    lines = []
    for key in list(want) + [k for k in got if k not in want]:
        if key not in got:
            lines.append(f"  {key}: missing, expected {json.dumps(want[key])}")
        elif key not in want:
            lines.append(f"  {key}: {json.dumps(got[key])}, not expected")
        elif got[key] != want[key]:
            lines.append(f"  {key}: {json.dumps(got[key])}, expected {json.dumps(want[key])}")
    if not lines and list(got) != list(want):
        lines.append(f"  members in the order {list(got)}, expected {list(want)}")
    return lines


here = os.path.dirname(os.path.abspath(__file__))
tamberly, case = sys.argv[1], sys.argv[2]
prefix = sys.argv[3] if len(sys.argv) > 3 else None

expect = {"window": "main", "exit": "0"}
hosts = []
with open(case, encoding="utf-8") as f:
    for line in f:
        if not line.startswith("//"):
            break
        key, _, value = line[2:].strip().partition(":")
        if key == "host":
            hosts.append(value.strip())
        else:
            expect[key.strip()] = value.strip()

# Everything of the case lives in one folder; the home is that folder, or its "home" when the
# loopback sshd serves this computer (the server's home is always <its folder>/home).
top = tempfile.mkdtemp(prefix="tamberly-page-")
home = os.path.join(top, "home") if expect.get("sshd") == "self" else top
os.makedirs(home, exist_ok=True)
# The loopback sshd's folder; also the runtime folder, short enough for SSH's control sockets.
sshd_root = top if expect.get("sshd") == "self" else os.path.join(top, "loop")
env = dict(os.environ)
env.update({
    "HOME": home,
    "XDG_CONFIG_HOME": os.path.join(home, ".config"),
    "XDG_DATA_HOME": os.path.join(home, ".local/share"),
    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
    "VOSSALINE_HOME": os.path.join(home, "data"),
    "TAMBERLY_SESSION": "page-test",
    "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
    "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1"),
    "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
    "LIBGL_ALWAYS_SOFTWARE": "1",
    "NO_AT_BRIDGE": "1",
    # The fake host runs the programs beside this one when a case asks it to.
    "TAMBERLY_PROGRAM": os.path.abspath(tamberly),
})
os.makedirs(os.path.join(home, "Downloads"))
if expect.get("mulvo") == "yes":
    env.update({"TAMBERLY_MULVO": os.environ["PAGE_MULVO"], "SHELL": "/bin/sh"})
    env.pop("TMUX", None)
    for entry in expect.get("machine", "").split(";"):
        target, _, label = entry.strip().partition(" ")
        if target:
            subprocess.run([os.environ["PAGE_MULVO"], "machine", "add", target, "--label", label, "--catalog-only"],
                           env=env, check=True, stdout=subprocess.DEVNULL)
if expect.get("opener") == "yes":
    opener_bin = os.path.join(top, "opener-bin")
    os.makedirs(opener_bin)
    for tool in ("xdg-open", "code"):
        with open(os.path.join(opener_bin, tool), "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\necho "{tool} $*" >> "$HOME/opened"\n')
        os.chmod(os.path.join(opener_bin, tool), 0o755)
    env["PATH"] = opener_bin + ":" + env["PATH"]
if expect.get("fixture") == "yes":
    subprocess.run([sys.executable, os.path.join(here, "fixture_home.py"), home, env["VOSSALINE_HOME"]], check=True)
if "accounts-json" in expect:
    os.makedirs(env["VOSSALINE_HOME"], exist_ok=True)
    with open(os.path.join(env["VOSSALINE_HOME"], "accounts.json"), "w", encoding="utf-8") as f:
        f.write(expect["accounts-json"])
if expect.get("sshd") == "yes" and expect.get("mulvo") != "yes":
    raise SystemExit("sshd: yes needs mulvo: yes (the catalogue is the multiplexer's)")
if "device" in expect and expect.get("sshd") != "self":
    raise SystemExit("device: needs sshd: self")
if expect.get("repo") == "yes":
    project = os.path.join(home, "project")
    os.makedirs(project)
    def git(*args):
        subprocess.run(["git", "-C", project, *args], env=env, check=True, stdout=subprocess.DEVNULL)
    def write(name, text):
        with open(os.path.join(project, name), "w", encoding="utf-8") as f:
            f.write(text)
    git("init", "-q", "-b", "main")
    git("config", "user.name", "Page Test")
    git("config", "user.email", "page@test.invalid")
    git("config", "commit.gpgsign", "false")
    write("a.txt", "one\ntwo\nthree\n")
    write("b.txt", "kept\n")
    git("add", "a.txt", "b.txt")
    git("commit", "-q", "-m", "First")
    write("a.txt", "one\n2\nthree\nfour\n")
    write("b.txt", "lost edit\n")
    write("c.txt", "scratch\n")
    for i in range(int(expect.get("untracked", "0"))):
        write(f"notes-{i:02}.txt", f"note {i}\n")
if "setup" in expect:
    subprocess.run(["/bin/sh", "-c", expect["setup"]], cwd=home, env=env, check=True, stdout=subprocess.DEVNULL)


def start_keyring():
    """gnome-keyring-daemon on the case's bus, unlocked with a fixed password; returns once its
    default collection exists."""
    import dbus
    for d in ("data", "config", "cache", "run"):
        os.makedirs(os.path.join(home, "keyring", d), mode=0o700, exist_ok=True)
    kenv = dict(env)
    kenv.update({"XDG_DATA_HOME": os.path.join(home, "keyring/data"),
                 "XDG_CONFIG_HOME": os.path.join(home, "keyring/config"),
                 "XDG_CACHE_HOME": os.path.join(home, "keyring/cache"),
                 "XDG_RUNTIME_DIR": os.path.join(home, "keyring/run")})
    kenv.pop("DISPLAY", None)
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                              env=kenv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemon.stdin.write(b"page-test")
    daemon.stdin.close()
    bus = dbus.SessionBus()
    deadline = time.time() + 20
    while time.time() < deadline:
        # Asking before the daemon owns the name would start another keyring by bus activation.
        if not bus.name_has_owner("org.freedesktop.secrets"):
            time.sleep(0.1)
            continue
        try:
            service = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
            if str(service.ReadAlias("default", dbus_interface="org.freedesktop.Secret.Service")) != "/":
                return daemon
        except dbus.exceptions.DBusException:
            pass
        time.sleep(0.1)
    raise SystemExit("gnome-keyring-daemon did not come up")


# The case runs with the shared helpers before its own lines.
script = os.path.join(home, os.path.basename(case))
with open(script, "w", encoding="utf-8") as out:
    out.write(open(os.path.join(here, "page_helpers.js"), encoding="utf-8").read())
    if expect.get("axe") == "yes":
        axe = os.path.join(here, "..", "..", "..", "desktop", "frontend", "node_modules", "axe-core", "axe.min.js")
        out.write(open(axe, encoding="utf-8").read() + "\n")
    out.write(open(case, encoding="utf-8").read())

program = tamberly
if expect.get("program") == "test-app":
    program = os.environ["PAGE_TEST_APP"]
if expect.get("installed") == "yes":
    build = os.path.dirname(os.path.dirname(os.path.abspath(tamberly)))
    subprocess.run(["cmake", "--install", build,
                    "--prefix", os.path.join(home, "prefix")], check=True, stdout=subprocess.DEVNULL)
    program = os.path.join(home, "prefix", "bin", "tamberly")

def wait_for_socket(path, what):
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(what + " did not answer")


def keygen(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "page", "-f", path], check=True)
    with open(path + ".pub", encoding="utf-8") as f:
        return f.read().strip()


def start_sshd():
    """The loopback sshd (see `sshd:` above), and this side's `ssh` passing through to it; returns
    the server's process (its input held open: closing it ends the server) and its ready line."""
    bin_dir = os.path.join(home, "bin")
    os.makedirs(bin_dir)
    os.symlink(os.path.join(here, "..", "..", "fakes", "ssh"), os.path.join(bin_dir, "ssh"))
    login_path = bin_dir + ":/usr/local/bin:/usr/bin:/bin"
    # A login session always names its user: the server lets that user in, and a pairing offer
    # names it to the device.
    env.setdefault("USER", pwd.getpwuid(os.geteuid()).pw_name)
    server = subprocess.Popen([os.environ["PAGE_SSHD"], sshd_root, login_path,
                               "DBUS_SESSION_BUS_ADDRESS=" + env.get("DBUS_SESSION_BUS_ADDRESS", ""), "SHELL=/bin/sh"],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = json.loads(server.stdout.readline() or "null")
    if not ready:
        raise SystemExit("the loopback sshd did not start")
    ready["login_path"] = login_path
    # Connection-sharing sockets live in the server's folder, which ends them with the server.
    env.update({"PATH": bin_dir + ":" + env["PATH"], "XDG_RUNTIME_DIR": sshd_root,
                "FAKE_SSH_REAL": "/usr/bin/ssh", "FAKE_SSH_REAL_CONFIG": ready["client_config"]})
    return server, ready


def serve_this_computer(ready):
    """`sshd: self`: the server's host key is this computer's, and the loopback its only network."""
    bin_dir = os.path.join(home, "bin")
    ip_dir = os.path.join(top, "ip")
    os.makedirs(ip_dir)
    os.symlink(os.path.join(here, "..", "..", "fakes", "ip"), os.path.join(bin_dir, "ip"))
    with open(os.path.join(bin_dir, "tailscale"), "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(os.path.join(bin_dir, "tailscale"), 0o700)
    with open(os.path.join(ip_dir, "route.json"), "w", encoding="utf-8") as f:
        f.write('[{"dst":"default","dev":"lo","flags":[]}]')
    with open(os.path.join(ip_dir, "addr-lo.json"), "w", encoding="utf-8") as f:
        f.write('[{"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]}]')
    env.update({"VOSSALINE_SSH_DIR": ready["host_keys"], "FAKE_IP_DIR": ip_dir})


def start_paired_server(remote, login_path):
    """The paired machine's multiplexer server, as its user would have started it there."""
    server = subprocess.Popen([os.path.abspath(os.environ["PAGE_MULVO"]), "--session", "work", "server"],
                              env={"HOME": remote, "PATH": login_path, "SHELL": "/bin/sh"}, cwd=remote,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(server)
    wait_for_socket(os.path.join(remote, ".config/quillmore/mulvo/sessions/work/mulvo.sock"),
                    "the paired machine's multiplexer")
    return server


class PairedSide:
    """`sshd: yes`: carries out the page's "paired:ACTION" requests, read from the fake host's log,
    on the paired machine, one at a time in the order asked."""

    def __init__(self, remote, login_path, log_path):
        self.remote, self.login_path, self.log_path = remote, login_path, log_path
        self.server = None
        self.panes = {}  # workspace label -> its first pane
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def mulvo(self, words, stdin=None):
        """The machine's own mulvo over SSH; its parsed reply line."""
        command = '"$HOME"/.local/bin/mulvo --session work ' + " ".join(shlex.quote(w) for w in words)
        r = subprocess.run(["ssh", "loop", command], env=env, input=stdin, capture_output=True, text=True,
                           timeout=60)
        try:
            reply = json.loads(r.stdout.splitlines()[-1])
        except (IndexError, ValueError):
            reply = None
        if r.returncode != 0 or not isinstance(reply, dict) or "result" not in reply:
            raise RuntimeError(f"mulvo {' '.join(words)}: exit {r.returncode}: {r.stdout}{r.stderr}")
        return reply["result"]

    def act(self, words):
        if words[0] == "workspace" and len(words) == 2:
            made = self.mulvo(["workspace", "create", "--label", words[1], "--no-focus"])
            self.panes[words[1]] = made["root_pane"]["pane_id"]
        elif words[0] == "agent" and len(words) == 2:
            agent = os.path.join(here, "..", "..", "fakes", "agents", "claude")
            request = {"id": 1, "method": "pane.send_keys",
                       "params": {"pane_id": self.panes[words[1]], "text": os.path.abspath(agent), "keys": ["enter"]}}
            self.mulvo(["remote-api-bridge"], stdin=json.dumps(request) + "\n")
        elif words == ["stop"]:
            self.server.terminate()
            self.server.wait(timeout=20)
        elif words == ["start"]:
            self.server = start_paired_server(self.remote, self.login_path)
        else:
            raise RuntimeError("unknown action")

    def run(self):
        read = 0
        while not self.stop.is_set():
            with open(self.log_path, "rb") as log:
                log.seek(read)
                chunk = log.read()
            lines = chunk.split(b"\n")
            read += len(chunk) - len(lines[-1])  # whole lines only; the rest is read again
            for line in lines[:-1]:
                text = line.decode("utf-8", "replace")
                prefix = "host: label paired:"
                if not text.startswith(prefix):
                    continue
                asked = text[len(prefix):].split("#", 1)[0].strip()
                try:
                    self.act(asked.split())
                except Exception as e:  # noqa: BLE001 - reported as the case's failure
                    self.failures.append(f"paired {asked}: {e}")
            self.stop.wait(0.05)


def start_paired_machine(ready):
    """`sshd: yes`: the paired machine behind the server; returns the machine's home."""
    mulvo = os.path.abspath(os.environ["PAGE_MULVO"])
    # This computer's own host key, so that its machine id never comes from the system's.
    keys = os.path.join(top, "host-keys")
    keygen(os.path.join(keys, "ssh_host_ed25519_key"))
    login_path = ready["login_path"]
    remote = ready["home"]
    subprocess.run([sys.executable, os.path.join(here, "fixture_home.py"), remote,
                    os.path.join(remote, "Library/Application Support/Vossaline")], check=True)
    local_bin = os.path.join(remote, ".local/bin")
    os.makedirs(local_bin)
    os.symlink(os.path.abspath(os.environ["QUILLMORE_PROGRAM"]), os.path.join(local_bin, "quillmore"))
    os.symlink(mulvo, os.path.join(local_bin, "mulvo"))
    env["VOSSALINE_SSH_DIR"] = keys
    subprocess.run([mulvo, "machine", "add", "loop", "--label", "Loop",
                    "--remote-session", "work", "--catalog-only"], env=env, check=True, stdout=subprocess.DEVNULL)
    side = PairedSide(remote, login_path, os.path.join(home, "host.log"))
    side.server = start_paired_server(remote, login_path)
    return side


device_runs = []


def scan_display():
    """The pairing code the display shows, read as a phone's camera would, or None."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    path = os.path.join(top, "scan.png")
    shot.savev(path, "png", [], [])
    r = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True)
    try:
        return json.loads(r.stdout) if r.returncode == 0 else None
    except ValueError:
        return None


def run_device(ready):
    """`device: NAME`: scans until a code shows, then logs in with its one-time key as a device
    does (its own options only, the server's key pinned, no agent) and asks to pair."""
    offer = None
    while offer is None and not agent_stop.is_set():
        offer = scan_display()
        if offer is None:
            agent_stop.wait(0.2)
    if offer is None:
        return
    onetime = os.path.join(top, "device", "onetime")
    pub = keygen(os.path.join(top, "device", "id_ed25519"))
    with open(os.open(onetime, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as f:
        f.write(offer["key"])
    known = os.path.join(os.path.dirname(ready["client_config"]), "known_hosts")
    denv = {k: v for k, v in env.items() if k != "SSH_AUTH_SOCK"}
    device_runs.append(subprocess.run(
        ["/usr/bin/ssh", "-F", "/dev/null", "-i", onetime, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
         "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null",
         "-p", str(ready["port"]), offer["user"] + "@" + offer["host"], "pair"],
        input=json.dumps({"pubkey": pub, "name": expect["device"]}) + "\n", env=denv,
        capture_output=True, text=True, timeout=120))


agent_runs = []
agent_stop = threading.Event()


def run_agent():
    """Asks as an agent does until the application and its page can take the request."""
    args = [os.environ["QUILLMORE_PROGRAM"], *shlex.split(expect["agent"])]
    while not agent_stop.is_set():
        # When this attempt started, for a page that times how soon the request reaches it.
        with open(os.path.join(home, "agent.asked"), "w") as f:
            f.write(str(time.time_ns() // 1_000_000))
        r = subprocess.run(args, env=env, cwd=home, capture_output=True, text=True, timeout=100)
        if "ui_unavailable" in r.stderr or "app_unavailable" in r.stderr:
            agent_stop.wait(0.1)
            continue
        agent_runs.append(r)
        open(os.path.join(home, "agent.done"), "w").close()
        return


procs = []
paired = None
try:
    host_log = open(os.path.join(home, "host.log"), "w+")
    host = subprocess.Popen([sys.executable, os.path.join(here, "..", "..", "fakes", "desktop", "session_host.py")],
                            env=env, stdout=host_log, stderr=subprocess.STDOUT)
    procs.append(host)
    deadline = time.time() + 10
    while time.time() < deadline:
        host_log.seek(0)
        if "ready" in host_log.read():
            break
        time.sleep(0.05)
    if expect.get("keyring") == "yes":
        procs.append(start_keyring())
    if "sshd" in expect:
        server, ready = start_sshd()
        paired = (server, None)
        if expect["sshd"] == "self":
            serve_this_computer(ready)
        else:
            paired = (server, start_paired_machine(ready))
            paired[1].thread.start()
    if expect.get("twice") == "yes":
        subprocess.run([program, "--test", script, "--window", expect["window"]], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    agent = threading.Thread(target=run_agent) if "agent" in expect else None
    if agent:
        agent.start()
    device = threading.Thread(target=run_device, args=(ready,)) if "device" in expect else None
    if device:
        device.start()
    run = subprocess.run([program, "--test", script, "--window", expect["window"]], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if agent or device:
        agent_stop.set()
    if agent:
        agent.join()
    if device:
        device.join()
    time.sleep(0.2)
    host_log.seek(0)
    host_text = host_log.read()
    failures = []
    if str(run.returncode) != expect["exit"]:
        failures.append(f"exit {run.returncode}, expected {expect['exit']}")
    out_lines = run.stdout.splitlines()
    if "stdout" in expect and (not out_lines or out_lines[-1] != expect["stdout"]):
        failures.append(f"stdout {out_lines[-1:]!r}, expected {expect['stdout']!r}")
        failures.extend(differing_members(out_lines[-1] if out_lines else "", expect["stdout"]))
    if "stderr" in expect and not any(expect["stderr"] in l for l in run.stderr.splitlines()):
        failures.append(f"stderr lacks {expect['stderr']!r}")
    if agent:
        said = (agent_runs[0].stdout + agent_runs[0].stderr).splitlines() if agent_runs else []
        if not any(expect.get("agent-out", "") in l for l in said):
            failures.append(f"agent said {said!r}, expected {expect.get('agent-out')!r}")
        if "agent-exit" in expect and (not agent_runs or str(agent_runs[0].returncode) != expect["agent-exit"]):
            failures.append(f"agent ended {agent_runs[0].returncode if agent_runs else None}, "
                            f"expected {expect['agent-exit']}")
    if paired and paired[1]:
        paired[1].stop.set()
        paired[1].thread.join()
        failures.extend(paired[1].failures)
    if device and (not device_runs or device_runs[0].returncode != 0):
        failures.append("the device's login " + (f"ended {device_runs[0].returncode}: {device_runs[0].stderr}"
                                                  if device_runs else "never read a code"))
    for line in hosts:
        if line not in host_text.splitlines():
            failures.append(f"host did not print {line!r}")
    if failures:
        print("\n".join(failures))
        print("--- stdout\n" + run.stdout + "--- stderr\n" + run.stderr[-4000:] + "--- host\n" + host_text)
        sys.exit(1)
    print(run.stdout, end="")
finally:
    if paired:
        server, side = paired
        if side:
            side.stop.set()
            if side.thread.is_alive():
                side.thread.join()
        server.stdin.close()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        if side:
            subprocess.run([sys.executable, os.path.join(here, "end_multiplexers.py"), side.remote])
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
    # Whatever the case ran may have started the multiplexer, with the built one or the one beside
    # an installed program.
    subprocess.run([sys.executable, os.path.join(here, "end_multiplexers.py"), home])
    shutil.rmtree(top, ignore_errors=True)
