#!/usr/bin/env bash
# Records a channel on one machine with the real stack: the loopback lookup and media-server
# stand-in starts on free ports, the example host program joins channel "demo" (its recording
# library starts the shipped recorder `corvane`), three talkers join and send real encoded media
# over UDP (H.264 + Opus with a 440 Hz tone, VP8 + Opus with a 660 Hz tone, the second talker's
# audio made by the media engine's own send path, and H.264 + Opus with an 880 Hz tone, the third
# talker's pictures packed by the media engine's packer), the host leaves, and
# the files are shown with ffprobe and checked against what the talkers sent.
#
# Recordings go to ${DEMO_ROOT:-/tmp/tavro-demo}; the build to ${DEMO_BUILD_DIR:-build}, with
# ${DEMO_JOBS:-$(nproc)} jobs, its output to demo-build.log there.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD=${DEMO_BUILD_DIR:-build}
ROOT=${DEMO_ROOT:-/tmp/tavro-demo}
SECONDS_TO_TALK=${DEMO_SECONDS:-6}
APP_ID=0123456789abcdef0123456789abcdef
CHANNEL=demo

bash scripts/install-deps.sh
# The build says one line; its whole output goes to a file, shown in part only when it fails.
mkdir -p "$BUILD"
BUILD_LOG=$BUILD/demo-build.log
BUILD_START=$SECONDS
if ! {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=OFF \
    -DTAVRO_BUILD_BENCH=OFF &&
    cmake --build "$BUILD" -j "${DEMO_JOBS:-$(nproc)}" \
      --target record_channel corvane standin talker recording_check
} > "$BUILD_LOG" 2>&1; then
  echo "demo: the build failed; the end of $BUILD_LOG:" >&2
  tail -n 40 "$BUILD_LOG" >&2
  exit 1
fi
WARNINGS=$(grep -c "warning:" "$BUILD_LOG" || true)
echo "demo: built the recorder, host, stand-in, talker and checker in $BUILD/" \
  "($((SECONDS - BUILD_START)) s, $WARNINGS compiler warnings; full log $BUILD_LOG)"
BIN=$BUILD/bin

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavro-demo-run.XXXXXX")
# Only jobs still running are signalled: the pid of one already waited for may be another's now.
cleanup() {
  local running
  running=$(jobs -pr)
  if [ -n "$running" ]; then
    kill $running 2> /dev/null || true
    wait $running 2> /dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $3 seconds for the text $2 in the file $1.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    if grep -q -- "$2" "$1" 2> /dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo: no \"$2\" in $1 after $3 s:" >&2
  cat "$1" >&2 || true
  return 1
}

# The host leaves as on Ctrl-C and must end cleanly.
host_leaves() {
  echo "demo: the host leaves"
  kill -INT "$HOST"
  if ! wait "$HOST"; then
    echo "demo: the host program failed:" >&2
    cat "$WORK/host.out" >&2
    exit 1
  fi
}

# The stand-in takes free ports and says which: "lookup A:P media A:Q".
"$BIN/standin" --address 127.0.0.1 --log "$WORK/servers.log" > "$WORK/standin.out" 2>&1 &
wait_for "$WORK/standin.out" "^lookup " 10
LOOKUP=$(awk '/^lookup / { print $2; exit }' "$WORK/standin.out")
echo "demo: lookup server $LOOKUP, media server $(awk '/^lookup / { print $4; exit }' "$WORK/standin.out")"

