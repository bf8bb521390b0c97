// The call statistics inside a running engine: ticks driven by hand with an injected clock and a
// fake I/O engine, the host's statistics through the real engine notification, the counter
// reports at the loopback report stand-in, the system monitor's grades, and the re-join.
#include "call_engine/call_stat.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "IPacketObserver.h"
#include "call_engine/call_manager.h"
#include "call_engine/call_reporter.h"
#include "call_engine/packet_observer_chain.h"
#include "call_engine/system_monitor.h"
#include "common/io_engine.h"
#include "log_capture.h"
#include "main/network_monitor.h"
#include "report/report_standin.h"
#include "report_test_support.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::log_capture;
using commons::testing::temp_dir;
using testing::eventually;
using testing::InjectedClock;
using testing::ReportEngine;

// The I/O engine whose totals the statistics read: the test adds the traffic by hand.
class FakeIoEngine : public commons::io_engine_base {
 public:
  int run() override { return 0; }
  bool is_valid() const override { return true; }
  void break_loop() override {}
  commons::timer_base* create_timer(std::function<void(commons::timer_base*)>&&, uint64_t, bool) override {
    return nullptr;
  }
  void reset_bytes() override { tx = rx = txPackets = rxPackets = 0; ++resets; }
  void inc_tx_bytes(uint64_t n) override { tx += n; }
  void inc_rx_bytes(uint64_t n) override { rx += n; }
  uint64_t tx_bytes() const override { return tx; }
  uint64_t rx_bytes() const override { return rx; }
  uint16_t last_rx_bytes() const override { return 0; }
  uint64_t tx_packets() const override { return txPackets; }
  uint64_t rx_packets() const override { return rxPackets; }

  uint64_t tx = 0, rx = 0, txPackets = 0, rxPackets = 0;
  int resets = 0;
};

// The media-engine bridge as the statistics see it: it hands out the event record the test set.
class EventsMedia : public testing::MediaDouble {
 public:
  EventsMedia(testing::CallWorld& w, media::ChatEngineEventData& events) : MediaDouble(w), events_(events) {}
  int getEngineEvents(media::ChatEngineEventData& out) override {
    out = events_;
    return 0;
  }

 private:
  media::ChatEngineEventData& events_;  // written on the worker thread only
};

// Refuses every packet it is shown.
class RefusingObserver : public IPacketObserver {
 public:
  bool onSendAudioPacket(Packet&) override { return false; }
  bool onSendVideoPacket(Packet&) override { return false; }
  bool onReceiveAudioPacket(Packet&) override { return false; }
  bool onReceiveVideoPacket(Packet&) override { return false; }
};

// Media-server links that cannot send (none has logged in).
class UnsentVos : public testing::VosDouble {
 public:
  using VosDouble::VosDouble;
  int sendAudioPacket(audio_packet_t&) override { return -3; }
  int sendVideoPacket(video_packet_t&) override { return -3; }
};

// A send chain member that stops payloads reading "drop".
class DroppingNetObserver : public netob::INetObserver {
 public:
  int onFilterAudioPacket(audio_packet_t& p) override { return p.payload == "drop" ? 1 : 0; }
  int onFilterVideoPacket(video_packet_t& p) override { return p.payload == "drop" ? 1 : 0; }
  void onNetObMessage(unsigned, const std::string&) override {}
  void onPeerNetworkType(unsigned, int) override {}
  void onPeriodic() override {}
};

