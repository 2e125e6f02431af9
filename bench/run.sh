#!/usr/bin/env bash
# Benchmarks `quillmore usage --json` against the read floor and the native binary of the npm
# tool ccusage 20.0.24 on one generated corpus, warm file cache.
#
#   bench/run.sh [corpus folder] [size in MB] [runs]
#
# Defaults: /tmp/quillmore-bench-corpus, 1024 MB, 5 runs. The corpus is generated once and
# reused. ccusage is installed with npm into a scratch folder outside the repository (or taken
# from $CCUSAGE) and run as a black box with CLAUDE_CONFIG_DIR and CODEX_HOME pointing into the
# corpus and HOME at an empty folder. Prints medians, ratios, peak memory, the start-up of
# `quillmore --version` against a plain C program, and the token totals of both programs side by
# side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-/tmp/quillmore-bench-corpus}
size=${2:-1024}
runs=${3:-5}
build="$root/build-bench"
scratch=${BENCH_SCRATCH:-/tmp/quillmore-bench-scratch}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF \
  -DQUILLMORE_BENCH=ON >/dev/null
cmake --build "$build" --target quillmore gen_corpus read_floor plain_start >&2
[ -d "$corpus/claude" ] || "$build/bench/gen_corpus" "$corpus" "$size" >&2

ccusage=${CCUSAGE:-$scratch/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage}
if [ ! -x "$ccusage" ] && [ -z "${CCUSAGE:-}" ]; then
  mkdir -p "$scratch"
  npm install --prefix "$scratch" --no-audit --no-fund ccusage@20.0.24 >&2
  chmod +x "$ccusage"
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export CLAUDE_CONFIG_DIR="$corpus/claude" CODEX_HOME="$corpus/codex" HOME="$home" TZ=UTC
quillmore="$build/cli/quillmore"
floor="$build/bench/read_floor"

# Warm the file cache.
"$floor" "$corpus/claude" "$corpus/codex" >/dev/null
"$floor" "$corpus/claude" "$corpus/codex" >/dev/null

results=$(mktemp)
# measure NAME COMMAND...: runs the command once; records elapsed seconds and peak KB.
measure() {
  local name=$1
  shift
  /usr/bin/time -f "$name %e %M" -o "$results.one" "$@" >/dev/null 2>&1
  cat "$results.one" >>"$results"
}
# Rounds of one run of each program, so that a change in the machine's load touches all alike.
for _ in $(seq "$runs"); do
  measure quillmore-all "$quillmore" usage --json
  measure quillmore-claude "$quillmore" usage --json --provider claude
  measure ccusage-all "$ccusage" daily --json --offline
  measure ccusage-claude "$ccusage" claude daily --json --offline
  measure floor "$floor" "$corpus/claude" "$corpus/codex"
  measure floor-claude "$floor" "$corpus/claude"
done

# Start-up: `quillmore --version` against a plain C program, many runs each, interleaved.
plain="$build/bench/plain_start"
for _ in $(seq 200); do
  for name in plain quillmore; do
    program=$plain
    [ "$name" = quillmore ] && program=$quillmore
    start=${EPOCHREALTIME/./}
    "$program" --version >/dev/null
    echo "start-$name $(( ${EPOCHREALTIME/./} - start ))" >>"$results.start"
  done
done

"$quillmore" usage --json --provider claude >"$results.q-claude"
"$quillmore" usage --json --provider codex >"$results.q-codex"
"$ccusage" claude daily --json --offline >"$results.c-claude"
"$ccusage" codex daily --json --offline >"$results.c-codex"

python3 - "$results" "$(nproc)" "$(du -sm "$corpus" | cut -f1)" <<'PY'
import json, statistics, sys
path, cores, mb = sys.argv[1], sys.argv[2], sys.argv[3]
runs = {}
for line in open(path):
    name, secs, kb = line.split()
    runs.setdefault(name, []).append((float(secs), int(kb)))
med = {k: statistics.median(s for s, _ in v) for k, v in runs.items()}
mem = {k: max(m for _, m in v) / 1024 for k, v in runs.items()}
print(f"corpus {mb} MB, {cores} cores, {len(next(iter(runs.values())))} runs each (median wall time, peak RSS)")
for k in runs:
    print(f"  {k:18} {med[k]:7.3f} s  {mem[k]:7.1f} MB")
print(f"  ccusage / quillmore, Claude only: {med['ccusage-claude'] / med['quillmore-claude']:.2f}x")
print(f"  ccusage / quillmore, Claude + Codex: {med['ccusage-all'] / med['quillmore-all']:.2f}x")
print(f"  quillmore / read floor, Claude only: {med['quillmore-claude'] / med['floor-claude']:.2f}x")
print(f"  quillmore / read floor, Claude + Codex: {med['quillmore-all'] / med['floor']:.2f}x")
starts = {}
for line in open(path + ".start"):
    name, us = line.split()
    starts.setdefault(name, []).append(int(us) / 1e3)
sp, sq = statistics.median(starts["start-plain"]), statistics.median(starts["start-quillmore"])
print(f"  start-up (median of {len(starts['start-plain'])}): plain C {sp:.2f} ms, quillmore --version {sq:.2f} ms ({sq - sp:+.2f} ms)")
keys = ["inputTokens", "outputTokens", "cacheCreationTokens", "cacheReadTokens", "totalTokens"]
for agent in ["claude", "codex"]:
    q = json.load(open(f"{path}.q-{agent}"))["totals"]
    c = json.load(open(f"{path}.c-{agent}"))["totals"]
    print(f"  {agent} token totals (quillmore | ccusage):")
    for k in keys:
        mark = "" if q[k] == c.get(k) else "   <- differs"
        print(f"    {k:20} {q[k]:>15} | {c.get(k, '-'):>15}{mark}")
    print(f"    {'cost $':20} {q['totalCost']:>15.2f} | {c.get('totalCost', c.get('costUSD', 0)):>15.2f}")
PY
rm -f "$results" "$results".*
