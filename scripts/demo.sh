#!/usr/bin/env bash
# Builds marovex and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset default > /dev/null
cmake --build --preset default -j "$(nproc)" > /dev/null
echo "marovex library built: $(ls build/default/libmarovex.so*)"
