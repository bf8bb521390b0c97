// The jitter buffer with real x264 streams cut into RTP H.264 packets: frames leave whole and
// in order through reordering and a sequence-number wrap; NACK lists name exactly what is
// missing; the buffer's limits and result codes.
#include "modules/video_coding/main/source/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "h264_packets_testing.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "modules/video_coding/main/source/frame_buffer.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/tests/test_helpers.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace test {
namespace {

const uint32_t kFirstTimestamp = 90000;
const uint32_t kTicksPerFrame = 3000;

struct Clip {
  std::vector<EncodedUnit> units;
  std::vector<std::string> md5s;
};

const Clip& Clip300() {
  static Clip* clip = [] {
    Clip* c = new Clip;
    X264Config config;
    config.width = 320;
    config.height = 240;
    config.keyint = 60;
    c->units = EncodeClip(config, 300);
    std::vector<std::vector<uint8_t>> bytes;
    for (const EncodedUnit& unit : c->units) bytes.push_back(unit.bytes);
    for (const DecodedPicture& picture : DecodeAll(bytes)) c->md5s.push_back(picture.md5);
    return c;
  }();
  return *clip;
}

// Packets of frames [0, count) of the clip, frame by frame.
std::vector<std::vector<TestPacket>> PacketizeClip(const Clip& clip, size_t count, uint16_t first_seq) {
  std::vector<std::vector<TestPacket>> frames;
  uint16_t seq = first_seq;
  for (size_t i = 0; i < count; ++i) {
    frames.push_back(PacketizeH264(clip.units[i].bytes,
                                   kFirstTimestamp + static_cast<uint32_t>(i) * kTicksPerFrame,
                                   static_cast<int32_t>(i), &seq));
  }
  return frames;
}

class VCMJitterBufferTest : public ::testing::Test {
 protected:
  VCMJitterBufferTest() : clock_(1000000000), jb_(&clock_, &events_, 0, 1, true) { jb_.Start(); }

  VCMFrameBufferEnum Insert(const TestPacket& packet, bool* retransmitted = nullptr) {
    bool unused = false;
    return jb_.InsertPacket(packet.ToVcmPacket(), retransmitted ? retransmitted : &unused);
  }

  // Every complete frame now at the front, its bytes copied.
  void DrainComplete(std::vector<std::pair<uint32_t, std::vector<uint8_t>>>* out) {
    uint32_t timestamp = 0;
    while (jb_.NextCompleteTimestamp(0, &timestamp)) {
      VCMEncodedFrame* frame = jb_.ExtractAndSetDecode(timestamp);
      ASSERT_NE(nullptr, frame);
      EXPECT_TRUE(frame->Complete()) << timestamp;
      EXPECT_FALSE(frame->MissingFrame()) << timestamp;
      out->emplace_back(frame->TimeStamp(),
                        std::vector<uint8_t>(frame->Buffer(), frame->Buffer() + frame->Length()));
      jb_.ReleaseFrame(frame);
    }
  }

  ManualClock clock_;
  EventFactoryImpl events_;
  VCMJitterBuffer jb_;
};

TEST_F(VCMJitterBufferTest, ReorderedClipAcrossTheSequenceWrapLeavesWholeInOrderAndDecodesAsSent) {
  const Clip& clip = Clip300();
  ASSERT_EQ(300u, clip.md5s.size());
  std::vector<std::vector<TestPacket>> frames = PacketizeClip(clip, 300, 65300);
  size_t total = 0;
  for (const auto& frame : frames) total += frame.size();
  ASSERT_GT(65300 + total, 65536u) << "the stream must wrap";

  // Shuffle the packets within windows of five frames.
  std::mt19937 rng(33);
  std::vector<const TestPacket*> order;
  for (size_t start = 0; start < frames.size(); start += 5) {
    std::vector<const TestPacket*> window;
    for (size_t f = start; f < std::min(start + 5, frames.size()); ++f) {
      for (const TestPacket& packet : frames[f]) window.push_back(&packet);
    }
    std::shuffle(window.begin(), window.end(), rng);
    order.insert(order.end(), window.begin(), window.end());
  }

  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  for (const TestPacket* packet : order) {
    const VCMFrameBufferEnum ret = Insert(*packet);
    ASSERT_TRUE(ret == kIncomplete || ret == kCompleteSession) << ret;
    clock_.AdvanceMs(1);
    DrainComplete(&out);
  }
  ASSERT_EQ(300u, out.size());
  std::vector<std::vector<uint8_t>> bytes;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(kFirstTimestamp + i * kTicksPerFrame, out[i].first) << i;
    EXPECT_EQ(WithFourByteStartCodes(clip.units[i].bytes), out[i].second) << i;
    bytes.push_back(out[i].second);
  }
  std::vector<std::string> md5s;
  for (const DecodedPicture& picture : DecodeAll(bytes)) {
    EXPECT_FALSE(picture.corrupt);
    md5s.push_back(picture.md5);
  }
  EXPECT_EQ(clip.md5s, md5s);
  uint32_t delta = 0, key = 0;
  jb_.FrameStatistics(&delta, &key);
  EXPECT_EQ(5u, key);
  EXPECT_EQ(295u, delta);
}

