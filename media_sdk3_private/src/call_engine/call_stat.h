// The statistics of one call, from join to leave.
//
// Every 2000 ms the tick turns the I/O engine's byte and packet totals and the per-medium byte
// counts that the call manager's packet paths add here into rates, hands an RtcStats snapshot to
// the host (onRtcStats), and about every 8 s (every tick in quick-report mode) publishes what it
// gathered - traffic rates, the media engine's event record, the audio and video trace
// statistics, the media-server link quality and the recent error codes - as the call reporter's
// event counters and asks it to send a counter report. It writes a summary line every 30 s and
// one at the end. Its destructor makes a last tick (a final report when at least 3000 ms passed
// since the last one) and hands the call's final figures to onLeaveChannel; the call manager
// destroys the old statistics before it makes the new ones, which reset the engine's totals, so
// those figures describe the call that ends.
//
// Ownership: made and deleted by the call manager (through the maker table); owns its timer and
// its system monitor.
//
// Threads: "RtcEngineThread" only: the timer, the call's signals, the packet paths and the
// bridge's statistics callbacks all run there. Nothing is locked.
#pragma once

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "IRtcEngine.h"
#include "call_engine/call_interfaces.h"
#include "call_engine/che_trace_stats.h"
#include "call_engine/system_monitor.h"
#include "call_engine/vos_qos.h"
#include "common/drop_counter.h"
#include "common/sigslot.h"

namespace tavro {
namespace commons {
class io_engine_base;
class timer_base;
}  // namespace commons

namespace rtc {

class CallContext;

struct RtcEngineStats {
  int64_t startTimeMs = 0;  // wall clock
  uint32_t durationSec = 0;
  uint32_t txBytes = 0;
  uint32_t rxBytes = 0;
  uint16_t txKBitRate = 0;
  uint16_t rxKBitRate = 0;
  uint32_t txPackets = 0;
  uint32_t rxPackets = 0;
  uint16_t txPacketRate = 0;
  uint16_t rxPacketRate = 0;
  uint32_t broadcastTxBytes = 0;
  uint32_t broadcastRxBytes = 0;
  uint32_t reportTxBytes = 0;
  uint16_t broadcastTxKBitRate = 0;
  uint16_t broadcastRxKBitRate = 0;
  uint16_t reportTxKBitRate = 0;
  uint32_t audioTxBytes = 0;
  uint32_t audioRxBytes = 0;
  uint16_t audioTxKBitRate = 0;
  uint16_t audioRxKBitRate = 0;
  uint32_t videoTxBytes = 0;
  uint32_t videoRxBytes = 0;
  uint16_t videoTxKBitRate = 0;
  uint16_t videoRxKBitRate = 0;
  uint32_t p2pTxBytes = 0;
  uint16_t p2pTxKBitRate = 0;
};

// "1h2m5s", "1m5s", "5s".
std::string formatDuration(uint32_t seconds);
// The part after the point is the remainder in the next lower unit: 1536 gives "1.512K".
std::string formatSize(uint32_t v);

class CallStat : public ICallStat, public sigslot::has_slots<sigslot::thread::st> {
 public:
  static constexpr uint64_t kTickMs = 2000;
  static constexpr int kReportIntervalMs = 6000;
  static constexpr int kFinalReportMs = 3000;
  static constexpr uint32_t kPrintIntervalMs = 30000;
  static constexpr int kNegativeElapsed = INT_MAX;
  // Samples kept per link-quality deque: a report averages only those of its interval (a pong
  // every 600 ms per link), so more can only come from a flood of pongs.
  static constexpr size_t kMaxQualitySamples = 256;
  // Error codes a counter report carries (the last three).
  static constexpr size_t kKeptErrors = 3;

  // Test seams, set while no call runs: the I/O engine whose totals are read (null: the RTC
  // context's), and whether the 2000 ms timer is made (tests drive the tick by hand).
  struct TestHooks {
    commons::io_engine_base* ioEngine = nullptr;
    bool noTimer = false;
  };
  static TestHooks& testHooks();

