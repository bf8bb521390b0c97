// The real RTC stack, filled by installRtcObjectMakers(), joins a loopback channel as the recorder
// does: the engine from the public factory, pointed at the loopback lookup server by its
// configuration file, looks the channel up, logs in to the loopback media server and receives a
// talker's Opus and H.264 through its peer table and media-engine bridge into the recording media
// engine; the host hears the join, the talker, the statistics tick and the leave. In a live
// channel, the media engine's mode follows the talker's coming and going for a broadcaster.
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IRtcEngine.h"
#include "call_doubles.h"
#include "call_engine/p2p_protocol.h"
#include "call_engine/chat_engine_bridge.h"
#include "call_engine/rtc_stack.h"
#include "call_engine/vos_protocol.h"
#include "common/log.h"
#include "common/tests/eventually.h"
#include "common/tests/log_capture.h"
#include "common/tests/temp_dir.h"
#include "fake_media_engine.h"
#include "main/rtc_object_makers.h"
#include "recording_host.h"
#include "talker.h"
#include "tests/talker_test_config.h"
#include "vocs/tests/standin_pair.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::eventually;
using standin::testing::StandIns;
using testing::FakeMediaEngine;
using testing::hasThread;
using testing::processThreadNames;
using testing::RecordingHost;

constexpr int kDeadlineMs = 30000;
constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";
constexpr char kChannel[] = "stack-loopback";

std::vector<std::string> sortedThreadNames() {
  std::vector<std::string> names = processThreadNames();
  std::sort(names.begin(), names.end());
  return names;
}

// The host's lines that begin with prefix.
std::vector<std::string> linesOf(const RecordingHost& host, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : host.lines()) {
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

bool hasLine(const RecordingHost& host, const std::string& prefix) { return !linesOf(host, prefix).empty(); }

// The listener audio reports about peer that the media server received, wrapped in user reports.
size_t listenerAudioReports(const standin::VosStandin& vos, uint32_t peer) {
  size_t n = 0;
  for (const auto& r : vos.received()) {
    if (r.uri != protocol::PUserReport::URI) continue;
    commons::unpacker u(r.bytes.data(), static_cast<uint16_t>(r.bytes.size()), 2);
    protocol::PUserReport report;
    report.unmarshall(u);
    if (u.failed()) continue;
    commons::unpacker inner(report.report.data(), static_cast<uint16_t>(report.report.size()), 2);
    protocol::PListenerAudioReport_v2 listener;
    listener.unmarshall(inner);
    if (!inner.failed() && listener.uri == protocol::PListenerAudioReport_v2::URI && listener.peer == peer) ++n;
  }
  return n;
}

class TalkerUid : public talker::TalkerObserver {
 public:
  void onJoined(uint32_t, uint32_t u) override { uid = u; }
  std::atomic<uint32_t> uid{0};
};

// A talker running on its own thread until its duration ends or it is stopped.
class RunningTalker {
 public:
  RunningTalker(const StandIns& s, int durationMs, bool live = false) {
    talker::TalkerConfig config = talker::testing::LoopbackTalkerConfig(s, kChannel);
    config.durationMs = durationMs;
    config.live = live;
    talker_.reset(new talker::Talker(config, &observer));
    thread_ = std::thread([this] {
      result = talker_->run();
      done = true;
    });
  }
  ~RunningTalker() {
    talker_->stop();
    thread_.join();
  }
  TalkerUid observer;
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};

 private:
  std::unique_ptr<talker::Talker> talker_;
  std::thread thread_;
};

class RtcStackLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    che::setChatEngineBinding(&fake());
    installRtcObjectMakers();
    che::installChatEngineMaker();
    commons::log_config::set_log_filters(std::getenv("RTC_STACK_TEST_LOG") ? 0x0FFF : 0x0E);
  }
  void TearDown() override {
    release();
    // The stack's warnings and errors help to tell where a failed run stopped.
    if (HasFailure()) {
      for (const auto& l : log_.lines()) {
        if (l.level & (commons::log_warning | commons::log_error | commons::log_fatal)) std::printf("%s\n", l.text.c_str());
      }
    }
    if (const char* path = std::getenv("RTC_STACK_TEST_LOG")) {
      if (FILE* f = std::fopen(path, "w")) {
        for (const auto& l : log_.lines()) std::fprintf(f, "%x %s\n", l.level, l.text.c_str());
        std::fclose(f);
      }
    }
    che::setChatEngineBinding(nullptr);
    rtcObjectMakers() = RtcObjectMakers();
  }

  static FakeMediaEngine& fake() { return FakeMediaEngine::instance(); }

  // Starts the engine as the recorder does, its configuration file naming the lookup server; with
  // a role, in a live channel in that role.
  bool start(uint16_t lookupPort, CLIENT_ROLE_TYPE liveRole = static_cast<CLIENT_ROLE_TYPE>(0)) {
    std::string config = "{\"rtc.vocs_list\":[\"127.0.0.1\"],\"rtc.vocs_port\":" + std::to_string(lookupPort) + "}";
    if (configDir_.write("tavrosdk.json", config).empty()) return false;
    IRtcEngine* created = createTavroRtcEngine();
    engine_ = created ? dynamic_cast<IRtcEngineEx*>(created) : nullptr;
    if (!engine_) {
      if (created) created->release();
      return false;
    }
    RtcEngineContextEx ctx;
    ctx.eventHandler = &host;
    ctx.isExHandler = true;
    ctx.appId = kAppId;
    ctx.configDir = configDir_.path();
    ctx.dataDir = dataDir_.path();
    ctx.pluginDir = configDir_.path();
    if (engine_->initializeEx(ctx) != 0) return false;
    if (!host.waitForLine("onApiCallExecuted(rtc.api.start_engine,0)", kDeadlineMs)) return false;
    // The recorder's settings: a quiet client that sends nothing and receives video.
    engine_->setParameters("{\"rtc.client_type\":3}");
    engine_->setParameters("{\"rtc.audio.mute_me\":true,\"rtc.video.mute_me\":true}");
    if (liveRole != 0) {
      if (engine_->setChannelProfile(CHANNEL_PROFILE_LIVE_BROADCASTING) != 0) return false;
      if (engine_->setClientRole(liveRole, nullptr) != 0) return false;
    } else if (engine_->setChannelProfile(CHANNEL_PROFILE_COMMUNICATION) != 0) {
      return false;
    }
    return engine_->enableVideo() == 0;
  }
  int join() { return engine_->joinChannel("recorder-key", kChannel, nullptr, 0); }
  bool joined() { return eventually([&] { return hasLine(host, std::string("onJoinChannelSuccess(") + kChannel); }, kDeadlineMs); }
  void release() {
    if (engine_) engine_->release(true);
    engine_ = nullptr;
  }
  IRtcEngineEx* engine() { return engine_; }

  // Packets of uid that reached the media engine.
  size_t audioOf(uint32_t uid) {
    std::lock_guard<std::mutex> g(fake().lock());
    return std::count_if(fake().audio.begin(), fake().audio.end(), [uid](const testing::FakeAudioPacket& p) { return p.uid == uid; });
  }
  size_t videoOf(uint32_t uid) {
    std::lock_guard<std::mutex> g(fake().lock());
    return std::count_if(fake().video.begin(), fake().video.end(), [uid](const testing::FakeVideoPacket& p) { return p.uid == uid; });
  }

  // The modes the media engine was set to, each change once; -1 before any.
  std::vector<int> engineModeChanges() {
    std::lock_guard<std::mutex> g(fake().lock());
    std::vector<int> modes = fake().engineModes;
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    return modes;
  }
  int engineMode() {
    std::vector<int> modes = engineModeChanges();
    return modes.empty() ? -1 : modes.back();
  }

  // A live channel in role: the engine's mode alone, once the talker (a broadcaster) joined, and
  // once its quit broadcast took it offline.
  void checkEngineModes(CLIENT_ROLE_TYPE role, int alone, int withTalker) {
    StandIns s;
    ASSERT_TRUE(start(s.vocs->port(), role));
    ASSERT_EQ(0, join());
    ASSERT_TRUE(joined()) << ::testing::PrintToString(host.lines());
    EXPECT_TRUE(eventually([&] { return engineMode() == alone; }, kDeadlineMs)) << engineMode();
    uint32_t uid = 0;
    {
      RunningTalker talker(s, 3000, true);
      ASSERT_TRUE(eventually([&] { return talker.observer.uid != 0 || talker.done; }, kDeadlineMs));
      uid = talker.observer.uid;
      ASSERT_NE(0u, uid) << "talker ended with " << talker.result;
      EXPECT_TRUE(eventually([&] { return hasLine(host, "onUserJoined(" + std::to_string(uid) + ","); }, kDeadlineMs))
          << ::testing::PrintToString(host.lines());
      EXPECT_TRUE(eventually([&] { return audioOf(uid) > 0; }, kDeadlineMs));
      EXPECT_TRUE(eventually([&] { return engineMode() == withTalker; }, kDeadlineMs)) << engineMode();
      EXPECT_TRUE(eventually([&] { return talker.done.load(); }, kDeadlineMs));
      EXPECT_EQ(talker::Talker::kOk, talker.result);
    }
    EXPECT_TRUE(eventually([&] { return hasLine(host, "onUserOffline(" + std::to_string(uid) + ",0)"); }, kDeadlineMs))
        << ::testing::PrintToString(host.lines());
    EXPECT_TRUE(eventually([&] { return engineMode() == alone; }, kDeadlineMs)) << engineMode();
    std::vector<int> expected{alone};
    if (withTalker != alone) expected.insert(expected.end(), {withTalker, alone});
    EXPECT_EQ(expected, engineModeChanges());
    ASSERT_EQ(0, engine()->leaveChannel());
    EXPECT_TRUE(eventually([&] { return hasLine(host, "onLeaveChannel("); }, kDeadlineMs));
  }

  RecordingHost host;

 private:
  commons::testing::log_capture log_;
  commons::testing::temp_dir configDir_;
  commons::testing::temp_dir dataDir_;
  IRtcEngineEx* engine_ = nullptr;
};

