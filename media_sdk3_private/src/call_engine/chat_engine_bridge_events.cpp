// What the media engine reports through the bridge: events, errors, devices, volumes, first
// frames, jitter and video statistics, the bridge's timer and its queue counters.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "call_engine/call_context.h"
#include "call_engine/chat_engine_binding.h"
#include "call_engine/chat_engine_bridge.h"
#include "call_engine/chat_engine_bridge_shared.h"
#include "call_engine/che_trace_stats.h"
#include "call_engine/vos_protocol.h"
#include "common/async_task.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "main/rtc_engine_notification.h"

namespace tavro {
namespace rtc {
namespace che {

using commons::log;
using commons::log_info;

namespace {

// The test against this limit is inclusive, so a video tick 24999 ms old still counts as recent
// and one 25000 ms old does not.
constexpr uint64_t kRecentVideoMs = 24999;
constexpr uint64_t kNoLocalAudioMs = 2000;
constexpr int kCounterNoLocalAudio = 2;
constexpr int kCounterAudioSendGap = 26;
constexpr int kCounterVideoSendGap = 27;

// Engine errors that reach the host as warnings.
bool isWarningCode(int code) {
  // Consulted for codes that arrive as errors; codes that arrive through OnChatEngineWarning are
  // reported as warnings whatever their number.
  switch (code) {
    case 701:
    case 1014:
    case 1016:
    case 1019:
    case 1020:
    case 1021:
    case 1031:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Forwarded at once -----------------------------------------------------------------------------

void ChatEngine::OnChatEngineEvent(int code) { callContext_.rtcContext().notification().onChatEngineEvent(code); }

void ChatEngine::OnAudioEffectFinished(int id) { callContext_.rtcContext().notification().onAudioEffectFinished(id); }

void ChatEngine::OnAudioDeviceStateChange(const char* id, int type, int state) {
  // A null or empty id is dropped here, so the host is not told of a device it could not identify.
  if (id && *id) callContext_.rtcContext().notification().onAudioDeviceStateChange(id, type, state);
}

void ChatEngine::OnVideoDeviceStateChange(const char* id, int type, int state) {
  if (id && *id) callContext_.rtcContext().notification().onVideoDeviceStateChange(id, type, state);
}

int ChatEngine::onRecordingDeviceVolumeChanged(int volume, bool muted) {
  // The device type tells the host which volume moved: 1 for recording here, 0 for playout and 4
  // for the application volume in the two methods below.
  callContext_.rtcContext().notification().onAudioDeviceVolumeChanged(static_cast<MEDIA_DEVICE_TYPE>(1), volume,
                                                                      muted);
  return 0;
}

int ChatEngine::onPlayoutDeviceVolumeChanged(int volume, bool muted) {
  callContext_.rtcContext().notification().onAudioDeviceVolumeChanged(static_cast<MEDIA_DEVICE_TYPE>(0), volume,
                                                                      muted);
  return 0;
}

int ChatEngine::onApplicationVolumeChanged(int volume, bool muted) {
  callContext_.rtcContext().notification().onAudioDeviceVolumeChanged(static_cast<MEDIA_DEVICE_TYPE>(4), volume,
                                                                      muted);
  return 0;
}

int ChatEngine::GetSpeakersReport(SpeakerInfo* list, int count, int total) {
  // A report passes if it has speaker entries or a nonzero total. With no list, a count of 3 and a
  // total of 40, the host gets a null list, a count of 0 and the total 40; with no list and a
  // total of 0 the result is -2.
  if (!((list && count > 0) || total != 0)) return -2;
  // The list is handed on by reinterpret_cast without conversion, so both records must keep the
  // same fields in the same order. The assertion compares sizes alone; a reordering has to be
  // matched by hand in both types.
  static_assert(sizeof(AudioVolumeInfo) == sizeof(SpeakerInfo), "speaker records share one layout");
  callContext_.rtcContext().notification().onAudioVolumeIndication(
      list ? reinterpret_cast<const AudioVolumeInfo*>(list) : nullptr, list ? count : 0, total);
  return 0;
}

int ChatEngine::GetActiveSpeakerUid(unsigned uid) {
  callContext_.rtcContext().notification().onActiveSpeaker(uid);
  return 0;
}

int ChatEngine::GetRecapStatistics(unsigned char* buffer, int size) { return buffer && size > 0 ? 0 : -2; }

void ChatEngine::OnChatEngineError(int code) { reportChatEngineError(code, !isWarningCode(code)); }

void ChatEngine::OnChatEngineWarning(int code) { reportChatEngineError(code, false); }

void ChatEngine::reportChatEngineError(int code, bool isError) {
  // The task captures the notification object and not the bridge, so running it later reads no
  // bridge member.
  RtcEngineNotification* n = &callContext_.rtcContext().notification();
  auto report = [n, code, isError] {
    if (isError) {
      n->onError(code, nullptr);
    } else {
      n->onWarning(code, nullptr);
    }
  };
  // Callers are on media threads, so the atomic flag is asked instead of the rtcQueue_ pointer,
  // which is not atomic. While there is no queue the report runs directly on the calling thread,
  // so errors raised that early still reach the host.
  if (hasRtcQueue_.load(std::memory_order_acquire)) {
    rtcQueue_->async_call(std::move(report), 0);
  } else {
    report();
  }
}

void ChatEngine::onRemoteVideoInterrupted(unsigned uid, unsigned) {
  log(log_info, "[che] remote video interrupted, uid %u", uid);
}

void ChatEngine::onVideoViewSizeChanged(int uid, int width, int height) {
  log(log_info, "[che] user %u view size change to: %d x %d", static_cast<unsigned>(uid), width, height);
}

// ---- Moved to "RtcEngineThread" ------------------------------------------------------------------

void ChatEngine::onLocalFirstFrameDrawed(int width, int height) {
  postRtc([this, width, height] {
    // The start time is a plain field belonging to "RtcEngineThread", which is why the subtraction
    // happens inside the task. The elapsed time therefore includes the wait in the queue.
    int elapsed = static_cast<int>(commons::steady_now_ms() - localVideoStartMs_);
    callContext_.signals().firstVideoFrameSignal.emit(true, 0, width, height, elapsed);
  });
}

void ChatEngine::onRemoteFirstFrameDrawed(int, unsigned uid, int width, int height) {
  if (!connected()) return;
  postRtc([this, uid, width, height] {
    IPeerManager* peers = callContext_.getIPeerManager();
    // Asked when the task runs, because the user may have gone offline or the peer manager may
    // have disappeared since the frame was drawn.
    if (!peers || !peers->isPeerOnline(uid)) return;
    // Counted from the join of the call; the elapsed figure that the engine passes in is ignored.
    int elapsed = static_cast<int>(commons::steady_now_ms() - callContext_.joinTime());
    callContext_.signals().firstVideoFrameSignal.emit(false, uid, width, height, elapsed);
  });
}

void ChatEngine::onRemoteFirstFrameDecoded(unsigned uid, int width, int height) {
  if (!connected()) return;
  postRtc([this, uid, width, height] {
    IPeerManager* peers = callContext_.getIPeerManager();
    if (!peers || !peers->isPeerOnline(uid)) return;
    int elapsed = static_cast<int>(commons::steady_now_ms() - callContext_.joinTime());
    callContext_.signals().firstVideoFrameDecodedSignal.emit(uid, width, height, elapsed);
    // The order matters to listeners: the internal signal goes first, then the renderer is
    // started, and the host is told last, when the start has already been requested.
    startVideoRenderer(uid);
    callContext_.rtcContext().notification().onFirstFrameDecoded(uid, width, height, elapsed);
  });
}

void ChatEngine::onVideoSizeChanged(unsigned uid, int width, int height, int rotation) {
  log(log_info, "[che] onVideoSizeChanged: uid %u %dx%d rotate %d", uid, width, height, rotation);
  // Unlike the first-frame reports, this one tests neither the connection nor whether the user is
  // online, so size changes outside a call are passed on too.
  postRtc([this, uid, width, height, rotation] {
    callContext_.rtcContext().notification().onVideoSizeChanged(uid, width, height, rotation);
  });
}

void ChatEngine::OnAudioCurrentDeviceChange(const char* a, const char* b, int type) {
  if (!a || !*a || !b || !*b) return;
  // The pointers belong to the caller and may be invalid once this method returns, so the task
  // carries its own strings.
  std::string first(a);
  std::string second(b);
  postRtc([this, first, second, type] {
    if (ICallReporter* reporter = callContext_.getICallReporter()) {
      // The reporter takes the two names in the reverse of the order in which the engine delivers
      // them.
      reporter->sendDeviceStatChange(second, first, type, 0);
    }
  });
}

void ChatEngine::onVideoDeviceDataReport(const std::vector<_tagCameraInfo>& cameras) {
  if (cameras.empty()) return;
  // Held through a shared pointer so that copying the task copies a pointer and not the whole
  // camera list.
  auto copy = std::make_shared<std::vector<_tagCameraInfo>>(cameras);
  postRtc([this, copy] {
    if (ICallReporter* reporter = callContext_.getICallReporter()) reporter->sendCameraInfo(*copy);
  });
}

// ---- Statistics ------------------------------------------------------------------------------------

int ChatEngine::GetJitterStatistics(int uid, JitterStatistics* s) {
  if (!connected()) return kNotConnected;
  // A record whose j3 is 0 is accepted but yields neither a report nor a trace update.
  if (!s || s->j3 == 0) return 0;
  JitterStatistics copy = *s;
  // The wall clock is read before posting, so a wait in the queue does not shift stat4, which is
  // this time less j8: taken at 1000000 with a j8 of 2000, it becomes 998000.
  uint64_t takenAt = commons::wall_now_ms();
  postRtc([this, uid, copy, takenAt] {
    IPeerManager* peers = callContext_.getIPeerManager();
    uint16_t delay = 0;
    // Without a known delay for the user no audio report is sent, but the trace statistics below
    // are still updated.
    if (peers && peers->getPeerDelay(static_cast<unsigned>(uid), delay)) {
      protocol::PAudioReport_v4 report;
      report.cid = callContext_.cid();
      report.uid = callContext_.uid();
      report.peer = static_cast<uint32_t>(uid);
      // The report carries the figure as 32 bits unsigned; -1 (unavailable) as 0xFFFFFFFF.
      report.stat1 = static_cast<uint32_t>(copy.j5);
      // The difference makes sense only when j5 is available: a j5 of 40 and a j6 of 100 give 60,
      // while a j5 of -1 gives 0 instead of a figure one too large.
      report.stat2 = copy.j5 != -1 ? static_cast<uint16_t>(copy.j6 - copy.j5) : 0;
      report.stat3 = copy.j8;
      report.stat4 = takenAt - copy.j8;
      // Half the round trip stands for the one-way share of the path: a j1 of 60, a delay of 40
      // and a round trip of 50 give 60 + 40 + 25 = 125.
      report.stat5 = static_cast<uint16_t>(copy.j1 + delay + callContext_.rtt() / 2);
      report.stat6 = static_cast<uint16_t>(copy.j3);
      report.stat7 = copy.j2;
      report.stat8 = static_cast<uint16_t>(copy.j4);
      signal::AudioReportData2 data;
      data.value1 = copy.j14;
      data.value2 = static_cast<int16_t>(copy.j15);
      callContext_.signals().audioStatSignal.emit(report, data);
    }
    if (ICallStat* stat = callContext_.getICallStat()) {
      RemoteAudioStats trace;
      // The position in this array is the position in the trace record. j8 is left out because it
      // goes into samples.
      const uint16_t values[6] = {copy.j7, copy.j9, copy.j10, copy.j11, copy.j12, copy.j13};
      std::copy(values, values + 6, trace.values);
      trace.samples = copy.j8;
      stat->updateAudioTraceStats(trace);
    }
  });
  return 0;
}

void ChatEngine::onAudioUplinkStat(int, const protocol::PSpeakerReport& r) {
  if (!audioEngine_) return;
  const protocol::simple_receive_stat_data& s = r.stat;
  binding().uplinkStatistics(audioEngine_, s.bandwidth, s.jitter95, s.jitter100, s.lost400, s.lost800, s.lost,
                             s.delay);
}

void ChatEngine::onAudioVideoSync(unsigned uid, int a, int b, int c) {
  if (!chatEngine_) return;
  bool recent = false;
  if (IPeerManager* peers = callContext_.getIPeerManager()) {
    // A tick of 0 means no video has been seen. Without that test, a steady clock still below 25
    // seconds would make such a call look as if it had recent video.
    uint64_t tick = peers->getLastVideoTick();
    recent = tick != 0 && commons::steady_now_ms() - tick <= kRecentVideoMs;
  }
  // The two engines get different pairs: a and b go to the audio engine along with the
  // recent-video flag, b and c to the video engine.
  if (audioEngine_) binding().audioVideoSync(audioEngine_, uid, a, b, recent);
  if (videoEngine_) binding().audioVideoSync(videoEngine_, uid, b, c);
}

namespace {

// Clamps instead of wrapping: 70000 becomes 65535 and -5 becomes 0, where a plain cast would give
// 4464 and 65531.
uint16_t saturated16(int64_t v) { return static_cast<uint16_t>(std::min<int64_t>(std::max<int64_t>(v, 0), 0xFFFF)); }

// A per-second figure as its amount over a period of ms.
uint16_t overPeriod(int64_t perSecond, int64_t ms) { return saturated16(perSecond * ms / 1000); }

}  // namespace

void videoTraceBlocks(const protocol::PVideoStats& stats, LocalVideoStats& local, RemoteVideoStats& remote) {
  const protocol::PLocalVideoStat& l = stats.local;
  // The length of the local reporting period, by which the per-second figures are scaled: 15 per
  // second over 2000 ms is stored as 30. Being 64 bits wide, it also keeps the products below from
  // overflowing.
  const int64_t ms = l.value21;
  uint16_t* v = local.values;
  v[0] = l.value1;
  v[1] = l.value2;
  v[2] = overPeriod(l.value5, ms);
  v[3] = l.value24;
  v[4] = l.value26;
  v[5] = overPeriod(l.value7, ms);
  v[6] = overPeriod(l.value12, ms);
  v[7] = saturated16(l.value20);
  // 100 kbit/s over 2000 ms gives 25000 bytes. For that period the field is full from 263 kbit/s
  // on, where 65750 is stored as 65535.
  v[8] = saturated16(int64_t{l.value4} * ms / 8);  // kbit/s over ms: bytes
  v[9] = overPeriod(l.value17, ms);
  v[10] = saturated16(l.value18);
  v[11] = saturated16(int64_t{l.value11} * ms / 8);
  v[12] = overPeriod(l.value14, ms);
  v[13] = overPeriod(l.value16, ms);
  local.samples = static_cast<uint32_t>(ms);

  // Sums are kept in 32 bits and clamped once after the loop, so several users together cannot
  // wrap a 16-bit field.
  uint32_t totals[6] = {};
  const protocol::PRemoteVideoStat* last = nullptr;
  for (const protocol::PRemoteVideoStat& e : stats.remotes) {
    if (e.uid == 0) continue;
    totals[0] += e.value25;
    // The division is done per user and drops the remainder, so two users with 249 bytes each add
    // 1 + 1 and not 3. Negative figures count as 0; cast directly, they would become huge unsigned
    // values.
    totals[1] += static_cast<uint32_t>(std::max(e.value2, 0)) / 125;  // bytes as kbit
    totals[2] += e.value26;
    totals[3] += e.value22;
    totals[4] += e.value18;
    totals[5] += static_cast<uint32_t>(std::max(e.value14, 0));
    // Overwritten on each pass, so the flag ends as the low 8 bits of the last entry that has a
    // user, not a combination of them all.
    remote.flag = static_cast<uint8_t>(e.value10);
    last = &e;
  }
  for (int i = 0; i < 6; ++i) remote.values[i] = saturated16(totals[i]);
  // Takes the period of the last counted entry, not a sum over users. It is added to what the
  // caller passed in, whereas the values above are overwritten.
  if (last) remote.samples += last->value20;
}

void ChatEngine::onVideoStat(const LocalVideoStat& local, RemoteVideoStat* remote, int count) {
  if (!connected()) return;
  auto stats = std::make_shared<protocol::PVideoStats>();
  // The engine's records are converted on its own thread, before this call returns, so the task
  // does not refer to the caller's array.
  if (!binding().readVideoStats(local, remote, count, *stats)) return;
  // Entries without a user are not about anybody.
  stats->remotes.erase(std::remove_if(stats->remotes.begin(), stats->remotes.end(),
                                      [](const protocol::PRemoteVideoStat& e) { return e.uid == 0; }),
                       stats->remotes.end());
  auto blocks = std::make_shared<std::pair<LocalVideoStats, RemoteVideoStats>>();
  // Computed before offline users are removed and before the peer table's details are filled in,
  // so the trace totals can include users that the signal below leaves out.
  videoTraceBlocks(*stats, blocks->first, blocks->second);
  postRtc([this, stats, blocks] {
    IPeerManager* peers = callContext_.getIPeerManager();
    if (!peers) return;
    auto& list = stats->remotes;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [peers](const protocol::PRemoteVideoStat& e) { return !peers->isPeerOnline(e.uid); }),
               list.end());
    // What the peer table knows of each user's video: the other source (bit 3) and the stream
    // it actually receives (-1 when unknown).
    for (protocol::PRemoteVideoStat& e : list) {
      bool otherSource = false;
      // Sets bit 3 and keeps the others, so a value10 of 1 becomes 9.
      if (peers->getPeerLastRxVideoSource(e.uid, otherSource) && otherSource) e.value10 |= 8;
      int type = -1;
      e.value27 = peers->getPeerActualVideoStreamType(e.uid, type) ? type : -1;
    }
    callContext_.signals().videoStatSignal.emit(*stats);
    if (ICallStat* stat = callContext_.getICallStat()) stat->updateVideoTraceStats(blocks->first, blocks->second);
  });
}

void ChatEngine::onTimer() {
  // Must come first: the connected() test that follows reads one of these mirrors.
  refreshCallMirrors();
  if (connected()) {
    // Loaded before the clock is read. The other way round, a packet sent in between could make
    // the send time later than the clock value, and the unsigned difference would wrap to a huge
    // gap.
    uint64_t last = lastAudioSendMs_.load(std::memory_order_relaxed);
    if (!callContext_.parameters().audio.muteMe.value && last != 0 &&
        commons::steady_now_ms() - last > kNoLocalAudioMs) {
      // Counted once per timer run, so a silence that goes on adds 1 at every run until audio is
      // sent again or the user is muted.
      if (ICallReporter* reporter = callContext_.getICallReporter()) reporter->incEventCounter(kCounterNoLocalAudio, 1);
    }
    checkBroadcasterMode();
  }
  if (videoEngine_) {
    if (videoTask_) {
      std::shared_ptr<Shared> shared = shared_;
      videoTask_->post([shared] {
        std::lock_guard<std::mutex> g(shared->lock);
        // The engine pointer is read from the shared block when the task runs, not captured when
        // it is posted, so an engine removed in the meantime is skipped.
        if (!shared->alive || !shared->video) return;
        shared->bridge->binding().runVideoStatistics(shared->video);
      });
    } else {
      binding().runVideoStatistics(videoEngine_);
    }
  }
}

// ---- Queue counters --------------------------------------------------------------------------------

namespace {

// Sizes and counts add up, while waits take the larger value. Averages of 10 and 4 ms merge to 10,
// so the result is the worst queue's average and not an overall mean.
void mergeCounters(commons::perf_counter_data& into, const commons::perf_counter_data& from) {
  into.queue_size += from.queue_size;
  into.count += from.count;
  into.average_wait_ms = std::max(into.average_wait_ms, from.average_wait_ms);
  into.max_wait_ms = std::max(into.max_wait_ms, from.max_wait_ms);
}

}  // namespace

void ChatEngine::onCollectInboundPerfCounters(commons::perf_counter_data& d) {
  for (ApiQueue* q : {rtcQueue_.get(), videoRtcQueue_.get()}) {
    if (!q) continue;
    commons::perf_counter_data c;
    q->get_perf_counter_data(c);
    mergeCounters(d, c);
  }
  if (ICallReporter* reporter = callContext_.getICallReporter()) {
    // Reading and resetting in one atomic step keeps a gap that a media thread stores at that
    // moment from being lost between the two. Each collection thus reports the largest gap since
    // the previous one.
    reporter->setEventCounter(kCounterAudioSendGap, static_cast<int>(maxAudioSendGap_.exchange(0)));
    // While video is off its gap is neither reported nor reset; a value already stored stays until
    // a collection with video on.
    if (callContext_.parameters().video.enabled.value) {
      reporter->setEventCounter(kCounterVideoSendGap, static_cast<int>(maxVideoSendGap_.exchange(0)));
    }
  }
}

void ChatEngine::onCollectOutboundPerfCounters(commons::perf_counter_data& d) {
  // Either worker may be absent; with neither running, the caller's figures are left unchanged.
  for (commons::async_task* t : {audioTask_.get(), videoTask_.get()}) {
    if (!t) continue;
    // The worker's own read gives its list length, the tasks taken, their average and largest
    // wait, and starts counting afresh.
    commons::perf_counter_data c;
    t->get_perf_counter_data(c);
    mergeCounters(d, c);
  }
}

}  // namespace che
}  // namespace rtc
}  // namespace tavro
