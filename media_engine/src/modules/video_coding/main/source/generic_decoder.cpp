/*
 * Runs one codec decoder and pairs the pictures it returns with what was noted when their frames
 * went in. Decode fills a slot of a fixed ring and maps the frame's timestamp to it; the codec
 * then calls Decoded, which pops the slot, stamps the picture, stops the decode timer and calls
 * the sink. The map holds pointers into the ring, not copies. RegisterDecodeCompleteCallback has
 * to come before the first Decode, since both the mapping and the delivery go through that
 * callback.
 */
#include "modules/video_coding/main/source/generic_decoder.h"

#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "modules/video_coding/main/source/timing.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

VCMDecodedFrameCallback::VCMDecodedFrameCallback(VCMTiming* timing, Clock* clock)
    : lock_(CriticalSectionWrapper::Create()),
      clock_(clock),
      receive_callback_(nullptr),
      timing_(timing),
      timestamp_map_(kMapLength),
      last_received_picture_id_(0) {
  TAVRO_CHECK(timing != nullptr) << "timing";
  TAVRO_CHECK(clock != nullptr) << "clock";
}

VCMDecodedFrameCallback::~VCMDecodedFrameCallback() {}

void VCMDecodedFrameCallback::SetUserReceiveCallback(VCMReceiveCallback* receiveCallback) {
  CriticalSectionScoped cs(lock_.get());
  receive_callback_ = receiveCallback;
}

VCMReceiveCallback* VCMDecodedFrameCallback::UserReceiveCallback() {
  CriticalSectionScoped cs(lock_.get());
  return receive_callback_;
}

int32_t VCMDecodedFrameCallback::Decoded(uint32_t uid, I420VideoFrame& decodedImage) {
  VCMFrameInformation* frameInfo;
  VCMReceiveCallback* callback;
  {
    CriticalSectionScoped cs(lock_.get());
    // Matching is by timestamp alone, so the codec must return the timestamp its frame came with.
    // Popping uses the entry up: a second picture for it gets -1 unless the timestamp was mapped
    // again.
    frameInfo = static_cast<VCMFrameInformation*>(timestamp_map_.Pop(decodedImage.timestamp()));
    callback = receive_callback_;
  }
  if (frameInfo == nullptr) return -1;  // never mapped, or its decode already failed

  decodedImage.set_frame_kind(frameInfo->frameType);
  decodedImage.set_stream_index(frameInfo->streamId);
  // The clock is read before the sink runs, so rendering time is not counted as decode time.
  timing_->StopDecodeTimer(decodedImage.timestamp(), frameInfo->decodeStartMs, clock_->NowMs());

  if (callback != nullptr) {
    decodedImage.set_render_time_ms(frameInfo->renderTimeMs);
    const int32_t result = callback->RenderFrame(uid, decodedImage);
    // A sink error is traced and goes no further; the codec still gets 0.
    if (result < 0) {
      Trace::Add(kTraceDebug, kTraceVideoCoding, static_cast<int32_t>(uid),
                 "Render callback returned error: %d", result);
    }
  }
  return 0;
}

int32_t VCMDecodedFrameCallback::ReferenceFrameDecoded(uint64_t pictureId) {
  CriticalSectionScoped cs(lock_.get());
  if (receive_callback_ == nullptr) return -1;
  return receive_callback_->ReferenceFrameDecoded(pictureId);
}

int32_t VCMDecodedFrameCallback::PictureIdDecoded(uint64_t pictureId) {
  CriticalSectionScoped cs(lock_.get());
  last_received_picture_id_ = pictureId;
  return 0;
}

uint64_t VCMDecodedFrameCallback::LastReceivedPictureId() const {
  CriticalSectionScoped cs(lock_.get());
  return last_received_picture_id_;
}

int32_t VCMDecodedFrameCallback::Map(uint32_t timestamp, VCMFrameInformation* frameInfo) {
  CriticalSectionScoped cs(lock_.get());
  return timestamp_map_.Add(timestamp, frameInfo);
}

int32_t VCMDecodedFrameCallback::Pop(uint32_t timestamp) {
  CriticalSectionScoped cs(lock_.get());
  return timestamp_map_.Pop(timestamp) == nullptr ? -1 : 0;
}

