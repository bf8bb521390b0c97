/*
 * Runs one remote user's received packets through muting, duplicate screening and statistics,
 * where a nonzero result stops the packet. Audio uses a screener together with a retransmission
 * tracker; video uses either a VideoStream or a plain screener, depending on the reception mode;
 * each data stream has its own screener under one shared byte budget. Trackers and streams are
 * created by the first packet that needs them. Timer calls then sweep the screeners, request
 * missing messages and emit the gathered figures through the context's signals.
 */
#include "call_engine/peer.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "call_engine/call_signals.h"
#include "call_engine/vos_protocol.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_info;
using commons::log_warning;

Peer::Peer(IPeerCallContext& context, uint32_t uid)
    : context_(context),
      uid_(uid),
      audioScreener_(context),
      broadcastScreener_(context),
      dataStreamBudget_(std::make_unique<DataStreamBudget>(kMaxDataStreamBytes)) {
  actualStreamType_ = context_.remoteDefaultVideoStreamType() == 1 ? 1 : 0;
  // Only one video path is prepared: unified reception gets its VideoStream with the first unmuted
  // packet, while profiles 0 and 2 get a screener now.
  if (unifiedVideoReception()) {
    state_.expectedStreamType = actualStreamType_;
  } else if (context_.channelProfile() == 0 || context_.channelProfile() == 2) {
    videoScreener_ = std::make_unique<PacketScreener>(context_);
  }
  audioStat_ = context_.makeListenerStat();
  videoStat_ = context_.makeListenerStat();
}

Peer::Peer(Peer&& other) noexcept
    : context_(other.context_),
      uid_(other.uid_),
      audioScreener_(std::move(other.audioScreener_)),
      audioRexfer_(std::move(other.audioRexfer_)),
      videoStream_(std::move(other.videoStream_)),
      videoScreener_(std::move(other.videoScreener_)),
      broadcastScreener_(std::move(other.broadcastScreener_)),
      audioStat_(std::move(other.audioStat_)),
      videoStat_(std::move(other.videoStat_)),
      dataStreamBudget_(std::move(other.dataStreamBudget_)),
      dataStreams_(std::move(other.dataStreams_)),
      droppedStreams_(other.droppedStreams_),
      delay_(other.delay_),
      lostRate_(other.lostRate_),
      actualStreamType_(other.actualStreamType_),
      videoReceivedBytes_(other.videoReceivedBytes_),
      width_(other.width_),
      height_(other.height_),
      frameRate_(other.frameRate_),
      state_(other.state_) {
  // Any stream left in the source would hold a pointer to the budget that now belongs to this
  // peer.
  other.dataStreams_.clear();
}

Peer::~Peer() = default;

bool Peer::unifiedVideoReception() const {
  // Evaluated anew on each call, whereas videoScreener_ is created only in the constructor, so
  // users of that pointer test it for null.
  return context_.communicationMode() || context_.forceUnifiedCommunication() || context_.channelProfile() == 1;
}

int Peer::onFilterAudioPacket(audio_packet_t& p) {
  // Set before the mute test, so a muted user who still sends keeps a fresh heartbeat.
  state_.heartbeatMs = static_cast<uint64_t>(p.recvTs);
  if (state_.flags.test(PeerState::LocalMuteAudio)) return 1;
  if (!audioRexfer_) audioRexfer_ = std::make_unique<AudioDLinkRexfer>(context_, uid_, kAudioWindow);
  int r = audioScreener_.onFilterPacket(p);
  // The tracker is run even when the screener has found a duplicate, so it sees each unmuted
  // packet; a nonzero result from either is enough to stop it.
  r += audioRexfer_->onFilterPacket(p);
  if (r != 0) return r;
  if (audioStat_) audioStat_->onFilterPacket(p);
  // Reached only by a packet that passed both filters, so muted or duplicate audio does not count
  // as the first frame. The flag is part of PeerState and limits the callback to once per state
  // record.
  if (!state_.flags.test(PeerState::FirstAudioFrame)) {
    state_.flags.set(PeerState::FirstAudioFrame);
    int elapsed = static_cast<int>(static_cast<uint32_t>(context_.nowMs()) - context_.joinStartTime());
    log(log_info, "onFirstRemoteAudioFrame uid %u codec %d elapsed %d", uid_, static_cast<int>(p.codec), elapsed);
    context_.onFirstRemoteAudioFrame(uid_, elapsed);
  }
  return 0;
}

