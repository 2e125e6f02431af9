#!/usr/bin/env bash
# The changes screen on a repository of 100,000 tracked files with 20,000 edited, for one or more
# builds of tamberly run in turn (medians of ROUNDS rounds, default 3), on a virtual display:
#   bench/desktop/changes.sh [ROUNDS] TAMBERLY...      e.g. build-bench/cli/tamberly
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=3
if [[ ${1:-} =~ ^[0-9]+$ ]]; then rounds=$1; shift; fi
(($#)) || { echo "usage: $0 [ROUNDS] TAMBERLY..." >&2; exit 2; }
progs=()
for p in "$@"; do progs+=("$(realpath "$p")"); done
exec dbus-run-session -- "$here/../../scripts/with-display" \
  /usr/bin/python3 "$here/changes.py" "$rounds" "${progs[@]}"
