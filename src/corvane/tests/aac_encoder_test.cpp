/*
 * Drives the AAC encoder through its C-style handle: open, configure by explicit values or by
 * preset, encode, flush, close. Output goes into a caller-owned buffer, and the ADTS header of
 * each checked frame is parsed to compare profile, rate, channels and length with the
 * configuration. Encode and flush return a byte count, 0 when encode has no frame ready, or -1 on
 * refusal, so the tests tell these three results apart. A flush ends the stream: later encode and
 * flush calls must fail.
 */
#include "corvane/aac_encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace rec = tavro::recording;

namespace {

struct Adts {
  int profile;
  int rate_index;
  int channels;
  int frame_length;
};

// Reads bytes 2 to 5, so `h` must point at six or more bytes. The 13-bit length spans three bytes:
// for 200, the low bits of h[3] are 0, h[4] is 25 and the top of h[5] is 0, giving 25 << 3 = 200.
Adts parseAdts(const uint8_t* h) {
  Adts a;
  a.profile = h[2] >> 6;
  a.rate_index = (h[2] >> 2) & 0xF;
  a.channels = ((h[2] & 1) << 2) | (h[3] >> 6);
  a.frame_length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
  return a;
}

class AacEncoder : public ::testing::Test {
 protected:
  // Also runs after a test that left handle_ null, so closing null has to be harmless.
  void TearDown() override { rec::closeAacEncoder(handle_); }
  rec::aac_encoder* handle_ = nullptr;
  rec::aac_encoder_info info_{};
};

TEST_F(AacEncoder, TenMillisecondBlocksGiveNoFrameOrOneAdtsFrame) {
  ASSERT_EQ(0, rec::openAacEncoder(&handle_));
  ASSERT_EQ(0, rec::initAacEncoder(handle_, 48000, 1, 48000, &info_));
  ASSERT_GE(info_.confSize, 2u);
  // The two bytes pack 5 bits of object type 2, 4 bits of rate index 3 and 4 bits of channel count
  // 1: 00010 0011 0001 000 is 0x11 0x88.
  EXPECT_EQ(0x11, info_.confBuf[0]);
  EXPECT_EQ(0x88, info_.confBuf[1]);
  EXPECT_EQ(1024u, info_.frameLength);

  corvane_test::SineSource sine(1000);
  uint8_t out[10240];
  int frames = 0, empty_run = 0, longest_empty_run = 0, total_bytes = 0;
  const int blocks = 300;  // 3 s
  for (int i = 0; i < blocks; ++i) {
    const std::vector<int16_t> block = sine.next();
    const int n = rec::encodeAacFrame(handle_, block.data(), 480, out, sizeof(out));
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 960) << "a frame never exceeds count x 2 bytes";
    if (n == 0) {
      // The encoder's start-up delay aside, a frame comes every 2 or 3 calls.
      if (frames > 0) longest_empty_run = std::max(longest_empty_run, ++empty_run);
      continue;
    }
    empty_run = 0;
    ++frames;
    total_bytes += n;
    ASSERT_GT(n, rec::kAdtsHeaderSize);
    ASSERT_EQ(0xFF, out[0]);
    ASSERT_EQ(0xF1, out[1]) << "MPEG-4, no CRC";
    const Adts a = parseAdts(out);
    EXPECT_EQ(1, a.profile) << "AAC-LC";
    EXPECT_EQ(3, a.rate_index) << "48000 Hz";
    EXPECT_EQ(1, a.channels);
    ASSERT_EQ(n, a.frame_length) << "one whole frame per call";
  }
  // 144000 samples make 140 frames; the encoder holds one frame back.
  EXPECT_GE(frames, 138);
  EXPECT_LE(frames, 140);
  EXPECT_LE(longest_empty_run, 2);
  // 48 kbit/s over 3 s, ADTS headers included: within a loose band.
  EXPECT_GT(total_bytes, 48000 / 8 * 3 / 2);
  // The nominal size is 18000 bytes, so the band runs from 9000 to 36000.
  EXPECT_LT(total_bytes, 48000 / 8 * 3 * 2);

