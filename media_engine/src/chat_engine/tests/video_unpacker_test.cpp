#include "chat_engine/video_unpacker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "media_sources/media_sources.h"
#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "trace_collector.h"
#include "video_test_support.h"

namespace TavroRTC {
namespace {

using tavro::media::IVideoListener;
using tavro::media::video_test::InfoOf;
using tavro::media::video_test::MoveSequence;
using tavro::media::video_test::SeqOf;
using tavro::talker::VideoPacketizer;
using tavro::talker::VideoPacketizerConfig;

constexpr uint32_t kUid = 42;

struct Delivery {
  uint32_t uid;
  std::vector<uint8_t> bytes;
  uint16_t seq;
  int32_t engine_flag;
  int codec;
  uint8_t payload_type;
  int32_t frame_number;
};

class RecordingSink : public ViEDecodeSink {
 public:
  int32_t OnReceivePayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                           const TavroRtcRTPHeader& header, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back({uid, std::vector<uint8_t>(payload, payload + length),
                           header.header.sequenceNumber, header.engineFlag, header.type.Video.codec,
                           header.header.payloadType, header.type.Video.codecHeader.H264.frameNumber});
    return 0;
  }
  void OnFecDecoderAttached(uint32_t uid, BcManager*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    attached_.push_back(uid);
  }
  void OnPayloadRegistered(int32_t, int8_t, const char*, int, uint8_t, uint32_t) override {}

  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  std::vector<uint32_t> attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  std::vector<uint32_t> attached_;
};

class LiveView : public VideoEngineView {
 public:
  int32_t ChannelProfile() const override { return 0; }
};

VideoCodec MakeCodec(const char* name, uint8_t payload_type) {
  VideoCodec codec;
  strncpy(codec.payloadName, name, sizeof(codec.payloadName) - 1);
  codec.payloadType = payload_type;
  return codec;
}

// Moves every RTP sequence number so that the run crosses 65535 -> 0.
void ShiftSequences(std::vector<tavro::rtc::video_packet_t>* packets, uint16_t first) {
  const uint16_t base = SeqOf((*packets)[0]);
  for (auto& p : *packets) MoveSequence(&p, base, first);
}

// The unpacker never calls the user's coding module; it only tells whether the engine has one
// for the user yet, so a token address stands for it.
VideoCodingModule* CodingModuleToken() {
  static int token;
  return reinterpret_cast<VideoCodingModule*>(&token);
}

class ViEUnpackerTest : public ::testing::Test {
 protected:
  ViEUnpackerTest() : manager_(&view_, nullptr), unpacker_(7, &manager_) {
    unpacker_.SetDecodeSink(&sink_);
  }

  LiveView view_;
  BcManager manager_;
  RecordingSink sink_;
  ViEUnpacker unpacker_;
};

// On the standard road exactly the first packet of each frame is marked first-of-frame, for
// both codecs, and also for frames whose packets cross the sequence-number wrap.
TEST_F(ViEUnpackerTest, StandardRoadMarksFirstPacketOfEveryFrameAcrossWrap) {
  struct Case {
    tavro::talker::VideoCodec codec;
    const char* name;
    uint8_t payload_type;
  };
  for (const Case& c : {Case{tavro::talker::VideoCodec::kH264, "H264", 107},
                        Case{tavro::talker::VideoCodec::kVp8, "VP8", 100}}) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    ViEUnpacker unpacker(7, &manager_);
    unpacker.SetDecodeSink(&sink);
    unpacker.SetReceiveCodec(MakeCodec(c.name, c.payload_type));
    unpacker.SetReceiveCodec(MakeCodec("ulpfec", 117));
    unpacker.SetReceiveCodec(MakeCodec("red", 116));
    unpacker.StartReceive();

    VideoPacketizerConfig config;
    config.codec = c.codec;
    config.customRoad = false;
    config.webInterop = true;
    config.maxPayloadLength = 200;  // several packets per frame, the first frame across the wrap
    VideoPacketizer packetizer(config);
    std::vector<tavro::rtc::video_packet_t> packets;
    if (c.codec == tavro::talker::VideoCodec::kH264) {
      tavro::media_sources::H264Source source(320, 180, 30);
      for (int i = 0; i < 8; ++i) {
        auto unit = source.next();
        ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                          static_cast<uint32_t>(i * 3000), &packets));
      }
    } else {
      tavro::media_sources::Vp8Source source(320, 180);
      for (int i = 0; i < 8; ++i) {
        auto unit = source.next(i == 0);
        ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                          static_cast<uint32_t>(i * 3000), &packets));
      }
    }
    ShiftSequences(&packets, 65530);
    std::set<uint16_t> first_seqs;
    for (const auto& p : packets) {
      if (p.desc2 == 0) first_seqs.insert(SeqOf(p));
    }
    ASSERT_GT(packets.size(), first_seqs.size() + 4);
    for (const auto& p : packets) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(p.payload.data());
      EXPECT_EQ(0, unpacker.ReceiveUserPacket(kUid, bytes, static_cast<int32_t>(p.payload.size()),
                                              0, nullptr, 0, InfoOf(p)));
    }
    const auto deliveries = sink.deliveries();
    ASSERT_EQ(packets.size(), deliveries.size());
    for (const auto& d : deliveries) {
      EXPECT_EQ(kUid, d.uid);
      EXPECT_EQ(first_seqs.count(d.seq) ? 1 : 0, d.engine_flag) << "seq " << d.seq;
    }
    if (c.codec == tavro::talker::VideoCodec::kH264) {
      EXPECT_EQ(static_cast<int32_t>(packets.back().frameNumber), deliveries.back().frame_number);
    }
  }
}

