// PCM16b: byte order on the wire, odd lengths, and agreement with FFmpeg's pcm_s16be.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/pcm16b/interface/pcm16b.h"
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"

namespace {

TEST(TavroRtcPcm16b, SamplesTravelBigEndian) {
  // The first sample has two different bytes, so a swap shows; the negative one checks that the
  // sign bit survives the split.
  const int16_t in[2] = {0x1234, -2};
  uint8_t bytes[4];
  ASSERT_EQ(TavroRtcPcm16b_Encode(in, 2, bytes), 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x12, 0x34, 0xFF, 0xFE}));

  int16_t words[2];
  ASSERT_EQ(TavroRtcPcm16b_EncodeW16(in, 2, words), 4);
  const uint8_t* word_bytes = reinterpret_cast<uint8_t*>(words);
  EXPECT_EQ(std::vector<uint8_t>(word_bytes, word_bytes + 4),
            std::vector<uint8_t>(bytes, bytes + 4));

  int16_t out[2] = {0, 0}, type = 0;
  // The length is in bytes even though the buffer holds words: 4 bytes give 2 samples.
  ASSERT_EQ(TavroRtcPcm16b_DecodeW16(nullptr, words, 4, out, &type), 2);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(type, 1);
}

TEST(TavroRtcPcm16b, OddByteIsIgnoredAndNegativeLengthsFail) {
  // Two whole samples, 0x0001 and 0x8000, followed by a byte with no partner.
  const uint8_t payload[5] = {0x00, 0x01, 0x80, 0x00, 0x7F};
  // The last element is a marker: it must survive, or the odd byte was decoded as a sample.
  int16_t out[3] = {0, 0, 0x5555};
  EXPECT_EQ(TavroRtcPcm16b_Decode(payload, 5, out), 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -32768);
  EXPECT_EQ(out[2], 0x5555);

  int16_t type = 9;
  uint8_t bytes[2];
  EXPECT_EQ(TavroRtcPcm16b_Encode(out, -1, bytes), -1);
  // Passing one buffer as both input and output does no harm here, since a negative length returns
  // before any write.
  EXPECT_EQ(TavroRtcPcm16b_EncodeW16(out, -1, out), -1);
  EXPECT_EQ(TavroRtcPcm16b_Decode(payload, -1, out), -1);
  EXPECT_EQ(TavroRtcPcm16b_DecodeW16(nullptr, out, -1, out, &type), -1);
  EXPECT_EQ(type, 9);
}

TEST(TavroRtcPcm16b, MatchesFfmpegBothWays) {
  std::vector<int16_t> samples;
  // Steps of 7 from -32768 end at 32766, so the top value is added separately to cover both
  // extremes.
  for (int v = -32768; v <= 32767; v += 7) samples.push_back(static_cast<int16_t>(v));
  samples.push_back(32767);
  const std::vector<uint8_t> reference =
      codec_test::Join(codec_test::FfEncode("pcm_s16be", 16000, 1, samples, 4096));
  std::vector<uint8_t> ours(samples.size() * 2);
  for (size_t pos = 0; pos < samples.size(); pos += 160) {
    // The last block is shorter, since the 9364 samples are not a multiple of 160.
    const int n = static_cast<int>(std::min<size_t>(160, samples.size() - pos));
    ASSERT_EQ(TavroRtcPcm16b_Encode(&samples[pos], static_cast<int16_t>(n), &ours[2 * pos]), 2 * n);
  }
  EXPECT_EQ(ours, reference);

  // FFmpeg decodes the wrapper's own bytes, in blocks of 320 bytes or 160 samples, so each side's
  // output is checked against the other.
  const std::vector<int16_t> decoded_by_ffmpeg =
      codec_test::FfDecode("pcm_s16be", 16000, 1, codec_test::Split(ours, 320));
  std::vector<int16_t> decoded(samples.size());
  for (size_t pos = 0; pos < samples.size(); pos += 160) {
    const int n = static_cast<int>(std::min<size_t>(160, samples.size() - pos));
    ASSERT_EQ(TavroRtcPcm16b_Decode(&ours[2 * pos], static_cast<int16_t>(2 * n), &decoded[pos]), n);
  }
  EXPECT_EQ(decoded, samples);
  EXPECT_EQ(decoded_by_ffmpeg, samples);
}

}  // namespace
