/*
 * Samples CPU, battery, audio engine, task queue and ping figures of a call, grades them and hands
 * them on in two ways: as counters of the call reporter and as an endpoint quality event.
 * onUpdate() drives the periodic part, and its order matters because the grades read members that
 * earlier steps fill. Ping results arrive separately through a callback and are kept as maxima for
 * the gateway and the WAN address. Many counters are high-water marks, which
 * onDoneReportCounters() sets back to zero once the reporter signals that they were reported.
 */
#include "call_engine/system_monitor.h"

#include <algorithm>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/call_reporter.h"
#include "call_engine/che_trace_stats.h"
#include "call_engine/report_service.h"
#include "common/io_engine.h"
#include "common/ip.h"
#include "common/log.h"
#include "common/ping_client.h"
#include "common/sys_utils.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;

namespace {

// Event counters of the call reporter that the monitor writes.
enum MonitorCounter : int {
  // These values index the reporter's counter array. onDoneReportCounters() repeats most of them
  // as plain numbers, so both places have to change together.
  kCounterAppCpu = 44,
  kCounterTotalCpu = 45,
  kCounterCpuQuality = 46,
  kCounterCores = 47,
  kCounterOnlineCores = 48,
  kCounterBattery = 50,
  kCounterQueueTasks = 51,
  kCounterQueueLongestWait = 52,
  kCounterQueueLength = 53,
  kCounterTimerDeviation = 54,
  kCounterAudioSendTime = 55,
  kCounterAudioReceiveTime = 56,
  kCounterVideoSendTime = 57,
  kCounterVideoReceiveTime = 58,
  kCounterCachedReports = 60,
  kCounterReportSuccessRate = 61,
  kCounterWanPing = 75,
  kCounterGatewayPing = 76,
};

// Network types 3, 4 and 5 are mobile networks.
bool isMobileType(int type) { return type == 3 || type == 4 || type == 5; }

// The level is a byte; anything outside 0..254 is "unknown" (255).
uint8_t batteryByte(int level) {
  return level < 0 || level >= SystemMonitor::kUnknownBattery ? SystemMonitor::kUnknownBattery
                                                              : static_cast<uint8_t>(level);
}

}  // namespace

const char* qualityName(int quality) {
  switch (quality) {
    case QUALITY_EXCELLENT: return "excellent";
    case QUALITY_GOOD: return "good";
    case QUALITY_POOR: return "poor";
    case QUALITY_BAD: return "bad";
    case QUALITY_VBAD: return "very bad";
    case QUALITY_DOWN: return "down";
    default: return "unknown";
  }
}

// ---- Quality lists ------------------------------------------------------------------------------

void SystemMonitor::QualityItem::update(int quality, size_t maxCount) {
  // A limit of zero stores nothing. Otherwise the oldest entries leave from the back until one
  // more fits, and the newest sits at index 0.
  if (maxCount == 0) return;
  while (values.size() >= maxCount) values.pop_back();
  values.push_front(quality);
}

// Looks at the n newest entries, where a larger number is a worse grade. Zero means no grade and
// is skipped; the result is zero when the list is empty or holds no grade in that range.
int SystemMonitor::QualityItem::getWorstQuality(size_t n) const {
  int worst = 0;
  for (size_t i = 0; i < n && i < values.size(); ++i) {
    if (values[i] != 0 && values[i] > worst) worst = values[i];
  }
  return worst;
}

int SystemMonitor::QualityItem::getBestQuality(size_t n) const {
  // Zero doubles as "nothing found yet", so the first graded entry is taken whatever its value and
  // later ones only when lower.
  int best = 0;
  for (size_t i = 0; i < n && i < values.size(); ++i) {
    if (values[i] != 0 && (best == 0 || values[i] < best)) best = values[i];
  }
  return best;
}

// ---- Measurements -------------------------------------------------------------------------------

