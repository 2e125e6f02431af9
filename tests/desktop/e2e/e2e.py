#!/usr/bin/env python3
"""End-to-end scenarios of the desktop application and the command-line program.

The test build of the application runs headless on a display and window manager of its own
(scripts/with-display), with its own session bus (no service files, so nothing starts on
demand), a real gnome-keyring on that bus, the fake tray host, and a fresh home. Its main page
runs a generated script that plays the user of the Secrets screen: it answers the agents'
requests by their names. The scenario then drives the built `quillmore` as an agent would and
checks every line it prints.

    e2e.py TEST_APP QUILLMORE SCENARIO      (secrets, failures, reload, app, wire)

The "wire" scenario is an independent client of both sockets: it writes raw bytes and compares
the replies byte for byte.

Finally the test value must be in no file under the home (the data folder included) and in no
output captured from either program.
"""
import json
import os
import re
import secrets as random_source
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))
APP, QUILLMORE, SCENARIO = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
PASSWORD = "quillmore-test-password"
SERVICE = "dev.oru.tamberly.secret-broker.v1"
# The fake providers of the test build accept exactly the bearers that start so.
VALUE = "qm-e2e-" + random_source.token_hex(16)
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

failures = []
captured = []  # every byte either program printed, for the final check


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def equal(got, want, what):
    return check(got == want, f"{what}: got {got!r}, expected {want!r}")


