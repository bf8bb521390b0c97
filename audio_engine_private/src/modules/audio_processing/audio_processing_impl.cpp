/*
 * Runs the capture and the render stream through the audio processing components, 10 ms at a time,
 * under one module lock. A capture block is loaded into capture_audio_, split into bands, passed
 * through the components in a fixed order, joined again, given its voice effects, metered and
 * written back to the frame. A render block takes a similar path into render_audio_ and gives the
 * echo, gain and exception components their far-end signal. Changing the rate or a channel count
 * rebuilds both buffers and initialises the components again. Around this sit a queue of clips to
 * insert into frames and loudness meters with mutexes of their own.
 */
#include "modules/audio_processing/audio_processing_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "IConfigEngine.h"
#include "common_audio/audio_util.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/audio_processing/agc/agc_manager_direct.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/audio_effect_impl.h"
#include "modules/audio_processing/bss_impl.h"
#include "modules/audio_processing/echo_control_mobile_impl.h"
#include "modules/audio_processing/effects/pitch_handler.h"
#include "modules/audio_processing/exception_detection_impl.h"
#include "modules/audio_processing/high_pass_filter_impl.h"
#include "modules/audio_processing/intelligibility/intelligibility_enhancer.h"
#include "modules/audio_processing/level_estimator_impl.h"
#include "modules/audio_processing/noise_suppression_impl.h"
#include "modules/audio_processing/three_band_splitter.h"
#include "modules/audio_processing/tone_remover.h"
#include "modules/audio_processing/transient/transient_suppressor.h"
#include "modules/audio_processing/voice_detection_impl.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using tavro::media::MediaEngineParameterCollection;

// Media-engine modes and audio scenarios the pipelines look at.
const int kModeCommunication = MediaEngineParameterCollection::kApplicationModeCommunication;
const int kModeLive = MediaEngineParameterCollection::kApplicationModeLive;
// Frames handled under this scenario leave stream_balance_ as it is, on the capture and on the
// render side.
const int kScenarioUncounted = 6;
// For these scenarios noise_suppression_ receives false as the last argument of its capture call;
// for the others it receives true.
bool ScenarioDropsPolicy(int scenario) { return scenario == 1 || scenario == 4 || scenario == 5; }

// Voice probability above which the near-in meter and the level estimator accumulate.
const float kAccumulateVoiceProbability = 0.1f;
const float kFarEndCompressionRatio = 8.0f;
const int kFarEndCompressorOn = 3;
const int kVoiceOverRateHz = 16000;
const int kSplitRateHz = 16000;
// The longest clip QueueAudio copies (10 ms of stereo at 192 kHz), and how many clips may wait:
// a caller that queues without anybody applying cannot grow the queue past a few seconds.
const int kMaxClipSamples = AudioFrame::kMaxDataSizeSamples;
// With clips of 10 ms, 500 of them are 5 seconds of audio.
const size_t kMaxQueuedClips = 500;
// Pitch presets: steps of 5 percent within 0.5 .. 2.0.
const float kPitchStep = 0.05f;
const float kPitchMin = 0.5f;
const float kPitchMax = 2.0f;

// Takes a fresh snapshot of the engine's parameters on each Read, so a changed parameter counts
// from the next block on. It only borrows the context, which must outlive the call.
class ContextSettingsSource : public ApmEngineSettingsSource {
 public:
  explicit ContextSettingsSource(tavro::media::MediaEngineContext* context) : context_(context) {}
  // The collection's class lives in the chat engine, above this library; only its plain members
  // are read here, so the dynamic-type check (which needs its type information) is left out.
  __attribute__((no_sanitize("vptr"))) ApmEngineSettings Read() const override {
    ApmEngineSettings s;
    // Without a context or its parameters, the defaults of ApmEngineSettings apply.
    if (context_ == nullptr || context_->parameters == nullptr) return s;
    MediaEngineParameterCollection* p = context_->parameters;
    s.media_engine_mode = p->applicationMode.load();
    s.solo = p->soloBroadcaster.load();
    // The separate present marks let the pipelines tell a parameter that was never set from one
    // that was set to false.
    s.capture_bypass_present = ReadBool(MediaEngineParameterCollection::parameterOf(
        p->audio_bypass_apm), &s.capture_bypass);
    s.audience_mode_present = ReadBool(MediaEngineParameterCollection::parameterOf(
        p->audienceMode), &s.audience_mode);
    tavro::config::AnyValue v;
    tavro::config::IParameter* scenario =
        MediaEngineParameterCollection::parameterOf(p->audio_scenario);
    // A scenario that is missing or not an integer leaves the default in place.
    if (scenario != nullptr && scenario->getValue(v) &&
        v.type == tavro::config::AnyValue::TYPE_INT) {
      s.audio_scenario = v.value.intValue;
    }
    return s;
  }

 private:
  // Returns whether a value of boolean type was there; if not, *out keeps what it held.
  static bool ReadBool(tavro::config::IParameter* parameter, bool* out) {
    tavro::config::AnyValue v;
    if (parameter == nullptr || !parameter->getValue(v) ||
        v.type != tavro::config::AnyValue::TYPE_BOOL) {
      return false;
    }
    *out = v.value.boolValue;
    return true;
  }

  tavro::media::MediaEngineContext* const context_;
};

}  // namespace

AudioProcessing* AudioProcessing::Create(tavro::media::MediaEngineContext* context, int id) {
  AudioProcessingImpl* apm = new AudioProcessingImpl(context, id);
  // A failed first initialisation deletes the module and yields null, so the caller has to test
  // the result.
  if (apm->Initialize() != kApmNoError) {
    delete apm;
    return nullptr;
  }
  return apm;
}

