// The call context inside a running engine: the parameters and the sync data set, the VOS
// controller's login and packet encryption, data streams, NAKs, retransmission requests and
// network observation.
#include "call_engine/call_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IPacketObserver.h"
#include "call_doubles.h"
#include "call_engine/broadcast_protocol.h"
#include "call_engine/call_manager.h"
#include "call_engine/call_peer_context.h"
#include "call_engine/cmd_sei_layout.h"
#include "call_engine/sei_encoder.h"
#include "call_engine/sync_data_set.h"
#include "call_engine/video_stream.h"
#include "call_engine/vos_controller.h"
#include "call_engine/vos_protocol.h"
#include "call_engine/vos_selector.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "log_capture.h"
#include "main/rtc_context.h"
#include "main/rtc_engine_impl.h"
#include "main/rtc_parameters.h"
#include "plugin_manager/plugin_manager.h"
#include "recording_host.h"
#include "eventually.h"
#include "temp_dir.h"
#include "call_context_test_fixture.h"

namespace tavro {
namespace rtc {
namespace {

// ---- Parameters and data set ---------------------------------------------------------------------

TEST_F(CallContextTest, TransportAndProfileFilters) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(-2, e.set("{\"rtc.channel_profile\":3}"));
  EXPECT_EQ(-2, e.set("{\"rtc.udp_port_range\":[5000,5000]}"));
  EXPECT_EQ(-2, e.set("{\"rtc.udp_port_range\":[0,100]}"));
  EXPECT_EQ(0, e.set("{\"rtc.udp_port_range\":[40000,41000]}"));
  EXPECT_EQ(-2, e.set("{\"rtc.udp_port_range\":[40000,41000]}"));
  EXPECT_EQ(0, e.set("{\"rtc.encryption.mode\":\"AES-256-XTS\"}"));
  EXPECT_EQ(-2, e.set("{\"rtc.encryption.mode\":\"rot13\"}"));
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"0.0.0.0\",8080]}"));
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"10.0.1\",8080]}"));
  // Address texts that do not parse, and the unspecified address, are kept as the value and make
  // no proxy.
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"300.1.1.1\",8080]}"));
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"::\",8080]}"));
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"fe80::zz\",8080]}"));
  e.run([](CallContext& c) {
    EXPECT_EQ("aes-256-xts", c.parameters().misc.encryptionMode.value);
    EXPECT_NE(nullptr, c.portAllocator());
    EXPECT_EQ(nullptr, c.proxyAddress());
    EXPECT_EQ("fe80::zz", c.parameters().network.proxyServer.value2);
  });
  EXPECT_EQ(0, e.set("{\"rtc.proxy_server\":[0,\"127.0.0.1\",8080]}"));
  EXPECT_EQ(-2, e.set("{\"rtc.proxy_server\":[0,\"127.0.0.2\",8080]}"));

  EXPECT_EQ(0, e.set("{\"rtc.encryption.master_key\":\"secret\"}"));
  ASSERT_EQ(0, e.join());
  EXPECT_EQ(-5, e.set("{\"rtc.channel_profile\":1}"));
  EXPECT_EQ(-5, e.set("{\"rtc.encryption.mode\":\"aes-128-xts\"}"));
  EXPECT_EQ(-2, e.set("{\"rtc.udp_port_range\":[42000,43000]}"));
  EXPECT_EQ(0, e.leave());
  // The master key does not outlive the call.
  e.run([](CallContext& c) { EXPECT_TRUE(c.parameters().misc.encryptionMasterKey.value.empty()); });
  EXPECT_EQ(0, e.set("{\"rtc.channel_profile\":1}"));
}

TEST_F(CallContextTest, LogFileIsOpenedForTheHostOnlyNeverForARemoteSet) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  std::string remotePath = data_.file("remote.log");
  int r = e.runInt([remotePath](CallContext& c) {
    std::string json = "{\"rtc.log_file\":\"" + remotePath + "\"}";
    return c.rtcContext().parameters().onSetRemoteParameters(json.c_str(), defaultRemoteParameterFilter, false, true);
  });
  EXPECT_NE(0, r);
  EXPECT_NE(remotePath, log_.current_file());
  // The service already runs (the engine started it with its own file): the host's file is where
  // it goes on writing.
  std::string hostPath = data_.file("host.log");
  EXPECT_EQ(0, e.set("{\"rtc.log_file\":\"" + hostPath + "\"}"));
  EXPECT_EQ(hostPath, log_.current_file());
  EXPECT_EQ(static_cast<int>(CallContext::kLogFileLimit), log_.current_file_max_size());
}

