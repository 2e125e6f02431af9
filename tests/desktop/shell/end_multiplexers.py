#!/usr/bin/env python3
"""Ends what a run of tamberly left running under a home of its own: each tmux server of the
multiplexer by its socket under that home, then every remaining process whose HOME is that home
(the multiplexer's servers and their attach children).
  end_multiplexers.py HOME
"""
import os
import subprocess
import sys

home = os.path.abspath(sys.argv[1])
for root, _dirs, files in os.walk(home):
    if os.path.basename(root) == "tmux" and "mulvo" in root:
        for name in files:
            subprocess.run(["tmux", "-S", os.path.join(root, name), "kill-server"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
mark = ("HOME=" + home).encode()
for pid in os.listdir("/proc"):
    if not pid.isdigit() or int(pid) == os.getpid():
        continue
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            if mark in f.read().split(b"\0"):
                os.kill(int(pid), 15)
    except (OSError, ProcessLookupError):
        pass