// A frame's first packet restored by FEC after a later packet of the frame that lies past the
// sequence-number wrap is still known as the frame's first.
TEST_F(ViEUnpackerTest, RepairedFirstPacketBeforeWrapIsFirstOfFrame) {
  unpacker_.SetReceiveCodec(MakeCodec("H264", 107));
  unpacker_.StartReceive();
  VideoPacketizerConfig config;
  config.customRoad = false;
  config.webInterop = true;
  config.maxPayloadLength = 200;
  VideoPacketizer packetizer(config);
  tavro::media_sources::H264Source source(320, 180, 30);
  auto unit = source.next();
  std::vector<tavro::rtc::video_packet_t> packets;
  ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), true, 0, &packets));
  ASSERT_GT(packets.size(), 4u);
  ShiftSequences(&packets, 65534);
  const auto& later = packets[3];  // sequence number 1
  ASSERT_EQ(1, SeqOf(later));
  const auto* later_bytes = reinterpret_cast<const uint8_t*>(later.payload.data());
  ASSERT_EQ(0, unpacker_.ReceiveUserPacket(kUid, later_bytes, static_cast<int32_t>(later.payload.size()),
                                           0, nullptr, 0, InfoOf(later)));
  const auto* first = reinterpret_cast<const uint8_t*>(packets[0].payload.data());
  ASSERT_TRUE(unpacker_.ReceiveRepairedPacket(first, static_cast<int32_t>(packets[0].payload.size())));
  const auto deliveries = sink_.deliveries();
  ASSERT_EQ(2u, deliveries.size());
  EXPECT_EQ(0, deliveries[0].engine_flag);
  EXPECT_EQ(65534, deliveries[1].seq);
  EXPECT_EQ(1, deliveries[1].engine_flag);
}

TEST_F(ViEUnpackerTest, RefusesPacketsItCannotTake) {
  unpacker_.SetReceiveCodec(MakeCodec("H264", 107));
  uint8_t packet[64] = {0x80, 107, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 9, 0x65, 1, 2, 3};
  IVideoListener::PacketInfo info{};
  info.desc5 = 10;
  // Not receiving yet.
  EXPECT_EQ(-1, unpacker_.ReceiveUserPacket(kUid, packet, 16, 0, nullptr, 0, info));
  unpacker_.StartReceive();
  EXPECT_EQ(-1, unpacker_.ReceiveUserPacket(kUid, packet, 11, 0, nullptr, 0, info));
  EXPECT_EQ(-1, unpacker_.ReceiveUserPacket(kUid, packet, 1, 0, nullptr, 0, info));
  // An unregistered payload type is dropped.
  packet[1] = 99;
  EXPECT_EQ(-1, unpacker_.ReceiveUserPacket(kUid, packet, 16, 0, nullptr, 0, info));
  EXPECT_TRUE(sink_.deliveries().empty());
  unpacker_.StopReceive();
  unpacker_.SetEvpMode(true);
  unpacker_.StartReceive();
  EXPECT_EQ(-1, unpacker_.ReceiveUserPacket(kUid, packet, 23, 0, nullptr, 0, info));
  // Without a coding module the user has no decoder yet: the packet is lost, not an error.
  tavro::test::TraceCollector traces;
  EXPECT_EQ(0, unpacker_.ReceiveUserPacket(kUid, packet, 24, 0, nullptr, 0, info));
  EXPECT_FALSE(unpacker_.HasUserDecoder(kUid));
}

