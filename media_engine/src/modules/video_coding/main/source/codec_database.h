// The codec state of one half of a video coding module. Sending: the send codec and the one
// encoder built for it. Receiving: the registered receive codecs and external decoders, and
// the one decoder in use, which is swapped when a frame of another payload type arrives.
// H.264 is encoded by DualStreamH264Encoder and decoded by AVDecoder, VP8 by the VP8 codecs:
// the hardware probes of this platform answer false.
//
// No lock of its own: the video receiver calls it under its receive lock, the video sender
// under its send lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "modules/video_coding/codecs/interface/video_codec.h"
#include "modules/video_coding/main/source/trace_id.h"

namespace TavroRTC {

class Config;
class H264EncoderParameters;
class VCMDecodedFrameCallback;
class VCMEncodedFrameCallback;
class VCMGenericDecoder;
class VCMGenericEncoder;
class VideoDecoder;
class VideoEncoder;

struct VCMDecoderMapItem {
  VideoCodec settings;
  int32_t numberOfCores;
  bool requireKeyFrame;
};

struct VCMExternalDecoderItem {
  uint8_t payloadType;
  VideoDecoder* externalDecoder;  // not owned
  bool internalRenderTiming;
};

class VCMCodecDataBase {
 public:
  // config may be null (no parameters: no hardware wishes); id is the module id (uid).
  VCMCodecDataBase(const Config* config, int32_t id);
  ~VCMCodecDataBase();
  VCMCodecDataBase(const VCMCodecDataBase&) = delete;
  VCMCodecDataBase& operator=(const VCMCodecDataBase&) = delete;

  // Sending side.
  static const int32_t kDefaultMaxPayloadSize = 1440;
  // Builds (or keeps, when only frame rate or start bitrate changed) the encoder for
  // sendCodec; false for bad settings or an encoder that cannot be made or initialised.
  bool SetSendCodec(const VideoCodec* sendCodec, int32_t numberOfCores, int32_t maxPayloadSize,
                    VCMEncodedFrameCallback* callback);
  bool SendCodec(VideoCodec* currentSendCodec) const;
  VideoCodecType SendCodecType() const;
  // encoder is the caller's (not owned); used from the next SetSendCodec of payloadType.
  void RegisterExternalEncoder(VideoEncoder* externalEncoder, uint8_t payloadType,
                               bool internalSource);
  bool DeregisterExternalEncoder(uint8_t payloadType, bool* wasSendCodec);
  bool SetPeriodicKeyFrames(bool enable);
  VCMGenericEncoder* GetEncoder() const { return encoder_.get(); }
  void ResetSender();

  // False for negative numberOfCores or codec type 6; a payload type registered again is
  // replaced.
  bool RegisterReceiveCodec(const VideoCodec* receiveCodec, int32_t numberOfCores,
                            bool requireKeyFrame);
  bool DeregisterReceiveCodec(uint8_t payloadType);
  bool RegisterExternalDecoder(VideoDecoder* externalDecoder, uint8_t payloadType,
                               bool internalRenderTiming);
  bool DeregisterExternalDecoder(uint8_t payloadType);
  // The codec of the decoder in use; false when none is in use.
  bool ReceiveCodec(VideoCodec* currentReceiveCodec) const;
  VideoCodecType ReceiveCodecType() const;
  bool HasReceiveCodec() const { return !decoderMap_.empty(); }

  // The decoder for payloadType (0: the current one), made and initialised on a change of
  // payload type, with callback registered; null when none can be made. The database keeps
  // ownership.
  VCMGenericDecoder* GetDecoder(uint8_t payloadType, VCMDecodedFrameCallback* callback);
  // A new decoder continuing the current one (the caller owns it and gives it back with
  // ReleaseDecoder); null when there is none or its codec cannot be copied.
  VCMGenericDecoder* CreateDecoderCopy() const;
  // Adopts a copy of decoder's codec decoder as the current decoder.
  void CopyDecoder(const VCMGenericDecoder& decoder);
  // Null is ignored.
  void ReleaseDecoder(VCMGenericDecoder* decoder) const;
  bool SupportsRenderScheduling() const;
  void ResetReceiver();

  // Hardware H.264 codecs: only when the parameters ask for them, the frame-transport switch
  // is off and the platform has one; never on this platform.
  bool SupportsHardwareEncode() const;
  bool SupportsHardwareDecode() const;

 private:
  // True when newCodec differs from sendCodec_ in anything but frame rate and start bitrate.
  bool RequiresEncoderReset(const VideoCodec& newCodec) const;
  VideoEncoder* CreateEncoder(VideoCodecType type) const;
  VCMGenericDecoder* CreateAndInitDecoder(uint8_t payloadType, VideoCodec* newCodec,
                                          bool* external) const;
  VCMGenericDecoder* CreateDecoder(VideoCodecType type) const;
  const VCMDecoderMapItem* FindDecoderItem(uint8_t payloadType) const;
  const VCMExternalDecoderItem* FindExternalDecoderItem(uint8_t payloadType) const;
  // Trace lines carry the module id in the upper 16 bits.
  int32_t TraceId() const { return VcmTraceId(id_, 0); }

  const Config* const config_;
  const int32_t id_;
  std::unique_ptr<H264EncoderParameters> h264Parameters_;
  int32_t numberOfCores_;
  int32_t maxPayloadSize_;
  bool periodicKeyFrames_;
  bool pendingEncoderReset_;
  bool currentEncoderIsExternal_;
  VideoCodec sendCodec_;
  VideoCodec receiveCodec_;  // codecType and payloadType 0 while no decoder is in use
  uint8_t externalPayloadType_;
  VideoEncoder* externalEncoder_;  // not owned
  bool internalSource_;
  std::unique_ptr<VCMGenericEncoder> encoder_;
  VCMGenericDecoder* decoder_;                // owned
  VCMDecodedFrameCallback* decoderCallback_;  // the callback registered with decoder_
  bool currentDecoderIsExternal_;
  std::map<uint8_t, std::unique_ptr<VCMDecoderMapItem>> decoderMap_;
  std::map<uint8_t, std::unique_ptr<VCMExternalDecoderItem>> externalDecoderMap_;
};

}  // namespace TavroRTC
