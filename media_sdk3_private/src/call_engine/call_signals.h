// The signals of a call and the records they carry.
//
// CallSignalCollection is the bus through which the objects of a call (lookup client, VOS links,
// peers, media-engine bridge, reporters) and the engine notification talk; the call context owns
// one and names it CallContext::SignalCollection. Every signal is single-threaded: it is
// connected, raised and destroyed on "RtcEngineThread" only. A record passed by reference lives
// only during the emission; a listener copies what it keeps.
//
// The records defined here are the only definitions of these types. Argument types that belong
// to later parts of the stack are only declared.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "call_engine/vocs_protocol.h"
#include "call_engine/vos_protocol.h"
#include "common/ip.h"
#include "common/sigslot.h"
#include "common/simple_receive_stat_data.h"

namespace tavro {
namespace commons {
struct perf_counter_data;
}  // namespace commons

namespace rtc {

class VosClient;

namespace protocol {

struct CmdJoinChannel;

// The local video statistics of one period, values named by position. The bitrates are
// bytes * 8 / interval and the rates (count + 1) * 1000 / interval, both 0 for an interval
// below 1 ms.
struct PLocalVideoStat {
  uint16_t value1 = 0;
  uint16_t value2 = 0;
  int32_t value3 = 0;
  int32_t value4 = 0;  // sent bitrate, kbit/s
  int32_t value5 = 0;  // sent frame rate, frames/s
  int32_t value6 = 0;
  int32_t value7 = 0;  // a rate per second
  uint16_t value8 = 0;
  uint16_t value9 = 0;
  int32_t value10 = 0;
  int32_t value11 = 0;  // a second bitrate, kbit/s
  int32_t value12 = 0;  // a rate per second
  int32_t value13 = 0;
  int32_t value14 = 0;  // a rate per second
  int32_t value15 = 0;
  int32_t value16 = 0;
  int32_t value17 = 0;
  int32_t value18 = 0;
  int32_t value19 = 0;
  int32_t value20 = 0;
  uint16_t value21 = 0;  // statistics interval, ms
  uint16_t value22 = 0;
  uint16_t value23 = 0;
  uint16_t value24 = 0;
  uint16_t value25 = 0;
  uint16_t value26 = 0;
  uint16_t value27 = 0;
  uint16_t value28 = 0;
  uint16_t value29 = 0;
  uint16_t value30 = 0;
  uint16_t value31 = 0;
  int32_t value32 = 0;
  uint16_t value33 = 0;
  uint16_t value34 = 0;
};

// One remote user's video statistics of one period, values named by position (value 1 is uid).
struct PRemoteVideoStat {
  uint32_t uid = 0;  // value 1
  int32_t value2 = 0;
  int32_t value3 = 0;
  int32_t value4 = 0;
  int32_t value5 = 0;
  uint16_t value6 = 0;
  uint16_t value7 = 0;
  int32_t value8 = 0;
  int32_t value9 = 0;
  int32_t value10 = 0;  // flag word; bit 0 selects the high-stream counter ids
  int32_t value11 = 0;
  int32_t value12 = 0;
  int32_t value13 = 0;
  int32_t value14 = 0;
  int32_t value15 = 0;
  uint16_t value16 = 0;
  uint16_t value17 = 0;
  uint16_t value18 = 0;
  uint16_t value19 = 0;
  uint16_t value20 = 0;
  uint16_t value21 = 0;
  uint16_t value22 = 0;
  uint16_t value23 = 0;
  uint16_t value24 = 0;
  uint16_t value25 = 0;
  uint16_t value26 = 0;
  int32_t value27 = 0;
};

// The call's video statistics of one period: the local figures and one entry per remote user.
struct PVideoStats {
  PLocalVideoStat local;
  std::vector<PRemoteVideoStat> remotes;
};

}  // namespace protocol

namespace signal {

// One outcome of a channel lookup (good answer, error answer or timeout).
struct VocsEventData {
  uint32_t join_info_id = 0;  // from the first VOS's ticket of the answer, else 0
  uint32_t cid = 0;           // 0 for timeouts, 0xFFFFFFFF in find-VOS events
  uint32_t uid = 0;           // 0 for timeouts, 0xFFFFFFFF in find-VOS events
  const commons::ip::sockaddr_t* server = nullptr;                     // null in timeout events
  const std::list<commons::ip::sockaddr_t>* timeout_servers = nullptr;  // timeout events only
  protocol::vos_address_list vos_list;  // empty unless the answer was good
  uint32_t success_count = 0;
  uint32_t elapsed = 0;  // ms since the lookup started
  uint32_t code = 0;     // 0 good; 101, 102, 103, 104 (timeout), 105, 109, 110
  uint32_t server_code = 0;
  std::string wan_ip;
  std::string isp_name;
  bool multi_ip = false;
};

// One turn of a VOS link's session.
struct VosEventData {
  VosClient* client = nullptr;
  uint32_t join_count = 0;
  uint32_t elapsed = 0;  // ms since the link's current join started
  uint32_t code = 0;     // 0 logged in; 106, 107, 109, 119, 121, 122, 123
  uint32_t value = 0;    // the server's result or notification code, else 0
};

// A data stream that broke (code 117) with its two counters.
struct DataStreamEventData {
  uint32_t uid = 0;
  uint16_t streamId = 0;
  int code = 0;
  int missed = 0;
  int cached = 0;
};

// The two audio figures of one remote user that go with its audio report.
struct AudioReportData2 {
  uint32_t value1 = 0;
  int32_t value2 = 0;
};
struct VosQosData;
struct EndpointQualityData;

}  // namespace signal

template <class... Args>
using call_signal = sigslot::signal<sigslot::thread::st, Args...>;

// The 48 signals of a call, in their fixed order (the number of each in its comment).
struct CallSignalCollection {
  call_signal<const protocol::CmdJoinChannel&> joinChannelSignal;         // 0
  call_signal<> refreshVosListSignal;                                     // 1
  call_signal<const signal::VocsEventData&> vocsEventSignal;              // 2
  call_signal<const signal::VosEventData&> vosEventSignal;                // 3
  call_signal<> startEchoTestSignal;                                      // 4
  call_signal<> leaveChannelSignal;                                       // 5, also at echo test stop
  call_signal<int> joinSuccessSignal;                                     // 6: link id
  call_signal<uint32_t, int> peerJoinedSignal;                            // 7: uid, elapsed ms
  call_signal<uint32_t, int> peerOfflineSignal;                           // 8: uid, reason
  call_signal<uint32_t, bool> peerMuteAudioSignal;                        // 9
  call_signal<uint32_t, bool> peerMuteVideoSignal;                        // 10
  call_signal<uint32_t, bool> peerEnableVideoSignal;                      // 11
  call_signal<uint32_t, bool> peerEnableLocalVideoSignal;                 // 12
  call_signal<int> signalStrengthSignal;                                  // 13
  call_signal<uint32_t, const protocol::simple_receive_stat_data&> audioListenerStatSignal;  // 14
  call_signal<uint32_t, const protocol::simple_receive_stat_data&> videoListenerStatSignal;  // 15
  call_signal<uint32_t, int, int, int> audioVideoSyncSignal;              // 16: uid, audio, video, video max
  call_signal<uint32_t, uint16_t, const protocol::simple_receive_stat_data&> dataStreamStatSignal;  // 17
  call_signal<const protocol::PAudioReport_v4&, const signal::AudioReportData2&> audioStatSignal;  // 18
  call_signal<const protocol::PVideoStats&> videoStatSignal;              // 19
  call_signal<int, const signal::VosQosData&> vosQosSignal;               // 20
  call_signal<int, const protocol::PSpeakerReport&> speakerReportSignal;  // 21
  call_signal<int, const protocol::PVideoSpeakerReport&> videoSpeakerReportSignal;  // 22
  call_signal<int, const protocol::PPresenterReport&> presenterReportSignal;        // 23
  call_signal<bool, int, int> networkChangeSignal;                        // 24
  call_signal<bool, uint32_t, int, int, int> firstVideoFrameSignal;       // 25: local, uid, w, h, elapsed
  call_signal<uint32_t, int, int, int> firstVideoFrameDecodedSignal;      // 26: uid, w, h, elapsed
  call_signal<uint32_t, int> switchPeerVideoStreamSignal;                 // 27: uid, stream type
  call_signal<uint32_t, int, int, int, uint64_t, uint64_t> switchVideoStreamSignal;  // 28: report
  call_signal<bool> enableAudioSignal;                                    // 29
  call_signal<bool> enableVideoSignal;                                    // 30, also preview
  call_signal<bool> muteAllPeersAudioSignal;                              // 31
  call_signal<bool> muteAllPeersVideoSignal;                              // 32
  call_signal<int, int> clientRoleChangedSignal;                          // 33: old, new
  call_signal<> openP2PSignal;                                            // 34
  call_signal<uint32_t, uint64_t,
              const std::map<commons::address_info_v2, commons::address_info_v2>&,
              const std::vector<commons::address_info_v2>&>
      joinIceSignal;                                                      // 35
  call_signal<uint32_t, uint64_t, uint64_t> startStunSignal;              // 36
  call_signal<uint32_t, uint64_t, uint64_t, uint64_t, std::string> succStunSignal;        // 37
  call_signal<uint32_t, uint64_t, uint64_t, uint64_t, uint64_t> sendDataBeginningSignal;  // 38
  call_signal<uint16_t> p2pSwitchSignal;                                  // 39
  call_signal<uint16_t, std::string, std::string, std::string, std::string, std::string,
              std::string>
      p2pStunStatSignal;                                                  // 40
  call_signal<commons::perf_counter_data&> collectInboundPerfCountersSignal;   // 41: engine queue
  call_signal<commons::perf_counter_data&> collectOutboundPerfCountersSignal;  // 42: notification queue
  call_signal<> countersReportedSignal;                                   // 43
  call_signal<const signal::EndpointQualityData&> endpointQualitySignal;  // 44
  call_signal<bool> communicationModeSignal;                              // 45
  call_signal<const signal::DataStreamEventData&> streamMessageErrorSignal;  // 46
  call_signal<> dataSetChangedSignal;                                     // 47
};

}  // namespace rtc
}  // namespace tavro