// The configuration file is applied whole or not at all. One that exists and is not applied is
// named in the log with the reason (a parse error with its line and column), so the operator
// knows the parameters in it took no effect; an absent one is normal and logs nothing.
TEST_F(CallContextTest, ConfigurationFileThatIsNotAppliedIsNamedWithTheReason) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  struct ConfigFileCase {
    const char* name;
    const char* content;  // null: no file
    bool applied;
    const char* why;      // after "<path>: ", null: nothing logged
  };
  const ConfigFileCase cases[] = {
      {"absent", nullptr, false, nullptr},
      {"parse error on the second line", "{\"rtc.connection_lost_period\": 1000,\n \"x\": }",
       false, "not a JSON text (error at line 2, column 7)"},
      {"an array", "[1]", false, "no JSON object"},
      {"empty", "", false, "empty"},
      {"an object", "{\"rtc.connection_lost_period\": 2345}", true, nullptr},
  };
  for (const ConfigFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    if (c.content != nullptr) ASSERT_FALSE(dir.write("tavrosdk.json", c.content).empty());
    log_.clear();
    const std::string path = dir.path();
    const int applied =
        e.runInt([path](CallContext& ctx) { return ctx.loadConfigFromFile(path) ? 1 : 0; });
    EXPECT_EQ(applied, c.applied ? 1 : 0);
    const std::string named = "configuration file " + dir.file("tavrosdk.json") + " ignored: ";
    if (c.why != nullptr) {
      EXPECT_EQ(log_.count(named + c.why), 1u);
    } else {
      EXPECT_EQ(log_.count("configuration file"), 0u);
    }
  }
  e.run([](CallContext& ctx) {
    EXPECT_EQ(ctx.parameters().network.connectionLostPeriod.value, 2345);
  });
}

TEST_F(CallContextTest, OwnKeysAnswerCallIdAndCountMediaEngineReferences) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  e.run([](CallContext& c) {
    RtcParameters& r = c.rtcContext().parameters();
    commons::cjson::JsonWrapper out;
    r.onGetParameters("[\"rtc.addref_media_engine\"]", out);
    EXPECT_NE(nullptr, c.mediaEngine());
    commons::cjson::JsonWrapper out2;
    r.onGetParameters("[\"rtc.delref_media_engine\"]", out2);
    EXPECT_EQ(nullptr, c.mediaEngine());
    commons::cjson::JsonWrapper out3;
    r.onGetParameters("[\"rtc.delref_media_engine\"]", out3);
    EXPECT_EQ(0, c.mediaEngineReferences());
  });
  EXPECT_TRUE(log_.contains("delRef of media engine, ref=-1"));
  ASSERT_EQ(0, e.join());
  e.run([](CallContext& c) {
    commons::cjson::JsonWrapper out;
    c.rtcContext().parameters().onGetParameters("[\"rtc.call_id\"]", out);
    EXPECT_EQ(c.callId(), out.getStringValue("rtc.call_id", ""));
  });
  EXPECT_EQ(0, e.set("{\"rtc.api.leave_channel\":true}"));
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return int(c.callState()); }));
}

TEST_F(CallContextTest, SyncDataSetTextsFlagsAndVersion) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  e.run([](CallContext& c) {
    SyncDataSet& ds = c.syncDataSet();
    int changes = 0;
    sigslot::has_slots<sigslot::thread::st> listener;
    c.signals().dataSetChangedSignal.connect(&listener, [&changes] { ++changes; });
    uint32_t flags = 0;
    EXPECT_EQ("{\"streamType\":1}", ds.generateDataset(&flags));
    EXPECT_EQ(1u, flags);
    uint32_t v = ds.version();
    // Peers' video muted while video is off: the bits do not change, neither does the version.
    c.rtcContext().parameters().onSetParameters("{\"rtc.video.mute_peers\":true}", false, true);
    EXPECT_EQ(v, ds.version());
    c.rtcContext().parameters().onSetParameters("{\"rtc.video.mute_peers\":false,\"rtc.video.enabled\":true}", false,
                                                true);
    EXPECT_EQ("{\"streamType\":5}", ds.generateDataset(&flags));
    EXPECT_EQ(v + 1, ds.version());
    EXPECT_EQ(1, changes);
    c.rtcContext().parameters().onSetParameters("{\"rtc.video.set_remote_default_video_stream_type\":1}", false,
                                                true);
    EXPECT_EQ("{\"streamType\":3}", ds.generateDataset(&flags));
    c.rtcContext().parameters().onSetParameters("{\"rtc.channel_profile\":1}", false, true);
    EXPECT_EQ("{\"streamType\":3,\"clientRole\":2}", ds.generateDataset(&flags));
    EXPECT_EQ(3u, flags);
    ds.clear();
    EXPECT_EQ(1u, ds.version());
  });
}

