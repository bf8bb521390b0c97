#include "chat_engine/che_base_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ICMFile.h"
#include "IChatEngine.h"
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

namespace {

// Process-wide count of engines made; each engine's instance id is the count after its own.
int g_instanceCounter = 0;

constexpr int kStateLayerMask = 0x0F;
constexpr int kStateRecording = 0x10;
constexpr int kStatePlaying = 0x20;
constexpr int kStateClearedOnRecording = 0x100 | 0x800;

using Words = tavro::media::ChatEngineEventData;

constexpr int kRedPayloadType = 127;
constexpr int kMinRawSamplesPerCall = 80;
// The smoothing of the speaker-volume report.
constexpr int kVolumeSmoothing = 3;

bool IsRawRate(int rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}

// A raw tap's format, each refusal traced with its own message.
bool RawFormatSupported(int instanceId, int sampleRate, int channels, int mode) {
  if (!IsRawRate(sampleRate)) {
    Trace::Add(kTraceError, kTraceVoice, instanceId,
               "Tavro Engine does NOT support raw sample rate = %d", sampleRate);
    return false;
  }
  if (channels != 1 && channels != 2) {
    Trace::Add(kTraceError, kTraceVoice, instanceId,
               "Tavro Engine does NOT support channel count = %d", channels);
    return false;
  }
  if (mode < 0 || mode > 2) {
    Trace::Add(kTraceError, kTraceVoice, instanceId,
               "Tavro Engine does NOT support operation mode = %d", mode);
    return false;
  }
  return true;
}

// The engine's tick clock: monotonic, and the one tests inject.
int64_t MonotonicMs() { return TickTime::MillisecondTimestamp(); }

tavro::media::MediaEngineParameterCollection* Parameters(tavro::media::MediaEngineContext* c) {
  return c ? c->parameters : nullptr;
}

bool ReadBool(tavro::media::MediaEngineContext* context, bool external) {
  tavro::media::MediaEngineParameterCollection* p = Parameters(context);
  if (!p) return false;
  using C = tavro::media::MediaEngineParameterCollection;
  bool value = false;
  tavro::config::IParameter* parameter =
      external ? C::parameterOf(p->audio_external_device) : C::parameterOf(p->audienceMode);
  return C::readBool(parameter, value) && value;
}

using Collection = tavro::media::MediaEngineParameterCollection;

// "Readable and true": the parameter exists, reads, and is true.
template <typename Entry>
bool IsSet(tavro::media::MediaEngineContext* context, Entry Collection::*entry) {
  Collection* p = Parameters(context);
  bool value = false;
  return p && Collection::readBool(Collection::parameterOf(p->*entry), value) && value;
}

constexpr int kPayloadBytes = 2048;
constexpr int kMaxDeviceSamplesPerChannel = 960;
constexpr int kLoopbackSamples = 38400;
constexpr int kFrameTypeEmpty = 8;      // DTX silence
constexpr int kFrameTypeRefresh = 9;    // DTX refresh
constexpr int kSecondaryPayloadFlag = 0x80;

}  // namespace

ChESharedData::ChESharedData(const Config& config)
    : context_(config.context()),
      instanceId_(++g_instanceCounter),
      apiLock_(CriticalSectionWrapper::Create()),
      statistics_(instanceId_) {
  Trace::Acquire();
  che::AudioEngineModuleFactory* factory = che::GetAudioEngineModuleFactory();
  nearEnd_.reset(factory->CreateProcessing(context_, instanceId_));
  farEnd_.reset(factory->CreateProcessing(context_, instanceId_));
  processThread_ = ProcessThread::Create("EngineMonitorThread");
  int layer = 0;
  if (tavro::media::MediaEngineParameterCollection* p = Parameters(context_)) {
    if (!tavro::media::MediaEngineParameterCollection::readInt(p->audio_windows_audio_platform,
                                                               layer)) {
      layer = 0;
    }
  }
  deviceLayer_ = layer;
  deviceModule_ = factory->CreateDeviceModule(context_, instanceId_, deviceLayer_);
  if (deviceModule_) deviceModule_->AddRef();
  codingModule_.reset(factory->CreateCodingModule(context_, instanceId_));
  outputMixer_.reset(factory->CreateOutputMixer(instanceId_, context_));
  if (outputMixer_) {
    outputMixer_->SetAudioProcessing(nearEnd_.get());
    outputMixer_->SetStatistics(&statistics_);
  }
  // The local streams' sink: asked once, of the observer registered at this moment.
  if (ICMFileObserver* observer = tavro::media::fileObserver()) {
    localSink_ = observer->getFile(0);
  }
  if (codingModule_) {
    codingModule_->RegisterFileCallback(localSink_ ? static_cast<ACMAudioFileCallback*>(localSink_)
                                                   : nullptr);
  }
}

ChESharedData::~ChESharedData() {
  outputMixer_.reset();
  codingModule_.reset();
  if (deviceModule_) deviceModule_->Release();
  deviceModule_ = nullptr;
  apiLock_.reset();
  ProcessThread::Destroy(processThread_);
  processThread_ = nullptr;
  Trace::Release();
  farEnd_.reset();
  nearEnd_.reset();
}

int ChESharedData::ChangeDeviceLayer(int layer) {
  if (layer == deviceLayer_) return 0;
  che::DeviceModule* module =
      che::GetAudioEngineModuleFactory()->CreateDeviceModule(context_, instanceId_, layer);
  if (!module) return -1;
  module->AddRef();
  if (deviceModule_) deviceModule_->Release();
  deviceModule_ = module;
  deviceLayer_ = layer;
  return 0;
}

ChEBaseImpl::ChEBaseImpl(const Config& config)
    : ChESharedData(config),
      callbackLock_(CriticalSectionWrapper::Create()),
      recordingLock_(CriticalSectionWrapper::Create()),
      recordFrame_(new AudioFrame()),
      captureResampler_(new PushResampler()),
      captureRawLock_(CriticalSectionWrapper::Create()),
      levelMeter_(new AudioLevel()),
      captureStartMs_(MonotonicMs()),
      writerLock_(CriticalSectionWrapper::Create()),
      nearendResampler_(new PushResampler()),
      farendResampler_(new PushResampler()),
      mixedResampler_(new PushResampler()),
      playoutCopy_(new AudioFrame()) {
  Trace::Add(kTraceMemory, kTraceVoice, instanceId_, "ChEBaseImpl() - ctor");
  recordFrame_->id_ = -1;
  recordFrame_->timestamp_ = 0;
  recordFrame_->samples_per_channel_ = 0;
  recordFrame_->sample_rate_hz_ = 0;
  recordFrame_->num_channels_ = 1;
  recordFrame_->speech_type_ = static_cast<AudioFrame::SpeechType>(4);
  recordFrame_->vad_activity_ = static_cast<AudioFrame::VADActivity>(2);
  recordFrame_->energy_ = static_cast<uint32_t>(-1);
}

ChEBaseImpl::~ChEBaseImpl() {
  Trace::Add(kTraceMemory, kTraceVoice, instanceId_, "~ChEBaseImpl() - dtor");
  {
    CriticalSectionScoped cs(apiLock_.get());
    TerminateInternal();
  }
}

bool ChEBaseImpl::CheckInitialized(const char* name) {
  if (statistics_.Initialized()) return true;
  statistics_.SetLastError(kChENotInitialized, kTraceError, name);
  return false;
}

int ChEBaseImpl::NotSupported(const char* name, TraceLevel level) {
  statistics_.SetLastError(kChENotSupported, level, name);
  return -1;
}

void ChEBaseImpl::ReportEngineError(int code) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (observer_) observer_->OnEngineError(code);
}

int ChEBaseImpl::RegisterAudioEngineObserver(AudioEngineObserver& observer) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "RegisterAudioEngineObserver()");
  CriticalSectionScoped cs(callbackLock_.get());
  if (observer_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceError,
                             "RegisterAudioEngineObserver() observer already enabled");
    return -1;
  }
  observer_ = &observer;
  return 0;
}