// Creates the components once; later initialisations reuse the same objects. The order in
// components_ is the order in which they are initialised, configured and destroyed, while the
// order of signal processing is written out in ProcessStreamLocked.
AudioProcessingImpl::AudioProcessingImpl(tavro::media::MediaEngineContext* context, int id,
                                         const ApmEngineSettingsSource* settings)
    : context_(context),
      settings_source_(settings),
      id_(id),
      intelligibility_permitted_(false),
      crit_(CriticalSectionWrapper::Create()) {
  // Read once, here: a later change of the engine mode does not alter the permission. It has to
  // follow the initialisers, because ReadSettings uses context_ and settings_source_.
  intelligibility_permitted_ = ReadSettings().media_engine_mode == kModeCommunication;
  // The typed pointer is for direct calls, and components_ carries the ownership. A component that
  // is created but not pushed would be neither initialised nor deleted.
  echo_cancellation_ = new EchoCancellationImpl(this, this);
  components_.push_back(echo_cancellation_);
  echo_control_mobile_ = new EchoControlMobileImpl(this, this);
  components_.push_back(echo_control_mobile_);
  gain_control_ = new GainControlImpl(this, this);
  components_.push_back(gain_control_);
  high_pass_filter_ = new HighPassFilterImpl(this);
  components_.push_back(high_pass_filter_);
  level_estimator_ = new LevelEstimatorImpl(this);
  components_.push_back(level_estimator_);
  high_band_noise_suppression_ = new NoiseSuppressionImpl(this);
  components_.push_back(high_band_noise_suppression_);
  noise_suppression_ = new NoiseSuppressionImpl(this);
  components_.push_back(noise_suppression_);
  voice_detection_ = new VoiceDetectionImpl(this);
  components_.push_back(voice_detection_);
  bss_ = new BssImpl(this);
  components_.push_back(bss_);
  music_detection_ = new MusicDetectionImpl(this);
  components_.push_back(music_detection_);
  exception_detection_ = new ExceptionDetectionImpl(this);
  components_.push_back(exception_detection_);
  // The adaptor holds gain_control_, so it can only be made once that exists.
  gain_control_adaptor_.reset(new GainControlAdaptor(gain_control_));
}

AudioProcessingImpl::~AudioProcessingImpl() {
  {
    CriticalSectionScoped lock(crit_.get());
    // Teardown runs from user to used: the manager was built on the adaptor, and the adaptor on
    // gain_control_, which is deleted in the loop below.
    agc_manager_.reset();
    gain_control_adaptor_.reset();
    for (ProcessingComponent* component : components_) {
      component->Destroy();
      delete component;
    }
    components_.clear();
    render_audio_.reset();
    capture_audio_.reset();
  }
  // The rest is only ever used under the lock, which no other thread can take any more.
  crit_.reset();
  capture_splitter_.reset();
  render_splitter_.reset();
  clip_resampler_.reset();
  clip_work_.reset();
  clip_queue_.clear();
  audio_effect_.reset();
  tone_remover_.reset();
  pitch_handler_.reset();
  transient_suppressor_.reset();
  intelligibility_enhancer_.reset();
}

ApmEngineSettings AudioProcessingImpl::ReadSettings() const {
  // A source handed to the constructor takes precedence over the context.
  if (settings_source_ != nullptr) return settings_source_->Read();
  return ContextSettingsSource(context_).Read();
}

int AudioProcessingImpl::ChangeUniqueId(int id) {
  CriticalSectionScoped lock(crit_.get());
  id_ = id;
  return kApmNoError;
}

int AudioProcessingImpl::Initialize() {
  CriticalSectionScoped lock(crit_.get());
  return InitializeLocked();
}

// Brings the module to a fresh state for the current rate and channel counts; the caller must hold
// crit_. Pointers to the old buffers are invalid afterwards. A component that fails ends the run
// with its code, and the steps after the loop are then not reached.
int AudioProcessingImpl::InitializeLocked() {
  const int samples = samples_per_channel_.load();
  render_audio_.reset(new AudioBuffer(num_reverse_channels_.load(), samples));
  capture_audio_.reset(new AudioBuffer(num_input_channels_.load(), samples));
  was_stream_delay_set_ = false;
  for (ProcessingComponent* component : components_) {
    const int err = component->Initialize();
    if (err != kApmNoError) return err;
  }
  // The manager survives later initialisations; only its Initialize is repeated.
  if (!agc_manager_) {
    agc_manager_.reset(new AgcManagerDirect(gain_control_adaptor_.get(),
                                            gain_control_adaptor_.get(), agc_startup_min_level_));
  }
  // Every initialisation runs the manager's: a no-op once it has succeeded, a retry of a first
  // run whose gain-control setup failed.
  agc_manager_->Initialize();
  // Hands over a mute state that may have been set before the manager existed.
  agc_manager_->SetCaptureMuted(capture_muted_);
  if (transient_permitted_ && !transient_suppressor_) CreateTransientSuppressor();
  // This comes after the component loop, because the enhancer's size is taken from
  // noise_suppression_.
  if (intelligibility_permitted_ && !intelligibility_enhancer_) CreateIntelligibilityEnhancer();
  tone_remover_.reset(new ToneRemover(this));
  return kApmNoError;
}

void AudioProcessingImpl::CreateTransientSuppressor() {
  transient_suppressor_.reset(new TransientSuppressor(this));
  transient_suppressor_->Initialize(samples_per_channel_.load() * 100, kSplitRateHz,
                                    num_output_channels_.load());
  transient_suppressor_->set_enabled(true);
}

void AudioProcessingImpl::CreateIntelligibilityEnhancer() {
  // The enhancer works on a single 16 kHz band, and its noise bin count must match the estimate
  // that noise_suppression_ delivers to it during capture.
  intelligibility_enhancer_.reset(new IntelligibilityEnhancer(
      kSplitRateHz, 1, static_cast<size_t>(noise_suppression_->num_noise_bins())));
  intelligibility_enhancer_->set_enabled(true);
}

void AudioProcessingImpl::ApplyExtraOptions(const ProcessingOptions& options) {
  CriticalSectionScoped lock(crit_.get());
  for (ProcessingComponent* component : components_) component->ApplyConfig(options);
}

