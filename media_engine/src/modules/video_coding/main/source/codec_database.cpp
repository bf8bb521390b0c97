/*
 * Keeps the registered send and receive codec settings and makes, replaces and releases the one
 * encoder and one decoder in use. On the sending side, SetSendCodec compares the request with the
 * stored codec and rebuilds the encoder only when something relevant has changed. On the receiving
 * side, registration only fills maps keyed by payload type; GetDecoder builds the decoder when a
 * payload type is first asked for and again when it changes. External codecs are looked up by
 * payload type before the built-in ones. No lock is taken here, so the owner must serialise the
 * calls.
 */
#include "modules/video_coding/main/source/codec_database.h"

#include <algorithm>
#include <cstring>

#include "modules/video_coding/codecs/avcodec/src/av_decoder.h"
#include "modules/video_coding/codecs/avcodec/src/dual_stream_h264_encoder.h"
#include "modules/video_coding/codecs/avcodec/src/h264_hardware_decoder.h"
#include "modules/video_coding/codecs/vp8/vp8_impl.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_coding/main/source/generic_decoder.h"
#include "modules/video_coding/main/source/generic_encoder.h"
#include "modules/video_coding/main/source/vcm_parameters.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// This platform has no hardware H.264 encoder.
bool IsHardwareH264EncoderAvailable() { return false; }

const int32_t kMaxNumberOfCores = 32;
const uint32_t kMaxStartBitrateKbps = 1000000;
// Picture sizes (pixels) below and up to which maxBitrate 0 is derived.
const uint32_t kSmallPicturePixels = 76800;
const uint32_t kMediumPicturePixels = 307200;
const uint32_t kSmallPictureMaxKbps = 360;
const uint32_t kMediumPictureMaxKbps = 540;
const uint32_t kLargePictureMaxKbps = 900;
// How many bytes RequiresEncoderReset compares of each settings block. They have to follow the
// layout of VideoCodec: a field beyond the count could change without the encoder being rebuilt.
const size_t kVp8SettingsBytes = 24;
const size_t kCodecSpecificBytes = 48;
const size_t kSimulcastStreamBytes = 24;

}  // namespace

// pendingEncoderReset_ starts true so that the first SetSendCodec builds an encoder whatever its
// arguments are. config is kept as a pointer and read again for the hardware checks, so it must
// outlive this object.
VCMCodecDataBase::VCMCodecDataBase(const Config* config, int32_t id)
    : config_(config),
      id_(id),
      h264Parameters_(vcm::CreateH264EncoderParameters(config)),
      numberOfCores_(0),
      maxPayloadSize_(kDefaultMaxPayloadSize),
      periodicKeyFrames_(false),
      pendingEncoderReset_(true),
      currentEncoderIsExternal_(false),
      externalPayloadType_(0),
      externalEncoder_(nullptr),
      internalSource_(false),
      decoder_(nullptr),
      decoderCallback_(nullptr),
      currentDecoderIsExternal_(false) {}

// The encoder may have been given a raw pointer to h264Parameters_, so it is destroyed here, while
// the members still exist, whatever order they are declared in.
VCMCodecDataBase::~VCMCodecDataBase() {
  ResetSender();
  ResetReceiver();
}