int ChEBaseImpl::DeRegisterAudioEngineObserver() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "DeRegisterAudioEngineObserver()");
  CriticalSectionScoped cs(callbackLock_.get());
  if (!observer_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceError,
                             "DeRegisterAudioEngineObserver() observer already disabled");
    return 0;
  }
  observer_ = nullptr;
  return 0;
}

int ChEBaseImpl::Init(bool) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "Init()");
  CriticalSectionScoped cs(apiLock_.get());
  TavroRtcSpl_Init();
  if (statistics_.Initialized()) return 0;
  if (InitADM() != 0) {
    statistics_.SetLastError(kChEDeviceInitFailed, kTraceError,
                             "Init() failed to initialize Audio Device Module");
    return -1;
  }
  if (InitAPM() != 0) {
    statistics_.SetLastError(kChEProcessingInitFailed, kTraceError,
                             "Init() failed to initialize Audio Processing Module");
    return -1;
  }
  if (InitACMAndRtpRtcp() != 0) {
    statistics_.SetLastError(kChECodingInitFailed, kTraceError,
                             "Init() failed to initialize Audio Coding Module");
    return -1;
  }
  if (outputMixer_) outputMixer_->SetMixerCallback(this);
  if (!processThread_ || processThread_->Start() != 0) {
    statistics_.SetLastError(kChEProcessThreadFailed, kTraceError,
                             "Init() failed to start module process thread");
    return -1;
  }
  if (outputMixer_) {
    CriticalSectionScoped cb(callbackLock_.get());
    outputMixer_->SetJitterStatisticsCallback(jitterCallback_);
  }
  statistics_.SetInitialized();
  return 0;
}

int32_t ChEBaseImpl::InitADM() {
  if (!deviceModule_) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "InitADM() failed to initialize the ADM with error code : %d", -1);
    return -1;
  }
  che::DeviceModule* adm = deviceModule_;
  if (adm->RegisterEventObserver(this) != 0) {
    statistics_.SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                             "InitADM() failed to register event observer for the ADM");
  }
  if (adm->RegisterAudioCallback(this) != 0) {
    statistics_.SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                             "InitADM() failed to register audio callback for the ADM");
  }
  adm->SelectExternalDevice(ReadBool(context_, true));
  const int32_t code = adm->Init();
  if (code != 0) {
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "InitADM() failed to initialize the ADM with error code : %d", code);
    return -1;
  }
  if (processThread_->RegisterModule(adm) != 0) {
    statistics_.SetLastError(kChEDeviceOperationFailed, kTraceError,
                             "InitADM() failed to register the ADM");
    return -1;
  }
  // Level 4096 records without a trace line.
  const TraceLevel kQuiet = kTraceInfoDebug;
  if (adm->SetPlayoutDevice(static_cast<uint16_t>(0)) != 0) {
    statistics_.SetLastError(kChEDeviceOperationFailed, kQuiet,
                             "InitADM() failed to set the default output device");
  }
  bool available = false;
  if (adm->SpeakerIsAvailable(&available) != 0) {
    statistics_.SetLastError(
        kChESpeakerProblem, kQuiet,
        "InitADM() failed to check speaker availability, trying to initialize speaker anyway");
  } else if (!available) {
    statistics_.SetLastError(kChESpeakerProblem, kTraceError,
                             "InitADM() speaker not available, trying to initialize speaker anyway");
  }
  if (adm->InitSpeaker() != 0) {
    statistics_.SetLastError(kChESpeakerProblem, kTraceError,
                             "InitADM() failed to initialize the speaker");
  }
  if (adm->SetRecordingDevice(static_cast<uint16_t>(0)) != 0) {
    statistics_.SetLastError(kChEDeviceSettingFailed, kQuiet,
                             "InitADM() failed to set the default input device");
  }
  available = false;
  if (adm->MicrophoneIsAvailable(&available) != 0) {
    statistics_.SetLastError(kChEMicrophoneProblem, kQuiet,
                             "InitADM() failed to check microphone availability, trying to "
                             "initialize microphone anyway");
  } else if (!available) {
    statistics_.SetLastError(
        kChEMicrophoneProblem, kTraceError,
        "InitADM() microphone not available, trying to initialize microphone anyway");
  }
  if (adm->InitMicrophone() != 0) {
    statistics_.SetLastError(kChEMicrophoneProblem, kTraceError,
                             "InitADM() failed to initialize the microphone");
  }
  available = false;
  if (adm->StereoPlayoutIsAvailable(&available) != 0) {
    statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                             "InitADM() failed to query stereo playout mode");
  }
  if (adm->SetStereoPlayout(available) != 0) {
    statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                             "InitADM() failed to set mono/stereo playout mode");
  }
  available = false;
  adm->StereoRecordingIsAvailable(&available);
  if (adm->SetStereoRecording(available) != 0) {
    statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                             "InitADM() failed to set mono/stereo recording mode");
  }
  return 0;
}

int32_t ChEBaseImpl::InitAPM() {
  if (!nearEnd_ || !farEnd_) return -1;
  struct Step {
    che::ProcessingSetting setting;
    int value;
    int value2;
    const char* call;
    const char* name;
  };
  static const Step kNearEnd[] = {
      {che::kApmEchoDeviceSampleRate, 48000, 0, "set_device_sample_rate_hz", "48000"},
      {che::kApmSampleRate, 16000, 0, "set_sample_rate_hz", "16000"},
      {che::kApmChannels, 1, 1, "set_num_channels", "1"},
      {che::kApmReverseChannels, 1, 0, "set_num_reverse_channels", "1"},
      {che::kApmHighPassFilter, 1, 0, "high_pass_filter()->Enable", "kDefaultHpState"},
      {che::kApmEchoDriftCompensation, 0, 0, "enable_drift_compensation", "false"},
      {che::kApmNoiseSuppressionLevel, 1, 0, "noise_suppression()->set_level", "kDefaultNsMode"},
      {che::kApmNoiseSuppression2Level, 1, 0, "noise_suppression()->set_level", "kDefaultNsMode"},
      {che::kApmGainAnalogLimits, 0, 255, "set_analog_level_limits", nullptr},
      {che::kApmGainMode, 1, 0, "agc->set_mode", "kDefaultAgcMode"},
      {che::kApmGainEnable, 0, 0, "agc->Enable", "kDefaultAgcState"},
      {che::kApmLevelEstimatorEnable, 1, 0, "level_estimator->Enable", "kDefaultLeState"},
      {che::kApmExceptionDetectionEnable, 1, 0, "exception_detection->Enable", "kDefaultEdState"},
  };
  for (const Step& step : kNearEnd) {
    if (nearEnd_->Configure(step.setting, step.value, step.value2) != 0) {
      if (step.name) {
        Trace::Add(kTraceError, kTraceVoice, instanceId_, "%s failed: %s=%d", step.call,
                   step.name, step.value);
      } else {
        Trace::Add(kTraceError, kTraceVoice, instanceId_,
                   "%s failed: kMinVolumeLevel=0, kMaxVolumeLevel=255", step.call);
      }
      return -1;
    }
  }
  statistics_.SetLastError(0);
  struct FarStep {
    che::ProcessingSetting setting;
    int value;
    int value2;
    const char* message;
  };
  static const FarStep kFarEnd[] = {
      {che::kApmChannels, 1, 1, "InitAPM()  failed to set channels for the primary audio stream"},
      {che::kApmHighPassFilter, 0, 0,
       "InitAPM() failed to set the high-pass filter for far-end AP module"},
      {che::kApmNoiseSuppressionLevel, 1, 0,
       "InitAPM()  failed to set noise reduction level for far-end AP module"},
      {che::kApmNoiseSuppressionEnable, 0, 0,
       "InitAPM()  failed to set noise reduction state for far-end AP module"},
      {che::kApmGainMode, 2, 0, "InitAPM()  failed to set AGC mode for far-end AP module"},
      {che::kApmGainEnable, 0, 0, "InitAPM()  failed to set AGC state for far-end AP module"},
      {che::kApmLevelEstimatorEnable, 1, 0,
       "InitAPM()  failed to set LE state for far-end AP module"},
  };
  for (const FarStep& step : kFarEnd) {
    if (farEnd_->Configure(step.setting, step.value, step.value2) != 0) {
      statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning, step.message);
    }
  }
  return 0;
}

