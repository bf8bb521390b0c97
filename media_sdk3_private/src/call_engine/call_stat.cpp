/*
 * Keeps the traffic figures of one call and turns them into rates for the host and the call
 * reporter. The packet paths add payload bytes and counts as packets pass; a tick reads the I/O
 * engine's running totals and compares them with a saved snapshot. Everything meets in
 * currentStats, whose rate fields hold the interval updateStat last worked on. A report tick
 * therefore computes and publishes the rates of the report interval first, then computes them
 * again over the tick for the host. The destructor runs a last tick before it hands out the final
 * figures.
 */
#include "call_engine/call_stat.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/call_reporter.h"
#include "call_engine/report_endpoints.h"
#include "call_engine/report_service.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;
using commons::log_info;

namespace {

// Event counters of table A, set by every counter report.
enum TrafficCounter : int {
  kCounterTxKBitRate = 62,
  kCounterRxKBitRate = 63,
  kCounterAudioTxKBitRate = 20,
  kCounterAudioRxKBitRate = 21,
  kCounterTxKBytes = 64,
  kCounterRxKBytes = 65,
  kCounterTxPacketRate = 66,
  kCounterRxPacketRate = 67,
  kCounterP2PTxKBitRate = 68,
  kCounterP2PPeerDelay = 69,
  kCounterBroadcastTxKBitRate = 70,
  kCounterBroadcastRxKBitRate = 71,
  kCounterReportTxKBitRate = 72,
  kCounterPeerCount = 73,
  kCounterMuteBits = 43,
  kCounterClientRole = 59,
  kCounterLastError = 39,
  kCounterSecondLastError = 40,
  kCounterThirdLastError = 41,
};

// A rate computed in double, truncated toward zero to int; values beyond int saturate rather
// than overflow the conversion.
int toInt(double v) {
  // NaN is the one value that differs from itself. Neither range check below would catch it, and
  // its conversion to int is undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int>(v);
}

uint16_t rate16(double v) { return static_cast<uint16_t>(toInt(v)); }

// The low 32 bits of the steady clock, which wrap after about 49.7 days. Compare two such values
// by their difference, as elapsed() does, not by size.
uint32_t steadyNow32() { return static_cast<uint32_t>(report_clock::steadyMs()); }

}  // namespace

// ---- Text helpers -------------------------------------------------------------------------------

std::string formatDuration(uint32_t s) {
  char buf[48];
  // Once there are hours, the minutes are written even when they are zero: 3605 s gives "1h0m5s".
  const uint32_t h = s / 3600;
  const uint32_t m = (s % 3600) / 60;
  const uint32_t r = s % 60;
  if (h > 0) {
    std::snprintf(buf, sizeof(buf), "%uh%um%us", h, m, r);
  } else if (m > 0) {
    std::snprintf(buf, sizeof(buf), "%um%us", m, r);
  } else {
    std::snprintf(buf, sizeof(buf), "%us", r);
  }
  return buf;
}

std::string formatSize(uint32_t v) {
  char buf[32];
  // From 2^20 on the unit is M and the digits after the point count K: 1048576 gives "1.0M",
  // 2102272 (2 M and 5 K) gives "2.5M".
  if (v > 1048575) {
    std::snprintf(buf, sizeof(buf), "%u.%uM", v >> 20, (v >> 10) & 1023);
  } else if (((v >> 10) & 1023) != 0) {
    std::snprintf(buf, sizeof(buf), "%u.%uK", v >> 10, v & 1023);
  } else {
    std::snprintf(buf, sizeof(buf), "%u", v);
  }
  return buf;
}

// ---- Life ---------------------------------------------------------------------------------------

CallStat::TestHooks& CallStat::testHooks() {
  static TestHooks hooks;
  return hooks;
}

int CallStat::elapsed(uint32_t from, uint32_t to) {
  // The unsigned subtraction holds across the wrap of the 32-bit clock: from 4294967040 to 256
  // gives 512. A difference of 2^31 or more reads as negative.
  const int32_t d = static_cast<int32_t>(to - from);
  // Callers divide by the result, so two readings in the same millisecond count as 1 ms.
  if (d == 0) return 1;
  if (d < 0) return kNegativeElapsed;
  return d;
}

