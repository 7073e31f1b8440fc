#!/usr/bin/env bash
# Scale harness: one real nsca-ng (Debian's /usr/sbin/nsca-ng) and the agent
# with N checks of a trivial program, and the floor measured against the same
# server in the same run.
#
# Usage: bench/scale.sh BUILD_DIR [N:DELAY:WINDOW:WARMUP ...]
#   BUILD_DIR holds ostrell and bench/floor_bench (a Release build with
#   -DOSTRELL_BENCH=ON). Without rows it runs 100:1s, 1000:5s, 10000:50s and 10000
#   checks with delays spread over 25-75s.
#   WINDOW and WARMUP are seconds; DELAY is the checks' delay text, or a range
#   of seconds A-B over which the checks' delays are spread evenly.
#   EXE=/usr/bin/echo picks the trivial program (default /bin/true);
#   KEEP=1 keeps the work directory (each row's n<N>/series holds, per second
#   of the window: lines so far, agent and nsca-ng CPU ticks, agent VmRSS kB); FLOOR=0 skips the floor; FLOOR_TIME is
#   each floor benchmark's minimum seconds (5). WRAP is a command put before
#   the agent, e.g. WRAP='valgrind --tool=callgrind' for a short profiling run
#   (the figures of such a run measure the wrapper).
#
# Per row: results/s counted at the server's command file over a fixed window
# after the warm-up; agent CPU per result (utime + stime of /proc/PID/stat over
# the window divided by the results; children's time is theirs); the floor per
# result from floor_bench (one spawn-and-wait plus one session, the same
# utime + stime of its own process); the agent's peak RSS (VmHWM) and threads
# (the most seen while sampling every second); nsca-ng's CPU share of one core
# over the window; the machine's busy share of all cores; errors in the
# agent's log.
#
# The window should span a whole number of delays: every check starts at the
# same moment and restarts its delay when its result is in, so results arrive
# in one burst per delay, and a window of whole delays counts every check once
# per delay whatever the phase.
set -euo pipefail
build=$(readlink -f "${1:?usage: bench/scale.sh BUILD_DIR [N:DELAY:WINDOW:WARMUP ...]}")
shift
agent=$build/ostrell
floor=$build/bench/floor_bench
exe=${EXE:-/bin/true}
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(100:1s:30:5 1000:5s:30:12 10000:50s:100:60 10000:25-75:50:90)
[ -x "$agent" ] || {
  echo "no agent at $agent" >&2
  exit 2
}

dir=$(mktemp -d /tmp/ostrell-scale-XXXXXX)
srv="" ag="" rd=""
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

tck=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }         # own user + system ticks, all threads
busy() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9; exit}' /proc/stat; }
lines() { wc -l <"$dir/lines"; }
field() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
cores=$(nproc)

floorMs=""
if [ "${FLOOR:-1}" != 0 ] && [ -x "$floor" ]; then
  OSTRELL_NSCA_PORT=$port OSTRELL_NSCA_PSK=$psk OSTRELL_FLOOR_EXE=$exe "$floor" --benchmark_min_time=${FLOOR_TIME:-5} \
    --benchmark_format=json --benchmark_out="$dir/floor.json" --benchmark_out_format=json >/dev/null 2>"$dir/floor.err" ||
    cat "$dir/floor.err" >&2
  python3 - "$dir/floor.json" <<'EOF' >&2
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    print(f"floor {b['name'].split('/')[0]:<20} cpu_ms={b.get('cpu_ms', 0):.3f} wall_ms={b['real_time']:.3f} "
          f"iterations={b['iterations']} failures={int(b.get('failures', 0))}")