// Returns true when an encoder for the codec is ready and reports to callback. Refused arguments
// change nothing; a failure while building leaves no encoder, so the next call builds one again.
bool VCMCodecDataBase::SetSendCodec(const VideoCodec* sendCodec, int32_t numberOfCores,
                                    int32_t maxPayloadSize, VCMEncodedFrameCallback* callback) {
  // Payload type 0 is refused because externalPayloadType_ uses 0 to mean that no external encoder
  // is registered.
  if (sendCodec == nullptr || numberOfCores < 1 || numberOfCores > kMaxNumberOfCores ||
      sendCodec->payloadType == 0 || sendCodec->startBitrate > kMaxStartBitrateKbps ||
      sendCodec->codecType == kVideoCodecUnknown) {
    return false;
  }
  if (maxPayloadSize <= 0) maxPayloadSize = kDefaultMaxPayloadSize;
  // Must be worked out before the two assignments below, which overwrite the old values it
  // compares with.
  bool reset = pendingEncoderReset_ || numberOfCores != numberOfCores_ ||
               maxPayloadSize != maxPayloadSize_;
  numberOfCores_ = numberOfCores;
  maxPayloadSize_ = maxPayloadSize;

  VideoCodec codec(*sendCodec);
  if (codec.maxBitrate == 0) {
    // Examples: 160x120 is 19200 pixels and gets 360; 320x240 is exactly 76800, not below the
    // first limit, and gets 540; 640x480 is exactly 307200 and still gets 540; 1280x720 gets 900.
    // The derived value is what is stored, so asking for 0 again at the same size compares equal
    // and keeps the encoder.
    const uint32_t pixels = static_cast<uint32_t>(codec.width) * codec.height;
    codec.maxBitrate = pixels < kSmallPicturePixels    ? kSmallPictureMaxKbps
                       : pixels <= kMediumPicturePixels ? kMediumPictureMaxKbps
                                                        : kLargePictureMaxKbps;
  }
  // With a derived maximum of 540, a start bitrate of 800 becomes 540.
  if (codec.startBitrate > codec.maxBitrate) codec.startBitrate = codec.maxBitrate;
  if (codec.codecType == kVideoCodecH264 && SupportsHardwareEncode()) {
    codec.hardwareAccelerated = true;
  }
  codec.reserved221 = 0;

  if (!reset) {
    // Compares with the previous sendCodec_, so it has to run before the new settings are stored.
    reset = RequiresEncoderReset(codec);
    sendCodec_ = codec;
    if (!reset) {
      // The encoder is kept, but the callback may be a different object from last time, so it gets
      // the payload type and is registered again.
      callback->SetPayloadType(sendCodec_.payloadType);
      return encoder_->RegisterEncodeCallback(callback) >= 0;
    }
  } else {
    sendCodec_ = codec;
  }

  // The old encoder goes before the new one is made, so two never exist side by side. Each failure
  // below leaves encoder_ empty, which RequiresEncoderReset answers with true.
  encoder_.reset();
  if (externalPayloadType_ != 0 && externalPayloadType_ == sendCodec_.payloadType) {
    encoder_.reset(new VCMGenericEncoder(config_, externalEncoder_, internalSource_, true));
    currentEncoderIsExternal_ = true;
  } else {
    VideoEncoder* encoder = CreateEncoder(static_cast<VideoCodecType>(sendCodec_.codecType));
    currentEncoderIsExternal_ = false;
    if (encoder == nullptr) {
      Trace::Add(kTraceError, kTraceVideoCoding, TraceId(), "Failed to create encoder: %s.",
                 sendCodec_.payloadName);
      return false;
    }
    encoder_.reset(new VCMGenericEncoder(config_, encoder, false, false));
  }
  callback->SetPayloadType(sendCodec_.payloadType);
  if (encoder_->InitEncode(&sendCodec_, numberOfCores_, static_cast<uint32_t>(maxPayloadSize_)) <
      0) {
    Trace::Add(kTraceError, kTraceVideoCoding, TraceId(), "Failed to initialize encoder: %s.",
               sendCodec_.payloadName);
    encoder_.reset();
    return false;
  }
  if (encoder_->RegisterEncodeCallback(callback) < 0) {
    encoder_.reset();
    return false;
  }
  // A new encoder knows nothing of an earlier SetPeriodicKeyFrames, so the remembered setting is
  // applied again.
  encoder_->SetPeriodicKeyFrames(periodicKeyFrames_);
  pendingEncoderReset_ = false;
  return true;
}