int Peer::onFilterVideoPacket(video_packet_t& p) {
  state_.heartbeatMs = static_cast<uint64_t>(p.recvTs);
  // A late retransmission of the other stream type must stop here: the next call would otherwise
  // switch the peer back to that type and discard the current VideoStream.
  if ((p.flags & video_packet_t::FLAG_REXFERRED) && p.streamType != actualStreamType_) return 1;
  // Type and source are updated before the mute test, so they stay current while video is muted.
  setActualVideoStreamType(p.streamType);
  state_.flags.set(PeerState::LastRxVideoSource, (p.flags & video_packet_t::FLAG_FROM_VOS_VIDEO) != 0);
  if (state_.flags.test(PeerState::LocalMuteVideo)) return 1;
  if (!unifiedVideoReception()) {
    // Profiles other than 0, 1 and 2 have no screener: their packets pass unscreened.
    if (videoScreener_) {
      int r = videoScreener_->onFilterPacket(p);
      if (r != 0) return r;
    }
    if (videoStat_) videoStat_->onFilterPacket(p);
    return 0;
  }
  if (!videoStream_) videoStream_ = std::make_unique<VideoStream>(context_, p.streamType, uid_, kVideoWindow);
  if (videoStream_->onFilterPacket(p) != 0) return 1;
  if (videoStat_) videoStat_->onFilterPacket(p);
  return 0;
}

int Peer::setActualVideoStreamType(int type) {
  // A VideoStream serves a single type, so a change replaces it and drops whatever the old one
  // held.
  if (videoStream_ && videoStream_->streamType() != type) {
    videoStream_.reset();
    videoStream_ = std::make_unique<VideoStream>(context_, type, uid_, kVideoWindow);
  }
  // Compares with the old actualStreamType_, so the assignment must stay below. The screener knows
  // bare sequence numbers only; numbers remembered from the previous stream could make packets of
  // the new one look like duplicates.
  if (static_cast<uint64_t>(type) == state_.expectedStreamType && type != actualStreamType_) {
    int profile = context_.channelProfile();
    if ((profile == 0 || profile == 2) && videoScreener_) videoScreener_->clear();
    if (videoStat_) videoStat_->resetStat();
  }
  actualStreamType_ = static_cast<uint8_t>(type);
  return 1;
}

int Peer::onFilterBroadcastPacket(broadcast_packet_t& p) {
  state_.heartbeatMs = static_cast<uint64_t>(p.recvTs);
  return broadcastScreener_.onFilterPacket(p);
}

template <typename P>
int Peer::filterDataStream(P& p) {
  state_.heartbeatMs = static_cast<uint64_t>(p.recvTs);
  auto it = dataStreams_.find(p.streamId);
  if (it == dataStreams_.end()) {
    // The links take numbers 1 to 5 with any flags, 20 ids: a user's engine uses five.
    if (!data_stream_packet_t::isAcceptedStreamId(p.streamId) || dataStreams_.size() >= kMaxDataStreams) {
      // Each drop is counted, but a line is logged only when the counter returns true, which keeps
      // a flood of messages from flooding the log.
      if (droppedStreams_.count(context_.nowMs())) {
        log(log_warning,
            "[pm] peer %u: message on stream %u dropped, at most %u streams per user; %llu dropped since the last "
            "line, %llu in all",
            uid_, static_cast<unsigned>(p.streamId), static_cast<unsigned>(kMaxDataStreams),
            static_cast<unsigned long long>(droppedStreams_.since_last_line()),
            static_cast<unsigned long long>(droppedStreams_.total()));
      }
      return 1;
    }
    // Piecewise construction builds the stream inside the table from its four arguments, with no
    // temporary to move or copy.
    it = dataStreams_.emplace(std::piecewise_construct, std::forward_as_tuple(p.streamId),
                              std::forward_as_tuple(context_, uid_, p.streamId, dataStreamBudget_.get()))
             .first;
  }
  return it->second.onFilterPacket(p);
}

