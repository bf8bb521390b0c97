/*
 * Computes luma statistics for a frame and puts the picture filters and the encoder-side
 * preprocessor behind one lock. The statistics need no module and take no lock. The other calls
 * lock and forward to a member, whose result is handed back unchanged, so work on one module runs
 * one call at a time. Callers usually take statistics of a picture first and pass them to the
 * deflickering or brightness calls.
 */
#include "modules/video_processing/main/source/video_processing_impl.h"

#include <cstddef>
#include <cstring>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Pixel counts from which the statistics skip rows and columns (640x480,
// 352x288, 176x144): the exponent of the step in each direction.
uint8_t SubsamplingExponent(int64_t pixels) {
  // The largest limit is tested first and the limits are inclusive. Only the area counts, so
  // 480x640 gives 3 just as 640x480 does.
  if (pixels >= 640 * 480) return 3;
  if (pixels >= 352 * 288) return 2;
  if (pixels >= 176 * 144) return 1;
  return 0;
}

}  // namespace

void VideoProcessingModule::FrameStats::Clear() {
  memset(hist, 0, sizeof(hist));
  mean = 0;
  sum = 0;
  num_pixels = 0;
  sub_sampling_width = 0;
  sub_sampling_height = 0;
}

VideoProcessingModule* VideoProcessingModule::Create(int32_t id) {
  return new VideoProcessingModuleImpl(id);
}

void VideoProcessingModule::Destroy(VideoProcessingModule* module) { delete module; }

// An empty frame is refused before Clear, so stats then keeps its earlier contents. Tracing uses
// -1 because no module is involved.
int32_t VideoProcessingModule::GetFrameStats(FrameStats* stats, const I420VideoFrame& frame) {
  if (frame.IsZeroSize()) {
    Trace::Add(kTraceError, kTraceVideoPreocessing, -1, "zero size frame");
    return VPM_PARAMETER_ERROR;
  }
  const int width = frame.width();
  const int height = frame.height();
  stats->Clear();
  // Widened before the multiplication, so a huge frame cannot overflow int.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  const uint8_t exponent = SubsamplingExponent(pixels);
  stats->sub_sampling_width = exponent;
  stats->sub_sampling_height = exponent;
  const int step = 1 << exponent;
  const uint8_t* luma = frame.buffer(kYPlane);
  const int stride = frame.stride(kYPlane);
  for (int y = 0; y < height; y += step) {
    const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; x += step) {
      ++stats->hist[row[x]];
      stats->sum += row[x];
    }
  }
  // At 640x480 the step is 8: 307200 / 64 = 4800, the 80 x 60 samples the loops visit.
  stats->num_pixels = static_cast<uint32_t>(pixels / (step * step));
  // The divisor is not zero for a frame with at least one pixel: small frames use step 1, and step
  // 2 starts only at 25344 pixels. The mean is rounded down.
  stats->mean = stats->sum / stats->num_pixels;
  return VPM_OK;
}

VideoProcessingModuleImpl::VideoProcessingModuleImpl(int32_t id)
    : id_(id), lock_(CriticalSectionWrapper::Create()) {
  // Hands the id to the members; it takes the lock, which the initialiser list has already
  // created.
  SetModuleId(id);
  Trace::Add(kTraceMemory, kTraceVideoPreocessing, id_, "Created");
}

VideoProcessingModuleImpl::~VideoProcessingModuleImpl() {
  Trace::Add(kTraceMemory, kTraceVideoPreocessing, id_, "Destroyed");
}

int32_t VideoProcessingModuleImpl::SetModuleId(int32_t id) {
  CriticalSectionScoped guard(lock_.get());
  id_ = id;
  deflickering_.ChangeUniqueId(id);
  denoising_.ChangeUniqueId(id);
  brightness_detection_.ChangeUniqueId(id);
  frame_preprocessor_.ChangeUniqueId(id);
  return 0;
}

