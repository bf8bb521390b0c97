// A loopback call of the real stack over the real media engine, as the recorder starts them, but
// with this client sending too: the talker sends Opus and H.264 into the channel of the loopback
// lookup and media servers; the client receives them and sends its own audio (pushed frames on
// the external device) and video (the mixing capture). Its call statistics report to the
// loopback report stand-in, which decodes every counter report into its log; the test reads the
// counters back from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IMediaFrameObserver.h"
#include "IRtcEngine.h"
#include "call_engine/call_reporter.h"
#include "call_engine/call_stat.h"
#include "call_engine/chat_engine_bridge.h"
#include "call_engine/rtc_stack.h"
#include "call_doubles.h"
#include "call_engine/call_context.h"
#include "call_engine/report_endpoints.h"
#include "chat_engine/video_statistics.h"
#include "chat_engine_api.h"
#include "common/tests/eventually.h"
#include "corvane/stack/rtc_stack.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"
#include "recording_host.h"
#include "live_call.h"
#include "vocs/tests/standin_pair.h"

namespace corvane_test {
namespace {

using tavro::commons::testing::eventually;
using tavro::rtc::CallReporter;

constexpr int kDeadlineMs = kLiveDeadlineMs;
constexpr char kChannel[] = "counter-report";

// Pushes 10 ms blocks of a 440 Hz tone into the engine's recording side at real-time pace.
class TonePusher {
 public:
  TonePusher() : thread_([this] { run(); }) {}
  ~TonePusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::vector<int16_t> pcm(480);
    int64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int block = 0; !stop_; ++block) {
      for (int16_t& s : pcm) s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (n++) / 48000.0));
      tavro::media::IAudioFrameObserver::AudioFrame frame{};
      frame.type = 0;  // interleaved 16-bit PCM
      frame.samples = 480;
      frame.bytesPerSample = 2;
      frame.channels = 1;
      frame.samplesPerSec = 48000;
      frame.buffer = pcm.data();
      pushAudioFrame(tavro::media::AUDIO_RECORDING_SOURCE, &frame, false);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (block + 1)));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CallCounterReport : public LiveCallTest {
 protected:
  void TearDown() override {
    if (engine_) engine_->release(true);
    engine_ = nullptr;
    LiveCallTest::TearDown();
  }

  // The engine as the recorder starts it, then unmuted with the mixing capture as its camera.
  bool start(uint16_t lookupPort) {
    engine_ = createEngine(lookupPort, &host_);
    if (!engine_) return false;
    if (!host_.waitForLine("onApiCallExecuted(rtc.api.start_engine,0)", kDeadlineMs)) return false;
    for (const char* json :
         {"{\"rtc.client_type\":3}", "{\"rtc.report_level\":40}", "{\"che.audio.external_device\":true}",
          "{\"che.audio.audioSampleRate\":48000}", "{\"che.audienceMode\":false}",
          "{\"che.video.local.camera_index\":1024}",
          "{\"rtc.audio.mute_me\":false,\"che.audio.mute_me\":false}",
          "{\"rtc.video.mute_me\":false,\"che.video.local.send\":true}"}) {
      if (engine_->setParameters(json) != 0) return false;  // report level 40: every row can go out
    }
    if (engine_->setChannelProfile(tavro::rtc::CHANNEL_PROFILE_COMMUNICATION) != 0) return false;
    if (engine_->setVideoProfileEx(320, 180, 15, 300) != 0) return false;
    return engine_->enableVideo() == 0;
  }

  // Every value the stand-in decoded for each counter id of the call's counter reports (their
  // items carry no error-code tag, unlike the per-user video counter reports).
  std::map<int, std::vector<int>> counterValues() const {
    std::map<int, std::vector<int>> out;
    std::istringstream lines(readWholeFile(data_.path() + "/report-standin.log"));
    static const std::regex item(R"(value=(-?\d+), id=(\d+), tagErrorCode=<null>\))");
    for (std::string l; std::getline(lines, l);) {
      if (l.find(" uri=1000 ") == std::string::npos) continue;
      for (std::sregex_iterator it(l.begin(), l.end(), item), end; it != end; ++it) {
        out[std::stoi((*it)[2])].push_back(std::stoi((*it)[1]));
      }
    }
    return out;
  }
  // The number after `name` in text (from `from` on); -1 when it is not there.
  static int numberAfter(const std::string& text, const std::string& name, size_t from = 0) {
    const size_t at = text.find(name, from);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
  }
  static bool anyNonZero(const std::map<int, std::vector<int>>& values, int id) {
    auto it = values.find(id);
    return it != values.end() && std::any_of(it->second.begin(), it->second.end(), [](int v) { return v != 0; });
  }
  // The report id and priority of an event counter index; id -1 when the call's reports do not
  // carry it.
  static std::pair<int, int> rowOf(int index) {
    for (const auto& row : CallReporter::callCounterTable()) {
      if (row.second.index == index) return {row.second.id, row.first};
    }
    return {-1, -1};
  }
  static int idOf(int index) { return rowOf(index).first; }
  // Adds the indices of the call reporter's counters that are not 0 now, and keeps the largest
  // video encoder and decoder times the system monitor was given.
  void sampleCounters(std::set<int>& nonZero) {
    tavro::rtc::testing::runOnEngineThread(engine_, [&](tavro::rtc::RtcContext& c) {
      auto* call = c.getTaskContext<tavro::rtc::CallContext>();
      if (auto* stat = call ? dynamic_cast<tavro::rtc::CallStat*>(call->getICallStat()) : nullptr) {
        const auto& engine = stat->systemMonitor.chatEngineData();
        encodeTime_ = std::max(encodeTime_, engine.videoEncodeTime);
        decodeTime_ = std::max(decodeTime_, engine.videoDecodeTime);
      }
      auto* reporter = call ? dynamic_cast<CallReporter*>(call->getICallReporter()) : nullptr;
      if (!reporter) return;
      for (int i = 0; i < CallReporter::kEventCounterCount; ++i) {
        if (reporter->eventCounters()[i] != 0) nonZero.insert(i);
      }
    });
  }

  tavro::rtc::testing::RecordingHost host_;
  tavro::rtc::IRtcEngineEx* engine_ = nullptr;
  int32_t encodeTime_ = 0;  // written on the engine thread while the test waits
  int32_t decodeTime_ = 0;
};