int AudioProcessingImpl::set_sample_rate_hz(int rate) {
  CriticalSectionScoped lock(crit_.get());
  // An unchanged rate returns early, which spares the components a reset of their state.
  if (rate == sample_rate_hz_.load()) return kApmNoError;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
    return kApmBadParameterError;
  }
  sample_rate_hz_ = rate;
  samples_per_channel_ = rate / 100;
  // Rates with several bands are split into 16 kHz bands, the others are one band at their own
  // rate: 48000 gives 480 samples per block and a split rate of 16000, while 8000 gives 80 samples
  // and 8000.
  split_sample_rate_hz_ = (rate == 32000 || rate == 48000) ? kSplitRateHz : rate;
  return InitializeLocked();
}

int AudioProcessingImpl::sample_rate_hz() const {
  // The lock matters for more than the read: during a 48 kHz block the field holds 32000, and
  // another thread must not see that. A component asking from within the block does see it, as
  // intended.
  CriticalSectionScoped lock(crit_.get());
  return sample_rate_hz_.load();
}

int AudioProcessingImpl::set_num_channels(int input_channels, int output_channels) {
  CriticalSectionScoped lock(crit_.get());
  if (input_channels == num_input_channels_.load() &&
      output_channels == num_output_channels_.load()) {
    return kApmNoError;
  }
  // Channels can be reduced but not added: 2 in and 1 out is accepted, 1 in and 2 out is refused.
  // ProcessStreamLocked relies on this, since it only knows how to mix down.
  if (input_channels < 1 || input_channels > 2 || output_channels < 1 || output_channels > 2 ||
      output_channels > input_channels) {
    return kApmBadParameterError;
  }
  num_input_channels_ = input_channels;
  num_output_channels_ = output_channels;
  return InitializeLocked();
}

int AudioProcessingImpl::num_input_channels() const { return num_input_channels_.load(); }
int AudioProcessingImpl::num_output_channels() const { return num_output_channels_.load(); }

int AudioProcessingImpl::set_num_reverse_channels(int channels) {
  CriticalSectionScoped lock(crit_.get());
  if (channels == num_reverse_channels_.load()) return kApmNoError;
  if (channels != 1 && channels != 2) return kApmBadParameterError;
  num_reverse_channels_ = channels;
  return InitializeLocked();
}

int AudioProcessingImpl::num_reverse_channels() const { return num_reverse_channels_.load(); }

void AudioProcessingImpl::set_capture_muted(bool muted) {
  CriticalSectionScoped lock(crit_.get());
  // Stored as well as passed on, so that InitializeLocked can give it to a manager created later.
  capture_muted_ = muted;
  if (agc_manager_) agc_manager_->SetCaptureMuted(muted);
}

void AudioProcessingImpl::set_routing_info(int value, RoutingMode mode) {
  routing_value_ = value;
  routing_mode_ = mode;
}

int AudioProcessingImpl::routing_value() const { return routing_value_.load(); }
RoutingMode AudioProcessingImpl::routing_mode() const {
  return routing_mode_.load();
}

// Only records the wish. ProcessStreamLocked reads it once at the start of a block, so a switch
// never takes effect halfway through one.
void AudioProcessingImpl::enable_agc_manager(bool enable) { agc_manager_wanted_ = enable; }

// Tells whether an enabled component may have altered the samples, which decides if the bands are
// joined again and written back. The level estimator and voice detection only look: either or both
// alone give false, while voice detection plus noise suppression gives true. Three or more give
// true without a look, as at most two are of the looking kind.
bool AudioProcessingImpl::IsDataProcessed() const {
  int enabled = 0;
  const ProcessingComponent* only[2] = {nullptr, nullptr};
  for (const ProcessingComponent* component : components_) {
    if (!component->is_component_enabled()) continue;
    if (enabled < 2) only[enabled] = component;
    ++enabled;
  }
  auto analysis_only = [this](const ProcessingComponent* c) {
    return c == static_cast<const ProcessingComponent*>(level_estimator_) ||
           c == static_cast<const ProcessingComponent*>(voice_detection_);
  };
  if (enabled == 0) return false;
  if (enabled == 1) return !analysis_only(only[0]);
  if (enabled == 2) return !(analysis_only(only[0]) && analysis_only(only[1]));
  return true;
}

int AudioProcessingImpl::ProcessStream(AudioFrame* frame) {
  // The settings are read before the lock is taken, and this one snapshot serves the whole block.
  const ApmEngineSettings settings = ReadSettings();
  CriticalSectionScoped lock(crit_.get());
  // This has to be worked out beforehand, because ProcessStreamLocked changes sample_rate_hz_ on
  // its way.
  const bool is_48k = frame != nullptr && sample_rate_hz_.load() == 48000 &&
                      frame->sample_rate_hz_ == 48000;
  const int err = ProcessStreamLocked(frame, settings);
  // The components see 32 kHz while a 48 kHz frame runs through its bands; every way out
  // restores the real rate.
  if (is_48k) sample_rate_hz_ = 48000;
  return err;
}

