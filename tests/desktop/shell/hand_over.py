#!/usr/bin/env python3
"""Only a plain launch hands over to the instance that serves app.sock on the same data folder:
--version and --help print and end without asking it anything, and a --test run starts a program
of its own (here it finds no display). The running instance is a stand-in that answers every
request and notes it."""
import os
import socket
import subprocess
import sys
import tempfile
import threading

tamberly = sys.argv[1]
failures = []
with tempfile.TemporaryDirectory(prefix="tamberly-hand-over-") as home:
    data = os.path.join(home, "data")
    os.makedirs(data)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(os.path.join(data, "app.sock"))
    listener.listen(16)
    requests = []

    def serve():
        while True:
            conn, _ = listener.accept()
            with conn:
                line = conn.makefile("rb").readline()
                requests.append(line.decode().strip())
                conn.sendall(b'{"ok":true}\n')

    threading.Thread(target=serve, daemon=True).start()
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update({"HOME": home, "VOSSALINE_HOME": data, "XDG_RUNTIME_DIR": home, "DISPLAY": ":64999",
                "GDK_BACKEND": "x11"})
    case = os.path.join(home, "case.js")
    with open(case, "w") as f:
        f.write("return 1;\n")
    # (arguments, exit status, what standard output starts with, requests the stand-in hears)
    cases = [
        (["--version"], 0, "tamberly 0.2.1\n", []),
        (["-V"], 0, "tamberly 0.2.1\n", []),
        (["--help"], 0, "Usage: tamberly ", []),
        (["--test", case], 1, "", []),
        (["--test", case, "--window", "island"], 1, "", []),
        ([], 0, "", ['{"cmd":"open"}']),
    ]
    for args, status, out, heard in cases:
        del requests[:]
        try:
            run = subprocess.run([tamberly] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, timeout=60)
        except subprocess.TimeoutExpired:
            failures.append(f"{args}: still running after 60 s")
            continue
        if run.returncode != status:
            failures.append(f"{args}: exit {run.returncode}, expected {status}; stderr {run.stderr!r}")
        if not run.stdout.startswith(out) or (not out and run.stdout):
            failures.append(f"{args}: standard output {run.stdout!r}, expected {out!r}")
        if requests != heard:
            failures.append(f"{args}: the running instance heard {requests}, expected {heard}")
        if "Sanitizer" in run.stderr:
            failures.append(f"{args}: {run.stderr}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
