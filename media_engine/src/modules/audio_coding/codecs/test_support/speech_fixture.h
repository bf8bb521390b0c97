// The committed speech fixture (16-bit mono WAV at 8 and 16 kHz) for the codec suites and the
// speech-codec benchmark; other rates are resampled from the 16 kHz file with libswresample.
#pragma once

#include <cstdint>
#include <vector>

namespace codec_test {

// Samples of speech at the rate (8000 and 16000 read as they are, any other rate resampled from
// 16 kHz), at most max_seconds long; empty when the file cannot be read.
std::vector<int16_t> LoadSpeech(int rate, double max_seconds = 1e9);

// Signal-to-noise ratio in dB of test against reference over their common length.
double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test);

}  // namespace codec_test