// Works through one capture block with crit_ held. The first stage that reports an error ends the
// call with its code, before InterleaveTo. A mono frame may already be partly changed by then,
// since the buffer works in the frame's own samples.
int AudioProcessingImpl::ProcessStreamLocked(AudioFrame* frame,
                                             const ApmEngineSettings& settings) {
  if (frame == nullptr) return kApmNullPointerError;
  if (frame->sample_rate_hz_ != sample_rate_hz_.load()) return kApmBadSampleRateError;
  if (frame->num_channels_ != num_input_channels_.load()) return kApmBadNumberChannelsError;
  if (static_cast<int>(frame->samples_per_channel_) != samples_per_channel_.load()) {
    return kApmBadDataLengthError;
  }
  // Capture frames count down and render frames count up, so 5 render and 3 capture frames leave
  // +2. Refused frames have already returned and are not counted.
  if (settings.audio_scenario != kScenarioUncounted) --stream_balance_;

  AudioBuffer* capture = capture_audio_.get();
  capture->DeinterleaveFrom(frame);
  const bool agc_active = agc_manager_wanted_.load() && agc_manager_ != nullptr;
  const int samples = capture->samples_per_channel();

  // Bypass needs all four conditions. The block is then only metered, and every stage in the else
  // branch is skipped.
  const bool bypass = settings.media_engine_mode == kModeLive && settings.solo &&
                      settings.capture_bypass_present && settings.capture_bypass;
  bool data_processed = false;
  float voice_probability = -1.f;
  if (bypass) {
    {
      std::lock_guard<std::mutex> meter_lock(near_in_meter_.mutex);
      near_in_meter_.level.Process(capture->data(0), samples, true);
    }
  } else {
    const int input_channels = num_input_channels_.load();
    const int output_channels = num_output_channels_.load();
    // Mixing first means that the later stages handle only the output channels. The frame's own
    // count is lowered too, so that it agrees with the buffer when the block is written back.
    if (output_channels < input_channels) {
      capture->Mix(output_channels);
      frame->num_channels_ = static_cast<size_t>(output_channels);
    }
    if (agc_active) {
      // The whole block, every input channel, as the frame still carries it.
      agc_manager_->CheckClipping(frame->data_, input_channels, samples);
    }
    {
      // The manager processes this block only further down, so the probability used here comes
      // from earlier blocks. Without the manager each block accumulates.
      const bool accumulate =
          !agc_active || agc_manager_->voice_probability() > kAccumulateVoiceProbability;
      // A meter's mutex is taken inside crit_ here. Code that holds a meter's mutex must therefore
      // not go on to take crit_, or the two could deadlock.
      std::lock_guard<std::mutex> meter_lock(near_in_meter_.mutex);
      near_in_meter_.level.Process(capture->data(0), samples, accumulate);
    }

    data_processed = IsDataProcessed();
    const int rate = sample_rate_hz_.load();
    const bool banded_rate = rate == 32000 || rate == 48000;
    // Voice detection alone needs the bands although it changes nothing, so it causes the split
    // but not the joining below. At 8 and 16 kHz no split is needed, as the low band is the full
    // band there.
    const bool analysis_needed =
        (data_processed || voice_detection_->is_component_enabled()) && banded_rate;
    const bool is_48k = rate == 48000;
    if (analysis_needed) {
      if (is_48k) {
        if (!capture_splitter_) {
          capture_splitter_.reset(new ThreeBandSplitter(capture->num_channels()));
        }
        capture_splitter_->Analysis(capture);
      } else {
        // Each channel's 320 samples become two bands of 160. The filter states live in the buffer
        // and carry over to the next block, so a channel must always use its own.
        for (int ch = 0; ch < capture->num_channels(); ++ch) {
          TavroRtcSpl_AnalysisQMF(capture->data(ch), capture->low_pass_split_data(ch),
                                  capture->high_pass_split_data(ch),
                                  capture->analysis_filter_state1(ch),
                                  capture->analysis_filter_state2(ch));
        }
      }
    }
    // The locals rate and is_48k were taken before this line, so decisions further down still go
    // by the real rate.
    if (is_48k) sample_rate_hz_ = 32000;

    int err = high_pass_filter_->ProcessCaptureAudio(capture);
    if (err != kApmNoError) return err;
    err = gain_control_->AnalyzeCaptureAudio(capture, debug_flag_);
    if (err != kApmNoError) return err;
    if (analysis_needed || is_48k) {
      err = high_band_noise_suppression_->ProcessHBCaptureAudio(capture, debug_flag_);
      if (err != kApmNoError) return err;
    }
    // Without the manager there is no voice probability, and the stages are given different
    // defaults: -1 here, 0 for exception_detection_ and 1 for the effects at the end.
    voice_probability = agc_active ? agc_manager_->voice_probability() : -1.f;
    // With solo set, both echo stages, source separation, exception detection and transient
    // suppression are left out.
    if (!settings.solo) {
      err = echo_cancellation_->ProcessCaptureAudio(capture, debug_flag_, voice_probability);
      if (err != kApmNoError) return err;
    }
    if (echo_control_mobile_->is_component_enabled() &&
        noise_suppression_->is_component_enabled()) {
      // The copy must be taken now, before echo_control_mobile_ and noise_suppression_ work on the
      // low band. It is made only when both are enabled; otherwise low_pass_reference returns
      // null.
      capture->CopyLowPassToReference();
    }
    if (!settings.solo) {
      err = echo_control_mobile_->ProcessCaptureAudio(capture, debug_flag_);
      if (err != kApmNoError) return err;
      err = bss_->ProcessCaptureAudio(capture);
      if (err != kApmNoError) return err;
    }
    err = noise_suppression_->ProcessCaptureAudio(capture, debug_flag_,
                                                  !ScenarioDropsPolicy(settings.audio_scenario));
    if (err != kApmNoError) return err;
    if (noise_suppression_->is_component_enabled()) {
      if (tone_remover_) {
        // The estimate is the one just updated by this block's noise suppression, and the remover
        // has to analyse it before it can process the block.
        tone_remover_->Analyze(noise_suppression_->NoiseEstimate());
        tone_remover_->Process(capture);
      }
      if (intelligibility_enhancer_) {
        // This is where capture feeds render: the near-end noise measured here steers how the
        // enhancer treats the far-end signal in AnalyzeReverseStreamLocked.
        std::vector<float> noise = noise_suppression_->NoiseEstimate();
        intelligibility_enhancer_->SetNoiseEstimate(&noise);
      }
    }
    err = voice_detection_->ProcessCaptureAudio(capture, debug_flag_);
    if (err != kApmNoError) return err;
    if (agc_active) {
      // The manager acts on gain_control_ through the adaptor, so it runs ahead of that
      // component's own capture call. The rate follows from the band length: 160 samples give
      // 16000, 80 give 8000.
      agc_manager_->Process(capture->low_pass_split_data(0),
                            static_cast<size_t>(capture->samples_per_split_channel()),
                            capture->samples_per_split_channel() * 100, routing_mode());
    }
    err = gain_control_->ProcessCaptureAudio(capture, debug_flag_);
    if (err != kApmNoError) return err;
    if (!settings.solo) {
      err = exception_detection_->ProcessCaptureAudio(
          capture, debug_flag_, agc_active ? agc_manager_->voice_probability() : 0.f);
      if (err != kApmNoError) return err;
    }

    // From here on the stages work on full-band samples and must see the real rate again.
    if (is_48k) sample_rate_hz_ = 48000;
    // If no component altered the bands, the full-band samples are still valid, and joining is
    // skipped.
    if (data_processed && banded_rate) {
      if (is_48k) {
        if (capture_splitter_) capture_splitter_->Synthesis(capture);
      } else {
        for (int ch = 0; ch < capture->num_channels(); ++ch) {
          TavroRtcSpl_SynthesisQMF(capture->low_pass_split_data(ch),
                                   capture->high_pass_split_data(ch), capture->data(ch),
                                   capture->synthesis_filter_state1(ch),
                                   capture->synthesis_filter_state2(ch));
        }
      }
    }

    // The local effects are stages like the others: a failure ends the call with its code.
    const float effect_probability = agc_active ? agc_manager_->voice_probability() : 1.f;
    // The voice effects come after the joining because they work on the full-band samples, which
    // the synthesis would otherwise overwrite.
    if (audio_effect_) {
      err = audio_effect_->Process(capture);
      if (err != kApmNoError) return err;
    }
    // Transient suppression and the voice-over pitch handler both stay off in live mode.
    if (!settings.solo && transient_suppressor_ && settings.media_engine_mode != kModeLive) {
      err = transient_suppressor_->ProcessCaptureBuffer(
          capture, echo_cancellation_->is_enabled(), echo_cancellation_->stream_has_far_signal(),
          effect_probability);
      if (err != kApmNoError) return err;
    }
    if (settings.media_engine_mode != kModeLive && voice_over_mode_ && pitch_handler_) {
      err = pitch_handler_->Process(capture, effect_probability);
      if (err != kApmNoError) return err;
    }
  }

  // Asked again, because the manager has processed this block in the meantime and its answer may
  // differ from the one used for the near-in meter.
  const bool accumulate =
      !agc_active || agc_manager_->voice_probability() > kAccumulateVoiceProbability;
  int err = level_estimator_->ProcessStream(capture, accumulate);
  if (err != kApmNoError) return err;

  // Decides whether samples are written back or only the activity. A stereo block mixed to mono
  // counts as changed even when no component is enabled.
  const bool data_changed =
      bypass || data_processed || num_input_channels_.load() != num_output_channels_.load();
  capture->InterleaveTo(frame, data_changed);
  // The delay mark holds for one block, so set_stream_delay_ms has to be called again for the next
  // one.
  was_stream_delay_set_ = false;
  return kApmNoError;
}

