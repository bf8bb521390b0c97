// A live loopback call of the real RTC stack over the real media engine, as the recorder starts
// them: the loopback lookup and media-server stand-ins (one per test), talkers on threads of
// their own, and the call's reports going to the loopback report stand-in rather than anywhere
// else. For the suites that drive a whole engine over the network.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "IRtcEngine.h"
#include "call_engine/chat_engine_bridge.h"
#include "call_engine/report_endpoints.h"
#include "call_engine/rtc_stack.h"
#include "common/tests/temp_dir.h"
#include "corvane/stack/rtc_stack.h"
#include "report/report_standin.h"
#include "talker.h"
#include "tests/talker_test_config.h"
#include "vocs/tests/standin_pair.h"

namespace corvane_test {

constexpr int kLiveDeadlineMs = 30000;
constexpr char kLiveAppId[] = "0123456789abcdef0123456789abcdef";

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a talker did, as its observer heard it (on the talker's thread).
class TalkerSent : public tavro::talker::TalkerObserver {
 public:
  void onJoined(uint32_t, uint32_t u) override { uid = u; }
  void onAudioSent(const tavro::rtc::audio_packet_t&) override { ++audioPackets; }
  void onVideoFrameSent(const std::vector<uint8_t>&, bool, uint32_t,
                        const std::vector<tavro::rtc::video_packet_t>&) override {
    ++videoFrames;
  }
  void onLeft() override { left = true; }
  std::atomic<uint32_t> uid{0};
  std::atomic<int> audioPackets{0};
  std::atomic<int> videoFrames{0};
  std::atomic<bool> left{false};
};

// A talker in `channel` on its own thread until its duration ends or it is stopped.
class RunningTalker {
 public:
  using Tweak = std::function<void(tavro::talker::TalkerConfig&)>;
  RunningTalker(const tavro::standin::testing::StandIns& s, const char* channel, int durationMs,
                const Tweak& tweak = nullptr) {
    tavro::talker::TalkerConfig config = tavro::talker::testing::LoopbackTalkerConfig(s, channel);
    config.durationMs = durationMs;
    if (tweak) tweak(config);
    talker_.reset(new tavro::talker::Talker(config, &observer));
    thread_ = std::thread([this] { result_ = talker_->run(); });
  }
  ~RunningTalker() { finish(); }
  // Stops the talker (it leaves at its next tick) and waits for it; its run()'s result.
  int finish() {
    talker_->stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const std::string& error() const { return talker_->error(); }
  TalkerSent observer;

 private:
  std::unique_ptr<tavro::talker::Talker> talker_;
  std::thread thread_;
  int result_ = 0;
};

// Puts the real makers and the media engine's binding in force and points the call's reports
// at the report stand-in, whose log is report-standin.log in data_.
class LiveCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, tavro::recording::install_rtc_stack());
    // The start-up installs the real makers once; suites of these programs that run a call over
    // doubles clear them afterwards.
    tavro::rtc::installRtcObjectMakers();
    tavro::rtc::che::installChatEngineMaker();
    tavro::standin::ReportStandinConfig c;
    c.reportPort = 0;
    c.lbsPort = 0;
    c.uploadPort = 0;
    c.logPath = data_.path() + "/report-standin.log";
    c.uploadDir = data_.path();
    report_.reset(new tavro::standin::ReportStandin(c));
    ASSERT_EQ(0, report_->start());
    tavro::rtc::ReportEndpoints& e = tavro::rtc::reportEndpoints();
    e.reportPort = report_->reportPort();
    e.lbsPort = report_->lbsPort();
  }
  void TearDown() override {
    report_.reset();
    tavro::rtc::reportEndpoints() = tavro::rtc::ReportEndpoints();
  }

  // An engine initialised with `handler` whose lookup is the stand-in at lookupPort; null when
  // it could not be made. The caller releases it.
  tavro::rtc::IRtcEngineEx* createEngine(uint16_t lookupPort,
                                         tavro::rtc::IRtcEngineEventHandler* handler) {
    const std::string config =
        "{\"rtc.vocs_list\":[\"127.0.0.1\"],\"rtc.vocs_port\":" + std::to_string(lookupPort) + "}";
    if (config_.write("tavrosdk.json", config).empty()) return nullptr;
    tavro::rtc::IRtcEngine* created = createTavroRtcEngine();
    auto* engine = created ? dynamic_cast<tavro::rtc::IRtcEngineEx*>(created) : nullptr;
    if (!engine) {
      if (created) created->release(true);
      return nullptr;
    }
    tavro::rtc::RtcEngineContextEx ctx;
    ctx.eventHandler = handler;
    ctx.isExHandler = true;
    ctx.appId = kLiveAppId;
    ctx.configDir = config_.path();
    ctx.dataDir = data_.path();
    ctx.pluginDir = config_.path();
    if (engine->initializeEx(ctx) != 0) {
      engine->release(true);
      return nullptr;
    }
    return engine;
  }

  tavro::commons::testing::temp_dir config_;
  tavro::commons::testing::temp_dir data_;
  std::unique_ptr<tavro::standin::ReportStandin> report_;
};

}  // namespace corvane_test
