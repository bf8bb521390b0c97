/*
 * Encodes I420 frames to H.264 through a table of encoder functions and delivers each result to a
 * callback with the position of its NAL units. InitEncode only stores settings, builds a ladder of
 * picture sizes and allocates buffers; the encoder itself is opened by the first Encode or
 * SetHeaderInfo. Encode writes to raw_buffer_, from which the parser rewrites the frame into
 * image_buffer_, the memory the callback sees. Stream 0 also adapts its size: a resize request
 * moves ladder_step_ and tells the listener, and CheckSize reopens the encoder once frames of the
 * new size arrive.
 */
#include "modules/video_coding/codecs/avcodec/src/av_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "common_video/interface/i420_video_frame.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Ladder levels stop before a side of this many pixels or fewer.
const int kAvEncoderMinLadderSide = 63;
// Largest layout payload taken from the callback for one I frame.
const int32_t kAvEncoderMaxSeiPayload = 64 * 1024;
// Room for the SEI NAL unit and the longer start codes that rewriting adds.
const size_t kAvEncoderRewriteSlack = 1024;

size_t I420Bytes(int width, int height) {
  // The cast comes first so that the product is computed in size_t. A 640x360 picture takes 230400
  // luma and 115200 chroma bytes, 345600 in all.
  return static_cast<size_t>(width) * height * 3 / 2;
}

}  // namespace

AvcEncoderFunctions DefaultAvcEncoderFunctions() {
  AvcEncoderFunctions f;
  f.init = initAvcEncoder;
  f.encode = encodeOneAvcFrame;
  f.release = releaseAvcEncoder;
  f.setComplexity = setAvcEncComplexity;
  f.setHeaderInfo = setAvcEncHeaderInfo;
  f.setFeedbackInfo = setAvcEncFeedbackInfo;
  f.setSpsId = setAvcEncSpsId;
  f.setResizeInfo = setAvcEncResizeInfo;
  f.setUniqueFrameIdx = setAvcEncUniqueFrameIdx;
  f.setKeyFrameInterval = setAvcEncKeyFrameInterval;
  f.setRcParameters = setAvcEncRcParameters;
  f.setResizeForce = setAvcEncResizeForce;
  f.getResizeInfo = getAvcEncResizeInfo;
  f.getUniqueFrameIdx = getAvcEncUniqueFrameIdx;
  f.getFrameType = getAvcEncFrameType;
  f.getConnectionState = getAvcEncConnectionState;
  f.getQp = getAvcEncQp;
  f.getQpStatics = getAvcEncQpStatics;
  f.getResizeRequest = getAvcEncResizeRequest;
  return f;
}

AVEncoder::AVEncoder(int32_t streamId, const H264EncoderParameters* parameters)
    : AVEncoder(streamId, parameters, DefaultAvcEncoderFunctions(), nullptr) {}

AVEncoder::AVEncoder(int32_t streamId, const H264EncoderParameters* parameters,
                     const AvcEncoderFunctions& functions, Clock* clock)
    : stream_id_(streamId),
      parameters_(parameters),
      clock_(clock != nullptr ? clock : Clock::GetSystemClock()),
      functions_(functions) {
  std::memset(&settings_, 0, sizeof(settings_));
  std::memset(&picture_, 0, sizeof(picture_));
  Trace::Add(kTraceMemory, kTraceVideo, stream_id_, "%s created", "AVEncoder");
}

AVEncoder::~AVEncoder() {
  Release();
  Trace::Add(kTraceMemory, kTraceVideo, stream_id_, "%s deleted", "AVEncoder");
}

