#include "vocs/vocs_ticket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

#include "call_engine/vocs_protocol.h"
#include "common/packer.h"

namespace tavro {
namespace standin {

namespace {

using rtc::protocol::login_vos_signed_ticket;
using rtc::protocol::vocs_join_info5;

constexpr size_t kMacBytes = 32;
constexpr size_t kJoinInfoHeaderBytes = 4;

// Fails on an empty key, so a TicketKey whose generation failed can neither sign nor match
// anything; mac is written only on success.
bool sign(const TicketKey& key, const std::string& data, std::string& mac) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (key.empty() || HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length) == nullptr ||
      length != kMacBytes) {
    return false;
  }
  mac.assign(reinterpret_cast<const char*>(out), length);
  return true;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

TicketKey TicketKey::generate() {
  std::string bytes(kBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(bytes.size())) != 1) {
    return TicketKey();
  }
  return TicketKey(std::move(bytes));
}

std::string base64Encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes but does not count: 4 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  return n < 0 ? std::string() : std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// The text is checked character by character first because EVP_DecodeBlock skips surrounding white
// space, which a strict reverse must refuse.
bool base64Decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Only the last one or two characters may be padding.
      if (i + 2 < text.size()) return false;
      ++padding;
    } else if (!isBase64Char(c) || padding > 0) {
      return false;
    }
  }
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return false;
  // EVP_DecodeBlock yields three bytes for every four characters and counts padding as zero bytes:
  // TQ== gives 3, less 2 for the padding, so one byte remains.
  bytes.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - padding);
  return true;
}

std::string issueTicket(const TicketKey& key, const TicketClaims& claims) {
  vocs_join_info5 record;
  record.join_info_id = claims.joinInfoId;
  record.reserved1 = claims.cid;
  record.reserved2.push_back(claims.uid);
  record.reserved3 = claims.issued;
  record.reserved4 = claims.vosPort;
  record.reserved5 = claims.channelName;
  commons::packer inner;
  record.pack(inner);
  if (inner.overflow() || inner.length() < 2) return std::string();

  login_vos_signed_ticket ticket;
  // The first two bytes are the frame's length word, which the ticket format leaves out of the
  // signed record.
  ticket.join_info.assign(inner.buffer() + 2, inner.length() - 2);
  if (!sign(key, ticket.join_info, ticket.signature)) return std::string();
  commons::packer outer;
  outer << ticket;
  outer.finish();
  if (outer.overflow() || outer.length() < 2) return std::string();
  return base64Encode(std::string(outer.buffer() + 2, outer.length() - 2));
}

bool verifyTicket(const TicketKey& key, const std::string& ticket, TicketClaims* claims) {
  std::string bytes;
  if (!base64Decode(ticket, bytes) || bytes.size() > commons::packer::kMaxFrame) return false;
  commons::unpacker u(bytes.data(), static_cast<uint16_t>(bytes.size()));
  login_vos_signed_ticket signedTicket;
  u >> signedTicket;
  if (u.failed() || u.remaining() != 0) return false;

  std::string expected;
  // The sizes must agree before CRYPTO_memcmp, which reads expected.size() bytes from both sides
  // and takes the same time wherever they differ.
  if (!sign(key, signedTicket.join_info, expected) || signedTicket.signature.size() != expected.size() ||
      CRYPTO_memcmp(expected.data(), signedTicket.signature.data(), expected.size()) != 0) {
    return false;
  }

  const std::string& info = signedTicket.join_info;
  if (info.size() < kJoinInfoHeaderBytes) return false;
  commons::unpacker r(info.data(), static_cast<uint16_t>(info.size()));
  vocs_join_info5 record;
  record.unmarshall(r);
  // front() below needs the list to hold a uid; a ticket names exactly one.
  if (r.failed() || record.uri != vocs_join_info5::URI || record.reserved2.size() != 1) return false;
  // Written only after all checks have passed; a null claims asks for the verdict alone.
  if (claims) {
    claims->joinInfoId = record.join_info_id;
    claims->cid = record.reserved1;
    claims->uid = record.reserved2.front();
    claims->issued = record.reserved3;
    claims->vosPort = static_cast<uint16_t>(record.reserved4);
    claims->channelName = record.reserved5;
  }
  return true;
}

}  // namespace standin
}  // namespace tavro