// Puts the oldest waiting clip into the frame, one clip per call. Playback starts once the queue
// holds clip_start_threshold_ clips and then goes on until a call finds it empty, after which it
// must fill up again. With a threshold of 3, two clips wait, the third starts playback, three
// calls play them, and the fourth call stops.
void AudioProcessingImpl::ApplyQueuedAudio(AudioFrame* frame) {
  CriticalSectionScoped lock(crit_.get());
  clip_applied_ = false;
  if (frame == nullptr) return;
  if (!clip_playback_running_ && clip_queue_.size() < clip_start_threshold_) {
    return;
  }
  clip_playback_running_ = true;
  // Running dry ends playback, so the start threshold applies again to the next clips.
  if (clip_queue_.empty()) {
    clip_playback_running_ = false;
    return;
  }
  const QueuedClip& clip = clip_queue_.front();
  int out_channels = static_cast<int>(frame->num_channels_);
  // A stereo clip may widen a mono frame, in which case the caller gets back a frame with two
  // channels. Otherwise the clip is converted to the frame's channel count.
  if (clip_stereo_expansion_.load() && clip.channels == 2) {
    if (frame->num_channels_ == 1) AudioFrameOperations::MonoToStereo(frame);
    out_channels = 2;
  }
  if (!clip_resampler_) clip_resampler_.reset(new PushResampler());
  if (!clip_work_) clip_work_.reset(new int16_t[kClipWorkSamples]);
  const int written = Resample(clip.samples.data(), clip.samples_per_channel,
                               static_cast<uint8_t>(clip.channels), clip.sample_rate_hz,
                               clip_work_.get(), kClipWorkSamples,
                               static_cast<uint8_t>(out_channels), frame->sample_rate_hz_,
                               clip_resampler_.get());
  // Only a frame of one 10 ms block at its rate takes the clip: the work buffer holds exactly
  // that, and a frame that claims more would read past it.
  const bool fits = static_cast<int>(frame->num_channels_) == out_channels &&
                    frame->samples_per_channel_ * 100 == frame->sample_rate_hz_ &&
                    frame->samples_per_channel_ * out_channels <= kClipWorkSamples;
  // A clip that could not be resampled, or a frame of unexpected shape, leaves the frame's samples
  // untouched.
  if (written > 0 && fits) {
    const size_t length = frame->samples_per_channel_ * frame->num_channels_;
    // Mode 1 adds the clip to the frame and clamps the sum, so 30000 + 10000 becomes 32767; any
    // other mode replaces the frame's samples. The mode belongs to the queue as a whole: the
    // latest QueueAudio call sets it for clips already waiting too.
    if (clip_insertion_mode_ == 1) {
      TavroRtcSpl_AddSatW16(frame->data_, clip_work_.get(), length);
    } else {
      std::memcpy(frame->data_, clip_work_.get(), length * sizeof(int16_t));
    }
  }
  // The clip goes even if nothing was written, so one that cannot be used does not block those
  // behind it. The pop must stay last, because clip refers to the front element.
  clip_queue_.pop_front();
  clip_applied_ = true;
}