// Level 0 is the configured size, and each further level scales the width by about 0.707, which
// halves the area. Widths are rounded to a multiple of 4 and heights down to an even number. From
// 1280x720 the next size is 904x508: 1280 * 0.70711 is 905, rounded to 904, and 904 * 0.5625 is
// 508.5, cut to 508. The size after that would be 640x360.
void AVEncoder::BuildLadder(int width, int height) {
  ladder_built_ = true;
  ladder_count_ = 0;
  // Heights are derived from the configured aspect ratio and not from the previous level, so
  // rounding errors do not add up.
  const double aspect = static_cast<double>(height) / width;
  int w = width;
  int h = height;
  while (ladder_count_ < kLadderLevels) {
    if (ladder_count_ > 0) {
      w = ((static_cast<int>(ladder_width_[ladder_count_ - 1] * 0.70711) + 2) / 4) * 4;
      h = (static_cast<int>(w * aspect) / 2) * 2;
    }
    // The configured size is always a level (a small second stream has only that one).
    if (ladder_count_ > 0 && (w <= kAvEncoderMinLadderSide || h <= kAvEncoderMinLadderSide)) {
      break;
    }
    ladder_width_[ladder_count_] = w;
    ladder_height_[ladder_count_] = h;
    ++ladder_count_;
  }
  // The general rule would give 600x338 as the level after 848x480; this case uses 640x360
  // instead. Levels after it keep the sizes already derived from 600.
  if (prefer_frame_rate_ && width == 848 && height == 480 && ladder_count_ > 1) {
    ladder_width_[1] = 640;
    ladder_height_[1] = 360;
  }
  for (int i = 0; i < ladder_count_; ++i) {
    ladder_sps_id_[i] = i;
    // The low limit grows with frame rate and area, both less than linearly, and the high limit is
    // three times as much. For 640x360 at 30 frames per second the area factor is 1 and the rate
    // factor 2 to the power 0.6, about 1.516, giving 303 and 909. CheckSize compares the bitrate
    // averages with these limits.
    const double rate_steps = std::pow(static_cast<double>(frame_rate_ / 15), 0.6);
    const double area = static_cast<double>(ladder_width_[i]) * ladder_height_[i] / 640.0 / 360.0;
    low_bitrate_[i] = static_cast<int32_t>(std::floor(200.0 * rate_steps * std::pow(area, 0.75)));
    high_bitrate_[i] = 3 * low_bitrate_[i];
  }
}

int32_t AVEncoder::InitEncode(const VideoCodec* codecSettings, int32_t /*numberOfCores*/,
                              uint32_t /*maxPayloadSize*/) {
  // Runs before the settings are checked, so a rejected call also closes the previous encoder and
  // leaves the object uninitialised.
  const int32_t released = Release();
  if (released < 0) return released;
  // A zero size or frame rate would reach divisions in the ladder and the rate control.
  if (codecSettings == nullptr || codecSettings->width < 4 || codecSettings->height < 2 ||
      codecSettings->maxFramerate == 0) {
    Trace::Add(kTraceError, kTraceVideo, stream_id_, "%s Bad parameters", "InitEncode");
    return kVideoCodecErrParameter;
  }
  codec_ = *codecSettings;
  std::memset(&settings_, 0, sizeof(settings_));
  settings_.maxBitrate = static_cast<int32_t>(codecSettings->maxBitrate);
  // Rounded down to a multiple of 4 and to an even height, so 1366x767 becomes 1364x766. The
  // minimum of 4x2 checked above keeps both sides from becoming 0.
  settings_.width = codecSettings->width & ~3;
  settings_.height = codecSettings->height & ~1;
  settings_.maxFrameRate = codecSettings->maxFramerate;
  frame_rate_ = codecSettings->maxFramerate;
  settings_.minFrameRate = 1.0f;
  settings_.qpMax = codecSettings->maxQp;
  settings_.qpMin = 10;
  // Has to be decided before BuildLadder runs, because the flag changes the second ladder level.
  if (parameters_ != nullptr && parameters_->LiveForCommunication() &&
      parameters_->PreferFrameRate() && settings_.maxFrameRate > 28 && settings_.width == 848 &&
      settings_.height == 480) {
    prefer_frame_rate_ = 1;
  }
  settings_.preferFrameRate = prefer_frame_rate_;
  settings_.feedbackMode = 0;
  settings_.usage = 257;
  settings_.contentMode = 512;
  settings_.frameRateMode = 768;
  settings_.denoiseState = 1536;
  if (!ladder_built_) BuildLadder(codecSettings->width, codecSettings->height);
  // The raw buffer is the encoder functions' contract size: an I420 picture plus 4 bytes.
  const size_t largest = I420Bytes(ladder_width_[0], ladder_height_[0]);
  // If either allocation fails, both buffers are emptied so that no half of the pair stays
  // allocated, and inited_ remains false.
  try {
    image_buffer_.assign(largest + 4, 0);
    raw_buffer_.assign(largest + 4, 0);
  } catch (const std::bad_alloc&) {
    image_buffer_ = std::vector<uint8_t>();
    raw_buffer_ = std::vector<uint8_t>();
    return kVideoCodecMemory;
  }
  target_bitrate_kbps_ = codecSettings->startBitrate;
  inited_ = true;
  return kVideoCodecOk;
}

