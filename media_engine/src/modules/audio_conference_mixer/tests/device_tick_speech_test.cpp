// The mixer on the playout clock: three users' espeak-ng speech, encoded and decoded by libopus
// at 48 kHz, pushed into the mixer by a transport that the external device's 10 ms tick drives
// for 10 s; the per-user and mixed audio are written as WAVs and judged by ffprobe.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"
#include "modules/audio_device/audio_device_impl.h"
#include "speech_fixture.h"

namespace TavroRTC {
namespace {

const int kUsers = 3;
const int kRate = 48000;
const int kBlock = kRate / 100;
const int kTicks = 1000;  // 10 s

// One user's audio as the receive path would hand it out: 16 kHz speech, peak -6 dBFS, through
// a libopus encoder and a 48 kHz decoder in 20 ms packets.
std::vector<int16_t> DecodedUser(const std::vector<int16_t>& speech16k, size_t offset) {
  const size_t length = 10 * 16000;
  std::vector<int16_t> in(speech16k.begin() + offset, speech16k.begin() + offset + length);
  int peak = 1;
  for (int16_t s : in) peak = std::max(peak, std::abs(static_cast<int>(s)));
  for (int16_t& s : in) s = static_cast<int16_t>(static_cast<int>(s) * 16384 / peak);

  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  EXPECT_TRUE(enc && dec);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::vector<int16_t> out;
  unsigned char packet[1500];
  int16_t pcm[960];
  for (size_t pos = 0; pos + 320 <= in.size(); pos += 320) {
    const int bytes = opus_encode(enc, &in[pos], 320, packet, sizeof(packet));
    EXPECT_GT(bytes, 0);
    const int samples = opus_decode(dec, packet, bytes, pcm, 960, 0);
    EXPECT_EQ(samples, 960);
    out.insert(out.end(), pcm, pcm + std::max(samples, 0));
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
  return out;
}

// Stands in for the chat engine on the playout path: each tick takes every user's next 10 ms,
// pushes it into the mixer, mixes and plays the result.
class MixingTransport : public AudioTransport {
 public:
  MixingTransport(AudioConferenceMixer* mixer, std::vector<std::vector<int16_t>> users)
      : mixer_(mixer), users_(std::move(users)), per_user_(kUsers) {}

  int32_t PushRecordedData(const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t,
                           uint32_t, bool, uint32_t&) override {
    return 0;
  }
  int32_t PushLoopbackData(const void*, uint32_t, uint8_t, uint8_t, uint32_t) override {
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                           uint32_t samplesPerSec, void* audioSamples,
                           uint32_t& nSamplesOut) override {
    nSamplesOut = nSamples;
    memset(audioSamples, 0, nSamples * nBytesPerSample);
    if (ticks_ >= kTicks || samplesPerSec != kRate || nChannels != 1 || nSamples != kBlock) {
      return 0;
    }
    const size_t pos = static_cast<size_t>(ticks_) * kBlock;
    for (int u = 0; u < kUsers; ++u) {
      AudioFrame f;
      f.id_ = u + 1;
      f.sample_rate_hz_ = kRate;
      f.samples_per_channel_ = kBlock;
      f.num_channels_ = 1;
      f.speech_type_ = AudioFrame::kNormalSpeech;
      f.vad_activity_ = AudioFrame::kVadActive;
      f.mix_level_ = 1.0f;
      for (int i = 0; i < kBlock; ++i) {
        f.data_[i] = pos + i < users_[u].size() ? users_[u][pos + i] : 0;
      }
      per_user_[u].insert(per_user_[u].end(), f.data_, f.data_ + kBlock);
      mixer_->PushParticipantFrame(u + 1, f);
    }
    if (mixer_->Process() != 0) ++failures_;
    AudioFrame mixed;
    mixer_->GetMixedFrame(&mixed);
    if (mixed.samples_per_channel_ != kBlock || mixed.sample_rate_hz_ != kRate) ++failures_;
    mixed_.insert(mixed_.end(), mixed.data_, mixed.data_ + kBlock);
    memcpy(audioSamples, mixed.data_, kBlock * sizeof(int16_t));
    ++ticks_;
    return 0;
  }

  std::atomic<int> ticks_{0};
  int failures_ = 0;
  AudioConferenceMixer* mixer_;
  std::vector<std::vector<int16_t>> users_;
  std::vector<std::vector<int16_t>> per_user_;
  std::vector<int16_t> mixed_;
};

void WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

std::string Probe(const std::string& path) {
  const std::string cmd = "ffprobe -v error -show_entries stream=sample_rate,channels,duration "
                          "-of default=noprint_wrappers=1 '" + path + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

TEST(AudioConferenceMixer, MixesOpusDecodedSpeechOnTheDeviceTick) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  ASSERT_GT(speech.size(), 100u * 16000) << "speech fixture missing";
  std::vector<std::vector<int16_t>> users;
  for (int u = 0; u < kUsers; ++u) users.push_back(DecodedUser(speech, u * 30 * 16000));

  std::unique_ptr<AudioConferenceMixer> mixer(AudioConferenceMixer::Create(nullptr, 1));
  ASSERT_NE(mixer, nullptr);
  MixingTransport transport(mixer.get(), users);
  AudioDeviceModuleImpl* adm = AudioDeviceModuleImpl::Create(nullptr, 1, kDummyAudio);
  adm->AddRef();
  adm->SetAudioTransport(&transport);
  ASSERT_EQ(adm->SetExternalDeviceEnabled(true), 0);
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (transport.ticks_ < kTicks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(adm->Terminate(), 0);
  adm->Release();
  ASSERT_EQ(transport.ticks_, kTicks);
  EXPECT_EQ(transport.failures_, 0);

  char dir_template[] = "/tmp/mixer_speech_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::vector<std::string> files;
  for (int u = 0; u < kUsers; ++u) {
    files.push_back(dir + "/user" + std::to_string(u + 1) + ".wav");
    WriteWav(files.back(), transport.per_user_[u]);
  }
  files.push_back(dir + "/mixed.wav");
  WriteWav(files.back(), transport.mixed_);
  for (const std::string& file : files) {
    const std::string probe = Probe(file);
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << file << ": " << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << file << ": " << probe;
    EXPECT_NE(probe.find("duration=10.000000"), std::string::npos) << file << ": " << probe;
  }
  for (int u = 0; u < kUsers; ++u) {
    const double r = Correlation(transport.mixed_, transport.per_user_[u]);
    EXPECT_GE(r, 0.3) << "user " << u + 1;
    RecordProperty("correlation_user" + std::to_string(u + 1), std::to_string(r));
  }
  int largest_step = 0;
  for (size_t i = 1; i < transport.mixed_.size(); ++i) {
    largest_step = std::max(largest_step, std::abs(transport.mixed_[i] - transport.mixed_[i - 1]));
  }
  EXPECT_LE(largest_step, 30000);
  for (const std::string& file : files) unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace TavroRTC
