// The per-call reporter: turns the events and statistics of one call into report records and
// hands each one, in the compact protocol, to the engine's report service.
//
// It listens to twenty signals of the call context (join, lookup and login results, peers,
// first frames, statistics, the peer-to-peer milestones, network changes, stream switches) and
// is called directly through ICallReporter (event counters, host-supplied counters, device
// reports) and by the call statistics timer (reportCounters). It keeps the call's 122 event
// counters and what was last reported of them, the last reported value of every peer counter,
// and the video statistics of the current three-sample cycle.
//
// Ownership: the call manager makes it (through the maker table) and deletes it with itself; the
// report service belongs to the RTC context and outlives it.
//
// Threads: "RtcEngineThread" only; nothing is locked. The counter tables are built once per
// process before the first call and only read afterwards (the video aggregation combines a
// counter without a property, such as 97, by average and adds no row).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "IChatEngine.h"
#include "call_engine/call_interfaces.h"
#include "call_engine/call_signals.h"
#include "call_engine/report_commands.h"
#include "common/sigslot.h"
#include "main/rtc_object_makers.h"
#include "wexil_types.h"

namespace tavro {
namespace rtc {

class CallContext;
class RtcContext;
class ReportService;
using ReportLevel = int32_t;

namespace wexil = ::io::tavro::wexil;

enum CounterAlgo : int32_t {
  COUNTER_ALGO_AVERAGE = 0,
  COUNTER_ALGO_FIRST = 1,
  COUNTER_ALGO_MAX = 2,
  COUNTER_ALGO_SUM = 3,
};

struct PeerCounterProperty {
  int32_t priority = 0;
  CounterAlgo algo = COUNTER_ALGO_AVERAGE;
};

struct CounterId {
  int32_t index;  // into the event counters
  int32_t id;     // the counter id of the report
};

// Combines one more sample into the accumulated value of a statistics cycle.
int calcPeerCounterStat(CounterAlgo algo, int sampleCount, int sample, int accumulated);

class CallReporter : public ICallReporter, public sigslot::has_slots<sigslot::thread::st> {
 public:
  static constexpr int kEventCounterCount = 122;
  static constexpr size_t kMaxCounterItems = 30;  // a report stops after more than this many
  static constexpr size_t kMaxPeerCounterItems = 16;
  static constexpr int kDefaultReportLevel = 20;
  static constexpr int32_t kTagErrorCode = 6;

  enum ROLE_COUNTER_TYPE { VIDEO_LOCAL_UPLINK = 0, VIDEO_REMOTE_DOWNLINK = 1, AUDIO_REMOTE_DOWNLINK = 2 };

  // Priority -> counter, visited in ascending priority and, within one, in table order.
  static const std::multimap<int32_t, CounterId>& callCounterTable();
  // Counter id -> property; shared by every reporter of the process, read-only.
  static const std::unordered_map<int32_t, PeerCounterProperty>& peerCounterProperties();

  explicit CallReporter(CallContext& context);
  ~CallReporter() override;
  CallReporter(const CallReporter&) = delete;
  CallReporter& operator=(const CallReporter&) = delete;

  // ICallReporter.
  void incEventCounter(int index, int delta) override;
  void setEventCounter(int index, int value) override;
  int sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& stats) override;
  int sendExternalWexilCounters(const protocol::CmdReportWexilCounters& counters) override;
  int sendDeviceStatChange(const std::string& deviceId, const std::string& deviceName, int deviceType,
                           int stateType) override;
  int sendCameraInfo(const std::vector<media::IChatEngineObserver::_tagCameraInfo>& cameras) override;

  // Event counters.
  bool shouldReport(int index) const;
  void reportCounters();
  // rowsReached: the counters the last walk got to; those it cut stay due.
  void doneReportCounters(const std::vector<bool>& rowsReached);
  const std::vector<int32_t>& eventCounters() const { return eventCounters_; }
  const std::vector<int32_t>& reportedCounters() const { return reportedCounters_; }

