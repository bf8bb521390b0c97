/*
 * Measures how badly pixels are predicted by their neighbours and how much a picture moved against
 * the one before. ComputeContentMetrics drives it: it sizes the state through Initialize when
 * needed, takes the spatial sums, takes the temporal sums against the stored luma copy, and only
 * then replaces that copy with the current picture. The sums come from plain or SSE2 kernels
 * picked in the constructor; both give the same integer totals over the same area, which the
 * Compute methods turn into ratios.
 */
#include "modules/video_processing/main/source/content_analysis.h"

#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace TavroRTC {
namespace {
// Pixels left out at each edge. The spatial kernels read one row above and below and one column to
// each side, so a border of at least 1 is needed to stay inside the picture.
const int kBorder = 8;

// One past the last analysed column.
int AreaColumnEnd(const ContentAnalysisArea& area) {
  // The analysed width is cut to a multiple of 16 so that the SSE2 loops need no tail, and the
  // plain loops share this end to match them. Width 100 with border 8 leaves 84, cut to 80, so the
  // end is 88.
  return ((area.width - 2 * area.border) & -16) + area.border;
}

#if defined(__SSE2__)
// Lane sums are folded into 64 bits at least this often within a row: a 32-bit
// lane gains at most 260100 per step (two squares of 255 twice), so 8192 steps
// stay below 2^31 and nothing wraps, whatever the width.
const int kSse2FoldSteps = 8192;

// The lanes are widened before they are added, so the total of the four cannot wrap at 32 bits.
uint64_t SumLanes32(__m128i v) {
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return static_cast<uint64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

uint64_t SumLanes64(__m128i v) {
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return lanes[0] + lanes[1];
}

// SSE2 has no 16-bit absolute value, so the larger of v and -v is taken. That fails only for
// -32768, which the errors here stay far from.
inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Sixteen pixels a step. The 16-bit errors stay within +-1020, so the sum of a
// low and a high half (at most 2040) still fits a 16-bit lane before the lanes
// are widened to 32 bits by a multiply-add with ones.
ContentSpatialSums SpatialSumsSse2(const ContentAnalysisArea& area) {
  ContentSpatialSums s;
  const int end = AreaColumnEnd(area);
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  __m128i pixels = zero;  // two 64-bit sums
  for (int y = area.border; y < area.height - area.border; y += area.row_step) {
    const uint8_t* row = area.luma + static_cast<ptrdiff_t>(y) * area.stride;
    // These are the direct neighbour rows even when row_step skips rows between the analysed ones.
    const uint8_t* above = row - area.stride;
    const uint8_t* below = row + area.stride;
    __m128i e2 = zero, eh = zero, ev = zero;
    int steps = 0;
    for (int x = area.border; x < end; x += 16) {
      const __m128i c = Load16(row + x);
      const __m128i t = Load16(above + x);
      const __m128i b = Load16(below + x);
      const __m128i l = Load16(row + x - 1);
      const __m128i r = Load16(row + x + 1);
      // Absolute differences against zero are the plain sum of the 16 bytes, delivered as two
      // 64-bit halves, so this total needs no folding.
      pixels = _mm_add_epi64(pixels, _mm_sad_epu8(c, zero));

      const __m128i c_lo = _mm_unpacklo_epi8(c, zero), c_hi = _mm_unpackhi_epi8(c, zero);
      const __m128i tb_lo = _mm_add_epi16(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i tb_hi = _mm_add_epi16(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));
      const __m128i lr_lo = _mm_add_epi16(_mm_unpacklo_epi8(l, zero), _mm_unpacklo_epi8(r, zero));
      const __m128i lr_hi = _mm_add_epi16(_mm_unpackhi_epi8(l, zero), _mm_unpackhi_epi8(r, zero));
      const __m128i c2_lo = _mm_slli_epi16(c_lo, 1), c2_hi = _mm_slli_epi16(c_hi, 1);
      const __m128i c4_lo = _mm_slli_epi16(c_lo, 2), c4_hi = _mm_slli_epi16(c_hi, 2);

      const __m128i a2 =
          _mm_add_epi16(Abs16(_mm_sub_epi16(c4_lo, _mm_add_epi16(tb_lo, lr_lo))),
                        Abs16(_mm_sub_epi16(c4_hi, _mm_add_epi16(tb_hi, lr_hi))));
      const __m128i av = _mm_add_epi16(Abs16(_mm_sub_epi16(c2_lo, tb_lo)),
                                       Abs16(_mm_sub_epi16(c2_hi, tb_hi)));
      const __m128i ah = _mm_add_epi16(Abs16(_mm_sub_epi16(c2_lo, lr_lo)),
                                       Abs16(_mm_sub_epi16(c2_hi, lr_hi)));
      e2 = _mm_add_epi32(e2, _mm_madd_epi16(a2, ones));
      ev = _mm_add_epi32(ev, _mm_madd_epi16(av, ones));
      eh = _mm_add_epi32(eh, _mm_madd_epi16(ah, ones));
      if (++steps == kSse2FoldSteps) {
        s.err2 += SumLanes32(e2);
        s.err_v += SumLanes32(ev);
        s.err_h += SumLanes32(eh);
        e2 = ev = eh = zero;
        steps = 0;
      }
    }
    s.err2 += SumLanes32(e2);
    s.err_v += SumLanes32(ev);
    s.err_h += SumLanes32(eh);
  }
  s.pixel_sum = SumLanes64(pixels);
  return s;
}

ContentTemporalSums TemporalSumsSse2(const ContentAnalysisArea& area, const uint8_t* previous) {
  ContentTemporalSums s;
  const int end = AreaColumnEnd(area);
  const __m128i zero = _mm_setzero_si128();
  __m128i diffs = zero, pixels = zero;  // two 64-bit sums each
  for (int y = area.border; y < area.height - area.border; y += area.row_step) {
    const uint8_t* row = area.luma + static_cast<ptrdiff_t>(y) * area.stride;
    // The stored copy has no padding: its rows are area.width apart, those of the frame
    // area.stride.
    const uint8_t* prev = previous + static_cast<size_t>(y) * area.width;
    __m128i squares = zero;
    int steps = 0;
    for (int x = area.border; x < end; x += 16) {
      const __m128i c = Load16(row + x);
      diffs = _mm_add_epi64(diffs, _mm_sad_epu8(c, Load16(prev + x)));
      pixels = _mm_add_epi64(pixels, _mm_sad_epu8(c, zero));
      const __m128i c_lo = _mm_unpacklo_epi8(c, zero), c_hi = _mm_unpackhi_epi8(c, zero);
      // Multiply-add of a half with itself squares its eight pixels and adds them in pairs, giving
      // four 32-bit sums.
      squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(c_lo, c_lo),
                                                     _mm_madd_epi16(c_hi, c_hi)));
      if (++steps == kSse2FoldSteps) {
        s.pixel_sq_sum += SumLanes32(squares);
        squares = zero;
        steps = 0;
      }
    }
    s.pixel_sq_sum += SumLanes32(squares);
    s.count += end - area.border;
  }
  s.diff_sum = SumLanes64(diffs);
  s.pixel_sum = SumLanes64(pixels);
  return s;
}
#endif  // __SSE2__

}  // namespace