// True when codec cannot be served by the running encoder. startBitrate and maxFramerate are not
// compared: a change in those alone is stored by SetSendCodec without a rebuild.
bool VCMCodecDataBase::RequiresEncoderReset(const VideoCodec& codec) const {
  if (!encoder_) return true;
  if (codec.codecType != sendCodec_.codecType ||
      strcmp(codec.payloadName, sendCodec_.payloadName) != 0 ||
      codec.payloadType != sendCodec_.payloadType || codec.width != sendCodec_.width ||
      codec.height != sendCodec_.height || codec.lowStreamWidth != sendCodec_.lowStreamWidth ||
      codec.lowStreamHeight != sendCodec_.lowStreamHeight ||
      codec.lowStreamFramerate != sendCodec_.lowStreamFramerate ||
      codec.lowStreamBitrate != sendCodec_.lowStreamBitrate ||
      codec.maxBitrate != sendCodec_.maxBitrate || codec.minBitrate != sendCodec_.minBitrate ||
      codec.maxQp != sendCodec_.maxQp ||
      codec.simulcastStreamCount != sendCodec_.simulcastStreamCount ||
      codec.reserved216 != sendCodec_.reserved216 ||
      memcmp(codec.reserved232, sendCodec_.reserved232, sizeof(codec.reserved232)) != 0) {
    return true;
  }
  // Only the block of the codec's own type counts. The comparison is bytewise, so any differing
  // byte, even one without meaning to the encoder, causes a rebuild.
  switch (codec.codecType) {
    case kVideoCodecH264:
      if (memcmp(&codec.codecSpecific, &sendCodec_.codecSpecific, kCodecSpecificBytes) != 0) {
        return true;
      }
      break;
    case kVideoCodecVP8:
      if (memcmp(&codec.codecSpecific, &sendCodec_.codecSpecific, kVp8SettingsBytes) != 0) {
        return true;
      }
      break;
    case kVideoCodecUnknown:
      return true;
    default:
      break;
  }
  // The stream counts are already known to be equal here; the limit keeps the index inside the
  // array if the count is larger than the array.
  const int streams = std::min<int>(codec.simulcastStreamCount, kMaxSimulcastStreams);
  for (int i = 0; i < streams; ++i) {
    if (memcmp(&codec.simulcastStreams[i], &sendCodec_.simulcastStreams[i],
               kSimulcastStreamBytes) != 0) {
      return true;
    }
  }
  return false;
}

// Makes a new encoder on each call, null for other types. The VP8 encoder takes the
// frame-transport switch as it is now; changing the switch later does not reach it from here.
VideoEncoder* VCMCodecDataBase::CreateEncoder(VideoCodecType type) const {
  switch (type) {
    case kVideoCodecH264:
      return new DualStreamH264Encoder(h264Parameters_.get());
    case kVideoCodecVP8:
      return new VP8EncoderImpl(VideoFecFrameMode());
    default:
      return nullptr;
  }
}

// Gives the settings as SetSendCodec adjusted them, for example with the derived maxBitrate
// instead of the caller's 0.
bool VCMCodecDataBase::SendCodec(VideoCodec* currentSendCodec) const {
  Trace::Add(kTraceApiCall, kTraceVideoCoding, TraceId(), "SendCodec");
  if (!encoder_ || currentSendCodec == nullptr) return false;
  *currentSendCodec = sendCodec_;
  return true;
}

VideoCodecType VCMCodecDataBase::SendCodecType() const {
  Trace::Add(kTraceApiCall, kTraceVideoCoding, TraceId(), "SendCodec type");
  return encoder_ ? static_cast<VideoCodecType>(sendCodec_.codecType) : kVideoCodecUnknown;
}

// There is a single slot, so a second registration replaces the first. The running encoder is not
// touched: it may still wrap the previous external one until the next SetSendCodec, which the
// pending reset forces to rebuild.
void VCMCodecDataBase::RegisterExternalEncoder(VideoEncoder* externalEncoder, uint8_t payloadType,
                                               bool internalSource) {
  externalEncoder_ = externalEncoder;
  externalPayloadType_ = payloadType;
  internalSource_ = internalSource;
  pendingEncoderReset_ = true;
}

bool VCMCodecDataBase::DeregisterExternalEncoder(uint8_t payloadType, bool* wasSendCodec) {
  *wasSendCodec = false;
  if (externalPayloadType_ != payloadType) return false;
  // The current encoder may wrap the external one, so it is destroyed before the pointer is
  // forgotten. wasSendCodec tells the caller that no encoder is left.
  if (sendCodec_.payloadType == payloadType) {
    encoder_.reset();
    sendCodec_ = VideoCodec();
    currentEncoderIsExternal_ = false;
    *wasSendCodec = true;
  }
  externalPayloadType_ = 0;
  externalEncoder_ = nullptr;
  internalSource_ = false;
  return true;
}

// Without an encoder the wish is only remembered and the answer is true; SetSendCodec applies it
// later.
bool VCMCodecDataBase::SetPeriodicKeyFrames(bool enable) {
  periodicKeyFrames_ = enable;
  if (encoder_) return encoder_->SetPeriodicKeyFrames(enable) == 0;
  return true;
}