// Gives 0 when there are no parameters or no profile is set. Encode compares the result with the
// profile in use on each frame, so a changed parameter reopens the encoder without a call to
// InitEncode.
int32_t AVEncoder::ReadProfile() const {
  int32_t profile = 0;
  if (parameters_ == nullptr || !parameters_->H264Profile(&profile)) profile = 0;
  return profile;
}

// Derives the mode-dependent settings from the parameters, content mode and size each time the
// encoder is opened. The content mode and prefer_frame_rate_ select frameRateMode, which in turn
// selects the frame rate and QP limits. Apart from the profile, a changed parameter read here
// waits for the next opening.
void AVEncoder::configEncoderProfile() {
  AvcEncoderSettings& s = settings_;
  s.profile = ReadProfile();
  int32_t method = 0;
  s.rcMethod = (parameters_ != nullptr && parameters_->RcMethod(&method) && method != 0) ? 3 : 2;
  static const int32_t kLarge[5] = {25, 29, 35, 39, 43};
  static const int32_t kSmall[5] = {22, 24, 30, 32, 37};
  // The limit equals 320x180, and that size itself still gets the small table; 640x360 gets the
  // large one.
  const bool large = s.width * s.height > 57600;
  const int32_t* thresholds = large ? kLarge : kSmall;
  s.qpThreshold0 = thresholds[0];
  s.qpThreshold1 = thresholds[1];
  s.qpThreshold2 = thresholds[2];
  s.qpThreshold3 = thresholds[3];
  s.qpThreshold4 = thresholds[4];
  s.frameRateMode = 768;
  s.denoiseState = 1537;
  // Starting point for the modes below: the minimum frame rate equals the maximum and no frames
  // may be skipped.
  s.minFrameRate = s.maxFrameRate;
  s.frameRateControl = s.adaptiveFlag = s.maxSkipFrames = 0;
  int32_t content = 0;
  // Only stream 0 follows this parameter. Any value other than 1 or 2 keeps the content mode
  // already in the settings.
  if (stream_id_ == 0 && parameters_ != nullptr && parameters_->VideoContent(&content)) {
    if (content == 1) {
      s.contentMode = 514;
      Trace::Add(kTraceInfo, kTraceVideo, stream_id_, "Set movie encoding mode.");
    } else if (content == 2) {
      s.contentMode = 513;
    }
  }
  if (s.contentMode == 513) {
    // A preference for frame rate wins over the content mode, so 772 is reached only without it.
    s.frameRateMode = prefer_frame_rate_ ? 770 : 772;
  } else if (prefer_frame_rate_) {
    s.frameRateMode = 770;
  }
  if (s.frameRateMode == 770) {
    s.frameRateControl = 0;
    s.adaptiveFlag = 1;
    s.minFrameRate = s.maxFrameRate;
    s.maxSkipFrames = 0;
    // With the large table this is 39 + 6 = 45, with the small one 32 + 6 = 38. It replaces the
    // maximum QP taken from the codec settings.
    s.qpMax = s.qpThreshold3 + 6;
  } else if (s.frameRateMode == 772) {
    s.denoiseState = 1536;
    s.frameRateControl = 1;
    s.adaptiveFlag = 0;
    // Mode 772 lets the frame rate fall to 1 and allows up to 10 skipped frames, in exchange for a
    // QP limit based on the highest threshold: 49 with the large table, 43 with the small one.
    s.minFrameRate = 1;
    s.maxSkipFrames = 10;
    s.qpMax = s.qpThreshold4 + 6;
  }
}