int Peer::onFilterDataStreamPacket(data_stream_packet_t& p) {
  // An empty payload closes the stream: its screener, statistics and buffered messages go, and the
  // packet stops here. A later message with the same id starts again with a new screener.
  // Retransmitted packets do not get this treatment.
  if (p.payload.empty()) {
    dataStreams_.erase(p.streamId);
    return 1;
  }
  return filterDataStream(p);
}

int Peer::onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t& p) { return filterDataStream(p); }

void Peer::resetVideoStream() {
  if (!unifiedVideoReception()) {
    log(log_warning, "[pm] resetVideoStream expects role of %u but %u detected", 1u,
        static_cast<unsigned>(context_.channelProfile()));
    return;
  }
  if (!videoStream_) {
    log(log_info, "[pm] resetVideoStream is not necessary.");
    return;
  }
  // The type must be read before the reset destroys the stream that holds it.
  int type = videoStream_->streamType();
  videoStream_.reset();
  videoStream_ = std::make_unique<VideoStream>(context_, type, uid_, kVideoWindow);
  if (videoStat_) videoStat_->resetStat();
}

void Peer::updateVosRtt(int rttMs) {
  // Raises small or negative values to kMinVosRtt. Only objects that exist now receive the value;
  // a stream or tracker created later gets nothing from this call.
  int rtt = std::max(rttMs, VideoStream::kMinVosRtt);
  if (videoStream_) videoStream_->setVosRtt(rtt);
  if (audioRexfer_) audioRexfer_->setVosRtt(rtt);
}

void Peer::updateVideoStats(const protocol::PRemoteVideoStat& stat) {
  // Figures of the remote video statistic: value2 bytes received, value4 frame rate, value6 and
  // value7 width and height.
  width_ = stat.value6;
  height_ = stat.value7;
  frameRate_ = static_cast<uint16_t>(stat.value4);
  // A smoothed figure, (7 x previous + new) / 8: the running form without the division would
  // overflow within a few statistics periods.
  uint64_t latest = stat.value2 > 0 ? static_cast<uint64_t>(stat.value2) : 0;
  // With 8000 before and 1600 new, (56000 + 1600) / 8 = 7200. The product needs 64 bits, since
  // seven times a large 32-bit value would not fit; a negative new figure counts as 0.
  uint64_t smoothed = (7 * static_cast<uint64_t>(videoReceivedBytes_) + latest) / 8;
  videoReceivedBytes_ = static_cast<uint32_t>(std::min<uint64_t>(smoothed, std::numeric_limits<uint32_t>::max()));
}

void Peer::onListenerStat(uint64_t nowMs, uint32_t uid) {
  protocol::simple_receive_stat_data s;
  CallSignalCollection& signals = context_.signals();
  // -1 stands for no audio figure in this round.
  int audioDelay = -1;
  if (audioStat_ && audioStat_->onListenerStat(nowMs, uid, s)) {
    // Without a new audio figure, lostRate_ keeps its previous value.
    lostRate_ = s.lost800;
    audioDelay = s.jitter95;
    signals.audioListenerStatSignal.emit(uid, s);
  }
  if (videoStat_ && videoStat_->onListenerStat(nowMs, uid, s)) {
    if (videoStream_) videoStream_->updateListenerStat(s);
    signals.videoListenerStatSignal.emit(uid, s);
    // At most one sync signal goes out per round: video figures carry the audio delay or -1, while
    // audio alone, say 40, is sent as 40, -1, -1. With neither, nothing is sent.
    signals.audioVideoSyncSignal.emit(uid, audioDelay, s.jitter95, s.jitter100);
  } else if (audioDelay >= 0) {
    signals.audioVideoSyncSignal.emit(uid, audioDelay, -1, -1);
  }
  for (auto& entry : dataStreams_) {
    if (entry.second.stat.onListenerStat(nowMs, uid, s)) signals.dataStreamStatSignal.emit(uid, entry.first, s);
  }
}