CallStat::CallStat(CallContext& c) : context(c), systemMonitor(c) {
  currentStats.startTimeMs = static_cast<int64_t>(report_clock::wallMs());
  startSteadyMs = static_cast<int64_t>(report_clock::steadyMs());
  reportBaseStats = currentStats;
  tickBaseStats = currentStats;
  // updateStat takes the engine's totals as the call's own bytes and subtracts no start value;
  // without this reset they would include earlier traffic.
  if (commons::io_engine_base* io = ioEngine()) io->reset_bytes();
  if (!testHooks().noTimer)
    timer = context.rtcContext().createTimer([this] { onTimer(false); }, kTickMs);
  if (timer) timer->make_lax();  // statistics: may run a read window late
  context.signals().vosQosSignal.connect(this, &CallStat::onVosQosStat);
}

CallStat::~CallStat() {
  // Comes first because it brings currentStats up to date for the log line and the RtcStats below.
  // It may also publish a last report, which needs the errors and quality samples cleared further
  // down.
  onTimer(true);
  log(log_info, "**CALL STATS: duration %s, tx %s bytes, rx %s bytes, total %s bytes",
      formatDuration(currentStats.durationSec).c_str(), formatSize(currentStats.txBytes).c_str(),
      formatSize(currentStats.rxBytes).c_str(),
      formatSize(currentStats.txBytes + currentStats.rxBytes).c_str());
  RtcStats stats{};
  toRtcStats(stats);
  context.rtcContext().notification().onLeaveChannel(stats);
  videoToClientQuality.clear();
  videoToVosQuality.clear();
  audioToClientQuality.clear();
  audioToVosQuality.clear();
  cachedErrors.clear();
  // The monitor goes before the timer (members in reverse order); the signal connections go
  // last, with the has_slots base.
}

commons::io_engine_base* CallStat::ioEngine() {
  return testHooks().ioEngine ? testHooks().ioEngine : context.rtcContext().ioEngine();
}

// ---- Feeding ------------------------------------------------------------------------------------

void CallStat::onAudioPacket(bool incoming, const audio_packet_t& p, int result, uint64_t spentMs) {
  SystemMonitor::ProcessTimeData::Group& g =
      systemMonitor.processTime().groups[incoming ? SystemMonitor::ProcessTimeData::kAudioReceive
                                                  : SystemMonitor::ProcessTimeData::kAudioSend];
  ++g.count;
  g.totalMs += static_cast<uint32_t>(spentMs);
  // Payload bytes alone; the overall txBytes and rxBytes come from the I/O engine, so the media
  // totals need not add up to them.
  const uint32_t size = static_cast<uint32_t>(p.payload.size());
  if (incoming) {
    ++trace.audioPacketsReceived;
    // A refused packet (nonzero result) is counted here as well as in the received count and the
    // bytes: 10 packets with 2 refused give 10 and 2.
    if (result != 0) ++trace.audioReceiveRefused;
    currentStats.audioRxBytes += size;
    return;
  }
  if (p.media) {
    ++trace.audioVoicePacketsSent;
    // Taken from packets with media set; updateChatEngineCounters publishes the latest one as
    // counter 22.
    lastAudioCodec = p.codec;
  } else {
    ++trace.audioOtherPacketsSent;
  }
  currentStats.audioTxBytes += size;
  if (result != 0) ++trace.audioSendRefused;
}

void CallStat::onVideoPacket(bool incoming, const video_packet_t& p, int result, uint64_t spentMs) {
  SystemMonitor::ProcessTimeData::Group& g =
      systemMonitor.processTime().groups[incoming ? SystemMonitor::ProcessTimeData::kVideoReceive
                                                  : SystemMonitor::ProcessTimeData::kVideoSend];
  ++g.count;
  g.totalMs += static_cast<uint32_t>(spentMs);
  const uint32_t size = static_cast<uint32_t>(p.payload.size());
  if (incoming) {
    ++trace.videoPacketsReceived;
    if (result != 0) ++trace.videoReceiveRefused;
    currentStats.videoRxBytes += size;
    return;
  }
  ++trace.videoPacketsSent;
  // Both values describe the last video packet sent and go out as counters 23 and 38. The flag is
  // bit 2 of desc2, and updateVideoTraceStats also passes it to the system monitor.
  lastVideoAttribute = p.desc1;
  lastVideoFlag = (p.desc2 & 0x04) ? 1 : 0;
  currentStats.videoTxBytes += size;
  if (result != 0) ++trace.videoSendRefused;
}

