// The peer table inside a running engine: made through the maker table by the call context,
// first in the call manager's receive chain, raising the host's user callbacks, with its offline
// store living as long as the engine; and the media-server controller reporting the table's video
// figures. Every step runs on "RtcEngineThread".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "call_doubles.h"
#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/call_peer_context.h"
#include "call_engine/vos_controller.h"
#include "call_engine/vos_protocol.h"
#include "common/sys_utils.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_parameters.h"
#include "recording_host.h"
#include "eventually.h"
#include "temp_dir.h"

extern "C" tavro::rtc::IRtcEngine* createTavroRtcEngine();

namespace tavro {
namespace rtc {
namespace {

using commons::testing::temp_dir;
using testing::CallWorld;
using testing::RecordingHost;

using testing::kAppId;

// A media-server link that keeps the downlink reports handed to it; every other send is taken.
class ReportingLink : public testing::QuietVosLink {
 public:
  ReportingLink(int id, std::vector<protocol::PVideoDownlinkStat>& reports) : QuietVosLink(id), reports_(reports) {}
  int sendDownlinkReport(const protocol::PVideoDownlinkStat& stat) override {
    reports_.push_back(stat);
    return 0;
  }

 private:
  std::vector<protocol::PVideoDownlinkStat>& reports_;
};

class PeerEngine {
 public:
  // With realVosController, the call runs the real media-server controller over ReportingLinks.
  explicit PeerEngine(bool realVosController = false) {
    testing::installDoubles(world, false);
    installPeerObjectMakers(rtcObjectMakers());
    if (realVosController) {
      rtcObjectMakers().vosController = [](CallContext& c) -> IVosController* { return new VosController(c); };
      rtcObjectMakers().vosLink = [this](CallContext&, IVosLinkOwner&, int id) -> IVosLink* {
        return new ReportingLink(id, downlinkReports);
      };
    }
    engine_ = static_cast<IRtcEngineEx*>(static_cast<RtcEngine*>(createTavroRtcEngine()));
    RtcEngineContextEx ctx;
    ctx.eventHandler = &host;
    ctx.isExHandler = true;
    ctx.appId = kAppId;
    ctx.configDir = config_.path();
    ctx.dataDir = data_.path();
    ctx.pluginDir = config_.path();
    started = engine_->initializeEx(ctx) == 0 && host.waitForLine("onApiCallExecuted(rtc.api.start_engine,0)");
  }
  ~PeerEngine() {
    if (engine_) engine_->release(true);
    testing::clearDoubles();
  }
  template <typename R>
  R run(std::function<R(CallContext&)> fn) {
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> f = done->get_future();
    RtcContext* rtc = engine_->getRtcContext();
    engine_->runOnWorkerThread([rtc, fn, done] { done->set_value(fn(*rtc->getTaskContext<CallContext>())); });
    return f.get();
  }
  int set(const std::string& json) {
    return run<int>([json](CallContext& c) { return c.rtcContext().parameters().onSetParameters(json.c_str(), false, true); });
  }
  // Joins and lets a media server accept the login, as a link would.
  int join() {
    return run<int>([](CallContext& c) {
      protocol::CmdJoinChannel cmd;
      cmd.joinTs = commons::steady_now_ms();
      cmd.channelKey = "key";
      cmd.channelName = "room";
      cmd.uid = 7;
      int r = c.startCall(cmd);
      if (r == 0) {
        c.callManager()->onJoinChannelSuccess(0);
        c.callManager()->onLinkStatusChanged(0, 0);
      }
      return r;
    });
  }
  int leave() {
    return run<int>([](CallContext& c) { return c.stopCall(); });
  }
  int feedVideo(uint32_t uid, uint32_t seq) {
    return run<int>([uid, seq](CallContext& c) {
      video_packet_t p;
      p.uid = uid;
      p.seq = seq;
      p.recvTs = static_cast<int64_t>(commons::steady_now_ms());
      return c.callManager()->onRecvVideoPacket(p);
    });
  }
  int feedAudio(uint32_t uid, uint32_t seq) {
    return run<int>([uid, seq](CallContext& c) {
      audio_packet_t p;
      p.uid = uid;
      p.seq = seq;
      p.media = 1;
      p.recvTs = static_cast<int64_t>(commons::steady_now_ms());
      return c.callManager()->onRecvAudioPacket(p);
    });
  }
  bool online(uint32_t uid) {
    return run<bool>([uid](CallContext& c) { return c.getIPeerManager() && c.getIPeerManager()->isPeerOnline(uid); });
  }
  size_t linesStartingWith(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : host.lines()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  CallWorld world;
  RecordingHost host;
  bool started = false;
  // Written and read on "RtcEngineThread" only (read through run()).
  std::vector<protocol::PVideoDownlinkStat> downlinkReports;

 private:
  temp_dir config_;
  temp_dir data_;
  IRtcEngineEx* engine_ = nullptr;
};

using commons::testing::eventually;

TEST(CallPeerManager, ChoicesOutliveCallsAndUserEventsReachTheHost) {
  PeerEngine e;
  ASSERT_TRUE(e.started);
  // Before any call: kept by the engine-long store.
  ASSERT_EQ(0, e.set(R"({"rtc.video.mute_peer": {"uid": 42, "mute": true}})"));
  ASSERT_EQ(0, e.join());
  EXPECT_EQ(1, e.feedVideo(42, 1));  // joined, and its video muted from the first packet
  EXPECT_EQ(0, e.feedAudio(42, 1));
  EXPECT_TRUE(e.host.waitForLine("onUserEnableVideo(42,1)"));
  EXPECT_TRUE(eventually([&] { return e.linesStartingWith("onUserJoined(42,") == 1; }));
  e.run<int>([](CallContext& c) {
    c.getIPeerManager()->setPeerQuit(42, 0);
    return 0;
  });
  EXPECT_TRUE(e.host.waitForLine("onUserOffline(42,0)"));
  ASSERT_EQ(0, e.leave());

  // The next call still knows the choice once the user may come back.
  ASSERT_EQ(0, e.join());
  EXPECT_TRUE(eventually([&] {
    e.feedAudio(42, 2);
    return e.online(42);
  }));
  EXPECT_EQ(1, e.feedVideo(42, 2));
  EXPECT_TRUE(eventually([&] { return e.linesStartingWith("onUserJoined(42,") == 2; }));
  ASSERT_EQ(0, e.leave());
}

// The downlink report of each remote user carries the peer table's smoothed received-bytes
// figure, (7 x previous + new) / 8; a user the table does not know reports 0.
TEST(VosController, DownlinkReportCarriesThePeerTablesSmoothedVideoBytes) {
  PeerEngine e(true);
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  EXPECT_TRUE(eventually([&] {
    e.feedAudio(42, 1);
    return e.online(42);
  }));
  auto report = [&] {
    return e.run<int>([](CallContext& c) {
      protocol::PRemoteVideoStat known;
      known.uid = 42;
      known.value2 = 8000;
      protocol::PRemoteVideoStat stranger;
      stranger.uid = 99;
      stranger.value2 = 8000;
      protocol::PVideoStats stats;
      stats.remotes = {known, stranger};
      c.signals().videoStatSignal.emit(stats);
      return 0;
    });
  };
  ASSERT_EQ(0, e.run<int>([](CallContext& c) { return c.callManager()->vosController()->setMaxVosLinkCount(1); }));
  report();
  report();
  auto reports = e.run<std::vector<protocol::PVideoDownlinkStat>>(
      [&](CallContext&) { return e.downlinkReports; });
  ASSERT_EQ(reports.size(), 4u);
  const uint32_t expected[][2] = {{42, 1000}, {99, 0}, {42, 1875}, {99, 0}};
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].peer, expected[i][0]) << i;
    EXPECT_EQ(reports[i].rx_bytes, expected[i][1]) << i;
    EXPECT_EQ(reports[i].uid, 7u) << i;
  }
  ASSERT_EQ(0, e.leave());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