  // The flush gives the rest: 144000 samples and 1024 of delay in 142 frames.
  const int n = rec::flushAacEncoder(handle_, out, sizeof(out));
  ASSERT_GT(n, 0);
  int flushed = 0;
  // One flush can return several frames back to back; each header's length leads to the next
  // header.
  for (int at = 0; at < n; at += parseAdts(out + at).frame_length) {
    ASSERT_EQ(0xFF, out[at]);
    ++flushed;
  }
  // 145024 / 1024 is 141.6, and the last partial frame is padded to a whole one.
  EXPECT_EQ(142, frames + flushed);
  // Nothing is taken after the end.
  const std::vector<int16_t> block = sine.next();
  EXPECT_EQ(-1, rec::encodeAacFrame(handle_, block.data(), 480, out, sizeof(out)));
  EXPECT_EQ(-1, rec::flushAacEncoder(handle_, out, sizeof(out)));
}

TEST_F(AacEncoder, PresetsSetRateAndChannels) {
  struct Case {
    int preset;
    int rate_index;
    int channels;
  };
  const Case cases[] = {{74, 3, 2}, {75, 3, 1}, {76, 3, 1}, {77, 5, 1},
                        {78, 3, 2}, {79, 5, 1}, {12, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    rec::aac_encoder* h = nullptr;
    ASSERT_EQ(0, rec::openAacEncoder(&h));
    ASSERT_EQ(0, rec::initAacEncoderPreset(h, c.preset, &info_));
    EXPECT_EQ(static_cast<uint32_t>(c.channels), info_.inputChannels);
    // The count covers both channels together: 2048 values are 1024 per channel in stereo and 2048
    // in mono.
    std::vector<int16_t> pcm(static_cast<size_t>(2048 / c.channels * c.channels), 1000);
    uint8_t out[10240];
    int n = 0;
    // Start-up delay can make the first calls return 0, so up to four are tried.
    for (int i = 0; i < 4 && n == 0; ++i) {
      n = rec::encodeAacFrame(h, pcm.data(), static_cast<int>(pcm.size()), out, sizeof(out));
      ASSERT_GE(n, 0);
    }
    ASSERT_GT(n, rec::kAdtsHeaderSize);
    const Adts a = parseAdts(out);
    EXPECT_EQ(c.rate_index, a.rate_index);
    EXPECT_EQ(c.channels, a.channels);
    rec::closeAacEncoder(h);
  }
}

TEST_F(AacEncoder, RefusesBadConfigurationAndOversizedInputOrOutput) {
  ASSERT_EQ(0, rec::openAacEncoder(&handle_));
  EXPECT_EQ(-1, rec::initAacEncoder(handle_, 45000, 1, 48000, &info_)) << "no such rate";
  EXPECT_EQ(-1, rec::initAacEncoder(handle_, 48000, 3, 48000, &info_)) << "mono or stereo only";
  int16_t pcm[4096] = {0};
  uint8_t out[64];
  EXPECT_EQ(-1, rec::encodeAacFrame(handle_, pcm, 480, out, sizeof(out))) << "not configured";

  ASSERT_EQ(0, rec::initAacEncoder(handle_, 48000, 1, 48000, &info_)) << "the handle stays usable";
  EXPECT_EQ(-1, rec::encodeAacFrame(handle_, pcm, rec::kAacMaxInputSamples + 1, out, sizeof(out)));
  // Frames that do not fit the caller's buffer are an error, not an overrun.
  int result = 0;
  for (int i = 0; i < 10 && result == 0; ++i) {
    // Noise-like samples between -10000 and 9999 keep the frames from compressing to almost
    // nothing, so one cannot fit the 8 bytes offered below.
    for (int k = 0; k < 4096; ++k) pcm[k] = static_cast<int16_t>((k * 7919 + i * 31) % 20000 - 10000);
    result = rec::encodeAacFrame(handle_, pcm, 2048, out, 8);
  }
  EXPECT_EQ(-1, result);
  EXPECT_EQ(0, rec::closeAacEncoder(nullptr));
}

}  // namespace
