/*
 * Checks a CallParameterCollection from outside, through the RtcParameters registry it is built
 * on. Constructing the collection registers its keys, so the tests set and get values by JSON key
 * on the registry and compare them with the collection's typed members. A value set before the
 * collection exists waits in the registry and is taken over at construction. The registry has to
 * be made first and to outlive the collection, because the keys leave it when the collection goes.
 */
#include "main/call_parameter_collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace rtc {
namespace {

// The 53 keys, in registration order.
const char* const kKeys[] = {
    "rtc.audio.mute_me", "rtc.audio.mute_peers", "rtc.audio.mute_peer", "rtc.audio.enabled", "rtc.audio.paused",
    "rtc.audio.codec", "rtc.audio.dtx", "rtc.audio.frames_per_packet", "rtc.audio.interleaves_per_packet",
    "rtc.audio.high.quality.mode", "rtc.audio.network_optimized",
    "rtc.video.mute_me", "rtc.video.mute_peers", "rtc.video.mute_peer", "rtc.video.set_remote_video_stream",
    "rtc.video.set_remote_default_video_stream_type", "rtc.video.capture", "rtc.video.enabled", "rtc.video.preview",
    "rtc.video.local_mirrored", "rtc.video.bitrate_limit", "rtc.video.profile", "rtc.video.codec",
    "rtc.video.prefer_frame_rate", "rtc.video.web_h264_interop_enable",
    "rtc.connection_lost_period", "rtc.peer.offline_period", "rtc.channel_mode", "rtc.vocs_port", "rtc.vos_port",
    "rtc.lastmile_test", "rtc.vocs_list", "rtc.vos_list", "rtc.ice_list", "rtc.renew_channel_key", "rtc.netob",
    "rtc.ice_list2", "rtc.resend", "rtc.udp_port_range", "rtc.proxy_server", "rtc.active_vos_list",
    "rtc.audio_quality_indication", "rtc.transport_quality_indication", "rtc.compatible_mode", "rtc.client_type",
    "rtc.report_level", "rtc.channel_profile", "rtc.client_role", "rtc.dual_stream_mode",
    "rtc.encryption.master_key", "rtc.encryption.mode", "rtc.min_playout_delay",
    "rtc.force_unified_communication_mode",
};

TEST(CallParameterCollection, Defaults) {
  RtcParameters registry(nullptr);
  CallParameterCollection call(registry);
  JsonWrapper out;
  // The answer comes back in the order of the request, which the exact text comparison below
  // relies on. A key made of two values answers as an array, and a list without entries still
  // answers, as [].
  ASSERT_EQ(registry.onGetParameters(
                "[\"rtc.vos_port\",\"rtc.video.profile\",\"rtc.udp_port_range\",\"rtc.encryption.mode\",\"rtc.vos_list\"]",
                out),
            0);
  EXPECT_EQ(out.toString(false),
            "{\"rtc.vos_port\":4001,\"rtc.video.profile\":[30,false],\"rtc.udp_port_range\":[-1,-1],"
            "\"rtc.encryption.mode\":\"aes-128-xts\",\"rtc.vos_list\":[]}");

  // Every key is registered; all answer but the trigger and the five trees that hold nothing.
  std::string all = "[";
  for (const char* key : kKeys) {
    EXPECT_NE(registry.findHandler(key), nullptr) << key;
    // The text starts as "[", one character long, so the size test leaves the comma out before the
    // first key.
    all += std::string(all.size() > 1 ? "," : "") + "\"" + key + "\"";
  }
  all += "]";
  // Ties the table to the counts here: a new key has to be added to the table and changes both 53
  // and the 47 below.
  ASSERT_EQ(sizeof(kKeys) / sizeof(kKeys[0]), 53u);
  ASSERT_EQ(registry.onGetParameters(all.c_str(), out), 0);
  // The answer is an object, and its size counts its members: 53 keys less the six silent ones
  // below gives 47.
  EXPECT_EQ(out.getArraySize(), 47);
  for (const char* silent : {"rtc.renew_channel_key", "rtc.audio.mute_peer", "rtc.video.mute_peer",
                             "rtc.video.set_remote_video_stream", "rtc.netob", "rtc.ice_list2"}) {
    EXPECT_FALSE(out.hasNode(silent)) << silent;
  }
  EXPECT_EQ(out.getIntValue("rtc.audio.dtx", 0), 2);
  EXPECT_EQ(out.getIntValue("rtc.connection_lost_period", 0), 10000);
  EXPECT_EQ(out.getIntValue("rtc.report_level", 0), 20);
  EXPECT_TRUE(out.getBooleanValue("rtc.audio.enabled", false));
  EXPECT_EQ(JsonWrapper(out.findNode("rtc.proxy_server"), false).toString(false), "[0,\"\",0]");
  EXPECT_EQ(JsonWrapper(out.findNode("rtc.client_role"), false).toString(false), "[2,\"\"]");

  // The values that are no keys.
  EXPECT_EQ(call.audio.minPlayoutDelayMs, 100);
  EXPECT_EQ(call.audio.maxPlayoutDelayMs, -1);
  EXPECT_EQ(call.video.minPlayoutDelayMs, 500);
}

TEST(CallParameterCollection, PendingValueAndLifetime) {
  RtcParameters registry(nullptr);
  // With true as the second argument, keys that nobody has registered yet are kept for later and
  // the call answers -20. The same kind of set with false answers -4, as at the end of this test.
  EXPECT_EQ(registry.onSetParameters("{\"rtc.video.codec\":\"H264\",\"rtc.vocs_list\":[\"1.1.1.1\"]}", true, true),
            -20);
  {
    CallParameterCollection call(registry);
    EXPECT_EQ(call.video.codec.value, "H264");
    EXPECT_EQ(call.network.vocsList.value, std::vector<std::string>{"1.1.1.1"});
    // Construction took both waiting values out of the registry, so a later collection would not
    // find them again.
    EXPECT_EQ(registry.pendingParameters().toString(false), "{}");

    // The lookup client's view of its keys: typed members, read directly.
    EXPECT_EQ(registry.onSetParameters(
                  "{\"rtc.vocs_list\":[\"10.0.0.1\",\"10.0.0.2\"],\"rtc.vocs_port\":8000,\"rtc.udp_port_range\":[40000,41000]}",
                  false, true),
              0);
    EXPECT_EQ(call.network.vocsList.value, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(call.network.vocsPort.value, 8000);
    EXPECT_EQ(call.network.udpPortRange.value1, 40000);
    EXPECT_EQ(call.network.udpPortRange.value2, 41000);
    // Being registered does not make a key settable: this one is refused with -11, not with the -4
    // of an unknown key.
    EXPECT_EQ(registry.onSetParameters("{\"rtc.audio.enabled\":true}", false, true), -11);
  }
  // Gone with the collections: the keys are unknown again.
  EXPECT_EQ(registry.findHandler("rtc.vos_port"), nullptr);
  EXPECT_EQ(registry.onSetParameters("{\"rtc.vos_port\":1}", false, true), -4);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