int32_t ChEBaseImpl::InitACMAndRtpRtcp() {
  che::CodingModule* acm = codingModule_.get();
  if (!acm || acm->InitializeReceiver() == -1 || acm->InitializeSender() == -1) {
    statistics_.SetLastError(kChEModuleOperationFailed, kTraceError,
                             "Init() unable to initialize the ACM - 1");
    return -1;
  }
  if (acm->RegisterTransportCallback(this) == -1 || acm->RegisterVADCallback(this) == -1) {
    statistics_.SetLastError(kChECodingCallbacksFailed, kTraceError,
                             "Init() ACM callbacks not registered");
    return -1;
  }
  const int count = acm->NumberOfCodecs();
  for (int i = 0; i < count; ++i) {
    che::CodecInst codec;
    if (acm->Codec(i, &codec) != 0) {
      Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
                 "InitACMAndRtpRtcp() unable to register %s (%d/%d/%d/%d) to RTP/RTCP receiver",
                 codec.plname, codec.pltype, codec.plfreq, codec.channels, codec.rate);
      continue;
    }
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    if (strcasecmp(codec.plname, "PCMU") == 0 && codec.channels == 1) {
      if (acm->RegisterSendCodec(codec) != 0) {
        Trace::Add(kTraceError, kTraceVoice, instanceId_,
                   "InitACMAndRtpRtcp() failed to register codec to ACM");
        return -1;
      }
    } else if (strcasecmp(codec.plname, "CN") == 0) {
      if (acm->RegisterSendCodec(codec) != 0 || acm->RegisterReceiveCodec(codec) != 0) {
        Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
                   "InitACMAndRtpRtcp() failed to register CN (%d/%d) correctly - 1",
                   codec.pltype, codec.plfreq);
      }
    } else if (strcasecmp(codec.plname, "RED") == 0) {
      if (acm->RegisterReceiveCodec(codec) != 0) {
        Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
                   "InitACMAndRtpRtcp() failed to register RED (%d/%d) correctly", codec.pltype,
                   codec.plfreq);
      }
    }
  }
  assembler_.Reset();
  assembler2_.Reset();
  return 0;
}

int ChEBaseImpl::Terminate() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "Terminate()");
  CriticalSectionScoped cs(apiLock_.get());
  return TerminateInternal();
}

int32_t ChEBaseImpl::TerminateInternal() {
  if (!statistics_.Initialized()) return 0;
  if (outputMixer_) outputMixer_->SetMixerCallback(nullptr);
  if (processThread_ && deviceModule_) {
    if (processThread_->DeregisterModule(deviceModule_) != 0) {
      statistics_.SetLastError(kChEProcessThreadFailed, kTraceError,
                               "TerminateInternal() failed to deregister ADM");
    }
    if (processThread_->Stop() != 0) {
      statistics_.SetLastError(kChEProcessThreadFailed, kTraceError,
                               "TerminateInternal() failed to stop module process thread");
    }
  }
  StopSendLocked();
  StopPlayoutLocked();
  if (codingModule_) {
    if (codingModule_->RegisterTransportCallback(nullptr) == -1) {
      Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
                 "TerminateInternal() failed to de-register transport callback (Audio coding "
                 "module)");
    }
    if (codingModule_->RegisterVADCallback(nullptr) == -1) {
      Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
                 "TerminateInternal() failed to de-register VAD callback (Audio coding module)");
    }
  }
  if (deviceModule_) {
    if (deviceModule_->StopPlayout() != 0) {
      statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                               "TerminateInternal() failed to stop playout");
    }
    if (deviceModule_->StopRecording() != 0) {
      statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                               "TerminateInternal() failed to stop recording");
    }
    if (deviceModule_->RegisterEventObserver(nullptr) != 0) {
      statistics_.SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                               "TerminateInternal() failed to de-register event observer for "
                               "the ADM");
    }
    if (deviceModule_->RegisterAudioCallback(nullptr) != 0) {
      statistics_.SetLastError(kChEDeviceOperationFailed, kTraceWarning,
                               "TerminateInternal() failed to de-register audio callback for "
                               "the ADM");
    }
    if (deviceModule_->Terminate() != 0) {
      statistics_.SetLastError(kChEDeviceOperationFailed, kTraceError,
                               "TerminateInternal() failed to terminate the ADM");
    }
  }
  statistics_.SetUnInitialized();
  return 0;
}

int ChEBaseImpl::StartReceive() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StartReceive");
  if (!CheckInitialized("StartReceive()")) return -1;
  CriticalSectionScoped cs(apiLock_.get());
  receiving_ = true;
  return 0;
}

int ChEBaseImpl::StopReceive() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StopListen");
  if (!CheckInitialized("StopReceive()")) return -1;
  CriticalSectionScoped cs(apiLock_.get());
  receiving_ = false;
  return 0;
}

int ChEBaseImpl::StartPlayout() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StartPlayout");
  CriticalSectionScoped cs(apiLock_.get());
  playoutWanted_ = true;
  if (!CheckInitialized("StartPlayout()")) return -1;
  if (playing_) return 0;
  if (deviceModule_->Playing()) {
    playing_ = true;
    return 0;
  }
  // The playout thread counts these from its first step on: reset them before the device starts
  // it, never after.
  playoutCount_ = 0;
  playoutCountAtLastLog_ = 0;
  playoutStatisticsTime_ = MonotonicMs();
  int32_t code = deviceModule_->InitPlayout();
  if (code != 0) {
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StartPlayout() failed to initialize playout with error code : %d", code);
    return -1;
  }
  code = deviceModule_->StartPlayout();
  if (code != 0) {
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StartPlayout() failed to start playout with error code : %d", code);
    return -1;
  }
  tavro::media::engineEventData().setBits(Words::kStateFlags, kStatePlaying);
  playing_ = true;
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "StartPlayout complete");
  return 0;
}

int ChEBaseImpl::StopPlayout() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StopPlayout");
  CriticalSectionScoped cs(apiLock_.get());
  playoutWanted_ = false;
  if (!CheckInitialized("StopPlayout()")) return -1;
  return StopPlayoutLocked();
}

int32_t ChEBaseImpl::StopPlayoutLocked() {
  if (!playing_) return 0;
  playing_ = false;
  const int32_t code = deviceModule_ ? deviceModule_->StopPlayout() : 0;
  if (code != 0) {
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StopPlayout() failed to stop playout with error code : %d", code);
  }
  tavro::media::engineEventData().clearBits(Words::kStateFlags, kStatePlaying);
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "StopPlayout complete");
  return 0;
}

int ChEBaseImpl::StartSend() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StartSend");
  CriticalSectionScoped cs(apiLock_.get());
  auto& words = tavro::media::engineEventData();
  if (deviceModule_) {
    int layer = 0;
    if (deviceModule_->ActiveAudioLayer(&layer) == 0) {
      words.clearBits(Words::kStateFlags, kStateLayerMask);
      words.setBits(Words::kStateFlags, layer & kStateLayerMask);
    }
    const int32_t recordingError = deviceModule_->RecordingError();
    const int32_t playoutError = deviceModule_->PlayoutError();
    if (recordingError != 0) ReportEngineError(recordingError);
    if (playoutError != 0) ReportEngineError(playoutError);
  }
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

