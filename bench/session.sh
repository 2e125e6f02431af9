#!/usr/bin/env bash
# Session server throughput, CPU and resume latency on loopback, against ssh to a local sshd
# moving the same bytes.
#
#   bench/session.sh [MiB] [runs]
#
# Output of `head -c` travels as session output to the client of bench/session_client.cpp, over
# QUIC and over TLS WebSocket; the same command runs over `ssh` to an sshd started on 127.0.0.1
# for the run, with ssh's default cipher and with aes128-gcm@openssh.com, all taking turns in a new
# order each round. Every
# transfer is timed from its first output byte to its end (`session_client drain` reads ssh's
# output), so connecting, key exchange, login and starting the command count for none of them.
# The CPU per MiB is what the server process, or the sshd listener, and the processes they
# reaped (the session's shell and `head` for both; for sshd also the connection's own process,
# its key exchange and login included) used during the transfers; "server" is that less what
# the command itself used (its shell and `head`, as the shell's `times` tells), the server's own
# work, the same subtraction for both. Resume latency is the time
# from sending Resume to the replayed output, on a new connection whose set-up time is shown
# beside it: the first resume of a client process, and that client's later ones, as a client
# that has been running a while meets a dropped connection.
#
# With SESSION_SERVE_BEFORE set to another build's session_serve, that server runs beside this
# one and takes its turns in every round, its transfers and its resumes: before and after a
# change, measured in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-256}
runs=${2:-3}
build="$root/build-bench"
work=$(mktemp -d)
before_pid=
trap 'kill $server_pid $sshd_pid $before_pid 2>/dev/null || true; rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMORE_TESTS=OFF -DQUILLMORE_BENCH=ON >/dev/null
cmake --build "$build" --target session_serve session_client >&2

token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$build/bench/session_serve" "$work" "$token" > "$work/ports" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.05; done
read -r ws quic < "$work/ports"
before=${SESSION_SERVE_BEFORE:-}
if [ -n "$before" ]; then
  mkdir "$work/before"
  "$before" "$work/before" "$token" > "$work/before/ports" &
  before_pid=$!
  for _ in $(seq 100); do [ -s "$work/before/ports" ] && break; sleep 0.05; done
  read -r before_ws before_quic < "$work/before/ports"
fi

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
         -o BatchMode=yes)

bytes=$((mib * 1024 * 1024))
# The command's shell writes its own and its children's CPU time when `head` is done.
times_file="$work/command.times"
command="head -c $bytes /dev/zero; times > $times_file"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# The median of a file of figures and, in brackets, the lowest and highest: how steady it was.
spread() { sort -n "$1" | awk '{a[NR]=$1} END {printf "%s (%s-%s)", a[int((NR+1)/2)], a[1], a[NR]}'; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN {printf "%.0f", b / s / 1048576}'; }
# Rates of a file of transfer times, in MiB/s.
rates() { while read -r t; do rate "$t"; echo; done < "$1" > "$1.rate"; spread "$1.rate"; }
# CPU time of a process and of the children it has reaped, in clock ticks.
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# Seconds of CPU in the output of `times` (lines of "0m0.012s 0m0.004s"): the shell's and its
# children's, summed.
command_seconds() {
  grep -o '[0-9]*m[0-9.]*s' "$1" | awk -F'[ms]' '{t += $1 * 60 + $2} END {printf "%.6f", t}'
}
# Runs the rest of the line and appends the CPU milliseconds per MiB that process $1 spent to
# file $2, and that less what the command used to $2.own.
cpu_of() {
  local pid=$1 out=$2 before after
  shift 2
  rm -f "$times_file"
  before=$(ticks "$pid")
  "$@"
  after=$(ticks "$pid")
  for _ in $(seq 100); do [ -s "$times_file" ] && break; sleep 0.01; done
  awk -v t=$((after - before)) -v hz="$hz" -v m="$mib" -v c="$(command_seconds "$times_file")" -v own="$out.own" \
    'BEGIN {printf "%.3f\n", t * 1000 / hz / m; printf "%.3f\n", (t / hz - c) * 1000 / m >> own}' >> "$out"
}
client="$build/bench/session_client"
# A transfer over transport $1 to port $2 of the server whose certificate is in directory $3, its
# time appended to file $4.
transport_bench() {
  "$client" "$1" bench "$2" "$3/cert.pem" "$token" "$command" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])' >> "$4"
}
# ssh with the cipher $1 ("default" for ssh's own choice), its times appended to ssh-$1.t.
ssh_bench() {
  local cipher=()
  [ "$1" = default ] || cipher=(-c "$1")
  "${ssh_cmd[@]}" "${cipher[@]}" 127.0.0.1 "$command" | "$client" drain |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"])' >> "$work/ssh-$1.t"
  # The connection's sshd ends just after the client: its CPU counts once it is reaped.
  while pgrep -P "$sshd_pid" > /dev/null; do sleep 0.01; done
}
ciphers=(default aes128-gcm@openssh.com)
# Appends the resume latency over transport $2 to port $3 of the server whose certificate is in
# directory $4 to $1.r, the time the new connection took before it to $1.rc, their sum (from the
# drop to the first replayed byte) to $1.rt, and whether the new connections resumed their TLS
# sessions to $1.tls; the sums of the same client's later resumes of the session to $1.lrt.
resume_bench() {
  "$client" "$2" resume "$3" "$4/cert.pem" "$token" 'echo first; read x' $'x\n' |
    python3 -c '
import json, sys
d = json.load(sys.stdin)
print(d["resume_ms"], d["reconnect_ms"], d["tls_resumed"], " ".join("%.3f" % (r + c) for r, c in d["later"]))' |
    { read -r r c t later; echo "$r" >> "$work/$1.r"; echo "$c" >> "$work/$1.rc"; echo "$t" >> "$work/$1.tls"
      awk -v r="$r" -v c="$c" 'BEGIN {printf "%.3f\n", r + c}' >> "$work/$1.rt"
      printf '%s\n' $later >> "$work/$1.lrt"; }
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# One transfer of the round: quic, ws, before-quic, before-ws or an ssh cipher.
transfer() {
  case $1 in
    quic | ws) cpu_of "$server_pid" "$work/$1.c" transport_bench "$1" "${!1}" "$work" "$work/$1.t" ;;
    before-*) local t=${1#before-} port="before_${1#before-}"
              cpu_of "$before_pid" "$work/$1.c" transport_bench "$t" "${!port}" "$work/before" "$work/$1.t" ;;
    *) cpu_of "$sshd_pid" "$work/ssh-$1.c" ssh_bench "$1" ;;
  esac
}
transfers=(quic ws "${ciphers[@]}")
[ -z "$before" ] || transfers+=(before-quic before-ws)
resumes=(quic ws)
[ -z "$before" ] || resumes+=(before-quic before-ws)
for i in $(seq "$runs"); do
  # A new order each round: whichever slot the machine favours falls to each in turn.
  for t in $(printf '%s\n' "${transfers[@]}" | shuf); do transfer "$t"; done
  # The resumes take turns in a new order too, the other build's among them.
  for r in $(printf '%s\n' "${resumes[@]}" | shuf); do
    case $r in
      quic | ws) resume_bench "$r" "$r" "${!r}" "$work" ;;
      before-*) port="before_${r#before-}"; resume_bench "$r" "${r#before-}" "${!port}" "$work/before" ;;
    esac
  done
