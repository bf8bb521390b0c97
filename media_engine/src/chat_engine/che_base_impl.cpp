// The chat engine base's life cycle and shared modules: construction of the modules every
// audio operation shares, Init and Terminate, receive and playout start and stop, the playout
// block pulled by the device, and the device module's and output mixer's callbacks.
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

namespace {

// Process-wide count of engines made; each engine's instance id is the count after its own.
int g_instanceCounter = 0;

}  // namespace

// Members initialise in declaration order, so instanceId_ has to stay declared ahead of
// statistics_, which takes it as an argument. The counter starts at 0 and is incremented first, so
// the first engine in a process gets id 1.
ChESharedData::ChESharedData(const Config& config)
    : context_(config.context()),
      instanceId_(++g_instanceCounter),
      apiLock_(CriticalSectionWrapper::Create()),
      statistics_(instanceId_) {
  Trace::Acquire();
  che::AudioEngineModuleFactory* factory = che::GetAudioEngineModuleFactory();
  // Both ends come from the same factory call with the same arguments. They differ only in how
  // they are used and in the two setting tables InitAPM applies to them.
  nearEnd_.reset(factory->CreateProcessing(context_, instanceId_));
  farEnd_.reset(factory->CreateProcessing(context_, instanceId_));
  processThread_ = ProcessThread::Create("EngineMonitorThread");
  int layer = 0;
  if (tavro::media::MediaEngineParameterCollection* p = Parameters(context_)) {
    if (!tavro::media::MediaEngineParameterCollection::readInt(p->audio_windows_audio_platform,
                                                               layer)) {
      // Sets the default again, so a failed read cannot leave a half-written value behind as the
      // layer.
      layer = 0;
    }
  }
  deviceLayer_ = layer;
  deviceModule_ = factory->CreateDeviceModule(context_, instanceId_, deviceLayer_);
  // This reference belongs to the engine. It is given back either in the destructor or in
  // ChangeDeviceLayer when another module takes its place.
  if (deviceModule_) deviceModule_->AddRef();
  codingModule_.reset(factory->CreateCodingModule(context_, instanceId_));
  outputMixer_.reset(factory->CreateOutputMixer(instanceId_, context_));
  if (outputMixer_) {
    // The mixer receives bare pointers to nearEnd_ and statistics_, so it must be gone before
    // either of them. The destructor keeps to this by resetting the mixer first and nearEnd_ last.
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

// The order matters: users go before what they use. By the time this runs, ~ChEBaseImpl has
// already gone through TerminateInternal, which needs the modules freed here.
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

// The new module is created before the old one is released, so a failure returns -1 with the old
// module and layer still in place. Nothing here initialises the new module or gives it the
// callbacks. InitADM does that, and Init returns early on an initialised engine, so the layer is
// to be changed before Init.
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
  // Starts as an empty frame with zero samples and a zero rate, so it holds no audio until a
  // capture fills it. energy_ is unsigned, so the -1 below is stored as 4294967295.
  recordFrame_->id_ = -1;
  recordFrame_->timestamp_ = 0;
  recordFrame_->samples_per_channel_ = 0;
  recordFrame_->sample_rate_hz_ = 0;
  recordFrame_->num_channels_ = 1;
  recordFrame_->speech_type_ = static_cast<AudioFrame::SpeechType>(4);
  recordFrame_->vad_activity_ = static_cast<AudioFrame::VADActivity>(2);
  recordFrame_->energy_ = static_cast<uint32_t>(-1);
  // A device that already plays is adopted without StartPlayout's reset: its first statistics
  // check still waits its full period.
  playoutStatisticsTime_ = MonotonicMs();
}

// Shutdown has to happen here and not in the base class: TerminateInternal unhooks this object
// from modules that outlive it until ~ChESharedData runs. After an explicit Terminate it returns
// at once.
ChEBaseImpl::~ChEBaseImpl() {
  Trace::Add(kTraceMemory, kTraceVoice, instanceId_, "~ChEBaseImpl() - dtor");
  {
    CriticalSectionScoped cs(apiLock_.get());
    TerminateInternal();
  }
}

// On failure the method's name is recorded as the message, so the caller only has to return -1.
bool ChEBaseImpl::CheckInitialized(const char* name) {
  if (statistics_.Initialized()) return true;
  statistics_.SetLastError(kChENotInitialized, kTraceError, name);
  return false;
}

// Returns -1 on every call, so an unsupported operation can be written as a single return
// statement.
int ChEBaseImpl::NotSupported(const char* name, TraceLevel level) {
  statistics_.SetLastError(kChENotSupported, level, name);
  return -1;
}

// The lock is held through the callback, so a deregistration on another thread waits until the
// observer has returned. StartPlayout calls this with apiLock_ held, which fixes the lock order:
// apiLock_ first, then callbackLock_.
void ChEBaseImpl::ReportEngineError(int code) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (observer_) observer_->OnEngineError(code);
}

