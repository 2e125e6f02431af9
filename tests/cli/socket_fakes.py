#!/usr/bin/env python3
"""The built `quillmore` against Python fakes of the application's two sockets: the exact request
line every command writes, and how each reply is read (edge cases of the framing, members of
the wrong type, unknown status words).

    socket_fakes.py QUILLMORE
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

QUILLMORE = os.path.abspath(sys.argv[1])
ID = "0f1e2d3c-4b5a-4978-8877-665544332211"
failures = []


class Fake:
    """Listens at `path`; answers each connection with the next scripted reply (raw bytes) after
    reading its request line, and keeps the lines."""

    def __init__(self, path, replies):
        self.path, self.replies, self.lines = path, list(replies), []
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        for reply in self.replies:
            conn, _ = self.sock.accept()
            with conn:
                data = b""
                conn.settimeout(10)
                try:
                    while b"\n" not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                self.lines.append(data)
                try:
                    conn.sendall(reply)
                except OSError:
                    pass

    def close(self):
        self.sock.close()
        self.thread.join(timeout=5)
        os.unlink(self.path)


def run(home, args, cwd):
    env = {"VOSSALINE_HOME": home, "PATH": "/usr/bin:/bin", "HOME": cwd}
    r = subprocess.run([QUILLMORE, *args], env=env, cwd=cwd, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got      {got!r}\n  expected {want!r}")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def broker_request_lines(root):
    """Each `secret` command's one line; the project is the canonical working folder."""
    home = os.path.join(root, "data")
    work = os.path.realpath(os.path.join(root, "work"))
    os.makedirs(work, exist_ok=True)
    # Reached through a symbolic link: the resolved path is what goes out.
    link = os.path.join(root, "link")
    os.symlink(work, link)
    pending = (compact({"status": "pending", "request_id": ID}) + "\n").encode()
    name = 'quote " backslash \\ tab-free – ü'
    cases = [
        (["secret", "request", name, "--provider", "stripe", "--purpose", "read"],
         {"cmd": "request", "name": name, "provider": "stripe", "purpose": "read", "project": work}),
        (["secret", "request", "n", "--provider", "generic", "--purpose", "p", "--project", work],
         {"cmd": "request", "name": "n", "provider": "generic", "purpose": "p", "project": work}),
        (["secret", "use", ID.upper(), "github_user"],
         {"cmd": "use", "secret_id": ID.upper(), "operation": "github_user", "project": work}),
        (["secret", "status", "{" + ID + "}"], {"cmd": "status", "request_id": "{" + ID + "}"}),
        (["secret", "wait", ID, "--timeout", "7"], {"cmd": "wait", "request_id": ID, "timeout": 7}),
        (["secret", "wait", ID], {"cmd": "wait", "request_id": ID, "timeout": 60}),
        (["secret", "cancel", ID], {"cmd": "cancel", "request_id": ID}),
        (["secret", "show", ID], {"cmd": "info", "secret_id": ID}),
        (["secret", "list"], {"cmd": "list", "project": work, "limit": 20, "offset": 0}),
        (["secret", "list", "--limit", "50", "--offset", "200"], {"cmd": "list", "project": work, "limit": 50, "offset": 200}),
    ]
    for args, want in cases:
        fake = Fake(os.path.join(home, "secrets", "secrets.sock"), [pending])
        run(home, args, link)
        fake.close()
        expect(" ".join(args), fake.lines, [(compact(want) + "\n").encode()])
    # A request with waiting sends the wait line on a second connection.
    fake = Fake(os.path.join(home, "secrets", "secrets.sock"),
                [pending, (compact({"status": "saved", "request_id": ID, "result": {"secret_id": ID}}) + "\n").encode()])
    got = run(home, ["secret", "request", "n", "--provider", "github", "--purpose", "p", "--wait", "9"], work)
    fake.close()
    expect("request --wait", fake.lines[1:], [(compact({"cmd": "wait", "request_id": ID, "timeout": 9}) + "\n").encode()])
    expect("request --wait output", got, (0, f'saved\t{{"secret_id":"{ID}"}}\n', ""))
    # Refused before any connection: nothing listens, and the commands still answer.
    for args in (["secret", "request", "x" * 81, "--provider", "github", "--purpose", "p"],
                 ["secret", "list", "--offset", "201"], ["secret", "status", "not-an-id"]):
        expect(" ".join(args)[:40], run(home, args, work), (1, "", "quillmore: invalid_input\n"))