int32_t ChEBaseImpl::StopSendLocked() {
  bool wasSending;
  {
    CriticalSectionScoped cb(callbackLock_.get());
    wasSending = sending_;
    sending_ = false;
  }
  if (!wasSending) return 0;
  const int32_t code = deviceModule_ ? deviceModule_->StopRecording() : 0;
  if (code != 0) {
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "StopSend() failed to stop recording with error code : %d", code);
  }
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "StopRecording complete");
  tavro::media::engineEventData().clearBits(Words::kStateFlags, kStateRecording);
  return 0;
}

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
  TAVRO_CHECK_LT(length, kVersionMaxMessageSize) << "accLen < kChatEngineVersionMaxMessageSize";
  std::memcpy(version, text, static_cast<size_t>(length) + 1);
  Trace::Add(kTraceInfo, kTraceVoice, instanceId_, "GetVersion() =>");
  // Pieces of at most 180 characters, cut after a line feed where there is one.
  int start = 0;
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
  if (!outputMixer_ || outputMixer_->SetVolumeReportEnable(intervalMs, kVolumeSmoothing) != 0) {
    statistics_.SetLastError(kChEVolumeReportFailed, kTraceError,
                             "SetVolumeReportEnable() failed to set volume report enable");
    return -1;
  }
  CriticalSectionScoped cs(callbackLock_.get());
  localLevelReportInterval_ = intervalMs < 10 ? -1 : intervalMs / 10;
  return 0;
}

// No file source is ever made (no file decoder): the captured signal is never replaced.
int ChEBaseImpl::EnableCaptureFileSource(bool) { return 0; }

int ChEBaseImpl::SetPlayoutVolumeScale(int percent) {
  return outputMixer_ ? outputMixer_->SetPlayoutVolumeScale(percent) : -1;
}

int ChEBaseImpl::SetUserVolume(unsigned int uid, int percent) {
  return outputMixer_ ? outputMixer_->SetUserVolume(uid, percent) : -1;
}

int ChEBaseImpl::SetCaptureRawAudioFormat(int sampleRate, int channels, int mode) {
  if (!RawFormatSupported(instanceId_, sampleRate, channels, mode)) return -1;
  CriticalSectionScoped cs(captureRawLock_.get());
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
int ChEBaseImpl::SetPacketInterleave(int framesPerPacket, int repeatedFrames) {
  if (framesPerPacket < 1 || framesPerPacket > 15 || repeatedFrames < 0 || repeatedFrames > 7 ||
      repeatedFrames >= framesPerPacket) {
    return -1;
  }
  CriticalSectionScoped cs(callbackLock_.get());
  framesPerPacket_ = framesPerPacket;
  repeatedFrames_ = repeatedFrames;
  assembler_.SetParameters(framesPerPacket, framesPerPacket - repeatedFrames, 1);
  assembler2_.SetParameters(framesPerPacket, framesPerPacket - repeatedFrames, 1);
  assembler_.Reset();
  assembler2_.Reset();
  return 0;
}
int ChEBaseImpl::SetNetEQPlayoutMode(int mode) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "SetNetEQPlayoutMode(mode=%i)", mode);
  if (!CheckInitialized("SetNetEQPlayoutMode")) return -1;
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
  if (!outputMixer_ || outputMixer_->SetExternalJitterInfo(uid, delayMs, flag) != 0) return -1;
  return 0;
}

int ChEBaseImpl::SetLocalVolumeReportSuspended(bool suspended) {
  CriticalSectionScoped cs(callbackLock_.get());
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
  if (outputMixer_) outputMixer_->GetPlayoutTimestampForUser(uid, &timestamp);
  return 0;
}

int ChEBaseImpl::registerJitterStatisticsCallBack(tavro::media::IJitterStatistics& callback) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (jitterCallback_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceError,
                             "registerJitterStatisticsCallBack() external transport already "
                             "enabled");
    return -1;
  }
  jitterCallback_ = &callback;
  return 0;
}

int ChEBaseImpl::deRegisterJitterStatisticsCallBack() {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!jitterCallback_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceWarning,
                             "deRegisterJitterStatisticsCallBack() external transport already "
                             "disabled");
    return 0;
  }
  jitterCallback_ = nullptr;
  return 0;
}

// This engine starts no conversation recording and plays no file out, so every stop (each call's
// end and the engine's end stop them all) finds nothing to stop: done.


int ChEBaseImpl::RegisterEngineTransport(tavro::media::IAudioTransport& transport) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (engineTransport_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceError,
                             "RegisterChETransport() external transport already enabled");
    return -1;
  }
  engineTransport_ = &transport;
  return 0;
}

int ChEBaseImpl::DeRegisterEngineTransport() {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!engineTransport_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceWarning,
                             "DeRegisterChETransport() external transport already disabled");
    return 0;
  }
  engineTransport_ = nullptr;
  return 0;
}

void ChEBaseImpl::LookUpFrameLength(int payloadType) {
  if (payloadType == cachedPayloadType_ || !codingModule_) return;
  const int count = codingModule_->NumberOfCodecs();
  for (int i = 0; i < count; ++i) {
    che::CodecInst codec;
    if (codingModule_->Codec(i, &codec) != 0 || codec.pltype != payloadType) continue;
    cachedPayloadType_ = static_cast<uint8_t>(payloadType);
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    if (strcasecmp(codec.plname, "CN") != 0) {
      cachedFrameLength_ = static_cast<uint16_t>(codec.pacsize);
    }
    return;
  }
}

bool ChEBaseImpl::CountDrop(DropCounter& drops, uint64_t& since, uint64_t& total) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!drops.Count(DropCounter::MonotonicMs())) return false;
  since = drops.SinceLastLine();
  total = drops.Total();
  return true;
}

void ChEBaseImpl::RefusePacket(DropCounter& drops, int32_t error, const char* message) {
  uint64_t since = 0, total = 0;
  if (!CountDrop(drops, since, total)) {
    statistics_.SetLastError(error);
    return;
  }
  char text[Statistics::kTraceMaxMessageSize];
  snprintf(text, sizeof(text), "%s; %llu dropped since the last line, %llu in all", message,
           static_cast<unsigned long long>(since), static_cast<unsigned long long>(total));
  statistics_.SetLastError(error, kTraceError, text);
}

int ChEBaseImpl::ReceiveRawPacket(unsigned int uid, const uint8_t* data, uint16_t length,
                                  int payloadType, uint32_t timestamp, uint16_t sequence) {
  if (!statistics_.Initialized()) {
    statistics_.SetLastError(kChENotInitialized, kTraceError);
    return -1;
  }
  if (length < 3) {
    RefusePacket(rawLengthDrops_, kChEInvalidPacketLength,
                 "ReceivedRawPacket() invalid packet length");
    return -1;
  }
  if (!data) {
    statistics_.SetLastError(kChEInvalidArgument, kTraceError,
                             "ReceivedRawPacket() invalid data vector");
    return -1;
  }
  che::OutputMixer* mixer = outputMixer_.get();
  if (!mixer) return -1;
  const uint8_t type = static_cast<uint8_t>(payloadType);
  const uint8_t fileAudio = data[0] & 1;
  const uint8_t level = data[1];
  if ((type & 0x7F) == kRedPayloadType) {
    LookUpFrameLength(data[2] & 0x7F);
    if (nearEnd_) nearEnd_->SetFarendFileAudio(fileAudio);
    mixer->UpdatePacketLayout(uid, cachedFrameLength_, 1, 0);
    mixer->ReceivePacket(uid, data + 2, static_cast<uint16_t>(length - 2), type, timestamp,
                         sequence, level, fileAudio);
    return 0;
  }
  const int frames = data[2] >> 4;
  const int repeated = data[2] & 7;
  LookUpFrameLength(type & 0x7F);
  mixer->UpdatePacketLayout(uid, frames * cachedFrameLength_, frames, repeated);
  if (frames == 1) {
    return mixer->ReceivePacket(uid, data + 3, static_cast<uint16_t>(length - 3), type, timestamp,
                                sequence, level, fileAudio);
  }
  if (frames == 0) return 1;
  // Several frames, each behind its own length byte.
  int result = 1;
  size_t offset = 3;
  for (int i = 0; i < frames; ++i) {
    if (offset >= length || offset + 1 + data[offset] > length) {
      uint64_t since = 0, total = 0;
      if (CountDrop(rawPayloadDrops_, since, total)) {
        Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
                   "ReceivedRawPacket() :Incomplete payload; %llu dropped since the last line, "
                   "%llu in all",
                   static_cast<unsigned long long>(since), static_cast<unsigned long long>(total));
      }
      return -1;
    }
    const uint8_t frameLength = data[offset];
    if (nearEnd_) nearEnd_->SetFarendFileAudio(fileAudio);
    const int r = mixer->ReceivePacket(
        uid, data + offset + 1, frameLength, type,
        timestamp + static_cast<uint32_t>(i) * cachedFrameLength_, sequence, level, fileAudio);
    if (r < 0) {
      result = r;
    } else if (r == 0 && result == 1) {
      result = 0;
    }
    offset += 1 + frameLength;
  }
  return result;
}

