/*
 * Inserts packets into PacketBuffer and LbrStream and checks what comes back out, in which order
 * and with which status. An inserted packet belongs to the store from then on, including one that
 * is refused, while a packet returned by GetNextPacket or GetNextPacketWoDelete belongs to the
 * caller, which is why the tests delete it. Order shows only on reading, so the cases insert first
 * and then compare timestamps, flags and counts. DecoderDatabase takes part where payload types or
 * sample counts matter.
 */
#include "modules/audio_coding/neteq/packet_buffer.h"

#include <gtest/gtest.h>

#include <tuple>

#include "modules/audio_coding/neteq/decoder_database.h"
#include "neteq_test_util.h"

namespace TavroRTC {
namespace {

using test::MakePacket;

// Empties the buffer through GetNextPacket, which also discards other packets of the same
// timestamp. The result therefore has one entry per distinct timestamp and may be shorter than the
// number of insertions.
std::vector<uint32_t> Drain(PacketBuffer* buffer, std::vector<bool>* primary = nullptr) {
  std::vector<uint32_t> ts;
  while (!buffer->Empty()) {
    Packet* p = buffer->GetNextPacket(nullptr);
    ts.push_back(p->header.timestamp);
    if (primary) primary->push_back(p->primary);
    delete p;
  }
  return ts;
}

TEST(PacketBuffer, FullBufferIsFlushedAndNewPacketKept) {
  PacketBuffer buffer(300);
  // Fills the buffer exactly to its capacity with timestamps 0 to 47840; none of these insertions
  // may flush yet.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(buffer.InsertPacket(MakePacket(0, i, 160 * i)), PacketBuffer::kOK);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 300);
  // The 301st packet finds no room, so the 300 stored ones go and only this one stays. kFlushed is
  // thus not a refusal: the new packet has been stored.
  EXPECT_EQ(buffer.InsertPacket(MakePacket(0, 300, 48000)), PacketBuffer::kFlushed);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 1);
  uint32_t ts = 0;
  EXPECT_EQ(buffer.NextTimestamp(&ts), PacketBuffer::kOK);
  EXPECT_EQ(ts, 48000u);
}

TEST(PacketBuffer, InvalidPacketsAreRefused) {
  PacketBuffer buffer(10);
  EXPECT_EQ(buffer.InsertPacket(nullptr), PacketBuffer::kInvalidPacket);
  Packet* empty = new Packet;  // no payload: deleted by the buffer (ASan checks the leak)
  EXPECT_EQ(buffer.InsertPacket(empty), PacketBuffer::kInvalidPacket);
  EXPECT_TRUE(buffer.Empty());
  uint32_t a, b;
  EXPECT_EQ(buffer.NextTimestamp(&a), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.GetTimestampRange(&a, &b), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.DiscardNextPacket(), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.NextRtpHeader(), nullptr);
  // A packet has to be present here, since an empty buffer already answers with kBufferEmpty; now
  // the null pointer is the only reason left for an error.
  buffer.InsertPacket(MakePacket(0, 1, 100));
  EXPECT_EQ(buffer.NextTimestamp(nullptr), PacketBuffer::kInvalidPointer);
  EXPECT_EQ(buffer.GetTimestampRange(nullptr, &b), PacketBuffer::kInvalidPointer);
  EXPECT_EQ(buffer.NextHigherTimestamp(0, nullptr), PacketBuffer::kInvalidPointer);
}

TEST(PacketBuffer, OrderIsWrapAwareAndPrimaryBeforeRedundant) {
  struct Case {
    const char* name;
    // Insertion order. Rows with equal timestamps test the tie-break, the others the ordering by
    // timestamp.
    std::vector<std::tuple<uint16_t, uint32_t, bool>> in;  // seq, ts, primary
    std::vector<uint32_t> ts_out;  // successive GetNextPacket results
    // Flag of the first packet read. In the last row it is false: 0xFFFF comes just before 0 after
    // the wrap, so the older sequence number wins even though that packet is redundant.
    bool first_primary;
  };
  // In the timestamp wrap row, 0x10 lies 0x110 = 272 ticks after 0xFFFFFF00 in modulo 2^32
  // arithmetic, so the numerically larger value has to leave first.
  const std::vector<Case> cases = {
      {"redundant arrives first", {{5, 1000, false}, {5, 1000, true}}, {1000}, true},
      {"primary arrives first", {{5, 1000, true}, {5, 1000, false}}, {1000}, true},
      {"timestamp wrap", {{2, 0x00000010, true}, {1, 0xFFFFFF00, true}}, {0xFFFFFF00, 0x10}, true},
      {"reverse arrival", {{3, 480, true}, {1, 160, true}, {2, 320, true}}, {160, 320, 480}, true},
      {"sequence wrap, same timestamp", {{0, 900, true}, {0xFFFF, 900, false}}, {900}, false},
  };
  for (const Case& c : cases) {
    PacketBuffer buffer(10);
    for (const auto& t : c.in)
      buffer.InsertPacket(MakePacket(0, std::get<0>(t), std::get<1>(t), 10, std::get<2>(t)));
    std::vector<bool> primary;
    EXPECT_EQ(Drain(&buffer, &primary), c.ts_out) << c.name;
    EXPECT_EQ(primary.front(), c.first_primary) << c.name;
  }
}

TEST(PacketBuffer, SyncPacketIsStoredAfterRegularOne) {
  PacketBuffer buffer(10);
  Packet* sync = MakePacket(0, 7, 700);
  sync->sync_packet = true;
  // Both packets share sequence number and timestamp, and the sync packet arrives first, so
  // arrival order alone would hand it out first.
  buffer.InsertPacket(sync);
  buffer.InsertPacket(MakePacket(0, 7, 700));
  Packet* first = buffer.GetNextPacket(nullptr);
  EXPECT_FALSE(first->sync_packet);
  delete first;
}

TEST(PacketBuffer, GetNextPacketDiscardsDuplicatesOfItsTimestamp) {
  PacketBuffer buffer(10);
  buffer.InsertPacket(MakePacket(0, 1, 500, 10, false));
  buffer.InsertPacket(MakePacket(0, 1, 500, 10, true));
  buffer.InsertPacket(MakePacket(0, 2, 500, 10, true));
  // Starts at -1 so that a count that was never written cannot pass for a real one.
  int discard = -1;
  Packet* p = buffer.GetNextPacket(&discard);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->primary);
  EXPECT_EQ(p->header.sequenceNumber, 1);
  // The redundant copy of sequence number 1 and the primary packet with number 2 share timestamp
  // 500 with the returned packet, so both are dropped in the same call.
  EXPECT_EQ(discard, 2);
  EXPECT_TRUE(buffer.Empty());
  delete p;
  EXPECT_EQ(buffer.GetNextPacket(&discard), nullptr);
}

