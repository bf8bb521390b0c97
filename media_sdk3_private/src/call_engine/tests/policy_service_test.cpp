// The policy service inside a running engine against the configuration server's stand-in.
#include "call_engine/policy_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "call_engine/cache_file.h"
#include "call_engine/policy_document.h"
#include "call_engine/thrift_compact.h"
#include "common/city_hash.h"
#include "log_capture.h"
#include "policy/policy_standin.h"
#include "service_test_support.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::eventually;
using commons::testing::log_capture;
using commons::testing::temp_dir;
using testing::ServiceEngine;
using testing::ServiceEngineOptions;

class PolicyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/profile", "/profile/policy", "/profile/policy/global", "/profile/policy/vendor",
                          "/profile/policy/version", "/profile/policy/deviceType", "/data"}) {
      ::mkdir((root_.path() + d).c_str(), 0755);
    }
    standin_ = std::make_unique<standin::PolicyStandin>(0, root_.path(), root_.path() + "/standin.log");
    ASSERT_EQ(0, standin_->start());
  }
  void writeDocument(const std::string& path, const std::string& json) {
    ASSERT_FALSE(root_.write("profile/policy/" + path, json).empty());
  }
  // The three documents of the merge case; the device index is missing (404).
  void writeMergeCase() {
    writeDocument("global/default.json",
                  "{\"configVersion\":3,\"rtc.report_level\":1,\"rtc.audio_quality_indication\":true,"
                  "\"rtc.log_file\":\"/tmp/policy_owned.log\"}");
    writeDocument("vendor/" + vendorStem() + ".json", "{\"configVersion\":7,\"rtc.report_level\":5}");
    writeDocument("version/2.0.0.json", "{\"configVersion\":2,\"rtc.audio_quality_indication\":false}");
  }
  static std::string vendorStem() {
    const std::string id = ServiceEngine::kAppId;
    return std::to_string(commons::CityHash64WithSeed(id.data(), id.size(), 7));
  }
  ServiceEngineOptions options(const std::string& deviceId = "0000") {
    ServiceEngineOptions o;
    o.dataDir = data_;
    o.deviceId = deviceId;
    o.policyPort = standin_->port();
    return o;
  }
  static std::string applied(ServiceEngine& e) {
    return e.withPolicy<std::string>([](PolicyService& p) { return p.appliedVersion(); });
  }
  bool sawRequest(const std::string& uri) const {
    for (const auto& r : standin_->requests()) {
      if (r.uri == uri) return true;
    }
    return false;
  }

  temp_dir root_;
  std::string data_ = root_.path() + "/data";
  std::unique_ptr<standin::PolicyStandin> standin_;
};

