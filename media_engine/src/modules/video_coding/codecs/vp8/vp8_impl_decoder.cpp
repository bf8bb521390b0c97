// The VP8 decoder: libvpx's decoder behind the codec interface, with the error-propagation
// limit, the reference-feedback mode, the key-frame size bound and decoder copies.
#include "modules/video_coding/codecs/vp8/vp8_impl.h"

#include <cstring>
#include <new>

#include <vpx/vp8.h>

#include "modules/vbfec/interface/bc_manager.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Init flags of the system's own libvpx build: the custom codec mode's and the standard
// mode's. Only the flags this libvpx's vpx_decoder.h knows are passed on.
const vpx_codec_flags_t kCustomModeInitFlags = 0x100000;
const vpx_codec_flags_t kStandardModeInitFlags = 0x80000;

// Collects the init flags that the included vpx_decoder.h defines. OpenDecoder ANDs the mode's
// constant with this mask, so a bit that this libvpx has no macro for is dropped before it reaches
// the init call.
vpx_codec_flags_t KnownInitFlags() {
  vpx_codec_flags_t known = 0;
#ifdef VPX_CODEC_USE_POSTPROC
  known |= VPX_CODEC_USE_POSTPROC;
#endif
#ifdef VPX_CODEC_USE_ERROR_CONCEALMENT
  known |= VPX_CODEC_USE_ERROR_CONCEALMENT;
#endif
#ifdef VPX_CODEC_USE_INPUT_FRAGMENTS
  known |= VPX_CODEC_USE_INPUT_FRAGMENTS;
#endif
#ifdef VPX_CODEC_USE_FRAME_THREADING
  known |= VPX_CODEC_USE_FRAME_THREADING;
#endif
  return known;
}

// The decode deadline of real-time use (libvpx's VPX_DL_REALTIME, in microseconds).
const long kRealTimeDeadline = 1;

// Post-processing once a frame asks for it: deblocking, de-macroblocking and multi-frame
// quality enhancement (which keeps a sudden drop in quality from showing as a pop) at level 3.
const int kPostProcessingFlags = VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_MFQE;
const int kPostProcessingLevel = 3;

// The first byte of a VP8 frame carries the frame type in its lowest bit: 0 is a key frame.
bool HasKeyFrameBit(const EncodedImage& image) {
  // The null and length tests come first so that the byte is read only when there is one; an empty
  // frame therefore counts as not a key frame. A first byte of 0x10 gives a key frame, 0x11 a
  // delta frame.
  return image._buffer != nullptr && image._length > 0 && (image._buffer[0] & 0x01) == 0;
}

// A key frame's 14-bit width and height (RFC 6386, 9.1: three tag bytes, the start code
// 9D 01 2A, then the two sizes with their scaling bits); false for anything else.
bool KeyFrameSize(const EncodedImage& image, int32_t* width, int32_t* height) {
  const uint8_t* d = image._buffer;
  // The pointer may still be null above; nothing is read through it until this test has passed.
  // Ten bytes cover the three tag bytes, the three of the start code and two for each size.
  if (!HasKeyFrameBit(image) || image._length < 10) return false;
  // The sizes are little-endian with the scaling in the top two bits: bytes 80 02 give 0x0280, a
  // width of 640, and 80 42 give 640 too because the mask removes 0x4000.
  if (d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return false;
  *width = (d[6] | (d[7] << 8)) & 0x3FFF;
  *height = (d[8] | (d[9] << 8)) & 0x3FFF;
  return true;
}

}  // namespace

VP8DecoderImpl::VP8DecoderImpl(bool customCodecMode)
    : VP8DecoderImpl(customCodecMode, nullptr, nullptr) {}

