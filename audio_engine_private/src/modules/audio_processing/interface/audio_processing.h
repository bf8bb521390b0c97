// Public declarations of the audio processing module: the error codes, the acoustic routing,
// the (empty) options record, the interfaces of the level estimator and the high-pass filter,
// the loudness measuring points and the module's own interface.
#pragma once

#include <cstdint>

namespace tavro {
namespace media {
struct MediaEngineContext;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

// Results of the module and its components; 0 is success.
enum AudioProcessingError {
  kApmNoError = 0,
  kApmUnspecifiedError = -1,     // a handle reported an error that has no mapping
  kApmCreationFailedError = -2,  // a component handle could not be created
  kApmUnsupportedFunctionError = -4,
  kApmNullPointerError = -5,
  kApmBadParameterError = -6,
  kApmBadSampleRateError = -7,           // frame rate differs from the module's
  kApmBadDataLengthError = -8,           // frame samples per channel differ from the module's
  kApmBadNumberChannelsError = -9,       // frame channels differ from the input channels
  kApmStreamParameterNotSetError = -11,  // the stream delay was not set before the call
  kApmNotEnabledError = -12,
  kApmBadStreamParameterWarning = -13,  // value clamped, processing goes on
  kApmNoHandleError = -14,              // the component has no handle to serve the request
};

// Acoustic routes from the weakest to the strongest echo.
enum RoutingMode {
  kQuietEarpieceOrHeadset = 0,
  kEarpiece = 1,
  kLoudEarpiece = 2,
  kSpeakerphone = 3,
  kLoudSpeakerphone = 4,
};

// Handed to every component by the module's ApplyExtraOptions; no component reads anything
// from it yet.
struct ProcessingOptions {};

// Recording gain, block level and loudness of the processed capture signal.
class LevelEstimator {
 public:
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  // Loudness of the signal since the last call (127 + mean level in dBFS, 0 for nothing
  // loud enough), which restarts the measurement; kApmNotEnabledError when disabled.
  virtual int RMS() = 0;
  virtual int spare_counter() = 0;
  // Level of the last processed block, 0 .. 255.
  virtual int level() = 0;
  // Percent; values below 10 are traced as a warning, above 400 taken as 400.
  virtual int SetRecordingGain(int percent) = 0;
  virtual int recording_gain() = 0;

 protected:
  virtual ~LevelEstimator() {}
};

// Fixed second-order high-pass on the low band of every output channel.
class HighPassFilter {
 public:
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;

 protected:
  virtual ~HighPassFilter() {}
};

class AudioFrame;
class Bss;
class EchoCancellation;
class EchoControlMobile;
class ExceptionDetection;
class GainControl;
class MusicDetection;
class NoiseSuppression;
class VoiceDetection;

// Where a loudness is measured.
enum LoudnessPosition {
  kLoudnessNearIn = 0,    // the captured signal entering ProcessStream
  kLoudnessNearOut = 1,   // the level estimator's reading of the processed capture signal
  kLoudnessSend = 2,      // what the caller is about to encode
  kLoudnessPlayout = 3,   // the frames the caller plays
  kLoudnessSize = 4,
};

// The audio processing module: the capture chain on 10 ms frames at 8, 16, 32 or 48 kHz, the
// render analysis the echo-related components need, loudness meters, a clip queue mixed into
// capture frames, voice-over mode and the local effect presets.
//
// Threads: ProcessStream, ApplyQueuedAudio and AnalyzeReverseStream serialise on the module's
// recursive lock, as do the setters that re-initialise. The other operations may run on any
// thread at the same time: single values are atomics and each loudness meter has a lock of its
// own. The creator destroys the module when no other thread calls it any more.
class AudioProcessing {
 public:
  // Null when the initialisation fails. context may be null (engine defaults); not owned.
  static AudioProcessing* Create(tavro::media::MediaEngineContext* context, int id);

  virtual int ChangeUniqueId(int id) = 0;
  virtual int TimeUntilNextProcess() = 0;
  virtual int Process() = 0;
  virtual ~AudioProcessing() {}

