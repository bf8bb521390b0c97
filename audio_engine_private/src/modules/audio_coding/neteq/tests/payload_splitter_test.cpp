/*
 * Checks the steps that turn received payloads into packets ready for decoding: splitting RED
 * payloads and long audio payloads, filtering payload types, splitting FEC, and scaling RTP
 * timestamps to the internal rate and back. The splitter methods rewrite a PacketList in place, so
 * each test passes in a list, inspects what it holds afterwards and frees it with
 * DeleteAllPackets. TimestampScaler keeps references between calls, which makes the order of its
 * calls part of the expected values.
 */
#include "modules/audio_coding/neteq/payload_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/timestamp_scaler.h"
#include "neteq_test_util.h"

namespace TavroRTC {
namespace {

using test::Bytes;
using test::MakePacket;

// One RFC 2198 block header with the follow bit set.
void AppendRedHeader(std::vector<uint8_t>* out, uint8_t pt, uint32_t offset, uint32_t length) {
  // The high bit announces that another header follows; the low seven bits hold the payload type.
  out->push_back(0x80 | pt);
  // The 14-bit offset and the 10-bit length share the next three bytes, so callers must stay below
  // 16384 and 1024. Offset 320 with length 10 gives 0x05, 0x00, 0x0A.
  out->push_back(static_cast<uint8_t>(offset >> 6));
  out->push_back(static_cast<uint8_t>(((offset & 0x3F) << 2) | (length >> 8)));
  out->push_back(static_cast<uint8_t>(length & 0xFF));
}

std::vector<uint8_t> RedExample() {
  std::vector<uint8_t> red;
  AppendRedHeader(&red, 0, 320, 10);
  // The last header is a single byte without a length. The primary block gets whatever remains: 35
  // bytes in all, less 5 of headers and 10 of redundant data, leaves 20.
  red.push_back(0);  // primary, pt 0
  for (int i = 0; i < 10; ++i) red.push_back(static_cast<uint8_t>(0xA0 + i));
  for (int i = 0; i < 20; ++i) red.push_back(static_cast<uint8_t>(0xB0 + i));
  return red;
}

TEST(PayloadSplitter, SplitRedGivesPrimaryFirstAndRedundantEarlier) {
  PacketList list = {MakePacket(127, 17, 10000, RedExample())};
  PayloadSplitter splitter;
  EXPECT_EQ(splitter.SplitRed(&list), PayloadSplitter::kOK);
  // Must stop the test on failure, since front() and back() need a list that is not empty.
  ASSERT_EQ(list.size(), 2u);
  const Packet* primary = list.front();
  const Packet* redundant = list.back();
  EXPECT_TRUE(primary->primary);
  EXPECT_EQ(primary->header.timestamp, 10000u);
  EXPECT_EQ(primary->header.payloadType, 0);
  EXPECT_EQ(primary->header.sequenceNumber, 17);
  ASSERT_EQ(primary->payload_length, 20);
  EXPECT_EQ(primary->payload[0], 0xB0);
  EXPECT_FALSE(redundant->primary);
  // The header carries an offset back in time, so the redundant block belongs to 10000 - 320 =
  // 9680.
  EXPECT_EQ(redundant->header.timestamp, 10000u - 320);
  ASSERT_EQ(redundant->payload_length, 10);
  // The last byte of the redundant block; the next one in the payload, 0xB0, already belongs to
  // the primary.
  EXPECT_EQ(redundant->payload[9], 0xA9);
  PacketBuffer::DeleteAllPackets(&list);
}

TEST(PayloadSplitter, SplitRedLengthMismatches) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    size_t packets_kept;
  };
  std::vector<Case> cases;
  {  // a stated block length beyond the payload: that block dropped, the primary with it
    std::vector<uint8_t> red;
    // States 1000 bytes where only 30 follow the headers.
    AppendRedHeader(&red, 0, 320, 1000);
    red.push_back(0);
    red.resize(red.size() + 30, 1);
    cases.push_back({"oversized block", red, 0});
  }
  {  // headers run past the end
    std::vector<uint8_t> red;
    AppendRedHeader(&red, 0, 320, 0);
    // The follow bit promises a four-byte header, but only two bytes are left.
    red.push_back(0x80);
    red.push_back(0x01);
    cases.push_back({"truncated header", red, 0});
  }
  {  // only follow-bit headers: no primary header at all
    std::vector<uint8_t> red;
    AppendRedHeader(&red, 0, 320, 0);
    cases.push_back({"no primary header", red, 0});
  }
  {  // block lengths leave a negative primary length
    std::vector<uint8_t> red;
    // 15 bytes in total, less 5 of headers and a stated 50, would leave the primary with -40.
    AppendRedHeader(&red, 0, 320, 50);
    red.push_back(0);
    red.resize(red.size() + 10, 1);
    cases.push_back({"negative primary length", red, 0});
  }
  {  // the first redundant block fits, the second runs past the end: the first is kept
    std::vector<uint8_t> red;
    AppendRedHeader(&red, 0, 640, 10);
    // After the first block 90 bytes remain, fewer than the 500 stated here. The primary is lost
    // too, because its start depends on this length.
    AppendRedHeader(&red, 0, 320, 500);
    red.push_back(0);
    red.resize(red.size() + 100, 1);
    cases.push_back({"later block oversized", red, 1});
  }
  cases.push_back({"empty payload", {}, 0});
  for (const Case& c : cases) {
    PacketList list = {MakePacket(127, 1, 5000, c.payload)};
    PayloadSplitter splitter;
    // The status is the same whether or not a block was saved, so only the list tells what can
    // still be used.
    EXPECT_EQ(splitter.SplitRed(&list), PayloadSplitter::kRedLengthMismatch) << c.name;
    EXPECT_EQ(list.size(), c.packets_kept) << c.name;
    PacketBuffer::DeleteAllPackets(&list);
  }
}

