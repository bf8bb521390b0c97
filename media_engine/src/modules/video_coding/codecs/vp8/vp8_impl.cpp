// The VP8 encoder: temporal layers, reference picture selection, the second half-size
// stream and the file source.
#include "modules/video_coding/codecs/vp8/vp8_impl.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>

#include <libyuv/scale.h>
#include <vpx/vp8.h>

#include "chat_engine/video_statistics.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// -------------------------------------------------------------------------------------------
// Temporal layers

namespace {

// The lists fall into two groups. rates and decimators hold one entry per layer, while temporalIds
// and pattern are cycles walked by the frame counter. The pattern's length is a multiple of the id
// cycle's (8 and 2, 8 and 4, 16 and 8, 1 and 1), so a given pattern position belongs to the same
// layer on each pass. A new configuration must keep that, or update codes drift onto the wrong
// layer.
struct LayerConfiguration {
  std::vector<int> temporalIds;
  std::vector<float> rates;  // cumulative share of the bitrate
  std::vector<int> decimators;
  std::vector<int> pattern;
};

LayerConfiguration LayerConfigurationOf(int layers) {
  switch (layers) {
    case 2:
      // With two layers, even counter values are base frames with codes 11 or 8, which write the
      // last buffer and do not predict from golden. Odd values are layer 1 with codes 9, 10 or 5,
      // which leave the last buffer alone. Dropping all odd frames therefore removes nothing a
      // base frame predicts from.
      return {{0, 1}, {0.6f, 1.0f}, {2, 1}, {11, 9, 8, 10, 8, 10, 8, 5}};
    case 3:
      return {{0, 2, 1, 2}, {0.4f, 0.6f, 1.0f}, {4, 2, 1}, {11, 7, 9, 5, 8, 5, 10, 5}};
    case 4:
      return {{0, 3, 2, 3, 1, 3, 2, 3},
              {0.25f, 0.4f, 0.6f, 1.0f},
              {8, 4, 2, 1},
              {0, 5, 3, 5, 1, 5, 4, 5, 0, 5, 4, 5, 2, 5, 4, 5}};
    default:
      return {{0}, {1.0f}, {1}, {12}};
  }
}

}  // namespace

// Turns a code from a layer pattern into the libvpx flags that say which of the three reference
// buffers (last, golden, altref) a frame may predict from and which it may overwrite. Codes 5, 6
// and 7 overwrite none of them and also keep the entropy state from being saved, so a receiver
// that misses such a frame can still decode what follows. An unknown code sets no restriction.
int DefaultTemporalLayers::FlagsOfUpdateCode(int code) {
  switch (code) {
    case 0:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    case 1:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF |
             VP8_EFLAG_NO_UPD_ARF;
    case 2:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_ARF;
    case 3:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF |
             VP8_EFLAG_NO_UPD_GF;
    case 4:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_GF;
    case 5:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY | VP8_EFLAG_NO_UPD_GF |
             VP8_EFLAG_NO_UPD_ARF;
    case 6:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY | VP8_EFLAG_NO_REF_ARF |
             VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    case 7:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY |
             VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    case 8:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    case 9:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ARF;
    case 10:
      return VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ARF;
    case 11:
      return VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_ARF;
    case 12:
      return VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    default:
      return 0;
  }
}

// The counter may start anywhere, since it is only used modulo the cycle lengths. EncodeFlags
// advances it before reading, so the first frame uses the position after initialCounter. A layer
// count below 1 is treated as 1.
DefaultTemporalLayers::DefaultTemporalLayers(int numberOfLayers, uint8_t initialCounter)
    : layers_(std::max(1, numberOfLayers)),
      counter_(initialCounter),
      tl0PicIdx_(0),
      lastTimestamp_(0),
      haveTimestamp_(false) {
  TAVRO_CHECK(kMaxTemporalStreams >= layers_) << "kMaxTemporalStreams >= numberOfTemporalLayers";
  const LayerConfiguration config = LayerConfigurationOf(layers_);
  temporalIds_ = config.temporalIds;
  pattern_ = config.pattern;
}

// Writes only the rate and layer fields of cfg, so it serves both first setup and later rate
// changes without touching size or quantizers. The layer targets are cumulative: 500 kbps over
// three layers gives 200, 300 and 500, meaning layer 1's entry already includes the base. The
// decimators 4, 2 and 1 then make a 30 fps input 7.5, 15 and 30 fps.
void DefaultTemporalLayers::ConfigureBitrates(uint32_t bitrateKbps,
                                              vpx_codec_enc_cfg_t* cfg) const {
  const LayerConfiguration config = LayerConfigurationOf(layers_);
  cfg->rc_target_bitrate = bitrateKbps;
  if (layers_ == 1) {
    cfg->ts_number_layers = 1;
    return;
  }
  cfg->ts_number_layers = static_cast<unsigned int>(layers_);
  for (int i = 0; i < layers_; ++i) {
    cfg->ts_target_bitrate[i] = static_cast<unsigned int>(bitrateKbps * config.rates[i] + 0.5f);
    cfg->ts_rate_decimator[i] = static_cast<unsigned int>(config.decimators[i]);
  }
  cfg->ts_periodicity = static_cast<unsigned int>(temporalIds_.size());
  for (size_t i = 0; i < temporalIds_.size(); ++i) {
    cfg->ts_layer_id[i] = static_cast<unsigned int>(temporalIds_[i]);
  }
}

// Must run exactly once for each input frame that goes to the encoder, because it moves the
// counter. CurrentUpdateCode, CurrentLayerId and PopulateCodecSpecific read the same position
// until the next call, so they all describe the frame whose flags were returned here.
int DefaultTemporalLayers::EncodeFlags(uint32_t /*timestamp*/) {
  ++counter_;
  return FlagsOfUpdateCode(CurrentUpdateCode());
}