void SystemMonitor::ChatEndineData::update(CallContext& context, int elapsedMs) {
  MediaEngine* bridge = context.mediaEngine();
  // Returning early, here or when the engine gives no events, keeps the earlier rates and previous
  // counts. The next successful call then takes its differences from the last good sample.
  if (!bridge || elapsedMs <= 0) return;
  media::ChatEngineEventData e{};
  if (bridge->getEngineEvents(e) != 0) return;
  const int32_t recorded = che::engineEventWord(e, che::kRecordCount);
  const int32_t played = che::engineEventWord(e, che::kPlayoutCount);
  const int32_t frames = che::engineEventWord(e, che::kEncodedFrames);
  const int32_t encodeTime = che::engineEventWord(e, che::kEncodeTimeMs);
  const int32_t decodeTime = che::engineEventWord(e, che::kDecodeTimeMs);
  // The engine's counts are running totals, so the difference is scaled to one second: 100 more
  // records in 2000 ms give 50. The product is widened to 64 bits because multiplying by 1000
  // could overflow 32.
  recordRate =
      static_cast<int32_t>(static_cast<int64_t>(recorded - prevRecorded) * 1000 / elapsedMs);
  playoutRate = static_cast<int32_t>(static_cast<int64_t>(played - prevPlayed) * 1000 / elapsedMs);
  const int32_t codecFrames = frames - prevCodecFrames;
  // No new encoded frames means no divisor, so both times become zero.
  if (codecFrames == 0) {
    audioEncodeTime = 0;
    audioDecodeTime = 0;
  } else {
    // Time per 50 frames: 30 ms spent on 100 frames gives 30 * 50 / 100 = 15.
    audioEncodeTime =
        static_cast<int32_t>(static_cast<int64_t>(encodeTime - prevEncodeTime) * 50 / codecFrames);
    audioDecodeTime =
        static_cast<int32_t>(static_cast<int64_t>(decodeTime - prevDecodeTime) * 50 / codecFrames);
  }
  log(log_debug, "[ep] audio encoder/decoder %d/%d ms/50 frames", audioEncodeTime, audioDecodeTime);
  prevRecorded = recorded;
  prevPlayed = played;
  prevCodecFrames = frames;
  prevEncodeTime = encodeTime;
  prevDecodeTime = decodeTime;
}

// Turns each group's total into milliseconds per 50 counted items, zero for an empty group, then
// clears the totals so that the next call covers only its own period. The averages stay for
// writeCounters() and emitEvent().
void SystemMonitor::ProcessTimeData::update(int elapsedMs) {
  uint64_t total = 0;
  for (Group& g : groups) {
    g.average =
        g.count == 0 ? 0 : static_cast<int32_t>(static_cast<uint64_t>(g.totalMs) * 50 / g.count);
    total += g.totalMs;
  }
  // The total is scaled to one second of elapsed time: 120 ms of work in 2000 ms is logged as 60.
  log(log_debug, "[ep] sdk audio tx/rx time %d/%d video tx/rx time %d/%d ms/50 frames, total %d ms",
      groups[kAudioSend].average, groups[kAudioReceive].average, groups[kVideoSend].average,
      groups[kVideoReceive].average,
      elapsedMs > 0 ? static_cast<int>(total * 1000 / static_cast<uint64_t>(elapsedMs)) : 0);
  for (Group& g : groups) {
    g.count = 0;
    g.totalMs = 0;
  }
}

// One source shared by all monitors of the process. While it is set, updateCpuUsage() asks it
// instead of the system, and a monitor constructed then creates no cpu_ of its own.
SystemMonitor::CpuSource& SystemMonitor::cpuSourceForTesting() {
  static CpuSource source;
  return source;
}

// ---- Grades -------------------------------------------------------------------------------------

int SystemMonitor::audioRateQuality(int r) {
  if (r > 48) return QUALITY_EXCELLENT;
  if (r > 44) return QUALITY_GOOD;
  if (r >= 40) return QUALITY_POOR;
  return QUALITY_BAD;
}

// Grades the queue wait w and the timer deviation t separately and returns the worse. For w = 15
// and t = 25 both are good; w = 5 with t = 50 is poor because of the timer alone; t above 100 is
// bad whatever w is.
int SystemMonitor::throughputQualityOf(int w, int t) {
  int q = w <= 10    ? QUALITY_EXCELLENT
          : w <= 20  ? QUALITY_GOOD
          : w <= 100 ? QUALITY_POOR
                     : QUALITY_BAD;
  if (t <= 20) {
    q = std::max(q, static_cast<int>(QUALITY_EXCELLENT));
  } else if (t <= 30) {
    q = std::max(q, static_cast<int>(QUALITY_GOOD));
  } else if (t > 100) {
    q = QUALITY_BAD;
  } else {
    q = std::max(q, static_cast<int>(QUALITY_POOR));
  }
  return q;
}

// The load is in hundredths of a percent, as the division by 100 in writeCounters() shows: 7000 is
// 70 % and poor, 8500 is bad, and only a full 10000 is very bad.
int SystemMonitor::cpuQualityOf(unsigned u) {
  if (u > 9999) return QUALITY_VBAD;
  if (u > 8499) return QUALITY_BAD;
  if (u > 6999) return QUALITY_POOR;
  if (u >= 5000) return QUALITY_GOOD;
  return QUALITY_EXCELLENT;
}

