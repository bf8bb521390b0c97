/*
 * Translates the chat engine's settings and stream calls into calls on the audio processing
 * module's components. Configure picks the component in a switch and Read asks the matching
 * getter; a row without a case in Read falls back to the pair that Keep stored. Float settings
 * live in a second map, filled by ConfigureFloat and by the delay-metrics branch of Read, and
 * ReadFloat looks only there. Both maps share kept_mutex_, which is not held during calls into the
 * module. The remaining methods forward to the module, some after a range check or a limit.
 */
#include "chat_engine/processing_module_adapter.h"

#include <algorithm>

#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/interface/bss.h"
#include "modules/audio_processing/interface/echo_cancellation.h"
#include "modules/audio_processing/interface/echo_control_mobile.h"
#include "modules/audio_processing/interface/exception_detection.h"
#include "modules/audio_processing/interface/gain_control.h"
#include "modules/audio_processing/interface/noise_suppression.h"
#include "modules/audio_processing/interface/voice_detection.h"
#include "modules/interface/module_common_types.h"

namespace TavroRTC {
namespace che {

// apm_ takes ownership here, and the methods dereference it unchecked, which is why apm must not
// be null; CreateProcessingModule tests for that first.
ProcessingModuleAdapter::ProcessingModuleAdapter(AudioProcessing* apm) : apm_(apm) {}

// Defined here, where AudioProcessing is complete: the header only forward-declares it, and
// unique_ptr cannot delete an incomplete type.
ProcessingModuleAdapter::~ProcessingModuleAdapter() = default;

void ProcessingModuleAdapter::Keep(ProcessingSetting setting, int value, int value2) {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  kept_[setting] = {value, value2};
}

// Copies the pair out under the lock and tells whether the setting was ever kept. A setting with
// no entry gives 0 and 0, and either pointer may be null when the caller does not want that half.
bool ProcessingModuleAdapter::Kept(ProcessingSetting setting, int* value, int* value2) const {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  auto it = kept_.find(setting);
  const std::pair<int, int> kept = it == kept_.end() ? std::make_pair(0, 0) : it->second;
  if (value) *value = kept.first;
  if (value2) *value2 = kept.second;
  return it != kept_.end();
}

// Hands one integer setting to its component and returns the component's own result code. Void
// setters and rows that are only stored answer 0, and a setting without a case answers -1.
int ProcessingModuleAdapter::Configure(ProcessingSetting setting, int value, int value2) {
  AudioProcessing* apm = apm_.get();
  // Any non-zero value switches a flag on, so 1, 2 and -1 all enable and only 0 disables.
  const bool on = value != 0;
  switch (setting) {
    case kApmEchoDeviceSampleRate:
      return apm->echo_cancellation()->set_device_sample_rate_hz(value);
    case kApmSampleRate:
      return apm->set_sample_rate_hz(value);
    case kApmChannels:
      return apm->set_num_channels(value, value2);
    case kApmReverseChannels:
      return apm->set_num_reverse_channels(value);
    case kApmHighPassFilter:
      return apm->high_pass_filter()->Enable(on);
    case kApmEchoDriftCompensation:
      return apm->echo_cancellation()->enable_drift_compensation(on);
    // The rows without a 2 in their name drive the high-band suppressor, the 2 rows drive
    // noise_suppression(). Read keeps the same pairing, so both switches have to change together.
    case kApmNoiseSuppressionLevel:
      return apm->high_band_noise_suppression()->set_level(
          static_cast<NoiseSuppression::Level>(value));
    case kApmNoiseSuppressionEnable:
      return apm->high_band_noise_suppression()->Enable(on);
    case kApmNoiseSuppression2Level:
      return apm->noise_suppression()->set_level(static_cast<NoiseSuppression::Level>(value));
    case kApmNoiseSuppression2Enable:
      return apm->noise_suppression()->Enable(on);
    case kApmGainAnalogLimits:
      return apm->gain_control()->set_analog_level_limits(value, value2);
    case kApmGainMode:
      // The integer is cast without a range check here, so a number outside AgcModes reaches
      // set_mode as it is.
      return apm->gain_control()->set_mode(static_cast<AgcModes>(value));
    case kApmGainEnable:
      return apm->gain_control()->Enable(on);
    case kApmLevelEstimatorEnable:
      return apm->level_estimator()->Enable(on);
    case kApmExceptionDetectionEnable:
      return apm->exception_detection()->Enable(on);
    case kApmBssDoaTracking:
      return apm->source_separation()->enable_doa_tracking(value);
    case kApmBssEnable:
      return apm->source_separation()->Enable(on);
    case kApmDownlinkCompression:
      // Stored before the module is called, so Read gives back the requested pair whatever the
      // call returns. Read has no case for this row and finds it through Kept.
      Keep(setting, value, value2);
      return apm->enable_far_end_compressor(on);
    case kApmTransientSuppression:
      return apm->enable_transient_suppression(on);
    case kApmPitchSmoother:
      Keep(setting, value, value2);
      return apm->set_voice_over_mode(on);
    case kApmIntelligibility:
      return apm->enable_intelligibility(on);
    case kApmGainTargetLevel:
      return apm->gain_control()->set_target_level_dbfs(value);
    case kApmGainCompression:
      return apm->gain_control()->set_compression_gain_db(value);
    case kApmGainLimiter:
      return apm->gain_control()->enable_limiter(on);
    case kApmLevelMultiplier:
      return apm->level_estimator()->SetRecordingGain(value);
    case kApmMagicIdRouting:
      apm->set_routing_info(value, static_cast<RoutingMode>(value2));
      return 0;
    case kApmEchoEnable:
      return apm->echo_cancellation()->Enable(on);
    case kApmEchoSuppressionLevel:
      return apm->echo_cancellation()->set_suppression_level(
          static_cast<EchoCancellation::SuppressionLevel>(value));
    case kApmEchoMetrics:
      return apm->echo_cancellation()->enable_metrics(on);
    case kApmEchoDelayLogging:
      return apm->echo_cancellation()->enable_delay_logging(on);
    case kApmEchoDelayParameters:
      Keep(setting, value, value2);
      return apm->echo_cancellation()->SetExternalDelayInfo(value, value2, 1);
    // These two rows are only stored for Read; no module call is made for them.
    case kApmEchoDelayParameter3:
    case kApmEchoExtendedMode:
      Keep(setting, value, value2);
      return 0;
    case kApmEchoAutoDelayOffset:
      return apm->echo_cancellation()->enable_delay_correction(on);
    case kApmDelayOffset:
      apm->set_delay_offset_ms(value);
      return 0;
    case kApmMobileEchoEnable:
      return apm->echo_control_mobile()->Enable(on);
    case kApmMobileEchoRoutingMode:
      return apm->echo_control_mobile()->set_routing_mode(static_cast<RoutingMode>(value));
    case kApmMobileEchoComfortNoise:
      return apm->echo_control_mobile()->enable_comfort_noise(on);
    case kApmMobileEchoMagicId:
      Keep(setting, value, value2);
      return apm->echo_control_mobile()->set_magic_id(value);
    case kApmVoiceDetectionEnable:
      return apm->voice_detection()->Enable(on);
    case kApmVoiceLikelihood:
      return apm->voice_detection()->set_likelihood(
          static_cast<VoiceDetection::Likelihood>(value));
    case kApmMusicDetectionEnable:
      return apm->music_detection()->Enable(on);
    case kApmHowlingControl:
      Keep(setting, value, value2);
      return apm->exception_detection()->enable_peak_detection(on);
    case kApmExceptionDetectionParameters:
      Keep(setting, value, value2);
      return apm->exception_detection()->set_routing_info(value, value2);
    case kApmPitchShift:
      Keep(setting, value, value2);
      return apm->set_local_pitch(value);
    // An action, not a stored value: both arguments are ignored.
    case kApmFileQueueClear:
      apm->ClearQueuedAudio();
      return 0;
    default:
      // Read-only rows and the float rows.
      return -1;
  }
}

// Accepts the two source-separation numbers and answers -1 for other settings without touching the
// kept values. A number is kept only when the module returns 0, so ReadFloat shows the last
// accepted one: after 30 is accepted and a following 45 is refused, it still gives 30.
int ProcessingModuleAdapter::ConfigureFloat(ProcessingSetting setting, float value) {
  int result = -1;
  if (setting == kApmBssTargetAngle) {
    result = apm_->source_separation()->set_target_angle(value);
  } else if (setting == kApmBssMicSpacing) {
    result = apm_->source_separation()->set_mic_spacing(value);
  }
  if (result == 0) {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    kept_floats_[setting] = value;
  }
  return result;
}

// Collects up to two integers in locals and writes them out at the end, so a failed metrics read
// leaves the caller's variables untouched. Either pointer may be null, and rows with a single
// number set value2 to 0.
int ProcessingModuleAdapter::Read(ProcessingSetting setting, int* value, int* value2) const {
  AudioProcessing* apm = apm_.get();
  int first = 0;
  int second = 0;
  switch (setting) {
    case kApmEchoDeviceSampleRate:
      first = apm->echo_cancellation()->device_sample_rate_hz();
      break;
    case kApmSampleRate:
      first = apm->sample_rate_hz();
      break;
    case kApmChannels:
      first = apm->num_input_channels();
      second = apm->num_output_channels();
      break;
    case kApmReverseChannels:
      first = apm->num_reverse_channels();
      break;
    case kApmHighPassFilter:
      first = apm->high_pass_filter()->is_enabled();
      break;
    case kApmEchoDriftCompensation:
      first = apm->echo_cancellation()->is_drift_compensation_enabled();
      break;
    case kApmNoiseSuppressionLevel:
      first = apm->high_band_noise_suppression()->level();
      break;
    case kApmNoiseSuppressionEnable:
      first = apm->high_band_noise_suppression()->is_enabled();
      break;
    case kApmNoiseSuppression2Level:
      first = apm->noise_suppression()->level();
      break;
    case kApmNoiseSuppression2Enable:
      first = apm->noise_suppression()->is_enabled();
      break;
    case kApmGainAnalogLimits:
      first = apm->gain_control()->analog_level_minimum();
      second = apm->gain_control()->analog_level_maximum();
      break;
    case kApmGainMode:
      first = apm->gain_control()->mode();
      break;
    case kApmGainEnable:
      first = apm->gain_control()->is_enabled();
      break;
    case kApmLevelEstimatorEnable:
      first = apm->level_estimator()->is_enabled();
      break;
    case kApmExceptionDetectionEnable:
      first = apm->exception_detection()->is_enabled();
      break;
    case kApmBssEnable:
      first = apm->source_separation()->is_enabled();
      break;
    case kApmTransientSuppression:
      first = apm->transient_suppression_enabled();
      break;
    case kApmIntelligibility:
      first = apm->intelligibility_enabled();
      break;
    case kApmGainTargetLevel:
      first = apm->gain_control()->target_level_dbfs();
      break;
    case kApmGainCompression:
      first = apm->gain_control()->compression_gain_db();
      break;
    case kApmGainLimiter:
      first = apm->gain_control()->is_limiter_enabled();
      break;
    case kApmLevelMultiplier:
      first = apm->level_estimator()->recording_gain();
      break;
    case kApmMagicIdRouting:
      first = apm->routing_value();
      second = apm->routing_mode();
      break;
    case kApmEchoEnable:
      first = apm->echo_cancellation()->is_enabled();
      break;
    case kApmEchoSuppressionLevel:
      first = apm->echo_cancellation()->suppression_level();
      break;
    case kApmEchoMetrics:
      first = apm->echo_cancellation()->are_metrics_enabled();
      break;
    case kApmEchoDelayLogging:
      first = apm->echo_cancellation()->is_delay_logging_enabled();
      break;
    case kApmEchoAutoDelayOffset:
      first = apm->echo_cancellation()->is_delay_correction_enabled();
      break;
    case kApmDelayOffset:
      first = apm->delay_offset_ms();
      break;
    case kApmMobileEchoEnable:
      first = apm->echo_control_mobile()->is_enabled();
      break;
    case kApmMobileEchoRoutingMode:
      first = apm->echo_control_mobile()->routing_mode();
      break;
    case kApmMobileEchoComfortNoise:
      first = apm->echo_control_mobile()->is_comfort_noise_enabled();
      break;
    case kApmVoiceDetectionEnable:
      first = apm->voice_detection()->is_enabled();
      break;
    case kApmVoiceLikelihood:
      first = apm->voice_detection()->likelihood();
      break;
    case kApmMusicDetectionEnable:
      first = apm->music_detection()->is_enabled();
      break;
    case kApmFileAudioActive:
      first = apm->queued_audio_applied();
      break;
    // Both rows fetch the same metrics block and differ in the pair they pick. Reading all four
    // figures takes two fetches, which may see different moments.
    case kApmEchoMetricsInstant:
    case kApmEchoMetricsInstant2: {
      EchoCancellation::Metrics metrics;
      if (apm->echo_cancellation()->GetMetrics(&metrics) != 0) return -1;
      if (setting == kApmEchoMetricsInstant) {
        first = metrics.echo_return_loss.instant;
        second = metrics.echo_return_loss_enhancement.instant;
      } else {
        first = metrics.residual_echo_return_loss.instant;
        second = metrics.a_nlp.instant;
      }
      break;
    }
    // The fraction does not fit the two integer outputs. A caller that wants it reads this row
    // first and then calls ReadFloat for the same setting; without a new read it gets an earlier
    // fraction, or 0.
    case kApmEchoDelayMetrics: {
      float poor = 0.f;
      if (apm->echo_cancellation()->GetDelayMetrics(&first, &second, &poor) != 0) return -1;
      // The canceller hands out a window's figures once: the poor-delay fraction of this read
      // is kept for ReadFloat of the same setting.
      std::lock_guard<std::mutex> lock(kept_mutex_);
      kept_floats_[kApmEchoDelayMetrics] = poor;
      break;
    }
    default:
      // The kept rows (and 0 for one never set).
      Kept(setting, value, value2);
      // Leaves here because Kept has already written the outputs, and the shared tail below would
      // overwrite them with zeros. Kept's own answer is dropped, so a row never set also reads as
      // success.
      return 0;
  }
  if (value) *value = first;
  if (value2) *value2 = second;
  return 0;
}

int ProcessingModuleAdapter::ReadFloat(ProcessingSetting setting, float* value) const {
  std::lock_guard<std::mutex> lock(kept_mutex_);
  auto it = kept_floats_.find(setting);
  *value = it == kept_floats_.end() ? 0.0f : it->second;
  return 0;
}

int ProcessingModuleAdapter::StartDebugRecording(const char* fileName) {
  return apm_->StartDebugRecording(fileName);
}

int ProcessingModuleAdapter::StopDebugRecording() { return apm_->StopDebugRecording(); }

// The module never writes the render frame it analyses or measures.
int ProcessingModuleAdapter::AnalyzeReverseStream(const AudioFrame& frame) {
  return apm_->AnalyzeReverseStream(const_cast<AudioFrame*>(&frame));
}

void ProcessingModuleAdapter::MeasureFarendLevel(const AudioFrame& frame) {
  apm_->LoudnessCalculationOfFrame(const_cast<AudioFrame*>(&frame));
}

void ProcessingModuleAdapter::SetFarendFrameCount(int count) { apm_->set_stream_balance(count); }

bool ProcessingModuleAdapter::IntelligibilityEnhancerRuns() const {
  return apm_->intelligibility_enabled();
}

// Answers 0 for a point outside kNearIn to kFarIn. The cast works only while LoudnessPoint and
// LoudnessPosition number their points alike, so a change to one enum needs the same change in the
// other.
int ProcessingModuleAdapter::Loudness(LoudnessPoint point) const {
  if (point < kNearIn || point > kFarIn) return 0;
  return apm_->LoudnessOfSignal(static_cast<LoudnessPosition>(point));
}

void ProcessingModuleAdapter::SetFarendFileAudio(uint8_t fileAudio) {
  apm_->exception_detection()->add_history_value(fileAudio != 0);
}

int ProcessingModuleAdapter::ProcessCaptureStream(AudioFrame& frame) {
  return apm_->ProcessStream(&frame);
}

void ProcessingModuleAdapter::ProcessFileAudio(AudioFrame& frame) { apm_->ApplyQueuedAudio(&frame); }

int ProcessingModuleAdapter::SetStreamDelay(int delayMs) {
  return apm_->set_stream_delay_ms(delayMs);
}

int ProcessingModuleAdapter::SetStreamAnalogLevel(int level) {
  return apm_->gain_control()->set_stream_analog_level(level);
}

void ProcessingModuleAdapter::SetStreamDrift(int drift) {
  apm_->echo_cancellation()->set_stream_drift_samples(drift);
}

void ProcessingModuleAdapter::SetStereoSend(bool stereo) {
  apm_->set_clip_stereo_expansion(stereo);
}

int ProcessingModuleAdapter::StreamDelay() const { return apm_->stream_delay_ms(); }

int ProcessingModuleAdapter::StreamAnalogLevel() {
  return apm_->gain_control()->stream_analog_level();
}

int ProcessingModuleAdapter::ExceptionValue() { return apm_->exception_detection()->peak_state(); }

int ProcessingModuleAdapter::EchoValue() const {
  return apm_->echo_cancellation()->stream_has_echo() ? 1 : 0;
}

// The array reference fixes the length at six at compile time, so the six addresses handed over
// lie inside the caller's array.
int ProcessingModuleAdapter::EchoQuality(int (&figures)[6]) {
  return apm_->echo_cancellation()->GetEchoQuality(&figures[0], &figures[1], &figures[2],
                                                   &figures[3], &figures[4], &figures[5]);
}

// Packs a level and a flag into one byte: the level is limited to 0..255, its lowest bit is
// cleared, and that bit then says whether queued file audio was applied. A level of 77 gives 76
// without file audio and 77 with it; 300 is limited to 255 and gives 254 or 255.
uint8_t ProcessingModuleAdapter::SendHeaderByte0() const {
  const int level = std::min(255, std::max(0, apm_->level_estimator()->level()));
  return static_cast<uint8_t>((level & 0xFE) | (apm_->queued_audio_applied() ? 1 : 0));
}

// Limits the ratio level to 0..255 before narrowing; without that, 256 would wrap to 0 and -1
// would turn into 255. No bit is set aside for a flag here, unlike byte 0.
uint8_t ProcessingModuleAdapter::SendHeaderByte1() const {
  return static_cast<uint8_t>(
      std::min(255, std::max(0, apm_->high_band_noise_suppression()->ratio_level())));
}

bool ProcessingModuleAdapter::CaptureSignalTooSmall() const {
  return apm_->SmallLevelOfSignal(kLoudnessNearIn);
}

bool ProcessingModuleAdapter::CaptureSignalAllZero() {
  return apm_->SilenceOfSignal(kLoudnessNearIn);
}

// The meter only reads the samples.
void ProcessingModuleAdapter::MeasureLoudness(LoudnessPoint point, const AudioFrame& frame) {
  if (point < kNearIn || point > kFarIn) return;
  const int length = static_cast<int>(frame.samples_per_channel_ * frame.num_channels_);
  // An empty frame, or one claiming more values than data_ can hold, is not measured; the second
  // test keeps the meter from reading past the array.
  if (length < 1 || length > static_cast<int>(AudioFrame::kMaxDataSizeSamples)) return;
  apm_->LoudnessCalculationOfSignal(const_cast<int16_t*>(frame.data_), length, true,
                                    static_cast<LoudnessPosition>(point));
}

// Builds the module first and wraps it only when that worked, because the adapter requires a
// non-null module. The caller owns the returned object and has to delete it.
ProcessingModule* CreateProcessingModule(tavro::media::MediaEngineContext* context, int id) {
  AudioProcessing* apm = AudioProcessing::Create(context, id);
  if (apm == nullptr) return nullptr;
  return new ProcessingModuleAdapter(apm);
}

}  // namespace che
}  // namespace TavroRTC