int DefaultTemporalLayers::CurrentUpdateCode() const {
  return pattern_[counter_ % pattern_.size()];
}

int DefaultTemporalLayers::CurrentLayerId() const {
  return temporalIds_[counter_ % temporalIds_.size()];
}

// Call this after the frame is encoded, when it is known whether it became a key frame. A key
// frame counts as base layer and sync point wherever the counter stands, because it depends on no
// earlier picture.
void DefaultTemporalLayers::PopulateCodecSpecific(bool keyFrame, CodecSpecificInfoVP8* info,
                                                  uint32_t timestamp) {
  if (layers_ == 1) {
    info->temporalIdx = 0xFF;
    info->layerSync = false;
    info->tl0PicIdx = -1;
    return;
  }
  if (keyFrame) {
    info->temporalIdx = 0;
    info->layerSync = true;
  } else {
    info->temporalIdx = static_cast<uint8_t>(CurrentLayerId());
    const int code = CurrentUpdateCode();
    // Codes 1, 3, 7 and 9 all forbid prediction from golden, the buffer that layer 1 writes in
    // these patterns. A receiver that has decoded only the base layer can step up at such a frame.
    info->layerSync = code == 1 || code == 3 || code == 7 || code == 9 || (code == 5 && layers_ == 4);
  }
  // The index goes up once per base picture, not once per call. The main and half-size streams
  // both come here with the same timestamp, and without the timestamp test the second call would
  // count the picture twice. haveTimestamp_ lets a first picture with timestamp 0 count as well.
  // Frames of higher layers report the index of the base picture before them.
  if (info->temporalIdx == 0 && (!haveTimestamp_ || timestamp != lastTimestamp_)) {
    lastTimestamp_ = timestamp;
    haveTimestamp_ = true;
    ++tl0PicIdx_;
  }
  info->tl0PicIdx = tl0PicIdx_;
}

// -------------------------------------------------------------------------------------------
// Reference picture selection

namespace {

// Forward distance between two RTP times (wraps).
uint32_t RtpTimeSince(uint32_t now, uint32_t then) { return now - then; }

const int64_t kMinReferenceUpdateInterval = 900;  // 10 ms at 90 kHz
const double kRttConfidence = 1.33;

}  // namespace

// updateGoldenNext_ and establishedGolden_ start out opposite and ReceivedRPSI keeps them so: one
// long-term buffer is the confirmed reference while the other is next to be overwritten. Setting
// both to the same value would let an update destroy the picture that the receiver is known to
// hold.
void ReferencePictureSelection::Init() {
  updateGoldenNext_ = true;
  establishedGolden_ = false;
  receivedAck_ = false;
  lastSentRefPictureId_ = 0;
  lastSentRefUpdateTime_ = 0;
  lastRefreshTime_ = 0;
  rtt_ = 0;
}

// Only an acknowledgement of the latest reference update counts; one for an older picture is
// ignored, since its buffer may have been rewritten. On a match the buffer just sent becomes the
// established one and the other becomes the next target. After the first match, for example,
// golden is established and altref is written next.
void ReferencePictureSelection::ReceivedRPSI(uint64_t pictureId) {
  // Picture ids of an RPSI carry 14 bits.
  if ((pictureId & 0x3FFF) != (static_cast<uint64_t>(lastSentRefPictureId_) & 0x3FFF)) return;
  receivedAck_ = true;
  establishedGolden_ = updateGoldenNext_;
  updateGoldenNext_ = !updateGoldenNext_;
}

// The distance is taken in unsigned 32-bit arithmetic, so it survives the wrap of the RTP clock:
// from 0xFFFFFF00 to 100 is 356 ticks. A refused request leaves lastRefreshTime_ alone, so the
// window runs from the last refresh granted, not from the last one asked for.
bool ReferencePictureSelection::ReceivedSLI(uint32_t now) {
  // At most one refresh per round trip: every corrupt picture brings another SLI.
  if (static_cast<int64_t>(RtpTimeSince(now, lastRefreshTime_)) <= rtt_) return false;
  lastRefreshTime_ = now;
  return true;
}

// pictureId must be the id the coming frame will carry, because it is stored here and later
// compared with the receiver's acknowledgement. Until a first acknowledgement arrives, both the
// refresh and the periodic update are skipped and frames predict from the last picture as usual.
int ReferencePictureSelection::EncodeFlags(int pictureId, bool sendRefresh, uint32_t now) {
  int flags = 0;
  // A refresh bars the last picture and the unconfirmed long-term buffer, leaving the established
  // reference as the only one to predict from. The receiver has confirmed that picture, so it can
  // recover without a key frame.
  if (sendRefresh && receivedAck_) {
    flags |= VP8_EFLAG_NO_REF_LAST;
    flags |= establishedGolden_ ? VP8_EFLAG_NO_REF_ARF : VP8_EFLAG_NO_REF_GF;
  }
  // The wait gives the acknowledgement time to return before the next update. An rtt_ of 18000
  // ticks (200 ms) gives 23940, while an rtt_ of 0 falls back to the floor of 900.
  const int64_t interval =
      std::max<int64_t>(kMinReferenceUpdateInterval, static_cast<int64_t>(kRttConfidence * rtt_));
  if (receivedAck_ && static_cast<int64_t>(RtpTimeSince(now, lastSentRefUpdateTime_)) > interval) {
    // An update frame predicts from the established buffer alone and is written to the other one.
    // Once it is acknowledged it can thus serve as a reference without depending on pictures that
    // may have been lost.
    flags |= VP8_EFLAG_NO_REF_LAST;
    if (updateGoldenNext_) {
      flags |= VP8_EFLAG_NO_REF_GF | VP8_EFLAG_FORCE_GF | VP8_EFLAG_NO_UPD_ARF;
    } else {
      flags |= VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_FORCE_ARF;
    }
    lastSentRefPictureId_ = pictureId;
    lastSentRefUpdateTime_ = now;
  } else {
    // The unconfirmed reference is neither used nor updated.
    flags |= establishedGolden_ ? VP8_EFLAG_NO_REF_ARF : VP8_EFLAG_NO_REF_GF;
    flags |= VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
  }
  return flags;
}

