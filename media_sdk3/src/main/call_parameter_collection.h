// The call's 53 "rtc.*" keys in four collections, one helper per key, each registered in the
// engine's registry by its constructor (in member order) and unregistered at its end (in
// reverse). The call context builds the block once and keeps it for its lifetime.
//
// Members are public and read directly, as typed values (helper.value, or value1/value2/value3
// for the arrays), by the call-side components on "RtcEngineThread". Observers and filters are
// connected by their owners after construction (connect()); a value the registry kept for a key
// is applied at registration, before any of them exists. A set of a key whose observer or filter
// is not connected yet just stores the value.
//
// The call context's own keys ("rtc.log_file", "rtc.log_filter", "rtc.api.*", "rtc.call_id",
// the media-engine reference keys) are not here: it answers them as the default handler.
#pragma once

#include <string>
#include <vector>

#include "main/parameter_helper.h"

namespace tavro {
namespace rtc {

struct CallParameterCollection {
  using StringList = std::vector<std::string>;

  struct Audio {
    explicit Audio(RtcParameters& registry);

    ParameterHelperWithObserver<bool> muteMe;                // "rtc.audio.mute_me"
    ParameterHelperWithObserver<bool> mutePeers;             // "rtc.audio.mute_peers"
    ParameterHelperWithObserver<JsonWrapper> mutePeer;       // "rtc.audio.mute_peer"
    ParameterHelperWithObserver<bool> enabled;               // "rtc.audio.enabled", on change
    ParameterHelperWithObserver<bool> paused;                // "rtc.audio.paused", on change
    ParameterHelper<std::string> codec;                      // "rtc.audio.codec"
    ParameterHelper<int> dtx;                                // "rtc.audio.dtx"
    ParameterHelper<int> framesPerPacket;                    // "rtc.audio.frames_per_packet"
    ParameterHelper<int> interleavesPerPacket;               // "rtc.audio.interleaves_per_packet"
    // Not keys: the jitter buffer's playout delays in ms (-1 = not set).
    int minPlayoutDelayMs = 100;
    int maxPlayoutDelayMs = -1;
    ParameterHelperWithObserver<bool> highQualityMode;       // "rtc.audio.high.quality.mode"
    ParameterHelper<bool> networkOptimized;                  // "rtc.audio.network_optimized"
  };

  struct Video {
    explicit Video(RtcParameters& registry);

    ParameterHelperWithObserver<bool> muteMe;                         // "rtc.video.mute_me"
    ParameterHelperWithObserver<bool> mutePeers;                      // "rtc.video.mute_peers"
    ParameterHelperWithObserver<JsonWrapper> mutePeer;                // "rtc.video.mute_peer"
    // "rtc.video.set_remote_video_stream"
    ParameterHelperWithObserver<JsonWrapper> setRemoteVideoStream;
    // "rtc.video.set_remote_default_video_stream_type"
    ParameterHelperWithFilter<int> setRemoteDefaultVideoStreamType;
    ParameterHelperWithObserver<bool> capture;                        // "rtc.video.capture"
    ParameterHelperWithObserver<bool> enabled;                        // "rtc.video.enabled"
    ParameterHelperWithObserver<bool> preview;                        // "rtc.video.preview"
    ParameterHelperWithObserver<bool> localMirrored;                  // "rtc.video.local_mirrored"
    ParameterHelper<int> bitrateLimit;                                // "rtc.video.bitrate_limit"
    // "rtc.video.profile": [profile, swap]
    ParameterHelperWithFilter2<int, bool> profile;
    ParameterHelperWithObserver<std::string> codec;                   // "rtc.video.codec"
    // Not keys: the video minimum playout delay in ms, and a second delay nothing changes.
    int minPlayoutDelayMs = 500;
    int maxPlayoutDelayMs = -1;
    // "rtc.video.prefer_frame_rate"
    ParameterHelper<bool> preferFrameRate;
    // "rtc.video.web_h264_interop_enable"
    ParameterHelper<bool> webH264InteropEnable;
  };

  struct Network {
    explicit Network(RtcParameters& registry);

    // "rtc.connection_lost_period", ms
    ParameterHelper<int> connectionLostPeriod;
    // "rtc.peer.offline_period", ms
    ParameterHelper<int> peerOfflinePeriod;
    ParameterHelper<int> channelMode;                                 // "rtc.channel_mode"
    ParameterHelper<unsigned short> vocsPort;                         // "rtc.vocs_port"
    ParameterHelper<unsigned short> vosPort;                          // "rtc.vos_port"
    ParameterHelperWithObserver<bool> lastmileTest;                   // "rtc.lastmile_test"
    ListParameterHelper2<StringList, std::string> vocsList;           // "rtc.vocs_list"
    ListParameterHelper2<StringList, std::string> vosList;            // "rtc.vos_list"
    ListParameterHelper2<StringList, std::string> iceList;            // "rtc.ice_list"
    TriggerParameterHelperWithObserver<std::string> renewChannelKey;  // "rtc.renew_channel_key"
    ParameterHelper<JsonWrapper> netob;                               // "rtc.netob"
    ParameterHelper<JsonWrapper> iceList2;                            // "rtc.ice_list2"
    ParameterHelper<bool> resend;                                     // "rtc.resend"
    // "rtc.udp_port_range": [low, high]
    ParameterHelperWithFilter2<int, int> udpPortRange;
    // "rtc.proxy_server": [type, address, port]
    ParameterHelperWithFilter3<int, std::string, int> proxyServer;
    ParameterHelper<std::string> activeVosList;                       // "rtc.active_vos_list"
  };

  struct Misc {
    explicit Misc(RtcParameters& registry);

    // "rtc.audio_quality_indication"
    ParameterHelper<bool> audioQualityIndication;
    // "rtc.transport_quality_indication"
    ParameterHelper<bool> transportQualityIndication;
    ParameterHelper<bool> compatibleMode;                             // "rtc.compatible_mode"
    ParameterHelper<int> clientType;                                  // "rtc.client_type"
    ParameterHelper<int> reportLevel;                                 // "rtc.report_level"
    ParameterHelperWithFilter<int> channelProfile;                    // "rtc.channel_profile"
    // "rtc.client_role": [role, permission key], never logged
    ParameterHelperWithFilter2<int, std::string> clientRole;
    ParameterHelper<bool> dualStreamMode;                             // "rtc.dual_stream_mode"
    // "rtc.encryption.master_key", never logged
    ParameterHelper<std::string> encryptionMasterKey;
    ParameterHelperWithFilter<std::string> encryptionMode;            // "rtc.encryption.mode"
    ParameterHelperWithObserver<int> minPlayoutDelay;                 // "rtc.min_playout_delay"
    // "rtc.force_unified_communication_mode"
    ParameterHelper<bool> forceUnifiedCommunicationMode;
  };

  // Builds the four collections in this order with the registry.
  explicit CallParameterCollection(RtcParameters& registry);

  Audio audio;
  Video video;
  Network network;
  Misc misc;
};

}  // namespace rtc
}  // namespace tavro