// There is one slot: a second observer is refused with -1, and the first stays until it is
// deregistered. Only the address is kept, so the observer must live until then.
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

// Removing an observer when none is set still returns 0, but it leaves kChEAlreadySet as the last
// error, so the return value and the last error have to be read separately.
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

// The unnamed argument is ignored. The steps run in the order device, processing, coding, mixer
// callback, process thread. A failing step returns -1 without undoing the earlier ones and leaves
// the engine marked uninitialised, so the next Init runs through all of them again. On an
// initialised engine it returns 0 and changes no module.
int ChEBaseImpl::Init(bool) {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "Init()");
  CriticalSectionScoped cs(apiLock_.get());
  // Stands before the early return, so it runs on every Init call, even on an initialised engine.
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
    // Takes the callback lock inside the API lock, the same order as in StartPlayout's error
    // report; the reverse order elsewhere could deadlock with this.
    CriticalSectionScoped cb(callbackLock_.get());
    outputMixer_->SetJitterStatisticsCallback(jitterCallback_);
  }
  // Comes last because this flag opens the engine: until it is set, StartReceive and StartPlayout
  // refuse to work and TerminateInternal does nothing.
  statistics_.SetInitialized();
  return 0;
}

// Three things are fatal here: no module, a failed module Init, and a failed registration with the
// process thread. Every other failure is only recorded and the setup goes on, so an engine on a
// machine without a microphone or speaker still initialises.
int32_t ChEBaseImpl::InitADM() {
  if (!deviceModule_) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "InitADM() failed to initialize the ADM with error code : %d", -1);
    return -1;
  }
  che::DeviceModule* adm = deviceModule_;
  // Both callbacks are registered before the module's Init, so they are already in place for
  // whatever the module reports while it starts.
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
    // The observer gets the device's own code. The caller of Init sees only -1, with
    // kChEDeviceInitFailed as the last error.
    ReportEngineError(code);
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "InitADM() failed to initialize the ADM with error code : %d", code);
    return -1;
  }
  // An Init that failed after this step left the module registered; taking that registration
  // over lets the next Init succeed instead of failing on it for good.
  processThread_->DeregisterModule(adm);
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
  // There are three outcomes: the query fails, it says no, or it says yes. InitSpeaker is tried in
  // all three, and the first two differ only in the message and trace level recorded. The
  // microphone below follows the same pattern.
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
  // Without this reset the microphone's answer would carry over: a true from MicrophoneIsAvailable
  // followed by a failed stereo query would switch playout to stereo. With it, a failed query that
  // writes nothing means mono.
  available = false;
  if (adm->StereoPlayoutIsAvailable(&available) != 0) {
    statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                             "InitADM() failed to query stereo playout mode");
  }
  if (adm->SetStereoPlayout(available) != 0) {
    statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                             "InitADM() failed to set mono/stereo playout mode");
  }
  // Reset for the same reason. The result of the next query is not looked at, so this false is
  // what selects mono recording when the query fails without an answer.
  available = false;
  adm->StereoRecordingIsAvailable(&available);
  if (adm->SetStereoRecording(available) != 0) {
    statistics_.SetLastError(kChEDeviceSettingFailed, kTraceWarning,
                             "InitADM() failed to set mono/stereo recording mode");
  }
  return 0;
}