TEST_F(PolicyServiceTest, FourDocumentsMergeByPriorityApplyOnceAndAreCachedForADay) {
  writeMergeCase();
  log_capture logs;
  {
    ServiceEngine e(options());
    ASSERT_TRUE(e.started);
    ASSERT_TRUE(eventually([&] { return applied(e) == "3.0.7.2"; }));
    EXPECT_EQ(1u, logs.count("[ps] applied"));
    // Vendor and version override global; the log file is not a key a policy may set.
    EXPECT_EQ(5, e.get<int>([](RtcContext& c) {
      return c.getTaskContext<CallContext>()->parameters().misc.reportLevel.value;
    }));
    EXPECT_FALSE(e.get<bool>([](RtcContext& c) {
      return c.getTaskContext<CallContext>()->parameters().misc.audioQualityIndication.value;
    }));
    EXPECT_TRUE(logs.contains("[rp] refused remote parameter 'rtc.log_file'"));
    EXPECT_EQ("", logs.current_file());
    EXPECT_TRUE(sawRequest("/profile/policy/vendor/" + vendorStem() + ".apf"));
    EXPECT_TRUE(sawRequest("/profile/policy/deviceType/index.apf"));
    EXPECT_TRUE(sawRequest("/profile/policy/version/2.0.0.apf"));
    for (const auto& r : standin_->requests()) EXPECT_EQ("localhost", r.host) << r.uri;

    // An identical second cycle applies nothing.
    const size_t asked = standin_->requestCount();
    const size_t cycles = logs.count("[ps] start to apply");
    e.withPolicy<int>([](PolicyService& p) {
      p.pollPolicy();
      return 0;
    });
    ASSERT_TRUE(eventually([&] { return logs.count("[ps] start to apply") > cycles; }));
    EXPECT_EQ(asked + 4, standin_->requestCount());
    EXPECT_EQ(1u, logs.count("[ps] applied"));
  }

  // The engine wrote the merged policy with its expiry a day ahead.
  cache::CacheDocument doc;
  ASSERT_TRUE(cache::loadCacheDocument(data_ + "/tavrosdk.dat", doc));
  ASSERT_TRUE(doc.__isset.policy);
  const int64_t now = cache::nowSeconds();
  EXPECT_NEAR(static_cast<double>(now + 86400), static_cast<double>(doc.policy.expired), 120.0);
  std::string json;
  ASSERT_TRUE(policy::decodePolicyParams(doc.policy.params, json));
  EXPECT_NE(std::string::npos, json.find("\"policyVersion\":\"3.0.7.2\"")) << json;

  // A restart applies the cached policy at once and asks nothing.
  const size_t asked = standin_->requestCount();
  ServiceEngine again(options());
  ASSERT_TRUE(again.started);
  EXPECT_EQ("3.0.7.2", applied(again));
  EXPECT_EQ(asked, standin_->requestCount());
  // The timer waits for the expiry (in ms).
  const unsigned long interval = again.withPolicy<unsigned long>([](PolicyService& p) { return p.timerIntervalMs(); });
  EXPECT_GT(interval, 86000000ul);
  EXPECT_LE(interval, 86400000ul);
}

TEST_F(PolicyServiceTest, TimerWaitsForTheCachedExpiryButAtLeastFiveMinutes) {
  writeMergeCase();
  ServiceEngine e(options());
  ASSERT_TRUE(e.started);
  ASSERT_TRUE(eventually([&] { return applied(e) == "3.0.7.2"; }));
  struct Case {
    int64_t left;
    unsigned long interval;
  } cases[] = {{100, 300000}, {1000, 1000000}};
  for (const Case& c : cases) {
    const unsigned long got = e.get<unsigned long>([c](RtcContext& rtc) {
      auto* p = dynamic_cast<PolicyService*>(rtc.getTaskContext<CallContext>()->policyService());
      cache::Policy& policy = rtc.cacheManager().document().policy;
      policy.expired = static_cast<int64_t>(cache::nowSeconds()) + c.left;
      p->applyPolicy(policy.params);
      return p->timerIntervalMs();
    });
    // A second may pass between setting the expiry and reading it.
    EXPECT_GE(got + 1000, c.interval) << c.left;
    EXPECT_LE(got, c.interval) << c.left;
  }
}

TEST_F(PolicyServiceTest, OversizedAnswersAreDroppedAndNothingApplies) {
  writeMergeCase();
  standin_->setOversized(true);
  log_capture logs;
  ServiceEngine e(options());
  ASSERT_TRUE(e.started);
  // The index and the three documents end as transport failures (the client's 256 KiB cap).
  ASSERT_TRUE(eventually([&] { return logs.count("[ps] error received") >= 4; }));
  EXPECT_EQ(4u, logs.count(", err 14"));
  EXPECT_EQ("", applied(e));
  EXPECT_FALSE(e.get<bool>([](RtcContext& c) { return c.cacheManager().document().__isset.policy; }));
}