// Random and truncated RED payloads: nothing is read outside the payload (ASan), and every
// block produced is a piece of its source payload.
TEST(PayloadSplitter, SplitRedStaysInsideRandomAndTruncatedPayloads) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(39);
  PayloadSplitter splitter;
  for (int iteration = 0; iteration < 100000; ++iteration) {
    std::vector<uint8_t> payload;
    // Even iterations use pure random bytes, odd ones valid headers that are then cut, which gets
    // deeper into the splitting than noise tends to.
    if (iteration % 2 == 0) {
      payload.resize(rng() % 64);
      for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
    } else {
      const int blocks = rng() % 4;
      std::vector<uint8_t> body;
      for (int i = 0; i < blocks; ++i) {
        const uint32_t len = rng() % 24;
        AppendRedHeader(&payload, rng() % 128, rng() % 16384, len);
        for (uint32_t j = 0; j < len; ++j) body.push_back(static_cast<uint8_t>(rng()));
      }
      payload.push_back(static_cast<uint8_t>(rng() % 128));
      const size_t primary = rng() % 24;
      for (size_t j = 0; j < primary; ++j) body.push_back(static_cast<uint8_t>(rng()));
      payload.insert(payload.end(), body.begin(), body.end());
      // The + 1 lets both the empty and the uncut payload occur.
      payload.resize(rng() % (payload.size() + 1));  // truncated anywhere
    }
    // The timestamp exceeds the largest offset, 16383, so subtracting an offset cannot wrap below
    // zero.
    PacketList list = {MakePacket(127, 1, 1u << 20, payload)};
    const int ret = splitter.SplitRed(&list);
    ASSERT_TRUE(ret == PayloadSplitter::kOK || ret == PayloadSplitter::kRedLengthMismatch);
    size_t total = 0;
    for (const Packet* p : list) {
      const std::vector<uint8_t> block = Bytes(*p);
      total += block.size();
      // An empty block matches at begin(), which passes unless the payload itself is empty; an
      // empty payload must therefore produce no packets.
      ASSERT_NE(std::search(payload.begin(), payload.end(), block.begin(), block.end()),
                payload.end());
      ASSERT_LT(p->header.payloadType, 128);
    }
    // Blocks that repeated one another's bytes could each pass the search above; the sum limits
    // this.
    ASSERT_LE(total, payload.size());
    PacketBuffer::DeleteAllPackets(&list);
  }
}

