#!/usr/bin/env bash
# Results per second and CPU per result when N checks fall due at once, sent
# straight to Icinga 2's API ([Icinga2], kept-open connections), as
# burst.sh measures them through nsca-ng, and (ROADS='api nscang') through
# nsca-ng writing into the core's own command pipe (its
# ExternalCommandListener in the run's directory; [NSCA] with KeepAlive 5s
# and 4 Sessions, as burst.sh's KeepAlive rows): N checks of a trivial program
# with one shared delay and splay off; the rate is N over the time from the
# burst's first result to its last reaching the core, counted on the core's
# own event stream (POST /v1/events, type CheckResult, read by curl) with
# the core's own time stamps.
# Debian's icinga2 runs in the foreground on the run's directory (its
# configuration, data, logs: nothing under /etc/icinga2 or /var/lib/icinga2),
# its API on 127.0.0.1, with a CA, a certificate and an API user made here
# by bench/icinga2_core.py (which the soak's --icinga2 shares).
# Every process is started here as a child of the script and ended by its
# PID.
#
# Usage: bench/api_burst.sh BUILD_DIR
#   N=1000 checks; DELAY=30s, their shared delay (longer than the burst);
#   ROADS=api, the roads measured in turn each repetition: api, nscang;
#   REPEAT=1; EXE=/bin/true; KEEP=1 keeps the work directory.
# Columns: road, results/s, drain_s (first to last result), wait_s (the due
# moment to the first result), agent_us, icinga_us and nsca_us (CPU per
# result of the agent, of the core, umbrella and worker, and of nsca-ng,
# from 2 s before the due moment to the end of the burst, over the results
# in that time), conn/res (TCP connections accepted on this machine per
# result), lost (of N).
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/api_burst.sh BUILD_DIR}")
agent=$build/ostrell
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/nscang.sh
. "$here/nscang.sh"
[ -x "$agent" ] || {
  echo "no agent at $agent" >&2
  exit 2
}
n=${N:-1000} delay=${DELAY:-30s} exe=${EXE:-/bin/true}
read -r -a roads <<<"${ROADS:-api}"
delay_s=$(awk -v d="$delay" 'BEGIN { sub(/s$/, "", d); print d + 0 }')

