/*
 * Feeds each captured frame to up to two encoders: stream 0 gets it as it is, stream 1 gets a
 * cropped and scaled copy at a lower rate. InitEncode derives the stream 1 settings and sizes
 * scaled_ and decimator_, so it has to come before Encode. Every start of an encoder goes through
 * InitStream, which reapplies the stored settings, callback and resize listener. SetFeedbackInfo
 * only sets flags for the streams, and the next Encode acts on them. A failing hardware encoder is
 * replaced by the software one of the same stream through SelectEncoderImplementation.
 */
#include "modules/video_coding/codecs/avcodec/src/dual_stream_h264_encoder.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Integer rounding for values of 0 or more: 162 to a multiple of 4 gives 165 / 4 * 4 = 164.
int RoundUpTo(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

// The hardware slots stay null, so a later request for hardware returns an error and leaves the
// software encoder running.
DualStreamH264Encoder::DualStreamH264Encoder(const H264EncoderParameters* parameters)
    : DualStreamH264Encoder(parameters,
                            std::unique_ptr<VideoEncoder>(new AVEncoder(0, parameters)), nullptr,
                            std::unique_ptr<VideoEncoder>(new AVEncoder(1, parameters)),
                            nullptr) {}

DualStreamH264Encoder::DualStreamH264Encoder(const H264EncoderParameters* parameters,
                                             std::unique_ptr<VideoEncoder> software0,
                                             std::unique_ptr<VideoEncoder> hardware0,
                                             std::unique_ptr<VideoEncoder> software1,
                                             std::unique_ptr<VideoEncoder> hardware1)
    : parameters_(parameters) {
  encoders_[kSoftware0] = std::move(software0);
  encoders_[kHardware0] = std::move(hardware0);
  encoders_[kSoftware1] = std::move(software1);
  encoders_[kHardware1] = std::move(hardware1);
  // active_ holds plain pointers into encoders_, which keeps the ownership; both streams start on
  // software.
  active_[0] = encoders_[kSoftware0].get();
  active_[1] = encoders_[kSoftware1].get();
  Trace::Add(kTraceMemory, kTraceVideo, -1, "%s created", "DualStreamH264Encoder");
}

DualStreamH264Encoder::~DualStreamH264Encoder() {
  // Runs while encoders_ still owns the objects that active_ points to.
  Release();
  Trace::Add(kTraceMemory, kTraceVideo, -1, "%s deleted", "DualStreamH264Encoder");
}

int32_t DualStreamH264Encoder::InitStream(int stream) {
  VideoEncoder* encoder = active_[stream];
  if (encoder == nullptr) return kVideoCodecError;
  // Released first, because this also restarts an encoder that is already running.
  encoder->Release();
  int32_t result = encoder->InitEncode(&settings_[stream], cores_, max_payload_size_);
  // The two results are added, and callers in this class test only whether the sum is negative.
  result += encoder->RegisterEncodeCompleteCallback(callback_);
  // Only stream 0 reports to the resize listener.
  if (stream == 0) encoder->SetResizeListener(resize_listener_);
  return result;
}

int32_t DualStreamH264Encoder::InitEncode(const VideoCodec* codecSettings, int32_t numberOfCores,
                                          uint32_t maxPayloadSize) {
  // Width, height and frame rate are used as divisors below, so zero is refused before any setting
  // is changed.
  if (codecSettings == nullptr || codecSettings->width == 0 || codecSettings->height == 0 ||
      codecSettings->maxFramerate == 0) {
    Trace::Add(kTraceError, kTraceVideo, -1, "%s Bad parameters", "InitEncode");
    return kVideoCodecErrParameter;
  }
  settings_[0] = *codecSettings;
  settings_[1] = *codecSettings;
  cores_ = numberOfCores;
  max_payload_size_ = maxPayloadSize;
  const int w = codecSettings->width;
  const int h = codecSettings->height;
  int width = 0;
  int height = 0;
  uint32_t bitrate = 0;
  // Without parameters the custom sizing applies; the fixed size table needs parameters with
  // custom mode off and engine mode class 1.
  const bool custom = parameters_ == nullptr || parameters_->CustomCodecMode() ||
                      parameters_->EngineModeClass() != 1;
  if (custom) {
    // Small sources are scaled to about 45 percent: 320x240 gives 160 * 0.9 = 144 wide and 240 *
    // 144 / 320 = 108 high.
    if (std::max(w, h) <= 639) {
      width = RoundUpTo(static_cast<int>((w / 2) * 0.9), 4);
      height = RoundUpTo(h * width / w, 2);
    } else if (h < w) {
      // The longer side becomes 288 and the other follows the aspect: 640x360 gives 360 * 288 /
      // 640 = 162, so 288x162. A square source takes the branch below and gives 288x288.
      height = RoundUpTo(h * 288 / w, 2);
      width = 288;
    } else {
      width = RoundUpTo(w * 288 / h, 4);
      height = 288;
    }
    const double rate_part = std::pow(static_cast<double>(5 / codecSettings->maxFramerate), 0.75);
    const double size_part = std::pow(static_cast<double>(width / w), 1.5);
    bitrate = static_cast<uint32_t>(codecSettings->maxBitrate * std::max(0.1, rate_part * size_part));
  } else {
    // Height over width, matched within 0.1, and the first match wins: 1280x720 gives 0.5625 and
    // so 192x108. The first two ranges overlap slightly, so a ratio of 0.655 still takes the
    // first.
    const double a = static_cast<double>(h) / w;
    if (std::fabs(a - 0.5625) < 0.1) {
      width = 192, height = 108, bitrate = 50;
    } else if (std::fabs(a - 0.75) < 0.1) {
      width = 160, height = 120, bitrate = 45;
    } else if (std::fabs(a - 1.0) < 0.1) {
      width = 160, height = 160, bitrate = 68;
    } else if (std::fabs(a - 1.33) < 0.1) {
      width = 120, height = 160, bitrate = 45;
    } else if (std::fabs(a - 1.78) < 0.1) {
      width = 108, height = 192, bitrate = 50;
    } else {
      // For ratios outside the table the longer side is 160 and the other is cut to an even
      // number: a ratio of 2 gives 160 / 2 = 80, so 80x160.
      width = a > 1 ? (static_cast<int>(160 / a) / 2) * 2 : 160;
      height = a < 1 ? (static_cast<int>(160 * a) / 2) * 2 : 160;
      bitrate = 68;
    }
  }
  // The explicit low stream values override either sizing mode, one by one; a zero keeps the value
  // derived above, or 5 for the frame rate.
  uint32_t frame_rate = 5;
  if (codecSettings->lowStreamWidth != 0) width = codecSettings->lowStreamWidth;
  if (codecSettings->lowStreamHeight != 0) height = codecSettings->lowStreamHeight;
  if (codecSettings->lowStreamFramerate != 0) frame_rate = codecSettings->lowStreamFramerate;
  if (codecSettings->lowStreamBitrate != 0) bitrate = codecSettings->lowStreamBitrate;
  // An extreme aspect can round a side to 0: 1280x2 gives 2 * 288 / 1280 = 0. The minimum keeps
  // the scaled frame from being empty.
  width = std::max(width, 4);
  height = std::max(height, 2);
  VideoCodec& low = settings_[1];
  low.width = static_cast<uint16_t>(width);
  low.height = static_cast<uint16_t>(height);
  // The field is 8 bits wide, so a larger rate is capped instead of wrapping around.
  low.maxFramerate = static_cast<uint8_t>(std::min<uint32_t>(frame_rate, 255));
  low.startBitrate = low.maxBitrate = bitrate;
  low.codecSpecific.H264.h264KeyFrameInterval = 1;

  // This size is also the target that ScaleIntoStreamOne reads back. The chroma strides round up,
  // so a configured odd width of 109 gets 55.
  scaled_.CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2);
  decimator_.Reset();
  decimator_.EnableTemporalDecimation(true);
  decimator_.SetTargetFrameRate(low.maxFramerate);

  int32_t result = InitStream(0);
  if (result < 0 && hardware_active_[0]) {
    // The switch drops its own result, so stream 0 is initialised once more to get one that can be
    // tested.
    SelectEncoderImplementation(false, 0);
    result = InitStream(0);
    if (result < 0) return result;
  } else if (result < 0) {
    return result;
  }
  return InitStream(1);
}

