/*
 * Prepares camera frames for the encoder: drops surplus ones, turns and crops the rest to suit the
 * target's orientation, scales them and measures their content. A frame passes these steps in that
 * order, so no pixel work is spent on a dropped frame and the measures describe the final picture.
 * Turning and scaling each write to a frame owned by the object, which is reused for the next
 * picture. The drop decision and the target size come from the decimator and the resampler, which
 * the setters configure.
 */
#include "modules/video_processing/main/source/frame_preprocessor.h"

#include <cstddef>
#include <cstring>

#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "system_wrappers/interface/cpu_features_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {
// Pictures this narrow or low are not worth encoding.
const int kMinFrameSide = 15;
// Content analysis runs on every second frame.
const uint32_t kContentAnalysisInterval = 2;

int RoundDownToEven(int value) { return value & ~1; }
}  // namespace

VPMFramePreprocessor::VPMFramePreprocessor()
    : id_(0),
      content_metrics_(nullptr),
      max_frame_rate_(0),
      enable_ca_(false),
      frame_count_(0) {}

VPMFramePreprocessor::~VPMFramePreprocessor() {}

// The measures live inside the analyser, so the pointer to them is cleared along with it. Analysis
// stays off until it is enabled again.
void VPMFramePreprocessor::Reset() {
  content_analysis_.reset();
  decimator_.Reset();
  content_metrics_ = nullptr;
  spatial_resampler_.Reset();
  enable_ca_ = false;
  frame_count_ = 0;
}

void VPMFramePreprocessor::EnableTemporalDecimation(bool enable) {
  decimator_.EnableTemporalDecimation(enable);
}

void VPMFramePreprocessor::SetInputFrameResampleMode(int mode) {
  spatial_resampler_.SetResamplingMode(mode);
}

int32_t VPMFramePreprocessor::SetMaxFramerate(uint32_t max_frame_rate) {
  if (max_frame_rate == 0) return VPM_PARAMETER_ERROR;
  max_frame_rate_ = max_frame_rate;
  return decimator_.SetMaxFrameRate(max_frame_rate);
}

// The size is set first, so a size the resampler refuses leaves the frame rate as it was. The
// decimator refuses only a rate of 0, which is already ruled out here, so its result is not
// needed.
int32_t VPMFramePreprocessor::SetTargetResolution(uint32_t width, uint32_t height,
                                                  uint32_t frame_rate) {
  if (width == 0 || height == 0 || frame_rate == 0) return VPM_PARAMETER_ERROR;
  const int32_t result = spatial_resampler_.SetOutputSize(static_cast<int32_t>(width),
                                                               static_cast<int32_t>(height));
  if (result != VPM_OK) return result;
  decimator_.SetTargetFrameRate(frame_rate);
  return VPM_OK;
}

uint32_t VPMFramePreprocessor::DecimatedFrameRate() { return decimator_.DecimatedFrameRate(); }

uint32_t VPMFramePreprocessor::DecimatedWidth() const {
  return static_cast<uint32_t>(spatial_resampler_.TargetWidth());
}

uint32_t VPMFramePreprocessor::DecimatedHeight() const {
  return static_cast<uint32_t>(spatial_resampler_.TargetHeight());
}

// The arrival must be recorded before the decision, which relies on the updated rate. Each call
// counts as one arrived frame.
bool VPMFramePreprocessor::ShouldDropFrame() {
  decimator_.UpdateIncomingFrameRate();
  if (!decimator_.DropFrame()) return false;
  Trace::Add(kTraceStream, kTraceVideo, id_, "Drop frame due to frame rate");
  return true;
}

void VPMFramePreprocessor::EnableContentAnalysis(bool enable) {
  // Switching off keeps the analyser: the measures handed out point into it.
  if (enable && !content_analysis_) {
    // The processor is asked at run time (through the replaceable query), not only the build.
    content_analysis_ = std::make_unique<VPMContentAnalysis>(GetCpuFeature(kSSE2) != 0);
  }
  enable_ca_ = enable;
}

