#!/usr/bin/env bash
# Builds the library, the example host program and the recorder, then records
# a short scripted channel into ${DEMO_ROOT:-/tmp/tavro-demo} and shows the files.
#
# The real RTC client stack and media engine are not built yet, so the recorder
# here runs over the tests' stand-in stack: it plays a script of channel events
# (two users join, one sends H.264 and audio, one VP8) with real x264/libvpx media.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=ON \
  -DTAVRO_BUILD_BENCH=OFF > /dev/null
cmake --build build -j "$(nproc)" --target record_channel corvane_standin_program

ROOT=${DEMO_ROOT:-/tmp/tavro-demo}
mkdir -p "$ROOT"
SCRIPT=$(mktemp)
trap 'rm -f "$SCRIPT"' EXIT
cat > "$SCRIPT" <<'SCRIPT'
join_success
user_joined 1001
user_joined 1002
h264 1001 150 40 640 360
pcm 1001 600 10
vp8 1002 100 40 320 240
wait_media
user_offline 1002 0
SCRIPT

echo "demo: recording channel \"demo\" for 8 s into $ROOT (stand-in client stack)"
CORVANE_STANDIN_SCRIPT="$SCRIPT" build/bin/record_channel \
  --appId 0123456789abcdef0123456789abcdef --channel demo --uid 0 \
  --appliteDir build/tests/standin --recordFileRootDir "$ROOT" --idle 30 --duration 8

DIR=$(ls -dt "$ROOT"/*/demo_* | head -1)
echo
echo "demo: recording folder $DIR"
ls -l "$DIR"
for f in "$DIR"/*.mp4 "$DIR"/*.aac "$DIR"/*.webm; do
  [ -e "$f" ] || continue
  echo "== $(basename "$f")"
  ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,nb_frames \
    -show_entries format=duration -of compact "$f"
done
