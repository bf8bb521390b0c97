// Voice activity and music detection as the module's users see them.
#pragma once

namespace TavroRTC {

class VoiceDetection {
 public:
  enum Likelihood {
    kVeryLowLikelihood = 0,
    kLowLikelihood,
    kModerateLikelihood,
    kHighLikelihood,
  };

  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  // Of the last capture block.
  virtual bool stream_has_voice() const = 0;
  // The caller's decision for the next capture block, which then runs no detector.
  virtual int set_stream_has_voice(bool has_voice) = 0;
  virtual int set_likelihood(Likelihood likelihood) = 0;
  virtual Likelihood likelihood() const = 0;
  // Only 10.
  virtual int set_frame_size_ms(int size) = 0;
  virtual int frame_size_ms() const = 0;

 protected:
  virtual ~VoiceDetection() {}
};

class MusicDetection {
 public:
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  virtual float music_score() const = 0;

 protected:
  virtual ~MusicDetection() {}
};

}  // namespace TavroRTC