TEST(PayloadSplitter, SplitAudioCutsLongPcmPayloads) {
  DecoderDatabase db;
  db.RegisterPayload(96, kDecoderPCM16Bwb);
  db.RegisterPayload(9, kDecoderG722);
  db.RegisterPayload(0, kDecoderPCMu);
  db.RegisterPayload(97, kDecoderG722_2ch);
  struct Case {
    uint8_t pt;
    size_t bytes;
    // Expected chunks in list order, lengths in bytes. The rows show payloads halved until short
    // enough: 1280 bytes of 16 kHz PCM (40 ms) are cut into 20 ms pieces, while 280 bytes of PCMu
    // (35 ms) stay whole.
    std::vector<int> lengths;
    std::vector<uint32_t> timestamps;
  };
  // Timestamp steps follow the codec and not the byte count: 960 PCM16 bytes are 480 samples, 280
  // PCMu bytes are 280, and 240 mono G.722 bytes advance the clock by 480.
  std::vector<Case> cases = {
      {96, 960, {960}, {1000}},
      {96, 1920, {960, 960}, {1000, 1480}},
      {96, 1280, {640, 640}, {1000, 1320}},
      {96, 2000, {1000, 1000}, {1000, 1500}},
      {0, 560, {280, 280}, {1000, 1280}},
      {0, 100, {100}, {1000}},
      {9, 480, {240, 240}, {1000, 1480}},
      // Stereo G.722: 16 bytes and 16 timestamps a millisecond.
      {97, 480, {480}, {1000}},
      {97, 1280, {320, 320, 320, 320}, {1000, 1320, 1640, 1960}},
      // 16-bit PCM: chunks of whole samples.
      {96, 1282, {640, 642}, {1000, 1320}},
  };
  // Halving 6000 stereo G.722 bytes ends at 375; chunks keep whole byte pairs (a code byte of
  // each channel), so 15 chunks of 374 bytes, 374 timestamps apart, and the rest (390).
  Case long_g722{97, 6000, std::vector<int>(15, 374), {}};
  // 15 * 374 = 5610, so the last chunk takes the remaining 390 bytes and nothing is lost to
  // rounding.
  long_g722.lengths.push_back(390);
  for (uint32_t k = 0; k < 16; ++k) long_g722.timestamps.push_back(1000 + 374 * k);
  cases.push_back(long_g722);
  PayloadSplitter splitter;
  for (const Case& c : cases) {
    PacketList list = {MakePacket(c.pt, 3, 1000, c.bytes)};
    EXPECT_EQ(splitter.SplitAudio(&list, db), PayloadSplitter::kOK);
    std::vector<int> lengths;
    std::vector<uint32_t> timestamps;
    for (const Packet* p : list) {
      lengths.push_back(p->payload_length);
      timestamps.push_back(p->header.timestamp);
    }
    EXPECT_EQ(lengths, c.lengths) << int(c.pt) << "/" << c.bytes;
    EXPECT_EQ(timestamps, c.timestamps) << int(c.pt) << "/" << c.bytes;
    PacketBuffer::DeleteAllPackets(&list);
  }
  PacketList unknown = {MakePacket(55, 1, 1)};
  EXPECT_EQ(splitter.SplitAudio(&unknown, db), PayloadSplitter::kUnknownPayloadType);
  PacketBuffer::DeleteAllPackets(&unknown);
}

