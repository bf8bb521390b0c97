// The audio processing module's only implementation: it owns the processing components, runs
// the capture chain and the render analysis over its two audio buffers, and carries the
// loudness meters, the clip queue, voice-over mode and the local effect chain.
//
// Locking: one recursive module lock (crit()) guards the components, the audio buffers, the
// splitters, the clip queue and resampler, the AGC manager, the tone remover, the intelligibility
// enhancer, the transient suppressor, the pitch handler and the effect chain; the capture and
// render pipelines and every re-initialising setter hold it, and components take it through
// crit() in their own setters. Single values that unlocked operations read or write (stream
// delay and offset, the delay-set mark, routing, rates and channel counts, the AGC wish, stream
// balance, clip flags) are atomics. Each loudness meter (near in, send, playout) has its own
// small lock, taken inside the module lock where both are held, never the other way round.
// The creator destroys the module once no other thread calls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "modules/audio_processing/audio_processing_owner.h"
#include "modules/audio_processing/echo_cancellation_impl.h"
#include "modules/audio_processing/gain_control_impl.h"
#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/level.h"

namespace TavroRTC {

class AgcManagerDirect;
class AudioBuffer;
class AudioEffectImpl;
class BssImpl;
class EchoControlMobileImpl;
class ExceptionDetectionImpl;
class HighPassFilterImpl;
class IntelligibilityEnhancer;
class LevelEstimatorImpl;
class MusicDetectionImpl;
class NoiseSuppressionImpl;
class PitchHandlerImpl;
class ProcessingComponent;
class PushResampler;
class ThreeBandSplitter;
class ToneRemover;
class TransientSuppressor;
class VoiceDetectionImpl;

// The engine settings the module reads on every call.
struct ApmEngineSettings {
  int media_engine_mode = 0;  // 0 communication, 1 live broadcasting, 2 the third mode
  bool solo = false;
  bool capture_bypass_present = false;
  bool capture_bypass = false;
  bool audience_mode_present = false;
  bool audience_mode = false;
  int audio_scenario = -1;
};

// Where the module reads the engine settings; the default reads the engine context.
class ApmEngineSettingsSource {
 public:
  virtual ~ApmEngineSettingsSource() {}
  virtual ApmEngineSettings Read() const = 0;
};

class AudioProcessingImpl : public AudioProcessing,
                            public AudioProcessingOwner,
                            public EchoControlEnvironment,
                            public GainControlEnvironment {
 public:
  static constexpr int kMaxStreamDelayMs = 500;
  static constexpr int kClipStartThreshold = 10;
  // Samples of the clip queue's work buffer: 10 ms of stereo at 48 kHz.
  static constexpr int kClipWorkSamples = 960;
  static constexpr int kAgcStartupMinLevel = 240;

  // context may be null (engine defaults). settings, when given, replaces the context as the
  // source of the engine settings (not owned; must outlive the module).
  AudioProcessingImpl(tavro::media::MediaEngineContext* context, int id,
                      const ApmEngineSettingsSource* settings = nullptr);
  ~AudioProcessingImpl() override;

  AudioProcessingImpl(const AudioProcessingImpl&) = delete;
  AudioProcessingImpl& operator=(const AudioProcessingImpl&) = delete;

  // AudioProcessing.
  int ChangeUniqueId(int id) override;
  int TimeUntilNextProcess() override { return -1; }
  int Process() override { return -1; }
  int Initialize() override;
  void ApplyExtraOptions(const ProcessingOptions& options) override;
  int set_sample_rate_hz(int rate) override;
  int sample_rate_hz() const override;
  int set_num_channels(int input_channels, int output_channels) override;
  int num_input_channels() const override;
  int num_output_channels() const override;
  int set_num_reverse_channels(int channels) override;
  int num_reverse_channels() const override;
  void set_capture_muted(bool muted) override;
  void set_routing_info(int value, RoutingMode mode) override;
  int routing_value() const override;
  RoutingMode routing_mode() const override;
  void enable_agc_manager(bool enable) override;
  int ProcessStream(AudioFrame* frame) override;
  void ApplyQueuedAudio(AudioFrame* frame) override;
  int AnalyzeReverseStream(AudioFrame* frame) override;
  void LoudnessCalculationOfFrame(AudioFrame* frame) override;
  int ProcessPlayoutGain(AudioFrame* frame) override;
  int stream_balance() const override;
  int set_stream_balance(int balance) override;
  int QueueAudio(const int16_t* data, int samples_per_channel, int channels, int sample_rate_hz,
                 int mode) override;
  int set_stream_delay_ms(int delay) override;
  int stream_delay_ms() const override;
  void set_delay_offset_ms(int offset) override;
  int delay_offset_ms() const override;
  int StartDebugRecording(const char* path) override;
  int StopDebugRecording() override;
  int enable_far_end_compressor(bool enable) override;
  int enable_transient_suppression(bool enable) override;
  bool transient_suppression_enabled() const override;
  int set_voice_over_mode(bool enable) override;
  int set_local_pitch(int percent) override;
  int enable_intelligibility(bool enable) override;
  bool intelligibility_enabled() const override;
  int intelligibility_ratio() const override;
  int LoudnessOfSignal(LoudnessPosition position) override;
  bool SilenceOfSignal(LoudnessPosition position) override;
  bool SmallLevelOfSignal(LoudnessPosition position) override;
  void LoudnessCalculationOfSignal(int16_t* data, int length, bool accumulate,
                                   LoudnessPosition position) override;
  void set_clip_stereo_expansion(bool enable) override;
  EchoCancellation* echo_cancellation() const override;
  EchoControlMobile* echo_control_mobile() const override;
  GainControl* gain_control() const override;
  HighPassFilter* high_pass_filter() const override;
  LevelEstimator* level_estimator() const override;
  NoiseSuppression* high_band_noise_suppression() const override;
  NoiseSuppression* noise_suppression() const override;
  VoiceDetection* voice_detection() const override;
  Bss* source_separation() const override;
  MusicDetection* music_detection() const override;
  ExceptionDetection* exception_detection() const override;
  void ClearQueuedAudio() override;
  bool queued_audio_applied() const override;
  int InitializeLocked() override;

  // AudioProcessingOwner.
  CriticalSectionWrapper* crit() const override { return crit_.get(); }
  int split_sample_rate_hz() const override { return split_sample_rate_hz_.load(); }
  bool was_stream_delay_set() const override { return was_stream_delay_set_.load(); }
  tavro::media::MediaEngineContext* engine_context() const override { return context_; }

  // EchoControlEnvironment.
  bool is_echo_control_mobile_enabled() const override;
  bool is_echo_cancellation_enabled() const override;

  // GainControlEnvironment.
  int magic_id() const override { return routing_value_.load(); }
  int channel_profile() const override;
  bool capture_has_echo() override;

  // For the module's tests: the AGC manager (null before the first initialisation), the
  // effect chain (null before the first pitch preset) and the transient permission, which no
  // operation of the interface changes.
  AgcManagerDirect* agc_manager() const { return agc_manager_.get(); }
  AudioEffectImpl* audio_effect() const { return audio_effect_.get(); }
  void set_transient_permitted(bool permitted);

 private:
  // A loudness meter with its own lock, so that a reading never sees half an update.
  struct LockedLevel {
    std::mutex mutex;
    Level level;
  };

  struct QueuedClip {
    int16_t samples_per_channel;
    int16_t channels;
    int32_t sample_rate_hz;
    std::vector<int16_t> samples;
  };

  ApmEngineSettings ReadSettings() const;
  LockedLevel* MeterFor(LoudnessPosition position);
  bool IsDataProcessed() const;
  int ProcessStreamLocked(AudioFrame* frame, const ApmEngineSettings& settings);
  int AnalyzeReverseStreamLocked(AudioFrame* frame, const ApmEngineSettings& settings);
  void CreateTransientSuppressor();
  void CreateIntelligibilityEnhancer();

  tavro::media::MediaEngineContext* const context_;
  const ApmEngineSettingsSource* const settings_source_;
  std::atomic<int> id_;

  // Handed to the components' process calls; no debug recording is written here, so nothing
  // sets it and StopDebugRecording only clears it with the recording mark.
  int debug_flag_ = 0;
  std::atomic<int> sample_rate_hz_{16000};
  std::atomic<int> split_sample_rate_hz_{16000};
  std::atomic<int> samples_per_channel_{160};
  std::atomic<int> stream_delay_ms_{0};
  std::atomic<int> delay_offset_ms_{0};
  std::atomic<bool> was_stream_delay_set_{false};
  std::atomic<int> num_reverse_channels_{1};
  std::atomic<int> num_input_channels_{1};
  std::atomic<int> num_output_channels_{1};
  std::atomic<int> routing_value_{0};
  std::atomic<RoutingMode> routing_mode_{kEarpiece};
  std::atomic<bool> agc_manager_wanted_{true};
  bool capture_muted_ = false;
  bool intelligibility_permitted_;
  bool transient_permitted_ = false;
  const int agc_startup_min_level_ = kAgcStartupMinLevel;
  bool voice_over_mode_ = false;
  int far_end_compressor_mode_ = 0;
  std::atomic<int> stream_balance_{0};
  int clip_insertion_mode_ = 0;
  const uint8_t clip_start_threshold_ = kClipStartThreshold;
  bool clip_playback_running_ = false;
  std::atomic<bool> clip_applied_{false};
  std::atomic<bool> clip_stereo_expansion_{false};
  bool recording_ = false;

  // Components in list order (ProcessingComponent views of the members below).
  std::vector<ProcessingComponent*> components_;
  EchoCancellationImpl* echo_cancellation_;
  EchoControlMobileImpl* echo_control_mobile_;
  GainControlImpl* gain_control_;
  HighPassFilterImpl* high_pass_filter_;
  LevelEstimatorImpl* level_estimator_;
  NoiseSuppressionImpl* high_band_noise_suppression_;
  NoiseSuppressionImpl* noise_suppression_;
  VoiceDetectionImpl* voice_detection_;
  BssImpl* bss_;
  MusicDetectionImpl* music_detection_;
  ExceptionDetectionImpl* exception_detection_;
  std::unique_ptr<GainControlAdaptor> gain_control_adaptor_;

  LockedLevel near_in_meter_;
  LockedLevel send_meter_;
  LockedLevel playout_meter_;
  std::unique_ptr<CriticalSectionWrapper> crit_;

  std::unique_ptr<AudioBuffer> render_audio_;
  std::unique_ptr<AudioBuffer> capture_audio_;
  std::unique_ptr<ToneRemover> tone_remover_;
  std::unique_ptr<AgcManagerDirect> agc_manager_;
  std::unique_ptr<IntelligibilityEnhancer> intelligibility_enhancer_;
  std::unique_ptr<TransientSuppressor> transient_suppressor_;
  std::unique_ptr<PitchHandlerImpl> pitch_handler_;
  std::unique_ptr<AudioEffectImpl> audio_effect_;
  std::unique_ptr<ThreeBandSplitter> capture_splitter_;
  std::unique_ptr<ThreeBandSplitter> render_splitter_;
  std::unique_ptr<int16_t[]> clip_work_;
  std::unique_ptr<PushResampler> clip_resampler_;
  std::deque<QueuedClip> clip_queue_;
};

}  // namespace TavroRTC
