// What the call statistics gather between two counter reports and publish at each: the media
// engine's event record with the audio device checks, the trace statistics and packet counts,
// the media-server link loss, and the packet observer's own figures.
#include <algorithm>
#include <cstring>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/call_reporter.h"
#include "call_engine/call_stat.h"
#include "call_engine/packet_observer_chain.h"
#include "call_engine/report_endpoints.h"
#include "common/log.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_debug;

namespace {

constexpr int kMaxCappedRate = 1000;
// A device callback rate in 1..39 per second means the device is failing.
constexpr int kDeviceRateFloor = 40;
constexpr int kWarningRecordingDevice = 1021;
constexpr int kWarningPlayoutDevice = 1020;

// Indices of the refused-packet counters (the packet observer's refusals are added to them).
constexpr int kCounterAudioSendRefused = 112;
constexpr int kCounterAudioReceiveRefused = 113;
constexpr int kCounterVideoSendRefused = 116;
constexpr int kCounterVideoReceiveRefused = 117;
// updateTraceCounters reads counters 24 and 25 back from the reporter's table to work out counter
// 109.
constexpr int kCounterFramesPerPacket = 24;
constexpr int kCounterInterleavesPerPacket = 25;

// Null when there is no manager, no reporter, or a reporter of another class. Needed where the
// counter table is read back; setting counters takes just the interface from anyReporter.
CallReporter* callReporter(CallContext& context) {
  CallManager* m = context.callManager();
  return m ? dynamic_cast<CallReporter*>(m->reporter()) : nullptr;
}

ICallReporter* anyReporter(CallContext& context) {
  CallManager* m = context.callManager();
  return m ? m->reporter() : nullptr;
}

// The host's packet-observer adapter behind the call's filter: the filter itself, or the first of
// the chain that joins it with the packet encryption. Null when the call has no host observer.
CallManager::PacketObserverFilter* hostObserverFilter(IPacketObserverFilter* filter) {
  // A chain has to be unwrapped first, as the host's filter sits one level down. A null filter
  // passes through both casts as null.
  if (auto* chain = dynamic_cast<PacketObserverChain*>(filter)) filter = chain->observer();
  return dynamic_cast<CallManager::PacketObserverFilter*>(filter);
}

}  // namespace

// ---- Feeding -----------------------------------------------------------------------------------

void CallStat::updateAudioTraceStats(const che::RemoteAudioStats& stats) {
  // Adds up what the engine delivers between two reports; samples is the divisor
  // updateTraceCounters applies later. The sums are cut to 16 bits at each addition.
  for (int i = 0; i < 6; ++i) trace.remoteAudioSums[i] = static_cast<uint16_t>(trace.remoteAudioSums[i] + stats.values[i]);
  trace.remoteAudioSamples += stats.samples;
}

void CallStat::updateVideoTraceStats(const che::LocalVideoStats& local, const che::RemoteVideoStats& remote) {
  // Local values 1 and 2 are not summed: the latest update replaces them and they are published as
  // they stand.
  trace.localVideoLatest[0] = local.values[0];
  trace.localVideoLatest[1] = local.values[1];
  for (int i = 0; i < 12; ++i) {
    trace.localVideoSums[i] = static_cast<uint16_t>(trace.localVideoSums[i] + local.values[i + 2]);
  }
  trace.localVideoSamples += local.samples;
  for (int i = 0; i < 6; ++i) trace.remoteVideoSums[i] = static_cast<uint16_t>(trace.remoteVideoSums[i] + remote.values[i]);
  trace.remoteVideoSamples += remote.samples;
  trace.remoteVideoFlag = remote.flag;
  // Encoder time = local value 8 x 50 / local value 5; decoder time = remote value 6 x 50 /
  // remote value 3.
  const int encoder = local.values[4] != 0 ? local.values[7] * 50 / local.values[4] : 0;
  // Both times come from this single update, not from the sums: remote value 6 at 10 and value 3
  // at 25 give 10 * 50 / 25 = 20. A zero divisor gives 0.
  const int decoder = remote.values[2] != 0 ? remote.values[5] * 50 / remote.values[2] : 0;
  SystemMonitor::ChatEndineData& engine = systemMonitor.chatEngineData();
  engine.videoEncodeTime = encoder;
  engine.videoDecodeTime = decoder;
  SystemMonitor::ProcessTimeData& times = systemMonitor.processTime();
  // The sending side has no flag in its statistics, so the one onVideoPacket kept from the last
  // sent packet stands in; the receiving side's comes with the update.
  times.groups[SystemMonitor::ProcessTimeData::kVideoSend].ownerValue = lastVideoFlag;
  times.groups[SystemMonitor::ProcessTimeData::kVideoReceive].ownerValue = remote.flag;
  if (commons::debug_log_on()) log(log_debug, "[ep] video encoder/decoder %d/%d ms/10 frames", encoder, decoder);
}