TEST_F(RtcStackLoopback, JoinsReceivesTheTalkerLeavesAndStopsEveryThread) {
  StandIns s;
  // The stand-ins name their threads once these run.
  ASSERT_TRUE(eventually([] { return hasThread("vocs_standin") && hasThread("vos_standin"); }, kDeadlineMs));
  const std::vector<std::string> threadsBefore = sortedThreadNames();
  ASSERT_TRUE(start(s.vocs->port()));
  // The installed makers give a compositing layout its SEI encoder.
  VideoCompositingLayout::Region region{7, 0.0, 0.0, 1.0, 1.0, 0, 1.0, 0};
  VideoCompositingLayout layout{640, 360, "#000000", &region, 1, nullptr, 0};
  ASSERT_EQ(0, engine()->setVideoCompositingLayout(layout));
  size_t seiBytes = 0;
  ASSERT_TRUE(testing::runOnCallContext(engine(), [&seiBytes](CallContext& c) { seiBytes = c.getSeiInfo().size(); }));
  EXPECT_GT(seiBytes, 0u);
  ASSERT_EQ(0, join());
  ASSERT_TRUE(joined()) << ::testing::PrintToString(host.lines());
  EXPECT_EQ(1u, s.vos->sessionCount());

  {
    // Long enough for a peer's receive statistics to complete a window (5 s deferral + 1 s).
    RunningTalker talker(s, 8000);
    ASSERT_TRUE(eventually([&] { return talker.observer.uid != 0 || talker.done; }, kDeadlineMs));
    const uint32_t uid = talker.observer.uid;
    ASSERT_NE(0u, uid) << "talker ended with " << talker.result;
    const std::string joinedLine = "onUserJoined(" + std::to_string(uid) + ",";
    EXPECT_TRUE(eventually([&] { return hasLine(host, joinedLine); }, kDeadlineMs)) << ::testing::PrintToString(host.lines());
    EXPECT_TRUE(eventually([&] { return audioOf(uid) > 0 && videoOf(uid) > 0; }, kDeadlineMs))
        << "audio " << audioOf(uid) << " video " << videoOf(uid);
    // The peer's receive statistics go to the media server as listener reports.
    EXPECT_TRUE(eventually([&] { return listenerAudioReports(*s.vos, uid) > 0; }, kDeadlineMs));
    EXPECT_TRUE(eventually([&] { return talker.done.load(); }, kDeadlineMs));
    EXPECT_EQ(talker::Talker::kOk, talker.result);
  }
  // The host statistics' two-second tick.
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onRtcStats("); }, kDeadlineMs));

  ASSERT_EQ(0, engine()->leaveChannel());
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onLeaveChannel("); }, kDeadlineMs));
  EXPECT_TRUE(eventually([&] { return s.vos->count(protocol::PQuitVos::URI) >= 1; }, kDeadlineMs));

  release();
  for (const char* name : {"RtcEngineThread", "RtcAudioThread", "RtcVideoThread"}) EXPECT_FALSE(hasThread(name)) << name;
  // Nothing the engine started outlives it.
  EXPECT_TRUE(eventually([&] { return sortedThreadNames() == threadsBefore; }, kDeadlineMs))
      << ::testing::PrintToString(sortedThreadNames()) << " before " << ::testing::PrintToString(threadsBefore);
}

// The media server goes away mid-call: the host hears the interruption and then the loss; a new
// server on the same address lets the engine log in again, which the host hears as a re-join.
TEST_F(RtcStackLoopback, AMediaServerThatGoesAwayIsLostAndOneOnTheSameAddressIsJoinedAgain) {
  StandIns s;
  ASSERT_TRUE(start(s.vocs->port()));
  ASSERT_EQ(0, join());
  ASSERT_TRUE(joined()) << ::testing::PrintToString(host.lines());

  standin::VosStandinConfig config;
  config.ticketKey = s.key;
  config.logPath = "/dev/null";
  config.port = s.vos->port();
  s.vos->stop();
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onConnectionInterrupted("); }, kDeadlineMs))
      << ::testing::PrintToString(host.lines());
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onConnectionLost("); }, kDeadlineMs))
      << ::testing::PrintToString(host.lines());

  s.vos.reset(new standin::VosStandin(config));
  ASSERT_EQ(0, s.vos->start());
  EXPECT_TRUE(eventually([&] { return hasLine(host, std::string("onRejoinChannelSuccess(") + kChannel); }, kDeadlineMs))
      << ::testing::PrintToString(host.lines());
  EXPECT_EQ(1u, linesOf(host, "onJoinChannelSuccess(").size());
  EXPECT_EQ(1u, s.vos->sessionCount());

  ASSERT_EQ(0, engine()->leaveChannel());
  EXPECT_TRUE(eventually([&] { return s.vos->count(protocol::PQuitVos::URI) >= 1; }, kDeadlineMs));
}

// A user leaves while the media server is away, so its quit reaches nobody. After the engine
// logs in again, the server's users list no longer names it: the host hears it offline (and the
// recorder closes its files) without waiting for a silence time-out, which is switched off here.
TEST_F(RtcStackLoopback, AUserThatLeftDuringAnOutageIsOfflineAfterTheReLogin) {
  StandIns s;
  ASSERT_TRUE(start(s.vocs->port()));
  ASSERT_EQ(0, engine()->setParameters("{\"rtc.peer.offline_period\":0}"));
  ASSERT_EQ(0, join());
  ASSERT_TRUE(joined()) << ::testing::PrintToString(host.lines());

  standin::VosStandinConfig config;
  config.ticketKey = s.key;
  config.logPath = "/dev/null";
  config.port = s.vos->port();
  uint32_t uid = 0;
  {
    RunningTalker talker(s, 60000);
    ASSERT_TRUE(eventually([&] { return talker.observer.uid != 0 || talker.done; }, kDeadlineMs));
    uid = talker.observer.uid;
    ASSERT_NE(0u, uid) << "talker ended with " << talker.result;
    ASSERT_TRUE(eventually([&] { return hasLine(host, "onUserJoined(" + std::to_string(uid) + ","); }, kDeadlineMs))
        << ::testing::PrintToString(host.lines());
    ASSERT_TRUE(eventually([&] { return audioOf(uid) > 0; }, kDeadlineMs));
    s.vos->stop();
    EXPECT_TRUE(eventually([&] { return hasLine(host, "onConnectionInterrupted("); }, kDeadlineMs))
        << ::testing::PrintToString(host.lines());
  }  // the talker leaves while no media server hears it
  EXPECT_FALSE(hasLine(host, "onUserOffline(" + std::to_string(uid) + ","));

  s.vos.reset(new standin::VosStandin(config));
  ASSERT_EQ(0, s.vos->start());
  EXPECT_TRUE(eventually([&] { return hasLine(host, std::string("onRejoinChannelSuccess(") + kChannel); }, kDeadlineMs))
      << ::testing::PrintToString(host.lines());
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onUserOffline(" + std::to_string(uid) + ",1)"); }, kDeadlineMs))
      << ::testing::PrintToString(host.lines());
  EXPECT_EQ(1u, linesOf(host, "onUserOffline(").size());

  ASSERT_EQ(0, engine()->leaveChannel());
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onLeaveChannel("); }, kDeadlineMs));
}

TEST_F(RtcStackLoopback, ABroadcastersEngineModeGoesFromSoloToWithPeersWhileTheTalkerIsIn) {
  checkEngineModes(CLIENT_ROLE_BROADCASTER, 2, 1);
}

// The recorder's case.
TEST_F(RtcStackLoopback, TheAudiencesEngineModeStays3WhenTheTalkerComesAndGoes) {
  checkEngineModes(CLIENT_ROLE_AUDIENCE, 3, 3);
}

// A live broadcaster's call steers its video bitrate by the media server's presenter reports (a
// report of heavy loss lowers it to 105 % of the reported rate), and its link reports the rate of
// its retransmissions to the bridge about once a second.
TEST_F(RtcStackLoopback, PresenterReportsSteerTheBroadcastersVideoBitrate) {
  StandIns s;
  ASSERT_TRUE(start(s.vocs->port(), CLIENT_ROLE_BROADCASTER));
  ASSERT_EQ(0, join());
  ASSERT_TRUE(joined());
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> g(fake().lock());
        return !fake().actualSendBitrates.empty();
      },
      kDeadlineMs));
  {
    std::lock_guard<std::mutex> g(fake().lock());
    EXPECT_EQ(fake().actualSendBitrates[0], std::make_pair(-1, 0));  // nothing retransmitted yet
  }

  protocol::PPresenterReport report;
  protocol::video_stat stat;
  stat.lost = 20;
  stat.rate_down = 100;
  report.stats.push_back(stat);
  commons::packer k;
  report.pack(k);
  s.vos->sendToSessions(std::string(k.buffer(), k.length()));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> g(fake().lock());
        return !fake().maxBitrates.empty() && fake().maxBitrates.back() == 105000;
      },
      kDeadlineMs));

  ASSERT_EQ(0, engine()->leaveChannel());
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onLeaveChannel("); }, kDeadlineMs));
}

