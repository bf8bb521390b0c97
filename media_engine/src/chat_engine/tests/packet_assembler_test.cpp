#include "chat_engine/packet_assembler.h"

#include <gtest/gtest.h>

#include <vector>

namespace TavroRTC {
namespace {

struct Packet {
  int result;
  std::vector<uint8_t> bytes;
  uint8_t payloadType = 0;
  int16_t frameType = -1;
  uint32_t timestamp = 0;
};

Packet Get(PacketAssembler& assembler, uint16_t room = 1500) {
  Packet p;
  p.bytes.assign(room, 0xEE);
  p.result = assembler.GetPacketToSend(p.bytes.data(), room, p.payloadType, p.frameType,
                                       p.timestamp);
  p.bytes.resize(p.result > 0 ? p.result : 0);
  return p;
}

// Frame i carries i + 1 bytes of value i, time stamp 160 * i.
int Insert(PacketAssembler& assembler, int i, uint8_t payloadType = 0,
           FrameType type = kAudioFrameSpeech) {
  std::vector<uint8_t> payload(i + 1, static_cast<uint8_t>(i));
  return assembler.InsertFrame(type, payloadType, 160u * i, payload.data(),
                               static_cast<uint16_t>(payload.size()));
}

std::vector<uint8_t> Layout(std::initializer_list<int> frames) {
  std::vector<uint8_t> out;
  for (int i : frames) {
    out.push_back(static_cast<uint8_t>(i + 1));
    out.insert(out.end(), i + 1, static_cast<uint8_t>(i));
  }
  return out;
}

TEST(PacketAssembler, DefaultsMakeOnePacketPerFrame) {
  PacketAssembler assembler;
  EXPECT_EQ(Get(assembler).result, 0);
  ASSERT_EQ(Insert(assembler, 3, 111), 0);
  Packet p = Get(assembler);
  EXPECT_EQ(p.result, 5);
  EXPECT_EQ(p.bytes, Layout({3}));
  EXPECT_EQ(p.payloadType, 111);
  EXPECT_EQ(p.timestamp, 480u);
  EXPECT_EQ(p.frameType, 1);
  EXPECT_EQ(assembler.QueuedFrames(), 0u);
}

// Three frames per packet two apart: nothing until five are queued, then 0, 2 and 4; the
// default drop count removes one frame per packet.
TEST(PacketAssembler, InterleavedFramesArePackedOnceEnoughAreQueued) {
  PacketAssembler assembler;
  ASSERT_EQ(assembler.SetParameters(3, 1, 2), 0);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Insert(assembler, i, 111), 0);
    EXPECT_EQ(Get(assembler).result, 0) << i;
  }
  ASSERT_EQ(Insert(assembler, 4, 111), 0);
  Packet p = Get(assembler);
  EXPECT_EQ(p.bytes, Layout({0, 2, 4}));
  EXPECT_EQ(p.timestamp, 0u);
  EXPECT_EQ(assembler.QueuedFrames(), 4u);
  ASSERT_EQ(Insert(assembler, 5, 111), 0);
  EXPECT_EQ(Get(assembler).bytes, Layout({1, 3, 5}));
}

// Two frames per packet, one dropped: each packet repeats the previous frame.
TEST(PacketAssembler, SmallDropCountRepeatsFrames) {
  PacketAssembler assembler;
  ASSERT_EQ(assembler.SetParameters(2, 1, 1), 0);
  Insert(assembler, 0);
  EXPECT_EQ(Get(assembler).result, 0);
  Insert(assembler, 1);
  EXPECT_EQ(Get(assembler).bytes, Layout({0, 1}));
  Insert(assembler, 2);
  EXPECT_EQ(Get(assembler).bytes, Layout({1, 2}));
}

