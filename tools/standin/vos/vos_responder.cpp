#include "vos/vos_responder.h"

#include <chrono>
#include <cstdlib>

#include "call_engine/vos_protocol.h"
#include "common/packer.h"
#include "vocs/vocs_responder.h"

namespace tavro {
namespace standin {

namespace {

namespace p = rtc::protocol;
using commons::ip::sockaddr_t;

uint64_t wallClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string frameOf(const commons::packet& packet) {
  commons::packer k;
  packet.pack(k);
  return std::string(k.buffer(), k.length());
}

// Decodes the whole datagram as P; false for a short or failed body.
template <typename P>
bool decode(const char* data, size_t length, P& out) {
  commons::unpacker u(data, static_cast<uint16_t>(length), 2);
  out.unmarshall(u);
  return !u.failed();
}

}  // namespace

constexpr uint64_t VosResponder::kSessionTimeoutMs;

std::string VosResponder::keyOf(const sockaddr_t& a) { return commons::ip::to_string(a); }

size_t VosResponder::expire(uint64_t nowMs) {
  size_t n = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (nowMs - it->second.lastRxMs > kSessionTimeoutMs) {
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
  for (const auto& s : sessions_) out.push_back({addresses_.at(s.first), bytes});
  // The notification ends every session it went to.
  sessions_.clear();
  addresses_.clear();
}

void VosResponder::relay(const std::string& fromKey, const VosSession& sender, const char* data, size_t length,
                         bool audio, bool video, std::vector<VosDatagram>& out) {
  for (auto& s : sessions_) {
    if (s.first == fromKey || s.second.cid != sender.cid) continue;
    out.push_back({addresses_.at(s.first), std::string(data, length)});
    if (audio) ++s.second.audioTx;
    if (video) ++s.second.videoTx;
  }
}

std::string VosResponder::handle(const sockaddr_t& from, const char* data, size_t length, uint64_t nowMs,
                                 std::vector<VosDatagram>& out) {
  expire(nowMs);
  if (length < 6 || length > 65535) return "drop: short datagram";
  commons::unpacker head(data, static_cast<uint16_t>(length));
  uint16_t frameLength = head.pop_uint16();
  uint16_t service = head.pop_uint16();
  uint16_t uri = head.pop_uint16();
  if (frameLength != length || service != p::kVosServiceType) return "drop: bad frame head";
  std::string key = keyOf(from);

  if (uri == p::PLoginVos_v7::URI) {
    p::PLoginVos_v7 login;
    if (!decode(data, length, login)) return "drop: short login";
    TicketClaims claims;
    p::PLoginVosRes_v3 res;
    res.server_ts = wallClockMs();
    std::string outcome;
    if (!verifyTicket(key_, login.ticket, &claims) || claims.cid != login.cid || claims.uid != login.uid) {
      res.result = 7;
      outcome = "bad ticket";
    } else if (refuseCode_ != 0) {
      res.result = refuseCode_;
      outcome = "refused";
    } else {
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
    out.push_back({from, frameOf(res)});
    return "login cid " + std::to_string(login.cid) + " uid " + std::to_string(login.uid) + " from " + key + ": " +
           outcome + " (" + std::to_string(res.result) + ")";
  }

  auto it = sessions_.find(key);
  if (it == sessions_.end()) return "drop: uri " + std::to_string(uri) + " without a session from " + key;
  VosSession& s = it->second;
  s.lastRxMs = nowMs;

  switch (uri) {
    case p::PPing1_v5::URI: {
      p::PPing1_v5 ping;
      if (!decode(data, length, ping)) return "drop: short ping";
      p::PPong1_v5 pong;
      pong.cid = s.cid;
      pong.uid = s.uid;
      pong.seq = ping.seq;
      pong.sync = s.syncVersion;
      pong.audio_client_tx = ping.audio_tx;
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
      std::string line = "quit uid " + std::to_string(s.uid);
      addresses_.erase(key);
      sessions_.erase(it);
      return line;
    }
    case p::PAudioData_v2::URI:
      ++s.audioRx;
      relay(key, s, data, length, true, false, out);
      return std::string();
    case p::PVideoData3::URI:
      ++s.videoRx;
      relay(key, s, data, length, false, true, out);
      return std::string();
    case p::PBroadcastPacket::URI:
    case p::PBroadcastPacket3::URI:
    case p::PStreamMessage::URI:
    case p::PStreamMessageUnreliable::URI:
    case p::PStreamMessageRexferred::URI:
    case p::PStreamMessageSync::URI:
      relay(key, s, data, length, false, false, out);
      return std::string();
    default:
      return "ignored uri " + std::to_string(uri) + " from " + key;
  }
}

}  // namespace standin
}  // namespace tavro
