/*
 * Passes calls on to the chat engine's audio and video objects and turns the engine's video
 * counters into the numbered fields of the statistics message. The engine object comes in as an
 * argument and nothing is kept here between calls. Without that object the integer calls return
 * -1, the queries return false and the calls without a result do nothing. Most other results are
 * the engine's own, but starting capture or the local preview reports success even if the engine
 * refuses. The statistics conversion needs no engine object and works only on the structures it is
 * given.
 */
#include "corvane/stack/media_engine_binding.h"

#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/output_mixer.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace recording {

namespace {

// The codec indices the bridge passes: 0..5 standard framing, 6 and 7 the engine's own.
constexpr int kHighestCodecIndex = 7;

// bytes * 8 / interval (bits per ms, that is kbit/s), 0 for an interval below 1 ms.
int32_t bitrateOf(int64_t bytes, int64_t intervalMs) {
  // 250000 bytes in 2000 ms give 1000. The product is formed in 64 bits, since a 32-bit byte count
  // times 8 may no longer fit in 32.
  return intervalMs < 1 ? 0 : static_cast<int32_t>(bytes * 8 / intervalMs);
}

// (count + 1) * 1000 / interval, 0 for an interval below 1 ms.
int32_t rateOf(int64_t count, int64_t intervalMs) {
  // 29 frames in 2000 ms give 30 * 1000 / 2000 = 15. The added one also shows when nothing was
  // counted: a count of 0 gives 1 over 1000 ms, and 0 over 2000 ms, where the division drops it.
  return intervalMs < 1 ? 0 : static_cast<int32_t>((count + 1) * 1000 / intervalMs);
}

// Wraps instead of clamping: 65537 becomes 1 and -1 becomes 65535.
uint16_t low16(int64_t value) { return static_cast<uint16_t>(value); }

}  // namespace

// A null transport is the request to remove the registered one, not an error; only a missing
// engine object is refused here.
int media_engine_binding::setAudioTransport(Audio* audio, media::IAudioTransport* transport) {
  if (!audio) return -1;
  return transport ? audio->registerTransport(transport) : audio->deregisterTransport();
}

int media_engine_binding::registerJitterStatistics(Audio* audio,
                                                   media::IJitterStatistics* statistics) {
  // Null statistics undo the registration, as a null transport does above.
  if (!audio) return -1;
  return statistics ? audio->registerJitterStatistics(statistics)
                    : audio->deregisterJitterStatistics();
}

int media_engine_binding::receiveAudioPacket(Audio* audio, unsigned uid, const uint8_t* data,
                                             uint16_t length, int codec, uint32_t timestamp,
                                             uint16_t seq) {
  if (!audio) return -1;
  return audio->receivePacket(uid, data, length, codec, timestamp, seq);
}

int media_engine_binding::receiveAudioPacketAt(Audio* audio, unsigned uid, const uint8_t* data,
                                               uint16_t length, int codec, uint32_t timestamp,
                                               uint16_t seq, int64_t handOnUs) {
  if (!audio) return -1;
  // The mixer reads it on this thread, within the call.
  TavroRTC::OutputMixer::HandOnScope handOn(handOnUs);
  // The result is computed before handOn is destroyed, so the scope covers the whole receivePacket
  // call.
  return audio->receivePacket(uid, data, length, codec, timestamp, seq);
}

int media_engine_binding::setDtxMode(Audio* audio, int mode) {
  return audio ? audio->setDtxMode(mode) : -1;
}

int media_engine_binding::setPacketization(Audio* audio, int framesPerPacket, int interleave) {
  return audio ? audio->setPacketization(framesPerPacket, interleave) : -1;
}

int media_engine_binding::setMinPlayoutDelay(Audio* audio, int ms) {
  return audio ? audio->setNetEQMinimumPlayoutDelay(ms) : -1;
}

int media_engine_binding::setMaxPlayoutDelay(Audio* audio, int ms) {
  return audio ? audio->setNetEQMaximumPlayoutDelay(ms) : -1;
}

