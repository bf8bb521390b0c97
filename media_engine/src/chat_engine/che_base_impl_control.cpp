// The control operations off the media paths (hold, recap, NetEQ, routing, volumes, the jitter
// statistics callback) and the engine statistics: version, last error, the capture and playout
// statistics with their status words.
#include "chat_engine/che_base_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ICMFile.h"
#include "IChatEngine.h"
#include "chat_engine/che_base_impl_internal.h"
#include "chat_engine/che_base_test_impl.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "common_audio/audio_level.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/audio_device/audio_buffer_ex.h"
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

using namespace che_base_internal;

// Answers the host's control calls and publishes the engine's running statistics. Most setters
// check their input and pass it to the output mixer, the coding module or the device module; a
// missing module or a refusal becomes -1, often with a last error in statistics_. Settings that
// the capture path reads, such as the level report and the jitter callback, are stored under
// callbackLock_. CaptureStatistics runs at the end of a captured block and PlayoutStatistics
// counts playout blocks; both write to the shared words of engineEventData, and StartSend resets
// the capture counters.
int ChEBaseImpl::QueryLoudspeakerStatus(int& route) {
  if (!CheckInitialized("QueryLoudspeakerStatus()")) return -1;
  CriticalSectionScoped cs(apiLock_.get());
  if (!deviceModule_) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "QueryLoudspeakerStatus() failed to query playout");
    return -1;
  }
  if (deviceModule_->GetLoudspeakerRoute(&route) != 0) {
    // A server's device (external or idle) has no loudspeaker: the route stays as it was.
    Trace::Add(kTraceInfo, kTraceVoice, instanceId_,
               "QueryLoudspeakerStatus() failed to query playout: the device has no loudspeaker");
    return -1;
  }
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "QueryLoudspeakerStatus(route=%d)", route);
  return 0;
}

int ChEBaseImpl::SetDualChannelProcessing(bool enabled) {
  if (!CheckInitialized("SetDualChannelProcessing()")) return -1;
  CriticalSectionScoped cs(apiLock_.get());
  dualChannelProcessing_ = enabled;
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetDualChannelProcessing(enabled=%d)",
             enabled);
  return 0;
}

// The caller's array must hold kVersionMaxMessageSize characters: an array parameter is just a
// pointer, so the compiler does not enforce it. The text is built in a local buffer first, which
// leaves the caller's array untouched when the call fails.
int ChEBaseImpl::GetVersion(char version[kVersionMaxMessageSize]) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "GetVersion(version=?)");
  if (version == nullptr) {
    statistics_.SetLastError(kChEInvalidArgument, kTraceError, "GetVersion");
    return -1;
  }
  char text[kVersionMaxMessageSize];
  const int length = std::snprintf(text, sizeof(text),
                                   "AudioEngine 4.1.0\nBuild: svn:%s %s\n"
                                   "External recording and playout build\n",
                                   "1.0", __DATE__ " " __TIME__);
  if (length < 0) return -1;
  // snprintf returns the length the full text needs, even when it had to cut it. A length at or
  // past the buffer size would make the copy below read beyond text, so it has to be ruled out
  // first.
  TAVRO_CHECK_LT(length, kVersionMaxMessageSize) << "accLen < kChatEngineVersionMaxMessageSize";
  std::memcpy(version, text, static_cast<size_t>(length) + 1);
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "GetVersion() =>");
  // Pieces of at most 180 characters, cut after a line feed where there is one.
  int start = 0;
  // With 200 characters and a line feed as the 150th, the first end of 180 moves back to 150 and
  // the second piece covers the last 50. The backward search stops above start, so a piece holds
  // at least one character and the loop ends.
  while (start < length) {
    int end = std::min(start + 180, length);
    if (end < length) {
      for (int i = end; i > start; --i) {
        if (text[i - 1] == '\n') {
          end = i;
          break;
        }
      }
    }
    Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "%.*s", end - start, text + start);
    start = end;
  }
  return 0;
}

int ChEBaseImpl::LastError() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "LastError()");
  return statistics_.LastError();
}