  virtual int Initialize() = 0;
  virtual void ApplyExtraOptions(const ProcessingOptions& options) = 0;
  // 8000, 16000, 32000 or 48000; re-initialises.
  virtual int set_sample_rate_hz(int rate) = 0;
  virtual int sample_rate_hz() const = 0;
  // 1 or 2 each, input >= output; re-initialises.
  virtual int set_num_channels(int input_channels, int output_channels) = 0;
  virtual int num_input_channels() const = 0;
  virtual int num_output_channels() const = 0;
  virtual int set_num_reverse_channels(int channels) = 0;
  virtual int num_reverse_channels() const = 0;
  virtual void set_capture_muted(bool muted) = 0;
  virtual void set_routing_info(int value, RoutingMode mode) = 0;
  virtual int routing_value() const = 0;
  virtual RoutingMode routing_mode() const = 0;
  virtual void enable_agc_manager(bool enable) = 0;
  // The capture chain, in place.
  virtual int ProcessStream(AudioFrame* frame) = 0;
  // Mixes (or copies) the front queued clip into the frame once ten clips have queued up.
  virtual void ApplyQueuedAudio(AudioFrame* frame) = 0;
  // Analyses the played frame; the frame is never written.
  virtual int AnalyzeReverseStream(AudioFrame* frame) = 0;
  virtual void LoudnessCalculationOfFrame(AudioFrame* frame) = 0;
  virtual int ProcessPlayoutGain(AudioFrame* frame) = 0;
  // Capture frames minus render frames seen (not counted in audio scenario 6).
  virtual int stream_balance() const = 0;
  virtual int set_stream_balance(int balance) = 0;
  // mode 0 replaces the frame's samples, 1 adds to them.
  virtual int QueueAudio(const int16_t* data, int samples_per_channel, int channels,
                         int sample_rate_hz, int mode) = 0;
  // Plus the offset, clamped to 0..500 ms (kApmBadStreamParameterWarning when clamped).
  virtual int set_stream_delay_ms(int delay) = 0;
  virtual int stream_delay_ms() const = 0;
  virtual void set_delay_offset_ms(int offset) = 0;
  virtual int delay_offset_ms() const = 0;
  // Nothing is recorded.
  virtual int StartDebugRecording(const char* path) = 0;
  virtual int StopDebugRecording() = 0;
  virtual int enable_far_end_compressor(bool enable) = 0;
  virtual int enable_transient_suppression(bool enable) = 0;
  virtual bool transient_suppression_enabled() const = 0;
  virtual int set_voice_over_mode(bool enable) = 0;
  // Pitch preset in percent of the natural pitch (50 .. 200, in steps of 5).
  virtual int set_local_pitch(int percent) = 0;
  virtual int enable_intelligibility(bool enable) = 0;
  virtual bool intelligibility_enabled() const = 0;
  virtual int intelligibility_ratio() const = 0;
  // 127 + mean dBFS since the last reading, which restarts the measurement.
  virtual int LoudnessOfSignal(LoudnessPosition position) = 0;
  // kLoudnessNearIn only: all zero (or no sample above +10) since the last query.
  virtual bool SilenceOfSignal(LoudnessPosition position) = 0;
  virtual bool SmallLevelOfSignal(LoudnessPosition position) = 0;
  virtual void LoudnessCalculationOfSignal(int16_t* data, int length, bool accumulate,
                                           LoudnessPosition position) = 0;
  // A stereo clip widens a mono frame to stereo instead of being mixed down.
  virtual void set_clip_stereo_expansion(bool enable) = 0;
  virtual EchoCancellation* echo_cancellation() const = 0;
  virtual EchoControlMobile* echo_control_mobile() const = 0;
  virtual GainControl* gain_control() const = 0;
  virtual HighPassFilter* high_pass_filter() const = 0;
  virtual LevelEstimator* level_estimator() const = 0;
  virtual NoiseSuppression* high_band_noise_suppression() const = 0;
  virtual NoiseSuppression* noise_suppression() const = 0;
  virtual VoiceDetection* voice_detection() const = 0;
  virtual Bss* source_separation() const = 0;
  virtual MusicDetection* music_detection() const = 0;
  virtual ExceptionDetection* exception_detection() const = 0;
  virtual void ClearQueuedAudio() = 0;
  virtual bool queued_audio_applied() const = 0;
  // Callers hold the module's lock.
  virtual int InitializeLocked() = 0;
};

}  // namespace TavroRTC