bool SystemMonitor::isDottedQuad(const std::string& text) {
  // The wildcard counts here: the monitor reports what the system names, even no address.
  return text == "0.0.0.0" || commons::ipv4_2::is_dotted_quad(text);
}

// An IPv6 gateway loses its zone suffix, so "fe80::1%eth0" becomes "fe80::1"; without a '%' the
// whole text is kept. Text that is neither kind of address gives an empty string.
std::string SystemMonitor::pingableGateway(const std::string& gateway) {
  if (isDottedQuad(gateway)) return gateway;
  if (gateway.find(':') != std::string::npos) return gateway.substr(0, gateway.find('%'));
  return std::string();
}

// ---- Life ---------------------------------------------------------------------------------------

SystemMonitor::SystemMonitor(CallContext& context) : context_(context) {
  if (!cpuSourceForTesting()) cpu_ = std::make_unique<commons::cpu_usage>();
  const int battery = commons::cpu_usage::get_battery_life(nullptr);
  battery_ = batteryByte(battery);
  const int cores = commons::cpu_usage::get_cores();
  // A negative result would wrap to a large number in the unsigned byte, so it is stored as zero.
  cores_ = static_cast<uint8_t>(cores < 0 ? 0 : cores);
  CallSignalCollection& s = context_.signals();
  s.countersReportedSignal.connect(this, &SystemMonitor::onDoneReportCounters);
  s.vocsEventSignal.connect(this, &SystemMonitor::onVocsEvent);
  s.networkChangeSignal.connect(this, &SystemMonitor::onNetworkChanged);
  RtcContext& rtc = context_.rtcContext();
  commons::io_engine_factory* factory = rtc.ioEngineFactory();
  // Pings need the event-driven I/O engine. Otherwise ping_ stays null, which the methods that use
  // it check first.
  if (factory && rtc.ioEngine() && factory->type() == commons::io_engine_factory::ENGINE_EVENT) {
    ping_ = std::make_unique<commons::ping_client>(
        factory, rtc.ioEngine(),
        [this](const std::string& address, int status, int rtt) {
          onPingResult(address, status, rtt);
        },
        kPingIntervalMs);
  }
  gatewayAddress_ = chooseGateway();
  addPingAddress(gatewayAddress_, kPingIntervalMs);
  // Publishes a first event before anything has been measured, with the quality lists still empty
  // and therefore graded zero.
  emitEvent();
}

SystemMonitor::~SystemMonitor() {
  // The ping client goes first because its callback captures this and writes members of the
  // monitor.
  ping_.reset();
  cpu_.reset();
  disconnect_all();
}

std::string SystemMonitor::chooseGateway() const {
  NetworkMonitor* monitor = context_.rtcContext().networkMonitor();
  if (!monitor) return std::string();
  const commons::network::network_info_t& info = monitor->networkInfo();
  return pingableGateway(info.ipv6_only() ? info.gateway_ipv6 : info.gateway_ipv4);
}

bool SystemMonitor::mobileNetwork() const { return isMobileType(context_.networkType()); }

// Looked up at each use rather than kept. The result is null without a call manager or when its
// reporter is not a CallReporter, and callers have to check it.
CallReporter* SystemMonitor::reporter() {
  CallManager* manager = context_.callManager();
  return manager ? dynamic_cast<CallReporter*>(manager->reporter()) : nullptr;
}

// Writes a counter only when the value exceeds what it holds: with 30 stored, 25 changes nothing
// and 40 replaces it. An index outside the reporter's array is ignored.
void SystemMonitor::raise(int index, int value) {
  CallReporter* r = reporter();
  if (!r) return;
  const std::vector<int32_t>& counters = r->eventCounters();
  if (index < 0 || static_cast<size_t>(index) >= counters.size()) return;
  if (value > counters[static_cast<size_t>(index)]) r->setEventCounter(index, value);
}

// ---- Update -------------------------------------------------------------------------------------