def broker_replies(root):
    """How `secret` reads the broker's reply line."""
    home = os.path.join(root, "data")
    work = os.path.join(root, "work")
    summary = {"id": ID, "name": "gh", "provider": "github", "project": None}
    secret = {"id": ID, "name": "gh", "provider": "github", "project": "/p", "version": 3}
    fill = lambda obj, total: (obj + " " * (total - len(obj) - 1) + "\n").encode()
    unavailable = (1, "", "quillmore: app_unavailable\n")
    cases = [
        # (args, raw reply, (status, stdout, stderr))
        (["status", ID], b'{"status":"pending","request_id":"' + ID.encode() + b'"}\n', (0, f"pending\t{ID}\n", "")),
        (["status", ID], b'{"request_id":"' + ID.encode() + b'","status":"pending","x":[1,{"y":null}]}\n',
         (0, f"pending\t{ID}\n", "")),
        (["status", ID], b'{"status":"revoked"}\n', (1, "", "quillmore: revoked\n")),
        (["status", ID], b'{"status":"denied"}\n', (1, "", "quillmore: denied\n")),
        (["status", ID], b'{"status":"Pending"}\n', (1, "", "quillmore: invalid_reply\n")),
        (["status", ID], b'{"status":"paused"}\n', (1, "", "quillmore: invalid_reply\n")),
        (["status", ID, "--json"], b'{"status":"paused"}\n', (1, '{"status":"invalid_reply"}\n', "")),
        (["status", ID], b'{"status":"done","result":null}\n', (0, "done\n", "")),
        (["status", ID], fill('{"status":"ok"}', 65536), (0, "ok\n", "")),
        (["status", ID], fill('{"status":"ok"}', 65537), unavailable),
        (["status", ID], b'{"status":"ok"}', unavailable),  # no line feed
        (["status", ID], b"", unavailable),
        (["status", ID], b'{"status":"ok"}\n{"status":"denied"}\n', (0, "ok\n", "")),
        (["status", ID], b'{"status":"ok"} x\n', unavailable),
        (["status", ID], b'{"status":"ok","status":"ok"}\n', unavailable),
        (["status", ID], b'{"status":null}\n', unavailable),
        (["status", ID], b'{"status":"ok","request_id":7}\n', unavailable),
        (["status", ID], b'{"status":"ok","x":"\xff"}\n', unavailable),
        (["status", ID], b'["ok"]\n', unavailable),
        (["list"], (compact({"status": "ok", "secrets": []}) + "\n").encode(), (0, "", "")),
        (["list"], (compact({"status": "ok", "secrets": [summary], "next_offset": 1}) + "\n").encode(),
         (0, f"{ID}\tgh\tgithub\nnext_offset\t1\n", "")),
        (["list", "--json"], (compact({"status": "ok", "secrets": [summary], "next_offset": 1}) + "\n").encode(),
         (0, compact({"status": "ok", "secrets": [summary], "next_offset": 1}) + "\n", "")),
        (["list"], (compact({"status": "ok", "secrets": [dict(summary, provider="claude")]}) + "\n").encode(), unavailable),
        (["list"], (compact({"status": "ok", "secrets": [], "next_offset": -1}) + "\n").encode(), unavailable),
        (["list"], (compact({"status": "ok", "secrets": [], "next_offset": 1.5}) + "\n").encode(), unavailable),
        (["show", ID], (compact({"status": "ok", "info": {"secret": secret, "allowed_operations": ["github_user"],
                                                          "extra": {"a": 1}}}) + "\n").encode(),
         (0, f"{ID}\tgh\tgithub\tgithub_user\n", "")),
        (["show", ID], (compact({"status": "ok", "info": {"secret": dict(secret, version=None),
                                                          "allowed_operations": []}}) + "\n").encode(), unavailable),
        (["show", ID], (compact({"status": "ok", "info": {"secret": secret,
                                                          "allowed_operations": ["delete_repo"]}}) + "\n").encode(),
         unavailable),
    ]
    for args, reply, want in cases:
        fake = Fake(os.path.join(home, "secrets", "secrets.sock"), [reply])
        got = run(home, ["secret", *args], work)
        fake.close()
        expect(f"secret {' '.join(args)} <- {reply[:60]!r}", got, want)
    # No broker at all.
    expect("no broker", run(home, ["secret", "status", ID], work), unavailable)


