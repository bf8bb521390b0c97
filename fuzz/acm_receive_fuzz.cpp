// The audio coding module's receive road with outside payloads: a script of payloads (payload
// type, sequence and timestamp steps, flags, bytes) pushed through IncomingPayload into one
// module with L16, Opus, stereo G.722, comfort noise and RED registered, NACK on, the bandwidth
// extender
// switched by the script, and 10 ms frames pulled at the rates the chat engine asks for. Every
// pull must give one whole 10 ms frame that fits the frame, or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "payload_script.h"
#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"
#include "system_wrappers/interface/clock.h"

namespace {

using namespace TavroRTC;

// L16 8 and 16 kHz, OPUSFB, comfort noise 8/16 kHz, RED, one unregistered type, G722_2ch, OPUS,
// OPUSSWB.
const uint8_t kTypes[] = {107, 108, 122, 13, 98, 127, 96, 119, 120, 121};
const uint8_t kG722StereoIndex = 7;
const uint8_t kOpusFbIndex = 2, kOpus16kIndex = 8, kOpus32kIndex = 9;

// 20 ms Opus packets with in-band FEC, as a sender with FEC on makes them.
std::vector<std::vector<uint8_t>> ReceiveSeedOpusFec(int count) {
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
const int kRates[] = {0, -1, 8000, 16000, 32000, 44100, 48000, 24000};

// Script records: time stamp steps in 80-sample units (from 192 on, steps back: timestamp_step);
// flags bits 0-2: frames to pull, bits 3-5:
// rate index, bit 6: extender on, bit 7: the payload repeated to kRepeats times its length
// (payloads longer than a record holds).
using tavro::fuzz::payload_record;
const size_t kRepeats = 16;

CodecInst Row(const char* name, int plfreq, int channels = 1) {
  CodecInst codec;
  AudioCodingModule::Codec(name, &codec, plfreq, channels, -1);
  return codec;
}

}  // namespace

// Seeds: a narrowband L16 stream with the extender and a gap, a wideband one pulled at 48 kHz,
// a comfort-noise SID, and RED packets of a registered and an unregistered primary; stereo
// G.722 of 20 ms and of 6000 bytes (decoded whole it overran NetEq's decode buffer); a
// wideband stream whose time stamps go back 10 s; Opus with in-band FEC and single losses for
// payload types 120, 121 and 122.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<payload_record> narrow;
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> pcm(160);
    for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<uint8_t>((k * 29 + i) & 0x7F);
    narrow.push_back({0, static_cast<uint8_t>(i == 6 ? 3 : 1), static_cast<uint8_t>(i == 6 ? 3 : 1),
                      static_cast<uint8_t>(0x40 | (1 << 3) | 1), pcm});
  }
  std::vector<payload_record> wide;
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> pcm(320, static_cast<uint8_t>(i * 7));
    wide.push_back({1, 1, 2, static_cast<uint8_t>((6 << 3) | 1), pcm});
  }
  wide.push_back({4, 1, 2, static_cast<uint8_t>((3 << 3) | 2), {40, 1, 2, 3}});
  wide.push_back({5, 1, 2, 0x01, {108, 1, 2, 3, 4, 5, 6, 7, 8}});
  wide.push_back({5, 1, 2, 0x01, {96, 1, 2}});
  wide.push_back({5, 1, 2, 0x01, {}});
  wide.push_back({2, 1, 4, static_cast<uint8_t>((6 << 3) | 3), {0x78, 0x01, 0x02}});
  std::vector<uint8_t> g722(375);
  for (size_t k = 0; k < g722.size(); ++k) g722[k] = static_cast<uint8_t>(k * 37 + 11);
  const std::vector<uint8_t> g722_20ms(g722.begin(), g722.begin() + 320);
  const std::vector<payload_record> stereo = {
      {kG722StereoIndex, 1, 2, static_cast<uint8_t>((6 << 3) | 2), g722_20ms},
      {kG722StereoIndex, 1, 4, static_cast<uint8_t>(0x80 | (6 << 3) | 7), g722},
      {kG722StereoIndex, 1, 75, static_cast<uint8_t>((6 << 3) | 7), g722_20ms},
      {kG722StereoIndex, 1, 4, static_cast<uint8_t>((6 << 3) | 7), g722_20ms}};
  std::vector<std::string> seeds = {tavro::fuzz::encode_payload_script(narrow),
                                    tavro::fuzz::encode_payload_script(wide),
                                    tavro::fuzz::encode_payload_script(stereo)};

  // Wideband L16 whose time stamps go back 5 x 32768 (10 s) with nothing else changed.
  std::vector<payload_record> jump;
  for (int i = 0; i < 30; ++i) {
    std::vector<uint8_t> pcm(320, static_cast<uint8_t>(i * 5));
    jump.push_back({1, 1, static_cast<uint8_t>(i == 15 ? 192 + 4 : 2),
                    static_cast<uint8_t>((6 << 3) | 1), pcm});
  }
  seeds.push_back(tavro::fuzz::encode_payload_script(jump));

  // Opus with in-band FEC of each kind at its own clock (4, 8 and 12 steps of 80 per 20 ms),
  // pulled at 48 kHz, single packets lost: the 32 kHz kind played each packet as 10 ms, and the
  // FEC copies of the 16 and 32 kHz kinds were placed three frames back.
  const auto opus = ReceiveSeedOpusFec(30);
  const struct {
    uint8_t index;
    uint8_t step;
  } kinds[] = {{kOpus16kIndex, 4}, {kOpus32kIndex, 8}, {kOpusFbIndex, 12}};
  for (const auto& kind : kinds) {
    std::vector<payload_record> fec;
    for (size_t i = 0; i < opus.size(); ++i) {
      if (i % 7 == 6) continue;  // lost: the next packet's FEC copy stands for it
      const bool after_loss = i % 7 == 0 && i > 0;
      fec.push_back({kind.index, static_cast<uint8_t>(after_loss ? 2 : 1),
                     static_cast<uint8_t>(after_loss ? 2 * kind.step : kind.step),
                     static_cast<uint8_t>((6 << 3) | 2), opus[i]});
    }
    seeds.push_back(tavro::fuzz::encode_payload_script(fec));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  ManualClock clock(1000000);
  std::unique_ptr<AudioCodingModule> acm(AudioCodingModule::Create(nullptr, 1, &clock));
  acm->RegisterReceiveCodec(Row("L16", 8000));
  acm->RegisterReceiveCodec(Row("L16", 16000));
  acm->RegisterReceiveCodec(Row("OPUSFB", 48000));
  acm->RegisterReceiveCodec(Row("OPUS", 16000));
  acm->RegisterReceiveCodec(Row("OPUSSWB", 32000));
  acm->RegisterReceiveCodec(Row("G722_2ch", 16000, 2));
  acm->EnableNack(100);

  tavro::fuzz::input_reader in(data, size);
  uint16_t seq = 65500;
  uint32_t ts = 1000;
  AudioFrame frame;
  int records = 0;
  while (!in.empty() && records++ < 300) {
    // An own heap copy of the payload so that a read past it is seen.
    tavro::fuzz::read_payload record = tavro::fuzz::next_payload_record(in, 0);
    const uint8_t type = kTypes[record.type_index % sizeof(kTypes)];
    seq = static_cast<uint16_t>(seq + record.seq_step);
    ts += tavro::fuzz::timestamp_step(record.ts_step, 80);
    const uint8_t flags = record.flags;
    size_t got = record.size;
    std::unique_ptr<uint8_t[]> payload = std::move(record.bytes);
    if ((flags & 0x80) && got > 0) {
      std::unique_ptr<uint8_t[]> repeated(new uint8_t[got * kRepeats]);  // exact size
      for (size_t k = 0; k < kRepeats; ++k) std::memcpy(&repeated[k * got], payload.get(), got);
      payload = std::move(repeated);
      got *= kRepeats;
    }
    acm->IncomingPayload(got > 0 ? payload.get() : nullptr, static_cast<int32_t>(got), type, ts,
                         seq, false);
    acm->SetBweEnable((flags >> 6) & 1);
    const int rate = kRates[(flags >> 3) & 7];
    for (int b = 0; b < (flags & 7); ++b) {
      clock.AdvanceMs(10);
      int change = 0;
      if (acm->PlayoutData10Ms(rate, &frame, change) == 0) {
        const int total = frame.samples_per_channel_ * frame.num_channels_;
        FUZZ_CHECK(total > 0 && total <= AudioFrame::kMaxDataSizeSamples, "%d", total);
        FUZZ_CHECK(frame.sample_rate_hz_ == frame.samples_per_channel_ * 100, "%d",
                   frame.sample_rate_hz_);
        if (rate > 0) FUZZ_CHECK(frame.sample_rate_hz_ == rate, "%d vs %d", frame.sample_rate_hz_, rate);
      }
    }
    acm->GetNackList(20);
  }
  ACMNetworkStatistics stats;
  acm->NetworkStatistics(&stats);
  return 0;
}
