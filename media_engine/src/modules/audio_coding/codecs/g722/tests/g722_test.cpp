// G.722: the interface's sizes and calling convention, encoder/decoder tracking, the packed and
// 8 kHz options of the core, and agreement with FFmpeg's adpcm_g722 on the speech fixture.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/g722/interface/g722_core.h"
#include "modules/audio_coding/codecs/g722/interface/g722_interface.h"
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

constexpr int kBlock = 160;  // 10 ms at 16 kHz

// Owns an encoder instance for the length of a scope. The checks are EXPECT because gtest's ASSERT
// macros return from the function and cannot be used in a constructor.
struct Encoder {
  Encoder() {
    EXPECT_EQ(TavroRtcG722_CreateEncoder(&inst), 0);
    EXPECT_EQ(TavroRtcG722_EncoderInit(inst), 0);
  }
  ~Encoder() { TavroRtcG722_FreeEncoder(inst); }
  std::vector<uint8_t> Encode(const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> out(pcm.size() / 2);
    // Codes whole blocks only, so samples after the last full block are left out. pos counts
    // samples and two samples make one byte, hence pos / 2 for the output.
    for (size_t pos = 0; pos + kBlock <= pcm.size(); pos += kBlock)
      EXPECT_EQ(TavroRtcG722_Encode(inst, &pcm[pos], kBlock, &out[pos / 2]), kBlock / 2);
    // Cuts the output to the blocks really coded. With 500 samples, 250 bytes were reserved, three
    // blocks were coded, and 500 / 160 * 160 / 2 = 240 bytes remain; the integer division has to
    // come first.
    out.resize(pcm.size() / kBlock * kBlock / 2);
    return out;
  }
  G722EncInst* inst = nullptr;
};

// The decoding counterpart, with the same scope-bound ownership. Successive Decode calls on one
// object continue the same stream, because the state stays in the instance.
struct Decoder {
  Decoder() {
    EXPECT_EQ(TavroRtcG722_CreateDecoder(&inst), 0);
    EXPECT_EQ(TavroRtcG722_DecoderInit(inst), 0);
  }
  ~Decoder() { TavroRtcG722_FreeDecoder(inst); }
  // Decodes in 20 ms packets.
  std::vector<int16_t> Decode(const std::vector<uint8_t>& payload) {
    std::vector<int16_t> out(payload.size() * 2);
    // Here pos counts bytes, so a step of 160 bytes yields 320 samples, and the output index is 2
    // * pos.
    for (size_t pos = 0; pos < payload.size(); pos += kBlock) {
      // The last packet may be short: 400 bytes go out as 160, 160 and 80.
      const int16_t n = static_cast<int16_t>(std::min<size_t>(kBlock, payload.size() - pos));
      int16_t type = 0;
      EXPECT_EQ(TavroRtcG722_Decode(inst, &payload[pos], n, &out[2 * pos], &type), 2 * n);
      EXPECT_EQ(type, 1);
    }
    return out;
  }
  G722DecInst* inst = nullptr;
};

std::vector<int16_t> Tone(size_t n) {
  std::vector<int16_t> s(n);
  uint32_t seed = 5;
  for (size_t i = 0; i < n; i++) {
    // The generator wraps modulo 2^32. Its top ten bits, 0 to 1023, become noise from -512 to 511,
    // and the fixed seed gives the same samples on every run.
    seed = seed * 69069 + 1;
    s[i] = static_cast<int16_t>(8000 * std::sin(i * 0.07) + 3000 * std::sin(i * 1.9) +
                                static_cast<int>(seed >> 22) - 512);
  }
  return s;
}

// Best SNR of decoded against the input over the codec's small delays.
double BestSnr(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded,
               int* best_delay) {
  double best = -1e9;
  for (int delay = 0; delay < 64; delay++) {
    // Dropping the first delay samples lines decoded[delay] up with input[0]. The decoded signal
    // must have at least 63 samples, or the start iterator would pass its end.
    std::vector<int16_t> shifted(decoded.begin() + delay, decoded.end());
    const double snr = codec_test::SnrDb(input, shifted);
    // The strict comparison keeps the smallest delay when two give the same SNR.
    if (snr > best) {
      best = snr;
      *best_delay = delay;
    }
  }
  return best;
}