// The user's audio delay, raised to its video delay while video arrives, so that a user's sound
// does not run ahead of its pictures.
void media_engine_binding::audioVideoSync(Audio* audio, unsigned uid, int audioDelay,
                                          int videoDelay, bool videoRecent) {
  // The delays go on as they came in; nothing is compared or raised on this side.
  if (audio) audio->setExternalJitterInfo(uid, audioDelay, videoDelay, videoRecent);
}

void media_engine_binding::uplinkStatistics(Audio* audio, int bandwidth, int jitter95,
                                            int jitter100, int lost400, int lost800, int lost,
                                            int delay) {
  if (!audio) return;
  media::AudioUplinkReport report;
  report.bandwidth = bandwidth;
  report.jitter95 = jitter95;
  report.jitter100 = jitter100;
  report.lost400 = lost400;
  report.lost800 = lost800;
  report.lost = lost;
  report.delay = delay;
  // The report lives on this stack and is gone once the call returns.
  audio->onUplinkReport(report);
}

int media_engine_binding::receiveVideoPacket(Video* video, unsigned uid,
                                             const media::IVideoListener::PacketInfo& packet) {
  return video ? video->receiveNetPacket(uid, packet) : -1;
}

int media_engine_binding::receiveVideoRtcp(Video* video, unsigned uid, const uint8_t* data,
                                           uint16_t length, bool flag) {
  // Missing data is refused like a missing engine, but a length of 0 is passed on.
  if (!video || !data) return -1;
  return video->receiveFeedbackPacket(uid, data, length, flag ? 1 : 0);
}

int media_engine_binding::setVideoListener(Video* video, media::IVideoListener* listener) {
  if (!video) return -1;
  // A null listener deregisters the current one.
  return listener ? video->registerVideoListener(listener) : video->deregisterVideoListener();
}

int media_engine_binding::runVideoStatistics(Video* video) {
  if (!video) return -1;
  // There is no timer here: each call runs the engine's periodic work once, so the caller sets the
  // pace. The 0 that follows says only that there was an engine to run.
  video->onTimer();
  return 0;
}

// Local capture and the send codec's settings.
int media_engine_binding::startCapture(Video* video, int camera) {
  (void)camera;
  if (!video) return -1;
  const int result = video->startCapture(nullptr);
  // A failed start is traced but still answered with 0, so the caller cannot learn of it from the
  // result; isCapturing asks the engine for the actual state.
  if (result != 0) {
    TavroRTC::Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, 0, "%s: capture did not start (%d)",
                         "startCapture", result);
  }
  return 0;
}

int media_engine_binding::stopCapture(Video* video) {
  if (!video) return -1;
  video->stopCapture();
  return 0;
}

bool media_engine_binding::isCapturing(Video* video) { return video && video->isCapturing(); }

int media_engine_binding::startLocalRender(Video* video) {
  if (!video) return -1;
  const int result = video->startLocalRender();
  // As with capture, a failure leaves a trace line and the call still returns 0.
  if (result != 0) {
    TavroRTC::Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, 0, "%s: no local preview (%d)",
                         "startLocalRender", result);
  }
  return 0;
}

int media_engine_binding::stopLocalRender(Video* video) {
  if (!video) return -1;
  video->stopLocalRender();
  return 0;
}

int media_engine_binding::setVideoSize(Video* video, uint16_t width, uint16_t height) {
  return video ? video->setCodecResolution(width, height) : -1;
}

int media_engine_binding::setMaxBitrate(Video* video, int bps) {
  return video ? video->setMaxVideoBitrate(bps) : -1;
}

int media_engine_binding::applyCaptureProfile(Video* video, int width, int height, int frameRate,
                                              int bps) {
  if (!video) return -1;
  // The engine's result is reduced to two values: anything negative becomes -1, and zero or a
  // positive number becomes 0.
  return video->setVideoParameters(width, height, frameRate, bps) < 0 ? -1 : 0;
}

int media_engine_binding::setFrameRate(Video* video, int frameRate) {
  return video ? video->setCodecRates(0, frameRate) : -1;
}

