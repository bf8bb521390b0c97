/*
 * Wraps one detector instance and turns its per-frame votes, together with the block's level, into
 * a decision and a class. Enable creates the instance on first need and starts it at the stored
 * rate; while disabled, Classify returns at once and the last results stand. Disable keeps the
 * instance, so a later Enable just re-initialises it.
 */
#include "modules/audio_coding/neteq/post_decode_vad.h"

#include <algorithm>

#include "common_audio/signal_processing/include/signal_processing_library.h"

namespace TavroRTC {

PostDecodeVad::~PostDecodeVad() {
  if (vad_instance_ != nullptr) TavroRtcVad_Free(vad_instance_);
}

void PostDecodeVad::Enable() {
  if (vad_instance_ == nullptr && TavroRtcVad_Create(&vad_instance_) != 0) {
    vad_instance_ = nullptr;
    enabled_ = false;
    running_ = false;
    return;
  }
  Start(sample_rate_);
  enabled_ = true;
}

void PostDecodeVad::Disable() {
  enabled_ = false;
  running_ = false;
}

void PostDecodeVad::Start(int sample_rate) {
  running_ = false;
  sample_rate_ = sample_rate;
  if (vad_instance_ != nullptr) {
    TavroRtcVad_Init(vad_instance_);
    TavroRtcVad_set_mode(vad_instance_, kVadMode);
    running_ = true;
  }
}

void PostDecodeVad::Classify(const int16_t* signal, int length, int speech_type, bool sid_frame,
                             int fs_hz) {
  if (vad_instance_ == nullptr || !enabled_) return;
  if (speech_type == kComfortNoiseSpeechType || sid_frame) {
    active_speech_ = true;
    sid_interval_counter_ = 0;
  } else if (!running_) {
    ++sid_interval_counter_;
    if (sid_interval_counter_ >= kVadAutoEnable) Start(sample_rate_);
  }

  if (length == 0) {
    signal_class_ = 0;
    return;
  }
  if (length < 0 || signal == nullptr) return;

  if (running_) {
    active_speech_ = false;
    // Whole frames of 30, then 20, then 10 ms.
    static const int kFrameMs[] = {30, 20, 10};
    int position = 0;
    for (int ms : kFrameMs) {
      // At 8000 Hz the frames are 240, 160 and 80 samples, so a block of 320 is examined as 240
      // and then 80. A remainder shorter than 10 ms is left out, and one active frame marks the
      // whole block active.
      const int frame = fs_hz * ms / 1000;
      if (frame <= 0) continue;
      while (length - position >= frame) {
        const int result = TavroRtcVad_Process(vad_instance_, fs_hz, &signal[position], frame);
        active_speech_ |= (result == 1);
        position += frame;
      }
    }
  }
  // A SID block keeps the class of the block before it.
  if (!sid_frame) {
    const int32_t energy = TavroRtcSpl_DotProductWithScale(signal, signal, length, 10);
    const int16_t peak = TavroRtcSpl_MaxAbsValueW16(signal, length);
    if (!active_speech_) {
      // The products are scaled down by 10 bits, so 1.049 corresponds to a mean square of about
      // 1074.
      signal_class_ = 2;
    } else if (peak <= 324 && static_cast<double>(energy) / length < 1.049) {
      signal_class_ = 1;
    } else {
      signal_class_ = 0;
    }
  }
}

}  // namespace TavroRTC
