// The jitter buffer's insert path with outside payloads: a script of packets (payload type,
// sequence and timestamp steps, flags, payload) into one NetEq with PCM16b (mono and five
// channels), Opus, comfort noise, RED, telephone events, stereo G.722 and AAC-LC registered,
// with 10 ms blocks pulled in between. Every pull must hand back one whole block or fail
// cleanly; nothing may be read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "payload_script.h"
#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/neteq/neteq.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

const uint8_t kTypes[] = {94, 111, 98, 127, 101, 0x80 | 94, 13, 0, 119, 117, 75, 120, 121};
const uint8_t kG722StereoIndex = 8, kPcm16FiveIndex = 9, kAacIndex = 10;
const uint8_t kOpusFbIndex = 1, kOpus16kIndex = 11, kOpus32kIndex = 12;

// 20 ms Opus packets with in-band FEC, as a sender with FEC on makes them.
std::vector<std::vector<uint8_t>> InsertSeedOpusFec(int count) {
  std::vector<std::vector<uint8_t>> packets;
  OpusEncInst* opus = nullptr;
  if (TavroRtcOpus_EncoderCreate(&opus, 48000, 1, 0) != 0) return packets;
  TavroRtcOpus_SetBitRate(opus, 20000);
  TavroRtcOpus_EnableFec(opus);
  TavroRtcOpus_SetPacketLossRate(opus, 20);
  std::vector<int16_t> pcm(960);
  std::vector<uint8_t> packet(1500);
  size_t at = 0;
  for (int f = 0; f < count; ++f) {
    for (size_t i = 0; i < pcm.size(); ++i, ++at)
      pcm[i] = static_cast<int16_t>(((at * 37) % 200 - 100) * 60 + ((at * 7919) % 97));
    const int16_t n = TavroRtcOpus_Encode(opus, pcm.data(), 960, 1500, packet.data());
    if (n > 0) packets.emplace_back(packet.begin(), packet.begin() + n);
  }
  TavroRtcOpus_EncoderFree(opus);
  return packets;
}

// Script records: time stamp steps in 10 ms units (from 192 on, steps back: timestamp_step);
// flags bit 0: sync packet, bit 1: transport
// flag, bits 2-4: blocks to pull, bit 5: start recap playing, bit 6: the payload repeated to
// kRepeats times its length (payloads longer than a record holds).
using tavro::fuzz::payload_record;
const size_t kRepeats = 16;

payload_record Repeated(uint8_t type_index, uint8_t flags, const std::vector<uint8_t>& unit) {
  return {type_index, 1, 2, static_cast<uint8_t>(flags | 0x40), unit};
}

}  // namespace