TEST_F(VCMJitterBufferTest, NackListNamesExactlyTheDroppedPacketsAndRetransmissionsCompleteFrames) {
  const Clip& clip = Clip300();
  std::vector<std::vector<TestPacket>> frames = PacketizeClip(clip, 100, 65300);
  jb_.SetNackMode(kNack, -1, -1);
  jb_.SetNackSettings(1000, 10000, 0);

  // Drop about 5 %, never the stream's first or last packet (nothing could tell them missing).
  std::mt19937 rng(5);
  std::vector<const TestPacket*> dropped;
  std::set<uint16_t> dropped_seqs;
  std::set<uint32_t> damaged_frames;
  for (size_t f = 0; f < frames.size(); ++f) {
    for (size_t p = 0; p < frames[f].size(); ++p) {
      const bool edge = (f == 0 && p == 0) || (f + 1 == frames.size() && p + 1 == frames[f].size());
      if (!edge && rng() % 20 == 0) {
        dropped.push_back(&frames[f][p]);
        dropped_seqs.insert(frames[f][p].header.header.sequenceNumber);
        damaged_frames.insert(frames[f][p].header.header.timestamp);
        continue;
      }
      ASSERT_GT(Insert(frames[f][p]), 0);
    }
  }
  ASSERT_GT(dropped.size(), 5u);

  uint16_t size = 0;
  bool request_key_frame = true;
  const uint16_t* list = jb_.GetNackList(&size, &request_key_frame);
  EXPECT_FALSE(request_key_frame);
  ASSERT_NE(nullptr, list);
  // In sending order, across the wrap.
  std::vector<uint16_t> expected;
  for (const TestPacket* packet : dropped) expected.push_back(packet->header.header.sequenceNumber);
  EXPECT_EQ(expected, std::vector<uint16_t>(list, list + size));

  // The retransmissions complete their frames and count as such.
  std::set<uint32_t> retransmitted_frames;
  for (const TestPacket* packet : dropped) {
    bool retransmitted = false;
    const VCMFrameBufferEnum ret = Insert(*packet, &retransmitted);
    ASSERT_GT(ret, 0);
    if (ret == kCompleteSession) {
      EXPECT_TRUE(retransmitted);
      retransmitted_frames.insert(packet->header.header.timestamp);
    }
  }
  EXPECT_EQ(damaged_frames, retransmitted_frames);
  list = jb_.GetNackList(&size, &request_key_frame);
  EXPECT_EQ(0, size);

  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  DrainComplete(&out);
  ASSERT_EQ(frames.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(WithFourByteStartCodes(clip.units[i].bytes), out[i].second) << i;
  }
}