// Replaces the current encoder with one for the size in settings_, which the caller must have
// updated first. On failure handle_ stays null, and the next Encode tries to open it again.
int32_t AVEncoder::OpenEncoder() {
  parser_.Reset();
  parser_.SetTargetSize(settings_.width, settings_.height);
  float averages[2] = {0, 0};
  if (handle_ != nullptr) {
    // The averages live in the old handle, so they are read before its release and given to the
    // new one below. CheckSize can then go on judging the bitrate across a change of size. A first
    // opening passes zeros.
    functions_.getResizeInfo(handle_, averages);
    settings_.resizeRequest = 0;
    functions_.release(handle_);
    handle_ = nullptr;
  }
  configEncoderProfile();
  handle_ = functions_.init(&settings_);
  if (handle_ == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, stream_id_, "Fail to open the H.264 encoder %dx%d",
               settings_.width, settings_.height);
    return -1;
  }
  functions_.setResizeInfo(handle_, averages);
  if (settings_.usage != 256) {
    int32_t seconds = 0;
    // Stream 1 has a fixed interval of 1. Other streams use the parameter, or 0 if it is not set.
    if (stream_id_ == 1) {
      seconds = 1;
    } else if (parameters_ == nullptr || !parameters_->KeyFrameInterval(&seconds)) {
      seconds = 0;
    }
    functions_.setKeyFrameInterval(handle_, seconds);
  }
  // On stream 0 the SPS id equals the ladder level, so sizes from different levels are sent under
  // different ids. Stream 1 has an id of its own.
  functions_.setSpsId(handle_,
                      stream_id_ == 1 ? kStreamOneSpsId : ladder_sps_id_[CurrentLevel()]);
  // Pixels per second choose the complexity. 1920x1080 at 30 is 62208000, above the 55296000 of
  // 720p at 60, and gets 1025; 1280x720 at 30 exactly meets the second limit and gets 1026;
  // 640x360 at 30 stays at 1027.
  const double r = static_cast<double>(settings_.width) * settings_.height * settings_.maxFrameRate;
  int32_t complexity = 1027;
  if (settings_.width * settings_.height >= 57600) {
    if (r >= 1280.0 * 720 * 60) complexity = 1025;
    else if (r >= 1280.0 * 720 * 30) complexity = 1026;
  }
  functions_.setComplexity(handle_, complexity);
  return 0;
}

