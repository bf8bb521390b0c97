// The whole audio receive road on the playout clock: three users' libopus streams of espeak-ng
// speech go through one audio coding module each (IncomingPayload, NetEq, decoding,
// PlayoutData10Ms at 48 kHz); a transport driven by the external device's 10 ms tick pulls every
// user's frame, pushes it into the conference mixer and plays the mix. Per-user and mixed audio
// are written as WAVs and judged by ffprobe.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mixer_tick_harness.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"
#include "speech_fixture.h"

namespace TavroRTC {
namespace {

using namespace mixer_test;

// Each tick hands every user's module the packets due by then and pulls one 48 kHz frame per
// user from it.
class AcmMixingTransport : public MixingTransport {
 public:
  AcmMixingTransport(AudioConferenceMixer* mixer,
                     std::vector<std::unique_ptr<AudioCodingModule>>* modules,
                     std::vector<std::vector<std::vector<uint8_t>>> packets, uint8_t payload_type)
      : MixingTransport(mixer), modules_(modules), packets_(std::move(packets)),
        payload_type_(payload_type) {}

 protected:
  bool UserFrame(int u, int tick, AudioFrame* f) override {
    AudioCodingModule* acm = (*modules_)[u].get();
    // One 20 ms packet every other tick.
    if (tick % 2 == 0 && static_cast<size_t>(tick / 2) < packets_[u].size()) {
      const size_t k = tick / 2;
      if (acm->IncomingPayload(packets_[u][k].data(), static_cast<int32_t>(packets_[u][k].size()),
                               payload_type_, static_cast<uint32_t>(960 * k),
                               static_cast<uint16_t>(k), false) < 0) {
        ++failures_;
      }
    }
    int transport_flag_change = 0;
    return acm->PlayoutData10Ms(kRate, f, transport_flag_change) == 0 &&
           f->samples_per_channel_ == kBlock && f->sample_rate_hz_ == kRate &&
           f->num_channels_ == 1;
  }

 private:
  std::vector<std::unique_ptr<AudioCodingModule>>* modules_;
  std::vector<std::vector<std::vector<uint8_t>>> packets_;
  uint8_t payload_type_;
};

TEST(AudioConferenceMixer, MixesUsersThroughTheirAudioCodingModulesOnTheDeviceTick) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GT(speech.size(), 100u * 16000) << "speech fixture missing";
  CodecInst opus;
  ASSERT_GE(AudioCodingModule::Codec("OPUSFB", &opus, 48000, 1, -1), 0);

  std::vector<std::unique_ptr<AudioCodingModule>> modules;
  std::vector<std::vector<std::vector<uint8_t>>> packets;
  for (int u = 0; u < kUsers; ++u) {
    modules.emplace_back(AudioCodingModule::Create(nullptr, u + 1));
    ASSERT_NE(modules.back(), nullptr);
    ASSERT_EQ(modules.back()->RegisterReceiveCodec(opus), 0);
    packets.push_back(OpusUser(speech, u * 30 * 16000));
  }

  std::unique_ptr<AudioConferenceMixer> mixer(AudioConferenceMixer::Create(nullptr, 1));
  ASSERT_NE(mixer, nullptr);
  AcmMixingTransport transport(mixer.get(), &modules, packets,
                               static_cast<uint8_t>(opus.pltype));
  RunOnDeviceTickAndJudge(&transport, 60, "acm_mix");
}

}  // namespace
}  // namespace TavroRTC