// Adds one sample to each of the four deques, whatever the channel. updateQosCounters later drops
// the old ones and averages the rest.
void CallStat::onVosQosStat(int, const signal::VosQosData& data) {
  videoToClientQuality.push_back(data.video_to_client);
  videoToVosQuality.push_back(data.video_to_vos);
  audioToClientQuality.push_back(data.audio_to_client);
  audioToVosQuality.push_back(data.audio_to_vos);
  // Each deque is pruned by its own samples' times, so each is bounded on its own.
  bool dropped = false;
  for (std::deque<QualitySample>* d : {&videoToClientQuality, &videoToVosQuality, &audioToClientQuality,
                                       &audioToVosQuality}) {
    if (d->size() <= kMaxQualitySamples) continue;
    // One call adds one sample per deque, so removing one is enough to stay at kMaxQualitySamples.
    d->pop_front();
    dropped = true;
  }
  // Counts once per call, even when several deques were full; the counter's answer decides whether
  // a line is logged.
  if (dropped && qualityDrops.count(commons::steady_now_ms())) {
    log(commons::log_warning, "link quality samples over %zu: oldest dropped (%llu since the last line, %llu in all)",
        kMaxQualitySamples, static_cast<unsigned long long>(qualityDrops.since_last_line()),
        static_cast<unsigned long long>(qualityDrops.total()));
  }
}

// ---- Report steps ------------------------------------------------------------------------------

