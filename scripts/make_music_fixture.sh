#!/usr/bin/env bash
# Renders the music fixture used by the music detector's tests and by its weight generator
# (tools/md_weights): a fixed sequence of plucked and sine chords synthesised by sox, 16-bit mono
# WAV at 16 kHz, as media_engine/testdata/music/music_16000.wav.
# The file is committed; run this only to regenerate it (it needs sox).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

DIR=media_engine/testdata/music
if ! command -v sox >/dev/null; then
  echo "make_music_fixture: sox is missing (apt-get install sox)" >&2
  exit 1
fi
mkdir -p "$DIR"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Each line: synth type, duration in seconds, then the notes of the chord.
CHORDS=(
  "pluck 1.0 C4 E4 G4"
  "sine 1.5 A3 C4 E4"
  "pluck 0.5 F3 A3 C4"
  "pluck 0.5 G3 B3 D4"
  "sine 2.0 D4 F4 A4"
  "pluck 1.0 E3 G3 B3"
  "sine 1.0 C3 G3 E4"
  "pluck 0.75 A4 C5 E5"
  "pluck 0.75 G4 B4 D5"
  "sine 1.5 F4 A4 C5"
  "pluck 1.0 D3 A3 F4"
  "sine 1.0 B3 D4 F#4"
  "pluck 0.5 C5 E5 G5"
  "pluck 0.5 E4 G4 C5"
  "sine 2.0 G3 B3 D4 G4"
  "pluck 1.0 A2 E3 A3 C4"
)
i=0
: > "$WORK/list.txt"
for chord in "${CHORDS[@]}"; do
  read -r type len notes <<< "$chord"
  set -- $notes
  specs=()
  for note in "$@"; do specs+=("$type" "$note"); done
  sox -n -r 16000 -b 16 -c $# "$WORK/c$i.wav" synth "$len" "${specs[@]}"
  sox "$WORK/c$i.wav" -c 1 "$WORK/m$i.wav" remix - fade 0.01 "$len" 0.05 norm -8
  i=$((i + 1))
done
files=()
for ((k = 0; k < i; ++k)); do files+=("$WORK/m$k.wav"); done
# The sequence twice, for a fixture of about 35 seconds.
sox "${files[@]}" "${files[@]}" "$DIR/music_16000.wav"
echo "make_music_fixture: wrote $DIR/music_16000.wav"