// Mode 0 holds both directions, 1 the send side and 2 the playout side. The two flags are
// independent: mode 1 after mode 2 leaves both held. Another mode changes nothing and still
// answers 0.
int ChEBaseImpl::SetOnHoldStatus(bool enable, int mode) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetOnHoldStatus(enable=%d, mode=%d)",
             enable, mode);
  if (!CheckInitialized("SetOnHoldStatus")) return -1;
  if (mode == 0) {
    holdPlayout_ = enable;
    holdSend_ = enable;
  } else if (mode == 2) {
    holdPlayout_ = enable;
  } else if (mode == 1) {
    holdSend_ = enable;
  }
  return 0;
}

// Rebuilds the mode from the two flags, so it need not be the mode last set: holding with 2 and
// then with 1 reads back as 0. With nothing held, mode keeps the caller's value and means nothing.
int ChEBaseImpl::GetOnHoldStatus(bool& enabled, int& mode) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "GetOnHoldStatus(enabled=?, mode=?)");
  if (!CheckInitialized("GetOnHoldStatus")) return -1;
  enabled = holdPlayout_ || holdSend_;
  if (holdPlayout_ && holdSend_) {
    mode = 0;
  } else if (holdPlayout_) {
    mode = 2;
  } else if (holdSend_) {
    mode = 1;
  }
  return 0;
}

int ChEBaseImpl::StartRecapPlaying() {
  if (!outputMixer_ || outputMixer_->StartRecapPlaying() != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "StartRecapPlaying() failed to set recap status");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::StopRecapPlaying() {
  if (!outputMixer_ || outputMixer_->StopRecapPlaying() != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "StopRecapPlaying() failed to set recap status");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::ResetSendCodecState() {
  // Reset ahead of the module test, so the timestamp returns to 0 even when the call answers -1.
  // EncodeAndSend stamps the next block with it and counts on from there.
  sendTimestamp_ = 0;
  if (!codingModule_) return -1;
  codingModule_->ResetSendCodecState();
  codingModule_->ResetEncoder();
  return 0;
}

int ChEBaseImpl::SetBweEnable(bool enable) {
  if (!outputMixer_ || outputMixer_->SetBweEnable(enable) != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "SetBweEnable() failed to set BWE enable");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::SetRecapFunctionEnable(int interval) {
  if (!outputMixer_ || outputMixer_->SetRecapFunctionEnable(interval) != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "SetRecapFunctionEnable() failed to set recap enable");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::SetVolumeReportEnable(int intervalMs) {
  // The mixer is asked first: if it refuses, the local interval below keeps its earlier value and
  // the two reports do not drift apart.
  if (!outputMixer_ || outputMixer_->SetVolumeReportEnable(intervalMs, kVolumeSmoothing) != 0) {
    statistics_.SetLastError(kChEVolumeReportFailed, kTraceError,
                             "SetVolumeReportEnable() failed to set volume report enable");
    return -1;
  }
  CriticalSectionScoped cs(callbackLock_.get());
  // The local report counts captured 10 ms blocks, not time: 200 ms becomes 20 blocks and 25 ms
  // becomes 2. Below 10 ms, zero and negative values included, -1 turns the local report off,
  // since ProcessNearendDataWithAPM wants an interval above 0 before it divides by it.
  localLevelReportInterval_ = intervalMs < 10 ? -1 : intervalMs / 10;
  return 0;
}

int ChEBaseImpl::SetPlayoutVolumeScale(int percent) {
  return outputMixer_ ? outputMixer_->SetPlayoutVolumeScale(percent) : -1;
}

int ChEBaseImpl::SetUserVolume(unsigned int uid, int percent) {
  return outputMixer_ ? outputMixer_->SetUserVolume(uid, percent) : -1;
}

int ChEBaseImpl::SetRenderRawAudioFormat(int sampleRate, int channels, int mode) {
  if (!RawFormatSupported(instanceId_, sampleRate, channels, mode)) return -1;
  return outputMixer_ ? outputMixer_->SetRenderRawAudioFormat(sampleRate, channels, mode) : -1;
}

int ChEBaseImpl::SetRenderRawAudioInterval(int samplesPerCall) {
  // Above the frame the host may write in place the tap could not serve the call.
  if (samplesPerCall < kMinRawSamplesPerCall ||
      samplesPerCall > RawAudioHandler::kMaxSamplesPerCall) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "Tavro Engine does NOT support raw report interval = %d", samplesPerCall);
    return -1;
  }
  return outputMixer_ ? outputMixer_->SetRenderRawAudioInterval(samplesPerCall) : -1;
}

int ChEBaseImpl::SetMixedRawAudioFormat(int sampleRate, int samplesPerCall) {
  if (!IsRawRate(sampleRate)) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "Tavro Engine does NOT support raw sample rate = %d", sampleRate);
    return -1;
  }
  if (samplesPerCall > RawAudioHandler::kMaxSamplesPerCall) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "Tavro Engine does NOT support raw report interval = %d", samplesPerCall);
    return -1;
  }
  // The handler is made on first use and changed in place afterwards. Its three fields change
  // under one hold of writerLock_, so another holder of that lock cannot see a new rate with an
  // old call size. This format is mono.
  CriticalSectionScoped cs(writerLock_.get());
  if (!mixedRaw_) mixedRaw_.reset(new RawAudioHandler());
  mixedRaw_->sampleRate = sampleRate;
  mixedRaw_->channels = 1;
  mixedRaw_->samplesPerCall = samplesPerCall;
  return 0;
}

