// The playout-clock mixing check shared by the mixer's speech suites: three users' 10 s of
// speech pushed into the conference mixer by a transport that the external device's 10 ms tick
// drives; the per-user and mixed audio are written as WAVs and judged by ffprobe and by how much
// of each user the mix carries. A suite supplies only where each user's 10 ms frame comes from.
#pragma once

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"
#include "modules/audio_device/audio_device_impl.h"

namespace TavroRTC {
namespace mixer_test {

const int kUsers = 3;
const int kRate = 48000;
const int kBlock = kRate / 100;
const int kTicks = 1000;  // 10 s

// 20 ms libopus packets of 10 s of 16 kHz speech from `offset`, scaled to peak at -6 dBFS.
inline std::vector<std::vector<uint8_t>> OpusUser(const std::vector<int16_t>& speech16k,
                                                  size_t offset) {
  const size_t length = 10 * 16000;
  std::vector<int16_t> in(speech16k.begin() + offset, speech16k.begin() + offset + length);
  int peak = 1;
  for (int16_t s : in) peak = std::max(peak, std::abs(static_cast<int>(s)));
  for (int16_t& s : in) s = static_cast<int16_t>(static_cast<int>(s) * 16384 / peak);

  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  EXPECT_NE(enc, nullptr);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::vector<std::vector<uint8_t>> packets;
  unsigned char packet[1500];
  for (size_t pos = 0; pos + 320 <= in.size(); pos += 320) {
    const int bytes = opus_encode(enc, &in[pos], 320, packet, sizeof(packet));
    EXPECT_GT(bytes, 0);
    packets.emplace_back(packet, packet + std::max(bytes, 0));
  }
  opus_encoder_destroy(enc);
  return packets;
}

// Stands in for the chat engine on the playout path: each tick takes every user's next 10 ms
// from UserFrame, pushes it into the mixer, mixes and plays the result.
class MixingTransport : public AudioTransport {
 public:
  explicit MixingTransport(AudioConferenceMixer* mixer) : per_user_(kUsers), mixer_(mixer) {}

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
    for (int u = 0; u < kUsers; ++u) {
      AudioFrame f;
      if (!UserFrame(u, ticks_, &f)) {
        ++failures_;
        continue;
      }
      f.id_ = u + 1;
      f.mix_level_ = 1.0f;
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
  std::vector<std::vector<int16_t>> per_user_;
  std::vector<int16_t> mixed_;

 protected:
  // User u's 48 kHz mono 10 ms frame for this tick; false counts a failure and leaves the user
  // out of this tick's mix.
  virtual bool UserFrame(int u, int tick, AudioFrame* f) = 0;

 private:
  AudioConferenceMixer* mixer_;
};

inline void WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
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

inline std::string Probe(const std::string& path) {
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

// Correlation of a[i + lag] with b[i]. Raw pointers: the test code is built without
// optimisation, and this runs over every sample at each of the mix's lags.
inline double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b,
                          size_t lag = 0) {
  if (a.size() <= lag) return 0.0;
  const size_t n = std::min(a.size() - lag, b.size());
  const int16_t* pa = a.data() + lag;
  const int16_t* pb = b.data();
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += pa[i];
    mb += pb[i];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double da = pa[i] - ma;
    const double db = pb[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// The mix's limiter works on bands at 48 kHz and delays the mix by about 1 ms against the
// users' own audio: the mix is judged at its best lag up to 2 ms.
inline double MixCorrelation(const std::vector<int16_t>& mixed, const std::vector<int16_t>& user) {
  double best = -1.0;
  for (size_t lag = 0; lag <= 96; ++lag) best = std::max(best, Correlation(mixed, user, lag));
  return best;
}

// Runs `transport` on the external device's playout tick for kTicks (waiting up to
// `deadline_seconds`), then writes every user's and the mixed audio as WAVs under a fresh
// `/tmp/<dir_prefix>_XXXXXX` and judges them.
inline void RunOnDeviceTickAndJudge(MixingTransport* transport, int deadline_seconds,
                                    const std::string& dir_prefix) {
  AudioDeviceModuleImpl* adm = AudioDeviceModuleImpl::Create(nullptr, 1, kDummyAudio);
  adm->AddRef();
  adm->SetAudioTransport(transport);
  ASSERT_EQ(adm->SetExternalDeviceEnabled(true), 0);
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
  while (transport->ticks_ < kTicks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(adm->Terminate(), 0);
  adm->Release();
  ASSERT_EQ(transport->ticks_, kTicks);
  EXPECT_EQ(transport->failures_, 0);

  std::string dir_template = "/tmp/" + dir_prefix + "_XXXXXX";
  ASSERT_NE(mkdtemp(&dir_template[0]), nullptr);
  const std::string dir = dir_template;
  std::vector<std::string> files;
  for (int u = 0; u < kUsers; ++u) {
    files.push_back(dir + "/user" + std::to_string(u + 1) + ".wav");
    WriteWav(files.back(), transport->per_user_[u]);
  }
  files.push_back(dir + "/mixed.wav");
  WriteWav(files.back(), transport->mixed_);
  for (const std::string& file : files) {
    const std::string probe = Probe(file);
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << file << ": " << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << file << ": " << probe;
    EXPECT_NE(probe.find("duration=10.000000"), std::string::npos) << file << ": " << probe;
  }
  for (int u = 0; u < kUsers; ++u) {
    const double r = MixCorrelation(transport->mixed_, transport->per_user_[u]);
    EXPECT_GE(r, 0.3) << "user " << u + 1;
    ::testing::Test::RecordProperty("correlation_user" + std::to_string(u + 1), std::to_string(r));
    printf("user %d: correlation with the mix %.2f\n", u + 1, r);
  }
  int largest_step = 0;
  for (size_t i = 1; i < transport->mixed_.size(); ++i) {
    largest_step =
        std::max(largest_step, std::abs(transport->mixed_[i] - transport->mixed_[i - 1]));
  }
  EXPECT_LE(largest_step, 30000);
  for (const std::string& file : files) unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace mixer_test
}  // namespace TavroRTC
