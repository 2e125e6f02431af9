#!/usr/bin/env bash
# The changes panel's status against the four git commands it runs, and the latency of the
# assistant's streamed replies, in a Release build.
#
#   bench/assistant_git.sh [scratch folder] [tracked files] [changed or untracked]
#
# Defaults: /tmp/quillmore-bench-changes, 100000, 20000. Generated repositories are kept in the
# scratch folder and reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
# The stream bench serves its replies from the tests' HTTPS fake, so the test libraries are on
# (other benches of this build folder switch them off).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_BENCH=ON -DQUILLMORE_TESTS=ON >/dev/null
cmake --build "$build" --target changes_bench stream_bench >&2
"$build/bench/changes_bench" "${1:-/tmp/quillmore-bench-changes}" "${2:-100000}" "${3:-20000}"
"$build/bench/stream_bench" 200 5 50