CallContext* callOf(RtcContext& c) { return c.getTaskContext<CallContext>(); }
CallStat* statOf(RtcContext& c) { return dynamic_cast<CallStat*>(callOf(c)->getICallStat()); }
CallReporter* statReporterOf(RtcContext& c) { return dynamic_cast<CallReporter*>(callOf(c)->getICallReporter()); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A joined call over the report stand-in with one peer, the tick driven by hand.
class StatCall {
 public:
  explicit StatCall(const std::string& dir, int peers = 1) : standin_(config(dir)) {
    started = standin_.start() == 0;
    InjectedClock::install();
    CallStat::testHooks().ioEngine = &io;
    CallStat::testHooks().noTimer = true;
    engine = std::make_unique<ReportEngine>(dir, standin_.reportPort(), standin_.lbsPort());
    rtcObjectMakers().mediaEngine = [this](CallContext&) { return new EventsMedia(engine->world, events); };
    rtcObjectMakers().callStat = [](CallContext& c) -> ICallStat* { return new CallStat(c); };
    {
      std::lock_guard<std::mutex> g(engine->world.m);
      engine->world.peerCount = peers;
    }
    // No gateway: nothing is pinged.
    engine->run([](RtcContext& c) {
      commons::network::network_info_t info;
      info.network_type = 2;
      info.ipv4 = "10.1.2.3";
      c.networkMonitor()->onNetworkChange(std::move(info));
    });
  }
  ~StatCall() {
    engine.reset();
    CallStat::testHooks() = CallStat::TestHooks();
    SystemMonitor::cpuSourceForTesting() = nullptr;
    InjectedClock::uninstall();
  }
  bool join() {
    return started && engine->started && engine->join() == 0 &&
           engine->get<bool>([](RtcContext& c) {
             callOf(c)->setLinkUp(true);
             return statOf(c) != nullptr;
           });
  }
  // One 2000 ms tick after bytes more were sent.
  void tick(uint64_t bytes, uint64_t ms = CallStat::kTickMs) {
    engine->run([&](RtcContext& c) {
      io.tx += bytes;
      InjectedClock::advance(ms);
      statOf(c)->onTimer(false);
    });
  }
  // Host lines of one callback, in order.
  std::vector<std::string> hostLines(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& l : engine->host.lines()) {
      if (l.compare(0, name.size() + 1, name + "(") == 0) out.push_back(l);
    }
    return out;
  }
  std::string standinLog() const { return readFile(logPath_); }
  // Counter reports at the stand-in that carry "value=v, id=id,".
  bool counterReported(int id, int value) const {
    const std::string item = "value=" + std::to_string(value) + ", id=" + std::to_string(id) + ",";
    std::istringstream lines(standinLog());
    for (std::string l; std::getline(lines, l);) {
      if (l.find(" uri=1000 ") != std::string::npos && l.find(item) != std::string::npos) return true;
    }
    return false;
  }

  FakeIoEngine io;  // worker thread only
  media::ChatEngineEventData events{};  // worker thread only
  std::unique_ptr<ReportEngine> engine;
  bool started = false;

 private:
  standin::ReportStandinConfig config(const std::string& dir) {
    logPath_ = dir + "/standin.log";
    standin::ReportStandinConfig c;
    c.reportPort = 0;
    c.lbsPort = 0;
    c.uploadPort = 0;
    c.logPath = logPath_;
    c.uploadDir = dir + "/uploads";
    return c;
  }
  std::string logPath_;
  standin::ReportStandin standin_;
};

class CallStatTest : public ::testing::Test {
 protected:
  temp_dir data_;
};

TEST(CallStatFormat, SizesDurationsAndElapsedTimes) {
  const std::pair<uint32_t, const char*> sizes[] = {
      {1536, "1.512K"}, {1024, "1.0K"}, {1048576, "1.0M"}, {2621440, "2.512M"}, {999, "999"}, {0, "0"}};
  for (const auto& c : sizes) EXPECT_EQ(c.second, formatSize(c.first)) << c.first;
  const std::pair<uint32_t, const char*> durations[] = {{3725, "1h2m5s"}, {3600, "1h0m0s"}, {65, "1m5s"}, {5, "5s"}};
  for (const auto& c : durations) EXPECT_EQ(c.second, formatDuration(c.first)) << c.first;
  EXPECT_EQ(1, CallStat::elapsed(500, 500));
  EXPECT_EQ(2000, CallStat::elapsed(500, 2500));
  EXPECT_EQ(2147483647, CallStat::elapsed(2500, 500)) << "a clock that went back";
  EXPECT_EQ(20, CallStat::elapsed(0xFFFFFFF6u, 10u)) << "across the 32-bit wrap";
}

