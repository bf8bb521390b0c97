/*
 * Drives one video encoder and hands its output to the transport. Frames, rates and channel
 * figures go down through VCMGenericEncoder; the results come back through
 * VCMEncodedFrameCallback, whose Encoded builds the RTP video header, sends the data and then
 * feeds the size of stream 0 to the media optimisation. The callback's lock is held through the
 * whole of Encoded, the send included, so a setter on another thread waits for the frame in
 * progress. VCMGenericEncoder takes no lock of its own.
 */
#include "modules/video_coding/main/source/generic_encoder.h"

#include "ICMFile.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/source/media_optimization.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

const int32_t kGenericEncoderUninitialized = -7;
// VideoFileFrameInfo::frame_type of a key frame (I slices), else 0.
const int32_t kSinkKeyFrameType = 2;
// Headers of this payload type carry a digest of the picture size in the VP8 part.
const uint8_t kSizeDigestPayloadType = 100;

// The VP8 part of the RTP video header from the encoder's codec-specific information; false
// when the information gives no header.
bool FillRtpVideoHeader(const CodecSpecificInfo* info, int32_t streamId, RTPVideoHeader* header) {
  if (info == nullptr) return false;
  if (info->codecType == kVideoCodecVP8) {
    header->codec = kRtpVideoVp8;
    header->codecHeader.VP8.InitRTPVideoHeaderVP8();
    const CodecSpecificInfoVP8& vp8 = info->codecSpecific.VP8;
    header->codecHeader.VP8.pictureId = vp8.pictureId;
    header->codecHeader.VP8.keyIdx = vp8.keyIdx;
    header->codecHeader.VP8.temporalIdx = vp8.temporalIdx;
    header->codecHeader.VP8.layerSync = vp8.layerSync;
    header->codecHeader.VP8.tl0PicIdx = vp8.tl0PicIdx;
    header->codecHeader.VP8.nonReference = vp8.nonReference;
    return true;
  }
  if (info->codecType == kVideoCodecGenericStream) {
    header->codec = kRtpVideoGeneric;
    header->simulcastIdx = static_cast<uint8_t>(streamId);
    return true;
  }
  // Other codec types, H.264 among them, end here, and their frames are sent with a null header.
  return false;
}

}  // namespace

// -------------------------------------------------------------------------------------------
// VCMEncodedFrameCallback

VCMEncodedFrameCallback::VCMEncodedFrameCallback()
    : transport_(nullptr),
      mediaOpt_(nullptr),
      encodedBytes_(0),
      payloadType_(0),
      internalSource_(false),
      codecType_(kVideoCodecUnknown),
      videoFileSink_(nullptr),
      lock_(CriticalSectionWrapper::Create()) {}

VCMEncodedFrameCallback::~VCMEncodedFrameCallback() {}

// A negative result means the frame was not sent, 1 tells an internal source to drop, and 0 is
// everything else; a positive transport result is not passed on.
int32_t VCMEncodedFrameCallback::Encoded(EncodedImage& image,
                                         const CodecSpecificInfo* codecSpecificInfo,
                                         const RTPFragmentationHeader* fragmentation,
                                         uint32_t value, int32_t streamId) {
  CriticalSectionScoped guard(lock_.get());
  const FrameType frameType = VCMEncodedFrame::ConvertFrameType(image._frameType);
  // This comes before the transport check, so stream 0 reaches the file sink even while no
  // transport is set.
  if (streamId == 0 && videoFileSink_ != nullptr) {
    VideoFileFrameInfo info;
    info.frame_type = image._frameType == kKeyFrame ? kSinkKeyFrameType : 0;
    info.frame_num = static_cast<int32_t>(value);
    info.width = static_cast<int32_t>(image._encodedWidth);
    info.height = static_cast<int32_t>(image._encodedHeight);
    info.extra = 1;
    videoFileSink_->writeSentVideoFrame(image._timeStamp, payloadType_, image._buffer,
                                        static_cast<int>(image._length), info);
  }
  if (transport_ == nullptr) return kGenericEncoderUninitialized;

  RTPVideoHeader header;
  const bool hasHeader = FillRtpVideoHeader(codecSpecificInfo, streamId, &header);
  if (hasHeader && payloadType_ == kSizeDigestPayloadType) {
    // For 640x360 the sum is 40 + 22 + 20 = 82, each division rounding down; for 2560x1440 it is
    // 160 + 90 + 80 = 330, which wraps to 74.
    const uint32_t w16 = image._encodedWidth / 16;
    header.codecHeader.VP8.extraByte =
        static_cast<uint8_t>((w16 + image._encodedHeight / 16 + (w16 % 256) / 2) % 256);
  }
  const int32_t result =
      transport_->SendData(frameType, payloadType_, image._timeStamp, image._captureTimeMs,
                           image._buffer, image._length, fragmentation,
                           hasHeader ? &header : nullptr, value, streamId);
  // A failed send leaves encodedBytes_ and the media optimisation untouched, so bits that were not
  // sent are not counted.
  if (result < 0) return result;
  if (streamId == 0) {
    // This is the size of the last frame sent on stream 0, not a running total.
    encodedBytes_ = image._length;
    if (mediaOpt_ != nullptr) {
      mediaOpt_->UpdateWithEncodedData(static_cast<int>(image._length), image._timeStamp,
                                       frameType);
      // The question comes after the update, so the answer can take this frame into account.
      if (internalSource_) return mediaOpt_->DropFrame() ? 1 : 0;
    }
  }
  return 0;
}

