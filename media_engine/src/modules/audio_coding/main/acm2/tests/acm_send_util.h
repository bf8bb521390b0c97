// Doubles and helpers of the send-side suites: a transport that keeps every payload with its
// fragments, a frame-type log, a recording sink for the sent blocks, and feeding of mono or
// stereo PCM in 10 ms frames through Add10MsData and Process.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "ICMFile.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"

namespace TavroRTC {
namespace acm_send {

struct Fragment {
  uint32_t offset;
  uint32_t length;
  uint16_t time_diff;
  uint8_t payload_type;
};

struct SentPacket {
  FrameType type;
  uint8_t payload_type;
  uint32_t timestamp;
  std::vector<uint8_t> payload;  // payload_size bytes from the payload pointer
  std::vector<Fragment> fragments;
  std::vector<std::vector<uint8_t>> fragment_bytes;
};

class PacketLog : public ACMSendCallback {
 public:
  int32_t SendData(FrameType frame_type, uint8_t payload_type, uint32_t timestamp,
                   const uint8_t* payload, uint16_t payload_size,
                   const RTPFragmentationHeader* fragmentation) override {
    std::lock_guard<std::mutex> lock(mutex);
    SentPacket p;
    p.type = frame_type;
    p.payload_type = payload_type;
    p.timestamp = timestamp;
    if (fragmentation == nullptr) {
      p.payload.assign(payload, payload + payload_size);
    } else {
      for (int i = 0; i < fragmentation->fragmentationVectorSize; ++i) {
        const Fragment f = {fragmentation->fragmentationOffset[i],
                            fragmentation->fragmentationLength[i],
                            fragmentation->fragmentationTimeDiff[i],
                            fragmentation->fragmentationPlType[i]};
        p.fragments.push_back(f);
        p.fragment_bytes.emplace_back(payload + f.offset, payload + f.offset + f.length);
      }
    }
    packets.push_back(std::move(p));
    return result;
  }
  std::mutex mutex;
  std::vector<SentPacket> packets;
  int32_t result = 0;
};

class FrameTypeLog : public ACMFrameTypeCallback {
 public:
  int32_t ReportFrameType(int16_t frame_type) override {
    types.push_back(frame_type);
    return 0;
  }
  std::vector<int16_t> types;
};

// Keeps what the module hands the recording sink's second operation.
class SentAudioSink : public ACMAudioFileCallback {
 public:
  int32_t writeAudioFrame(uint32_t, int, int, const int16_t*, int) override {
    ++playout_calls;
    return 0;
  }
  int32_t writeSentAudioFrame(uint32_t timestamp, int reserved, int channels,
                              const int16_t* data, int bytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    timestamps.push_back(timestamp);
    channel_counts.push_back(channels);
    byte_counts.push_back(bytes);
    if (reserved != 0) ++odd_arguments;
    samples.insert(samples.end(), data, data + bytes / 2);
    return 0;
  }
  std::mutex mutex;
  int playout_calls = 0;
  int odd_arguments = 0;
  std::vector<uint32_t> timestamps;
  std::vector<int> channel_counts;
  std::vector<int> byte_counts;
  std::vector<int16_t> samples;
};

inline AudioFrame MakeFrame(const int16_t* samples, int rate, int channels, uint32_t timestamp) {
  AudioFrame frame;
  frame.sample_rate_hz_ = rate;
  frame.samples_per_channel_ = rate / 100;
  frame.num_channels_ = channels;
  frame.timestamp_ = timestamp;
  memcpy(frame.data_, samples, sizeof(int16_t) * (rate / 100) * channels);
  return frame;
}

// Feeds interleaved pcm in 10 ms frames (timestamps first_ts + i x rate / 100), calling Process
// after each; returns Process's results. A refused Add10MsData ends the feed early.
inline std::vector<int> Feed(AudioCodingModule* acm, const std::vector<int16_t>& pcm, int rate,
                             int channels, uint32_t first_ts = 0) {
  std::vector<int> results;
  const size_t block = static_cast<size_t>(rate / 100) * channels;
  uint32_t ts = first_ts;
  for (size_t at = 0; at + block <= pcm.size(); at += block) {
    const AudioFrame frame = MakeFrame(&pcm[at], rate, channels, ts);
    if (acm->Add10MsData(frame) != 0) break;
    results.push_back(acm->Process());
    ts += rate / 100;
  }
  return results;
}

inline double RmsDb(const int16_t* x, size_t n) {
  double e = 1e-9;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(e / (n > 0 ? n : 1));
}

// Normalised correlation of a[i + lag] with b[i] over n samples.
inline double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b,
                          size_t lag, size_t start, size_t n, size_t step = 1) {
  double ab = 0, aa = 1e-9, bb = 1e-9;
  for (size_t i = start; i < start + n && i + lag < a.size() && i < b.size(); i += step) {
    const double x = a[i + lag];
    const double y = b[i];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return ab / std::sqrt(aa * bb);
}

// The best correlation of a (delayed) against b over lags 0 .. max_lag: coarse, then refined.
inline double BestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b,
                              size_t max_lag, size_t start, size_t n, size_t* best_lag = nullptr) {
  size_t coarse = 0;
  double best = -2;
  for (size_t lag = 0; lag <= max_lag; lag += 8) {
    const double c = Correlation(a, b, lag, start, n, 8);
    if (c > best) {
      best = c;
      coarse = lag;
    }
  }
  best = -2;
  size_t found = coarse;
  for (size_t lag = coarse >= 16 ? coarse - 16 : 0; lag <= coarse + 16; ++lag) {
    const double c = Correlation(a, b, lag, start, n);
    if (c > best) {
      best = c;
      found = lag;
    }
  }
  if (best_lag) *best_lag = found;
  return best;
}

}  // namespace acm_send
}  // namespace TavroRTC
