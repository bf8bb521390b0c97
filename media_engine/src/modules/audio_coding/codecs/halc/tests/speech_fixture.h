// Reads the committed speech fixture (16-bit mono WAV) for the HALC tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halc_test {

// Samples of media_engine/testdata/speech/speech_<rate>.wav; empty if it cannot be read.
std::vector<int16_t> LoadSpeech(int rate);

}  // namespace halc_test
