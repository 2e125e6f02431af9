#!/usr/bin/env bash
# Start-up of the commands that run often: `quillmore statusline-tap`, which Claude Code runs on
# every status-line refresh (against /bin/true as the floor), and `quillmore quota` answering from
# a fresh cache (every account fresh, the monthly estimate reused); then a quota run over stale
# rows, five Codex accounts against one, each answered by a fake app-server after a fixed delay
# (bench/quota_fanout.cpp).
#
#   bench/quota.sh [runs] [fan-out rounds] [delay in ms]
#
# Defaults: 500 runs, 11 rounds, 100 ms. Everything runs in a scratch data folder and home.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-500}
rounds=${2:-11}
delay=${3:-100}
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF \
  -DQUILLMORE_BENCH=ON >/dev/null
cmake --build "$build" --target quillmore startup quota_fanout >&2
quillmore="$build/cli/quillmore"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/claude/projects" "$scratch/bin"
export HOME="$scratch/home" VOSSALINE_HOME="$scratch/data" CLAUDE_CONFIG_DIR="$scratch/claude" \
  CODEX_HOME="$scratch/codex" PATH="$scratch/bin:/usr/bin:/bin" TZ=UTC
unset TAMBERLY_SESSION
# One Antigravity account, so that the quota report has a row to keep fresh.
cat >"$scratch/bin/agy" <<'AGY'
#!/bin/sh
echo '{"userStatus":{"email":"me@example.com","cascadeModelConfigData":{"clientModelConfigs":[{"label":"Gemini","quotaInfo":{"remainingFraction":0.5}}]}}}'
AGY
chmod +x "$scratch/bin/agy"
printf '%s' '{"session_id":"s","model":{"id":"claude-sonnet-4-5"},"rate_limits":{"five_hour":{"used_percentage":20,"resets_at":1900000000},"seven_day":{"used_percentage":40,"resets_at":1900300000}}}' >"$scratch/status.json"
: >"$scratch/empty"

echo "statusline-tap ($runs runs, floor /bin/true):"
"$build/bench/startup" "$runs" "$scratch/status.json" /bin/true -- "$quillmore" statusline-tap
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
"$quillmore" quota >/dev/null  # fills the cache
echo "quota from a fresh cache ($runs runs, floor /bin/true):"
"$build/bench/startup" "$runs" "$scratch/empty" /bin/true -- "$quillmore" quota
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
"$build/bench/quota_fanout" "$rounds" "$delay"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