// A key frame replaces all reference buffers, so earlier acknowledgements say nothing about their
// content any more. Clearing receivedAck_ holds back refreshes and updates until the key frame's
// own id is confirmed.
void ReferencePictureSelection::EncodedKeyFrame(int pictureId) {
  lastSentRefPictureId_ = pictureId;
  receivedAck_ = false;
}

// -------------------------------------------------------------------------------------------
// VP8 encoder

namespace {

// Init flags of the system's own libvpx build; only those this libvpx knows are passed on
// (output partitions among them).
const vpx_codec_flags_t kEncoderInitFlagsStreamType1 = 0x320000;
const vpx_codec_flags_t kEncoderInitFlags = 0x120000;
const vpx_codec_flags_t kEncoderStandardModeLess = 0x80000;
const vpx_codec_flags_t kKnownEncoderInitFlags =
    VPX_CODEC_USE_PSNR | VPX_CODEC_USE_OUTPUT_PARTITION | VPX_CODEC_USE_HIGHBITDEPTH;
static_assert((kEncoderInitFlagsStreamType1 & kKnownEncoderInitFlags) ==
                  (kEncoderInitFlags & kKnownEncoderInitFlags),
              "the stream-type-1 init flags differ only in bits this libvpx ignores");

const int kCpuSpeedNormal = -6;
const int32_t kMinIntraTarget = 300;

// Chroma sides round up, so odd sizes are covered: 5x3 needs 15 luma bytes plus two planes of 3x2,
// 27 in all. The file source relies on the same rounding when it finds its planes.
size_t I420Bytes(int width, int height) {
  return static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) *
                                                   ((height + 1) / 2);
}

// No pixels are copied, so the frame must stay alive and unchanged until vpx_codec_encode returns.
// vpx_img_wrap derives plane addresses and strides as if the picture were one packed block; they
// are overwritten here because the frame has its own plane pointers and strides. The const_casts
// only satisfy the type of vpx_image_t.
void WrapFrame(const I420VideoFrame& frame, vpx_image_t* image) {
  vpx_img_wrap(image, VPX_IMG_FMT_I420, static_cast<unsigned int>(frame.width()),
               static_cast<unsigned int>(frame.height()), 1,
               const_cast<uint8_t*>(frame.buffer(kYPlane)));
  image->planes[VPX_PLANE_Y] = const_cast<uint8_t*>(frame.buffer(kYPlane));
  image->planes[VPX_PLANE_U] = const_cast<uint8_t*>(frame.buffer(kUPlane));
  image->planes[VPX_PLANE_V] = const_cast<uint8_t*>(frame.buffer(kVPlane));
  image->stride[VPX_PLANE_Y] = frame.stride(kYPlane);
  image->stride[VPX_PLANE_U] = frame.stride(kUPlane);
  image->stride[VPX_PLANE_V] = frame.stride(kVPlane);
}

}  // namespace

VP8EncoderImpl::VP8EncoderImpl(bool customCodecMode)
    : customCodecMode_(customCodecMode),
      random_(static_cast<uint32_t>(time(nullptr))),
      inited_(false),
      feedbackMode_(false),
      open_{false, false},
      pictureId_(0),
      cpuSpeed_(kCpuSpeedNormal),
      tokenPartitions_(0),
      maxIntraTarget_(0),
      secondStreamWanted_(false),
      targetBitrateKbps_(0),
      callback_(nullptr),
      resizeListener_(nullptr),
      bcManager_(nullptr),
      frameNumbers_{0, 0},
      lastFlags_(0),
      frames_(0),
      encodeTimeTotalMs_(0),
      encodeTimeMaxMs_(0),
      sizeSum_(0),
      fileLock_(CriticalSectionWrapper::Create()),
      file_(nullptr),
      fileWidth_(0),
      fileHeight_(0) {
  memset(encoders_, 0, sizeof(encoders_));
  memset(configs_, 0, sizeof(configs_));
}

VP8EncoderImpl::~VP8EncoderImpl() {
  Release();
  StopFileSource();
}

// Both encoders are closed even if the first one fails to close, and open_ is cleared so that a
// second call does nothing to them. temporalLayers_ must be dropped here, as InitEncode checks
// that it is null. An open file source is left running and so carries on across a new InitEncode;
// the destructor stops it separately.
int32_t VP8EncoderImpl::Release() {
  int32_t result = kVideoCodecOk;
  for (int i = 0; i < 2; ++i) {
    if (open_[i] && vpx_codec_destroy(&encoders_[i]) != VPX_CODEC_OK) result = kVideoCodecMemory;
    open_[i] = false;
  }
  imageBuffer_.clear();
  imageBuffer_.shrink_to_fit();
  temporalLayers_.reset();
  inited_ = false;
  return result;
}

int32_t VP8EncoderImpl::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  callback_ = callback;
  return kVideoCodecOk;
}

