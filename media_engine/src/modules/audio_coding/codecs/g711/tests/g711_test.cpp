// G.711 A-law and mu-law: the reference vectors, and agreement with FFmpeg's pcm_alaw and
// pcm_mulaw over every code and every 16-bit sample.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/g711/interface/g711_interface.h"
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"

namespace {

using codec_test::FfDecode;
using codec_test::FfEncode;

std::vector<int16_t> AllSamples() {
  std::vector<int16_t> s;
  for (int v = -32768; v <= 32767; v++) s.push_back(static_cast<int16_t>(v));
  return s;
}

TEST(TavroRtcG711, ReferenceVectors) {
  struct Case {
    bool alaw;
    int16_t sample;
    uint8_t code;
  };
  const Case encode[] = {
      {true, 0, 0xD5},   {true, -1, 0x55},     {false, 0, 0xFF},
      {false, -1, 0x7F}, {false, 32767, 0x80}, {false, -32768, 0x00},
  };
  for (const Case& c : encode) {
    int16_t out = 0;
    const int16_t in = c.sample;
    EXPECT_EQ(c.alaw ? TavroRtcG711_EncodeA(nullptr, &in, 1, &out)
                     : TavroRtcG711_EncodeU(nullptr, &in, 1, &out),
              1);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&out)[0], c.code) << c.alaw << " " << c.sample;
  }
  const Case decode[] = {
      {true, 8, 0xD5}, {true, -8, 0x55}, {false, 0, 0xFF}, {false, -32124, 0x00},
  };
  for (const Case& c : decode) {
    int16_t payload = 0;
    reinterpret_cast<uint8_t*>(&payload)[0] = c.code;
    int16_t sample = 0, type = 0;
    EXPECT_EQ(c.alaw ? TavroRtcG711_DecodeA(nullptr, &payload, 1, &sample, &type)
                     : TavroRtcG711_DecodeU(nullptr, &payload, 1, &sample, &type),
              1);
    EXPECT_EQ(sample, c.sample) << c.alaw << " " << int{c.code};
    EXPECT_EQ(type, 1);
  }
}

TEST(TavroRtcG711, BytesFollowSampleOrderAndNegativeLengthsFail) {
  const int16_t in[3] = {0, -1, 0};
  int16_t out[2] = {0, 0x7777};
  ASSERT_EQ(TavroRtcG711_EncodeA(nullptr, in, 3, out), 3);
  const uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
  EXPECT_EQ(bytes[0], 0xD5);
  EXPECT_EQ(bytes[1], 0x55);
  EXPECT_EQ(bytes[2], 0xD5);
  EXPECT_EQ(bytes[3], 0x77);  // nothing written past the last code

  int16_t pcm[1] = {0}, type = 42;
  EXPECT_EQ(TavroRtcG711_EncodeA(nullptr, in, -1, out), -1);
  EXPECT_EQ(TavroRtcG711_EncodeU(nullptr, in, -1, out), -1);
  EXPECT_EQ(TavroRtcG711_DecodeA(nullptr, out, -1, pcm, &type), -1);
  EXPECT_EQ(TavroRtcG711_DecodeU(nullptr, out, -1, pcm, &type), -1);
  EXPECT_EQ(type, 42);
  EXPECT_EQ(TavroRtcG711_DurationEst(nullptr, nullptr, 160), 160);
}

TEST(TavroRtcG711, VersionNeedsRoomForTheTerminator) {
  char text[8];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(TavroRtcG711_Version(text, 5), -1);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(TavroRtcG711_Version(text, 6), 0);
  EXPECT_STREQ(text, "2.0.0");
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(TavroRtcG711_Version(text, 8), 0);
  EXPECT_EQ(std::string(text, 8), std::string("2.0.0\0\0\0", 8));
}

// Every code decodes to what FFmpeg's decoders give.
TEST(TavroRtcG711, AllCodesDecodeAsFfmpeg) {
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; i++) codes[i] = static_cast<uint8_t>(i);
  for (bool alaw : {true, false}) {
    const std::vector<int16_t> reference =
        FfDecode(alaw ? "pcm_alaw" : "pcm_mulaw", 8000, 1, {codes});
    ASSERT_EQ(reference.size(), 256u);
    std::vector<int16_t> ours(256);
    int16_t type = 0;
    auto* payload = reinterpret_cast<const int16_t*>(codes.data());
    ASSERT_EQ(alaw ? TavroRtcG711_DecodeA(nullptr, payload, 256, ours.data(), &type)
                   : TavroRtcG711_DecodeU(nullptr, payload, 256, ours.data(), &type),
              256);
    EXPECT_EQ(ours, reference) << (alaw ? "A-law" : "mu-law");
  }
}

// Every int16 sample encodes to FFmpeg's byte but for two kinds of samples, where the two bytes'
// levels are neighbours that bracket the sample:
//  - negative samples within 4 of a decision level inside a segment: FFmpeg quantises
//    floor(x / 4) (its tables have 16384 entries), which moves them into the interval below,
//    while G.711 takes the magnitude of a negative x as -x - 1;
//  - samples just past a segment edge (|x| = 512 ... 16384 for A-law, |x| + 132 = 256 ... 16384
//    for mu-law): G.711 puts the decision at the edge, FFmpeg at the mid-point of the two
//    levels around it (nearest level), so up to half a step of the larger segment differs.
TEST(TavroRtcG711, EverySampleEncodesAsFfmpegButAtDecisionLevels) {
  const std::vector<int16_t> all = AllSamples();
  for (bool alaw : {true, false}) {
    SCOPED_TRACE(alaw ? "A-law" : "mu-law");
    const std::vector<uint8_t> reference =
        codec_test::Join(FfEncode(alaw ? "pcm_alaw" : "pcm_mulaw", 8000, 1, all, 4096));
    ASSERT_EQ(reference.size(), all.size());
    std::vector<uint8_t> ours(all.size());
    for (size_t pos = 0; pos < all.size(); pos += 160) {
      const int16_t n = static_cast<int16_t>(std::min<size_t>(160, all.size() - pos));
      int16_t* out = reinterpret_cast<int16_t*>(&ours[pos]);
      ASSERT_EQ(alaw ? TavroRtcG711_EncodeA(nullptr, &all[pos], n, out)
                     : TavroRtcG711_EncodeU(nullptr, &all[pos], n, out),
                n);
    }
    auto decode = [&](uint8_t code) {
      return alaw ? TavroRtcG711_AlawToLinear(code) : TavroRtcG711_UlawToLinear(code);
    };
    const int bias = alaw ? 0 : 132;
    int differences = 0;
    for (size_t i = 0; i < all.size(); i++) {
      if (ours[i] == reference[i]) continue;
      ++differences;
      const int x = all[i], a = decode(ours[i]), b = decode(reference[i]);
      ASSERT_TRUE((a - x) * (b - x) <= 0) << x;  // the two levels bracket the sample
      const bool near_midpoint = x < 0 && std::abs(2 * x - (a + b)) < 8;
      bool past_edge = false;
      for (int edge = alaw ? 512 : 256; edge <= 16384; edge *= 2) {
        const int past = std::abs(x) + bias - edge;
        past_edge |= past >= -4 && past <= std::abs(a - b) / 2;
      }
      ASSERT_TRUE(near_midpoint || past_edge) << x << " ours " << a << " FFmpeg " << b;
    }
    EXPECT_GT(differences, 0);
    EXPECT_LT(differences, 1000);
  }
}

}  // namespace