int32_t VCMEncodedFrameCallback::TakeSeiPayload(uint8_t* buffer, int32_t capacity) {
  CriticalSectionScoped guard(lock_.get());
  return transport_ != nullptr ? transport_->TakeSeiPayload(buffer, capacity) : 0;
}

void VCMEncodedFrameCallback::SetTransport(VCMPacketizationCallback* transport,
                                           media_optimization::MediaOptimization* mediaOpt) {
  CriticalSectionScoped guard(lock_.get());
  // Both pointers change under one lock, so Encoded cannot pair a new transport with the previous
  // media optimisation.
  transport_ = transport;
  mediaOpt_ = mediaOpt;
}

void VCMEncodedFrameCallback::SetPayloadType(uint8_t payloadType) {
  CriticalSectionScoped guard(lock_.get());
  payloadType_ = payloadType;
}

void VCMEncodedFrameCallback::SetInternalSource(bool internalSource) {
  CriticalSectionScoped guard(lock_.get());
  internalSource_ = internalSource;
}

void VCMEncodedFrameCallback::SetVideoFileSink(VCMVideoFileCallback* sink) {
  CriticalSectionScoped guard(lock_.get());
  videoFileSink_ = sink;
}

void VCMEncodedFrameCallback::SetCodecType(VideoCodecType type) {
  CriticalSectionScoped guard(lock_.get());
  codecType_ = type;
}

uint32_t VCMEncodedFrameCallback::EncodedBytes() const {
  CriticalSectionScoped guard(lock_.get());
  return encodedBytes_;
}

// -------------------------------------------------------------------------------------------
// VCMGenericEncoder

VCMGenericEncoder::VCMGenericEncoder(const Config* config, VideoEncoder* encoder,
                                     bool internalSource, bool external)
    : config_(config),
      encoder_(encoder),
      codecType_(kVideoCodecUnknown),
      callback_(nullptr),
      bitRateBps_(0),
      frameRate_(0),
      internalSource_(internalSource),
      width_(640),
      height_(360),
      targetBitrateKbps_(0),
      bcManager_(nullptr),
      mediaOpt_(nullptr),
      external_(external) {}

VCMGenericEncoder::~VCMGenericEncoder() {
  // An external encoder stays with its owner.
  if (!external_) delete encoder_;
}

int32_t VCMGenericEncoder::InitEncode(const VideoCodec* settings, int32_t numberOfCores,
                                      uint32_t maxPayloadSize) {
  // The settings must not be null. These fields are stored before the encoder is tried and keep
  // the new values even when it fails. The start bit rate is in kbit/s: 300 becomes 300000 bit/s.
  codecType_ = static_cast<VideoCodecType>(settings->codecType);
  bitRateBps_ = settings->startBitrate * 1000;
  frameRate_ = settings->maxFramerate;
  width_ = settings->width;
  height_ = settings->height;
  // A callback registered later gets the type from RegisterEncodeCallback, so the two calls work
  // in either order.
  if (callback_ != nullptr) callback_->SetCodecType(codecType_);
  return encoder_->InitEncode(settings, numberOfCores, maxPayloadSize);
}