bool Peer::getAudioResendList(const rtc_packet_t& p, uint16_t lastSeq, std::set<uint16_t>& out) const {
  return audioScreener_.getResendSeqList(p, lastSeq, out);
}

// Static so that it also works on a PeerState without a Peer. Either video bit of the mask admits
// video, but the result names one stream, chosen by expectedStreamType: mask 7 with nothing muted
// gives 3 for type 1 and 5 otherwise.
int Peer::getSubscribedStreams(uint32_t receiveMask, const PeerState& state) {
  int bits = 0;
  if ((receiveMask & 1) && !state.flags.test(PeerState::LocalMuteAudio)) bits |= 1;
  if ((receiveMask & 6) && !state.flags.test(PeerState::LocalMuteVideo)) bits |= state.expectedStreamType == 1 ? 2 : 4;
  return bits;
}

int Peer::getSubscribedStreams() const { return getSubscribedStreams(context_.receiveMask(), state_); }

// Drops broken streams and asks the sender for missing messages of the rest. The repeat interval
// is three times the delay, from 100 to 65535 ms: a delay of 20 gives 100, 50 gives 150, and 30000
// is held at 65535.
void Peer::checkStreamMessage(uint64_t nowMs) {
  std::vector<uint16_t> broken;
  std::vector<uint32_t> seqs;
  // The screener takes 16 bits: a very long delay holds at the largest interval, it must not wrap
  // round to a short one.
  uint16_t interval = static_cast<uint16_t>(
      std::min<int>(std::max(kMinNakIntervalMs, 3 * static_cast<int>(delay_)), std::numeric_limits<uint16_t>::max()));
  for (auto& entry : dataStreams_) {
    StreamMessageScreener& screener = entry.second.screener;
    if (screener.checkStreamBroken(nowMs)) {
      // Only noted here, because erasing an entry inside the range loop would invalidate its
      // iterator; a broken stream also gets no resend request.
      broken.push_back(entry.first);
      continue;
    }
    // The list is reused for each stream, so numbers of the previous one must be cleared first.
    seqs.clear();
    if (screener.getResendSeqList(nowMs, interval, seqs) == 0) continue;
    protocol::PStreamMessageNak nak;
    nak.cid = context_.cid();
    nak.uid = context_.uid();
    nak.peer = uid_;
    nak.stream = entry.first;
    nak.seqs = seqs;
    nak.nak_ts = static_cast<uint32_t>(nowMs);
    context_.sendStreamMessageNak(nak);
  }
  for (uint16_t id : broken) dataStreams_.erase(id);
}

void Peer::syncStreamMessage(const protocol::PStreamMessageSync& sync) {
  auto it = dataStreams_.find(sync.stream);
  // A sync for an unknown stream is ignored; it does not open one.
  if (it != dataStreams_.end()) it->second.screener.touch(sync.last_seq);
}

void Peer::sweep(uint64_t nowMs, bool full) {
  audioScreener_.sweep(nowMs, full);
  // Null under unified reception and for profiles that have no screener.
  if (videoScreener_) videoScreener_->sweep(nowMs, full);
  broadcastScreener_.sweep(nowMs, full);
  for (auto& entry : dataStreams_) entry.second.screener.sweep(nowMs, full);
}

const StreamMessageScreener* Peer::dataStreamScreener(uint16_t streamId) const {
  auto it = dataStreams_.find(streamId);
  // The pointer is borrowed: it stays valid while other streams are added, but not after this
  // stream is erased or the peer is destroyed.
  return it == dataStreams_.end() ? nullptr : &it->second.screener;
}

}  // namespace rtc
}  // namespace tavro