TEST_F(CallContextTest, SyncDataSetListsOnlyPeersThatDiffer) {
  CallEngine e(data_.path(), /*peers=*/false);
  ASSERT_TRUE(e.started);
  rtcObjectMakers().peerManager = [&e](CallContext&, IOfflinePeerStateManager*) {
    auto* p = new testing::PeerDouble(e.world);
    p->subscriptions = {{11, 1}, {12, 2}};
    return p;
  };
  ASSERT_EQ(0, e.join());
  e.run([](CallContext& c) {
    uint32_t flags = 0;
    EXPECT_EQ("{\"streamType\":1,\"peers\":[[12,2]]}", c.syncDataSet().generateDataset(&flags));
    EXPECT_EQ(5u, flags);
  });
  EXPECT_EQ(0, e.leave());
}


// ---- VOS controller and packet encryption in the engine -------------------------------------------

// A link that logs in as soon as it is asked to.
class LoggingInLink : public testing::QuietVosLink {
 public:
  LoggingInLink(CallContext& c, int id) : QuietVosLink(id), call_(c) {}
  const VosClient* eventSource() const override { return reinterpret_cast<const VosClient*>(&token_); }
  bool joined() const override { return joined_; }
  int join(const commons::ip::sockaddr_t& server, const std::string&, int) override {
    server_ = server;
    joined_ = true;
    signal::VosEventData e;
    e.client = const_cast<VosClient*>(eventSource());
    call_.signals().vosEventSignal.emit(e);
    return 0;
  }
  using QuietVosLink::join;

 private:
  CallContext& call_;
  char token_ = 0;
  bool joined_ = false;
};

