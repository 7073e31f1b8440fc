#!/usr/bin/env bash
# Results per second when N checks fall due at once: N checks of a trivial
# program with one shared delay and splay off, so every check first runs one
# delay after the start; the rate is N over the time from the first of the
# burst's results to the last reaching nsca-ng's command file (sampled every
# 50 ms; a check's first result counts, so a check whose second run comes
# before the burst is through does not end it early). One row per round trip and KeepAlive setting, the settings of one
# round trip run side by side, REPEAT times in turn.
#
# Usage: bench/burst.sh BUILD_DIR
#   N=10000 checks; DELAY=30s, their shared delay (longer than the burst);
#   KEEPALIVE='0 5s' the settings compared (0: a session per result);
#   SESSIONS=4 for rows with KeepAlive; RTT_MS='0 20' the round trips: 0 is
#   plain loopback, above it bench/delay_relay.py stands in front of nsca-ng
#   and holds every chunk half of it in each direction (this kernel has no
#   netem); REPEAT=1; EXE=/bin/true; MAXCONC sets MaxConcurrent; KEEP=1 keeps
#   the work directory.
# The bound is the delay and four minutes past it.
# Columns: rtt, keepalive, results/s, drain_s (first to last result), wait_s
# (the due moment to the first result), agent_us and nsca_us (CPU per result
# of the agent and of nsca-ng from 2 s before the due moment to the end of the
# burst, over every result in that time), relay% (the relay's CPU share
# of one core over the burst), conn/res (TCP connections accepted on this
# machine per result, as in scale.sh: 2 per session through the relay), lost (of N, at the end of the bound).
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/burst.sh BUILD_DIR}")
agent=$build/ostrell
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/nscang.sh
. "$here/nscang.sh"
[ -x "$agent" ] || {
  echo "no agent at $agent" >&2
  exit 2
}
n=${N:-10000} delay=${DELAY:-30s} exe=${EXE:-/bin/true}
read -r -a kas <<<"${KEEPALIVE:-0 5s}"
read -r -a rtts <<<"${RTT_MS:-0 20}"
delay_s=$(awk -v d="$delay" 'BEGIN { sub(/s$/, "", d); print d + 0 }')