// The stored send codec and the external registration stay. The next SetSendCodec rebuilds even
// for identical settings, because encoder_ is empty.
void VCMCodecDataBase::ResetSender() {
  encoder_.reset();
  periodicKeyFrames_ = false;
}


// Only records the settings; no decoder is made until GetDecoder asks for this payload type. An
// entry under type 0 is never built, since GetDecoder takes 0 to mean the current decoder.
bool VCMCodecDataBase::RegisterReceiveCodec(const VideoCodec* receiveCodec, int32_t numberOfCores,
                                            bool requireKeyFrame) {
  if (receiveCodec == nullptr || numberOfCores < 0) return false;
  Trace::Add(kTraceInfo, kTraceVideoCoding, TraceId(),
             "Codec: %s, Payload type %d, Height %d, Width %d, Bitrate %d,Framerate %d.",
             receiveCodec->payloadName, receiveCodec->payloadType, receiveCodec->height,
             receiveCodec->width, receiveCodec->startBitrate, receiveCodec->maxFramerate);
  // Runs before the type check, so registering kVideoCodecUnknown removes the earlier entry and
  // returns false.
  DeregisterReceiveCodec(receiveCodec->payloadType);
  if (receiveCodec->codecType == kVideoCodecUnknown) return false;
  std::unique_ptr<VCMDecoderMapItem> item(new VCMDecoderMapItem());
  item->settings = *receiveCodec;
  item->numberOfCores = numberOfCores;
  item->requireKeyFrame = requireKeyFrame;
  decoderMap_[receiveCodec->payloadType] = std::move(item);
  return true;
}

bool VCMCodecDataBase::DeregisterReceiveCodec(uint8_t payloadType) {
  auto it = decoderMap_.find(payloadType);
  if (it == decoderMap_.end()) return false;
  decoderMap_.erase(it);
  // Forgetting the current codec lets GetDecoder see a mismatch and build a decoder from the new
  // settings once the type is registered again.
  if (receiveCodec_.payloadType == payloadType) {
    receiveCodec_ = VideoCodec();
    currentDecoderIsExternal_ = false;
  }
  return true;
}

// Replacing an external decoder also removes the receive codec of that type, through
// DeregisterExternalDecoder, so RegisterReceiveCodec has to follow. A first registration leaves
// the receive codec alone, and a decoder already running for the type stays in use.
bool VCMCodecDataBase::RegisterExternalDecoder(VideoDecoder* externalDecoder, uint8_t payloadType,
                                               bool internalRenderTiming) {
  DeregisterExternalDecoder(payloadType);
  std::unique_ptr<VCMExternalDecoderItem> item(new VCMExternalDecoderItem());
  item->payloadType = payloadType;
  item->externalDecoder = externalDecoder;
  item->internalRenderTiming = internalRenderTiming;
  externalDecoderMap_[payloadType] = std::move(item);
  return true;
}

bool VCMCodecDataBase::DeregisterExternalDecoder(uint8_t payloadType) {
  auto it = externalDecoderMap_.find(payloadType);
  if (it == externalDecoderMap_.end()) return false;
  // Must come before DeregisterReceiveCodec, which clears receiveCodec_ and would make this
  // comparison miss the decoder in use.
  if (receiveCodec_.payloadType == payloadType) {
    // The external decoder is about to go: the current decoder wraps it.
    ReleaseDecoder(decoder_);
    decoder_ = nullptr;
    decoderCallback_ = nullptr;
  }
  DeregisterReceiveCodec(payloadType);
  externalDecoderMap_.erase(it);
  return true;
}

// False until GetDecoder has made a decoder: a registered codec alone is not yet the receive
// codec.
bool VCMCodecDataBase::ReceiveCodec(VideoCodec* currentReceiveCodec) const {
  TAVRO_CHECK(currentReceiveCodec) << "current_receive_codec";
  if (decoder_ == nullptr) return false;
  *currentReceiveCodec = receiveCodec_;
  return true;
}

VideoCodecType VCMCodecDataBase::ReceiveCodecType() const {
  if (decoder_ == nullptr) return kVideoCodecUnknown;
  return static_cast<VideoCodecType>(receiveCodec_.codecType);
}