int ChEBaseImpl::ReceiveRtpPacket(const void* data, size_t length) {
  if (!statistics_.Initialized()) {
    statistics_.SetLastError(kChENotInitialized, kTraceError);
    return -1;
  }
  if (length < 12 || length > 1292) {
    statistics_.SetLastError(kChEInvalidPacketLength);
    uint64_t since = 0, total = 0;
    if (CountDrop(rtpLengthDrops_, since, total)) {
      Trace::Add(kTraceError, kTraceVoice, instanceId_,
                 "Invalid packet length: %zu; %llu dropped since the last line, %llu in all",
                 length, static_cast<unsigned long long>(since),
                 static_cast<unsigned long long>(total));
    }
    return -1;
  }
  if (!data) {
    statistics_.SetLastError(kChEInvalidArgument, kTraceError,
                             "ReceivedRTPPacket() invalid data vector");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::ReceiveRtcpPacket(const void* data, size_t length) {
  if (!statistics_.Initialized()) {
    statistics_.SetLastError(kChENotInitialized, kTraceError);
    return -1;
  }
  if (length < 4) {
    RefusePacket(rtcpLengthDrops_, kChEInvalidPacketLength,
                 "ReceivedRTCPPacket() invalid packet length");
    return -1;
  }
  if (!data) {
    statistics_.SetLastError(kChEInvalidArgument, kTraceError,
                             "ReceivedRTCPPacket() invalid data vector");
    return -1;
  }
  UpdatePlayoutTimestamp(true);
  return 0;
}

int ChEBaseImpl::UpdatePlayoutTimestamp(bool rtcp) {
  uint32_t timestamp = 0;
  if (!codingModule_ || codingModule_->PlayoutTimestamp(&timestamp) != 0) {
    Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
               "UpdatePlayoutTimestamp() failed to read playout timestamp from the ACM");
    statistics_.SetLastError(kChEPlayoutTimestampUnavailable, kTraceError,
                             "UpdatePlayoutTimestamp() failed to retrieve timestamp");
    return -1;
  }
  uint16_t delayMs = 0;
  if (!deviceModule_ || deviceModule_->PlayoutDelay(&delayMs) != 0) {
    Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
               "UpdatePlayoutTimestamp() failed to read playout delay from the ADM");
    statistics_.SetLastError(kChEPlayoutTimestampUnavailable, kTraceError,
                             "UpdatePlayoutTimestamp() failed to retrieve playout delay");
    return -1;
  }
  // Samples per ms of the playout clock: G.722's RTP clock runs at 8 kHz, Opus's at 48 kHz.
  int samplesPerMs = 0;
  che::CodecInst codec;
  const bool known = codingModule_->ReceiveCodec(&codec) == 0;
  codec.plname[sizeof(codec.plname) - 1] = '\0';
  if (known && strcasecmp(codec.plname, "G722") == 0) {
    samplesPerMs = 8;
  } else if (known && strcasecmp(codec.plname, "opus") == 0) {
    samplesPerMs = 48;
  } else {
    samplesPerMs = codingModule_->PlayoutFrequency() / 1000;
  }
  timestamp -= static_cast<uint32_t>(delayMs) * static_cast<uint32_t>(samplesPerMs);
  if (rtcp) {
    rtcpPlayoutTimestamp_ = timestamp;
  } else {
    playoutTimestamp_ = timestamp;
  }
  playoutDelayMs_ = delayMs;
  return 0;
}

// The capture path; the recorder in audience mode never sends.
int32_t ChEBaseImpl::PushRecordedData(const void* audioSamples, uint32_t nSamples, uint8_t,
                                      uint8_t nChannels, uint32_t samplesPerSec,
                                      uint32_t totalDelayMS, int32_t clockDrift,
                                      uint32_t currentMicLevel, bool, uint32_t& newMicLevel) {
  if (ReadBool(context_, false)) return 0;
  ProcessCapturedBlock(static_cast<const int16_t*>(audioSamples), nSamples, nChannels,
                       samplesPerSec, totalDelayMS, clockDrift, currentMicLevel, newMicLevel);
  return 0;
}

void ChEBaseImpl::ProcessCapturedBlock(const int16_t* samples, uint32_t nSamples,
                                       uint8_t nChannels, uint32_t samplesPerSec,
                                       uint32_t totalDelayMS, int32_t clockDrift,
                                       uint32_t currentMicLevel, uint32_t& newMicLevel) {
  AudioFrame& frame = *recordFrame_;
  const bool externalDevice = IsSet(context_, &Collection::audio_external_device);
  const bool toApm = IsSet(context_, &Collection::audio_external_to_apm);
  if (externalDevice) {
    newMicLevel = 0;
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
      frame.samples_per_channel_ = rate / 100;
    } else {
      frame.sample_rate_hz_ = static_cast<int>(samplesPerSec);
      frame.num_channels_ = nChannels > 0 ? nChannels : 1;
      frame.samples_per_channel_ = static_cast<int>(nSamples) / frame.num_channels_;
    }
    // A frame the record storage cannot hold is not described at all.
    if (frame.samples_per_channel_ * frame.num_channels_ > AudioFrame::kMaxDataSizeSamples ||
        frame.num_channels_ > 2) {
      frame.samples_per_channel_ = 0;
    }
    frame.id_ = instanceId_;
    frame.timestamp_ = static_cast<uint32_t>(-1);
    frame.speech_type_ = AudioFrame::kNormalSpeech;
    frame.vad_activity_ = AudioFrame::kVadUnknown;
  }
  const bool externalCapture = IsSet(context_, &Collection::audio_external_capture);
  const bool tapWanted = tavro::media::audioFrameObserver() != nullptr || externalCapture;
  if (toApm && tapWanted && !CaptureRawTap("err1")) return;
  if (!(externalDevice && !toApm)) {
    newMicLevel = ProcessNearendDataWithAPM(samples, samplesPerSec, nChannels, nSamples,
                                            totalDelayMS, clockDrift, currentMicLevel);
  }
  if (!toApm && tapWanted && !CaptureRawTap("err2")) return;
  if (tapWanted) EnsureConversationForTap();
  if ((conversationActive_ || nearendActive_) && frame.samples_per_channel_ > 0 &&
      frame.samples_per_channel_ <= kMaxDeviceSamplesPerChannel && frame.num_channels_ <= 2) {
    int16_t mono[kMaxDeviceSamplesPerChannel];
    for (int i = 0; i < frame.samples_per_channel_; ++i) {
      mono[i] = frame.num_channels_ == 1
                    ? frame.data_[i]
                    : static_cast<int16_t>((static_cast<int32_t>(frame.data_[2 * i]) +
                                            frame.data_[2 * i + 1]) >> 1);
    }
    FeedNearendRecording(mono, frame.samples_per_channel_);
  }
  const bool measureEncodeIn = !toApm && tapWanted;
  if (measureEncodeIn && nearEnd_ && frame.num_channels_ <= 2) {
    if (frame.num_channels_ == 2) {
      AudioFrame mono;
      mono.CopyFrom(frame);
      AudioFrameOperations::StereoToMono(&mono);
      nearEnd_->MeasureLoudness(che::ProcessingModule::kEncoderIn, mono);
    } else {
      nearEnd_->MeasureLoudness(che::ProcessingModule::kEncoderIn, frame);
    }
  }
  EncodeAndSend();
  CaptureStatistics(measureEncodeIn);
}