int media_engine_binding::startRender(Video* video, unsigned uid) {
  // The local preview belongs to the capture side, which the recorder does not have.
  if (!video || uid == 0) return -1;
  // The RTC stack starts a user's render at the user's first decoded picture. A recorder binds
  // no view to its users (the mixing renderer takes their pictures from the frame observer), and
  // the engine calls a render without a view an error: a user known to the engine without a
  // view has nothing to start. A user bound to a view gets its render stream.
  tavro::ParticipantManager& table = tavro::ParticipantManager::Instance();
  if (tavro::Participant* participant = table.Acquire(uid)) {
    // The answer is kept in a bool because the participant must not be touched after Release.
    // Every successful Acquire needs its Release, so this comes before the early return.
    const bool has_view = participant->view != nullptr;
    table.Release(uid);
    if (!has_view) return 0;
  }
  // Reached by a user with a view and also by a uid the table does not know, for which the
  // engine's answer is returned.
  return video->startRemoteRender(uid);
}

bool media_engine_binding::isRemoteRendering(Video* video) {
  return video && video->isRemoteRendering();
}

int media_engine_binding::switchCodec(Video* video, int index) {
  // Indices 0 to 7 pass; -1 and 8 are refused without reaching the engine.
  if (!video || index < 0 || index > kHighestCodecIndex) return -1;
  return video->setCodec(index);
}

int media_engine_binding::getTargetSendBitrate(Video* video, unsigned& out) {
  // Set before the engine check, so that the caller reads 0 and not an old value when the call
  // returns -1.
  out = 0;
  if (!video) return -1;
  const int kbps = video->getSendTargetBitRate();
  // A negative rate is reported as 0; cast directly, -1 would become 4294967295. The call still
  // returns 0 then, so a target of 0 does not tell whether the engine gave zero or a negative
  // value.
  out = kbps > 0 ? static_cast<unsigned>(kbps) : 0u;
  return 0;
}

int media_engine_binding::switchStream(Video* video, unsigned uid, int type) {
  return video ? video->setRemoteStreamType(uid, type) : -1;
}

int media_engine_binding::setActualSendBitrate(Video* video, int a, int b) {
  return video ? video->setActualSendBitrate(a, b) : -1;
}

int media_engine_binding::requestKeyFrame(Video* video, unsigned uid) {
  return video ? video->requestRemoteKeyFrame(uid) : -1;
}

int media_engine_binding::setMinimumPlayout(Video* video, unsigned uid, int ms) {
  return video ? video->SetVideoMinimumDelay(uid, ms) : -1;
}

int media_engine_binding::notifyNetworkType(Video* video, unsigned uid, int type) {
  return video ? video->notifyNetworkType(uid, type) : -1;
}

// The video counterpart of the audio overload above. It takes the engine's video object and hands
// back the engine's result, where the audio one returns nothing.
int media_engine_binding::audioVideoSync(Video* video, unsigned uid, int videoDelay,
                                         int videoMaxDelay) {
  return video ? video->updateRemoteTiming(uid, videoDelay, videoMaxDelay) : -1;
}