int ChEBaseImpl::SetBinauralMode(int mode) {
  return outputMixer_ ? outputMixer_->SetBinauralMode(mode != 0) : -1;
}

int ChEBaseImpl::SetNetEQPlayoutMode(int mode) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetNetEQPlayoutMode(mode=%i)", mode);
  if (!CheckInitialized("SetNetEQPlayoutMode")) return -1;
  // The host's modes 1 and 2 are swapped in the module's numbering, 3 is the same in both, and
  // other values fall back to 0. kReported in GetNetEQPlayoutMode undoes this swap: host mode 1 is
  // stored as 2, and kReported[2] is 1. Change the two together.
  const int moduleMode = mode == 1 ? 2 : mode == 2 ? 1 : mode == 3 ? 3 : 0;
  if (!codingModule_ || codingModule_->SetPlayoutMode(moduleMode) != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "SetNetEQPlayoutMode() failed to set playout mode");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::GetNetEQPlayoutMode(int& mode) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "GetNetEQPlayoutMode(mode=?)");
  if (!CheckInitialized("GetNetEQPlayoutMode")) return -1;
  int moduleMode = -1;
  if (codingModule_) codingModule_->PlayoutMode(&moduleMode);
  static const int kReported[] = {0, 2, 1, 3};
  // The range test guards the table index and also catches the starting -1, left when there is no
  // coding module. In that case mode keeps the caller's value although the call answers 0.
  if (moduleMode >= 0 && moduleMode <= 3) mode = kReported[moduleMode];
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "GetNetEQPlayoutMode() => mode=%u", mode);
  return 0;
}

int ChEBaseImpl::SetNetEQMaximumPlayoutDelay(unsigned int uid, int delayMs) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetNetEQMaximumPlayoutDelay(delay=%i ms)",
             delayMs);
  if (!CheckInitialized("SetNetEQMaximumPlayoutDelay")) return -1;
  if (!outputMixer_ || outputMixer_->SetMaximumPlayoutDelay(uid, delayMs) != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "SetNetEQMaximumPlayoutDelay() failed to set playout maximum delay");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::SetNetEQMinimumPlayoutDelay(unsigned int uid, int delayMs) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetNetEQMinimumPlayoutDelay(delay=%i ms)",
             delayMs);
  if (!CheckInitialized("SetNetEQMinimumPlayoutDelay")) return -1;
  if (!outputMixer_ || outputMixer_->SetMinimumPlayoutDelay(uid, delayMs) != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "SetNetEQMinimumPlayoutDelay() failed to set playout minimum delay");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::SetAudioRouting(int routing) {
  if (!CheckInitialized("SetAudioRouting")) return -1;
  if (!outputMixer_ || outputMixer_->SetAudioRouting(routing) != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "SetAudioRouting() failed to set routing mode to neteq");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::SetExternalJitterInfo(unsigned int uid, int delayMs, bool flag) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetExternalJitterInfo(uid=%u delay=%i ms)",
             uid, delayMs);
  if (!CheckInitialized("SetExternalJitterInfo")) return -1;
  // Unlike the neighbouring setters, a refusal here leaves no last error behind.
  if (!outputMixer_ || outputMixer_->SetExternalJitterInfo(uid, delayMs, flag) != 0) return -1;
  return 0;
}