# --mix: the recorder composes the whole channel into one MP4 instead. Three talkers (frame
# numbers drawn as blocks, tones of 440, 620 and 830 Hz) are placed by the host's layout, one large
# region and two small; ${DEMO_MIX_SECONDS:-20} s later the host leaves. Halfway through the host
# sends a second layout that moves every talker, and a few seconds later talker 1003 is stopped
# while the recording goes on. The checker reads each talker's frame numbers back from its region
# of every frame and the three tones from the AAC track.
if [ "${1:-}" = "--mix" ]; then
  MIX_SECONDS=${DEMO_MIX_SECONDS:-20}
  MIX_LAYOUT_1="1001:0,0,0.666667,0.666667;1002:0.666667,0,0.333333,0.333333;1003:0.666667,0.333333,0.333333,0.333333"
  MIX_LAYOUT_2="1002:0.333333,0.333333,0.666667,0.666667;1001:0,0,0.333333,0.333333;1003:0,0.333333,0.333333,0.333333"
  mkdir -p "$ROOT"
  "$BIN/record_channel" --appId "$APP_ID" --channel "$CHANNEL-mix" --uid 0 --appliteDir "$BIN" \
    --recordFileRootDir "$ROOT" --lookup "$LOOKUP" --idle 30 \
    --isMixingEnabled 1 --mixResolution 960,540,15,800 --mixedVideoAudio 1 \
    --layout "$MIX_LAYOUT_1" --layout "$((MIX_SECONDS / 2))@$MIX_LAYOUT_2" > "$WORK/host.out" 2>&1 &
  HOST=$!
  wait_for "$WORK/host.out" "^recording folder: " 30
  DIR=$(sed -n 's/^recording folder: //p' "$WORK/host.out" | head -1)
  wait_for "$DIR/recording_sys.log" " join channel $CHANNEL-mix success" 30
  echo "demo: the recorder joined channel \"$CHANNEL-mix\" in mixing mode (960x540, 15 fps, 800 kbit/s);" \
    "recording into $DIR"
  MIX_TALKERS=()
  for who in 1001:440 1002:620 1003:830; do
    "$BIN/talker" --app-id "$APP_ID" --channel "$CHANNEL-mix" --lookup "$LOOKUP" --uid "${who%%:*}" \
      --unified --video h264 --tone "${who##*:}" --duration $((MIX_SECONDS * 3)) --quiet \
      > "$WORK/talker-${who%%:*}.out" 2>&1 &
    MIX_TALKERS+=($!)
  done
  echo "demo: talkers 1001, 1002 and 1003 send H.264 + Opus (440, 620, 830 Hz)"
  wait_for "$WORK/host.out" "setVideoMixingLayout: layout 2" $((MIX_SECONDS + 30))
  echo "demo: the host sent its second layout"
  sleep $((MIX_SECONDS / 5))
  echo "demo: talker 1003 is stopped; the recording goes on"
  kill -TERM "${MIX_TALKERS[2]}"
  wait "${MIX_TALKERS[2]}" || true
  sleep $((MIX_SECONDS / 4))
  host_leaves
  kill -TERM "${MIX_TALKERS[0]}" "${MIX_TALKERS[1]}"
  wait "${MIX_TALKERS[0]}" "${MIX_TALKERS[1]}" || true
  echo
  echo "demo: recording folder $DIR"
  ls -l "$DIR"
  for f in "$DIR"/*.mp4; do
    [ -e "$f" ] || continue
    echo "== $(basename "$f")"
    ffprobe -v error -show_entries stream=codec_name,width,height,avg_frame_rate,sample_rate,nb_frames \
      -show_entries format=duration -of compact "$f"
  done
  echo
  echo "demo: checking the mixed recording"
  "$BIN/recording_check" --mixed-layout "$MIX_LAYOUT_1" --mixed-layout "$MIX_LAYOUT_2" \
    --mixed-size 960x540 --mixed-fps 15 --mixed-tone 1001=440 --mixed-tone 1002=620 \
    --mixed-tone 1003=830 --mixed-leaves 1003 "$DIR"
  exit
fi

mkdir -p "$ROOT"
"$BIN/record_channel" --appId "$APP_ID" --channel "$CHANNEL" --uid 0 --appliteDir "$BIN" \
  --recordFileRootDir "$ROOT" --lookup "$LOOKUP" --idle 30 > "$WORK/host.out" 2>&1 &
HOST=$!
wait_for "$WORK/host.out" "^recording folder: " 30
DIR=$(sed -n 's/^recording folder: //p' "$WORK/host.out" | head -1)
# The library tells its host of no join of the recorder's own: the recorder's log does.
wait_for "$DIR/recording_sys.log" " join channel $CHANNEL success" 30
echo "demo: the recorder joined channel \"$CHANNEL\"; recording into $DIR"

"$BIN/talker" --app-id "$APP_ID" --channel "$CHANNEL" --lookup "$LOOKUP" --uid 1001 \
  --unified --video h264 --tone 440 --duration "$SECONDS_TO_TALK" --record-video "$WORK/sent-1001.h264" \
  --quiet > "$WORK/talker-1001.out" 2>&1 &
T1=$!
# Talker 1002's audio goes through the media engine's own send path; 1001 makes its own packets.
"$BIN/talker" --app-id "$APP_ID" --channel "$CHANNEL" --lookup "$LOOKUP" --uid 1002 \
  --unified --video vp8 --tone 660 --duration "$SECONDS_TO_TALK" --record-video "$WORK/sent-1002.ivf" \
  --engine-audio --quiet > "$WORK/talker-1002.out" 2>&1 &
T2=$!
# Talker 1003's pictures go out through the media engine's packer.
"$BIN/talker" --app-id "$APP_ID" --channel "$CHANNEL" --lookup "$LOOKUP" --uid 1003 \
  --unified --video h264 --tone 880 --duration "$SECONDS_TO_TALK" --record-video "$WORK/sent-1003.h264" \
  --engine-video --quiet > "$WORK/talker-1003.out" 2>&1 &
T3=$!
echo "demo: talker 1001 sends H.264 + Opus (440 Hz), talker 1002 VP8 + Opus (660 Hz, through the" \
  "engine's send path), talker 1003 H.264 (through the engine's packer) + Opus (880 Hz) for" \
  "$SECONDS_TO_TALK s"
for t in $T1 $T2 $T3; do
  if ! wait "$t"; then
    echo "demo: a talker failed:" >&2
    cat "$WORK"/talker-*.out >&2
    exit 1
  fi
done

host_leaves
echo
echo "demo: what the host heard"
grep -E "^on|^joinChannel|^leaving|^released" "$WORK/host.out" | sed 's/^/  /'

echo
echo "demo: recording folder $DIR"
ls -l "$DIR"
for f in "$DIR"/*.mp4 "$DIR"/*.aac "$DIR"/*.webm; do
  [ -e "$f" ] || continue
  echo "== $(basename "$f")"
  ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,nb_frames \
    -show_entries format=duration -of compact "$f"
done

echo
echo "demo: checking the recording against what the talkers sent"
"$BIN/recording_check" --h264 "1001=$WORK/sent-1001.h264" --h264 "1003=$WORK/sent-1003.h264" \
  --vp8 "1002=$WORK/sent-1002.ivf" --tone 1001=440 --tone 1002=660 --tone 1003=880 "$DIR"
