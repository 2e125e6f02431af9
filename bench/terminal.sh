#!/usr/bin/env bash
# Terminal latency and drain: the application's terminals on the built multiplexer against
# `tmux attach` in a pseudo-terminal and `ssh -tt` to an OpenSSH server on 127.0.0.1, all running
# /bin/sh in a temporary home.
#
#   bench/terminal.sh [keystrokes] [rounds]   (default 500 keystrokes each, one round)
#
# Each round prints, per program, the median, quartiles and 99th percentile of the keystroke-to-echo
# latency and the time to drain 20 MB printed in the pane, and each program's key-by-key difference
# to `tmux` (within a round the programs take turns key by key, in an order drawn afresh for every
# key, so that a moment's load falls on all of them alike and none always follows the same one, and
# drain in another order each round). `mulvo` goes through the desktop's terminals (keys straight
# to the terminal the attach child hands over, frames through the child and the relay), `attach` is
# the attach child alone on pipes, where it hands nothing over and types what its control lines
# say, `own tmux` is `tmux attach` on the multiplexer's own tmux server (the attach child's figure
# without the child), `tmux` is `tmux
# attach` in a pseudo-terminal, `relay` is `tmux attach` behind a process that only copies bytes
# (the floor of anything between the page's side and tmux's client), and `tmux -C` is a bare
# control-mode client. The last lines sum the rounds up: per program the median and the
# interquartile range over the rounds of its round medians and drains, and of its round differences
# to `tmux` (latency) and ratios to it (drain), and those of `mulvo` to `peer`; `ssh` is measured
# once, at the end.
# BENCH_BUILD names the build folder (default build-bench, a Release build of the two programs
# it needs); PEER_MULVO names another build of the multiplexer (say, before a change), measured
# as `peer` beside `mulvo` in each round, on a session and servers of its own (as `mulvo` has), with
# this build's desktop side (an older multiplexer hands nothing over: every key goes through it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keys=${1:-500}
rounds=${2:-1}
build=${BENCH_BUILD:-$root/build-bench}
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF \
    -DQUILLMORE_BENCH=ON >/dev/null
fi
cmake --build "$build" --target mulvo terminal_bench >&2

