#!/usr/bin/env bash
# Desktop shell figures of a release build of tamberly on a virtual display:
#   bench/desktop/run.sh [build folder]      (default build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_BENCH=ON -DQUILLMORE_TESTS=ON >/dev/null
# The test build of the application answers the assistant's providers from a loopback fake.
cmake --build "$build" --target tamberly tamberly_test_app quillmore mulvo desktop_dispatch webkit_floor >&2
"$build/bench/desktop_dispatch"
python3 "$root/bench/desktop/first_screen_size.py" "$build/desktop/frontend"
# From an agent's secret request (its process's start) to the request painted in the page: five
# runs, each with a home and a keyring of its own.
for _ in 1 2 3 4 5; do
  QUILLMORE_PROGRAM="$build/cli/quillmore" "$root/tests/desktop/shell/run_page_test" \
    "$build/cli/tamberly" "$root/bench/desktop/secret_request.js" 2>/dev/null | tail -1
done | python3 -c 'import json, statistics, sys
ms = [float(line) for line in sys.stdin if line.strip()]
print(json.dumps({"secret_request_shown_ms": {"median": statistics.median(ms), "max": max(ms)}}))'
# A live terminal in the page on the built multiplexer: keystroke to echo, and 20 MB drained.
PAGE_MULVO="$build/mulvo/mulvo" "$root/tests/desktop/shell/run_page_test" \
  "$build/cli/tamberly" "$root/bench/desktop/terminal_page.js" 2>/dev/null | tail -1 |
  python3 -c 'import json, sys; print(json.dumps({"terminal_page": json.loads(json.loads(sys.stdin.read()))}))'
# Ten terminals opened in the page, one after another as the workspace screen shows them: the
# memory they add to tamberly, its WebKit processes and the terminals' own processes.
PAGE_MULVO="$build/mulvo/mulvo" "$root/tests/desktop/shell/run_page_test" \
  "$build/cli/tamberly" "$root/bench/desktop/ten_terminals.js" >/dev/null 2>&1 &
ten=$!
python3 "$root/bench/desktop/ten_terminals.py" "$ten"
wait "$ten"
exec dbus-run-session -- "$root/scripts/with-display" \
  /usr/bin/python3 "$root/bench/desktop/run.py" "$build/cli/tamberly" "$build/tests/tamberly_test_app"
