#include "modules/video_coding/main/source/codec_database.h"

#include "modules/video_coding/codecs/avcodec/src/av_decoder.h"
#include "modules/video_coding/codecs/avcodec/src/h264_hardware_decoder.h"
#include "modules/video_coding/codecs/vp8/vp8_impl.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_coding/main/source/generic_decoder.h"
#include "modules/video_coding/main/source/vcm_parameters.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// This platform has no hardware H.264 encoder.
bool IsHardwareH264EncoderAvailable() { return false; }

}  // namespace

VCMCodecDataBase::VCMCodecDataBase(const Config* config, int32_t id)
    : config_(config),
      id_(id),
      decoder_(nullptr),
      decoderCallback_(nullptr),
      currentDecoderIsExternal_(false) {}

VCMCodecDataBase::~VCMCodecDataBase() { ResetReceiver(); }

bool VCMCodecDataBase::RegisterReceiveCodec(const VideoCodec* receiveCodec, int32_t numberOfCores,
                                            bool requireKeyFrame) {
  if (receiveCodec == nullptr || numberOfCores < 0) return false;
  Trace::Add(kTraceInfo, kTraceVideoCoding, id_,
             "Codec: %s, Payload type %d, Height %d, Width %d, Bitrate %d,Framerate %d.",
             receiveCodec->payloadName, receiveCodec->payloadType, receiveCodec->height,
             receiveCodec->width, receiveCodec->startBitrate, receiveCodec->maxFramerate);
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
  if (receiveCodec_.payloadType == payloadType) {
    receiveCodec_ = VideoCodec();
    currentDecoderIsExternal_ = false;
  }
  return true;
}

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
  if (callback != nullptr && callback->UserReceiveCallback() != nullptr) {
    callback->UserReceiveCallback()->IncomingCodecChanged(receiveCodec_);
  }
  if (decoder_->RegisterDecodeCompleteCallback(callback) < 0) {
    ReleaseDecoder(decoder_);
    decoder_ = nullptr;
    receiveCodec_ = VideoCodec();
    return nullptr;
  }
  decoderCallback_ = callback;
  return decoder_;
}

VCMGenericDecoder* VCMCodecDataBase::CreateAndInitDecoder(uint8_t payloadType, VideoCodec* newCodec,
                                                          bool* external) const {
  const VCMDecoderMapItem* item = FindDecoderItem(payloadType);
  if (item == nullptr) {
    Trace::Add(kTraceError, kTraceVideoCoding, id_, "Unknown payload type: %u", payloadType);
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
    Trace::Add(kTraceError, kTraceVideoCoding, id_, "CreateDecoder %p failed for payload type: %u",
               static_cast<const void*>(item), payloadType);
    return nullptr;
  }
  if (decoder->InitDecode(&item->settings, item->numberOfCores) < 0) {
    Trace::Add(kTraceError, kTraceVideoCoding, id_,
               "InitDecode %p failed for payload type: %u settings %p cores %d",
               static_cast<const void*>(decoder), payloadType,
               static_cast<const void*>(&item->settings), item->numberOfCores);
    ReleaseDecoder(decoder);
    return nullptr;
  }
  *newCodec = item->settings;
  if (newCodec->codecType == kVideoCodecH264) {
    newCodec->hardwareAccelerated = SupportsHardwareDecode();
  }
  return decoder;
}

VCMGenericDecoder* VCMCodecDataBase::CreateDecoder(VideoCodecType type) const {
  switch (type) {
    case kVideoCodecH264:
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

VCMGenericDecoder* VCMCodecDataBase::CreateDecoderCopy() const {
  if (decoder_ == nullptr || decoder_->Decoder() == nullptr) return nullptr;
  VideoDecoder* copy = decoder_->Decoder()->Copy();
  if (copy == nullptr) return nullptr;
  return new VCMGenericDecoder(copy, id_, decoder_->External());
}

void VCMCodecDataBase::CopyDecoder(const VCMGenericDecoder& decoder) {
  VideoDecoder* codec = const_cast<VCMGenericDecoder&>(decoder).Decoder();
  VideoDecoder* copy = codec != nullptr ? codec->Copy() : nullptr;
  if (copy == nullptr) return;
  VCMDecodedFrameCallback* callback = decoderCallback_;
  ReleaseDecoder(decoder_);
  decoder_ = new VCMGenericDecoder(copy, id_, decoder.External());
  decoderCallback_ = nullptr;
  if (callback != nullptr && decoder_->RegisterDecodeCompleteCallback(callback) >= 0) {
    decoderCallback_ = callback;
  }
}

void VCMCodecDataBase::ReleaseDecoder(VCMGenericDecoder* decoder) const {
  if (decoder == nullptr) return;
  decoder->Release();
  // The generic decoder deletes its codec decoder unless that one is external.
  delete decoder;
}

bool VCMCodecDataBase::SupportsRenderScheduling() const {
  if (!currentDecoderIsExternal_) return true;
  const VCMExternalDecoderItem* item = FindExternalDecoderItem(receiveCodec_.payloadType);
  return item != nullptr ? item->internalRenderTiming : true;
}

void VCMCodecDataBase::ResetReceiver() {
  ReleaseDecoder(decoder_);
  decoder_ = nullptr;
  decoderCallback_ = nullptr;
  receiveCodec_ = VideoCodec();
  decoderMap_.clear();
  externalDecoderMap_.clear();
  currentDecoderIsExternal_ = false;
}

bool VCMCodecDataBase::SupportsHardwareEncode() const {
  if (!vcm::HardwareEncodeWanted(config_) || VideoFecFrameMode() ||
      !IsHardwareH264EncoderAvailable()) {
    return false;
  }
  Trace::Add(kTraceInfo, kTraceVideoCoding, id_, "H264 Hardware Encode");
  return true;
}

bool VCMCodecDataBase::SupportsHardwareDecode() const {
  if (!vcm::HardwareDecodeWanted(config_) || VideoFecFrameMode() ||
      !IsHardwareH264DecoderAvailable()) {
    return false;
  }
  Trace::Add(kTraceInfo, kTraceVideoCoding, id_, "H264 Hardware Decode");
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