// A repaired packet in the older generic format keeps its old payload type 127 only from
// format version 10 on.
TEST_F(ViEUnpackerTest, RepairedGenericPacketTakesH264PayloadTypeBeforeVersion10) {
  unpacker_.SetReceiveCodec(MakeCodec("H264", 107));
  unpacker_.StartReceive();
  VideoPacketizerConfig config;
  config.customRoad = false;
  config.webInterop = false;  // the generic format, payload type 127
  VideoPacketizer packetizer(config);
  tavro::media_sources::H264Source source(320, 180, 30);
  auto unit = source.next();
  std::vector<tavro::rtc::video_packet_t> packets;
  ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), true, 0, &packets));
  const auto* bytes = reinterpret_cast<const uint8_t*>(packets[0].payload.data());
  ASSERT_EQ(127, bytes[1] & 0x7F);
  const auto length = static_cast<int32_t>(packets[0].payload.size());

  IVideoListener::PacketInfo info = InfoOf(packets[0]);
  info.desc5 = 10;
  // Sets the format version the repaired packet is read with; 127 is not registered.
  EXPECT_EQ(-1, unpacker_.ReceiveUserPacket(kUid, bytes, length, 0, nullptr, 0, info));
  EXPECT_FALSE(unpacker_.ReceiveRepairedPacket(bytes, length));
  info.desc5 = 1;
  unpacker_.ReceiveUserPacket(kUid, bytes, length, 0, nullptr, 0, info);
  const size_t before = sink_.deliveries().size();
  EXPECT_TRUE(unpacker_.ReceiveRepairedPacket(bytes, length));
  const auto deliveries = sink_.deliveries();
  ASSERT_EQ(before + 1, deliveries.size());
  EXPECT_EQ(107, deliveries.back().payload_type);
}

TEST_F(ViEUnpackerTest, PerUserControlAnswersForMissingUsersAndDecoders) {
  unpacker_.SetEvpMode(true);
  EXPECT_EQ(-2, unpacker_.RequestRemoteKeyFrame(kUid));
  EXPECT_EQ(-2, unpacker_.SetUserStreamType(kUid, 1));
  EXPECT_EQ(1, unpacker_.StopUserDecodeThread(kUid));
  EXPECT_EQ(0, unpacker_.EnsureUser(kUid, nullptr, 0));
  EXPECT_EQ(-3, unpacker_.RequestRemoteKeyFrame(kUid));
  EXPECT_EQ(-3, unpacker_.SetUserStreamType(kUid, 1));
  EXPECT_EQ(1, unpacker_.StopUserDecodeThread(kUid));
  EXPECT_EQ(0, unpacker_.GetUserLossPercent(kUid));
  EXPECT_EQ(0, unpacker_.SetUserDelayMs(kUid, -5));
  // Feedback needs the RTP/RTCP module.
  uint8_t message[5] = {0xAA, 0xAA, 3, 0, 0};
  EXPECT_EQ(-1, unpacker_.IncomingFeedback(kUid, message, sizeof(message), 0));

  VideoCodingModule* vcm = CodingModuleToken();
  EXPECT_EQ(0, unpacker_.EnsureUser(kUid, vcm, 0));
  EXPECT_TRUE(unpacker_.HasUserDecoder(kUid));
  EXPECT_EQ(std::vector<uint32_t>{kUid}, sink_.attached());
  // A second call with the module attaches nothing new.
  EXPECT_EQ(0, unpacker_.EnsureUser(kUid, vcm, 0));
  EXPECT_EQ(1u, sink_.attached().size());
  EXPECT_EQ(0, unpacker_.SetUserStreamType(kUid, 1));
  // The small stream asks for no key frame.
  EXPECT_EQ(0, unpacker_.RequestRemoteKeyFrame(kUid));
  EXPECT_EQ(1, unpacker_.StopUserDecodeThread(kUid));
  unpacker_.RemoveUser(kUid);
  EXPECT_FALSE(unpacker_.HasUserDecoder(kUid));
  EXPECT_EQ(-2, unpacker_.RequestRemoteKeyFrame(kUid));
}