// A live broadcaster's video goes out through the bridge, the call's send chain and its cache to
// the media server, which misses numbers 5 and 9 and asks for them: the answers come from the
// cache with the request's req_ts and the bytes first sent. (Their pacing is shown step by step in
// VosRexfer.VideoAnswersCarryTheRequestAndTheCachedFrameAndArePaced: here the server's receive
// times are squeezed together whenever its thread waits on a loaded machine.)
TEST_F(RtcStackLoopback, ABroadcastersMissedVideoIsAnsweredFromTheCache) {
  StandIns s;
  standin::VosStandinHooks hooks;
  hooks.askVideoSeqs = {5, 9};
  s.vos->setHooks(hooks);
  ASSERT_TRUE(start(s.vocs->port(), CLIENT_ROLE_BROADCASTER));
  engine()->setParameters("{\"rtc.video.mute_me\":false}");
  ASSERT_EQ(0, join());
  ASSERT_TRUE(joined());
  media::IVideoListener* listener = nullptr;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(fake().lock());
    listener = fake().listener;
    return listener != nullptr;
  }, kDeadlineMs));

  // What the video engine sends: twelve packets of one stream.
  auto sentVideo = [&] { return s.vos->count(protocol::PVideoData3::URI); };
  for (int i = 0; i < 12; ++i) {
    std::string payload(900 + i, static_cast<char>('A' + i));
    media::IVideoListener::PacketInfo info{};
    info.payload = reinterpret_cast<const uint8_t*>(payload.data());
    info.length = static_cast<uint16_t>(payload.size());
    info.frameNumber = static_cast<uint32_t>(i / 3);
    info.desc1 = 6;
    info.codec = 6;
    info.frameType = i == 0 ? 1 : 2;
    info.streamType = 0;
    ASSERT_EQ(0, listener->sendVideoPacket(info));
  }
  // The server asks again for every number still unanswered when it asks for the next, so 5 is
  // answered twice when its answer is still on its way as 9 arrives.
  std::map<uint16_t, protocol::PVideoData3> originals;
  std::vector<std::pair<uint64_t, protocol::PVideoRexferRes4>> answers;
  auto collect = [&] {
    originals.clear();
    answers.clear();
    for (const auto& r : s.vos->received()) {
      commons::unpacker u(r.bytes.data(), static_cast<uint16_t>(r.bytes.size()), 2);
      if (r.uri == protocol::PVideoData3::URI) {
        protocol::PVideoData3 v;
        v.unmarshall(u);
        if (!u.failed()) originals[v.seq] = v;
      } else if (r.uri == protocol::PVideoRexferRes4::URI) {
        protocol::PVideoRexferRes4 a;
        a.unmarshall(u);
        if (!u.failed()) answers.push_back({r.atMs, a});
      }
    }
  };
  auto answeredBoth = [&] {
    collect();
    bool five = false, nine = false;
    for (const auto& a : answers) {
      five = five || a.second.seq == 5;
      nine = nine || a.second.seq == 9;
    }
    return sentVideo() >= 12 && five && nine;
  };
  ASSERT_TRUE(eventually(answeredBoth, kDeadlineMs))
      << sentVideo() << " sent, " << s.vos->count(protocol::PVideoRexferRes4::URI) << " answers";
  ASSERT_LE(2u, answers.size());
  std::set<uint16_t> answered;
  for (const auto& a : answers) {
    answered.insert(a.second.seq);
    ASSERT_EQ(1u, originals.count(a.second.seq));
    const protocol::PVideoData3& first = originals[a.second.seq];
    EXPECT_EQ(first.payload, a.second.payload);
    EXPECT_EQ(first.frame_word, a.second.frame_word);
    EXPECT_EQ(first.kind, a.second.kind);
    EXPECT_NE(0u, a.second.req_ts);
  }
  uint16_t base = originals.begin()->first;
  EXPECT_EQ((std::set<uint16_t>{static_cast<uint16_t>(5), static_cast<uint16_t>(9)}), answered) << "first seq " << base;

  ASSERT_EQ(0, engine()->leaveChannel());
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onLeaveChannel("); }, kDeadlineMs));
}


