// The sender's frame dropper: a leaky bucket that fills with the encoded bits and drains at the
// target bit rate; when it overflows, frames are dropped at a filtered ratio. A large frame
// (key frame, or a delta frame far above the average) enters the bucket in equal chunks over
// the following frames instead of at once.
//
// No lock: the media optimisation that owns it serialises every call.
#pragma once

#include <cstdint>

#include "modules/video_coding/main/interface/exp_filter.h"

namespace TavroRTC {

class FrameDropper {
 public:
  FrameDropper();
  virtual ~FrameDropper() {}

  // Back to the starting rates and an empty bucket; enabled stays.
  virtual void Reset();
  virtual void Enable(bool enable);
  // Whether the next frame should be dropped; always false while disabled.
  virtual bool DropFrame();
  // An encoded frame of frameSizeBytes enters the bucket (only while enabled).
  virtual void Fill(uint32_t frameSizeBytes, bool deltaFrame);
  // One frame interval of draining at inputFrameRate.
  virtual void Leak(uint32_t inputFrameRate);
  // bitRate in kbit/s.
  virtual void SetRates(float bitRate, float incoming_frame_rate);

  float accumulator() const { return _accumulator; }
  float accumulator_max() const { return _accumulatorMax; }
  int large_frame_count() const { return _keyFrameCount; }
  float large_frame_chunk() const { return _keyFrameChunkKbits; }

 private:
  friend class FrameDropperPeer;

  void UpdateRatio();

  ExpFilter _keyFrameRatio;
  ExpFilter _deltaFrameSizeAvgKbits;
  float _keyFrameSpreadFrames;
  int32_t _keyFrameCount;
  float _keyFrameChunkKbits;
  float _accumulator;
  float _accumulatorMax;
  float _targetBitRate;
  bool _dropNext;
  ExpFilter _dropRatio;
  int32_t _dropCount;
  float _incoming_frame_rate;
  bool _wasBelowMax;
  bool _enabled;
  float _max_time_drops;
};

}  // namespace TavroRTC