#if defined(__SSE2__)
const ContentSpatialFunction kContentSpatialSumsSse2 = &SpatialSumsSse2;
const ContentTemporalFunction kContentTemporalSumsSse2 = &TemporalSumsSse2;
#else
// Null marks a build without the SSE2 kernels.
const ContentSpatialFunction kContentSpatialSumsSse2 = nullptr;
const ContentTemporalFunction kContentTemporalSumsSse2 = nullptr;
#endif

// Has to stay in step with SpatialSumsSse2 in rows, columns and errors, or the metrics would
// depend on the kernel chosen. With c = 100 and all four neighbours 90, err2 gains 40, and err_v
// and err_h gain 20 each.
ContentSpatialSums ContentSpatialSumsPlain(const ContentAnalysisArea& area) {
  ContentSpatialSums s;
  const int end = AreaColumnEnd(area);
  for (int y = area.border; y < area.height - area.border; y += area.row_step) {
    const uint8_t* row = area.luma + static_cast<ptrdiff_t>(y) * area.stride;
    const uint8_t* above = row - area.stride;
    const uint8_t* below = row + area.stride;
    for (int x = area.border; x < end; ++x) {
      const int c = row[x];
      const int t = above[x], b = below[x], l = row[x - 1], r = row[x + 1];
      s.err2 += std::abs(4 * c - (t + b + l + r));
      s.err_v += std::abs(2 * c - (t + b));
      s.err_h += std::abs(2 * c - (l + r));
      s.pixel_sum += c;
    }
  }
  return s;
}

