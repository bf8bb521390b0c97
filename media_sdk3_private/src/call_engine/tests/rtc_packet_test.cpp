/*
 * Checks the packet records' defaults, that a copied record keeps its payload when the source
 * changes, and that one observer serves audio and video through two separate base pointers.
 */
#include "call_engine/rtc_packet.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavro {
namespace rtc {
namespace {

TEST(RtcPacket, NewRecordsHaveNoLinkAndZeros) {
  video_packet_t v;
  EXPECT_EQ(v.linkId, 0xFFFFFFFFu);
  // OR-ing the fields gives 0 only when each one is 0, so a single non-zero default fails the
  // check.
  EXPECT_EQ(v.uid | v.seq | v.payloadLength | v.frameNumber | v.rexferReqTs, 0u);
  EXPECT_EQ(v.sentTs, 0u);
  EXPECT_EQ(v.recvTs, 0);
  EXPECT_EQ(v.frameType | v.streamType | v.desc1 | v.desc2 | v.desc3 | v.codec | v.desc4 | v.desc5 |
                v.flags,
            0);
  EXPECT_TRUE(v.payload.empty());
  audio_packet_t a;
  EXPECT_EQ(a.linkId, rtc_packet_t::kNoLink);
  EXPECT_EQ(a.timestamp + a.media + a.codec + a.engineResult + a.extra, 0u);
  data_stream_sync_packet_t s;
  EXPECT_EQ(s.streamId + s.syncValue, 0u);
}

TEST(RtcPacket, ACopyForAnotherThreadOwnsItsPayload) {
  audio_packet_t a;
  a.uid = 7;
  a.extra = -3;
  a.linkId = 2;
  a.setPayload("abc");
  auto copy = std::make_shared<audio_packet_t>(a);
  // Edits the source in place, then grows it; a buffer shared with the copy would show "Xbc"
  // there.
  a.payload[0] = 'X';
  a.payload.append("def");
  EXPECT_EQ(copy->payload, "abc");
  EXPECT_EQ(copy->payloadLength, 3);
  EXPECT_EQ(copy->uid, 7u);
  EXPECT_EQ(copy->extra, -3);
  EXPECT_EQ(copy->linkId, 2u);
}

struct Observer : IPacketObserverFilter {
  int audio = 0, video = 0;
  int onFilterAudioPacket(audio_packet_t&) override { return ++audio; }
  int onFilterVideoPacket(video_packet_t&) override { return ++video; }
};

TEST(IPacketObserverFilter, ItsTwoBasesAreDifferentPointers) {
  Observer o;
  AudioPacketFilter* a = &o;
  VideoPacketFilter* v = &o;
  // The bases are different types, so void* is used to compare plain addresses.
  EXPECT_NE(static_cast<void*>(a), static_cast<void*>(v));
  audio_packet_t ap;
  video_packet_t vp;
  // Each override returns its own incremented counter; two calls landing in the same one would
  // give 1, then 2.
  EXPECT_EQ(a->onFilterAudioPacket(ap), 1);
  EXPECT_EQ(v->onFilterVideoPacket(vp), 1);
  EXPECT_EQ(o.audio + o.video, 2);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