void CallStat::cacheError(int code) {
  // A report carries the last three codes; a burst of warnings between two reports (or a call
  // without a reporter, which never clears the list) keeps no more than those.
  if (cachedErrors.size() >= kKeptErrors) cachedErrors.erase(cachedErrors.begin());
  cachedErrors.push_back(code);
}

void CallStat::addBroadcastBytes(bool incoming, uint32_t bytes) {
  (incoming ? currentStats.broadcastRxBytes : currentStats.broadcastTxBytes) += bytes;
}

// ---- The tick -----------------------------------------------------------------------------------

void CallStat::onTimer(bool final) {
  const uint32_t now = steadyNow32();
  // The first tick has no predecessor and takes the nominal 2000 ms with a deviation of 0. Later,
  // a tick after 2030 ms gives duration 2030 and deviation 30.
  const int duration =
      lastTickMs == 0 ? static_cast<int>(kTickMs) : elapsed(static_cast<uint32_t>(lastTickMs), now);
  const int jitter = lastTickMs == 0 ? 0 : std::abs(duration - static_cast<int>(kTickMs));
  systemMonitor.setTimerDeviation(jitter);
  systemMonitor.onUpdate(duration);

  // The first pass finds lastPrintMs at 0, records the time and prints nothing. The summary is
  // written before updateStat runs, so it shows the figures of the tick before.
  if (static_cast<uint32_t>(now - static_cast<uint32_t>(lastPrintMs)) > kPrintIntervalMs) {
    const int64_t old = lastPrintMs;
    lastPrintMs = now;
    if (old != 0) printStat(now);
  }

  const int r = elapsed(static_cast<uint32_t>(lastReportMs), now);
  bool report = false;
  CallManager* manager = context.callManager();
  // The first comparison is strict: with ticks exactly 2000 ms apart, 6000 is not enough and the
  // report comes at 8000.
  if (r > kReportIntervalMs || (manager && manager->isQuickWexilReport()) ||
      (r >= kFinalReportMs && final)) {
    // While lastReportMs is 0, r measures no real interval, so this pass starts the interval
    // without reporting.
    report = lastReportMs != 0;
    lastReportMs = now;
  }
  if (report) {
    // Leaves the rates of the whole report interval in currentStats for publishReportCounters to
    // read.
    updateStat(reportBaseStats, r);
    // Has to run before updateTraceCounters, which publishes the two rates this step stores in
    // trace and then clears the block.
    updateChatEngineCounters(r);
    updateTraceCounters(r);
    updateQosCounters(r);
    if (manager && manager->reporter()) {
      publishReportCounters();
      cachedErrors.clear();
      if (auto* reporter = dynamic_cast<CallReporter*>(manager->reporter()))
        reporter->reportCounters();
      reportBaseStats = currentStats;
    }
  }

  // Overwrites the same rate fields with those of the tick. It measures from tickBaseStats, so the
  // totals a report has just refreshed do not shorten the difference.
  updateStat(tickBaseStats, duration);
  // Set after updateStat, which takes a nonzero lastTickMs as the sign that there is an earlier
  // tick to measure from.
  lastTickMs = now;
  RtcStats stats{};
  toRtcStats(stats);
  context.rtcContext().notification().onRtcStats(stats);
  tickBaseStats = currentStats;

  if (manager) {
    if (netob::INetObserver* observer = manager->networkObserver()) observer->onPeriodic();
  }
}