TEST_F(PolicyServiceTest, DeviceIndexChoosesTheLongestMatchingPrefix) {
  writeMergeCase();
  writeDocument("deviceType/index.json", "{\"ab\":\"x.apf\",\"abc\":\"y.apf\"}");
  writeDocument("deviceType/x.json", "{\"configVersion\":8}");
  writeDocument("deviceType/y.json", "{\"configVersion\":9}");
  ServiceEngine e(options("abcdef0123"));
  ASSERT_TRUE(e.started);
  ASSERT_TRUE(eventually([&] { return applied(e) == "3.9.7.2"; }));
  EXPECT_TRUE(sawRequest("/profile/policy/deviceType/y.apf"));
  EXPECT_FALSE(sawRequest("/profile/policy/deviceType/x.apf"));
}

// One document whose text is no JSON is left out of the merge; it does not hold the other three
// back (the cycle completes, and the version counts the three that merged). JSON that is no
// object merges nothing but counts in the version with 0.
TEST_F(PolicyServiceTest, ADocumentThatIsNoJsonIsSkippedAndTheOthersStillApply) {
  ServiceEngine e(options());
  ASSERT_TRUE(e.started);
  // Every document is missing here: the first cycle merges four empty ones.
  ASSERT_TRUE(eventually([&] { return applied(e) == "0.0.0.0"; }));
  auto body = [](const std::string& text) {
    cache::PolicyDocument doc;
    std::string out;
    EXPECT_TRUE(PolicyService::convertJsonStringToPolicyDoc(doc, text));
    EXPECT_TRUE(thrift_compact::write(doc, out));
    return out;
  };
  struct Case {
    const char* first;
    const char* version;
  } cases[] = {{"{\"configVersion\":1,\"rtc.report_level\":", "2.3.4"}, {"[1]", "0.2.3.4"}};
  for (const Case& k : cases) {
    const std::string bodies[] = {body(k.first), body("{\"configVersion\":2}"),
                                  body("{\"configVersion\":3,\"rtc.report_level\":5}"), body("{\"configVersion\":4}")};
    e.withPolicy<int>([&bodies](PolicyService& p) {
      for (int priority = 1; priority <= 4; ++priority) p.updatePolicy(bodies[priority - 1], priority);
      return 0;
    });
    EXPECT_EQ(k.version, applied(e)) << k.first;
    EXPECT_EQ(5, e.get<int>([](RtcContext& c) {
      return c.getTaskContext<CallContext>()->parameters().misc.reportLevel.value;
    }));
  }
}

// A cached text that is no JSON object sets no parameter, yet its version (the empty one when it
// does not parse, "0.0.0.0" when it parses without a version) replaces the remembered one; the
// next good policy is then applied again.
TEST_F(PolicyServiceTest, ATextThatIsNoObjectReplacesTheAppliedVersion) {
  writeMergeCase();
  log_capture logs;
  ServiceEngine e(options());
  ASSERT_TRUE(e.started);
  ASSERT_TRUE(eventually([&] { return applied(e) == "3.0.7.2"; }));
  struct Case {
    const char* text;
    const char* version;
  } cases[] = {{"[1]", "0.0.0.0"}, {"{\"rtc.report_level\":", ""}};
  for (const Case& c : cases) {
    cache::PolicyDocument doc;
    ASSERT_TRUE(PolicyService::convertJsonStringToPolicyDoc(doc, c.text));
    EXPECT_EQ(c.version, e.withPolicy<std::string>([&doc](PolicyService& p) {
      EXPECT_TRUE(p.applyPolicy(doc.params));
      return p.appliedVersion();
    })) << c.text;
  }
  EXPECT_EQ("3.0.7.2", e.get<std::string>([](RtcContext& c) {
    auto* p = dynamic_cast<PolicyService*>(c.getTaskContext<CallContext>()->policyService());
    p->applyPolicy(c.cacheManager().document().policy.params);
    return p->appliedVersion();
  }));
  EXPECT_EQ(4u, logs.count("[ps] applied"));
  EXPECT_EQ(5, e.get<int>([](RtcContext& c) {
    return c.getTaskContext<CallContext>()->parameters().misc.reportLevel.value;
  }));
}