int AudioProcessingImpl::AnalyzeReverseStream(AudioFrame* frame) {
  const ApmEngineSettings settings = ReadSettings();
  CriticalSectionScoped lock(crit_.get());
  return AnalyzeReverseStreamLocked(frame, settings);
}

// Prepares the far-end signal and passes it to the components that need it as a reference. The
// caller must hold crit_. There is no InterleaveTo at the end: with a mono frame, what is written
// to data(0) lands in the frame itself.
int AudioProcessingImpl::AnalyzeReverseStreamLocked(AudioFrame* frame,
                                                    const ApmEngineSettings& settings) {
  if (frame == nullptr) return kApmNullPointerError;
  // The render buffer takes one or two channels of the module's block (or a 48 kHz block, of
  // which it reads the start); anything else is refused rather than left to its fatal checks.
  if (frame->num_channels_ < 1 || frame->num_channels_ > 2) return kApmBadNumberChannelsError;
  if (frame->samples_per_channel_ != samples_per_channel_.load() &&
      frame->samples_per_channel_ != kSamplesPer48kHzChannel) {
    return kApmBadDataLengthError;
  }
  if (settings.audio_scenario != kScenarioUncounted) ++stream_balance_;
  // Takes crit_ a second time on the same thread, so the lock has to be reentrant. A changed
  // channel count initialises the whole module again, capture side included.
  set_num_reverse_channels(static_cast<int>(frame->num_channels_));
  // Fetched only now, because the call above may have replaced the buffer.
  AudioBuffer* render = render_audio_.get();
  render->DeinterleaveFrom(frame);
  const int rate = sample_rate_hz_.load();
  if (rate == 32000) {
    for (int ch = 0; ch < render->num_channels(); ++ch) {
      TavroRtcSpl_AnalysisQMF(render->data(ch), render->low_pass_split_data(ch),
                              render->high_pass_split_data(ch),
                              render->analysis_filter_state1(ch),
                              render->analysis_filter_state2(ch));
    }
  } else if (rate == 48000) {
    if (!render_splitter_) render_splitter_.reset(new ThreeBandSplitter(render->num_channels()));
    render_splitter_->Analysis(render);
  }

  const bool enhancer_on = intelligibility_enhancer_ && intelligibility_enhancer_->enabled();
  // The enhancer needs a noise estimate from the capture side, which is delivered only while
  // noise_suppression_ is enabled.
  if (enhancer_on && noise_suppression_->is_component_enabled() &&
      (rate == 16000 || rate == 32000) && settings.media_engine_mode == kModeCommunication) {
    const int split = render->samples_per_split_channel();
    // At both permitted rates a band has 160 samples, which is exactly the size of this array. The
    // values keep their 16-bit range as floats and are not scaled to 1.0.
    float low[kSamplesPerSplitChannel];
    int16_t* band = render->low_pass_split_data(0);
    for (int i = 0; i < split; ++i) low[i] = band[i];
    float* bands[1] = {low};
    intelligibility_enhancer_->ProcessRenderAudio(bands, split * 100,
                                                  static_cast<size_t>(render->num_channels()));
    for (int i = 0; i < split; ++i) band[i] = FloatS16ToS16(low[i]);
    // At 16 kHz the low band is the full band, so the result is already in place; at 32 kHz it
    // must be joined with the high band before the full-band compression.
    if (rate == 32000) {
      TavroRtcSpl_SynthesisQMF(render->low_pass_split_data(0), render->high_pass_split_data(0),
                               render->data(0), render->synthesis_filter_state1(0),
                               render->synthesis_filter_state2(0));
    }
    intelligibility_enhancer_->CompressFullBand(render->data(0), render->samples_per_channel());
  }
  // An enabled enhancer rules out the far-end compressor, even when the rate or the mode kept the
  // enhancer from running on this block.
  if (!enhancer_on && far_end_compressor_mode_ != 0) gain_control_->CompressFarEnd(render);

  // The components come last so that they receive the render signal with the changes made above.
  int err = echo_cancellation_->ProcessRenderAudio(render);
  if (err != kApmNoError) return err;
  err = echo_control_mobile_->ProcessRenderAudio(render, debug_flag_);
  if (err != kApmNoError) return err;
  err = gain_control_->ProcessRenderAudio(render);
  if (err != kApmNoError) return err;
  return exception_detection_->ProcessRenderAudio(render);
}

void AudioProcessingImpl::LoudnessCalculationOfFrame(AudioFrame* frame) {
  if (frame == nullptr || frame->samples_per_channel_ == 0) return;
  // Takes only the meter's mutex, so the playout side does not wait while a block is processed
  // under crit_.
  std::lock_guard<std::mutex> meter_lock(playout_meter_.mutex);
  playout_meter_.level.Process(frame->data_, static_cast<int>(frame->samples_per_channel_), true);
}

int AudioProcessingImpl::ProcessPlayoutGain(AudioFrame* frame) {
  if (frame == nullptr) return kApmNullPointerError;
  return gain_control_->ApplyPlayoutGain(*frame);
}

int AudioProcessingImpl::stream_balance() const { return stream_balance_.load(); }
int AudioProcessingImpl::set_stream_balance(int balance) {
  stream_balance_ = balance;
  return kApmNoError;
}

// Copies a clip into the queue from which ApplyQueuedAudio feeds the frames. The caller may reuse
// its buffer as soon as this returns.
int AudioProcessingImpl::QueueAudio(const int16_t* data, int samples_per_channel, int channels,
                                    int sample_rate_hz, int mode) {
  if (data == nullptr) return kApmNullPointerError;
  if (samples_per_channel <= 0 || channels < 1 || channels > 2 ||
      samples_per_channel * channels > kMaxClipSamples) {
    return kApmBadParameterError;
  }
  const ApmEngineSettings settings = ReadSettings();
  CriticalSectionScoped lock(crit_.get());
  // In audience mode the clip is dropped but success is reported, and the insertion mode stays as
  // it was.
  if (settings.audience_mode_present && settings.audience_mode) return kApmNoError;
  clip_insertion_mode_ = mode;
  if (clip_queue_.size() >= kMaxQueuedClips) {
    // Nobody applies what is queued: the oldest clip makes room.
    clip_queue_.pop_front();
  }
  QueuedClip clip;
  // The length check above keeps this far below the 16-bit limit, so the cast loses nothing.
  clip.samples_per_channel = static_cast<int16_t>(samples_per_channel);
  clip.channels = static_cast<int16_t>(channels);
  clip.sample_rate_hz = sample_rate_hz;
  clip.samples.assign(data, data + samples_per_channel * channels);
  clip_queue_.push_back(std::move(clip));
  return kApmNoError;
}

