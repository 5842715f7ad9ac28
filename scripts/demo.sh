#!/usr/bin/env bash
# Builds marovex, makes the bundled sample phase space when it is missing, and
# runs marovex on it headless: the sample's header on the terminal, the grid
# file and a PNG image of the fluence left in build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset default > /dev/null
cmake --build --preset default -j "$(nproc)" > /dev/null
bin=$PWD/build/default/tools
mkdir -p build/demo
cd build/demo
if [ ! -f sample.egsphsp1 ] || [ ! -f sample.IAEAheader ]; then
  "$bin/sample/marovex-sample" -n 100000 sample
fi
"$bin/marovex/marovex" -file sample.egsphsp1 -x -15 15 0.5 -y -15 15 0.5 \
  -ehist 0 6 0.25 -png sample.png
echo
echo "Grid file:  $PWD/sampleMATRIX"
echo "Image:      $PWD/sample.png"
echo "Histogram:  $PWD/sample_EHIST.png"
