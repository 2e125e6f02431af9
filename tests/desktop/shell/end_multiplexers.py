#!/usr/bin/env python3
"""Ends what a run of tamberly left running under a home of its own: each tmux server of the
multiplexer by its socket under that home, then every remaining process whose HOME is that home
(the multiplexer's servers and their attach children), again until none is left (a server that was
being started when the run ended comes up a moment later), for 10 s at most.
  end_multiplexers.py HOME
"""
import os
import subprocess
import sys
import time

home = os.path.abspath(sys.argv[1])
mark = ("HOME=" + home).encode()


def end_tmux_servers():
    for root, _dirs, files in os.walk(home):
        if os.path.basename(root) == "tmux" and "mulvo" in root:
            for name in files:
                subprocess.run(["tmux", "-S", os.path.join(root, name), "kill-server"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def end_processes():
    """Signals every process of the home; says whether there was any."""
    found = False
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    os.kill(int(pid), 15)
                    found = True
        except (OSError, ProcessLookupError):
            pass
    return found


end_tmux_servers()
deadline = time.monotonic() + 10
while end_processes() and time.monotonic() < deadline:
    time.sleep(0.2)
    end_tmux_servers()
