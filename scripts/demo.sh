#!/usr/bin/env bash
# Shows the agent at work on a fresh machine: a private nsca-ng on 127.0.0.1,
# a sample agent configuration and one sample check per format, and the
# result lines as the server hands them on. Ctrl-C stops everything.
# Usage: scripts/demo.sh PATH/TO/ostrell
set -euo pipefail

agent=${1:?usage: demo.sh PATH/TO/ostrell}
agent=$(readlink -f "$agent")
server=/usr/sbin/nsca-ng
[ -x "$server" ] || { echo "demo: $server is missing; run 'make deps'" >&2; exit 1; }

dir=$(mktemp -d /tmp/ostrell-demo-XXXXXX)
chmod 0755 "$dir"
srv_pid="" agent_pid="" reader_pid=""
cleanup() {
  trap - INT TERM EXIT
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$srv_pid" ] && kill -TERM "$srv_pid" 2>/dev/null && wait "$srv_pid" 2>/dev/null || true
  [ -n "$reader_pid" ] && kill -TERM "$reader_pid" 2>/dev/null && wait "$reader_pid" 2>/dev/null || true
  rm -rf "$dir"
  echo "demo: stopped."
}
trap cleanup INT TERM EXIT

# A free port on the loopback address.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
psk=$(openssl rand -hex 24)

mkfifo -m 0600 "$dir/command.fifo"
cat > "$dir/nsca-ng.cfg" <<CFG
command_file = "$dir/command.fifo"
temp_directory = "$dir"
log_level = 2
authorize "demo" {
  password = "$psk"
  hosts = { ".*" }
  services = { ".*" }
}
CFG
chmod 0600 "$dir/nsca-ng.cfg"

# Print each result line as the server writes it into its command file.
( while IFS= read -r line; do echo "server got: $line"; done < "$dir/command.fifo" ) &
reader_pid=$!
"$server" -F -c "$dir/nsca-ng.cfg" -b "127.0.0.1:$port" 2> "$dir/nsca-ng.log" &
srv_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

mkdir -m 0700 "$dir/checks"
cat > "$dir/ostrell.conf" <<CONF
NscaNgID = "demo-host"
ConfDir = "$dir/checks"
ControlSocket = "$dir/run/control.sock"

[NSCA]
Server = "127.0.0.1"
Port = $port
AuthID = "demo"
PSK = "$psk"
CONF
chmod 0600 "$dir/ostrell.conf"

cat > "$dir/checks/load.json" <<'JSON'
{"name": "load", "type": "service", "exe": "/bin/cat", "delay": "3s",
 "args": [{"type": "positional", "value": "/proc/loadavg"}]}
JSON
cat > "$dir/checks/disk.xml" <<'XML'
<check name="disk-warning" type="service" exe="/bin/sh" delay="4s">
  <arguments>
    <arg type="positional">-c</arg>
    <arg type="positional" noValQuotes="true">echo 'DISK WARNING - / is 91% full'; exit 1</arg>
  </arguments>
</check>
XML
cat > "$dir/checks/gateway.yaml" <<'YAML'
Check Name: gateway
Check Type: host
Executable: /bin/echo
Run Delay Period: 2s
Arguments:
  - type: positional
    value: "PING OK - 127.0.0.1 answers"
    no_val_quotes: true
YAML
chmod 0600 "$dir"/checks/*

echo "demo: nsca-ng on 127.0.0.1:$port, agent configuration in $dir/ostrell.conf; Ctrl-C stops."
echo "demo: in another terminal, '$agent -c=$dir/ostrell.conf status' shows what each check did last."
"$agent" -c="$dir/ostrell.conf" &
agent_pid=$!
wait "$agent_pid" || true
agent_pid=""
