#!/usr/bin/env bash
# Builds marovex and runs the whole test suite (installing what it needs first).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset default > /dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
