#!/usr/bin/env bash
# Scale harness: the real nsca-ng and the agent with N checks of /bin/true.
# Usage: bench/scale.sh PATH/TO/ostrell N DELAY WINDOW_SECONDS [WARMUP_SECONDS]
# Prints: N, results/s, agent CPU ms per result, peak RSS (VmHWM), threads.
# N=1 with a short delay gives the floor: one spawn-and-wait plus one session.
set -euo pipefail
agent=$(readlink -f "${1:?agent}"); n=${2:?N}; delay=${3:?delay}; window=${4:-20}; warmup=${5:-3}
dir=$(mktemp -d /tmp/ostrell-scale-XXXXXX)
srv="" ag="" rd=""
cleanup() {
  [ -n "$ag" ] && kill -TERM "$ag" 2>/dev/null && wait "$ag" 2>/dev/null || true
  [ -n "$srv" ] && kill -TERM "$srv" 2>/dev/null && wait "$srv" 2>/dev/null || true
  [ -n "$rd" ] && kill -TERM "$rd" 2>/dev/null && wait "$rd" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT INT TERM
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
psk=$(openssl rand -hex 24)
mkfifo "$dir/cmd"
printf 'command_file = "%s/cmd"\ntemp_directory = "%s"\nlog_level = 0\nauthorize "b" {\n password = "%s"\n hosts = { ".*" }\n services = { ".*" }\n}\n' "$dir" "$dir" "$psk" > "$dir/srv.cfg"
( exec 3<>"$dir/cmd"; while IFS= read -r _ <&3; do echo x; done > "$dir/lines" ) &
rd=$!
/usr/sbin/nsca-ng -F -c "$dir/srv.cfg" -b "127.0.0.1:$port" 2>/dev/null &
srv=$!
sleep 0.5
mkdir "$dir/checks"
printf 'NscaNgID = "bench"\nConfDir = "%s/checks"\n[NSCA]\nServer = "127.0.0.1"\nPort = %s\nAuthID = "b"\nPSK = "%s"\n' "$dir" "$port" "$psk" > "$dir/ostrell.conf"
for i in $(seq "$n"); do
  printf '{"name": "c%s", "type": "service", "exe": "/bin/true", "delay": "%s"}\n' "$i" "$delay" > "$dir/checks/c$i.json"
done
# Keep the agent's log out of the shared log file: run it with a log dir of its own.
unshare --mount --propagation private sh -c 'mkdir -p "$1/log"; mount --bind "$1/log" /var/log; shift; exec "$@"' sh "$dir" "$agent" -c="$dir/ostrell.conf" &
ag=$!
tck=$(getconf CLK_TCK)
cpu() { awk '{print $14+$15}' "/proc/$ag/stat"; }
sleep "$warmup"  # discovery and the first ticks (give at least one delay)
l0=$(wc -l < "$dir/lines"); c0=$(cpu)
sleep "$window"
l1=$(wc -l < "$dir/lines"); c1=$(cpu)
res=$((l1 - l0))
hwm=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$ag/status")
thr=$(awk '/Threads/ {print $2}' "/proc/$ag/status")
awk -v n="$n" -v r="$res" -v w="$window" -v c=$((c1 - c0)) -v t="$tck" -v h="$hwm" -v th="$thr" 'BEGIN {
  printf "N=%d results/s=%.1f cpu_ms/result=%.3f VmHWM=%s threads=%d\n", n, r / w, (r ? c / t * 1000 / r : 0), h, th }'
