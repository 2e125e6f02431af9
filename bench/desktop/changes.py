#!/usr/bin/env python3
"""The changes screen's figures alone (changes_page.js on ~/big, see big_repository.py) for one or
more builds of tamberly side by side: every round runs each program once, in turn, in the same
home, so that all of them see the same machine. Prints, per program, the median over the rounds
of every figure, with the load average before and after. Run on a virtual display through
changes.sh."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from big_repository import big_repository

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
rounds = int(sys.argv[1])
programs = sys.argv[2:]


def medians(runs):
    """The median of each number over runs of one shape; other values from the first run."""
    first = runs[0]
    if isinstance(first, dict):
        return {k: medians([r[k] for r in runs]) for k in first}
    if isinstance(first, (int, float)) and not isinstance(first, bool):
        return statistics.median(runs)
    return first


home = tempfile.mkdtemp(prefix="tamberly-bench-")
env = dict(os.environ)
env.update({"HOME": home, "XDG_CONFIG_HOME": home + "/.config", "XDG_CACHE_HOME": home + "/.cache",
            "XDG_DATA_HOME": home + "/.local/share", "VOSSALINE_HOME": home + "/data",
            "TAMBERLY_SESSION": "bench", "NO_AT_BRIDGE": "1"})
os.makedirs(home + "/Downloads")
fakes = subprocess.Popen([sys.executable, os.path.join(root, "tests/fakes/desktop/session_host.py")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1)
try:
    big_repository(home)
    load_before = os.getloadavg()
    results = {p: [] for p in programs}
    for _ in range(rounds):
        for program in programs:
            run = subprocess.run([program, "--test", os.path.join(here, "changes_page.js")], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=300)
            results[program].append(json.loads(json.loads(run.stdout.strip().splitlines()[-1])))
    print(json.dumps({"rounds": rounds, "load_before": [round(x, 1) for x in load_before],
                      "load_after": [round(x, 1) for x in os.getloadavg()],
                      "programs": {p: {"median": medians(r), "worst_pauses_ms": [[x["list"]["worst_pause_ms"], x["diff"]["worst_pause_ms"]] for x in r]}
                                   for p, r in results.items()}}, indent=1))
finally:
    fakes.terminate()
    fakes.wait(timeout=5)
    shutil.rmtree(home, ignore_errors=True)
