/*
 * Drives a parameter registry with JSON text and checks what comes out: the returned code, the
 * per-key reports, the applied values and the captured log. A set is routed by key to a registered
 * parameter or handler, and a key without one is either reported as unknown or kept pending until
 * a handler registers for it. Reports pass through a real notification thread to a recording host,
 * so they arrive later than the call that caused them and are read by way of a marker. Sets from a
 * remote side run through a key filter first, and the last test checks the default filter on its
 * own.
 */
#include "main/rtc_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "main/call_parameter_collection.h"
#include "main/config_parameter_helper.h"
#include "main/rtc_engine_notification.h"
#include "recording_host.h"

namespace tavro {
namespace rtc {
namespace {

using testing::RecordingHost;

// A handler that writes down what reaches it and answers a fixed result.
class RecordingHandler : public IRtcParameter {
 public:
  explicit RecordingHandler(int result = 0) : result(result) {}
  // Returned for each set, while gets answer 0 regardless. It is open to change, so a test can
  // alter a handler's answer after registering it.
  int result;
  std::vector<std::string> sets;
  std::vector<std::string> gets;  // "key|args" ("null" for no args)

  // The value is written down as compact JSON before the result is returned, so a refused set
  // shows up in sets as well. Key x.late with {"v":1} becomes x.late={"v":1}.
  int onSetParameter(const std::string& key, cJSON* const& value) override {
    sets.push_back(key + "=" + JsonWrapper(value, false).toString(false));
    return result;
  }
  // Null args are written as the word null, which keeps "no arguments" distinct from an empty
  // string in the recorded text.
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    gets.push_back(key + "|" + (args ? args : "null"));
    out.setStringValue("answer");
    return 0;
  }
};

// The registry of an RTC context: reports go through a real engine notification to a host.
class RtcParametersTest : public ::testing::Test {
 protected:
  // The body of a destructor runs before the members are destroyed, so the notification stops
  // delivering while host and registry still exist.
  ~RtcParametersTest() override { notification.stopAsyncHandler(true); }

  // The api-call reports since the last look; a final marker shows that nothing is on its way.
  std::vector<std::string> reports() {
    // The value 0xFFFF arrives at the host as 65535. Reports are delivered in order, so once this
    // line is there, the reports queued before it are there too.
    notification.onActiveSpeaker(0xFFFF);
    EXPECT_TRUE(host.waitForLine("onActiveSpeaker(65535)"));
    std::vector<std::string> lines = host.lines();
    // Clearing makes each look start empty, so a test that calls this twice sees in the second
    // result just what happened in between.
    host.clear();
    // The marker is the last line received and is dropped, leaving the reports alone.
    lines.pop_back();
    return lines;
  }

