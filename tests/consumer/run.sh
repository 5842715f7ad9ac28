#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a scratch prefix, then builds and runs an
# outside program against it twice: through find_package and through pkg-config.
# The program writes and reads its phase space in the scratch directory.
set -euo pipefail
# The fifth argument, the library's own compiler flags, builds the program
# alike (a library built with sanitizers needs their runtime in the program).
cmake_exe=$1 build_dir=$2 source_dir=$3 cxx=$4 cxx_flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cmake_exe" --install "$build_dir" --prefix "$work/prefix" > /dev/null
"$cmake_exe" -S "$source_dir" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$cxx_flags" > /dev/null
"$cmake_exe" --build "$work/build" > /dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libmarovex.so' | head -n 1)")
cd "$work"
LD_LIBRARY_PATH="$libdir" "$work/build/consumer"
pcdir=$(dirname "$(find "$work/prefix" -name marovex.pc | head -n 1)")
# shellcheck disable=SC2046,SC2086
"$cxx" $cxx_flags -std=c++17 -o "$work/pc-consumer" "$source_dir/consumer.cpp" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs marovex)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
