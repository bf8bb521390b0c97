/*
 * Checks the path of a telephone-event from its four payload bytes to audible tones. Parse builds
 * a payload and decodes it with ParseEvent, InsertEvent stores the result, and EventAt is asked
 * what plays at a given timestamp. EventAt also drops events that are over, so the order of the
 * queries matters within a test. The buffer cases cover merging, rejected input, extrapolation,
 * timestamp wrap and a full buffer. The generator cases measure the spectrum of a digit and the
 * error codes.
 */
#include "modules/audio_coding/neteq/dtmf_buffer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace TavroRTC {
namespace {

// The end flag is the top bit of the second byte, above the volume, and the duration is
// big-endian: 640 is sent as 0x02, 0x80. Out-of-range values must still parse here, since refusing
// them is left to InsertEvent.
DtmfEvent Parse(uint32_t ts, uint8_t event, bool end, uint8_t volume, uint16_t duration) {
  const uint8_t payload[4] = {event, static_cast<uint8_t>((end ? 0x80 : 0) | volume),
                              static_cast<uint8_t>(duration >> 8),
                              static_cast<uint8_t>(duration & 0xFF)};
  DtmfEvent e;
  EXPECT_EQ(DtmfBuffer::ParseEvent(ts, payload, 4, &e), DtmfBuffer::kOK);
  return e;
}

TEST(DtmfBuffer, PacketsOfOneEventMergeIntoOneEntry) {
  DtmfBuffer buffer(8000);
  for (uint16_t duration : {160, 320, 480})
    EXPECT_EQ(buffer.InsertEvent(Parse(1000, 5, false, 10, duration)), 0);
  EXPECT_EQ(buffer.Length(), 1u);
  EXPECT_EQ(buffer.InsertEvent(Parse(1000, 5, true, 10, 640)), 0);
  EXPECT_EQ(buffer.InsertEvent(Parse(1000, 5, true, 10, 640)), 0);  // end packets repeat
  EXPECT_EQ(buffer.Length(), 1u);
  DtmfEvent e;
  ASSERT_TRUE(buffer.EventAt(1100, &e));
  EXPECT_EQ(e.event_no, 5);
  EXPECT_EQ(e.volume, 10);
  EXPECT_EQ(e.duration, 640);
  EXPECT_TRUE(e.end_bit);
  // Removed once current + 10 ms reaches its end.
  EXPECT_TRUE(buffer.EventAt(1000 + 640 - 80, &e));
  // 1560 plus 80 samples (10 ms at 8 kHz) is 1640, the event's end, so the call that still
  // returned the event also removed it.
  EXPECT_TRUE(buffer.Empty());
}

TEST(DtmfBuffer, ParseAndInsertErrors) {
  DtmfEvent e;
  const uint8_t payload[4] = {16, 0, 0, 1};
  EXPECT_EQ(DtmfBuffer::ParseEvent(0, nullptr, 4, &e), DtmfBuffer::kInvalidPointer);
  EXPECT_EQ(DtmfBuffer::ParseEvent(0, payload, 3, &e), DtmfBuffer::kPayloadTooShort);
  DtmfBuffer buffer(16000);
  // Each of these three breaks one field alone: event 16, volume 37, duration 0.
  EXPECT_EQ(buffer.InsertEvent(Parse(0, 16, false, 0, 1)), DtmfBuffer::kInvalidEventParameters);
  EXPECT_EQ(buffer.InsertEvent(Parse(0, 1, false, 37, 1)), DtmfBuffer::kInvalidEventParameters);
  EXPECT_EQ(buffer.InsertEvent(Parse(0, 1, false, 0, 0)), DtmfBuffer::kInvalidEventParameters);
  EXPECT_EQ(buffer.SetRate(44100), DtmfBuffer::kInvalidSampleRate);
  EXPECT_TRUE(buffer.Empty());
}

TEST(DtmfBuffer, ExtrapolationStopsAtTheNextEvent) {
  DtmfBuffer buffer(8000);  // 70 ms = 560 samples of extrapolation
  // The second event, at t0 + 1000, lies beyond 0x80000000, which is t0 + 256. Comparing the
  // timestamps as signed numbers would sort the two the wrong way round.
  const uint32_t t0 = 0x7FFFFF00;
  buffer.InsertEvent(Parse(t0 + 1000, 2, false, 0, 160));  // inserted first, sorted after
  buffer.InsertEvent(Parse(t0, 1, false, 0, 160));
  DtmfEvent e;
  ASSERT_TRUE(buffer.EventAt(t0 + 500, &e));  // 160 + 560 would reach t0 + 720
  EXPECT_EQ(e.event_no, 1);
  // Past the start of the next event: the first is dropped, the second plays.
  ASSERT_TRUE(buffer.EventAt(t0 + 1100, &e));
  EXPECT_EQ(e.event_no, 2);
  EXPECT_EQ(buffer.Length(), 1u);
  // Entirely in the past and last: returned once more, then gone.
  ASSERT_TRUE(buffer.EventAt(t0 + 5000, &e));
  // Without an end bit the second event reaches t0 + 1000 + 160 + 560 = t0 + 1720 at most, well
  // before t0 + 5000.
  EXPECT_EQ(e.event_no, 2);
  EXPECT_FALSE(buffer.EventAt(t0 + 5000, &e));
}

TEST(DtmfBuffer, EventAcrossTheTimestampWrapPlaysItsWholeDuration) {
  DtmfBuffer buffer(8000);
  const uint32_t start = 0xFFFFFF00;  // 256 samples before the wrap
  ASSERT_EQ(buffer.InsertEvent(Parse(start, 7, false, 0, 400)), 0);
  DtmfEvent e;
  ASSERT_TRUE(buffer.EventAt(start + 128, &e));
  // Timestamp 16 is 256 + 16 = 272 samples into the event, though numerically far below its start.
  ASSERT_TRUE(buffer.EventAt(16, &e));  // after the wrap, still within its 400 samples
  EXPECT_EQ(e.event_no, 7);
  EXPECT_EQ(buffer.Length(), 1u);
  // An ended event across the wrap goes once the last frame reaches its end.
  ASSERT_EQ(buffer.InsertEvent(Parse(start, 7, true, 0, 400)), 0);
  ASSERT_TRUE(buffer.EventAt(start + 300, &e));
  EXPECT_EQ(buffer.Length(), 1u);
  // With the 80-sample frame, start + 300 reaches only 380 of 400 and keeps the event, while start
  // + 320 reaches exactly 400 and removes it.
  ASSERT_TRUE(buffer.EventAt(start + 320, &e));
  EXPECT_TRUE(buffer.Empty());
}

TEST(DtmfBuffer, EventsStampedAheadAreBounded) {
  // A sender stamping every event far ahead: none is ever played out or dropped by EventAt.
  DtmfBuffer buffer(8000);
  DtmfEvent e;
  for (uint32_t n = 0; n < 10 * DtmfBuffer::kMaxEvents; ++n) {
    // Starts 1000 apart keep the events from merging, so each needs an entry of its own.
    // 0x40000000 is under half the timestamp range ahead of 0, so it counts as future and not as
    // past.
    const int result = buffer.InsertEvent(Parse(0x40000000 + n * 1000, 1, false, 0, 160));
    EXPECT_EQ(result, n < DtmfBuffer::kMaxEvents ? DtmfBuffer::kOK : DtmfBuffer::kBufferFull);
    EXPECT_FALSE(buffer.EventAt(0, &e));
  }
  EXPECT_EQ(buffer.Length(), DtmfBuffer::kMaxEvents);
  // A held event still takes its repeated packets.
  EXPECT_EQ(buffer.InsertEvent(Parse(0x40000000, 1, true, 0, 320)), DtmfBuffer::kOK);
  // An unchanged length shows that the packet was merged, even with the buffer full.
  EXPECT_EQ(buffer.Length(), DtmfBuffer::kMaxEvents);
}

// Power of x at the single frequency f. It is not normalised for length, so results compare only
// between vectors of equal size.
double Goertzel(const AudioVector& x, double f, int fs) {
  const double w = 2 * std::acos(-1.0) * f / fs;
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < x.Size(); ++i) {
    const double s = x[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Squared magnitude taken straight from the last two states, with no complex arithmetic.
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

TEST(DtmfToneGenerator, DigitFiveAt16kHzIs770And1336Hz) {
  DtmfToneGenerator gen;
  AudioMultiVector out(1);
  EXPECT_EQ(gen.Generate(160, &out), DtmfToneGenerator::kNotInitialized);
  ASSERT_EQ(gen.Init(16000, 5, 0), 0);
  // 1600 samples are 100 ms, which resolves about 10 Hz; the nearest other tone, 697 Hz, is 73 Hz
  // from 770.
  ASSERT_EQ(gen.Generate(1600, &out), 1600);
  ASSERT_EQ(out.Size(), 1600u);
  const double low = Goertzel(out[0], 770, 16000);
  const double high = Goertzel(out[0], 1336, 16000);
  // These are the other six DTMF frequencies. A factor of 100 in power demands that both tones
  // stand at least 20 dB above each.
  for (double other : {697.0, 852.0, 941.0, 1209.0, 1477.0, 1633.0}) {
    EXPECT_GT(low, 100 * Goertzel(out[0], other, 16000)) << other;
    EXPECT_GT(high, 100 * Goertzel(out[0], other, 16000)) << other;
  }
  EXPECT_GT(high, low);  // the low tone sits 3 dB below
  int peak = 0;
  for (size_t i = 0; i < out.Size(); ++i) peak = std::max(peak, std::abs(int{out[0][i]}));
  // The ratios above would hold at any gain, so this is the check on the absolute level at
  // attenuation 0.
  EXPECT_GT(peak, 10000);
}

TEST(DtmfToneGenerator, ParameterErrors) {
  DtmfToneGenerator gen;
  EXPECT_EQ(gen.Init(8000, 1, 37), DtmfToneGenerator::kParameterError);
  EXPECT_FALSE(gen.initialized());
  EXPECT_EQ(gen.Init(8000, 16, 0), DtmfToneGenerator::kParameterError);
  EXPECT_FALSE(gen.initialized());
  // 36 is accepted where 37 was refused, which pins the upper limit of the attenuation.
  ASSERT_EQ(gen.Init(8000, 1, 36), 0);
  AudioMultiVector stereo(2);
  EXPECT_EQ(gen.Generate(80, &stereo), DtmfToneGenerator::kStereoNotSupported);
  // The stereo vector is passed again, yet the parameter error comes back: the sample count is
  // checked before the channel count.
  EXPECT_EQ(gen.Generate(-1, &stereo), DtmfToneGenerator::kParameterError);
  EXPECT_EQ(gen.Generate(80, nullptr), DtmfToneGenerator::kParameterError);
  gen.Reset();
  EXPECT_FALSE(gen.initialized());
}

}  // namespace
}  // namespace TavroRTC