// The EVP road: the talker's FEC-framed packets, shuffled, come back as whole access units in
// order through the user's decoder thread.
TEST_F(ViEUnpackerTest, EvpRoadDeliversWholeUnitsInOrder) {
  unpacker_.SetEvpMode(true);
  unpacker_.StartReceive();
  VideoCodingModule* vcm = CodingModuleToken();

  VideoPacketizerConfig config;
  config.customRoad = true;
  config.fecLevel = 3;
  VideoPacketizer packetizer(config);
  tavro::media_sources::H264Source source(320, 180, 30);
  std::vector<std::vector<uint8_t>> units;
  Clock* clock = Clock::GetSystemClock();
  for (int i = 0; i < 20; ++i) {
    auto unit = source.next();
    units.push_back(unit.bytes);
    std::vector<tavro::rtc::video_packet_t> packets;
    ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                      static_cast<uint32_t>(i * 6000), &packets));
    std::reverse(packets.begin(), packets.end());
    for (const auto& p : packets) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(p.payload.data());
      EXPECT_LE(0, unpacker_.ReceiveUserPacket(kUid, bytes, static_cast<int32_t>(p.payload.size()),
                                               clock->NowMs(), vcm, 0, InfoOf(p)));
    }
  }
  ASSERT_TRUE(test::WaitUntil([&] { return sink_.deliveries().size() >= units.size() - 1; }));
  const auto deliveries = sink_.deliveries();
  for (size_t i = 0; i < deliveries.size() && i < units.size(); ++i) {
    const auto& got = deliveries[i].bytes;
    ASSERT_GE(got.size(), units[i].size()) << i;
    EXPECT_TRUE(std::equal(units[i].begin(), units[i].end(), got.begin())) << i;
    EXPECT_TRUE(std::all_of(got.begin() + units[i].size(), got.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(kUid, deliveries[i].uid);
  }
  unpacker_.RemoveUser(kUid);
}

// A sender without parity packets (redundancy level 0, where every sender starts): the engine sets
// the user's stream type before each packet, and the first one, which makes the user's decoder,
// must not be reset away with the key frame it starts.
TEST_F(ViEUnpackerTest, EvpRoadKeepsTheFirstPacketOfANewUser) {
  unpacker_.SetEvpMode(true);
  unpacker_.StartReceive();
  VideoCodingModule* vcm = CodingModuleToken();
  VideoPacketizerConfig config;
  config.customRoad = true;
  config.fecLevel = 0;
  VideoPacketizer packetizer(config);
  tavro::media_sources::H264Source source(320, 180, 30);
  std::vector<std::vector<uint8_t>> units;
  Clock* clock = Clock::GetSystemClock();
  for (int i = 0; i < 3; ++i) {
    auto unit = source.next();
    units.push_back(unit.bytes);
    std::vector<tavro::rtc::video_packet_t> packets;
    ASSERT_EQ(0, packetizer.Packetize(unit.bytes.data(), unit.bytes.size(), unit.frame_type == 2,
                                      static_cast<uint32_t>(i * 6000), &packets));
    ASSERT_EQ(0, packets[0].payload[17]);  // the FEC header's parity count
    for (const auto& p : packets) {
      unpacker_.SetUserStreamType(kUid, 0);
      const auto* bytes = reinterpret_cast<const uint8_t*>(p.payload.data());
      EXPECT_LE(0, unpacker_.ReceiveUserPacket(kUid, bytes, static_cast<int32_t>(p.payload.size()),
                                               clock->NowMs(), vcm, 0, InfoOf(p)));
    }
  }
  ASSERT_TRUE(test::WaitUntil([&] { return sink_.deliveries().size() >= 2; }));
  const std::vector<uint8_t> first = sink_.deliveries()[0].bytes;
  ASSERT_GE(first.size(), units[0].size());
  EXPECT_TRUE(std::equal(units[0].begin(), units[0].end(), first.begin())) << "the key frame was lost";
  unpacker_.RemoveUser(kUid);
}

class NullRtcpLink : public ViERtcpLink {
 public:
  void SetRemoteSSRC(uint32_t) override {}
  int64_t MinRttMs(uint32_t) override { return 0; }
};

// Feedback may name any uid: the uids without a decode module it adds stay bounded, and a user
// that brings its module still gets its decoder once the bound is reached.
TEST_F(ViEUnpackerTest, FeedbackOfUnknownUidsKeepsTheUserTableBounded) {
  unpacker_.SetEvpMode(true);
  NullRtcpLink link;
  unpacker_.SetRtpRtcpModule(&link);
  const uint8_t message[5] = {0xAA, 0xAA, 3, 0, 0};
  for (uint32_t uid = 1000; uid < 1000 + ViEUnpacker::kMaxUsers + 100; ++uid) {
    EXPECT_EQ(0, unpacker_.IncomingFeedback(uid, message, sizeof(message), 0));
  }
  EXPECT_EQ(ViEUnpacker::kMaxUsers, unpacker_.UserCount());
  // A known uid is still served.
  EXPECT_EQ(0, unpacker_.IncomingFeedback(1000, message, sizeof(message), 0));
  EXPECT_EQ(ViEUnpacker::kMaxUsers, unpacker_.UserCount());

  EXPECT_EQ(0, unpacker_.EnsureUser(kUid, CodingModuleToken(), 0));
  EXPECT_TRUE(unpacker_.HasUserDecoder(kUid));
  EXPECT_EQ(ViEUnpacker::kMaxUsers + 1, unpacker_.UserCount());
  unpacker_.RemoveUser(kUid);
}

}  // namespace
}  // namespace TavroRTC