TEST_F(VCMJitterBufferTest, TooLargeNackListRecyclesToTheNextKeyFrameOrAsksForOne) {
  jb_.SetNackMode(kNack, -1, -1);
  jb_.SetNackSettings(10, 10000, 0);
  // Key frame at 100; eight missing; key frame at 109; seven missing before 117: fifteen.
  ASSERT_EQ(kCompleteSession, Insert(SingleUnitPacket(100, 3000, kVideoFrameKey, 0)));
  ASSERT_EQ(kCompleteSession, Insert(SingleUnitPacket(109, 6000, kVideoFrameKey, 1)));
  EXPECT_EQ(kCompleteSession, Insert(SingleUnitPacket(117, 9000, kVideoFrameDelta, 2)));
  uint16_t size = 0;
  bool request_key_frame = true;
  const uint16_t* list = jb_.GetNackList(&size, &request_key_frame);
  EXPECT_FALSE(request_key_frame);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ((std::vector<uint16_t>{110, 111, 112, 113, 114, 115, 116}),
            std::vector<uint16_t>(list, list + size));
  // The first key frame went; the second one leads.
  uint32_t timestamp = 0;
  ASSERT_TRUE(jb_.NextCompleteTimestamp(0, &timestamp));
  EXPECT_EQ(6000u, timestamp);

  // Fifteen missing with no key frame after them: flushed, a key frame is needed.
  jb_.Flush();
  ASSERT_EQ(kCompleteSession, Insert(SingleUnitPacket(200, 12000, kVideoFrameKey, 3)));
  EXPECT_EQ(kFlushIndicator, Insert(SingleUnitPacket(216, 15000, kVideoFrameDelta, 4)));
  list = jb_.GetNackList(&size, &request_key_frame);
  EXPECT_EQ(0, size);
}

// With NACK on, nothing missing and no key frame needed, the list is the (empty) storage, not
// none, whatever size the list was given, 0 included.
TEST_F(VCMJitterBufferTest, EmptyNackListIsTheStorageEvenForAListOfSizeZero) {
  for (size_t max_size : {size_t{0}, size_t{10}}) {
    SCOPED_TRACE(max_size);
    jb_.Flush();
    jb_.SetNackMode(kNack, -1, -1);
    jb_.SetNackSettings(max_size, 10000, 0);
    ASSERT_EQ(kCompleteSession,
              Insert(SingleUnitPacket(static_cast<uint16_t>(500 + max_size), 3000, kVideoFrameKey, 0)));
    uint16_t size = 7;
    bool request_key_frame = true;
    const uint16_t* list = jb_.GetNackList(&size, &request_key_frame);
    EXPECT_FALSE(request_key_frame);
    EXPECT_EQ(0, size);
    EXPECT_NE(nullptr, list);
  }
}

TEST_F(VCMJitterBufferTest, MoreThan300OldPacketsInARowFlush) {
  ASSERT_EQ(kCompleteSession, Insert(SingleUnitPacket(10, 3000, kVideoFrameKey, 0)));
  uint32_t timestamp = 0;
  ASSERT_TRUE(jb_.NextCompleteTimestamp(0, &timestamp));
  jb_.ReleaseFrame(jb_.ExtractAndSetDecode(timestamp));
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(kOldPacket, Insert(SingleUnitPacket(static_cast<uint16_t>(11 + i), 3000 - i,
                                                  kVideoFrameDelta, 0)))
        << i;
  }
  EXPECT_EQ(300, jb_.num_discarded_packets());
  EXPECT_EQ(kFlushIndicator, Insert(SingleUnitPacket(400, 2000, kVideoFrameDelta, 0)));
  // Flushed: decoding starts again, so the old timestamp is accepted as new.
  EXPECT_EQ(kCompleteSession, Insert(SingleUnitPacket(401, 2000, kVideoFrameKey, 0)));
}

TEST_F(VCMJitterBufferTest, NeverMoreThan300FrameBuffers) {
  // 300 incomplete delta frames, each a lone first packet.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(kIncomplete, Insert(SingleUnitPacket(static_cast<uint16_t>(2 * i),
                                                   3000 + 3000 * i, kVideoFrameDelta, i, 100,
                                                   true, false)))
        << i;
  }
  EXPECT_EQ(300, jb_.NumberOfFrameBuffers());
  // The 301st frame recycles the others (no key frame among them) and takes a freed buffer.
  EXPECT_EQ(kIncomplete, Insert(SingleUnitPacket(600, 3000 + 3000 * 300, kVideoFrameDelta, 300,
                                                 100, true, false)));
  EXPECT_EQ(300, jb_.NumberOfFrameBuffers());
  uint32_t start = 0, end = 0;
  jb_.RenderBufferSize(&start, &end);
  EXPECT_EQ(0u, start);
}