// Returns 0 to encode the frame, 1 to skip it and -1 on failure. Encode calls it for stream 0
// only, with an open handle, and it may replace that handle and change the size in settings_.
int32_t AVEncoder::CheckSize(const I420VideoFrame& frame) {
  const int level = CurrentLevel();
  // After a ladder move the source can still deliver frames of the old width. They are dropped and
  // counted separately, so that GetEncoderStatistics can tell them from other skipped frames.
  if (frame.width() != ladder_width_[level]) {
    ++frames_skipped_;
    ++frames_skipped_resize_;
    return 1;
  }
  // An I420 encoder takes even sides only: an odd last row or column is left out.
  const int width = frame.width() & ~1;
  const int height = frame.height() & ~1;
  // The width fits the level but the encoder is still open at another size, so this is the first
  // frame after a move. The height must match the level too before the encoder is reopened.
  if (width != settings_.width || height != settings_.height) {
    if (frame.height() != ladder_height_[level]) return -1;
    settings_.width = width;
    settings_.height = height;
    if (OpenEncoder() < 0) return -1;
  }
  // In this content mode the ladder position is not adjusted from bitrate or QP.
  if (settings_.contentMode == 513) return 0;
  float averages[2] = {0, 0};
  functions_.getResizeInfo(handle_, averages);
  const float q = static_cast<float>(functions_.getQpStatics(handle_));
  const int32_t t[5] = {settings_.qpThreshold0, settings_.qpThreshold1, settings_.qpThreshold2,
                        settings_.qpThreshold3, settings_.qpThreshold4};
  // Moves one unit from ladder_base_ to ladder_step_ and leaves their sum unchanged: base 1 and
  // step 0 become base 0 and step 1. This happens when the QP is below the lowest threshold, 25
  // with the large table.
  if (settings_.frameRateMode == 770 && q < t[0] && ladder_step_ == 0 && ladder_base_ > 0) {
    --ladder_base_;
    ladder_step_ = 1;
    return 0;
  }
  // The limits belong to the level of ladder_base_, not to the level currently being encoded.
  const float high = static_cast<float>(high_bitrate_[ladder_base_]);
  const float low = static_cast<float>(low_bitrate_[ladder_base_]);
  // Both averages must exceed the limit, so one short peak in a single average is not enough.
  // Alternatively a QP more than 3 below the lowest threshold suffices, under 22 with the large
  // table, as long as no step has been taken.
  if ((averages[0] > high && averages[1] > high) || (q < t[0] - 3 && ladder_step_ == 0)) {
    functions_.setResizeForce(handle_, 2);
    if (ladder_base_ > 0 && ladder_step_ < 2) {
      --ladder_base_;
      ++ladder_step_;
    }
  } else if (averages[0] < low && averages[1] < low && q >= t[4] - 2) {
    // The opposite case: both averages are under the low limit while the QP is within 2 of the
    // highest threshold or above it, from 41 with the large table. One unit goes back from
    // ladder_step_ to ladder_base_, if the ladder has a level there.
    functions_.setResizeForce(handle_, 1);
    if (ladder_step_ > 0 && ladder_base_ + 1 < ladder_count_) {
      ++ladder_base_;
      --ladder_step_;
    }
  }
  return 0;
}

// Only ever grows the buffer. Growing can move it, so pointers from image_buffer_.data() must be
// taken after this call, as Encode does. A failed allocation throws and is not reported through
// the result.
bool AVEncoder::EnsureImageCapacity(size_t bytes) {
  if (image_buffer_.size() >= bytes) return true;
  image_buffer_.resize(bytes);
  return true;
}

