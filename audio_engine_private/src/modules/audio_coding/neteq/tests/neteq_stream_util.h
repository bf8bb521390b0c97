// Packet scripts for NetEq suites: real libopus and PCM16b packets with arrival times, played
// through NetEq on a virtual 10 ms clock.
#pragma once

#include <opus/opus.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/neteq/neteq.h"

namespace TavroRTC {
namespace test {

struct ScriptPacket {
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  int64_t arrival_ms = 0;
  std::vector<uint8_t> payload;
};

// Speech of the given length, the fixture repeated as needed.
inline std::vector<int16_t> SpeechSeconds(int rate, double seconds) {
  const std::vector<int16_t> base = codec_test::LoadSpeech(rate);
  std::vector<int16_t> out;
  const size_t want = static_cast<size_t>(rate * seconds);
  while (!base.empty() && out.size() < want) {
    const size_t take = std::min(base.size(), want - out.size());
    out.insert(out.end(), base.begin(), base.begin() + take);
  }
  return out;
}

// 20 ms Opus packets of mono speech at 48 kHz.
inline std::vector<std::vector<uint8_t>> OpusPackets(const std::vector<int16_t>& pcm,
                                                     int rate = 48000) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  const int frame = rate / 50;
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos + frame <= pcm.size(); pos += frame) {
    uint8_t buf[1500];
    const int n = opus_encode(enc, &pcm[pos], frame, buf, sizeof(buf));
    out.emplace_back(buf, buf + std::max(n, 0));
  }
  opus_encoder_destroy(enc);
  return out;
}

// 20 ms Opus packets of mono speech at 48 kHz as a sender with in-band FEC makes them (SILK or
// hybrid, an expected loss of 20 %), coded up to max_bandwidth (OPUS_BANDWIDTH_...).
inline std::vector<std::vector<uint8_t>> OpusFecPackets(const std::vector<int16_t>& pcm,
                                                        int max_bandwidth) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(max_bandwidth));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos + 960 <= pcm.size(); pos += 960) {
    uint8_t buf[1500];
    const int n = opus_encode(enc, &pcm[pos], 960, buf, sizeof(buf));
    out.emplace_back(buf, buf + std::max(n, 0));
  }
  opus_encoder_destroy(enc);
  return out;
}

// libopus's own decode of the packets, one after the other.
inline std::vector<int16_t> OpusPlainDecode(const std::vector<std::vector<uint8_t>>& packets,
                                            int rate = 48000) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(rate, 1, &err);
  std::vector<int16_t> out;
  std::vector<int16_t> frame(5760);
  for (const auto& p : packets) {
    const int n = opus_decode(dec, p.data(), static_cast<int>(p.size()), frame.data(), 5760, 0);
    out.insert(out.end(), frame.begin(), frame.begin() + std::max(n, 0));
  }
  opus_decoder_destroy(dec);
  return out;
}

// PCM16b payloads (big-endian) of frame samples each.
inline std::vector<std::vector<uint8_t>> Pcm16Packets(const std::vector<int16_t>& pcm,
                                                      int frame) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos + frame <= pcm.size(); pos += frame) {
    std::vector<uint8_t> p(2 * frame);
    for (int i = 0; i < frame; ++i) {
      p[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[pos + i]) >> 8);
      p[2 * i + 1] = static_cast<uint8_t>(pcm[pos + i] & 0xFF);
    }
    out.push_back(std::move(p));
  }
  return out;
}

struct Impairment {
  double loss = 0;        // probability a packet is dropped
  int jitter_ms = 0;      // uniform extra delay 0..jitter_ms
  double reorder = 0;     // probability a packet is held back behind the next one
  uint32_t seed = 1;
};

// A script of packets sent every frame_ms, with loss, jitter and reordering applied; sorted by
// arrival.
inline std::vector<ScriptPacket> MakeScript(const std::vector<std::vector<uint8_t>>& payloads,
                                            uint8_t pt, int samples_per_packet, int frame_ms,
                                            const Impairment& imp, uint16_t first_seq = 1000,
                                            uint32_t first_ts = 12345) {
  std::mt19937 rng(imp.seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<ScriptPacket> script;
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (u(rng) < imp.loss) continue;
    ScriptPacket p;
    p.payload_type = pt;
    p.seq = static_cast<uint16_t>(first_seq + i);
    p.timestamp = first_ts + static_cast<uint32_t>(i * samples_per_packet);
    p.arrival_ms = static_cast<int64_t>(i) * frame_ms +
                   (imp.jitter_ms > 0 ? static_cast<int64_t>(u(rng) * imp.jitter_ms) : 0);
    if (u(rng) < imp.reorder) p.arrival_ms += frame_ms + 1;
    p.payload = payloads[i];
    script.push_back(std::move(p));
  }
  std::stable_sort(script.begin(), script.end(),
                   [](const ScriptPacket& a, const ScriptPacket& b) {
                     return a.arrival_ms < b.arrival_ms;
                   });
  return script;
}

inline TavroRtcRTPHeader HeaderOf(const ScriptPacket& p, uint32_t ssrc = 0x1234) {
  TavroRtcRTPHeader h;
  h.header.payloadType = p.payload_type;
  h.header.sequenceNumber = p.seq;
  h.header.timestamp = p.timestamp;
  h.header.ssrc = ssrc;
  return h;
}

struct PlayResult {
  std::vector<int16_t> audio;
  std::vector<NetEqOutputType> types;
  std::vector<Operations> operations;  // filled by the caller's hook when wanted
  std::vector<uint32_t> playout_timestamps;
  std::vector<Modes> modes;          // NetEq's mode after each block
  std::vector<size_t> sync_lengths;  // samples per channel in the sync buffer
  int failures = 0;
  int wrong_lengths = 0;
  int inserted = 0;
};

}  // namespace test
}  // namespace TavroRTC