// Stores the delay plus the configured offset, limited to 0 .. kMaxStreamDelayMs. With an offset
// of -30, a delay of 20 gives -10: 0 is stored and the warning returned. The warning means a
// limited value is in use, not that the call was ignored, and the mark that a delay was set is
// made in each case.
int AudioProcessingImpl::set_stream_delay_ms(int delay) {
  was_stream_delay_set_ = true;
  delay += delay_offset_ms_.load();
  if (delay < 0) {
    stream_delay_ms_ = 0;
    return kApmBadStreamParameterWarning;
  }
  if (delay > kMaxStreamDelayMs) {
    stream_delay_ms_ = kMaxStreamDelayMs;
    return kApmBadStreamParameterWarning;
  }
  stream_delay_ms_ = delay;
  return kApmNoError;
}

int AudioProcessingImpl::stream_delay_ms() const { return stream_delay_ms_.load(); }

void AudioProcessingImpl::set_delay_offset_ms(int offset) {
  CriticalSectionScoped lock(crit_.get());
  // The new offset counts from the next set_stream_delay_ms call; the delay already stored is not
  // recalculated.
  delay_offset_ms_ = offset;
}

int AudioProcessingImpl::delay_offset_ms() const { return delay_offset_ms_.load(); }

int AudioProcessingImpl::StartDebugRecording(const char* path) {
  CriticalSectionScoped lock(crit_.get());
  if (path == nullptr) return kApmNullPointerError;
  return StopDebugRecording();
}

int AudioProcessingImpl::StopDebugRecording() {
  CriticalSectionScoped lock(crit_.get());
  recording_ = false;
  debug_flag_ = 0;
  return kApmNoError;
}

int AudioProcessingImpl::enable_far_end_compressor(bool enable) {
  CriticalSectionScoped lock(crit_.get());
  if (enable) {
    far_end_compressor_mode_ = kFarEndCompressorOn;
    // Switching off later only clears the mode, which AnalyzeReverseStreamLocked tests for each
    // block; the ratio stays set in gain_control_.
    gain_control_->SetFarEndCompressionRatio(kFarEndCompressionRatio);
  } else {
    far_end_compressor_mode_ = 0;
  }
  return kApmNoError;
}

// Enabling without permission, when no suppressor exists yet, does nothing and still returns
// kApmNoError; transient_suppression_enabled gives the real state. Disabling keeps the object for
// the next time.
int AudioProcessingImpl::enable_transient_suppression(bool enable) {
  CriticalSectionScoped lock(crit_.get());
  if (enable) {
    if (transient_suppressor_) {
      transient_suppressor_->set_enabled(true);
    } else if (transient_permitted_) {
      CreateTransientSuppressor();
    }
  } else if (transient_suppressor_) {
    transient_suppressor_->set_enabled(false);
  }
  return kApmNoError;
}

void AudioProcessingImpl::set_transient_permitted(bool permitted) {
  CriticalSectionScoped lock(crit_.get());
  // The permission governs creation only, at the next initialisation or enable call. Withdrawing
  // it leaves an existing suppressor running.
  transient_permitted_ = permitted;
}

bool AudioProcessingImpl::transient_suppression_enabled() const {
  CriticalSectionScoped lock(crit_.get());
  return transient_suppressor_ && transient_suppressor_->enabled();
}

int AudioProcessingImpl::set_voice_over_mode(bool enable) {
  CriticalSectionScoped lock(crit_.get());
  if (enable != voice_over_mode_) {
    Trace::Add(kTraceInfo, kTraceAudioProcessing, id_.load(), "Voice over mode is set to (%d)",
               enable ? 1 : 0);
  }
  // The handler is made on the first switch-on and then kept, so the mode costs nothing until it
  // is used.
  if (enable && !pitch_handler_) pitch_handler_.reset(new PitchHandlerImpl(this, kVoiceOverRateHz));
  // Every switch-on starts afresh: the 200 ms lead-in again, no backlog from an earlier session.
  if (enable && !voice_over_mode_) pitch_handler_->Init();
  if (pitch_handler_) pitch_handler_->set_enabled(enable);
  // Must come after the Init test above, which compares the old mode with the new one to recognise
  // a switch-on.
  voice_over_mode_ = enable;
  return kApmNoError;
}

int AudioProcessingImpl::set_local_pitch(int percent) {
  CriticalSectionScoped lock(crit_.get());
  if (!audio_effect_) audio_effect_.reset(new AudioEffectImpl(samples_per_channel_.load() * 100));
  // Switches the chain on without rebuilding it, so the effects of a chosen preset stay and only
  // the pitch is retuned.
  audio_effect_->SetEffect(AudioEffectImpl::kEffectKeepChain);
  // Rounds to the nearest 5 percent step: 112 / 5 = 22.4 becomes 22 steps, a factor of 1.10, and
  // 100 gives 1.0. The next line limits the result, so 30 percent, which is 0.3, ends up as 0.5.
  float factor = static_cast<float>(std::lround(percent / 5.0)) * kPitchStep;
  factor = std::max(kPitchMin, std::min(kPitchMax, factor));
  return audio_effect_->SetPitch(factor);
}

int AudioProcessingImpl::enable_intelligibility(bool enable) {
  CriticalSectionScoped lock(crit_.get());
  if (enable) {
    if (intelligibility_enhancer_) {
      intelligibility_enhancer_->set_enabled(true);
    } else if (intelligibility_permitted_) {
      CreateIntelligibilityEnhancer();
    }
  } else if (intelligibility_enhancer_) {
    intelligibility_enhancer_->set_enabled(false);
  }
  return kApmNoError;
}

