#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: only missing packages are installed.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build make pkg-config git ccache
  libasio-dev libssl-dev libsystemd-dev libfmt-dev libtomlplusplus-dev
  nlohmann-json3-dev libpugixml-dev libyaml-cpp-dev libyaml-dev libsqlite3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nsca-ng-server nsca-ng-client dbus python3 python3-dbus python3-dbusmock python3-gi
  util-linux procps iproute2 openssl clang clang-format libclang-rt-14-dev
  scdoc gzip dpkg-dev lintian gnuplot-nox init-system-helpers systemd logrotate
  monitoring-plugins-basic libcurl4-openssl-dev icinga2 nagios4-core curl
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"

# The server and core packages enable their own services where systemd runs;
# tests start private instances, so a packaged one (nsca-ng listening on 5668,
# a core monitoring nothing) would only get in the way.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nsca-ng-server.service >/dev/null 2>&1 || true
  for unit in icinga2.service nagios4.service; do
    if [[ " ${missing[*]} " == *" ${unit%.service}"* ]]; then
      $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
    fi
  done
fi
