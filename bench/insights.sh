#!/usr/bin/env bash
# Benchmarks `quillmore insights --json --all` on the generated corpus against
# `quillmore usage --json` on the same corpus: cold (empty fold cache) and warm (every shard
# valid), a warm `--days 7` run after the cold one, a warm run of a week before the corpus's
# first day (a range no source reaches, which should cost little beside the files' status: no
# fold, shard or pack read), and `usage --json --since <the last day>` (which judges transcripts
# by the fold cache's summaries) against the full usage run; warm file cache for all.
#
#   bench/insights.sh [corpus folder] [size in MB] [runs] [peer quillmore]
#
# Defaults: /tmp/quillmore-bench-corpus, 1024 MB, 7 runs. The corpus is generated once and
# reused (the same one bench/run.sh uses). With a peer binary (another build of quillmore, e.g.
# main's), every round runs both builds one after the other, each with a fold cache of its own,
# so that a change in the machine's load touches both alike; each build's output is checked to
# be the same as the peer's.
#
# Every run is timed with a monotonic clock around the child alone (wall), with the child's own
# user + system time (CPU, the steadier figure on a loaded machine) and peak memory from wait4.
# Warm runs are repeated 3 times a round. Prints medians (and the spread between the quartiles),
# the ratios the fold cache is judged by (cold / usage, warm / cold, since / full), the load
# average before and after, and the in-process timing of the last warm run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-/tmp/quillmore-bench-corpus}
size=${2:-1024}
runs=${3:-7}
peer=${4:-}
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF \
  -DQUILLMORE_BENCH=ON >/dev/null
cmake --build "$build" --target quillmore gen_corpus >&2
[ -d "$corpus/claude" ] || "$build/bench/gen_corpus" "$corpus" "$size" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
export CLAUDE_CONFIG_DIR="$corpus/claude" CODEX_HOME="$corpus/codex" HOME="$work/home" TZ=UTC \
  VOSSALINE_SSH_DIR="$work/home/none"

# The day of the newest file: a --since run from it covers the last day only.
newest=$(find "$corpus/claude" "$corpus/codex" -name '*.jsonl' -printf '%T@\n' | sort -n | tail -1)
since=$(date -u -d "@${newest%.*}" +%Y%m%d)

builds=("this=$build/cli/quillmore")
[ -n "$peer" ] && builds+=("peer=$peer")

python3 - "$work" "$runs" "$since" "$(nproc)" "$(du -sm "$corpus" | cut -f1)" "${builds[@]}" <<'PY'
import json, os, shutil, statistics, sys, time

work, runs, since, cores, mb = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
builds = dict(b.split("=", 1) for b in sys.argv[6:])
load_before = open("/proc/loadavg").read().split()[:3]

def run(binary, data, args, out_path):
    """Runs one child; (wall s, cpu s, peak MB) measured around the child alone."""
    env = dict(os.environ, VOSSALINE_HOME=data)
    out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    null = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(binary, [binary] + args, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e9
    os.close(out)
    os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{binary} {' '.join(args)} failed")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024

cases = [
    ("usage", ["usage", "--json"], 1),
    ("usage-since", ["usage", "--json", "--since", since], 1),
    ("insights-cold", ["insights", "--json", "--all"], 1),
    ("insights-warm-7d", ["insights", "--json", "--days", "7"], 1),
    # gen_corpus writes days of 2025 only.
    ("insights-empty-week", ["insights", "--json", "--since", "2024-12-01", "--until", "2024-12-07"], 3),
    ("insights-warm", ["insights", "--json", "--all"], 3),
]
samples = {(b, c[0]): [] for b in builds for c in cases}
outputs = {}
for name, binary in builds.items():
    data = os.path.join(work, "data-" + name)
    os.makedirs(data)
    # Warm the file cache, and let the since run learn what it keeps of the files.
    for args in (["usage", "--json"], ["usage", "--json"], ["usage", "--json", "--since", since]):
        run(binary, data, args, os.path.join(work, "out"))
for _ in range(runs):
    for name, binary in builds.items():
        data = os.path.join(work, "data-" + name)
        for case, args, repeat in cases:
            if case == "insights-cold":
                shutil.rmtree(os.path.join(data, "insights-cache"), ignore_errors=True)
            for _ in range(repeat):
                out = os.path.join(work, f"out-{name}-{case}")
                samples[(name, case)].append(run(binary, data, args, out))
load_after = open("/proc/loadavg").read().split()[:3]

def doc(path):
    d = json.load(open(path))
    if isinstance(d, dict):
        for k in ("timing", "generatedAtMs"):
            d.pop(k, None)
        for m in d.get("machines", []):
            m.pop("seenAt", None)
    return d

print(f"corpus {mb} MB, {cores} cores, {runs} rounds (warm runs 3 a round); "
      f"load average {' '.join(load_before)} before, {' '.join(load_after)} after")
print(f"  {'':24} {'wall':>15} {'cpu':>15} {'peak RSS':>9}")
med = {}
for (name, case), s in samples.items():
    walls, cpus = [x[0] for x in s], [x[1] for x in s]
    q = lambda v: statistics.quantiles(v, n=4) if len(v) > 1 else [v[0]] * 3
    med[(name, case)] = (statistics.median(walls), statistics.median(cpus))
    w, c = q(walls), q(cpus)
    print(f"  {name + ' ' + case:24} {w[1]:7.3f} s ±{(w[2] - w[0]) / 2:.3f} "
          f"{c[1]:7.3f} s ±{(c[2] - c[0]) / 2:.3f} {max(x[2] for x in s):6.1f} MB")
for name in builds:
    m = lambda case, i: med[(name, case)][i]
    print(f"  {name}: insights cold / usage {m('insights-cold', 0) / m('usage', 0):.2f}x wall "
          f"{m('insights-cold', 1) / m('usage', 1):.2f}x cpu (goal: within 2x); "
          f"warm / cold {m('insights-warm', 0) / m('insights-cold', 0):.3f} wall "
          f"{m('insights-warm', 1) / m('insights-cold', 1):.3f} cpu (goal: under 0.1); "
          f"warm --days 7 {m('insights-warm-7d', 0):.3f} s (goal: 0.15 s); "
          f"empty week {m('insights-empty-week', 0):.3f} s wall {m('insights-empty-week', 1):.3f} s cpu, "
          f"{m('insights-empty-week', 1) / m('usage-since', 1):.2f}x usage --since cpu; "
          f"usage --since {since} / full {m('usage-since', 0) / m('usage', 0):.3f} wall "
          f"{m('usage-since', 1) / m('usage', 1):.3f} cpu (goal: 0.1)")
    timing = json.load(open(os.path.join(work, f"out-{name}-insights-warm")))["timing"]
    print(f"  {name}: last warm run's timing {timing}")
if len(builds) == 2:
    a, b = builds
    for case, _, _ in cases:
        same = doc(os.path.join(work, f"out-{a}-{case}")) == doc(os.path.join(work, f"out-{b}-{case}"))
        print(f"  {case}: output {'the same' if same else 'DIFFERS'} ({a} / {b} "
              f"{med[(a, case)][0] / med[(b, case)][0]:.3f} wall, {med[(a, case)][1] / med[(b, case)][1]:.3f} cpu)")
PY