// Also returns kVideoCodecOk for a frame without output, whether CheckSize skipped it or the
// encoder produced no bytes; Encoded is not called then.
int32_t AVEncoder::Encode(const I420VideoFrame& frame, const CodecSpecificInfo* /*info*/,
                          const std::vector<VideoFrameType>* frameTypes) {
  ++frames_in_;
  if (!inited_) return kVideoCodecUninitialized;
  if (frame.IsZeroSize()) return kVideoCodecErrParameter;
  if (encode_complete_callback_ == nullptr) return kVideoCodecUninitialized;
  if (handle_ == nullptr || ReadProfile() != settings_.profile) {
    if (OpenEncoder() < 0) return kVideoCodecError;
  }
  const bool key_requested =
      frameTypes != nullptr && !frameTypes->empty() && (*frameTypes)[0] == kKeyFrame;
  // Must come before the plane checks below, because CheckSize may reopen the encoder at a new
  // size and those checks compare with settings_.
  if (stream_id_ == 0) {
    const int32_t check = CheckSize(frame);
    if (check < 0) return kVideoCodecError;
    if (check > 0) return kVideoCodecOk;
  }
  // The encoder reads the planes at its own size, which InitEncode rounded down (width to a
  // multiple of 4, height to even): a frame that covers it with at most those few extra
  // columns and row is encoded without them; any other size is refused.
  if (frame.width() < settings_.width || frame.width() - settings_.width > 3 ||
      frame.height() < settings_.height || frame.height() - settings_.height > 1 ||
      frame.stride(kYPlane) < settings_.width ||
      frame.stride(kUPlane) < (settings_.width + 1) / 2 ||
      frame.stride(kVPlane) < (settings_.width + 1) / 2) {
    return kVideoCodecError;
  }
  // The picture borrows the planes of the frame without copying them, so they are set anew for
  // each frame.
  picture_.strideY = frame.stride(kYPlane);
  picture_.strideU = frame.stride(kUPlane);
  picture_.strideV = frame.stride(kVPlane);
  picture_.planeY = frame.buffer(kYPlane);
  picture_.planeU = frame.buffer(kUPlane);
  picture_.planeV = frame.buffer(kVPlane);
  picture_.width = settings_.width;
  picture_.height = settings_.height;
  // The key frame request goes to the handle, so it has to follow every step above that may
  // replace the handle.
  if (key_requested) functions_.setFeedbackInfo(handle_, nullptr, 0, 1, 0);
  // Passed on for each frame, which is how SetTargetBitrate, SetFrameRate and SetFeedbackInfo take
  // effect without reopening the encoder.
  functions_.setRcParameters(handle_, static_cast<int32_t>(target_bitrate_kbps_),
                             static_cast<int32_t>(frame_rate_));
  picture_.timestampMs = clock_->NowMs();
  // Offers the index after the last one, 42 after 41. The value in use is read back after a
  // successful call; after a failed one 42 is offered again.
  functions_.setUniqueFrameIdx(handle_, static_cast<int32_t>(last_unique_index_ + 1));

  const int64_t start_ms = clock_->NowMs();
  const int32_t bytes = functions_.encode(handle_, &picture_, raw_buffer_.data());
  if (bytes < 0) {
    Trace::Add(kTraceError, kTraceVideo, stream_id_, "Reopen Encoder due to Failure.");
    // This frame is lost, but the next one meets a fresh encoder. The result can be ignored
    // because a null handle makes the next Encode open it again.
    OpenEncoder();
    return kVideoCodecError;
  }
  last_unique_index_ = static_cast<uint32_t>(functions_.getUniqueFrameIdx(handle_));
  int32_t length = 0;
  if (bytes > 0) {
    // The slice type is needed before rewriting, as it decides whether layout data is requested
    // and added to this frame.
    parser_.ParseFrame(raw_buffer_.data(), bytes);
    const bool intra = parser_.SliceType() == kSliceI;
    if (intra && stream_id_ == 0) {
      std::vector<uint8_t> payload(kAvEncoderMaxSeiPayload);
      const int32_t n =
          encode_complete_callback_->TakeSeiPayload(payload.data(), kAvEncoderMaxSeiPayload);
      if (n > 0) {
        // Limits the reported length to the size of the buffer that was offered.
        const int32_t taken = std::min(n, kAvEncoderMaxSeiPayload);
        parser_.SetUserData(payload.data(), taken);
        pending_user_data_ = std::max(pending_user_data_, static_cast<size_t>(taken));
      }
    }
    // User data may make the unit longer than a picture: emulation prevention can add one
    // byte in three.
    EnsureImageCapacity(static_cast<size_t>(bytes) + pending_user_data_ * 3 / 2 +
                        kAvEncoderRewriteSlack);
    length = parser_.RewriteFrame(image_buffer_.data(), static_cast<int>(image_buffer_.size()),
                                  raw_buffer_.data(), bytes,
                                  static_cast<int32_t>(last_unique_index_));
    if (length < 0) return kVideoCodecError;
    if (intra) pending_user_data_ = 0;
    parser_.SplitNalUnits(image_buffer_.data(), length);
    // The fragmentation header counts in 16 bits, so units beyond 65535 are left out of it.
    const size_t count = std::min<size_t>(parser_.nal_count(), UINT16_MAX);
    fragmentation_.VerifyAndAllocateFragmentationHeader(static_cast<uint16_t>(count));
    // The header object is reused between frames, so the count is set explicitly to match the
    // entries written below.
    fragmentation_.fragmentationVectorSize = static_cast<uint16_t>(count);
    for (size_t i = 0; i < count; ++i) {
      fragmentation_.fragmentationOffset[i] = parser_.nal_offset(i);
      fragmentation_.fragmentationLength[i] = parser_.nal_size(i);
      fragmentation_.fragmentationTimeDiff[i] = 0;
      fragmentation_.fragmentationPlType[i] = 0;
    }
  }
  if (stream_id_ == 0) {
    // Covers encoding and rewriting but not the delivery to the callback. A minimum of 0 stands
    // for no value yet.
    const int64_t spent = clock_->NowMs() - start_ms;
    encode_time_total_ += spent;
    if (encode_time_min_ == 0 || encode_time_min_ > spent) encode_time_min_ = spent;
    if (encode_time_max_ < spent) encode_time_max_ = spent;
  }
  const int32_t type = functions_.getFrameType(handle_);
  if (stream_id_ == 0) {
    // Read before the return for empty output, so a frame the encoder skipped can still lead to a
    // change of size.
    const int32_t request = functions_.getResizeRequest(handle_);
    if (request != 0) notifyVideoFrameResize(request);
  }
  if (bytes == 0) {
    if (stream_id_ == 0) ++frames_skipped_;
    return kVideoCodecOk;
  }
  if (stream_id_ == 0) {
    ++frames_encoded_;
    last_qp_ = functions_.getQp(handle_);
    qp_sum_ += last_qp_;
  }
  encoded_image_._frameType = (type == 1 || type == 2) ? kKeyFrame : kDeltaFrame;
  encoded_image_._timeStamp = frame.timestamp();
  encoded_image_._captureTimeMs = frame.render_time_ms();
  encoded_image_._encodedWidth = static_cast<uint32_t>(frame.width());
  encoded_image_._encodedHeight = static_cast<uint32_t>(frame.height());
  encoded_image_._rotation = frame.rotation();
  // Points into image_buffer_, which the next Encode overwrites and Release frees. A receiver that
  // needs the data for longer has to copy it during Encoded.
  encoded_image_._buffer = image_buffer_.data();
  encoded_image_._length = static_cast<uint32_t>(length);
  encoded_image_._size = static_cast<uint32_t>(image_buffer_.size());
  encoded_image_._completeFrame = true;
  encode_complete_callback_->Encoded(encoded_image_, nullptr, &fragmentation_, last_unique_index_,
                                     stream_id_);
  return kVideoCodecOk;
}

