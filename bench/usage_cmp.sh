#!/usr/bin/env bash
# Compares the output of two builds of `quillmore usage` on one corpus, byte for byte, for
# every option of the report (table and JSON).
#
#   bench/usage_cmp.sh OLD_BINARY NEW_BINARY [corpus folder]
set -euo pipefail
old=$1
new=$2
corpus=${3:-/tmp/quillmore-bench-corpus}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export CLAUDE_CONFIG_DIR="$corpus/claude" CODEX_HOME="$corpus/codex" HOME="$home" TZ=UTC
first=$("$old" usage --json | python3 -c 'import json,sys; d=json.load(sys.stdin)["daily"]; print(d[len(d)//4]["date"], d[3*len(d)//4]["date"])')
since=${first% *}
until=${first#* }
status=0
while IFS= read -r args; do
  for format in "" "--json"; do
    # shellcheck disable=SC2086
    "$old" usage $format $args >"$home/old" 2>&1 || true
    # shellcheck disable=SC2086
    "$new" usage $format $args >"$home/new" 2>&1 || true
    if cmp -s "$home/old" "$home/new"; then
      echo "same     usage $format $args"
    else
      echo "DIFFERS  usage $format $args"
      status=1
    fi
  done
done <<LIST

--provider claude
--provider codex
--since $since
--until $until
--since $since --until $until --provider claude
--mode auto
--mode calculate
--mode display
--timezone Asia/Kolkata
--timezone America/Los_Angeles --provider codex
--since ${since//-/} --timezone Pacific/Auckland
LIST
exit $status
