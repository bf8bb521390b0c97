// The send path: recording start and stop, each captured block through the raw taps and the
// near-end processing to the coding module, and the encoded frames packed into the engine's
// audio packets.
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
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

using namespace che_base_internal;

// Carries microphone audio from the device to the engine transport. StartSend opens the device;
// PushRecordedData then passes each block to ProcessCapturedBlock, which fills the shared
// recordFrame_, runs the raw tap before or after the near-end processing and ends in
// EncodeAndSend. The encoded frames come back through SendData, which builds packets in payload_
// and passes them to HandOverPacket. apiLock_ guards start and stop, captureRawLock_ the raw tap,
// and callbackLock_ the packet state and callbacks. recordFrame_ itself is used without a lock, so
// captured blocks must arrive one at a time.
int ChEBaseImpl::StartSend() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StartSend");
  CriticalSectionScoped cs(apiLock_.get());
  auto& words = tavro::media::engineEventData();
  if (deviceModule_) {
    int layer = 0;
    if (deviceModule_->ActiveAudioLayer(&layer) == 0) {
      // The layer owns the low four bits of the state word: they are emptied before the new value
      // goes in, or old and new bits would mix. The mask keeps a large layer value away from the
      // recording and playing bits.
      words.clearBits(Words::kStateFlags, kStateLayerMask);
      words.setBits(Words::kStateFlags, layer & kStateLayerMask);
    }
    const int32_t recordingError = deviceModule_->RecordingError();
    const int32_t playoutError = deviceModule_->PlayoutError();
    // Errors the device already holds are passed on here, but they do not stop the start.
    if (recordingError != 0) ReportEngineError(recordingError);
    if (playoutError != 0) ReportEngineError(playoutError);
  }
  // Set ahead of the checks, so the wish to record stays on record even when this call fails;
  // StopSend clears it equally early.
  recordingWanted_ = true;
  if (!CheckInitialized("StartSend()")) return -1;
  if (deviceModule_->Recording()) return 0;
  int32_t code = deviceModule_->InitRecording();
  if (code != 0) {
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StartSend() failed to initialize recording with error code : %d", code);
    return -1;
  }
  // Audio the host pushed before the send started is older than the call: keep its newest
  // 100 ms only.
  if (IsSet(context_, &Collection::audio_external_capture)) {
    // The answer is copied out so that captureRawLock_ is released before the buffer is trimmed,
    // and the two are not held together.
    bool tap = false;
    {
      CriticalSectionScoped raw(captureRawLock_.get());
      tap = captureRaw_ != nullptr;
    }
    if (tap) {
      // The cast gives null for a missing buffer or one of another type, and then there is nothing
      // to trim.
      if (CAudioBufferEx* external =
              dynamic_cast<CAudioBufferEx*>(tavro::media::recordingAudioBuffer())) {
        external->trimToLatency();
      }
    }
  }
  // The capture statistics count from this start on; reset before the device delivers captured
  // blocks on its own thread, which counts them.
  captureCount_ = 0;
  captureCountAtLastLog_ = 0;
  emptyFrames_ = 0;
  encodedFrames_ = 0;
  captureStartMs_ = MonotonicMs();
  code = deviceModule_->StartRecording();
  if (code != 0) {
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StartSend() failed to start recording with error code : %d", code);
    return -1;
  }
  words.clearBits(Words::kStateFlags, kStateClearedOnRecording);
  words.setBits(Words::kStateFlags, kStateRecording);
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "StartRecording complete");
  // sending_ is set last, after the device has started. StopSendLocked acts on this flag, so a
  // failed start leaves it nothing to stop.
  CriticalSectionScoped cb(callbackLock_.get());
  sending_ = true;
  return 0;
}

int ChEBaseImpl::StopSend() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StopSend");
  CriticalSectionScoped cs(apiLock_.get());
  recordingWanted_ = false;
  if (!CheckInitialized("StopSend")) return -1;
  return StopSendLocked();
}

// The caller holds apiLock_. The flag is tested and cleared in one hold of callbackLock_, so a
// second stop finds it false and answers 0. That lock is released before StopRecording because the
// capture path takes it too: a device waiting there for its capture thread could otherwise hang.
int32_t ChEBaseImpl::StopSendLocked() {
  bool wasSending;
  {
    CriticalSectionScoped cb(callbackLock_.get());
    wasSending = sending_;
    sending_ = false;
  }
  if (!wasSending) return 0;
  const int32_t code = deviceModule_ ? deviceModule_->StopRecording() : 0;
  // A device that fails to stop is reported, but the engine still counts as stopped: the recording
  // bit is cleared and the answer is 0.
  if (code != 0) {
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StopSend() failed to stop recording with error code : %d", code);
  }
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "StopRecording complete");
  tavro::media::engineEventData().clearBits(Words::kStateFlags, kStateRecording);
  return 0;
}