done
echo "output throughput, $mib MiB, median of $runs (lowest-highest) in MiB/s, and CPU of the server side"
echo "(ms per MiB) with the command and without it (server):"
default_cipher=$("${ssh_cmd[@]}" -G 127.0.0.1 | awk '$1 == "ciphers" {split($2, c, ","); print c[1]}')
for c in "${ciphers[@]}"; do
  name=$c
  [ "$c" = default ] && name="default ($default_cipher)"
  printf '  %-46s %s  cpu %s\n' "ssh, $name" "$(rates "$work/ssh-$c.t")" "$(spread "$work/ssh-$c.c")  server $(spread "$work/ssh-$c.c.own")"
done
echo "  QUIC                                           $(rates "$work/quic.t")  cpu $(spread "$work/quic.c")  server $(spread "$work/quic.c.own")"
echo "  TLS WebSocket                                  $(rates "$work/ws.t")  cpu $(spread "$work/ws.c")  server $(spread "$work/ws.c.own")"
if [ -n "$before" ]; then
  echo "  QUIC, before                                   $(rates "$work/before-quic.t")  cpu $(spread "$work/before-quic.c")  server $(spread "$work/before-quic.c.own")"
  echo "  TLS WebSocket, before                          $(rates "$work/before-ws.t")  cpu $(spread "$work/before-ws.c")  server $(spread "$work/before-ws.c.own")"
fi
# The resume figures of the files named $1quic.* and $1ws.*, under the heading $2.
resume_report() {
  local q="$work/${1}quic" w="$work/${1}ws"
  echo "resume latency$2, median (lowest-highest) in ms: QUIC $(spread "$q.r"), TLS WebSocket $(spread "$w.r")"
  echo "  the new connection before it (handshakes and Hello): QUIC $(spread "$q.rc"), TLS WebSocket $(spread "$w.rc")"
  echo "  from the drop to the first replayed byte: QUIC $(spread "$q.rt"), TLS WebSocket $(spread "$w.rt")"
  echo "  the same, on the same client's four later drops and resumes of the session: QUIC $(spread "$q.lrt"), TLS WebSocket $(spread "$w.lrt")"
  echo "  clients whose new connections all resumed their TLS session: QUIC $(grep -c True "$q.tls" || true) of $runs, TLS WebSocket $(grep -c True "$w.tls" || true) of $runs"
}
resume_report "" ""
[ -z "$before" ] || resume_report before- " of the server before"
echo "load average: $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after, on $(nproc) CPUs"
uptime
