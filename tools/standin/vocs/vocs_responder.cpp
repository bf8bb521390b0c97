/*
 * Works out the reply to one lookup frame without touching a socket. handle() checks the size and
 * the length word, picks the request type by URI, decodes the body, applies the caller's behaviour
 * and packs the answer together with a log line and a record. Datagrams reach it as they are,
 * while TCP bytes first pass through FrameSplitter. The uid counter is carried from one request to
 * the next without a lock, so calls must not overlap.
 */
#include "vocs/vocs_responder.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "call_engine/vocs_protocol.h"
#include "common/city_hash.h"
#include "common/packer.h"

namespace tavro {
namespace standin {

namespace {

using commons::ip::sockaddr_t;
using namespace rtc::protocol;

constexpr uint32_t kRefused = 5;
constexpr size_t kMaxLogText = 64;

uint64_t wallClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A non-zero random join-info id.
uint32_t newJoinInfoId() {
  uint32_t id = 0;
  while (id == 0) {
    // RAND_bytes returns 1 on success. Otherwise the clock is used with its lowest bit set, which
    // cannot be 0, so the loop ends.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
      id = static_cast<uint32_t>(wallClockMs()) | 1u;
    }
  }
  return id;
}

template <typename P>
std::string frameOf(const P& p) {
  commons::packer k;
  p.pack(k);
  // An empty string stands for "no answer"; handle() then leaves the request marked as unanswered.
  if (k.overflow() || k.length() == 0) return std::string();
  return std::string(k.buffer(), k.length());
}

// Decodes the body after the length word; false for a short or overlong body.
template <typename P>
bool decode(const char* frame, size_t size, P& p) {
  commons::unpacker u(frame, static_cast<uint16_t>(size), 2);
  p.unmarshall(u);
  return !u.failed() && u.remaining() == 0;
}

// The address bytes of a media server's text (4 or 16); empty when the text is no address.
std::string rawAddress(const std::string& text) {
  unsigned char raw[16];
  if (inet_pton(AF_INET, text.c_str(), raw) == 1) return std::string(reinterpret_cast<const char*>(raw), 4);
  if (inet_pton(AF_INET6, text.c_str(), raw) == 1) return std::string(reinterpret_cast<const char*>(raw), 16);
  return std::string();
}

std::string detailText(const std::map<uint32_t, std::string>& detail) {
  std::string text = "{";
  for (const auto& d : detail) {
    // More than the opening brace means an entry is already there: {1: 'a', 5: '1'}.
    if (text.size() > 1) text += ", ";
    text += std::to_string(d.first) + ": '" + printable(d.second) + "'";
  }
  return text + "}";
}

}  // namespace

std::string publicAddressOf(const sockaddr_t& from) { return from.address_text(); }

uint32_t cidFor(const std::string& channelName) {
  // No table is kept: a name gets the same cid after a restart, and two names with the same hash
  // share one.
  uint32_t h = commons::CityHash32(channelName.data(), channelName.size());
  return h == 0 ? 1 : h;
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Checked before each character, so an escape can pass the limit: 63 characters plus \xNN make
    // 67, and the dots then bring it to 70 at most.
    if (out.size() >= kMaxLogText) {
      out += "...";
      break;
    }
    // Quote and backslash are escaped as well, so input cannot end the quoted field in a log line
    // or imitate an escape.
    if (c >= 0x20 && c <= 0x7E && c != '\'' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[5];
      std::snprintf(b, sizeof(b), "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

VocsResponder::VocsResponder(std::vector<VosEndpoint> vos, TicketKey key, bool reportPublicAddress)
    : vos_(std::move(vos)), key_(std::move(key)), reportPublicAddress_(reportPublicAddress) {}

VocsResponder::Result VocsResponder::handle(const char* frame, size_t size, const sockaddr_t& from, char transport,
                                            const VocsAnswerBehaviour& behaviour) {
  Result r;
  r.request.transport = transport;
  r.request.from = from;
  std::string peer = commons::ip::to_string(from);
  const char* via = transport == 't' ? "tcp" : "udp";
  // Must come before the header is read, which needs that many bytes to be there.
  if (size < commons::frame_header::kSize || size > commons::packer::kMaxFrame) {
    r.logLine = std::string("[vocs-standin] ") + via + " " + peer + " bad frame of " + std::to_string(size) + " bytes";
    return r;
  }
  commons::frame_header header = commons::frame_header::read(frame);
  r.request.uri = header.uri;
  // A datagram has to hold exactly one frame, with nothing behind it. Frames from FrameSplitter
  // already have the matching size.
  if (header.length != size) {
    r.logLine = std::string("[vocs-standin] ") + via + " " + peer + " frame length " + std::to_string(header.length) +
                " in " + std::to_string(size) + " bytes";
    return r;
  }

  // snprintf cuts a longer line at 511 characters and still terminates it, so a large detail map
  // only shortens the log.
  char line[512];
  if (header.uri == PGetVos_v1::URI || header.uri == PGetVos_v2::URI) {
    PGetVos_v1 req;  // both forms have the same body
    if (!decode(frame, size, req)) {
      r.logLine = std::string("[vocs-standin] ") + via + " " + peer + " uri " + std::to_string(header.uri) +
                  " does not decode";
      return r;
    }
    // Set only after the body decoded; the server keeps records of handled requests only.
    r.handled = true;
    r.request.appId = req.app_id;
    uint32_t code = behaviour.code;
    // A refusal and withoutVos both leave the list empty, but an answer with the code is still
    // packed.
    bool list = code == 0 && !behaviour.withoutVos;
    if (header.uri == PGetVos_v1::URI) {
      PGetVos_Res_v1 res;
      res.code = code;
      for (const auto& v : vos_) {
        std::string raw = rawAddress(v.ip);
        if (!list || raw.size() != 4) continue;  // the binary form holds IPv4 only
        vos_ipv4_address item;
        std::memcpy(&item.ip, raw.data(), 4);  // network order: first wire byte is the first number
        item.port = v.port;
        res.vos.push_back(item);
      }
      r.answer = frameOf(res);
      std::snprintf(line, sizeof(line), "[vocs-standin] %s %s uri %u find vos app id %zu bytes -> uri %u code %u vos %zu",
                    via, peer.c_str(), static_cast<unsigned>(header.uri), req.app_id.size(),
                    static_cast<unsigned>(res.uri), code, res.vos.size());
    } else {
      PGetVos_Res_v2 res;
      res.code = code;
      for (const auto& v : vos_) {
        // This form carries the address as text, so IPv6 servers are listed too; rawAddress() only
        // serves to skip text that is no address.
        if (!list || rawAddress(v.ip).empty()) continue;
        commons::address_info_v2 item;
        item.ip = v.ip;
        item.ports.push_back(v.port);
        res.vos.push_back(std::move(item));
      }
      r.answer = frameOf(res);
      std::snprintf(line, sizeof(line), "[vocs-standin] %s %s uri %u find vos app id %zu bytes -> uri %u code %u vos %zu",
                    via, peer.c_str(), static_cast<unsigned>(header.uri), req.app_id.size(),
                    static_cast<unsigned>(res.uri), code, res.vos.size());
    }
    r.logLine = line;
    r.request.answered = !r.answer.empty();
    return r;
  }

  if (header.uri == PCreateChannelAndGetAddrs_v5::URI) {
    PCreateChannelAndGetAddrs_v5 req;
    if (!decode(frame, size, req)) {
      r.logLine = std::string("[vocs-standin] ") + via + " " + peer + " uri 42 does not decode";
      return r;
    }
    r.handled = true;
    r.request.channelName = req.channel_name;
    r.request.key = req.key;
    r.request.info = req.info;
    r.request.uid = req.uid;
    r.request.detail = req.detail;

    PCreateChannelAndGetAddrs_Res_v5 res;
    res.server_ts = wallClockMs();
    res.code = behaviour.code;
    // A code set by the caller wins: the check for a missing name or key runs only while the code
    // is still 0.
    if (res.code == 0 && (req.channel_name.empty() || req.key.empty())) res.code = kRefused;
    if (res.code == 0) {
      res.cid = cidFor(req.channel_name);
      res.uid = req.uid;
      // uid 0 asks for one to be assigned. The counter starts at 10001 and skips 0 when it wraps,
      // since 0 would again mean "none".
      if (res.uid == 0) {
        res.uid = nextUid_++;
        if (nextUid_ == 0) nextUid_ = 1;
      }
      if (!behaviour.withoutVos) {
        // One id and one issue time serve the whole answer; the tickets in it differ by the port
        // of their media server.
        uint32_t joinInfoId = newJoinInfoId();
        uint32_t issued = static_cast<uint32_t>(res.server_ts / 1000);
        for (const auto& v : vos_) {
          vos_address_info_v2 item;
          item.ip = rawAddress(v.ip);
          // An entry whose text is no address is left out, and no ticket is issued for it.
          if (item.ip.empty()) continue;
          item.port = v.port;
          TicketClaims claims;
          claims.joinInfoId = joinInfoId;
          claims.cid = res.cid;
          claims.uid = res.uid;
          claims.issued = issued;
          claims.vosPort = v.port;
          claims.channelName = req.channel_name;
          item.ticket = issueTicket(key_, claims);
          res.vos.push_back(std::move(item));
        }
      }
      if (reportPublicAddress_) res.detail[kVocsDetailPublicIp] = publicAddressOf(from);
      if (req.detail.count(kVocsDetailAddressList)) res.detail[kVocsDetailAddressList] = "1";
    }
    r.answer = frameOf(res);
    r.request.answered = !r.answer.empty();
    // The key is a secret: only its length is logged.
    std::snprintf(line, sizeof(line),
                  "[vocs-standin] %s %s uri 42 create channel '%s' key %zu bytes info %zu bytes uid %u detail %s"
                  " -> uri 43 code %u cid %u uid %u vos %zu",
                  via, peer.c_str(), printable(req.channel_name).c_str(), req.key.size(), req.info.size(), req.uid,
                  detailText(req.detail).c_str(), res.code, res.cid, res.uid, res.vos.size());
    r.logLine = line;
    return r;
  }

  // handled stays false and the answer empty, so the client hears nothing and only the log shows
  // the request.
  r.logLine = std::string("[vocs-standin] ") + via + " " + peer + " unknown uri " + std::to_string(header.uri);
  return r;
}

bool FrameSplitter::next(std::string& frame) {
  if (broken_ || buffer_.size() < 2) return false;
  // Little-endian and counting the whole frame: bytes 2C 01 give 44 + 256 = 300. The casts prevent
  // sign extension.
  size_t length = static_cast<unsigned char>(buffer_[0]) | (static_cast<unsigned char>(buffer_[1]) << 8);
  // A length of 0, for one, would erase nothing below and yield empty frames without end.
  if (length < commons::frame_header::kSize) {
    broken_ = true;
    return false;
  }
  // The part received so far stays buffered until append() brings the rest.
  if (buffer_.size() < length) return false;
  frame.assign(buffer_, 0, length);
  buffer_.erase(0, length);
  return true;
}

}  // namespace standin
}  // namespace tavro
