#!/usr/bin/env bash
# Benchmarks `quillmore usage --json` against the read floor (bench/read_floor: every byte of the
# same files read once, in parallel, and nothing else) on two generated corpus shapes, warm file
# cache:
#   - "many": many Claude transcripts and Codex logs of a few KB to a few MB (20% Codex);
#   - "codex-large": a few Codex logs of about 200 MB each (90% Codex) beside the transcripts.
#
#   [PEER=<other quillmore>] bench/run.sh [corpus folder] [size in MB] [runs]
#
# Defaults: /tmp/quillmore-bench-corpus (with "-<size>" added for a size other than 1024),
# 1024 MB, 11 runs. Each corpus is generated once and reused ("<folder>" and
# "<folder>-codex-large"). A larger size shrinks the share of the fixed costs (start-up, folder
# walks) in the ratios. PEER names a second quillmore (another build) that runs the same
# commands in the same rounds, for a before/after figure on one machine state.
#
# Every run is timed by one Python process around the child: wall time from a monotonic clock
# (nanoseconds), user + system CPU time and peak RSS from the child's resource usage. Runs go
# in rounds of one run of each program, so that a change in the machine's load touches all
# alike. Also times a `--since` run covering the last day of the many-files corpus (files are
# dated by their last line; a corpus made before gen_corpus dated them has every file in that
# day: remove it to have it made again) against the full run. Prints medians, the ratios to the
# floor (wall and CPU), peak memory, the load average, and the start-up of
# `quillmore --version` against a plain C program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${2:-1024}
default_corpus=/tmp/quillmore-bench-corpus
[ "$size" = 1024 ] || default_corpus="$default_corpus-$size"
corpus=${1:-$default_corpus}
runs=${3:-11}
build="$root/build-bench"
large="$corpus-codex-large"
peer=${PEER:-}

. "$root/bench/common.sh"
bench_build quillmore gen_corpus read_floor plain_start
[ -d "$corpus/claude" ] || "$build/bench/gen_corpus" "$corpus" "$size" >&2
[ -d "$large/claude" ] || "$build/bench/gen_corpus" "$large" "$size" 90 200 >&2
bench_home

# The day of the newest file.
newest=$(find "$corpus/claude" "$corpus/codex" -name '*.jsonl' -printf '%T@\n' | sort -n | tail -1)
since=$(date -u -d "@${newest%.*}" +%Y%m%d)

python3 - "$build" "$corpus" "$large" "$runs" "$since" "$peer" <<'PY'
import os, statistics, subprocess, sys, time

build, corpus, large, runs, since, peer = sys.argv[1:7]
runs = int(runs)
quillmore = f"{build}/cli/quillmore"
floor = f"{build}/bench/read_floor"
programs = [("quillmore", quillmore)] + ([("peer", peer)] if peer else [])


def run(argv, corpus_dir):
    """One run of a child: (wall seconds, user + system CPU seconds, peak RSS in MB)."""
    env = dict(os.environ, CLAUDE_CONFIG_DIR=f"{corpus_dir}/claude", CODEX_HOME=f"{corpus_dir}/codex")
    start = time.perf_counter_ns()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = (time.perf_counter_ns() - start) / 1e9
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed with {child.returncode}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


# What one round runs: (shape, who, corpus, argv). "floor" rows read the same files.
def jobs():
    out = []
    def shape(name, corpus_dir, args, floor_dirs):
        for who, program in programs:
            out.append((name, who, corpus_dir, [program, "usage", "--json", *args]))
        if floor_dirs is not None:
            out.append((name, "floor", corpus_dir, [floor, *floor_dirs]))
    shape("many", corpus, [], [f"{corpus}/claude", f"{corpus}/codex"])
    shape("many-claude", corpus, ["--provider", "claude"], [f"{corpus}/claude"])
    shape("many-since", corpus, ["--since", since], None)
    shape("large", large, [], [f"{large}/claude", f"{large}/codex"])
    shape("large-codex", large, ["--provider", "codex"], [f"{large}/codex"])
    return out


rounds = jobs()
# Warm the file cache, and a first --since run of each program, which keeps what it learns of
# the files.
for dirs in ([f"{corpus}/claude", f"{corpus}/codex"], [f"{large}/claude", f"{large}/codex"]):
    for _ in range(2):
        run([floor, *dirs], corpus)
for _, program in programs:
    run([program, "usage", "--json", "--since", since], corpus)
results = {}
for _ in range(runs):
    for name, who, corpus_dir, argv in rounds:
        results.setdefault((name, who), []).append(run(argv, corpus_dir))
load = open("/proc/loadavg").read().split()[:3]

# Start-up: `quillmore --version` against a plain C program, many runs each, interleaved.
starts = {}
for _ in range(200):
    for who, program in [("plain C", f"{build}/bench/plain_start")] + programs:
        starts.setdefault(who, []).append(run([program, "--version"], corpus)[0] * 1e3)


def du(path):
    return int(subprocess.run(["du", "-smL", path], capture_output=True, text=True).stdout.split()[0])


print(f"corpora: many {du(corpus)} MB, codex-large {du(large)} MB; {os.cpu_count()} cores, "
      f"load average {' '.join(load)}, {runs} runs each (medians; peak RSS is the largest)")
print(f"  {'':28} {'wall s':>8} {'cpu s':>8} {'peak MB':>8}")
med = {}
for (name, who), samples in results.items():
    wall = statistics.median(s[0] for s in samples)
    cpu = statistics.median(s[1] for s in samples)
    med[(name, who)] = (wall, cpu)
    print(f"  {name + ' ' + who:28} {wall:8.4f} {cpu:8.3f} {max(s[2] for s in samples):8.1f}")
labels = [("many", "many files, Claude + Codex"), ("many-claude", "many files, Claude only"),
          ("large", "large Codex logs, Claude + Codex"), ("large-codex", "large Codex logs, Codex only")]
for who, _ in programs:
    print(f"  {who} / read floor (wall, cpu; goal: 1.25x wall):")
    for shape, label in labels:
        (qw, qc), (fw, fc) = med[(shape, who)], med[(shape, "floor")]
        print(f"    {label:34} {qw / fw:5.2f}x  {qc / fc:5.2f}x")
    print(f"    --since {since} (the last day) / full run, many files: "
          f"{med[('many-since', who)][0] / med[('many', who)][0]:.3f} (goal: 0.1)")
plain = statistics.median(starts["plain C"])
line = f"  start-up (median of {len(starts['plain C'])}): plain C {plain:.2f} ms"
for who, _ in programs:
    q = statistics.median(starts[who])
    line += f", {who} --version {q:.2f} ms ({q - plain:+.2f} ms)"
print(line)
PY