// Coding 320 samples in one call or in two halves must give identical bytes. That holds only if
// the QMF history and both predictors survive in the instance between calls.
TEST(TavroRtcG722, BlocksCarryStateAcrossCalls) {
  const std::vector<int16_t> pcm = Tone(320);
  Encoder whole, halves;
  uint8_t one_call[160], two_calls[160];
  EXPECT_EQ(TavroRtcG722_Encode(whole.inst, pcm.data(), 320, one_call), 160);
  EXPECT_EQ(TavroRtcG722_Encode(halves.inst, pcm.data(), 160, two_calls), 80);
  EXPECT_EQ(TavroRtcG722_Encode(halves.inst, pcm.data() + 160, 160, two_calls + 80), 80);
  EXPECT_EQ(0, std::memcmp(one_call, two_calls, sizeof one_call));

  Decoder decoder;
  int16_t out[320], type = 0;
  EXPECT_EQ(TavroRtcG722_Decode(decoder.inst, one_call, 160, out, &type), 320);
  EXPECT_EQ(type, 1);

  // Init resets: the same input codes to the same bytes again.
  uint8_t again[160];
  ASSERT_EQ(TavroRtcG722_EncoderInit(whole.inst), 0);
  EXPECT_EQ(TavroRtcG722_Encode(whole.inst, pcm.data(), 320, again), 160);
  EXPECT_EQ(0, std::memcmp(one_call, again, sizeof again));
}

// Rejected lengths must leave the outputs alone, and the accepted edge cases must write no more
// than they report.
TEST(TavroRtcG722, BadLengthsAndVersion) {
  Encoder encoder;
  Decoder decoder;
  int16_t pcm[4] = {100, 200, 300, 400}, type = 7;
  uint8_t bytes[4] = {0, 0, 0, 0x5A};
  EXPECT_EQ(TavroRtcG722_Encode(encoder.inst, pcm, -2, bytes), -1);
  EXPECT_EQ(TavroRtcG722_Decode(decoder.inst, bytes, -1, pcm, &type), -1);
  // One byte more would mean 32768 samples, which int16 cannot hold. The length is refused before
  // any buffer is touched, so the four-element arrays are enough.
  EXPECT_EQ(TavroRtcG722_Decode(decoder.inst, bytes, G722_MAX_DECODE_BYTES + 1, pcm, &type), -1);
  // Still the initial 7: a refused call does not set the speech type.
  EXPECT_EQ(type, 7);
  // A lone last sample is left uncoded rather than paired with what lies past the input.
  EXPECT_EQ(TavroRtcG722_Encode(encoder.inst, pcm, 3, bytes), 1);
  // Three samples make one pair and so one byte; the second byte keeps its initial zero.
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(TavroRtcG722_Decode(decoder.inst, bytes, 0, pcm, &type), 0);

  char text[8];
  std::memset(text, 'x', sizeof text);
  // Six bytes would hold the characters but not the terminator, so the call fails and the buffer
  // keeps its filler.
  EXPECT_EQ(TavroRtcG722_Version(text, 6), -1);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(TavroRtcG722_Version(text, 7), 0);
  EXPECT_STREQ(text, "2.0.0\n");
}

// The decoder fed the encoder's bytes from init on holds the encoder's sub-band states exactly.
TEST(TavroRtcG722, DecoderTracksEncoderStates) {
  const std::vector<int16_t> pcm = codec_test::LoadSpeech(16000, 3.0);
  ASSERT_FALSE(pcm.empty());
  TavroRtc_g722_state* enc = TavroRtc_g722_encode_init(nullptr, 64000, 0);
  TavroRtc_g722_state* dec = TavroRtc_g722_decode_init(nullptr, 64000, 0);
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  // Goes pair by pair, one code at a time, so that a divergence is reported at the sample index
  // where it first appears.
  for (size_t i = 0; i + 2 <= pcm.size(); i += 2) {
    uint8_t code;
    int16_t out[2];
    ASSERT_EQ(TavroRtc_g722_encode(enc, &code, &pcm[i], 2), 1);
    ASSERT_EQ(TavroRtc_g722_decode(dec, out, &code, 1), 2);
    for (int b = 0; b < 2; b++) {
      // The estimate is built from the pole and zero sections, so it also reflects the delay
      // lines, which are not compared on their own.
      ASSERT_EQ(enc->band[b].s, dec->band[b].s) << i;
      ASSERT_EQ(enc->band[b].det, dec->band[b].det) << i;
      ASSERT_EQ(enc->band[b].nb, dec->band[b].nb) << i;
      ASSERT_EQ(0, std::memcmp(enc->band[b].b, dec->band[b].b, sizeof enc->band[b].b)) << i;
      ASSERT_EQ(0, std::memcmp(enc->band[b].a, dec->band[b].a, sizeof enc->band[b].a)) << i;
    }
  }
  TavroRtc_g722_encode_release(enc);
  TavroRtc_g722_decode_release(dec);
}