// Fills only the configuration, without opening or changing an encoder. codec_, feedbackMode_ and
// temporalLayers_ must already be set, which fixes the order of steps in InitEncode.
int32_t VP8EncoderImpl::ConfigureStream(int stream, uint16_t width, uint16_t height,
                                        uint32_t bitrateKbps, int32_t numberOfCores) {
  vpx_codec_enc_cfg_t& cfg = configs_[stream];
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    return kVideoCodecError;
  }
  const VideoCodecVP8& vp8 = codec_.codecSpecific.VP8;
  cfg.g_w = width;
  cfg.g_h = height;
  temporalLayers_->ConfigureBitrates(bitrateKbps, &cfg);
  // With a 1/90000 time base, RTP timestamps can be passed to libvpx unchanged as presentation
  // times.
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = 90000;
  cfg.g_error_resilient = (vp8.resilience == kResilientStream ||
                           (vp8.resilience == 0 && temporalLayers_->NumberOfLayers() > 1))
                              ? VPX_ERROR_RESILIENT_DEFAULT
                              : 0;
  cfg.g_pass = VPX_RC_ONE_PASS;
  // Without lookahead, the output fetched after an encode call belongs to the frame just passed
  // in. EncodeStream depends on this when it stamps the image with that frame's time and size.
  cfg.g_lag_in_frames = 0;
  // Both size limits are exclusive. 1920x1080 gets three threads on 8 cores and two on 4, 1280x720
  // gets two from 3 cores up, and 640x480 stays on one thread whatever the core count.
  const int pixels = width * height;
  if (pixels > 1280 * 960 && numberOfCores >= 6) {
    cfg.g_threads = 3;
  } else if (pixels > 1280 * 960 && numberOfCores >= 3) {
    cfg.g_threads = 2;
  } else if (pixels > 640 * 480 && numberOfCores > 2) {
    cfg.g_threads = 2;
  } else {
    cfg.g_threads = 1;
  }
  cfg.rc_dropframe_thresh = (vp8.frameDroppingEnabled && !customCodecMode_) ? 30 : 0;
  cfg.rc_resize_allowed = vp8.autoResizeEnabled ? 1 : 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_min_quantizer = 2;
  // The clamp keeps the upper quantizer at or above the lower one of 2 and within VP8's limit of
  // 63.
  cfg.rc_max_quantizer = static_cast<unsigned int>(std::max(2, std::min(63, codec_.maxQp)));
  cfg.rc_undershoot_pct = 100;
  cfg.rc_overshoot_pct = 15;
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  // In feedback mode recovery goes through acknowledged references, so libvpx inserts no periodic
  // key frames and later ones come by request. Otherwise an interval of 10 seconds at 30 fps gives
  // a maximum distance of 300 frames.
  if (feedbackMode_ || vp8.keyFrameInterval < 1) {
    cfg.kf_mode = VPX_KF_DISABLED;
  } else {
    cfg.kf_mode = VPX_KF_AUTO;
    // The interval is in seconds.
    cfg.kf_max_dist = static_cast<unsigned int>(vp8.keyFrameInterval) *
                      std::max<unsigned int>(1, codec_.maxFramerate);
  }
  return kVideoCodecOk;
}

// Settings are checked before anything is released, so a rejected call leaves a running encoder as
// it was. A maxBitrate of 0 means no cap. Once Release has run, each failure path leaves inited_
// false, and Encode refuses frames until a later call succeeds.
int32_t VP8EncoderImpl::InitEncode(const VideoCodec* settings, int32_t numberOfCores,
                                   uint32_t /*maxPayloadSize*/) {
  if (settings == nullptr || settings->maxFramerate == 0 ||
      (settings->maxBitrate > 0 && settings->startBitrate > settings->maxBitrate) ||
      settings->width == 0 || settings->height == 0 || numberOfCores < 1 ||
      settings->codecSpecific.VP8.resilience > 1) {
    return kVideoCodecErrParameter;
  }
  const int32_t released = Release();
  if (released < 0) return released;
  codec_ = *settings;
  feedbackMode_ = settings->codecSpecific.VP8.feedbackModeEnabled;
  TAVRO_CHECK(temporalLayers_ == nullptr) << "temporal_layers_ == __null";
  temporalLayers_.reset(new DefaultTemporalLayers(
      std::max<int>(1, settings->codecSpecific.VP8.numberOfTemporalLayers),
      static_cast<uint8_t>(random_())));
  // VP8 picture ids have 15 bits here; the mask keeps the random start in the range that
  // EncodeStream wraps within.
  pictureId_ = static_cast<uint16_t>(random_() & 0x7FFF);
  imageBuffer_.assign(I420Bytes(settings->width, settings->height), 0);
  // encodedImage_ only points into imageBuffer_. Whatever resizes or swaps that vector must set
  // _buffer and _size again, as Encode and EnsureImageCapacity do.
  encodedImage_ = EncodedImage(imageBuffer_.data(), 0, static_cast<uint32_t>(imageBuffer_.size()));
  targetBitrateKbps_ = settings->startBitrate;

  int32_t result = ConfigureStream(0, settings->width, settings->height, settings->startBitrate,
                                   numberOfCores);
  if (result == kVideoCodecOk) {
    result = ConfigureStream(1, std::max<uint16_t>(2, settings->width / 2),
                             std::max<uint16_t>(2, settings->height / 2),
                             settings->startBitrate, numberOfCores);
  }
  if (result != kVideoCodecOk) return result;
  // The limit on key frame size, in percent of the average frame's share of the bitrate, grows
  // with the frame rate: 30 fps gives 900. At 10 fps and below the floor of 300 holds.
  maxIntraTarget_ = std::max(kMinIntraTarget, settings->maxFramerate * 300 / 10);
  switch (settings->codecSpecific.VP8.complexity) {
    case 1: cpuSpeed_ = -5; break;
    case 2: cpuSpeed_ = -4; break;
    case 3: cpuSpeed_ = -3; break;
    default: cpuSpeed_ = kCpuSpeedNormal; break;
  }
  rps_.Init();
  if (customCodecMode_) StartAdaptation();

  // The stream-type-1 flags add only bits this libvpx does not know (see the assertion
  // above), so the video engine's stream type needs no reading here.
  vpx_codec_flags_t flags = kEncoderInitFlags;
  // The mask below removes the bits in which the two modes differ: 0x120000 and 0xA0000 both leave
  // the output partition flag. libvpx then returns one packet per partition, which EncodeStream
  // turns into fragments.
  if (!customCodecMode_) flags -= kEncoderStandardModeLess;
  flags &= kKnownEncoderInitFlags;
  for (int i = 0; i < 2; ++i) {
    if (vpx_codec_enc_init(&encoders_[i], vpx_codec_vp8_cx(), &configs_[i], flags) !=
        VPX_CODEC_OK) {
      // If the second encoder fails to open, the first is already open; Release uses open_ to
      // close just that one.
      Release();
      return kVideoCodecUninitialized;
    }
    open_[i] = true;
  }
  // The tuning goes to the main stream; the small one keeps libvpx's defaults.
  vpx_codec_control(&encoders_[0], VP8E_SET_STATIC_THRESHOLD, 1);
  vpx_codec_control(&encoders_[0], VP8E_SET_CPUUSED, cpuSpeed_);
  vpx_codec_control(&encoders_[0], VP8E_SET_TOKEN_PARTITIONS,
                    static_cast<vp8e_token_partitions>(tokenPartitions_));
  vpx_codec_control(&encoders_[0], VP8E_SET_NOISE_SENSITIVITY,
                    settings->codecSpecific.VP8.denoisingEnabled ? 1 : 0);
  vpx_codec_control(&encoders_[0], VP8E_SET_MAX_INTRA_BITRATE_PCT,
                    static_cast<unsigned int>(maxIntraTarget_));
  inited_ = true;
  return kVideoCodecOk;
}