void CallStat::updateChatEngineCounters(int elapsedMs) {
  MediaEngine* media = context.mediaEngine();
  ICallReporter* reporter = anyReporter(context);
  // elapsedMs is a divisor below, hence the check on it.
  if (!media || !reporter || elapsedMs <= 0) return;
  media::ChatEngineEventData e{};
  if (media->getEngineEvents(e) != 0) return;
  const media::ChatEngineEventData& p = lastEngineEvents;
  auto word = [](const media::ChatEngineEventData& r, int position) { return che::engineEventWord(r, position); };
  auto delta = [&](int position) {
    // Subtracting as unsigned keeps the difference right when a 32-bit count wraps: from
    // 4294967280 to 16 gives 32.
    return static_cast<int32_t>(static_cast<uint32_t>(word(e, position)) - static_cast<uint32_t>(word(p, position)));
  };
  // Growth per second: 400 more in 8000 ms gives 50. The product is formed in 64 bits, as a growth
  // above 2147483 times 1000 would not fit in an int.
  auto rate = [&](int position) { return static_cast<int>(static_cast<int64_t>(delta(position)) * 1000 / elapsedMs); };
  auto capped = [](int v) { return std::min(v, kMaxCappedRate); };

  const int recordRate = capped(rate(che::kRecordCount));
  const int playoutRate = capped(rate(che::kPlayoutCount));
  // Levels and states go out as they stand in the record; the running counts go out as rates.
  reporter->setEventCounter(3, word(e, che::kApmDelayValue));
  reporter->setEventCounter(4, word(e, che::kEchoLevel));
  reporter->setEventCounter(5, word(e, che::kEchoMetric1));
  reporter->setEventCounter(6, word(e, che::kEchoMetric2));
  reporter->setEventCounter(7, word(e, che::kNearOutLevel));
  reporter->setEventCounter(8, word(e, che::kNearInLevel));
  reporter->setEventCounter(9, word(e, che::kEncodeInLevel));
  reporter->setEventCounter(11, word(e, che::kFarInLevel));
  reporter->setEventCounter(12, word(e, che::kApmLevel));
  reporter->setEventCounter(10, word(e, che::kAudioStateFlags));
  reporter->setEventCounter(13, capped(rate(che::kEchoMetric5)));
  reporter->setEventCounter(14, word(e, che::kPlayoutStatValue));
  reporter->setEventCounter(18, word(e, che::kRouting));
  reporter->setEventCounter(19, word(e, che::kMid));
  reporter->setEventCounter(22, lastAudioCodec);
  reporter->setEventCounter(23, lastVideoAttribute);
  reporter->setEventCounter(38, lastVideoFlag);
  reporter->setEventCounter(15, recordRate);
  reporter->setEventCounter(16, playoutRate);
  reporter->setEventCounter(17, capped(rate(che::kRecordStatCount)));
  reporter->setEventCounter(88, rate(che::kReceivedPacketCount));
  const uint32_t frames = static_cast<uint32_t>(delta(che::kEncodedFrames));
  // With no new frames there is nothing to divide by, and counters 28 and 29 are not set.
  // Otherwise they give time per 50 encoded frames: 1200 ms over 400 frames give 150.
  if (frames != 0) {
    reporter->setEventCounter(28, static_cast<int>(static_cast<uint32_t>(delta(che::kEncodeTimeMs)) * 50u / frames));
    reporter->setEventCounter(29, static_cast<int>(static_cast<uint32_t>(delta(che::kDecodeTimeMs)) * 50u / frames));
  }
  reporter->setEventCounter(36, word(e, che::kEchoMetric3));
  reporter->setEventCounter(37, word(e, che::kEchoMetric4));
  // These two rates are not sent here. They wait in trace until updateTraceCounters publishes them
  // as counters 80 and 81, so this method has to run first.
  trace.encodedFrameRate = static_cast<uint32_t>(static_cast<int64_t>(delta(che::kEncodedFrames)) * 1000 / elapsedMs);
  trace.sentAudioPacketRate = static_cast<uint32_t>(rate(che::kSentPacketCount));
  // p refers to lastEngineEvents, so the copy must follow the last use of delta and rate; made
  // earlier, it would turn every later difference into 0.
  lastEngineEvents = e;
  RtcEngineNotification& n = context.rtcContext().notification();
  // A rate of 0 raises no warning, nor does 40 or more: 25 warns, 0 and 40 do not.
  if (recordRate > 0 && recordRate < kDeviceRateFloor) n.onWarning(kWarningRecordingDevice, nullptr);
  if (playoutRate > 0 && playoutRate < kDeviceRateFloor) n.onWarning(kWarningPlayoutDevice, nullptr);
}