bool ChEBaseImpl::CaptureRawTap(const char* suffix) {
  AudioFrame& frame = *recordFrame_;
  if (frame.samples_per_channel_ <= 0 || frame.num_channels_ < 1 || frame.num_channels_ > 2) {
    return false;
  }
  if (IsSet(context_, &Collection::audio_stereo_codec) && frame.num_channels_ == 1 &&
      frame.samples_per_channel_ * 2 <= AudioFrame::kMaxDataSizeSamples) {
    AudioFrameOperations::MonoToStereo(&frame);
  }
  CAudioBufferEx* external = dynamic_cast<CAudioBufferEx*>(tavro::media::recordingAudioBuffer());
  tavro::media::IAudioFrameObserver* observer = tavro::media::audioFrameObserver();
  CriticalSectionScoped cs(captureRawLock_.get());
  if (!captureRaw_) captureRaw_.reset(new RawAudioHandler());
  const RawAudioHandler::Result result = captureRaw_->ProcessCapture(
      frame, [&](tavro::media::IAudioFrameObserver::AudioFrame& call) {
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

uint32_t ChEBaseImpl::ProcessNearendDataWithAPM(const int16_t* samples, uint32_t samplesPerSec,
                                                uint8_t nChannels, uint32_t samplesPerChannel,
                                                uint32_t totalDelayMS, int32_t clockDrift,
                                                uint32_t currentMicLevel) {
  TAVRO_CHECK(deviceModule_ != nullptr);
  (void)totalDelayMS;
  (void)clockDrift;
  // The engine's processing instance keeps no analog gain of its own: the device level is
  // never changed from here.
  lastDeviceLevel_ = static_cast<int>(currentMicLevel);
  AudioFrame& frame = *recordFrame_;
  if (frame.samples_per_channel_ > 0) {
    levelMeter_->ComputeLevel(frame);
    smoothedLevel_ = (levelMeter_->Level() * 84 + smoothedLevel_ * 7) / 10;
  }
  ++levelFrameCount_;
  {
    CriticalSectionScoped cs(callbackLock_.get());
    if (!localLevelReportSuspended_ && jitterCallback_ && localLevelReportInterval_ > 0 &&
        levelFrameCount_ % localLevelReportInterval_ == 0) {
      tavro::media::IJitterStatistics::SpeakerInfo speaker{0, static_cast<unsigned>(smoothedLevel_)};
      jitterCallback_->GetSpeakersReport(&speaker, 1, smoothedLevel_);
    }
  }
  // The samples argument is the whole block; per channel it is divided by the channels.
  const uint32_t perChannel = nChannels > 0 ? samplesPerChannel / nChannels : 0;
  if (GenerateRecordFrame(samples, perChannel, nChannels, samplesPerSec) != 0) return 0;
  if (nearEnd_) {
    if (nearEnd_->Configure(che::kApmChannels, frame.num_channels_, frame.num_channels_) != 0) {
      Trace::Add(kTraceError, kTraceVoice, instanceId_,
                 "set_num_channels failed: _recordFrame.num_channels_=%d, "
                 "_recordFrame.num_channels_=%d",
                 static_cast<int>(frame.num_channels_), static_cast<int>(frame.num_channels_));
    }
    if (nearEnd_->Configure(che::kApmSampleRate, frame.sample_rate_hz_, 0) != 0) {
      Trace::Add(kTraceError, kTraceVoice, instanceId_,
                 "set_sample_rate_hz failed: _recordFrame.sample_rate_hz_=%d",
                 frame.sample_rate_hz_);
    }
    const int processed = nearEnd_->ProcessCaptureStream(frame);
    if (processed != 0) {
      Trace::Add(kTraceError, kTraceVoice, instanceId_, "ProcessStream() error: %d", processed);
    }
  }
  if (frame.num_channels_ == 1 && stereoSend_ &&
      frame.samples_per_channel_ * 2 <= AudioFrame::kMaxDataSizeSamples) {
    AudioFrameOperations::MonoToStereo(&frame);
  }
  if (nearEnd_) nearEnd_->ProcessFileAudio(frame);
  return 0;
}

int ChEBaseImpl::GenerateRecordFrame(const int16_t* samples, uint32_t samplesPerChannel,
                                     uint8_t nChannels, uint32_t samplesPerSec) {
  che::CodecInst codec;
  if (!codingModule_ || codingModule_->SendCodec(&codec) != 0) return -1;
  stereoSend_ = codec.channels == 2;
  if (!samples || nChannels < 1) return -1;
  TAVRO_CHECK(samplesPerChannel <= static_cast<uint32_t>(kMaxDeviceSamplesPerChannel));
  // The block goes to mono: a device gives up to 960 samples per channel.
  int16_t mono[kMaxDeviceSamplesPerChannel];
  const int n = static_cast<int>(samplesPerChannel);
  if (nChannels == 1) {
    std::memcpy(mono, samples, sizeof(int16_t) * static_cast<size_t>(n));
  } else if (nChannels == 2 || nChannels == 4) {
    // Four channels: the first pair; then the pair to one.
    for (int i = 0; i < n; ++i) {
      mono[i] = static_cast<int16_t>(
          (static_cast<int32_t>(samples[i * nChannels]) + samples[i * nChannels + 1]) >> 1);
    }
  } else {
    for (int i = 0; i < n; ++i) mono[i] = samples[i * nChannels];
  }
  AudioFrame& frame = *recordFrame_;
  if (captureResampler_->InitializeIfNeeded(static_cast<int>(samplesPerSec), codec.plfreq, 1) !=
      0) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "TransmitMixer::GenerateAudioFrame() unable to resample form %d to %d",
               static_cast<int>(samplesPerSec), codec.plfreq);
    return -1;
  }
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
  TAVRO_CHECK(frame.num_channels_ <= 2);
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
  sendTimestamp_ += static_cast<uint32_t>(frame.samples_per_channel_);
  return encoded;
}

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
    CriticalSectionScoped cs(callbackLock_.get());
    if (observer_) observer_->OnEngineWarning(1031);
  }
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
  const bool log = captureCount_ < 2400 || captureCount_ % 2400 == 0;
  if (log) {
    Trace::Add(kTraceInfo, kTraceVoice, instanceId_,
               "Audio statistics - rec count: record count = %d signal level: near_in = %d, "
               "near_out = %d encode_in = %d",
               captureCount_ - captureCountAtLastLog_, nearIn, nearOut, encodeIn);
    captureCountAtLastLog_ = captureCount_;
  }
}

int32_t ChEBaseImpl::NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample,
                                      uint8_t nChannels, uint32_t samplesPerSec,
                                      void* audioSamples, uint32_t& nSamplesOut) {
  nSamplesOut = 0;
  const int64_t start = MonotonicMs();
  int32_t result = -1;
  const size_t bytes = static_cast<size_t>(nSamples) * nBytesPerSample;
  che::OutputMixer* mixer = outputMixer_.get();
  if (!mixer || !audioSamples) {
    if (audioSamples) std::memset(audioSamples, 0, bytes);
    nSamplesOut = nSamples;
  } else if (nChannels == 4) {
    result = mixer->GetMixedPlayoutData(nSamples, static_cast<uint8_t>(nBytesPerSample / 2), 2,
                                        samplesPerSec, audioSamples, nSamplesOut);
    int16_t* samples = static_cast<int16_t*>(audioSamples);
    AudioFrameOperations::StereoToQuad(samples, static_cast<int>(nSamples), samples);
  } else if (nChannels == 3 || nChannels > 4) {
    result = mixer->GetMixedPlayoutData(nSamples, 2, 1, samplesPerSec, audioSamples, nSamplesOut);
    int16_t* samples = static_cast<int16_t*>(audioSamples);
    for (int i = static_cast<int>(nSamples) - 1; i >= 0; --i) {
      const int16_t s = samples[i];
      for (int c = 0; c < nChannels; ++c) samples[i * nChannels + c] = s;
    }
  } else {
    result = mixer->GetMixedPlayoutData(nSamples, nBytesPerSample, nChannels, samplesPerSec,
                                        audioSamples, nSamplesOut);
  }
  playoutTimeMs_ += static_cast<int>(MonotonicMs() - start);
  tavro::media::engineEventData().store(Words::kNeedMoreDataMs, playoutTimeMs_);
  if (muteOutput_ && audioSamples) std::memset(audioSamples, 0, bytes);
  // Conversation recording: without a capture (audience) the near side is silence.
  const bool conversation = conversationActive_;
  const bool farend = farendActive_;
  if (conversation && ReadBool(context_, false)) {
    const int16_t silence[320] = {};
    FeedNearendRecording(silence, 320);
  }
  if ((conversation || farend) && mixer) {
    mixer->GetPlayoutCopy(*playoutCopy_);
    if (playoutCopy_->samples_per_channel_ > 0) {
      FeedFarendRecording(playoutCopy_->data_, static_cast<int>(playoutCopy_->samples_per_channel_),
                          static_cast<int>(playoutCopy_->num_channels_));
    }
  }
  if (conversation || farend || nearendActive_) RecordConversation();
  PlayoutStatistics();
  return result;
}