def wait_for(predicate, what, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    failures.append(f"timed out: {what}")
    return False


def accepts(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


# The user of the Secrets screen. Requests are answered by name:
#   approve-*      the value is stored with the operations after the last dash ("none": none)
#   deny-*         refused
#   hide-*         the main window is hidden, then the request refused (the acknowledgement)
#   reload-*       the page is reloaded (the script ends with it)
#   finish         the script returns what it did
# Any other request is left waiting.
USER_SCRIPT = r"""
const value = %(value)s;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const done = [];
await tamberly.invoke("secrets_ui_ready", {});
const seen = new Set();
for (;;) {
  for (const p of await tamberly.invoke("secrets_pending", {})) {
    if (seen.has(p.id)) continue;
    seen.add(p.id);
    const name = p.name;
    if (name === "finish") {
      await tamberly.invoke("secrets_deny", { requestId: p.id });
      return done;
    }
    let outcome = "left";
    try {
      if (name.startsWith("approve-")) {
        const op = name.slice(name.lastIndexOf("-") + 1);
        const ops = op === "none" ? [] : [op === "github" ? "github_user" : "stripe_balance"];
        await tamberly.invoke("secrets_submit", { requestId: p.id, value, allowedOperations: ops });
        outcome = "saved";
      } else if (name.startsWith("deny-")) {
        await tamberly.invoke("secrets_deny", { requestId: p.id });
        outcome = "denied";
      } else if (name.startsWith("hide-")) {
        await sleep(300);  // after the window request that the new request itself made
        await tamberly.invoke("plugin:window|hide", { label: "main" });
        await tamberly.invoke("secrets_deny", { requestId: p.id });
        outcome = "hidden";
      } else if (name.startsWith("reload-")) {
        await tamberly.invoke("test:leaving", {});
        location.reload();
        await new Promise(() => {});
      }
    } catch (e) {
      outcome = String(e);
    }
    done.push([name, outcome]);
  }
  await sleep(50);
}
"""


class Session:
    """Bus, keyring, window manager, tray host and the application, in a fresh home."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qm-e2e-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.home, "data")
        self.procs = []
        self.app = None
        self.app_out = None
        for d in ("home", "run", "case"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        os.makedirs(os.path.join(self.home, "Downloads"))
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "USER": "tester",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "VOSSALINE_HOME": self.data,
            "TAMBERLY_SESSION": "e2e",
            "PATH": os.path.join(TESTS, "fakes/accounts") + ":/usr/bin:/bin",
            "FAKE_CODEX_LOG": os.path.join(self.root, "codex.log"),
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
        })
        for name in ("VOSSALINE_KEYCHAIN", "CLAUDE_CONFIG_DIR", "GNOME_KEYRING_CONTROL"):
            self.env.pop(name, None)
        self.start_bus()
        self.start_keyring()
        host_log = os.path.join(self.root, "host.log")
        with open(host_log, "w") as log:
            self.spawn([sys.executable, os.path.join(TESTS, "fakes/desktop/session_host.py")], stdout=log)
        wait_for(lambda: "ready" in open(host_log).read(), "the tray host")

    def spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.STDOUT)
        p = subprocess.Popen(argv, env=self.env, **kw)
        self.procs.append(p)
        return p

    def start_bus(self):
        sock = os.path.join(self.root, "bus")
        conf = os.path.join(self.root, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % sock)
        self.spawn(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"])
        # The socket's file appears when it is bound, a moment before the daemon listens on it.
        wait_for(lambda: accepts(sock), "the session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + sock
        self.bus = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])

    def secret_service(self, interface="org.freedesktop.Secret.Service"):
        obj = self.bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
        return dbus.Interface(obj, interface)

    def start_keyring(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)
        daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.procs.append(daemon)
        daemon.stdin.write(PASSWORD.encode())
        daemon.stdin.close()

        def up():
            try:
                return self.bus.name_has_owner("org.freedesktop.secrets") and \
                    self.secret_service().ReadAlias("default") != "/"
            except dbus.DBusException:
                return False
        wait_for(up, "the keyring")

    def lock_keyring(self):
        self.secret_service().Lock([self.secret_service().ReadAlias("default")])

    def broker_items(self):
        unlocked, locked = self.secret_service().SearchItems({"service": SERVICE})
        return len(unlocked) + len(locked)

    def start_app(self, marker="app.sock"):
        case = os.path.join(self.root, "case", "user.js")
        with open(case, "w") as f:
            f.write(USER_SCRIPT % {"value": json.dumps(VALUE)})
        self.app_out = tempfile.TemporaryFile(dir=self.root)
        self.app = self.spawn([APP, "--test", case], stdout=self.app_out, stderr=subprocess.STDOUT)
        sock = os.path.join(self.data, "secrets", "secrets.sock")
        wait_for(lambda: os.path.exists(sock) and os.path.exists(os.path.join(self.data, "app.sock")),
                 "the application's sockets", 90)

    def stop_app(self):
        if self.app is None:
            return ""
        if self.app.poll() is None:
            self.app.terminate()
            try:
                self.app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        self.app_out.seek(0)
        out = self.app_out.read().decode("utf-8", "replace")
        captured.append(out)
        self.app = None
        return out

    def quillmore(self, *args, timeout=90):
        run = subprocess.run([QUILLMORE, *args], env=self.env, capture_output=True, timeout=timeout,
                             cwd=self.home)
        out, err = run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace")
        captured.extend([out, err])
        return run.returncode, out, err

    def main_visible(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillmore$"],
                               capture_output=True, text=True, env=self.env)
        for window in found.stdout.split():
            role = subprocess.run(["xprop", "-id", window, "WM_WINDOW_ROLE"], capture_output=True, text=True,
                                  env=self.env)
            if '"main"' in role.stdout:
                return True
        return False

    def close(self):
        self.stop_app()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def value_in_files(self):
        needle = VALUE.encode()
        hits = []
        for top, _, files in os.walk(self.home):
            for name in files:
                path = os.path.join(top, name)
                try:
                    with open(path, "rb") as f:
                        if needle in f.read():
                            hits.append(path)
                except OSError:
                    pass
        return hits


def ok_line(s, args, want_out, what=None):
    code, out, err = s.quillmore(*args)
    what = what or " ".join(args)
    equal((code, err), (0, ""), what)
    if want_out is not None:
        equal(out, want_out, what)
    return out


def fail_line(s, args, word, what=None):
    """A failing `secret` command: the word on standard error, status 1; with --json on standard
    output."""
    what = what or " ".join(args)
    equal(s.quillmore(*args), (1, "", f"quillmore: {word}\n"), what)
    equal(s.quillmore(*args, "--json"), (1, json.dumps({"status": word}, separators=(",", ":")) + "\n", ""),
          what + " --json")


def request(s, name, provider="github", *extra):
    code, out, err = s.quillmore("secret", "request", name, "--provider", provider, "--purpose", "e2e", *extra)
    return code, out, err


def pending_id(s, name, provider="github"):
    code, out, err = request(s, name, provider)
    if not equal((code, err), (0, ""), f"request {name}"):
        return None
    word, _, rid = out.rstrip("\n").partition("\t")
    equal(word, "pending", f"request {name}")
    check(UUID.match(rid), f"request id {rid!r}")
    return rid


def ready(s):
    """Waits until the page has declared the Secrets screen ready (the first request that is not
    refused with "ui_unavailable" stays waiting)."""
    def accepted():
        code, out, _ = request(s, "wait-ready", "generic")
        return code == 0
    wait_for(accepted, "the Secrets screen", 90)


def approve(s, name, provider="github"):
    """An agent's request answered by the user while the agent waits; the stored secret's id."""
    code, out, err = request(s, name, provider, "--wait", "30")
    if not equal((code, err), (0, ""), f"request {name} --wait"):
        return None
    word, _, result = out.rstrip("\n").partition("\t")
    equal(word, "saved", f"request {name} --wait")
    sid = json.loads(result)["secret_id"]
    check(UUID.match(sid), f"secret id {sid!r}")
    return sid


def scenario_secrets(s):
    s.start_app()
    ready(s)
    sid = approve(s, "approve-github")
    if sid is None:
        return
    ok_line(s, ["secret", "use", sid, "github_user"], 'done\t{"id":4242,"login":"octo-e2e"}\n')
    ok_line(s, ["secret", "use", sid, "github_user", "--json"],
            '{"status":"done","result":{"id":4242,"login":"octo-e2e"}}\n')
    ok_line(s, ["secret", "show", sid], f"{sid}\tapprove-github\tgithub\tgithub_user\n")
    fail_line(s, ["secret", "use", sid, "stripe_balance"], "operation_unavailable")
    fail_line(s, ["secret", "use", sid.upper(), "github_user"], "not_found")
    listed = ok_line(s, ["secret", "list"], None)
    check(f"{sid}\tapprove-github\tgithub\n" in listed, f"list: {listed!r}")

    # The same name, provider and project replace the value under the same id, here with no
    # operation allowed: its use is refused.
    equal(approve(s, "approve-github-none"), approve(s, "approve-github-none"), "a replaced secret keeps its id")
    again = approve(s, "approve-github-none")
    fail_line(s, ["secret", "use", again, "github_user"], "permission_required")
    stripe = approve(s, "approve-stripe", "stripe")
    ok_line(s, ["secret", "use", stripe, "stripe_balance"],
            'done\t{"available":[{"amount":1200,"currency":"eur"}],"livemode":false,"pending":[]}\n')

    # The request flow without waiting: status, wait with a time-out, cancel.
    rid = pending_id(s, "keep-cancel")
    ok_line(s, ["secret", "status", rid], f"pending\t{rid}\n")
    ok_line(s, ["secret", "wait", rid, "--timeout", "1"], f"pending\t{rid}\n")
    ok_line(s, ["secret", "cancel", rid], f"cancelled\t{rid}\n")
    ok_line(s, ["secret", "status", rid], f"cancelled\t{rid}\n")
    fail_line(s, ["secret", "cancel", rid], "conflict")
    finish(s)


def scenario_failures(s):
    s.start_app()
    ready(s)
    # Refused by the user.
    equal(request(s, "deny-me", "github", "--wait", "30"), (1, "", "quillmore: denied\n"), "a denied request")
    equal(request(s, "deny-me-too", "github", "--wait", "30", "--json"), (1, '{"status":"denied"}\n', ""),
          "a denied request --json")
    # Expired: nobody answers, and the application's clock moves past the lifetime.
    rid = pending_id(s, "keep-expire")
    s.app.send_signal(signal.SIGUSR2)
    fail_line(s, ["secret", "status", rid], "expired")
    # The operation of another provider: the user's submission is refused and so is the request.
    equal(request(s, "approve-stripe", "github", "--wait", "30"), (1, "", "quillmore: invalid_input\n"),
          "operations of another provider")
    # A registry that cannot be written: the request ends "storage_unavailable" and the item
    # written for it is removed again.
    sid = approve(s, "approve-github")
    items = s.broker_items()
    equal(items, 1, "keyring items after one secret")
    registry = os.path.join(s.data, "secrets", "registry.json")
    os.rename(registry, registry + ".kept")
    os.makedirs(os.path.join(registry, "in-the-way"))
    equal(request(s, "approve-other-github", "github", "--wait", "30"), (1, "", "quillmore: storage_unavailable\n"),
          "a registry that cannot be written")
    shutil.rmtree(registry)
    os.rename(registry + ".kept", registry)
    equal(s.broker_items(), items, "keyring items after the failed store")
    # A locked keyring: the value cannot be read, nor a new one stored.
    s.lock_keyring()
    fail_line(s, ["secret", "use", sid, "github_user"], "storage_unavailable")
    fail_line(s, ["secret", "show", sid], "storage_unavailable")
    equal(request(s, "approve-locked-github", "github", "--wait", "30"),
          (1, "", "quillmore: storage_unavailable\n"), "storing into a locked keyring")
    finish(s)


def scenario_reload(s):
    s.start_app()
    ready(s)
    waiting = pending_id(s, "keep-at-reload")
    code, out, _ = request(s, "reload-now")
    equal(code, 0, "the reload request")
    # The page load ends every waiting request as "denied" and the screen is not ready until the
    # new page says so, which it does by itself as it starts.
    def denied():
        code, out, _ = s.quillmore("secret", "status", waiting, "--json")
        return out == '{"status":"denied"}\n'
    wait_for(denied, "the reload's denial")
    ready(s)
    s.stop_app()


def scenario_app(s):
    # Two saved Codex logins, made before the application runs; "home" is live.
    codex = os.path.join(s.home, ".codex")
    os.makedirs(codex)

    def login(account):
        claims = {"https://api.openai.com/auth": {"chatgpt_user_id": "user-" + account}}
        import base64
        payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).decode().rstrip("=")
        return {"auth_mode": "chatgpt", "OPENAI_API_KEY": None,
                "tokens": {"id_token": "eyJhbGciOiJub25lIn0." + payload + ".sig", "access_token": "access-" + account,
                           "refresh_token": "refresh-" + account, "account_id": account},
                "last_refresh": "2026-01-01T00:00:00Z"}

    def live(account=None):
        path = os.path.join(codex, "auth.json")
        if account is not None:
            with open(path, "w") as f:
                json.dump(login(account), f)
        with open(path) as f:
            return json.load(f)["tokens"]["account_id"]

    def last_via():
        with open(os.path.join(s.data, "identity-log.jsonl")) as f:
            return json.loads(f.read().splitlines()[-1]).get("via")

    live("acc-work")
    ok_line(s, ["account", "add", "codex", "work"], "added codex:work\n")
    live("acc-home")
    ok_line(s, ["account", "add", "codex", "home"], "added codex:home\n")

    equal(s.quillmore("focus"), (1, "", "quillmore: Quillmore isn't running\n"), "focus without the application")

    s.start_app()
    ready(s)
    # `focus` and `open` reach the main window, each answered once it is shown.
    for command in ("focus", "open"):
        code, _, _ = request(s, "hide-" + command, "generic")
        equal(code, 0, "hide request")
        wait_for(lambda: not s.main_visible(), f"the main window hidden before {command}")
        equal(s.quillmore(command), (0, "", ""), command)
        wait_for(s.main_visible, f"the main window shown by {command}", 10)

    # The switch runs in the application.
    ok_line(s, ["account", "use", "codex", "work"], "switched to codex:work\n")
    equal(live(), "acc-work", "live login after the switch through the application")
    equal(last_via(), "app", "the channel of the switch")
    ok_line(s, ["account", "use", "codex", "work"], "already active codex:work\n")
    code, out, err = s.quillmore("account", "use", "codex", "nope")
    equal(code, 1, "an unknown alias through the application")
    check(err.startswith("quillmore: ") and out == "", f"an unknown alias: {out!r} {err!r}")
    equal(live(), "acc-work", "live login after a refused switch")

    # With no application (a stale app.sock stays behind a killed one) the switch runs here.
    s.app.kill()
    s.app.wait()
    s.stop_app()
    ok_line(s, ["account", "use", "codex", "home"], "switched to codex:home\n")
    equal(live(), "acc-home", "live login after the local switch")
    equal(last_via(), "cli", "the channel of the local switch")


def raw(path, data, shut=True, timeout=15):
    """One connection to a socket: the bytes sent (the sending side then shut unless told
    otherwise), every byte received until the peer closes."""
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.settimeout(timeout)
    c.connect(path)
    try:
        # A server that answers without reading ("busy", "forbidden") may have closed already:
        # its reply is still there to read.
        try:
            if data:
                c.sendall(data)
            if shut:
                c.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        got = b""
        while True:
            try:
                chunk = c.recv(65536)
            except ConnectionResetError:
                # A server that closed without reading resets the connection after its reply.
                chunk = b"" if got else None
            if chunk is None:
                raise ConnectionResetError("reset before any reply")
            if not chunk:
                return got
            got += chunk
    except (socket.timeout, OSError) as e:
        return ("error", str(e))
    finally:
        c.close()


def line(obj):
    return (json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def word(w):
    return line({"status": w})


# Another user's client, run through setpriv: prints the reply's bytes as hex.
NOBODY_CLIENT = r"""
import socket, sys
c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
c.settimeout(10)
c.connect(sys.argv[1])
try:
    c.sendall(sys.argv[2].encode() + b"\n")
except OSError:
    pass  # refused before anything was read: the reply waits all the same
got = b""
while True:
    try:
        chunk = c.recv(4096)
    except ConnectionResetError:
        break  # the server closed without reading, after its reply
    if not chunk:
        break
    got += chunk
print(got.hex())
"""


def scenario_wire(s):
    s.start_app()
    ready(s)
    broker = os.path.join(s.data, "secrets", "secrets.sock")
    app_sock = os.path.join(s.data, "app.sock")
    ask = lambda data, shut=True: raw(broker, data, shut)
    caps = b'{"cmd":"capabilities"}'
    invalid = word("invalid_input")

    # Framing of the request line.
    frames = [
        (caps + b"\n", word("ok")),
        (b'{"cmd":"capabilities","x":[1,{"y":null}],"project":""}\n', word("ok")),
        (caps + b"\n{garbage after the line", word("ok")),
        (caps + b" \t\r\n", word("ok")),
        (caps, invalid),  # the sending side ends without a line feed
        (b"", invalid),
        (b"\n", invalid),
        (caps + b" {}\n", invalid),
        (b'{"cmd":"capabilities",}\n', invalid),
        (b'{"cmd":"capabilities","x":"\xff"}\n', invalid),
        (caps + b" " * (65536 - len(caps) - 1) + b"\n", word("ok")),
        (caps + b" " * (65536 - len(caps)) + b"\n", invalid),
        (b'{"x":1}\n', invalid),
        (b'{"cmd":"capabilities","cmd":"capabilities"}\n', invalid),
        (b'{"cmd":"launch"}\n', invalid),
        (b'{"cmd":7}\n', invalid),
        (b'["capabilities"]\n', invalid),
    ]
    for data, want in frames:
        equal(ask(data), want, f"broker <- {data[:60]!r}")

    unknown = "5f1e2d3c-4b5a-4978-8877-665544332211"
    # Checks of the members.
    def req(**members):
        body = {"cmd": "request", "name": "n", "provider": "generic", "purpose": "p"}
        body.update(members)
        return line({k: v for k, v in body.items() if v is not Ellipsis})
    accepted = re.compile(rb'^\{"status":"pending","request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\}\n$')
    members = [
        (req(project=None), accepted),
        (req(), accepted),
        (req(project=""), invalid),
        (req(name="n" * 80), accepted),
        (req(name="n" * 81), invalid),
        (req(name="\u20ac" * 27), invalid),  # 81 bytes
        (req(name="\u20ac" * 26 + "nn"), accepted),  # 80 bytes
        (req(purpose="p" * 160), accepted),
        (req(purpose="p" * 161), invalid),
        (req(project="/" + "p" * 239), accepted),
        (req(project="/" + "p" * 240), invalid),
        (req(name="a\tb"), invalid),
        (req(name="a\u0085b"), invalid),
        (req(name="a\u00a0b"), accepted),
        (req(name="a\u200bb"), accepted),
        (req(provider={"github": None}), accepted),
        (req(provider={"stripe": {}}), accepted),
        (req(provider="claude"), invalid),
        (req(provider={"github": 1}), invalid),
        (req(purpose=...), invalid),
        (req(extra=1), invalid),
        (line({"cmd": "status", "request_id": unknown}), word("not_found")),
        (line({"cmd": "status", "request_id": "not-a-uuid"}), invalid),
        (line({"cmd": "status", "request_id": unknown, "project": None}), invalid),
        (line({"cmd": "cancel", "request_id": "anything at all"}), word("not_found")),
        (line({"cmd": "wait", "request_id": unknown, "timeout": 0}), invalid),
        (line({"cmd": "wait", "request_id": unknown, "timeout": 61}), invalid),
        (line({"cmd": "wait", "request_id": unknown, "timeout": 256}), invalid),
        (line({"cmd": "wait", "request_id": unknown, "timeout": 1.0}), invalid),
        (line({"cmd": "wait", "request_id": unknown, "timeout": 1}), word("not_found")),
        (line({"cmd": "list", "limit": 0, "offset": 0}), invalid),
        (line({"cmd": "list", "limit": 51, "offset": 0}), invalid),
        (line({"cmd": "list", "limit": 5}), invalid),
        (line({"cmd": "list", "offset": 0}), invalid),
        (line({"cmd": "list", "limit": 5, "offset": 65536}), invalid),
        (line({"cmd": "list", "limit": 5, "offset": -1}), invalid),
        (line({"cmd": "use", "secret_id": "x", "operation": "github_user"}), invalid),
        (line({"cmd": "use", "secret_id": unknown, "operation": "delete_repo"}), invalid),
        (line({"cmd": "use", "secret_id": unknown, "operation": "github_user"}), word("not_found")),
        (line({"cmd": "info", "secret_id": "x"}), invalid),
        (line({"cmd": "info", "secret_id": unknown}), word("not_found")),
    ]
    for data, want in members:
        got = ask(data)
        if isinstance(want, bytes):
            equal(got, want, f"broker <- {data[:90]!r}")
        else:
            check(isinstance(got, bytes) and want.match(got), f"broker <- {data[:90]!r}: got {got!r}")

    # A whole request over the wire: answered by the user, read by "wait", the stored secret
    # listed, described and used.
    got = ask(line({"cmd": "request", "name": "approve-github", "provider": "github", "purpose": "wire",
                    "project": None}))
    rid = json.loads(got)["request_id"]
    got = ask(line({"cmd": "wait", "request_id": rid, "timeout": 30}))
    sid = json.loads(got)["result"]["secret_id"]
    equal(got, line({"status": "saved", "request_id": rid, "result": {"secret_id": sid}}), "wait for the user")
    equal(ask(line({"cmd": "status", "request_id": rid.upper()})), word("not_found"), "status, upper case")
    equal(ask(line({"cmd": "status", "request_id": "{" + rid + "}"})), word("not_found"), "status, braces")
    equal(ask(line({"cmd": "list", "project": "/elsewhere", "limit": 50, "offset": 0})),
          line({"status": "ok", "secrets": [{"id": sid, "name": "approve-github", "provider": "github",
                                             "project": None}]}), "list")
    equal(ask(line({"cmd": "list", "project": None, "limit": 1, "offset": 1})), line({"status": "ok", "secrets": []}),
          "list past the end")
    equal(ask(line({"cmd": "info", "secret_id": sid})),
          line({"status": "ok", "info": {"secret": {"id": sid, "name": "approve-github", "provider": "github",
                                                    "project": None, "version": 1},
                                         "allowed_operations": ["github_user"]}}), "info")
    equal(ask(line({"operation": {"github_user": None}, "secret_id": sid, "cmd": "use", "project": "anything"})),
          line({"status": "done", "result": {"id": 4242, "login": "octo-e2e"}}), "use")
    equal(ask(line({"cmd": "use", "secret_id": sid, "operation": "stripe_balance"})), word("operation_unavailable"),
          "use of another provider's operation")
    equal(ask(line({"cmd": "use", "secret_id": sid, "operation": "github_user", "project": "p" * 241})), invalid,
          "use with a long project")

    # A connection that sends nothing is answered "invalid_input" when its line's time is up.
    equal(raw(broker, b"", shut=False), invalid, "a connection that sends nothing")
    # Eight agents waiting on one request hold every place: the ninth connection hears "busy" at
    # once. The places come free when the request ends (it expires: the application's clock moves
    # past the lifetime), whatever the time the eight took to be accepted.
    held_id = json.loads(ask(line({"cmd": "request", "name": "keep-held", "provider": "generic",
                                   "purpose": "wire", "project": None})))["request_id"]
    held = []
    for _ in range(8):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(90)
        c.connect(broker)
        c.sendall(line({"cmd": "wait", "request_id": held_id, "timeout": 60}))
        held.append(c)
    equal(ask(caps + b"\n"), word("busy"), "the ninth connection")
    s.app.send_signal(signal.SIGUSR2)
    for c in held:
        got = b""
        try:
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    break
                got += chunk
        except OSError as e:
            got = ("error", str(e))
        c.close()
        equal(got, line({"status": "expired", "request_id": held_id}), "a wait that held a place")
    equal(ask(caps + b"\n"), word("ok"), "a connection after the eight")

    # The app socket.
    bad = b'{"ok":false,"error":"bad request: '
    apps = [
        (b'{"cmd":"reload"}\n', True, b'{"ok":true}\n'),
        (b'{"cmd":"focus","extra":[1]}\n', True, b'{"ok":true}\n'),
        (b'{"cmd":"open"}', True, b'{"ok":true}\n'),
        (b'{"cmd":"switch","provider":"codex","alias":"work"}\n', True,
         b'{"ok":false,"error":"bad request: unknown variant `switch`, expected one of `open`, `focus`, `reload`"}\n'),
        (b'{"cmd":"switch","provider":"gemini","alias":"work","by":"local"}\n', True,
         b'{"ok":false,"error":"bad request: unknown variant `switch`, expected one of `open`, `focus`, `reload`"}\n'),
        (b'{"cmd":"switch","provider":"codex","alias":"work","by":""}\n', True, b'{"ok":false,"error":"Invalid --by"}\n'),
        (b'{"cmd":"open","x":"\xff"}\n', True, b""),
    ]
    for data, shut, want in apps:
        equal(raw(app_sock, data, shut), want, f"app.sock <- {data!r}")
    for data in (b"", b'{"cmd":"open","cmd":"open"}\n', b"[]\n", b'{"cmd":"quit"}\n'):
        got = raw(app_sock, data)
        check(isinstance(got, bytes) and got.startswith(bad) and got.endswith(b'"}\n') and got.count(b"\n") == 1,
              f"app.sock <- {data!r}: {got!r}")

    # Another user: refused before anything is read, on both sockets.
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        print("skipped: another user's peer needs the superuser and setpriv")
    else:
        folders = [s.root, s.home, s.data, os.path.join(s.data, "secrets")]
        modes = {p: os.stat(p).st_mode & 0o7777 for p in folders + [broker, app_sock]}
        try:
            for p in folders:
                os.chmod(p, 0o711)
            for p in (broker, app_sock):
                os.chmod(p, 0o666)
            for path, want in ((broker, word("forbidden")), (app_sock, b'{"ok":false,"error":"forbidden"}\n')):
                other = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                        "/usr/bin/python3", "-c", NOBODY_CLIENT, path, '{"cmd":"capabilities"}'],
                                       capture_output=True, text=True, timeout=30, cwd="/")
                if other.returncode != 0 and "setpriv" in other.stderr:
                    print("skipped: setpriv is not permitted here: " + other.stderr.strip())
                    break
                equal((bytes.fromhex(other.stdout.strip()), other.stderr[-300:]), (want, ""),
                      f"another user at {os.path.basename(path)}")
        finally:
            for p, m in modes.items():
                os.chmod(p, m)
    s.stop_app()


def finish(s):
    """Ends the user's script with its log, then the application."""
    request(s, "finish", "generic")
    try:
        s.app.wait(timeout=60)
    except subprocess.TimeoutExpired:
        failures.append("the application did not end after the last request")
    out = s.stop_app()
    check("test failed" not in out, f"the user's script failed: {out[-2000:]!r}")


def main():
    session = Session()
    try:
        {"secrets": scenario_secrets, "failures": scenario_failures, "reload": scenario_reload,
         "app": scenario_app, "wire": scenario_wire}[SCENARIO](session)
    except Exception as e:  # a broken step fails the scenario with its trace
        import traceback
        failures.append("scenario raised: " + "".join(traceback.format_exception(e)))
    finally:
        session.close()
        leaks = session.value_in_files()
        check(not leaks, f"the test value is in files: {leaks}")
        check(not any(VALUE in text for text in captured), "the test value is in a captured output")
        shutil.rmtree(session.root, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        print("--- application output\n" + (captured[-1] if captured else "")[-4000:])
        sys.exit(1)


if __name__ == "__main__":
    main()