TEST(CallStatFormat, QualityAverageCountsEachStampOnceAndNeverGoesNegative) {
  using S = CallStat::QualitySample;
  struct Case {
    std::deque<S> samples;
    int lost;
  };
  Case cases[] = {
      {{}, 0},
      {{S{0, 90, 100, 5}, S{0, 90, 100, 5}}, 10},   // the same stamp counts once: 90/100
      {{S{0, 80, 100, 5}, S{0, 100, 100, 6}}, 10},  // 180/200
      {{S{0, 120, 100, 5}}, 0},                     // received above sent
      {{S{0, 0, 0, 7}}, 0},                         // nothing sent
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.lost, CallStat::averageQuality(c.samples));
    EXPECT_TRUE(c.samples.empty());
  }
}

TEST(SystemMonitorGrades, RatesWaitsAndLoadGradeAsTheirTables) {
  const std::pair<int, int> rates[] = {{49, 1}, {45, 2}, {40, 3}, {39, 4}, {0, 4}};
  for (const auto& c : rates) EXPECT_EQ(c.second, SystemMonitor::audioRateQuality(c.first)) << c.first;
  EXPECT_EQ(2, SystemMonitor::throughputQualityOf(8, 25));
  EXPECT_EQ(4, SystemMonitor::throughputQualityOf(8, 150));
  EXPECT_EQ(3, SystemMonitor::throughputQualityOf(50, 10));
  const std::pair<unsigned, int> loads[] = {{4999, 1}, {5000, 2}, {7000, 3}, {8500, 4}, {10000, 5}};
  for (const auto& c : loads) EXPECT_EQ(c.second, SystemMonitor::cpuQualityOf(c.first)) << c.first;
  EXPECT_EQ("10.0.0.1", SystemMonitor::pingableGateway("10.0.0.1"));
  EXPECT_EQ("fe80::1", SystemMonitor::pingableGateway("fe80::1%eth0"));
  EXPECT_EQ("", SystemMonitor::pingableGateway("gateway"));
  SystemMonitor::QualityItem item;
  for (int q : {3, 1, 2}) item.update(q, 2);
  EXPECT_EQ((std::deque<int>{2, 1}), item.values);
  EXPECT_EQ(2, item.getWorstQuality(2));
  EXPECT_EQ(1, item.getBestQuality(2));
}

// From the second tick the host sees 250,000 bytes per 2 s as 1000 kbit/s with the peer and
// itself counted, on the notification thread; the counter report at the stand-in carries it.
TEST_F(CallStatTest, TicksGiveTheHostItsRatesAndTheCounterReportCarriesThem) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  for (int i = 0; i < 5; ++i) call.tick(250000);
  ASSERT_TRUE(eventually([&] { return call.hostLines("onRtcStats").size() == 5; }));
  const std::vector<std::string> stats = call.hostLines("onRtcStats");
  // duration, tx bytes, rx bytes, tx rate, rx rate, 4 media rates, users, cpu, cpu
  EXPECT_TRUE(std::regex_match(stats[0], std::regex(R"(onRtcStats\(\d+ 250000 0 0 0 0 0 0 0 2 .*\))"))) << stats[0];
  for (size_t i = 1; i < stats.size(); ++i) {
    const std::string total = std::to_string(250000 * (i + 1));
    EXPECT_TRUE(std::regex_match(stats[i], std::regex("onRtcStats\\(\\d+ " + total + " 0 1000 0 0 0 0 0 2 .*\\)")))
        << stats[i];
  }
  const std::vector<std::string> threads = call.engine->host.threads();
  EXPECT_NE(std::find(threads.begin(), threads.end(), "RtcEngineNotifi"), threads.end());
  ASSERT_TRUE(eventually([&] { return call.counterReported(36, 1000); })) << call.standinLog();

  // The peer left: only this client is counted.
  {
    std::lock_guard<std::mutex> g(call.engine->world.m);
    call.engine->world.peerCount = 0;
  }
  call.tick(250000);
  ASSERT_TRUE(eventually([&] { return call.hostLines("onRtcStats").size() == 6; }));
  EXPECT_TRUE(std::regex_match(call.hostLines("onRtcStats")[5], std::regex(R"(onRtcStats\(\d+ 1500000 0 1000 0 0 0 0 0 1 .*\))")));
}