int ChEBaseImpl::SetCaptureRawAudioFormat(int sampleRate, int channels, int mode) {
  if (!RawFormatSupported(instanceId_, sampleRate, channels, mode)) return -1;
  CriticalSectionScoped cs(captureRawLock_.get());
  // This setter and SetCaptureRawAudioInterval may come in either order; whichever is first makes
  // the handler. The rate set here also describes the record frame when the external device is on,
  // while a sampleRate of -1 counts as not set.
  if (!captureRaw_) captureRaw_.reset(new RawAudioHandler());
  captureRaw_->sampleRate = sampleRate;
  captureRaw_->channels = channels;
  captureRaw_->useMode = mode;
  return 0;
}

int ChEBaseImpl::SetCaptureRawAudioInterval(int samplesPerCall) {
  // In write-only mode the host writes a whole call into the record frame: a longer call would
  // run past it.
  if (samplesPerCall < kMinRawSamplesPerCall ||
      samplesPerCall > RawAudioHandler::kMaxSamplesPerCall) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "Tavro Engine does NOT support raw report interval = %d", samplesPerCall);
    return -1;
  }
  CriticalSectionScoped cs(captureRawLock_.get());
  if (!captureRaw_) captureRaw_.reset(new RawAudioHandler());
  captureRaw_->samplesPerCall = samplesPerCall;
  return 0;
}

int ChEBaseImpl::SetPacketInterleave(int framesPerPacket, int repeatedFrames) {
  // SendData packs both figures into one byte as frames x 16 + repeats: 15 and 7 give 247, while
  // 16 frames would give 256 and not fit. Fewer repeats than frames means a packet brings at least
  // one new frame.
  if (framesPerPacket < 1 || framesPerPacket > 15 || repeatedFrames < 0 || repeatedFrames > 7 ||
      repeatedFrames >= framesPerPacket) {
    return -1;
  }
  CriticalSectionScoped cs(callbackLock_.get());
  framesPerPacket_ = framesPerPacket;
  repeatedFrames_ = repeatedFrames;
  // With 3 frames and 1 repeated, the second figure is 2, the frames that are new. Both assemblers
  // get the same figures and are reset, so neither goes on with frames gathered under the old
  // ones.
  assembler_.SetParameters(framesPerPacket, framesPerPacket - repeatedFrames, 1);
  assembler2_.SetParameters(framesPerPacket, framesPerPacket - repeatedFrames, 1);
  assembler_.Reset();
  assembler2_.Reset();
  return 0;
}

// The capture path; the recorder in audience mode never sends.
int32_t ChEBaseImpl::PushRecordedData(const void* audioSamples, uint32_t nSamples, uint8_t,
                                      uint8_t nChannels, uint32_t samplesPerSec,
                                      uint32_t totalDelayMS, int32_t clockDrift,
                                      uint32_t currentMicLevel, bool, uint32_t& newMicLevel) {
  // In audience mode the block is dropped before anything else: it is not counted in the
  // statistics, and newMicLevel keeps the caller's value.
  if (ReadBool(context_, false)) return 0;
  ProcessCapturedBlock(static_cast<const int16_t*>(audioSamples), nSamples, nChannels,
                       samplesPerSec, totalDelayMS, clockDrift, currentMicLevel, newMicLevel);
  return 0;
}