// The two ends are treated differently: the first near-end setting that is refused ends Init,
// while a refused far-end setting leaves a warning and the loop goes on.
int32_t ChEBaseImpl::InitAPM() {
  if (!nearEnd_ || !farEnd_) return -1;
  struct Step {
    che::ProcessingSetting setting;
    int value;
    int value2;
    const char* call;
    const char* name;
  };
  // Applied from top to bottom. The last two columns serve only the log: a refused gain mode reads
  // "agc->set_mode failed: kDefaultAgcMode=1". The analog limits row has a null name, which
  // selects the second message, where both values appear, 0 and 255.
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
      // Through the log stream, which marks the line with its place in the source.
      if (step.name) {
        TAVRO_LOG(LS_ERROR) << step.call << " failed: " << step.name << "=" << step.value;
      } else {
        TAVRO_LOG(LS_ERROR) << step.call << " failed: kMinVolumeLevel=" << step.value
                            << ", kMaxVolumeLevel=" << step.value2;
      }
      return -1;
    }
  }
  // Wipes the codes that InitADM's non-fatal steps may have left, such as a missing microphone. A
  // code found after a successful Init therefore comes from a later step.
  statistics_.SetLastError(0);
  struct FarStep {
    che::ProcessingSetting setting;
    int value;
    int value2;
    const char* message;
  };
  // Differs from the near end in purpose: the high-pass filter is off, the gain mode is 2 instead
  // of 1, and noise suppression is switched off explicitly. Its level is still set, so switching
  // it on later starts from level 1.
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

// Prepares the coding module for both directions, hooks this object in as its transport and voice
// activity callback, then walks the codec list once to register the starting codecs.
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
    // strcasecmp reads up to a terminator, so one is forced into the last byte in case the name
    // fills the whole array.
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    // Mono PCMU is the codec sending starts with, so failing to register it ends Init. A
    // two-channel PCMU entry matches none of the branches and is skipped. CN is registered for
    // both directions and RED for receiving only; if either fails, the result is a trace line and
    // the loop continues.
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

// TerminateInternal returns 0 on both of its paths, so this does too. Trouble during shutdown
// shows up only in the last error and the trace.
int ChEBaseImpl::Terminate() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "Terminate()");
  CriticalSectionScoped cs(apiLock_.get());
  return TerminateInternal();
}

// The caller must hold apiLock_. The mixer callback is cut and the process thread stopped first,
// then sending and playout, then the coding and device modules lose their callbacks. Each failure
// is recorded and the shutdown goes on, so one stubborn module does not keep the others running.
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
  // The public operations, not their locked halves: a terminated engine no longer wants to send
  // or play, so a device-list change after a later Init does not restart the device on its own.
  // The API lock is recursive.
  ChEBaseImpl::StopSend();
  ChEBaseImpl::StopPlayout();
  // The coding module lives until ~ChESharedData, longer than this object's own part. Both
  // callbacks point at this object, so leaving them set would let the module call into a destroyed
  // one.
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
    // Not a repeat of StopPlayout above: that one leaves the device alone when playing_ is false,
    // while the device may have been started without this engine's flag being set.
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
  // Must stay last. StopPlayout checks this flag, and with it already cleared would return -1
  // before reaching StopPlayoutLocked.
  statistics_.SetUnInitialized();
  return 0;
}

int ChEBaseImpl::StartReceive() {
  Trace::Add(kTraceApiCall, kTraceVoice, instanceId_, "StartReceive");
  if (!CheckInitialized("StartReceive()")) return -1;
  CriticalSectionScoped cs(apiLock_.get());
  // Receiving is only a flag here: no module is started, so a repeated call changes nothing.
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
  // Set before the initialisation check, so the wish is remembered even when the call is refused
  // or the device fails to start. DeviceListChangeFor reads it to decide whether a changed playout
  // device is to be started again.
  playoutWanted_ = true;
  if (!CheckInitialized("StartPlayout()")) return -1;
  if (playing_) return 0;
  // The device already plays, so its thread is already counting; taking it over without touching
  // the counters respects the rule below. deviceModule_ needs no null check: InitADM fails Init
  // without a module, and ChangeDeviceLayer does not store null.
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
    // playing_ is still false here, so a second StartPlayout goes through the whole sequence again
    // instead of returning early.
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
  // Cleared before the check as well, so the wish to play is dropped even on an engine that is not
  // initialised.
  playoutWanted_ = false;
  if (!CheckInitialized("StopPlayout()")) return -1;
  return StopPlayoutLocked();
}