TEST_F(VCMJitterBufferTest, The801stPacketOfAFrameIsRefusedAndItsFrameDropped) {
  for (int i = 0; i < 800; ++i) {
    ASSERT_EQ(kIncomplete, Insert(SingleUnitPacket(static_cast<uint16_t>(i), 3000,
                                                   kVideoFrameKey, 0, 10, i == 0, false)))
        << i;
  }
  EXPECT_EQ(kSizeError, Insert(SingleUnitPacket(800, 3000, kVideoFrameKey, 0, 10, false, true)));
  // The frame went back to the pool: its timestamp starts afresh.
  EXPECT_EQ(kCompleteSession, Insert(SingleUnitPacket(900, 3000, kVideoFrameKey, 0)));
}

TEST_F(VCMJitterBufferTest, MalformedAggregationPacketsAreRefusedWithoutReadingOutside) {
  // Each payload sits in an exactly sized heap buffer, so ASan sees a read past it.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x18},                          // no unit at all
      {0x18, 0x00},                    // half a length field
      {0x18, 0x00, 0x05, 1, 2, 3},     // unit longer than what remains
      {0x18, 0x00, 0x02, 1, 2, 0x00},  // a stray byte after the last unit
      {0x18, 0xFF, 0xFF, 0x67},        // a length far past the end
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    TestPacket packet = SingleUnitPacket(static_cast<uint16_t>(10 + i), 3000 + 3000 * i,
                                         kVideoFrameKey, 0);
    packet.payload = bad[i];
    packet.header.type.Video.codecHeader.H264.packetizationKind = kH264StapA;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bad[i].size()]);
    std::copy(bad[i].begin(), bad[i].end(), exact.get());
    VCMPacket vcm = packet.ToVcmPacket();
    vcm.dataPtr = exact.get();
    bool retransmitted = false;
    EXPECT_EQ(kSizeError, jb_.InsertPacket(vcm, &retransmitted)) << i;
  }
  uint32_t timestamp = 0;
  EXPECT_FALSE(jb_.NextCompleteTimestamp(0, &timestamp));
  EXPECT_EQ(6, jb_.NumberOfFrameBuffers()) << "refused packets must not use up frame buffers";
}

// An H.264 frame may take a unit start further back after it was complete (a network may
// deliver it so, a sender may send it so): with the packet between missing it is no longer
// complete and is not handed out as such, in every decode-error mode; the missing packet
// completes it again.
TEST_F(VCMJitterBufferTest, AnEarlierUnitStartMakesACompleteFrameIncompleteUntilTheGapFills) {
  for (VCMDecodeErrorMode mode : {kNoErrors, kSelectiveErrors, kWithErrors}) {
    SCOPED_TRACE(mode);
    VCMJitterBuffer jb(&clock_, &events_, 0, 1, true);
    jb.Start();
    jb.SetDecodeErrorMode(mode);
    const uint32_t timestamp = 3000 * (1 + static_cast<uint32_t>(mode));
    auto insert = [&jb](const TestPacket& packet) {
      bool retransmitted = false;
      return jb.InsertPacket(packet.ToVcmPacket(), &retransmitted);
    };
    insert(SingleUnitPacket(10, timestamp, kVideoFrameKey, 0, 50, true, false));
    ASSERT_EQ(kCompleteSession,
              insert(SingleUnitPacket(11, timestamp, kVideoFrameKey, 0, 50, false, true)));
    const VCMFrameBufferEnum fallBack =
        insert(SingleUnitPacket(8, timestamp, kVideoFrameKey, 0, 50, true, false));
    EXPECT_EQ(mode == kWithErrors ? kDecodableSession : kIncomplete, fallBack);
    uint32_t next = 0;
    EXPECT_FALSE(jb.NextCompleteTimestamp(0, &next));

    // Packet 9 ends the unit that 8 starts.
    EXPECT_EQ(kCompleteSession,
              insert(SingleUnitPacket(9, timestamp, kVideoFrameKey, 0, 50, false, false)));
    ASSERT_TRUE(jb.NextCompleteTimestamp(0, &next));
    EXPECT_EQ(timestamp, next);
    VCMEncodedFrame* frame = jb.ExtractAndSetDecode(next);
    ASSERT_NE(nullptr, frame);
    EXPECT_TRUE(frame->Complete());
    EXPECT_EQ(2u * (4 + 50) + 2u * 50, frame->Length());
    jb.ReleaseFrame(frame);
    jb.Stop();
  }
}