// Two settings pick the route. With the external device on and the external-to-APM setting off,
// near-end processing is skipped and the frame is described here for the tap to fill; otherwise
// the device's block is processed. The external-to-APM setting also puts the tap before the
// processing instead of after it. A failed tap ends the block at once.
void ChEBaseImpl::ProcessCapturedBlock(const int16_t* samples, uint32_t nSamples,
                                       uint8_t nChannels, uint32_t samplesPerSec,
                                       uint32_t totalDelayMS, int32_t clockDrift,
                                       uint32_t currentMicLevel, uint32_t& newMicLevel) {
  AudioFrame& frame = *recordFrame_;
  const bool externalDevice = IsSet(context_, &Collection::audio_external_device);
  const bool toApm = IsSet(context_, &Collection::audio_external_to_apm);
  if (externalDevice) {
    // 0 asks for no change of the microphone level. It stands unless the processing below gives
    // another answer.
    newMicLevel = 0;
    // A rate of -1 means the host set no raw format, and the block's own format is used. The lock
    // covers just this copy.
    int rate = -1, channels = 1;
    {
      CriticalSectionScoped cs(captureRawLock_.get());
      if (captureRaw_ && captureRaw_->sampleRate != -1) {
        rate = captureRaw_->sampleRate;
        channels = captureRaw_->channels == -1 ? 1 : captureRaw_->channels;
      }
    }
    if (rate != -1) {
      frame.sample_rate_hz_ = rate;
      frame.num_channels_ = channels;
      // One block is 10 ms: 48000 Hz gives 480 samples per channel and 44100 Hz gives 441.
      frame.samples_per_channel_ = rate / 100;
    } else {
      frame.sample_rate_hz_ = static_cast<int>(samplesPerSec);
      frame.num_channels_ = nChannels > 0 ? nChannels : 1;
      // nSamples is taken as the total over the channels here: 960 in 2 channels give 480. A
      // channel count of 0 was turned into 1 above, which also keeps the division valid.
      frame.samples_per_channel_ = static_cast<int>(nSamples) / frame.num_channels_;
    }
    // A frame the record storage cannot hold is not described at all: an empty mono frame,
    // which the encoder refuses as invalid (the engine's frames carry at most two channels).
    if (frame.samples_per_channel_ * frame.num_channels_ > AudioFrame::kMaxDataSizeSamples ||
        frame.num_channels_ > 2) {
      frame.num_channels_ = 1;
      frame.samples_per_channel_ = 0;
    }
    frame.id_ = instanceId_;
    // A placeholder; EncodeAndSend writes the real timestamp.
    frame.timestamp_ = static_cast<uint32_t>(-1);
    frame.speech_type_ = AudioFrame::kNormalSpeech;
    frame.vad_activity_ = AudioFrame::kVadUnknown;
  }
  const bool externalCapture = IsSet(context_, &Collection::audio_external_capture);
  const bool tapWanted = tavro::media::audioFrameObserver() != nullptr || externalCapture;
  // Before the first processed block the record frame is still empty: the host has nothing to
  // take yet and the block goes on, so that processing can fill the frame.
  if (toApm && tapWanted && recordFrame_->samples_per_channel_ > 0 && !CaptureRawTap("err1"))
    return;
  if (!(externalDevice && !toApm)) {
    newMicLevel = ProcessNearendDataWithAPM(samples, samplesPerSec, nChannels, nSamples,
                                            totalDelayMS, clockDrift, currentMicLevel);
  }
  // A capture file source would replace the block here; none exists, so this answers -1.
  if (frame.samples_per_channel_ > 0) {
    ReadCaptureFile(frame.num_channels_, frame.sample_rate_hz_, frame.data_);
  }
  // A block the host does not serve is neither encoded nor counted, and the send timestamp does
  // not move for it.
  if (!toApm && tapWanted && !CaptureRawTap("err2")) return;
  if (tapWanted) EnsureConversationForTap();
  // The 960-sample limit protects the local array below, whose size is fixed.
  if ((conversationActive_ || nearendActive_) && frame.samples_per_channel_ > 0 &&
      frame.samples_per_channel_ <= kMaxDeviceSamplesPerChannel && frame.num_channels_ <= 2) {
    int16_t mono[kMaxDeviceSamplesPerChannel];
    for (int i = 0; i < frame.samples_per_channel_; ++i) {
      // The pair is added in 32 bits before halving: 32767 + 32767 is 65534, too big for 16 bits,
      // while its half fits again.
      mono[i] = frame.num_channels_ == 1
                    ? frame.data_[i]
                    : static_cast<int16_t>((static_cast<int32_t>(frame.data_[2 * i]) +
                                            frame.data_[2 * i + 1]) >> 1);
    }
    FeedNearendRecording(mono, frame.samples_per_channel_);
  }
  // The encoder's input is measured apart when the tap runs after the processing, because the host
  // may then have changed the samples since the near-end output was taken.
  const bool measureEncodeIn = !toApm && tapWanted;
  if (measureEncodeIn && nearEnd_ && frame.num_channels_ <= 2) {
    if (frame.num_channels_ == 2) {
      // The downmix works in place, so it is done on a copy; on the record frame it would turn the
      // stereo send into mono.
      AudioFrame mono;
      mono.CopyFrom(frame);
      AudioFrameOperations::StereoToMono(&mono);
      nearEnd_->MeasureLoudness(che::ProcessingModule::kEncoderIn, mono);
    } else {
      nearEnd_->MeasureLoudness(che::ProcessingModule::kEncoderIn, frame);
    }
  }
  // The result is not used: a block that fails to encode still counts as captured in the
  // statistics.
  EncodeAndSend();
  CaptureStatistics(measureEncodeIn);
}

