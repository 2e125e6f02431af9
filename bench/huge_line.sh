#!/usr/bin/env bash
# Peak memory of `quillmore usage --json` and `quillmore insights --json --all` beside a transcript
# that is one huge line of NUL bytes (what a crash or a full disk can leave): a small generated
# corpus plus one sparse file of that size (no disk blocks), warm file cache.
#
#   [PEER=<other quillmore>] bench/huge_line.sh [size of the huge line in MB] [runs]
#
# Defaults: 1024 MB, 3 runs. Every run starts with an empty data folder (so insights folds every
# file, the huge one too). PEER names a second quillmore (another build) that runs the same
# commands in the same rounds; each build's output is checked to be the same as the peer's (less
# the report's own times).
# Prints the median wall and CPU time, the largest peak RSS, and the load average.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-1024}
runs=${2:-3}
peer=${PEER:-}
build="$root/build-bench"

. "$root/bench/common.sh"
bench_build quillmore gen_corpus

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/gen_corpus" "$work/corpus" 16 >&2
project=$(find "$work/corpus/claude/projects" -mindepth 1 -maxdepth 1 -type d | head -1)
truncate -s "${size}M" "$project/broken.jsonl"
mkdir "$work/home"
export CLAUDE_CONFIG_DIR="$work/corpus/claude" CODEX_HOME="$work/corpus/codex" HOME="$work/home" TZ=UTC \
  VOSSALINE_SSH_DIR="$work/home/none"

python3 - "$work" "$runs" "$size" "$build/cli/quillmore" "$peer" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time

work, runs, size, this, peer = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
programs = [("this", this)] + ([("peer", peer)] if peer else [])
commands = [("usage --json", ["usage", "--json"]), ("insights --json --all", ["insights", "--json", "--all"])]


def run(who, program, args, out_path):
    """One run of a child: (wall s, user + system CPU s, peak RSS MB); each build has a data folder of its own."""
    shutil.rmtree(f"{work}/data-{who}", ignore_errors=True)
    env = dict(os.environ, VOSSALINE_HOME=f"{work}/data-{who}")
    with open(out_path, "wb") as out:
        start = time.perf_counter_ns()
        child = subprocess.Popen([program, *args], env=env, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e9
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{program} {' '.join(args)} failed with {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def doc(path):
    """An output without the times of its own making."""
    d = json.load(open(path))
    if isinstance(d, dict):
        for k in ("timing", "generatedAtMs"):
            d.pop(k, None)
        for m in d.get("machines", []):
            m.pop("seenAt", None)
    return d


results = {}
for _ in range(runs):
    for label, args in commands:
        for who, program in programs:
            results.setdefault((label, who), []).append(run(who, program, args, f"{work}/out-{who}"))
        if peer and doc(f"{work}/out-this") != doc(f"{work}/out-peer"):
            sys.exit(f"{label}: the two builds' outputs differ")
load = open("/proc/loadavg").read().split()[:3]
print(f"one {size} MB line of NUL bytes beside a 16 MB corpus; {os.cpu_count()} cores, "
      f"load average {' '.join(load)}, {runs} runs each (medians; peak RSS is the largest)")
print(f"  {'':32} {'wall s':>8} {'cpu s':>8} {'peak MB':>8}")
for (label, who), samples in results.items():
    print(f"  {label + ' ' + who:32} {statistics.median(s[0] for s in samples):8.3f} "
          f"{statistics.median(s[1] for s in samples):8.3f} {max(s[2] for s in samples):8.1f}")
if peer:
    print("  outputs: the same for both builds")
PY
