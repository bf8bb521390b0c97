// The committed speech fixture: espeak-ng sentences as 16-bit mono WAV at 8 and 16 kHz.
#pragma once

#include <cstdint>
#include <vector>

namespace tavro_test {

// Samples of media_engine/testdata/speech/speech_<rate>.wav; empty if it cannot be read.
std::vector<int16_t> LoadSpeech(int rate);

}  // namespace tavro_test
