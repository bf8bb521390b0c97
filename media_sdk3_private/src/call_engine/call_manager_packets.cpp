// The call manager's packet paths: media send and receive, broadcast sub-packets and data streams,
// and the packet-observer filter.
#include <time.h>

#include <chrono>
#include <utility>
#include <vector>

#include "call_engine/broadcast_protocol.h"
#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/packer.h"
#include "common/sys_utils.h"
#include "main/rtc_context.h"
#include "main/rtc_object_makers.h"
#include "main/video_profile.h"

namespace tavro {
namespace rtc {

using commons::log;
using commons::log_error;
namespace bc = protocol::broadcast;

namespace {

// Codec bytes of an unsupported-codec notice and the codec each one switches to.
constexpr uint8_t kAudioCodecPesk = 85;
constexpr uint8_t kAudioCodecOpus = 120;
constexpr uint8_t kAudioCodecHelp = 84;
// Sole video byte that onUnsupportedVideoCodec acts on; a notice naming another codec changes no
// encoder option.
constexpr uint8_t kVideoCodecFallback = 100;

uint64_t nowMs() { return commons::steady_now_ms(); }

// A broadcast sub-packet shorter than its header or its body, counted in drops and logged once
// per burst.
void logIncompletePacket(commons::drop_counter& drops, size_t length) {
  // A false answer still counts the drop; it just means no line is due yet, so a flood of bad
  // packets costs one line and not one per packet.
  if (!drops.count(nowMs())) return;
  log(log_error, "incomplete packet: length=%d; %llu dropped since the last line, %llu in all",
      static_cast<int>(length), static_cast<unsigned long long>(drops.since_last_line()),
      static_cast<unsigned long long>(drops.total()));
}

// The time a packet spends in a chain is counted in whole milliseconds; the coarse monotonic
// clock has that resolution at a fraction of the cost of a precise read, twice per packet.
uint64_t spentClockMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // Seconds and nanoseconds fold into milliseconds: 5 s and 250000000 ns give 5250. Use the result
  // only against another reading from this function, not against nowMs().
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

// ---- Media send ----------------------------------------------------------------------------------

void CallManager::onSendAudioPacket(audio_packet_t& p) {
  // A muted or empty packet leaves before the chain and the statistics, so it counts neither as
  // sent nor as refused.
  if (p.payload.empty() || context_.parameters().audio.muteMe.value) return;
  uint64_t start = nowMs();
  // Zero marks a packet as this client's own; PacketObserverFilter::onFilterPacket tells outgoing
  // from incoming by the same test.
  p.uid = 0;
  p.payloadLength = static_cast<uint16_t>(p.payload.size());
  // Only the chain refuses a packet: a link that cannot send it is not a refusal.
  const int refused = runChain(audioSendChain_, p, &AudioPacketFilter::onFilterAudioPacket);
  // runChain stops at the first filter that returns non-zero, so the filters after it do not see a
  // refused packet and nothing is sent.
  if (refused == 0) {
    // Stamped after the chain, so the time spent in the filters does not show up as network delay.
    p.sentTs = nowMs();
    // A zero from the peer-to-peer path ends the send. Otherwise audio with media 0 travels as a
    // broadcast sub-packet, while other audio goes to the media-server links, or nowhere when
    // there are none.
    if (!p2p_ || p2p_->sendAudioPacket(p) != 0) {
      if (!p.media) {
        sendSilentAudioPacket(p);
      } else if (vos_) {
        vos_->sendAudioPacket(p);
      }
    }
  }
  // Refused packets are reported too, with the refusing filter's code. The elapsed time covers
  // both the chain and the send.
  if (callStat_) callStat_->onAudioPacket(false, p, refused, nowMs() - start);
}

// Wraps the audio in a PAudioData_v2 broadcast sub-packet. The receiving side unwraps it in
// doRecvBroadcastPacket, which rebuilds an audio packet with media 0 and runs it through
// onRecvAudioPacket.
void CallManager::sendSilentAudioPacket(audio_packet_t& p) {
  protocol::PAudioData_v2 data;
  data.cid = context_.cid();
  data.uid = context_.uid();
  data.seq = static_cast<uint16_t>(p.seq);
  // The wire field holds the low 16 bits of the millisecond stamp, so it wraps about every 65.5
  // seconds: 70000 is sent as 4464.
  data.send_ts = static_cast<uint16_t>(p.sentTs);
  // The declared size includes the fixed overhead of the sub-packet, not just the audio bytes.
  data.size = static_cast<uint16_t>(p.payload.size() + protocol::PAudioData_v2::kSizeOverhead);
  data.codec = p.codec;
  data.media_ts = p.timestamp;
  // The payload is lent to the packet for packing; the caller keeps it.
  data.payload = std::move(p.payload);
  std::string frame = bc::packFrame(data);
  // The frame must be packed before this line, while data still holds the bytes. The payload has
  // to be back before returning because onSendAudioPacket then hands p to the statistics.
  p.payload = std::move(data.payload);
  // An empty frame means packing failed, and the audio is dropped. The broadcast send tries the
  // peer-to-peer path again, this time with the packet in its broadcast form.
  if (!frame.empty()) sendBroadcastPacket(std::move(frame), false, true);
}

void CallManager::onSendVideoPacket(video_packet_t& p) {
  if (p.payload.empty() || context_.parameters().video.muteMe.value) return;
  uint64_t start = nowMs();
  p.uid = 0;
  p.payloadLength = static_cast<uint16_t>(p.payload.size());
  const int refused = runChain(videoSendChain_, p, &VideoPacketFilter::onFilterVideoPacket);
  if (refused == 0) {
    p.sentTs = nowMs();
    // Video has no broadcast form to fall back on: when the peer-to-peer path does not take it and
    // there are no media-server links, it goes nowhere, yet refused stays 0 in the statistics.
    if ((!p2p_ || p2p_->sendVideoPacket(p) != 0) && vos_) vos_->sendVideoPacket(p);
  }
  if (callStat_) callStat_->onVideoPacket(false, p, refused, nowMs() - start);
}

void CallManager::onSendVideoRtcpPacket(std::string&& rtcp, bool toVos) {
  // An audience member in live broadcasting sends no video RTCP by any of the paths below.
  if (context_.channelProfile() == CallContext::kProfileLiveBroadcasting &&
      context_.clientRole() == CallContext::kRoleAudience) {
    return;
  }
  // toVos is a preference: without media-server links the RTCP falls through to the broadcast
  // paths. There rtcpCompatible_, set once a peer's RTCP has arrived in the old envelope, picks
  // the old format.
  if (toVos && vos_) {
    vos_->sendVideoRtcpPacket(rtcp);
  } else if (rtcpCompatible_) {
    sendBroadcastPacket_compat(std::move(rtcp));
  } else {
    sendBroadcastPacket(std::move(rtcp), false, true);
  }
}

// ---- Media receive -------------------------------------------------------------------------------

int CallManager::onRecvAudioPacket(audio_packet_t& p) {
  // Non-zero means the packet was not accepted, as with a filter's refusal. Audio dropped by this
  // mute reaches neither the chain nor the statistics.
  if (context_.parameters().audio.mutePeers.value) return 1;
  // Start and end must both come from spentClockMs(); mixing in nowMs() would compare two clocks
  // of different precision.
  uint64_t start = spentClockMs();
  p.payloadLength = static_cast<uint16_t>(p.payload.size());
  int r = runChain(audioRecvChain_, p, &AudioPacketFilter::onFilterAudioPacket);
  if (callStat_) callStat_->onAudioPacket(true, p, r, spentClockMs() - start);
  return r;
}

int CallManager::onRecvVideoPacket(video_packet_t& p) {
  if (context_.parameters().video.mutePeers.value) return 1;
  uint64_t start = spentClockMs();
  p.payloadLength = static_cast<uint16_t>(p.payload.size());
  // Done before the chain runs, so a media-server packet triggers the check even if a filter then
  // refuses it.
  if (p.flags & video_packet_t::FLAG_FROM_VOS_VIDEO) checkCommunicationMode();
  int r = runChain(videoRecvChain_, p, &VideoPacketFilter::onFilterVideoPacket);
  if (callStat_) callStat_->onVideoPacket(true, p, r, spentClockMs() - start);
  return r;
}

// ---- Broadcast send ------------------------------------------------------------------------------

int CallManager::sendBroadcastPacket(const commons::packet& packet, bool quit) {
  std::string frame = bc::packFrame(packet);
  // Failing here uses up no broadcast sequence number, since the number is taken in the overload
  // called below.
  if (frame.empty()) return -1;
  return sendBroadcastPacket(std::move(frame), quit, true);
}

int CallManager::sendBroadcastPacket(std::string&& payload, bool quit, bool allowP2P) {
  broadcast_packet_t p;
  p.uid = context_.uid();
  // The 16-bit counter wraps from 65535 to 0, and a number is spent even when the send then fails.
  // It has no lock, so broadcasts must be sent from "RtcEngineThread".
  p.seq = broadcastSeq_++;
  p.sentTs = nowMs();
  p.linkId = static_cast<uint32_t>(-1);
  p.sendFlag = quit ? 1 : 0;
  p.setPayload(std::move(payload));
  return sendBroadcastPacket(p, allowP2P);
}

int CallManager::sendBroadcastPacket(broadcast_packet_t& p, bool allowP2P) {
  // The result is 0 once the peer-to-peer path accepts the packet or media-server links exist,
  // whatever those links do with it. Without links it is the peer-to-peer error, or -1 if that
  // path was absent or not allowed.
  int r = -1;
  if (allowP2P && p2p_) {
    r = p2p_->sendBroadcastPacket(p);
    if (r == 0) return 0;
  }
  if (vos_) {
    vos_->sendBroadcastPacket(p);
    return 0;
  }
  return r;
}

int CallManager::sendBroadcastPacket_compat(std::string&& frame) {
  // The old format has no peer-to-peer route. Without media-server links the frame is dropped, and
  // the caller still gets 0.
  if (vos_) vos_->sendBroadcastPacket_compat(std::move(frame));
  return 0;
}

// ---- Broadcast receive ---------------------------------------------------------------------------

namespace {

// A trial parse into a throwaway packet that reports only whether the fields fit in length bytes.
// The dispatch parses the body again with its own unpacker.
template <typename P>
bool completeAs(const char* data, uint16_t length) {
  commons::unpacker u(data, length, 2);
  P packet;
  packet.unmarshall(u);
  return !u.failed();
}

// Whether the body of a known sub-packet is all there. A short body (a string or a codec list
// longer than the frame) is dropped before any filter or handler sees the packet.
bool subPacketComplete(const char* data, uint16_t length, uint32_t key) {
  // Quit, mute and unmute are missing from the list because their handlers read no body; they and
  // unknown keys pass, and the dispatch ignores the unknown ones. A new sub-packet with a body
  // needs a case here to be checked before the filters.
  switch (key) {
    case bc::kKeyVideoRtcp:
      return completeAs<bc::PVideoRtcp>(data, length);
    case bc::kKeyNetOb:
      return completeAs<bc::PNetOb>(data, length);
    case bc::kKeyUnsupportedAudioCodec:
      return completeAs<bc::PUnsupportedAudioCodec>(data, length);
    case bc::kKeyUnsupportedVideoCodec:
      return completeAs<bc::PUnsupportedVideoCodec>(data, length);
    case bc::kKeyPeerState:
      return completeAs<bc::PPeerState>(data, length);
    case bc::kKeyAudioData:
      return completeAs<protocol::PAudioData_v2>(data, length);
    default:
      return true;
  }
}

}  // namespace

// The checks build on each other: the size test makes the header readable, and the length test
// keeps the trial parse inside the payload. key is written only after both, so callers may use it
// only when the result is true.
bool CallManager::checkBroadcastFrame(const rtc_packet_t& p, uint32_t& key) {
  size_t size = p.payload.size();
  if (size < commons::frame_header::kSize) {
    logIncompletePacket(incompletePackets_, size);
    return false;
  }
  commons::frame_header h = commons::frame_header::read(p.payload.data());
  // A header declaring 40 bytes in a 32-byte payload is dropped. Declaring 40 in a 48-byte payload
  // is accepted, and the last 8 bytes are ignored.
  if (h.length > size) {
    if (shortFrames_.count(nowMs())) {
      log(log_error, "packet length is too small: expected=%d actual=%d; %llu dropped since the last line, %llu in all",
          static_cast<int>(h.length), static_cast<int>(size),
          static_cast<unsigned long long>(shortFrames_.since_last_line()),
          static_cast<unsigned long long>(shortFrames_.total()));
    }
    return false;
  }
  key = bc::key(h.server_type, h.uri);
  // The declared length is passed, not the payload size, so a body cannot borrow bytes that lie
  // past its own frame.
  if (!subPacketComplete(p.payload.data(), h.length, key)) {
    logIncompletePacket(incompletePackets_, h.length);
    return false;
  }
  return true;
}

// Broadcasts taking this path pass the frame check, the quit test, the filter chain and then the
// dispatch. Ending at one of the first three means no handler runs and the peer's heartbeat is not
// refreshed.
void CallManager::onRecvBroadcastPacket3(broadcast_packet_t& p) {
  uint32_t key = 0;
  if (!checkBroadcastFrame(p, key)) return;
  p.payloadLength = static_cast<uint16_t>(p.payload.size());
  p.spare = key == bc::kKeyVideoRtcp ? 1 : 0;
  // Only the declared frame is read: bytes past it are not part of the sub-packet.
  commons::frame_header h = commons::frame_header::read(p.payload.data());
  commons::unpacker u(p.payload.data(), h.length, 2);
  // Tested ahead of the chain, so a departure takes effect even if a filter would have refused the
  // packet. The outcome stays in p.sendFlag, where the caller can read it after the return.
  bool quit = isQuitMessage(p, u, key);
  p.sendFlag = quit ? 1 : 0;
  if (quit) return;
  if (runChain(broadcastRecvChain_, p, &BroadcastPacketFilter::onFilterBroadcastPacket) != 0) return;
  // isQuitMessage may have read a whole peer-state body from this unpacker; without the rewind the
  // dispatch would start at its end and drop the packet as incomplete.
  u.set_position(2);
  doRecvBroadcastPacket(p, true, u, key);
}

// Goes from the frame check straight to the dispatch, without the filter chain or isQuitMessage; a
// quit is handled by the dispatch itself. A false flag marks the old envelope, which matters for
// RTCP.
void CallManager::onRecvBroadcastPacket(rtc_packet_t& p, bool flag) {
  uint32_t key = 0;
  if (!checkBroadcastFrame(p, key)) return;
  commons::frame_header h = commons::frame_header::read(p.payload.data());
  commons::unpacker u(p.payload.data(), h.length, 2);
  doRecvBroadcastPacket(p, flag, u, key);
}

// Recognises two kinds of departure and records them with the peer manager: an explicit quit as 0,
// and a peer state carrying the audience flag as 2. It returns true even without a peer manager,
// so the packet is still kept from the handlers.
bool CallManager::isQuitMessage(broadcast_packet_t& p, commons::unpacker& u, uint32_t key) {
  IPeerManager* peers = context_.getIPeerManager();
  if (key == bc::kKeyQuit) {
    if (peers) peers->setPeerQuit(p.uid, 0);
    return true;
  }
  if (key == bc::kKeyPeerState) {
    bc::PPeerState state;
    state.unmarshall(u);
    if (u.failed()) return false;  // a short body is dropped by the dispatch
    if (state.flags & bc::PPeerState::kAudience) {
      if (peers) peers->setPeerQuit(p.uid, 2);
      return true;
    }
  }
  return false;
}

namespace {

// Reads a sub-packet whole; a body that runs short fails the unpacker and the packet is dropped
// (counted in drops) before any handler sees it.
template <typename P>
bool readSubPacket(commons::unpacker& u, P& packet, commons::drop_counter& drops) {
  packet.unmarshall(u);
  if (u.failed()) {
    logIncompletePacket(drops, u.length());
    return false;
  }
  return true;
}

}  // namespace

// Handles one checked sub-packet, with u placed at position 2. Cases that break refresh the
// sender's heartbeat at the end; those that return (a quit, a short body, an unknown key) do not.
void CallManager::doRecvBroadcastPacket(rtc_packet_t& p, bool flag, commons::unpacker& u, uint32_t key) {
  IPeerManager* peers = context_.getIPeerManager();
  MediaEngine* media = context_.mediaEngine();
  uint32_t uid = p.uid;
  switch (key) {
    case bc::kKeyMuteAudio:
    case bc::kKeyUnmuteAudio:
      // Mute and unmute share one handler, and the comparison yields the new state: true for mute,
      // false for unmute.
      if (peers) peers->setPeerRemoteMuteAudioState(uid, key == bc::kKeyMuteAudio);
      break;
    case bc::kKeyMuteVideo:
    case bc::kKeyUnmuteVideo:
      if (peers) peers->setPeerRemoteMuteVideoState(uid, key == bc::kKeyMuteVideo);
      break;
    case bc::kKeyQuit:
      if (peers) peers->setPeerQuit(uid, 0);
      return;  // no heartbeat
    case bc::kKeyVideoRtcp: {
      bc::PVideoRtcp rtcp;
      if (!readSubPacket(u, rtcp, incompletePackets_)) return;
      // Target 0 addresses everybody. With own uid 9, RTCP for 0 or 9 reaches the media engine and
      // RTCP for 7 does not, though it still proves that the sender is alive.
      if (rtcp.targetUid == 0 || rtcp.targetUid == context_.uid()) {
        if (media) media->onRecvVideoRtcpPacket(uid, rtcp.rtcp, false);
      }
      // RTCP in the old envelope, whoever it is for, shows a peer that only speaks that path.
      if (!flag) rtcpCompatible_ = true;
      break;
    }
    case bc::kKeyNetOb: {
      bc::PNetOb netob;
      if (!readSubPacket(u, netob, incompletePackets_)) return;
      if (netObserver_) netObserver_->onNetObMessage(uid, netob.text);
      break;
    }
    case bc::kKeyUnsupportedAudioCodec: {
      bc::PUnsupportedAudioCodec notice;
      if (!readSubPacket(u, notice, incompletePackets_)) return;
      // Just the first codec listed has an effect. An empty list changes nothing but still counts
      // as a heartbeat.
      if (!notice.codecs.empty()) onUnsupportedAudioCodec(notice.codecs[0]);
      break;
    }
    case bc::kKeyUnsupportedVideoCodec: {
      bc::PUnsupportedVideoCodec notice;
      if (!readSubPacket(u, notice, incompletePackets_)) return;
      if (!notice.codecs.empty()) onUnsupportedVideoCodec(notice.codecs[0]);
      break;
    }
    case bc::kKeyPeerState: {
      bc::PPeerState state;
      if (!readSubPacket(u, state, incompletePackets_)) return;
      if (peers) peers->updatePeerState(uid, state.flags);
      if (media) media->notifyPeerNetworkType(uid, state.networkType);
      if (netObserver_) netObserver_->onPeerNetworkType(uid, state.networkType);
      break;
    }
    case bc::kKeyAudioData: {
      protocol::PAudioData_v2 data;
      if (!readSubPacket(u, data, incompletePackets_)) return;
      audio_packet_t audio;
      // The broadcast's sender, as the media server relayed it or the peer path checked it against
      // the connection; the sub-packet's own uid is the sender's say-so, and taking it would let
      // one participant speak as another.
      audio.uid = uid;
      audio.seq = data.seq;
      audio.sentTs = data.send_ts;
      audio.codec = data.codec;
      audio.timestamp = data.media_ts;
      // Media 0 matches what sendSilentAudioPacket handles on the sending side, and makes the
      // packet observer's filter let the packet through without showing it to the application.
      audio.media = 0;
      // An arrival time already set by the receive path is kept; zero means none was set, so the
      // current time stands in.
      audio.recvTs = p.recvTs != 0 ? p.recvTs : static_cast<int64_t>(nowMs());
      audio.linkId = p.linkId;
      audio.setPayload(std::move(data.payload));
      // The result is ignored on purpose of the heartbeat: audio that is muted or refused by a
      // filter still shows that its sender is present.
      onRecvAudioPacket(audio);
      break;
    }
    default:
      return;  // unknown: ignored, no heartbeat
  }
  if (peers) peers->updatePeerHeartbeat(uid);
}

void CallManager::onUnsupportedAudioCodec(uint8_t codec) {
  checkCommunicationMode();
  const char* name = nullptr;
  if (codec == kAudioCodecPesk) name = "PESK";
  if (codec == kAudioCodecOpus) name = "OPUS";
  if (codec == kAudioCodecHelp) name = "HELP";
  MediaEngine* media = context_.mediaEngine();
  // A byte outside the three known ones leaves name null and the audio options untouched: 84
  // selects HELP, 90 selects nothing. The communication-mode check above has run either way.
  if (!name || !media) return;
  AudioNetOptions options;
  options.codecName = name;
  media->setAudioNetOptions(options);
}

void CallManager::onUnsupportedVideoCodec(uint8_t codec) {
  checkCommunicationMode();
  MediaEngine* media = context_.mediaEngine();
  if (codec != kVideoCodecFallback || !media) return;
  VideoNetOptions options;
  options.codec = 0;
  media->setVideoNetOptions(options);
}

// ---- Data streams --------------------------------------------------------------------------------

void CallManager::setupTxStreamFilter() {
  // The chain is created even when no cache maker is installed. It is then empty, runChain returns
  // 0 and messages pass straight through, while sendStreamMessage sees a chain and does not set it
  // up again.
  dataStreamSendChain_ = std::make_unique<Chain<DataStreamPacketFilter>>();
  dataStreamCache_.reset(rtcObjectMakers().dataStreamPacketCache
                             ? rtcObjectMakers().dataStreamPacketCache(context_)
                             : nullptr);
  // The chain holds a bare pointer to a cache owned by dataStreamCache_, so the cache must not be
  // replaced or freed while this entry is in use.
  if (dataStreamCache_) dataStreamSendChain_->push_back({dataStreamCache_.get(), 2});
}

int CallManager::sendStreamMessage(uint16_t streamId, uint32_t seq, std::string&& payload) {
  if (!dataStreamSendChain_) setupTxStreamFilter();
  // The sync timer starts with the first message and is made again by the next one if it has been
  // removed meanwhile.
  if (!dataStreamTimer_) {
    dataStreamTimer_ = context_.rtcContext().createTimer([this] { onDataStreamTimer(); }, kDataStreamPeriodMs);
  }
  data_stream_packet_t p;
  p.uid = 0;
  p.seq = seq;
  p.streamId = streamId;
  p.sentTs = nowMs();
  p.setPayload(std::move(payload));
  // A message refused by the chain also returns 0, so the caller cannot tell it from one that was
  // sent.
  if (runChain(*dataStreamSendChain_, p, &DataStreamPacketFilter::onFilterDataStreamPacket) != 0) return 0;
  // The filters saw the earlier stamp; this one leaves their time out of what the receiver
  // measures.
  p.sentTs = nowMs();
  if (!p2p_ || p2p_->sendStreamMessage(p) != 0) {
    if (vos_) vos_->sendStreamMessage(p);
  }
  return 0;
}

int CallManager::sendStreamMessageSync(uint16_t streamId, uint32_t syncSeq, uint32_t lastSeq, uint32_t) {
  data_stream_sync_packet_t p;
  p.uid = 0;
  p.seq = syncSeq;
  p.streamId = streamId;
  p.syncValue = lastSeq;
  p.sentTs = nowMs();
  if (!p2p_ || p2p_->sendStreamMessageSync(p) != 0) {
    if (vos_) vos_->sendStreamMessageSync(p);
  }
  return 0;
}

void CallManager::onDataStreamTimer() {
  struct Sync {
    uint16_t id;
    uint32_t counter;
    uint32_t lastSeq;
  };
  // The map is walked under the data-stream mutex, which the host's threads take too; the sync
  // messages go out after it is released.
  std::vector<Sync> syncs;
  context_.rtcContext().dataStreams().forEach([&syncs](uint16_t id, DataStreamManager::DataStream& stream) {
    // Unreliable streams get no sync messages; the reliable bit is part of the stream id itself.
    if ((id & DataStreamManager::kReliableBit) == 0) return;
    // The counter is raised first, so a stream whose counter is 0 sends 1 in its next sync. Its
    // change and the copy of messageCount happen together under the mutex, giving a consistent
    // pair.
    syncs.push_back({id, ++stream.syncCounter, stream.messageCount});
  });
  uint32_t seconds = static_cast<uint32_t>(nowMs() / 1000);
  for (const Sync& sync : syncs) sendStreamMessageSync(sync.id, sync.counter, sync.lastSeq, seconds);
}

void CallManager::sendDataStreamsEnd() {
  std::vector<std::pair<uint16_t, uint32_t>> ends;
  context_.rtcContext().dataStreams().forEach([&ends](uint16_t id, DataStreamManager::DataStream& stream) {
    // A stream that has sent 12 messages ends with an empty message numbered 13. Both reliable and
    // unreliable streams are included.
    ends.emplace_back(id, stream.messageCount + 1);  // the count itself stays
  });
  // Sent after the walk because sendStreamMessage does real work, including creating the sync
  // timer if it is gone. Code that tears a link down should make this call before it removes that
  // timer.
  for (const auto& end : ends) sendStreamMessage(end.first, end.second, std::string());
}

int CallManager::sendStreamMessageNak(protocol::PStreamMessageNak& nak) {
  if (p2p_ && p2p_->sendStreamMessageNak(nak) == 0) return 0;
  if (vos_) vos_->sendStreamMessageNak(nak);
  return 0;
}

int CallManager::sendNetObMessage(std::string&& text) {
  if (context_.channelProfile() == CallContext::kProfileLiveBroadcasting &&
      context_.clientRole() == CallContext::kRoleAudience) {
    return -5;
  }
  bc::PNetOb netob;
  netob.text = std::move(text);
  return sendBroadcastPacket(netob, false);
}

void CallManager::onRecvStreamMessagePacket(data_stream_packet_t& p) {
  // Whichever of the two data-stream receive methods runs first builds this chain, and both then
  // share it. The peer manager is entered as a bare pointer that the chain does not own.
  if (!dataStreamRecvChain_) {
    dataStreamRecvChain_ = std::make_unique<Chain<DataStreamPacketFilter>>();
    IPeerManager* peers = context_.getIPeerManager();
    if (peers) dataStreamRecvChain_->push_back({static_cast<DataStreamPacketFilter*>(peers), 1});
  }
  p.payloadLength = static_cast<uint16_t>(p.payload.size());
  // A non-zero result keeps the message from the application; the filter that returned it has then
  // taken charge of it or discarded it.
  if (runChain(*dataStreamRecvChain_, p, &DataStreamPacketFilter::onFilterDataStreamPacket) != 0) return;
  context_.rtcContext().notification().onStreamMessage(p.uid, p.streamId, p.payload.data(), p.payload.size());
}

void CallManager::onRecvStreamMessageRexferredPacket(data_stream_rexferred_packet_t& p) {
  if (!dataStreamRecvChain_) {
    dataStreamRecvChain_ = std::make_unique<Chain<DataStreamPacketFilter>>();
    IPeerManager* peers = context_.getIPeerManager();
    if (peers) dataStreamRecvChain_->push_back({static_cast<DataStreamPacketFilter*>(peers), 1});
  }
  p.payloadLength = static_cast<uint16_t>(p.payload.size());
  // Retransmitted messages enter the same chain through a separate filter method, so the peer
  // manager can tell them from first deliveries. Those let through reach the application by the
  // same callback.
  if (runChain(*dataStreamRecvChain_, p, &DataStreamPacketFilter::onFilterDataStreamRexferredPacket) != 0) return;
  context_.rtcContext().notification().onStreamMessage(p.uid, p.streamId, p.payload.data(), p.payload.size());
}

// ---- Packet observer -----------------------------------------------------------------------------

int CallManager::PacketObserverFilter::onFilterAudioPacket(audio_packet_t& p) {
  if (!p.media) return 0;
  return onFilterPacket(p, true);
}

int CallManager::PacketObserverFilter::onFilterVideoPacket(video_packet_t& p) { return onFilterPacket(p, false); }

int CallManager::PacketObserverFilter::onFilterPacket(rtc_packet_t& p, bool isAudio) {
  bool outgoing = p.uid == 0;
  // Outgoing time runs from the packet's send stamp, so it includes whatever happened between
  // stamping and this filter. Incoming time covers the observer call alone.
  uint64_t start = outgoing ? p.sentTs : nowMs();
  // The view borrows the packet's own bytes. The observer may edit them in place, or point the
  // view at another buffer or size.
  IPacketObserver::Packet view{reinterpret_cast<const unsigned char*>(p.payload.data()),
                               static_cast<unsigned int>(p.payload.size())};
  const unsigned char* before = view.buffer;
  unsigned int beforeSize = view.size;
  bool keep;
  if (outgoing) {
    keep = isAudio ? observer_->onSendAudioPacket(view) : observer_->onSendVideoPacket(view);
  } else {
    keep = isAudio ? observer_->onReceiveAudioPacket(view) : observer_->onReceiveVideoPacket(view);
  }
  int dir = outgoing ? 0 : 1;
  int media = isAudio ? 0 : 1;
  uint64_t now = nowMs();
  // A stamp later than now counts as 0; the unsigned subtraction would otherwise wrap to a huge
  // value. The counters are atomic because media threads add to them while reportStats clears
  // them.
  spentMs[dir][media] += now > start ? now - start : 0;
  if (!keep) {
    ++dropped[dir][media];
    return 1;
  }
  // Edits made in place are already in the payload, so bytes are copied only when the pointer or
  // the size changed.
  if (view.buffer != before || view.size != beforeSize) {
    // Copied to a separate string first, because the new view may lie inside p.payload: skipping 4
    // bytes of a 100-byte packet leaves a 96-byte view of the same buffer. A null buffer yields an
    // empty payload.
    std::string bytes = view.buffer ? std::string(reinterpret_cast<const char*>(view.buffer), view.size) : std::string();
    p.payload = std::move(bytes);
    if (outgoing) p.payloadLength = static_cast<uint16_t>(p.payload.size());
  }
  ++passed[dir][media];
  return 0;
}

void CallManager::PacketObserverFilter::reportStats(ICallReporter* reporter) {
  // Returning here leaves the counters uncleared, so their counts carry over to the next report
  // that has a reporter.
  if (!reporter) return;
  // Audio send, audio receive, video send, video receive: [outgoing/incoming][audio/video].
  static const int kDirection[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  static const int kFirstTimeCounter = 32;
  static const int kRefusedCounters[4] = {112, 113, 116, 117};
  for (int k = 0; k < 4; ++k) {
    const int io = kDirection[k][0];
    const int media = kDirection[k][1];
    // exchange reads and clears in one step, so a packet counted by a media thread at that moment
    // lands in this report or the next and is not lost.
    const uint64_t count = passed[io][media].exchange(0);
    const uint64_t spent = spentMs[io][media].exchange(0);
    // With 30 ms spent and 200 packets passed, 30 * 50 / 200 reports 7. Multiplying first keeps
    // small times from rounding to 0, and the count test avoids a division by zero.
    reporter->setEventCounter(kFirstTimeCounter + k, count != 0 ? static_cast<int>(spent * 50 / count) : 0);
  }
  for (int k = 0; k < 4; ++k) {
    // Added rather than set, since these counters also hold the call manager's own refusals. The
    // counter list must keep the order of kDirection: index 2 is video send, counter 116.
    reporter->incEventCounter(kRefusedCounters[k],
                              static_cast<int>(dropped[kDirection[k][0]][kDirection[k][1]].exchange(0)));
  }
}

}  // namespace rtc
}  // namespace tavro