// 48 and 56 kbit/s with packing: codes follow each other without padding, least significant
// bit first, and decode as the same codes one per byte.
TEST(TavroRtcG722Core, PackedCodesDecodeAsUnpacked) {
  const std::vector<int16_t> pcm = Tone(640);
  for (int rate : {48000, 56000}) {
    SCOPED_TRACE(rate);
    const int bits = rate == 48000 ? 6 : 7;
    TavroRtc_g722_state* packed = TavroRtc_g722_encode_init(nullptr, rate, G722_PACKED);
    TavroRtc_g722_state* plain = TavroRtc_g722_encode_init(nullptr, rate, 0);
    std::vector<uint8_t> packed_bytes(320), codes(320);
    const int n_packed = TavroRtc_g722_encode(packed, packed_bytes.data(), pcm.data(), 640);
    ASSERT_EQ(TavroRtc_g722_encode(plain, codes.data(), pcm.data(), 640), 320);
    // 320 codes fill 240 bytes at 6 bits and 280 at 7. Both divide evenly, so no bits stay behind
    // in the encoder's accumulator.
    ASSERT_EQ(n_packed, 320 * bits / 8);  // 48 kbit/s: four codes in three bytes
    uint32_t acc = 0;
    int have = 0;
    size_t next = 0;
    // Packs the plain codes again independently and compares byte by byte. At 6 bits, the first
    // byte takes code 0 and the low two bits of code 1, leaving 4 bits; the second leaves 2, and
    // the third leaves none.
    for (int i = 0; i < n_packed; i++) {
      while (have < 8) {
        // The encoder shifts out the low 8 - bits bits of each word, so a plain code never reaches
        // 1 << bits.
        ASSERT_LT(codes[next], 1 << bits);
        acc |= static_cast<uint32_t>(codes[next++]) << have;
        have += bits;
      }
      EXPECT_EQ(packed_bytes[i], acc & 0xFF) << i;
      acc >>= 8;
      have -= 8;
    }

    TavroRtc_g722_state* packed_dec = TavroRtc_g722_decode_init(nullptr, rate, G722_PACKED);
    TavroRtc_g722_state* plain_dec = TavroRtc_g722_decode_init(nullptr, rate, 0);
    std::vector<int16_t> from_packed(640), from_plain(640);
    // Three bytes at a time: at 6 bits the fourth code is complete with the third byte.
    int got = 0;
    // At 7 bits a call does not end on a code boundary: the first three bytes give three codes and
    // leave 3 bits waiting in the decoder. Calls therefore return different sample counts, and the
    // write position must follow got, not i.
    for (int i = 0; i < n_packed; i += 3)
      got += TavroRtc_g722_decode(packed_dec, &from_packed[got], &packed_bytes[i],
                                  std::min(3, n_packed - i));
    EXPECT_EQ(got, 640);
    EXPECT_EQ(TavroRtc_g722_decode(plain_dec, from_plain.data(), codes.data(), 320), 640);
    EXPECT_EQ(from_packed, from_plain);
    for (auto* s : {packed, plain}) TavroRtc_g722_encode_release(s);
    for (auto* s : {packed_dec, plain_dec}) TavroRtc_g722_decode_release(s);
  }
}

// 8 kHz mode: one code per sample with the high band's bits set, one sample per code.
TEST(TavroRtcG722Core, EightKilohertzModeCodesTheLowBandOnly) {
  const std::vector<int16_t> pcm = codec_test::LoadSpeech(8000, 2.0);
  TavroRtc_g722_state* enc = TavroRtc_g722_encode_init(nullptr, 64000, G722_SAMPLE_RATE_8000);
  TavroRtc_g722_state* dec = TavroRtc_g722_decode_init(nullptr, 64000, G722_SAMPLE_RATE_8000);
  std::vector<uint8_t> codes(pcm.size());
  ASSERT_EQ(TavroRtc_g722_encode(enc, codes.data(), pcm.data(), static_cast<int>(pcm.size())),
            static_cast<int>(pcm.size()));
  // With 8 bits per code nothing is shifted out, so the fixed high-band bits stay at the top of
  // every byte.
  for (uint8_t c : codes) ASSERT_EQ(c & 0xC0, 0xC0);
  std::vector<int16_t> out(pcm.size());
  ASSERT_EQ(TavroRtc_g722_decode(dec, out.data(), codes.data(), static_cast<int>(codes.size())),
            static_cast<int>(pcm.size()));
  int delay = 0;
  // The encoder halves each sample before coding and the decoder doubles its result, so the levels
  // match and the SNR can be taken directly.
  EXPECT_GT(BestSnr(pcm, out, &delay), 15.0);
  TavroRtc_g722_encode_release(enc);
  TavroRtc_g722_decode_release(dec);
}