EOF
  floorMs=$(python3 -c 'import json, sys
print(next(b["cpu_ms"] for b in json.load(open(sys.argv[1]))["benchmarks"] if b["name"].startswith("BM_SpawnAndSession")))' "$dir/floor.json")
fi

printf '%-6s %-6s %-10s %-10s %-10s %-7s %-10s %-8s %-11s %-9s %s\n' N delay results/s agent_ms floor_ms ratio VmHWM threads nsca-ng_cpu box_busy errors
row_no=0
for row in "${rows[@]}"; do
  IFS=: read -r n delay window warmup <<<"$row"
  row_no=$((row_no + 1))
  run=$dir/row$row_no-n$n
  mkdir -p "$run/checks" "$run/log/Ostrell" "$run/home"
  printf 'NscaNgID = "bench"\nConfDir = "%s/checks"\n[NSCA]\nServer = "127.0.0.1"\nPort = %s\nAuthID = "b"\nPSK = "%s"\n' \
    "$run" "$port" "$psk" >"$run/ostrell.conf"
  # A delay range A-B (seconds) spreads the checks' delays evenly over it, so
  # their ticks drift apart instead of all falling due at once.
  awk -v n="$n" -v d="$delay" -v exe="$exe" -v out="$run/checks" 'BEGIN {
    split(d, r, "-")
    for (i = 1; i <= n; i++) {
      if (d ~ /^[0-9.]+s?-[0-9.]+s?$/) {
        lo = r[1] + 0; hi = r[2] + 0
        dt = sprintf("%dms", (lo + (n > 1 ? (hi - lo) * (i - 1) / (n - 1) : 0)) * 1000)
      } else dt = d
      f = out "/c" i ".json"
      printf "{\"name\": \"c%d\", \"type\": \"service\", \"exe\": \"%s\", \"delay\": \"%s\"}\n", i, exe, dt > f
      close(f)
    }
  }'
  # The agent's log goes to a directory of its own, not the machine's.
  HOME=$run/home setsid unshare --mount --propagation private \
    sh -c 'mount --bind "$1/log" /var/log; shift; exec "$@"' sh "$run" ${WRAP:-} "$agent" -c="$run/ostrell.conf" \
    </dev/null >"$run/agent.out" 2>&1 &
  ag=$!
  sleep "$warmup"
  l0=$(lines) a0=$(cpu "$ag") s0=$(cpu "$srv") b0=$(busy)
  thr=0 t0=$(date +%s.%N)
  for ((s = 0; s < window; s++)); do
    sleep 1
    t=$(field "$ag" Threads)
    [ "$t" -gt "$thr" ] && thr=$t
    echo "$((s + 1)) $(lines) $(cpu "$ag") $(cpu "$srv") $(field "$ag" VmRSS)" >>"$run/series"
  done
  l1=$(lines) a1=$(cpu "$ag") s1=$(cpu "$srv") b1=$(busy) t1=$(date +%s.%N)
  hwm=$(field "$ag" VmHWM)
  # Errors up to the end of the window, warm-up included; none from the stop.
  errs=$(cat "$run"/log/Ostrell/*.log "$run/agent.out" 2>/dev/null | grep -c '\[ERROR\]' || true)
  stopAgent
  awk -v n="$n" -v d="$delay" -v r=$((l1 - l0)) -v w="$(echo "$t1 - $t0" | bc)" -v ac=$((a1 - a0)) -v sc=$((s1 - s0)) \
    -v bc=$((b1 - b0)) -v tck="$tck" -v cores="$cores" -v f="$floorMs" -v h="$hwm" -v th="$thr" -v e="$errs" 'BEGIN {
    ms = r ? ac / tck * 1000 / r : 0
    printf "%-6d %-6s %-10.1f %-10.3f %-10s %-7s %-10s %-8d %-11s %-9s %d\n", n, d, r / w, ms,
      (f == "" ? "-" : sprintf("%.3f", f)), (f == "" || f == 0 ? "-" : sprintf("%.2f", ms / f)),
      sprintf("%.1fMiB", h / 1024), th, sprintf("%.1f%%", sc / tck / w * 100), sprintf("%.0f%%", bc / tck / w / cores * 100), e }'
  [ -n "${KEEP:-}" ] || rm -rf "$run/checks"
done
