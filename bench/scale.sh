#!/usr/bin/env bash
# Scale harness: one real nsca-ng (Debian's /usr/sbin/nsca-ng) and the agent
# with N checks of a trivial program, and the floor measured against the same
# server in the same run, between the agent's windows.
#
# Usage: bench/scale.sh BUILD_DIR [N:DELAY:WINDOW:WARMUP[:splay] ...]
#   BUILD_DIR holds ostrell (a Release build). Without rows it runs N = 100,
#   1,000 and 10,000 checks, each with delays spread over a range and with one
#   shared delay, each with splay off and on (twelve rows, about 15 minutes).
#   WINDOW and WARMUP are seconds; DELAY is the checks' delay text, or a range
#   of seconds A-B over which the checks' delays are spread evenly; a fifth
#   field `splay` sets `Splay = true` in the agent's configuration.
#   EXE=/usr/bin/echo picks the trivial program (default /bin/true);
#   ARGS='[{"type": "short", "flag": "p", "value": "/"}]' gives every check
#   that JSON argument list (default: none);
#   MAXCONC sets MaxConcurrent (default: the agent's default);
#   KEEP=1 keeps the work directory (each row's series holds, per second of
#   the window: lines so far, agent and nsca-ng CPU ticks, agent VmRSS kB);
#   FLOORS=/path/to/floors picks the floor programs (default
#   /work/shared/floors, or ../shared/floors beside the checkout); FLOOR=0
#   skips them; FLOOR_EVERY=k measures the floor after every k-th row (2).
#   KEEPALIVE='0 5s' runs every row once per value, one after the other, with
#   `KeepAlive` set to it in the agent's [NSCA] table (0 or off: the key is
#   left out, a session per result); SESSIONS=k adds `Sessions = k` to rows
#   whose KeepAlive is on. The last lines then give, row by row, nsca-ng's
#   CPU per result with the first value over that with each other value.
#   RELAY_MS=10 puts bench/delay_relay.py in front of nsca-ng for the agent
#   (each chunk held 10 ms each way: a 20 ms round trip; this kernel has no
#   netem); the floor still talks to nsca-ng directly.
#   WRAP is a command put before the agent, e.g.
#   WRAP='valgrind --tool=callgrind' for a short profiling run (the figures of
#   such a run measure the wrapper).
#
# Per row: results/s counted at the server's command file over a fixed window
# after the warm-up; agent CPU per result in microseconds (utime + stime of
# /proc/PID/stat over the window divided by the results; children's time is
# theirs); the floor per result (floors/floor.sh: one posix_spawn with a pipe
# and its wait plus one TLS-PSK session with one result, bare C and OpenSSL),
# measured before and after the row (one floor run per FLOOR_EVERY rows, as
# each takes about half a minute on a busy machine), and the row's ratio to their
# mean; floor.sh's own pair paced at 5 ms between results (fpaced_us) and the
# row's ratio to it (r_fpaced); the paired floor (bench/floor_pair.c: the same bare C work, but a
# spawn and then a session per result in one process, as a result is made;
# the medians of its tight loop and of a loop paced at 10 ms between results)
# and the row's ratio to the paced one; the agent's resident memory once every check is loaded and none has
# run yet (idle; only where the first tick is a whole delay away, i.e. splay
# off), its peak (VmHWM) and threads (the most seen while sampling every
# second); nsca-ng's CPU share of one core and its CPU per result in
# microseconds (nsca_us: utime + stime of the server and of any children it
# reaped; Debian's nsca-ng serves every connection in its one process and
# thread); conn/res, TCP connections accepted on this machine over the
# window per result (PassiveOpens of /proc/net/snmp: about 1 for a session
# per result, 2 through the relay, less when sessions are kept open; others'
# connections count too); the machine's busy share of all
# cores; failed runs (error lines in the agent's log up to the window's end).
# The last lines give the medians of the rows' ratios: this machine's figures
# drift between runs, so only ratios measured side by side are compared.
#
# Without splay every check starts at the same moment and restarts its delay
# when its result is in, so results arrive in one burst per delay; the window
# should span a whole number of delays so that it counts every check once per
# delay whatever the phase.
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/scale.sh BUILD_DIR [N:DELAY:WINDOW:WARMUP[:splay] ...]}")
shift
agent=$build/ostrell
here=$(cd "$(dirname "$0")" && pwd)
floors=${FLOORS:-}
if [ -z "$floors" ]; then
  for f in /work/shared/floors "$here/../../shared/floors"; do [ -x "$f/floor.sh" ] && floors=$f && break; done
