// The video engine's send road: captured frames to the send coding module, encoded frames to
// the packer, the packer's packets to the listener, and the key-frame and stream requests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_engine_local.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_input_manager.h"
#include "chat_engine/video_statistics.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

using TavroRTC::kTraceApiCall;
using TavroRTC::kTraceError;
using TavroRTC::kTraceInfo;
using TavroRTC::kTraceVideo;
using TavroRTC::kTraceWarning;
using TavroRTC::Trace;
using namespace local_side;

namespace {

// The reference mode the feedback manager is told with every frame of the standard road.
const int32_t kFeedbackReferenceMode = 1;
// The processing module's default resampling.
const int kResampleModeDefault = 1;

}  // namespace

// Answers with the size and frame rate of the send codec now registered in the coding module. On
// -1 the three outputs are left untouched, so a caller has to check the result before using them.
int VideoEngineImpl::CaptureCallback::GetPreferedFrameSettings(int* width, int* height, int* frameRate) {
  TavroRTC::VideoCodec codec{};
  if (!engine_->sendCodingModule_ || engine_->sendCodingModule_->SendCodec(&codec) != 0) {
    Trace::Add(kTraceError, kTraceVideo, 0, "%s: Could not get VCM send codec", "GetPreferedFrameSettings");
    return -1;
  }
  *width = codec.width;
  *height = codec.height;
  *frameRate = codec.maxFramerate;
  // Four small wide sizes, two landscape and their portrait twins, are asked of the camera as
  // 640x480 when captureTargetFollowsCodec_ is set. A 360x640 codec therefore also yields the
  // landscape 640x480; the frame rate stays the codec's.
  const bool wideSmall = (codec.width == 640 && codec.height == 360) || (codec.width == 512 && codec.height == 320) ||
                         (codec.width == 360 && codec.height == 640) || (codec.width == 320 && codec.height == 512);
  if (wideSmall && engine_->captureTargetFollowsCodec_) {
    *width = 640;
    *height = 480;
  }
  return 0;
}

// Gives the picture's rotation as quarter turns, 0 to 3; callers multiply by 90 for degrees. The
// sources are tried in order: an external source's own rotation, then 0 for external textures,
// then the angle worked out from camera and view orientation.
int VideoEngineImpl::rotationQuadrant() {
  MediaEngineParameterCollection* p = parameters();
  ExternalVideoSourceAdapter& adapter = ExternalVideoSourceAdapter::instance();
  // The remainder is taken twice because % keeps the sign in C++: -90 gives -1, then 3 after
  // adding 4, and the last % 4 brings 4 to 7 back into range.
  if (adapter.hasSource()) return ((adapter.lastRotation() / 90) % 4 + 4) % 4;
  if (sendReadBool(p, p->video_enable_external_texture_input, false)) return 0;
  const int view = videoEngineState().viewOrientation.load();
  const int kind = captureKind_;
  // The angle is cached and worked out again only when the view orientation differs from the last
  // one seen. Camera orientation and kind are read at that moment.
  if (view != lastViewOrientation_) {
    // Kind 0 subtracts the view's turn and the other kinds add it. With a camera at 270 and view
    // 1, kind 0 gives 270 - 90 + 360 = 540, so 180, while another kind gives 360, so 0.
    const int r = kind == 0 ? cameraOrientation_ - view * 90 + 360 : view * 90 + cameraOrientation_;
    lastRotationDegrees_ = ((r % 360) + 360) % 360;
    lastViewOrientation_ = view;
  }
  // A custom rotation overrides the cached angle without changing it. For kind 0, a rotation of 90
  // and a camera at 270 give 360 - 90 + 270 = 540, six quarter turns, so 2.
  if (sendReadBool(p, p->video_customRotation, false)) {
    const int rotation = captureRotation_;
    const int turned = (kind == 0 ? 360 - rotation : rotation) + cameraOrientation_;
    return ((turned / 90) % 4 + 4) % 4;
  }
  return lastRotationDegrees_ / 90;
}

