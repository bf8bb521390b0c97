// The recording service client inside a running engine against the recording service's stand-in,
// driven through the parameters as the host drives it.
#include "call_engine/recording_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/city_hash.h"
#include "common/log.h"
#include "http_common/http_standin.h"
#include "log_capture.h"
#include "recording/recording_standin.h"
#include "service_test_support.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::eventually;
using commons::testing::log_capture;
using commons::testing::temp_dir;
using standin::RecordingStandin;
using testing::ServiceEngine;
using testing::ServiceEngineOptions;

constexpr const char kStartLine0[] = "onApiCallExecuted(rtc.api.start_recording_service,0)";

class RecordingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = std::make_unique<RecordingStandin>(0, dir_.path() + "/standin.log");
    ASSERT_EQ(0, standin_->startWithKey());
  }
  std::unique_ptr<ServiceEngine> engine() {
    ServiceEngineOptions o;
    o.dataDir = dir_.path();
    o.recordingPort = standin_->port();
    auto e = std::make_unique<ServiceEngine>(o);
    EXPECT_TRUE(e->started);
    return e;
  }
  // The key is pasted in without escaping, so it must already be valid inside a JSON string.
  static std::string start(const std::string& key) { return "{\"rtc.api.start_recording_service\":\"" + key + "\"}"; }
  std::vector<std::string> uris() const {
    std::vector<std::string> out;
    for (const auto& r : standin_->requests()) out.push_back(r.uri);
    return out;
  }
  // Gives the first match, not the latest, and an empty string when no request matches. Tests
  // compare with "" to show that no start went out.
  std::string uriStarting(const std::string& prefix) const {
    for (const auto& r : standin_->requests()) {
      if (r.uri.compare(0, prefix.size(), prefix) == 0) return r.uri;
    }
    return std::string();
  }

  temp_dir dir_;
  std::unique_ptr<RecordingStandin> standin_;
};

// The live channel profile set before the join is what puts "?live=1" on the start URL; the tests
// that leave the profile alone see no such query.
TEST_F(RecordingServiceTest, StartAsksTheDirectoryThenTheServerAndReportsSuccess) {
  auto e = engine();
  ASSERT_EQ(0, e->set("{\"rtc.channel_profile\":1}"));
  ASSERT_EQ(0, e->join("room 1/x", 4242));
  // -20 means the request is under way, not that it failed. The outcome arrives later as a host
  // line, so the tests wait for that line before looking at the requests.
  EXPECT_EQ(-20, e->set(start("k1")));
  ASSERT_TRUE(e->host.waitForLine(kStartLine0));

  const std::vector<standin::SeenHttpRequest> seen = standin_->requests();
  ASSERT_EQ(2u, seen.size());
  const std::string id = ServiceEngine::kAppId;
  // The application id goes out as its seeded 64-bit hash in decimal, not as itself. The channel
  // name is percent-encoded: "room 1/x" becomes "room%201%2Fx", since a bare slash would split the
  // path of the later requests.
  EXPECT_EQ("/tavro/recording/getRecordingServerAndPublicKey?key=" +
                std::to_string(commons::CityHash64WithSeed(id.data(), id.size(), 17)) + "&channelname=room%201%2Fx",
            seen[0].uri);
  EXPECT_EQ("localhost", seen[0].host);
  EXPECT_EQ("/tavro/recording/start/room%201%2Fx/4242/k1?live=1", seen[1].uri);

  // The server is known now: a stop goes straight there, with its key percent-encoded.
  EXPECT_EQ(-20, e->set("{\"rtc.api.stop_recording_service\":\"a/b?c\"}"));
  ASSERT_TRUE(e->host.waitForLine("onApiCallExecuted(rtc.api.stop_recording_service,0)"));
  EXPECT_EQ("/tavro/recording/stop/room%201%2Fx/4242/a%2Fb%3Fc", uris().back());

  // The body of the status answer reaches the host as the number in the refresh line. An HTTP
  // error gives no such number and is reported as code 1 of the query itself.
  standin_->setStatusBody("3");
  EXPECT_EQ(-20, e->set("{\"rtc.api.query_recording_service_status\":true}"));
  ASSERT_TRUE(e->host.waitForLine("onRefreshRecordingServiceStatus(3)"));
  EXPECT_EQ("/tavro/recording/status/room%201%2Fx/4242", uris().back());
  standin_->setStatusCode(RecordingStandin::kStatus, 404);
  EXPECT_EQ(-20, e->set("{\"rtc.api.query_recording_service_status\":true}"));
  ASSERT_TRUE(e->host.waitForLine("onApiCallExecuted(rtc.api.query_recording_service_status,1)"));
}

