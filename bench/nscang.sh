# shellcheck shell=bash disable=SC2004,SC2154
# Sourced by burst.sh and failover.sh: Debian's nsca-ng (/usr/sbin/nsca-ng)
# started as scale.sh starts it, and the agent in a mount namespace of its
# own so that its log goes to the run's directory. Every process is started
# here as a child of the script and ended by its PID.
#
# nscaStart NAME ADDR PORT PSK [COMMAND_FILE]: writes $dir/NAME.cfg, starts a
# reader of the FIFO $dir/NAME.cmd appending to $dir/NAME.lines (kept over
# restarts) and the server; sets srvPid[NAME] and rdPid[NAME]. With
# COMMAND_FILE (a core's own command pipe) the server writes there and no
# FIFO or reader is made. nscaKill NAME [SIG] ends the
# server only (the reader stays, so the lines file keeps growing after a
# restart). Needs $dir and declare -A srvPid rdPid in the caller.

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

nscaStart() { # name addr port psk [command_file]
  local name=$1 addr=$2 port=$3 psk=$4 cmd=${5:-}
  if [ -n "$cmd" ]; then
    printf 'command_file = "%s"\ntemp_directory = "%s"\nlog_level = 0\nauthorize "b" {\n password = "%s"\n hosts = { ".*" }\n services = { ".*" }\n}\n' \
      "$cmd" "$dir" "$psk" >"$dir/$name.cfg"
  elif [ ! -p "$dir/$name.cmd" ]; then
    mkfifo "$dir/$name.cmd"
    # The reader holds the FIFO open for writing too, so it sees no end of
    # file while the server is down, and reads in large blocks.
    (
      exec 3<>"$dir/$name.cmd"
      exec cat <&3 >>"$dir/$name.lines"
    ) &
    rdPid[$name]=$!
    printf 'command_file = "%s/%s.cmd"\ntemp_directory = "%s"\nlog_level = 0\nauthorize "b" {\n password = "%s"\n hosts = { ".*" }\n services = { ".*" }\n}\n' \
      "$dir" "$name" "$dir" "$psk" >"$dir/$name.cfg"
  fi
  /usr/sbin/nsca-ng -F -c "$dir/$name.cfg" -b "$addr:$port" 2>>"$dir/$name.err" &
  srvPid[$name]=$!
  local i
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/$addr/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nsca-ng $name did not listen on $addr:$port (see $dir/$name.err)" >&2
  return 1
}

nscaKill() { # name [signal]
  local name=$1 sig=${2:-KILL}
  [ -n "${srvPid[$name]:-}" ] || return 0
  kill "-$sig" "${srvPid[$name]}" 2>/dev/null || true
  wait "${srvPid[$name]}" 2>/dev/null || true
  srvPid[$name]=""
}

nscaLines() { # name: lines that reached its command file so far
  if [ -f "$dir/$1.lines" ]; then wc -l <"$dir/$1.lines"; else echo 0; fi
}

# agentStart RUN_DIR BUILD_AGENT: the agent with RUN_DIR/ostrell.conf, its
# log in RUN_DIR/log/Ostrell; sets agPid (the leader of its process group).
agentStart() { # run agent
  mkdir -p "$1/log/Ostrell" "$1/home"
  HOME=$1/home setsid unshare --mount --propagation private \
    sh -c 'mount --bind "$1/log" /var/log; shift; exec "$@"' sh "$1" "$2" -c="$1/ostrell.conf" \
    </dev/null >"$1/agent.out" 2>&1 &
  agPid=$!
}

agentStop() {
  [ -n "${agPid:-}" ] || return 0
  kill -TERM "$agPid" 2>/dev/null || true
  local i
  for i in $(seq 100); do
    kill -0 "$agPid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$agPid" 2>/dev/null || true
  wait "$agPid" 2>/dev/null || true
  # Check programs still running in its process group.
  kill -KILL -- "-$agPid" 2>/dev/null || true
  agPid=""
}

nscaCleanup() { # ends everything started here, then removes $dir unless KEEP
  agentStop
  local n
  for n in "${!srvPid[@]}"; do nscaKill "$n" TERM; done
  for n in "${!rdPid[@]}"; do
    kill -TERM "${rdPid[$n]}" 2>/dev/null || true
    wait "${rdPid[$n]}" 2>/dev/null || true
  done
  if [ -n "${KEEP:-}" ]; then echo "kept $dir" >&2; else rm -rf "$dir"; fi
}