// The caller must hold apiLock_. Returns 0 even if the device fails to stop: playing_ is already
// false by then, and the failure goes to the observer and the trace.
int32_t ChEBaseImpl::StopPlayoutLocked() {
  if (!playing_) return 0;
  playing_ = false;
  // A call that starts again reports the local level from silence, not from the last call.
  levelMeter_->Clear();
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

// Fills one block for the device. nBytesPerSample covers all channels of one sample instant: 480
// samples of 16-bit stereo are 480 * 4 = 1920 bytes. The mixer writes the block, the recordings
// take their share, and muting comes last. The return value is the mixer's, or -1 when there is no
// mixer or no buffer.
int32_t ChEBaseImpl::NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample,
                                      uint8_t nChannels, uint32_t samplesPerSec,
                                      void* audioSamples, uint32_t& nSamplesOut) {
  nSamplesOut = 0;
  const int64_t start = MonotonicMs();
  int32_t result = -1;
  const size_t bytes = static_cast<size_t>(nSamples) * nBytesPerSample;
  che::OutputMixer* mixer = outputMixer_.get();
  // With no mixer the block is silence and counts as complete in nSamplesOut, while the result
  // stays -1. With no buffer nothing is written and the mixer is not asked.
  if (!mixer || !audioSamples) {
    if (audioSamples) std::memset(audioSamples, 0, bytes);
    nSamplesOut = nSamples;
  } else if (nChannels == 4) {
    // The mixer delivers stereo, hence half the bytes per sample, and the block is then widened in
    // place. With 480 samples, 960 values fill the first half of the buffer and become 1920.
    // Source and target are the same memory, so the upmix has to cope with the overlap.
    result = mixer->GetMixedPlayoutData(nSamples, static_cast<uint8_t>(nBytesPerSample / 2), 2,
                                        samplesPerSec, audioSamples, nSamplesOut);
    int16_t* samples = static_cast<int16_t*>(audioSamples);
    AudioFrameOperations::UpmixChannels(samples, 2, static_cast<int>(nSamples), 4, samples);
  } else if (nChannels == 3 || nChannels > 4) {
    // Three channels, or five and more, are mixed as 16-bit mono, 2 bytes per sample, and spread
    // over the channels. For 480 samples and 6 channels, 480 values become 2880.
    result = mixer->GetMixedPlayoutData(nSamples, 2, 1, samplesPerSec, audioSamples, nSamplesOut);
    int16_t* samples = static_cast<int16_t*>(audioSamples);
    AudioFrameOperations::UpmixChannels(samples, 1, static_cast<int>(nSamples), nChannels, samples);
  } else {
    result = mixer->GetMixedPlayoutData(nSamples, nBytesPerSample, nChannels, samplesPerSec,
                                        audioSamples, nSamplesOut);
  }
  // Conversation recording: without a capture (audience) the near side is silence.
  const bool conversation = conversationActive_;
  const bool farend = farendActive_;
  if (conversation && ReadBool(context_, false)) {
    const int16_t silence[320] = {};
    FeedNearendRecording(silence, 320);
  }
  if ((conversation || farend) && mixer) {
    // The recording takes the mixer's own copy and not audioSamples, so it holds neither the
    // widened channel layout nor the silence written by muting. An empty frame means there is
    // nothing to feed for this block.
    mixer->GetPlayoutCopy(*playoutCopy_);
    if (playoutCopy_->samples_per_channel_ > 0) {
      FeedFarendRecording(playoutCopy_->data_, static_cast<int>(playoutCopy_->samples_per_channel_),
                          static_cast<int>(playoutCopy_->num_channels_));
    }
  }
  // Runs after both feeds, so that this block's audio is already there when the recording is put
  // together.
  if (conversation || farend || nearendActive_) RecordConversation();
  // The time counted is the whole block's, its share of the conversation recording included.
  playoutTimeMs_ += static_cast<int>(MonotonicMs() - start);
  tavro::media::engineEventData().store(Words::kNeedMoreDataMs, playoutTimeMs_);
  // Muting comes after mixing and recording, so the sources move on and the recordings keep their
  // sound; only what the device plays is silent.
  if (muteOutput_ && audioSamples) std::memset(audioSamples, 0, bytes);
  PlayoutStatistics();
  return result;
}

void ChEBaseImpl::BeginPlayoutStep(int64_t stepUs) {
  if (che::OutputMixer* mixer = outputMixer_.get()) mixer->BeginPlayoutStep(stepUs);
}

// Without a mixer the caller gets a default-constructed plan, and the wake object is not used.
PlayoutPlan ChEBaseImpl::PlanPlayout(const std::shared_ptr<PlayoutWake>& wake) {
  che::OutputMixer* mixer = outputMixer_.get();
  return mixer ? mixer->PlanPlayout(wake) : PlayoutPlan();
}

// The device's own codes are translated into engine events. One that is neither the recording nor
// the playout error still reaches the observer, as event 0.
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