TEST(PayloadSplitter, CheckRedPayloadsKeepsTheFirstSpeechType) {
  DecoderDatabase db;
  db.RegisterPayload(0, kDecoderPCMu);
  db.RegisterPayload(8, kDecoderPCMa);
  db.RegisterPayload(13, kDecoderCNG8kHz);
  db.RegisterPayload(101, kDecoderTelephoneEvent);
  PacketList list = {MakePacket(13, 1, 1), MakePacket(0, 2, 2), MakePacket(8, 3, 3),
                     MakePacket(101, 4, 4), MakePacket(0, 5, 5), MakePacket(8, 6, 6)};
  PayloadSplitter splitter;
  // The result is the number of packets removed. Type 0 is the first speech type, so both packets
  // of type 8 go; comfort noise comes earlier in the list but does not set the type, and the
  // telephone event stays.
  EXPECT_EQ(splitter.CheckRedPayloads(&list, db), 2);
  std::vector<int> types;
  for (const Packet* p : list) types.push_back(p->header.payloadType);
  EXPECT_EQ(types, std::vector<int>({13, 0, 101, 0}));
  PacketBuffer::DeleteAllPackets(&list);
}

TEST(PayloadSplitter, SplitFecErrors) {
  DecoderDatabase db;
  db.RegisterPayload(0, kDecoderPCMu);
  PayloadSplitter splitter;
  PacketList list = {MakePacket(55, 1, 1)};
  EXPECT_EQ(splitter.SplitFec(&list, &db), PayloadSplitter::kUnknownPayloadType);
  PacketBuffer::DeleteAllPackets(&list);
  list = {MakePacket(0, 1, 1)};
  EXPECT_EQ(splitter.SplitFec(&list, &db), PayloadSplitter::kOK);  // G.711 has no FEC
  // The packet stays in the list alone, with no second packet added for redundant data.
  EXPECT_EQ(list.size(), 1u);
  PacketBuffer::DeleteAllPackets(&list);
}

TEST(TimestampScaler, G722IsScaledTwoToOneAndBack) {
  DecoderDatabase db;
  db.RegisterPayload(9, kDecoderG722);
  db.RegisterPayload(98, kDecoderCNG16kHz);
  db.RegisterPayload(0, kDecoderPCMu);
  db.RegisterPayload(100, kDecoderCNG48kHz);
  TimestampScaler scaler(db);
  // The first timestamp only sets the reference and passes unchanged. Later ones add the scaled
  // distance: 1160 is 160 further on, so 1000 + 2 * 160 = 1320.
  EXPECT_EQ(scaler.ToInternal(1000, 9), 1000u);
  EXPECT_EQ(scaler.ToInternal(1160, 9), 1320u);
  EXPECT_EQ(scaler.ToExternal(1320), 1160u);
  // Comfort noise between G.722 packets keeps the G.722 factor.
  EXPECT_EQ(scaler.ToInternal(1320, 98), 1640u);
  // Continues from the comfort noise packet: 1640 + 2 * 160 = 1960.
  EXPECT_EQ(scaler.ToInternal(1480, 9), 1960u);
  // Unregistered: unchanged, factor untouched.
  EXPECT_EQ(scaler.ToInternal(5000, 77), 5000u);
  // Still answered from the G.722 reference, which shows that the unregistered type left it alone.
  EXPECT_EQ(scaler.ToExternal(1960), 1480u);
  // Another codec: 1/1.
  EXPECT_EQ(scaler.ToInternal(7777, 0), 7777u);
  // The old reference no longer counts: continuing from 1960 would have given 1960 + 6297 = 8257
  // for this timestamp.
  EXPECT_EQ(scaler.ToExternal(7777), 7777u);

  // A new scaler with no G.722 before it, so 48 kHz comfort noise uses its own factor of 2/3: 960
  // becomes 640.
  TimestampScaler cng48(db);
  EXPECT_EQ(cng48.ToInternal(4800, 100), 4800u);
  EXPECT_EQ(cng48.ToInternal(4800 + 960, 100), 4800u + 640);
  EXPECT_EQ(cng48.ToExternal(4800 + 640), 4800u + 960);

  Packet* p = MakePacket(9, 1, 1640);
  scaler.Reset();
  scaler.ToInternal(p);  // references restart
  EXPECT_EQ(p->header.timestamp, 1640u);
  delete p;
  // A null packet must be tolerated; the call only has to return.
  scaler.ToInternal(static_cast<Packet*>(nullptr));
}

}  // namespace
}  // namespace TavroRTC