// Fills out completely from one period's counters: totals become rates, and sizes and small counts
// are cut to 16 bits. The fields have only numbers for names, so each assignment is the sole
// record of which counter goes where; a swapped pair would still compile.
bool media_engine_binding::readVideoStats(const media::IVideoListener::LocalVideoStat& local,
                                          const media::IVideoListener::RemoteVideoStat* remote, int count,
                                          tavro::rtc::protocol::PVideoStats& out) {
  using Local = media::IVideoListener::LocalVideoStat;
  const int32_t* f = local.value;
  // The local rates all divide by this one period. If it is below 1 ms they are all 0, while the
  // plain values are still copied.
  const int64_t interval = f[Local::kPeriodMs];
  tavro::rtc::protocol::PLocalVideoStat& l = out.local;
  l.value1 = low16(f[Local::kWidth]);
  l.value2 = low16(f[Local::kHeight]);
  l.value3 = f[Local::kMainTimestamp];
  l.value4 = bitrateOf(f[Local::kMainBytes], interval);
  l.value5 = rateOf(f[Local::kSendFrames], interval);
  l.value6 = f[Local::kSendQp];
  l.value7 = rateOf(f[Local::kMainPackets], interval);
  // value8 to value14 repeat the pattern of value1 to value7 for the second set of counters: size,
  // timestamp, bitrate, frame rate, one plain value and packet rate.
  l.value8 = low16(f[Local::kWidthCopy]);
  l.value9 = low16(f[Local::kHeightCopy]);
  l.value10 = f[Local::kLowTimestamp];
  l.value11 = bitrateOf(f[Local::kLowBytes], interval);
  l.value12 = rateOf(f[Local::kLowFrames], interval);
  l.value13 = f[Local::kSendQpCopy];
  l.value14 = rateOf(f[Local::kLowPackets], interval);
  l.value15 = f[Local::kFecRtt];
  l.value16 = f[Local::kFecLoss];
  l.value17 = f[Local::kTargetKbps];
  l.value18 = f[Local::kSendValue4];
  l.value19 = f[Local::kSendValue5];
  l.value20 = f[Local::kSendValue6];
  // Only the low 16 bits are sent: 70000 ms would read 4464, although the rates above were divided
  // by the full period.
  l.value21 = low16(interval);
  l.value22 = low16(f[Local::kCapturedWidth]);
  l.value23 = low16(f[Local::kCapturedHeight]);
  l.value24 = low16(f[Local::kEncoderFrames]);
  l.value25 = low16(f[Local::kSendValue7]);
  l.value26 = low16(f[Local::kSendValue8]);
  l.value27 = low16(f[Local::kSendValue9]);
  l.value28 = low16(f[Local::kSendValue10]);
  l.value29 = low16(f[Local::kFecValue4]);
  l.value30 = low16(f[Local::kFecValue3]);
  l.value31 = low16(f[Local::kSendValue13]);
  l.value32 = f[Local::kFlags];
  l.value33 = low16(f[Local::kCaptureState]);
  l.value34 = low16(f[Local::kCaptureStatus]);
  // Emptied first, so that an out used again does not keep users of the previous report.
  out.remotes.clear();
  // A null array or a count of zero or less gives an empty list.
  for (int i = 0; remote != nullptr && i < count; ++i) {
    const media::IVideoListener::RemoteVideoStat& r = remote[i];
    // Each remote user brings its own period, and its rates are divided by that one, not by the
    // local interval.
    const int64_t period = r.periodMs;
    tavro::rtc::protocol::PRemoteVideoStat e;
    e.uid = r.uid;
    e.value2 = r.receivedBytes;
    e.value3 = bitrateOf(r.receivedBytes, period);
    e.value4 = rateOf(r.decodedFrames, period);
    e.value5 = rateOf(r.renderedFrames, period);
    e.value6 = low16(r.width);
    e.value7 = low16(r.height);
    e.value8 = r.maxLossPercent;
    e.value9 = r.decodeFailures;
    // A yes or no for stream type 0; the type itself goes into value27.
    e.value10 = r.streamType == 0 ? 1 : 0;
    e.value11 = r.missingReferences;
    e.value12 = rateOf(r.receivedPackets, period);
    e.value13 = rateOf(r.renderIncomingFrames, period);
    e.value14 = r.decoderValueSum;
    e.value15 = r.decodeValueAverage;
    e.value16 = low16(r.maxFrameInterval);
    e.value17 = low16(r.freezeCount);
    e.value18 = low16(r.freezeTimeMs);
    e.value19 = low16(r.maxRenderDelay);
    e.value20 = low16(period);
    e.value21 = low16(r.lastDecoderFlag);
    e.value22 = low16(r.decodeEventSum);
    e.value23 = low16(r.renderType);
    // The span of frame numbers: 100 to 160 gives 60. If the highest is below the lowest it is 0,
    // because a difference of -1 would come out of low16 as 65535.
    e.value24 = low16(r.maxFrameNumber >= r.minFrameNumber ? r.maxFrameNumber - r.minFrameNumber : 0);
    // This and the next are the period's plain counts, next to the rates made from them in value12
    // and value4.
    e.value25 = low16(r.receivedPackets);
    e.value26 = low16(r.decodedFrames);
    e.value27 = r.streamType;
    out.remotes.push_back(e);
  }
  // There is no failing path; missing remote statistics just leave the list empty.
  return true;
}

}  // namespace recording
}  // namespace tavro
