// The live-channel road tests' shared pieces: a video engine in live mode with the recorder's
// standard-road settings and a recording sink, and the loss-and-reorder of a sender's packets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine_impl.h"
#include "main/rtc_parameters.h"
#include "talker_packets.h"
#include "video_test_support.h"

namespace tavro {
namespace media {

using LivePackets = std::vector<tavro::rtc::video_packet_t>;

// About 5% of the packets are lost, at most one per frame (so at most one per FEC group); then
// every window of 8 packets comes shuffled, across frame boundaries. The packets stay with the
// tick of the frame whose place they took, so the pace is the sender's.
inline std::vector<LivePackets> LoseAndShuffleLive(const std::vector<LivePackets>& frames,
                                                   std::mt19937* random, int* lost) {
  LivePackets all;
  std::vector<size_t> perTick;
  for (const LivePackets& packets : frames) {
    size_t victim = packets.size();
    if (std::uniform_real_distribution<double>(0, 1)(*random) < 0.05 * static_cast<double>(packets.size())) {
      victim = std::uniform_int_distribution<size_t>(0, packets.size() - 1)(*random);
      ++*lost;
    }
    for (size_t i = 0; i < packets.size(); ++i) {
      if (i != victim) all.push_back(packets[i]);
    }
    perTick.push_back(packets.size() - (victim < packets.size() ? 1 : 0));
  }
  for (size_t i = 0; i < all.size(); i += 8) {
    std::shuffle(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(std::min(all.size(), i + 8)),
                 *random);
  }
  std::vector<LivePackets> ticks;
  size_t next = 0;
  for (size_t n : perTick) {
    ticks.emplace_back(all.begin() + static_cast<long>(next), all.begin() + static_cast<long>(next + n));
    next += n;
  }
  return ticks;
}

// A live-mode engine context with the recorder's settings on a live channel's standard road,
// its recording sink registered; the test makes engine_.
template <class Param>
class LiveRoadEngineTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(nullptr, collection_);
    collection_->applicationMode = MediaEngineParameterCollection::kApplicationModeLive;
    context_.parameters = collection_;
    configEngine_->setParameters("{\"che.video.recording\":true,\"che.video.standardVP8\":true}");
    setFileObserver(&files_);
  }
  void TearDown() override {
    engine_.reset();
    setFileObserver(nullptr);
    configEngine_->setParameters("{\"che.video.recording\":false,\"che.video.standardVP8\":false}");
    if (collection_) collection_->release();
    TavroRTC::SetVideoFecFrameMode(true);
  }

  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  MediaEngineContext context_;
  video_test::FakeFiles files_;
  std::unique_ptr<VideoEngineImpl> engine_;
};

}  // namespace media
}  // namespace tavro
