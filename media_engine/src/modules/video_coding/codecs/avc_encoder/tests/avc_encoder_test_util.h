// Shared helpers of the AVC encoder tests: the wrapper's settings, a synthetic source and a
// scripted encoder library.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "test_support/x264_clip.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder.h"
#include "modules/video_coding/codecs/avc_encoder/avc_encoder_internal.h"

namespace TavroRTC {
namespace test {

// The settings the H.264 wrapper opens its encoder with (frame-rate mode 768).
inline AvcEncoderSettings WrapperLikeSettings(int width, int height, float fps) {
  // Fields not set below stay zero, among them frameRateControl, which the limiter and skip tests
  // turn on themselves.
  AvcEncoderSettings s = {};
  s.profile = 0;
  s.feedbackMode = 0;
  s.usage = kAvcUsageDefault;
  s.contentMode = kAvcContentNormal;
  s.frameRateMode = kAvcFrameRateFixed;
  s.denoiseState = kAvcDenoiseOn;
  s.maxBitrate = 2000;
  s.width = width;
  s.height = height;
  s.maxFrameRate = fps;
  // Equal to the maximum, so a test that wants skips lowers it first.
  s.minFrameRate = fps;
  s.qpMax = 51;
  s.qpMin = 10;
  s.rcMethod = 2;
  const int32_t large[5] = {25, 29, 35, 39, 43};
  const int32_t small[5] = {22, 24, 30, 32, 37};
  // The limit is the area of 320x180 and the comparison is strict: 320x180 itself takes the small
  // set, 640x360 (230400) the large one.
  const int32_t* thresholds = width * height > 57600 ? large : small;
  s.qpThreshold0 = thresholds[0];
  s.qpThreshold1 = thresholds[1];
  s.qpThreshold2 = thresholds[2];
  s.qpThreshold3 = thresholds[3];
  s.qpThreshold4 = thresholds[4];
  return s;
}

// I420 pictures of the synthetic scene.
class AvcTestSource {
 public:
  // One full luma plane and two quarter-size chroma planes; width and height should be even, as
  // the chroma sizes are halved with integer division.
  AvcTestSource(int width, int height)
      : width_(width), height_(height),
        planes_(static_cast<size_t>(width) * height * 3 / 2) {}
  // The returned picture points into planes_, so the next call overwrites its pixels and it must
  // not outlive the source.
  AvcEncoderPicture Picture(int index, int64_t timestamp_ms) {
    uint8_t* y = planes_.data();
    uint8_t* u = y + width_ * height_;
    uint8_t* v = u + (width_ / 2) * (height_ / 2);
    FillSyntheticPicture(index, width_, height_, y, width_, u, width_ / 2, v, width_ / 2);
    AvcEncoderPicture p = {};
    p.strideY = width_;
    p.strideU = p.strideV = width_ / 2;
    p.planeY = y;
    p.planeU = u;
    p.planeV = v;
    p.width = width_;
    p.height = height_;
    p.timestampMs = timestamp_ms;
    return p;
  }
  // The output size the encoder has to stay within: a raw I420 picture plus 4 bytes, 388 for
  // 16x16.
  size_t BufferSize() const { return planes_.size() + 4; }
  std::vector<uint8_t>& planes() { return planes_; }

 private:
  int width_;
  int height_;
  std::vector<uint8_t> planes_;
};

// An encoder library whose pictures carry scripted quantisers and sizes.
class ScriptedAvcBackend : public AvcEncoderBackend {
 public:
  // Held by shared_ptr, so a test can keep its own reference to script and inspect the backend
  // after handing it over.
  struct Shared {
    std::deque<float> qps;   // next quantisers; the last one repeats
    int bytes = 100;         // size of each picture
    int submitted = 0;
    std::vector<int64_t> pts;  // the presentation time of each submitted picture
    int reconfigs = 0;
    int opens = 0;
    bool fail_next = false;
    // Holds the parameters of the latest Open or Reconfig; read it only after one of them has run.
    x264_param_t last_param;
  };
  explicit ScriptedAvcBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool Open(const x264_param_t& param) override {
    ++shared_->opens;
    shared_->last_param = param;
    return true;
  }
  bool Reconfig(const x264_param_t& param) override {
    ++shared_->reconfigs;
    shared_->last_param = param;
    return true;
  }
  int Encode(const AvcBackendPicture& picture, AvcBackendOutput* output) override {
    output->nals.clear();
    // Fails one call only. The failed picture is not counted, leaves no pts and uses up no
    // scripted quantiser.
    if (shared_->fail_next) {
      shared_->fail_next = false;
      return -1;
    }
    ++shared_->submitted;
    shared_->pts.push_back(picture.pts);
    float qp = shared_->qps.empty() ? 30.0f : shared_->qps.front();
    // The last entry stays in the queue: {20, 40} yields 20, 40, 40 and so on, while an empty
    // queue yields 30.
    if (shared_->qps.size() > 1) shared_->qps.pop_front();
    bytes_.assign(static_cast<size_t>(shared_->bytes), 0x55);
    // The unit points into bytes_, so it is valid only until the next Encode call.
    output->nals.push_back({bytes_.data(), shared_->bytes});
    // An automatic type is reported as P even for the first picture; an intra picture appears only
    // when the caller forces one.
    output->type = picture.force_type == X264_TYPE_AUTO ? X264_TYPE_P : picture.force_type;
    output->qp = qp;
    return shared_->bytes;
  }
  void Close() override {}

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<uint8_t> bytes_;
};

}  // namespace test
}  // namespace TavroRTC