// Shows the frame to the registered observer and returns its verdict, or true when there is none.
// The record points straight at the frame's planes without a copy, so it holds only as long as the
// frame does, and anything the observer writes there changes the frame itself.
bool VideoEngineImpl::observeCapturedFrame(TavroRTC::I420VideoFrame* frame) {
  IVideoFrameObserver* observer = videoFrameObserver();
  if (!observer) return true;
  IVideoFrameObserver::VideoFrame record;
  record.type = 0;
  record.width = frame->width();
  record.height = frame->height();
  record.yStride = frame->stride(TavroRTC::kYPlane);
  record.uStride = frame->stride(TavroRTC::kUPlane);
  record.vStride = frame->stride(TavroRTC::kVPlane);
  record.yBuffer = frame->buffer(TavroRTC::kYPlane);
  record.uBuffer = frame->buffer(TavroRTC::kUPlane);
  record.vBuffer = frame->buffer(TavroRTC::kVPlane);
  record.rotation = rotationQuadrant() * 90;
  record.renderTimeMs = frame->render_time_ms();
  return observer->deliverCapturedFrame(record);
}

// Tells the listener about the local picture's size and rotation, kept in the participant table
// under uid 0, only when one of the three differs from the last report.
void VideoEngineImpl::reportLocalSizeChange(int width, int height) {
  // Pictures turned before encoding reach the peers upright.
  const int rotation = prerotationActive_ ? 0 : rotationQuadrant() * 90;
  ParticipantManager& table = ParticipantManager::Instance();
  int lastWidth = 0, lastHeight = 0, lastRotation = 0;
  // When the table has no size to give for uid 0, nothing is reported or stored.
  if (!table.GetLastSize(0, &lastWidth, &lastHeight, &lastRotation) ||
      (lastWidth == width && lastHeight == height && lastRotation == rotation))
    return;
  if (IVideoListener* listener = listener_) listener->onVideoSizeChanged(0, width, height, rotation);
  // Stored even when no listener was set, so the same size is not announced again to one that is
  // set later.
  table.SetLastSize(0, width, height, rotation);
}

// Takes one captured frame through preprocessing to the encoder. Each early return drops the
// frame, and the counters along the way show how far it came: delivered, given to the encoder,
// encoded.
void VideoEngineImpl::encodeCapturedFrame(TavroRTC::I420VideoFrame* frame, int csrcCount, const uint32_t* csrcs) {
  if (!captureStarted_ || !initialized_ || !processingModule_) return;
  lastFrameTexture_ = false;
  if (csrcCount > 0 && csrcs != nullptr) packer_->SetCSRCs(csrcCount, csrcs);
  capturedWidth_ = frame->width();
  capturedHeight_ = frame->height();
  countDeliveredFrame();
  // RTP video runs on a 90 kHz clock, so 1000 ms become 90000 ticks. The cast keeps the low 32
  // bits: the stamp wraps about every 13 hours, and 47721859 ms gives 14.
  frame->set_timestamp(static_cast<uint32_t>(frame->render_time_ms() * 90));
  TavroRTC::I420VideoFrame* processed = nullptr;
  // The turn is asked of the preprocessing only when prerotation is active. Otherwise the picture
  // stays as captured and its rotation travels with the packets, set in SendPacket.
  const int rotation = prerotationActive_ ? rotationQuadrant() * 90 : 0;
  const int result = processingModule_->PreprocessFrame(*frame, &processed, rotation, codecWidth_, codecHeight_);
  // A result of 1 ends the frame quietly; other non-zero results are traced as errors.
  if (result == 1) return;
  if (result != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Error preprocessing frame %u", "DeliverFrame",
               frame->timestamp());
    return;
  }
  // No processed picture means the captured one goes to the encoder as it is.
  TavroRTC::I420VideoFrame* out = processed ? processed : frame;
  // The processed picture is a separate frame, so it needs the captured frame's times; without
  // them the encoded stream would lose its link to the capture clock.
  if (processed) {
    processed->set_timestamp(frame->timestamp());
    processed->set_render_time_ms(frame->render_time_ms());
  }
  // Records the size after processing, whereas capturedWidth_ and capturedHeight_ hold the size
  // before it.
  countEncoderInput(out->width(), out->height());
  TavroRTC::VideoCodec codec{};
  if (sendCodingModule_->SendCodec(&codec) != 0) return;
  reportLocalSizeChange(out->width(), out->height());
  int32_t encoded = -1;
  const int active = sendCodingModule_->ActiveEncoderType();
  if (codec.codecType == TavroRTC::kVideoCodecVP8 || codec.codecType == TavroRTC::kVideoCodecH264) {
    const int wanted = codec.codecType == TavroRTC::kVideoCodecVP8 ? 0 : 1;
    // The running encoder has to match the configured codec, 0 for VP8 and 1 for H.264. A frame
    // that arrives while the two differ is dropped without a trace.
    if (active != wanted) return;
    TavroRTC::CodecSpecificInfo specific{};
    encoded = sendCodingModule_->AddVideoFrame(*out, processingModule_->CurrentContentMeasures(), &specific);
  } else {
    encoded = sendCodingModule_->AddVideoFrame(*out);
  }
  if (encoded != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Error encoding frame %u", "DeliverFrame", frame->timestamp());
    return;
  }
  ++encodedFrames_;
}


