// The speech decoders that read payloads from the network: the first input byte picks G.711
// A-law or mu-law, PCM16b, G.722, a comfort-noise SID frame (loaded, then noise generated), an
// Opus packet (decoded, its FEC flags and durations read, its FEC decoded), an ADTS AAC access
// unit, or a G.722.1C, SILK or HVXC frame (byte 0 / kDecoders picks the rate); the rest is the
// payload. Decoded samples must stay within the counts the calls report; the G.722.1C, SILK and
// HVXC decoders give -1 or exactly one frame into an output of exactly one frame, and read the
// payload from a buffer of exactly its size.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/codecs/g711/interface/g711_interface.h"
#include "modules/audio_coding/codecs/g722/interface/g722_interface.h"
#include "modules/audio_coding/codecs/g7221c/interface/g7221c_interface.h"
#include "modules/audio_coding/codecs/hvxc/interface/hvxc_interface.h"
#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/codecs/pcm16b/interface/pcm16b.h"
#include "modules/audio_coding/codecs/silk/interface/silk_interface.h"

namespace {

// The values are the selector numbers in the first input byte. A new decoder belongs just before
// kDecoders, and even there it changes the modulus and with it the meaning of saved inputs.
enum Decoder { kAlaw, kUlaw, kPcm16b, kG722, kCng, kOpus, kAac, kG7221c, kSilk, kHvxc, kDecoders };

// Indexed by the first byte divided by kDecoders, modulo the table's size. The seed loops run over
// the same indices, so a longer table needs its loop bound and modulus changed too.
constexpr int32_t kG7221cRates[3] = {24000, 32000, 48000};
constexpr int16_t kSilkRates[2] = {8000, 16000};
constexpr int kHvxcRates[2] = {2000, 4000};

// 20 ms of a tone and some noise at 16 kHz.
std::vector<int16_t> Speech(int samples) {
  std::vector<int16_t> s(samples);
  uint32_t seed = 1;
  for (int i = 0; i < samples; i++) {
    // Unsigned arithmetic wraps by definition, and the start value is fixed, so the seeds get the
    // same samples on every run.
    seed = seed * 69069 + 1;
    // The tone lies in -6000 to 5940 and the noise in -128 to 127, so the sum fits 16 bits without
    // clipping.
    s[i] = static_cast<int16_t>(((i * 37) % 200 - 100) * 60 + static_cast<int>(seed >> 24) - 128);
  }
  return s;
}

// Packs decoder and rate into one byte, undone by % and / in the fuzz entry. SILK is 8, so variant
// 1 gives 18: 18 % 10 is 8 and 18 / 10 is 1, which picks 16000.
std::string Seed(Decoder d, const uint8_t* bytes, size_t n, int variant = 0) {
  return std::string(1, static_cast<char>(d + kDecoders * variant)) +
         std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

// Seeds: a 20 ms packet of each codec from our own encoders, and an SID frame.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  // Long enough for the largest use below, the four Opus frames of 320 samples, 1280 in all.
  const std::vector<int16_t> pcm = Speech(2048);
  uint8_t bytes[1024];
  // G.711 makes one byte from each sample, so 160 samples fill 160 bytes.
  TavroRtcG711_EncodeA(nullptr, pcm.data(), 160, reinterpret_cast<int16_t*>(bytes));
  seeds.push_back(Seed(kAlaw, bytes, 160));
  TavroRtcG711_EncodeU(nullptr, pcm.data(), 160, reinterpret_cast<int16_t*>(bytes));
  seeds.push_back(Seed(kUlaw, bytes, 160));
  // The encoder runs while the arguments are evaluated, before the body of Seed copies the bytes.
  seeds.push_back(Seed(kPcm16b, bytes, TavroRtcPcm16b_Encode(pcm.data(), 160, bytes)));

  G722EncInst* g722 = nullptr;
  TavroRtcG722_CreateEncoder(&g722);
  TavroRtcG722_EncoderInit(g722);
  seeds.push_back(Seed(kG722, bytes, TavroRtcG722_Encode(g722, pcm.data(), 320, bytes)));
  TavroRtcG722_FreeEncoder(g722);

  CNG_enc_inst* cng = nullptr;
  TavroRtcCng_CreateEnc(&cng);
  TavroRtcCng_InitEnc(cng, 16000, 100, 12);
  int16_t sid_bytes = 0;
  // The last argument forces an SID frame now instead of waiting for the interval set above.
  TavroRtcCng_Encode(cng, pcm.data(), 160, bytes, &sid_bytes, 1);
  seeds.push_back(Seed(kCng, bytes, sid_bytes));
  TavroRtcCng_FreeEnc(cng);

  OpusEncInst* opus = nullptr;
  TavroRtcOpus_EncoderCreate(&opus, 16000, 1, 0);
  TavroRtcOpus_EnableFec(opus);
  TavroRtcOpus_SetPacketLossRate(opus, 20);
  // Opus FEC describes the frame before, so the encoder needs some history; only the fourth packet
  // becomes a seed.
  for (int i = 0; i < 4; i++) {
    const int16_t n = TavroRtcOpus_Encode(opus, &pcm[i * 320], 320, sizeof bytes, bytes);
    if (i == 3 && n > 0) seeds.push_back(Seed(kOpus, bytes, n));
  }
  TavroRtcOpus_EncoderFree(opus);

  AACEncInst* aac = nullptr;
  TavroRtcFDKAAC_CreateEncoder(&aac, 32000);
  TavroRtcFDKAAC_EncoderInit(aac, AAC_OBJECT_TYPE_LC, 16000, 1);
  // An AAC encoder may hold back its first output, so the same block is fed up to eight times
  // until bytes come out.
  for (int round = 0; round < 8; round++) {
    const int16_t n = TavroRtcFDKAAC_Encode(aac, pcm.data(), 1024, 0, bytes);
    if (n > 0) {
      seeds.push_back(Seed(kAac, bytes, n));
      break;
    }
  }
  TavroRtcFDKAAC_FreeEncoder(aac);

  // The third 20 ms frame of our G.722.1C, SILK and HVXC encoders at every rate.
  for (int v = 0; v < 3; v++) {
    const std::vector<int16_t> pcm32 = Speech(3 * 640);
    G7221CEncInst* g = nullptr;
    TavroRtcG7221C_CreateEncoder(&g);
    TavroRtcG7221C_EncoderInit(g, kG7221cRates[v]);
    int16_t n = 0;
    // Each call takes 320 samples, half a frame of 640, so six calls complete three frames. Each
    // call overwrites n, and the last one completes the third frame.
    for (int i = 0; i < 6; i++) n = TavroRtcG7221C_Encode(g, &pcm32[i * 320], 320, bytes);
    seeds.push_back(Seed(kG7221c, bytes, n, v));
    TavroRtcG7221C_FreeEncoder(g);
  }
  for (int v = 0; v < 2; v++) {
    // Fifty frames a second: 160 samples at 8000 Hz, 320 at 16000 Hz.
    const int frame = kSilkRates[v] / 50;
    SILKEncInst* enc = nullptr;
    TavroRtcSilk_CreateEncoder(&enc, kSilkRates[v], kSilkRates[v] == 8000 ? 12000 : 20000);
    int16_t n = 0, primary = 0;
    for (int i = 0; i < 3; i++)
      n = TavroRtcSilk_Encode(enc, &pcm[i * frame], static_cast<int16_t>(frame), sizeof bytes,
                              &primary, bytes);
    if (n > 0) seeds.push_back(Seed(kSilk, bytes, n, v));
    TavroRtcSilk_FreeEncoder(enc);
  }
  for (int v = 0; v < 2; v++) {
    HVXCEncInst* enc = nullptr;
    TavroRtcHvxc_CreateEncoder(&enc);
    TavroRtcHvxc_EncoderInit(enc, kHvxcRates[v]);
    int16_t n = 0;
    for (int i = 0; i < 3; i++) n = TavroRtcHvxc_Encode(enc, &pcm[i * 160], 160, sizeof bytes, bytes);
    if (n > 0) seeds.push_back(Seed(kHvxc, bytes, n, v));
    TavroRtcHvxc_FreeEncoder(enc);
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // At most 8191 payload bytes remain, so the length fits int16_t, and so does the doubled G.722
  // count, 16382.
  if (size < 1 || size > 8192) return 0;
  const std::vector<uint8_t> payload(data + 1, data + size);
  const int16_t length = static_cast<int16_t>(payload.size());
  // An empty payload reaches most of the decoders as a null pointer with length 0.
  const uint8_t* p = payload.empty() ? nullptr : payload.data();
  // Decoders write at most this much for the lengths here (G.722: 2 per byte).
  std::vector<int16_t> out(2 * 8192 + OPUS_MAX_FRAME_SAMPLES);
  int16_t type = 0;
  switch (data[0] % kDecoders) {
    case kAlaw:
    case kUlaw: {
      // The G.711 decoders take 16-bit words, so the bytes are copied to aligned storage, rounded
      // up with a word to spare: 5 bytes get 4 words.
      std::vector<int16_t> words((payload.size() + 1) / 2 + 1);
      if (!payload.empty()) std::copy(payload.begin(), payload.end(), reinterpret_cast<uint8_t*>(words.data()));
      const int16_t n = data[0] % kDecoders == kAlaw
                            ? TavroRtcG711_DecodeA(nullptr, words.data(), length, out.data(), &type)
                            : TavroRtcG711_DecodeU(nullptr, words.data(), length, out.data(), &type);
      // One sample for each byte, and therefore 0 for an empty payload.
      if (n != length) __builtin_trap();
      break;
    }
    case kPcm16b:
      // Two bytes make a sample and an odd last byte is dropped: 5 bytes give 2 samples.
      if (TavroRtcPcm16b_Decode(p, length, out.data()) != length / 2) __builtin_trap();
      break;
    case kG722: {
      G722DecInst* dec = nullptr;
      // A decoder that cannot be created ends the input without a trap, since this says nothing
      // about the payload.
      if (TavroRtcG722_CreateDecoder(&dec) != 0) return 0;
      TavroRtcG722_DecoderInit(dec);
      const int16_t n = TavroRtcG722_Decode(dec, p, length, out.data(), &type);
      // Each G.722 byte holds two samples at 16 kHz.
      if (n != 2 * length) __builtin_trap();
      TavroRtcG722_FreeDecoder(dec);
      break;
    }
    case kCng: {
      CNG_dec_inst* dec = nullptr;
      if (TavroRtcCng_CreateDec(&dec) != 0) return 0;
      TavroRtcCng_InitDec(dec);
      // Kept to show that loading the SID frame leaves the caller's bytes alone.
      const std::vector<uint8_t> before = payload;
      TavroRtcCng_UpdateSid(dec, p, length);
      if (payload != before) __builtin_trap();
      // Only the first block is marked as the start of a noise period; the other two continue from
      // the decoder's state. All three are written to the same place.
      for (int i = 0; i < 3; i++) TavroRtcCng_Generate(dec, out.data(), 640, i == 0);
      TavroRtcCng_FreeDec(dec);
      break;
    }
    case kOpus: {
      // These three calls run without a decoder and their results are dropped; they test only the
      // parsing of the packet.
      TavroRtcOpus_PacketHasFec(p, length);
      TavroRtcOpus_FecDurationEst(nullptr, p, length);
      TavroRtcOpus_DurationEst(nullptr, p, length);
      // The same packet goes through a fresh decoder at each rate, as the sample counts depend on
      // the rate.
      for (int rate : {16000, 32000, 48000}) {
        OpusDecInst* dec = nullptr;
        if (TavroRtcOpus_DecoderCreate(&dec, rate, 2) != 0) return 0;
        // The durations are what the decodes give, at the decoder's rate.
        const int duration = TavroRtcOpus_DurationEst(dec, p, length);
        const int fec_duration = TavroRtcOpus_FecDurationEst(dec, p, length);
        const int n = TavroRtcOpus_Decode(dec, p, length, out.data(), &type);
        if (n > OPUS_MAX_FRAME_SAMPLES) __builtin_trap();
        // Refused packets and empty payloads are exempt: the duration has to match only where
        // samples came out.
        if (length > 0 && n > 0 && duration != n) __builtin_trap();
        const int f = TavroRtcOpus_DecodeFec(dec, p, length, out.data(), &type);
        if (f > OPUS_MAX_FRAME_SAMPLES) __builtin_trap();
        if (f > 0 && fec_duration != f) __builtin_trap();
        // Concealment runs last, on whatever state the two decodes left behind.
        TavroRtcOpus_DecodePlc(dec, out.data(), 3);
        TavroRtcOpus_DecoderFree(dec);
      }
      break;
    }
    case kAac: {
      AACDecInst* dec = nullptr;
      if (TavroRtcFDKAAC_CreateDecoder(&dec, 1) != 0) return 0;
      // Bit 4 of the selector byte makes the choice: byte 6 passes 2 and byte 16 passes 1, and
      // both select AAC.
      TavroRtcFDKAAC_DecoderInit(dec, static_cast<int16_t>(data[0] & 0x10 ? 1 : 2));
      std::vector<int16_t> pcm(AAC_MAX_DECODED_SAMPLES);
      const int16_t n = TavroRtcFDKAAC_Decode(dec, p, length, pcm.data(), &type);
      if (n > AAC_MAX_DECODED_SAMPLES) __builtin_trap();
      TavroRtcFDKAAC_FreeDecoder(dec);
      break;
    }
    case kG7221c: {
      G7221CDecInst* dec = nullptr;
      if (TavroRtcG7221C_CreateDecoder(&dec) != 0) return 0;
      // Byte 7 gives 24000, 17 gives 32000 and 27 gives 48000; byte 37 starts over with 24000.
      TavroRtcG7221C_DecoderInit(dec, kG7221cRates[(data[0] / kDecoders) % 3]);
      // The payload in a buffer of exactly its size: nothing past it may be read.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + (payload.empty() ? 1 : 0)]);
      if (!payload.empty()) std::copy(payload.begin(), payload.end(), exact.get());
      std::vector<int16_t> frame(640);
      // The second round decodes the same bytes with the state the first one left.
      for (int round = 0; round < 2; round++) {
        const int16_t n = TavroRtcG7221C_Decode(dec, reinterpret_cast<const int16_t*>(exact.get()),
                                                length, frame.data());
        // Here even -1 traps, unlike in the SILK and HVXC cases: a payload of any length has to
        // yield a full frame of 640 samples.
        if (n != 640) __builtin_trap();
        // The two low bits of every output sample must be clear.
        for (int16_t v : frame)
          if (v & 3) __builtin_trap();
      }
      TavroRtcG7221C_FreeDecoder(dec);
      break;
    }
    case kSilk: {
      const int16_t rate = kSilkRates[(data[0] / kDecoders) % 2];
      SILKDecInst* dec = nullptr;
      if (TavroRtcSilk_CreateDecoder(&dec, rate) != 0) return 0;
      // An empty payload still gets one byte, so the allocation is never of size zero; the decode
      // call below then passes null instead.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + (payload.empty() ? 1 : 0)]);
      if (!payload.empty()) std::copy(payload.begin(), payload.end(), exact.get());
      std::vector<int16_t> frame(rate / 50);
      const int16_t n = TavroRtcSilk_Decode(dec, payload.empty() ? nullptr : exact.get(), length,
                                            frame.data(), &type);
      if (n != -1 && n != rate / 50) __builtin_trap();
      // Concealment has to fill exactly one frame, even if the decoder has just refused the
      // payload.
      if (TavroRtcSilk_DecodePLC(dec, frame.data(), 1) != rate / 50) __builtin_trap();
      TavroRtcSilk_FreeDecoder(dec);
      break;
    }
    case kHvxc: {
      HVXCDecInst* dec = nullptr;
      if (TavroRtcHvxc_CreateDecoder(&dec) != 0) return 0;
      TavroRtcHvxc_DecoderInit(dec, kHvxcRates[(data[0] / kDecoders) % 2]);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + (payload.empty() ? 1 : 0)]);
      if (!payload.empty()) std::copy(payload.begin(), payload.end(), exact.get());
      std::vector<int16_t> frame(160);
      // A second pass checks that the result rule also holds on a decoder that has already seen,
      // or refused, this payload.
      for (int round = 0; round < 2; round++) {
        const int16_t n = TavroRtcHvxc_Decode(dec, payload.empty() ? nullptr : exact.get(), length,
                                              frame.data(), &type);
        if (n != -1 && n != 160) __builtin_trap();
        // Payloads over 60 bytes must be refused: 61 bytes may return only -1, while shorter ones
        // may return either value.
        if (payload.size() > 60 && n != -1) __builtin_trap();
      }
      TavroRtcHvxc_FreeDecoder(dec);
      break;
    }
  }
  return 0;
}
