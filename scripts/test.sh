#!/usr/bin/env bash
# Builds tests, benchmarks and fuzz targets in one clang tree under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-san/), runs every test, replays every fuzz target's corpus from
# the same tree, then runs the ThreadSanitizer race cases in a tree of their own (scripts/tsan.sh).
# CTest runs a few suites per process here (program:Suite+Suite, at least 12 cases each): a
# sanitized program's start and exit cost more than most cases.
# What CI runs (.ci/run). Each phase prints its time, and the build its CPU minutes, so that a
# slower build shows in the log of every submission.
#
# Environment: TAVRO_TEST_BUILD_DIR (default build-san), TAVRO_BUILD_JOBS (compile jobs and fuzz
# targets run at once, default nproc), TAVRO_TEST_JOBS (test programs run at once, default two more
# than the compile jobs: about two fifths of the tests' time is spent waiting for sockets, child
# programs and real-time pacing, which the extra ones fill).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

JOBS=${TAVRO_BUILD_JOBS:-$(nproc)}
TEST_JOBS=${TAVRO_TEST_JOBS:-$((JOBS + 2))}
BUILD_DIR=${TAVRO_TEST_BUILD_DIR:-build-san}
SUMMARY=()
started_all=$(date +%s)

# phase <name> <command...>: runs the command, prints and keeps its wall time; a failing command
# prints the summary so far and fails the script.
phase() {
  local name=$1 status=0 started
  shift
  started=$(date +%s)
  echo "== $name"
  "$@" || status=$?
  SUMMARY+=("$(printf '%-22s %5d s' "$name" $(( $(date +%s) - started )))")
  if [ "$status" -ne 0 ]; then
    print_summary
    echo "test: phase '$name' failed" >&2
    exit "$status"
  fi
}
print_summary() {
  echo "== phases"
  printf '%s\n' "${SUMMARY[@]}"
  printf '%-22s %5d s\n' total $(( $(date +%s) - started_all ))
}

configure() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DTAVRO_TEST_CODE_OPTIONS=-O0 \
    -DTAVRO_SANITIZE=ON -DTAVRO_BUILD_FUZZ=ON -DTAVRO_BUILD_TESTS=ON -DTAVRO_BUILD_BENCH=ON \
    -DTAVRO_TEST_BATCH_CASES=12 \
    --graphviz="$BUILD_DIR/graphviz/deps.dot" > "$BUILD_DIR/configure.log" ||
    { cat "$BUILD_DIR/configure.log"; return 1; }
  # Every dependency between targets must follow the layers of the architecture.
  python3 scripts/check_architecture.py "$BUILD_DIR/graphviz/deps.dot"
}

# The CPU time of the compilers and linkers, summed over every job: what a machine with fewer
# cores pays in wall time.
build() {
  local TIMEFORMAT='%0R %0U %0S' wall user system
  { time cmake --build "$BUILD_DIR" -j "$JOBS" 2>&3; } 3>&2 2>"$BUILD_DIR/build-time.txt" || return 1
  read -r wall user system <"$BUILD_DIR/build-time.txt"
  echo "build: $wall s wall, $(( (user + system + 30) / 60 )) CPU minutes ($user s user, $system s system)"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$BUILD_DIR"
phase "install dependencies" bash scripts/install-deps.sh
phase configure configure
phase build build
phase tests ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 600 -LE fuzz
# Every fuzz target replays its committed corpus and fuzzes a few seconds from a fixed seed.
phase "fuzz regression" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 -L fuzz
phase "race cases" bash scripts/tsan.sh
print_summary
