// Comfort noise: SID timing, energy indices, coefficient bytes, SID loading, size limits, and
// noise generated from the SID frames of white and pink input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/codecs/cng/source/cng_internal.h"

namespace {

constexpr int kBlock = 160;
constexpr uint16_t kRate = 16000;

struct Encoder {
  explicit Encoder(int16_t order = 12, int16_t interval = 100) {
    EXPECT_EQ(TavroRtcCng_CreateEnc(&inst), 0);
    EXPECT_EQ(TavroRtcCng_InitEnc(inst, kRate, interval, order), 0);
  }
  ~Encoder() { TavroRtcCng_FreeEnc(inst); }
  CNG_enc_inst* inst = nullptr;
};

struct Decoder {
  Decoder() {
    EXPECT_EQ(TavroRtcCng_CreateDec(&inst), 0);
    EXPECT_EQ(TavroRtcCng_InitDec(inst), 0);
  }
  ~Decoder() { TavroRtcCng_FreeDec(inst); }
  CNG_dec_inst* inst = nullptr;
};

// Gaussian-ish noise (sum of uniforms) at the RMS, optionally through x[n] = a x[n-1] + e[n]
// (a > 0 tilts the spectrum down, as pink noise does), rescaled to the RMS.
std::vector<int16_t> Noise(size_t n, double rms, double a, uint32_t seed) {
  std::vector<double> x(n);
  double prev = 0, power = 0;
  for (size_t i = 0; i < n; i++) {
    double e = 0;
    for (int k = 0; k < 4; k++) {
      seed = seed * 1664525u + 1013904223u;
      e += (seed >> 8) / 16777216.0 - 0.5;
    }
    prev = a * prev + e;
    x[i] = prev;
    power += prev * prev;
  }
  const double gain = rms / std::sqrt(power / n);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; i++)
    out[i] = static_cast<int16_t>(std::clamp<long>(std::lround(x[i] * gain), -32768, 32767));
  return out;
}

double Rms(const int16_t* x, size_t n) {
  double p = 0;
  for (size_t i = 0; i < n; i++) p += static_cast<double>(x[i]) * x[i];
  return std::sqrt(p / n);
}

// Normalised lag-1 autocorrelation: about 0 for a flat spectrum, positive when low frequencies
// dominate.
double Tilt(const int16_t* x, size_t n) {
  double r0 = 0, r1 = 0;
  for (size_t i = 0; i < n; i++) {
    r0 += static_cast<double>(x[i]) * x[i];
    if (i > 0) r1 += static_cast<double>(x[i]) * x[i - 1];
  }
  return r1 / r0;
}

TEST(TavroRtcCng, SidFramesFollowTheInterval) {
  const std::vector<int16_t> noise = Noise(kBlock * 31, 500, 0.0, 1);
  for (bool force_first : {false, true}) {
    SCOPED_TRACE(force_first);
    Encoder encoder(8);
    std::vector<int> sid_calls;
    for (int call = 1; call <= 31; call++) {
      uint8_t sid[CNG_MAX_SID_BYTES];
      int16_t bytes = -1;
      const int16_t r = TavroRtcCng_Encode(encoder.inst, &noise[(call - 1) * kBlock], kBlock, sid,
                                           &bytes, force_first && call == 1);
      ASSERT_EQ(r, bytes);
      if (r > 0) {
        EXPECT_EQ(r, 9);
        sid_calls.push_back(call);
      }
    }
    EXPECT_EQ(sid_calls, force_first ? (std::vector<int>{1, 11, 21, 31})
                                     : (std::vector<int>{11, 21, 31}));
  }
}

TEST(TavroRtcCng, EnergyIndexOfTheQuietestAndLoudestLevels) {
  struct Case {
    int16_t value;  // on every other sample, with a pseudo-random sign
    uint8_t index;
  };
  // Mean energies 0 (held at 1), 2, and 536 million (full scale on every other sample, 3 dB
  // below the top level; folding the energy's scale in would overflow there and, wrapped, read
  // as silence).
  for (const Case& c : {Case{0, 94}, Case{2, 89}, Case{32767, 4}}) {
    Encoder encoder;
    std::vector<int16_t> block(kBlock, 0);
    uint32_t seed = 7;
    for (int i = 0; i < kBlock; i += 2) {
      seed = seed * 69069 + 1;
      block[i] = (seed >> 31) ? c.value : static_cast<int16_t>(-c.value);
    }
    uint8_t sid[CNG_MAX_SID_BYTES];
    int16_t bytes = 0;
    ASSERT_EQ(TavroRtcCng_Encode(encoder.inst, block.data(), kBlock, sid, &bytes, 1), 13);
    EXPECT_EQ(sid[0], c.index) << c.value;
    EXPECT_GE(encoder.inst->energy, 1);
    if (c.value == 0) {
      for (int i = 1; i < 13; i++) EXPECT_EQ(sid[i], 0) << i;  // flat: all coefficients 0
    }
  }
}