TEST_F(CallContextTest, TheControllerLogsInThroughTheMakersAndTheJoinSucceeds) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  RtcObjectMakers& m = rtcObjectMakers();
  m.vosController = [](CallContext& c) { return new VosController(c); };
  m.vosSelector = [](CallContext&) { return new VosSelector(); };
  m.vosLink = [](CallContext& c, IVosLinkOwner&, int id) { return new LoggingInLink(c, id); };
  ASSERT_EQ(0, e.join("key", "room", 0));
  e.run([](CallContext& c) {
    signal::VocsEventData answer;
    answer.cid = 900;
    answer.uid = 7;
    answer.vos_list.push_back({0, "127.0.0.1", 4001, "ticket"});
    c.signals().vocsEventSignal.emit(answer);
  });
  EXPECT_TRUE(eventually([&e] {
    for (const auto& l : e.host.lines()) {
      if (l.rfind("onJoinChannelSuccess(room,7,", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(900, e.runInt([](CallContext& c) { return int(c.cid()); }));
  EXPECT_EQ(1, e.runInt([](CallContext& c) { return int(c.joined()); }));
  std::string active;
  e.run([&active](CallContext& c) { active = c.parameters().network.activeVosList.value; });
  EXPECT_EQ("[\"127.0.0.1:4001\"]", active);
  EXPECT_EQ(0, e.leave());
}

class PlainObserver : public IPacketObserver {
 public:
  bool onSendAudioPacket(Packet& p) override { return keep(p); }
  bool onSendVideoPacket(Packet& p) override { return keep(p); }
  bool onReceiveAudioPacket(Packet& p) override { return keep(p); }
  bool onReceiveVideoPacket(Packet& p) override { return keep(p); }
  std::vector<std::string> seen;  // touched by one test thread at a time

 private:
  bool keep(Packet& p) {
    seen.emplace_back(reinterpret_cast<const char*>(p.buffer), p.size);
    return true;
  }
};

TEST_F(CallContextTest, WithAnObserverAndAMasterKeyTheObserverSeesPlaintextAndTheWireCiphertext) {
  PlainObserver observer;
  for (bool withObserver : {true, false}) {
    SCOPED_TRACE(withObserver ? "observer and key" : "key only");
    observer.seen.clear();
    CallEngine e(data_.path());
    ASSERT_TRUE(e.started);
    EXPECT_EQ(0, e.set("{\"rtc.encryption.master_key\":\"secret\"}"));
    if (withObserver) e.run([&observer](CallContext& c) { c.rtcContext().setPacketObserver(&observer); });
    ASSERT_EQ(0, e.join());
    EXPECT_EQ(1, e.runInt([](CallContext& c) { return int(c.isEncryptionEnabled()); }));
    audio_packet_t p;
    p.media = 1;
    p.seq = 1;
    p.setPayload("plain words");
    // The filter runs on a media thread, here the test's own.
    std::shared_ptr<IPacketObserverFilter> filter;
    e.run([&filter](CallContext& c) { filter = c.callManager()->getPacketObserverFilter(); });
    ASSERT_NE(nullptr, filter);
    auto& audio = *static_cast<AudioPacketFilter*>(filter.get());
    ASSERT_EQ(0, audio.onFilterAudioPacket(p));
    EXPECT_EQ(26u, p.payload.size());
    EXPECT_EQ(std::string::npos, p.payload.find("plain"));
    EXPECT_EQ(withObserver ? std::vector<std::string>{"plain words"} : std::vector<std::string>{}, observer.seen);
    // A packet that cannot be decrypted is dropped and reported to the host.
    audio_packet_t bad;
    bad.uid = 42;
    bad.media = 1;
    bad.recvTs = 100000;
    bad.setPayload(std::string(10, 'x'));
    EXPECT_EQ(1, audio.onFilterAudioPacket(bad));
    EXPECT_TRUE(e.host.waitForLine("onError(120,null)"));
    // A media thread lets go of the filter before its engine goes; so does this one.
    filter.reset();
    EXPECT_EQ(0, e.leave());
    e.release();
  }
}

void* noCryptoSymbols(const char*) { return nullptr; }

// A call asked to encrypt whose cipher cannot be set up (here: the process offers no crypto
// library) lets no packet through, sent or received, rather than send or record it in clear.
TEST_F(CallContextTest, AMasterKeyWithoutACipherLetsNoPacketThroughInClear) {
  PluginManager::setExternalSymbolLoader(&noCryptoSymbols);
  struct RestoreLoader {
    ~RestoreLoader() { PluginManager::setExternalSymbolLoader(&get_symbol_address); }
  } restore;
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(0, e.set("{\"rtc.encryption.master_key\":\"secret\"}"));
  ASSERT_EQ(0, e.join());
  std::shared_ptr<IPacketObserverFilter> filter;
  e.run([&filter](CallContext& c) { filter = c.callManager()->getPacketObserverFilter(); });
  ASSERT_NE(nullptr, filter);
  for (uint32_t uid : {0u, 42u}) {
    SCOPED_TRACE(uid ? "received" : "sent");
    audio_packet_t a;
    a.uid = uid;
    a.media = 1;
    a.setPayload("plain words");
    EXPECT_NE(0, static_cast<AudioPacketFilter&>(*filter).onFilterAudioPacket(a));
    video_packet_t v;
    v.uid = uid;
    v.payload = "plain picture";
    EXPECT_NE(0, static_cast<VideoPacketFilter&>(*filter).onFilterVideoPacket(v));
  }
  EXPECT_TRUE(log_.contains("[cm] packet encryption could not be set up: media packets are dropped"));
  filter.reset();
  EXPECT_EQ(0, e.leave());
}

// The lookup writes the server time and its local arrival time on "RtcEngineThread" while media
// threads encrypt with them: each packet's header time comes from one pair, never from halves of
// two. Both pairs below put the server 1000 s ahead of the local clock.
TEST_F(CallContextTest, ServerTimeSetWhileAMediaThreadEncryptsIsReadAsOnePair) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  EXPECT_EQ(0, e.set("{\"rtc.encryption.master_key\":\"secret\"}"));
  ASSERT_EQ(0, e.join());
  std::shared_ptr<IPacketObserverFilter> filter;
  e.run([&filter](CallContext& c) {
    c.setServerTime(1000000, 0);
    filter = c.callManager()->getPacketObserverFilter();
  });
  ASSERT_NE(nullptr, filter);
  const uint64_t sentTs = 7000000;
  const uint32_t expected = static_cast<uint32_t>((sentTs + 1000000) / 1000);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread media([&] {
    while (!done) {
      audio_packet_t p;
      p.media = 1;
      p.seq = 1;
      p.sentTs = sentTs;
      p.setPayload("words");
      if (static_cast<AudioPacketFilter&>(*filter).onFilterAudioPacket(p) != 0 || p.payload.size() < 4) {
        ++torn;
        continue;
      }
      const auto* b = reinterpret_cast<const uint8_t*>(p.payload.data());
      const uint32_t headerTime = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      if (headerTime != expected) ++torn;
    }
  });
  for (int i = 0; i < 300; ++i) {
    e.run([i](CallContext& c) {
      if (i % 2 != 0) {
        c.setServerTime(1000000, 0);
      } else {
        c.setServerTime(0xF000000000ull + 1000000, 0xF000000000ull);
      }
    });
  }
  done = true;
  media.join();
  EXPECT_EQ(0, torn.load());
  filter.reset();
  EXPECT_EQ(0, e.leave());
}

// ---- Data streams, NAKs, retransmission requests, network observation ----------------------------

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

void clearRequests(CallWorld& w) {
  std::lock_guard<std::mutex> g(w.m);
  w.requests.clear();
}

TEST_F(CallContextTest, DataStreamTimerSyncsReliableStreamsAndStreamsEndWithTheCall) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  uint16_t reliable = 0;
  uint16_t plain = 0;
  e.run([&](CallContext& c) {
    DataStreamManager& ds = c.rtcContext().dataStreams();
    reliable = ds.allocate(true, true);
    plain = ds.allocate(false, false);
    uint32_t seq = 0;
    auto now = [] { return static_cast<int64_t>(commons::steady_now_ms()); };
    for (int i = 0; i < 3; ++i) ds.accept(reliable, 10, now, seq);
    ds.accept(plain, 10, now, seq);
    c.callManager()->onLinkStatusChanged(0, 0);
    c.callManager()->sendStreamMessage(plain, seq, "hello");  // the first message starts the timer
  });
  ASSERT_EQ(0xC001, reliable);
  ASSERT_EQ(2, plain);
  // Every second the reliable stream, and only it, sends a sync: counter 1, 2 ... with its last
  // message's sequence number.
  ASSERT_TRUE(eventually([&] { return countPrefix(e.world.requestList(), "vos sync") >= 2; }));
  auto requests = e.world.requestList();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ("vos message 2 1 5", requests[0]);
  EXPECT_EQ("vos sync 49153 1 3", requests[1]);
  EXPECT_EQ("vos sync 49153 2 3", requests[2]);
  EXPECT_EQ(0u, countPrefix(requests, "vos sync 2 "));

  // The link goes down: the timer stops with it.
  EXPECT_EQ(1, e.runInt([](CallContext& c) { return c.callManager()->dataStreamTimerRunning() ? 1 : 0; }));
  EXPECT_EQ(0, e.runInt([](CallContext& c) {
    c.callManager()->onLinkStatusChanged(0, 106);
    return c.callManager()->dataStreamTimerRunning() ? 1 : 0;
  }));

  // The end of every stream: an empty message numbered one past the last; the counts stay, so a
  // second end sends the same numbers.
  for (int round = 0; round < 2; ++round) {
    clearRequests(e.world);
    e.run([](CallContext& c) { c.callManager()->sendDataStreamsEnd(); });
    std::multiset<std::string> ends;
    for (const auto& r : e.world.requestList()) {
      if (r.compare(0, 11, "vos message") == 0) ends.insert(r);
    }
    EXPECT_EQ((std::multiset<std::string>{"vos message 2 2 0", "vos message 49153 4 0"}), ends);
  }

  // The streams go with the call: the next call's first stream is number 1 again.
  EXPECT_EQ(0, e.leave());
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return static_cast<int>(c.rtcContext().dataStreams().size()); }));
  ASSERT_EQ(0, e.join());
  EXPECT_EQ(1, e.runInt([](CallContext& c) { return c.rtcContext().dataStreams().allocate(false, false); }));
  EXPECT_EQ(0, e.leave());
}