// A playout warning maps straight to an event and an unknown one to event 0. A recording warning
// is ambiguous, so the device is asked what lies behind it: an interruption, an error, or neither,
// which becomes the general recording warning.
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
  // kind stays 0 without a device module and is set back to 0 after a failed query, so a partly
  // written answer is not acted on.
  if (deviceModule_ &&
      deviceModule_->QueryProperty(che::kPropertyKind, &query, sizeof(query), &kind, size) != 0) {
    kind = 0;
  }
  int32_t value = 0;
  size = sizeof(value);
  if (kind == che::kKindInterruption) {
    // Once the kind is known, a failed query for its value ends the matter: the observer hears
    // nothing, not even the general recording warning.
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

// Takes change records from the device until a query fails, and handles the device again for each
// one. The observer is told once, after the loop, with the last record. Three waiting records thus
// mean three device switches and one OnDeviceStateChange. If the first query already fails, the
// observer still gets a zeroed record carrying only the device type.
void ChEBaseImpl::DeviceListChangeFor(bool recording) {
  che::DeviceChangeRecord record{};
  record.deviceType = recording ? 1 : 0;
  const int key = recording ? che::kPropertyRecordingChange : che::kPropertyPlayoutChange;
  for (;;) {
    // The query writes into a copy, so the failing call that ends the loop cannot spoil the last
    // good record.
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
        // The running device is stopped first, then switched, then initialised and started again.
        // When recording is not wanted, only the selection changes, and the device stays as it is.
        deviceModule_->StopRecording();
        deviceModule_->SetRecordingDevice(che::DeviceModule::kDefaultCommunicationDevice);
        deviceModule_->InitRecording();
        deviceModule_->StartRecording();
        if (deviceModule_->Recording()) {
          char name[128] = {};
          char id[128] = {};
          deviceModule_->GetCurrentRecordingDevice(id);
          // Copies 127 of the 128 bytes. name starts out zeroed, so its last byte remains a
          // terminator whatever the device wrote into id.
          std::memcpy(name, id, sizeof(name) - 1);
          Trace::Add(kTraceInfo, kTraceVoice, instanceId_,
                     "OnWindowsDeviceChange, current recording device name: %s", name);
        }
      }
    } else {
      if (!wanted) {
        deviceModule_->SetPlayoutDevice(che::DeviceModule::kDefaultCommunicationDevice);
      } else {
        // Talks to the device directly and not through StopPlayout and StartPlayout, so playing_,
        // playoutWanted_ and the playout counters keep their values across the switch.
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
  // Taken only now, so the device is not stopped and restarted while the callback lock is held.
  CriticalSectionScoped cs(callbackLock_.get());
  if (observer_) observer_->OnDeviceStateChange(record.deviceId, record.deviceType, record.state);
}

void ChEBaseImpl::OnDeviceListChange() {
  if (!deviceModule_) return;
  // Asked once per side: a device that changed both lists answers one side at a time.
  auto kindNow = [this]() {
    int32_t query = che::kKindQueryDeviceList;
    int32_t kind = 0;
    int size = sizeof(kind);
    return deviceModule_->QueryProperty(che::kPropertyKind, &query, sizeof(query), &kind, size) == 0
               ? kind
               : -1;
  };
  // Recording goes first. Its handler reads all of its records, after which the second question
  // can be answered for the playout side.
  if (kindNow() == che::kKindRecordingDevicesChanged) DeviceListChangeFor(true);
  if (kindNow() == che::kKindPlayoutDevicesChanged) DeviceListChangeFor(false);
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
  // Rates outside these four are reported as 48000: 44100 passes unchanged, while 22050 becomes
  // 48000.
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 44100) rate = 48000;
  if (!observer_) return;
  observer_->OnEngineWarning(code);
  observer_->OnEngineEvent(kChEEventDeviceSampleRate, rate);
}

void ChEBaseImpl::OnAudioRoutingChanged(int route) {
  // The route is added to a base code, so each route has an event code of its own: route 2 arrives
  // as kChEEventRouteBase + 2.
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

// Reports an error and then a fixed status of -1, where OnDeviceStalled sends a warning and passes
// on the value the device gave.
void ChEBaseImpl::OnDeviceAbnormal() {
  if (!observer_) return;
  observer_->OnEngineError(kChEErrDeviceAbnormal);
  observer_->OnDeviceStatus(-1);
}

// This and the three callbacks below come from the mixer, which holds this object from
// SetMixerCallback in Init until TerminateInternal sets it to null.
void ChEBaseImpl::OnMixingFinished() {
  if (observer_) observer_->OnEngineEvent(kChEEventMixingFinished, 0);
}

// Unlike the other mixer events, this one carries an id, so the observer can tell which of several
// effects has ended.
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
