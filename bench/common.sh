# shellcheck shell=bash disable=SC2154
# What the usage benches share; sourced after `root`, `build` and `peer` are set.

# Configures the Release tree of the benches and builds the named targets.
bench_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF \
    -DQUILLMORE_BENCH=ON >/dev/null
  cmake --build "$build" --target "$@" >&2
  if [ -n "$peer" ] && [ ! -x "$peer" ]; then
    echo "PEER=$peer is not a program" >&2
    exit 2
  fi
}

# Runs the rest of the script in a home and data folder of its own, removed at the end.
bench_home() {
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME="$home" TZ=UTC VOSSALINE_HOME="$home/data" VOSSALINE_SSH_DIR="$home/none"
}