// On success *processed_frame is null if the frame needed neither turning nor scaling, and the
// caller goes on with its own frame. Otherwise it points to a member that a later call overwrites.
// On an error or a drop it is not written.
int32_t VPMFramePreprocessor::PreprocessFrame(const I420VideoFrame& frame,
                                              I420VideoFrame** processed_frame, int rotation,
                                              int target_width, int target_height) {
  const int width = frame.width();
  const int height = frame.height();
  if (frame.IsZeroSize() || width <= kMinFrameSide || height <= kMinFrameSide ||
      target_width <= 0 || target_height <= 0) {
    return VPM_PARAMETER_ERROR;
  }
  // Brings negative and large angles into 0 to 359: -90 becomes 270 and 450 becomes 90.
  const int degrees = ((rotation % 360) + 360) % 360;
  if (degrees % 90 != 0) return VPM_PARAMETER_ERROR;
  // Comes after the argument checks, so rejected frames do not count towards the incoming rate.
  if (ShouldDropFrame()) return VPM_FRAME_DROPPED;

  const bool source_landscape = width > height;
  const bool target_landscape = target_width > target_height;
  I420VideoFrame* out = nullptr;
  const I420VideoFrame* to_scale = &frame;
  // Differing orientations need a crop even without a turn. A square picture counts as portrait
  // here.
  if (degrees != 0 || source_landscape != target_landscape) {
    const int32_t result = RotateAndCrop(frame, degrees, target_width, target_height);
    if (result != VPM_OK) return result;
    to_scale = &rotation_frame_;
    out = &rotation_frame_;
  }
  if (spatial_resampler_.NeedsResampling(to_scale->width(), to_scale->height())) {
    const int32_t result = spatial_resampler_.ResampleFrame(*to_scale, &resampled_frame_);
    if (result != VPM_OK) return result;
    out = &resampled_frame_;
  }
  *processed_frame = out;

  // The counter runs whether or not analysis is on, so the analysed frames keep
  // one parity across switching it.
  if (enable_ca_ && content_analysis_ && frame_count_ % kContentAnalysisInterval == 0) {
    // Measures of the picture the encoder will get.
    content_metrics_ = content_analysis_->ComputeContentMetrics(out != nullptr ? *out : frame);
  }
  // Dropped and failed frames return earlier and do not advance the counter. Between analysed
  // frames content_metrics_ keeps the previous measures.
  ++frame_count_;
  return VPM_OK;
}

