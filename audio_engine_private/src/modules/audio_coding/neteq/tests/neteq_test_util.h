// Packets for the NetEq suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/neteq/audio_decoder_impl.h"
#include "modules/audio_coding/neteq/packet.h"

namespace TavroRTC {
namespace test {

inline Packet* MakePacket(uint8_t pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& bytes,
                          bool primary = true) {
  Packet* p = new Packet;
  p->header.payloadType = pt;
  p->header.sequenceNumber = seq;
  p->header.timestamp = ts;
  p->payload = new uint8_t[bytes.empty() ? 1 : bytes.size()];
  if (!bytes.empty()) std::memcpy(p->payload, bytes.data(), bytes.size());
  p->payload_length = static_cast<int>(bytes.size());
  p->primary = primary;
  return p;
}

inline Packet* MakePacket(uint8_t pt, uint16_t seq, uint32_t ts, size_t length = 10,
                          bool primary = true) {
  return MakePacket(pt, seq, ts, std::vector<uint8_t>(length, 0x5A), primary);
}

inline std::vector<uint8_t> Bytes(const Packet& p) {
  return std::vector<uint8_t>(p.payload, p.payload + p.payload_length);
}

// A raw AAC-LC access unit (48 kHz mono) behind an ADTS header, as FFmpeg's decoder takes it.
inline std::vector<uint8_t> WithAdts(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out(7);
  AudioDecoderAac::WriteAdtsHeader(48000, 1, raw.size(), out.data());
  out[1] = 0xF1;  // MPEG-4 identifier: the sync the decoder passes through
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

// The SID frame the project's CNG encoder sends for the signal (16 kHz, 10 ms blocks).
inline std::vector<uint8_t> SidFor(const std::vector<int16_t>& signal) {
  CNG_enc_inst* enc = nullptr;
  EXPECT_EQ(0, TavroRtcCng_CreateEnc(&enc));
  EXPECT_EQ(0, TavroRtcCng_InitEnc(enc, 16000, 100, 8));
  std::vector<uint8_t> sid;
  for (size_t pos = 0; pos + 160 <= signal.size(); pos += 160) {
    uint8_t bytes[CNG_MAX_SID_BYTES];
    int16_t n = 0;
    const bool last = pos + 320 > signal.size();
    TavroRtcCng_Encode(enc, &signal[pos], 160, bytes, &n, last ? 1 : 0);
    if (n > 0) sid.assign(bytes, bytes + n);
  }
  TavroRtcCng_FreeEnc(enc);
  return sid;
}

}  // namespace test
}  // namespace TavroRTC