// A peer-to-peer path that takes NAKs when told to and declines everything else.
class P2PDouble : public IP2PController {
 public:
  explicit P2PDouble(CallWorld& w, const bool& takesNaks) : w_(w), takesNaks_(takesNaks) {}
  int sendAudioPacket(audio_packet_t&) override { return -1; }
  int sendVideoPacket(video_packet_t&) override { return -1; }
  int sendBroadcastPacket(broadcast_packet_t&) override { return -1; }
  int sendStreamMessage(data_stream_packet_t&) override { return -1; }
  int sendStreamMessageSync(data_stream_sync_packet_t&) override { return -1; }
  int sendStreamMessageNak(protocol::PStreamMessageNak&) override {
    w_.addRequest("p2p nak");
    std::lock_guard<std::mutex> g(w_.m);
    return takesNaks_ ? 0 : -1;
  }
  bool isChannelGood() const override { return false; }
  uint16_t getPeerDelay() const override { return 0; }
  uint32_t sentDataSize() const override { return 0; }
  uint16_t rtt() const override { return 0; }

 private:
  CallWorld& w_;
  const bool& takesNaks_;
};

TEST_F(CallContextTest, NaksTryThePeerPathFirstAndRetransmissionRequestsReachTheLinks) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  bool takesNaks = true;  // guarded by e.world.m
  rtcObjectMakers().p2pController = [&](CallContext&) { return new P2PDouble(e.world, takesNaks); };
  // The peer path exists only with channel mode 3.
  struct Case {
    int channelMode;
    bool takes;
    std::vector<std::string> requests;
  } cases[] = {
      {3, true, {"p2p nak"}},
      {3, false, {"p2p nak", "vos nak"}},
      {0, true, {"vos nak"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.channelMode << " takes " << k.takes);
    ASSERT_EQ(0, e.set("{\"rtc.channel_mode\":" + std::to_string(k.channelMode) + "}"));
    {
      std::lock_guard<std::mutex> g(e.world.m);
      takesNaks = k.takes;
    }
    ASSERT_EQ(0, e.join());
    clearRequests(e.world);
    // As the peer table sends them.
    e.run([](CallContext& c) {
      CallPeerContext peers(c);
      protocol::PStreamMessageNak nak;
      nak.seqs = {4, 5};
      EXPECT_EQ(0, peers.sendStreamMessageNak(nak));
    });
    EXPECT_EQ(k.requests, e.world.requestList());
    EXPECT_EQ(0, e.leave());
  }

  ASSERT_EQ(0, e.join());
  clearRequests(e.world);
  e.run([](CallContext& c) {
    CallPeerContext peers(c);
    const uint16_t video[] = {17, 18};
    const uint16_t audio[] = {33};
    peers.sendVideoRexferRequest4(9, 1000, 2, video, 1);
    peers.sendAudioRexferReq3(9, 1000, 1, audio);
  });
  EXPECT_EQ((std::vector<std::string>{"vos video rexfer 9 2 17 1", "vos audio rexfer 9 1 33"}),
            e.world.requestList());
  EXPECT_EQ(0, e.leave());
  e.release();
}

