// What the loopback lookup server answers, apart from its sockets: one request frame in, at most
// one answer frame out. Also the cutting of a TCP stream into frames. Used on the stand-in's loop
// thread only (and by its fuzz target).
//
// Answers:
//   28 / 38 find-VOS       -> 29 (binary IPv4 addresses) / 39 (address texts), the media servers
//   42 create-channel      -> 43: cid stable per channel name, the requested uid or a new
//                             non-zero one, server_ts, each media server with a signed ticket,
//                             detail 1 the client's address as seen (unless switched off) and
//                             detail 5 "1" acknowledging a request that listed its addresses.
// A create-channel request without channel name or key is refused with code 5. Behaviour set
// per request: refuse with a code, or answer code 0 without media servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/ip.h"
#include "vocs/vocs_ticket.h"

namespace tavro {
namespace standin {

struct VosEndpoint {
  std::string ip;  // IPv4 or IPv6 text
  uint16_t port = 0;
};

// What one request asked, for the log and for tests. The key is kept in memory only.
struct VocsRequestRecord {
  char transport = 'u';  // 'u' UDP, 't' TCP
  uint16_t uri = 0;
  commons::ip::sockaddr_t from;
  std::string appId;
  std::string channelName;
  std::string key;
  std::string info;
  uint32_t uid = 0;
  std::map<uint32_t, std::string> detail;
  bool answered = false;
};

struct VocsAnswerBehaviour {
  uint32_t code = 0;        // non-zero: refuse with it
  bool withoutVos = false;  // code 0 without media servers
};

// The detail 1 text for a client seen at this address: its address text, without port. The
// media-server stand-in reports the same text so that the client sees one public address.
std::string publicAddressOf(const commons::ip::sockaddr_t& from);
// The channel id the stand-in gives a channel name: its CityHash32, 1 in place of 0.
uint32_t cidFor(const std::string& channelName);
// Printable text of outside input for a log line: bytes outside 0x20..0x7E as \xNN, cut at
// 64 characters.
std::string printable(const std::string& text);

class VocsResponder {
 public:
  VocsResponder(std::vector<VosEndpoint> vos, TicketKey key, bool reportPublicAddress);

  struct Result {
    bool handled = false;   // a lookup request that decoded
    std::string answer;     // the frame to send, empty for none
    std::string logLine;    // one line about the request and what was done
    VocsRequestRecord request;
  };
  // frame holds exactly one frame, its length word included.
  Result handle(const char* frame, size_t size, const commons::ip::sockaddr_t& from, char transport,
                const VocsAnswerBehaviour& behaviour);

  const TicketKey& key() const { return key_; }

 private:
  std::vector<VosEndpoint> vos_;
  TicketKey key_;
  bool reportPublicAddress_;
  uint32_t nextUid_ = 10001;
};

// Cuts a byte stream into frames by their u16 length words. A length below the 6-byte frame
// header can never be consumed: the stream is then broken and must be closed.
class FrameSplitter {
 public:
  void append(const char* data, size_t size) { buffer_.append(data, size); }
  // true with the next whole frame in frame; false when none is complete yet or broken().
  bool next(std::string& frame);
  bool broken() const { return broken_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool broken_ = false;
};

}  // namespace standin
}  // namespace tavro