  // Members are built in this order and destroyed in reverse, so the log capture covers the whole
  // life of the others.
  commons::testing::log_capture log;
  RecordingHost host;  // outlives the notification thread
  RtcEngineNotification notification{&host, false};
  // Takes the address of notification and must therefore stay declared after it.
  RtcParameters registry{nullptr, &notification};
};

// Shows that one member's failure does not stop the rest: the three keys get the codes 0, 11 and 2
// in the order of the text. The call as a whole returns -2, which agrees with the last member, so
// the 11 in the middle is visible in the reports alone.
TEST_F(RtcParametersTest, EachMemberIsReportedInOrder) {
  // Ties the call's fields to registry keys, so a set of rtc.vos_port ends up in
  // call.network.vosPort.
  CallParameterCollection call(registry);
  EXPECT_EQ(registry.onSetParameters("{\"rtc.vos_port\":5000,\"rtc.audio.enabled\":true,\"rtc.video.profile\":1}",
                                     true, false),
            -2);
  EXPECT_EQ(reports(), (std::vector<std::string>{"onApiCallExecuted(rtc.vos_port,0)",
                                                 "onApiCallExecuted(rtc.audio.enabled,11)",
                                                 "onApiCallExecuted(rtc.video.profile,2)"}));
  EXPECT_EQ(call.network.vosPort.value, 5000);
  EXPECT_TRUE(log.contains("[rp] {\"rtc.vos_port\":5000,"));

  // Suppressed: nothing reported, nothing logged, and the flag is back afterwards.
  log.clear();
  // The last argument suppresses reports for the duration of this call. The value is still
  // processed and the result code still returned.
  EXPECT_EQ(registry.onSetParameters("{\"rtc.vos_port\":5001}", true, true), 0);
  EXPECT_FALSE(notification.apiEventsSuppressed());
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(log.contains("[rp]"));
}

// An observer that reports something itself runs inside the set. Suppression therefore has to
// cover its report too, and without suppression its report comes ahead of the one for the key
// being set.
TEST_F(RtcParametersTest, ReportsMadeByObserversFollowTheCallersWish) {
  CallParameterCollection call(registry);
  // Owns the slot connection and, being declared after call, is destroyed before the parameter it
  // is connected to.
  ParameterHasSlots owner;
  call.audio.muteMe.connect(&owner, [&](const bool&) { notification.onApiCallExecuted("rtc.api.mute", 0); });
  // Neither the observer's report nor the set's own may come through here.
  registry.onSetParameters("{\"rtc.audio.mute_me\":true}", false, true);
  EXPECT_TRUE(reports().empty());
  registry.onSetParameters("{\"rtc.audio.mute_me\":false}", false, false);
  EXPECT_EQ(reports(), (std::vector<std::string>{"onApiCallExecuted(rtc.api.mute,0)",
                                                 "onApiCallExecuted(rtc.audio.mute_me,0)"}));
}

TEST_F(RtcParametersTest, UnknownKeysArePendingOrReported) {
  // A dotted key nobody handles is kept without a report and reaches a later handler.
  EXPECT_EQ(registry.onSetParameters("{\"x.late\":{\"v\":1}}", true, false), -20);
  EXPECT_TRUE(registry.pendingParameters().hasNode("x.late"));
  RecordingHandler refusing(-2);
  // Registering hands over the pending value at once. The handler's refusal does not make the
  // registration fail, it just leaves the value pending.
  ASSERT_TRUE(registry.registerHandler("x.late", &refusing));
  EXPECT_EQ(refusing.sets, std::vector<std::string>{"x.late={\"v\":1}"});
  EXPECT_TRUE(registry.pendingParameters().hasNode("x.late"));  // refused: it stays
  // The key has to be freed first, because a second registration for a taken key is turned down.
  registry.unregisterHandler("x.late");
  RecordingHandler accepting;
  ASSERT_TRUE(registry.registerHandler("x.late", &accepting));
  EXPECT_EQ(accepting.sets.size(), 1u);
  EXPECT_FALSE(registry.pendingParameters().hasNode("x.late"));

  // Without a dot nothing is kept; without cacheUnknown it is reported as 4.
  EXPECT_EQ(registry.onSetParameters("{\"nodot\":1}", true, false), -20);
  EXPECT_FALSE(registry.pendingParameters().hasNode("nodot"));
  EXPECT_EQ(registry.onSetParameters("{\"nodot\":1,\"x.other\":2}", false, false), -4);
  // This is the first look at the reports in this test, so it also proves that the sets answered
  // with -20 produced none.
  EXPECT_EQ(reports(), (std::vector<std::string>{"onApiCallExecuted(nodot,4)", "onApiCallExecuted(x.other,4)"}));
  EXPECT_FALSE(registry.pendingParameters().hasNode("x.other"));
}

// An empty object gives -1, whereas an array, broken text or a null pointer gives -2. None of them
// causes a report.
TEST_F(RtcParametersTest, RequestsThatAreNotObjects) {
  EXPECT_EQ(registry.onSetParameters("{}", true, false), -1);
  EXPECT_EQ(registry.onSetParameters("[]", true, false), -2);
  EXPECT_EQ(registry.onSetParameters("{\"a.b\":", true, false), -2);
  // The cast picks the text overload, since the same method also accepts a JsonWrapper.
  EXPECT_EQ(registry.onSetParameters(static_cast<const char*>(nullptr), true, false), -2);
  EXPECT_EQ(registry.setParameters(static_cast<const char*>(nullptr)), -2);
  JsonWrapper out("{\"kept\":1}");
  // A get request must be an array of keys. On failure the output keeps its earlier content, which
  // the "kept" member makes visible.
  EXPECT_EQ(registry.onGetParameters("{\"a\":1}", out), -2);
  EXPECT_EQ(registry.onGetParameters("[", out), -2);
  EXPECT_EQ(out.toString(false), "{\"kept\":1}");
  EXPECT_TRUE(reports().empty());
}

TEST_F(RtcParametersTest, GetRequestsWithArguments) {
  CallParameterCollection call(registry);
  JsonWrapper out;
  // Elements that are not usable keys, here a number and an empty string, are skipped and do not
  // turn the result into an error.
  EXPECT_EQ(registry.onGetParameters("[\"rtc.video.profile\",5,\"\"]", out), 0);
  EXPECT_EQ(out.toString(false), "{\"rtc.video.profile\":[30,false]}");

  RecordingHandler handler;
  registry.registerHandler("k", &handler);
  // Text after a colon is passed to the handler as its arguments: "k:abc" gives key k with abc,
  // while "k:" and "k" both give null. A key without a handler is left out of the answer and the
  // result stays 0.
  EXPECT_EQ(registry.onGetParameters("[\"k:\",\"k:abc\",\"k\",\"missing.key\"]", out), 0);
  EXPECT_EQ(handler.gets, (std::vector<std::string>{"k|null", "k|abc", "k|null"}));
  // The three answers for k fall into a single member named without the arguments, and the profile
  // answer from the previous request is gone.
  EXPECT_EQ(out.toString(false), "{\"k\":\"answer\"}");
  // The registry belongs to the fixture and outlives this local handler, so its pointer must be
  // removed before the handler goes out of scope.
  registry.unregisterHandler("k");
}

TEST_F(RtcParametersTest, HandlerTablesAndOrder) {
  RecordingHandler first, second;
  EXPECT_TRUE(registry.registerHandler("x.key", &first));
  // A taken key, an empty key and a null handler are each turned down, and the first handler stays
  // in place.
  EXPECT_FALSE(registry.registerHandler("x.key", &second));
  EXPECT_FALSE(registry.registerHandler("", &second));
  EXPECT_FALSE(registry.registerHandler("x.other", nullptr));
  EXPECT_EQ(registry.findHandler("x.key"), &first);
  EXPECT_EQ(registry.findHandler(nullptr), nullptr);

  // Exact, then default, then prefix: each passes the member on only with -4.
  RecordingHandler exact(-4), fallback(-4), prefix(0);
  registry.registerHandler("che.audio.x", &exact);
  registry.setDefaultHandler(&fallback);
  registry.registerHandler2("che.", &prefix);
  EXPECT_EQ(registry.findHandler2("che.video.y"), &prefix);
  // A key shorter than the registered prefix does not match: "ch" lacks the rest of "che.".
  EXPECT_EQ(registry.findHandler2("ch"), nullptr);
  // The member passes through all three: exact answers -4, fallback answers -4, prefix answers 0,
  // and that 0 becomes the result.
  EXPECT_EQ(registry.onSetParameters("{\"che.audio.x\":1}", false, true), 0);
  EXPECT_EQ(exact.sets.size(), 1u);
  EXPECT_EQ(fallback.sets.size(), 1u);
  EXPECT_EQ(prefix.sets.size(), 1u);
  // Any answer other than -4 ends the search, positive ones included. With 3 from the fallback,
  // prefix keeps its single set and the caller receives the 3 unchanged.
  fallback.result = 3;
  EXPECT_EQ(registry.onSetParameters("{\"che.audio.x\":2}", false, true), 3);
  EXPECT_EQ(prefix.sets.size(), 1u);
  // Gets look the other way round: exact, prefix, default.
  JsonWrapper out;
  // With no exact handler, che.video.z is taken by the prefix handler and does not reach the
  // default. The key rtc.unknown fits no prefix and falls to the default.
  registry.onGetParameters("[\"che.video.z\",\"rtc.unknown\"]", out);
  EXPECT_EQ(prefix.gets, std::vector<std::string>{"che.video.z|null"});
  EXPECT_EQ(fallback.gets, std::vector<std::string>{"rtc.unknown|null"});
  // Setting null removes the default handler, which is a local object like the others here.
  registry.setDefaultHandler(nullptr);
  EXPECT_TRUE(registry.unregisterHandler2("che."));
  EXPECT_FALSE(registry.unregisterHandler2("che."));
  registry.unregisterHandler("che.audio.x");
  registry.unregisterHandler("x.key");
}

TEST_F(RtcParametersTest, PrefixHandlerTakesEveryPendingValueOfItsPrefix) {
  registry.onSetParameters("{\"che.a\":1,\"rtc.b\":2,\"che.c\":3}", true, true);
  RecordingHandler bridge;
  ASSERT_TRUE(registry.registerHandler2("che.", &bridge));
  // Values are handed over in the order they were set, and accepted ones leave the pending set.
  // The rtc.b value lies outside the prefix and remains.
  EXPECT_EQ(bridge.sets, (std::vector<std::string>{"che.a=1", "che.c=3"}));
  EXPECT_EQ(registry.pendingParameters().toString(false), "{\"rtc.b\":2}");
  // A later query hands over what is pending then; the key is looked up without regard to case.
  registry.onSetParameters("{\"RTC.B\":5}", true, true);
  RecordingHandler late;
  registry.queryParameters("rtc.b", &late, true);
  EXPECT_EQ(late.sets, std::vector<std::string>{"RTC.B=5"});
  EXPECT_EQ(registry.pendingParameters().toString(false), "{}");
  registry.unregisterHandler2("che.");
}

// A parameter carries an original and a current value. The last argument of onSetParameters makes
// an accepted value the original too: 4 is stored as both, "loud" has the wrong type and changes
// neither, and 9 without the flag moves the current value alone. The end state is original 4,
// current 9.
TEST_F(RtcParametersTest, KeepAsOriginalOnlyForAcceptedValues) {
  config::IParameter* p = registry.createParameter("che.audio.level", config::AnyValue::TYPE_INT,
                                                   config::IConfigEngine::PARAMETER_ORIGINAL_VALUE);
  ASSERT_NE(p, nullptr);
  JsonWrapper profile("{\"che.audio.level\":4}");
  EXPECT_EQ(registry.onSetParameters(profile, false, true, true), 0);
  JsonWrapper wrong("{\"che.audio.level\":\"loud\"}");
  EXPECT_EQ(registry.onSetParameters(wrong, false, true, true), -2);
  EXPECT_EQ(registry.onSetParameters("{\"che.audio.level\":9}", false, true), 0);
  config::AnyValue original, current;
  ASSERT_TRUE(p->getOriginalValue(original));
  ASSERT_TRUE(p->getValue(current));
  EXPECT_EQ(original.value.intValue, 4);
  EXPECT_EQ(current.value.intValue, 9);
  // The caller holds the created parameter and gives it back with release.
  p->release();
}

// ---- Secrets and sets from outside -------------------------------------------------------------

TEST_F(RtcParametersTest, SecretsNeverReachTheLog) {
  CallParameterCollection call(registry);
  EXPECT_EQ(registry.onSetParameters("{\"rtc.encryption.master_key\":\"k3y-Secret-77\",\"rtc.vos_port\":4002}",
                                     true, false),
            0);
  // Masking concerns the log text alone; the parameter receives the real key.
  EXPECT_EQ(call.misc.encryptionMasterKey.value, "k3y-Secret-77");
  EXPECT_TRUE(log.contains("[rp] {\"rtc.encryption.master_key\":\"***\",\"rtc.vos_port\":4002}"));
  // Two harder cases: a secret key in mixed case, and a secret that sits as the second element of
  // an array rather than as the whole value.
  registry.onSetParameters("{\"Rtc.Renew_Channel_Key\":\"chan-Key-88\",\"rtc.client_role\":[1,\"perm-Key-99\"]}",
                           true, false);
  // Scans every captured line, not just those with the [rp] prefix, so a leak through some other
  // log statement would fail here as well.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("k3y-Secret-77"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("chan-Key-88"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("perm-Key-99"), std::string::npos) << line.text;
  }
  // The same text serves the log of get answers.
  JsonWrapper answer;
  registry.onGetParameters("[\"rtc.encryption.master_key\",\"rtc.encryption.mode\"]", answer);
  // The text is masked in a rendering of the answer. The answer object keeps the real value, as
  // the next check shows.
  EXPECT_EQ(parameterLogText(answer),
            "{\"rtc.encryption.master_key\":\"***\",\"rtc.encryption.mode\":\"aes-128-xts\"}");
  EXPECT_EQ(answer.getStringValue("rtc.encryption.master_key", ""), std::string("k3y-Secret-77"));
}

TEST_F(RtcParametersTest, RemoteSetsGoThroughAKeyFilter) {
  CallParameterCollection call(registry);
  const char* hostile = "{\"rtc.log_file\":\"/tmp/hostile-x\",\"rtc.vos_port\":5000,\"rtc.report_level\":7}";
  // The two refused keys are reported with 5, yet the call returns 0 because the last member,
  // rtc.report_level, was accepted. A refused key does not stop the members after it.
  EXPECT_EQ(registry.onSetRemoteParameters(hostile, defaultRemoteParameterFilter, false, false), 0);
  EXPECT_EQ(reports(), (std::vector<std::string>{"onApiCallExecuted(rtc.log_file,5)",
                                                 "onApiCallExecuted(rtc.vos_port,5)",
                                                 "onApiCallExecuted(rtc.report_level,0)"}));
  // Still the value from before the request, so the 5000 was not applied.
  EXPECT_EQ(call.network.vosPort.value, 4001);
  EXPECT_EQ(call.misc.reportLevel.value, 7);
  // Each refused key is logged by name, once however often it comes, and never with its value.
  EXPECT_EQ(registry.onSetRemoteParameters(hostile, defaultRemoteParameterFilter, false, true), 0);
  EXPECT_EQ(1u, log.count("[rp] refused remote parameter 'rtc.log_file'"));
  EXPECT_EQ(1u, log.count("[rp] refused remote parameter 'rtc.vos_port'"));
  EXPECT_FALSE(log.contains("hostile-x"));
  // The first request was not suppressed, and still its text is not logged in full, unlike a local
  // set.
  EXPECT_FALSE(log.contains("5000"));

  // A refused key is neither applied nor kept, whatever its case.
  EXPECT_EQ(registry.onSetRemoteParameters("{\"RTC.VOS_LIST\":[\"6.6.6.6\"]}", defaultRemoteParameterFilter, true,
                                           true),
            -5);
  EXPECT_TRUE(call.network.vosList.value.empty());
  EXPECT_FALSE(registry.pendingParameters().hasNode("rtc.vos_list"));
  // Only an allowlisted key nobody handles yet is kept for its handler: never an unknown one,
  // even under a filter that lets everything through.
  EXPECT_EQ(registry.onSetRemoteParameters("{\"che.audio.codec.bitrate\":64000}", defaultRemoteParameterFilter,
                                           true, true),
            -20);
  EXPECT_TRUE(registry.pendingParameters().hasNode("che.audio.codec.bitrate"));
  // Passing the caller's filter is enough to be offered to a handler but not to be kept. The
  // unhandled recording key is therefore reported as unknown with -4, not stored with -20.
  RemoteParameterFilter everything = [](const char*) { return true; };
  EXPECT_EQ(registry.onSetRemoteParameters("{\"che.audio.start_recording\":{\"filePath\":\"/tmp/w.wav\"}}",
                                           everything, true, true),
            -4);
  EXPECT_FALSE(registry.pendingParameters().hasNode("che.audio.start_recording"));

  // A stricter caller passes its own allow-list; an empty filter lets nothing through.
  RemoteParameterFilter allowList = [](const char* key) { return std::string(key) == "rtc.report_level"; };
  // The first member is applied and the second refused, and the -5 comes from the second. The
  // level check below shows that the accepted one took effect.
  EXPECT_EQ(registry.onSetRemoteParameters("{\"rtc.report_level\":5,\"rtc.dual_stream_mode\":true}", allowList,
                                           false, true),
            -5);
  EXPECT_EQ(call.misc.reportLevel.value, 5);
  EXPECT_FALSE(call.misc.dualStreamMode.value);
  EXPECT_EQ(registry.onSetRemoteParameters("{\"rtc.report_level\":6}", RemoteParameterFilter(), false, true), -5);
  // The shape of the request is still checked under a filter: an array gives -2, the same as for a
  // local set.
  EXPECT_EQ(registry.onSetRemoteParameters("[1]", allowList, false, true), -2);
}

// The allowlist of a policy document: the tuning keys the configuration service's documents
// set (quality, timers, codecs) pass; every key that names a file, server, port or ICE list,
// the channel mode or peer-to-peer, a mute, retransmission, the client role or type, or starts
// a recording, dump or device is refused, in any case.
TEST(DefaultRemoteParameterFilter, RefusedAndAllowedKeys) {
  // The last two entries repeat listed keys in other letter case, so the match has to ignore case.
  const char* allowed[] = {
      "rtc.audio.codec", "rtc.audio.dtx", "rtc.audio.frames_per_packet", "rtc.audio.interleaves_per_packet",
      "rtc.audio.high.quality.mode", "rtc.audio.network_optimized", "rtc.video.bitrate_limit",
      "rtc.video.profile", "rtc.video.codec", "rtc.video.prefer_frame_rate", "rtc.video.web_h264_interop_enable",
      "rtc.dual_stream_mode", "rtc.connection_lost_period", "rtc.peer.offline_period", "rtc.min_playout_delay",
      "rtc.audio_quality_indication", "rtc.transport_quality_indication", "rtc.report_level",
      "rtc.compatible_mode", "che.audio.enable.aec", "che.audio.enable.ns", "che.audio.agcOn",
      "che.audio.bssOn", "che.audio.agc_gain", "che.audio.aec_delay_offset", "che.audio.enable.howling_control",
      "che.audio.enable.livehc", "che.audio.hard.limiter.mixing", "che.audio.transient_status",
      "che.audio.intelligibility_status", "che.audio.bwe_status", "che.audio.codec.bitrate", "che.audio.codec.hq",
      "che.audio.codec.name", "che.audio.frame.number", "che.audio.interleave.number",
      "che.audio.fullband.codec", "che.audio.stereo.codec", "che.audio.quality.streaming", "che.audio.profile",
      "che.audio.scenario", "che.video.keyFrameInterval", "che.video.maxVideoFrameRate",
      "che.video.startVideoBitRate", "che.video.local.max_bitrate", "che.video.maxBitRateSupported",
      "che.video.h264Profile", "che.video.rcMethod", "che.video.fec.mode", "che.video.moreFecSchemeEnable",
      "che.video.enableLowBitRateStream", "che.video.lowBitRateStreamParameter",
      "che.video.live.default_min_delay", "che.video.standardVP8", "che.video.videoCodecIndex",
      "che.video.enableAutoVideoResize", "che.video.prefer_frame_rate", "che.video.web_h264_interop_enable",
      "RTC.Report_Level", "CHE.AUDIO.CODEC.BITRATE"};
  for (const char* key : allowed) EXPECT_TRUE(defaultRemoteParameterFilter(key)) << key;
  // The closing entries are near misses: rtc.report_level.x and rtc.report_levelx extend an
  // allowed key, so the filter has to compare whole keys and not prefixes. The key che.x shows
  // that a familiar prefix alone does not let a key pass.
  const char* refused[] = {
      // files, paths and credentials
      "rtc.log_file", "rtc.log_filter", "rtc.encryption.mode", "rtc.encryption.master_key", "rtc.renew_channel_key",
      // servers, ports, ICE lists, proxies
      "rtc.vos_port", "rtc.vocs_port", "rtc.vocs_list", "rtc.vos_list", "rtc.active_vos_list", "rtc.ice_list",
      "rtc.ice_list2", "rtc.netob", "rtc.proxy_server", "rtc.udp_port_range", "rtc.lastmile_test",
      // channel mode, profile, peer-to-peer, role and type
      "rtc.channel_mode", "rtc.channel_profile", "rtc.force_unified_communication_mode", "rtc.client_role",
      "rtc.client_type", "che.engine_mode", "che.audienceMode", "che.enable.unified.comm",
      // mutes, pauses, enables, stream choice, retransmission
      "rtc.audio.mute_peers", "rtc.audio.mute_peer", "rtc.video.mute_peers", "rtc.video.mute_peer",
      "rtc.audio.mute_me", "rtc.video.mute_me", "rtc.audio.enabled", "rtc.audio.paused", "rtc.video.enabled",
      "rtc.video.capture", "rtc.video.preview", "rtc.video.set_remote_video_stream",
      "rtc.video.set_remote_default_video_stream_type", "rtc.resend", "che.disable.audio", "che.pause.audio",
      "che.audio.mute_output", "che.audio.output.mute", "che.audio.output.volume", "che.audio.playout.uid.volume",
      "che.video.peer.receive", "che.video.peer.stop_all_renders", "che.video.setstream",
      // recordings, dumps, files, devices and the recorder's own media settings
      "che.audio.start_recording", "che.audio.stop_recording", "che.audio.start_debug_recording",
      "che.audio.start_nearend_recording", "che.audio.start_farend_recording", "che.audio.start_file_as_playout",
      "che.audio.dump", "che.audio.set_playback_device", "che.audio.set_recording_device",
      "che.audio.test.start_playback_device", "che.audio.external_device", "che.audio.set_render_raw_audio_format",
      "che.audio.audioSampleRate", "che.audio.specify.codec", "che.video.recording", "che.video.start_video_file",
      "che.video.server_mode", "che.video.local.send", "che.video.local.camera_index",
      // the engine's own operations and anything unknown
      "rtc.api.start_recording_service", "rtc.addref_media_engine", "rtc.delref_media_engine", "rtc.call_id",
      "rtc.apix", "rtc.log_file2", "che.x", "rtc.report_level.x", "", "rtc.report_levelx"};
  for (const char* key : refused) EXPECT_FALSE(defaultRemoteParameterFilter(key)) << key;
  // A null key is refused like an unknown one.
  EXPECT_FALSE(defaultRemoteParameterFilter(nullptr));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