// Opens nothing: until InitDecode has run, Decode answers that the decoder is uninitialised. The
// interface and the clock are kept as plain pointers and not freed here, so both must outlive the
// decoder, as well as any decoder made by Copy, which receives the same two.
VP8DecoderImpl::VP8DecoderImpl(bool customCodecMode, vpx_codec_iface_t* iface, Clock* clock)
    : custom_codec_mode_(customCodecMode),
      iface_(iface != nullptr ? iface : vpx_codec_vp8_dx()),
      clock_(clock != nullptr ? clock : Clock::GetSystemClock()),
      inited_(false),
      init_failed_(false),
      feedback_mode_(false),
      callback_(nullptr),
      uid_(0),
      bc_manager_(nullptr),
      decode_time_ms_(0),
      decoder_(nullptr),
      propagation_count_(-1),
      image_format_(VPX_IMG_FMT_NONE),
      reference_image_(nullptr),
      post_processing_on_(false) {}

VP8DecoderImpl::~VP8DecoderImpl() {
  Release();
  // Release leaves the transfer picture alone so that it can be reused after a new InitDecode;
  // this is the place where it finally goes.
  if (reference_image_ != nullptr) vpx_img_free(reference_image_);
}

// May be called again on a running decoder, since it releases the old libvpx state first. The
// registered callback, the uid and the feedback manager survive, because Release does not touch
// them.
int32_t VP8DecoderImpl::InitDecode(const VideoCodec* codecSettings, int32_t numberOfCores) {
  if (codecSettings == nullptr) return kVideoCodecErrParameter;
  const int32_t released = Release();
  if (released < 0) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
               "%s Release failed settings %p cores %d", "InitDecode",
               static_cast<const void*>(codecSettings), numberOfCores);
    return released;
  }
  // Kept by value because Reset and Copy open a decoder again from these settings, long after the
  // caller's pointer may have gone.
  settings_ = *codecSettings;
  feedback_mode_ = codecSettings->codecType == kVideoCodecVP8 &&
                   codecSettings->codecSpecific.VP8.feedbackModeEnabled;
  const int32_t opened = OpenDecoder();
  if (opened != kVideoCodecOk) {
    // Separates a failed open from no InitDecode at all: Decode gets past its first check and
    // answers with the code for a decoder that is not open, and Reset is allowed to try again.
    init_failed_ = true;
    return opened;
  }
  propagation_count_ = -1;
  inited_ = true;
  return kVideoCodecOk;
}

// Leaves decoder_ either ready for use or null, with nothing in between; Decode and CloseDecoder
// take null to mean closed.
int32_t VP8DecoderImpl::OpenDecoder() {
  decoder_ = new (std::nothrow) vpx_codec_ctx_t;
  if (decoder_ == nullptr) return kVideoCodecMemory;
  memset(decoder_, 0, sizeof(*decoder_));
  vpx_codec_dec_cfg_t config;
  // The zeroed config leaves width and height at 0, as the VP8 decoder learns the picture size
  // from the key frame.
  memset(&config, 0, sizeof(config));
  config.threads = 1;
  vpx_codec_flags_t flags =
      (custom_codec_mode_ ? kCustomModeInitFlags : kStandardModeInitFlags) & KnownInitFlags();
  // Post-processing stays off until a frame asks for it, but the decoder must be opened able
  // to do it.
  const bool can_post_process = (vpx_codec_get_caps(iface_) & VPX_CODEC_CAP_POSTPROC) != 0;
  // Added after the masking, and only when the interface reports the capability: libvpx refuses to
  // open with this flag on an interface that cannot post-process.
  if (can_post_process) flags |= VPX_CODEC_USE_POSTPROC;
  const vpx_codec_err_t error = vpx_codec_dec_init(decoder_, iface_, &config, flags);
  if (error != VPX_CODEC_OK) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
               "%s vpx_codec_dec_init failed settings %p cores %d params %p %p %p %d error %d "
               "abi %d face size %u",
               "InitDecode", static_cast<const void*>(&settings_), 1,
               static_cast<void*>(decoder_), static_cast<const void*>(iface_),
               static_cast<void*>(&config), static_cast<int>(flags), static_cast<int>(error),
               VPX_DECODER_ABI_VERSION, static_cast<unsigned>(sizeof(vpx_codec_ctx_t)));
    delete decoder_;
    decoder_ = nullptr;
    return kVideoCodecMemory;
  }
  if (can_post_process) {
    // Opened with the post-processing flag but given no settings, libvpx would apply its own
    // default filters, so flags of 0 are set explicitly to keep them off.
    vp8_postproc_cfg_t postproc = {0, kPostProcessingLevel, 0};
    vpx_codec_control(decoder_, VP8_SET_POSTPROC, &postproc);
  }
  post_processing_on_ = false;
  return kVideoCodecOk;
}

