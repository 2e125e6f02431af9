#!/usr/bin/env bash
# Benchmarks `quillmore usage --json` against the read floor (bench/read_floor: every byte of the
# same files read once, in parallel, and nothing else) on two generated corpus shapes, warm file
# cache:
#   - "many": many Claude transcripts and Codex logs of a few KB to a few MB (20% Codex);
#   - "codex-large": a few Codex logs of about 200 MB each (90% Codex) beside the transcripts.
#
#   bench/run.sh [corpus folder] [size in MB] [runs]
#
# Defaults: /tmp/quillmore-bench-corpus, 1024 MB, 5 runs. Each corpus is generated once and
# reused ("<folder>" and "<folder>-codex-large"). Also times a `--since` run covering the last day
# of the many-files corpus (files are dated by their last line; a corpus made before gen_corpus
# dated them has every file in that day: remove it to have it made again) against the full run.
# Prints medians, the ratios to the floor, peak memory, the load average, and the start-up of
# `quillmore --version` against a plain C program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-/tmp/quillmore-bench-corpus}
size=${2:-1024}
runs=${3:-5}
build="$root/build-bench"
large="$corpus-codex-large"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF \
  -DQUILLMORE_BENCH=ON >/dev/null
cmake --build "$build" --target quillmore gen_corpus read_floor plain_start >&2
[ -d "$corpus/claude" ] || "$build/bench/gen_corpus" "$corpus" "$size" >&2
[ -d "$large/claude" ] || "$build/bench/gen_corpus" "$large" "$size" 90 200 >&2

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" TZ=UTC VOSSALINE_HOME="$home/data" VOSSALINE_SSH_DIR="$home/none"
quillmore="$build/cli/quillmore"
floor="$build/bench/read_floor"

results=$(mktemp)
# measure NAME CORPUS COMMAND...: runs the command once on a corpus; records elapsed seconds and
# peak KB.
measure() {
  local name=$1 dir=$2
  shift 2
  CLAUDE_CONFIG_DIR="$dir/claude" CODEX_HOME="$dir/codex" \
    /usr/bin/time -f "$name %e %M" -o "$results.one" "$@" >/dev/null 2>&1
  cat "$results.one" >>"$results"
}
for dir in "$corpus" "$large"; do  # warm the file cache
  "$floor" "$dir/claude" "$dir/codex" >/dev/null
  "$floor" "$dir/claude" "$dir/codex" >/dev/null
done
# The day of the newest file, and a first run from it, which keeps what it learns of the files.
newest=$(find "$corpus/claude" "$corpus/codex" -name '*.jsonl' -printf '%T@\n' | sort -n | tail -1)
since=$(date -u -d "@${newest%.*}" +%Y%m%d)
CLAUDE_CONFIG_DIR="$corpus/claude" CODEX_HOME="$corpus/codex" "$quillmore" usage --json --since "$since" >/dev/null
# Rounds of one run of each program, so that a change in the machine's load touches all alike.
for _ in $(seq "$runs"); do
  measure many-quillmore "$corpus" "$quillmore" usage --json
  measure many-floor "$corpus" "$floor" "$corpus/claude" "$corpus/codex"
  measure many-claude-quillmore "$corpus" "$quillmore" usage --json --provider claude
  measure many-claude-floor "$corpus" "$floor" "$corpus/claude"
  measure many-since-quillmore "$corpus" "$quillmore" usage --json --since "$since"
  measure large-quillmore "$large" "$quillmore" usage --json
  measure large-floor "$large" "$floor" "$large/claude" "$large/codex"
  measure large-codex-quillmore "$large" "$quillmore" usage --json --provider codex
  measure large-codex-floor "$large" "$floor" "$large/codex"
done
load=$(cut -d' ' -f1-3 /proc/loadavg)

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

python3 - "$results" "$(nproc)" "$(du -sm "$corpus" | cut -f1)" "$(du -sm "$large" | cut -f1)" "$load" "$since" <<'PY'
import statistics, sys
path, cores, mb, mb_large, load, since = sys.argv[1:7]
runs = {}
for line in open(path):
    name, secs, kb = line.split()
    runs.setdefault(name, []).append((float(secs), int(kb)))
med = {k: statistics.median(s for s, _ in v) for k, v in runs.items()}
mem = {k: max(m for _, m in v) / 1024 for k, v in runs.items()}
print(f"corpora: many {mb} MB, codex-large {mb_large} MB; {cores} cores, load average {load}, "
      f"{len(next(iter(runs.values())))} runs each (median wall time, peak RSS)")
for k in runs:
    print(f"  {k:24} {med[k]:7.3f} s  {mem[k]:7.1f} MB")
for shape, label in [("many", "many files, Claude + Codex"), ("many-claude", "many files, Claude only"),
                     ("large", "large Codex logs, Claude + Codex"), ("large-codex", "large Codex logs, Codex only")]:
    print(f"  quillmore / read floor, {label}: {med[shape + '-quillmore'] / med[shape + '-floor']:.2f}x (goal: 1.5x)")
print(f"  --since {since} (the last day) / full run, many files: "
      f"{med['many-since-quillmore'] / med['many-quillmore']:.3f} (goal: 0.1)")
starts = {}
for line in open(path + ".start"):
    name, us = line.split()
    starts.setdefault(name, []).append(int(us) / 1e3)
sp, sq = statistics.median(starts["start-plain"]), statistics.median(starts["start-quillmore"])
print(f"  start-up (median of {len(starts['start-plain'])}): plain C {sp:.2f} ms, quillmore --version {sq:.2f} ms ({sq - sp:+.2f} ms)")
PY
rm -f "$results" "$results".*