// Needs a call manager with a reporter; onTimer checks both, nothing here does.
void CallStat::publishReportCounters() {
  ICallReporter* reporter = context.callManager()->reporter();
  CallManager* manager = context.callManager();
  const RtcEngineStats& s = currentStats;
  reporter->setEventCounter(kCounterTxKBitRate, s.txKBitRate);
  reporter->setEventCounter(kCounterRxKBitRate, s.rxKBitRate);
  reporter->setEventCounter(kCounterAudioTxKBitRate, s.audioTxKBitRate);
  reporter->setEventCounter(kCounterAudioRxKBitRate, s.audioRxKBitRate);
  reporter->setEventCounter(kCounterTxKBytes, static_cast<int>(s.txBytes / 1024));
  reporter->setEventCounter(kCounterRxKBytes, static_cast<int>(s.rxBytes / 1024));
  reporter->setEventCounter(kCounterTxPacketRate, s.txPacketRate);
  reporter->setEventCounter(kCounterRxPacketRate, s.rxPacketRate);
  reporter->setEventCounter(kCounterP2PTxKBitRate, s.p2pTxKBitRate);
  reporter->setEventCounter(kCounterP2PPeerDelay,
                            static_cast<uint16_t>(manager->getP2PPeerDelay()));
  reporter->setEventCounter(kCounterBroadcastTxKBitRate, s.broadcastTxKBitRate);
  reporter->setEventCounter(kCounterBroadcastRxKBitRate, s.broadcastRxKBitRate);
  reporter->setEventCounter(kCounterReportTxKBitRate, s.reportTxKBitRate);
  IPeerManager* peers = context.getIPeerManager();
  reporter->setEventCounter(kCounterPeerCount, peers ? peers->getPeerCount() : 0);
  const CallParameterCollection& p = context.parameters();
  // One bit per switch: own audio muted together with the peers' video gives 1 + 8 = 9.
  int mute = 0;
  if (p.audio.muteMe.value) mute |= 1;
  if (p.audio.mutePeers.value) mute |= 2;
  if (p.video.muteMe.value) mute |= 4;
  if (p.video.mutePeers.value) mute |= 8;
  reporter->setEventCounter(kCounterMuteBits, mute);
  if (context.channelProfile() == CallContext::kProfileLiveBroadcasting) {
    reporter->setEventCounter(kCounterClientRole, context.clientRole());
  }
  // Read from the back, newest first, with -1 for an empty place: with two codes cached, counter
  // 39 gets the second, 40 the first and 41 gets -1.
  const size_t n = cachedErrors.size();
  reporter->setEventCounter(kCounterLastError, n >= 1 ? cachedErrors[n - 1] : -1);
  reporter->setEventCounter(kCounterSecondLastError, n >= 2 ? cachedErrors[n - 2] : -1);
  reporter->setEventCounter(kCounterThirdLastError, n >= 3 ? cachedErrors[n - 3] : -1);
}

