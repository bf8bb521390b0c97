// The jitter buffer's insert path with outside payloads: a script of packets (payload type,
// sequence and timestamp steps, flags, payload) into one NetEq with PCM16b, Opus, comfort noise,
// RED and telephone events registered, with 10 ms blocks pulled in between. Every pull must
// hand back one whole block or fail cleanly; nothing may be read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "payload_script.h"
#include "modules/audio_coding/neteq/neteq.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

const uint8_t kTypes[] = {94, 111, 98, 127, 101, 0x80 | 94, 13, 0};

// Script records: time stamp steps in 10 ms units; flags bit 0: sync packet, bit 1: transport
// flag, bits 2-4: blocks to pull, bit 5: start recap playing.
using tavro::fuzz::payload_record;

}  // namespace

// Seeds: a steady PCM16b stream with a gap, a SID in the middle, a RED packet, a telephone
// event, and an Opus-typed packet.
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
  return {tavro::fuzz::encode_payload_script(steady), tavro::fuzz::encode_payload_script(mixed)};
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
  neteq->EnableRecap();

  tavro::fuzz::input_reader in(data, size);
  uint16_t seq = 100;
  uint32_t ts = 5000;
  std::vector<int16_t> out(5760 * 2);
  int records = 0;
  while (!in.empty() && records++ < 400) {
    // An own heap copy of the payload so that a read past it is seen.
    const tavro::fuzz::read_payload record = tavro::fuzz::next_payload_record(in, 1);
    const uint8_t type = kTypes[record.type_index % sizeof(kTypes)];
    seq = static_cast<uint16_t>(seq + record.seq_step);
    ts += static_cast<uint32_t>(record.ts_step) * 160;
    const uint8_t flags = record.flags;
    const size_t got = record.size;
    const std::unique_ptr<uint8_t[]>& payload = record.bytes;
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