void VP8DecoderImpl::CloseDecoder() {
  if (decoder_ == nullptr) return;
  vpx_codec_destroy(decoder_);
  delete decoder_;
  decoder_ = nullptr;
}

// Restarts the count of a pending loss without forgetting the loss: 12 becomes 0, while -1 (no
// error pending) stays -1. The error exits use it because the caller is already being told of a
// failure, so the wait for the limit begins anew.
void VP8DecoderImpl::ResetPositivePropagation() {
  if (propagation_count_ > 0) propagation_count_ = 0;
}

int32_t VP8DecoderImpl::Decode(const EncodedImage& inputImage, bool missingFrames,
                               const RTPFragmentationHeader* /*fragmentation*/,
                               const CodecSpecificInfo* codecSpecificInfo,
                               int64_t /*renderTimeMs*/) {
  // Code further down calls callback_ without testing it and relies on this check.
  if ((!inited_ && !init_failed_) || callback_ == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_), "Decoder: uninited");
    return kVideoCodecUninitialized;
  }
  if (inputImage._buffer == nullptr && inputImage._length > 0) {
    ResetPositivePropagation();
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_), "Decoder: null buffer");
    return kVideoCodecErrParameter;
  }
  if (decoder_ == nullptr) {
    // InitDecode could not open libvpx.
    ResetPositivePropagation();
    if (failed_frames_.Count(clock_->NowMs())) {
      Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
                 "Decoder: failed to decode one frame, decoder uninitialized");
    }
    return kVideoCodecDecoderUninit;
  }

  int32_t width = 0;
  int32_t height = 0;
  // Each side is checked alone, so 4096x4096 passes and 4097x16 does not. A frame without a
  // readable key frame header skips the bound.
  if (KeyFrameSize(inputImage, &width, &height) &&
      (width > kMaxPictureSide || height > kMaxPictureSide)) {
    ResetPositivePropagation();
    if (refused_key_frames_++ == 0) {
      Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
                 "Decoder: refuses a key frame of %dx%d (limit %d); later ones are only counted",
                 width, height, kMaxPictureSide);
    }
    return kVideoCodecError;
  }

  const bool wantsPostProcessing = codecSpecificInfo != nullptr &&
                                   codecSpecificInfo->codecType == kVideoCodecVP8 &&
                                   codecSpecificInfo->codecSpecific.VP8.postProcessing != 0;
  // The first frame that asks switches the filters on, and later frames that do not ask leave them
  // on. They go off again when the decoder is reopened.
  if (wantsPostProcessing && !post_processing_on_) {
    vp8_postproc_cfg_t postproc = {kPostProcessingFlags, kPostProcessingLevel, 0};
    vpx_codec_control(decoder_, VP8_SET_POSTPROC, &postproc);
    post_processing_on_ = true;
  }

  const bool keyFrame = inputImage._frameType == kKeyFrame || HasKeyFrameBit(inputImage);
  if (!feedback_mode_) {
    // A complete key frame ends a pending error even when frames before it are missing, as it
    // needs no earlier picture. An incomplete key frame falls through and counts as a loss.
    if (keyFrame && inputImage._completeFrame) {
      propagation_count_ = -1;
    } else if (!inputImage._completeFrame || missingFrames) {
      // Start counting at the first loss; the frames after it build on damage.
      if (propagation_count_ < 0) {
        propagation_count_ = 0;
      } else {
        ++propagation_count_;
      }
    } else if (propagation_count_ >= 0) {
      ++propagation_count_;
    }
  }

  // The decode call without data stands in for the missing frames. If it yields a picture, that is
  // fetched here and dropped, so it never goes out under the timestamp of the present frame.
  if (missingFrames) {
    if (vpx_codec_decode(decoder_, nullptr, 0, nullptr, kRealTimeDeadline) != VPX_CODEC_OK) {
      if (failed_frames_.Count(clock_->NowMs())) {
        Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
                   "Decoder: vpx failed to decode one frame due to missed frames");
      }
      return kVideoCodecError;
    }
    vpx_codec_iter_t iter = nullptr;
    if (vpx_codec_get_frame(decoder_, &iter) != nullptr &&
        discarded_pictures_.Count(clock_->NowMs())) {
      Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
                 "Decoder: frame missing, do not render");
    }
  }

  const int64_t start = clock_->NowMs();
  const vpx_codec_err_t error =
      vpx_codec_decode(decoder_, inputImage._buffer, inputImage._length, nullptr,
                       kRealTimeDeadline);
  decode_time_ms_ += static_cast<int32_t>(clock_->NowMs() - start);
  if (error != VPX_CODEC_OK) {
    ResetPositivePropagation();
    if (failed_frames_.Count(clock_->NowMs())) {
      Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
                 "Decoder: failed to decode one frame, code %d", static_cast<int>(error));
    }
    return kVideoCodecError;
  }
  int corrupted = 0;
  if (vpx_codec_control(decoder_, VP8D_GET_FRAME_CORRUPTED, &corrupted) != VPX_CODEC_OK) {
    return kVideoCodecError;
  }
  // The feedback mode answers a damaged picture with a slice-loss request below; elsewhere it
  // is a lost reference.
  if (corrupted != 0 && !feedback_mode_) {
    ResetPositivePropagation();
    if (failed_frames_.Count(clock_->NowMs())) {
      Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
                 "Decoder: failed to decode one frame, reference lost");
    }
    return kVideoCodecError;
  }

  if (keyFrame && inputImage._buffer != nullptr && inputImage._length > 0) {
    last_key_frame_.bytes.assign(inputImage._buffer, inputImage._buffer + inputImage._length);
    last_key_frame_.image = inputImage;
    // The bytes live on in the vector, so the pointer into the caller's buffer is cleared and
    // cannot be followed after this call.
    last_key_frame_.image._buffer = nullptr;
  }

  if (feedback_mode_) {
    if (keyFrame && !inputImage._completeFrame) return kVideoCodecError;
    int updates = 0;
    if (vpx_codec_control(decoder_, VP8D_GET_LAST_REF_UPDATES, &updates) != VPX_CODEC_OK) {
      return kVideoCodecError;
    }
    // Without VP8 codec information the id is -1, and neither report below is made.
    const int16_t pictureId = (codecSpecificInfo != nullptr &&
                               codecSpecificInfo->codecType == kVideoCodecVP8)
                                  ? codecSpecificInfo->codecSpecific.VP8.pictureId
                                  : -1;
    if (pictureId >= 0) {
      // Golden and alt-ref updates are reported only from an undamaged picture, because the sender
      // may go on to predict from what is acknowledged here. The plain picture id is reported for
      // damaged ones too.
      if (corrupted == 0 && (updates & (VP8_GOLD_FRAME | VP8_ALTR_FRAME)) != 0) {
        callback_->ReferenceFrameDecoded(static_cast<uint64_t>(pictureId));
      }
      callback_->PictureIdDecoded(static_cast<uint64_t>(pictureId));
    }
    if (corrupted != 0) return kVideoCodecRequestSli;
  }

  // A loss sets the count to 0, and each complete delta frame after it adds one: the 30th makes 30
  // and is still delivered, the 31st makes 31 and returns the error. The count goes back to 0, not
  // -1, so without a complete key frame the request comes again after another 31.
  if (propagation_count_ > kMaxPropagationFrames) {
    // Too long on damaged references: a key frame is needed.
    propagation_count_ = 0;
    return kVideoCodecError;
  }

  if (custom_codec_mode_ && bc_manager_ != nullptr) {
    // VP8 frames carry no frame identifier of the system's.
    bc_manager_->OnDecodingResult(uid_, keyFrame, 0, 0);
  }

  vpx_codec_iter_t iter = nullptr;
  // The picture belongs to libvpx and holds only until the next decode call, so it is handed on at
  // once.
  const vpx_image_t* image = vpx_codec_get_frame(decoder_, &iter);
  return ReturnFrame(image, inputImage._timeStamp, keyFrame, inputImage._rotation);
}