void ChEBaseImpl::BeginPlayoutStep(int64_t stepUs) {
  if (che::OutputMixer* mixer = outputMixer_.get()) mixer->BeginPlayoutStep(stepUs);
}

PlayoutPlan ChEBaseImpl::PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) {
  che::OutputMixer* mixer = outputMixer_.get();
  return mixer ? mixer->PlanPlayout(wake) : PlayoutPlan();
}

void ChEBaseImpl::PlayoutStatistics() {
  auto& words = tavro::media::engineEventData();
  ++playoutCount_;
  words.store(Words::kPlayoutBlocks, playoutCount_ / 2);
  const int64_t now = MonotonicMs();
  if (now - playoutStatisticsTime_ < 6000 || playoutCount_ <= 400) return;
  playoutStatisticsTime_ = now;
  const int farIn = nearEnd_ ? nearEnd_->Loudness(che::ProcessingModule::kFarIn) : 0;
  words.store(Words::kFarInLoudness, farIn);
  // The device module offers no playout figure of its own: the shortfall is counted here.
  const int shortfall = std::max(0, 600 - (playoutCount_ - playoutCountAtLastLog_));
  words.store(Words::kPlayoutShortfall, shortfall);
  const bool log = playoutCount_ < 2400 ? playoutCount_ % 600 == 0 : playoutCount_ % 2400 == 0;
  if (log) {
    Trace::Add(kTraceInfo, kTraceVoice, instanceId_,
               "Audio statistics - play count: playout count = %d  signal level: far_in = %d",
               playoutCount_ - playoutCountAtLastLog_, farIn);
  }
  playoutCountAtLastLog_ = playoutCount_;
}

int32_t ChEBaseImpl::PushLoopbackData(const void* audioSamples, uint32_t nSamples, uint8_t,
                                      uint8_t nChannels, uint32_t) {
  if (!audioSamples) return 0;
  if (loopback_.empty()) loopback_.assign(kLoopbackSamples, 0);
  const int64_t count = static_cast<int64_t>(nSamples) * nChannels;
  if (loopbackFill_ + count > kLoopbackSamples) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_, "Loopback buffer is overflow, length %d > %d",
               static_cast<int>(loopbackFill_ + count), kLoopbackSamples);
    loopbackFill_ = 0;
    loopbackReady_ = false;
  }
  // A single push larger than the whole buffer keeps only what fits.
  const int take = static_cast<int>(std::min<int64_t>(count, kLoopbackSamples));
  std::memcpy(loopback_.data() + loopbackFill_, audioSamples, sizeof(int16_t) * take);
  loopbackFill_ += take;
  if (loopbackFill_ > kLoopbackSamples / 2 - 1) loopbackReady_ = true;
  loopbackRate_ = static_cast<int>(nSamples) * 100;
  loopbackChannels_ = nChannels;
  return 0;
}

int32_t ChEBaseImpl::SendData(int frameType, uint8_t payloadType, uint32_t timestamp,
                              const uint8_t* payload, uint16_t length,
                              const RTPFragmentationHeader* fragmentation) {
  if (frameType == kFrameTypeEmpty || frameType == kFrameTypeRefresh || length == 0) {
    ++emptyFrames_;
  }
  ++encodedFrames_;
  CriticalSectionScoped cs(callbackLock_.get());
  payload_[0] = nearEnd_ ? nearEnd_->SendHeaderByte0() : 0;
  payload_[1] = nearEnd_ ? nearEnd_->SendHeaderByte1() : 0;
  int32_t result = 0;
  if ((payloadType & 0x7F) == kRedPayloadType) {
    result = SendREDData(timestamp, payload, length, fragmentation);
  } else {
    payload_[2] = static_cast<uint8_t>(framesPerPacket_ * 16 + (repeatedFrames_ & 7));
    if (framesPerPacket_ == 1) {
      // The coding module's frames fit a packet; one that does not is refused, not cut.
      if (length > kPayloadBytes - 3) return -1;
      const int kind = frameType == kFrameTypeEmpty ? 0 : frameType == kFrameTypeRefresh ? 2 : 1;
      if (length > 0) std::memcpy(payload_ + 3, payload, length);
      if (engineTransport_) {
        result = engineTransport_->sendAudioPacket(payload_, static_cast<uint16_t>(length + 3),
                                                   payloadType, kind, timestamp, 0);
      }
    } else {
      const bool secondary = (payloadType & kSecondaryPayloadFlag) != 0;
      PacketAssembler& assembler = secondary ? assembler2_ : assembler_;
      assembler.InsertFrame(static_cast<FrameType>(frameType), payloadType & 0x7F, timestamp,
                            payload, length);
      uint8_t packetType = 0;
      int16_t kind = 1;
      uint32_t packetTimestamp = timestamp;
      const int n = assembler.GetPacketToSend(payload_ + 3, kPayloadBytes - 3, packetType, kind,
                                              packetTimestamp);
      if (n == 0) return 0;
      if (n < 0) {
        framesPerPacket_ = 1;
        repeatedFrames_ = 0;
        assembler_.SetParameters(1, 1, 1);
        assembler2_.SetParameters(1, 1, 1);
        assembler_.Reset();
        assembler2_.Reset();
        return -1;
      }
      if (!engineTransport_) return 0;
      timestamp = packetTimestamp;
      payloadType = packetType;
      result = engineTransport_->sendAudioPacket(
          payload_, static_cast<uint16_t>(n + 3),
          secondary ? (packetType | kSecondaryPayloadFlag) : packetType, kind, timestamp, 0);
    }
  }
  if (result < 0) return -1;
  lastSentTimestamp_ = timestamp;
  lastSentPayloadType_ = payloadType & 0x7F;
  return 0;
}

int32_t ChEBaseImpl::SendREDData(uint32_t timestamp, const uint8_t* payload, uint16_t length,
                                 const RTPFragmentationHeader* fragmentation) {
  int size = 0;
  const RTPFragmentationHeader* f = fragmentation;
  // Every block must lie inside the payload the coding module handed over.
  auto inside = [&](int i) {
    return f->fragmentationOffset[i] <= length &&
           f->fragmentationLength[i] <= length - f->fragmentationOffset[i];
  };
  const bool arrays = f && f->fragmentationOffset && f->fragmentationLength &&
                      f->fragmentationPlType && f->fragmentationTimeDiff;
  if (arrays && f->fragmentationVectorSize >= 2) {
    if (!inside(0) || !inside(1) || f->fragmentationLength[1] > 1023) return -1;
    const uint32_t first = f->fragmentationLength[0];
    const uint32_t second = f->fragmentationLength[1];
    size = static_cast<int>(second + first + 5);
    if (size > kPayloadBytes - 2) return -1;
    const uint32_t header =
        (static_cast<uint32_t>(f->fragmentationTimeDiff[1] & 0x3FFF) << 10) | second;
    payload_[2] = static_cast<uint8_t>(0x80 + f->fragmentationPlType[1]);
    payload_[3] = static_cast<uint8_t>(header >> 16);
    payload_[4] = static_cast<uint8_t>(header >> 8);
    payload_[5] = static_cast<uint8_t>(header);
    payload_[6] = f->fragmentationPlType[0];
    std::memcpy(payload_ + 7, payload + f->fragmentationOffset[1], second);
    std::memcpy(payload_ + 7 + second, payload + f->fragmentationOffset[0], first);
  } else if (arrays && f->fragmentationVectorSize == 1) {
    if (!inside(0)) return -1;
    size = static_cast<int>(f->fragmentationLength[0] + 1);
    if (size > kPayloadBytes - 2) return -1;
    payload_[2] = f->fragmentationPlType[0];
    std::memcpy(payload_ + 3, payload + f->fragmentationOffset[0], f->fragmentationLength[0]);
  } else {
    return -1;  // a RED frame without its blocks cannot be laid out
  }
  if (!engineTransport_) return 0;
  return engineTransport_->sendAudioPacket(payload_, static_cast<uint16_t>(size + 2),
                                           kRedPayloadType, 1, timestamp, 1);
}