// Each step lowers frame rate and sides by about 0.7071, which halves the pixel count, and the
// mask keeps sides even. 640x360 at 30 fps gives rates of 30, 21.2 and 15. Rates stop at 9, so the
// floors, at 0.6 of the rate, stop at 5.4.
void VP8EncoderImpl::StartAdaptation() {
  const float kStep = 0.7071067812f;
  adaptation_ = Adaptation();
  adaptation_.targetFrameRate = 12;
  float level = codec_.maxFramerate;
  int width = codec_.width;
  int height = codec_.height;
  for (int i = 0; i < 3; ++i) {
    adaptation_.frameRateLevels[i] = level;
    adaptation_.frameRateFloors[i] = std::max(0.6f * level, 5.4f);
    adaptation_.widths[i] = width;
    adaptation_.heights[i] = height;
    level = std::max(9.0f, level * kStep);
    width = static_cast<int>(width * kStep) & ~1;
    height = static_cast<int>(height * kStep) & ~1;
  }
  // The limit is exclusive: 640x360 is exactly 230400 pixels and leaves off false, while 640x480
  // sets it.
  adaptation_.off = codec_.width * codec_.height > 230400;
  adaptation_.frameRate = codec_.maxFramerate;
  if (codec_.maxFramerate == 0 || codec_.maxFramerate >= 61) {
    adaptation_.frameRate = codec_.width < 641 ? 15 : 30;
  }
  limiter_.Reset();
  limiterDrops_ = 0;
}

// The capped rate goes into the stored configurations first and is then applied to the running
// encoders. Later size changes resend those same configurations, so they keep the current rate.
int32_t VP8EncoderImpl::SetTargetBitrate(uint32_t kbps) {
  if (!inited_) return kVideoCodecUninitialized;
  if (codec_.maxBitrate > 0 && kbps > codec_.maxBitrate) kbps = codec_.maxBitrate;
  targetBitrateKbps_ = kbps;
  temporalLayers_->ConfigureBitrates(kbps, &configs_[0]);
  if (vpx_codec_enc_config_set(&encoders_[0], &configs_[0]) != VPX_CODEC_OK) {
    return kVideoCodecError;
  }
  temporalLayers_->ConfigureBitrates(kbps, &configs_[1]);
  if (vpx_codec_enc_config_set(&encoders_[1], &configs_[1]) != VPX_CODEC_OK) {
    return kVideoCodecError;
  }
  // The answer is the rate now configured (after the cap), not just success.
  return static_cast<int32_t>(configs_[0].rc_target_bitrate);
}

int32_t VP8EncoderImpl::SetChannelParameters(uint32_t /*packetLoss*/, int rtt) {
  rps_.SetRtt(rtt);
  return kVideoCodecOk;
}

// The wish for a second stream is recorded even before InitEncode and even without a usable
// target. A negative target becomes 0, and 0 leaves the bitrate as it is. With two streams, 1000
// kbps becomes 850.
void VP8EncoderImpl::SetFeedbackInfo(const FeedbackInfo& info) {
  uint32_t target = static_cast<uint32_t>(std::max(0, info.targetBitrateKbps));
  secondStreamWanted_ = info.streamCount > 1;
  if (secondStreamWanted_) target = static_cast<uint32_t>(target * 0.85);
  if (inited_ && target > 0) SetTargetBitrate(target);
}

namespace {

// The largest side a file picture may name: every picture is read whole for each frame, so a
// name with a huge or overflowing number must not size that read.
const int kMaxFileSourceSide = 16384;

// The digit group that ends at end (exclusive), going back no further than begin; its start
// in *start. -1 when there are no digits or the value exceeds kMaxFileSourceSide.
int DigitGroupBefore(const char* begin, const char* end, const char** start) {
  const char* p = end;
  while (p > begin && isdigit(static_cast<unsigned char>(p[-1]))) --p;
  *start = p;
  if (p == end) return -1;
  while (p < end - 1 && *p == '0') ++p;  // a leading zero changes nothing
  // Checking the length before adding up keeps the value at 99999 or less, so the int cannot
  // overflow however long the name's number is. Zeros were skipped first, so "00000720" still
  // reads as 720.
  if (end - p > 5) return -1;            // more digits than any side up to the limit
  int value = 0;
  for (; p < end; ++p) value = value * 10 + (*p - '0');
  return value > kMaxFileSourceSide ? -1 : value;
}

}  // namespace

