#!/usr/bin/env bash
# Failover and the spool against two real nsca-ng servers: one on
# 127.0.0.1:PORT and one on 127.0.0.2:PORT (loopback answers all of 127/8, and
# a list of servers shares one Port), the agent with
# Server = ["127.0.0.1", "127.0.0.2"], a spool, and CHECKS checks every second
# (splay on) whose program writes a token of its run to a log and prints it.
#
# Usage: bench/failover.sh BUILD_DIR
#   CHECKS=50; KEEPALIVE=5s (0: a session per result); SESSIONS=4;
#   ROUNDS=3 failovers; DOWN=10 seconds both servers stay down; KEEP=1 keeps
#   the work directory.
#
# 1. Failover, ROUNDS times: the server that is taking results is killed
#    (SIGKILL, by its PID); the figure is the time from the kill to the
#    first result line arriving in the other server's command file (polled
#    every 10 ms). The killed server comes back 3 s later.
# 2. Both servers are killed and come back after DOWN seconds: the time from
#    their return to the first result and until every run made before their
#    return has arrived (the spool's replay; its retry waits double from 1 s).
# 3. The agent is stopped; every run's token is looked up in both command
#    files: lost (made more than 3 s before the stop and never arrived) and
#    repeated (arrived more than once) must both be 0.
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/failover.sh BUILD_DIR}")
agent=$build/ostrell
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/nscang.sh
. "$here/nscang.sh"
[ -x "$agent" ] || {
  echo "no agent at $agent" >&2
  exit 2
}
checks=${CHECKS:-50} ka=${KEEPALIVE:-5s} rounds=${ROUNDS:-3} down=${DOWN:-10}

dir=$(mktemp -d /tmp/ostrell-failover-XXXXXX)
declare -A srvPid=() rdPid=() addr=([s1]=127.0.0.1 [s2]=127.0.0.2)
agPid=""
trap nscaCleanup EXIT
trap 'exit 130' INT TERM

port=$(freePort)
psk=$(openssl rand -hex 24)
nscaStart s1 127.0.0.1 "$port" "$psk"
nscaStart s2 127.0.0.2 "$port" "$psk"

# The check program: a token unique to its run, logged and printed.
cat >"$dir/chk.sh" <<EOF
#!/bin/sh
t=\$(date +%s%N)-\$\$
echo "\$t" >>"$dir/runs.log"
echo "run \$t"
EOF
chmod 755 "$dir/chk.sh"
mkdir -p "$dir/checks" "$dir/run"
for ((i = 1; i <= checks; i++)); do
  printf '{"name": "c%d", "type": "service", "exe": "%s", "delay": "1s"}\n' "$i" "$dir/chk.sh" >"$dir/checks/c$i.json"
done
{
  printf 'NscaNgID = "bench"\nConfDir = "%s/checks"\nSplay = true\n' "$dir"
  printf '[NSCA]\nServer = ["127.0.0.1", "127.0.0.2"]\nPort = %s\nAuthID = "b"\nPSK = "%s"\n' "$port" "$psk"
  if [ "$ka" != 0 ]; then
    printf 'KeepAlive = "%s"\n' "$ka"
    [ -n "${SESSIONS:-}" ] && printf 'Sessions = %s\n' "$SESSIONS"
  fi
  printf '[Spool]\nDir = "%s/spool"\n' "$dir"
} >"$dir/run/ostrell.conf"

now() { date +%s.%N; }
# Waits until NAME's command file has more than COUNT lines; prints the time
# it saw them, or nothing after BOUND seconds.
waitGrow() { # name count bound
  local end
  end=$(awk -v t="$(now)" -v b="$3" 'BEGIN { printf "%.3f", t + b }')
  while awk -v t="$(now)" -v e="$end" 'BEGIN { exit !(t < e) }'; do
    if [ "$(nscaLines "$1")" -gt "$2" ]; then
      now
      return 0
    fi
    sleep 0.01
  done
}
# Tokens made before time T (seconds) that reached neither server, and the
# tokens that arrived more than once: "missing repeated made delivered".
tally() { # T
  python3 - "$dir" "$1" <<'PY'
import collections, re, sys
d, t = sys.argv[1], float(sys.argv[2])
made = []
try:
    for l in open(f"{d}/runs.log"):
        p = l.strip()
        if p:
            made.append(p)
except FileNotFoundError:
    pass
got = collections.Counter()
for s in ("s1", "s2"):
    try:
        for l in open(f"{d}/{s}.lines", errors="replace"):
            m = re.search(r"run (\d+-\d+)", l)
            if m:
                got[m[1]] += 1
    except FileNotFoundError:
        pass
old = [m for m in made if int(m.split("-")[0]) / 1e9 < t]
missing = sum(1 for m in old if m not in got)
print(missing, sum(c - 1 for c in got.values()), len(made), len(got))
PY
}

