// Media across the bridge: received audio, video and video RTCP into the media engine, encoded
// audio, video and RTCP from the media engine to the call manager, stream switching and the SEI
// bytes for the encoder.
#include <cstring>
#include <memory>
#include <utility>

#include "call_engine/broadcast_protocol.h"
#include "call_engine/call_context.h"
#include "call_engine/chat_engine_binding.h"
#include "call_engine/chat_engine_bridge.h"
#include "call_engine/chat_engine_bridge_shared.h"
#include "common/async_task.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "main/rtc_engine_notification.h"

namespace tavro {
namespace rtc {
namespace che {

using commons::log;
using commons::log_debug;
using commons::log_info;

namespace {

// Carries packets in both directions while keeping engine calls apart from the call's own threads.
// Received packets are copied to an audio or video worker if there is one, and otherwise go
// straight into the engine on the calling thread. Worker tasks hold Shared rather than the bridge,
// and check alive and the engine pointer under its lock before doing anything. Outgoing packets
// are copied, shown to the call's filter on the sending thread, and then queued for the call
// manager, which is looked up only when the queued task runs.
constexpr int kOwnCodec = 3;
constexpr int kOwnCodecIndex = 6;

// The result borrows the payload bytes of p, so p must stay alive and unchanged until the engine
// call that takes it returns.
media::IVideoListener::PacketInfo toVideoPacketInfo(const video_packet_t& p) {
  media::IVideoListener::PacketInfo info{};
  info.payload = reinterpret_cast<const uint8_t*>(p.payload.data());
  info.length = static_cast<uint16_t>(p.payload.size());
  info.frameNumber = p.frameNumber;
  info.desc1 = p.desc1;
  info.desc2 = p.desc2;
  info.codec = p.codec;
  info.frameType = p.frameType;
  info.streamType = p.streamType;
  info.desc4 = p.desc4;
  info.desc5 = p.desc5;
  return info;
}

// Times of 1000, 1020 and 1070 give gaps of 0, 20 and 50, so maxGap ends at 50. The first call has
// no previous time and counts as 0, and so does a time that does not advance, which keeps the
// unsigned subtraction from wrapping.
void raiseGap(std::atomic<uint64_t>& last, std::atomic<uint64_t>& maxGap, uint64_t now) {
  uint64_t previous = last.exchange(now, std::memory_order_relaxed);
  uint64_t gap = previous != 0 && now > previous ? now - previous : 0;
  uint64_t seen = maxGap.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends as soon as another thread has stored a gap at
  // least as large.
  while (gap > seen && !maxGap.compare_exchange_weak(seen, gap, std::memory_order_relaxed)) {
  }
}

}  // namespace

// ---- Receive side ("RtcEngineThread") ------------------------------------------------------------

void ChatEngine::deliverAudio(audio_packet_t& p, IPacketObserverFilter* filter) {
  // A nonzero answer from the filter drops the packet before the engine sees it. The caller holds
  // the Shared lock, so shared_->audio cannot be retired during the call.
  if (filter && static_cast<AudioPacketFilter*>(filter)->onFilterAudioPacket(p) != 0) return;
  p.engineResult = binding().receiveAudioPacketAt(
      shared_->audio, p.uid, reinterpret_cast<const uint8_t*>(p.payload.data()), static_cast<uint16_t>(p.payload.size()),
      p.codec, p.timestamp, static_cast<uint16_t>(p.seq), p.handOnUs);
}

void ChatEngine::deliverVideo(video_packet_t& p, IPacketObserverFilter* filter) {
  if (filter && static_cast<VideoPacketFilter*>(filter)->onFilterVideoPacket(p) != 0) return;
  binding().receiveVideoPacket(shared_->video, p.uid, toVideoPacketInfo(p));
}

// Runs before each media packet is posted, so that workers and the sending threads find the
// current call's filter in Shared without asking the call manager themselves. No manager clears
// the slot.
void ChatEngine::refreshFilter() {
  ICallManager* manager = callManager();
  shared_->setFilter(manager ? manager->getPacketObserverFilter() : nullptr);
}

// Always returns 0, and the engine's own answer goes into engineResult. On the worker path the
// caller's packet gets 0 there at once, since the real result lands later in the copy.
int ChatEngine::onFilterAudioPacket(audio_packet_t& p) {
  if (!audioEngine_) return 0;
  if (audioTask_) {
    // The task needs its own packet because it runs after this method has returned and p may be
    // gone.
    auto copy = std::make_shared<audio_packet_t>(p);
    refreshFilter();
    std::shared_ptr<Shared> shared = shared_;
    audioTask_->post([shared, copy] {
      std::lock_guard<std::mutex> g(shared->lock);
      // A task can still be queued when the bridge retires; retire() nulls bridge and the engine
      // pointers under this same lock, so the check has to come before they are used.
      if (!shared->alive || !shared->audio) return;
      // The filter of the call as it is now, held while the packet is inside it.
      std::shared_ptr<IPacketObserverFilter> filter = shared->currentFilter();
      shared->bridge->deliverAudio(*copy, filter.get());
    });
    p.engineResult = 0;
    return 0;
  }
  p.engineResult = binding().receiveAudioPacketAt(audioEngine_, p.uid,
                                                  reinterpret_cast<const uint8_t*>(p.payload.data()), p.payloadLength,
                                                  p.codec, p.timestamp, static_cast<uint16_t>(p.seq), p.handOnUs);
  return 0;
}

int ChatEngine::onFilterVideoPacket(video_packet_t& p) {
  if (!videoEngine_) return 0;
  // Packet codec 3 needs engine codec index 6. The memo limits this to one switch: after a success
  // later packets skip it, while a failure leaves the memo as it was and the next matching packet
  // tries again.
  if (p.codec == kOwnCodec && p.desc5 == 0 && videoCodecMemo_ != kOwnCodecIndex) {
    if (binding().switchCodec(videoEngine_, kOwnCodecIndex) == 0) videoCodecMemo_ = kOwnCodecIndex;
  }
  if (videoTask_) {
    auto copy = std::make_shared<video_packet_t>(p);
    refreshFilter();
    std::shared_ptr<Shared> shared = shared_;
    videoTask_->post([shared, copy] {
      std::lock_guard<std::mutex> g(shared->lock);
      if (!shared->alive || !shared->video) return;
      std::shared_ptr<IPacketObserverFilter> filter = shared->currentFilter();
      shared->bridge->deliverVideo(*copy, filter.get());
    });
    return 0;
  }
  binding().receiveVideoPacket(videoEngine_, p.uid, toVideoPacketInfo(p));
  return 0;
}

void ChatEngine::onRecvVideoRtcpPacket(unsigned uid, std::string& data, bool flag) { recvVideoRtcp(uid, data, flag); }

// With a worker the bytes are moved out and data comes back empty, so the caller must not use its
// contents afterwards. The 0 returned then means queued, not accepted by the engine.
int ChatEngine::recvVideoRtcp(unsigned uid, std::string& data, bool flag) {
  if (!videoEngine_) return kNotLoaded;
  if (videoTask_) {
    auto copy = std::make_shared<std::string>(std::move(data));
    data.clear();
    std::shared_ptr<Shared> shared = shared_;
    videoTask_->post([shared, copy, uid, flag] {
      std::lock_guard<std::mutex> g(shared->lock);
      if (!shared->alive || !shared->video) return;
      shared->bridge->binding().receiveVideoRtcp(shared->video, uid, reinterpret_cast<const uint8_t*>(copy->data()),
                                           static_cast<uint16_t>(copy->size()), flag);
    });
    return 0;
  }
  return binding().receiveVideoRtcp(videoEngine_, uid, reinterpret_cast<const uint8_t*>(data.data()),
                                    static_cast<uint16_t>(data.size()), flag);
}

// ---- Send side (the media engine's threads) ----------------------------------------------------

int ChatEngine::sendAudioPacket(const uint8_t* data, uint16_t length, int codec, int media, uint32_t timestamp,
                                uint16_t seq) {
  if (!connected()) return kNotConnected;
  uint64_t now = commons::steady_now_ms();
  // Measured before the empty check, so a call without data still counts as send activity.
  raiseGap(lastAudioSendMs_, maxAudioSendGap_, now);
  if (!data || length == 0) return 0;
  auto p = std::make_shared<audio_packet_t>();
  p->codec = static_cast<uint8_t>(codec);
  p->media = static_cast<uint8_t>(media);
  p->timestamp = timestamp;
  p->seq = seq;
  p->payload.assign(reinterpret_cast<const char*>(data), length);
  p->payloadLength = length;
  p->sentTs = now;
  p->uid = 0;
  // The local shared_ptr keeps the filter alive during its call even if the slot is cleared
  // meanwhile. The filter may change the packet, and a nonzero answer drops it while the engine
  // still gets 0.
  if (std::shared_ptr<IPacketObserverFilter> filter = shared_->currentFilter()) {
    if (static_cast<AudioPacketFilter*>(filter.get())->onFilterAudioPacket(*p) != 0) return 0;
  }
  // This flag must be seen as set before rtcQueue_ is touched. Without a queue, audio is dropped
  // with 0, whereas video answers kNotConnected.
  if (!hasRtcQueue_.load(std::memory_order_acquire)) return 0;
  rtcQueue_->async_call(
      [this, p] {
        // Tested inside the queued task, so the host hears of the first frame only once it has
        // passed the filter and reached the queue. Elapsed time counts from joinTime().
        if (!firstLocalAudioSent_) {
          firstLocalAudioSent_ = true;
          int elapsed = static_cast<int>(commons::steady_now_ms() - callContext_.joinTime());
          log(log_info, "onFirstLocalAudioFrame codec %d elapsed %d", p->codec, elapsed);
          callContext_.rtcContext().notification().onFirstLocalAudioFrame(elapsed);
        }
        if (ICallManager* manager = callManager()) {
          // Replaces the time taken on the sending thread, so the manager does not see the wait in
          // the queue as part of sentTs.
          p->sentTs = rtcQueue_->last_pop_ts();
          manager->onSendAudioPacket(*p);
        }
      },
      now);
  return 0;
}

// Empty and muted frames return before the gap is measured and before a sequence number is taken,
// so muting leaves no hole in the numbering.
int ChatEngine::sendVideoPacket(const PacketInfo& info) {
  if (!info.payload || info.length == 0) return 0;
  if (!connected() || !hasVideoRtcQueue_.load(std::memory_order_acquire)) return kNotConnected;
  if (videoMuted_.load(std::memory_order_relaxed)) return 0;
  uint64_t now = commons::steady_now_ms();
  raiseGap(lastVideoSendMs_, maxVideoSendGap_, now);
  auto p = std::make_shared<video_packet_t>();
  p->sentTs = now;
  // High and low streams count separately, and other stream types carry 0. The number is taken
  // before the filter runs, so a dropped frame leaves a hole: if 41 is dropped, the next frame of
  // that stream is 42.
  if (info.streamType == video_packet_t::VIDEO_STREAM_HIGH) {
    p->seq = highStreamSeq_.fetch_add(1, std::memory_order_relaxed);
  } else if (info.streamType == video_packet_t::VIDEO_STREAM_LOW) {
    p->seq = lowStreamSeq_.fetch_add(1, std::memory_order_relaxed);
  } else {
    p->seq = 0;
  }
  p->payload.assign(reinterpret_cast<const char*>(info.payload), info.length);
  p->payloadLength = info.length;
  // Only the low 24 bits are kept, so 0x1000000 becomes 0.
  p->frameNumber = info.frameNumber & 0xFFFFFF;
  p->frameType = static_cast<uint8_t>(info.frameType);
  p->streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(info.streamType);
  p->desc1 = info.desc1;
  p->desc2 = info.desc2;
  p->desc3 = info.desc3;
  p->codec = static_cast<uint8_t>(info.codec);
  p->desc4 = static_cast<uint8_t>(info.desc4);
  p->desc5 = static_cast<uint8_t>(info.desc5);
  if (std::shared_ptr<IPacketObserverFilter> filter = shared_->currentFilter()) {
    if (static_cast<VideoPacketFilter*>(filter.get())->onFilterVideoPacket(*p) != 0) return 0;
  }
  videoRtcQueue_->async_call(
      [this, p] {
        p->sentTs = videoRtcQueue_->last_pop_ts();
        if (ICallManager* manager = callManager()) manager->onSendVideoPacket(*p);
      },
      now);
  return 0;
}

// Null or empty data still sends a message, with the target uid and an empty body. The packed
// bytes are copied to the heap because the packer is gone by the time the task runs.
int ChatEngine::sendVideoRtcpPacket(unsigned uid, const void* data, unsigned short length, bool flag) {
  if (!connected() || !hasVideoRtcQueue_.load(std::memory_order_acquire)) return kNotConnected;
  protocol::broadcast::PVideoRtcp rtcp;
  rtcp.targetUid = uid;
  if (data && length) rtcp.rtcp.assign(static_cast<const char*>(data), length);
  commons::packer packer;
  rtcp.pack(packer);
  auto bytes = std::make_shared<std::string>(packer.buffer(), packer.length());
  videoRtcQueue_->async_call(
      [this, bytes, flag] {
        // The string is moved out, which is fine because the task is its only remaining user.
        if (ICallManager* manager = callManager()) manager->onSendVideoRtcpPacket(std::move(*bytes), flag);
      },
      0);
  return 0;
}

// ---- Stream switching and SEI --------------------------------------------------------------------

void ChatEngine::switchVideoStream(unsigned uid, media::VideoStreamType type) {
  if (!connected()) return;
  // Other stream types are ignored silently, as there is no result to report them with. Valid ones
  // reach the call context through postRtc, not on this thread.
  if (type != media::VIDEO_STREAM_HIGH && type != media::VIDEO_STREAM_LOW && type != media::VIDEO_STREAM_MEDIUM) {
    return;
  }
  int stream = static_cast<int>(type);
  postRtc([this, uid, stream] { callContext_.switchVideoStream(uid, stream); });
}

// Goes the opposite way to switchVideoStream: it asks the engine to switch the stream of uid, and
// answers -2 for an unsupported type.
int ChatEngine::requestSwitchVideoStream(unsigned uid, video_packet_t::VIDEO_STREAM_TYPE type) {
  if (!videoEngine_) return kNotLoaded;
  if (commons::log_config::enabled_filters & log_debug) log(log_debug, "[che] request switch video stream");
  if (type != video_packet_t::VIDEO_STREAM_HIGH && type != video_packet_t::VIDEO_STREAM_LOW &&
      type != video_packet_t::VIDEO_STREAM_MEDIUM) {
    return -2;
  }
  return binding().switchStream(videoEngine_, uid, static_cast<int>(type));
}

int ChatEngine::onRequestPeerKeyFrame(unsigned uid) {
  if (!videoEngine_) return kNotLoaded;
  return binding().requestKeyFrame(videoEngine_, uid);
}

// On success *data points into seiBuffer_, so the bridge keeps ownership and the bytes last only
// until the next call reuses the buffer. Nothing locks that buffer here, so calls must not
// overlap. Outside live broadcasting the outputs are left untouched; with no SEI bytes they are
// null and 0, and both cases return -1.
int ChatEngine::onEncodeVideoSEI(char** data, int* length) {
  if (!data || !length) return -1;
  if (shared_->channelProfile.load(std::memory_order_relaxed) != CallContext::kProfileLiveBroadcasting) return -1;
  *data = nullptr;
  *length = 0;
  seiBuffer_.clear();
  std::vector<uint8_t> bytes = callContext_.getSeiInfo();
  if (bytes.empty()) return -1;
  seiBuffer_.assign(bytes.begin(), bytes.end());
  *data = seiBuffer_.data();
  *length = static_cast<int>(seiBuffer_.size());
  return 0;
}

}  // namespace che
}  // namespace rtc
}  // namespace tavro