  // The elapsed time between two 32-bit steady-clock values: 1 for none, INT_MAX when negative.
  static int elapsed(uint32_t from, uint32_t to);

  explicit CallStat(CallContext& context);
  ~CallStat() override;
  CallStat(const CallStat&) = delete;
  CallStat& operator=(const CallStat&) = delete;

  // ICallStat.
  void onAudioPacket(bool incoming, const audio_packet_t& p, int result, uint64_t spentMs) override;
  void onVideoPacket(bool incoming, const video_packet_t& p, int result, uint64_t spentMs) override;
  uint64_t videoBytesSent() const override { return currentStats.videoTxBytes; }
  void cacheError(int code) override;
  void updateAudioTraceStats(const che::RemoteAudioStats& stats) override;
  void updateVideoTraceStats(const che::LocalVideoStats& local,
                             const che::RemoteVideoStats& remote) override;
  void addBroadcastBytes(bool incoming, uint32_t bytes) override;

  // The tick and its steps.
  void onTimer(bool final);
  void updateStat(const RtcEngineStats& base, int elapsedMs);
  void toRtcStats(RtcStats& out);
  void printStat(uint64_t nowMs);
  void updateChatEngineCounters(int elapsedMs);
  void updateTraceCounters(int elapsedMs);
  void updateQosCounters(int elapsedMs);
  void onVosQosStat(int channel, const signal::VosQosData& data);

  using QualitySample = signal::VosQosData::Entry;
  // The loss percentage of a deque's samples (emptied); a sample stamped like the one before it
  // counts once.
  static int averageQuality(std::deque<QualitySample>& samples);

  CallContext& context;
  std::unique_ptr<commons::timer_base> timer;
  RtcEngineStats currentStats;
  RtcEngineStats reportBaseStats;
  RtcEngineStats tickBaseStats;
  // The trace block: sums and counts since the last counter report, cleared after each.
  struct TraceBlock {
    uint32_t spareCounterA = 0;
    uint32_t spareCounterB = 0;
    uint32_t encodedFrameRate = 0;
    uint32_t sentAudioPacketRate = 0;
    uint16_t remoteAudioSums[6] = {};
    uint32_t remoteAudioSamples = 0;
    uint16_t localVideoLatest[2] = {};
    uint16_t localVideoSums[12] = {};  // values 3 to 14
    uint32_t localVideoSamples = 0;
    uint16_t remoteVideoSums[6] = {};
    uint8_t remoteVideoFlag = 0;
    uint32_t remoteVideoSamples = 0;
    uint16_t audioVoicePacketsSent = 0;
    uint16_t audioOtherPacketsSent = 0;
    uint16_t audioPacketsReceived = 0;
    uint16_t audioSendRefused = 0;
    uint16_t audioReceiveRefused = 0;
    uint32_t videoPacketsSent = 0;
    uint32_t videoPacketsReceived = 0;
    uint32_t videoSendRefused = 0;
    uint32_t videoReceiveRefused = 0;
  } trace;
  media::ChatEngineEventData lastEngineEvents{};
  SystemMonitor systemMonitor;
  // The call's start on the steady clock: its duration is measured, not dated.
  int64_t startSteadyMs = 0;
  int64_t lastTickMs = 0;
  int64_t lastPrintMs = 0;
  int64_t lastReportMs = 0;
  uint8_t lastAudioCodec = 0;
  uint8_t lastVideoAttribute = 0;
  uint8_t lastVideoFlag = 0;
  // Error and warning codes since the last report, oldest first; at most kKeptErrors.
  std::vector<int> cachedErrors;
  std::deque<QualitySample> videoToClientQuality;
  std::deque<QualitySample> videoToVosQuality;
  std::deque<QualitySample> audioToClientQuality;
  std::deque<QualitySample> audioToVosQuality;
  // Samples pushed out of a full deque (oldest first); "RtcEngineThread" only.
  commons::drop_counter qualityDrops;

 private:
  commons::io_engine_base* ioEngine();
  void publishReportCounters();
};

}  // namespace rtc
}  // namespace tavro
