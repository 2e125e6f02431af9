#!/usr/bin/env python3
"""Without a display the program says so and ends at once with status 1. GTK's own start ended the
process with exit(), whose teardown raced the threads already building the first screen's answers:
the process hung or read freed memory now and then, so the start is tried several times."""
import os
import subprocess
import sys
import tempfile

tamberly = sys.argv[1]
failures = []
for attempt in range(6):
    with tempfile.TemporaryDirectory(prefix="tamberly-no-display-") as home:
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({"HOME": home, "VOSSALINE_HOME": os.path.join(home, "data"), "XDG_RUNTIME_DIR": home,
                    "DISPLAY": ":64999", "GDK_BACKEND": "x11"})
        try:
            run = subprocess.run([tamberly], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=60)
        except subprocess.TimeoutExpired:
            failures.append(f"start {attempt}: still running after 60 s")
            continue
        if run.returncode != 1:
            failures.append(f"start {attempt}: exit {run.returncode}, expected 1")
        if "tamberly: cannot open display: :64999\n" not in run.stderr:
            failures.append(f"start {attempt}: no display error in {run.stderr!r}")
        if "Sanitizer" in run.stderr:
            failures.append(f"start {attempt}: {run.stderr}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