int ChEBaseImpl::SetLocalVolumeReportSuspended(bool suspended) {
  CriticalSectionScoped cs(callbackLock_.get());
  // Suspending leaves localLevelReportInterval_ alone, so the report resumes at its former pace.
  // The level itself is still measured and smoothed meanwhile; just the callback is skipped.
  localLevelReportSuspended_ = suspended;
  return 0;
}

int ChEBaseImpl::SetDtxMode(int mode) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetDtxMode(mode=%i)", mode);
  if (!CheckInitialized("SetDtxMode")) return -1;
  if (!outputMixer_ || outputMixer_->SetDtxMode(mode) != 0) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "SetDtxMode() failed to set dtx mode");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::SetSendCodecRate(int bitrate) {
  return codingModule_ ? codingModule_->SetSendCodecRate(bitrate) : -1;
}

int ChEBaseImpl::SetMuteOutput(bool mute) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetMuteOutput(mute=%d)", mute);
  muteOutput_ = mute;
  return 0;
}

int ChEBaseImpl::SetTestPlayoutDevice(const char* name) {
  CriticalSectionScoped cs(apiLock_.get());
  testPlayoutDevice_ = name ? name : "";
  return 0;
}

int ChEBaseImpl::SetTestRecordingDevice(const char* name) {
  CriticalSectionScoped cs(apiLock_.get());
  testRecordingDevice_ = name ? name : "";
  return 0;
}

int ChEBaseImpl::GetPlayoutTimestampForUser(unsigned int uid, uint32_t& timestamp) {
  // The result is 0 with or without a mixer. Without one the timestamp is not written, so a caller
  // that must tell the difference has to preset it.
  if (outputMixer_) outputMixer_->GetPlayoutTimestamp(uid, &timestamp);
  return 0;
}

int ChEBaseImpl::registerJitterStatisticsCallBack(tavro::media::IJitterStatistics& callback) {
  CriticalSectionScoped cs(callbackLock_.get());
  // There is one slot, and a second registration is refused rather than replacing the first, even
  // for the same object.
  if (jitterCallback_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceError,
                             "registerJitterStatisticsCallBack() external transport already "
                             "enabled");
    return -1;
  }
  // The address is kept, not a copy: the object must live until it is deregistered. The capture
  // path calls it with callbackLock_ held, so a deregistration from another thread waits for a
  // running report to finish.
  jitterCallback_ = &callback;
  return 0;
}

int ChEBaseImpl::deRegisterJitterStatisticsCallBack() {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!jitterCallback_) {
    // Nothing to remove is a warning, not a failure: the last error is set, yet the call answers
    // 0, so a host may deregister twice.
    statistics_.SetLastError(kChEAlreadySet, kTraceWarning,
                             "deRegisterJitterStatisticsCallBack() external transport already "
                             "disabled");
    return 0;
  }
  jitterCallback_ = nullptr;
  return 0;
}