// Expects rotation as 0, 90, 180 or 270 and leaves the result in rotation_frame_. A quarter turn
// that already yields the target's orientation keeps the whole picture: 640x480 becomes 480x640.
int32_t VPMFramePreprocessor::RotateAndCrop(const I420VideoFrame& frame, int rotation,
                                            int target_width, int target_height) {
  const int width = frame.width();
  const int height = frame.height();
  const bool source_landscape = width > height;
  const bool target_landscape = target_width > target_height;
  const bool quarter_turn = rotation == 90 || rotation == 270;
  int crop_x = 0, crop_y = 0;
  // Size of the turned (and cropped) picture.
  int out_width = quarter_turn ? height : width;
  int out_height = quarter_turn ? width : height;
  if (source_landscape != target_landscape && !quarter_turn) {
    // Unturned, the orientations differ: cut the long side to the target's
    // aspect, by a multiple of 4 so both chroma halves stay on whole samples.
    const int even_width = RoundDownToEven(width);
    const int even_height = RoundDownToEven(height);
    if (source_landscape) {
      // For a 640x480 source and a 240x320 target the excess is 640 - 360 = 280 and k is 70: 140
      // columns go on each side, leaving 360x480.
      const int excess = even_width - (target_width * even_height) / target_height;
      const int k = (excess / 2) / 2;
      crop_x = 2 * k;
      out_width = even_width - 4 * k;
      out_height = even_height;
    } else {
      const int excess = even_height - (target_height * even_width) / target_width;
      const int k = (excess / 2) / 2;
      crop_y = 2 * k;
      out_width = even_width;
      out_height = RoundDownToEven(even_height - 4 * k);
    }
  } else if (source_landscape == target_landscape && quarter_turn) {
    // A quarter turn would swap the orientation: keep the centre band that
    // turns into a picture of the source's own aspect.
    if (source_landscape) {
      // 640x480 gives a band of 480 * 480 / 640 = 360 columns starting at 140, which turns into
      // 480x360, again 4:3.
      const int band = height * height / width;
      crop_x = RoundDownToEven((width - band) / 2);
      out_width = height;
      out_height = RoundDownToEven(band);
    } else {
      const int band = width * width / height;
      crop_y = RoundDownToEven((height - band) / 2);
      out_height = width;
      out_width = RoundDownToEven(band);
    }
  }
  // Extreme shapes can leave nothing: a quarter turn of 1600x16 towards a landscape target has a
  // band of 256 / 1600 = 0.
  if (out_width <= 0 || out_height <= 0) return VPM_PARAMETER_ERROR;
  if (rotation_frame_.CreateEmptyFrame(out_width, out_height, out_width, (out_width + 1) / 2,
                                       (out_width + 1) / 2) != 0) {
    return VPM_PARAMETER_ERROR;
  }

  // Pack the source into one contiguous I420 picture of its luma stride S,
  // the picture starting `pad` columns in, as ConvertToI420 reads it.
  const int stride = frame.stride(kYPlane);
  const int half_stride = stride / 2;
  const int half_width = (width + 1) / 2;
  const int half_height = (height + 1) / 2;
  // Even, so that the chroma planes can be shifted by exactly half of it.
  const int pad = RoundDownToEven(stride - width);
  const size_t luma_size = static_cast<size_t>(stride) * height;
  const size_t chroma_size = static_cast<size_t>(half_stride) * half_height;
  const size_t needed = pad + luma_size + 2 * chroma_size;
  // The buffer only grows, so frames of a constant size reuse one allocation.
  if (packing_buffer_.size() < needed || packing_buffer_.size() < 2 * luma_size) {
    packing_buffer_.resize(needed > 2 * luma_size ? needed : 2 * luma_size);
  }
  uint8_t* packed = packing_buffer_.data();
  memcpy(packed + pad, frame.buffer(kYPlane), luma_size);
  const struct {
    PlaneType type;
    size_t offset;
  } chroma[] = {{kUPlane, luma_size + pad / 2}, {kVPlane, luma_size + chroma_size + pad / 2}};
  // Chroma has to follow the luma copy. Shifted by pad, that copy runs pad bytes past luma_size
  // and over the start of U; the bytes that spill are row padding, and U is then written over
  // them. In the other order they would destroy U samples.
  for (const auto& plane : chroma) {
    const uint8_t* src = frame.buffer(plane.type);
    const int src_stride = frame.stride(plane.type);
    // Packed chroma rows lie half_stride apart whatever the source uses, so a different source
    // stride needs a copy row by row.
    if (src_stride == half_stride) {
      memcpy(packed + plane.offset, src, chroma_size);
    } else {
      for (int row = 0; row < half_height; ++row) {
        memcpy(packed + plane.offset + static_cast<size_t>(row) * half_stride,
               src + static_cast<ptrdiff_t>(row) * src_stride, half_width);
      }
    }
  }
  // The crop is counted from the start of the packed row, so pad is added to it. Both are even,
  // which puts the matching chroma column on a whole sample.
  const int result = ConvertToI420(kI420, packed, RoundDownToEven(crop_x + pad), crop_y, stride,
                                   height, packing_buffer_.size(),
                                   static_cast<VideoRotationMode>(rotation), &rotation_frame_);
  if (result != 0) return VPM_GENERAL_ERROR;
  // The turned picture stands in for the source from here on, so it takes over its times.
  rotation_frame_.set_render_time_ms(frame.render_time_ms());
  rotation_frame_.set_timestamp(frame.timestamp());
  return VPM_OK;
}

}  // namespace TavroRTC
