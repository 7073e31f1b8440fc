#!/usr/bin/env bash
# The package's life on a machine, in a root of the test's own (dpkg --root,
# maintainer scripts run outside a chroot with DPKG_ROOT set): install,
# upgrade to a rebuilt higher version while the agent runs as a plain
# process, remove, purge; at each step what runs and what is on disk. Then
# the maintainer scripts' service actions, in a mount namespace where
# /run/systemd/system exists and systemctl, deb-systemd-invoke and
# deb-systemd-helper are stand-ins that only record their calls. Nothing
# here touches the machine's own packages or services.
#
# Usage: package_lifecycle.sh BUILD_DIR CPACK; exit 77 (skipped) without
# root, dpkg, unshare or the man page.
set -euo pipefail

build=$1
cpack=$2
export PATH="$PATH:/usr/sbin:/sbin"

skip() {
	echo "SKIP: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "dpkg --root needs root"
for p in dpkg dpkg-deb dpkg-query unshare; do
	command -v "$p" >/dev/null || skip "$p is not installed"
done
[ -f "$build/doc/ostrell.8.gz" ] || skip "the man page was not built (scdoc missing)"

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrell-lifecycle.XXXXXX")
agent=""
cleanup() {
	if [ -n "$agent" ] && kill -0 "$agent" 2>/dev/null; then
		kill -KILL "$agent" 2>/dev/null || true
		wait "$agent" 2>/dev/null || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT

fail() {
	echo "FAIL: $*" >&2
	exit 1
}
step() { echo "== $*"; }
present() { [ -e "$1" ] || fail "$1 is missing"; }
absent() { [ ! -e "$1" ] && [ ! -L "$1" ] || fail "$1 is still there"; }
modeIs() {
	local m
	m=$(stat -c %a "$1")
	[ "$m" = "$2" ] || fail "$1 has mode $m, not $2"
}

# Stand-ins for the service tools: any call is recorded, and must not happen
# while installing into another root.
stub="$work/stub"
calls="$work/calls"
mkdir -p "$stub"
for t in systemctl deb-systemd-invoke invoke-rc.d; do
	printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$t" "$calls" >"$stub/$t"
	chmod 0755 "$stub/$t"
done
noServiceCalls() {
	[ ! -s "$calls" ] || fail "a service was touched while installing into a root: $(cat "$calls")"
}

newRoot() {
	mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers"
	: >"$1/var/lib/dpkg/status"
	: >"$1/var/lib/dpkg/available"
}
# dpkg into a root; standard input is empty, so a conffile prompt fails the step.
dpkgIn() {
	local root=$1
	shift
	PATH="$stub:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
		</dev/null >"$work/dpkg.out" 2>&1 || {
		cat "$work/dpkg.out"
		fail "dpkg $*"
	}
	if grep -q "Configuration file" "$work/dpkg.out"; then
		cat "$work/dpkg.out"
		fail "dpkg asked about a configuration file"
	fi
}
statusIn() { dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${Status} ${Version}' ostrell 2>/dev/null || true; }

step "build the package, and a rebuilt one with a higher version"
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.out" 2>&1 || {
	cat "$work/cpack.out"
	fail "cpack"
}
deb1=$(ls "$work"/pkg/ostrell_*.deb)
v1=$(dpkg-deb -f "$deb1" Version)
v2="$v1+1"
dpkg --compare-versions "$v2" gt "$v1" || fail "$v2 does not sort after $v1"
dpkg-deb -R "$deb1" "$work/v2"
sed -i "s/^Version: .*/Version: $v2/" "$work/v2/DEBIAN/control"
deb2="$work/ostrell_${v2}.deb"
dpkg-deb --root-owner-group -b "$work/v2" "$deb2" >/dev/null

root="$work/root"
newRoot "$root"
conf="$root/etc/ostrell/ostrell.conf"

step "install: the files, a conffile without a key, nothing enabled or started"
dpkgIn "$root" -i "$deb1"
[ "$(statusIn "$root")" = "install ok installed $v1" ] || fail "status after install: $(statusIn "$root")"
noServiceCalls
for f in usr/bin/ostrell usr/lib/systemd/system/ostrell.service usr/lib/systemd/system/ostrell-debug.service \
	usr/share/man/man8/ostrell.8.gz etc/logrotate.d/ostrell \
	usr/share/doc/ostrell/examples/ostrell.conf usr/share/doc/ostrell/examples/checks/checkconfig.yaml; do
	present "$root/$f"
done
modeIs "$conf" 600
grep -Eq '^[[:space:]]*PSK[[:space:]]*=' "$conf" && fail "the shipped agent file holds a key"
absent "$root/etc/systemd/system/multi-user.target.wants/ostrell.service"
absent "$root/etc/ostrell/example"
[ "$("$root/usr/bin/ostrell" -v)" = "$("$build/ostrell" -v)" ] || fail "the packaged executable is another build"
# The shipped file alone: the agent names the missing key.
if "$root/usr/bin/ostrell" -t -c="$conf" >"$work/t.out" 2>&1; then
	fail "the agent accepted a file without a key"
fi
grep -q "PSK" "$work/t.out" || fail "the agent did not name the missing PSK: $(cat "$work/t.out")"

step "the packaged units and logrotate file, checked by their own tools"
if command -v systemd-analyze >/dev/null; then
	# On the executable in the root; --man=no: the man page is in the root too.
	mkdir -p "$work/units"
	for u in ostrell ostrell-debug; do
		sed "s|^ExecStart=/usr/bin/ostrell|ExecStart=$root/usr/bin/ostrell|" \
			"$root/usr/lib/systemd/system/$u.service" >"$work/units/$u.service"
	done
	systemd-analyze verify --man=no "$work/units/ostrell.service" "$work/units/ostrell-debug.service" \
		>"$work/verify.out" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.out")"
	[ ! -s "$work/verify.out" ] || fail "systemd-analyze verify: $(cat "$work/verify.out")"
else
	echo "systemd-analyze is not installed (package systemd): units not verified"
fi
if command -v logrotate >/dev/null; then
	logrotate --debug --state "$work/logrotate.state" "$root/etc/logrotate.d/ostrell" >"$work/logrotate.out" 2>&1 ||
		fail "logrotate: $(cat "$work/logrotate.out")"
	grep -qi "error" "$work/logrotate.out" && fail "logrotate: $(cat "$work/logrotate.out")"
else
	echo "logrotate is not installed: its file not checked"
fi

step "the administrator adds a key; the agent runs as a plain process"
mkdir -p "$root/etc/ostrell/checks"
echo '{}' >"$root/etc/ostrell/checks/mine.json.disabled"
sed -i "s|^\\[NSCA\\]\$|ConfDir = \"$root/etc/ostrell/checks\"\\nControlSocket = \"$root/run/ostrell/control.sock\"\\n\\n[NSCA]\\nServer = \"127.0.0.1\"\\nPort = 9\\nPSK = \"lifecycle-test-key\"|" "$conf"
printf '\n[Spool]\nDir = "%s"\n' "$root/var/lib/ostrell/spool" >>"$conf"
"$root/usr/bin/ostrell" -t -c="$conf" >"$work/t.out" 2>&1 || fail "the edited file does not load: $(cat "$work/t.out")"
cp "$conf" "$work/conf.admin"
mkdir -p "$root/run" "$root/var/log"
# A mount namespace of its own: the journal and /var/log are the root's, so
# the agent's log lands in the root. unshare and sh exec, so $! is the agent.
unshare --mount --propagation private /bin/sh -c \
	'mount -t tmpfs tmpfs /run/systemd 2>/dev/null || { mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd; }
	 mount --bind "$1" /var/log; shift; exec "$@"' \
	sh "$root/var/log" "$root/usr/bin/ostrell" -c="$conf" </dev/null >"$work/agent.out" 2>&1 &
agent=$!
for _ in $(seq 1 100); do
	[ -S "$root/run/ostrell/control.sock" ] && break
	kill -0 "$agent" 2>/dev/null || fail "the agent ended: $(cat "$work/agent.out")"
	sleep 0.1
done
[ -S "$root/run/ostrell/control.sock" ] || fail "the agent made no control socket: $(cat "$work/agent.out")"
present "$root/var/lib/ostrell/spool"
exe1=$(stat -c %i "$root/usr/bin/ostrell")

step "upgrade while the agent runs: the administrator's file kept without a question"
dpkgIn "$root" -i "$deb2"
[ "$(statusIn "$root")" = "install ok installed $v2" ] || fail "status after upgrade: $(statusIn "$root")"
noServiceCalls
cmp -s "$conf" "$work/conf.admin" || fail "the upgrade changed the administrator's agent file"
modeIs "$conf" 600
[ "$(stat -c %i "$root/usr/bin/ostrell")" != "$exe1" ] || fail "the executable was not replaced"
# Outside systemd nothing restarts it: the plain process runs on, on the old
# executable, and no package script signalled it.
kill -0 "$agent" 2>/dev/null || fail "the upgrade ended a process it did not start"
case "$(readlink "/proc/$agent/exe")" in
*" (deleted)") ;;
*) fail "the agent does not run the replaced executable: $(readlink "/proc/$agent/exe")" ;;
esac

