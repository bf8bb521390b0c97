/*
 * Exercises the packet caches kept for resending, each fed through its onFilter method and read
 * back through find. The generic cache underneath is checked first for its eviction order, then
 * the audio, video and data stream caches for what they admit, how they key it and, for audio, how
 * it ages out. Time is passed to sweep as a plain number, so no test waits on a real clock.
 */
#include "call_engine/sent_packet_caches.h"

#include <gtest/gtest.h>

#include <string>

#include "common/packet_cache.h"

namespace tavro {
namespace rtc {
namespace {

// The payload letter follows seq (seq 1 gives 'b'), so neighbouring packets differ in content as
// well as in number.
audio_packet_t audio(uint16_t seq, size_t bytes, uint8_t media = 1, uint64_t sentTs = 1000) {
  audio_packet_t p;
  p.seq = seq;
  p.media = media;
  p.codec = 9;
  p.timestamp = seq * 160u;
  p.sentTs = sentTs;
  p.setPayload(std::string(bytes, static_cast<char>('a' + seq % 26)));
  return p;
}

TEST(packet_cache, EvictsInFirstInsertionOrderAndOverwritesInPlace) {
  commons::packet_cache<uint16_t, int> c(300);
  for (int k = 0; k < 300; ++k) c.set_entry(static_cast<uint16_t>(k), k);
  c.set_entry(0, 1000);  // present: new content, same age
  EXPECT_EQ(1000, *c.find(0));
  c.set_entry(300, 300);  // the 301st distinct key evicts the first
  EXPECT_EQ(nullptr, c.find(0));
  EXPECT_NE(nullptr, c.find(1));
  EXPECT_EQ(300u, c.size());
  c.set_entry(301, 301);
  EXPECT_EQ(nullptr, c.find(1));
}

TEST(AudioPacketCache, CachesMediaUpTo1500BytesAndFindsThem) {
  AudioPacketCache c;
  struct Case {
    uint16_t seq;
    size_t bytes;
    uint8_t media;
    bool cached;
  };
  const Case cases[] = {{1, 100, 1, true}, {2, 1500, 1, true}, {3, 1501, 1, false}, {4, 100, 0, false}};
  for (const Case& k : cases) {
    auto p = audio(k.seq, k.bytes, k.media);
    EXPECT_EQ(0, c.onFilterAudioPacket(p));
    audio_packet_t out;
    // A non-zero value is planted so that the check for 0 below proves find overwrote the field.
    out.engineResult = 5;
    EXPECT_EQ(k.cached, c.find(k.seq, out)) << k.seq;
    if (k.cached) {
      EXPECT_EQ(p.payload, out.payload);
      EXPECT_EQ(p.timestamp, out.timestamp);
      EXPECT_EQ(9, out.codec);
      EXPECT_EQ(0, out.engineResult);
    }
  }
}

TEST(AudioPacketCache, SweepDropsOldPacketsAtMostOnceASecond) {
  AudioPacketCache c;
  // Send times run from 1000 to 1900 in steps of 100, so the sweep at 4000 sees ages 3000 down to
  // 2100 and drops just the first: an age of exactly 3000 ms already counts as old.
  for (uint16_t s = 0; s < 10; ++s) {
    auto p = audio(s, 10, 1, 1000 + s * 100);
    c.onFilterAudioPacket(p);
  }
  c.sweep(4000);  // sent at 1000 is 3000 ms old
  EXPECT_EQ(9u, c.size());
  // By now even the newest packet is 3100 ms old, so the unchanged size shows the sweep was
  // skipped, not that nothing was due.
  c.sweep(5000);  // within 1000 ms of the last sweep: nothing
  EXPECT_EQ(9u, c.size());
  c.sweep(5001);
  EXPECT_EQ(0u, c.size());
}

TEST(VideoPacketCache, CachesHighAndLowStreamsWithDescriptorRule) {
  VideoPacketCache c;
  struct Case {
    uint16_t seq;
    video_packet_t::VIDEO_STREAM_TYPE type;
    uint8_t d1, d2, d3;
    size_t bytes;
    bool cached;
  };
  const Case cases[] = {
      {1, video_packet_t::VIDEO_STREAM_HIGH, 5, 2, 1, 100, true},
      {2, video_packet_t::VIDEO_STREAM_LOW, 5, 2, 1, 1500, true},
      {3, video_packet_t::VIDEO_STREAM_MEDIUM, 5, 2, 1, 100, false},
      {4, video_packet_t::VIDEO_STREAM_HIGH, 5, 4, 1, 100, false},  // desc2 not below desc1 - desc3
      {5, video_packet_t::VIDEO_STREAM_HIGH, 5, 2, 1, 1501, false},
  };
  for (const Case& k : cases) {
    video_packet_t p;
    p.seq = k.seq;
    p.streamType = k.type;
    p.desc1 = k.d1;
    p.desc2 = k.d2;
    p.desc3 = k.d3;
    p.frameNumber = 77;
    p.setPayload(std::string(k.bytes, 'v'));
    EXPECT_EQ(0, c.onFilterVideoPacket(p));
    video_packet_t out;
    // The lookup chooses its sub-cache by the stream type already set in out, so it must be filled
    // in before find.
    out.streamType = k.type;
    EXPECT_EQ(k.cached, c.find(k.seq, out)) << k.seq;
    if (k.cached) EXPECT_EQ(77u, out.frameNumber);
  }
  video_packet_t other;
  other.streamType = video_packet_t::VIDEO_STREAM_LOW;
  EXPECT_FALSE(c.find(1, other));  // the high stream's packet is not in the low sub-cache
}

TEST(DataStreamPacketCache, ReliableOnlyKeyedByLow16Bits) {
  DataStreamPacketCache c;
  data_stream_packet_t unreliable;
  unreliable.streamId = 1;
  unreliable.seq = 1;
  unreliable.setPayload("x");
  c.onFilterDataStreamPacket(unreliable);
  EXPECT_FALSE(c.hasStream(1));

  data_stream_packet_t big;
  big.streamId = 0x8001;
  big.seq = 1;
  big.setPayload(std::string(2000, 'b'));
  c.onFilterDataStreamPacket(big);
  data_stream_packet_t out;
  // The oversized message still registers its stream, although its payload is not kept.
  EXPECT_TRUE(c.hasStream(0x8001));
  EXPECT_FALSE(c.find(0x8001, 1, out));

  data_stream_packet_t a = big;
  a.seq = 5;
  a.setPayload("first");
  data_stream_packet_t b = a;
  // 65541 has the low 16 bits 5, so this message replaces "first" under the same key, and find
  // reports the seq as 5.
  b.seq = 5 + 65536;
  b.setPayload("second");
  c.onFilterDataStreamPacket(a);
  c.onFilterDataStreamPacket(b);
  ASSERT_TRUE(c.find(0x8001, 5, out));
  EXPECT_EQ("second", out.payload);
  EXPECT_EQ(5u, out.seq);
  EXPECT_FALSE(c.find(0x0001, 5, out));  // the stream id is looked up whole

  data_stream_rexferred_packet_t r;
  EXPECT_EQ(1, c.onFilterDataStreamRexferredPacket(r));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
