// The mixer on the playout clock: three users' espeak-ng speech, encoded and decoded by libopus
// at 48 kHz, pushed into the mixer by a transport that the external device's 10 ms tick drives
// for 10 s; the per-user and mixed audio are written as WAVs and judged by ffprobe.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "mixer_tick_harness.h"
#include "speech_fixture.h"

namespace TavroRTC {
namespace {

using namespace mixer_test;

// One user's audio as the receive path would hand it out: the user's libopus packets through a
// 48 kHz decoder.
std::vector<int16_t> DecodedUser(const std::vector<int16_t>& speech16k, size_t offset) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  EXPECT_NE(dec, nullptr);
  std::vector<int16_t> out;
  int16_t pcm[960];
  for (const std::vector<uint8_t>& packet : OpusUser(speech16k, offset)) {
    const int samples = opus_decode(dec, packet.data(), static_cast<opus_int32>(packet.size()),
                                    pcm, 960, 0);
    EXPECT_EQ(samples, 960);
    out.insert(out.end(), pcm, pcm + std::max(samples, 0));
  }
  opus_decoder_destroy(dec);
  return out;
}

// Each tick hands the mixer every user's next 10 ms of decoded audio.
class DecodedMixingTransport : public MixingTransport {
 public:
  DecodedMixingTransport(AudioConferenceMixer* mixer, std::vector<std::vector<int16_t>> users)
      : MixingTransport(mixer), users_(std::move(users)) {}

 protected:
  bool UserFrame(int u, int tick, AudioFrame* f) override {
    const size_t pos = static_cast<size_t>(tick) * kBlock;
    f->sample_rate_hz_ = kRate;
    f->samples_per_channel_ = kBlock;
    f->num_channels_ = 1;
    f->speech_type_ = AudioFrame::kNormalSpeech;
    f->vad_activity_ = AudioFrame::kVadActive;
    for (int i = 0; i < kBlock; ++i) {
      f->data_[i] = pos + i < users_[u].size() ? users_[u][pos + i] : 0;
    }
    return true;
  }

 private:
  std::vector<std::vector<int16_t>> users_;
};

TEST(AudioConferenceMixer, MixesOpusDecodedSpeechOnTheDeviceTick) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GT(speech.size(), 100u * 16000) << "speech fixture missing";
  std::vector<std::vector<int16_t>> users;
  for (int u = 0; u < kUsers; ++u) users.push_back(DecodedUser(speech, u * 30 * 16000));

  std::unique_ptr<AudioConferenceMixer> mixer(AudioConferenceMixer::Create(nullptr, 1));
  ASSERT_NE(mixer, nullptr);
  DecodedMixingTransport transport(mixer.get(), users);
  RunOnDeviceTickAndJudge(&transport, 40, "mixer_speech");
}

}  // namespace
}  // namespace TavroRTC