// The result stays owned by this object and is valid until the decoder is replaced or released,
// for example by a call with another payload type. With type 96 in use, a call for 97 releases the
// decoder of 96 first; if 97 is not registered, null is returned and no decoder is left.
VCMGenericDecoder* VCMCodecDataBase::GetDecoder(uint8_t payloadType,
                                                VCMDecodedFrameCallback* callback) {
  if (payloadType == receiveCodec_.payloadType || payloadType == 0) return decoder_;
  if (decoder_ != nullptr) {
    ReleaseDecoder(decoder_);
    decoder_ = nullptr;
    decoderCallback_ = nullptr;
    receiveCodec_ = VideoCodec();
  }
  bool external = false;
  decoder_ = CreateAndInitDecoder(payloadType, &receiveCodec_, &external);
  if (decoder_ == nullptr) {
    receiveCodec_ = VideoCodec();
    return nullptr;
  }
  currentDecoderIsExternal_ = external;
  // The receiver of pictures hears of the new codec before the decoder gets its callback, and so
  // before a picture can reach it.
  if (callback != nullptr && callback->UserReceiveCallback() != nullptr) {
    callback->UserReceiveCallback()->IncomingCodecChanged(receiveCodec_);
  }
  if (decoder_->RegisterDecodeCompleteCallback(callback) < 0) {
    ReleaseDecoder(decoder_);
    decoder_ = nullptr;
    receiveCodec_ = VideoCodec();
    return nullptr;
  }
  // Remembered so that CopyDecoder can attach the same callback to the replacement.
  decoderCallback_ = callback;
  return decoder_;
}

// On failure newCodec is left untouched and null is returned. Both maps are needed for an external
// decoder: its settings and core count still come from RegisterReceiveCodec.
VCMGenericDecoder* VCMCodecDataBase::CreateAndInitDecoder(uint8_t payloadType, VideoCodec* newCodec,
                                                          bool* external) const {
  const VCMDecoderMapItem* item = FindDecoderItem(payloadType);
  if (item == nullptr) {
    Trace::Add(kTraceError, kTraceVideoCoding, TraceId(), "Unknown payload type: %u", payloadType);
    return nullptr;
  }
  VCMGenericDecoder* decoder = nullptr;
  const VCMExternalDecoderItem* externalItem = FindExternalDecoderItem(payloadType);
  if (externalItem != nullptr) {
    decoder = new VCMGenericDecoder(externalItem->externalDecoder, id_, true);
    *external = true;
  } else {
    decoder = CreateDecoder(static_cast<VideoCodecType>(item->settings.codecType));
    *external = false;
  }
  if (decoder == nullptr) {
    Trace::Add(kTraceError, kTraceVideoCoding, TraceId(),
               "CreateDecoder %p failed for payload type: %u", static_cast<const void*>(item),
               payloadType);
    return nullptr;
  }
  if (decoder->InitDecode(&item->settings, item->numberOfCores) < 0) {
    Trace::Add(kTraceError, kTraceVideoCoding, TraceId(),
               "InitDecode %p failed for payload type: %u settings %p cores %d",
               static_cast<const void*>(decoder), payloadType,
               static_cast<const void*>(&item->settings), item->numberOfCores);
    ReleaseDecoder(decoder);
    return nullptr;
  }
  *newCodec = item->settings;
  // Only ever switched on: a registered hardware wish stays visible in the receive codec.
  if (newCodec->codecType == kVideoCodecH264 && SupportsHardwareDecode()) {
    newCodec->hardwareAccelerated = true;
  }
  return decoder;
}

VCMGenericDecoder* VCMCodecDataBase::CreateDecoder(VideoCodecType type) const {
  switch (type) {
    case kVideoCodecH264:
      // When no hardware decoder can be made, the software decoder below takes over, so H.264 does
      // not fail for lack of hardware.
      if (SupportsHardwareDecode()) {
        VideoDecoder* hardware = CreateHardwareH264Decoder();
        if (hardware != nullptr) return new VCMGenericDecoder(hardware, id_, false);
      }
      return new VCMGenericDecoder(new AVDecoder(), id_, false);
    case kVideoCodecVP8:
      return new VCMGenericDecoder(new VP8DecoderImpl(VideoFecFrameMode()), id_, false);
    default:
      return nullptr;
  }
}

