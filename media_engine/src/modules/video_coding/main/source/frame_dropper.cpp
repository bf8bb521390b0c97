#include "modules/video_coding/main/source/frame_dropper.h"

#include <algorithm>
#include <cmath>

namespace TavroRTC {

namespace {

const float kDefaultKeyFrameRatio = 1.0f / 300.0f;  // one key frame every 300 frames
const float kDefaultBitRateKbps = 300.0f;
const float kDefaultFrameRate = 30.0f;
const float kBucketWindowS = 0.5f;  // accumulator maximum = 0.5 s of the rate
const float kBucketCapS = 3.0f;     // the accumulator never holds more than 3 s
const float kLargeDeltaFactor = 3.0f;
const float kMinLargeFrameSpread = 5.0f;
const float kMinRatio = 1e-5f;
const float kDropRatioMax = 0.96f;

}  // namespace

FrameDropper::FrameDropper()
    : _keyFrameRatio(0.99f),
      _deltaFrameSizeAvgKbits(0.9f),
      _keyFrameSpreadFrames(0.5f * kDefaultFrameRate),
      _keyFrameCount(0),
      _keyFrameChunkKbits(0.0f),
      _accumulator(0.0f),
      _accumulatorMax(150.0f),
      _targetBitRate(kDefaultBitRateKbps),
      _dropNext(false),
      _dropRatio(0.9f, kDropRatioMax),
      _dropCount(0),
      _incoming_frame_rate(kDefaultFrameRate),
      _wasBelowMax(true),
      _enabled(true),
      _max_time_drops(4.0f) {
  Reset();
}

void FrameDropper::Reset() {
  _keyFrameRatio.Reset(0.99f);
  _keyFrameRatio.Apply(1.0f, kDefaultKeyFrameRatio);
  _deltaFrameSizeAvgKbits.Reset(0.9f);
  _accumulatorMax = kBucketWindowS * kDefaultBitRateKbps;
  _targetBitRate = kDefaultBitRateKbps;
  _incoming_frame_rate = kDefaultFrameRate;
  _keyFrameSpreadFrames = 0.5f * kDefaultFrameRate;
  _keyFrameCount = 0;
  _keyFrameChunkKbits = 0.0f;
  _accumulator = 0.0f;
  _dropNext = false;
  _dropRatio.Reset(0.9f);
  _dropRatio.Apply(0.0f, 0.0f);
  _dropCount = 0;
  _wasBelowMax = true;
  _max_time_drops = 4.0f;
}

void FrameDropper::Enable(bool enable) { _enabled = enable; }

void FrameDropper::Fill(uint32_t frameSizeBytes, bool deltaFrame) {
  if (!_enabled) return;
  float frameSizeKbits = 8.0f * static_cast<float>(frameSizeBytes) / 1000.0f;
  if (!deltaFrame) {
    _keyFrameRatio.Apply(1.0f, 1.0f);
    if (_keyFrameCount == 0) {
      const float ratio = _keyFrameRatio.filtered;
      if (ratio > kMinRatio && 1.0f / ratio < _keyFrameSpreadFrames) {
        _keyFrameCount = static_cast<int32_t>(1.0f / ratio + 0.5f);
      } else {
        _keyFrameCount = static_cast<int32_t>(_keyFrameSpreadFrames + 0.5f);
      }
      _keyFrameChunkKbits = frameSizeKbits / _keyFrameCount;
      frameSizeKbits = 0.0f;
    }
  } else {
    // A delta frame far above the average is spread like a key frame.
    if (_deltaFrameSizeAvgKbits.filtered != ExpFilter::kValueUndefined &&
        frameSizeKbits > kLargeDeltaFactor * _deltaFrameSizeAvgKbits.filtered &&
        _keyFrameCount == 0) {
      _keyFrameCount = static_cast<int32_t>(_keyFrameSpreadFrames + 0.5f);
      _keyFrameChunkKbits = frameSizeKbits / _keyFrameCount;
      frameSizeKbits = 0.0f;
    } else {
      _deltaFrameSizeAvgKbits.Apply(1.0f, frameSizeKbits);
    }
    _keyFrameRatio.Apply(1.0f, 0.0f);
  }
  _accumulator += frameSizeKbits;
  _accumulator = std::min(_accumulator, kBucketCapS * _targetBitRate);
}

void FrameDropper::Leak(uint32_t inputFrameRate) {
  if (!_enabled) return;
  if (inputFrameRate < 1) return;
  if (_targetBitRate < 0.0f) return;
  _keyFrameSpreadFrames = std::max(kMinLargeFrameSpread, 0.5f * inputFrameRate);
  // One frame interval drains the target's share of a frame; a large frame being spread
  // pays its next chunk out of that share.
  float drain = _targetBitRate / inputFrameRate;
  if (_keyFrameCount > 0) {
    drain -= _keyFrameChunkKbits;
    _keyFrameCount--;
  }
  _accumulator -= drain;
  if (_accumulator < 0.0f) _accumulator = 0.0f;
  UpdateRatio();
}

void FrameDropper::UpdateRatio() {
  if (_accumulator > 1.3f * _accumulatorMax) {
    // Well past the limit: the ratio follows faster.
    _dropRatio.UpdateBase(0.8f);
  } else {
    _dropRatio.UpdateBase(0.9f);
  }
  if (_accumulator > _accumulatorMax) {
    // Crossing the limit restarts the drop pattern with a drop.
    if (_wasBelowMax) _dropNext = true;
    _dropRatio.Apply(1.0f, 1.0f);
    _dropRatio.UpdateBase(0.9f);
  } else {
    _dropRatio.Apply(1.0f, 0.0f);
  }
  _wasBelowMax = _accumulator < _accumulatorMax;
}

// Answers whether the next frame should be dropped, and updates the drop pattern: at a ratio
// q of at least one half, runs of drops separated by single kept frames; below, runs of kept
// frames separated by single drops.
bool FrameDropper::DropFrame() {
  if (!_enabled) return false;
  if (_dropNext) {
    _dropNext = false;
    _dropCount = 0;
  }
  const float q = _dropRatio.filtered;
  if (q >= 0.5f) {
    // Drops per kept frame, 1/(1-q) - 1, and never longer than the maximum drop time.
    float denom = 1.0f - q;
    if (denom < kMinRatio) denom = kMinRatio;
    int32_t limit = static_cast<int32_t>(1.0f / denom - 1.0f + 0.5f);
    if (1.0f - q < kMinRatio) limit = 99999;
    const int32_t max_limit = static_cast<int32_t>(_incoming_frame_rate * _max_time_drops);
    if (limit > max_limit) limit = max_limit;
    // The count runs positive in this pattern (drops in a row).
    if (_dropCount < 0) _dropCount = -_dropCount;
    if (_dropCount < limit) {
      _dropCount++;
      return true;
    }
    _dropCount = 0;
    return false;
  }
  if (q > 0.0f && q < 0.5f) {
    // Kept frames per drop, 1/q - 1.
    int32_t limit = -99999;
    if (q >= kMinRatio) limit = -static_cast<int32_t>(1.0f / q - 1.0f + 0.5f);
    // The count runs negative in this pattern (kept frames in a row); each run opens with
    // its one drop.
    if (_dropCount > 0) _dropCount = -_dropCount;
    if (_dropCount > limit) {
      const bool drop = _dropCount == 0;
      _dropCount--;
      return drop;
    }
    _dropCount = 0;
    return false;
  }
  _dropCount = 0;
  return false;
}

void FrameDropper::SetRates(float bitRate, float incoming_frame_rate) {
  _accumulatorMax = bitRate * kBucketWindowS;
  if (_targetBitRate > 0.0f && bitRate < _targetBitRate && _accumulator > _accumulatorMax) {
    // A lower rate shrinks the bucket's content in proportion, so the fill level keeps its
    // meaning in seconds.
    _accumulator = bitRate / _targetBitRate * _accumulator;
  }
  _targetBitRate = bitRate;
  _accumulator = std::min(_accumulator, kBucketCapS * _targetBitRate);
  _incoming_frame_rate = incoming_frame_rate;
}

}  // namespace TavroRTC
