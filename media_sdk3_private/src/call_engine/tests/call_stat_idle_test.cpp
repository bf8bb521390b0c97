// The recorder's idle rule fed by the call statistics: the RtcStats of each tick reach the
// recorder's event handler (set up as its own suite does) through the real engine notification.
#include <gtest/gtest.h>

#include "ITavroRecordingEngine.h"
#include "chat_engine_api.h"
#include "call_engine/call_stat.h"
#include "corvane/event_handler.h"
#include "corvane/media_file.h"
#include "event_handler_test_peer.h"
#include "main/network_monitor.h"
#include "protocol/ipc_protocol.h"
#include "base/event_loop.h"
#include "report_test_support.h"

// The event handler registers its observers with the media engine, which this suite does not
// link: these stand in for the four exports it calls.
int RegisterICMFileObserver(TavroRTC::ICMFileObserver*) { return 0; }
extern "C" {
const char* getChatEngineSourceVersion() { return "0000000000000000000000000000000000000000"; }
int registerAudioFrameObserver(tavro::media::IAudioFrameObserver*) { return 0; }
int registerVideoFrameObserver(tavro::media::IVideoFrameObserver*) { return 0; }
}

namespace tavro {
namespace rtc {
namespace {

using commons::testing::temp_dir;
using testing::eventually;
using testing::InjectedClock;
using testing::ReportEngine;
using Peer = recording::event_handler_test_peer;

TEST(CallStatIdle, RecorderLeavesOnceThePeerIsGoneForTheIdleTime) {
  temp_dir dir;
  testing::UdpEndpoint server;
  testing::UdpEndpoint lbs(false);
  InjectedClock::install();
  CallStat::testHooks().noTimer = true;
  recording::MediaFile::setRecordingDir(dir.path());
  Peer::reset_stop_state();
  recording::recorder_options options;
  recording::event_handler handler(7, ReportEngine::kAppId, "", "c1", dir.path(), "", "", false, options, nullptr);
  handler.set_idle_limit(3);
  std::mutex m;
  std::vector<unsigned> users;
  {
    ReportEngine e(dir.path(), server.port(), lbs.port());
    rtcObjectMakers().callStat = [](CallContext& c) -> ICallStat* { return new CallStat(c); };
    e.host.statsHook = [&](const RtcStats& s) {
      handler.onRtcStats(s);
      std::lock_guard<std::mutex> g(m);
      users.push_back(s.users);
    };
    ASSERT_TRUE(e.started);
    {
      std::lock_guard<std::mutex> g(e.world.m);
      e.world.peerCount = 1;
    }
    e.run([](RtcContext& c) {
      commons::network::network_info_t info;
      info.network_type = 2;
      info.ipv4 = "10.1.2.3";
      c.networkMonitor()->onNetworkChange(std::move(info));
    });
    ASSERT_EQ(0, e.join());
    auto tick = [&] {
      e.run([](RtcContext& c) {
        InjectedClock::advance(CallStat::kTickMs);
        CallContext* call = c.getTaskContext<CallContext>();
        call->setLinkUp(true);
        dynamic_cast<CallStat*>(call->getICallStat())->onTimer(false);
      });
    };
    auto seen = [&] {
      std::lock_guard<std::mutex> g(m);
      return users;
    };
    for (int i = 0; i < 3; ++i) tick();
    ASSERT_TRUE(eventually([&] { return seen().size() == 3; }));
    EXPECT_EQ((std::vector<unsigned>{2, 2, 2}), seen());
    EXPECT_FALSE(Peer::term_sig());

    {
      std::lock_guard<std::mutex> g(e.world.m);
      e.world.peerCount = 0;
    }
    // The last company was more than the idle time ago.
    Peer::set_last_active(handler, base::tick_seconds() - 4);
    tick();
    ASSERT_TRUE(eventually([&] { return seen().size() == 4; }));
    EXPECT_EQ(1u, seen().back());
    EXPECT_TRUE(Peer::term_sig());
    e.host.statsHook = nullptr;
  }
  CallStat::testHooks() = CallStat::TestHooks();
  InjectedClock::uninstall();
  handler.on_timer();
  std::vector<recording::event_handler::packet_ptr> sent = Peer::take_packets(handler);
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(::tavro::protocol::LEAVE_URI, sent[0]->uri);
  EXPECT_NE(0u, static_cast<::tavro::protocol::leave_packet*>(sent[0].get())->reason & recording::LEAVE_CODE_NO_USERS);
  Peer::reset_stop_state();
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
