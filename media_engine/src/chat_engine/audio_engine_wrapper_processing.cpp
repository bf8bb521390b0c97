// The wrapper's audio processing: the echo, noise and gain settings a route and the keys ask
// for, the host's override of one component, and the device-model echo delays.
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/audio_engine_wrapper_internal.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"

namespace tavro {
namespace media {

namespace {

using wrapper_internal::C;

// The device type whose processing always runs on route 1.
constexpr int kMagicIdRouteOne = 990;
// AGC configuration of the gain-control override.
constexpr uint16_t kOverrideTargetLevel = 3;
constexpr uint16_t kOverrideCompressionGain = 9;
// AGC mode and echo-control routing mode by route 0..4; any other route: 3 and 1.
constexpr int kAgcModeByRoute[] = {3, 3, 3, 3, 2};
// Both tables have five entries and no bounds check of their own, so applyProcessingConfig tests
// the route before indexing. Route 4 gives AGC mode 2 and routing mode 4, while route 7 or -1
// gives 3 and 1.
constexpr int kRoutingModeByRoute[] = {0, 1, 2, 3, 4};

const char* onOff(bool b) { return b ? "on" : "off"; }

// For the trace line only. A negative mode reads as "Unchanged" like 0, and a mode above 5 as
// "Unknown".
const char* echoModeName(int mode) {
  switch (mode) {
    case 0: return "Unchanged";
    case 1: return "Default";
    case 2: return "Conference";
    case 3: return "C";
    case 4: return "S";
    case 5: return "N";
    default: return mode > 5 ? "Unknown" : "Unchanged";
  }
}

// Device-model echo delays: one value for OpenSL devices and one for the others.
struct DeviceEchoDelay {
  int deviceType;
  int openSl;
  int other;
};
// Each device type has one row. Type 3 gives 164 with OpenSL on and 212 with it off, and a type
// with no row ends with a delay of 0.
constexpr DeviceEchoDelay kDeviceEchoDelays[] = {
    {1, 124, 80},   {2, 128, 188},  {3, 164, 212},  {4, 192, 192},  {8, 342, 272},
    {11, 400, 260}, {22, 180, 180}, {25, 80, 80},   {30, 64, 64},   {31, 180, 180},
    {65, 240, 240}, {127, 180, 180}, {906, 240, 240}, {916, 240, 240}, {3001, 140, 140},
    {3002, 84, 84}, {3003, 48, 48}, {3006, 48, 48},
};

}  // namespace

// The mode is stored before the module check, so a call that returns -1 is still remembered and
// the next applyProcessingConfig starts from it.
int AudioEngineWrapper::setEchoMode(int mode) {
  echoMode_ = mode;
  if (!processing_) return -1;
  return processing_->SetEcStatus(mode != kEchoOff, mode == kEchoOff ? 0 : mode);
}

// Without the processing module or the base interface this returns -1 before any state changes.
// After that it returns 0 whatever the single module calls report.
int AudioEngineWrapper::applyProcessingConfig(int route) {
  if (!processing_ || !base_) return -1;
  MediaEngineParameterCollection* p = collection();
  // The route asked for is kept here, because the local copy may be replaced by 1 further down.
  route_ = route;
  const int magicId = readInt(p->audio_magicId);
  const int hwApm = readBool(p->audio_hwAPM) ? 1 : 0;
  aec_ = readBool(p->audio_enable_aec.parameter);
  agc_ = readBool(p->audio_agcOn.parameter);
  ns_ = readBool(p->audio_enable_ns.parameter);
  // Needs the key, video present and a route above 2 together. The result also decides
  // dual-channel processing below.
  bss_ = readBool(p->audio_bssOn.parameter) && videoPresent_ && route > 2;
  engineEventData().store(ChatEngineEventData::kRoute, route);
  engineEventData().store(ChatEngineEventData::kMagicId, magicId);
  if (p->applicationMode == C::kApplicationModeThird) {
    base_->SetBinauralMode(route == 0 || route == 2);
  }
  base_->SetAudioRouting(route);
  const bool tabled = route >= 0 && route <= 4;
  const int agcMode = tabled ? kAgcModeByRoute[route] : 3;
  const int routingMode = tabled ? kRoutingModeByRoute[route] : 1;
  // From here on the device runs its processing, exception detection included, on route 1.
  if (magicId == kMagicIdRouteOne) route = 1;
  processing_->SetAPMMagicIDRouting(magicId, route);
  if (readBool(p->audio_override_apm)) {
    aec_ = readBool(p->audio_enable_aec.parameter);
    agc_ = readBool(p->audio_agcOn.parameter);
    ns_ = readBool(p->audio_enable_ns.parameter);
    // Must come before setEchoMode, so that the override reaches the canceller branch with its
    // delay settings.
    if (aec_) echoMode_ = kEchoCanceller;
  }
  setEchoMode(echoMode_);
  if (echoMode_ == kEchoCanceller) {
    processing_->SetEcMetricsStatus(true);
    processing_->SetDelayOffsetMs(aecDelayOffset_);
    processing_->EnableAutoDelayOffset(true);
    processing_->SetEcDelayParameters(magicId, hwApm, aecDelayOffset_);
  } else if (echoMode_ == kEchoMobile) {
    processing_->SetAECMMode(routingMode, true, magicId);
  } else {
    // A mode other than the canceller or the mobile one ends as off. This overwrites echoMode_
    // too, so later calls start from off.
    setEchoMode(kEchoOff);
  }
  processing_->SetNsStatus(ns_, 5);
  processing_->SetAgcStatus(agc_, agcMode);
  // The current configuration written back: the gain settings stay as they are.
  TavroRTC::ChEAudioProcessing::AgcConfig config;
  // Written back only after a successful read, otherwise the default values of the local config
  // would replace the module's gain settings.
  if (processing_->GetAgcConfig(config) == 0) processing_->SetAgcConfig(config);
  base_->SetDualChannelProcessing(bss_);
  processing_->SetBssStatus(bss_);
  if (bss_) {
    double angle = 0;
    double spacing = 0;
    if (!C::readDouble(p->audio_targetAngle, angle)) angle = 0;
    if (!C::readDouble(p->audio_micSpacing, spacing)) spacing = 0;
    processing_->SetBssTargetAngle(static_cast<float>(angle));
    processing_->SetBssMicrophoneSpacing(static_cast<float>(spacing));
    processing_->SetBssDoaTrackingStatus(false);
  }
  // Exception detection is only ever cleared in this method, so this has to run before the block
  // below that passes the flag to the module.
  if (readInt(p->audio_cpuPower) != 0) {
    exceptionDetection_ = false;
    processing_->EnableVoiceDetection(false);
  }
  const int number = p->audioApplicationMode;
  if (number == 1 || number == 4 || number == kAudioModeAudience) {
    processing_->EnableVoiceDetection(false);
    exceptionDetection_ = false;
  }
  const bool howling = readBool(p->audio_enable_howling_control);
  // With the livehc key on, the module's exception detection and howling control are left as they
  // are. With it off, the enable call runs for false as well, which is what switches detection
  // off.
  if (!readBool(p->audio_enable_livehc)) {
    if (exceptionDetection_) {
      processing_->SetExceptionDetectionParameters(magicId, route);
      // Tests the replaced route: device type 990 asked for route 3 arrives here with 1, so
      // howling control stays off for it.
      processing_->SetHowlingControl(howling && route == 3 && number == 0);
    }
    processing_->EnableNearEndExceptionDetection(exceptionDetection_);
  }
  processing_->SetNearendPitchSmootherStatus(p->pitchSmoother);
  // Logs the replaced route, while the next trace logs the routing mode of the requested one.
  // Device type 990 asked for route 4 shows Route 1 and Routing 4.
  WRAPPER_TRACE(TavroRTC::kTraceInfo,
                "Application Config module:  Route %d, NS %s, AEC %s, AGC %s, BSS %s, HC %s", route,
                onOff(ns_), echoModeName(echoMode_), onOff(agc_), onOff(bss_), onOff(howling));
  WRAPPER_TRACE(TavroRTC::kTraceInfo, "MID = %d, Routing = %d", magicId, routingMode);
  // A route change must not lose the host's monitoring choice.
  setHeadsetMonitoring(headsetMonitoring_);
  return 0;
}

// The choice is stored even when the engine is not started and -1 is returned. It lasts until
// applyProcessingConfig reads the flag from its key again.
int AudioEngineWrapper::setAgcSwitch(bool on) {
  agc_ = on;
  if (!started_) return -1;
  processing_->SetAgcStatus(on, 1);
  return 0;
}

int AudioEngineWrapper::setNsSwitch(bool on) {
  ns_ = on;
  if (!started_) return -1;
  processing_->SetNsStatus(on, 0);
  return 0;
}

// Changes one component at once and leaves the other two alone. The flags set here are replaced
// from the keys by the next applyProcessingConfig.
int AudioEngineWrapper::applyApmOverride(AudioProcessingComponent component, bool enable) {
  if (!processing_) return -1;
  MediaEngineParameterCollection* p = collection();
  switch (component) {
    case kAudioProcessingEchoCancellation:
      if (enable) {
        aec_ = true;
        setEchoMode(kEchoCanceller);
        const int magicId = readInt(p->audio_magicId);
        // The offset is read from the key here, whereas applyProcessingConfig uses the
        // aecDelayOffset_ member.
        const int offset = readInt(p->audio_aec_delay_offset.parameter);
        applyDeviceEchoDelay(magicId);
        processing_->SetEcMetricsStatus(true);
        processing_->SetDelayOffsetMs(offset);
        processing_->EnableAutoDelayOffset(true);
        processing_->SetEcDelayParameters(magicId, readBool(p->audio_hwAPM) ? 1 : 0, offset);
      } else {
        aec_ = false;
        setEchoMode(kEchoOff);
      }
      break;
    case kAudioProcessingGainControl:
      agc_ = enable;
      // Switching gain control off leaves the module's gain configuration untouched.
      if (enable) {
        TavroRTC::ChEAudioProcessing::AgcConfig config;
        config.targetLeveldBOv = kOverrideTargetLevel;
        config.digitalCompressionGaindB = kOverrideCompressionGain;
        config.limiterEnable = true;
        processing_->SetAgcConfig(config);
      }
      processing_->SetAgcStatus(enable, 3);
      break;
    case kAudioProcessingNoiseSuppression:
      ns_ = enable;
      processing_->SetNsStatus(enable, 5);
      break;
  }
  WRAPPER_TRACE(TavroRTC::kTraceWarning, "APM is overrided, aec %d, ns %d, agc %d", aec_, ns_,
                agc_);
  return 0;
}

int AudioEngineWrapper::applyDeviceEchoDelay(int deviceType) {
  const bool openSl = readBool(collection()->audio_useOpensl);
  int delay = 0;
  for (const DeviceEchoDelay& row : kDeviceEchoDelays) {
    if (row.deviceType == deviceType) delay = openSl ? row.openSl : row.other;
  }
  echoDelay_ = delay;
  return 0;
}

}  // namespace media
}  // namespace tavro
