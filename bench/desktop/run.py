#!/usr/bin/env python3
"""Desktop shell figures, run on an Xvfb display with a private bus (see bench/desktop/run.sh):
exec to the first command answered in "main" (median of 10, cold: a fresh home each run, warm:
one home reused) beside the WebKitGTK floor (a plain window whose page posts one message, run
alternately with the warm runs so that both see the same machine), exec to the overview showing data in a home with agent logs (median of 10, warm, the floor again alternately, and the
load average, the processor time of such starts beside the floor's where perf is there, and the page's
animation frames until then),
the changes screen on a repository of 100,000 tracked files with 20,000 edited (list and a long
diff painted, and the page's longest pause meanwhile), the PSS of tamberly and its WebKit
processes idle with three windows, an inline command's round
trip through the bridge alone and with 50 pool commands in flight, and the exit: from the verdict
of a page that has run a few seconds to the process's end (median of 5; the background threads
are then in their pauses), and, with the test build of the application as the second argument,
the time from a streamed chat event to its text painted on the assistant screen."""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from big_repository import big_repository  # noqa: E402
from procs import descendants, names, pss_kib  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
tamberly = sys.argv[1]
test_app = sys.argv[2] if len(sys.argv) > 2 else None
root = os.path.dirname(os.path.dirname(here))


# Waits for `fn` to answer something true, polling every 20 ms.
UNTIL = """const until = async (fn, what) => {
  for (let i = 0; i < 2000; i++) { const v = await fn(); if (v) return v; await new Promise((r) => setTimeout(r, 20)); }
  throw new Error("timed out waiting for " + what);
};
"""


def environment(home):
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": home + "/.config", "XDG_CACHE_HOME": home + "/.cache",
                "XDG_DATA_HOME": home + "/.local/share", "VOSSALINE_HOME": home + "/data",
                "TAMBERLY_SESSION": "bench", "NO_AT_BRIDGE": "1"})
    os.makedirs(home + "/Downloads", exist_ok=True)
    return env