// The rows of the call's counter report that a call in which this client sends and receives
// audio and video exercises, by event counter index; each is non-zero in some report of the
// call. The rows left out stay 0 in such a call (or are not carried by the report), as noted.
TEST_F(CallCounterReport, ACallThatSendsAndReceivesAudioAndVideoFillsEveryRowItExercises) {
  tavro::standin::testing::StandIns s;
  // The process-wide video statistics count from their first report on.
  tavro::media::VideoStatistics::printReport();
  ASSERT_TRUE(start(s.vocs->port()));
  ASSERT_EQ(0, engine_->joinChannel("client-key", kChannel, nullptr, 0));
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& l : host_.lines())
          if (l.rfind(std::string("onJoinChannelSuccess(") + kChannel, 0) == 0) return true;
        return false;
      },
      kDeadlineMs));
  TonePusher tone;
  // The client below runs its engine in the unified-communication mode (the standard road).
  RunningTalker talker(s, kChannel, 20000,
                       [](tavro::talker::TalkerConfig& c) { c.unifiedCommunication = true; });
  ASSERT_TRUE(eventually([&] { return talker.observer.uid != 0; }, kDeadlineMs));

  struct Row {
    int index;
    const char* what;
  };
  static const Row kRows[] = {
      // Traffic.
      {62, "send kbit/s"}, {63, "receive kbit/s"}, {20, "audio send kbit/s"}, {21, "audio receive kbit/s"},
      {64, "sent KB"}, {65, "received KB"}, {66, "sent packets/s"}, {67, "received packets/s"},
      {73, "peer count"},
      // Audio.
      {22, "last audio codec"}, {80, "encoded audio frames/s"}, {108, "voice packets sent/s"},
      {111, "audio packets received/s"}, {88, "engine's received packets/s"},
      // Local video.
      {89, "encoder input width"}, {90, "encoder input height"}, {91, "frames sent/s"},
      {92, "frames to the encoder/s"}, {93, "frames encoded/s"}, {94, "main-stream packets/s"},
      {97, "frames the encoder took/s"}, {30, "encode time per 50 frames"}, {23, "last video attribute"},
      {114, "video packets sent/s"},
      // Remote video.
      {103, "received video packets/s"}, {106, "frames received by the decoders/s"},
      {31, "decode time per 50 frames"}, {115, "video packets received/s"},
  };
  // A report carries at most 31 items in priority order, so with this many rows changing at every
  // report the priority-30 rows seldom get a place: those may show at the call reporter instead.
  std::set<int> atReporter;
  auto missing = [&] {
    sampleCounters(atReporter);
    const std::map<int, std::vector<int>> values = counterValues();
    std::vector<std::string> out;
    for (const Row& r : kRows) {
      const std::pair<int, int> row = rowOf(r.index);
      if (anyNonZero(values, row.first) || (row.second == 30 && atReporter.count(r.index) != 0)) continue;
      out.push_back(std::to_string(r.index) + " " + r.what);
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return missing().empty(); }, 40000))
      << ::testing::PrintToString(missing()) << "\n"
      << readWholeFile(data_.path() + "/report-standin.log");

  // Rows this call leaves at 0 by its nature: 95, 101, 102 (no low stream is sent to one peer);
  // 100, 118 to 121 (the loopback loses nothing); 107 (frozen time: the talker's video plays
  // smoothly); 112, 113, 116, 117 (nothing refused) and 32 to 35 (no packet observer); 2 (audio
  // is sent); 43 (nothing muted); 59 (the role counts in live channels only); 68 to 71 (no
  // peer-to-peer path, no broadcasts to speak of); 74 (the network type did not change); 109
  // (audio frames and interleaves per packet are not set). Not carried by the call's counter
  // report at all: 98, 99, 101, 102, 104.
  for (int index : {98, 99, 101, 102, 104}) EXPECT_EQ(-1, idOf(index)) << index;
  const std::map<int, std::vector<int>> values = counterValues();
  for (int index : {112, 113, 116, 117}) EXPECT_FALSE(anyNonZero(values, idOf(index))) << index;
  // The system monitor heard the video encoder's and decoders' times.
  EXPECT_GT(encodeTime_, 0);
  EXPECT_GT(decodeTime_, 0);

  // The process-wide video statistics of the same call: the local road's counters and the talker's
  // slot. Left at 0: the low stream's, the sent "sdk" counters that nothing in this system counts,
  // the encoded-frame counters (counted by the VP8 encoder; this call sends H.264), the capture
  // module's frames (the mixing capture is no capture module), the rendering counters (nothing
  // is shown) and the lost packets (none on loopback).
  const std::string report = tavro::media::VideoStatistics::printReport();
  for (const char* name : {"encInFrms=", "willTxMaster=", "TxMaster="}) {
    EXPECT_GT(numberAfter(report, name), 0) << name << "\n" << report;
  }
  const size_t slot = report.find("++++++++Remote: uid=" + std::to_string(talker.observer.uid.load()));
  ASSERT_NE(std::string::npos, slot) << report;
  for (const char* name : {" Rx=", "decInFrms=", "decOutFrms="}) {
    EXPECT_GT(numberAfter(report, name, slot), 0) << name << "\n" << report;
  }
  EXPECT_EQ(0, engine_->leaveChannel());
}

}  // namespace
}  // namespace corvane_test