int32_t DualStreamH264Encoder::SelectEncoderImplementation(bool useHardware, int32_t streamId) {
  if (streamId < 0 || streamId > 1) return kVideoCodecError;
  // The slots are ordered by stream, software before hardware: stream 1 on hardware is 1 * 2 + 1 =
  // 3.
  VideoEncoder* chosen = encoders_[streamId * 2 + (useHardware ? 1 : 0)].get();
  if (chosen == nullptr) return kVideoCodecError;
  if (chosen == active_[streamId]) return kVideoCodecOk;
  // Read before the old encoder is released and handed to the new one at the end, so that the
  // unique frame index carries on across the switch.
  const uint32_t index = active_[streamId] != nullptr ? active_[streamId]->GetLastUniqueFrameIndex() : 0;
  if (active_[streamId] != nullptr) active_[streamId]->Release();
  active_[streamId] = chosen;
  hardware_active_[streamId] = useHardware;
  int32_t result = InitStream(streamId);
  // Only stream 0 falls back at once. For stream 1 the error is returned with hardware still
  // selected, and a failing Encode makes that switch later.
  if (result < 0 && streamId == 0 && useHardware && encoders_[kSoftware0]) {
    active_[0] = encoders_[kSoftware0].get();
    hardware_active_[0] = false;
    result = InitStream(0);
  }
  active_[streamId]->SetUniqueFrameIndex(index);
  return result;
}