agentStart "$dir/run" "$agent"
[ -n "$(waitGrow s1 0 20)" ] || {
  echo "no result reached 127.0.0.1 within 20 s" >&2
  exit 1
}
sleep 3
echo "KeepAlive $ka${SESSIONS:+, Sessions $SESSIONS}; $checks checks every second, splay on; spool on"
# The server taking results: the one whose command file grows.
active() {
  local a b
  a=$(nscaLines s1) b=$(nscaLines s2)
  sleep 1
  if [ "$(nscaLines s1)" -gt "$a" ] && [ "$(nscaLines s2)" -eq "$b" ]; then echo s1; elif [ "$(nscaLines s2)" -gt "$b" ] && [ "$(nscaLines s1)" -eq "$a" ]; then echo s2; else echo both; fi
}
for ((r = 1; r <= rounds; r++)); do
  from=$(active)
  if [ "$from" = both ]; then
    echo "round $r: results go to both servers; killing 127.0.0.1"
    from=s1
  fi
  to=s1
  [ "$from" = s2 ] || to=s2
  c=$(nscaLines "$to")
  t_kill=$(now)
  nscaKill "$from" KILL
  t_got=$(waitGrow "$to" "$c" 60)
  if [ -n "$t_got" ]; then
    awk -v a="$t_kill" -v b="$t_got" -v f="${addr[$from]}" -v t="${addr[$to]}" \
      'BEGIN { printf "failover %s -> %s: %.3f s from the kill to the first result\n", f, t, b - a }'
  else
    echo "failover ${addr[$from]} -> ${addr[$to]}: no result within 60 s"
  fi
  sleep 3
  nscaStart "$from" "${addr[$from]}" "$port" "$psk"
  sleep 2
done

# Both down, then back.
c1=$(nscaLines s1) c2=$(nscaLines s2)
nscaKill s1 KILL
nscaKill s2 KILL
sleep "$down"
nscaStart s1 127.0.0.1 "$port" "$psk"
nscaStart s2 127.0.0.2 "$port" "$psk"
t_back=$(now)
t_first=""
t_drained=""
for _ in $(seq 600); do
  read -r missing _ <<<"$(tally "$t_back")"
  # After the tally, so that a replay it saw finished has its first line.
  if [ -z "$t_first" ] && { [ "$(nscaLines s1)" -gt "$c1" ] || [ "$(nscaLines s2)" -gt "$c2" ]; }; then t_first=$(now); fi
  if [ "$missing" = 0 ]; then
    t_drained=$(now)
    break
  fi
  sleep 0.2
done
awk -v b="$t_back" -v f="$t_first" -v d="$t_drained" -v down="$down" 'BEGIN {
  printf "both down %s s: first result %s s after their return, every earlier run in %s s\n", down,
    (f != "" ? sprintf("%.2f", f - b) : "never"), (d != "" ? sprintf("%.2f", d - b) : "never (bound)") }'
sleep 3
t_stop=$(now)
agentStop
read -r missing repeated made delivered <<<"$(tally "$(awk -v t="$t_stop" 'BEGIN { printf "%.3f", t - 3 }')")"
echo "runs made $made, delivered $delivered (127.0.0.1: $(nscaLines s1) lines, 127.0.0.2: $(nscaLines s2)); lost $missing, repeated $repeated"
errs=$(grep -c '\[ERROR\]' "$dir"/run/log/Ostrell/*.log 2>/dev/null || true)
echo "agent log: ${errs:-0} error lines"