int32_t AVEncoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  encode_complete_callback_ = callback;
  return kVideoCodecOk;
}

// Closes the encoder and gives the buffers back; clear alone would keep their capacity. The
// ladder, callback, listener and statistics are kept for a later InitEncode.
int32_t AVEncoder::Release() {
  if (handle_ != nullptr) functions_.release(handle_);
  handle_ = nullptr;
  image_buffer_.clear();
  image_buffer_.shrink_to_fit();
  raw_buffer_.clear();
  raw_buffer_.shrink_to_fit();
  inited_ = false;
  return kVideoCodecOk;
}

int32_t AVEncoder::SetChannelParameters(uint32_t, int) { return kVideoCodecOk; }

int32_t AVEncoder::SetTargetBitrate(uint32_t kbps) {
  target_bitrate_kbps_ = kbps;
  return kVideoCodecOk;
}

int32_t AVEncoder::SetFrameRate(uint32_t fps) {
  if (!inited_) return kVideoCodecUninitialized;
  frame_rate_ = fps;
  settings_.maxFrameRate = static_cast<float>(fps);
  // Keeps the range valid when the rate falls: with both limits at 30, a new rate of 15 lowers the
  // minimum to 15 as well.
  if (settings_.minFrameRate > settings_.maxFrameRate) settings_.minFrameRate = settings_.maxFrameRate;
  return kVideoCodecOk;
}

int32_t AVEncoder::SetContentType(int32_t type) {
  // InitEncode sets the mode back to 512, so this has to be called after it. CheckSize sees the
  // new mode at the next frame, while the frame rate mode derived from it changes only when the
  // encoder is reopened.
  settings_.contentMode = (type == 2048 || type == 2049) ? 513 : 512;
  return kVideoCodecOk;
}

// Null or empty data is ignored and still answered with kVideoCodecOk; data set earlier is not
// withdrawn by it.
int32_t AVEncoder::SetSeiPayload(const uint8_t* bytes, int32_t length) {
  if (bytes != nullptr && length > 0) {
    parser_.SetUserData(bytes, length);
    pending_user_data_ = std::max(pending_user_data_, static_cast<size_t>(length));
  }
  return kVideoCodecOk;
}

