#!/usr/bin/env bash
# Builds the tree under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh

JOBS=$(nproc)
BUILD_DIR=${TAVRO_TEST_BUILD_DIR:-build-san}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DTAVRO_SANITIZE=ON -DTAVRO_BUILD_TESTS=ON -DTAVRO_BUILD_BENCH=ON \
  --graphviz="$BUILD_DIR/graphviz/deps.dot"
# Every dependency between targets must follow the layers of the architecture.
python3 scripts/check_architecture.py "$BUILD_DIR/graphviz/deps.dot"
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600)

# Every fuzz target replays its corpus and fuzzes a few seconds, in a clang tree of its own.
bash scripts/fuzz.sh --regression
