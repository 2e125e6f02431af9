"""The memory (PSS) that ten opened terminals add, measured beside bench/desktop/ten_terminals.js:
    ten_terminals.py PID     (PID: the page test's runner, whose descendants include tamberly)

Counted: tamberly, its WebKit processes, and each terminal's attach child with its tmux control
client; the multiplexer server and tmux's own server serve every terminal and are left out. The
baseline is the last sample (every 100 ms) before the first attach child started, with the
workspace screen showing and no terminal; the figure is taken once the page has opened its tenth
terminal and says so by a file its pane's shell makes in the home, and the page is then told to
go on by another. Prints one JSON line."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from procs import descendants, names, pss_kib  # noqa: E402


def read(path, binary=False):
    try:
        with open(path, "rb" if binary else "r") as f:
            return f.read()
    except OSError:
        return b"" if binary else ""


def sample(runner):
    """The tamberly process, and the PSS in KiB of what is counted, by kind."""
    app = next((p for p in descendants(runner) if names(p) == "tamberly"), None)
    if app is None:
        return None, {}
    kinds = {}
    for p in descendants(app):
        argv = read(f"/proc/{p}/cmdline", True).split(b"\0")
        if p == app:
            kind = "tamberly"
        elif names(p).startswith("WebKit"):
            kind = "webkit"
        elif b"terminal" in argv and b"session" in argv:
            kind = "attach"
        elif b"-C" in argv and names(p) == "tmux":
            kind = "attach"
        else:
            continue
        kinds[kind] = kinds.get(kind, 0) + pss_kib(p)
    return app, kinds


runner = int(sys.argv[1])
baseline, home, opened, deadline = None, None, False, time.monotonic() + 180
while time.monotonic() < deadline:
    app, kinds = sample(runner)
    if app is not None:
        home = home or dict(v.split("=", 1) for v in read(f"/proc/{app}/environ").split("\0") if "=" in v).get("HOME")
        opened = opened or "attach" in kinds
        if not opened and kinds:
            baseline = kinds
        if home and os.path.exists(f"{home}/.bench-ten"):
            time.sleep(1)  # the last output painted and settled
            _, after = sample(runner)
            open(f"{home}/.bench-go", "w").close()
            mib = lambda k: round(sum(k.values()) / 1024, 1)
            print(json.dumps({"ten_terminals_pss_mib": {
                "before": mib(baseline or {}), "after_ten": mib(after), "added": round(mib(after) - mib(baseline or {}), 1),
                "after_by_kind": {k: round(v / 1024, 1) for k, v in after.items()}}}))
            sys.exit(0)
    time.sleep(0.1)
raise SystemExit("ten_terminals.py: the page never opened its tenth terminal")