// Called once for a captured block that reached the encoder step; blocks dropped by the raw tap
// are not counted. Blocks last 10 ms, so 200 of them are 2 seconds and 600 are 6. encodeInMeasured
// false makes the encoder's loudness read -1, which sets it apart from a measured 0.
void ChEBaseImpl::CaptureStatistics(bool encodeInMeasured) {
  auto& words = tavro::media::engineEventData();
  ++captureCount_;
  words.store(Words::kCaptureBlocks, captureCount_ / 2);
  words.store(Words::kEmptyFrames, emptyFrames_.load());
  words.store(Words::kEncodedFrames, encodedFrames_.load());
  AudioEngineObserver* observer = nullptr;
  {
    CriticalSectionScoped cs(callbackLock_.get());
    observer = observer_;
  }
  if (captureCount_ % 200 == 0 && captureCount_ > 50 && nearEnd_ &&
      nearEnd_->CaptureSignalTooSmall()) {
    Trace::Add(kTraceWarning, kTraceVoice, instanceId_, "captured signal too small");
    // The earlier copy of the pointer may be stale by now. Reading observer_ again and calling it
    // under the same hold of the lock keeps the tested and the called pointer the same.
    CriticalSectionScoped cs(callbackLock_.get());
    if (observer_) observer_->OnEngineWarning(1031);
  }
  // What follows runs at blocks 600, 1200, 1800 and so on; the words keep their values in between.
  if (captureCount_ % 600 != 0) return;
  int nearIn = 0, nearOut = 0, encodeIn = -1;
  if (captureCount_ > 400 && nearEnd_) {
    nearIn = nearEnd_->Loudness(che::ProcessingModule::kNearIn);
    nearOut = nearEnd_->Loudness(che::ProcessingModule::kNearOut);
    encodeIn = encodeInMeasured ? nearEnd_->Loudness(che::ProcessingModule::kEncoderIn) : -1;
    words.store(Words::kNearInLoudness, nearIn);
    words.store(Words::kNearOutLoudness, nearOut);
    words.store(Words::kEncodeInLoudness, encodeIn);
    if (observer && nearEnd_->CaptureSignalAllZero()) {
      Trace::Add(kTraceWarning, kTraceVoice, instanceId_, "captured signal all 0s");
      CriticalSectionScoped cs(callbackLock_.get());
      if (observer_) observer_->OnEngineWarning(1019);
      captureStartMs_ = MonotonicMs();
    }
  }
  // Together with the test above this logs at blocks 600, 1200, 1800 and 2400, then once per 2400.
  // The logged count is the distance from the last logged line: 600 for the first four, 2400
  // later.
  const bool log = captureCount_ < 2400 || captureCount_ % 2400 == 0;
  if (log) {
    Trace::Add(kTraceInfo, kTraceVoice, instanceId_,
               "Audio statistics - rec count: record count = %d signal level: near_in = %d, "
               "near_out = %d encode_in = %d",
               captureCount_ - captureCountAtLastLog_, nearIn, nearOut, encodeIn);
    captureCountAtLastLog_ = captureCount_;
  }
}

void ChEBaseImpl::PlayoutStatistics() {
  auto& words = tavro::media::engineEventData();
  ++playoutCount_;
  words.store(Words::kPlayoutBlocks, playoutCount_ / 2);
  const int64_t now = MonotonicMs();
  // Paced by the clock rather than by blocks, so that missing playout blocks can show up. Until
  // more than 400 blocks have been counted the time mark stays put, and the first report follows
  // as soon as both conditions hold.
  if (now - playoutStatisticsTime_ < 6000 || playoutCount_ <= 400) return;
  playoutStatisticsTime_ = now;
  const int farIn = nearEnd_ ? nearEnd_->Loudness(che::ProcessingModule::kFarIn) : 0;
  words.store(Words::kFarInLoudness, farIn);
  // The device module offers no playout figure of its own: the shortfall is counted here.
  const int shortfall = std::max(0, 600 - (playoutCount_ - playoutCountAtLastLog_));
  // 600 blocks of 10 ms are expected in the 6 seconds between reports: 580 counted give a
  // shortfall of 20, while 610 give 0 rather than a negative figure.
  words.store(Words::kPlayoutShortfall, shortfall);
  const bool log = playoutCount_ < 2400 ? playoutCount_ % 600 == 0 : playoutCount_ % 2400 == 0;
  if (log) {
    Trace::Add(kTraceInfo, kTraceVoice, instanceId_,
               "Audio statistics - play count: playout count = %d  signal level: far_in = %d",
               playoutCount_ - playoutCountAtLastLog_, farIn);
  }
  // Moved at each report, logged or not, unlike the capture side's mark. The shortfall is a figure
  // per report interval, and a mark left behind would hide later gaps.
  playoutCountAtLastLog_ = playoutCount_;
}

}  // namespace TavroRTC