// A long recording passes 4 GiB in each direction: the tick across the 32-bit wrap of the kept
// totals still gives the host the rates of what went in that tick.
TEST_F(CallStatTest, RatesStayRightWhereTheByteTotalsPassFourGibibytes) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  const uint64_t nearWrap = (uint64_t{1} << 32) - 125000;
  call.engine->run([&](RtcContext&) { call.io.rx = nearWrap; });
  call.tick(nearWrap);  // the first tick only records
  call.engine->run([&](RtcContext&) { call.io.rx += 250000; });
  call.tick(250000);
  ASSERT_TRUE(eventually([&] { return call.hostLines("onRtcStats").size() == 2; }));
  const std::string line = call.hostLines("onRtcStats")[1];
  // duration, tx bytes, rx bytes (kept in 32 bits), tx rate, rx rate, ...
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(onRtcStats\(\d+ 125000 125000 1000 1000 .*\))"))) << line;
}

// Counts the ticks' calls of the network observer's periodic step; sees no packets.
class PeriodicObserver : public netob::INetObserver {
 public:
  explicit PeriodicObserver(std::shared_ptr<std::vector<uint64_t>> calls) : calls_(std::move(calls)) {}
  int onFilterAudioPacket(audio_packet_t&) override { return 0; }
  int onFilterVideoPacket(video_packet_t&) override { return 0; }
  void onNetObMessage(unsigned, const std::string&) override {}
  void onPeerNetworkType(unsigned, int) override {}
  void onPeriodic() override { calls_->push_back(InjectedClock::steady().load()); }

 private:
  std::shared_ptr<std::vector<uint64_t>> calls_;  // engine thread only
};

// The network observer the call manager holds is called at the end of every tick, reporting or
// not, once per tick; without one the tick runs as before.
TEST_F(CallStatTest, EveryTickEndsInTheNetworkObserversPeriodicStep) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  call.tick(0);  // no observer yet
  auto calls = std::make_shared<std::vector<uint64_t>>();
  call.engine->run([&](RtcContext& c) {
    callOf(c)->callManager()->setNetworkObserver(std::make_unique<PeriodicObserver>(calls));
  });
  std::vector<uint64_t> ticks;
  for (int i = 0; i < 5; ++i) {
    call.tick(0);
    ticks.push_back(call.engine->get<uint64_t>([](RtcContext&) { return InjectedClock::steady().load(); }));
  }
  EXPECT_EQ(ticks, call.engine->get<std::vector<uint64_t>>([&](RtcContext&) { return *calls; }));
  ASSERT_TRUE(eventually([&] { return call.hostLines("onRtcStats").size() == 6; }));
}

