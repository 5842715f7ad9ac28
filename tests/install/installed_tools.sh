#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and checks that the tools, the man
# page and the library land where the README says, that the installed tools
# run with no library path set, and that man finds the page from PATH alone
# (as after installing into ~/.local with ~/.local/bin on PATH).
set -euo pipefail
cmake_exe=$1 build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake_exe" --install "$build_dir" --prefix "$prefix" > /dev/null

fail() { echo "installed_tools: $*" >&2; exit 1; }
for file in bin/marovex bin/marovex-sample share/man/man1/marovex.1; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
for tool in marovex marovex-sample; do
  [ -x "$prefix/bin/$tool" ] || fail "bin/$tool is not executable"
done
library=$(find "$prefix" -name 'libmarovex.so.*' | head -n 1)
[ -n "$library" ] || fail "the library is not installed"

cd "$work"
unset LD_LIBRARY_PATH
"$prefix/bin/marovex-sample" -n 100 sample > /dev/null || fail "marovex-sample does not run"
"$prefix/bin/marovex" -file sample.egsphsp1 -noplot > /dev/null || fail "marovex does not run"
[ -f sampleMATRIX ] || fail "marovex wrote no grid"
version=$("$build_dir/tools/marovex/marovex" --version)
[ "$("$prefix/bin/marovex" --version)" = "$version" ] || fail "the installed marovex is not the one built"
grep -q "^\.TH MAROVEX 1 .* \"$version\" " "$prefix/share/man/man1/marovex.1" ||
  fail "the man page does not name $version"

page=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w marovex) || fail "man does not find marovex"
[ "$page" = "$prefix/share/man/man1/marovex.1" ] || fail "man finds $page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
[ -z "$warnings" ] || fail "the man page has formatting problems: $warnings"