TEST(PacketBuffer, DiscardOldPacketsKeepsLimitAndFarOlderPackets) {
  const uint32_t limit = 0x80001000;
  PacketBuffer buffer(10);
  buffer.InsertPacket(MakePacket(0, 2, limit - 20));
  buffer.InsertPacket(MakePacket(0, 3, limit));
  buffer.InsertPacket(MakePacket(0, 4, limit + 20));
  // The result is a status, not the number of dropped packets: limit - 20 goes and the value is
  // still 0. A packet exactly at the limit stays, because only strictly older ones are dropped.
  EXPECT_EQ(buffer.DiscardOldPackets(limit), 0);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 2);
  uint32_t next = 0;
  buffer.NextTimestamp(&next);
  EXPECT_EQ(next, limit);
  // More than 0x7FFFFFFE before the limit counts as newer: kept.
  PacketBuffer far(10);
  // The timestamp is 0x80001000 - 0x7FFFFFFF = 0x1001, just too far back to count as older. With
  // the limit at 0x1002 below, the same packet is one tick old and is dropped.
  far.InsertPacket(MakePacket(0, 1, limit - 0x7FFFFFFFu));
  far.DiscardOldPackets(limit);
  EXPECT_EQ(far.NumPacketsInBuffer(), 1);
  far.DiscardOldPackets(limit - 0x7FFFFFFFu + 1);
  EXPECT_TRUE(far.Empty());
}