int32_t AVEncoder::SetHeaderInfo(const uint8_t* bytes, int32_t length) {
  // Parsed first, so that unusable header bytes do not cause an encoder to be opened.
  if (!parser_.ParseHeaderInfo(bytes, length)) return kVideoCodecError;
  if (handle_ == nullptr) {
    if (!inited_ || OpenEncoder() < 0) return kVideoCodecError;
  }
  functions_.setHeaderInfo(handle_, &parser_.header_info());
  return kVideoCodecOk;
}

void AVEncoder::SetResizeListener(EncoderResizeListener* listener) { resize_listener_ = listener; }

// Reports the interval since the previous successful call, because the counters are cleared at the
// end. If no frame was encoded, averageQp is not written and keeps the value the caller put there.
int32_t AVEncoder::GetEncoderStatistics(VideoEncoderStatistics* statistics) {
  if (!inited_ || statistics == nullptr) return kVideoCodecError;
  statistics->framesIn = frames_in_;
  statistics->framesEncoded = frames_encoded_;
  statistics->framesSkipped = frames_skipped_;
  statistics->totalEncodeTimeMs = encode_time_total_;
  statistics->minEncodeTimeMs = encode_time_min_;
  statistics->maxEncodeTimeMs = encode_time_max_;
  if (frames_encoded_ > 0) {
    statistics->averageQp = static_cast<int32_t>(qp_sum_ / frames_encoded_);
  } else {
    Trace::Add(kTraceDebug, kTraceVideo, stream_id_, "%s encoded 0 frames ",
               "GetEncoderStatistics");
    if (frames_skipped_ == frames_skipped_resize_ || frames_skipped_resize_ > 4) {
      Trace::Add(kTraceDebug, kTraceVideo, stream_id_,
                 "%s skipped frames in total: %d, skipped frame after resize:%d",
                 "GetEncoderStatistics", frames_skipped_, frames_skipped_resize_);
    }
  }
  frames_in_ = frames_encoded_ = frames_skipped_ = frames_skipped_resize_ = 0;
  qp_sum_ = encode_time_total_ = encode_time_min_ = encode_time_max_ = 0;
  return kVideoCodecOk;
}

void AVEncoder::SetBcManager(BcManager*) {}

void AVEncoder::SetFeedbackInfo(const FeedbackInfo& info) {
  // Of the feedback only the target bitrate is used, and only by stream 0. Encode applies it with
  // the next frame.
  if (stream_id_ == 0) target_bitrate_kbps_ = static_cast<uint32_t>(info.targetBitrateKbps);
}

uint32_t AVEncoder::GetLastUniqueFrameIndex() { return last_unique_index_; }

// The next Encode offers the value after this one to the encoder.
void AVEncoder::SetUniqueFrameIndex(uint32_t index) { last_unique_index_ = index; }

// Direction 1 takes a step to a smaller size and 2 takes one back. Gives -1 for another direction
// or a missing listener, 0 when nothing moves, and otherwise the listener's answer.
int32_t AVEncoder::notifyVideoFrameResize(int32_t direction) {
  if (direction == 0) return 0;
  if (direction < 0 || direction > 2 || resize_listener_ == nullptr) return -1;
  const int level = CurrentLevel();
  // The encoder has not reached the size of the current level, so an earlier move is still under
  // way and no further one is added to it.
  if (settings_.width != ladder_width_[level] || settings_.height != ladder_height_[level]) {
    return 0;
  }
  if (direction == 1) {
    // At most two steps can be outstanding, and never past the last level of the ladder.
    if (ladder_step_ >= 2 || level + 1 >= ladder_count_) return 0;
    ++ladder_step_;
  } else {
    if (ladder_step_ <= 0) return 0;
    --ladder_step_;
  }
  // ladder_step_ has already changed when the listener is told, so from now on CheckSize skips
  // frames that do not have the new width.
  const int next = CurrentLevel();
  const int new_width = ladder_width_[next];
  const int new_height = ladder_height_[next];
  // The ladder holds no empty level: a move up lands on a size that was opened before.
  TAVRO_CHECK(new_width);
  TAVRO_CHECK(new_height);
  return resize_listener_->ResizeFrame(new_width, new_height);
}

}  // namespace TavroRTC