dir=$(mktemp -d /tmp/ostrell-burst-XXXXXX)
declare -A srvPid=() rdPid=()
agPid="" rl=""
cleanup() {
  if [ -n "$rl" ]; then
    kill -TERM "$rl" 2>/dev/null || true
    wait "$rl" 2>/dev/null || true
  fi
  nscaCleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(freePort)
psk=$(openssl rand -hex 24)
nscaStart srv 127.0.0.1 "$port" "$psk"
tck=$(getconf CLK_TCK)
opens() { awk '/^Tcp:/ {if (!h) {for (i = 1; i <= NF; i++) c[$i] = i; h = 1} else print $c["PassiveOpens"]}' /proc/net/snmp; }
# Checks with a result among the command file's lines after the first L0.
firsts() { awk -F';' -v l0="$1" 'NR > l0 && !s[$3]++ {c++} END {print c + 0}' "$dir/srv.lines"; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpuAll() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; }

mkdir -p "$dir/checks"
python3 - "$n" "$delay" "$exe" "$dir/checks" <<'PY'
import sys
n, d, exe, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
for i in range(1, n + 1):
    with open(f"{out}/c{i}.json", "w") as f:
        f.write('{"name": "c%d", "type": "service", "exe": "%s", "delay": "%s"}\n' % (i, exe, d))
PY

printf '%-5s %-5s %-9s %-8s %-7s %-9s %-8s %-7s %-8s %s\n' rtt keep results/s drain_s wait_s agent_us nsca_us relay% conn/res lost
for ((rep = 0; rep < ${REPEAT:-1}; rep++)); do
  for rtt in "${rtts[@]}"; do
    aport=$port rl=""
    if [ "$rtt" != 0 ]; then
      aport=$(freePort)
      coproc RELAY { exec python3 "$here/delay_relay.py" "$aport" 127.0.0.1 "$port" "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')" 2>>"$dir/relay.err"; }
      rl=$RELAY_PID
      read -r -t 10 _ <&"${RELAY[0]}" || {
        echo "the relay did not start" >&2
        exit 2
      }
    fi
    for ka in "${kas[@]}"; do
      run=$dir/run-$rep-$rtt-$ka
      mkdir -p "$run"
      {
        printf 'NscaNgID = "bench"\nConfDir = "%s/checks"\n' "$dir"
        [ -n "${MAXCONC:-}" ] && printf 'MaxConcurrent = %s\n' "$MAXCONC"
        printf '[NSCA]\nServer = "127.0.0.1"\nPort = %s\nAuthID = "b"\nPSK = "%s"\n' "$aport" "$psk"
        if [ "$ka" != 0 ] && [ "$ka" != off ]; then
          printf 'KeepAlive = "%s"\n' "$ka"
          [ -n "${SESSIONS:-}" ] && printf 'Sessions = %s\n' "$SESSIONS"
        fi
      } >"$run/ostrell.conf"
      l0=$(nscaLines srv)
      t_start=$(date +%s.%N)
      agentStart "$run" "$agent"
      # Sample from a little before the due moment until all N are in, or
      # a bound of a delay and two minutes past it.
      sleep "$(awk -v d="$delay_s" 'BEGIN { print (d > 2 ? d - 2 : 0) }')"
      o0=$(opens) a0=$(cpu "$agPid") s0=$(cpuAll "${srvPid[srv]}") r0=0
      [ -z "$rl" ] || r0=$(cpu "$rl")
      t_due=$(awk -v t="$t_start" -v d="$delay_s" 'BEGIN { printf "%.3f", t + d }')
      t_first="" t_last="" got=0
      deadline=$(awk -v t="$t_start" -v d="$delay_s" 'BEGIN { printf "%.0f", t + d + 240 }')
      while [ "$(date +%s)" -lt "$deadline" ]; do
        got=$(firsts "$l0")
        now=$(date +%s.%N)
        [ -z "$t_first" ] && [ "$got" -gt 0 ] && t_first=$now
        if [ "$got" -ge "$n" ]; then
          t_last=$now
          break
        fi
        sleep 0.05
      done
      all=$(($(nscaLines srv) - l0)) o1=$(opens) a1=$(cpu "$agPid") s1=$(cpuAll "${srvPid[srv]}") r1=0
      [ -z "$rl" ] || r1=$(cpu "$rl")
      agentStop
      awk -v rtt="$rtt" -v ka="$ka" -v n="$n" -v got="$got" -v tf="$t_first" -v tl="$t_last" -v td="$t_due" \
        -v a="$((a1 - a0))" -v s="$((s1 - s0))" -v r="$((r1 - r0))" -v tck="$tck" -v rl="$rl" -v opn="$((o1 - o0))" -v all="$all" 'BEGIN {
        drain = (tf != "" && tl != "") ? tl - tf : 0
        printf "%-5s %-5s %-9s %-8s %-7s %-9.0f %-8.0f %-7s %-8s %d\n", rtt, ka,
          (drain > 0 ? sprintf("%.0f", n / drain) : "-"), (drain > 0 ? sprintf("%.2f", drain) : "-"),
          (tf != "" ? sprintf("%.2f", tf - td) : "-"),
          (all ? a / tck * 1e6 / all : 0), (all ? s / tck * 1e6 / all : 0),
          ((rl != "" && drain > 0) ? sprintf("%.0f%%", r / tck / drain * 100) : "-"), (all ? sprintf("%.2f", opn / all) : "-"), n - got }'
    done
    if [ -n "$rl" ]; then
      kill -TERM "$rl" 2>/dev/null || true
      wait "$rl" 2>/dev/null || true
      rl=""
    fi
  done
done
