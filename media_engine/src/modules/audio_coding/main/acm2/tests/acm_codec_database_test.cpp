/*
 * Checks the codec table and the static lookups built on it, both directly through ACMCodecDB and
 * through the AudioCodingModule functions that callers use. Lookups by name, frequency, channels
 * and rate come first, then validation of whole codec settings, then access by row number at and
 * beyond the table's limits. Most checks are tables of cases compared in a loop, and a failing
 * case prints its settings. The expected numbers are tied to the row order, payload types and size
 * of the table, so a change there has to be carried over here.
 */
#include "modules/audio_coding/main/acm2/acm_codec_database.h"

#include <gtest/gtest.h>

#include <cstring>

#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"

namespace TavroRTC {
namespace acm2 {
namespace {

// The arguments run payload type, frequency, packet size, channels, rate; the case tables below
// are read in that order.
CodecInst Make(const char* name, int pltype, int plfreq, int pacsize, int channels, int rate) {
  CodecInst c;
  c.pltype = pltype;
  strncpy(c.plname, name, sizeof(c.plname) - 1);
  c.plfreq = plfreq;
  c.pacsize = pacsize;
  c.channels = channels;
  c.rate = rate;
  return c;
}

TEST(ACMCodecDB, CodecIdLookups) {
  struct Case {
    const char* name;
    int plfreq, channels, rate, expected;
  };
  // Names match without regard to case. A rate of -1 accepts any row's rate and the first match
  // wins, so "HELP" gives the 2000 bit/s row unless 4000 is asked for; a frequency of -1 works as
  // a wildcard too.
  const Case cases[] = {
      {"opus", 16000, 2, -1, ACMCodecDB::kOpus},  // any channel count of 1 or 2 for opus
      {"OPUS", 16000, 3, -1, -1},
      {"G722", 16000, 2, -1, -1},  // the stereo row is "G722_2ch"
      {"g722_2CH", 16000, 2, -1, ACMCodecDB::kG722_2ch},
      {"HELP", 8000, 1, -1, ACMCodecDB::kHVXC2000},
      {"HELP", 8000, 1, 4000, ACMCodecDB::kHVXC4000},
      {"G7221c", -1, 1, 24000, ACMCodecDB::kG722_1C_24},
      {"cn", 32000, 1, -1, ACMCodecDB::kCNSWB},
      {"RED", 8000, 1, 0, ACMCodecDB::kRED},
      {"PCMU", 8000, 1, -1, -1},
      {"AACLC_2ch", 48000, 2, 192000, ACMCodecDB::kAACLC_2ch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ACMCodecDB::CodecId(c.name, c.plfreq, c.channels, c.rate))
        << c.name << " " << c.plfreq << " " << c.channels << " " << c.rate;
  }
}

TEST(ACMCodecDB, CodecNumberValidates) {
  struct Case {
    CodecInst codec;
    int expected;
  };
  // The negative results tell which test failed: -10 no matching row, -30 payload type, -40 packet
  // size, -50 rate. Comfort noise passes even with a packet size of 12345.
  const Case cases[] = {
      {Make("G7221c", 88, 32000, 640, 1, 32000), 6},
      {Make("G7221c", 88, 32000, 320, 1, 32000), -40},
      {Make("G7221c", 200, 32000, 640, 1, 32000), -30},
      {Make("G7221c", 88, 32000, 640, 1, -1), -50},  // matches row 5, then the rate fails
      {Make("nonsense", 88, 32000, 640, 1, 32000), -10},
      {Make("CN", 98, 16000, 12345, 1, 0), ACMCodecDB::kCNWB},
      {Make("red", 127, 8000, 0, 1, 0), ACMCodecDB::kRED},
      // The lookup matches the bit rate first: only a row's own rate (or -1) gets to the
      // range checks.
      {Make("opus", 120, 16000, 320, 2, 16000), ACMCodecDB::kOpus},
      {Make("opus", 120, 16000, 320, 1, -1), -50},
      {Make("opus", 120, 16000, 320, 1, 6000), -10},
      {Make("opus", 120, 16000, 0, 1, 16000), -40},
      {Make("HELP", 84, 8000, 160, 1, 2000), ACMCodecDB::kHVXC2000},
      {Make("HELP", 87, 8000, 160, 1, 4000), ACMCodecDB::kHVXC4000},
      {Make("HELP", 87, 8000, 160, 1, -1), -50},
  };
  for (const Case& c : cases) {
    // Starts at a value that is no row number and no error code, so a match below proves that
    // CodecNumber wrote it.
    int mirror = -7;
    EXPECT_EQ(c.expected, ACMCodecDB::CodecNumber(c.codec, &mirror))
        << c.codec.plname << " pt " << c.codec.pltype << " size " << c.codec.pacsize << " rate "
        << c.codec.rate;
    if (c.expected >= 0) {
      EXPECT_EQ(c.expected, mirror);
    }
  }
}

TEST(ACMCodecDB, RowAccessorsAndLimits) {
  CodecInst c;
  EXPECT_EQ(0, ACMCodecDB::Codec(10, &c));
  EXPECT_STREQ("OPUSFB", c.plname);
  EXPECT_EQ(122, c.pltype);
  EXPECT_EQ(48000, c.plfreq);
  // The table has 26 rows, 0 to 25, so 26 and -1 are the nearest numbers outside it.
  EXPECT_EQ(-1, ACMCodecDB::Codec(26, &c));
  EXPECT_EQ(-1, ACMCodecDB::Codec(-1, &c));
  EXPECT_EQ(32000, ACMCodecDB::CodecFreq(ACMCodecDB::kPESK));
  EXPECT_EQ(-1, ACMCodecDB::CodecFreq(26));
  EXPECT_EQ(640, ACMCodecDB::BasicCodingBlock(ACMCodecDB::kG722_1C_48));
  EXPECT_EQ(-1, ACMCodecDB::BasicCodingBlock(-1));
  EXPECT_EQ(kDecoderHALC, ACMCodecDB::NetEQDecoders()[ACMCodecDB::kHALC]);
  EXPECT_EQ(kDecoderAACLC_2ch, ACMCodecDB::NetEQDecoders()[25]);
  for (int id = 0; id < ACMCodecDB::kNumCodecs; ++id) EXPECT_FALSE(ACMCodecDB::OwnsDecoder(id));
  EXPECT_TRUE(ACMCodecDB::ValidPayloadType(127));
  EXPECT_FALSE(ACMCodecDB::ValidPayloadType(128));
  EXPECT_FALSE(ACMCodecDB::ValidPayloadType(-1));
}

TEST(ACMCodecDBDeathTest, OwnsDecoderOutsideTheTableStops) {
  // The pattern is the text of the asserted condition, so rewording that assertion breaks this
  // test.
  EXPECT_DEATH(ACMCodecDB::OwnsDecoder(26), "codec_id >= 0 && codec_id < ACMCodecDB::kNumCodecs");
}

TEST(AudioCodingModule, CodecTableOperations) {
  EXPECT_EQ(26, AudioCodingModule::NumberOfCodecs());
  CodecInst c;
  EXPECT_EQ(0, AudioCodingModule::CodecByIndex(17, &c));
  EXPECT_STREQ("HALC", c.plname);

  EXPECT_EQ(0, AudioCodingModule::Codec("opus", &c, 16000, 2, -1));
  EXPECT_EQ(120, c.pltype);
  EXPECT_EQ(2, c.channels);  // the requested count, not the row's

  // A failed lookup must not leave the opus values from above in the struct: the name becomes
  // empty, the payload type -1 and the remaining numbers 0.
  EXPECT_EQ(-1, AudioCodingModule::Codec("ISAC", &c, 16000, 1, -1));
  EXPECT_STREQ("", c.plname);
  EXPECT_EQ(-1, c.pltype);
  EXPECT_EQ(0, c.pacsize + c.plfreq + c.rate);

  // This overload returns the row number instead of filling a struct.
  EXPECT_EQ(ACMCodecDB::kSILKWB, AudioCodingModule::Codec("silkwb", 16000, 1, -1));
  EXPECT_EQ(-1, AudioCodingModule::Codec("silkwb", 8000, 1, -1));

  EXPECT_TRUE(AudioCodingModule::IsCodecValid(Make("L16", 108, 16000, 480, 1, 256000)));
  EXPECT_FALSE(AudioCodingModule::IsCodecValid(Make("L16", 108, 16000, 100, 1, 256000)));
}

TEST(ACMCodecDB, UnknownNamesAndRatesGetNoAdapter) {
  // A known name is not enough for an adapter: L16 fails here on its frequency, G7221c on its bit
  // rate.
  EXPECT_EQ(nullptr, ACMCodecDB::CreateCodecInstance(Make("L16", 0, 44100, 0, 1, 0), nullptr));
  EXPECT_EQ(nullptr,
            ACMCodecDB::CreateCodecInstance(Make("G7221c", 0, 32000, 0, 1, 16000), nullptr));
  EXPECT_EQ(nullptr, ACMCodecDB::CreateCodecInstance(Make("PCMU", 0, 8000, 0, 1, 64000), nullptr));
}

}  // namespace
}  // namespace acm2
}  // namespace TavroRTC