// The video trace statistics of a report interval become the video rows: the latest encoder
// input size, the period amounts as per-second figures, the encoder and decoder times per 50
// frames; with no decoded frame in the interval the decode time stays the raw sum. The system
// monitor hears each sample's times.
TEST_F(CallStatTest, VideoTraceStatisticsBecomeTheVideoRows) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  call.tick(0);  // the first tick only records the times
  che::LocalVideoStats local;
  for (int i = 0; i < 14; ++i) local.values[i] = static_cast<uint16_t>(10 * (i + 1));  // value k = 10k
  local.values[8] = 20000;   // value 9, bytes
  local.values[11] = 10000;  // value 12, bytes
  local.samples = 2000;
  che::RemoteVideoStats remote;
  for (int i = 0; i < 6; ++i) remote.values[i] = static_cast<uint16_t>(100 * (i + 1));  // value k = 100k
  remote.samples = 2000;
  std::pair<int, int> times;
  // Two samples of 2000 ms each, then a report.
  auto report = [&](const che::RemoteVideoStats& r) {
    call.engine->run([&](RtcContext& c) {
      for (int i = 0; i < 2; ++i) statOf(c)->updateVideoTraceStats(local, r);
      const SystemMonitor::ChatEndineData& engine = statOf(c)->systemMonitor.chatEngineData();
      times = {engine.videoEncodeTime, engine.videoDecodeTime};
    });
    call.tick(0, 7000);
    return call.engine->get<std::vector<int32_t>>([](RtcContext& c) { return statReporterOf(c)->eventCounters(); });
  };
  const std::vector<int32_t> e = report(remote);
  EXPECT_EQ(std::make_pair(8 * 50 / 5, 600 * 50 / 300), times);
  // index -> value: a sum s of two samples over 4000 ms is published as s x 1000 / 4000.
  const std::vector<std::pair<int, int>> expected = {
      {89, 10}, {90, 20}, {91, 15}, {92, 20}, {93, 25}, {94, 30}, {95, 35}, {30, 160 * 50 / 100},
      {99, 80}, {98, 50}, {97, 55}, {102, 40}, {101, 65}, {100, 70},
      {103, 50}, {104, 100}, {106, 200}, {107, 250}, {31, 1200 * 50 / 600}};
  for (const auto& row : expected) EXPECT_EQ(row.second, e[static_cast<size_t>(row.first)]) << row.first;
  // Indices 96 and 105 are never set.
  EXPECT_EQ(0, e[96]);
  EXPECT_EQ(0, e[105]);

  che::RemoteVideoStats noFrames = remote;
  noFrames.values[2] = 0;
  EXPECT_EQ(1200, report(noFrames)[31]);
  EXPECT_EQ(0, times.second);
}

// The call's duration is measured on the steady clock: steps of the wall clock do not reach it.
TEST_F(CallStatTest, DurationIgnoresWallClockSteps) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  for (int64_t step : {3600000, -7200000, 0}) {
    InjectedClock::stepWall(step);
    call.tick(0);
  }
  EXPECT_EQ(6u, call.engine->get<uint32_t>([](RtcContext& c) { return statOf(c)->currentStats.durationSec; }));
}

// The media-server links count their broadcast bytes into the call's statistics, which turn them
// into the broadcast rates of each tick.
TEST_F(CallStatTest, BroadcastBytesOfTheLinksGiveTheBroadcastRates) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  call.tick(0);
  call.engine->run([](RtcContext& c) {
    statOf(c)->addBroadcastBytes(true, 1000);
    statOf(c)->addBroadcastBytes(false, 500);
  });
  call.tick(0);
  // kbit/s over the 2000 ms tick.
  EXPECT_EQ(4, call.engine->get<int>([](RtcContext& c) { return statOf(c)->currentStats.broadcastRxKBitRate; }));
  EXPECT_EQ(2, call.engine->get<int>([](RtcContext& c) { return statOf(c)->currentStats.broadcastTxKBitRate; }));
}

// The old call's last figures reach onLeaveChannel before the new call resets the totals.
TEST_F(CallStatTest, RejoinLeavesWithTheOldCallsOwnFigures) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  for (int i = 0; i < 3; ++i) call.tick(250000);
  call.engine->run([&](RtcContext& c) {
    call.io.tx += 500000;
    InjectedClock::advance(4000);
    protocol::CmdJoinChannel cmd;
    cmd.channelName = "room";
    cmd.uid = 7;
    callOf(c)->callManager()->joinChannel(cmd);
  });
  ASSERT_TRUE(eventually([&] { return call.hostLines("onLeaveChannel").size() == 1; }));
  // 1,250,000 bytes in all; the last 500,000 over 4 s are 1000 kbit/s.
  EXPECT_TRUE(std::regex_match(call.hostLines("onLeaveChannel")[0],
                               std::regex(R"(onLeaveChannel\(\d+ 1250000 0 1000 0 0 0 0 0 2 .*\))")))
      << call.hostLines("onLeaveChannel")[0];
  EXPECT_EQ(2, call.engine->get<int>([&](RtcContext&) { return call.io.resets; }));
  // The new call counts from nothing.
  call.tick(250000);
  ASSERT_TRUE(eventually([&] { return call.hostLines("onRtcStats").size() == 5; }));
  EXPECT_TRUE(std::regex_match(call.hostLines("onRtcStats")[4], std::regex(R"(onRtcStats\(\d+ 250000 0 0 .*\))")))
      << call.hostLines("onRtcStats")[4];
}

