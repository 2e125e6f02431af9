#!/usr/bin/env bash
# Desktop shell figures of a release build of tamberly on a virtual display:
#   bench/desktop/run.sh [build folder]      (default build-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_BENCH=ON >/dev/null
# The test build of the application answers the assistant's providers from a loopback fake.
cmake --build "$build" --target tamberly tamberly_test_app desktop_dispatch >&2
"$build/bench/desktop_dispatch"
python3 "$root/bench/desktop/first_screen_size.py" "$build/desktop/frontend"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  /usr/bin/python3 "$root/bench/desktop/run.py" "$build/cli/tamberly" "$build/tests/tamberly_test_app"