// Reads the size from the digits just before the first dot in the path, so a dot in a directory
// name ends the search there. In "clip_640x480.yuv" the group before the dot is 480, one separator
// character of any kind is skipped, and the next group is 640. A zero side is refused, and the
// outputs are written only on success.
bool VP8EncoderImpl::FileSourceSize(const char* path, int* width, int* height) {
  if (path == nullptr) return false;
  const char* dot = strchr(path, '.');
  if (dot == nullptr) return false;
  const char* p = dot;
  const int h = DigitGroupBefore(path, dot, &p);
  // The separator before the height, then the width's digits.
  if (h <= 0 || p == path) return false;
  const int w = DigitGroupBefore(path, p - 1, &p);
  if (w <= 0) return false;
  *width = w;
  *height = h;
  return true;
}

int32_t VP8EncoderImpl::StartFileSource(const char* path) {
  CriticalSectionScoped guard(fileLock_.get());
  // A source that is already open wins: the call succeeds, but the new path is ignored until
  // StopFileSource has run.
  if (file_ != nullptr) return kVideoCodecOk;
  int width = 0, height = 0;
  if (!FileSourceSize(path, &width, &height)) return kVideoCodecError;
  file_ = fopen(path, "rb");
  if (file_ == nullptr) return kVideoCodecError;
  fileWidth_ = width;
  fileHeight_ = height;
  Trace::Add(kTraceInfo, kTraceVideo, -1,
             "Start reading video from file %s, width = %d, height = %d\n", path, width, height);
  return kVideoCodecOk;
}

void VP8EncoderImpl::StopFileSource() {
  // Encode holds the same lock while it reads a picture, so the file cannot be closed in the
  // middle of a read.
  CriticalSectionScoped guard(fileLock_.get());
  if (file_ == nullptr) return;
  fclose(file_);
  file_ = nullptr;
  Trace::Add(kTraceInfo, kTraceVideo, -1, "Stop reading video from file\n");
}

// The caller must hold fileLock_ and have checked that file_ is open. The result in sourceFrame_
// has the captured frame's size, so the encoder set up for that frame needs no change.
int32_t VP8EncoderImpl::ReadFilePicture(const I420VideoFrame& frame) {
  const int width = frame.width();
  const int height = frame.height();
  // The picture is cropped, never enlarged, so a file smaller than the frame on either side cannot
  // be used. The source is closed and this frame fails; later frames come from the capture again.
  if (fileWidth_ < width || fileHeight_ < height) {
    Trace::Add(kTraceInfo, kTraceVideo, -1, "The input video file's resolution is not legal\n");
    fclose(file_);
    file_ = nullptr;
    return kVideoCodecError;
  }
  std::vector<uint8_t> picture(I420Bytes(fileWidth_, fileHeight_));
  // A short read means the end of the file: a partial last picture is discarded and playback
  // starts again from the top. If the read fails again right after the rewind, the file does not
  // hold even one picture.
  if (fread(picture.data(), 1, picture.size(), file_) != picture.size()) {
    rewind(file_);
    if (resizeListener_ != nullptr) resizeListener_->ResizeFrame(width, height);
    if (fread(picture.data(), 1, picture.size(), file_) != picture.size()) return kVideoCodecError;
  }
  sourceFrame_.CreateEmptyFrame(width, height, width, (width + 1) / 2, (width + 1) / 2);
  const uint8_t* planes[3] = {picture.data(), picture.data() + fileWidth_ * fileHeight_,
                              picture.data() + fileWidth_ * fileHeight_ +
                                  ((fileWidth_ + 1) / 2) * ((fileHeight_ + 1) / 2)};
  const PlaneType types[3] = {kYPlane, kUPlane, kVPlane};
  for (int p = 0; p < 3; ++p) {
    const int fw = p == 0 ? fileWidth_ : (fileWidth_ + 1) / 2;
    const int w = p == 0 ? width : (width + 1) / 2;
    const int h = p == 0 ? height : (height + 1) / 2;
    // Columns come from the centre and rows from the top. For a 1280x720 file and a 640x480 frame,
    // luma skips 320 columns and chroma 160, so the planes stay aligned.
    const int left = (fw - w) / 2;  // the centre columns
    for (int y = 0; y < h; ++y) {
      memcpy(sourceFrame_.buffer(types[p]) + y * sourceFrame_.stride(types[p]),
             planes[p] + y * fw + left, static_cast<size_t>(w));
    }
  }
  // The picture keeps the captured frame's times, so RTP timing and the frame limiter follow the
  // live capture and not the file.
  sourceFrame_.set_timestamp(frame.timestamp());
  sourceFrame_.set_render_time_ms(frame.render_time_ms());
  return kVideoCodecOk;
}

// Grows to one and a half times the need, so further partitions seldom cause another copy: a need
// of 30000 bytes gives 45000. Only the _length bytes already collected are carried over, and the
// image's pointer and size are renewed because the swap moves the storage.
bool VP8EncoderImpl::EnsureImageCapacity(size_t bytes) {
  if (bytes <= imageBuffer_.size()) return true;
  // libvpx's output is data: an image larger than the picture grows the buffer.
  std::vector<uint8_t> grown(bytes + bytes / 2);
  memcpy(grown.data(), imageBuffer_.data(), encodedImage_._length);
  imageBuffer_.swap(grown);
  encodedImage_._buffer = imageBuffer_.data();
  encodedImage_._size = static_cast<uint32_t>(imageBuffer_.size());
  return true;
}