namespace TavroRTC {
namespace {

class FixedEstimate : public RemoteBitrateEstimator {
 public:
  void OnRttUpdate(uint32_t) override {}
  void IncomingPacket(int64_t, int, const RTPHeader&) override {}
  void RemoveStream(unsigned int) override {}
  bool LatestEstimate(std::vector<unsigned int>* ssrcs, unsigned int* bitrate) const override {
    *ssrcs = ssrcs_;
    *bitrate = bitrate_;
    return valid_;
  }
  bool GetStats(ReceiveBandwidthEstimatorStats*) const override { return false; }
  int32_t ChangeId(const int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return 1000; }
  int32_t Process() override { return 0; }

  bool valid_ = true;
  std::vector<unsigned int> ssrcs_;
  unsigned int bitrate_ = 0;
};

class NoDecryption : public ViEExternalDecryption {
 public:
  int Decrypt(const uint8_t*, int, uint8_t*, int) override { return -1; }
};

// The receive estimate of the unpacker's stream: an equal share of the latest estimate when the
// stream is among those estimated, 0 otherwise and without an estimator or an estimate.
TEST_F(ViEUnpackerTest, EstimatedReceiveBandwidthIsTheStreamsShare) {
  uint32_t bitrate = 7;
  unpacker_.EstimatedReceiveBandwidth(&bitrate);
  EXPECT_EQ(0u, bitrate);
  FixedEstimate estimate;
  unpacker_.SetBitrateEstimator(&estimate);
  const uint32_t ssrc = unpacker_.GetRemoteSsrc();
  struct Case {
    const char* name;
    bool valid;
    std::vector<unsigned int> ssrcs;
    uint32_t expected;
  };
  const Case cases[] = {
      {"this stream alone", true, {ssrc}, 900000},
      {"one of three", true, {ssrc + 1, ssrc, ssrc + 2}, 300000},
      {"other streams only", true, {ssrc + 1}, 0},
      {"no stream listed", true, {}, 0},
      {"no estimate yet", false, {ssrc}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    estimate.valid_ = c.valid;
    estimate.ssrcs_ = c.ssrcs;
    estimate.bitrate_ = 900000;
    bitrate = 7;
    unpacker_.EstimatedReceiveBandwidth(&bitrate);
    EXPECT_EQ(c.expected, bitrate);
  }
  unpacker_.SetBitrateEstimator(nullptr);
}

// One decryption hook at a time; the simulcast modules are replaced as a whole.
TEST_F(ViEUnpackerTest, DecryptionHookAndSimulcastModulesAreKept) {
  NoDecryption first;
  NoDecryption second;
  EXPECT_EQ(-1, unpacker_.DeregisterExternalDecryption());
  EXPECT_EQ(0, unpacker_.RegisterExternalDecryption(&first));
  EXPECT_EQ(-1, unpacker_.RegisterExternalDecryption(&second));
  EXPECT_TRUE(unpacker_.HasExternalDecryption());
  EXPECT_EQ(0, unpacker_.DeregisterExternalDecryption());
  EXPECT_FALSE(unpacker_.HasExternalDecryption());
  EXPECT_EQ(0, unpacker_.RegisterExternalDecryption(&second));

  std::list<RtpRtcp*> modules = {reinterpret_cast<RtpRtcp*>(0x10), reinterpret_cast<RtpRtcp*>(0x20)};
  unpacker_.RegisterSimulcastModules(modules);
  modules.clear();  // the unpacker keeps its own copy
  EXPECT_EQ(2u, unpacker_.SimulcastModuleCount());
  unpacker_.RegisterSimulcastModules({});
  EXPECT_EQ(0u, unpacker_.SimulcastModuleCount());
}

}  // namespace
}  // namespace TavroRTC