VCMGenericDecoder::VCMGenericDecoder(VideoDecoder* decoder, int32_t id, bool isExternal)
    : id_(id),
      callback_(nullptr),
      next_frame_info_(0),
      decoder_(decoder),
      codec_type_(kVideoCodecUnknown),
      is_external_(isExternal),
      bc_manager_(nullptr) {
  TAVRO_CHECK(decoder != nullptr) << "decoder";
}

VCMGenericDecoder::~VCMGenericDecoder() {
  if (!is_external_) delete decoder_;
}

int32_t VCMGenericDecoder::InitDecode(const VideoCodec* settings, int32_t numberOfCores) {
  // Null settings keep the codec type of the last call, and the decoder still gets the null.
  if (settings != nullptr) codec_type_ = static_cast<VideoCodecType>(settings->codecType);
  return decoder_->InitDecode(settings, numberOfCores);
}

int32_t VCMGenericDecoder::Decode(const VCMEncodedFrame& frame, int64_t nowMs) {
  VCMFrameInformation& info = frame_infos_[next_frame_info_];
  info.decodeStartMs = nowMs;
  info.renderTimeMs = frame.RenderTimeMs();
  info.frameType = frame.FrameType();
  info.streamId = frame.StreamId();
  // The slot is filled and mapped before the codec runs, because Decoded arrives from inside its
  // Decode and would otherwise find no entry.
  if (callback_ != nullptr) callback_->Map(frame.TimeStamp(), &info);
  Trace::Add(kTraceDebug, kTraceVideoCoding, id_, "Decoding timestamp %u", frame.TimeStamp());
  // Slots are reused in turn, 31 being followed by 0, so the 32nd Decode after this one overwrites
  // the slot. A picture held back that long has lost its information.
  next_frame_info_ = (next_frame_info_ + 1) % kFrameInfoCount;

  const int32_t result =
      decoder_->Decode(frame.EncodedImage(), frame.MissingFrame(), frame.FragmentationHeader(),
                       frame.CodecSpecific(), frame.RenderTimeMs());

  // With a feedback manager a success returns at once; every other result is reported, negative or
  // not, and then goes on to the cleanup below.
  if (bc_manager_ != nullptr) {
    if (result == kVideoCodecOk) return result;
    // The codec decoder reports its successes itself; failures are reported here.
    const CodecSpecificInfo* info_codec = frame.CodecSpecific();
    const uint32_t frameNumber =
        info_codec->codecType == kVideoCodecH264
            ? static_cast<uint32_t>(info_codec->codecSpecific.H264.frameNumber)
            : 0;
    bc_manager_->OnDecodingResult(static_cast<uint32_t>(id_), false, result, frameNumber);
  }
  // Removing the entry also makes a late picture for this timestamp fail in Decoded.
  if (result < 0 || result == kVideoCodecNoOutput || result == kVideoCodecRequestSli) {
    // No picture will come for this frame.
    if (callback_ != nullptr) callback_->Pop(frame.TimeStamp());
  }
  return result;
}

int32_t VCMGenericDecoder::RegisterDecodeCompleteCallback(VCMDecodedFrameCallback* callback) {
  // Decode maps through this object and the codec delivers to it; with two different objects
  // Decoded would search a map that Decode never filled.
  callback_ = callback;
  return decoder_->RegisterDecodeCompleteCallback(callback);
}

int32_t VCMGenericDecoder::Release() { return decoder_->Release(); }

int32_t VCMGenericDecoder::Reset() { return decoder_->Reset(); }

int32_t VCMGenericDecoder::SetCodecConfigParameters(const uint8_t* buffer, int32_t size) {
  return decoder_->SetCodecConfigParameters(buffer, size);
}

void VCMGenericDecoder::SetOption(const int32_t* values, int32_t count) {
  decoder_->SetOption(values, count);
}

int32_t VCMGenericDecoder::TakeDecodeTimeMs() { return decoder_->TakeDecodeTimeMs(); }

uint8_t VCMGenericDecoder::StatusFlag() { return decoder_->StatusFlag(); }

int32_t VCMGenericDecoder::SetId(int32_t uid) {
  id_ = uid;
  decoder_->SetUid(static_cast<uint32_t>(uid));
  return 0;
}

void VCMGenericDecoder::SetBcManager(BcManager* manager) {
  // Both sides need the same manager, because the codec reports successes and Decode reports
  // failures.
  bc_manager_ = manager;
  decoder_->SetBcManager(manager);
}

}  // namespace TavroRTC