// Offers the record frame to the host and answers false when the caller must drop the block. An
// empty frame or an unusual channel count is refused without a trace. The suffix goes into the
// trace alone, to tell the two places of the call apart.
bool ChEBaseImpl::CaptureRawTap(const char* suffix) {
  AudioFrame& frame = *recordFrame_;
  if (frame.samples_per_channel_ <= 0 || frame.num_channels_ < 1 || frame.num_channels_ > 2) {
    return false;
  }
  // Widened before the host sees it, so that the host works on the layout the stereo codec takes.
  // A frame whose doubled size would not fit the storage stays mono.
  if (IsSet(context_, &Collection::audio_stereo_codec) && frame.num_channels_ == 1 &&
      frame.samples_per_channel_ * 2 <= AudioFrame::kMaxDataSizeSamples) {
    AudioFrameOperations::MonoToStereo(&frame);
  }
  CAudioBufferEx* external = dynamic_cast<CAudioBufferEx*>(tavro::media::recordingAudioBuffer());
  tavro::media::IAudioFrameObserver* observer = tavro::media::audioFrameObserver();
  // Held while the host's callback runs: a format change from another thread waits, and the format
  // cannot change in the middle of a block.
  CriticalSectionScoped cs(captureRawLock_.get());
  if (!captureRaw_) captureRaw_.reset(new RawAudioHandler());
  const RawAudioHandler::Result result = captureRaw_->ProcessCapture(
      frame, [&](tavro::media::IAudioFrameObserver::AudioFrame& call) {
        // The external buffer comes before the observer when both exist, and it signals success
        // with 0 where the observer uses true. With neither, the call counts as failed.
        if (external) return external->getAudioFrame(call) == 0;
        return observer != nullptr && observer->deliverRecordedFrame(call);
      });
  if (result == RawAudioHandler::kFormatRefused) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "The required raw format is not supported, required samples = %d",
               captureRaw_->samplesPerCall);
    return false;
  }
  if (result == RawAudioHandler::kHostFailed) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "CaptureRaw ProcessRawAudioData %s, useMode = %d err = %d", suffix,
               captureRaw_->useMode, 1);
    return false;
  }
  return true;
}