TEST(PacketBuffer, SampleCountIsCachedAndFollowsPrimaryInsertions) {
  PacketBuffer buffer(10);
  for (int i = 0; i < 4; ++i) buffer.InsertPacket(MakePacket(0, i, 320 * i));
  // A redundant packet at timestamp 0, which must not add to the count.
  buffer.InsertPacket(MakePacket(0, 9, 0, 10, false));
  DecoderDatabase db;
  // The database has no registered types, so the given 320 samples apply to each primary packet: 4
  // * 320 = 1280. The repeated call must give the same value.
  EXPECT_EQ(buffer.NumSamplesInBuffer(&db, 320), 1280);
  EXPECT_EQ(buffer.NumSamplesInBuffer(&db, 320), 1280);
  buffer.InsertPacket(MakePacket(0, 4, 1280));
  EXPECT_EQ(buffer.NumSamplesInBuffer(&db, 320), 1600);
  buffer.InsertPacket(MakePacket(0, 5, 1600, 10, false));  // redundant: no change
  EXPECT_EQ(buffer.NumSamplesInBuffer(&db, 320), 1600);
  delete buffer.GetNextPacket(nullptr);  // ts 0 primary, and the redundant copy with it
  EXPECT_EQ(buffer.NumSamplesInBuffer(&db, 320), 1280);
  // Four primary packets remain, so a length of 160 gives 640; a total kept for 320 must not be
  // reused.
  EXPECT_EQ(buffer.NumSamplesInBuffer(&db, 160), 640);  // rebuilt for another length
}

TEST(PacketBuffer, CopyCursorReplaysWithoutRemoving) {
  PacketBuffer buffer(10);
  // The timestamps are 960 apart, the same step that is passed to GetNextPacketWoDelete below. The
  // sequence numbers are nonzero, so the 0 found in the copies shows that the field is not carried
  // over.
  for (uint32_t ts : {1000u, 1960u, 2920u})
    buffer.InsertPacket(MakePacket(0, static_cast<uint16_t>(ts), ts, {1, 2, 3}));
  buffer.RewindCopyCursor();
  for (uint32_t ts : {1000u, 1960u, 2920u}) {
    Packet* copy = buffer.GetNextPacketWoDelete(960);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->header.timestamp, ts);
    EXPECT_EQ(test::Bytes(*copy), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(copy->header.sequenceNumber, 0);  // only type, timestamp and payload copied
    EXPECT_TRUE(copy->primary);
    delete copy;
  }
  // Past the last packet the cursor yields null, while the three originals are still stored.
  EXPECT_EQ(buffer.GetNextPacketWoDelete(960), nullptr);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 3);
}

// Waiting times count the output blocks since each packet's own insertion: packets inserted
// between blocks, one moved from the low-bit-rate store (keeping what it waited there), and
// a flush that restarts nobody's count but drops the packets.
TEST(PacketBuffer, WaitingTimesCountBlocksSinceEachInsertion) {
  PacketBuffer buffer(10);
  LbrStream lbr(10);
  buffer.InsertPacket(MakePacket(0, 1, 100));
  lbr.InsertPacket(MakePacket(0x80, 9, 50));
  for (int i = 0; i < 3; ++i) {
    buffer.IncrementWaitingTimes(1);
    lbr.IncrementWaitingTimes(1);
  }
  // Enters after three blocks have passed, so its count starts at zero here and not at 3.
  buffer.InsertPacket(MakePacket(0, 2, 200));
  buffer.IncrementWaitingTimes(2);
  lbr.IncrementWaitingTimes(2);
  // Three blocks and then two give 5, which the packet carries along when it changes stores.
  Packet* moved = lbr.GetNextPacket(nullptr);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->waiting_time, 5);
  buffer.InsertPacket(moved);  // the oldest timestamp: it leaves first
  buffer.IncrementWaitingTimes(1);
  // The moved packet has 5 + 1 = 6, timestamp 100 has 3 + 2 + 1 = 6, and timestamp 200 has 2 + 1 =
  // 3.
  const int want[] = {6, 6, 3};  // ts 50 (moved), 100, 200
  for (int w : want) {
    Packet* p = buffer.GetNextPacket(nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->waiting_time, w) << p->header.timestamp;
    delete p;
  }
}

