// The media side of a media-server link: received packets become records for the call manager,
// the call's records become wire packets.
#include <utility>

#include "call_engine/vos_client.h"
#include "common/io_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "common/udp_server.h"

namespace tavro {
namespace rtc {

namespace {
using commons::log;
using commons::log_debug;
using commons::log_info;
using commons::log_warning;

// Carries media and stream control between one server link and the call. On receipt, audio and
// video are checked against the call's subscription bits, converted by protocol::toRecord with a
// receive time and the link index, and handed to the call manager. Arriving audio can trigger a
// resend request, and arriving video of the wrong stream type a switch request. In the other
// direction, each send refuses with kErrNotJoined until the link has joined, then fills a wire
// packet from the call's record. Payloads of audio, video, stream messages and sendBroadcast are
// lent to the wire packet by move and given back after the send.
constexpr uint32_t kSubAudio = 1;
// Two bits, 2 and 4. The tests compare the masked value with zero, so either bit alone lets video
// through: subscribed bits 3 pass (3 & 6 = 2), bits 1 do not.
constexpr uint32_t kSubVideo = 6;
constexpr int kEventCounterStreams = 77;
const char* const kRefusedStreamMessage = "stream message outside streams 1 to 5";
const char* const kAnonymousBroadcast = "broadcast from uid 0";
const char* const kUnreadableAudioRexfer = "audio rexfer batch with an unreadable item";

template <typename P>
void toOldVideoRecord(P& p, int64_t recvTs, uint32_t link, video_packet_t& out) {
  // The older classes keep their payload: copied, as the record may be changed by filters.
  P copy = p;
  protocol::toRecord(std::move(copy), recvTs, link, out);
}
}  // namespace

// ---- Receive -----------------------------------------------------------------------------------

void VosClient::onAudioRecord(audio_packet_t& record, uint16_t seq) {
  // Without the audio bit the packet vanishes here: it is not counted, and m_lastAudioSeq keeps
  // its value.
  if ((m_context.subscribedStreams() & kSubAudio) == 0) return;
  IVosPeers& peers = m_context.peers();
  record.handOnUs = handOnUs();
  m_context.callManager().onRecvAudioPacket(record);
  m_qos.countAudioReceived();
  std::set<uint16_t> resend;
  // m_lastAudioSeq must still hold the number of the packet before this one here, because the
  // resend list is worked out from it. Moving the assignment below above this call would compare
  // the packet with itself.
  if (peers.getAudioResendList(record, m_lastAudioSeq, resend)) sendAudioResendReq(record.uid, std::move(resend));
  m_lastAudioSeq = seq;
}

void VosClient::onAudioData(protocol::PAudioData_v2& p) {
  // Taken out first because p is moved into the record on the way, and nothing should read it
  // after that.
  uint16_t seq = p.seq;
  audio_packet_t record;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  onAudioRecord(record, seq);
}

void VosClient::onAudioDataRexfer(protocol::PAudioRexferRes_v2& p) {
  if ((m_context.subscribedStreams() & kSubAudio) == 0) return;
  IVosPeers& peers = m_context.peers();
  // Resent audio is dropped for a peer that is not online, a check onAudioRecord does not make.
  // This path also leaves the received-audio count in m_qos alone, so resent frames do not show up
  // there.
  if (!peers.isPeerOnline(p.uid)) return;
  uint16_t seq = p.seq;
  audio_packet_t record;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  record.handOnUs = handOnUs();
  m_context.callManager().onRecvAudioPacket(record);
  std::set<uint16_t> resend;
  if (peers.getAudioResendList(record, m_lastAudioSeq, resend)) sendAudioResendReq(record.uid, std::move(resend));
  m_lastAudioSeq = seq;
}

// Unpacks a batch in which each item holds a whole encoded audio frame. The frames go to the call
// manager one by one, without asking for further resends and without touching m_lastAudioSeq.
void VosClient::onAudioRexferRes3(protocol::PAudioRexferRes_v3& p) {
  if ((m_context.subscribedStreams() & kSubAudio) == 0 || p.items.empty()) return;
  for (auto& item : p.items) {
    protocol::PAudioData_v2 frame;
    if (!protocol::decodeAudioFrame(item.second, frame)) {
      // One unreadable item ends the batch but does not undo it. With three items of which the
      // second fails to decode, the first has already been delivered, the third is never looked
      // at, and the drop counter rises by one.
      countDrop(m_unreadableAudioRexfers, kUnreadableAudioRexfer);
      return;
    }
    // A sender gone offline ends the batch: the later items are older news of the same loss.
    if (!m_context.peers().isPeerOnline(frame.uid)) return;
    audio_packet_t record;
    protocol::toRecord(std::move(frame), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
    // Set after toRecord, so the conversion cannot overwrite it; the same goes for handOnUs.
    record.extra = static_cast<int32_t>(item.first);
    record.handOnUs = handOnUs();
    m_context.callManager().onRecvAudioPacket(record);
  }
}

void VosClient::onVideoRecord(video_packet_t& record) {
  if ((m_context.subscribedStreams() & kSubVideo) == 0) {
    dropUnsubscribedVideo();
    return;
  }
  // Both values are copied before the call manager gets the record, so the stream check below
  // works on what arrived, whatever is done to the record in between.
  uint32_t uid = record.uid;
  int stream = record.streamType;
  m_context.callManager().onRecvVideoPacket(record);
  m_qos.countVideoReceived();
  checkVideoStream(uid, stream);
}

// Resent video takes the same subscription check as fresh video, then also needs the peer to be
// online. It is counted as received, but checkVideoStream is not run, so a late resend cannot set
// off a stream switch.
void VosClient::onVideoRexferRecord(video_packet_t& record) {
  if ((m_context.subscribedStreams() & kSubVideo) == 0) {
    dropUnsubscribedVideo();
    return;
  }
  log(log_debug, "[ch%d] receive video resend response from user %u", m_linkIndex, record.uid);
  if (!m_context.peers().isPeerOnline(record.uid)) return;
  m_context.callManager().onRecvVideoPacket(record);
  m_qos.countVideoReceived();
}

void VosClient::onVideoData3(protocol::PVideoData3& p) {
  video_packet_t record;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  onVideoRecord(record);
}

void VosClient::onVideoRexferRes4(protocol::PVideoRexferRes4& p) {
  video_packet_t record;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  onVideoRexferRecord(record);
}

void VosClient::onVideoDataHigh(protocol::PVideoDataHigh& p) {
  video_packet_t record;
  // The helper converts a copy, so p keeps its payload here, unlike in the handlers that pass
  // std::move(p).
  toOldVideoRecord(p, recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  onVideoRecord(record);
}

void VosClient::onVideoDataLow(protocol::PVideoDataLow& p) {
  video_packet_t record;
  toOldVideoRecord(p, recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  onVideoRecord(record);
}

void VosClient::onVideoDataMedium(protocol::PVideoDataMedium& p) {
  video_packet_t record;
  toOldVideoRecord(p, recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  onVideoRecord(record);
}

void VosClient::onDataStreamMessage(protocol::PStreamMessage& p) {
  // The id is checked before the conversion, so a refused message never becomes a record. The
  // result of countDrop is ignored: a refused message is counted and perhaps logged, but starts no
  // resync.
  if (!data_stream_packet_t::isAcceptedStreamId(p.stream)) {
    countDrop(m_refusedStreamMessages, kRefusedStreamMessage);
    return;
  }
  data_stream_packet_t record;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  m_context.callManager().onRecvStreamMessagePacket(record);
}

void VosClient::onDataStreamMessageUnreliable(protocol::PStreamMessageUnreliable& p) {
  if (!data_stream_packet_t::isAcceptedStreamId(p.stream)) {
    countDrop(m_refusedStreamMessages, kRefusedStreamMessage);
    return;
  }
  data_stream_packet_t record;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  m_context.callManager().onRecvStreamMessagePacket(record);
}

void VosClient::onDataStreamMessageRexferred(protocol::PStreamMessageRexferred& p) {
  if (!data_stream_packet_t::isAcceptedStreamId(p.stream)) {
    countDrop(m_refusedStreamMessages, kRefusedStreamMessage);
    return;
  }
  data_stream_rexferred_packet_t record;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  m_context.callManager().onRecvStreamMessageRexferredPacket(record);
}

void VosClient::onDataStreamMessageSync(protocol::PStreamMessageSync& p) { m_context.peers().syncStreamMessage(p); }

void VosClient::onBroadcast(protocol::PBroadcastPacket& p) {
  if (p.uid == 0) {
    countDrop(m_anonymousBroadcasts, kAnonymousBroadcast);
    return;
  }
  // The engine pointer may be null, in which case the broadcast is still delivered and only its
  // bytes go uncounted. The figure comes from the engine's last receive, not from the size of p.
  if (commons::io_engine_base* engine = m_context.ioEngine()) {
    m_context.callManager().addBroadcastBytesReceived(engine->last_rx_bytes());
  }
  rtc_packet_t record;
  // The receive time is passed as 0 for this class, whereas onBroadcast3 passes recvTs().
  protocol::toRecord(std::move(p), 0, static_cast<uint32_t>(m_linkIndex), record);
  m_context.callManager().onRecvBroadcastPacket(record, false);
}

void VosClient::onBroadcast3(protocol::PBroadcastPacket3& p) {
  if (p.uid == 0) {
    countDrop(m_anonymousBroadcasts, kAnonymousBroadcast);
    return;
  }
  if (commons::io_engine_base* engine = m_context.ioEngine()) {
    m_context.callManager().addBroadcastBytesReceived(engine->last_rx_bytes());
  }
  broadcast_packet_t record;
  protocol::toRecord(std::move(p), recvTs(), static_cast<uint32_t>(m_linkIndex), record);
  m_context.callManager().onRecvBroadcastPacket3(record);
}

void VosClient::onTavroRTCPToClient(protocol::PTavroRTCPToClient& p) {
  log(log_debug, "[ch%d] receive tavro rtcp packet from vos", m_linkIndex);
  m_context.callManager().onRecvVideoRtcpPacket(p.uid, p.payload, true);
}

void VosClient::onVideoSwitchStream(protocol::PVideoSwitchStreamReq& p) {
  // Requests aimed at another uid are ignored without a log line.
  if (p.target != m_context.uid()) return;
  log(log_debug, "[ch%d] receive key frame request from user %u to %u", m_linkIndex, p.uid, m_context.uid());
  m_context.callManager().requestSwitchVideoStream(p.uid, static_cast<int>(p.stream));
}

void VosClient::onVideoStreamSwitchRes(protocol::PVideoStreamSwitchRes& p) {
  log(log_debug, "[ch%d] switch live video stream response code %d", m_linkIndex, static_cast<int>(p.code));
  // A zero m_liveSwitchResTs means that an answer is still awaited, so only the first successful
  // one is reported. With a request at 1000 and answers at 1180 and 1250, the signal carries 1000
  // and 1180, and the second answer stops here. A failure code leaves the field at zero, so a
  // later success can still be reported.
  if (p.code != 0 || m_liveSwitchResTs != 0) return;
  uint64_t now = commons::steady_now_ms();
  m_context.signals().switchVideoStreamSignal.emit(2, static_cast<int>(p.uid), p.stream, p.request_id,
                                                   m_liveSwitchReqTs, now);
  m_liveSwitchResTs = now;
}

// ---- Stream control ----------------------------------------------------------------------------

void VosClient::checkVideoStream(uint32_t uid, int received) {
  if (isBroadcastStyle()) return;
  int expected = 0;
  unsigned bits = 0;
  IVosPeers& peers = m_context.peers();
  // Both lookups must succeed, since expected and bits are only meaningful once the peer table has
  // filled them.
  if (!peers.getPeerExpectedVideoStreamType(uid, expected) || !peers.getPeerStreamSubscriptions(uid, bits)) return;
  // Runs for every video packet that onVideoRecord accepts, so the request is not forced and the
  // minimum gap in switchVideoStream holds it back. If 1 is expected and 0 arrives with a video
  // bit set, stream 1 is requested; an expected value of 255 never leads to a request.
  if (expected != 255 && expected != received && (bits & kSubVideo) != 0) switchVideoStream(uid, expected, false);
}

int VosClient::switchVideoStream(uint32_t uid, int stream, bool force) {
  if (!m_joined) return kErrNotJoined;
  uint64_t now = commons::steady_now_ms();
  // Only unforced calls are held to the gap. A forced call passes at any time, yet still restarts
  // the gap for the unforced ones that follow.
  if (!force && now - m_lastSwitchTs < kSwitchGapMs) return kErrSwitchTooSoon;
  if (!isBroadcastStyle()) {
    protocol::PVideoBitrateReq req;
    req.cid = m_context.cid();
    req.uid = m_context.uid();
    req.user = uid;
    req.stream = static_cast<uint32_t>(stream);
    log(log_debug, "[ch%d] request video stream %d for user %u", m_linkIndex, stream, uid);
    int r = send(req);
    // A failed send returns before the time is stored, so the next mismatching packet may try
    // again at once.
    if (r != 0) return r;
  }
  // In broadcast style nothing is sent by this method: it only records the time and returns 0.
  m_lastSwitchTs = now;
  return 0;
}

void VosClient::onSwitchVideoStream(uint32_t uid, int stream) {
  if (!isBroadcastStyle()) {
    switchVideoStream(uid, stream, true);
    return;
  }
  // In broadcast style a switch is tracked by id and by two times. The id goes up first, because
  // the signal and requestLiveVideoStream both read it. Clearing the response time is what lets
  // onVideoStreamSwitchRes report the answer to this request.
  ++m_liveSwitchId;
  m_liveSwitchResTs = 0;
  m_liveSwitchReqTs = commons::steady_now_ms();
  // The first argument is 1 for a request and 2 for its answer; the closing 0 stands where the
  // answer's time will go.
  m_context.signals().switchVideoStreamSignal.emit(1, static_cast<int>(uid), stream, m_liveSwitchId,
                                                   m_liveSwitchReqTs, 0);
  switchVideoStream(uid, stream, true);
}

int VosClient::requestLiveVideoStream(uint32_t uid, int stream) {
  if (!m_joined) return kErrNotJoined;
  protocol::PVideoStreamSwitchReq req;
  req.cid = m_context.cid();
  req.uid = m_context.uid();
  req.user = uid;
  req.request_id = m_liveSwitchId;
  req.stream = static_cast<uint8_t>(stream);
  log(log_debug, "[ch%d] request live video stream %d request id %d for user %u", m_linkIndex, stream,
      static_cast<int>(m_liveSwitchId), uid);
  return send(req);
}

void VosClient::dropUnsubscribedVideo() {
  resyncOncePerBurst(m_unsubscribedVideo, "video without a video subscription");
}

void VosClient::resyncOncePerBurst(commons::drop_counter& dropped, const char* what) {
  resyncSubscribedStreams(countDrop(dropped, what));
}

bool VosClient::countDrop(commons::drop_counter& dropped, const char* what) {
  // Each drop is counted, but a line is written only when the counter says one is due. The same
  // result goes back to the caller, so it can keep its own log line in step.
  const bool lineDue = dropped.count(commons::steady_now_ms());
  if (lineDue) {
    log(log_debug, "[ch%d] %s dropped: %llu since the last line, %llu in all", m_linkIndex, what,
        static_cast<unsigned long long>(dropped.since_last_line()),
        static_cast<unsigned long long>(dropped.total()));
  }
  return lineDue;
}

void VosClient::resyncSubscribedStreams() { resyncSubscribedStreams(true); }

void VosClient::resyncSubscribedStreams(bool sayIt) {
  // In broadcast style there is nothing to resync, so unsubscribed video is merely counted and
  // dropped.
  if (isBroadcastStyle()) return;
  uint32_t bits = m_context.subscribedStreams();
  m_context.callManager().setEventCounter(kEventCounterStreams, static_cast<int>(bits));
  // The flag governs the log line alone; the event counter above and syncDataset below run either
  // way.
  if (sayIt) {
    log(log_info, "[ch%d] sync stream type to %s", m_linkIndex,
        formatSubscribedStreams(bits).c_str());
  }
  syncDataset();
}

void VosClient::updateSubscribedStreams() {
  if (m_joined) resyncSubscribedStreams();
}

// ---- Send --------------------------------------------------------------------------------------

int VosClient::sendAudioResendReq(uint32_t uid, std::set<uint16_t>&& seqs) {
  if (!m_joined) return kErrNotJoined;
  // The bits are read afresh here rather than taken from the caller, so a change in the
  // subscription since the packet arrived still stops the request.
  if ((m_context.subscribedStreams() & kSubAudio) == 0) return kErrNotAllowed;
  protocol::PAudioRexferReq_v2 req;
  req.cid = m_context.cid();
  req.uid = m_context.uid();
  req.peer = uid;
  req.seqs = std::move(seqs);
  return send(req);
}

int VosClient::sendAudioRexferReq3(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs) {
  if (!m_joined) return kErrNotJoined;
  protocol::PAudioRexferReq_v3 req;
  req.cid = m_context.cid();
  req.uid = m_context.uid();
  req.peer = uid;
  // A null seqs or a count of zero or less leaves the set empty, and the request still goes out.
  // sendVideoRexferReq4 treats its list the same way.
  for (int i = 0; i < count && seqs != nullptr; ++i) req.seqs.insert(seqs[i]);
  req.req_ts = reqTs;
  return send(req);
}

int VosClient::sendVideoRexferReq4(uint32_t uid, uint32_t reqTs, int count, const uint16_t* seqs, uint8_t stream) {
  if (!m_joined) return kErrNotJoined;
  log(log_debug, "[ch%d] send video rexfer data from user %u to %u", m_linkIndex, m_context.uid(), uid);
  protocol::PVideoRexferReq4 req;
  req.cid = m_context.cid();
  req.uid = m_context.uid();
  req.peer = uid;
  for (int i = 0; i < count && seqs != nullptr; ++i) req.seqs.insert(seqs[i]);
  req.req_ts = reqTs;
  req.stream = stream;
  return send(req);
}

int VosClient::sendAudioPacket(audio_packet_t& p) {
  if (!m_joined) return kErrNotJoined;
  const VosLinkConfig& c = m_context.config();
  // Audio must be enabled and neither paused nor muted. A refused packet returns before its
  // payload is moved, so the caller's record is untouched.
  if (!c.audioEnabled || c.audioPaused || c.audioMuteMe) return kErrNotAllowed;
  protocol::PAudioData_v2 wire;
  wire.cid = m_context.cid();
  wire.uid = m_context.uid();
  wire.seq = static_cast<uint16_t>(p.seq);
  // Only the low 16 bits travel, so a time of 70000 goes out as 4464 and the field starts again
  // from zero every 65536.
  wire.send_ts = static_cast<uint16_t>(p.sentTs);
  // Must be worked out before the payload is moved into the wire packet, as p.payload has no
  // dependable size after that.
  wire.size = static_cast<uint16_t>(p.payload.size() + protocol::PAudioData_v2::kSizeOverhead);
  wire.codec = p.codec;
  wire.media_ts = p.timestamp;
  // The payload travels in the wire packet and comes back: the caller keeps its record.
  wire.payload = std::move(p.payload);
  size_t sent = 0;
  int r = send(wire, sent);
  // Done whether or not the send succeeded, so a caller can send the same record again after an
  // error.
  p.payload = std::move(wire.payload);
  if (r == 0) m_qos.countAudioSent();
  return r;
}

int VosClient::sendVideoPacket(video_packet_t& p) {
  if (!m_joined) return kErrNotJoined;
  const VosLinkConfig& c = m_context.config();
  if (!c.videoEnabled || c.videoMuteMe) return kErrNotAllowed;
  protocol::PVideoData3 wire;
  wire.cid = m_context.cid();
  wire.uid = m_context.uid();
  wire.seq = static_cast<uint16_t>(p.seq);
  wire.send_ts = static_cast<uint16_t>(p.sentTs);
  wire.frame_word = p.frameNumber;
  wire.media_b0 = p.desc1;
  wire.media_b1 = p.desc2;
  // Packs two values into one byte, the frame type in the high four bits and the stream type in
  // the low four. Frame type 3 with stream type 1 gives 0x31; the mask keeps a larger stream type
  // from spilling into the frame type.
  wire.kind = static_cast<uint8_t>((p.frameType << 4) | (p.streamType & 0x0F));
  wire.media_b2 = p.codec;
  wire.media_b3 = p.desc4;
  wire.media_b4 = p.desc5;
  wire.payload = std::move(p.payload);
  // Read while the wire packet still holds the payload. It is added before the send, so failed
  // attempts count here too, while m_qos counts successful ones only.
  m_videoBytesSent += wire.payload.size() + kVideoWireOverhead;
  int r = send(wire);
  p.payload = std::move(wire.payload);
  if (r == 0) m_qos.countVideoSent();
  return r;
}

int VosClient::sendStreamMessage(data_stream_packet_t& p) {
  if (!m_joined) return kErrNotJoined;
  // Generic so that one body serves both wire classes, which share these field names. It lends the
  // payload and takes it back, as the audio and video sends do.
  auto fill = [&](auto& wire) {
    wire.cid = m_context.cid();
    wire.uid = m_context.uid();
    wire.stream = p.streamId;
    wire.seq = p.seq;
    wire.send_ts = static_cast<uint32_t>(p.sentTs);
    wire.payload = std::move(p.payload);
    int r = send(wire);
    p.payload = std::move(wire.payload);
    return r;
  };
  // The top bit of the 16-bit range picks the wire class: stream 0x8003 goes out as
  // PStreamMessage, stream 0x0003 as PStreamMessageUnreliable. The id is sent with that bit still
  // in it.
  if (p.streamId & 0x8000u) {
    protocol::PStreamMessage wire;
    return fill(wire);
  }
  protocol::PStreamMessageUnreliable wire;
  return fill(wire);
}

int VosClient::sendStreamMessageSync(data_stream_sync_packet_t& p) {
  if (!m_joined) return kErrNotJoined;
  protocol::PStreamMessageSync wire;
  protocol::fromRecord(m_context.cid(), m_context.uid(), p, wire);
  return send(wire);
}

int VosClient::sendStreamMessageNak(protocol::PStreamMessageNak& nak) {
  if (!m_joined) return kErrNotJoined;
  // Goes out as the caller filled it: no cid or uid is set here, and the same holds for
  // sendDownlinkReport.
  return send(nak);
}

int VosClient::sendBroadcast_compat(std::string&& text) {
  if (!m_joined) return kErrNotJoined;
  const VosLinkConfig& c = m_context.config();
  // Both conditions are needed for the refusal, so role 2 may still send under another profile.
  if (c.channelProfile == 1 && c.clientRole == 2) return kErrNotAllowed;
  protocol::PBroadcastPacket wire;
  wire.cid = m_context.cid();
  wire.uid = m_context.uid();
  // The text is used up by the send and not given back, unlike the payload in sendBroadcast. After
  // either early return above, the caller's string is still whole.
  wire.payload = std::move(text);
  size_t sent = 0;
  int r = send(wire, sent);
  // Counted only on success, as the bytes the send reported plus a fixed overhead per packet.
  if (r == 0) m_context.callManager().addBroadcastBytesSent(static_cast<uint32_t>(sent + kBroadcastWireOverhead));
  return r;
}

int VosClient::sendBroadcast(broadcast_packet_t& p) {
  if (!m_joined) return kErrNotJoined;
  const VosLinkConfig& c = m_context.config();
  // A non-zero sendFlag lifts the role check, so such a packet goes out even with profile 1 and
  // role 2.
  if (p.sendFlag == 0 && c.channelProfile == 1 && c.clientRole == 2) {
    log(log_warning, "[vos] audience should not broadcast stuff");
    return kErrNotAllowed;
  }
  protocol::PBroadcastPacket3 wire;
  wire.cid = m_context.cid();
  wire.uid = m_context.uid();
  wire.seq = static_cast<uint16_t>(p.seq);
  wire.send_ts = static_cast<uint16_t>(p.sentTs);
  wire.payload = std::move(p.payload);
  size_t sent = 0;
  int r = send(wire, sent);
  p.payload = std::move(wire.payload);
  if (r == 0) m_context.callManager().addBroadcastBytesSent(static_cast<uint32_t>(sent + kBroadcastWireOverhead));
  return r;
}

int VosClient::sendTavroRTCPPacket(const std::string& block) {
  if (!m_joined) return kErrNotJoined;
  protocol::PTavroRTCPToVos wire;
  wire.cid = m_context.cid();
  wire.uid = m_context.uid();
  // The block is const and is copied, so there is nothing to hand back afterwards.
  wire.payload = block;
  return send(wire);
}

int VosClient::sendUserReport(const commons::packet& report) {
  if (!m_joined) return kErrNotJoined;
  protocol::PUserReport wire;
  wire.cid = m_context.cid();
  wire.uid = m_context.uid();
  // If setReport turns the report down, the caller gets kErrNotAllowed and nothing is sent.
  if (!wire.setReport(report)) return kErrNotAllowed;
  return send(wire);
}

int VosClient::sendDownlinkReport(const protocol::PVideoDownlinkStat& stat) {
  if (!m_joined) return kErrNotJoined;
  return send(stat);
}

}  // namespace rtc
}  // namespace tavro