// Seeds: a steady PCM16b stream with a gap, a SID in the middle, a RED packet, a telephone
// event, and an Opus-typed packet; a stereo G.722 payload of 6000 bytes (decoded whole it
// overran the decode buffer); a five-channel PCM16b packet of 300 ms replayed by the recap
// store (it decoded 12000 samples into a buffer of 11520); AAC-LC payloads; five-channel
// payloads ending inside a sample group; a stream whose time stamps go back 10 s; Opus with
// in-band FEC and single losses for the 16, 32 and 48 kHz kinds.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<payload_record> steady;
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> pcm(640);
    for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<uint8_t>((k * 13 + i) & 0x7F);
    steady.push_back({0, static_cast<uint8_t>(i == 6 ? 2 : 1), static_cast<uint8_t>(i == 6 ? 4 : 2),
                      0x08, pcm});
  }
  std::vector<payload_record> mixed = steady;
  mixed.push_back({2, 1, 2, 0x04, {40, 1, 2, 3, 4, 5}});
  mixed.push_back({3, 1, 2, 0x04, {0x80 | 94, 0x05, 0x00, 0x04, 94, 1, 2, 3, 4, 9, 9, 9, 9}});
  mixed.push_back({4, 1, 2, 0x04, {1, 10, 0x01, 0x40}});
  mixed.push_back({1, 1, 2, 0x04, {0x78, 0x01, 0x02, 0x03}});
  mixed.push_back({0, 0, 0, 0x01 | 0x08, {}});
  mixed.push_back({7, 1, 2, 0x08, {}});
  std::vector<std::string> seeds = {tavro::fuzz::encode_payload_script(steady),
                                    tavro::fuzz::encode_payload_script(mixed)};

  std::vector<uint8_t> g722(375);
  for (size_t k = 0; k < g722.size(); ++k) g722[k] = static_cast<uint8_t>(k * 37 + 11);
  const std::vector<uint8_t> g722_20ms(g722.begin(), g722.begin() + 320);
  seeds.push_back(tavro::fuzz::encode_payload_script(
      {{kG722StereoIndex, 1, 2, 0x08, g722_20ms}, Repeated(kG722StereoIndex, 0x1C, g722),
       {kG722StereoIndex, 1, 38, 0x1C, g722_20ms}}));

  // 1500 bytes are 150 samples of five channels; 16 of them make 2400 per channel.
  std::vector<uint8_t> five(1500);
  for (size_t k = 0; k < five.size(); ++k) five[k] = static_cast<uint8_t>((k * 29) & 0x7F);
  seeds.push_back(tavro::fuzz::encode_payload_script(
      {Repeated(kPcm16FiveIndex, 0x1C, five), {kPcm16FiveIndex, 1, 30, 0x1C, five},
       {kPcm16FiveIndex, 1, 2, 0x20 | 0x1C, five}, {kPcm16FiveIndex, 1, 2, 0x1C, five}}));

  // AAC-LC units (with their ADTS headers) in every 20 ms slot, without the empty packets
  // that play off what the 1024-sample units leave over the 960-sample slots.
  std::vector<int16_t> pcm(1024 * 24);
  for (size_t k = 0; k < pcm.size(); ++k)
    pcm[k] = static_cast<int16_t>(((k * 37) % 200 - 100) * 60 + ((k * 7919) % 97));
  AACEncInst* encoder = nullptr;
  std::vector<payload_record> aac;
  if (TavroRtcFDKAAC_CreateEncoder(&encoder, 64000) == 0 &&
      TavroRtcFDKAAC_EncoderInit(encoder, 2, 48000, 1) == 0) {
    std::vector<uint8_t> unit(AAC_MAX_ENCODED_BYTES);
    for (size_t pos = 0; pos + 1024 <= pcm.size(); pos += 1024) {
      const int16_t n = TavroRtcFDKAAC_Encode(encoder, &pcm[pos], 1024, 0, unit.data());
      if (n > 7) aac.push_back({kAacIndex, 1, 2, 0x08, {unit.begin(), unit.begin() + n}});
    }
  }
  TavroRtcFDKAAC_FreeEncoder(encoder);
  seeds.push_back(tavro::fuzz::encode_payload_script(aac));

  // Five-channel payloads that end inside a sample of every channel, and a single byte: their
  // partial last group stopped the process at the playout.
  std::vector<payload_record> partial;
  for (int i = 0; i < 6; ++i) {
    const std::vector<uint8_t> bytes(i % 3 == 1 ? 1 : 1602, static_cast<uint8_t>(0x21 + i));
    partial.push_back({kPcm16FiveIndex, 1, 2, 0x08, bytes});
  }
  seeds.push_back(tavro::fuzz::encode_payload_script(partial));

  // A sender whose time stamps go back 10 s with its SSRC unchanged: the buffer follows it after
  // a short run instead of dropping everything as late.
  std::vector<payload_record> jump(steady.begin(), steady.end());
  for (auto& r : jump) r.flags = 0x08;
  jump.push_back({0, 1, 192 + 4, 0x08, steady.front().payload});
  jump.insert(jump.end(), steady.begin() + 1, steady.end());
  seeds.push_back(tavro::fuzz::encode_payload_script(jump));

  // Opus with in-band FEC of each kind at its own clock (16, 32 and 48 kHz: 2, 4 and 6 steps of
  // 160 per 20 ms), single packets lost: the FEC copies were placed three frames back.
  const auto opus = InsertSeedOpusFec(30);
  const struct {
    uint8_t index;
    uint8_t step;
  } kinds[] = {{kOpus16kIndex, 2}, {kOpus32kIndex, 4}, {kOpusFbIndex, 6}};
  for (const auto& kind : kinds) {
    std::vector<payload_record> fec;
    for (size_t i = 0; i < opus.size(); ++i) {
      if (i % 7 == 6) continue;  // lost: the next packet's FEC copy stands for it
      const bool after_loss = i % 7 == 0 && i > 0;
      fec.push_back({kind.index, static_cast<uint8_t>(after_loss ? 2 : 1),
                     static_cast<uint8_t>(after_loss ? 2 * kind.step : kind.step), 0x08, opus[i]});
    }
    seeds.push_back(tavro::fuzz::encode_payload_script(fec));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  ManualClock clock(0);
  NetEq::Config config;
  config.sample_rate_hz = 16000;
  config.clock = &clock;
  std::unique_ptr<NetEq> neteq(NetEq::Create(config));
  neteq->RegisterPayloadType(kDecoderPCM16Bwb, 94);
  neteq->RegisterPayloadType(kDecoderOpusFB, 111);
  neteq->RegisterPayloadType(kDecoderCNG16kHz, 98);
  neteq->RegisterPayloadType(kDecoderCNG8kHz, 13);
  neteq->RegisterPayloadType(kDecoderRED, 127);
  neteq->RegisterPayloadType(kDecoderTelephoneEvent, 101);
  neteq->RegisterPayloadType(kDecoderPCMu, 0);
  neteq->RegisterPayloadType(kDecoderG722_2ch, 119);
  neteq->RegisterPayloadType(kDecoderPCM16B_5ch, 117);
  neteq->RegisterPayloadType(kDecoderAACLC, 75);
  neteq->RegisterPayloadType(kDecoderOpus, 120);
  neteq->RegisterPayloadType(kDecoderOpusSWB, 121);
  neteq->EnableRecap();

  tavro::fuzz::input_reader in(data, size);
  uint16_t seq = 100;
  uint32_t ts = 5000;
  std::vector<int16_t> out(5760 * 2);
  int records = 0;
  while (!in.empty() && records++ < 400) {
    // An own heap copy of the payload so that a read past it is seen.
    tavro::fuzz::read_payload record = tavro::fuzz::next_payload_record(in, 1);
    const uint8_t type = kTypes[record.type_index % sizeof(kTypes)];
    seq = static_cast<uint16_t>(seq + record.seq_step);
    ts += tavro::fuzz::timestamp_step(record.ts_step, 160);
    const uint8_t flags = record.flags;
    size_t got = record.size;
    std::unique_ptr<uint8_t[]> payload = std::move(record.bytes);
    if ((flags & 0x40) && got > 0) {
      std::unique_ptr<uint8_t[]> repeated(new uint8_t[got * kRepeats]);  // exact size
      for (size_t k = 0; k < kRepeats; ++k) std::memcpy(&repeated[k * got], payload.get(), got);
      payload = std::move(repeated);
      got *= kRepeats;
    }
    TavroRtcRTPHeader h;
    h.header.payloadType = type;
    h.header.sequenceNumber = seq;
    h.header.timestamp = ts;
    h.header.ssrc = 0x55;
    if (flags & 1) {
      neteq->InsertSyncPacket(h, ts);
    } else {
      neteq->InsertPacket(h, payload.get(), static_cast<int>(got), ts, (flags & 2) != 0);
    }
    if (flags & 0x20) neteq->StartRecapPlaying();
    for (int b = 0; b < ((flags >> 2) & 7); ++b) {
      int samples = 0, channels = 0, change = 0;
      NetEqOutputType type_out;
      if (neteq->GetAudio(out.size(), out.data(), &samples, &channels, &type_out, change) == 0) {
        FUZZ_CHECK(samples * channels <= static_cast<int>(out.size()), "%d x %d", samples, channels);
        FUZZ_CHECK(samples == 80 || samples == 160 || samples == 320 || samples == 480, "%d", samples);
      }
      clock.AdvanceMs(10);
    }
  }
  NetEqNetworkStatistics stats;
  neteq->NetworkStatistics(&stats);
  return 0;
}
