/*
 * Adapts an AudioProcessing module to the MixerLimiter interface: calls go straight to the module
 * or its gain control, and result codes come back unchanged. The factory creates the module and
 * hands it to the adapter, which owns it from then on. No settings are applied here, so the caller
 * configures the limiter before sending frames through it.
 */
#include "modules/audio_conference_mixer/source/mixer_limiter.h"

#include "modules/audio_processing/interface/audio_processing.h"
#include "modules/audio_processing/interface/gain_control.h"

namespace TavroRTC {

namespace {
class ProcessingLimiter : public MixerLimiter {
 public:
  explicit ProcessingLimiter(AudioProcessing* apm) : apm_(apm) {}
  int SetGainControlMode(int mode) override {
    // The interface carries the mode as a plain int, which keeps AgcModes out of its header; the
    // number is passed on as it is.
    return apm_->gain_control()->set_mode(static_cast<AgcModes>(mode));
  }
  int SetTargetLevelDbfs(int level) override {
    return apm_->gain_control()->set_target_level_dbfs(level);
  }
  int SetCompressionGainDb(int gain) override {
    return apm_->gain_control()->set_compression_gain_db(gain);
  }
  int EnableLimiter(bool enable) override { return apm_->gain_control()->enable_limiter(enable); }
  int Enable(bool enable) override { return apm_->gain_control()->Enable(enable); }
  int set_sample_rate_hz(int rate) override { return apm_->set_sample_rate_hz(rate); }
  int set_num_channels(int input, int output) override {
    return apm_->set_num_channels(input, output);
  }
  int ProcessStream(AudioFrame* frame) override { return apm_->ProcessStream(frame); }
  void EnableAgcManager(bool enable) override { apm_->enable_agc_manager(enable); }
  int compression_gain_db() const override {
    return apm_->gain_control()->compression_gain_db();
  }

 private:
  std::unique_ptr<AudioProcessing> apm_;
};
}  // namespace

std::unique_ptr<MixerLimiter> CreateMixerLimiter(tavro::media::MediaEngineContext* context,
                                                 int32_t id) {
  AudioProcessing* apm = AudioProcessing::Create(context, id);
  // Tested before wrapping, because the adapter's methods dereference the module directly.
  if (apm == nullptr) return nullptr;
  return std::unique_ptr<MixerLimiter>(new ProcessingLimiter(apm));
}

}  // namespace TavroRTC