int32_t VP8DecoderImpl::ReturnFrame(const vpx_image_t* image, uint32_t timestamp, bool keyFrame,
                                    int32_t rotation) {
  if (image == nullptr) return kVideoCodecNoOutput;
  if (image->fmt != VPX_IMG_FMT_I420) return kVideoCodecError;
  const int width = static_cast<int>(image->d_w);
  const int height = static_cast<int>(image->d_h);
  // Rounds up for odd heights: 361 luma rows have 181 chroma rows. The plane sizes passed below
  // use the strides, which may be wider than the picture.
  const int chromaRows = (height + 1) / 2;
  if (decoded_image_.CreateFrame(image->stride[VPX_PLANE_Y] * height, image->planes[VPX_PLANE_Y],
                                 image->stride[VPX_PLANE_U] * chromaRows,
                                 image->planes[VPX_PLANE_U],
                                 image->stride[VPX_PLANE_V] * chromaRows,
                                 image->planes[VPX_PLANE_V], width, height,
                                 image->stride[VPX_PLANE_Y], image->stride[VPX_PLANE_U],
                                 image->stride[VPX_PLANE_V]) != 0) {
    return kVideoCodecError;
  }
  decoded_image_.set_timestamp(timestamp);
  decoded_image_.set_frame_kind(keyFrame ? 2 : 1);
  decoded_image_.set_rotation(rotation);
  // A callback that fails does not fail the decode; it only restarts a pending loss count. The
  // image format is recorded after a successful delivery, and CopyReferencesInto refuses to work
  // until that has happened once.
  if (callback_->Decoded(uid_, decoded_image_) < 0) {
    ResetPositivePropagation();
  } else {
    image_format_ = image->fmt;
  }
  return kVideoCodecOk;
}

