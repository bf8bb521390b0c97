#include "modules/audio_conference_mixer/source/mixer_limiter.h"

#include <atomic>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
class PassThroughLimiter : public MixerLimiter {
 public:
  explicit PassThroughLimiter(int32_t id) : id_(id) {}
  int SetGainControlMode(int) override { return 0; }
  int SetTargetLevelDbfs(int) override { return 0; }
  int SetCompressionGainDb(int) override { return 0; }
  int EnableLimiter(bool) override { return 0; }
  int Enable(bool) override { return 0; }
  int set_sample_rate_hz(int) override { return 0; }
  int set_num_channels(int, int) override { return 0; }
  int ProcessStream(AudioFrame*) override {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      Trace::Add(kTraceWarning, kTraceAudioMixerServer, id_,
                 "mixing runs without the limiter (no audio processing module)");
    }
    return 0;
  }

 private:
  const int32_t id_;
};
}  // namespace

std::unique_ptr<MixerLimiter> CreateMixerLimiter(int32_t id) {
  return std::unique_ptr<MixerLimiter>(new PassThroughLimiter(id));
}

}  // namespace TavroRTC