void CallStat::updateTraceCounters(int elapsedMs) {
  TraceBlock& t = trace;
  // Scales sums by 1000 over the samples: 120 over 4000 gives 30. Index 0 is left out of the loop
  // and goes out as its plain sum in counter 82.
  if (t.remoteAudioSamples != 0) {
    for (int i = 1; i < 6; ++i) t.remoteAudioSums[i] = static_cast<uint16_t>(t.remoteAudioSums[i] * 1000u / t.remoteAudioSamples);
  }
  // localVideoSums[k] holds the sum of local value k + 3.
  auto local = [&t](int value) -> uint16_t& { return t.localVideoSums[value - 3]; };
  if (t.localVideoSamples != 0) {
    // Needs the raw sum of value 5 and so comes before the loop that scales it: sums of 600 and
    // 200 give 600 * 50 / 200 = 150. The loops below leave value 8 out.
    if (local(5) != 0) local(8) = static_cast<uint16_t>(local(8) * 50u / local(5));
    for (int v : {3, 4, 5, 6, 7, 10, 11, 13, 14}) local(v) = static_cast<uint16_t>(local(v) * 1000u / t.localVideoSamples);
    // Values 9 and 12 are scaled by 8 instead of 1000: 40000 over 4000 gives 80.
    for (int v : {9, 12}) local(v) = static_cast<uint16_t>(static_cast<int>(local(v) * 8.0 / t.localVideoSamples));
  }
  auto remote = [&t](int value) -> uint16_t& { return t.remoteVideoSums[value - 1]; };
  if (t.remoteVideoSamples != 0) {
    // The same order as for the local values: value 6 is divided by the raw sum of value 3 before
    // the loop scales that sum, and the loop stops at 5.
    if (remote(3) != 0) remote(6) = static_cast<uint16_t>(remote(6) * 50u / remote(3));
    for (int v = 1; v <= 5; ++v) remote(v) = static_cast<uint16_t>(remote(v) * 1000u / t.remoteVideoSamples);
  }
  if (elapsedMs > 0) {
    const uint32_t e = static_cast<uint32_t>(elapsedMs);
    // Turns packet counts into packets per second: 400 in 8000 ms give 50. A 16-bit count times
    // 1000 fits in 32 bits.
    t.audioVoicePacketsSent = static_cast<uint16_t>(t.audioVoicePacketsSent * 1000u / e);
    t.audioOtherPacketsSent = static_cast<uint16_t>(t.audioOtherPacketsSent * 1000u / e);
    t.audioPacketsReceived = static_cast<uint16_t>(t.audioPacketsReceived * 1000u / e);
    // The video counts have 32 bits and are widened first, since more than 4294967 packets times
    // 1000 would overflow.
    t.videoPacketsSent = static_cast<uint32_t>(static_cast<uint64_t>(t.videoPacketsSent) * 1000u / e);
    t.videoPacketsReceived = static_cast<uint32_t>(static_cast<uint64_t>(t.videoPacketsReceived) * 1000u / e);
  }
  ICallReporter* reporter = anyReporter(context);
  if (!reporter) return;
  CallReporter* full = callReporter(context);
  // A reporter that is not a CallReporter has no table to read, so both figures are 0 and counter
  // 109 is 0 too.
  const int framesPerPacket = full ? full->eventCounters()[kCounterFramesPerPacket] : 0;
  const int interleaves = full ? full->eventCounters()[kCounterInterleavesPerPacket] : 0;
  reporter->setEventCounter(78, static_cast<int>(t.spareCounterA));
  reporter->setEventCounter(79, static_cast<int>(t.spareCounterB));
  reporter->setEventCounter(81, static_cast<int>(t.sentAudioPacketRate));
  reporter->setEventCounter(80, static_cast<int>(t.encodedFrameRate));
  reporter->setEventCounter(82, t.remoteAudioSums[0]);
  for (int i = 1; i < 6; ++i) reporter->setEventCounter(82 + i, t.remoteAudioSums[i]);
  reporter->setEventCounter(108, t.audioVoicePacketsSent);
  // With 3 in counter 24, 1 in counter 25 and 50 voice packets per second this gives (3 - 1) * 50
  // = 100.
  reporter->setEventCounter(109, (framesPerPacket - interleaves) * t.audioVoicePacketsSent);
  reporter->setEventCounter(110, t.audioOtherPacketsSent);
  reporter->setEventCounter(111, t.audioPacketsReceived);
  // The refused counts go out as plain counts of the interval, unlike the packet figures above,
  // which are per second.
  reporter->setEventCounter(kCounterAudioSendRefused, t.audioSendRefused);
  reporter->setEventCounter(kCounterAudioReceiveRefused, t.audioReceiveRefused);
  reporter->setEventCounter(89, t.localVideoLatest[0]);
  reporter->setEventCounter(90, t.localVideoLatest[1]);
  for (int v = 3; v <= 7; ++v) reporter->setEventCounter(91 + (v - 3), local(v));
  // The numbering runs backward here: values 11, 10, 9 go to counters 97 to 99 and values 14, 13,
  // 12 to 100 to 102.
  reporter->setEventCounter(97, local(11));
  reporter->setEventCounter(98, local(10));
  reporter->setEventCounter(99, local(9));
  reporter->setEventCounter(100, local(14));
  reporter->setEventCounter(101, local(13));
  reporter->setEventCounter(102, local(12));
  reporter->setEventCounter(30, local(8));
  reporter->setEventCounter(103, remote(1));
  reporter->setEventCounter(104, remote(2));
  // Remote value 3 is not published; it serves as the divisor for value 6, and counter 105 is not
  // set here.
  reporter->setEventCounter(106, remote(4));
  reporter->setEventCounter(107, remote(5));
  reporter->setEventCounter(31, remote(6));
  reporter->setEventCounter(114, static_cast<int>(t.videoPacketsSent));
  reporter->setEventCounter(115, static_cast<int>(t.videoPacketsReceived));
  reporter->setEventCounter(kCounterVideoSendRefused, static_cast<int>(t.videoSendRefused));
  reporter->setEventCounter(kCounterVideoReceiveRefused, static_cast<int>(t.videoReceiveRefused));
  CallManager* manager = context.callManager();
  // manager cannot be null here, as a reporter was found through it. The observer reports after
  // the refused counters are set, because its refusals are added to them.
  if (CallManager::PacketObserverFilter* f = hostObserverFilter(manager->getPacketObserverFilter().get())) {
    f->reportStats(reporter);
  }
  // Starts the next interval from zero; without it the sums and the figures already scaled above
  // would run on into the next report.
  trace = TraceBlock();
}

