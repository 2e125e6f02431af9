#!/usr/bin/env bash
# Peak memory and wall time of `quillmore usage --json` against the read floor (bench/read_floor)
# on generated corpora of several sizes (the "many files" shape of bench/run.sh), with a warm
# file cache and a cold one (the corpus's pages dropped from the cache before each run, file by
# file, so that the rest of the machine keeps its cache).
#
#   [PEER=<other quillmore>] [KEEP=0] bench/usage_memory.sh [corpus folder] [sizes in MB] [runs]
#
# Defaults: /tmp/quillmore-bench-corpus (with "-<size>" added for a size other than 1024, as
# bench/run.sh names them), sizes "256 1024 4096 8192", 5 runs. A missing corpus is generated;
# with KEEP=0 each corpus generated here is removed once measured (8 GB of disk for the largest).
# PEER names a second quillmore (another build) that runs in the same rounds, and whose output
# must be byte for byte ours. Prints, per size and cache state, the median wall time and the
# largest peak RSS of each program, and the ratios to the floor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-/tmp/quillmore-bench-corpus}
sizes=${2:-256 1024 4096 8192}
runs=${3:-5}
build="$root/build-bench"
peer=${PEER:-}
keep=${KEEP:-1}

. "$root/bench/common.sh"
bench_build quillmore gen_corpus read_floor
bench_home

for size in $sizes; do
  corpus="$base"
  [ "$size" = 1024 ] || corpus="$base-$size"
  made=0
  if [ ! -d "$corpus/claude" ]; then
    "$build/bench/gen_corpus" "$corpus" "$size" >&2
    made=1
  fi
  python3 - "$build" "$corpus" "$size" "$runs" "$peer" <<'PY'
import os, statistics, subprocess, sys, time

build, corpus, size, runs, peer = sys.argv[1:6]
runs = int(runs)
programs = [("quillmore", f"{build}/cli/quillmore")] + ([("peer", peer)] if peer else [])
floor = [f"{build}/bench/read_floor", f"{corpus}/claude", f"{corpus}/codex"]
env = dict(os.environ, CLAUDE_CONFIG_DIR=f"{corpus}/claude", CODEX_HOME=f"{corpus}/codex")
files = [os.path.join(d, f) for top in ("claude", "codex") for d, _, fs in os.walk(f"{corpus}/{top}") for f in fs]


def drop_cache():
    for path in files:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def run(argv, out=subprocess.DEVNULL):
    """One run: (wall seconds, peak RSS in MB)."""
    start = time.perf_counter_ns()
    child = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e9
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return wall, usage.ru_maxrss / 1024


outputs = {}
for who, program in programs:
    with open(f"{corpus}/.usage-{who}.json", "wb") as out:
        run([program, "usage", "--json"], out)
    with open(f"{corpus}/.usage-{who}.json", "rb") as f:
        outputs[who] = f.read()
    os.remove(f"{corpus}/.usage-{who}.json")
if peer and outputs["peer"] != outputs["quillmore"]:
    sys.exit(f"{size} MB: the peer's output differs from ours")

rows = [(who, [program, "usage", "--json"]) for who, program in programs] + [("floor", floor)]
results = {}
for cache in ("warm", "cold"):
    for _ in range(runs):
        for who, argv in rows:
            if cache == "cold":
                drop_cache()
            results.setdefault((cache, who), []).append(run(argv))
load = " ".join(open("/proc/loadavg").read().split()[:3])
print(f"{size} MB corpus ({len(files)} files), {os.cpu_count()} cores, load average {load}, {runs} runs each")
print(f"  {'':22} {'wall s':>8} {'peak MB':>8} {'wall/floor':>11} {'MB/floor':>9}")
for cache in ("warm", "cold"):
    fw = statistics.median(s[0] for s in results[(cache, "floor")])
    fm = max(s[1] for s in results[(cache, "floor")])
    for who, _ in rows:
        samples = results[(cache, who)]
        w = statistics.median(s[0] for s in samples)
        m = max(s[1] for s in samples)
        print(f"  {cache + ' ' + who:22} {w:8.3f} {m:8.1f} {w / fw:10.2f}x {m / fm:8.2f}x")
PY
  if [ "$made" = 1 ] && [ "$keep" = 0 ]; then rm -rf "$corpus"; fi
done