// Gathers what ComputeMotionMetrics needs for a mean difference and a variance; count covers the
// visited rows only, so the means divide by what was really summed.
ContentTemporalSums ContentTemporalSumsPlain(const ContentAnalysisArea& area,
                                             const uint8_t* previous) {
  ContentTemporalSums s;
  const int end = AreaColumnEnd(area);
  for (int y = area.border; y < area.height - area.border; y += area.row_step) {
    const uint8_t* row = area.luma + static_cast<ptrdiff_t>(y) * area.stride;
    const uint8_t* prev = previous + static_cast<size_t>(y) * area.width;
    for (int x = area.border; x < end; ++x) {
      const int c = row[x];
      s.diff_sum += std::abs(c - prev[x]);
      s.pixel_sum += c;
      s.pixel_sq_sum += static_cast<uint64_t>(c) * c;
    }
    s.count += end - area.border;
  }
  return s;
}

// use_sse2 is taken without a CPU check, so a caller passing true must know that the processor has
// SSE2. In a build without SSE2 the flag has no effect.
VPMContentAnalysis::VPMContentAnalysis(bool use_sse2)
#if defined(__SSE2__)
    : temporal_(use_sse2 ? &TemporalSumsSse2 : &ContentTemporalSumsPlain),
      spatial_(use_sse2 ? &SpatialSumsSse2 : &ContentSpatialSumsPlain),
#else
    : temporal_(&ContentTemporalSumsPlain),
      spatial_(&ContentSpatialSumsPlain),
#endif
      width_(0),
      height_(0),
      skip_num_(1),
      border_(kBorder),
      motion_magnitude_(0.0f),
      spatial_pred_err_(0.0f),
      spatial_pred_err_h_(0.0f),
      spatial_pred_err_v_(0.0f),
      first_frame_(true),
      ca_init_(false) {
#if !defined(__SSE2__)
  (void)use_sse2;
#endif
}

VPMContentAnalysis::~VPMContentAnalysis() {}

// Asks for the memory back too, as clear alone keeps the capacity. The empty previous_ makes the
// next ComputeContentMetrics call initialise again.
void VPMContentAnalysis::Release() {
  previous_.clear();
  previous_.shrink_to_fit();
  width_ = 0;
  height_ = 0;
  first_frame_ = true;
  ca_init_ = false;
}

int32_t VPMContentAnalysis::Initialize(int width, int height) {
  width_ = width;
  height_ = height;
  first_frame_ = true;
  // Large pictures skip rows: every 2nd from 704x576, every 4th from 1920x1080.
  skip_num_ = 1;
  if (height >= 576 && width >= 704) skip_num_ = 2;
  // Comes after the smaller limit to override it: 1280x720 gets 2, 1920x1080 gets 4, and an
  // upright 1080x1920 stays at 2.
  if (height >= 1080 && width >= 1920) skip_num_ = 4;
  previous_.clear();
  ca_init_ = false;
  // previous_ is already empty at this point, so ComputeContentMetrics tries again and returns
  // null for each further picture this small.
  if (width <= 32 || height <= 32) return VPM_PARAMETER_ERROR;
  metrics_ = VideoContentMetrics();
  previous_.assign(static_cast<size_t>(width) * height, 0);
  return VPM_OK;
}