// The same mean power gives the same level whatever the block length, also for blocks shorter
// than 32 samples that hold -32768 (their energy shift is the whole bit count of the length).
TEST(TavroRtcCng, EnergyIndexDoesNotDependOnTheBlockLength) {
  struct Case {
    int n;
    int impulses;   // samples of -32768, evenly spread, the rest 0
    uint8_t index;  // mean 2^26 gives 13, mean 2^27 gives 10
  };
  for (const Case& c : {Case{160, 10, 13}, Case{32, 2, 13}, Case{16, 1, 13}, Case{8, 1, 10}}) {
    Encoder encoder(4);
    std::vector<int16_t> block(c.n, 0);
    const int spacing = c.n / c.impulses;
    for (int k = 0; k < c.impulses; k++) block[k * spacing + spacing / 2] = -32768;
    uint8_t sid[CNG_MAX_SID_BYTES];
    int16_t bytes = 0;
    ASSERT_EQ(TavroRtcCng_Encode(encoder.inst, block.data(), static_cast<int16_t>(c.n), sid,
                                 &bytes, 1),
              5)
        << c.n;
    EXPECT_EQ(sid[0], c.index) << c.n;
  }
}

TEST(TavroRtcCng, CoefficientBytesByOrder) {
  EXPECT_EQ(CNG_ReflectionByte(-16384, 12), 0xC0);
  EXPECT_EQ(CNG_ReflectionByte(-16384, 8), 63);
  EXPECT_EQ(CNG_ReflectionByte(0, 12), 0);
  EXPECT_EQ(CNG_ReflectionByte(0, 8), 127);

  // The encoder writes its smoothed coefficients by that rule; the first eight are the same at
  // orders 8 and 12 (the recursion is order by order), so the bytes differ by the offset.
  const std::vector<int16_t> noise = Noise(kBlock, 2000, 0.5, 3);
  uint8_t sid8[CNG_MAX_SID_BYTES], sid12[CNG_MAX_SID_BYTES];
  int16_t bytes = 0;
  Encoder order8(8), order12(12);
  ASSERT_EQ(TavroRtcCng_Encode(order8.inst, noise.data(), kBlock, sid8, &bytes, 1), 9);
  ASSERT_EQ(TavroRtcCng_Encode(order12.inst, noise.data(), kBlock, sid12, &bytes, 1), 13);
  EXPECT_EQ(sid8[0], sid12[0]);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(sid12[i + 1], CNG_ReflectionByte(order12.inst->refl[i], 12));
    EXPECT_EQ(sid8[i + 1], static_cast<uint8_t>(static_cast<int8_t>(sid12[i + 1]) + 127)) << i;
  }
  EXPECT_LT(static_cast<int8_t>(sid12[1]), -40);  // a = 0.5 gives k1 near -0.5

  // And the decoder reads them back.
  Decoder decoder;
  const uint8_t frame12[13] = {40, 0xC0, 0x40};
  ASSERT_EQ(TavroRtcCng_UpdateSid(decoder.inst, frame12, 13), 0);
  EXPECT_EQ(decoder.inst->target_refl[0], -16384);
  EXPECT_EQ(decoder.inst->target_refl[1], 16384);
  EXPECT_EQ(decoder.inst->order, 12);
  const uint8_t frame8[9] = {40, 63, 191, 127};
  ASSERT_EQ(TavroRtcCng_UpdateSid(decoder.inst, frame8, 9), 0);
  EXPECT_EQ(decoder.inst->target_refl[0], -16384);
  EXPECT_EQ(decoder.inst->target_refl[1], 16384);
  EXPECT_EQ(decoder.inst->target_refl[2], 0);
  EXPECT_EQ(decoder.inst->order, 8);
}