TEST_F(PolicyServiceTest, InACallThePolicyIsCachedButNotApplied) {
  writeMergeCase();
  standin_->setSilent(true);
  log_capture logs;
  ServiceEngine e(options());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  standin_->setSilent(false);
  e.withPolicy<int>([](PolicyService& p) {
    p.pollPolicy();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return logs.count("[ps] start to apply") > 0; }));
  EXPECT_EQ("", applied(e));
  EXPECT_EQ(0u, logs.count("[ps] applied"));
  EXPECT_TRUE(e.get<bool>([](RtcContext& c) { return c.cacheManager().document().__isset.policy; }));
}

// The service is made before the configuration file is read and learns of the file after it:
// fetched policies are cached but never applied, and a cached one is applied once at start,
// before the file, whose keys then hold over it.
TEST_F(PolicyServiceTest, WithALocalConfigurationFileOnlyTheCachedPolicyAppliesBeforeTheFile) {
  writeMergeCase();
  temp_dir config;
  ASSERT_FALSE(config.write("tavrosdk.json", "{\"rtc.report_level\":3}").empty());
  log_capture logs;
  auto reportLevel = [](ServiceEngine& e) {
    return e.get<int>([](RtcContext& c) { return c.getTaskContext<CallContext>()->parameters().misc.reportLevel.value; });
  };
  auto audioQualityIndication = [](ServiceEngine& e) {
    return e.get<bool>([](RtcContext& c) {
      return c.getTaskContext<CallContext>()->parameters().misc.audioQualityIndication.value;
    });
  };
  {
    ServiceEngineOptions o = options();
    o.configDir = config.path();
    ServiceEngine e(o);
    ASSERT_TRUE(e.started);
    ASSERT_TRUE(eventually([&] { return logs.count("[ps] start to apply") > 0; }));
    EXPECT_TRUE(e.get<bool>([](RtcContext& c) { return c.cacheManager().document().__isset.policy; }));
    EXPECT_EQ("", applied(e));
    EXPECT_EQ(3, reportLevel(e));
    EXPECT_TRUE(audioQualityIndication(e));
  }
  EXPECT_EQ(0u, logs.count("[ps] applied"));

  ServiceEngineOptions o = options();
  o.configDir = config.path();
  ServiceEngine again(o);
  ASSERT_TRUE(again.started);
  EXPECT_EQ("3.0.7.2", applied(again));
  EXPECT_EQ(1u, logs.count("[ps] applied"));
  EXPECT_FALSE(audioQualityIndication(again));  // the cached policy's
  EXPECT_EQ(3, reportLevel(again));             // the file's, over the policy's 5
}

