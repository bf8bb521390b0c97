#!/usr/bin/env bash
# Builds the tree (optimised, build/) and runs what the recorder can do so far.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"
echo "demo: built the libraries in build/lib; the recorder cannot record a channel yet."
ls build/lib