// The speech fixture coded by ours decodes to the same samples through ours and through FFmpeg,
// and FFmpeg's coding of it decodes alike through both.
TEST(TavroRtcG722, SpeechMatchesFfmpegBothWays) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 30.0);
  // Requires more than ten seconds of speech, so a missing or very short fixture cannot pass as
  // agreement.
  ASSERT_GT(speech.size(), 16000u * 10);

  Encoder encoder;
  const std::vector<uint8_t> ours = encoder.Encode(speech);
  Decoder decoder;
  const std::vector<int16_t> decoded_by_us = decoder.Decode(ours);
  // Uses the same 160-byte packets as Decoder::Decode, so both decoders see the same split of the
  // stream.
  const std::vector<int16_t> decoded_by_ffmpeg =
      codec_test::FfDecode("g722", 16000, 1, codec_test::Split(ours, kBlock), 8);
  ASSERT_EQ(decoded_by_ffmpeg.size(), decoded_by_us.size());
  EXPECT_TRUE(decoded_by_us == decoded_by_ffmpeg);

  const std::vector<uint8_t> theirs =
      codec_test::Join(codec_test::FfEncode("g722", 16000, 1, speech, 320));
  // The loop below indexes both streams by the length of ours, so the sizes must agree first.
  ASSERT_EQ(theirs.size(), ours.size());
  size_t byte_differences = 0;
  for (size_t i = 0; i < ours.size(); i++) byte_differences += ours[i] != theirs[i];
  // A fresh decoder is needed: the first one still holds the predictor state and QMF history left
  // by our stream.
  Decoder decoder2;
  const std::vector<int16_t> theirs_by_us = decoder2.Decode(theirs);
  const std::vector<int16_t> theirs_by_ffmpeg =
      codec_test::FfDecode("g722", 16000, 1, codec_test::Split(theirs, kBlock), 8);
  EXPECT_TRUE(theirs_by_us == theirs_by_ffmpeg);

  int delay_ours = 0, delay_theirs = 0;
  const double snr_ours = BestSnr(speech, decoded_by_us, &delay_ours);
  const double snr_theirs = BestSnr(speech, theirs_by_us, &delay_theirs);
  std::printf("G.722 on %zu s of speech: SNR ours %.2f dB (delay %d), FFmpeg's encoder %.2f dB "
              "(delay %d); %zu of %zu bytes differ between the encoders\n",
              speech.size() / 16000, snr_ours, delay_ours, snr_theirs, delay_theirs,
              byte_differences, ours.size());
  RecordProperty("snr_db", std::to_string(snr_ours));
  EXPECT_GT(snr_ours, 20.0);
  // The strictest check here: FFmpeg's encoder must produce exactly the same bytes, not merely
  // similar quality.
  EXPECT_EQ(byte_differences, 0u);
}

// 56 and 48 kbit/s drop the low band's least significant bits but still code speech well.
// (FFmpeg's decoder is no reference here: it takes these modes' bytes in a layout of its own.)
TEST(TavroRtcG722Core, LowerRatesCodeSpeech) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 5.0);
  // Starts above any real SNR so that the first rate passes. The rates must stay in descending
  // order, since each one is required to score strictly below the one before.
  double previous_snr = 1e9;
  for (int rate : {64000, 56000, 48000}) {
    SCOPED_TRACE(rate);
    TavroRtc_g722_state* enc = TavroRtc_g722_encode_init(nullptr, rate, 0);
    TavroRtc_g722_state* dec = TavroRtc_g722_decode_init(nullptr, rate, 0);
    // Rounds down to an even count, because a lone last sample would not be coded and the returned
    // counts would not match n.
    const int n = static_cast<int>(speech.size() / 2 * 2);
    // Without packing every code takes a whole byte, so the size is n / 2 at each rate; only the
    // number of bits used within the byte changes.
    std::vector<uint8_t> codes(n / 2);
    ASSERT_EQ(TavroRtc_g722_encode(enc, codes.data(), speech.data(), n), n / 2);
    std::vector<int16_t> out(n);
    ASSERT_EQ(TavroRtc_g722_decode(dec, out.data(), codes.data(), n / 2), n);
    int delay = 0;
    const double snr = BestSnr(speech, out, &delay);
    std::printf("G.722 at %d bit/s: SNR %.2f dB\n", rate, snr);
    EXPECT_GT(snr, 12.0);
    EXPECT_LT(snr, previous_snr);
    previous_snr = snr;
    TavroRtc_g722_encode_release(enc);
    TavroRtc_g722_decode_release(dec);
  }
}

}  // namespace
