// How well the host keeps up during one call: CPU load, cores and battery, the audio device
// frame rates, codec and packet-processing times, the waits of the engine's task queues, and the
// round-trip times to the default gateway and to the host's public address. The call statistics
// own one per call and drive it from their 2-second tick (timer deviation first, then onUpdate);
// it grades what it measured, writes the call reporter's event counters and raises the call's
// endpoint-quality signal.
//
// Ping addresses come from the network monitor's snapshot (gateway) and from the channel lookup's
// answer (public address); only dotted IPv4 quads are pinged, and nothing on a mobile network.
//
// Threads: "RtcEngineThread" only (the tick, the call's signals and the ping callbacks); no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/async_queue.h"
#include "common/sigslot.h"

namespace tavro {
namespace commons {
class cpu_usage;
class ping_client;
}  // namespace commons

namespace rtc {

class CallContext;
class CallReporter;

namespace signal {
struct VocsEventData;

// The grades and times the monitor publishes with every update.
struct EndpointQualityData {
  int recordingQuality = 0;
  int playoutQuality = 0;
  int throughputQuality = 0;
  int cpuQuality = 0;
  int audioSendTime = 0;  // ms per 50 frames
  int audioReceiveTime = 0;
  int videoSendTime = 0;
  int videoReceiveTime = 0;
  uint8_t videoSendFlag = 0;
  uint8_t videoReceiveFlag = 0;
};
}  // namespace signal

enum QUALITY_TYPE : int {
  QUALITY_UNKNOWN = 0,
  QUALITY_EXCELLENT = 1,
  QUALITY_GOOD = 2,
  QUALITY_POOR = 3,
  QUALITY_BAD = 4,
  QUALITY_VBAD = 5,
  QUALITY_DOWN = 6,
};
const char* qualityName(int quality);

class SystemMonitor : public sigslot::has_slots<sigslot::thread::st> {
 public:
  static constexpr int kPingIntervalMs = 2000;
  static constexpr int kFailedPingMs = 10000;
  static constexpr uint8_t kUnknownBattery = 255;
  static constexpr size_t kQualityHistory = 2;

  // Newest first.
  struct QualityItem {
    std::deque<int> values;
    void update(int quality, size_t maxCount);
    int getWorstQuality(size_t n) const;
    int getBestQuality(size_t n) const;
  };

  struct ChatEndineData {
    int32_t recordRate = 0;  // frames per second
    int32_t playoutRate = 0;
    int32_t audioEncodeTime = 0;  // ms per 50 frames
    int32_t audioDecodeTime = 0;
    int32_t unused = 0;
    int32_t videoEncodeTime = 0;  // written by the owner
    int32_t videoDecodeTime = 0;
    int32_t prevRecorded = 0;
    int32_t prevPlayed = 0;
    int32_t prevEncodeTime = 0;
    int32_t prevDecodeTime = 0;
    int32_t prevCodecFrames = 0;
    void reset() { *this = ChatEndineData(); }
    void update(CallContext& context, int elapsedMs);
  };

  struct ProcessTimeData {
    enum : int { kAudioSend = 0, kAudioReceive = 1, kVideoSend = 2, kVideoReceive = 3 };
    struct Group {
      uint32_t count = 0;
      uint32_t totalMs = 0;
      int32_t average = 0;  // ms per 50 frames
      int32_t ownerValue = 0;
    };
    Group groups[4];
    void update(int elapsedMs);
  };

  // The grades of the last update, over the monitor's measurements.
  struct QualityCollection {
    explicit QualityCollection(const SystemMonitor* m) : monitor(m) {}
    // Grades the audio device rates, the queue waits with the timer deviation, and the CPU load.
    void update();

    const SystemMonitor* monitor;  // the measurements graded
    QualityItem recording;
    QualityItem playout;
    QualityItem throughput;
    int cpuQuality = 0;  // 0 until the first update
  };

  // Test seam: where the CPU figures come from (null: /proc through commons::cpu_usage).
  using CpuSource = std::function<bool(unsigned& total, unsigned& app)>;
  static CpuSource& cpuSourceForTesting();

  explicit SystemMonitor(CallContext& context);
  ~SystemMonitor() override;
  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  void onUpdate(int elapsedMs);
  void updateCpuUsage();
  void emitEvent();
  void addPingAddress(const std::string& address, int intervalMs);
  void onPingResult(const std::string& address, int status, int rtt);
  void onNetworkChanged(bool ipv6Changed, int oldType, int newType);
  void onVocsEvent(const signal::VocsEventData& event);
  void onDoneReportCounters();
  void onTimer() {}

  // Read and written by the owner.
  void setTimerDeviation(int ms) { timerDeviation_ = ms; }
  int timerDeviation() const { return timerDeviation_; }
  unsigned totalCpu() const { return totalCpu_; }
  unsigned appCpu() const { return appCpu_; }
  unsigned maxTotalCpu() const { return maxTotalCpu_; }
  unsigned maxAppCpu() const { return maxAppCpu_; }
  void resetCpuPeaks() { maxTotalCpu_ = maxAppCpu_ = 0; }
  unsigned battery() const { return battery_; }
  ChatEndineData& chatEngineData() { return chatEngine_; }
  ProcessTimeData& processTime() { return processTime_; }
  int recordingQuality() const { return quality_.recording.getWorstQuality(1); }
  int playoutQuality() const { return quality_.playout.getWorstQuality(1); }
  int throughputQuality() const { return quality_.throughput.getWorstQuality(1); }
  int cpuQuality() const { return quality_.cpuQuality; }
  const std::string& gatewayAddress() const { return gatewayAddress_; }
  const std::string& wanAddress() const { return wanAddress_; }
  bool hasPingClient() const { return ping_ != nullptr; }

  // Grades of the tables, apart for their own use.
  static int audioRateQuality(int framesPerSecond);
  static int throughputQualityOf(int longestWaitMs, int timerDeviationMs);
  static int cpuQualityOf(unsigned totalCpu);
  // The gateway to ping: a dotted quad unchanged, an IPv6 text up to its '%', else empty.
  static std::string pingableGateway(const std::string& gateway);
  static bool isDottedQuad(const std::string& text);

 private:
  CallReporter* reporter();
  // Stores value at index when it exceeds the reporter's current entry.
  void raise(int index, int value);
  std::string chooseGateway() const;
  bool mobileNetwork() const;
  void writeCounters();

  CallContext& context_;
  ChatEndineData chatEngine_;
  ProcessTimeData processTime_;
  unsigned totalCpu_ = 0;
  unsigned appCpu_ = 0;
  unsigned maxTotalCpu_ = 0;
  unsigned maxAppCpu_ = 0;
  uint8_t cores_ = 0;
  uint8_t onlineCores_ = 0;
  uint8_t battery_ = kUnknownBattery;  // percent
  int timerDeviation_ = 0;
  int gatewayPingMax_ = 0;
  int wanPingMax_ = 0;
  commons::perf_counter_data engineQueue_;
  commons::perf_counter_data notificationQueue_;
  QualityCollection quality_{this};
  bool firstUpdate_ = true;
  std::unique_ptr<commons::cpu_usage> cpu_;
  std::unique_ptr<commons::ping_client> ping_;
  std::string gatewayAddress_;
  std::string wanAddress_;
};

}  // namespace rtc
}  // namespace tavro