// A communication call plays audio out after 100 ms and keeps 500 ms for video; a user's video
// stream ramps its delay to the audio one.
TEST_F(CallContextTest, AVideoStreamRampsToTheAudioMinimumPlayoutDelay) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  e.run([](CallContext& c) {
    ASSERT_EQ(100, c.parameters().audio.minPlayoutDelayMs);
    ASSERT_EQ(500, c.parameters().video.minPlayoutDelayMs);
    CallPeerContext peers(c);
    VideoStream stream(peers, 0, 9, 256);
    EXPECT_EQ(100, stream.targetDelayMs());
  });
  EXPECT_EQ(0, e.leave());
  e.release();
}

// Records what the network observer sees; its send filters can be told to stop packets.
class NetObserverDouble : public netob::INetObserver {
 public:
  explicit NetObserverDouble(CallWorld& w) : w_(w) {}
  int onFilterAudioPacket(audio_packet_t& p) override {
    w_.add("netob audio " + std::to_string(p.uid));
    return 0;
  }
  int onFilterVideoPacket(video_packet_t& p) override {
    w_.add("netob video " + std::to_string(p.uid));
    return 0;
  }
  void onNetObMessage(unsigned uid, const std::string& text) override {
    w_.add("netob text " + std::to_string(uid) + " " + text);
  }
  void onPeerNetworkType(unsigned uid, int type) override {
    w_.add("netob type " + std::to_string(uid) + " " + std::to_string(type));
  }
  void onPeriodic() override { w_.add("netob periodic"); }