int32_t VP8DecoderImpl::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
  callback_ = callback;
  return kVideoCodecOk;
}

int32_t VP8DecoderImpl::Release() {
  CloseDecoder();
  // With no key frame kept, Copy returns null until a new one has been decoded.
  last_key_frame_.bytes.clear();
  inited_ = false;
  init_failed_ = false;
  post_processing_on_ = false;
  return kVideoCodecOk;
}

int32_t VP8DecoderImpl::Reset() {
  if (!inited_ && !init_failed_) return kVideoCodecUninitialized;
  // A local copy, so that InitDecode does not assign settings_ from itself.
  const VideoCodec settings = settings_;
  // If reopening fails, init_failed_ is set and the next Decode reports it. A reopened decoder
  // holds no references and needs a key frame to start from.
  InitDecode(&settings, 1);
  propagation_count_ = -1;
  return kVideoCodecOk;
}

// Opens a second decoder on the same settings, feeds it the kept key frame so that libvpx has its
// size and buffers, then overwrites its three references with the current ones. The caller owns
// the result. The feedback manager is not carried over, and the decode time starts at 0.
VideoDecoder* VP8DecoderImpl::Copy() {
  TAVRO_CHECK(inited_) << "false";
  if (decoded_image_.IsZeroSize() || last_key_frame_.bytes.empty()) return nullptr;

  VP8DecoderImpl* copy = new VP8DecoderImpl(custom_codec_mode_, iface_, clock_);
  if (copy->InitDecode(&settings_, 1) != kVideoCodecOk ||
      vpx_codec_decode(copy->decoder_, last_key_frame_.bytes.data(),
                       static_cast<unsigned int>(last_key_frame_.bytes.size()), nullptr,
                       kRealTimeDeadline) != VPX_CODEC_OK ||
      !CopyReferencesInto(copy)) {
    delete copy;
    return nullptr;
  }
  vpx_codec_iter_t iter = nullptr;
  // Drains the old key frame's picture so that it cannot come out of the copy as if it were new.
  while (vpx_codec_get_frame(copy->decoder_, &iter) != nullptr) {
  }
  copy->feedback_mode_ = feedback_mode_;
  copy->image_format_ = image_format_;
  // Must follow InitDecode, which sets the count to -1 and clears the kept key frame. Carrying
  // both over lets the copy ask for a key frame at the same point and be copied in turn.
  copy->propagation_count_ = propagation_count_;
  copy->last_key_frame_ = last_key_frame_;
  copy->uid_ = uid_;
  // The copy was opened with the filters off, and a later frame would turn them on only if it
  // asked again.
  if (post_processing_on_) {
    vp8_postproc_cfg_t postproc = {kPostProcessingFlags, kPostProcessingLevel, 0};
    vpx_codec_control(copy->decoder_, VP8_SET_POSTPROC, &postproc);
    copy->post_processing_on_ = true;
  }
  return copy;
}