// Passes an encoded frame on to the packer, whose result is returned unchanged.
int32_t VideoEngineImpl::SendData(TavroRTC::FrameType frameType, uint8_t payloadType, uint32_t timestamp,
                                  int64_t captureTimeMs, const uint8_t* payloadData, uint32_t payloadSize,
                                  const TavroRTC::RTPFragmentationHeader* fragmentation,
                                  const TavroRTC::RTPVideoHeader* rtpVideoHeader, uint32_t value,
                                  int32_t streamIndex) {
  // Only stream 0 is counted, so the totals SendCodecStatistics returns leave the low stream out.
  if (streamIndex == 0) {
    if (frameType == TavroRTC::kVideoFrameKey)
      ++keyFramesSent_;
    else
      ++deltaFramesSent_;
    // On the standard road of a live channel the feedback manager keeps the send time of every
    // main-stream frame: the peers' good/bad reports are measured against it.
    if (bcManager_ && !TavroRTC::VideoFecFrameMode() &&
        videoEngineState().applicationMode.load() == MediaEngineParameterCollection::kApplicationModeLive) {
      // The third argument is true for every frame that is not a key frame. The call comes before
      // the packer gets the frame, so the send time is on record before the first packet leaves.
      bcManager_->OnEncodedFrame(0, value, frameType != TavroRTC::kVideoFrameKey, kFeedbackReferenceMode);
    }
  }
  return packer_->SendData(frameType, payloadType, timestamp, captureTimeMs, payloadData, payloadSize,
                           fragmentation, rtpVideoHeader, value, streamIndex);
}

// Copies the listener's SEI data into the caller's buffer and returns the number of bytes written;
// 0 means there is nothing to add to the frame.
int32_t VideoEngineImpl::TakeSeiPayload(uint8_t* buffer, int32_t capacity) {
  IVideoListener* listener = listener_;
  if (listener == nullptr || buffer == nullptr || capacity <= 0) return 0;
  char* data = nullptr;
  int length = 0;
  // The data stays the listener's: it is copied below and not freed here.
  if (listener->onEncodeVideoSEI(&data, &length) != 0 || data == nullptr || length <= 0) return 0;
  // A payload cut short would be a broken SEI: one that does not fit is left out.
  if (length > capacity) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: SEI of %d bytes does not fit %d", "TakeSeiPayload",
               length, capacity);
    return 0;
  }
  memcpy(buffer, data, static_cast<size_t>(length));
  return length;
}

int VideoEngineImpl::SendRTCPPacket(uint32_t uid, const void* data, uint16_t length, bool flag) {
  IVideoListener* listener = listener_;
  if (listener == nullptr || data == nullptr) return -1;
  return listener->sendVideoRtcpPacket(uid, data, length, flag);
}

int VideoEngineImpl::SendCodecStatistics(uint32_t* keyFrames, uint32_t* deltaFrames) {
  if (keyFrames == nullptr || deltaFrames == nullptr || !sendCodingModule_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Could not get sent frame information",
               "SendCodecStatistics");
    return -1;
  }
  *keyFrames = keyFramesSent_;
  *deltaFrames = deltaFramesSent_;
  return 0;
}

// Only switching off is supported: true is refused, and false restores the default resampling.
int VideoEngineImpl::ScaleInputImage(bool enable) {
  if (enable) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s not supported %d", "ScaleInputImage", 1);
    return -1;
  }
  if (!processingModule_) return -1;
  processingModule_->SetResamplingMode(kResampleModeDefault);
  return 0;
}

// The two droppers are set opposite to each other, so that frames are thinned either before the
// encoder or by the coding module, not by both.
int VideoEngineImpl::EnableFrameDropping(bool enable) {
  if (!processingModule_ || !sendCodingModule_) return -1;
  processingModule_->EnableTemporalDecimation(enable);
  sendCodingModule_->EnableFrameDropper(!enable);
  return 0;
}

