#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages marovex needs for one purpose, when missing.
# Runs as root, or through sudo.
#   scripts/setup-debian.sh tool   build the library and the tools, run them, render PNG images
#   scripts/setup-debian.sh test   the same, and what the tests, benchmarks and fuzz targets use
set -euo pipefail

# Building and running the tool. gnuplot renders the PNG images; any of its
# packages does (see `gnuplot` below), gnuplot-nox when none is there.
tool_packages=(
  cmake g++ make                       # build
  libssl-dev                           # OpenSSL's crypto library: the MD5 sums -check compares
)
# The test suite, besides the tool's packages.
test_packages=(
  libgtest-dev libgmock-dev            # tests
  libbenchmark-dev                     # benchmarks
  pkg-config                           # the installed library, found through pkg-config
  man-db                               # the installed man page, found through man
  octave fonts-freefont-otf            # the viewer the grid is sent to, and the font it draws with
  gnuplot-x11                          # gnuplot with a window, for the viewers on a display
  xvfb libx11-dev                      # a display for the viewers' tests, and its screenshots
  openssh-server openssh-client        # remote helpers, tested against an sshd the tests start
  clang libclang-rt-14-dev             # fuzz targets (libFuzzer)
  valgrind                             # memory checks
  python3-dev python3-pybind11         # the Python package, built for Debian's python3
  python3-numpy python3-pytest         # its arrays and its tests
  python3-matplotlib                   # its plotting example, run by the tests
)

case ${1:-} in
  tool) wanted=("${tool_packages[@]}") ;;
  test) wanted=("${tool_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 tool|test" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
# The tool needs one gnuplot of the three (they replace one another); the
# tests want the one with a window, which the list above names.
if [ "$1" = tool ] && ! installed gnuplot-nox && ! installed gnuplot-x11 && ! installed gnuplot-qt; then
  missing+=(gnuplot-nox)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

policy=/usr/sbin/policy-rc.d
saved_policy=$policy.marovex-saved

# While apt installs, no service may start (a policy-rc.d exiting 101): ours
# for the install, unless the one in place forbids starts already; a policy
# of the administrator's is put back afterwards.
forbid_service_starts() {
  if [ -x "$policy" ]; then
    local answer=0
    "$policy" ssh start > /dev/null 2>&1 || answer=$?
    [ "$answer" -eq 101 ] && return
  fi
  if [ -e "$policy" ]; then $sudo mv "$policy" "$saved_policy"; fi
  trap allow_service_starts EXIT
  printf '#!/bin/sh\n# No service starts while marovex installs its packages.\nexit 101\n' |
    $sudo tee "$policy" > /dev/null
  $sudo chmod 755 "$policy"
}

allow_service_starts() {
  $sudo rm -f "$policy"
  if [ -e "$saved_policy" ]; then $sudo mv "$saved_policy" "$policy"; fi
}

# The tests start their own sshd on 127.0.0.1. An openssh-server installed
# here for them must not listen on port 22 after a reboot either: its units
# are disabled (no links left under /etc/systemd/system, which package
# upgrades then keep so) and so is its boot script. One installed before is
# left alone.
keep_new_sshd_off() {
  if command -v systemctl > /dev/null; then
    $sudo systemctl disable --quiet ssh.service ssh.socket
  fi
  if command -v update-rc.d > /dev/null && [ -e /etc/init.d/ssh ]; then
    $sudo update-rc.d ssh disable > /dev/null 2>&1
  fi
  echo "openssh-server is installed for the tests only; its service is disabled and not started"
}

new_sshd=false
for p in "${missing[@]}"; do
  [ "$p" = openssh-server ] && new_sshd=true
done

echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
forbid_service_starts
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
if $new_sshd; then keep_new_sshd_off; fi
