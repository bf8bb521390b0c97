/*
 * Maps a rate such as 8000 to speech_8000.wav under TAVRO_SPEECH_DIR and loads it.
 */
#include "speech_fixture.h"

#include <string>

#include "wav_samples.h"

namespace tavro_test {

std::vector<int16_t> LoadSpeech(int rate) {
  return ReadWavSamples(std::string(TAVRO_SPEECH_DIR) + "/speech_" + std::to_string(rate) + ".wav");
}

}  // namespace tavro_test
