#!/usr/bin/env bash
# Fleet harness: N agents (a Release build) on this machine, each its own
# host identifier with 23 checks and a spool, against a Server list of two
# real nsca-ng on loopback, with the first server stopped five minutes, then
# both ten, then back (seeded; times multiplied by --scale). A CSV of samples
# every 10 s, a picture with the faults marked, a verdict per agent and check.
#
# Usage: bench/fleet.sh BUILD_DIR [--agents N] [--scale S] [--seed S] [--no-keepalive] [--keepalive D]
#                       [--replay-rate R] [--start-rate A] [--out DIR] [--keep]
#   BUILD_DIR holds ostrell (`cmake -S . -B build-soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRELL_TESTS=OFF
#   && cmake --build build-soak --target ostrell`). --agents: default 1000; --scale: 1 is the full
#   schedule (about 30 minutes), 0.1 about three; --keepalive: default 5s, --no-keepalive for a
#   session per result; --replay-rate: each agent's [Spool] ReplayRate (default: none); --start-rate:
#   agents started a second (default 25). The fleet runs in a network namespace of its own, so the
#   kernel's count of accepted connections is the servers' alone.
#   Needs root (each agent's log directory is bound in a mount namespace of its own),
#   nsca-ng-server, python3, a C compiler, iproute2 and gnuplot.
# Exit status: 0 when nothing was lost, repeated or out of order and no agent died, 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:?usage: bench/fleet.sh BUILD_DIR [--agents N] [--scale S] ...}")
shift
agent=$build/ostrell
[ -x "$agent" ] || {
  echo "no agent at $agent" >&2
  exit 2
}
[ -x /usr/sbin/nsca-ng ] || {
  echo "no /usr/sbin/nsca-ng (apt-get install nsca-ng-server)" >&2
  exit 2
}
seed="" out="" keep="" pass=()
while [ $# -gt 0 ]; do
  case $1 in
  --seed) seed=$2 pass+=("$1" "$2") && shift 2 ;;
  --out) out=$2 && shift 2 ;;
  --keep) keep=1 && shift ;;
  --agents | --scale | --keepalive | --replay-rate | --start-rate) pass+=("$1" "$2") && shift 2 ;;
  --no-keepalive) pass+=("$1") && shift ;;
  *)
    echo "unknown option $1" >&2
    exit 2
    ;;
  esac
done
[ -n "$seed" ] || {
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  pass+=(--seed "$seed")
}
out=$(readlink -f "${out:-$build/fleet-$(date +%Y%m%d-%H%M%S)-$seed}")
mkdir -p "$out"
work=$(mktemp -d /tmp/ostrell-fleet-XXXXXX)
chmod 700 "$work"
cleanup() {
  if [ -n "$keep" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
# The check program without the C library (see fleet/fleet_check.c); soak_check where it cannot be built.
check=$work/fleet_check
cc -O2 -static -nostdlib -fno-builtin -fno-stack-protector -fno-asynchronous-unwind-tables \
  -o "$check" "$here/fleet/fleet_check.c" 2>"$work/fleet_check.err" || {
  echo "fleet: fleet_check did not build (see $work/fleet_check.err); the checks run soak_check" >&2
  check=$work/soak_check
  cc -O2 -o "$check" "$here/soak/soak_check.c"
}
echo "fleet: seed $seed; repeat with: bench/fleet.sh $build ${pass[*]}; output in $out"
py3=$(command -v /usr/bin/python3 || command -v python3)
unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
  "$py3" "$here/fleet/fleet.py" --agent "$agent" --check-exe "$check" --work "$work" --out "$out" "${pass[@]}" &
py=$!
trap 'kill -TERM "$py" 2>/dev/null || true' INT TERM
rc=0
while :; do
  wait "$py" && rc=0 || rc=$?
  kill -0 "$py" 2>/dev/null || break
done
echo "fleet: output in $out"
exit "$rc"