VideoContentMetrics* VPMContentAnalysis::ComputeContentMetrics(const I420VideoFrame& frame) {
  if (frame.IsZeroSize()) return nullptr;
  if (frame.width() != width_ || frame.height() != height_ || previous_.empty()) {
    if (Initialize(frame.width(), frame.height()) != VPM_OK) return nullptr;
  }
  const uint8_t* luma = frame.buffer(kYPlane);
  const int stride = frame.stride(kYPlane);
  ComputeSpatialMetrics(luma, stride);
  // A first frame has only the zeros from Initialize to compare with, which would count as
  // movement.
  if (!first_frame_) ComputeMotionMetrics(luma, stride);
  // Must follow the motion step, which still reads the old picture. Copying row by row drops the
  // stride padding.
  for (int y = 0; y < height_; ++y) {
    memcpy(&previous_[static_cast<size_t>(y) * width_], luma + static_cast<ptrdiff_t>(y) * stride,
           width_);
  }
  first_frame_ = false;
  ca_init_ = true;
  metrics_.motion_magnitude = motion_magnitude_;
  metrics_.spatial_pred_err = spatial_pred_err_;
  metrics_.spatial_pred_err_h = spatial_pred_err_h_;
  metrics_.spatial_pred_err_v = spatial_pred_err_v_;
  // Points at a member, so the next analysis overwrites the values.
  return &metrics_;
}

ContentAnalysisArea VPMContentAnalysis::Area(const uint8_t* luma, int stride) const {
  return ContentAnalysisArea{luma, stride, width_, height_, border_, skip_num_};
}

void VPMContentAnalysis::ComputeSpatialMetrics(const uint8_t* luma, int stride) {
  const ContentSpatialSums s = spatial_(Area(luma, stride));
  // A black picture predicts perfectly.
  if (s.pixel_sum == 0) {
    spatial_pred_err_ = spatial_pred_err_h_ = spatial_pred_err_v_ = 0.0f;
    return;
  }
  const float norm = static_cast<float>(s.pixel_sum);
  // err2 holds four times the distance to the average of the neighbours, hence the division by 4;
  // the two-neighbour errors are halved. A pixel of 100 among neighbours of 90 gives 40 / 4 = 10,
  // and 10 / 100 is 0.1.
  spatial_pred_err_ = static_cast<float>(s.err2 >> 2) / norm;
  spatial_pred_err_h_ = static_cast<float>(s.err_h >> 1) / norm;
  spatial_pred_err_v_ = static_cast<float>(s.err_v >> 1) / norm;
}

void VPMContentAnalysis::ComputeMotionMetrics(const uint8_t* luma, int stride) {
  const ContentTemporalSums s = temporal_(Area(luma, stride), previous_.data());
  motion_magnitude_ = 0.0f;
  if (s.diff_sum == 0 || s.count == 0) return;
  const double n = static_cast<double>(s.count);
  const double mean = s.pixel_sum / n;
  // Variance as mean square minus squared mean. Half the pixels at 50 and half at 150 give 12500 -
  // 10000 = 2500; a mean difference of 5 then yields 5 / 50 = 0.1.
  const double contrast = s.pixel_sq_sum / n - mean * mean;
  // A flat picture has no contrast, and rounding may even push it below zero; motion then stays 0
  // instead of dividing by zero or taking the root of a negative number.
  if (contrast > 0.0) {
    motion_magnitude_ = static_cast<float>((s.diff_sum / n) / std::sqrt(contrast));
  }
}

}  // namespace TavroRTC