def timed_run(home, script, verdict, command=None):
    """Runs a page script (or another command); the seconds from the start to its verdict and
    from the verdict to the process's end."""
    env = environment(home)
    t0 = time.monotonic()
    p = subprocess.Popen(command or [tamberly, "--test", os.path.join(here, script)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    t1 = time.monotonic()
    p.wait(timeout=60)
    t2 = time.monotonic()
    if line.strip() != verdict:
        raise SystemExit("unexpected verdict: " + line)
    return t1 - t0, t2 - t1


def cpu_ms(home, command, verdict):
    """The processor time, in milliseconds, of `command` and every process it started."""
    with tempfile.NamedTemporaryFile("r", suffix=".perf") as out:
        run = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock", "-o", out.name, "--"] + command,
                             env=environment(home), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             timeout=60)
        if run.stdout.splitlines()[:1] != [verdict]:
            raise SystemExit("unexpected verdict: " + run.stdout)
        for line in out.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "task-clock":
                return float(fields[0])
    raise SystemExit("perf stat gave no task-clock")


def remove_home(home):
    """Ends what the runs left running under `home` (a multiplexer server a screen started), then
    removes it."""
    subprocess.run([sys.executable, os.path.join(root, "tests/desktop/shell/end_multiplexers.py"), home])
    shutil.rmtree(home, ignore_errors=True)


def first_answer(home, script="first_answer.js", verdict='"Quillmore"'):
    return timed_run(home, script, verdict)[0]


def exit_time(home):
    return timed_run(home, "exit.js", '"ready"')[1]




fakes = subprocess.Popen([sys.executable, os.path.join(root, "tests/fakes/desktop/session_host.py")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1)
result = {}
try:
    cold = []
    for _ in range(10):
        home = tempfile.mkdtemp(prefix="tamberly-bench-")
        cold.append(first_answer(home))
        remove_home(home)
    home = tempfile.mkdtemp(prefix="tamberly-bench-")
    first_answer(home)
    floor = os.path.join(os.path.dirname(os.path.dirname(tamberly)), "bench", "webkit_floor")
    warm, floors = [], []
    for _ in range(10):
        warm.append(first_answer(home))
        floors.append(timed_run(home, None, '"floor"', [floor])[0])
    result["first_answer_s"] = {"cold_median": round(statistics.median(cold), 3),
                                "warm_median": round(statistics.median(warm), 3),
                                "webkit_floor_median": round(statistics.median(floors), 3)}

    # Exec to the overview showing data, in a home with two weeks of agent logs and a quota
    # cache; warm: the home's caches filled by an earlier start.
    data_home = tempfile.mkdtemp(prefix="tamberly-bench-")
    subprocess.run([sys.executable, os.path.join(root, "tests/desktop/shell/fixture_home.py"), data_home], check=True)
    first_answer(data_home, "first_screen.js", '"shown"')
    shown, floors = [], []
    for _ in range(10):
        shown.append(first_answer(data_home, "first_screen.js", '"shown"'))
        floors.append(timed_run(data_home, None, '"floor"', [floor])[0])
    result["first_screen_with_data_s"] = {"warm_median": round(statistics.median(shown), 3),
                                          "webkit_floor_median": round(statistics.median(floors), 3),
                                          "load_average": os.getloadavg()[0]}
    # The processor time of the same starts, every process of each counted until it has ended
    # (perf stat): a figure that the machine's load moves far less than the time to data.
    if shutil.which("perf"):
        cpu, floor_cpu = [], []
        for _ in range(5):
            cpu.append(cpu_ms(data_home, [tamberly, "--test", os.path.join(here, "first_screen.js")], '"shown"'))
            floor_cpu.append(cpu_ms(data_home, [floor], '"floor"'))
        result["first_screen_with_data_cpu_ms"] = {"median": round(statistics.median(cpu)),
                                                   "webkit_floor_median": round(statistics.median(floor_cpu))}
    # The same start seen from the page: its animation frames until the data is shown (the run
    # with the median time to data of five).
    runs = []
    for _ in range(5):
        run = subprocess.run([tamberly, "--test", os.path.join(here, "first_frames.js")], env=environment(data_home),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=60)
        runs.append(json.loads(json.loads(run.stdout.strip().splitlines()[-1])))
    result["first_screen_frames_ms"] = sorted(runs, key=lambda r: r["shown"])[len(runs) // 2]["frames"]
    remove_home(data_home)

    env = environment(home)
    big_repository(home)
    run = subprocess.run([tamberly, "--test", os.path.join(here, "changes_page.js")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=300)
    result["changes_big_repository"] = json.loads(json.loads(run.stdout.strip().splitlines()[-1]))
    shutil.rmtree(os.path.join(home, "big"), ignore_errors=True)

    p = subprocess.Popen([tamberly, "--test", os.path.join(here, "three_windows.js")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    time.sleep(9)
    procs = descendants(p.pid)
    per = {}
    for pid in procs:
        per[names(pid)] = per.get(names(pid), 0) + pss_kib(pid)
    p.wait(timeout=60)
    result["pss_three_windows_mib"] = {"total": round(sum(per.values()) / 1024, 1),
                                       **{k: round(v / 1024, 1) for k, v in per.items()}}

    run = subprocess.run([tamberly, "--test", os.path.join(here, "inline_latency.js")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=120)
    result["inline_round_trip"] = json.loads(run.stdout.strip().splitlines()[-1])
    result["exit_s"] = {"median": round(statistics.median([exit_time(home) for _ in range(5)]), 3)}
    remove_home(home)

    if test_app:
        # Its keys in memory; the provider's fake streams the replies.
        home = tempfile.mkdtemp(prefix="tamberly-bench-")
        env = environment(home)
        env["TAMBERLY_TEST_KEYCHAIN"] = "memory"
        script = os.path.join(home, "assistant_paint.js")
        with open(script, "w", encoding="utf-8") as out:
            out.write(UNTIL)
            for part in (os.path.join(root, "tests/desktop/shell/assistant_open.js"), os.path.join(here, "assistant_paint.js")):
                with open(part, encoding="utf-8") as f:
                    out.write(f.read())
        run = subprocess.run([test_app, "--test", script], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=240)
        result["assistant_chunk_to_paint"] = json.loads(run.stdout.strip().splitlines()[-1])
        remove_home(home)
finally:
    fakes.terminate()
print(json.dumps(result, indent=2))