// Computes rates against base, then stores the new totals. base must not be currentStats itself:
// the audio, video and broadcast differences would all be 0.
void CallStat::updateStat(const RtcEngineStats& base, int elapsedMs) {
  commons::io_engine_base* io = ioEngine();
  const uint32_t tx = io ? static_cast<uint32_t>(io->tx_bytes()) : 0;
  const uint32_t rx = io ? static_cast<uint32_t>(io->rx_bytes()) : 0;
  const uint32_t txPackets = io ? static_cast<uint32_t>(io->tx_packets()) : 0;
  const uint32_t rxPackets = io ? static_cast<uint32_t>(io->rx_packets()) : 0;
  auto* service = dynamic_cast<ReportService*>(context.rtcContext().getReportService());
  const uint32_t reportTx = service ? service->txBytes() : 0;
  RtcEngineStats& s = currentStats;
  const double d = static_cast<double>(elapsedMs);
  if (lastTickMs != 0) {
    // The totals are kept in 32 bits: a long call passes 4 GiB, and the difference taken modulo
    // 2^32 is still the bytes of the interval where a signed one would turn negative.
    auto kbit = [d](uint32_t now, uint32_t was) {
      // Bytes times 8 over milliseconds is kbit/s: 250000 bytes in 2000 ms give 1000. Across the
      // wrap, 4294967000 to 704 counts as 1000 bytes.
      return rate16(static_cast<double>(now - was) * 8.0 / d);
    };
    s.txKBitRate = kbit(tx, base.txBytes);
    s.rxKBitRate = kbit(rx, base.rxBytes);
    s.audioTxKBitRate = kbit(s.audioTxBytes, base.audioTxBytes);
    s.audioRxKBitRate = kbit(s.audioRxBytes, base.audioRxBytes);
    s.videoTxKBitRate = kbit(s.videoTxBytes, base.videoTxBytes);
    s.videoRxKBitRate = kbit(s.videoRxBytes, base.videoRxBytes);
    s.broadcastTxKBitRate = kbit(s.broadcastTxBytes, base.broadcastTxBytes);
    s.broadcastRxKBitRate = kbit(s.broadcastRxBytes, base.broadcastRxBytes);
    s.reportTxKBitRate = kbit(reportTx, base.reportTxBytes);
    s.txPacketRate = rate16(static_cast<double>(txPackets - base.txPackets) * 1000.0 / d);
    s.rxPacketRate = rate16(static_cast<double>(rxPackets - base.rxPackets) * 1000.0 / d);
  }
  s.reportTxBytes = reportTx;
  s.txBytes = tx;
  s.rxBytes = rx;
  s.txPackets = txPackets;
  s.rxPackets = rxPackets;
  // Uses the 64-bit steady clock, so neither the wrap of the 32-bit tick times nor a change of the
  // wall clock affects the duration.
  s.durationSec = static_cast<uint32_t>(
      (static_cast<int64_t>(report_clock::steadyMs()) - startSteadyMs) / 1000);
  CallManager* manager = context.callManager();
  const uint32_t p2p = manager ? manager->getP2PSentDataSize() : 0;
  if (lastTickMs != 0)
    s.p2pTxKBitRate = rate16(static_cast<double>(p2p - base.p2pTxBytes) * 8.0 / d);
  s.p2pTxBytes = p2p;
  if (commons::debug_log_on()) {
    log(log_debug,
        "start duration: %d s, calc duration: %d ms, byte rate (kbps): tx=%u, rx=%u, total=%u",
        static_cast<int>(s.durationSec), elapsedMs, static_cast<unsigned>(s.txKBitRate),
        static_cast<unsigned>(s.rxKBitRate), static_cast<unsigned>(s.txKBitRate) + s.rxKBitRate);
  }
}

void CallStat::toRtcStats(RtcStats& out) {
  const RtcEngineStats& s = currentStats;
  out.duration = s.durationSec;
  out.txBytes = s.txBytes;
  out.rxBytes = s.rxBytes;
  out.txKBitRate = s.txKBitRate;
  out.rxKBitRate = s.rxKBitRate;
  // Receive comes before send in these four: audio in and out, then video in and out.
  out.rate1 = s.audioRxKBitRate;
  out.rate2 = s.audioTxKBitRate;
  out.rate3 = s.videoRxKBitRate;
  out.rate4 = s.videoTxKBitRate;
  IPeerManager* peers = context.getIPeerManager();
  // The + 1 adds the local user: three peers give 4, and a call not yet joined gives 0.
  out.users = context.joined() ? static_cast<unsigned>((peers ? peers->getPeerCount() : 0) + 1) : 0;
  // The monitor's figures are divided by 100 for the host: 1234 goes out as 12.34.
  out.usage1 = systemMonitor.appCpu() / 100.0;
  out.usage2 = systemMonitor.totalCpu() / 100.0;
}

void CallStat::printStat(uint64_t) {
  if (commons::log_config::enabled_filters.load() & log_info) {
    const unsigned app = systemMonitor.maxAppCpu();
    const unsigned total = systemMonitor.maxTotalCpu();
    log(log_info,
        "**CALL STATS: duraton %s cpu app/total %u.%u/%u.%u battery %d "
        "tx/rx: %s/%s kbps %s/%s bytes",
        formatDuration(currentStats.durationSec).c_str(), app / 100, app % 100, total / 100,
        total % 100, static_cast<int>(systemMonitor.battery()),
        formatSize(currentStats.txKBitRate).c_str(), formatSize(currentStats.rxKBitRate).c_str(),
        formatSize(currentStats.txBytes).c_str(), formatSize(currentStats.rxBytes).c_str());
  }
  // Stands outside the log test, so the peaks start anew at each summary even when info lines are
  // off.
  systemMonitor.resetCpuPeaks();
}

}  // namespace rtc
}  // namespace tavro
