#!/usr/bin/env bash
# Session server throughput and resume latency on loopback, against ssh to a local sshd moving
# the same bytes.
#
#   bench/session.sh [MiB] [runs]
#
# Output of `head -c` travels as session output to the quic-go client (QUIC) and to the Python
# websockets client (TLS WebSocket); the same command runs over `ssh` to an sshd started on
# 127.0.0.1 for the run. Resume latency is the time from sending Resume to the replayed output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-256}
runs=${2:-3}
build="$root/build-bench"
work=$(mktemp -d)
trap 'kill $server_pid $sshd_pid 2>/dev/null || true; rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF -DQUILLMORE_BENCH=ON >/dev/null
cmake --build "$build" --target session_serve >&2
export GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE="$build/go-cache"
go build -o "$work/quic_client" "$root/tests/session/client/quic_client.go"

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

# The Go client's own scheduler and collector otherwise cost it more than the transfer itself on a
# busy machine: two threads and a lazier collector keep it from being what is measured.
export GOMAXPROCS=2 GOGC=400
for i in $(seq "$runs"); do
  "$work/quic_client" bench -addr "127.0.0.1:$quic" -ca "$work/cert.pem" -token "$token" -command "$command" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])' >> "$work/quic.t"
  /usr/bin/python3 "$root/tests/session/client/eternal_client.py" bench --url "wss://127.0.0.1:$ws" \
    --ca "$work/cert.pem" --token "$token" --command "$command" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])' >> "$work/ws.t"
  s=$(date +%s.%N); "${ssh_cmd[@]}" "$command" > /dev/null; e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN {print e - s}' >> "$work/ssh.t"
  "$work/quic_client" resume -addr "127.0.0.1:$quic" -ca "$work/cert.pem" -token "$token" \
    -command 'echo first; read x' -stdin $'x\n' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["resume_ms"])' >> "$work/quic.r"
  /usr/bin/python3 "$root/tests/session/client/eternal_client.py" resume --url "wss://127.0.0.1:$ws" \
    --ca "$work/cert.pem" --token "$token" --command 'echo first; read x' --stdin $'x\n' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["resume_ms"])' >> "$work/ws.r"
done
echo "output throughput, $mib MiB, median of $runs (MiB/s):"
echo "  ssh to local sshd     $(rate "$(median < "$work/ssh.t")")"
echo "  QUIC (quic-go)        $(rate "$(median < "$work/quic.t")")"
echo "  TLS WebSocket (python) $(rate "$(median < "$work/ws.t")")"
echo "resume latency, median (ms): QUIC $(median < "$work/quic.r"), TLS WebSocket $(median < "$work/ws.r")"
