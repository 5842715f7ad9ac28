#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one for
# a bounded time, starting from its generated seeds and its saved crashers.
# A crash found is saved under tests/crashers/<target>/ (keep it: ctest replays
# it from then on) and fails the run.
#   scripts/fuzz.sh [seconds per target, default 60]
# Each target runs for at most the given seconds (a few more to stop it), so
# the whole run takes about that times the number of targets, plus the build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: the seconds per target must be a whole number above 0, not '$seconds'" >&2
  exit 2
fi
# A stop signal this long after the fuzzer's own time limit ends a fuzzer
# still busy with its seed corpus or one slow input; a kill follows as long after.
grace=5
# An input running longer than this is reported as a hang (never above the run's time).
input_timeout=$((seconds < 10 ? seconds : 10))
build=$root/build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMAROVEX_FUZZ=ON -DMAROVEX_TESTS=OFF -DMAROVEX_BENCH=OFF -DMAROVEX_TOOLS=OFF -DMAROVEX_INSTALL=OFF \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null

# Everything temporary of the run lives here: the corpora, the logs and the
# targets' own scratch directories (TMPDIR), removed however the run ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/marovex-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

status=0
for fuzzer in "$build"/fuzz/fuzz_*; do
  target=${fuzzer##*/fuzz_}
  # Absolute paths throughout: the EGS and IAEA source targets change directory.
  corpus=$work/$target/corpus
  scratch=$work/$target/tmp
  log=$work/$target/log
  crashers=$root/tests/crashers/$target
  mkdir -p "$corpus" "$scratch" "$crashers"
  TMPDIR=$scratch "$build/fuzz/replay_$target" --write-seeds "$corpus" > /dev/null
  # -len_control=0: long inputs from the start (the EGS target reaches the
  # vector kernels only with inputs of several KiB).
  result=0
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 timeout --foreground -s INT -k "$grace" "$((seconds + grace))" \
    "$fuzzer" -max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb=2048 \
    -len_control=0 -print_final_stats=1 -artifact_prefix="$crashers/" "$corpus" "$crashers" \
    > "$log" 2>&1 || result=$?
  runs=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -n 1 || true)
  case $result in
    0) echo "fuzz $target: ${runs:-?} runs in ${seconds}s, no crash" ;;
    124) echo "fuzz $target: ${runs:-?} runs, stopped at the time limit (${seconds}s + ${grace}s), no crash" ;;
    137)
      echo "fuzz $target: FAILED: did not stop at the time limit and was killed"
      tail -n 40 "$log"
      status=1
      ;;
    *)
      echo "fuzz $target: FAILED (status $result); input saved under $crashers/"
      tail -n 40 "$log"
      status=1
      ;;
  esac
  rm -rf "${work:?}/$target"
done
exit $status
