// Content measures of a picture for the encoder: how much it moved since the
// previous analysed picture (normalised by its contrast) and how well each
// pixel is predicted from its neighbours (overall, horizontally, vertically).
// The analyser re-initialises whenever the picture size changes.
//
// The sums behind the measures have a plain form and an SSE2 form. Both give
// the same integers for every picture (the SSE2 lane sums are widened before
// they could wrap), so the measures do not depend on the processor.
#pragma once

#include <cstdint>
#include <vector>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_processing/main/interface/video_processing_defines.h"

namespace TavroRTC {

// The analysed pixels of a luma plane: rows border .. height - border - 1 in
// row steps, columns border .. border + ((width - 2 * border) rounded down to a
// multiple of 16) - 1. The rows above and below, and the columns left and right
// of that area must be readable.
struct ContentAnalysisArea {
  const uint8_t* luma;
  int stride;
  int width;
  int height;
  int border;
  int row_step;
};

// For each analysed pixel c with neighbours top t, bottom b, left l, right r.
struct ContentSpatialSums {
  uint64_t pixel_sum = 0;  // c
  uint64_t err2 = 0;       // |4c - (t + b + l + r)|
  uint64_t err_h = 0;      // |2c - (l + r)|
  uint64_t err_v = 0;      // |2c - (t + b)|
};

// previous holds the last picture packed (row length = width).
struct ContentTemporalSums {
  uint64_t diff_sum = 0;      // |c - previous c|
  uint64_t pixel_sum = 0;     // c
  uint64_t pixel_sq_sum = 0;  // c * c
  uint64_t count = 0;         // analysed pixels
};

typedef ContentSpatialSums (*ContentSpatialFunction)(const ContentAnalysisArea& area);
typedef ContentTemporalSums (*ContentTemporalFunction)(const ContentAnalysisArea& area,
                                                       const uint8_t* previous);

ContentSpatialSums ContentSpatialSumsPlain(const ContentAnalysisArea& area);
ContentTemporalSums ContentTemporalSumsPlain(const ContentAnalysisArea& area,
                                             const uint8_t* previous);
// The SSE2 forms; null where the build has no SSE2.
extern const ContentSpatialFunction kContentSpatialSumsSse2;
extern const ContentTemporalFunction kContentTemporalSumsSse2;

class VPMContentAnalysis {
 public:
  // use_sse2: the SSE2 sums where the build has them (false: the plain ones).
  explicit VPMContentAnalysis(bool use_sse2 = true);
  ~VPMContentAnalysis();

  // The measures of frame, or null for an empty frame or one of 32 pixels or
  // less in either direction. Valid until the next call.
  VideoContentMetrics* ComputeContentMetrics(const I420VideoFrame& frame);
  void Release();

 private:
  // 0, -3 for a picture too small to analyse.
  int32_t Initialize(int width, int height);
  ContentAnalysisArea Area(const uint8_t* luma, int stride) const;
  void ComputeSpatialMetrics(const uint8_t* luma, int stride);
  void ComputeMotionMetrics(const uint8_t* luma, int stride);

  ContentTemporalFunction temporal_;
  ContentSpatialFunction spatial_;
  std::vector<uint8_t> previous_;  // width x height, packed
  int width_;
  int height_;
  int skip_num_;  // row step
  int border_;
  float motion_magnitude_;
  float spatial_pred_err_;
  float spatial_pred_err_h_;
  float spatial_pred_err_v_;
  bool first_frame_;
  bool ca_init_;
  VideoContentMetrics metrics_;
};

}  // namespace TavroRTC