// Measures the level, builds the record frame, processes it and answers the microphone level the
// device should take, in the device's own units; 0 means leave it alone. The device module must
// exist, while a missing nearEnd_ just ends the work after the frame is built.
uint32_t ChEBaseImpl::ProcessNearendDataWithAPM(const int16_t* samples, uint32_t samplesPerSec,
                                                uint8_t nChannels, uint32_t samplesPerChannel,
                                                uint32_t totalDelayMS, int32_t clockDrift,
                                                uint32_t currentMicLevel) {
  TAVRO_CHECK(deviceModule_ != nullptr) << "audio_device() != __null";
  // The microphone's level on the gain control's 0..255 scale, in adaptive analog mode.
  uint32_t maxVolume = 0;
  int analogLevel = 0;
  int gainMode = 0;
  if (nearEnd_ && nearEnd_->Read(che::kApmGainMode, &gainMode, nullptr) == 0 &&
      gainMode == kAgcModeAdaptiveAnalog && deviceModule_->MaxMicrophoneVolume(&maxVolume) == 0 &&
      maxVolume != 0) {
    // Adding half the maximum rounds to the nearest step: level 50 of 100 gives (12750 + 50) / 100
    // = 128. The 64-bit product keeps a large device level from overflowing.
    const uint64_t scaled =
        (static_cast<uint64_t>(currentMicLevel) * 255 + maxVolume / 2) / maxVolume;
    if (scaled > 255) {
      // A device reporting more than its maximum: its level is the scale's top.
      analogLevel = 255;
      // The reported level becomes the maximum for the way back as well, so that 255 converts to
      // the level the device really has.
      maxVolume = currentMicLevel;
    } else {
      analogLevel = static_cast<int>(scaled);
    }
  } else {
    // The query may have written a value already; 0 marks that there is no level to control, and
    // the method then answers 0 at its end.
    maxVolume = 0;
  }
  // An unchanged device level keeps the gain control's own last proposal, which the device's
  // coarser steps may not have reached.
  if (static_cast<int>(currentMicLevel) == lastDeviceLevel_) analogLevel = lastAnalogLevel_;
  AudioFrame& frame = *recordFrame_;
  if (frame.samples_per_channel_ > 0) {
    // Taken before GenerateRecordFrame refills the frame, so it measures the samples already
    // there, not the block just passed in.
    levelMeter_->ComputeLevel(frame);
    // The weights add up to more than one on purpose of scale: a steady level settles near 28
    // times its value. From 0, a level of 9 gives 75, then (756 + 525) / 10 = 128.
    smoothedLevel_ = (levelMeter_->Level() * 84 + smoothedLevel_ * 7) / 10;
  }
  ++levelFrameCount_;
  {
    CriticalSectionScoped cs(callbackLock_.get());
    // The interval is tested above 0 before the modulo, which would otherwise divide by zero. An
    // interval of 20 reports at each 20th block. The local speaker is reported under uid 0, with
    // the lock held during the call.
    if (!localLevelReportSuspended_ && jitterCallback_ && localLevelReportInterval_ > 0 &&
        levelFrameCount_ % localLevelReportInterval_ == 0) {
      localSpeaker_ = {0, static_cast<unsigned>(smoothedLevel_)};
      jitterCallback_->GetSpeakersReport(&localSpeaker_, 1, smoothedLevel_);
    }
  }
  // The device counts its block per channel (its bytes per sample cover every channel).
  // A block that cannot be made leaves the device's level alone (0: no change).
  if (GenerateRecordFrame(samples, samplesPerChannel, nChannels, samplesPerSec) != 0) return 0;
  if (!nearEnd_) return 0;
  // Refusals go through the log stream, which marks each line with its place in the source;
  // the block is processed and encoded all the same.
  if (nearEnd_->Configure(che::kApmChannels, frame.num_channels_, frame.num_channels_) != 0) {
    const int channels = frame.num_channels_;
    TAVRO_LOG(LS_ERROR) << "set_num_channels failed: _recordFrame.num_channels_=" << channels
                        << ", _recordFrame.num_channels_=" << channels;
  }
  if (nearEnd_->Configure(che::kApmSampleRate, frame.sample_rate_hz_, 0) != 0) {
    TAVRO_LOG(LS_ERROR) << "set_sample_rate_hz failed: _recordFrame.sample_rate_hz_="
                        << frame.sample_rate_hz_;
  }
  // The module clamps the delay to what it can use; the level is within the limits Init set.
  nearEnd_->SetStreamDelay(static_cast<int>(std::min<uint32_t>(totalDelayMS, INT32_MAX)));
  nearEnd_->SetStreamAnalogLevel(analogLevel);
  int driftCompensation = 0;
  if (nearEnd_->Read(che::kApmEchoDriftCompensation, &driftCompensation, nullptr) == 0 &&
      driftCompensation != 0) {
    nearEnd_->SetStreamDrift(clockDrift);
  }
  const int processed = nearEnd_->ProcessCaptureStream(frame);
  if (processed != 0) TAVRO_LOG(LS_ERROR) << "ProcessStream() error: " << processed;
  // Widened after the processing, which was configured for the mono frame, and before the file
  // audio, which then meets the layout that will be sent.
  if (frame.num_channels_ == 1 && stereoSend_ &&
      frame.samples_per_channel_ * 2 <= AudioFrame::kMaxDataSizeSamples) {
    AudioFrameOperations::MonoToStereo(&frame);
  }
  nearEnd_->ProcessFileAudio(frame);
  const int newAnalogLevel = nearEnd_->StreamAnalogLevel();
  // The proposal is kept with the device level it belongs to; the next block uses it if the device
  // still reports that level. The limits make it fit 16 bits.
  lastAnalogLevel_ = static_cast<uint16_t>(std::max(0, std::min(newAnalogLevel, 65535)));
  lastDeviceLevel_ = static_cast<int>(currentMicLevel);
  NearendStatusWords();
  if (newAnalogLevel == analogLevel || maxVolume == 0) return 0;
  // The way back to the device's scale, rounded: 128 with a maximum of 100 gives (12800 + 127) /
  // 255 = 50, the level that converted to 128 above.
  return static_cast<uint32_t>(
      (static_cast<uint64_t>(std::max(0, newAnalogLevel)) * maxVolume + 127) / 255);
}

// Needs nearEnd_; the caller has tested it.
void ChEBaseImpl::NearendStatusWords() {
  auto& words = tavro::media::engineEventData();
  // The exception detector's value crossing 1024 (its state above 0) is warned once per rise.
  const int exception = nearEnd_->ExceptionValue();
  // The word still holds the last block's value, so this must come before the store below. Going
  // from 1000 to 1030 warns, from 1030 to 1050 does not, and a fall to 1024 or less arms the
  // warning again.
  if (words.load(Words::kExceptionLevel) <= kExceptionWarningLevel &&
      exception > kExceptionWarningLevel) {
    CriticalSectionScoped cs(callbackLock_.get());
    if (observer_) observer_->OnEngineWarning(kChEWarnExceptionDetected);
  }
  words.store(Words::kExceptionLevel, exception);
  // The word carries the delay plus 200, so a delay of 0 is stored as 200 and a reader has to
  // subtract it.
  words.store(Words::kProcessingDelay, nearEnd_->StreamDelay() + 200);
  int echo = 0;
  if (nearEnd_->Read(che::kApmEchoEnable, &echo, nullptr) == 0 && echo != 0) {
    // The starting values are what gets published for figures EchoQuality does not fill in.
    int figures[6] = {-10, -10, -10, -10, -1, -1};
    nearEnd_->EchoQuality(figures);
    words.store(Words::kEchoValue, nearEnd_->EchoValue());
    words.store(Words::kEchoMetric1, figures[0]);
    words.store(Words::kEchoMetric2, figures[1]);
    words.store(Words::kEchoMetricsState, 0);
    words.store(Words::kEchoMetric4, figures[3]);
    words.store(Words::kEchoMetric5, figures[4]);
  } else {
    // With echo control off or unreadable, -1 replaces the old figures, which would otherwise look
    // current. kEchoMetricsState is 0 while it is on.
    for (Words::Word word : {Words::kEchoValue, Words::kEchoMetric1, Words::kEchoMetric2,
                             Words::kEchoMetricsState, Words::kEchoMetric4, Words::kEchoMetric5}) {
      words.store(word, -1);
    }
  }
}