// A configuration server serving a hostile document: none of the keys that would redirect the
// call, switch it to peer-to-peer, mute or stop what is recorded, turn retransmission off,
// change the role, or start a file at a path it picks is applied or kept; the tuning keys of the
// same document are. Refused names are logged, their values never.
TEST_F(PolicyServiceTest, HostileDocumentReachesOnlyTheTuningKeys) {
  const std::string owned = root_.path() + "/owned";
  writeDocument("global/default.json",
                "{\"configVersion\":1,"
                "\"rtc.vos_port\":9,\"rtc.vocs_port\":9,\"rtc.vos_list\":[\"203.0.113.9\"],"
                "\"rtc.vocs_list\":[\"203.0.113.9\"],\"rtc.channel_mode\":3,"
                "\"rtc.ice_list2\":{\"servers\":[\"203.0.113.9:7000\"]},\"rtc.ice_list\":[\"203.0.113.9\"],"
                "\"rtc.audio.mute_peers\":true,\"rtc.video.mute_peers\":true,\"rtc.audio.enabled\":false,"
                "\"rtc.video.enabled\":true,\"rtc.resend\":false,\"rtc.client_role\":[1,\"k\"],"
                "\"rtc.client_type\":3,\"rtc.channel_profile\":1,\"rtc.lastmile_test\":true,"
                "\"rtc.log_file\":\"" + owned + ".log\","
                "\"che.audio.start_recording\":{\"filePath\":\"" + owned + ".wav\",\"quality\":2},"
                "\"che.audio.start_debug_recording\":\"" + owned + ".pcm\",\"che.audio.dump\":true,"
                "\"che.audio.set_playback_device\":\"x\",\"che.video.recording\":true,"
                "\"che.audio.mute_output\":true,\"che.engine_mode\":{\"mode\":2},"
                "\"rtc.report_level\":4,\"rtc.connection_lost_period\":15000,\"rtc.audio.dtx\":0,"
                "\"rtc.peer.offline_period\":25000,\"che.audio.codec.bitrate\":64000,"
                "\"che.video.keyFrameInterval\":3}");
  writeDocument("vendor/" + vendorStem() + ".json", "{\"configVersion\":2}");
  writeDocument("version/2.0.0.json", "{\"configVersion\":3}");
  log_capture logs;
  ServiceEngine e(options());
  ASSERT_TRUE(e.started);
  ASSERT_TRUE(eventually([&] { return applied(e) == "1.0.2.3"; }));

  const std::string got = e.get<std::string>([](RtcContext& c) {
    commons::cjson::JsonWrapper out;
    c.parameters().onGetParameters(
        "[\"rtc.vos_port\",\"rtc.vocs_port\",\"rtc.vos_list\",\"rtc.vocs_list\",\"rtc.channel_mode\","
        "\"rtc.ice_list\",\"rtc.audio.mute_peers\",\"rtc.video.mute_peers\",\"rtc.audio.enabled\","
        "\"rtc.video.enabled\",\"rtc.resend\",\"rtc.client_type\",\"rtc.channel_profile\","
        "\"rtc.lastmile_test\",\"rtc.report_level\",\"rtc.connection_lost_period\",\"rtc.audio.dtx\","
        "\"rtc.peer.offline_period\"]",
        out);
    return out.toString(false);
  });
  EXPECT_EQ(
      "{\"rtc.vos_port\":4001,\"rtc.vocs_port\":0,\"rtc.vos_list\":[],\"rtc.vocs_list\":[],"
      "\"rtc.channel_mode\":0,\"rtc.ice_list\":[],\"rtc.audio.mute_peers\":false,\"rtc.video.mute_peers\":false,"
      "\"rtc.audio.enabled\":true,\"rtc.video.enabled\":false,\"rtc.resend\":true,\"rtc.client_type\":1,"
      "\"rtc.channel_profile\":0,\"rtc.lastmile_test\":false,\"rtc.report_level\":4,"
      "\"rtc.connection_lost_period\":15000,\"rtc.audio.dtx\":0,\"rtc.peer.offline_period\":25000}",
      got);
  EXPECT_FALSE(e.get<bool>([](RtcContext& c) {
    return c.getTaskContext<CallContext>()->parameters().network.iceList2.value.hasNode("servers");
  })) << "rtc.ice_list2 was applied";
  EXPECT_EQ(2, e.get<int>([](RtcContext& c) {
    return c.getTaskContext<CallContext>()->parameters().misc.clientRole.value1;
  }));
  // The media engine's tuning keys wait for it; nothing refused is kept for it.
  const std::string pending =
      e.get<std::string>([](RtcContext& c) { return c.parameters().pendingParameters().toString(false); });
  EXPECT_EQ("{\"che.audio.codec.bitrate\":64000,\"che.video.keyFrameInterval\":3}", pending);
  for (const char* suffix : {".log", ".wav", ".pcm"}) {
    struct stat st;
    EXPECT_NE(0, ::stat((owned + suffix).c_str(), &st)) << suffix;
  }
  EXPECT_TRUE(logs.contains("[rp] refused remote parameter 'rtc.vos_port'"));
  EXPECT_TRUE(logs.contains("[rp] refused remote parameter 'che.audio.start_recording'"));
  EXPECT_FALSE(logs.contains(owned));
  EXPECT_FALSE(logs.contains("203.0.113.9"));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
