#!/usr/bin/env bash
# Session server throughput, CPU and resume latency on loopback, against ssh to a local sshd
# moving the same bytes.
#
#   bench/session.sh [MiB] [runs]
#
# Output of `head -c` travels as session output to the client of bench/session_client.cpp, over
# QUIC and over TLS WebSocket; the same command runs over `ssh` to an sshd
# started on 127.0.0.1 for the run, the three taking turns. The CPU per MiB is what the server
# process, or the sshd listener, and the processes they reaped (the session's shell and `head`
# for both) used during the transfers. Resume latency is the time from sending Resume to the
# replayed output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-256}
runs=${2:-3}
build="$root/build-bench"
work=$(mktemp -d)
trap 'kill $server_pid $sshd_pid 2>/dev/null || true; rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF -DQUILLMORE_BENCH=ON >/dev/null
cmake --build "$build" --target session_serve session_client >&2

token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$build/bench/session_serve" "$work" "$token" > "$work/ports" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
read -r ws quic < "$work/ports"

# A private sshd on 127.0.0.1 for the comparison.
ssh-keygen -q -t ed25519 -N '' -f "$work/host" && ssh-keygen -q -t ed25519 -N '' -f "$work/user"
cp "$work/user.pub" "$work/authorized_keys"
sshport=$((20000 + RANDOM % 20000))
cat > "$work/sshd_config" <<CONF
Port $sshport
ListenAddress 127.0.0.1
HostKey $work/host
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
StrictModes no
PidFile $work/sshd.pid
CONF
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
sleep 0.5
ssh_cmd=(ssh -q -p "$sshport" -i "$work/user" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
         -o BatchMode=yes 127.0.0.1)

bytes=$((mib * 1024 * 1024))
command="head -c $bytes /dev/zero"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.0f", b / s / 1048576}'; }
# CPU time of a process and of the children it has reaped, in clock ticks.
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# Runs the rest of the line and appends the CPU milliseconds per MiB that process $1 spent to
# file $2.
cpu_of() {
  local pid=$1 out=$2 before after
  shift 2
  before=$(ticks "$pid")
  "$@"
  after=$(ticks "$pid")
  awk -v t=$((after - before)) -v hz="$hz" -v m="$mib" 'BEGIN {printf "%.3f\n", t * 1000 / hz / m}' >> "$out"
}
client="$build/bench/session_client"
quic_bench() {
  "$client" quic bench "$quic" "$work/cert.pem" "$token" "$command" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])' >> "$work/quic.t"
}
ws_bench() {
  "$client" ws bench "$ws" "$work/cert.pem" "$token" "$command" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])' >> "$work/ws.t"
}
ssh_bench() {
  local s e
  s=$(date +%s.%N); "${ssh_cmd[@]}" "$command" > /dev/null; e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN {print e - s}' >> "$work/ssh.t"
  # The connection's sshd ends just after the client: its CPU counts once it is reaped.
  while pgrep -P "$sshd_pid" > /dev/null; do sleep 0.01; done
}

for i in $(seq "$runs"); do
  cpu_of "$server_pid" "$work/quic.c" quic_bench
  cpu_of "$server_pid" "$work/ws.c" ws_bench
  cpu_of "$sshd_pid" "$work/ssh.c" ssh_bench
  "$client" quic resume "$quic" "$work/cert.pem" "$token" 'echo first; read x' $'x\n' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["resume_ms"])' >> "$work/quic.r"
  "$client" ws resume "$ws" "$work/cert.pem" "$token" 'echo first; read x' $'x\n' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["resume_ms"])' >> "$work/ws.r"
done
echo "output throughput, $mib MiB, median of $runs (MiB/s), and CPU of the server side (ms per MiB):"
echo "  ssh to local sshd        $(rate "$(median < "$work/ssh.t")")  cpu $(median < "$work/ssh.c")"
echo "  QUIC                     $(rate "$(median < "$work/quic.t")")  cpu $(median < "$work/quic.c")"
echo "  TLS WebSocket            $(rate "$(median < "$work/ws.t")")  cpu $(median < "$work/ws.c")"
echo "resume latency, median (ms): QUIC $(median < "$work/quic.r"), TLS WebSocket $(median < "$work/ws.r")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