int VideoEngineImpl::currentSendCodecSize(int* width, int* height, bool* prerotation) {
  if (width == nullptr || height == nullptr || prerotation == nullptr) return -1;
  externalSourceSettings(width, height, prerotation);
  return 0;
}

// The texture counterpart of encodeCapturedFrame. The picture does not pass through
// PreprocessFrame, so it is neither scaled nor turned here.
void VideoEngineImpl::DeliverTexture(TavroRTC::I420VideoFrame* frame, int csrcCount, const uint32_t* csrcs) {
  if (!captureStarted_ || !initialized_ || !processingModule_ || frame == nullptr) return;
  lastFrameTexture_ = true;
  if (csrcCount > 0 && csrcs != nullptr) packer_->SetCSRCs(csrcCount, csrcs);
  countDeliveredFrame();
  capturedWidth_ = frame->width();
  capturedHeight_ = frame->height();
  frame->set_timestamp(static_cast<uint32_t>(frame->render_time_ms() * 90));
  // Without PreprocessFrame the drop decision has to be asked for directly. The frame has already
  // been counted as delivered by now.
  if (processingModule_->ShouldDropFrame()) return;
  // Not scaled: the counters take the codec size.
  countEncoderInput(codecWidth_, codecHeight_);
  TavroRTC::VideoCodec codec{};
  if (sendCodingModule_->SendCodec(&codec) != 0) return;
  reportLocalSizeChange(codecWidth_, codecHeight_);
  // Textures are taken only by H.264 with encoder type 1 running; any other pairing is traced and
  // the frame dropped.
  if (codec.codecType != TavroRTC::kVideoCodecH264 || sendCodingModule_->ActiveEncoderType() != 1) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Error Config for encoder, usedCodec type = %d!!",
               "DeliverTexture", static_cast<int>(codec.codecType));
    return;
  }
  if (sendCodingModule_->AddVideoFrame(*frame) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: Error encoding frame %u", "DeliverTexture",
               frame->timestamp());
    return;
  }
  ++encodedFrames_;
}

void VideoEngineImpl::mirrorFrameModeToSendRtp(bool evp) {
  // The engine made the module (RtpRtcp::CreateRtpRtcp), so it is the module's own kind.
  if (!sendRtp_) return;
  TavroRTC::RTPSender* sender = static_cast<TavroRTC::ModuleRtpRtcpImpl*>(sendRtp_.get())->rtp_sender();
  if (sender->video_sender()) sender->video_sender()->SetCustomCodecMode(evp);
}

// Sends one packet from the packer to the listener. It returns 0 when the packet was sent or
// quietly skipped, 1 when local sending is off, and otherwise the listener's own non-zero result.
int VideoEngineImpl::SendPacket(int, const TavroRTC::RtpPacketDescriptor& packet) {
  IVideoListener* listener = listener_;
  if (listener == nullptr) {
    VideoStatistics::countItem(VideoStatistics::kNoListener);
    return 0;
  }
  if (!localSendEnabled_) {
    VideoStatistics::countItem(VideoStatistics::kDisableLocalVidTx);
    ++withheldPackets_;
    return 1;
  }
  const bool low = packet.stream_index != 0;
  VideoStatistics::countItem(low ? VideoStatistics::kToSendVPacksSmall : VideoStatistics::kToSendVPacksMaster);
  const bool evp = TavroRTC::VideoFecFrameMode();
  // Pictures turned before encoding are already upright, so they are marked with quadrant 0.
  const int quadrant = prerotationActive_ ? 0 : rotationQuadrant();
  // The packer's buffer is its own: the rotation goes into a copy.
  std::vector<uint8_t> bytes(packet.packet, packet.packet + packet.length);
  // In the own framing the low two bits of the second byte hold the quadrant and the other six are
  // kept: 0xA4 with quadrant 3 becomes 0xA7. On the standard road the bytes stay as they are and
  // the RTP module is told instead.
  if (evp && bytes.size() > 1) {
    bytes[1] = static_cast<uint8_t>((bytes[1] & ~0x03) | (quadrant & 0x03));
  } else if (!evp && sendRtp_) {
    sendRtp_->SetRotation(static_cast<uint8_t>(quadrant));
  }
  IVideoListener::PacketInfo info{};
  // Points into the local copy, so the payload is valid only during the sendVideoPacket call.
  info.payload = bytes.data();
  info.length = packet.length;
  info.frameNumber = packet.frame_number;
  // The frame's packet count (FEC packets included), this packet's index and the FEC count:
  // receivers find a frame's first packet from the index, the sender's cache keeps media only.
  info.desc1 = packet.packet_count;
  info.desc2 = packet.packet_index;
  info.desc3 = static_cast<uint8_t>(packet.fec_count);
  // The codec number also tells the framing: index 0 becomes 1 on the standard road and 4 in the
  // own framing, index 1 becomes 2 or 5.
  info.codec = codecIndex_ + (evp ? 3 : 1);
  switch (packet.frame_type) {
    case 4: info.frameType = 1; break;
    case 7: info.frameType = 2; break;
    case 3: info.frameType = 0; break;
    default: info.frameType = 1; break;
  }
  info.streamType = packet.stream_index;
  // Three flags in one value: 4 for a non-zero codecModeByte_, 1 for a disabled low stream, 8 for
  // the standard road. A disabled low stream on the standard road with a zero mode byte gives 9.
  info.desc4 = (codecModeByte_ != 0 ? 4 : 0) | (lowStreamDisabled_ ? 1 : 0) | (evp ? 0 : 8);
  info.desc5 = webInteropEnabled_ ? 10 : 1;
  if (videoEngineState().applicationMode.load() == MediaEngineParameterCollection::kApplicationModeLive && !started_)
    return 0;
  // Low-stream packets leave only while dual stream is enabled. Those held back, here or by the
  // live check above, were counted as to send but not as sent; the sent counts follow only after
  // the listener returned 0.
  if (!low || dualStreamEnabled_) {
    const int result = listener->sendVideoPacket(info);
    if (result != 0) return result;
    countSentPacket(packet, evp);
    VideoStatistics::countItem(low ? VideoStatistics::kSentVPacksSmall : VideoStatistics::kSentVPacksMaster);
  }
  return 0;
}

