#!/usr/bin/env bash
# Installs the Debian packages marovex needs to build, test and plot, when missing.
# Runs as root, or through sudo.
set -euo pipefail

packages=(
  cmake g++ make pkg-config            # build
  libgtest-dev libgmock-dev            # tests
  libbenchmark-dev                     # benchmarks
  gnuplot-nox octave                   # the viewers the plots are sent to
  openssh-server openssh-client        # remote helpers, tested against a local sshd
  clang libclang-rt-14-dev             # fuzz targets (libFuzzer)
  valgrind                             # memory checks
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