 private:
  CallWorld& w_;
};

TEST_F(BroadcastReceiveTest, NetworkObserverStandsAtTheEdgesOfTheChainsAndHearsPeers) {
  CallEngine& e = *engine_;
  e.run([&e](CallContext& c) { c.callManager()->setNetworkObserver(std::make_unique<NetObserverDouble>(e.world)); });
  bc::PNetOb netob;
  netob.text = "probe";
  EXPECT_EQ((std::vector<std::string>{"peer broadcast 9", "netob text 9 probe", "heartbeat 9"}),
            receive(frame(netob)));
  bc::PPeerState state;
  state.flags = 0x11;
  state.networkType = 2;
  EXPECT_EQ((std::vector<std::string>{"peer broadcast 9", "state 9 17", "network 9 2", "netob type 9 2", "heartbeat 9"}),
            receive(frame(state)));

  auto media = [&e](bool send, bool video) {
    e.world.clearCalls();
    e.run([send, video](CallContext& c) {
      CallManager& m = *c.callManager();
      if (video) {
        video_packet_t p;
        p.uid = 9;
        p.setPayload("v");
        send ? m.onSendVideoPacket(p) : static_cast<void>(m.onRecvVideoPacket(p));
      } else {
        audio_packet_t p;
        p.uid = 9;
        p.media = 1;
        p.setPayload("a");
        send ? m.onSendAudioPacket(p) : static_cast<void>(m.onRecvAudioPacket(p));
      }
    });
    return e.world.callList();
  };
  // Last on receive, after the peer table and the media engine; on send it sees the outgoing packet.
  EXPECT_EQ((std::vector<std::string>{"peer audio 9", "media audio 9 media=1 codec=0 bytes=a", "netob audio 9"}),
            media(false, false));
  EXPECT_EQ((std::vector<std::string>{"peer video 9", "netob video 9"}), media(false, true));
  EXPECT_EQ(std::vector<std::string>{"netob audio 0"}, media(true, false));
  EXPECT_EQ(std::vector<std::string>{"netob video 0"}, media(true, true));

  // An emptied slot leaves the chains and hears nothing more.
  e.run([](CallContext& c) { c.callManager()->setNetworkObserver(nullptr); });
  EXPECT_EQ((std::vector<std::string>{"peer broadcast 9", "heartbeat 9"}), receive(frame(netob)));
  EXPECT_EQ((std::vector<std::string>{"peer video 9"}), media(false, true));
}

TEST_F(CallContextTest, NetObMessagesAreBroadcastButNotByAnAudienceMember) {
  CallEngine e(data_.path());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return c.callManager()->sendNetObMessage("rtt=20"); }));
  bc::PNetOb expected;
  expected.text = "rtt=20";
  auto sent = e.world.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(hexOfBytes(frame(expected)), hexOfBytes(sent.back().frame));
  EXPECT_FALSE(sent.back().quit);
  EXPECT_EQ(0, e.leave());

  // Live broadcasting: the audience (the initial role) is refused, a broadcaster is not.
  ASSERT_EQ(0, e.set("{\"rtc.channel_profile\":1}"));
  ASSERT_EQ(0, e.join());
  size_t before = e.world.sent().size();
  EXPECT_EQ(-5, e.runInt([](CallContext& c) { return c.callManager()->sendNetObMessage("x"); }));
  EXPECT_EQ(before, e.world.sent().size());
  ASSERT_EQ(0, e.set("{\"rtc.client_role\":[1,\"\"]}"));
  EXPECT_EQ(0, e.runInt([](CallContext& c) { return c.callManager()->sendNetObMessage("x"); }));
  EXPECT_EQ(0, e.leave());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