fi
exe=${EXE:-/bin/true}
read -r -a kas <<<"${KEEPALIVE:-0}"
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(
  100:0.5-1.5:12:3 100:0.5-1.5:12:3:splay 100:1s:12:2 100:1s:12:2:splay
  1000:2.5-7.5:20:8 1000:2.5-7.5:20:4:splay 1000:5s:20:6 1000:5s:20:4:splay
  10000:25-75:40:30 10000:25-75:40:15:splay 10000:50s:50:55 10000:50s:40:15:splay)
[ -x "$agent" ] || {
  echo "no agent at $agent" >&2
  exit 2
}

dir=$(mktemp -d /tmp/ostrell-scale-XXXXXX)
srv="" ag="" rd="" rl=""
stop() { # pid: TERM, then wait for it (it is our child)
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stopAgent() { # the agent runs in a process group of its own, so a WRAP's children end too
  [ -n "$ag" ] || return 0
  # Under a WRAP the agent is a child of the wrapper; it gets the signal first
  # so that the wrapper can finish its own work (heaptrack writes its data).
  for p in $(ps -o pid= -g "$ag" 2>/dev/null); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = ostrell ] && [ "$p" != "$ag" ] && kill -TERM "$p" 2>/dev/null
  done
  kill -TERM "$ag" 2>/dev/null || true
  wait "$ag" 2>/dev/null || true
  kill -TERM -- "-$ag" 2>/dev/null || true
  ag=""
}
cleanup() {
  stopAgent
  stop "$rl"
  stop "$srv"
  stop "$rd"
  if [ -n "${KEEP:-}" ]; then echo "kept $dir" >&2; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
psk=$(openssl rand -hex 24)
mkfifo "$dir/cmd"
printf 'command_file = "%s/cmd"\ntemp_directory = "%s"\nlog_level = 0\nauthorize "b" {\n password = "%s"\n hosts = { ".*" }\n services = { ".*" }\n}\n' \
  "$dir" "$dir" "$psk" >"$dir/srv.cfg"
# The reader holds the FIFO open for writing too, so it never sees an end of
# file between nsca-ng's writes, and reads in large blocks: a line-by-line
# shell reader falls behind and burns the CPU the measurement needs.
(
  exec 3<>"$dir/cmd"
  exec cat <&3 >"$dir/lines"
) &
rd=$!
/usr/sbin/nsca-ng -F -c "$dir/srv.cfg" -b "127.0.0.1:$port" 2>"$dir/srv.err" &
srv=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
# The agent's port: nsca-ng's own, or the delaying relay's in front of it.
aport=$port
if [ -n "${RELAY_MS:-}" ]; then
  aport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  coproc RELAY { exec python3 "$here/delay_relay.py" "$aport" 127.0.0.1 "$port" "$RELAY_MS" 2>>"$dir/relay.err"; }
  rl=$RELAY_PID
  read -r -t 10 _ <&"${RELAY[0]}" || {
    echo "the relay did not start" >&2
    exit 2
  }
fi
for ka in "${kas[@]}"; do
  case $ka in 0 | off) ;; *) grep -q KeepAlive "$agent" ||
    echo "warning: $agent does not seem to know KeepAlive; rows with it measure a session per result" >&2 ;;
  esac
done

tck=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }         # own user + system ticks, all threads
cpuAll() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"; } # the same and its reaped children's
busy() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9; exit}' /proc/stat; }
lines() { wc -l <"$dir/lines"; }
opens() { awk '/^Tcp:/ {if (!h) {for (i = 1; i <= NF; i++) c[$i] = i; h = 1} else print $c["PassiveOpens"]}' /proc/net/snmp; }
field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
cores=$(nproc)