TEST_F(VCMJitterBufferTest, ACopyTakesTheFramesBytesAndNackState) {
  jb_.SetNackMode(kNack, -1, -1);
  jb_.SetNackSettings(50, 1000, 0);
  ASSERT_EQ(kCompleteSession, Insert(SingleUnitPacket(10, 3000, kVideoFrameKey, 0, 300)));
  ASSERT_EQ(kIncomplete, Insert(SingleUnitPacket(11, 6000, kVideoFrameDelta, 1, 200, true, false)));
  ASSERT_EQ(kIncomplete, Insert(SingleUnitPacket(13, 6000, kVideoFrameDelta, 1, 200, false, true)));

  VCMJitterBuffer dual(&clock_, &events_, 0, 2, false);
  dual.SetNackMode(kNack, -1, -1);
  dual.SetNackSettings(50, 1000, 0);
  dual.CopyFrom(jb_);
  jb_.Flush();  // the copy owns its own frames and bytes
  uint16_t size = 0;
  bool request_key_frame = false;
  const uint16_t* list = dual.GetNackList(&size, &request_key_frame);
  ASSERT_EQ(1, size);
  EXPECT_EQ(12, list[0]);
  EXPECT_EQ(kCompleteSession, dual.InsertPacket(SingleUnitPacket(12, 6000, kVideoFrameDelta, 1, 200,
                                                                 false, false).ToVcmPacket(),
                                                &request_key_frame));
  std::vector<uint32_t> timestamps;
  uint32_t timestamp = 0;
  while (dual.NextCompleteTimestamp(0, &timestamp)) {
    VCMEncodedFrame* frame = dual.ExtractAndSetDecode(timestamp);
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(timestamp == 3000 ? 304u : 604u, frame->Length());
    timestamps.push_back(timestamp);
    dual.ReleaseFrame(frame);
  }
  EXPECT_EQ((std::vector<uint32_t>{3000, 6000}), timestamps);
}

// A generic payload of its header byte alone is a packet of no bytes. In a frame buffer back
// from the pool, which keeps its allocation, it points into the frame's bytes although the frame
// holds none; a copy of the jitter buffer (the dual receiver's) takes such a frame along.
TEST_F(VCMJitterBufferTest, ACopyTakesAFrameWhosePacketsHoldNoBytesYet) {
  // Every frame buffer of the pool has held a frame.
  for (uint16_t i = 0; i < 6; ++i) {
    ASSERT_EQ(kCompleteSession, Insert(SingleUnitPacket(10 + i, 3000 * (i + 1), kVideoFrameKey, 0)));
    uint32_t timestamp = 0;
    ASSERT_TRUE(jb_.NextCompleteTimestamp(0, &timestamp));
    jb_.ReleaseFrame(jb_.ExtractAndSetDecode(timestamp));
  }
  TestPacket header_only = SingleUnitPacket(20, 30000, kVideoFrameKey, 0, 1, true, false);
  TestPacket rest = SingleUnitPacket(21, 30000, kVideoFrameKey, 0, 50, false, true);
  header_only.header.type.Video.codec = kRtpVideoGeneric;
  rest.header.type.Video.codec = kRtpVideoGeneric;
  VCMPacket empty_media = header_only.ToVcmPacket();
  empty_media.dataPtr += 1;
  empty_media.sizeBytes = 0;
  bool retransmitted = false;
  ASSERT_EQ(kIncomplete, jb_.InsertPacket(empty_media, &retransmitted));
  ASSERT_EQ(6, jb_.NumberOfFrameBuffers());

  VCMJitterBuffer dual(&clock_, &events_, 0, 2, false);
  dual.CopyFrom(jb_);
  jb_.Flush();
  ASSERT_EQ(kCompleteSession, dual.InsertPacket(rest.ToVcmPacket(), &retransmitted));
  uint32_t timestamp = 0;
  ASSERT_TRUE(dual.NextCompleteTimestamp(0, &timestamp));
  VCMEncodedFrame* frame = dual.ExtractAndSetDecode(timestamp);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(50u, frame->Length());
  EXPECT_EQ(std::vector<uint8_t>(rest.payload), std::vector<uint8_t>(frame->Buffer(), frame->Buffer() + 50));
  dual.ReleaseFrame(frame);
}