// A recording device at 39 frames per second is failing; playout at 50 is not. The warning
// reaches the host and the same counter report as the last error code; the packet observer's
// refusals add to the call manager's.
TEST_F(CallStatTest, DeviceWarningsRefusalsAndLinkLossReachTheCounterReport) {
  StatCall call(data_.path());
  RefusingObserver observer;
  ASSERT_EQ(0, call.engine->get<int>([&](RtcContext& c) {
    c.setPacketObserver(&observer);
    return 0;
  }));
  ASSERT_TRUE(call.join());
  call.tick(0);  // the first tick only records the times
  call.engine->run([&](RtcContext& c) {
    // 78 recorded and 100 played halves over 2 s: 39 and 50 per second.
    che::setEngineEventWord(call.events, che::kRecordCount, 78);
    che::setEngineEventWord(call.events, che::kPlayoutCount, 100);
  });
  call.tick(0);
  ASSERT_TRUE(eventually([&] { return !call.hostLines("onWarning").empty(); }));
  EXPECT_EQ((std::vector<std::string>{"onWarning(1021,null)"}), call.hostLines("onWarning"));
  EXPECT_TRUE(eventually([&] { return call.counterReported(18, 1021); })) << call.standinLog();
  EXPECT_TRUE(call.counterReported(12, 39));
  EXPECT_TRUE(call.counterReported(13, 50));

  // A report holds about thirty counters and a fresh reporter has all of its rows due: a few
  // reports later only the changed ones are.
  for (int i = 0; i < 6; ++i) call.tick(0);
  call.engine->run([&](RtcContext& c) {
    CallStat* stat = statOf(c);
    audio_packet_t p;
    p.payload = "abc";
    p.media = 1;
    stat->onAudioPacket(false, p, -1, 0);
    stat->onAudioPacket(false, p, -1, 0);
    std::shared_ptr<IPacketObserverFilter> filter = callOf(c)->callManager()->getPacketObserverFilter();
    for (int i = 0; i < 3; ++i) {
      audio_packet_t q;
      q.payload = "xyz";
      q.media = 1;
      q.sentTs = commons::steady_now_ms();
      EXPECT_NE(0, filter->onFilterAudioPacket(q));
    }
    // Two samples with one stamp count once; received above sent is no loss.
    signal::VosQosData d;
    const uint64_t now = report_clock::steadyMs();
    d.audio_to_vos = {0, 90, 100, now};
    d.video_to_vos = {0, 150, 100, now};
    callOf(c)->signals().vosQosSignal.emit(0, d);
    d.audio_to_vos = {0, 0, 100, now};
    callOf(c)->signals().vosQosSignal.emit(0, d);
  });
  call.tick(0);
  EXPECT_TRUE(eventually([&] { return call.counterReported(130, 5); })) << call.standinLog();
  EXPECT_TRUE(call.counterReported(182, 10)) << "audio to the server: 90 of 100";
  EXPECT_EQ(0, call.engine->get<int>([](RtcContext& c) { return statReporterOf(c)->eventCounters()[119]; }));
  EXPECT_EQ(1u, call.hostLines("onWarning").size()) << "a rate of 0 raises nothing";
}

