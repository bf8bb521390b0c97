/*
 * Binds each call parameter to its "rtc.*" key and its default value. The four collection
 * constructors pass the shared registry to every helper, which registers its key there, so
 * building the block is enough to make the keys known. C++ initialises members in the order the
 * header declares them, whatever the order of these lists, so registration order is changed in the
 * header.
 */
#include "main/call_parameter_collection.h"

namespace tavro {
namespace rtc {

namespace {
// Passed as the last argument by the two audio helpers that react only to a changed value.
constexpr bool kOnlyOnChange = true;
}  // namespace

CallParameterCollection::Audio::Audio(RtcParameters& r)
    : muteMe(r, "rtc.audio.mute_me", false),
      mutePeers(r, "rtc.audio.mute_peers", false),
      mutePeer(r, "rtc.audio.mute_peer", JsonWrapper()),
      enabled(r, "rtc.audio.enabled", true, kOnlyOnChange),
      paused(r, "rtc.audio.paused", false, kOnlyOnChange),
      codec(r, "rtc.audio.codec", std::string()),
      dtx(r, "rtc.audio.dtx", 2),
      framesPerPacket(r, "rtc.audio.frames_per_packet", -1),
      interleavesPerPacket(r, "rtc.audio.interleaves_per_packet", -1),
      highQualityMode(r, "rtc.audio.high.quality.mode", false),
      networkOptimized(r, "rtc.audio.network_optimized", false) {}

// In profile the trailing false is the default of the pair's second value, swap, and not an
// on-change flag: the helper holds two values, so two defaults follow the key.
CallParameterCollection::Video::Video(RtcParameters& r)
    : muteMe(r, "rtc.video.mute_me", false),
      mutePeers(r, "rtc.video.mute_peers", false),
      mutePeer(r, "rtc.video.mute_peer", JsonWrapper()),
      setRemoteVideoStream(r, "rtc.video.set_remote_video_stream", JsonWrapper()),
      setRemoteDefaultVideoStreamType(r, "rtc.video.set_remote_default_video_stream_type", 0),
      capture(r, "rtc.video.capture", true),
      enabled(r, "rtc.video.enabled", false),
      preview(r, "rtc.video.preview", false),
      localMirrored(r, "rtc.video.local_mirrored", true),
      bitrateLimit(r, "rtc.video.bitrate_limit", -1),
      profile(r, "rtc.video.profile", 30, false),
      codec(r, "rtc.video.codec", std::string()),
      preferFrameRate(r, "rtc.video.prefer_frame_rate", false),
      webH264InteropEnable(r, "rtc.video.web_h264_interop_enable", false) {}

// The three list helpers and the renewChannelKey trigger take no default. The two periods are in
// milliseconds, so a lost connection counts 10 s and an offline peer 20 s. The proxy starts as
// type 0 with an empty address and port 0.
CallParameterCollection::Network::Network(RtcParameters& r)
    : connectionLostPeriod(r, "rtc.connection_lost_period", 10000),
      peerOfflinePeriod(r, "rtc.peer.offline_period", 20000),
      channelMode(r, "rtc.channel_mode", 0),
      vocsPort(r, "rtc.vocs_port", 0),
      vosPort(r, "rtc.vos_port", 4001),
      lastmileTest(r, "rtc.lastmile_test", false),
      vocsList(r, "rtc.vocs_list"),
      vosList(r, "rtc.vos_list"),
      iceList(r, "rtc.ice_list"),
      renewChannelKey(r, "rtc.renew_channel_key"),
      netob(r, "rtc.netob", JsonWrapper()),
      iceList2(r, "rtc.ice_list2", JsonWrapper()),
      resend(r, "rtc.resend", true),
      udpPortRange(r, "rtc.udp_port_range", -1, -1),
      proxyServer(r, "rtc.proxy_server", 0, std::string(), 0),
      activeVosList(r, "rtc.active_vos_list", std::string()) {}

// clientRole starts as role 2 with an empty permission key.
CallParameterCollection::Misc::Misc(RtcParameters& r)
    : audioQualityIndication(r, "rtc.audio_quality_indication", true),
      transportQualityIndication(r, "rtc.transport_quality_indication", false),
      compatibleMode(r, "rtc.compatible_mode", true),
      clientType(r, "rtc.client_type", 1),
      reportLevel(r, "rtc.report_level", 20),
      channelProfile(r, "rtc.channel_profile", 0),
      clientRole(r, "rtc.client_role", 2, std::string()),
      dualStreamMode(r, "rtc.dual_stream_mode", false),
      encryptionMasterKey(r, "rtc.encryption.master_key", std::string()),
      encryptionMode(r, "rtc.encryption.mode", std::string("aes-128-xts")),
      minPlayoutDelay(r, "rtc.min_playout_delay", -1),
      forceUnifiedCommunicationMode(r, "rtc.force_unified_communication_mode", false) {}

// The helpers unregister themselves when the block ends, so the registry must outlive it.
CallParameterCollection::CallParameterCollection(RtcParameters& registry)
    : audio(registry), video(registry), network(registry), misc(registry) {}

}  // namespace rtc
}  // namespace tavro
