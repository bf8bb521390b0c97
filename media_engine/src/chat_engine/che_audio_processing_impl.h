// The audio processing control of the audio engine (ChEAudioProcessing): thin, checked forwards
// to the near-end and far-end processing modules the engine core owns. No lock of its own; the
// modules guard themselves.
#pragma once

#include "chat_engine/audio_engine.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// Only pointers to it appear in this header, so a forward declaration is enough and code that
// includes the header does not depend on the engine core's full definition.
class ChEBaseImpl;

// Meant as a base class: constructor and destructor are protected, so only a derived class can
// create or destroy one. The state kept here is one echo control flag and the pointer to the
// engine core; other settings have no copy in this class.
class ChEAudioProcessingImpl : public ChEAudioProcessing {
 public:
  int SetNsStatus(bool enable, int mode) override;
  int GetNsStatus(bool& enabled, int& mode) override;
  int SetBssTargetAngle(float degrees) override;
  int SetBssMicrophoneSpacing(float cm) override;
  int SetBssDoaTrackingStatus(bool enable) override;
  int SetBssStatus(bool enable) override;
  int GetBssStatus(bool& enabled) override;
  int SetDownlinkCompressionStatus(bool enable) override;
  int SetNearendTransSuppStatus(bool enable) override;
  int GetNearendTransSuppStatus(bool& enabled) override;
  int SetNearendPitchSmootherStatus(bool enable) override;
  int SetNearendIntelligibilityStatus(bool enable) override;
  int SetAgcStatus(bool enable, int mode) override;
  int GetAgcStatus(bool& enabled, int& mode) override;
  int SetAgcConfig(AgcConfig config) override;
  int GetAgcConfig(AgcConfig& config) override;
  int SetRecordSignalMultiplier(int multiplier) override;
  // The multiplier itself is the return value, unlike GetAgcStatus, which fills references and
  // keeps its int for the outcome.
  int GetRecordSignalMultiplier() override;
  int SetAPMMagicIDRouting(int magicId, int routing) override;
  int SetEcStatus(bool enable, int mode) override;
  int GetEcStatus(bool& enabled, int& mode) override;
  int EnableDriftCompensation(bool enable) override;
  bool DriftCompensationEnabled() override;
  int SetDelayOffsetMs(int offset) override;
  int DelayOffsetMs() override;
  // Three plain ints in a row: the compiler cannot catch swapped arguments, so the order must
  // match at each call.
  int SetEcDelayParameters(int a, int b, int c) override;
  int SetExceptionDetectionParameters(int a, int b) override;
  int SetEcExtendedMode(bool enable) override;
  int EnableAutoDelayOffset(bool enable) override;
  bool AutoDelayOffsetEnabled() override;
  int SetAECMMode(int routingMode, bool comfortNoise, int magicId) override;
  int EnableHighPassFilter(bool enable) override;
  // A bool return has no room for a failure code, so a caller cannot tell "off" from "could not be
  // read" by the result alone.
  bool IsHighPassFilterEnabled() override;
  int SetFarendNsStatus(bool enable, int mode) override;
  int GetRxNsStatus(bool& enabled, int& mode) override;
  int SetRxAgcStatus(bool enable, int mode) override;
  int GetFarendAgcStatus(bool& enabled, int& mode) override;
  int SetRxAgcConfig(AgcConfig config) override;
  int GetRxAgcConfig(AgcConfig& config) override;
  // Taken by reference, so there is no null form that clears the observer; removal goes through
  // DeRegisterFarendVadObserver.
  int RegisterFarendVadObserver(FarendVadObserver& observer) override;
  int DeRegisterFarendVadObserver() override;
  int EnableVoiceDetection(bool enable) override;
  int SetEcMetricsStatus(bool enable) override;
  int GetEcMetricsStatus(bool& enabled) override;
  int GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) override;
  int GetEcDelayMetrics(int& delayMedian, int& delayStd) override;
  int StartDebugRecording(const char* fileName) override;
  int StopDebugRecording() override;
  int ClearNearendFileQueue() override;
  bool IsNearendFileAudioActive() override;
  int EnableNearEndMusicDetection(bool enable) override;
  bool IsNearEndMusicDetection() override;
  int EnableNearEndExceptionDetection(bool enable) override;
  bool IsNearEndExceptionDetection() override;
  int SetHowlingControl(bool enable) override;
  int setNearEndAudioEffectPitchShift(int shift) override;
  int SetTypingDetectionStatus(bool enable) override;
  int GetTypingDetectionStatus(bool& enabled) override;
  int TimeSinceLastTyping(int& seconds) override;
  int SetTypingDetectionParameters(int timeWindow, int costPerTyping, int reportingThreshold,
                                   int penaltyDecay, int typeEventDelay) override;
  void EnableStereoChannelSwapping(bool enable) override;
  bool IsStereoChannelSwappingEnabled() override;

  // A debug-recording name the engine may open: not empty, relative, no ".." component.
  static bool IsSafeDebugFileName(const char* fileName);

 protected:
  // Explicit, so a core pointer does not silently convert into a processing object.
  explicit ChEAudioProcessingImpl(ChEBaseImpl* shared);
  ~ChEAudioProcessingImpl() override;

 private:
  bool Checked(const char* name);
  // The level defaults to kTraceError, so a refusal that should trace otherwise has to name its
  // level.
  int Refused(const char* message, TraceLevel level = kTraceError);
  // The component switch or value; false when unreadable.
  bool ReadSwitch(che::ProcessingModule* module, che::ProcessingSetting setting);
  // Where ReadSwitch has a fixed answer for an unreadable setting, here the caller chooses it
  // through fallback.
  int ReadValue(che::ProcessingModule* module, che::ProcessingSetting setting, int fallback);
  // The length of texts is not passed, so the caller must supply an entry for every index the
  // method reads.
  int SetConfig(che::ProcessingModule* module, const AgcConfig& config, const char* const* texts);
  int GetConfig(che::ProcessingModule* module, AgcConfig& config);

  // Whether the echo control last switched on is the full echo canceller.
  bool aec_in_use_ = true;
  // No default initialiser, unlike aec_in_use_: the constructor has to set it before any method
  // runs. A raw pointer, so destroying this object does not by itself free the core.
  ChEBaseImpl* shared_;
};

}  // namespace TavroRTC