step "remove: the executable and units go, the conffiles stay"
dpkgIn "$root" -r ostrell
[ "$(statusIn "$root")" = "deinstall ok config-files $v2" ] || fail "status after remove: $(statusIn "$root")"
noServiceCalls
for f in usr/bin/ostrell usr/lib/systemd/system/ostrell.service usr/share/doc/ostrell; do absent "$root/$f"; done
cmp -s "$conf" "$work/conf.admin" || fail "remove changed the agent file"
present "$root/etc/logrotate.d/ostrell"
kill -TERM "$agent"
for _ in $(seq 1 100); do
	kill -0 "$agent" 2>/dev/null || break
	sleep 0.1
done
kill -0 "$agent" 2>/dev/null && fail "the agent did not stop on SIGTERM"
wait "$agent" || true
agent=""

step "purge: the conffiles and everything the agent made go; the administrator's checks stay"
# What an agent leaves besides its socket and spool: the example tree it
# writes beside a missing agent file, and rotated logs.
mkdir -p "$root/etc/ostrell/example/checks" "$root/var/log/Ostrell" "$root/run/ostrell"
echo x >"$root/etc/ostrell/example/ostrell.conf"
echo x >"$root/var/log/Ostrell/Ostrell.log.1"
dpkgIn "$root" -P ostrell
[ -z "$(statusIn "$root")" ] || [ "$(statusIn "$root")" = "unknown ok not-installed " ] ||
	fail "status after purge: $(statusIn "$root")"
