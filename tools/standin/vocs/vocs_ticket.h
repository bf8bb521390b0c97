// Login tickets of the loopback lookup server, checked by the loopback media server.
//
// A ticket is the standard Base64 text (RFC 4648, no line breaks) of two packed strings: a
// vocs_join_info5 record (server type, uri 5, body; no length word) and its signature, the
// HMAC-SHA256 of the record's bytes under a key that lives only in the stand-in process. The
// record's unnamed fields carry what the stand-ins agree on:
//   join_info_id  the id the client reports with the channel id (never 0)
//   field 2       cid
//   field 3       [uid]
//   field 4       issue time, Unix seconds
//   field 5       the port of the media server the ticket is for
//   field 6       the channel name
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tavro {
namespace standin {

// The signing key: random per run, shared in-process by the two stand-ins, never written out.
class TicketKey {
 public:
  static constexpr size_t kBytes = 32;
  // Fresh random bytes from OpenSSL; an empty key when the generator fails.
  static TicketKey generate();
  TicketKey() = default;
  explicit TicketKey(std::string bytes) : bytes_(std::move(bytes)) {}
  bool empty() const { return bytes_.empty(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct TicketClaims {
  uint32_t joinInfoId = 0;
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t issued = 0;
  uint16_t vosPort = 0;
  std::string channelName;
};

// Empty when the key is empty or the record does not fit a frame.
std::string issueTicket(const TicketKey& key, const TicketClaims& claims);
// True, with the claims, for a well-formed ticket whose signature matches under key.
bool verifyTicket(const TicketKey& key, const std::string& ticket, TicketClaims* claims);

// Standard Base64 without line breaks, and its strict reverse (false for anything else).
std::string base64Encode(const std::string& bytes);
bool base64Decode(const std::string& text, std::string& bytes);

}  // namespace standin
}  // namespace tavro