// Turns the device's block into a mono record frame at the send codec's rate: downmix first, then
// resample, so that one channel has to be resampled. -1 tells the caller to give up on the block.
int ChEBaseImpl::GenerateRecordFrame(const int16_t* samples, uint32_t samplesPerChannel,
                                     uint8_t nChannels, uint32_t samplesPerSec) {
  che::CodecInst codec;
  if (!codingModule_ || codingModule_->SendCodec(&codec) != 0) return -1;
  // Refreshed from the codec with each block, before the samples are checked. The caller uses it
  // after processing to decide whether the mono frame is widened.
  stereoSend_ = codec.channels == 2;
  if (nearEnd_) nearEnd_->SetStereoSend(stereoSend_);
  if (!samples || nChannels < 1) return -1;
  // The local arrays below hold 960 samples per channel; a longer block would be written past
  // their end.
  TAVRO_CHECK(samplesPerChannel <= static_cast<uint32_t>(kMaxDeviceSamplesPerChannel))
      << "samples_per_channel <= kMaxMonoDeviceDataSizeSamples";
  // The block goes to mono: a device gives up to 960 samples per channel. Four channels pass
  // through a pair first when the send is stereo; every channel counts.
  int16_t mono[kMaxDeviceSamplesPerChannel];
  const int n = static_cast<int>(samplesPerChannel);
  if (nChannels == 1) {
    std::memcpy(mono, samples, sizeof(int16_t) * static_cast<size_t>(n));
  } else if (nChannels == 2) {
    AudioFrameOperations::StereoToMono(samples, n, mono);
  } else if (nChannels == 4 && stereoSend_) {
    int16_t pair[2 * kMaxDeviceSamplesPerChannel];
    AudioFrameOperations::DownmixChannels(samples, 4, n, 2, pair);
    AudioFrameOperations::StereoToMono(pair, n, mono);
  } else {
    AudioFrameOperations::DownmixChannels(samples, nChannels, n, 1, mono);
  }
  AudioFrame& frame = *recordFrame_;
  // Both rates are handed over with each block, so a change of device or codec rate takes effect
  // at the next one.
  if (captureResampler_->InitializeIfNeeded(static_cast<int>(samplesPerSec), codec.plfreq, 1) !=
      0) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "TransmitMixer::GenerateAudioFrame() unable to resample form %d to %d",
               static_cast<int>(samplesPerSec), codec.plfreq);
    return -1;
  }
  // The output count follows the rates: 480 samples at 48000 Hz become 160 for a 16000 Hz codec.
  const int out =
      captureResampler_->ResampleBlock(mono, n, frame.data_, AudioFrame::kMaxDataSizeSamples);
  if (out < 0) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "TransmitMixer::GenerateAudioFrame() resampling failed");
    return -1;
  }
  frame.timestamp_ = static_cast<uint32_t>(-1);
  frame.sample_rate_hz_ = codec.plfreq;
  frame.speech_type_ = AudioFrame::kNormalSpeech;
  frame.vad_activity_ = AudioFrame::kVadUnknown;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = out;
  frame.id_ = instanceId_;
  return 0;
}

int ChEBaseImpl::EncodeAndSend() {
  AudioFrame& frame = *recordFrame_;
  TAVRO_CHECK(frame.num_channels_ <= 2) << "_recordFrame.num_channels_ <= 2";
  // Frames that ProcessCapturedBlock described as empty end here.
  if (frame.samples_per_channel_ == 0) {
    Trace::Add(kTraceWarning, kTraceVoice, instanceId_, "EncodeAndSend() invalid audio frame");
    return -1;
  }
  frame.id_ = instanceId_;
  frame.timestamp_ = sendTimestamp_;
  int32_t encoded = -1;
  if (!codingModule_ || codingModule_->Add10MsDataAndEncode(frame, &encoded) != 0) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_, "EncodeAndSend() ACM encoding failed");
    return -1;
  }
  // Counts samples per channel, so stereo advances no faster than mono: 160 per block at 16000 Hz.
  // It moves after a successful encode alone; a failed block leaves no gap in the timestamps.
  // Unsigned overflow wraps to 0.
  sendTimestamp_ += static_cast<uint32_t>(frame.samples_per_channel_);
  return encoded;
}