int32_t ChEBaseImpl::OnEncodedFrameType(int frameType) {
  CriticalSectionScoped cs(callbackLock_.get());
  speech_ = frameType == 1;
  return 0;
}

void ChEBaseImpl::OnErrorIsReported(int error) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!observer_) return;
  if (error == kRecordingError) {
    observer_->OnEngineEvent(kChEErrRecording, 0);
  } else if (error == kPlayoutError) {
    observer_->OnEngineEvent(kChEErrRuntimePlayout, 0);
  } else {
    observer_->OnEngineEvent(0, 0);
  }
}

void ChEBaseImpl::OnWarningIsReported(int warning) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!observer_) return;
  if (warning == kPlayoutWarning) {
    observer_->OnEngineEvent(kChEWarnRuntimePlayout, 0);
    return;
  }
  if (warning != kRecordingWarning) {
    observer_->OnEngineEvent(0, 0);
    return;
  }
  int32_t kind = 0;
  int32_t query = che::kKindQueryWarning;
  int size = sizeof(kind);
  if (deviceModule_ &&
      deviceModule_->QueryProperty(che::kPropertyKind, &query, sizeof(query), &kind, size) != 0) {
    kind = 0;
  }
  int32_t value = 0;
  size = sizeof(value);
  if (kind == che::kKindInterruption) {
    if (deviceModule_->QueryProperty(che::kPropertyInterruption, nullptr, 0, &value, size) == 0) {
      observer_->OnAudioInterrupted(value != 0, 0);
    }
  } else if (kind == che::kKindError) {
    if (deviceModule_->QueryProperty(che::kPropertyError, nullptr, 0, &value, size) == 0) {
      observer_->OnEngineError(value);
    }
  } else {
    observer_->OnEngineEvent(kChEWarnRuntimeRecording, 0);
  }
}

void ChEBaseImpl::DeviceListChangeFor(bool recording) {
  che::DeviceChangeRecord record{};
  record.deviceType = recording ? 1 : 0;
  const int key = recording ? che::kPropertyRecordingChange : che::kPropertyPlayoutChange;
  for (;;) {
    che::DeviceChangeRecord next = record;
    int size = sizeof(next);
    if (deviceModule_->QueryProperty(key, nullptr, 0, &next, size) != 0) break;
    next.deviceId[sizeof(next.deviceId) - 1] = '\0';
    record = next;
    const bool wanted = recording ? recordingWanted_ : playoutWanted_;
    if (recording) {
      if (!wanted) {
        deviceModule_->SetRecordingDevice(che::DeviceModule::kDefaultCommunicationDevice);
      } else {
        deviceModule_->StopRecording();
        deviceModule_->SetRecordingDevice(che::DeviceModule::kDefaultCommunicationDevice);
        deviceModule_->InitRecording();
        deviceModule_->StartRecording();
        if (deviceModule_->Recording()) {
          char name[128] = {};
          char id[128] = {};
          deviceModule_->GetCurrentRecordingDevice(id);
          std::memcpy(name, id, sizeof(name) - 1);
          Trace::Add(kTraceInfo, kTraceVoice, instanceId_,
                     "OnWindowsDeviceChange, current recording device name: %s", name);
        }
      }
    } else {
      if (!wanted) {
        deviceModule_->SetPlayoutDevice(che::DeviceModule::kDefaultCommunicationDevice);
      } else {
        deviceModule_->StopPlayout();
        deviceModule_->SetPlayoutDevice(che::DeviceModule::kDefaultCommunicationDevice);
        deviceModule_->InitPlayout();
        deviceModule_->StartPlayout();
        if (deviceModule_->Playing()) {
          char name[128] = {};
          deviceModule_->GetCurrentPlayoutDevice(name);
          name[sizeof(name) - 1] = '\0';
          Trace::Add(kTraceInfo, kTraceVoice, instanceId_,
                     "OnWindowsDeviceChange, current playout device name: %s", name);
        }
      }
    }
  }
  CriticalSectionScoped cs(callbackLock_.get());
  if (observer_) observer_->OnDeviceStateChange(record.deviceId, record.deviceType, record.state);
}

void ChEBaseImpl::OnDeviceListChange() {
  if (!deviceModule_) return;
  int32_t query = che::kKindQueryDeviceList;
  int32_t kind = 0;
  int size = sizeof(kind);
  if (deviceModule_->QueryProperty(che::kPropertyKind, &query, sizeof(query), &kind, size) != 0) {
    return;
  }
  if (kind == che::kKindRecordingDevicesChanged) DeviceListChangeFor(true);
  if (kind == che::kKindPlayoutDevicesChanged) DeviceListChangeFor(false);
}

void ChEBaseImpl::OnDeviceStalled(int value) {
  if (!observer_) return;
  observer_->OnEngineWarning(kChEWarnDeviceStalled);
  observer_->OnDeviceStatus(value);
}

void ChEBaseImpl::OnDeviceNotify(int code, int value) {
  if (observer_) observer_->OnDeviceNotification(code, value);
}

void ChEBaseImpl::OnDeviceSampleRate(int code, int rate) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 44100) rate = 48000;
  if (!observer_) return;
  observer_->OnEngineWarning(code);
  observer_->OnEngineEvent(kChEEventDeviceSampleRate, rate);
}

void ChEBaseImpl::OnAudioRoutingChanged(int route) {
  if (observer_) observer_->OnEngineEvent(route + kChEEventRouteBase, 0);
  Trace::Add(kTraceInfo, kTraceVoice, engineTraceId(), "ChEBaseImpl, audio routing is changed to %d",
             route);
}

void ChEBaseImpl::OnAudioInterruption(bool interrupted, int flag) {
  if (observer_) observer_->OnAudioInterrupted(interrupted, flag);
  Trace::Add(kTraceInfo, kTraceVoice, engineTraceId(), "ChEBaseImpl, audio interrupted = %d",
             interrupted);
}

void ChEBaseImpl::OnDeviceWarning(int warning) {
  if (observer_) observer_->OnEngineWarning(warning);
}

void ChEBaseImpl::OnDeviceError(int error) {
  if (observer_) observer_->OnEngineError(error);
}

void ChEBaseImpl::OnDeviceAbnormal() {
  if (!observer_) return;
  observer_->OnEngineError(kChEErrDeviceAbnormal);
  observer_->OnDeviceStatus(-1);
}

void ChEBaseImpl::OnMixingFinished() {
  if (observer_) observer_->OnEngineEvent(kChEEventMixingFinished, 0);
}

void ChEBaseImpl::OnMixerEffectFinished(int effectId) {
  if (observer_) observer_->OnEffectFinished(effectId);
}

void ChEBaseImpl::OnPlayerStarted() {
  if (observer_) observer_->OnEngineEvent(kChEEventPlayerStarted, 0);
}

void ChEBaseImpl::OnPlayerStopped() {
  if (observer_) observer_->OnEngineEvent(kChEEventPlayerStopped, 0);
}

}  // namespace TavroRTC
