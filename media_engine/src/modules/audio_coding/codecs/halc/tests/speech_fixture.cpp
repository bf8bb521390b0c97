/*
 * Locates speech fixtures by sample rate for the shared WAV reader.
 */
#include "speech_fixture.h"

#include "common_audio/tests/wav_samples.h"

namespace halc_test {

// A rate of 16000 reads HALC_SPEECH_DIR/speech_16000.wav.
std::vector<int16_t> LoadSpeech(int rate) {
  return tavro_test::ReadWavSamples(std::string(HALC_SPEECH_DIR) + "/speech_" + std::to_string(rate) +
                                    ".wav");
}

}  // namespace halc_test