bool VP8DecoderImpl::CopyReferencesInto(VP8DecoderImpl* copy) {
  const int width = decoded_image_.width();
  const int height = decoded_image_.height();
  if (width <= 0 || height <= 0 || image_format_ == VPX_IMG_FMT_NONE) return false;
  // libvpx keeps its references at whole macroblocks and takes them only at that size.
  const unsigned alignedWidth = (static_cast<unsigned>(width) + 15) & ~15u;
  // Rounds up to a multiple of 16: a height of 1080 becomes 1088, while a width of 1920 stays as
  // it is.
  const unsigned alignedHeight = (static_cast<unsigned>(height) + 15) & ~15u;
  // The transfer picture is kept between copies and replaced only when the format or the aligned
  // size changes.
  if (reference_image_ == nullptr || reference_image_->fmt != image_format_ ||
      reference_image_->d_w != alignedWidth || reference_image_->d_h != alignedHeight) {
    if (reference_image_ != nullptr) vpx_img_free(reference_image_);
    reference_image_ = vpx_img_alloc(nullptr, image_format_, alignedWidth, alignedHeight, 16);
    if (reference_image_ == nullptr) return false;
  }
  for (vpx_ref_frame_type_t type : {VP8_LAST_FRAME, VP8_GOLD_FRAME, VP8_ALTR_FRAME}) {
    vpx_ref_frame_t reference;
    reference.frame_type = type;
    // Copies the descriptor, not the pixels: the planes are still those of reference_image_. The
    // first control call writes a reference into them and the second reads it out for the copy, so
    // one picture serves all three references in turn.
    reference.img = *reference_image_;
    if (vpx_codec_control(decoder_, VP8_COPY_REFERENCE, &reference) != VPX_CODEC_OK ||
        vpx_codec_control(copy->decoder_, VP8_SET_REFERENCE, &reference) != VPX_CODEC_OK) {
      // May leave the copy with only some references replaced; Copy then deletes it.
      return false;
    }
  }
  return true;
}

int32_t VP8DecoderImpl::SetUid(uint32_t uid) {
  uid_ = uid;
  return kVideoCodecOk;
}

void VP8DecoderImpl::SetBcManager(BcManager* manager) { bc_manager_ = manager; }

// Reading clears the sum, so each call returns the milliseconds spent since the previous one.
int32_t VP8DecoderImpl::TakeDecodeTimeMs() {
  const int32_t taken = decode_time_ms_;
  decode_time_ms_ = 0;
  return taken;
}

}  // namespace TavroRTC