// Stop wakes a decoder that waits for a frame: it returns at once, well before its 60 s are up.
TEST_F(VCMJitterBufferTest, StopReleasesAWaitingDecoder) {
  std::atomic<bool> returned(false);
  std::atomic<uint32_t> tid(0);
  std::thread waiter([&] {
    tid = CurrentThreadId();
    uint32_t timestamp = 0;
    EXPECT_FALSE(jb_.NextCompleteTimestamp(60000, &timestamp));
    returned = true;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return tid.load() != 0; }));
  // Asleep in its wait, not yet on its way to it.
  EXPECT_TRUE(test::WaitUntilAsleep(tid.load()));
  jb_.Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return returned.load(); }, 30000));
  waiter.join();
}

// A frame of `packets` packets of `size` bytes each: the first packet opens it, the last one
// closes it only when `complete`.
void InsertLargeFrame(VCMJitterBuffer* jb, uint16_t* seq, uint32_t timestamp, FrameType type,
                      int packets, size_t size, bool complete, VCMFrameBufferEnum* last,
                      std::vector<VCMFrameBufferEnum>* results = nullptr) {
  for (int p = 0; p < packets; ++p) {
    const bool marker = complete && p == packets - 1;
    bool retransmitted = false;
    TestPacket packet = SingleUnitPacket((*seq)++, timestamp, type, 0, size, p == 0, marker);
    *last = jb->InsertPacket(packet.ToVcmPacket(), &retransmitted);
    if (results != nullptr) results->push_back(*last);
  }
}

TEST_F(VCMJitterBufferTest, FramesThatNeverCompleteHoldNoMoreThanTheByteLimit) {
  // Frames of nearly the 4 MB frame limit whose last packet never comes: more of them than
  // the limit holds.
  const int frames = static_cast<int>(kMaxJitterBufferBytes / 3900000) + 3;
  uint16_t seq = 100;
  for (int f = 0; f < frames; ++f) {
    VCMFrameBufferEnum last = kNoError;
    InsertLargeFrame(&jb_, &seq, 3000 + 3000 * f, kVideoFrameDelta, 3, 1300000, false, &last);
    EXPECT_LE(jb_.AllocatedFrameBytes(), kMaxJitterBufferBytes) << "frame " << f;
  }
  EXPECT_GT(jb_.FramesDroppedForMemory(), 0u);
  // The newest data wins: a whole key frame after them is taken and leaves whole.
  VCMFrameBufferEnum last = kNoError;
  const uint32_t key_timestamp = 3000 + 3000 * frames;
  std::vector<VCMFrameBufferEnum> results;
  InsertLargeFrame(&jb_, &seq, key_timestamp, kVideoFrameKey, 3, 1300000, true, &last, &results);
  // Room is made for it without asking the sender for another key frame.
  EXPECT_EQ((std::vector<VCMFrameBufferEnum>{kIncomplete, kIncomplete, kCompleteSession}), results);
  EXPECT_LE(jb_.AllocatedFrameBytes(), kMaxJitterBufferBytes);
  uint32_t timestamp = 0;
  ASSERT_TRUE(jb_.NextCompleteTimestamp(0, &timestamp));
  EXPECT_EQ(key_timestamp, timestamp);
  VCMEncodedFrame* frame = jb_.ExtractAndSetDecode(timestamp);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(3u * 1300000 + kH264StartCodeLength, frame->Length());
  jb_.ReleaseFrame(frame);
}