int32_t VCMGenericEncoder::Encode(const I420VideoFrame& frame,
                                  const CodecSpecificInfo* codecSpecificInfo,
                                  const std::vector<FrameType>& frameTypes) {
  std::vector<VideoFrameType> videoFrameTypes;
  VCMEncodedFrame::ConvertFrameTypes(frameTypes, &videoFrameTypes);
  return encoder_->Encode(frame, codecSpecificInfo, &videoFrameTypes);
}

int32_t VCMGenericEncoder::SetRates(uint32_t bitrateBps, uint32_t frameRate) {
  // Rounds to the nearest kbit/s: 1499 bit/s gives 1 and 1500 gives 2. The stored rates change
  // only after the encoder calls have succeeded.
  int32_t result = encoder_->SetTargetBitrate((bitrateBps + 500) / 1000);
  if (result < 0) return result;
  if (frameRate != 0) {
    result = encoder_->SetFrameRate(frameRate);
    if (result < 0) return result;
  }
  bitRateBps_ = bitrateBps;
  frameRate_ = frameRate;
  return 0;
}

int32_t VCMGenericEncoder::SetTargetBitrate(uint32_t bitrateBps) {
  // Rounds down, unlike SetRates: 1999 bit/s gives 1 here and would give 2 there.
  targetBitrateKbps_ = bitrateBps / 1000;
  if (bcManager_ != nullptr) {
    bcManager_->SetSendBitrateKbps(static_cast<int32_t>(targetBitrateKbps_));
  }
  // The encoder gets the same whole kbit/s as the feedback manager; no frame rate comes with
  // a target, so the stored one stays.
  const int32_t result = encoder_->SetTargetBitrate(targetBitrateKbps_);
  // When the encoder refuses, bitRateBps_ keeps its old value, while the feedback manager has
  // already been given the new target.
  if (result < 0) return result;
  bitRateBps_ = bitrateBps;
  return 0;
}

int32_t VCMGenericEncoder::SetChannelParameters(uint32_t lossRate, int rttMs) {
  // The encoder gets eight bits of the loss rate, so callers must keep it within 0 to 255.
  return encoder_->SetChannelParameters(static_cast<uint8_t>(lossRate), rttMs);
}

int32_t VCMGenericEncoder::RegisterEncodeCallback(VCMEncodedFrameCallback* callback) {
  callback_ = callback;
  // Null clears the stored pointer and returns -1 without calling the encoder.
  if (callback_ == nullptr) return -1;
  // The type and the source flag are set before the encoder learns of the callback, so they are in
  // place for its first Encoded.
  callback_->SetCodecType(codecType_);
  callback_->SetInternalSource(internalSource_);
  return encoder_->RegisterEncodeCompleteCallback(callback_);
}

int32_t VCMGenericEncoder::SetPeriodicKeyFrames(bool /*enable*/) {
  // The encoders here choose their key frames themselves.
  return 0;
}

// Asks for a frame of the given types without supplying a picture: the encoder gets an empty frame
// and no codec information, so the types alone carry the request.
int32_t VCMGenericEncoder::RequestFrame(const std::vector<FrameType>& frameTypes) {
  I420VideoFrame empty;
  std::vector<VideoFrameType> videoFrameTypes;
  VCMEncodedFrame::ConvertFrameTypes(frameTypes, &videoFrameTypes);
  return encoder_->Encode(empty, nullptr, &videoFrameTypes);
}

int32_t VCMGenericEncoder::Release() { return encoder_->Release(); }

void VCMGenericEncoder::SetBcManager(BcManager* manager) {
  // Null is allowed on this side: SetTargetBitrate then skips the manager and ClearReferenceMode
  // returns -7.
  bcManager_ = manager;
  encoder_->SetBcManager(manager);
}

int32_t VCMGenericEncoder::ClearReferenceMode() {
  if (bcManager_ == nullptr) return kGenericEncoderUninitialized;
  bcManager_->ClearReferenceMode();
  return 0;
}

}  // namespace TavroRTC