void SystemMonitor::updateCpuUsage() {
  const int online = commons::cpu_usage::get_online_cores();
  onlineCores_ = static_cast<uint8_t>(online < 0 ? 0 : online);
  unsigned total = 0;
  unsigned app = 0;
  bool got = false;
  if (cpuSourceForTesting()) {
    got = cpuSourceForTesting()(total, app);
  } else if (cpu_) {
    got = cpu_->get_usage(total, app);
  }
  // When a present source fails to deliver, the last figures stay in force. They are zeroed only
  // when there is no source at all.
  if (got) {
    totalCpu_ = total;
    appCpu_ = app;
    maxTotalCpu_ = std::max(maxTotalCpu_, total);
    maxAppCpu_ = std::max(maxAppCpu_, app);
  } else if (!cpu_ && !cpuSourceForTesting()) {
    totalCpu_ = appCpu_ = maxTotalCpu_ = maxAppCpu_ = 0;
  }
  const int battery = commons::cpu_usage::get_battery_life(nullptr);
  battery_ = batteryByte(battery);
}

void SystemMonitor::QualityCollection::update() {
  const SystemMonitor& m = *monitor;
  recording.update(audioRateQuality(m.chatEngine_.recordRate), kQualityHistory);
  playout.update(audioRateQuality(m.chatEngine_.playoutRate), kQualityHistory);
  // The maximum of the two queue waits is graded, so one slow queue is enough to lower the
  // throughput grade.
  const int engineWait = m.engineQueue_.max_wait_ms;
  const int notificationWait = m.notificationQueue_.max_wait_ms;
  log(log_debug, "[ep] pickup i/o %d/%d timer %d", engineWait, notificationWait, m.timerDeviation_);
  throughput.update(throughputQualityOf(std::max(engineWait, notificationWait), m.timerDeviation_),
                    kQualityHistory);
  cpuQuality = cpuQualityOf(m.totalCpu_);
}

void SystemMonitor::onUpdate(int elapsedMs) {
  // CPU and audio engine come before quality_.update(), which grades totalCpu_ and the two audio
  // rates.
  updateCpuUsage();
  chatEngine_.update(context_, elapsedMs);
  processTime_.update(elapsedMs);
  // The qualities grade the queue figures of the previous update; the fresh ones are collected
  // for the counters below.
  quality_.update();
  // Emptied before the signals go out, so that figures of the previous period do not mix with the
  // newly collected ones.
  engineQueue_ = commons::perf_counter_data();
  notificationQueue_ = commons::perf_counter_data();
  CallSignalCollection& s = context_.signals();
  s.collectInboundPerfCountersSignal.emit(engineQueue_);
  s.collectOutboundPerfCountersSignal.emit(notificationQueue_);
  writeCounters();
  // The first update writes its counters but sends no event; the constructor has already sent one.
  if (firstUpdate_) {
    firstUpdate_ = false;
    return;
  }
  emitEvent();
}

void SystemMonitor::writeCounters() {
  CallReporter* r = reporter();
  if (!r) return;
  raise(kCounterAppCpu, static_cast<int>(appCpu_ / 100));
  raise(kCounterTotalCpu, static_cast<int>(totalCpu_ / 100));
  raise(kCounterCpuQuality, quality_.cpuQuality * 50);
  raise(kCounterCores, cores_);
  raise(kCounterOnlineCores, onlineCores_);
  // Set directly, since a battery level falls as well as rises and raise() would keep the highest.
  // An unknown level leaves the counter as it was.
  if (battery_ != kUnknownBattery) r->setEventCounter(kCounterBattery, static_cast<int>(battery_));
  // Added up over the updates, unlike the wait and length below, which keep their maximum.
  r->incEventCounter(kCounterQueueTasks, engineQueue_.count);
  raise(kCounterQueueLongestWait, engineQueue_.max_wait_ms);
  raise(kCounterQueueLength, engineQueue_.queue_size);
  raise(kCounterTimerDeviation, timerDeviation_);
  const ProcessTimeData::Group* g = processTime_.groups;
  r->setEventCounter(kCounterAudioSendTime, g[ProcessTimeData::kAudioSend].average);
  r->setEventCounter(kCounterAudioReceiveTime, g[ProcessTimeData::kAudioReceive].average);
  r->setEventCounter(kCounterVideoSendTime, g[ProcessTimeData::kVideoSend].average);
  r->setEventCounter(kCounterVideoReceiveTime, g[ProcessTimeData::kVideoReceive].average);
  RtcContext& rtc = context_.rtcContext();
  raise(kCounterCachedReports,
        static_cast<int>(rtc.cacheManager().reportDocument().reportCacheList.size()));
  auto* service = dynamic_cast<ReportService*>(rtc.getReportService());
  if (service) r->setEventCounter(kCounterReportSuccessRate, service->successRate());
  raise(kCounterWanPing, wanPingMax_);
  raise(kCounterGatewayPing, gatewayPingMax_);
}