// Channel mode 3 in a communication channel: the installed makers give the call its peer-to-peer
// path, which registers with the channel's ICE server from "rtc.ice_list2" once the lookup
// answered. The servers are raw sockets on 127.0.96.100, ports 3000 to 3003 (the channel id
// picks one).
TEST_F(RtcStackLoopback, ChannelModeThreeRegistersWithTheChannelsIceServer) {
  StandIns s;
  std::vector<int> iceSockets;
  for (uint16_t port = 3000; port <= 3003; ++port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    commons::ip::sockaddr_t a = commons::ip::to_address("127.0.96.100", port);
    ASSERT_EQ(0, ::bind(fd, &a.sa, a.length())) << port;
    iceSockets.push_back(fd);
  }
  ASSERT_TRUE(start(s.vocs->port()));
  std::string list = "{\"rtc.ice_list2\":{";
  for (int k = 1; k <= 100; ++k) list += (k > 1 ? "," : "") + std::string("\"ice") + std::to_string(k) + "\":\"127.0.96.100\"";
  list += "}}";
  ASSERT_EQ(0, engine()->setParameters(list.c_str()));
  ASSERT_EQ(0, engine()->setParameters("{\"rtc.channel_mode\":3}"));
  ASSERT_EQ(0, join());
  ASSERT_TRUE(joined()) << ::testing::PrintToString(host.lines());
  std::string frame;
  EXPECT_TRUE(eventually(
      [&] {
        char buf[2048];
        for (int fd : iceSockets) {
          ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
          if (n > 6 && buf[4] == static_cast<char>(protocol::p_join_ice3::URI)) frame.assign(buf, static_cast<size_t>(n));
        }
        return !frame.empty();
      },
      kDeadlineMs));
  if (!frame.empty()) {
    protocol::p_join_ice3 got;
    commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), 2);
    got.unmarshall(u);
    EXPECT_FALSE(u.failed());
    EXPECT_EQ(got.app_id, kAppId);
    EXPECT_EQ(got.resource, std::string(kAppId) + "-" + kChannel);
    EXPECT_NE(got.uid, 0u);
    EXPECT_EQ(got.peer_id.rfind("peer-", 0), 0u);
  }
  ASSERT_EQ(0, engine()->leaveChannel());
  EXPECT_TRUE(eventually([&] { return hasLine(host, "onLeaveChannel("); }, kDeadlineMs));
  for (int fd : iceSockets) ::close(fd);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
