#!/usr/bin/env bash
# Fits the 8 to 16 kHz bandwidth extender's cepstrum mapping network and rewrites
# media_engine/src/modules/audio_coding/main/acm2/acm_bwe_network.cpp.
#
# Training speech: tools/bwe_fit/training_sentences.txt (different sentences from the test
# fixture) spoken by espeak-ng in several voices, resampled by ffmpeg to 16 kHz (the wideband
# original) and from that to 8 kHz (the narrowband copy). The fitting runs tools/bwe_fit, built
# in the build directory given (default build-rel). The generated file is committed; run this only
# to refit. Needs espeak-ng and ffmpeg.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD=${1:-build-rel}

for tool in espeak-ng ffmpeg; do
  if ! command -v "$tool" >/dev/null; then
    echo "fit_bwe_network: $tool is missing (apt-get install espeak-ng ffmpeg)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
VOICES=(en en+f3 en-us+m3 en+f2 en-us en+m7 en-gb-x-rp+f4)
SPEEDS=(140 165)
: > "$WORK/list.txt"
i=0
while IFS= read -r line; do
  [ -z "$line" ] && continue
  for speed in "${SPEEDS[@]}"; do
    voice=${VOICES[$((i % ${#VOICES[@]}))]}
    espeak-ng -v "$voice" -s "$speed" -w "$WORK/s$i.wav" -- "$line"
    echo "file '$WORK/s$i.wav'" >> "$WORK/list.txt"
    i=$((i + 1))
  done
done < tools/bwe_fit/training_sentences.txt
echo "fit_bwe_network: rendered $i utterances"

ffmpeg -hide_banner -loglevel error -y -f concat -safe 0 -i "$WORK/list.txt" \
  -ac 1 -ar 16000 -f s16le -c:a pcm_s16le "$WORK/wb.raw"
ffmpeg -hide_banner -loglevel error -y -f s16le -ar 16000 -ac 1 -i "$WORK/wb.raw" \
  -ar 8000 -f s16le -c:a pcm_s16le "$WORK/nb.raw"

cmake --build "$BUILD" --target bwe_fit
"$BUILD/bin/bwe_fit" "$WORK/wb.raw" "$WORK/nb.raw" \
  media_engine/src/modules/audio_coding/main/acm2/acm_bwe_network.cpp
echo "fit_bwe_network: wrote media_engine/src/modules/audio_coding/main/acm2/acm_bwe_network.cpp"