void SystemMonitor::emitEvent() {
  signal::EndpointQualityData d;
  // A depth of 1 reads just the newest grade, so the event describes the latest update and not the
  // history.
  d.recordingQuality = quality_.recording.getWorstQuality(1);
  d.playoutQuality = quality_.playout.getWorstQuality(1);
  d.throughputQuality = quality_.throughput.getWorstQuality(1);
  d.cpuQuality = quality_.cpuQuality;
  const ProcessTimeData::Group* g = processTime_.groups;
  d.audioSendTime = g[ProcessTimeData::kAudioSend].average;
  d.audioReceiveTime = g[ProcessTimeData::kAudioReceive].average;
  d.videoSendTime = g[ProcessTimeData::kVideoSend].average;
  d.videoReceiveTime = g[ProcessTimeData::kVideoReceive].average;
  // The event has one byte for this, so only the low eight bits of ownerValue are passed on.
  d.videoSendFlag = static_cast<uint8_t>(g[ProcessTimeData::kVideoSend].ownerValue & 0xff);
  d.videoReceiveFlag = static_cast<uint8_t>(g[ProcessTimeData::kVideoReceive].ownerValue & 0xff);
  log(log_debug, "[ep] A/recoding %s A/playout %s S/CPU %s S/throughput %s",
      qualityName(d.recordingQuality), qualityName(d.playoutQuality), qualityName(d.cpuQuality),
      qualityName(d.throughputQuality));
  context_.signals().endpointQualitySignal.emit(d);
}

// ---- Pings --------------------------------------------------------------------------------------

void SystemMonitor::addPingAddress(const std::string& address, int intervalMs) {
  if (!ping_ || address.empty() || address == "0.0.0.0") return;
  // IPv6 addresses are never pinged.
  if (!isDottedQuad(address)) return;
  ping_->add_address(address, static_cast<uint32_t>(intervalMs));
}

void SystemMonitor::onPingResult(const std::string& address, int status, int rtt) {
  // A failed ping counts as kFailedPingMs, so failures also enter the maximum instead of vanishing
  // from it.
  const int value = status != 0 ? kFailedPingMs : rtt;
  // The gateway is compared first, so a result for an address that is both gateway and WAN counts
  // for the gateway. Results for an address no longer remembered are dropped.
  if (!gatewayAddress_.empty() && address == gatewayAddress_) {
    gatewayPingMax_ = std::max(gatewayPingMax_, value);
    raise(kCounterGatewayPing, gatewayPingMax_);
  } else if (!wanAddress_.empty() && address == wanAddress_) {
    wanPingMax_ = std::max(wanPingMax_, value);
    raise(kCounterWanPing, wanPingMax_);
  }
}

void SystemMonitor::onNetworkChanged(bool, int, int) {
  if (!ping_) return;
  // Both addresses belong to the old network and are forgotten with their pings. On a mobile
  // network nothing replaces them; otherwise the new gateway is added here, and the WAN address
  // returns with the next successful VOCS event.
  ping_->remove_all_addresses();
  gatewayAddress_.clear();
  wanAddress_.clear();
  if (mobileNetwork()) return;
  const std::string gateway = chooseGateway();
  if (gateway != gatewayAddress_) {
    gatewayAddress_ = gateway;
    addPingAddress(gatewayAddress_, kPingIntervalMs);
  }
}

void SystemMonitor::onVocsEvent(const signal::VocsEventData& event) {
  if (event.code != 0) return;
  const std::string& wan = event.wan_ip;
  // Accepts a dotted quad or text with a colon, taken as IPv6. The latter is remembered as the WAN
  // address, though addPingAddress() will not ping it.
  if (!isDottedQuad(wan) && wan.find(':') == std::string::npos) return;
  // An address that is already the current one needs no second registration.
  if (!ping_ || wan == wanAddress_ || mobileNetwork()) return;
  wanAddress_ = wan;
  addPingAddress(wanAddress_, kPingIntervalMs);
}

void SystemMonitor::onDoneReportCounters() {
  CallReporter* r = reporter();
  if (!r) return;
  // Counters written through raise() could otherwise never fall, and the summed task count would
  // run on into the next report. Battery level and report success rate are absent from the list
  // because writeCounters() overwrites them directly.
  static const int kCleared[] = {44, 45, 47, 48, 46, 51, 52, 53, 54, 55, 56, 57, 58, 75, 76};
  for (int id : kCleared) r->setEventCounter(id, 0);
}

}  // namespace rtc
}  // namespace tavro