// One lock spans all four resets, so no frame is processed by a half-reset module. The id is kept.
void VideoProcessingModuleImpl::Reset() {
  CriticalSectionScoped guard(lock_.get());
  deflickering_.Reset();
  denoising_.Reset();
  brightness_detection_.Reset();
  frame_preprocessor_.Reset();
}

// The lock is held for the whole picture, so a long filter run delays even the getters and
// setters.
int32_t VideoProcessingModuleImpl::Deflickering(I420VideoFrame* frame, FrameStats* stats) {
  CriticalSectionScoped guard(lock_.get());
  return deflickering_.ProcessFrame(frame, stats);
}

int32_t VideoProcessingModuleImpl::Denoising(I420VideoFrame* frame) {
  CriticalSectionScoped guard(lock_.get());
  return denoising_.ProcessFrame(frame);
}

int32_t VideoProcessingModuleImpl::BrightnessDetection(const I420VideoFrame& frame,
                                                       const FrameStats& stats) {
  CriticalSectionScoped guard(lock_.get());
  return brightness_detection_.ProcessFrame(frame, stats);
}

void VideoProcessingModuleImpl::EnableTemporalDecimation(bool enable) {
  CriticalSectionScoped guard(lock_.get());
  frame_preprocessor_.EnableTemporalDecimation(enable);
}

int32_t VideoProcessingModuleImpl::SetTargetResolution(uint32_t width, uint32_t height,
                                                       uint32_t frame_rate) {
  CriticalSectionScoped guard(lock_.get());
  return frame_preprocessor_.SetTargetResolution(width, height, frame_rate);
}

int32_t VideoProcessingModuleImpl::SetMaxFrameRate(uint32_t max_frame_rate) {
  CriticalSectionScoped guard(lock_.get());
  return frame_preprocessor_.SetMaxFramerate(max_frame_rate);
}

// Locked although it only asks for a value: DecimatedFrameRate is not const.
uint32_t VideoProcessingModuleImpl::OutputFrameRate() {
  CriticalSectionScoped guard(lock_.get());
  return frame_preprocessor_.DecimatedFrameRate();
}

uint32_t VideoProcessingModuleImpl::OutputWidth() {
  CriticalSectionScoped guard(lock_.get());
  return frame_preprocessor_.DecimatedWidth();
}

uint32_t VideoProcessingModuleImpl::OutputHeight() {
  CriticalSectionScoped guard(lock_.get());
  return frame_preprocessor_.DecimatedHeight();
}

void VideoProcessingModuleImpl::SetResamplingMode(int mode) {
  CriticalSectionScoped guard(lock_.get());
  frame_preprocessor_.SetInputFrameResampleMode(mode);
}

// The result comes back through a pointer to a frame, which can be one the preprocessor reuses.
// The lock no longer covers it after the return, so finish with it before the next call.
int32_t VideoProcessingModuleImpl::PreprocessFrame(const I420VideoFrame& frame,
                                                   I420VideoFrame** processed_frame,
                                                   int rotation, int target_width,
                                                   int target_height) {
  CriticalSectionScoped guard(lock_.get());
  return frame_preprocessor_.PreprocessFrame(frame, processed_frame, rotation, target_width,
                                             target_height);
}

// Not a plain query: each call records a frame arrival, so call it once per incoming frame.
bool VideoProcessingModuleImpl::ShouldDropFrame() {
  CriticalSectionScoped guard(lock_.get());
  return frame_preprocessor_.ShouldDropFrame();
}

// The lock covers fetching the pointer, not later reads through it.
VideoContentMetrics* VideoProcessingModuleImpl::CurrentContentMeasures() {
  CriticalSectionScoped guard(lock_.get());
  return frame_preprocessor_.ContentMetrics();
}

void VideoProcessingModuleImpl::EnableContentAnalysis(bool enable) {
  CriticalSectionScoped guard(lock_.get());
  frame_preprocessor_.EnableContentAnalysis(enable);
}

}  // namespace TavroRTC