TEST(PacketBuffer, NextHigherTimestampAndWaitingTimes) {
  PacketBuffer buffer(10);
  for (uint32_t ts : {100u, 200u, 300u}) buffer.InsertPacket(MakePacket(0, ts, ts));
  uint32_t out = 0;
  EXPECT_EQ(buffer.NextHigherTimestamp(150, &out), PacketBuffer::kOK);
  EXPECT_EQ(out, 200u);
  EXPECT_EQ(buffer.NextHigherTimestamp(301, &out), PacketBuffer::kNotFound);
  buffer.IncrementWaitingTimes(1);
  buffer.IncrementWaitingTimes(1);
  Packet* p = buffer.GetNextPacket(nullptr);
  EXPECT_EQ(p->waiting_time, 2);
  delete p;
  int n, max;
  buffer.BufferStat(&n, &max);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(max, 10);
}

TEST(PacketBuffer, InsertPacketListFlushesOnPayloadTypeChange) {
  DecoderDatabase db;
  ASSERT_EQ(db.RegisterPayload(0, kDecoderPCMu), 0);
  ASSERT_EQ(db.RegisterPayload(8, kDecoderPCMa), 0);
  ASSERT_EQ(db.RegisterPayload(13, kDecoderCNG8kHz), 0);
  ASSERT_EQ(db.RegisterPayload(101, kDecoderTelephoneEvent), 0);
  PacketBuffer buffer(10);
  // 0xFF stands for no type seen yet.
  uint8_t speech = 0xFF, cng = 0xFF;

  // Speech, comfort noise and a telephone event may share the buffer; the event changes neither of
  // the two current types.
  PacketList list = {MakePacket(0, 1, 160), MakePacket(13, 2, 320), MakePacket(101, 3, 480)};
  EXPECT_EQ(buffer.InsertPacketList(&list, db, &speech, &cng), PacketBuffer::kOK);
  EXPECT_EQ(speech, 0);
  EXPECT_EQ(cng, 13);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 3);

  // Speech type 8 replaces 0, so the stored packets are flushed and the comfort noise type is
  // forgotten as well.
  list = {MakePacket(8, 4, 640)};
  EXPECT_EQ(buffer.InsertPacketList(&list, db, &speech, &cng), PacketBuffer::kFlushed);
  EXPECT_EQ(speech, 8);
  EXPECT_EQ(cng, 0xFF);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 1);

  // A failing insertion deletes the rest of the list (ASan checks the leak).
  Packet* bad = new Packet;
  // Type 8 is registered and already current, so the missing payload is what makes the insertion
  // fail, not the type.
  bad->header.payloadType = 8;
  list = {MakePacket(8, 5, 800), bad, MakePacket(8, 6, 960)};
  EXPECT_EQ(buffer.InsertPacketList(&list, db, &speech, &cng), PacketBuffer::kInvalidPacket);
  EXPECT_TRUE(list.empty());
  // Timestamps 640 and 800 remain: the packet inserted before the failing one is not rolled back.
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 2);
}

TEST(LbrStream, DuplicateTimestampKeepsFirstAndCapacityFlushes) {
  LbrStream lbr(150);
  EXPECT_EQ(lbr.InsertPacket(MakePacket(0x80 | 5, 1, 100, std::vector<uint8_t>{1})), PacketBuffer::kOK);
  EXPECT_EQ(lbr.InsertPacket(MakePacket(0x80 | 5, 2, 100, std::vector<uint8_t>{2})), PacketBuffer::kOK);
  // Here a duplicate is dropped on insertion although the call reports kOK, so the read below
  // finds nothing to discard. PacketBuffer instead keeps duplicates until they are read.
  EXPECT_EQ(lbr.NumPacketsInBuffer(), 1);
  int discard = 0;
  Packet* p = lbr.GetNextPacket(&discard);
  EXPECT_EQ(p->payload[0], 1);
  EXPECT_EQ(discard, 0);
  delete p;

  PacketList list;
  // One more than the capacity of 150: the last packet, with timestamp 320 * 150 = 48000, triggers
  // the flush and is the only one left.
  for (int i = 0; i < 151; ++i) list.push_back(MakePacket(0x85, i, 320 * i));
  EXPECT_EQ(lbr.InsertPacketList(&list), PacketBuffer::kFlushed);
  EXPECT_EQ(lbr.NumPacketsInBuffer(), 1);
  EXPECT_EQ(lbr.NextRtpHeader()->timestamp, 320u * 150);
  lbr.DiscardOldPackets(320u * 151);
  EXPECT_TRUE(lbr.Empty());
}

}  // namespace
}  // namespace TavroRTC