TEST(PacketAssembler, RefusesBadParametersAndKeepsTheOldOnes) {
  PacketAssembler assembler;
  ASSERT_EQ(assembler.SetParameters(2, 2, 1), 0);
  for (auto args : {std::vector<int>{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {-1, 5, 5}}) {
    EXPECT_EQ(assembler.SetParameters(args[0], args[1], args[2]), -1);
  }
  Insert(assembler, 0);
  EXPECT_EQ(Get(assembler).result, 0);  // still two per packet
  Insert(assembler, 1);
  EXPECT_EQ(Get(assembler).bytes, Layout({0, 1}));
  EXPECT_EQ(assembler.QueuedFrames(), 0u);
}

TEST(PacketAssembler, SixtyFifthFrameEmptiesTheQueue) {
  PacketAssembler assembler;
  ASSERT_EQ(assembler.SetParameters(64, 1, 2), 0);  // never ready
  for (int i = 0; i < 64; ++i) ASSERT_EQ(Insert(assembler, 0), 0) << i;
  EXPECT_EQ(assembler.QueuedFrames(), 64u);
  EXPECT_EQ(Insert(assembler, 0), -1);
  EXPECT_EQ(assembler.QueuedFrames(), 0u);
  EXPECT_EQ(Insert(assembler, 0), 0);
}

// Receivers read one length byte: a longer frame is refused and never queued.
TEST(PacketAssembler, FrameOverOneLengthByteIsRefused) {
  PacketAssembler assembler;
  std::vector<uint8_t> frame(256, 7);
  EXPECT_EQ(assembler.InsertFrame(kAudioFrameSpeech, 111, 0, frame.data(), 300), -1);
  EXPECT_EQ(assembler.InsertFrame(kAudioFrameSpeech, 111, 0, frame.data(), 256), -1);
  EXPECT_EQ(assembler.QueuedFrames(), 0u);
  EXPECT_EQ(Get(assembler).result, 0);
  ASSERT_EQ(assembler.InsertFrame(kAudioFrameSpeech, 111, 0, frame.data(), 255), 0);
  Packet p = Get(assembler);
  ASSERT_EQ(p.result, 256);
  EXPECT_EQ(p.bytes[0], 255);
}

TEST(PacketAssembler, PacketLargerThanTheBufferStaysQueued) {
  PacketAssembler assembler;
  Insert(assembler, 9);  // 11 bytes with its length byte
  EXPECT_EQ(Get(assembler, 10).result, -1);
  EXPECT_EQ(assembler.QueuedFrames(), 1u);
  EXPECT_EQ(Get(assembler, 11).result, 11);
}

struct PayloadCase {
  const char* name;
  std::vector<uint8_t> types;  // payload types of the frames of one packet
  int result;                  // > 0: packet made; 0: reset
  uint8_t packetType;
};

TEST(PacketAssembler, ComfortNoiseNeverConflictsButACodecChangeResets) {
  const PayloadCase cases[] = {
      {"CN then speech", {13, 85}, 4, 85},
      {"wideband CN then speech", {98, 85}, 4, 85},
      {"speech then CN", {85, 99}, 4, 85},
      {"CN only", {13, 98}, 4, 13},
      {"same codec", {85, 85}, 4, 85},
      {"codec change", {85, 86}, 0, 0},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacketAssembler assembler;
    ASSERT_EQ(assembler.SetParameters(2, 2, 1), 0);
    for (uint8_t type : c.types) Insert(assembler, 0, type);
    Packet p = Get(assembler);
    EXPECT_EQ(p.result, c.result);
    if (c.result > 0) {
      EXPECT_EQ(p.payloadType, c.packetType);
    }
    EXPECT_EQ(assembler.QueuedFrames(), 0u);
  }
}

// The reported frame type follows the kind of the packet and of the one before it.
TEST(PacketAssembler, ReportedFrameTypeFollowsThePreviousPacket) {
  PacketAssembler assembler;
  const struct {
    FrameType type;
    int16_t reported;
  } steps[] = {
      {kAudioFrameSpeech, 1},        // kind 1
      {kAudioFrameDtxSilence, 2},    // first silence after speech
      {kAudioFrameDtxSilence, 0},    // silence goes on
      {kAudioFrameDtxRefresh, 2},    // kind 2 after kind 0
      {kAudioFrameDtxRefresh, 0},    // kind 2 after kind 2
      {kAudioFrameCN, 1},            // any other type is kind 1
  };
  for (const auto& step : steps) {
    Insert(assembler, 0, 13, step.type);
    EXPECT_EQ(Get(assembler).frameType, step.reported) << step.type;
  }
}

TEST(PacketAssembler, ResetDiscardsQueuedFrames) {
  PacketAssembler assembler;
  ASSERT_EQ(assembler.SetParameters(3, 1, 1), 0);
  Insert(assembler, 0);
  Insert(assembler, 1);
  assembler.Reset();
  EXPECT_EQ(assembler.QueuedFrames(), 0u);
  Insert(assembler, 2);
  EXPECT_EQ(Get(assembler).result, 0);
}

}  // namespace
}  // namespace TavroRTC
