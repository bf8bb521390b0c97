/*
 * Takes one datagram at a time and decides what a media server would answer and relay, without
 * touching a socket. The work starts in handle(), which expires silent sessions, checks the frame
 * head, then either logs the sender in or finds its session by address and dispatches on the uri.
 * Replies and relayed copies are appended to out with their destinations, and the returned string
 * is a log line, empty for routine traffic. Media from a member passes the ask and drop rules and
 * enters a per-stream history, from which later retransmission requests are answered. sessions_
 * and addresses_ share their keys and must be changed together.
 */
#include "vos/vos_responder.h"

#include <chrono>
#include <cstdlib>

#include "call_engine/broadcast_protocol.h"
#include "call_engine/vos_protocol.h"
#include "common/packer.h"
#include "vocs/vocs_responder.h"

namespace tavro {
namespace standin {

namespace {

namespace p = rtc::protocol;
using commons::ip::sockaddr_t;

// Used for the timestamps written into messages. Session timeouts and the timed frame drop go by
// the nowMs given to handle() instead, so the two values must not be mixed.
uint64_t wallClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string frameOf(const commons::packet& packet) {
  commons::packer k;
  packet.pack(k);
  // The length is passed explicitly because a packed frame may contain zero bytes, which would end
  // a plain C string early.
  return std::string(k.buffer(), k.length());
}

// Every relayed kind starts its body with cid and uid: the uid is at this offset of the frame.
constexpr size_t kUidOffset = 10;

// The frame with its uid field set to uid (little-endian, as the packer writes it).
std::string stampedWith(const char* data, size_t length, uint32_t uid) {
  std::string frame(data, length);
  // Offset 10 is the 6-byte head plus the 4-byte cid. A uid of 0x01020304 lands in bytes 10 to 13
  // as 04 03 02 01. The frame must hold at least 14 bytes, which relayFromSession checks before it
  // calls this.
  for (size_t i = 0; i < 4; ++i) frame[kUidOffset + i] = static_cast<char>((uid >> (8 * i)) & 0xFF);
  return frame;
}

// Decodes the whole datagram as P; false for a short or failed body.
template <typename P>
bool decode(const char* data, size_t length, P& out) {
  commons::unpacker u(data, static_cast<uint16_t>(length), 2);
  out.unmarshall(u);
  // Failure is read only once the whole body has been unmarshalled, so out may hold partial values
  // when this returns false; callers test the result before they use any field.
  return !u.failed();
}

}  // namespace

// Before C++17 a static constexpr member also needs this definition outside the class as soon as
// something binds a reference to it.
constexpr uint64_t VosResponder::kSessionTimeoutMs;

// The text form of the address identifies a session, so a client that comes back from another
// address or port has no session until it logs in again.
std::string VosResponder::keyOf(const sockaddr_t& a) { return commons::ip::to_string(a); }

size_t VosResponder::expire(uint64_t nowMs) {
  size_t n = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session silent for exactly the timeout stays; one millisecond more ends it. The
    // subtraction is unsigned, so nowMs must not run behind an earlier lastRxMs, or the difference
    // wraps to a huge value and the session expires.
    if (nowMs - it->second.lastRxMs > kSessionTimeoutMs) {
      // The address goes first, because it->first is gone once the session has been erased.
      addresses_.erase(it->first);
      it = sessions_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

void VosResponder::notifyAll(uint32_t code, std::vector<VosDatagram>& out) {
  p::PUserNotificationRes n;
  n.code = code;
  std::string bytes = frameOf(n);
  // at() relies on every session having an address under the same key and throws if the two maps
  // have drifted apart.
  for (const auto& s : sessions_) out.push_back({addresses_.at(s.first), bytes});
  // The notification ends every session it went to.
  sessions_.clear();
  addresses_.clear();
}

void VosResponder::relay(const std::string& fromKey, const VosSession& sender, const char* data, size_t length,
                         bool audio, bool video, std::vector<VosDatagram>& out) {
  for (auto& s : sessions_) {
    // The sender is recognised by its address key and not by its uid, so only the very session
    // that sent the frame is left out. Members of other channels are skipped.
    if (s.first == fromKey || s.second.cid != sender.cid) continue;
    out.push_back({addresses_.at(s.first), std::string(data, length)});
    // These counts belong to the receiving session, and its next pong reports them as what the
    // server has sent to it.
    if (audio) ++s.second.audioTx;
    if (video) ++s.second.videoTx;
  }
}

std::string VosResponder::handle(const sockaddr_t& from, const char* data, size_t length, uint64_t nowMs,
                                 std::vector<VosDatagram>& out) {
  // Expiry runs before the session lookup, so a member that was silent too long finds its session
  // gone even if this datagram is from it, and must log in again. A malformed datagram triggers
  // expiry as well.
  expire(nowMs);
  // Kept in a member because dropsVideoFrame needs the time but is called further down without it.
  nowMs_ = nowMs;
  // Six bytes are the three 16-bit head fields read below. The upper bound matches the 16-bit
  // length field and keeps the casts to uint16_t from cutting the length.
  if (length < 6 || length > 65535) return "drop: short datagram";
  commons::unpacker head(data, static_cast<uint16_t>(length));
  uint16_t frameLength = head.pop_uint16();
  uint16_t service = head.pop_uint16();
  uint16_t uri = head.pop_uint16();
  // The length in the head must equal the datagram's size, so one datagram carries exactly one
  // frame, with no trailing bytes.
  if (frameLength != length || service != p::kVosServiceType) return "drop: bad frame head";
  std::string key = keyOf(from);

  // Login comes before the session lookup because it is the one message accepted from an address
  // without a session.
  if (uri == p::PLoginVos_v7::URI) {
    p::PLoginVos_v7 login;
    if (!decode(data, length, login)) return "drop: short login";
    TicketClaims claims;
    p::PLoginVosRes_v3 res;
    res.server_ts = wallClockMs();
    std::string outcome;
    // The claims are read only after the ticket has verified. They must also name the same channel
    // and user as the login, so a valid ticket does not serve for another uid.
    if (!verifyTicket(key_, login.ticket, &claims) || claims.cid != login.cid || claims.uid != login.uid) {
      res.result = 7;
      outcome = "bad ticket";
    } else if (refuseCode_ != 0) {
      res.result = refuseCode_;
      outcome = "refused";
    } else {
      // Creates the session or reuses the one at this address. A repeated login therefore keeps
      // the join time, the role and the packet counters, and replaces the channel, uid and
      // version.
      VosSession& s = sessions_[key];
      if (s.joinedMs == 0) s.joinedMs = nowMs;
      s.cid = login.cid;
      s.uid = login.uid;
      s.lastRxMs = nowMs;
      // The login carries the client's data-set version (detail 18): the set it sent with it.
      auto version = login.detail.find(18);
      s.syncVersion = version != login.detail.end() ? static_cast<uint32_t>(std::strtoul(version->second.c_str(), nullptr, 10)) : 0;
      addresses_[key] = from;
      res.detail[1] = publicAddressOf(from);
      outcome = "accepted";
    }
    // Refusals are answered too, with their result code; only a login that cannot be decoded gets
    // no reply. A refusal creates no session and leaves an existing one at that address as it was.
    out.push_back({from, frameOf(res)});
    return "login cid " + std::to_string(login.cid) + " uid " + std::to_string(login.uid) + " from " + key + ": " +
           outcome + " (" + std::to_string(res.result) + ")";
  }

  auto it = sessions_.find(key);
  if (it == sessions_.end()) return "drop: uri " + std::to_string(uri) + " without a session from " + key;
  VosSession& s = it->second;
  // Any well-framed datagram keeps the session alive, even one with an unknown uri or a body that
  // fails to decode later. Being relayed to does not count.
  s.lastRxMs = nowMs;

  switch (uri) {
    case p::PPing1_v5::URI: {
      p::PPing1_v5 ping;
      if (!decode(data, length, ping)) return "drop: short ping";
      p::PPong1_v5 pong;
      pong.cid = s.cid;
      pong.uid = s.uid;
      pong.seq = ping.seq;
      // The version comes from the login or from the latest PSynchronizeStatus, whichever arrived
      // last.
      pong.sync = s.syncVersion;
      pong.audio_client_tx = ping.audio_tx;
      // The client's own send counts and timestamp go back unchanged beside what this session has
      // received and been sent, so both sides of the path can be compared in one message.
      pong.audio_vos_rx = s.audioRx;
      pong.audio_vos_tx = s.audioTx;
      pong.video_client_tx = ping.video_tx;
      pong.video_vos_rx = s.videoRx;
      pong.video_vos_tx = s.videoTx;
      pong.ping_ts = ping.ts;
      pong.server_ts = wallClockMs();
      out.push_back({from, frameOf(pong)});
      return std::string();
    }
    // Gets no answer; its one effect is the lastRxMs refresh above.
    case p::PPing2_v2::URI:
      return std::string();
    case p::PSynchronizeStatus::URI: {
      p::PSynchronizeStatus sync;
      if (!decode(data, length, sync)) return "drop: short sync";
      s.syncVersion = sync.sync;
      return "sync uid " + std::to_string(s.uid) + " version " + std::to_string(sync.sync);
    }
    case p::PUsersStreamInfoReq::URI: {
      p::PUsersStreamInfoRes res;
      for (const auto& other : sessions_) {
        // The list covers the asker's channel without the asker. When nobody else is there, an
        // empty list is still sent.
        if (other.first == key || other.second.cid != s.cid) continue;
        p::PUserStreamInfo info;
        info.uid = other.second.uid;
        info.type = other.second.role;
        info.ts = other.second.joinedMs;
        res.users.push_back(info);
      }
      out.push_back({from, frameOf(res)});
      return std::string();
    }
    case p::PClientRoleChangeReq::URI: {
      p::PClientRoleChangeReq req;
      if (!decode(data, length, req)) return "drop: short role change";
      // The stored role is what other members later see as this user's type in
      // PUsersStreamInfoRes.
      s.role = req.role;
      p::PClientRoleChangeRes res;
      res.cid = s.cid;
      res.uid = s.uid;
      res.seq = req.seq;
      res.role = req.role;
      res.result = 0;
      out.push_back({from, frameOf(res)});
      return "role uid " + std::to_string(s.uid) + " -> " + std::to_string(req.role);
    }
    case p::PQuitVos::URI: {
      // Built before the erase, because s refers into the map entry that is about to go.
      std::string line = "quit uid " + std::to_string(s.uid);
      addresses_.erase(key);
      sessions_.erase(it);
      return line;
    }
    case p::PUserReport::URI: {
      p::PUserReport report;
      if (!decode(data, length, report)) return "drop: short user report";
      return userReportLine(s, report.report);
    }
    case p::PVideoRexferReq4::URI:
    case p::PAudioRexferReq_v3::URI:
    case p::PAudioRexferReq_v2::URI:
      return answerRexfer(from, s, uri, data, length, out);
    case p::PVideoRexferRes4::URI:
    case p::PAudioRexferRes_v2::URI:
      return relayAnswer(key, s, uri, data, length, out);
    case p::PStreamMessageRexferred::URI: {
      p::PStreamMessageRexferred m;
      // Counts as an answer only if this responder asked for that seq; otherwise it is relayed as
      // it came. Adding 0x10000 keeps message streams apart from the media keys in asked_, where
      // audio is 0 and video is 1 to 16: message stream 2 has key 0x10002.
      if (decode(data, length, m) && asked_[{s.uid, 0x10000u + m.stream}].count(m.seq) != 0) {
        return relayAnswer(key, s, uri, data, length, out);
      }
      return relayFromSession(key, s, uri, data, length, out);
    }
    case p::PAudioData_v2::URI:
    case p::PVideoData3::URI:
    case p::PBroadcastPacket::URI:
    case p::PBroadcastPacket3::URI:
    case p::PStreamMessage::URI:
    case p::PStreamMessageUnreliable::URI:
    case p::PStreamMessageSync::URI:
      return relayFromSession(key, s, uri, data, length, out);
    default:
      return "ignored uri " + std::to_string(uri) + " from " + key;
  }
}

std::string VosResponder::userReportLine(const VosSession& s, const std::string& report) {
  std::string line;
  p::user_report_handlers h;
  h.videoBilling = [&](p::PVideoBilling_v3& b) {
    line = "video billing uid " + std::to_string(s.uid) + " profile " + std::to_string(b.profile) + " " +
           std::to_string(b.width) + "x" + std::to_string(b.height) + " flags " + std::to_string(b.flags) +
           " peers " + std::to_string(b.peers.size());
  };
  // Builds one handler for several report types. kind is captured by value because the parameter
  // ends when wrapped returns, while line and s outlive the decoding below.
  auto wrapped = [&](const char* kind) {
    return [&line, &s, kind](auto& r) {
      line = std::string(kind) + " uid " + std::to_string(s.uid) + " peer " + std::to_string(r.peer);
    };
  };
  h.listenerAudio = wrapped("listener audio report");
  h.listenerVideo = wrapped("listener video report");
  h.audioReport = wrapped("audio report");
  // decodeUserReport runs the handlers while it decodes. Each one assigns line, so if several run
  // the last wins, and if none does the line stays empty.
  if (p::decodeUserReport(report, h) == 0) return "drop: malformed user report from uid " + std::to_string(s.uid);
  return line;
}

std::string VosResponder::relayFromSession(const std::string& key, VosSession& s, uint16_t uri, const char* data,
                                           size_t length, std::vector<VosDatagram>& out) {
  if (length < kUidOffset + 4) return "drop: uri " + std::to_string(uri) + " too short to name its sender";
  // As the service does: what a member relays is its own, whatever uid the frame names.
  const std::string frame = stampedWith(data, length, s.uid);
  if (uri == p::PAudioData_v2::URI) {
    // Counted before the rules below, so packets that are withheld or dropped still appear as
    // received in the pong.
    ++s.audioRx;
    p::PAudioData_v2 audio;
    // insert must stay last, since it records the request. It succeeds once per uid and seq, so
    // only the first arrival is withheld and asked for again; it is neither relayed nor kept, and
    // receivers get it through relayAnswer. A second arrival falls through to the normal path.
    if (decode(frame.data(), frame.size(), audio) && askAudio_.count(audio.seq) != 0 &&
        asked_[{s.uid, 0}].insert(audio.seq).second) {
      p::PAudioRexferReq_v2 req;
      req.cid = s.cid;
      req.peer = s.uid;
      req.seqs = {audio.seq};
      out.push_back({addresses_.at(key), frameOf(req)});
      return "asked audio seq " + std::to_string(audio.seq) + " of uid " + std::to_string(s.uid);
    }
    // keep stores the packet even when it says to drop it, so receivers miss the packet but can
    // still fetch it with a retransmission request.
    if (decode(frame.data(), frame.size(), audio) &&
        keep(s.uid, 0, audio.seq, frame.data(), frame.size(), dropAudio_)) {
      return "dropped audio seq " + std::to_string(audio.seq) + " of uid " + std::to_string(s.uid);
    }
    relay(key, s, frame.data(), frame.size(), true, false, out);
    return std::string();
  }
  if (uri == p::PVideoData3::URI) {
    ++s.videoRx;
    p::PVideoData3 video;
    if (decode(frame.data(), frame.size(), video) && askVideo_.count(video.seq) != 0 &&
        asked_[{s.uid, 1u + (video.kind & 0x0F)}].insert(video.seq).second) {
      p::PVideoRexferReq4 req;
      req.cid = s.cid;
      req.peer = s.uid;
      // The request names every seq of this stream still waiting for its answer, not just the new
      // one. With 10 unanswered and 12 arriving, it asks for 10 and 12; relayAnswer takes a seq
      // out again.
      std::set<uint16_t>& gap = unanswered_[{s.uid, 1u + (video.kind & 0x0F)}];
      gap.insert(video.seq);
      req.seqs = gap;
      req.req_ts = static_cast<uint32_t>(wallClockMs());
      req.stream = static_cast<uint8_t>(video.kind & 0x0F);
      out.push_back({addresses_.at(key), frameOf(req)});
      return "asked video seq " + std::to_string(video.seq) + " of uid " + std::to_string(s.uid) + " req_ts " +
             std::to_string(req.req_ts);
    }
    std::string dropLine;
    // Zero turns the timed frame drop off. This test returns before keep, so packets of the
    // dropped frame do not enter the history, unlike those dropped by seq below.
    if (dropFrameAtMs_ != 0 && decode(frame.data(), frame.size(), video) &&
        dropsVideoFrame(s.uid, 1 + (video.kind & 0x0F), video.frame_word & 0xFFFFFF, &dropLine)) {
      return dropLine;
    }
    if (decode(frame.data(), frame.size(), video) &&
        keep(s.uid, 1 + (video.kind & 0x0F), video.seq, frame.data(), frame.size(), dropVideo_)) {
      return "dropped video seq " + std::to_string(video.seq) + " of uid " + std::to_string(s.uid);
    }
    relay(key, s, frame.data(), frame.size(), false, true, out);
    return std::string();
  }
  if (uri == p::PStreamMessage::URI) {
    p::PStreamMessage m;
    // Only the seq is matched against askStream_, whatever the stream, but the request is
    // remembered per stream, so the same seq on two streams is asked for once on each.
    if (decode(frame.data(), frame.size(), m) && askStream_.count(m.seq) != 0 &&
        asked_[{s.uid, 0x10000u + m.stream}].insert(m.seq).second) {
      p::PStreamMessageNak nak;
      nak.cid = s.cid;
      nak.peer = s.uid;
      nak.stream = m.stream;
      nak.seqs = {m.seq};
      nak.nak_ts = static_cast<uint32_t>(wallClockMs());
      out.push_back({addresses_.at(key), frameOf(nak)});
      return "asked stream " + std::to_string(m.stream) + " seq " + std::to_string(m.seq) + " of uid " +
             std::to_string(s.uid);
    }
  }
  // The message is passed on first; the decoding that follows only produces a log line and cannot
  // hold it back.
  relay(key, s, frame.data(), frame.size(), false, false, out);
  if (uri == p::PBroadcastPacket3::URI) {
    p::PBroadcastPacket3 b;
    if (decode(frame.data(), frame.size(), b)) return videoFeedbackLine(s.uid, b.payload);
  } else if (uri == p::PBroadcastPacket::URI) {
    p::PBroadcastPacket b;
    if (decode(frame.data(), frame.size(), b)) return videoFeedbackLine(s.uid, b.payload);
  }
  return std::string();
}

std::string VosResponder::videoFeedbackLine(uint32_t from, const std::string& payload) {
  rtc::protocol::broadcast::PVideoRtcp rtcp;
  if (!rtc::protocol::broadcast::readVideoRtcp(payload, &rtcp)) return std::string();
  const std::string head = "video feedback from uid " + std::to_string(from) + " to uid " + std::to_string(rtcp.targetUid) + ": ";
  // The feedback message: marker 0xAAAA, type (bits 0-6), body length (2 bytes), body.
  const std::string& m = rtcp.rtcp;
  // Five bytes cover the marker, the type and the body length, so the type at m[2] can be read
  // after this check.
  if (m.size() < 5 || static_cast<uint8_t>(m[0]) != 0xAA || static_cast<uint8_t>(m[1]) != 0xAA) {
    return head + std::to_string(m.size()) + " bytes of another kind";
  }
  // The mask clears the top bit, so a type byte of 0x88 is read as type 8.
  const int type = m[2] & 0x7F;
  if (type == 3) return head + "key-frame request";
  if (type == 4) return head + "loss report";
  if (type != 8) return head + "message of type " + std::to_string(type);
  // Good/bad body: count c, first frame (4 bytes), then c status bits, most significant first.
  const size_t count = m.size() > 5 ? static_cast<uint8_t>(m[5]) : 0;
  size_t bad = 0;
  // The count is at m[5], the first frame at m[6] to m[9] and the status bits start at m[10]. For
  // i = 9 this tests byte 11 with mask 0x40. A clear bit means bad. If the message ends early the
  // loop stops, and the missing bits are not counted as bad.
  for (size_t i = 0; i < count && 10 + i / 8 < m.size(); ++i) {
    if ((static_cast<uint8_t>(m[10 + i / 8]) & (0x80 >> (i % 8))) == 0) ++bad;
  }
  // A report with nothing bad gives no log line.
  if (bad == 0) return std::string();
  return head + "good/bad report with " + std::to_string(bad) + " bad of " + std::to_string(count);
}

bool VosResponder::dropsVideoFrame(uint32_t uid, int stream, uint32_t frameNumber, std::string* line) {
  FrameDrop& d = frameDrops_[{uid, stream}];
  // Zero marks a stream not seen yet, so a first packet at time 0 is stored as 1.
  if (d.firstMs == 0) d.firstMs = nowMs_ == 0 ? 1 : nowMs_;
  // The first packet to arrive at least dropFrameAtMs_ after the stream's first one chooses the
  // frame. With 3000 and a start at 1000, a packet of frame 75 at 4000 chooses 75. Packets of that
  // frame relayed before then have already gone out.
  if (!d.chosen && nowMs_ >= d.firstMs + dropFrameAtMs_) {
    d.chosen = true;
    d.frame = frameNumber;
    *line = "dropped video frame " + std::to_string(frameNumber) + " of uid " + std::to_string(uid) + " at " +
            std::to_string(nowMs_ - d.firstMs) + " ms of its stream";
    return true;
  }
  // Later packets of the chosen frame are dropped as well, with line left empty so the drop is
  // logged once. One frame is chosen per uid and stream.
  return d.chosen && d.frame == frameNumber;
}

std::string VosResponder::relayAnswer(const std::string& key, VosSession& s, uint16_t uri, const char* data,
                                      size_t length, std::vector<VosDatagram>& out) {
  std::string frame;
  std::string line;
  if (uri == p::PVideoRexferRes4::URI) {
    p::PVideoRexferRes4 res;
    if (!decode(data, length, res)) return "drop: short video answer";
    // The answer is rebuilt as an ordinary video packet under the session's own uid, so the other
    // members receive it like any other packet.
    p::PVideoData3 v;
    v.cid = res.cid;
    v.uid = s.uid;
    v.seq = res.seq;
    v.send_ts = res.send_ts;
    v.frame_word = res.frame_word;
    v.media_b0 = res.media_b0;
    v.media_b1 = res.media_b1;
    v.kind = res.kind;
    v.media_b2 = res.media_b2;
    v.media_b3 = res.media_b3;
    v.media_b4 = res.media_b4;
    v.payload = std::move(res.payload);
    frame = frameOf(v);
    // Takes the seq off the list, so later requests for this stream stop naming it.
    unanswered_[{s.uid, 1u + (v.kind & 0x0F)}].erase(v.seq);
    // With an empty drop set keep only stores, which makes the recovered packet available to
    // members that ask for it.
    keep(s.uid, 1 + (v.kind & 0x0F), v.seq, frame.data(), frame.size(), std::set<uint16_t>());
    relay(key, s, frame.data(), frame.size(), false, true, out);
    return "answer arrived: video seq " + std::to_string(v.seq) + " of uid " + std::to_string(s.uid) + " req_ts " +
           std::to_string(res.req_ts);
  }
  if (uri == p::PAudioRexferRes_v2::URI) {
    p::PAudioRexferRes_v2 res;
    if (!decode(data, length, res)) return "drop: short audio answer";
    p::PAudioData_v2 a;
    a.cid = res.cid;
    a.uid = s.uid;
    a.seq = res.seq;
    a.send_ts = res.send_ts;
    a.size = res.size;
    a.codec = res.codec;
    a.media_ts = res.media_ts;
    a.payload = std::move(res.payload);
    frame = frameOf(a);
    keep(s.uid, 0, a.seq, frame.data(), frame.size(), std::set<uint16_t>());
    // Raises the receivers' sent counts but not the sender's audioRx, which was already raised
    // when the withheld packet first arrived.
    relay(key, s, frame.data(), frame.size(), true, false, out);
    return "answer arrived: audio seq " + std::to_string(a.seq) + " of uid " + std::to_string(s.uid);
  }
  // Only the stream message answer is left here, since handle() passes three uris to this method.
  // It is relayed without entering the history, which holds audio and video.
  p::PStreamMessageRexferred res;
  if (!decode(data, length, res)) return "drop: short stream answer";
  p::PStreamMessage m;
  m.cid = res.cid;
  m.uid = s.uid;
  m.stream = res.stream;
  m.seq = res.seq;
  m.send_ts = res.send_ts;
  m.payload = std::move(res.payload);
  frame = frameOf(m);
  relay(key, s, frame.data(), frame.size(), false, false, out);
  return "answer arrived: stream " + std::to_string(m.stream) + " seq " + std::to_string(m.seq) + " of uid " +
         std::to_string(s.uid);
}

const std::string* VosResponder::History::find(uint16_t seq) const {
  // Searches from the newest entry back, so if a seq was stored twice, by a repeat or after the
  // 16-bit number wrapped, the latest copy is returned.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->first == seq) return &it->second;
  }
  return nullptr;
}

bool VosResponder::keep(uint32_t uid, int stream, uint16_t seq, const char* data, size_t length,
                        const std::set<uint16_t>& drop) {
  History& h = history_[{uid, stream}];
  h.frames.emplace_back(seq, std::string(data, length));
  if (h.frames.size() > kRelayHistory) h.frames.pop_front();
  // A listed seq is dropped once per uid and stream. With 7 in the set, the first packet 7 returns
  // true and a second one returns false and gets through.
  if (drop.count(seq) == 0 || h.dropped.count(seq) != 0) return false;
  h.dropped.insert(seq);
  return true;
}

std::string VosResponder::answerRexfer(const sockaddr_t& from, const VosSession& s, uint16_t uri, const char* data,
                                       size_t length, std::vector<VosDatagram>& out) {
  size_t answered = 0;
  if (uri == p::PVideoRexferReq4::URI) {
    p::PVideoRexferReq4 req;
    if (!decode(data, length, req)) return "drop: short video retransmission request";
    // find is used so that a request for an unknown peer does not create an empty history entry.
    auto it = history_.find({req.peer, 1 + (req.stream & 0x0F)});
    for (uint16_t seq : req.seqs) {
      const std::string* frame = it == history_.end() ? nullptr : it->second.find(seq);
      p::PVideoData3 v;
      // A seq that is no longer or never was in the history is skipped without a reply; the log
      // line shows how many of the requested ones were found.
      if (!frame || !decode(frame->data(), frame->size(), v)) continue;
      p::PVideoRexferRes4 res;
      res.cid = v.cid;
      res.uid = v.uid;
      res.seq = v.seq;
      res.send_ts = v.send_ts;
      // The request's own timestamp is returned, while the other fields come from the stored
      // packet.
      res.req_ts = req.req_ts;
      res.frame_word = v.frame_word;
      res.media_b0 = v.media_b0;
      res.media_b1 = v.media_b1;
      res.kind = v.kind;
      res.media_b2 = v.media_b2;
      res.media_b3 = v.media_b3;
      res.media_b4 = v.media_b4;
      res.reserved16 = v.reserved16;
      res.reserved32 = v.reserved32;
      res.payload = v.payload;
      out.push_back({from, frameOf(res)});
      ++answered;
    }
    return "video retransmission for uid " + std::to_string(s.uid) + ": " + std::to_string(answered) + " of " +
           std::to_string(req.seqs.size());
  }
  uint32_t peer = 0;
  uint32_t reqTs = 0;
  std::set<uint16_t> seqs;
  // The two request versions are answered differently: v3 gets one batch that carries its request
  // time, v2 gets a separate message per packet and has no request time.
  if (uri == p::PAudioRexferReq_v3::URI) {
    p::PAudioRexferReq_v3 req;
    if (!decode(data, length, req)) return "drop: short audio retransmission request";
    peer = req.peer;
    reqTs = req.req_ts;
    seqs = req.seqs;
  } else {
    p::PAudioRexferReq_v2 req;
    if (!decode(data, length, req)) return "drop: short audio retransmission request";
    peer = req.peer;
    seqs = req.seqs;
  }
  auto it = history_.find({peer, 0});
  p::PAudioRexferRes_v3 batch;
  for (uint16_t seq : seqs) {
    const std::string* frame = it == history_.end() ? nullptr : it->second.find(seq);
    if (!frame) continue;
    ++answered;
    if (uri == p::PAudioRexferReq_v3::URI) {
      // A batch item holds the complete stored frame, head included, so nothing needs decoding
      // here.
      batch.items.emplace_back(reqTs, *frame);
      continue;
    }
    p::PAudioData_v2 a;
    if (!decode(frame->data(), frame->size(), a)) continue;
    p::PAudioRexferRes_v2 res;
    res.cid = a.cid;
    res.uid = a.uid;
    res.seq = a.seq;
    res.send_ts = a.send_ts;
    res.size = a.size;
    res.codec = a.codec;
    res.media_ts = a.media_ts;
    res.payload = a.payload;
    out.push_back({from, frameOf(res)});
  }
  // When none of the requested packets is in the history, no batch goes out at all.
  if (!batch.items.empty()) out.push_back({from, frameOf(batch)});
  return "audio retransmission for uid " + std::to_string(s.uid) + ": " + std::to_string(answered) + " of " +
         std::to_string(seqs.size());
}

}  // namespace standin
}  // namespace tavro