// The caller owns the copy. No callback is registered with it here; the current decoder stays in
// use.
VCMGenericDecoder* VCMCodecDataBase::CreateDecoderCopy() const {
  if (decoder_ == nullptr || decoder_->Decoder() == nullptr) return nullptr;
  VideoDecoder* copy = decoder_->Decoder()->Copy();
  if (copy == nullptr) return nullptr;
  return new VCMGenericDecoder(copy, id_, decoder_->External());
}

// Replaces the current decoder with a copy of the given one, keeping the callback and the receive
// codec, so GetDecoder goes on answering for the same payload type. The argument must not be the
// current decoder, because it is read again after that one is released.
void VCMCodecDataBase::CopyDecoder(const VCMGenericDecoder& decoder) {
  VideoDecoder* codec = const_cast<VCMGenericDecoder&>(decoder).Decoder();
  VideoDecoder* copy = codec != nullptr ? codec->Copy() : nullptr;
  // The copy is made before anything is released, so when it fails the current decoder simply
  // stays.
  if (copy == nullptr) return;
  VCMDecodedFrameCallback* callback = decoderCallback_;
  ReleaseDecoder(decoder_);
  decoder_ = new VCMGenericDecoder(copy, id_, decoder.External());
  decoderCallback_ = nullptr;
  if (callback != nullptr && decoder_->RegisterDecodeCompleteCallback(callback) >= 0) {
    decoderCallback_ = callback;
  }
}

// Accepts null, which ResetReceiver and CopyDecoder rely on. It cannot clear decoder_ itself, so
// callers overwrite the member afterwards.
void VCMCodecDataBase::ReleaseDecoder(VCMGenericDecoder* decoder) const {
  if (decoder == nullptr) return;
  decoder->Release();
  // The generic decoder deletes its codec decoder unless that one is external.
  delete decoder;
}

// False only for an external decoder in use that was registered with internalRenderTiming false.
bool VCMCodecDataBase::SupportsRenderScheduling() const {
  if (!currentDecoderIsExternal_) return true;
  const VCMExternalDecoderItem* item = FindExternalDecoderItem(receiveCodec_.payloadType);
  return item != nullptr ? item->internalRenderTiming : true;
}

// Drops the registrations along with the decoder, so receive codecs and external decoders must be
// registered again before GetDecoder can build anything.
void VCMCodecDataBase::ResetReceiver() {
  ReleaseDecoder(decoder_);
  decoder_ = nullptr;
  decoderCallback_ = nullptr;
  receiveCodec_ = VideoCodec();
  decoderMap_.clear();
  externalDecoderMap_.clear();
  currentDecoderIsExternal_ = false;
}

// Always false on this platform, since the availability check above is a constant; SetSendCodec
// then leaves hardwareAccelerated as the caller set it.
bool VCMCodecDataBase::SupportsHardwareEncode() const {
  if (!vcm::HardwareEncodeWanted(config_) || VideoFecFrameMode() ||
      !IsHardwareH264EncoderAvailable()) {
    return false;
  }
  Trace::Add(kTraceInfo, kTraceVideoCoding, TraceId(), "H264 Hardware Encode");
  return true;
}

// Needs the configuration's wish, the frame-transport switch off and a decoder on the device.
// Asked both when the decoder is made and when the receive codec is filled in, so the trace can
// appear twice for one decoder.
bool VCMCodecDataBase::SupportsHardwareDecode() const {
  if (!vcm::HardwareDecodeWanted(config_) || VideoFecFrameMode() ||
      !IsHardwareH264DecoderAvailable()) {
    return false;
  }
  Trace::Add(kTraceInfo, kTraceVideoCoding, TraceId(), "H264 Hardware Decode");
  return true;
}

const VCMDecoderMapItem* VCMCodecDataBase::FindDecoderItem(uint8_t payloadType) const {
  auto it = decoderMap_.find(payloadType);
  return it != decoderMap_.end() ? it->second.get() : nullptr;
}

const VCMExternalDecoderItem* VCMCodecDataBase::FindExternalDecoderItem(uint8_t payloadType) const {
  auto it = externalDecoderMap_.find(payloadType);
  return it != externalDecoderMap_.end() ? it->second.get() : nullptr;
}

}  // namespace TavroRTC
