#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what running the tool needs, builds the library, the tool and the
# sample generator (no tests, benchmarks or fuzz targets) in build/tool, makes
# the bundled sample phase space when it is missing and runs marovex on it
# headless: the sample's header on the terminal, the grid file and the images
# in build/demo/. Ends by saying where the tool, its man page and the outputs are.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=build/tool
bash scripts/setup-debian.sh tool
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMAROVEX_TESTS=OFF -DMAROVEX_BENCH=OFF -DMAROVEX_FUZZ=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" > /dev/null
tools=$source_dir/$build/tools
mkdir -p build/demo
cd build/demo
if [ ! -f sample.egsphsp1 ] || [ ! -f sample.IAEAheader ]; then
  "$tools/sample/marovex-sample" -n 100000 sample
fi
"$tools/marovex/marovex" -file sample.egsphsp1 -x -15 15 0.5 -y -15 15 0.5 \
  -ehist 0 6 0.25 -png sample.png
cat <<WHERE

The tool:          $tools/marovex/marovex   (options: marovex -help)
Sample generator:  $tools/sample/marovex-sample
Man page:          man -l $tools/marovex/marovex.1
Outputs:           $PWD/
  sample.egsphsp1, sample.IAEAheader + sample.IAEAphsp   the sample phase space
  sampleMATRIX                                           the scored grid
  sample.png                                             the grid as an image
  sampleEHIST, sample_EHIST.png                          the energy histogram
To have marovex, marovex-sample and man marovex on ~/.local/bin and ~/.local/share/man:
  cmake --install $source_dir/$build --prefix ~/.local
WHERE
