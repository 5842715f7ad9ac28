#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds marovex with its tests, benchmarks and fuzz replays and runs the whole
# test suite, installing the packages the tests need first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh test
cmake --preset default > /dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