TEST_F(RecordingServiceTest, EncryptionValuesAreSealedToTheServersKeyAndNeverLogged) {
  // Made before the engine, so lines logged during its start are captured too.
  log_capture logs;
  // The URLs are logged at debug level.
  commons::log_config::set_log_filters(0x0F | commons::log_debug);
  auto e = engine();
  ASSERT_EQ(0, e->set("{\"rtc.encryption.mode\":\"aes-128-xts\",\"rtc.encryption.master_key\":\"s3cret-Mk\"}"));
  ASSERT_EQ(0, e->join());
  const std::string key = "KEY-7f3a9e";
  EXPECT_EQ(-20, e->set(start(key)));
  ASSERT_TRUE(e->host.waitForLine(kStartLine0));
  const std::string uri = uriStarting("/tavro/recording/start/");
  // A plain join() uses channel "room" and user 7, which is where "room/7" comes from here and in
  // the tests below.
  ASSERT_EQ(0u, uri.find("/tavro/recording/start/room/7/" + key + "?type=")) << uri;
  std::string type, secret, plain;
  ASSERT_TRUE(standin::queryValue(uri, "type", type));
  ASSERT_TRUE(standin::queryValue(uri, "secret", secret));
  ASSERT_TRUE(standin_->decrypt(type, plain));
  EXPECT_EQ("aes-128-xts", plain);
  ASSERT_TRUE(standin_->decrypt(secret, plain));
  EXPECT_EQ("s3cret-Mk", plain);
  // Skips the seven characters of "secret=" and takes the first 24 of the sealed value, enough to
  // recognise it in a log line even if the rest were cut off.
  const std::string sealedPiece = uri.substr(uri.find("secret=") + 7, 24);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(std::string::npos, line.text.find(key)) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find("s3cret-Mk")) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find(sealedPiece)) << line.text;
  }
  // Shows that the URL line really was logged, with its values masked. Without this check the loop
  // above would also pass if nothing had been logged.
  EXPECT_TRUE(logs.contains("[rec-s] startRecordingUrl: http://127.0.0.1:" + std::to_string(standin_->port()) +
                            "/tavro/recording/start/room/7/***?type=***&secret=***"));
  // Puts the filter back so that the debug level does not carry over into later tests.
  commons::log_config::set_log_filters(0x0F);
}

// An encrypted channel whose secret cannot be sealed (the directory sends no key, or one that is
// no key) is not started without it: the start is refused with a reported failure and no start
// request goes out. A channel without encryption starts without a key.
TEST_F(RecordingServiceTest, EncryptedChannelWithoutAUsableKeyIsNotStarted) {
  for (RecordingStandin::KeyAnswer answer : {RecordingStandin::KeyAnswer::kMissing, RecordingStandin::KeyAnswer::kUnusable}) {
    standin_->setKeyAnswer(answer);
    auto e = engine();
    ASSERT_EQ(0, e->set("{\"rtc.encryption.mode\":\"aes-128-xts\",\"rtc.encryption.master_key\":\"s3cret-Mk\"}"));
    ASSERT_EQ(0, e->join());
    EXPECT_EQ(-20, e->set(start("k1")));
    ASSERT_TRUE(e->host.waitForLine("onApiCallExecuted(rtc.api.start_recording_service,1)"))
        << static_cast<int>(answer);
    EXPECT_EQ("", uriStarting("/tavro/recording/start/")) << static_cast<int>(answer);
  }
  // The directory still sends no key, so the only difference from the refused passes is that no
  // encryption is set. Nothing is sealed and the URL carries no query.
  standin_->setKeyAnswer(RecordingStandin::KeyAnswer::kMissing);
  auto plain = engine();
  ASSERT_EQ(0, plain->join());
  EXPECT_EQ(-20, plain->set(start("k2")));
  ASSERT_TRUE(plain->host.waitForLine(kStartLine0));
  EXPECT_EQ("/tavro/recording/start/room/7/k2", uriStarting("/tavro/recording/start/"));
}