int32_t VP8EncoderImpl::Encode(const I420VideoFrame& inputFrame,
                               const CodecSpecificInfo* codecSpecificInfo,
                               const std::vector<VideoFrameType>* frameTypes) {
  if (!inited_ || callback_ == nullptr) return kVideoCodecUninitialized;
  if (inputFrame.IsZeroSize()) return kVideoCodecErrParameter;
  const bool keyRequested =
      frameTypes != nullptr && !frameTypes->empty() && (*frameTypes)[0] == kKeyFrame;

  // A new input size is applied to the running encoder without a new InitEncode. The image buffer
  // only grows here, and its address is set again because resize may move it.
  if (inputFrame.width() != static_cast<int>(configs_[0].g_w) ||
      inputFrame.height() != static_cast<int>(configs_[0].g_h)) {
    configs_[0].g_w = static_cast<unsigned int>(inputFrame.width());
    configs_[0].g_h = static_cast<unsigned int>(inputFrame.height());
    if (vpx_codec_enc_config_set(&encoders_[0], &configs_[0]) != VPX_CODEC_OK) {
      return kVideoCodecError;
    }
    imageBuffer_.resize(std::max(imageBuffer_.size(), I420Bytes(inputFrame.width(), inputFrame.height())));
    encodedImage_._buffer = imageBuffer_.data();
    encodedImage_._size = static_cast<uint32_t>(imageBuffer_.size());
  }

  const I420VideoFrame* frame = &inputFrame;
  {
    CriticalSectionScoped guard(fileLock_.get());
    if (file_ != nullptr) {
      if (ReadFilePicture(inputFrame) != kVideoCodecOk) return kVideoCodecError;
      frame = &sourceFrame_;
    }
  }

  // The limiter runs before the temporal layers advance. A frame dropped here takes no place in
  // the layer pattern and uses no picture id, so the next frame kept continues the pattern without
  // a gap. At 15 fps a kept frame is recorded with 66 ms.
  if (customCodecMode_ && adaptation_.frameRate > 0) {
    // The capture clock's milliseconds drive the limiter, as in the H.264 encoder.
    const uint32_t now = static_cast<uint32_t>(frame->render_time_ms());
    const bool keep = limiter_.Keeps(now, adaptation_.frameRate, 0, keyRequested);
    limiter_.Record(now, keep ? static_cast<uint32_t>(1000.0f / adaptation_.frameRate) : 0);
    if (!keep) {
      ++limiterDrops_;
      return kVideoCodecOk;
    }
  }

  // This runs even when the flags are replaced below, since it also moves the position from which
  // the layer id is read.
  int flags = temporalLayers_->EncodeFlags(frame->timestamp());
  if (feedbackMode_ && codecSpecificInfo != nullptr &&
      codecSpecificInfo->codecType == kVideoCodecVP8) {
    const CodecSpecificInfoVP8& feedback = codecSpecificInfo->codecSpecific.VP8;
    if (feedback.hasReceivedRPSI) rps_.ReceivedRPSI(feedback.pictureIdRPSI);
    const bool sendRefresh = feedback.hasReceivedSLI && rps_.ReceivedSLI(frame->timestamp());
    // Reference selection replaces the temporal layers' flags instead of adding to them; mixing
    // both could bar every buffer. The acknowledgement is handled first, so that this frame can
    // already use the reference it confirms.
    flags = rps_.EncodeFlags(pictureId_, sendRefresh, frame->timestamp());
  }
  // A key frame predicts from nothing and must refresh all buffers, so the limits gathered so far
  // are dropped.
  if (keyRequested) flags = VPX_EFLAG_FORCE_KF;
  lastFlags_ = flags;

  const int layerId = temporalLayers_->CurrentLayerId();
  // The main stream goes first and an error there ends the call, so the half-size stream is not
  // sent for a frame whose main picture failed.
  int32_t result = EncodeStream(0, *frame, flags, keyRequested);
  if (result < 0) return result;
  // The custom codec mode sends the small stream on the base layer's frames only.
  if (secondStreamWanted_ && (!customCodecMode_ || layerId == 0 || keyRequested)) {
    // Sides are kept at 2 or more, the same floor InitEncode uses, so an unchanged input size
    // matches configs_[1] and needs no reconfiguration.
    const int hw = std::max(2, frame->width() / 2);
    const int hh = std::max(2, frame->height() / 2);
    halfFrame_.CreateEmptyFrame(hw, hh, hw, (hw + 1) / 2, (hw + 1) / 2);
    libyuv::I420Scale(frame->buffer(kYPlane), frame->stride(kYPlane), frame->buffer(kUPlane),
                      frame->stride(kUPlane), frame->buffer(kVPlane), frame->stride(kVPlane),
                      frame->width(), frame->height(), halfFrame_.buffer(kYPlane),
                      halfFrame_.stride(kYPlane), halfFrame_.buffer(kUPlane),
                      halfFrame_.stride(kUPlane), halfFrame_.buffer(kVPlane),
                      halfFrame_.stride(kVPlane), hw, hh, libyuv::kFilterBox);
    halfFrame_.set_timestamp(frame->timestamp());
    halfFrame_.set_render_time_ms(frame->render_time_ms());
    if (configs_[1].g_w != static_cast<unsigned int>(hw) ||
        configs_[1].g_h != static_cast<unsigned int>(hh)) {
      configs_[1].g_w = static_cast<unsigned int>(hw);
      configs_[1].g_h = static_cast<unsigned int>(hh);
      if (vpx_codec_enc_config_set(&encoders_[1], &configs_[1]) != VPX_CODEC_OK) {
        return kVideoCodecError;
      }
    }
    // Both encoders get the same flags, so the small stream follows the same reference pattern as
    // the main one.
    result = EncodeStream(1, halfFrame_, flags, keyRequested);
  }
  return result;
}

