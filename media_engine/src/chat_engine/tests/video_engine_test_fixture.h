// The video engine suites' shared pieces (video_engine_test.cpp, video_engine_stats_test.cpp):
// the recorder's fake observers and listener, the talker's and x264's streams packetised as a
// sending engine puts them on the wire, and the engine fixture. Internal linkage, as in the
// suites' own files: a unity batch puts them beside other suites' helpers of the same names.
#pragma once

#include "chat_engine/video_engine_impl.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/streaming_module.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_statistics.h"
#include "chat_engine/vie_remb.h"
#include "chat_engine_api.h"
#include "common_video/interface/i420_video_frame.h"
#include "main/rtc_parameters.h"
#include "video_only_chat_engine.h"
#include "media_sources/media_sources.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_coding/main/tests/h264_packets_testing.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "talker_packets.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"
#include "silent_chat_observer.h"
#include "trace_collector.h"
#include "video_test_support.h"

namespace tavro {
namespace media {
namespace {

using tavro::talker::VideoPacketizer;
using tavro::talker::VideoPacketizerConfig;
using Packets = std::vector<tavro::rtc::video_packet_t>;
using video_test::FakeFiles;
using video_test::InfoOf;

constexpr uint32_t kEngineUid = 42;

// Keeps the MD5 of every picture handed to the recorder's renderer.
class FakeFrameObserver : public IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame&) override { return true; }
  bool deliverRenderFrame(unsigned int uid, VideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    uids_.push_back(uid);
    md5s_.push_back(TavroRTC::test::I420Md5(
        frame.width, frame.height, static_cast<const uint8_t*>(frame.yBuffer), frame.yStride,
        static_cast<const uint8_t*>(frame.uBuffer), frame.uStride,
        static_cast<const uint8_t*>(frame.vBuffer), frame.vStride));
    sizes_.push_back({frame.width, frame.height});
    return answer;
  }
  std::vector<std::string> md5s() {
    std::lock_guard<std::mutex> lock(mutex_);
    return md5s_;
  }
  std::vector<std::pair<int, int>> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  std::vector<unsigned int> uids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uids_;
  }

  std::atomic<bool> answer{true};

 private:
  std::mutex mutex_;
  std::vector<unsigned int> uids_;
  std::vector<std::string> md5s_;
  std::vector<std::pair<int, int>> sizes_;
};

class FakeListener : public NullVideoListener {
 public:
  void onRemoteFirstFrameDecoded(unsigned int uid, int width, int height) override {
    if (uid == kEngineUid && width == 640 && height == 360) ++firstDecoded;
  }
  void onRemoteVideoInterrupted(unsigned int, unsigned int) override { ++interrupted; }
  // The video feedback the engine sends out, as the RTC layer receives it.
  int sendVideoRtcpPacket(unsigned int uid, const void* data, unsigned short length, bool) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    rtcp_.push_back({uid, std::vector<uint8_t>(bytes, bytes + length)});
    return 0;
  }
  // A good/bad report (type 8) naming a frame as bad: count, first frame, then status bits.
  bool sawBadFrameReport(uint32_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : rtcp_) {
      if (m.first != uid || m.second.size() < 11 || m.second[0] != 0xAA || m.second[1] != 0xAA ||
          (m.second[2] & 0x7F) != 8) {
        continue;
      }
      for (size_t i = 0; i < m.second[5] && 10 + i / 8 < m.second.size(); ++i) {
        if ((m.second[10 + i / 8] & (0x80 >> (i % 8))) == 0) return true;
      }
    }
    return false;
  }
  void clearRtcp() {
    std::lock_guard<std::mutex> lock(mutex_);
    rtcp_.clear();
  }
  bool sawKeyFrameRequest(uint32_t uid) {
    const std::vector<uint8_t> request = {0xAA, 0xAA, 0x03, 0x00, 0x00};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : rtcp_) {
      if (m.first == uid && m.second == request) return true;
    }
    return false;
  }

  std::atomic<int> firstDecoded{0};
  std::atomic<int> interrupted{0};

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rtcp_;
};