// Two refusals are told apart: -3 when the engine is not joined, -2 when the argument itself is
// bad. Both are returned at once, without a host line to wait for.
TEST_F(RecordingServiceTest, RefusedArgumentsSendNothing) {
  auto e = engine();
  // Not joined: no local user id yet.
  EXPECT_EQ(-3, e->set(start("k1")));
  EXPECT_EQ(-3, e->set("{\"rtc.api.query_recording_service_status\":true}"));
  ASSERT_EQ(0, e->join());
  // The doubled backslashes leave the escape to the JSON parser, so the key holds a real control
  // character once parsed. A wrong type, an empty key and a query with false are refused in the
  // same way.
  struct Case {
    const char* json;
    int result;
  } cases[] = {
      {"{\"rtc.api.start_recording_service\":\"\"}", -2},
      {"{\"rtc.api.start_recording_service\":7}", -2},
      {"{\"rtc.api.start_recording_service\":\"k\\u0001x\"}", -2},
      {"{\"rtc.api.stop_recording_service\":\"k\\nx\"}", -2},
      {"{\"rtc.api.query_recording_service_status\":false}", -2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, e->set(c.json)) << c.json;
  // Counts from the start of the test, so it covers the calls before the join as well.
  EXPECT_EQ(0u, standin_->requestCount());
}

// A failed lookup leaves no server behind: each new start asks the directory again, which is why
// the count goes 1, 2, 3 with one request per attempt.
TEST_F(RecordingServiceTest, DirectoryFailuresReportTheirCodesAndSendNoStart) {
  auto e = engine();
  ASSERT_EQ(0, e->join());
  // A redirect is not followed: the sealed values would go wherever it points.
  standin_->setDirectoryRedirect(true);
  EXPECT_EQ(-20, e->set(start("k1")));
  ASSERT_TRUE(e->host.waitForLine("onApiCallExecuted(rtc.api.start_recording_service,1)"));
  EXPECT_EQ(1u, standin_->requestCount());
  standin_->setDirectoryRedirect(false);

  standin_->setStatusCode(RecordingStandin::kDirectory, 404);
  // The next attempt ends in the same text as the last one. Without clearing, the wait would be
  // met at once by the old line.
  e->host.clear();
  EXPECT_EQ(-20, e->set(start("k1")));
  ASSERT_TRUE(e->host.waitForLine("onApiCallExecuted(rtc.api.start_recording_service,1)"));
  EXPECT_EQ(2u, standin_->requestCount());
  standin_->setStatusCode(RecordingStandin::kDirectory, 0);

  // Silence: the directory's 10 s timer gives code 10.
  standin_->setDirectorySilent(true);
  e->host.clear();
  EXPECT_EQ(-20, e->set(start("k1")));
  // The limit is given explicitly because the wait has to outlast the 10 s timer.
  ASSERT_TRUE(e->host.waitForLine("onApiCallExecuted(rtc.api.start_recording_service,10)", 60000));
  EXPECT_EQ(3u, standin_->requestCount());
  for (const auto& uri : uris()) EXPECT_EQ(std::string::npos, uri.find("/start/")) << uri;
}

// The directory names the server by host name here, so the start has to wait until the name is
// resolved; the address kept afterwards is the numeric one.
TEST_F(RecordingServiceTest, HostNameServerIsResolvedBeforeThePendingStartGoes) {
  standin_->setLocalhostAddress(true);
  auto e = engine();
  ASSERT_EQ(0, e->join());
  EXPECT_EQ(-20, e->set(start("k1")));
  ASSERT_TRUE(e->host.waitForLine(kStartLine0));
  EXPECT_EQ("/tavro/recording/start/room/7/k1", uris().back());
  // The address is read through get(), on the engine's own context. A null service makes the
  // lambda return false, so the test fails instead of crashing.
  EXPECT_TRUE(e->get<bool>([](RtcContext& c) {
    auto* r = dynamic_cast<RecordingService*>(c.getTaskContext<CallContext>()->recordingService());
    return r && r->serverAddress().find("127.0.0.1:") == 0;
  }));
  // A failing start is code 1.
  standin_->setStatusCode(RecordingStandin::kStart, 500);
  // No clearing is needed first: the earlier start ended in 0, so a line ending in 1 can only come
  // from this one.
  EXPECT_EQ(-20, e->set(start("k2")));
  ASSERT_TRUE(e->host.waitForLine("onApiCallExecuted(rtc.api.start_recording_service,1)"));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