int CallStat::averageQuality(std::deque<QualitySample>& samples) {
  // Starting at 0 means that a leading sample stamped 0 is taken for a repeat and skipped.
  uint64_t previousTs = 0;
  int packages = 0;
  int64_t received = 0;
  int64_t sent = 0;
  while (!samples.empty()) {
    const QualitySample s = samples.front();
    samples.pop_front();
    const bool same = s.ts == previousTs;
    previousTs = s.ts;
    if (same) continue;
    received += s.rx;
    sent += s.tx;
    ++packages;
  }
  // The loss is taken from the totals, so busy samples weigh more: 90 of 100 and 300 of 300
  // received give 10 * 100 / 400 = 2. Nothing sent, or more received than sent, gives 0.
  const int lost = sent != 0 && received <= sent ? static_cast<int>((sent - received) * 100 / sent) : 0;
  if (commons::debug_log_on()) {
    log(log_debug, "Averaged %d quality packages, lost: %d (%d/%d)", packages, lost, static_cast<int>(sent),
        static_cast<int>(received));
  }
  return lost;
}

void CallStat::updateQosCounters(int elapsedMs) {
  const uint32_t now = static_cast<uint32_t>(report_clock::steadyMs());
  std::deque<QualitySample>* deques[4] = {&videoToClientQuality, &videoToVosQuality, &audioToClientQuality,
                                          &audioToVosQuality};
  // Old samples go also in a call without a reporter, so that ordinary pongs never fill the lists.
  for (std::deque<QualitySample>* d : deques) {
    // Looks at the front alone and so relies on the oldest sample being there. One exactly
    // elapsedMs old stays; one stamped after now reads as INT_MAX and goes.
    while (!d->empty() && elapsed(static_cast<uint32_t>(d->front().ts), now) > elapsedMs) {
      if (commons::debug_log_on()) log(log_debug, "Remove a deprecated quality");
      d->pop_front();
    }
  }
  ICallReporter* reporter = anyReporter(context);
  if (!reporter) return;
  static const char* const kLines[4] = {"update video to client qos: -------", "update video to vos qos: -------",
                                        "update audio to client qos: -------", "update audio to vos qos: -------"};
  // Follows the order of deques and kLines, so the three arrays have to change together: entry 0,
  // video to client, goes to counter 121.
  static const int kIndex[4] = {121, 119, 120, 118};
  for (int i = 0; i < 4; ++i) {
    if (commons::debug_log_on()) log(log_debug, "%s", kLines[i]);
    // averageQuality empties the deque, so no sample counts in two reports.
    reporter->setEventCounter(kIndex[i], averageQuality(*deques[i]));
  }
}

}  // namespace rtc
}  // namespace tavro
