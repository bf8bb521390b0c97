// The payload handling of the jitter buffer: the first input byte picks RED splitting (the
// blocks then go through the PCM/G.722 chunking and the payload-type check), Opus FEC
// splitting (for each Opus kind) with the redundant copy decoded, a telephone event parsed and
// looked up, an AAC payload through the adapter (raw, so wrapped in an ADTS header, or ADTS),
// or a stereo G.722 payload; the rest is the payload, copied to an exactly sized packet.
// Every block produced must lie inside its source payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/neteq/audio_decoder_impl.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/dtmf_buffer.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/payload_splitter.h"

namespace {

using namespace TavroRTC;

enum Road { kRed, kFec, kDtmf, kAac, kG722Stereo, kRoads };

Packet* NewPacket(uint8_t pt, const std::vector<uint8_t>& bytes) {
  Packet* p = new Packet;
  p->header.payloadType = pt;
  p->header.timestamp = 1u << 20;
  p->payload = new uint8_t[bytes.size()];  // exact size: ASan sees any read past it
  if (!bytes.empty()) std::memcpy(p->payload, bytes.data(), bytes.size());
  p->payload_length = static_cast<int>(bytes.size());
  return p;
}

bool Inside(const std::vector<uint8_t>& source, const Packet& block) {
  const uint8_t* b = block.payload;
  return block.payload_length >= 0 && static_cast<size_t>(block.payload_length) <= source.size() &&
         std::search(source.begin(), source.end(), b, b + block.payload_length) != source.end();
}

std::string Seed(Road r, const std::vector<uint8_t>& bytes) {
  return std::string(1, static_cast<char>(r)) + std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Seeds: RED payloads of one and two redundant blocks, an Opus packet with in-band FEC, a
// telephone event, an ADTS AAC access unit, a raw AAC payload, a stereo G.722 payload, a RED
// payload of a 6000-byte stereo G.722 primary, and FEC-carrying Opus packets for every kind.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  std::vector<uint8_t> red = {0x80, 0x05, 0x00, 0x0A, 0x00};  // offset 320, 10 bytes
  for (int i = 0; i < 30; ++i) red.push_back(static_cast<uint8_t>(i));
  seeds.push_back(Seed(kRed, red));
  std::vector<uint8_t> red2 = {0x89, 0x0A, 0x00, 0x08, 0x89, 0x05, 0x00, 0x08, 0x09};
  for (int i = 0; i < 40; ++i) red2.push_back(static_cast<uint8_t>(i * 7));
  seeds.push_back(Seed(kRed, red2));

  std::vector<int16_t> pcm(48000);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(((i * 37) % 200 - 100) * 60 + ((i * 7919) % 97));
  OpusEncInst* opus = nullptr;
  TavroRtcOpus_EncoderCreate(&opus, 48000, 1, 0);
  TavroRtcOpus_SetBitRate(opus, 20000);
  TavroRtcOpus_EnableFec(opus);
  TavroRtcOpus_SetPacketLossRate(opus, 20);
  std::vector<uint8_t> packet(1500);
  std::vector<std::string> fec_seeds;
  // One FEC-carrying packet for each Opus kind (the input's size picks the kind): the copies of
  // the 16 kHz and 32 kHz kinds were once placed three frames back, counted at 48 kHz.
  bool kind_seeded[4] = {false, false, false, false};
  for (int f = 0; f < 48; ++f) {
    const int16_t n = TavroRtcOpus_Encode(opus, pcm.data() + 960 * f, 960, 1500, packet.data());
    if (n > 0 && f == 4) seeds.push_back(Seed(kFec, std::vector<uint8_t>(packet.begin(), packet.begin() + n)));
    if (n <= 0 || f <= 4 || TavroRtcOpus_PacketHasFec(packet.data(), n) != 1) continue;
    const size_t kind = static_cast<size_t>(n + 1) % 4;
    if (kind_seeded[kind]) continue;
    kind_seeded[kind] = true;
    fec_seeds.push_back(Seed(kFec, std::vector<uint8_t>(packet.begin(), packet.begin() + n)));
  }
  TavroRtcOpus_EncoderFree(opus);

  seeds.push_back(Seed(kDtmf, {5, 0x8A, 0x01, 0x40}));

  AACEncInst* aac = nullptr;
  if (TavroRtcFDKAAC_CreateEncoder(&aac, 64000) == 0 &&
      TavroRtcFDKAAC_EncoderInit(aac, 2, 48000, 1) == 0) {
    std::vector<uint8_t> unit(AAC_MAX_ENCODED_BYTES);
    for (int f = 0; f < 8; ++f) {
      const int16_t n = TavroRtcFDKAAC_Encode(aac, pcm.data() + 1024 * f, 1024, 0, unit.data());
      if (n > 7) {
        seeds.push_back(Seed(kAac, std::vector<uint8_t>(unit.begin(), unit.begin() + n)));
        seeds.push_back(Seed(kAac, std::vector<uint8_t>(unit.begin() + 7, unit.begin() + n)));
        break;
      }
    }
  }
  TavroRtcFDKAAC_FreeEncoder(aac);

  std::vector<uint8_t> g722(160);
  for (size_t i = 0; i < g722.size(); ++i) g722[i] = static_cast<uint8_t>(i * 37 + 11);
  seeds.push_back(Seed(kG722Stereo, g722));
  // A stereo G.722 primary block of 6000 bytes: left whole it decoded past NetEq's buffer.
  std::vector<uint8_t> red_g722 = {119};
  for (int i = 0; i < 6000; ++i) red_g722.push_back(static_cast<uint8_t>(i * 37 + 11));
  seeds.push_back(Seed(kRed, red_g722));
  seeds.insert(seeds.end(), fec_seeds.begin(), fec_seeds.end());
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const std::vector<uint8_t> payload(data + 1, data + size);
  DecoderDatabase db;
  db.RegisterPayload(0, kDecoderPCMu);
  db.RegisterPayload(9, kDecoderG722);
  db.RegisterPayload(96, kDecoderPCM16Bwb);
  db.RegisterPayload(119, kDecoderG722_2ch);
  db.RegisterPayload(13, kDecoderCNG8kHz);
  db.RegisterPayload(101, kDecoderTelephoneEvent);
  PayloadSplitter splitter;
  std::vector<int16_t> out(16384);
  AudioDecoder::SpeechType type;
  switch (data[0] % kRoads) {
    case kRed: {
      PacketList list = {NewPacket(127, payload)};
      splitter.SplitRed(&list);
      for (const Packet* p : list)
        FUZZ_CHECK(Inside(payload, *p), "RED block of %d bytes outside its payload", p->payload_length);
      splitter.CheckRedPayloads(&list, db);
      // Only registered types reach the chunking, as on the insert path.
      if (db.CheckPayloadTypes(list) == 0 && splitter.SplitAudio(&list, db) == 0) {
        // Stereo G.722 is cut too: every chunk is below 80 ms (1280 bytes), well inside the
        // 5760 samples a channel of NetEq's decode buffer.
        for (const Packet* p : list) {
          FUZZ_CHECK(p->header.payloadType != 119 || p->payload_length < 1280,
                     "stereo G.722 chunk of %d bytes", p->payload_length);
        }
      }
      PacketBuffer::DeleteAllPackets(&list);
      break;
    }
    case kFec: {
      static const NetEqDecoder kOpusKinds[] = {kDecoderOpus, kDecoderOpus_2ch, kDecoderOpusSWB,
                                                kDecoderOpusFB};
      const NetEqDecoder kind = kOpusKinds[size % 4];
      db.RegisterPayload(111, kind);
      PacketList list = {NewPacket(111, payload)};
      if (splitter.SplitFec(&list, &db) == 0 && list.size() == 2) {
        const Packet* fec = list.front();
        AudioDecoder* decoder = db.GetDecoder(111);
        const int n = decoder->DecodeRedundant(fec->payload, fec->payload_length, out.data(), &type);
        FUZZ_CHECK(n <= static_cast<int>(out.size()), "FEC decode reports %d samples", n);
        // The copy stands for the frame just before: exactly as far back as it decodes long.
        const uint32_t back = list.back()->header.timestamp - fec->header.timestamp;
        FUZZ_CHECK(n <= 0 || back == static_cast<uint32_t>(n) / decoder->channels(),
                   "FEC copy placed %u back but decodes to %d samples (kind %d)", back, n, kind);
      }
      PacketBuffer::DeleteAllPackets(&list);
      break;
    }
    case kDtmf: {
      DtmfBuffer buffer(8000);
      DtmfEvent event;
      if (DtmfBuffer::ParseEvent(1000, payload.data(), payload.size(), &event) == 0 &&
          buffer.InsertEvent(event) == 0) {
        buffer.EventAt(1000 + (size * 13) % 2000, &event);
      }
      break;
    }
    case kAac: {
      std::unique_ptr<AudioDecoder> aac(AudioDecoder::CreateAudioDecoder(kDecoderAACLC));
      aac->Init();
      const int n = aac->Decode(payload.data(), payload.size(), out.data(), &type);
      FUZZ_CHECK(n == -1 || n == 960, "AAC frame of %d samples", n);
      break;
    }
    case kG722Stereo: {
      std::unique_ptr<AudioDecoder> g722(AudioDecoder::CreateAudioDecoder(kDecoderG722_2ch));
      g722->Init();
      const int n = g722->Decode(payload.data(), payload.size(), out.data(), &type);
      FUZZ_CHECK(n <= 2 * static_cast<int>(payload.size()), "stereo G.722 gave %d samples", n);
      break;
    }
  }
  return 0;
}