// Encodes one picture, gathers the packets into the shared image and hands it to the callback. The
// image and the fragmentation header are members used by both streams, so the next call overwrites
// what the callback was given.
int32_t VP8EncoderImpl::EncodeStream(int stream, const I420VideoFrame& frame, int flags,
                                     bool /*keyRequested*/) {
  vpx_image_t image;
  WrapFrame(frame, &image);
  const auto start = std::chrono::steady_clock::now();
  // The duration is in ticks of the 90 kHz time base, for example 3000 at 30 fps.
  const unsigned long duration = 90000 / std::max<unsigned int>(1, codec_.maxFramerate);
  if (vpx_codec_encode(&encoders_[stream], &image, frame.timestamp(), duration, flags,
                       VPX_DL_REALTIME) != VPX_CODEC_OK) {
    Trace::Add(kTraceError, kTraceVideo, -1, ">>>>Error");
    return kVideoCodecError;
  }
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();

  encodedImage_._length = 0;
  encodedImage_._frameType = kDeltaFrame;
  std::vector<uint32_t> partitionLengths;
  vpx_codec_iter_t iter = nullptr;
  const vpx_codec_cx_pkt_t* packet;
  while ((packet = vpx_codec_get_cx_data(&encoders_[stream], &iter)) != nullptr) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const size_t size = packet->data.frame.sz;
    // Must come before the copy and before _buffer is read, since it may move the buffer.
    EnsureImageCapacity(encodedImage_._length + size);
    memcpy(encodedImage_._buffer + encodedImage_._length, packet->data.frame.buf, size);
    encodedImage_._length += static_cast<uint32_t>(size);
    partitionLengths.push_back(static_cast<uint32_t>(size));
    if (packet->data.frame.flags & VPX_FRAME_IS_KEY) encodedImage_._frameType = kKeyFrame;
  }
  TAVRO_CHECK(encodedImage_._length <= encodedImage_._size)
      << "encoded_image_._length <= encoded_image_._size";
  // Leaving here uses no picture id or frame number and makes no callback, so a frame dropped by
  // the library does not look like a loss to the receiver.
  if (encodedImage_._length == 0) return kVideoCodecOk;  // the library dropped the frame

  fragmentation_.VerifyAndAllocateFragmentationHeader(
      static_cast<uint16_t>(partitionLengths.size()));
  // Partitions lie one after another in the image, so each offset is the sum of the lengths before
  // it: 1200, 800 and 500 bytes start at 0, 1200 and 2000.
  uint32_t offset = 0;
  for (size_t i = 0; i < partitionLengths.size(); ++i) {
    fragmentation_.fragmentationOffset[i] = offset;
    fragmentation_.fragmentationLength[i] = partitionLengths[i];
    if (fragmentation_.fragmentationPlType != nullptr) fragmentation_.fragmentationPlType[i] = 0;
    if (fragmentation_.fragmentationTimeDiff != nullptr) fragmentation_.fragmentationTimeDiff[i] = 0;
    offset += partitionLengths[i];
  }
  fragmentation_.fragmentationVectorSize = static_cast<uint16_t>(partitionLengths.size());

  const bool keyFrame = encodedImage_._frameType == kKeyFrame;
  const uint32_t frameNumber = frameNumbers_[stream]++;
  encodedImage_._timeStamp = frame.timestamp();
  encodedImage_._captureTimeMs = frame.render_time_ms();
  encodedImage_._encodedWidth = static_cast<uint32_t>(frame.width());
  encodedImage_._encodedHeight = static_cast<uint32_t>(frame.height());
  encodedImage_._completeFrame = true;

  CodecSpecificInfo info;
  info.codecType = kVideoCodecVP8;
  CodecSpecificInfoVP8& vp8 = info.codecSpecific.VP8;
  vp8.pictureId = static_cast<int16_t>(pictureId_);
  vp8.keyIdx = -1;
  // A frame that updates none of the three buffers is one no later frame depends on. Key frames
  // are excluded because they write the buffers whatever the flags say.
  vp8.nonReference = (flags & VP8_EFLAG_NO_UPD_LAST) && (flags & VP8_EFLAG_NO_UPD_GF) &&
                     (flags & VP8_EFLAG_NO_UPD_ARF) && !keyFrame;
  temporalLayers_->PopulateCodecSpecific(keyFrame, &vp8, frame.timestamp());

  if (stream == 0) {
    // This must come before the id advances, as the receiver will acknowledge the id this key
    // frame was sent with. The id then wraps from 32767 to 0.
    if (keyFrame) rps_.EncodedKeyFrame(pictureId_);
    pictureId_ = static_cast<uint16_t>((pictureId_ + 1) & 0x7FFF);
    ++frames_;
    encodeTimeTotalMs_ += elapsed;
    encodeTimeMaxMs_ = std::max(encodeTimeMaxMs_, elapsed);
    sizeSum_ += encodedImage_._length;
    if (customCodecMode_ && bcManager_ != nullptr) {
      bcManager_->OnEncodedFrame(targetBitrateKbps_, frameNumber, !keyFrame, 0);
    }
  }
  tavro::media::VideoStatistics::countItem(stream == 0 ? tavro::media::VideoStatistics::kEncOutFramesMaster
                                                      : tavro::media::VideoStatistics::kEncOutFramesSmall);
  callback_->Encoded(encodedImage_, &info, &fragmentation_, frameNumber, stream);
  return kVideoCodecOk;
}

// Reports the span since the previous call and then starts a new one; a null pointer just resets
// the counters. Both frame counts are main stream frames that produced output, so dropped frames
// appear in neither. With no frames the average is 0, which avoids a division by zero.
int32_t VP8EncoderImpl::GetEncoderStatistics(VideoEncoderStatistics* statistics) {
  if (!inited_) return kVideoCodecError;
  if (statistics != nullptr) {
    statistics->framesIn = frames_;
    statistics->framesEncoded = frames_;
    statistics->totalEncodeTimeMs = encodeTimeTotalMs_;
    statistics->maxEncodeTimeMs = encodeTimeMaxMs_;
    statistics->averageFrameBytes =
        frames_ > 0 ? static_cast<uint32_t>(sizeSum_ / frames_) : 0;
  }
  frames_ = 0;
  encodeTimeTotalMs_ = 0;
  encodeTimeMaxMs_ = 0;
  sizeSum_ = 0;
  return kVideoCodecOk;
}

}  // namespace TavroRTC