TEST(TavroRtcCng, SidLoading) {
  Decoder decoder;
  // An energy byte above 93 is read as 93; the caller's frame is left as it was.
  uint8_t frame[20];
  std::memset(frame, 0x90, sizeof frame);
  frame[0] = 200;
  const std::vector<uint8_t> before(frame, frame + sizeof frame);
  ASSERT_EQ(TavroRtcCng_UpdateSid(decoder.inst, frame, 20), 0);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + sizeof frame), before);
  EXPECT_EQ(decoder.inst->target_energy, 0);  // 5/8 of entry 93, which is 1
  // 20 bytes: only the first twelve coefficient bytes count.
  EXPECT_EQ(decoder.inst->order, 12);
  for (int i = 0; i < 12; i++) EXPECT_EQ(decoder.inst->target_refl[i], -28672) << i;
  EXPECT_EQ(decoder.inst->target_refl[12], 0);

  const uint8_t level50[1] = {50};
  ASSERT_EQ(TavroRtcCng_UpdateSid(decoder.inst, level50, 1), 0);
  EXPECT_EQ(decoder.inst->target_energy, (10811 >> 1) + (10811 >> 3));
  EXPECT_EQ(decoder.inst->order, 0);
  for (int i = 0; i < 12; i++) EXPECT_EQ(decoder.inst->target_refl[i], 0) << i;

  EXPECT_EQ(TavroRtcCng_UpdateSid(decoder.inst, level50, 0), 0);  // ignored
  EXPECT_EQ(decoder.inst->target_energy, (10811 >> 1) + (10811 >> 3));
}

TEST(TavroRtcCng, ErrorsAreReportedAndKept) {
  std::vector<int16_t> block(641, 0);
  uint8_t sid[CNG_MAX_SID_BYTES];
  int16_t bytes = 0;

  Encoder encoder;
  EXPECT_EQ(TavroRtcCng_Encode(encoder.inst, block.data(), 641, sid, &bytes, 0), -1);
  EXPECT_EQ(TavroRtcCng_GetErrorCodeEnc(encoder.inst), CNG_DISALLOWED_FRAME_SIZE);
  EXPECT_EQ(TavroRtcCng_Encode(encoder.inst, block.data(), 640, sid, &bytes, 0), 0);

  Decoder decoder;
  EXPECT_EQ(TavroRtcCng_Generate(decoder.inst, block.data(), 641, 0), -1);
  EXPECT_EQ(TavroRtcCng_GetErrorCodeDec(decoder.inst), CNG_DISALLOWED_FRAME_SIZE);
  EXPECT_EQ(TavroRtcCng_Generate(decoder.inst, block.data(), 640, 0), 0);

  CNG_enc_inst* raw_encoder = nullptr;
  ASSERT_EQ(TavroRtcCng_CreateEnc(&raw_encoder), 0);
  EXPECT_EQ(TavroRtcCng_Encode(raw_encoder, block.data(), 160, sid, &bytes, 0), -1);
  EXPECT_EQ(TavroRtcCng_GetErrorCodeEnc(raw_encoder), CNG_ENCODER_NOT_INITIATED);
  for (int16_t order : {0, 13}) {
    EXPECT_EQ(TavroRtcCng_InitEnc(raw_encoder, kRate, 100, order), -1);
    EXPECT_EQ(TavroRtcCng_GetErrorCodeEnc(raw_encoder), CNG_DISALLOWED_LPC_ORDER);
    EXPECT_EQ(TavroRtcCng_Encode(raw_encoder, block.data(), 160, sid, &bytes, 0), -1);
  }
  // A rate of 0 counts no time: only forced SID frames, and no division by zero.
  ASSERT_EQ(TavroRtcCng_InitEnc(raw_encoder, 0, 0, 4), 0);
  EXPECT_EQ(TavroRtcCng_Encode(raw_encoder, block.data(), 160, sid, &bytes, 0), 5);
  TavroRtcCng_FreeEnc(raw_encoder);

  CNG_dec_inst* raw_decoder = nullptr;
  ASSERT_EQ(TavroRtcCng_CreateDec(&raw_decoder), 0);
  EXPECT_EQ(TavroRtcCng_UpdateSid(raw_decoder, sid, 5), -1);
  EXPECT_EQ(TavroRtcCng_GetErrorCodeDec(raw_decoder), CNG_DECODER_NOT_INITIATED);
  TavroRtcCng_FreeDec(raw_decoder);
  EXPECT_EQ(TavroRtcCng_CreateEnc(nullptr), -1);
  EXPECT_EQ(TavroRtcCng_CreateDec(nullptr), -1);
}