void DualStreamH264Encoder::ScaleIntoStreamOne(const I420VideoFrame& frame) {
  const int sw = frame.width();
  const int sh = frame.height();
  const int tw = scaled_.width();
  const int th = scaled_.height();
  // The frame height is a divisor here, so Encode turns away empty frames before calling.
  const double source_aspect = static_cast<double>(sw) / sh;
  const double target_aspect = static_cast<double>(tw) / th;
  int crop_x = 0, crop_y = 0, crop_w = sw, crop_h = sh;
  // Aspects closer than 0.1 are scaled whole, with a slight stretch. Otherwise the centre is cut
  // out: 640x480 into 160x160 gives crop_w 480 and crop_x (640 - 480) / 2 = 80.
  if (std::fabs(source_aspect - target_aspect) >= 0.1) {
    if (source_aspect > target_aspect) {
      // Offsets and sizes are kept even because the chroma planes have half the resolution: crop_x
      // 80 is column 40 there, and an odd offset would shift colour against luma.
      crop_w = std::max(2, static_cast<int>(sh * target_aspect) & ~1);
      crop_x = ((sw - crop_w) / 2) & ~1;
    } else {
      crop_h = std::max(2, static_cast<int>(sw / target_aspect) & ~1);
      crop_y = ((sh - crop_h) / 2) & ~1;
    }
  }
  const int sy = frame.stride(kYPlane), su = frame.stride(kUPlane), sv = frame.stride(kVPlane);
  libyuv::I420Scale(frame.buffer(kYPlane) + crop_y * sy + crop_x, sy,
                    frame.buffer(kUPlane) + (crop_y / 2) * su + crop_x / 2, su,
                    frame.buffer(kVPlane) + (crop_y / 2) * sv + crop_x / 2, sv, crop_w, crop_h,
                    scaled_.buffer(kYPlane), scaled_.stride(kYPlane), scaled_.buffer(kUPlane),
                    scaled_.stride(kUPlane), scaled_.buffer(kVPlane), scaled_.stride(kVPlane), tw,
                    th, libyuv::kFilterBox);
  // Stream 1 encodes scaled_ in place of the source frame, so the times have to be carried over.
  scaled_.set_render_time_ms(frame.render_time_ms());
  scaled_.set_timestamp(frame.timestamp());
}