# One floor measurement, in microseconds per result: "floor fpaced pair
# paced" (floor.sh's sum and its paced pair, floor_pair.c's tight and paced
# medians; "-" for one that failed); empty when skipped or failed. floor.sh bounds each program's time; on a machine so busy that the
# spawn measurement hits its bound before its posix_spawn+pipe calls, the
# same programs (just built by floor.sh) run again with fewer calls and a
# longer bound, measuring the same thing.
floor() {
  [ "${FLOOR:-1}" != 0 ] && [ -n "$floors" ] || return 0
  local f p
  f=$(floorSum)
  [ -n "$f" ] || return 0
  p=$(floorPair)
  echo "$f ${p:--  -}"
}

# The same work as the floor, done as one result is done: bench/floor_pair.c
# spawns and then holds a session, per result, in one process. Its medians in
# microseconds, in a tight loop and paced at 10 ms between results as an
# agent's results come; empty when it could not run.
floorPair() {
  local bin=$dir/floor-bin
  [ -x "$bin/floor_pair" ] || cc -O2 -o "$bin/floor_pair" "$here/floor_pair.c" -lssl -lcrypto 2>>"$dir/floor.err" ||
    return 0
  "$bin/floor_pair" -p "$port" -K "$psk" -i b -n 200 -s 10 -e "$exe" >"$dir/pair.out" 2>>"$dir/floor.err" || return 0
  cat "$dir/pair.out" >>"$dir/floor.err"
  awk '$1 == "pair" {p = $3} $1 == "spaced" {s = $3} END {if (p != "" && s != "") print p, s}' "$dir/pair.out"
}

floorSum() {
  local bin=$dir/floor-bin spawn sess
  if FLOOR_BIN=$bin "$floors/floor.sh" "$port" "$psk" b >"$dir/floor.out" 2>>"$dir/floor.err"; then
    awk '{f = q = "-"; for (i = 1; i < NF; i++) {if ($i == "floor_us") f = $(i + 1); if ($i == "paced_us") q = $(i + 1)}
      print f, q}' "$dir/floor.out"
    return 0
  fi
  [ -x "$bin/spawnbench" ] && [ -x "$bin/tlspsk" ] || return 0
  spawn=$("$bin/spawnbench" -n 100 -r 1 -t 120 | awk '$1 == "posix_spawn+pipe" {print $3}')
  sess=$("$bin/tlspsk" -p "$port" -i b -K "$psk" -n 200 -r 1 -v 12 -t 60 |
    sed -n 's/.*session median: cpu_us \([0-9.]*\).*/\1/p')
  [ -n "$spawn" ] && [ -n "$sess" ] || return 0
  echo "floor (fewer spawn calls) spawn_us $spawn session_us $sess" >>"$dir/floor.err"
  awk -v s="$spawn" -v t="$sess" 'BEGIN { printf "%.0f -\n", s + t }'
}