// A flood of link-quality samples between two reports keeps only the newest ones.
TEST_F(CallStatTest, LinkQualitySamplesBetweenReportsAreBounded) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  struct Kept {
    size_t sizes[4];
    uint64_t newest;
  };
  const Kept kept = call.engine->get<Kept>([](RtcContext& c) {
    signal::VosQosData d;
    for (uint64_t i = 1; i <= 10000; ++i) {
      d.video_to_client = {0, 1, 1, i};
      d.video_to_vos = d.audio_to_client = d.audio_to_vos = d.video_to_client;
      callOf(c)->signals().vosQosSignal.emit(0, d);
    }
    CallStat* s = statOf(c);
    return Kept{{s->videoToClientQuality.size(), s->videoToVosQuality.size(), s->audioToClientQuality.size(),
                 s->audioToVosQuality.size()},
                s->audioToVosQuality.back().ts};
  });
  for (size_t n : kept.sizes) EXPECT_EQ(CallStat::kMaxQualitySamples, n);
  EXPECT_EQ(10000u, kept.newest);
}

// A burst of warnings between two reports keeps only the codes a report carries.
TEST_F(CallStatTest, CachedErrorsBetweenReportsAreBounded) {
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  const std::vector<int> kept = call.engine->get<std::vector<int>>([](RtcContext& c) {
    for (int code = 1; code <= 10000; ++code) callOf(c)->cacheCallStatError(code);
    return statOf(c)->cachedErrors;
  });
  EXPECT_EQ((std::vector<int>{9998, 9999, 10000}), kept);
}

// A sent packet counts as refused only when the send chain stopped it; a link that could not send
// it (here: none logged in) refuses nothing. Both count the packet and its bytes.
TEST_F(CallStatTest, OnlyTheSendChainRefusesSentPackets) {
  StatCall call(data_.path());
  rtcObjectMakers().vosController = [&call](CallContext& c) { return new UnsentVos(c, call.engine->world); };
  ASSERT_TRUE(call.join());
  struct Sent {
    uint32_t audioBytes, videoBytes, audioPackets, videoPackets, audioRefused, videoRefused;
  };
  const Sent sent = call.engine->get<Sent>([](RtcContext& c) {
    CallManager* m = callOf(c)->callManager();
    m->setNetworkObserver(std::make_unique<DroppingNetObserver>());
    for (const char* payload : {"abcdef", "drop"}) {
      audio_packet_t a;
      a.media = 1;
      a.payload = payload;
      m->onSendAudioPacket(a);
      video_packet_t v;
      v.payload = payload;
      m->onSendVideoPacket(v);
    }
    m->setNetworkObserver(nullptr);
    const CallStat* s = statOf(c);
    return Sent{s->currentStats.audioTxBytes, s->currentStats.videoTxBytes, s->trace.audioVoicePacketsSent,
                s->trace.videoPacketsSent, s->trace.audioSendRefused, s->trace.videoSendRefused};
  });
  EXPECT_EQ(10u, sent.audioBytes);
  EXPECT_EQ(10u, sent.videoBytes);
  EXPECT_EQ(2u, sent.audioPackets);
  EXPECT_EQ(2u, sent.videoPackets);
  EXPECT_EQ(1u, sent.audioRefused) << "the chain stopped one; the unsent one is not a refusal";
  EXPECT_EQ(1u, sent.videoRefused);
}