work=$(mktemp -d)
sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  tmux -S "$work/tmux.sock" kill-server 2>/dev/null || true
  for sock in "$work"/home/.local/state/quillmore/mulvo/tmux/*; do
    [ -S "$sock" ] && tmux -S "$sock" kill-server 2>/dev/null || true
  done
  for session in bench side peer; do stop_server "$session"; done
  rm -rf "$work"
}
# Stops the multiplexer server of session $1, found by its socket's peer credentials, and then
# its tmux server.
stop_server() {
  python3 - "$work/home/.config/quillmore/mulvo/sessions/$1/mulvo.sock" <<'PY' || true
import os, signal, socket, struct, sys, time
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(0)
pid = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
os.kill(pid, signal.SIGTERM)
while os.path.exists(sys.argv[1]):
    time.sleep(0.02)
PY
  local sock
  sock="$work/home/.local/state/quillmore/mulvo/tmux/$(printf %s "$1" | sha256sum | cut -c1-16)"
  [ -S "$sock" ] || return 0
  # Gone, not only told to go: a command sent to a server on its way out fails.
  local pid
  pid=$(tmux -S "$sock" display-message -p '#{pid}' 2>/dev/null) || true
  tmux -S "$sock" kill-server 2>/dev/null || true
  # (An ended process nobody reaps is a zombie, which kill -0 still finds.)
  [ -n "$pid" ] && while grep -qs '^State:[[:space:]]*[^Z]' "/proc/$pid/status"; do sleep 0.02; done
  return 0
}
trap cleanup EXIT

mkdir -p "$work/home"
export HOME="$work/home" SHELL=/bin/sh TERM=xterm-256color ENV=
# A build without tests puts the multiplexer beside the other programs; one with tests, in mulvo/.
mulvo="$build/cli/mulvo"
[ -x "$mulvo" ] || mulvo="$build/mulvo/mulvo"
export TAMBERLY_MULVO="$mulvo" TAMBERLY_SESSION=bench
unset TMUX TMUX_PANE

# A session of its own for each program on the stock server, so that none draws another's pane,
# and no status line, as the views of the multiplexer have none.
for name in b r c; do
  tmux -S "$work/tmux.sock" -f /dev/null new-session -d -s "$name" -x 120 -y 40 /bin/sh \; set-option -t "$name" status off
done
# The application's terminal of each build on a session and servers of its own, alike but for
# the build; the attach child alone and `tmux attach` on the multiplexer's tmux server on a third,
# whose clients the other two's tmux servers do not serve.
for session in bench side; do "$build/bench/terminal_bench" up "$session" "$mulvo"; done
[ -n "${PEER_MULVO:-}" ] && "$build/bench/terminal_bench" up peer "$PEER_MULVO"
side_sock="$work/home/.local/state/quillmore/mulvo/tmux/$(printf %s side | sha256sum | cut -c1-16)"
for n in $(seq "$rounds"); do
  # New panes each round, whose screens hold nothing of an earlier round's drain: the attach
  # child alone on one, and `tmux attach` on a session of its own on the multiplexer's tmux
  # server, with no status line as the attach child's view (the attach child's figure less the
  # child itself, which tells what the server's other clients cost tmux).
  term=$("$mulvo" --session side workspace create --label attach --no-focus |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["result"]["root_pane"]["terminal_id"])')
  tmux -S "$side_sock" new-session -d -s "own$n" -x 120 -y 40 /bin/sh \; set-option -t "own$n" status off
  programs=(-- mulvo standin bench "$mulvo")
  [ -n "${PEER_MULVO:-}" ] && programs+=(-- peer standin peer "$PEER_MULVO")
  programs+=(-- attach attach "$mulvo" --session side terminal session control "$term" --cols 120 --rows 40)
  programs+=(-- "own tmux" pty tmux -S "$side_sock" attach -t "own$n")
  programs+=(-- tmux pty tmux -S "$work/tmux.sock" attach -t b)
  programs+=(-- relay relayed tmux -S "$work/tmux.sock" attach -t r)
  # Reading a pane in tmux's control mode: a bare control client on a session of its own, its
  # %output lines read as they come.
  programs+=(-- "tmux -C" control c tmux -S "$work/tmux.sock" -C attach -t c)
  "$build/bench/terminal_bench" keys "$keys" "${programs[@]}" | tee -a "$work/rounds"
  tmux -S "$side_sock" kill-session -t "own$n"
  # The round's workspaces go with it, so that every round finds the multiplexer's tmux servers
  # holding as many windows as the stock one: tmux's work for each keystroke grows with the
  # windows of its server (some 4 us a window, stock or not), and a window left by each round
  # would make the multiplexer's rows slower round by round.
  for session in bench side peer; do
    sock="$work/home/.local/state/quillmore/mulvo/tmux/$(printf %s "$session" | sha256sum | cut -c1-16)"
    [ -S "$sock" ] && tmux -S "$sock" kill-session -t =mulvo 2>/dev/null || true
  done
done
# The rounds summed up: the median and interquartile range over the rounds, per program.
python3 - "$work/rounds" <<'PY'
import re, statistics, sys
rows, diffs = {}, {}
for line in open(sys.argv[1]):
    m = re.match(r"(.+?)\s+latency median ([\d.]+) ms .* drain 20 MB (\d+) ms", line)
    if m:
        rows.setdefault(m[1], []).append((float(m[2]), float(m[3])))
    m = re.match(r"(.+?)\s+- (tmux|peer) key by key median ([-+\d.]+) ms .* drain ([\d.]+)x", line)
    if m:
        diffs.setdefault((m[1], m[2]), []).append((float(m[3]), float(m[4])))
def spread(values):
    values = sorted(values)
    if len(values) < 2:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[1], q[0], q[2]
rounds = len(rows.get("tmux", []))
print(f"over {rounds} rounds: median (interquartile range) [range]")
for name, figures in rows.items():
    lat, drain = [f[0] for f in figures], [f[1] for f in figures]
    print("%-8s latency %.3f (%.3f-%.3f) ms  drain %.0f (%.0f-%.0f) ms" % (name, *spread(lat), *spread(drain)))
for (name, base), figures in diffs.items():
    lat, drain = [f[0] for f in figures], [f[1] for f in figures]
    print("%-8s - %s latency %+.3f (%+.3f to %+.3f) [%+.3f to %+.3f] ms  drain %.2fx (%.2f-%.2f) [%.2f-%.2f]"
          % (name, base, *spread(lat), min(lat), max(lat), *spread(drain), min(drain), max(drain)))
PY

# A loopback OpenSSH server with its own host key, client key and known_hosts.
user=$(id -un)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host" </dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client" </dev/null
cp "$work/ssh/client.pub" "$work/ssh/authorized_keys"
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/ssh/host.pub")" >"$work/ssh/known_hosts"
cat >"$work/ssh/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $work/ssh/host
PidFile $work/ssh/sshd.pid
AuthorizedKeysFile $work/ssh/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UseDNS no
AllowUsers $user
SetEnv HOME=$work/home ENV=
CFG
cat >"$work/ssh/config" <<CFG
Host loop
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $work/ssh/client
  IdentitiesOnly yes
  UserKnownHostsFile $work/ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
CFG
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/ssh/log" &
sshd_pid=$!
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.1
done
"$build/bench/terminal_bench" keys "$keys" -- ssh pipe ssh -tt -F "$work/ssh/config" loop /bin/sh