# Prints one row from its figures and the floors before and after it (each
# "floor fpaced pair paced", as floor() prints them).
emit() { # row-figures floors-before floors-after
  local out r rowi n delay sp ka res w ac sc bc idle hwm thr errs opn fa za qa pa fb zb qb pb
  IFS='|' read -r rowi n delay sp ka res w ac sc bc idle hwm thr errs opn <<<"$1"
  read -r fa za qa pa <<<"$2"
  read -r fb zb qb pb <<<"$3"
  out=$(awk -v n="$n" -v d="$delay" -v sp="$sp" -v ka="$ka" -v r="$res" -v w="$w" -v ac="$ac" -v sc="$sc" -v bc="$bc" \
    -v tck="$tck" -v cores="$cores" -v fa="$fa" -v fb="$fb" -v za="$za" -v zb="$zb" -v qa="$qa" -v qb="$qb" -v pa="$pa" -v pb="$pb" \
    -v idle="$idle" -v h="$hwm" -v th="$thr" -v e="$errs" -v opn="$opn" '
  function mean(a, b,   k) { k = (a != "" && a != "-") + (b != "" && b != "-"); return k ? ((a != "-") * a + (b != "-") * b) / k : 0 }
  function fmt(v) { return v > 0 ? sprintf("%.0f", v) : "-" }
  function rat(a, b) { return a > 0 && b > 0 ? sprintf("%.2f", a / b) : "-" }
  BEGIN {
    us = r ? ac / tck * 1e6 / r : 0
    nus = r ? sc / tck * 1e6 / r : 0
    f = mean(fa, fb); z = mean(za, zb); q = mean(qa, qb); p = mean(pa, pb)
    printf "%-6d %-8s %-5s %-5s %-9.1f %-9.0f %-8s %-8s %-9s %-6s %-9s %-8s %-8s %-8s %-7s %-9s %-9s %-7d %-6s %-6s %d\n",
      n, d, (sp == "" ? "off" : "on"), ka, r / w, us, fmt(nus), (r ? sprintf("%.2f", opn / r) : "-"), fmt(f), rat(us, f), fmt(z), rat(us, z), fmt(q), fmt(p), rat(us, p),
      (idle == "" ? "-" : sprintf("%.1fMiB", idle / 1024)), sprintf("%.1fMiB", h / 1024), th,
      sprintf("%.0f%%", sc / tck / w * 100), sprintf("%.0f%%", bc / tck / w / cores * 100), e }')
  echo "$out"
  r=$(awk '{print $10}' <<<"$out")
  [ "$r" = - ] || ratios+=("$r")
  r=$(awk '{print $12}' <<<"$out")
  [ "$r" = - ] || fratios+=("$r")
  r=$(awk '{print $15}' <<<"$out")
  [ "$r" = - ] || pratios+=("$r")
  nscaUs["$rowi:$ka"]=$(awk '{print $7}' <<<"$out")
}

# The median, least and most of a list of ratios, on one line after `what`.
medianOf() { # what ratio...
  local what=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v what="$what" '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %s %.2f over %d rows (min %.2f, max %.2f)\n", what, m, NR, v[1], v[NR] }'
}

printf '%-6s %-8s %-5s %-5s %-9s %-9s %-8s %-8s %-9s %-6s %-9s %-8s %-8s %-8s %-7s %-9s %-9s %-7s %-6s %-6s %s\n' N delay splay keep \
  results/s agent_us nsca_us conn/res floor_us ratio fpaced_us r_fpaced pair_us paced_us r_paced idle_RSS peak_RSS threads nsca% box% failed
f0=$(floor)
declare -A nscaUs=()
ratios=() fratios=() pratios=() pending=() row_no=0 rows_all=$((${#rows[@]} * ${#kas[@]}))
for rowi in "${!rows[@]}"; do for ka in "${kas[@]}"; do
  IFS=: read -r n delay window warmup splay <<<"${rows[$rowi]}"
  [ "$ka" != off ] || ka=0
  run=$dir/row-n$n-${delay//[^0-9a-z.]/_}-${splay:-nosplay}-ka$ka
  mkdir -p "$run/checks" "$run/log/Ostrell" "$run/home"
  {
    printf 'NscaNgID = "bench"\nConfDir = "%s/checks"\n' "$run"
    [ "${splay:-}" = splay ] && printf 'Splay = true\n'
    [ -n "${MAXCONC:-}" ] && printf 'MaxConcurrent = %s\n' "$MAXCONC"
    printf '[NSCA]\nServer = "127.0.0.1"\nPort = %s\nAuthID = "b"\nPSK = "%s"\n' "$aport" "$psk"
    if [ "$ka" != 0 ]; then
      printf 'KeepAlive = "%s"\n' "$ka"
      [ -n "${SESSIONS:-}" ] && printf 'Sessions = %s\n' "$SESSIONS"
    fi
  } >"$run/ostrell.conf"
  # A delay range A-B (seconds) spreads the checks' delays evenly over it, so
  # their ticks drift apart instead of all falling due at once.
  python3 - "$n" "$delay" "$exe" "$run/checks" "${ARGS:-}" <<'PY'
import re, sys
n, d, exe, out, args = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
extra = ', "args": %s' % args if args else ""
m = re.fullmatch(r"([0-9.]+)s?-([0-9.]+)s?", d)
for i in range(1, n + 1):
    if m:
        lo, hi = float(m[1]), float(m[2])
        dt = "%dms" % ((lo + ((hi - lo) * (i - 1) / (n - 1) if n > 1 else 0)) * 1000)
    else:
        dt = d
    with open(f"{out}/c{i}.json", "w") as f:
        f.write('{"name": "c%d", "type": "service", "exe": "%s", "delay": "%s"%s}\n' % (i, exe, dt, extra))
PY
  # The shortest delay in seconds: without splay nothing runs before it.
  first=$(awk -v d="$delay" 'BEGIN { sub(/s$/, "", d); split(d, r, "-"); print r[1] + 0 }')
  # The agent's log goes to a directory of its own, not the machine's.
  t_start=$(date +%s.%N)
  HOME=$run/home setsid unshare --mount --propagation private \
    sh -c 'mount --bind "$1/log" /var/log; shift; exec "$@"' sh "$run" ${WRAP:-} "$agent" -c="$run/ostrell.conf" \
    </dev/null >"$run/agent.out" 2>&1 &
  ag=$!
  idle=""
  if [ "${splay:-}" != splay ]; then
    # Loaded and waiting: sampled at four fifths of the shortest delay,
    # when discovery is long done and no tick has come yet.
    sleep "$(echo "$first * 0.8" | bc -l)"
    idle=$(field "$ag" VmRSS)
  fi
  sleep "$(echo "$warmup - ($(date +%s.%N) - $t_start)" | bc -l | awk '{print ($1 > 0 ? $1 : 0)}')"
  l0=$(lines) o0=$(opens) a0=$(cpu "$ag") s0=$(cpuAll "$srv") b0=$(busy)
  thr=0 t0=$(date +%s.%N)
  for ((s = 0; s < window; s++)); do
    sleep 1
    t=$(field "$ag" Threads)
    [ "$t" -gt "$thr" ] && thr=$t
    echo "$((s + 1)) $(lines) $(cpu "$ag") $(cpuAll "$srv") $(field "$ag" VmRSS)" >>"$run/series"
  done
  l1=$(lines) o1=$(opens) a1=$(cpu "$ag") s1=$(cpuAll "$srv") b1=$(busy) t1=$(date +%s.%N)
  hwm=$(field "$ag" VmHWM)
  # Errors up to the end of the window, warm-up included; none from the stop.
  errs=$(cat "$run"/log/Ostrell/*.log "$run/agent.out" 2>/dev/null | grep -c '\[ERROR\]' || true)
  cur="$rowi|$n|$delay|${splay:+on}|$ka|$((l1 - l0))|$(echo "$t1 - $t0" | bc)|$((a1 - a0))|$((s1 - s0))|$((b1 - b0))|$idle|$hwm|$thr|$errs|$((o1 - o0))"
  stopAgent
  row_no=$((row_no + 1))
  # Each floor run takes half a minute on a busy machine: by default one
  # after every second row, each row set against the floors on either side.
  if [ $((row_no % ${FLOOR_EVERY:-2})) = 0 ] || [ "$row_no" = "$rows_all" ]; then
    f1=$(floor)
    for p in "${pending[@]}"; do emit "$p" "$f0" "$f1"; done
    emit "$cur" "$f0" "$f1"
    pending=()
    f0=$f1
  else
    pending+=("$cur")
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$run/checks"
done; done
[ ${#ratios[@]} -eq 0 ] || medianOf ratio "${ratios[@]}"
[ ${#fratios[@]} -eq 0 ] || medianOf "ratio to floor.sh's paced pair" "${fratios[@]}"
[ ${#pratios[@]} -eq 0 ] || medianOf "ratio to the paced pair" "${pratios[@]}"
# nsca-ng's CPU per result with the first KeepAlive over that with each other
# one, row by row: how much of the server's work a kept-open session saves.
for rowi in "${!rows[@]}"; do
  IFS=: read -r n delay _ _ splay <<<"${rows[$rowi]}"
  k0=${kas[0]/off/0}
  for ka in "${kas[@]:1}"; do
    ka=${ka/off/0}
    awk -v a="${nscaUs[$rowi:$k0]:-}" -v b="${nscaUs[$rowi:$ka]:-}" \
      -v what="row $((rowi + 1)) ($n $delay ${splay:-nosplay}): nsca-ng CPU per result, KeepAlive $k0 over $ka:" \
      'BEGIN { if (a > 0 && b > 0) printf "%s %.0f / %.0f = %.2f\n", what, a, b, a / b }'
  done
done
