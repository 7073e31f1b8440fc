#!/usr/bin/env bash
# Soak harness: the agent (a Release build) against the real nsca-ng for a
# long run, with checks of every kind and faults on a seeded schedule; a CSV
# of samples every 10 s, a picture of it, and a verdict per check at the end.
#
# Usage: bench/soak.sh BUILD_DIR [--minutes M] [--checks N] [--seed S] [--keepalive D] [--cgroups] [--icinga2] [--out DIR] [--keep] [--quiet]
#   BUILD_DIR holds ostrell (build it with `make bench`, or
#   `cmake -S . -B build-soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRELL_TESTS=OFF
#    && cmake --build build-soak --target ostrell`).
#   --minutes: duration (default 10); --checks: checks at the start (default
#   1000); --seed: repeats a run's checks and schedule (printed at the start);
#   --keepalive: the agent's [NSCA] KeepAlive, e.g. 5s (default: off);
#   --cgroups: the checks run in cgroups under a parent cgroup the run makes
#   (and removes) in the v2 hierarchy ([Cgroups] Parent);
#   --icinga2: the results go to a real Icinga 2's API ([Icinga2],
#   CreateMissing) instead of nsca-ng, read back from its event stream;
#   --out: where samples.csv, soak.png, verdict.csv, summary.txt, events.log
#   and schedule.txt go (default BUILD_DIR/soak-<date>-<seed>); --keep keeps the work
#   directory under /tmp (the agent's log, the lines nsca-ng handed on, the
#   spool). Needs root (the agent's log directory is bound in a mount
#   namespace of its own), nsca-ng-server, python3, a C compiler and gnuplot.
# Exit status: 0 when every check passes its verdict and the agent never died
# by itself, 1 otherwise, 2 on a usage error, 130 when interrupted.
# See bench/README.md for what is checked and how lost and repeated are defined.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(readlink -f "${1:?usage: bench/soak.sh BUILD_DIR [--minutes M] [--checks N] [--seed S] [--out DIR] [--keep]}")
shift
agent=$build/ostrell
[ -x "$agent" ] || {
  echo "no agent at $agent" >&2
  exit 2
}
need=/usr/sbin/nsca-ng pkg=nsca-ng-server
case " $* " in *" --icinga2 "*) need=/usr/sbin/icinga2 pkg=icinga2 ;; esac
[ -x $need ] || {
  echo "no $need (apt-get install $pkg)" >&2
  exit 2
}
seed="" out="" keep="" pass=()
while [ $# -gt 0 ]; do
  case $1 in
  --seed) seed=$2 pass+=("$1" "$2") && shift 2 ;;
  --out) out=$2 && shift 2 ;;
  --keep) keep=1 && shift ;;
  --minutes | --checks | --max-command-size | --keepalive) pass+=("$1" "$2") && shift 2 ;;
  --quiet | --cgroups | --icinga2) pass+=("$1") && shift ;;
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
out=$(readlink -f "${out:-$build/soak-$(date +%Y%m%d-%H%M%S)-$seed}")
mkdir -p "$out"
work=$(mktemp -d /tmp/ostrell-soak-XXXXXX)
chmod 700 "$work"
cleanup() {
  if [ -n "$keep" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
# The check program, built for this run.
cc -O2 -o "$work/soak_check" "$here/soak/soak_check.c"
echo "soak: seed $seed; repeat with: bench/soak.sh $build ${pass[*]}; output in $out"
py3=$(command -v /usr/bin/python3 || command -v python3)
# The harness runs beside this shell so that Ctrl-C or a TERM reaches it as
# a TERM: it ends what it started and still writes what it has.
"$py3" "$here/soak/soak.py" --agent "$agent" --check-exe "$work/soak_check" --work "$work" --out "$out" "${pass[@]}" &
py=$!
trap 'kill -TERM "$py" 2>/dev/null || true' INT TERM
rc=0
while :; do
  wait "$py" && rc=0 || rc=$?
  kill -0 "$py" 2>/dev/null || break # a trapped signal ends the wait early
done
echo "soak: output in $out"
exit "$rc"
