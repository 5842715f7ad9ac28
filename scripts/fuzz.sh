#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one for
# a bounded time, starting from its generated seeds and its saved crashers.
# A crash found is saved under tests/crashers/<target>/ (keep it: ctest replays
# it from then on) and fails the run.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMAROVEX_FUZZ=ON -DMAROVEX_TESTS=OFF -DMAROVEX_BENCH=OFF -DMAROVEX_TOOLS=OFF -DMAROVEX_INSTALL=OFF \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null

status=0
for fuzzer in "$build"/fuzz/fuzz_*; do
  target=${fuzzer##*/fuzz_}
  corpus=$(mktemp -d)
  crashers=tests/crashers/$target
  mkdir -p "$crashers"
  "$build/fuzz/replay_$target" --write-seeds "$corpus"
  log=$(mktemp)
  if ASAN_OPTIONS=detect_leaks=1 "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$crashers/" "$corpus" "$crashers" > "$log" 2>&1; then
    echo "fuzz $target: $(grep -Eo 'Done [0-9]+ runs' "$log" | tail -n 1) in ${seconds}s, no crash"
  else
    echo "fuzz $target: FAILED; input saved under $crashers/"
    tail -n 40 "$log"
    status=1
  fi
  rm -rf "$corpus" "$log"
done
exit $status
