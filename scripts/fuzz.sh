#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in a tree of their own (build-fuzz/) and runs
# them. fuzz/README.md describes the targets and how to add one.
#
#   bash scripts/fuzz.sh [seconds]     every target for that long (default 60), one after the
#                                      other; a crash leaves its input in
#                                      fuzz/crashes/<target>/ and fails the script
#   bash scripts/fuzz.sh --regression  what CI runs: each target replays its committed corpus and
#                                      then fuzzes a few seconds (TAVRO_FUZZ_SECONDS, default 2)
#                                      from a fixed seed, as the CTest cases Fuzz.<target>
#
# Environment: TAVRO_FUZZ_BUILD_DIR (default build-fuzz), TAVRO_FUZZ_JOBS (targets fuzzed at
# once by the timed run, default 1), TAVRO_BUILD_JOBS (compile jobs and regression cases run at
# once, default nproc).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

MODE=timed
SECONDS_EACH=60
case "${1:-}" in
  --regression) MODE=regression ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [seconds] | --regression" >&2; exit 2 ;;
  *) SECONDS_EACH=$1 ;;
esac

bash scripts/install-deps.sh

BUILD_DIR=${TAVRO_FUZZ_BUILD_DIR:-build-fuzz}
BUILD_JOBS=${TAVRO_BUILD_JOBS:-$(nproc)}
FUZZ_JOBS=${TAVRO_FUZZ_JOBS:-1}
REGRESSION_SECONDS=${TAVRO_FUZZ_SECONDS:-2}

build_started=$(date +%s)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DTAVRO_BUILD_FUZZ=ON -DTAVRO_BUILD_TESTS=OFF -DTAVRO_BUILD_BENCH=OFF \
  -DTAVRO_FUZZ_SECONDS="$REGRESSION_SECONDS" --graphviz="$BUILD_DIR/graphviz/deps.dot" >/dev/null
# The fuzz targets follow the layers like every other target.
python3 scripts/check_architecture.py "$BUILD_DIR/graphviz/deps.dot"
cmake --build "$BUILD_DIR" -j "$BUILD_JOBS" --target tavro_fuzzers
echo "fuzz: built in $(( $(date +%s) - build_started )) s"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ "$MODE" = regression ]; then
  started=$(date +%s)
  status=0
  ctest --test-dir "$BUILD_DIR" -R '^Fuzz\.' -j "$BUILD_JOBS" --output-on-failure --timeout 300 || status=$?
  echo "fuzz: regression run of every target took $(( $(date +%s) - started )) s"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: a target failed; its input is in $BUILD_DIR/fuzz-crashes/ (and printed above)" >&2
  fi
  exit "$status"
fi

# One target for SECONDS_EACH; its log goes to the build tree.
run_target() {
  local name=$1 folder=$2
  local scratch="$BUILD_DIR/fuzz-corpus/$name" crashes="$folder/crashes/$name"
  local args=(-max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
              -artifact_prefix="$crashes/")
  [ -f "$folder/$name.dict" ] && args+=(-dict="$folder/$name.dict")
  mkdir -p "$scratch" "$crashes"
  "$BUILD_DIR/fuzz/$name" "${args[@]}" "$scratch" "$folder/corpus/$name" \
    >"$BUILD_DIR/fuzz-logs/$name.log" 2>&1
}

mkdir -p "$BUILD_DIR/fuzz-logs"
mapfile -t targets <"$BUILD_DIR/fuzz/targets.txt"
echo "fuzz: ${#targets[@]} targets, $SECONDS_EACH s each, $FUZZ_JOBS at a time"
declare -A pids=()
failed=()
for line in "${targets[@]}"; do
  name=${line%%$'\t'*}
  folder=${line#*$'\t'}
  while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_JOBS" ]; do wait -n || true; done
  run_target "$name" "$folder" &
  pids[$name]=$!
done
for line in "${targets[@]}"; do
  name=${line%%$'\t'*}
  wait "${pids[$name]}" || failed+=("$name")
done

printf '%-20s %10s %9s %7s %7s %8s\n' target runs exec/s cov ft corpus
for line in "${targets[@]}"; do
  name=${line%%$'\t'*}
  log="$BUILD_DIR/fuzz-logs/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: //p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  printf '%-20s %10s %9s %7s %7s %8s\n' "$name" "${runs:--}" "${speed:--}" "${cov:--}" "${ft:--}" "${corp:--}"
done

if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "fuzz: $name failed, see $BUILD_DIR/fuzz-logs/$name.log; input kept in $(grep -P "^$name\t" "$BUILD_DIR/fuzz/targets.txt" | cut -f2)/crashes/$name/" >&2
  done
  exit 1
fi
echo "fuzz: no target failed"