def app_socket(root):
    """`open`, `focus` and `account use`: the lines they write and how they read the reply."""
    home = os.path.join(root, "app-data")
    work = os.path.join(root, "work")
    path = os.path.join(home, "app.sock")
    cases = [
        (["focus"], b'{"ok":true}\n', b'{"cmd":"focus"}\n', (0, "", "")),
        (["open"], b'{"ok":true}\n', b'{"cmd":"open"}\n', (0, "", "")),
        (["focus"], b'{"changed":null,"ok":true,"x":[1,2]}\n', None, (0, "", "")),
        (["focus"], b'{"ok":true}', None, (0, "", "")),  # the end of the stream ends the line
        (["focus"], b'{"ok":false,"error":"no main window"}\n', None, (1, "", "quillmore: no main window\n")),
        (["focus"], b'{"ok":false}\n', None, (1, "", "quillmore: the app refused\n")),
        (["focus"], b'{"ok":true,"ok":true}\n', None, 1),
        (["focus"], b'{"error":"x"}\n', None, 1),
        (["focus"], b'{"ok":"true"}\n', None, 1),
        (["focus"], b'{"ok":true} {}\n', None, 1),
        (["focus"], b'{"ok":true,"changed":"yes"}\n', None, 1),
        (["focus"], b"", None, 1),
        (["focus"], b'{"ok":true,"x":"\xc3"}\n', None, 1),
        (["focus"], b'{"ok":true,"pad":"' + b"x" * 65600 + b'"}\n', None, 1),  # over the cap
        (["focus"], b'{"ok":true,"pad":"' + b"x" * (65536 - 22) + b'"}\n', None, (0, "", "")),
        (["account", "use", "codex", "work"], b'{"ok":true,"changed":false}\n',
         b'{"cmd":"switch","provider":"codex","alias":"work","by":"local"}\n', (0, "already active codex:work\n", "")),
        (["account", "use", "codex", "work", "--by", "SHA256:ab"], b'{"ok":true,"changed":true}\n',
         b'{"cmd":"switch","provider":"codex","alias":"work","by":"SHA256:ab"}\n', (0, "switched to codex:work\n", "")),
        (["account", "use", "codex", "work"], b'{"ok":false,"error":"no such account"}\n', None,
         (1, "", "quillmore: no such account\n")),
    ]
    for args, reply, line, want in cases:
        fake = Fake(path, [reply])
        got = run(home, args, work)
        fake.close()
        what = f"{' '.join(args)} <- {reply[:50]!r}"
        if line is not None:
            expect(what + " line", fake.lines, [line])
        if isinstance(want, int):
            expect(what, (got[0], got[1], got[2].startswith("quillmore: ") and got[2].count("\n") == 1), (want, "", True))
        else:
            expect(what, got, want)
    expect("focus with nobody", run(home, ["focus"], work), (1, "", "quillmore: Quillmore isn't running\n"))


def main():
    root = tempfile.mkdtemp(prefix="qm-fakes-")
    try:
        os.makedirs(os.path.join(root, "work"))
        broker_request_lines(root)
        broker_replies(root)
        app_socket(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