int32_t DualStreamH264Encoder::Encode(const I420VideoFrame& frame,
                                      const CodecSpecificInfo* codecSpecificInfo,
                                      const std::vector<VideoFrameType>* frameTypes) {
  if (active_[0] == nullptr || active_[1] == nullptr) return kVideoCodecUninitialized;
  if (!stream_zero_off_) {
    int32_t result = active_[0]->Encode(frame, codecSpecificInfo, frameTypes);
    // The same frame is tried again on the software encoder, so the switch need not lose it.
    if (result < 0 && hardware_active_[0]) {
      Trace::Add(kTraceError, kTraceVideo, -1, "Switch to software encoder with stream id 0");
      SelectEncoderImplementation(false, 0);
      result = active_[0]->Encode(frame, codecSpecificInfo, frameTypes);
    }
    // A stream 0 failure ends the call before stream 1 or the decimator sees the frame.
    if (result < 0) return result;
  }
  // Stream 1 is initialised anew each time it is turned on, and also after Release, which clears
  // second_stream_active_.
  if (second_stream_wanted_ && !second_stream_active_) InitStream(1);
  second_stream_active_ = second_stream_wanted_;
  // Counted before the test for stream 1, so the incoming rate is kept up to date while that
  // stream is off.
  decimator_.UpdateIncomingFrameRate();
  if (!second_stream_wanted_ || decimator_.DropFrame()) return kVideoCodecOk;
  // A frame with a native handle goes to stream 1 as it is, without scaling.
  if (frame.native_handle() == nullptr) {
    if (frame.IsZeroSize() || scaled_.IsZeroSize()) return kVideoCodecErrParameter;
    ScaleIntoStreamOne(frame);
  }
  const I420VideoFrame& low = frame.native_handle() != nullptr ? frame : scaled_;
  int32_t result = active_[1]->Encode(low, codecSpecificInfo, frameTypes);
  if (result < 0 && hardware_active_[1]) {
    Trace::Add(kTraceError, kTraceVideo, -1, "Switch to software encoder with stream id 1");
    SelectEncoderImplementation(false, 1);
    result = active_[1]->Encode(low, codecSpecificInfo, frameTypes);
  }
  return result;
}

int32_t DualStreamH264Encoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  // Kept so that InitStream can register it again after a restart or an encoder switch.
  callback_ = callback;
  int32_t result = 0;
  for (VideoEncoder* encoder : active_) {
    if (encoder != nullptr) result += encoder->RegisterEncodeCompleteCallback(callback);
  }
  return result;
}

int32_t DualStreamH264Encoder::Release() {
  for (VideoEncoder* encoder : active_) {
    if (encoder != nullptr) encoder->Release();
  }
  second_stream_active_ = false;
  return kVideoCodecOk;
}

// This and the other run-time controls below reach stream 0 only; stream 1 keeps the settings from
// InitEncode.
int32_t DualStreamH264Encoder::SetChannelParameters(uint32_t packetLoss, int rtt) {
  return active_[0] != nullptr ? active_[0]->SetChannelParameters(packetLoss, rtt) : kVideoCodecError;
}

int32_t DualStreamH264Encoder::SetTargetBitrate(uint32_t kbps) {
  return active_[0] != nullptr ? active_[0]->SetTargetBitrate(kbps) : kVideoCodecError;
}

int32_t DualStreamH264Encoder::SetFrameRate(uint32_t fps) {
  // Also stored, capped to the 8-bit field, so that a restart of stream 0 uses the new rate.
  settings_[0].maxFramerate = static_cast<uint8_t>(std::min<uint32_t>(fps, 255));
  return active_[0] != nullptr ? active_[0]->SetFrameRate(fps) : kVideoCodecError;
}

int32_t DualStreamH264Encoder::SetContentType(int32_t type) {
  return active_[0] != nullptr ? active_[0]->SetContentType(type) : kVideoCodecError;
}

int32_t DualStreamH264Encoder::SetSeiPayload(const uint8_t* bytes, int32_t length) {
  return active_[0] != nullptr ? active_[0]->SetSeiPayload(bytes, length) : kVideoCodecError;
}

void DualStreamH264Encoder::SetResizeListener(EncoderResizeListener* listener) {
  resize_listener_ = listener;
  if (active_[0] != nullptr) active_[0]->SetResizeListener(listener);
}

int32_t DualStreamH264Encoder::GetEncoderStatistics(VideoEncoderStatistics* statistics) {
  return active_[0] != nullptr ? active_[0]->GetEncoderStatistics(statistics) : kVideoCodecError;
}

void DualStreamH264Encoder::SetBcManager(BcManager* manager) {
  bc_manager_ = manager;
  if (active_[0] != nullptr) active_[0]->SetBcManager(manager);
}

void DualStreamH264Encoder::SetFeedbackInfo(const FeedbackInfo& info) {
  second_stream_wanted_ = info.streamCount > 1;
  if (active_[0] != nullptr) active_[0]->SetFeedbackInfo(info);
  // Stream 0 gets no frames while the state is 4, yet Encode still serves stream 1 if it is
  // wanted.
  stream_zero_off_ = info.state == 4;
}

}  // namespace TavroRTC
