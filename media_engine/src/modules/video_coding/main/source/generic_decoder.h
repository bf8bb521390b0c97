// The last step of the receive road: VCMGenericDecoder wraps one codec decoder and
// remembers, for every frame handed to it, when decoding started and when the frame is due;
// VCMDecodedFrameCallback takes each decoded picture, matches it by RTP timestamp with that
// information, reports the decode time to the timing and hands the picture to the video
// engine's frame sink.
//
// Threads: Decode runs on the thread that decodes for the stream, and the codec decoder calls
// Decoded on that same thread from inside its Decode. The callback's lock guards the frame
// sink and the timestamp map, so that the sink can be replaced from the video engine's thread
// while decoding runs; the sink itself is called without the lock.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "modules/video_coding/main/source/encoded_frame.h"
#include "modules/video_coding/main/source/timestamp_map.h"

namespace TavroRTC {

class BcManager;
class Clock;
class CriticalSectionWrapper;
class VCMReceiveCallback;
class VCMTiming;

// What the generic decoder remembers of one frame until its picture returns.
struct VCMFrameInformation {
  int64_t renderTimeMs = 0;
  int64_t decodeStartMs = 0;
  int32_t frameType = 0;  // VideoFrameType
  int32_t streamId = 0;
};

class VCMDecodedFrameCallback : public DecodedImageCallback {
 public:
  // Entries of the timestamp map: as many as the generic decoder has frame entries.
  static const int32_t kMapLength = 32;

  // timing and clock are borrowed and must outlive the callback.
  VCMDecodedFrameCallback(VCMTiming* timing, Clock* clock);
  ~VCMDecodedFrameCallback() override;
  VCMDecodedFrameCallback(const VCMDecodedFrameCallback&) = delete;
  VCMDecodedFrameCallback& operator=(const VCMDecodedFrameCallback&) = delete;

  // Null stops delivery; decode times are still learnt.
  void SetUserReceiveCallback(VCMReceiveCallback* receiveCallback);
  VCMReceiveCallback* UserReceiveCallback();

  int32_t Decoded(uint32_t uid, I420VideoFrame& decodedImage) override;
  int32_t ReferenceFrameDecoded(uint64_t pictureId) override;
  int32_t PictureIdDecoded(uint64_t pictureId) override;

  uint64_t LastReceivedPictureId() const;

  // 0, or -1 when the oldest pair was lost to make room.
  int32_t Map(uint32_t timestamp, VCMFrameInformation* frameInfo);
  // 0 when the pair was present, else -1.
  int32_t Pop(uint32_t timestamp);

 private:
  std::unique_ptr<CriticalSectionWrapper> lock_;
  Clock* const clock_;
  VCMReceiveCallback* receive_callback_;  // lock_
  VCMTiming* const timing_;
  VCMTimestampMap timestamp_map_;  // lock_
  uint64_t last_received_picture_id_;  // lock_
};

class VCMGenericDecoder {
 public:
  static const uint32_t kFrameInfoCount = 32;

  // Owns decoder unless isExternal (a decoder registered from outside, which its owner
  // deletes after this object).
  VCMGenericDecoder(VideoDecoder* decoder, int32_t id = 0, bool isExternal = false);
  ~VCMGenericDecoder();
  VCMGenericDecoder(const VCMGenericDecoder&) = delete;
  VCMGenericDecoder& operator=(const VCMGenericDecoder&) = delete;

  int32_t InitDecode(const VideoCodec* settings, int32_t numberOfCores);
  // Decodes one frame; nowMs is the decode start. The decoder's result (see VideoDecoder);
  // when no picture will come for the frame its timestamp entry is removed.
  int32_t Decode(const VCMEncodedFrame& frame, int64_t nowMs);
  // Not owned; must outlive the decoder's use of it.
  int32_t RegisterDecodeCompleteCallback(VCMDecodedFrameCallback* callback);

  int32_t Release();
  int32_t Reset();
  int32_t SetCodecConfigParameters(const uint8_t* buffer, int32_t size);
  void SetOption(const int32_t* values, int32_t count);
  int32_t TakeDecodeTimeMs();
  uint8_t StatusFlag();
  int32_t SetId(int32_t uid);
  // Not owned; may be null.
  void SetBcManager(BcManager* manager);
  BcManager* GetBcManager() const { return bc_manager_; }
  bool External() const { return is_external_; }
  VideoCodecType CodecType() const { return codec_type_; }
  VideoDecoder* Decoder() { return decoder_; }

 private:
  int32_t id_;
  VCMDecodedFrameCallback* callback_;
  VCMFrameInformation frame_infos_[kFrameInfoCount];
  uint32_t next_frame_info_;
  VideoDecoder* const decoder_;
  VideoCodecType codec_type_;
  const bool is_external_;
  BcManager* bc_manager_;
};

}  // namespace TavroRTC