  // Session, signalling and device reports.
  void onJoinChannel(const protocol::CmdJoinChannel& cmd);
  void onVocsEvent(const signal::VocsEventData& event);
  void onVosEvent(const signal::VosEventData& event);
  void onLeaveChannel();
  void onPeerJoinedEvent(unsigned int uid, int elapsed);
  void onFirstVideoFrame(bool local, unsigned int uid, int width, int height, int elapsed);
  void onLocalFirstVideoFrame(int width, int height, int elapsed);
  void onRemoteFirstVideoFrame(unsigned int uid, int width, int height, int elapsed);
  void onRemoteFirstVideoFrameDecoded(unsigned int uid, int width, int height, int elapsed);
  void onNetworkChange(bool, int, int);
  void onSwitchVideoStreamReport(unsigned int eventType, unsigned int peer, unsigned int expectedStream,
                                 unsigned int requestId, unsigned long beginTs, unsigned long endTs);
  void onSwitchAudioCodec(const std::string& codec, int frames, int interleaves);
  static int sendCallRating(RtcContext& context, const std::string& callId, int rating,
                            const std::string& description);

  // Peer-to-peer path reports.
  void onOpenP2P();
  void onJoinIce(unsigned int uid, unsigned long openTs,
                 const std::map<commons::address_info_v2, commons::address_info_v2>& addresses,
                 const std::vector<commons::address_info_v2>& localAddresses);
  void onStartStun(unsigned int uid, unsigned long openTs, unsigned long joinIceTs);
  void onSuccStun(unsigned int uid, unsigned long openTs, unsigned long joinIceTs, unsigned long startStunTs,
                  std::string peerAddr);
  void onSendDataBeginning(unsigned int uid, unsigned long openTs, unsigned long joinIceTs, unsigned long startStunTs,
                           unsigned long succStunTs);
  void onP2PStunStat(unsigned short code, const std::string& stunId, const std::string& resource,
                     const std::string& fromId, const std::string& toId, const std::string& sourceIp,
                     const std::string& destIp);
  void onP2PSwitch(unsigned short status);

  // Peer counters and media statistics.
  bool shouldPeerReport(unsigned int uid, int id, int value) const;
  void addPeerCounter(unsigned int uid, int id, int value, std::vector<wexil::TrelmCounterItem>& items);
  bool getRoleCounterIds(int& first, int& second, ROLE_COUNTER_TYPE type) const;
  void onVideoStat(const protocol::PVideoStats& stats);
  void onLocalVideoStat(const protocol::PLocalVideoStat& local);
  void onRemoteVideoStat(const protocol::PRemoteVideoStat& remote);
  void onAudioStat(const protocol::PAudioReport_v4& report, const signal::AudioReportData2& data);
  void onDataStreamListenerStat(unsigned int uid, unsigned short streamId,
                                const protocol::simple_receive_stat_data& stat);
  void onStreamMessageError(const signal::DataStreamEventData& event);

  // Report construction.
  static void fillReportHeader(wexil::TrelmHeader& header, CallContext& context, bool full);
  static int sendReportItem(wexil::ReportItem& item, IReportService* service, ReportLevel level, int retries);
  // The report service of an RTC context, made on first use; null without one.
  static IReportService* reportService(RtcContext& context);

 private:
  int64_t elapsedSinceCallStart() const;
  int sendCounterReport(wexil::ReportItem& item, ReportLevel level);

  CallContext& context_;
  std::vector<int32_t> eventCounters_;
  std::vector<int32_t> reportedCounters_;
  std::unordered_map<uint32_t, std::unordered_map<int32_t, int32_t>> peerCounterValues_;
  bool peerJoinedReported_ = false;
  protocol::PLocalVideoStat localVideoAccumulator_;
  std::list<protocol::PRemoteVideoStat> remoteVideoAccumulator_;
  int32_t videoStatSamples_ = 0;
};

}  // namespace rtc
}  // namespace tavro
