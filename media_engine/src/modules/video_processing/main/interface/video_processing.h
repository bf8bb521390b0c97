// Prepares local pictures for the encoder (frame-rate decimation, rotation,
// cropping to the encoder's orientation, rescaling, content measures) and
// offers the picture filters: frame statistics, denoising, deflickering,
// brightness detection, colour enhancement and brightening.
//
// Every module operation takes the module lock, so configuration from the API
// thread and frames from the capture thread may meet. The filters work on the
// luma plane row by row with the frame's strides.
#pragma once

#include <cstdint>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_processing/main/interface/video_processing_defines.h"
#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class VideoProcessingModule : public Module {
 public:
  // Luma statistics of a (subsampled) picture; valid while num_pixels is non-zero.
  struct FrameStats {
    FrameStats() { Clear(); }
    void Clear();
    uint32_t hist[256];
    uint32_t mean;
    uint32_t sum;
    uint32_t num_pixels;
    uint8_t sub_sampling_width;   // exponent: every (1 << n)-th column
    uint8_t sub_sampling_height;  // exponent: every (1 << n)-th row
  };

  enum BrightnessWarning { kNoWarning = 0, kDarkWarning = 1, kBrightWarning = 2 };

  static VideoProcessingModule* Create(int32_t id);
  static void Destroy(VideoProcessingModule* module);

  // 0, or -3 for an empty frame.
  static int32_t GetFrameStats(FrameStats* stats, const I420VideoFrame& frame);
  static bool ValidFrameStats(const FrameStats& stats) { return stats.num_pixels != 0; }
  static void ClearFrameStats(FrameStats* stats) { stats->Clear(); }

  // The id of the module and its components.
  virtual int32_t SetModuleId(int32_t id) = 0;
  // Nothing to do periodically: -1 for both.
  int32_t TimeUntilNextProcess() override { return -1; }
  int32_t Process() override { return -1; }

  virtual void Reset() = 0;
  // 0, or -1 (the frame is left alone).
  virtual int32_t Deflickering(I420VideoFrame* frame, FrameStats* stats) = 0;
  // Pixels changed, or -1.
  virtual int32_t Denoising(I420VideoFrame* frame) = 0;
  // kNoWarning, kDarkWarning, kBrightWarning, or -3.
  virtual int32_t BrightnessDetection(const I420VideoFrame& frame,
                                      const FrameStats& stats) = 0;
  virtual void EnableTemporalDecimation(bool enable) = 0;
  // -3 for a zero argument.
  virtual int32_t SetTargetResolution(uint32_t width, uint32_t height,
                                      uint32_t frame_rate) = 0;
  virtual int32_t SetMaxFrameRate(uint32_t max_frame_rate) = 0;
  virtual uint32_t OutputFrameRate() = 0;
  virtual uint32_t OutputWidth() = 0;
  virtual uint32_t OutputHeight() = 0;
  // 0: never rescale; 1: rescale to the target resolution.
  virtual void SetResamplingMode(int mode) = 0;
  // Turns the frame by rotation degrees (any multiple of 90, negative too),
  // crops it to the orientation of target_width x target_height and rescales
  // it to the target resolution. *processed_frame is the module's own frame,
  // valid until the next call, or null when the input frame is to be encoded
  // as it is. 0, 1 (frame dropped, *processed_frame untouched) or negative.
  virtual int32_t PreprocessFrame(const I420VideoFrame& frame,
                                  I420VideoFrame** processed_frame, int rotation,
                                  int target_width, int target_height) = 0;
  // Measures the incoming rate; true when this frame is to be dropped.
  virtual bool ShouldDropFrame() = 0;
  // The measures of the last analysed frame, or null.
  virtual VideoContentMetrics* CurrentContentMeasures() = 0;
  virtual void EnableContentAnalysis(bool enable) = 0;

 protected:
  // The Module id setter, forwarded to SetModuleId.
  int32_t ChangeId(const int32_t id) override { return SetModuleId(id); }
};

namespace VideoProcessing {
// Raises the saturation of the chroma planes through a fixed table. 0 or -1.
int32_t ColorEnhancement(I420VideoFrame* frame);
// Adds delta to every luma sample, clamped to 0..255. 0 or -3.
int32_t Brighten(I420VideoFrame* frame, int delta);
}  // namespace VideoProcessing

}  // namespace TavroRTC