dir=$(mktemp -d /tmp/ostrell-apiburst-XXXXXX)
# shellcheck disable=SC2034 # nscang.sh's; no reader here
declare -A srvPid=() rdPid=()
agPid="" icPid="" evPid=""
icWorkers() { cat "/proc/$icPid/task/$icPid/children" 2>/dev/null || true; }
cleanup() {
  agentStop
  local s
  for s in "${!srvPid[@]}"; do nscaKill "$s" TERM; done
  if [ -n "$evPid" ]; then
    kill -TERM "$evPid" 2>/dev/null || true
    wait "$evPid" 2>/dev/null || true
  fi
  if [ -n "$icPid" ]; then
    local w
    w=$(icWorkers)
    kill -TERM "$icPid" 2>/dev/null || true
    for _ in $(seq 150); do
      kill -0 "$icPid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$icPid" 2>/dev/null || true
    wait "$icPid" 2>/dev/null || true
    # shellcheck disable=SC2086
    [ -z "$w" ] || kill -KILL $w 2>/dev/null || true
  fi
  if [ -n "${KEEP:-}" ]; then echo "kept $dir" >&2; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

node=bench-master
port=$(freePort)
password=$(openssl rand -hex 16)
admin=$(openssl rand -hex 16)
mkdir -p "$dir/checks"
printf '%s\n' "$password" >"$dir/password"
chmod 0600 "$dir/password"
{
  printf 'object CheckCommand "passive" { command = [ "/bin/true" ] }\n'
  printf 'object Host "bench" { check_command = "passive"; enable_active_checks = false }\n'
  # The command pipe nsca-ng writes into on the nscang road.
  printf 'object ExternalCommandListener "command" { command_path = "%s/run/icinga2.cmd" }\n' "$dir"
  printf 'apply Service for (i in range(1, %s)) {\n  name = "c" + i\n  check_command = "passive"\n' "$((n + 1))"
  printf '  enable_active_checks = false\n  assign where host.name == "bench"\n}\n'
} | python3 "$here/icinga2_core.py" setup "$dir" "$node" "$port" \
  bench "$password" '[ "actions/process-check-result" ]' admin "$admin" '[ "*" ]'

python3 - "$n" "$delay" "$exe" "$dir/checks" <<'PY'
import sys
n, d, exe, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
for i in range(1, n + 1):
    with open(f"{out}/c{i}.json", "w") as f:
        f.write('{"name": "c%d", "type": "service", "exe": "%s", "delay": "%s"}\n' % (i, exe, d))
PY

mapfile -t icArgv < <(python3 "$here/icinga2_core.py" argv "$dir")
"${icArgv[@]}" </dev/null >"$dir/core.log" 2>&1 &
icPid=$!
api() { # path [curl args...]
  local p=$1
  shift
  curl -sS --noproxy '*' --cacert "$dir/pki/ca.crt" --resolve "$node:$port:127.0.0.1" -u "admin:$admin" \
    -H 'Accept: application/json' "$@" "https://$node:$port$p"
}
for _ in $(seq 300); do
  api /v1/objects/hosts/bench -o /dev/null --max-time 2 -f 2>/dev/null && break
  kill -0 "$icPid" 2>/dev/null || {
    echo "icinga2 ended; see $dir/core.log" >&2
    cat "$dir/core.log" >&2
    exit 2
  }
  sleep 0.2
done
api /v1/objects/hosts/bench -o /dev/null --max-time 2 -f || {
  echo "icinga2 did not answer" >&2
  exit 2
}

tck=$(getconf CLK_TCK)
opens() { awk '/^Tcp:/ {if (!h) {for (i = 1; i <= NF; i++) c[$i] = i; h = 1} else print $c["PassiveOpens"]}' /proc/net/snmp; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
icCpu() { # umbrella and workers
  local t=0 p
  for p in $icPid $(icWorkers); do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
# Checks with a result among the events after the first L0 lines.
firsts() { { tail -n "+$(($1 + 1))" "$dir/events.json" | grep -o '"service":"c[0-9]*"' || true; } | sort -u | wc -l; }
events() { wc -l <"$dir/events.json"; }

nport=$(freePort) psk=$(openssl rand -hex 24)
case " ${roads[*]} " in *" nscang "*)
  [ -p "$dir/run/icinga2.cmd" ] || {
    echo "icinga2 made no command pipe at $dir/run/icinga2.cmd" >&2
    exit 2
  }
  nscaStart srv 127.0.0.1 "$nport" "$psk" "$dir/run/icinga2.cmd"
  ;;
esac
printf '%-6s %-9s %-8s %-7s %-9s %-9s %-8s %-8s %s\n' road results/s drain_s wait_s agent_us icinga_us nsca_us conn/res lost
: >"$dir/events.json"
api '/v1/events?queue=bench&types=CheckResult' -N -X POST >>"$dir/events.json" 2>>"$dir/events.err" &
evPid=$!
nsCpu() { if [ -n "${srvPid[srv]:-}" ]; then cpu "${srvPid[srv]}"; else echo 0; fi; }
for ((rep = 0; rep < ${REPEAT:-1}; rep++)); do
  for road in "${roads[@]}"; do
    run=$dir/run-$rep-$road
    mkdir -p "$run"
    if [ "$road" = nscang ]; then
      printf 'NscaNgID = "bench"\nConfDir = "%s/checks"\nControlSocket = ""\n[NSCA]\nServer = "127.0.0.1"\nPort = %s\n' \
        "$dir" "$nport" >"$run/ostrell.conf"
      printf 'AuthID = "b"\nPSK = "%s"\nKeepAlive = "5s"\nSessions = 4\n' "$psk" >>"$run/ostrell.conf"
    else
      printf 'NscaNgID = "bench"\nConfDir = "%s/checks"\nControlSocket = ""\n[Icinga2]\nEndpoints = ["https://127.0.0.1:%s"]\n' "$dir" "$port" \
        >"$run/ostrell.conf"
      printf 'CA = "%s/pki/ca.crt"\nServerName = "%s"\nUser = "bench"\nPasswordFile = "%s/password"\n' "$dir" "$node" \
        "$dir" >>"$run/ostrell.conf"
    fi
    l0=$(events)
    t_start=$(date +%s.%N)
    no_proxy=127.0.0.1 agentStart "$run" "$agent"
    sleep "$(awk -v d="$delay_s" 'BEGIN { print (d > 2 ? d - 2 : 0) }')"
    o0=$(opens) a0=$(cpu "$agPid") s0=$(icCpu) ns0=$(nsCpu)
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
    all=$(($(events) - l0)) o1=$(opens) a1=$(cpu "$agPid") s1=$(icCpu) ns1=$(nsCpu)
    agentStop
    # The burst's span by the core's own clock: the time stamps of the first
    # and the last check's first result (the file is read late, in chunks).
    if [ -n "$t_last" ]; then
      read -r t_first t_last < <(tail -n "+$((l0 + 1))" "$dir/events.json" | python3 -c '
import json, sys
seen = {}
for line in sys.stdin:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    seen.setdefault(e.get("service"), e["timestamp"])
print(min(seen.values()), max(seen.values()))')
    fi
    awk -v n="$n" -v got="$got" -v tf="$t_first" -v tl="$t_last" -v td="$t_due" -v a="$((a1 - a0))" \
      -v s="$((s1 - s0))" -v ns="$((ns1 - ns0))" -v road="$road" -v tck="$tck" -v opn="$((o1 - o0))" -v all="$all" 'BEGIN {
      drain = (tf != "" && tl != "") ? tl - tf : 0
      printf "%-6s %-9s %-8s %-7s %-9.0f %-9.0f %-8s %-8s %d\n", road,
        (drain > 0 ? sprintf("%.0f", n / drain) : "-"), (drain > 0 ? sprintf("%.2f", drain) : "-"),
        (tf != "" ? sprintf("%.2f", tf - td) : "-"),
        (all ? a / tck * 1e6 / all : 0), (all ? s / tck * 1e6 / all : 0),
        (road == "nscang" && all ? sprintf("%.0f", ns / tck * 1e6 / all) : "-"),
        (all ? sprintf("%.2f", opn / all) : "-"), n - got }'
  done
done