TEST_F(VCMJitterBufferTest, FrameBuffersGiveBackLargeAllocationsWhenTheyGoBackToThePool) {
  uint16_t seq = 10;
  VCMFrameBufferEnum last = kNoError;
  // A whole 3.6 MB key frame, decoded and released.
  InsertLargeFrame(&jb_, &seq, 3000, kVideoFrameKey, 3, 1200000, true, &last);
  ASSERT_EQ(kCompleteSession, last);
  ASSERT_GT(jb_.AllocatedFrameBytes(), 3600000u);
  uint32_t timestamp = 0;
  ASSERT_TRUE(jb_.NextCompleteTimestamp(0, &timestamp));
  jb_.ReleaseFrame(jb_.ExtractAndSetDecode(timestamp));
  const size_t pooled = static_cast<size_t>(jb_.NumberOfFrameBuffers()) * kMaxPooledFrameBytes;
  EXPECT_LE(jb_.AllocatedFrameBytes(), pooled) << "after the release";
  // Incomplete frames dropped by a flush give theirs back too.
  InsertLargeFrame(&jb_, &seq, 6000, kVideoFrameDelta, 2, 1200000, false, &last);
  InsertLargeFrame(&jb_, &seq, 9000, kVideoFrameDelta, 2, 1200000, false, &last);
  ASSERT_GT(jb_.AllocatedFrameBytes(), 4800000u);
  jb_.Flush();
  EXPECT_LE(jb_.AllocatedFrameBytes(), pooled) << "after the flush";
  // Frames of ordinary size keep their buffers for the next ones.
  InsertLargeFrame(&jb_, &seq, 12000, kVideoFrameKey, 1, 20000, true, &last);
  ASSERT_EQ(kCompleteSession, last);
  ASSERT_TRUE(jb_.NextCompleteTimestamp(0, &timestamp));
  jb_.ReleaseFrame(jb_.ExtractAndSetDecode(timestamp));
  EXPECT_GE(jb_.AllocatedFrameBytes(), 20000u);
}

TEST_F(VCMJitterBufferTest, FramesThatFlushTheNackListDoNotUseUpTheFrameBuffers) {
  jb_.SetNackMode(kNack, -1, -1);
  jb_.SetNackSettings(10, 1000, 0);
  ASSERT_EQ(kCompleteSession, Insert(SingleUnitPacket(1, 3000, kVideoFrameKey, 0)));
  // Each new frame comes after a gap longer than the NACK list: the list is flushed and a key
  // frame asked for, more often than there are frame buffers.
  uint16_t seq = 1;
  uint32_t timestamp = 3000;
  for (int i = 0; i < kMaxNumberOfFrames + 20; ++i) {
    seq = static_cast<uint16_t>(seq + 20);
    timestamp += 3000;
    ASSERT_EQ(kFlushIndicator, Insert(SingleUnitPacket(seq, timestamp, kVideoFrameDelta, i + 1)))
        << i;
  }
  // The key frame asked for still finds a frame buffer.
  EXPECT_EQ(kCompleteSession,
            Insert(SingleUnitPacket(static_cast<uint16_t>(seq + 1), timestamp + 3000,
                                    kVideoFrameKey, 0)));
}

// The packet whose gap flushes the NACK list still counts: a key frame after a long loss is the
// very frame to go on from, and a delta frame waits among the incomplete ones.
TEST_F(VCMJitterBufferTest, AFrameWhosePacketFlushesTheNackListIsKept) {
  jb_.SetNackMode(kNack, -1, -1);
  jb_.SetNackSettings(10, 1000, 0);
  ASSERT_EQ(kCompleteSession, Insert(SingleUnitPacket(1, 3000, kVideoFrameKey, 0)));
  EXPECT_EQ(kFlushIndicator, Insert(SingleUnitPacket(20, 6000, kVideoFrameKey, 1)));
  uint32_t timestamp = 0;
  ASSERT_TRUE(jb_.NextCompleteTimestamp(0, &timestamp));
  EXPECT_EQ(6000u, timestamp);
  VCMEncodedFrame* frame = jb_.ExtractAndSetDecode(timestamp);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(kKeyFrame, frame->FrameType());
  EXPECT_TRUE(frame->Complete());
  jb_.ReleaseFrame(frame);

  // A delta frame cut off from its key frame: flushed, kept, recycled by the next flush.
  EXPECT_EQ(kFlushIndicator, Insert(SingleUnitPacket(40, 9000, kVideoFrameDelta, 2)));
  uint32_t first = 0;
  uint32_t last = 0;
  jb_.RenderBufferSize(&first, &last);
  EXPECT_EQ(0u, last) << "not decodable without its key frame";
  EXPECT_FALSE(jb_.NextCompleteTimestamp(0, &timestamp));
  EXPECT_EQ(kFlushIndicator, Insert(SingleUnitPacket(60, 12000, kVideoFrameKey, 3)));
  ASSERT_TRUE(jb_.NextCompleteTimestamp(0, &timestamp));
  EXPECT_EQ(12000u, timestamp);
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC
