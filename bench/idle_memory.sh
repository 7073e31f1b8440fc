#!/usr/bin/env bash
# Resident memory of one idle agent: the agent against a real nsca-ng with
# COUNTS checks each (default "0 1 23 230"; 23 is the fleet's set: twenty
# every minute and three every ten seconds, Splay on, KeepAlive 5s, a
# spool), one agent after the other. Each runs WAIT seconds (default 75:
# every check has run at least once) before /proc/PID/status is read: VmRSS,
# and of it RssAnon (the heap and stacks: what the agent itself holds) and
# RssFile (mapped code: the executable and the shared libraries, shared with
# every other process that maps them).
#
# Usage: bench/idle_memory.sh BUILD_DIR   (COUNTS="0 23"; WAIT=75; KEEP=1)
# Prints one line per count and the cost of a check from the largest count.
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/idle_memory.sh BUILD_DIR}")
agent=$build/ostrell
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/nscang.sh
. "$here/nscang.sh"
[ -x "$agent" ] || {
  echo "no agent at $agent" >&2
  exit 2
}
counts=${COUNTS:-0 1 23 230} wait=${WAIT:-75}

dir=$(mktemp -d /tmp/ostrell-idle-XXXXXX)
declare -A srvPid=() rdPid=()
agPid=""
trap nscaCleanup EXIT
trap 'exit 130' INT TERM

port=$(freePort)
psk=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
nscaStart s1 127.0.0.1 "$port" "$psk"

kib() { awk -v k="$1" '$1 == k ":" {print $2}' "/proc/$2/status"; }

printf '%-7s %9s %9s %9s\n' checks VmRSS RssAnon RssFile
declare -A anon=()
for n in $counts; do
  run=$dir/run$n
  mkdir -p "$run/conf.d"
  for i in $(seq 0 $((n - 1))); do
    delay=1m
    [ $((i % 23)) -ge 20 ] && delay=10s
    printf '{"name": "c%04d", "type": "service", "exe": "/bin/true", "delay": "%s"}\n' "$i" "$delay" \
      >"$run/conf.d/c$i.json"
  done
  printf 'ConfDir = "%s/conf.d"\nSplay = true\nControlSocket = ""\n[NSCA]\nServer = "127.0.0.1"\nPort = %s\nAuthID = "b"\nPSK = "%s"\nKeepAlive = "5s"\n[Spool]\nDir = "%s/spool"\n' \
    "$run" "$port" "$psk" "$run" >"$run/ostrell.conf"
  chmod 600 "$run/ostrell.conf"
  agentStart "$run" "$agent"
  sleep "$wait"
  # agPid is unshare's: the agent is the process it execs into (sh, then ostrell).
  pid=$agPid
  [ "$(readlink "/proc/$pid/exe")" = "$agent" ] || {
    echo "the agent with $n checks is not running (see $run/agent.out)" >&2
    exit 1
  }
  printf '%-7s %6s KiB %6s KiB %6s KiB\n' "$n" "$(kib VmRSS "$pid")" "$(kib RssAnon "$pid")" "$(kib RssFile "$pid")"
  anon[$n]=$(kib RssAnon "$pid")
  agentStop
done
# A check's own cost from the two largest counts: the first check also brings
# what every result needs (TLS, the session, the spool).
set -- $counts
if [ $# -ge 2 ]; then
  n=${*: -2:1} m=${*: -1}
  awk -v a="${anon[$n]}" -v b="${anon[$m]}" -v n="$n" -v m="$m" \
    'BEGIN { printf "each check adds %.1f KiB of the agent'"'"'s own memory (RssAnon, %d to %d checks)\n", (b - a) / (m - n), n, m }'
fi
echo "lines at the server: $(nscaLines s1)"