noServiceCalls
for f in etc/ostrell/ostrell.conf etc/ostrell/example etc/logrotate.d/ostrell var/lib/ostrell var/log/Ostrell \
	run/ostrell var/lib/systemd/deb-systemd-helper-enabled/ostrell.service.dsh-also; do
	absent "$root/$f"
done
present "$root/etc/ostrell/checks/mine.json.disabled"

step "install over an agent file the agent wrote itself: kept, no question"
root2="$work/root2"
newRoot "$root2"
mkdir -p "$root2/etc/ostrell"
printf '[NSCA]\nServer = "nsca.example.com"\nPSK = "written-before-the-package"\n' >"$root2/etc/ostrell/ostrell.conf"
chmod 0600 "$root2/etc/ostrell/ostrell.conf"
cp "$root2/etc/ostrell/ostrell.conf" "$work/conf.own"
dpkgIn "$root2" -i "$deb1"
cmp -s "$root2/etc/ostrell/ostrell.conf" "$work/conf.own" || fail "the package replaced the agent file it found"
absent "$root2/etc/ostrell/ostrell.conf.dpkg-ostrell-own"
dpkgIn "$root2" -i "$deb2"
cmp -s "$root2/etc/ostrell/ostrell.conf" "$work/conf.own" || fail "the upgrade replaced the agent file"
noServiceCalls

step "the maintainer scripts where systemd runs the system"
dpkg-deb -e "$deb1" "$work/control"
sysstub="$work/sysstub"
mkdir -p "$sysstub"
for t in systemctl deb-systemd-invoke; do
	printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$t" "$calls" >"$sysstub/$t"
	chmod 0755 "$sysstub/$t"
done
# The units are neither installed by a helper nor enabled, as after a fresh install.
printf '#!/bin/sh\necho "deb-systemd-helper $*" >> "%s"\ncase "$1$2" in debian-installed*|--quietwas-enabled) exit 1 ;; esac\n' \
	"$calls" >"$sysstub/deb-systemd-helper"
chmod 0755 "$sysstub/deb-systemd-helper"
# Runs one script in a namespace whose /run says systemd runs the system.
script() {
	rm -f "$calls"
	env -u DPKG_ROOT PATH="$sysstub:$PATH" unshare --mount --propagation private /bin/sh -c \
		'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh "$@" ||
		fail "$* failed"
	touch "$calls"
}
invoked() { grep '^deb-systemd-invoke\|^systemctl' "$calls" || true; }
script "$work/control/postinst" configure
[ "$(invoked)" = "systemctl --system daemon-reload" ] || fail "a fresh install did: $(invoked)"
grep -q ' enable ' "$calls" && fail "a fresh install enabled a unit"
script "$work/control/postinst" configure "$v1"
[ "$(invoked)" = "$(printf 'systemctl --system daemon-reload\ndeb-systemd-invoke try-restart ostrell.service ostrell-debug.service')" ] ||
	fail "an upgrade did: $(invoked)"
script "$work/control/prerm" upgrade "$v2"
[ -z "$(invoked)" ] || fail "prerm upgrade did: $(invoked)"
script "$work/control/prerm" remove
[ "$(invoked)" = "deb-systemd-invoke stop ostrell.service ostrell-debug.service" ] || fail "prerm remove did: $(invoked)"
script "$work/control/postrm" remove
[ "$(invoked)" = "systemctl --system daemon-reload" ] || fail "postrm remove did: $(invoked)"
rm -f "$calls"
echo "PASS"