int32_t ChEBaseImpl::PushLoopbackData(const void* audioSamples, uint32_t nSamples, uint8_t,
                                      uint8_t nChannels, uint32_t) {
  if (!audioSamples) return 0;
  if (loopback_.empty()) loopback_.assign(kLoopbackSamples, 0);
  // Widened to 64 bits before the multiplication, so a large block cannot wrap around and slip
  // under the limit.
  const int64_t count = static_cast<int64_t>(nSamples) * nChannels;
  if (loopbackFill_ + count > kLoopbackSamples) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_, "Loopback buffer is overflow, length %d > %d",
               static_cast<int>(loopbackFill_ + count), kLoopbackSamples);
    // An overflow throws away what is waiting instead of wrapping: 38000 + 960 is above 38400, so
    // the new block starts again at 0 and the buffer is no longer ready.
    loopbackFill_ = 0;
    loopbackReady_ = false;
  }
  // A single push larger than the whole buffer keeps only what fits.
  const int take = static_cast<int>(std::min<int64_t>(count, kLoopbackSamples));
  std::memcpy(loopback_.data() + loopbackFill_, audioSamples, sizeof(int16_t) * take);
  loopbackFill_ += take;
  // Ready from half full, that is from 19200 samples on.
  if (loopbackFill_ > kLoopbackSamples / 2 - 1) loopbackReady_ = true;
  // Derived from a 10 ms block: 480 samples per channel mean 48000 Hz.
  loopbackRate_ = static_cast<int>(nSamples) * 100;
  loopbackChannels_ = nChannels;
  return 0;
}

// Receives an encoded frame and sends it as a packet: two header bytes from the near end, one byte
// with the interleave figures, then the data. RED frames have their own layout from the third byte
// on. 0 also covers a frame that is just stored for a later packet.
int32_t ChEBaseImpl::SendData(int frameType, uint8_t payloadType, uint32_t timestamp,
                              const uint8_t* payload, uint16_t length,
                              const RTPFragmentationHeader* fragmentation) {
  // An empty frame is counted here and again as an encoded frame below, so the encoded count
  // includes the empty ones.
  if (frameType == kFrameTypeEmpty || frameType == kFrameTypeRefresh || length == 0) {
    ++emptyFrames_;
  }
  ++encodedFrames_;
  // Held to the end because payload_ is built in place and shared. The methods called below take
  // the same lock again, which works because it is recursive.
  CriticalSectionScoped cs(callbackLock_.get());
  payload_[0] = nearEnd_ ? nearEnd_->SendHeaderByte0() : 0;
  payload_[1] = nearEnd_ ? nearEnd_->SendHeaderByte1() : 0;
  int32_t result = 0;
  if ((payloadType & 0x7F) == kRedPayloadType) {
    result = SendREDData(timestamp, payload, length, fragmentation);
  } else {
    // One frame without repeats gives 16; three frames with one repeated give 3 x 16 + 1 = 49.
    payload_[2] = static_cast<uint8_t>(framesPerPacket_ * 16 + (repeatedFrames_ & 7));
    if (framesPerPacket_ == 1) {
      // The coding module's frames fit a packet; one that does not is refused, not cut.
      if (length > kPayloadBytes - 3) {
        Trace::Add(kTraceError, kTraceVoice, instanceId_,
                   "SendData() frame of %d bytes does not fit the packet (at most %d)", length,
                   kPayloadBytes - 3);
        return -1;
      }
      // The packet kind is 0 for DTX silence, 2 for a DTX refresh and 1 for the rest.
      const int kind = frameType == kFrameTypeEmpty ? 0 : frameType == kFrameTypeRefresh ? 2 : 1;
      if (length > 0) std::memcpy(payload_ + 3, payload, length);
      result = HandOverPacket(static_cast<uint16_t>(length + 3), payloadType, kind, timestamp, 0);
    } else {
      const bool secondary = (payloadType & kSecondaryPayloadFlag) != 0;
      // Frames with the secondary flag gather in their own assembler, so the two streams do not
      // mix within one packet.
      PacketAssembler& assembler = secondary ? assembler2_ : assembler_;
      assembler.InsertFrame(static_cast<FrameType>(frameType), payloadType & 0x7F, timestamp,
                            payload, length);
      uint8_t packetType = 0;
      int16_t kind = 1;
      uint32_t packetTimestamp = timestamp;
      const int n = assembler.GetPacketToSend(payload_ + 3, kPayloadBytes - 3, packetType, kind,
                                              packetTimestamp);
      // The packet is not full yet: the frame waits, and the last-sent fields keep describing the
      // previous packet.
      if (n == 0) return 0;
      if (n < 0) {
        // Packing failed: back to one frame per packet (the callback lock is recursive).
        SetPacketInterleave(1, 0);
        return -1;
      }
      if (!engineTransport_) return 0;
      // The last-sent fields below should describe the packet, whose timestamp and type may differ
      // from those of the frame just inserted.
      timestamp = packetTimestamp;
      payloadType = packetType;
      result = HandOverPacket(static_cast<uint16_t>(n + 3),
                              secondary ? (packetType | kSecondaryPayloadFlag) : packetType, kind,
                              timestamp, 0);
    }
  }
  if (result < 0) return -1;
  lastSentTimestamp_ = timestamp;
  lastSentPayloadType_ = payloadType & 0x7F;
  return 0;
}