// One second of noise through the encoder, its SID frames through the decoder: the generated
// noise keeps the input's level within 3 dB and its spectral tilt.
TEST(TavroRtcCng, GeneratedNoiseMatchesTheInput) {
  struct Case {
    const char* name;
    double rms;
    double a;  // 0: white; 0.9: pink-like
  };
  for (const Case& c : {Case{"white", 300, 0.0}, Case{"pink", 300, 0.9},
                        Case{"loud white", 8000, 0.0}, Case{"loud pink", 8000, 0.9}}) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> input = Noise(kRate, c.rms, c.a, 11);
    Encoder encoder;
    Decoder decoder;
    std::vector<int16_t> output(input.size());
    bool new_period = false;
    for (size_t pos = 0; pos < input.size(); pos += kBlock) {
      uint8_t sid[CNG_MAX_SID_BYTES];
      int16_t bytes = 0;
      ASSERT_GE(TavroRtcCng_Encode(encoder.inst, &input[pos], kBlock, sid, &bytes, pos == 0), 0);
      if (bytes > 0) {
        ASSERT_EQ(TavroRtcCng_UpdateSid(decoder.inst, sid, bytes), 0);
        new_period = true;
      }
      ASSERT_EQ(TavroRtcCng_Generate(decoder.inst, &output[pos], kBlock, new_period), 0);
      new_period = false;
    }
    // Judge the second half, after the glide has settled.
    const size_t half = input.size() / 2;
    const double in_db = 20 * std::log10(Rms(&input[half], half));
    const double out_db = 20 * std::log10(Rms(&output[half], half));
    const double in_tilt = Tilt(&input[half], half), out_tilt = Tilt(&output[half], half);
    std::printf("%s: input %.1f dB tilt %.2f, comfort noise %.1f dB tilt %.2f\n", c.name, in_db,
                in_tilt, out_db, out_tilt);
    EXPECT_NEAR(out_db, in_db, 3.0);
    if (c.a > 0) {
      EXPECT_GT(in_tilt, 0.5);
      EXPECT_GT(out_tilt, 0.5);
    } else {
      EXPECT_LT(std::fabs(in_tilt), 0.15);
      EXPECT_LT(std::fabs(out_tilt), 0.15);
    }
  }
}

// The excitation gain makes up for the gain of the filter the noise runs through: after a frame
// of a lower order, the coefficients still gliding towards 0 count as much as the others.
TEST(TavroRtcCng, ExcitationGainFollowsEveryCoefficientOfTheFilter) {
  Decoder decoder;
  const auto expected_scale = [&decoder] {
    double product = 1;
    for (int i = 0; i < CNG_MAX_LPC_ORDER; i++) {
      const double k = decoder.inst->used_refl[i] / 32768.0;
      product *= 1 - k * k;
    }
    // 1.5 x sqrt(g in Q13) << 6 x sqrt(energy) >> 12
    return 1.5 * 64 * std::sqrt(8192 * product) * std::sqrt(double(decoder.inst->used_energy)) /
           4096;
  };
  std::vector<int16_t> out(kBlock);
  uint8_t sid12[13];
  std::memset(sid12, 0xC0, sizeof sid12);  // every coefficient -0.5
  sid12[0] = 20;
  ASSERT_EQ(TavroRtcCng_UpdateSid(decoder.inst, sid12, 13), 0);
  for (int call = 0; call < 40; call++)
    ASSERT_EQ(TavroRtcCng_Generate(decoder.inst, out.data(), kBlock, call == 0), 0);
  EXPECT_NEAR(decoder.inst->scale, expected_scale(), 0.03 * expected_scale());

  // A level-only frame: order 0, but the filter still runs with all twelve gliding values.
  const uint8_t level_only[1] = {20};
  ASSERT_EQ(TavroRtcCng_UpdateSid(decoder.inst, level_only, 1), 0);
  for (int call = 0; call < 3; call++) {
    ASSERT_EQ(TavroRtcCng_Generate(decoder.inst, out.data(), kBlock, call == 0), 0);
    EXPECT_NEAR(decoder.inst->scale, expected_scale(), 0.03 * expected_scale()) << call;
  }
}

// A louder SID frame never gives quieter noise, up to full scale: the excitation gain and the
// scaled excitation saturate where 16 bits no longer hold them (at the top five indices).
TEST(TavroRtcCng, LouderSidNeverGivesQuieterNoise) {
  double previous_db = 1e9;
  for (int index = 0; index <= 40; index++) {
    Decoder decoder;
    const uint8_t sid[1] = {static_cast<uint8_t>(index)};
    ASSERT_EQ(TavroRtcCng_UpdateSid(decoder.inst, sid, 1), 0);
    std::vector<int16_t> out(kBlock * 20);
    for (int call = 0; call < 20; call++)
      ASSERT_EQ(TavroRtcCng_Generate(decoder.inst, &out[call * kBlock], kBlock, call == 0), 0);
    const double db = 20 * std::log10(Rms(&out[kBlock * 10], kBlock * 10));
    EXPECT_LE(db, previous_db + 0.1) << "index " << index;
    if (index > 8) EXPECT_NEAR(previous_db - db, 1.0, 0.3) << "index " << index;
    previous_db = db;
  }
}

}  // namespace