// Notes which stream is wanted for a user, tells the unpacker, and adapts the own sender. An
// unknown user ends it with -1 before any of the sender's settings change.
int VideoEngineImpl::setRemoteStreamType(uint32_t uid, int streamType) {
  if (decodeModules_) decodeModules_->GetCodingModule(uid, false, -1, -1);
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* participant = table.Acquire(uid);
  if (!participant) return -1;
  participant->requested_stream_type = streamType;
  // Pairs with Acquire; the participant pointer is not used past this point.
  table.Release(uid);
  // Only the own framing carries the wanted stream to the user's FEC decoder.
  if (unpacker_ && VideoDecodeModules::evpMode()) unpacker_->SetRemoteUserAttribute(uid, streamType);
  if (largeGroup_ || dualStreamByParameter_) {
    // The low stream is sent already; an H.264 sender keeps its encoder as it is.
    if (codecIndex_ != 0 && streamType != 0) return 0;
  } else if (streamType != 0) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "low bit rate stream requested - send Multi Streams");
    lowStreamDisabled_ = false;
    if (bcManager_) bcManager_->SetMultiStreamMode(1);
    if (codecIndex_ != 0) return 0;
  }
  // Reached for stream type 0, and for other types only when codecIndex_ is 0.
  if (sendCodingModule_) sendCodingModule_->ClearEncoderReferenceMode();
  return 0;
}

// Asks every user of the decode modules for a key frame, at most once in 30 seconds, and not
// before a decode time has been recorded.
void VideoEngineImpl::requestPeriodicKeyFrames() {
  if (!decodeModules_ || !unpacker_ || decodeModules_->lastDecodeModuleTimeMs() == 0) return;
  const int64_t now = nowMs();
  const int64_t last = lastPeriodicKeyFrameMs_;
  // A last time of 0 means no round yet, so the first goes out at once. After a round at 100000
  // ms, 129999 is still too early and 130000 passes.
  if (last != 0 && now - last < 30000) return;
  lastPeriodicKeyFrameMs_ = now;
  std::list<uint32_t> uids;
  decodeModules_->getUsers(&uids);
  Trace::Add(kTraceInfo, kTraceVideo, 0, "Request Periodic KeyFrame from %d users", static_cast<int>(uids.size()));
  for (uint32_t uid : uids) unpacker_->RequestRemoteKeyFrame(uid);
}

// Asks the send coding module for a key frame on stream 0 and returns its result, or -1 when there
// is no module.
int VideoEngineImpl::RequestEncodeKeyFrame() {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s", "RequestEncodeKeyFrame");
  return sendCodingModule_ ? sendCodingModule_->IntraFrameRequest(0) : -1;
}


}  // namespace media
}  // namespace tavro