class FakeFeedbackSender : public TavroRTC::FeedbackSender {
 public:
  int32_t SendFeedbackMessage(uint32_t uid, const uint8_t* bytes, uint16_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({uid, std::vector<uint8_t>(bytes, bytes + length)});
    return 0;
  }
  bool sawKeyFrameRequest(uint32_t uid) {
    const std::vector<uint8_t> request = {0xAA, 0xAA, 0x03, 0x00, 0x00};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : messages_) {
      if (m.first == uid && m.second.size() >= request.size() &&
          std::equal(request.begin(), request.end(), m.second.begin())) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> messages_;
};

enum class EngineRoad { kEvp, kStandardGeneric, kStandardH264 };

struct EngineStream {
  EngineRoad road;
  tavro::talker::VideoCodec codec;
  const char* name;
};

struct EngineEncoded {
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> frameTypes;
  std::vector<Packets> packets;  // per unit
};

// Access units packetised as a sending engine puts them on the wire.
EngineEncoded Packetize(const EngineStream& s, const std::vector<std::vector<uint8_t>>& units,
                  const std::vector<int>& frameTypes, uint16_t firstSequence = 0) {
  VideoPacketizerConfig config;
  config.codec = s.codec;
  config.customRoad = s.road == EngineRoad::kEvp;
  config.webInterop = s.road == EngineRoad::kStandardH264 || s.codec == tavro::talker::VideoCodec::kVp8;
  config.fecLevel = 3;
  VideoPacketizer packetizer(config);
  EngineEncoded out;
  for (size_t i = 0; i < units.size(); ++i) {
    Packets packets;
    EXPECT_EQ(0, packetizer.Packetize(units[i].data(), units[i].size(), frameTypes[i] == 2,
                                      static_cast<uint32_t>(i * 6000), &packets));
    out.units.push_back(units[i]);
    out.frameTypes.push_back(frameTypes[i]);
    out.packets.push_back(packets);
  }
  if (s.road != EngineRoad::kEvp && firstSequence != 0) {
    // Start the RTP sequence numbers just before the wrap.
    const uint16_t base = video_test::SeqOf(out.packets[0][0]);
    for (auto& packets : out.packets) {
      for (auto& p : packets) video_test::MoveSequence(&p, base, firstSequence);
    }
  }
  return out;
}

// 640x360 at 15 fps from the talker's sources.
EngineEncoded EncodeForEngine(const EngineStream& s, int count, int keyint, uint16_t firstSequence = 0) {
  std::unique_ptr<tavro::media_sources::H264Source> h264;
  std::unique_ptr<tavro::media_sources::Vp8Source> vp8;
  if (s.codec == tavro::talker::VideoCodec::kH264) {
    h264.reset(new tavro::media_sources::H264Source(640, 360, keyint));
  } else {
    vp8.reset(new tavro::media_sources::Vp8Source(
        tavro::media_sources::Vp8SourceConfig{640, 360, 15, 500, keyint}));
  }
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> frameTypes;
  for (int i = 0; i < count; ++i) {
    auto unit = h264 ? h264->next() : vp8->next(i == 0);
    units.push_back(unit.bytes);
    frameTypes.push_back(unit.frame_type);
  }
  return Packetize(s, units, frameTypes, firstSequence);
}

// 640x360 x264 with the given number of reference frames, for the custom road.
EngineEncoded EncodeX264(int refs, int count, int keyint) {
  TavroRTC::test::X264Config config;
  config.width = 640;
  config.height = 360;
  config.refs = refs;
  config.keyint = keyint;
  std::vector<std::vector<uint8_t>> units;
  std::vector<int> frameTypes;
  for (const TavroRTC::test::EncodedUnit& unit : TavroRTC::test::EncodeClip(config, count)) {
    units.push_back(unit.bytes);
    frameTypes.push_back(unit.type == TavroRTC::test::PictureType::kIdr ? 2 : 0);
  }
  return Packetize({EngineRoad::kEvp, tavro::talker::VideoCodec::kH264, "evp"}, units, frameTypes);
}

// Bytes equal to the unit, up to zero padding the FEC framing may add.
bool SameRecordedUnit(const std::vector<uint8_t>& unit, const std::vector<uint8_t>& got) {
  return got.size() >= unit.size() && std::equal(unit.begin(), unit.end(), got.begin()) &&
         std::all_of(got.begin() + unit.size(), got.end(), [](uint8_t b) { return b == 0; });
}

class VideoEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(nullptr, collection_);
    context_.parameters = collection_;
    setFileObserver(&files_);
    registerVideoFrameObserver(&frames_);
  }
  void TearDown() override {
    engine_.reset();
    registerVideoFrameObserver(nullptr);
    setFileObserver(nullptr);
    if (collection_) collection_->release();
    TavroRTC::SetVideoFecFrameMode(true);
  }

  void set(const std::string& json) { configEngine_->setParameters(json.c_str()); }

  void StartEngine(IVideoListener* listener = nullptr) {
    engine_.reset(static_cast<VideoEngineImpl*>(createVideoEngine(&context_, nullptr, nullptr)));
    ASSERT_NE(nullptr, engine_);
    engine_->registerVideoListener(listener != nullptr ? listener : &listener_);
    ASSERT_EQ(0, engine_->init());
  }

  // The fake clock from now on; the guard ends the engine before the real clock comes back.
  std::shared_ptr<void> FakeClockForTheEngine() {
    TavroRTC::TickTime::UseFakeClock(1000000);
    return std::shared_ptr<void>(nullptr, [this](void*) {
      engine_.reset();
      TavroRTC::TickTime::use_fake_clock_ = false;
    });
  }

  // Feeds packets at the stream's pace (15 fps) through receiveNetPacket.
  void Feed(const std::vector<Packets>& frames, std::vector<int>* results = nullptr) {
    for (const auto& packets : frames) {
      for (const auto& p : packets) {
        std::vector<uint8_t> bytes(p.payload.begin(), p.payload.end());
        const int result = engine_->receiveNetPacket(kEngineUid, InfoOf(p, bytes.data()));
        if (results) results->push_back(result);
      }
      TavroRTC::SleepMs(1000 / 15);
    }
  }

  bool WaitForWrites(size_t n) {
    return TavroRTC::test::WaitUntil([&] { return files_.file.written().size() >= n; });
  }

  struct HeldFramesCase {
    const char* name;
    bool live;
    tavro::talker::VideoCodec codec;
  };
  // One user's 20 frames fed in communication or live mode, then end runs: every complete frame
  // the jitter buffer still held for its render time has reached the sink, in order, when end
  // returns. check then looks at the sink (given the count of frames sent) before the engine goes.
  void CheckHeldFramesWritten(const HeldFramesCase& c, const std::function<void()>& end,
                              const std::function<void(FakeFiles&, size_t)>& check) {
    SCOPED_TRACE(c.name);
    set(c.live ? "{\"che.engine_mode\":{\"mode\":3,\"videoEnabled\":true}}"
               : "{\"che.engine_mode\":{\"mode\":0,\"videoEnabled\":true}}");
    set("{\"che.video.standardVP8\":true, \"che.video.recording\":true}");
    FakeFiles files;
    setFileObserver(&files);
    // The engine goes while files lives, whichever way this case ends.
    struct Restore {
      VideoEngineTest* test;
      ~Restore() {
        test->engine_.reset();
        setFileObserver(&test->files_);
      }
    } restore{this};
    StartEngine();
    const EngineEncoded encoded = EncodeForEngine({EngineRoad::kStandardH264, c.codec, c.name}, 20, 10);
    Feed(encoded.packets);
    end();
    const auto written = files.file.written();
    ASSERT_EQ(encoded.units.size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      // The jitter buffer puts every H.264 unit behind a 4-byte start code.
      const std::vector<uint8_t> unit = c.codec == tavro::talker::VideoCodec::kH264
                                            ? TavroRTC::test::WithFourByteStartCodes(encoded.units[i])
                                            : encoded.units[i];
      EXPECT_TRUE(SameRecordedUnit(unit, written[i].bytes)) << i;
    }
    check(files, encoded.units.size());
  }

  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  MediaEngineContext context_;
  FakeFiles files_;
  FakeFrameObserver frames_;
  FakeListener listener_;
  std::unique_ptr<VideoEngineImpl> engine_;
};

}  // namespace
}  // namespace media
}  // namespace tavro
