#!/usr/bin/env bash
# Benchmarks `quillmore insights --json --all` on the generated corpus against
# `quillmore usage --json` on the same corpus: cold (empty fold cache) and warm (every shard
# valid), and a warm `--days 7` run after the cold one; warm file cache for all.
#
#   bench/insights.sh [corpus folder] [size in MB] [runs]
#
# Defaults: /tmp/quillmore-bench-corpus, 1024 MB, 5 runs. The corpus is generated once and
# reused (the same one bench/run.sh uses). Prints medians of wall and CPU time (user + system; the
# steadier figure on a loaded machine), the ratios the fold cache is judged by (cold / usage,
# warm / cold), peak memory, the load average, and the cache counters of the last warm run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-/tmp/quillmore-bench-corpus}
size=${2:-1024}
runs=${3:-5}
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF \
  -DQUILLMORE_BENCH=ON >/dev/null
cmake --build "$build" --target quillmore gen_corpus >&2
[ -d "$corpus/claude" ] || "$build/bench/gen_corpus" "$corpus" "$size" >&2

home=$(mktemp -d)
data=$(mktemp -d)
trap 'rm -rf "$home" "$data"' EXIT
export CLAUDE_CONFIG_DIR="$corpus/claude" CODEX_HOME="$corpus/codex" HOME="$home" TZ=UTC \
  VOSSALINE_HOME="$data" VOSSALINE_SSH_DIR="$home/none"
quillmore="$build/cli/quillmore"

# Warm the file cache.
"$quillmore" usage --json >/dev/null
"$quillmore" usage --json >/dev/null

results=$(mktemp)
measure() {
  local name=$1
  shift
  /usr/bin/time -f "$name %e %M %U %S" -o "$results.one" "$@" >"$results.out" 2>/dev/null
  cat "$results.one" >>"$results"
}
for _ in $(seq "$runs"); do
  measure usage "$quillmore" usage --json
  rm -rf "$data/insights-cache"
  measure insights-cold "$quillmore" insights --json --all
  measure insights-warm-7d "$quillmore" insights --json --days 7
  measure insights-warm "$quillmore" insights --json --all
done
timing=$(python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["timing"]; print(t)' "$results.out")

python3 - "$results" "$(nproc)" "$(du -sm "$corpus" | cut -f1)" "$timing" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import statistics, sys
path, cores, mb, timing, load = sys.argv[1:6]
runs = {}
for line in open(path):
    name, secs, kb, user, system = line.split()
    runs.setdefault(name, []).append((float(secs), int(kb), float(user) + float(system)))
med = {k: statistics.median(r[0] for r in v) for k, v in runs.items()}
cpu = {k: statistics.median(r[2] for r in v) for k, v in runs.items()}
mem = {k: max(r[1] for r in v) / 1024 for k, v in runs.items()}
print(f"corpus {mb} MB, {cores} cores, load average {load}, {len(runs['usage'])} runs each")
print(f"  {'':14} {'wall':>9} {'cpu':>9} {'peak RSS':>10}")
for k in runs:
    print(f"  {k:14} {med[k]:7.3f} s {cpu[k]:7.3f} s {mem[k]:7.1f} MB")
print(f"  insights cold / usage: {med['insights-cold'] / med['usage']:.2f}x wall, "
      f"{cpu['insights-cold'] / cpu['usage']:.2f}x cpu (goal: within 2x)")
print(f"  insights warm / cold:  {med['insights-warm'] / med['insights-cold']:.3f} wall, "
      f"{cpu['insights-warm'] / cpu['insights-cold']:.3f} cpu (goal: under 0.1)")
print(f"  insights warm --days 7: {med['insights-warm-7d']:.3f} s wall (goal: 0.15 s)")
print(f"  last warm run's timing: {timing}")
PY
rm -f "$results" "$results".*