// Lays out a RED packet after the two header bytes SendData has already written. Block 0 is the
// primary and block 1 the redundant one; with two blocks the redundant header and data go first.
// The caller holds callbackLock_, since payload_ is filled in place.
int32_t ChEBaseImpl::SendREDData(uint32_t timestamp, const uint8_t* payload, uint16_t length,
                                 const RTPFragmentationHeader* fragmentation) {
  const RTPFragmentationHeader* f = fragmentation;
  // Every block must lie inside the payload the coding module handed over.
  auto inside = [&](int i) {
    // The offset is checked first, so the subtraction cannot wrap; adding offset and length
    // instead could overflow and accept a bad block.
    return f->fragmentationOffset[i] <= length &&
           f->fragmentationLength[i] <= length - f->fragmentationOffset[i];
  };
  const bool arrays = f && f->fragmentationOffset && f->fragmentationLength &&
                      f->fragmentationPlType && f->fragmentationTimeDiff;
  const bool twoBlocks = arrays && f->fragmentationVectorSize >= 2;
  // -1: a RED frame without its blocks, with a block outside the payload or a redundant block
  // longer than its 10-bit length field cannot be laid out.
  int size = -1;
  if (twoBlocks) {
    if (inside(0) && inside(1) && f->fragmentationLength[1] <= 1023) {
      // The 5 extra bytes are four of redundant header and one of primary type: 40 + 60 + 5 = 105,
      // sent as 107 with the two leading bytes.
      size = static_cast<int>(f->fragmentationLength[1] + f->fragmentationLength[0] + 5);
    }
  } else if (arrays && f->fragmentationVectorSize == 1 && inside(0)) {
    size = static_cast<int>(f->fragmentationLength[0] + 1);
  }
  if (size < 0 || size > kPayloadBytes - 2) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "SendREDData() RED frame of %d bytes refused: its blocks do not fit the packet",
               length);
    return -1;
  }
  if (twoBlocks) {
    const uint32_t first = f->fragmentationLength[0];
    const uint32_t second = f->fragmentationLength[1];
    // 14 bits of time offset above 10 bits of length: an offset of 320 and a length of 40 give
    // 0x050028, stored as the bytes 05, 00 and 28.
    const uint32_t header =
        (static_cast<uint32_t>(f->fragmentationTimeDiff[1] & 0x3FFF) << 10) | second;
    // The set top bit says that another header follows; the primary type in payload_[6] goes
    // without it and ends the headers.
    payload_[2] = static_cast<uint8_t>(0x80 + f->fragmentationPlType[1]);
    payload_[3] = static_cast<uint8_t>(header >> 16);
    payload_[4] = static_cast<uint8_t>(header >> 8);
    payload_[5] = static_cast<uint8_t>(header);
    payload_[6] = f->fragmentationPlType[0];
    std::memcpy(payload_ + 7, payload + f->fragmentationOffset[1], second);
    std::memcpy(payload_ + 7 + second, payload + f->fragmentationOffset[0], first);
  } else {
    payload_[2] = f->fragmentationPlType[0];
    std::memcpy(payload_ + 3, payload + f->fragmentationOffset[0], f->fragmentationLength[0]);
  }
  return HandOverPacket(static_cast<uint16_t>(size + 2), kRedPayloadType, 1, timestamp, 1);
}

int32_t ChEBaseImpl::HandOverPacket(uint16_t length, int payloadFlags, int packetKind,
                                    uint32_t timestamp, uint16_t sequence) {
  // Every encoded packet goes to the engine transport; the external Transport is the RTP
  // module's sink and takes nothing from this path.
  CriticalSectionScoped cs(callbackLock_.get());
  // Without a transport the packet is dropped but counts as sent, so a host that has not attached
  // one yet sees no error.
  if (!engineTransport_) return 0;
  return engineTransport_->sendAudioPacket(payload_, length, payloadFlags, packetKind, timestamp,
                                           sequence);
}

int32_t ChEBaseImpl::OnEncodedFrameType(int frameType) {
  CriticalSectionScoped cs(callbackLock_.get());
  // Frame type 1 alone counts as speech; DTX silence and refresh frames set the flag to false.
  speech_ = frameType == 1;
  return 0;
}

}  // namespace TavroRTC