bool AudioProcessingImpl::intelligibility_enabled() const {
  CriticalSectionScoped lock(crit_.get());
  return intelligibility_enhancer_ && intelligibility_enhancer_->enabled();
}

int AudioProcessingImpl::intelligibility_ratio() const {
  CriticalSectionScoped lock(crit_.get());
  if (!intelligibility_enhancer_) return 0;
  // Rounds to the nearest whole number with an exact half going down: 2.5 gives 2 and 2.6 gives 3.
  // Without an enhancer the answer is 0.
  return static_cast<int>(intelligibility_enhancer_->compression_ratio() + 0.499f);
}

// Returns null for a position without a meter here, such as kLoudnessNearOut, whose level is kept
// by level_estimator_.
AudioProcessingImpl::LockedLevel* AudioProcessingImpl::MeterFor(LoudnessPosition position) {
  switch (position) {
    case kLoudnessNearIn:
      return &near_in_meter_;
    case kLoudnessSend:
      return &send_meter_;
    case kLoudnessPlayout:
      return &playout_meter_;
    default:
      return nullptr;
  }
}

int AudioProcessingImpl::LoudnessOfSignal(LoudnessPosition position) {
  TAVRO_CHECK(position >= kLoudnessNearIn && position < kLoudnessSize);
  if (position == kLoudnessNearOut) {
    // The estimator's meter is a component handle: the module lock guards it.
    CriticalSectionScoped lock(crit_.get());
    return level_estimator_->RMS();
  }
  // The near-out position was answered above, so it does not reach this lookup, whose result is
  // used without a null test.
  LockedLevel* meter = MeterFor(position);
  std::lock_guard<std::mutex> meter_lock(meter->mutex);
  return meter->level.TakeLoudness();
}

bool AudioProcessingImpl::SilenceOfSignal(LoudnessPosition position) {
  // Silence is answered for the near-in meter only; any other position is a programming error and
  // fails the check.
  TAVRO_CHECK(position == kLoudnessNearIn);
  std::lock_guard<std::mutex> meter_lock(near_in_meter_.mutex);
  return near_in_meter_.level.TakeSilence();
}

bool AudioProcessingImpl::SmallLevelOfSignal(LoudnessPosition position) {
  TAVRO_CHECK(position == kLoudnessNearIn);
  std::lock_guard<std::mutex> meter_lock(near_in_meter_.mutex);
  return near_in_meter_.level.TakeSmallLevel();
}

void AudioProcessingImpl::LoudnessCalculationOfSignal(int16_t* data, int length, bool accumulate,
                                                      LoudnessPosition position) {
  TAVRO_CHECK(position >= kLoudnessNearIn && position < kLoudnessSize);
  LockedLevel* meter = MeterFor(position);
  // Near-out passes the check above but has no meter, so its samples are ignored, as is empty
  // input.
  if (meter == nullptr || data == nullptr || length < 1) return;
  std::lock_guard<std::mutex> meter_lock(meter->mutex);
  meter->level.Process(data, length, accumulate);
}

void AudioProcessingImpl::set_clip_stereo_expansion(bool enable) {
  clip_stereo_expansion_ = enable;
}

// These accessors need no lock: the pointers are set in the constructor and not replaced. The
// module keeps ownership, so they are valid only as long as it lives.
EchoCancellation* AudioProcessingImpl::echo_cancellation() const { return echo_cancellation_; }
EchoControlMobile* AudioProcessingImpl::echo_control_mobile() const {
  return echo_control_mobile_;
}
GainControl* AudioProcessingImpl::gain_control() const { return gain_control_; }
HighPassFilter* AudioProcessingImpl::high_pass_filter() const { return high_pass_filter_; }
LevelEstimator* AudioProcessingImpl::level_estimator() const { return level_estimator_; }
NoiseSuppression* AudioProcessingImpl::high_band_noise_suppression() const {
  return high_band_noise_suppression_;
}
NoiseSuppression* AudioProcessingImpl::noise_suppression() const { return noise_suppression_; }
VoiceDetection* AudioProcessingImpl::voice_detection() const { return voice_detection_; }
Bss* AudioProcessingImpl::source_separation() const { return bss_; }
MusicDetection* AudioProcessingImpl::music_detection() const { return music_detection_; }
ExceptionDetection* AudioProcessingImpl::exception_detection() const {
  return exception_detection_;
}

void AudioProcessingImpl::ClearQueuedAudio() {
  CriticalSectionScoped lock(crit_.get());
  // The running mark is not touched. The next ApplyQueuedAudio call that finds the queue empty
  // clears it, while a clip queued before that call plays without waiting for the threshold.
  clip_queue_.clear();
}

bool AudioProcessingImpl::queued_audio_applied() const {
  CriticalSectionScoped lock(crit_.get());
  // Refers to the latest ApplyQueuedAudio call, which resets the mark at its start.
  return clip_applied_.load();
}

bool AudioProcessingImpl::is_echo_control_mobile_enabled() const {
  return echo_control_mobile_->is_enabled();
}

bool AudioProcessingImpl::is_echo_cancellation_enabled() const {
  return echo_cancellation_->is_enabled();
}

int AudioProcessingImpl::channel_profile() const { return ReadSettings().media_engine_mode; }

// Asks the mobile echo control first and the echo canceller only if that one is off. Source
// separation can add a yes of its own but cannot take one back.
bool AudioProcessingImpl::capture_has_echo() {
  bool echo = false;
  if (echo_control_mobile_->is_enabled()) {
    echo = echo_control_mobile_->echo_state() != 0;
  } else if (echo_cancellation_->is_enabled()) {
    echo = echo_cancellation_->stream_has_echo();
  }
  if (bss_->is_enabled()) echo = echo || bss_->is_output_weak() != 0;
  return echo;
}

}  // namespace TavroRTC
