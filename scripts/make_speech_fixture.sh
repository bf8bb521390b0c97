#!/usr/bin/env bash
# Renders the speech fixture used by the audio tests and by the HALC table generator: the fixed
# sentence list media_engine/testdata/speech/sentences.txt spoken by espeak-ng in four voice
# variants (alternating, for a spread of pitch), joined and resampled by ffmpeg to 16-bit mono
# WAV at each rate given (default: 8000 16000), as speech_<rate>.wav next to the list.
# The files are committed; run this only to regenerate them (it needs espeak-ng and ffmpeg).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

DIR=media_engine/testdata/speech
RATES=("$@")
[ ${#RATES[@]} -eq 0 ] && RATES=(8000 16000)

for tool in espeak-ng ffmpeg; do
  if ! command -v "$tool" >/dev/null; then
    echo "make_speech_fixture: $tool is missing (apt-get install espeak-ng ffmpeg)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
VOICES=(en en+f3 en-us+m3 en+f2)
i=0
: > "$WORK/list.txt"
while IFS= read -r line; do
  [ -z "$line" ] && continue
  voice=${VOICES[$((i % ${#VOICES[@]}))]}
  espeak-ng -v "$voice" -s 150 -w "$WORK/s$i.wav" -- "$line"
  echo "file '$WORK/s$i.wav'" >> "$WORK/list.txt"
  i=$((i + 1))
done < "$DIR/sentences.txt"
echo "make_speech_fixture: rendered $i sentences"

for rate in "${RATES[@]}"; do
  ffmpeg -hide_banner -loglevel error -y -f concat -safe 0 -i "$WORK/list.txt" \
    -ac 1 -ar "$rate" -c:a pcm_s16le -map_metadata -1 -fflags +bitexact -flags:a +bitexact \
    "$DIR/speech_$rate.wav"
  echo "make_speech_fixture: wrote $DIR/speech_$rate.wav"
done