// With an encryption key as well the host's observer runs inside a chain with the encryption; its
// refusals and filter time still reach the counter report, and are cleared by it.
TEST_F(CallStatTest, ObserverFiguresReachTheReportWhenTheObserverRunsBesideTheEncryption) {
  StatCall call(data_.path());
  RefusingObserver observer;
  ASSERT_EQ(0, call.engine->get<int>([&](RtcContext& c) {
    c.setPacketObserver(&observer);
    return c.parameters().onSetParameters(
        "{\"rtc.encryption.mode\":\"aes-128-ecb\",\"rtc.encryption.master_key\":\"secret\"}", false, true);
  }));
  ASSERT_TRUE(call.join());
  ASSERT_TRUE(call.engine->get<bool>([](RtcContext& c) {
    std::shared_ptr<IPacketObserverFilter> filter = callOf(c)->callManager()->getPacketObserverFilter();
    return dynamic_cast<PacketObserverChain*>(filter.get()) != nullptr;
  })) << "the call runs the observer and the encryption as one chain";
  for (int i = 0; i < 4; ++i) call.tick(0);  // past the first report
  call.engine->run([&](RtcContext& c) {
    std::shared_ptr<IPacketObserverFilter> filter = callOf(c)->callManager()->getPacketObserverFilter();
    for (int i = 0; i < 3; ++i) {
      video_packet_t q;
      q.payload = "xyz";
      q.sentTs = commons::steady_now_ms();
      EXPECT_NE(0, static_cast<VideoPacketFilter&>(*filter).onFilterVideoPacket(q));
    }
  });
  for (int i = 0; i < 4; ++i) call.tick(0);
  // Index 116 (video refused on send) is counter id 132 of the report.
  EXPECT_TRUE(eventually([&] { return call.counterReported(132, 3); })) << call.standinLog();
  EXPECT_EQ(0, call.engine->get<int>([](RtcContext& c) {
    auto* f = dynamic_cast<PacketObserverChain*>(callOf(c)->callManager()->getPacketObserverFilter().get());
    auto* o = dynamic_cast<CallManager::PacketObserverFilter*>(f->observer());
    return static_cast<int>(o->dropped[0][1].load());
  })) << "cleared by the report";
}

// The monitor's load grade and failed gateway ping reach the counters; the 30 s summary prints
// the highest load of its period.
TEST_F(CallStatTest, MonitorLoadPingAndTheSummaryLine) {
  log_capture log;
  SystemMonitor::cpuSourceForTesting() = [](unsigned& total, unsigned& app) {
    total = 7000;
    app = 2505;
    return true;
  };
  StatCall call(data_.path());
  ASSERT_TRUE(call.join());
  std::vector<int> counters = call.engine->get<std::vector<int>>([](RtcContext& c) {
    CallStat* stat = statOf(c);
    stat->systemMonitor.onUpdate(2000);
    stat->systemMonitor.onPingResult(stat->systemMonitor.gatewayAddress(), 1, 0);
    return std::vector<int>(statReporterOf(c)->eventCounters().begin(), statReporterOf(c)->eventCounters().end());
  });
  EXPECT_EQ(3, call.engine->get<int>([](RtcContext& c) { return statOf(c)->systemMonitor.cpuQuality(); }));
  EXPECT_EQ(150, counters[46]);
  EXPECT_EQ(70, counters[45]);
  EXPECT_EQ(25, counters[44]);

  // A gateway from the injected network information (loopback).
  call.engine->run([](RtcContext& c) {
    commons::network::network_info_t info;
    info.network_type = 1;
    info.ipv4 = "127.0.0.1";
    info.gateway_ipv4 = "127.0.0.1";
    c.networkMonitor()->onNetworkChange(std::move(info));
  });
  // The ping client reports the gateway failing.
  const std::pair<std::string, int> gateway = call.engine->get<std::pair<std::string, int>>([](RtcContext& c) {
    SystemMonitor& m = statOf(c)->systemMonitor;
    callOf(c)->signals().networkChangeSignal.emit(false, 2, 1);
    m.onPingResult(m.gatewayAddress(), 1, 0);
    return std::make_pair(m.gatewayAddress(), statReporterOf(c)->eventCounters()[76]);
  });
  EXPECT_EQ("127.0.0.1", gateway.first);
  EXPECT_EQ(10000, gateway.second);

  call.tick(0);
  call.tick(0, 31000);
  EXPECT_EQ(1u, log.count("**CALL STATS: duraton "));
  EXPECT_TRUE(log.contains("cpu app/total 25.5/70.0 battery 255 tx/rx: "));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
