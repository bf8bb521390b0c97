#include "call_engine/vocs_protocol.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/sys_utils.h"

namespace tavro {
namespace rtc {
namespace protocol {

namespace {

constexpr size_t kIpv4Bytes = 4;
constexpr size_t kIpv6Bytes = 16;
// Server type and uri in front of a packed join-info record.
constexpr size_t kJoinInfoHeaderBytes = 4;

// The bytes of a packet marshalled like a frame, without the leading length word. Empty when
// the packet does not fit a frame.
template <typename T>
bool packWithoutLength(const T& value, std::string& out) {
  commons::packer p;
  p << value;
  p.finish();
  if (p.overflow() || p.length() < 2) return false;
  out.assign(p.buffer() + 2, p.length() - 2);
  return true;
}

bool packRecordWithoutLength(const commons::packet& record, std::string& out) {
  commons::packer p;
  record.marshall(p);
  p.finish();
  if (p.overflow() || p.length() < 2) return false;
  out.assign(p.buffer() + 2, p.length() - 2);
  return true;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Whole groups of four alphabet characters, "=" padding only at the end of the last group
// (at most two), line breaks anywhere. The commons decoder reads anything, so this decides.
bool isWellFormedBase64(const std::string& text) {
  size_t chars = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
    } else if (!isBase64Char(c) || padding > 0) {
      return false;
    }
    ++chars;
  }
  return chars > 0 && chars % 4 == 0 && padding <= 2;
}

}  // namespace

std::string vos_ipv4_address::ipText() const {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip & 0xFFu, (ip >> 8) & 0xFFu,
                (ip >> 16) & 0xFFu, (ip >> 24) & 0xFFu);
  return text;
}

bool toVosAddress(const vos_address_info_v2& in, vos_address_info& out) {
  int family;
  if (in.ip.size() == kIpv4Bytes) {
    family = AF_INET;
  } else if (in.ip.size() == kIpv6Bytes) {
    family = AF_INET6;
  } else {
    return false;
  }
  out.reserved = 0;
  out.port = in.port;
  out.ticket = in.ticket;
  out.ip.clear();
  if (in.ip.find_first_not_of('\0') == std::string::npos) return true;  // all zero: no address text
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, in.ip.data(), text, sizeof(text)) != nullptr) out.ip = text;
  return true;
}

vos_address_list toVosAddressList(const std::vector<vos_address_info_v2>& items) {
  vos_address_list out;
  out.reserve(items.size());
  for (const auto& item : items) {
    vos_address_info info;
    if (toVosAddress(item, info)) out.push_back(std::move(info));
  }
  return out;
}

std::string makeLoginTicket(uint32_t joinInfoId, const std::string& channelName) {
  vocs_join_info7 record;
  record.join_info_id = joinInfoId;
  record.channel_name = channelName;
  login_vos_signed_ticket ticket;
  std::string packed;
  if (!packRecordWithoutLength(record, ticket.join_info) || !packWithoutLength(ticket, packed))
    return std::string();
  return commons::ZBase64::Encode(reinterpret_cast<const unsigned char*>(packed.data()),
                                  static_cast<int>(packed.size()));
}

bool readJoinInfoId(const std::string& ticket, uint32_t& joinInfoId) {
  joinInfoId = 0;
  if (!isWellFormedBase64(ticket)) return false;
  int count = 0;
  std::string bytes =
      commons::ZBase64::Decode(ticket.data(), static_cast<int>(ticket.size()), count);
  if (bytes.empty() || bytes.size() > commons::packer::kMaxFrame) return false;

  commons::unpacker u(bytes.data(), static_cast<uint16_t>(bytes.size()));
  login_vos_signed_ticket signedTicket;
  u >> signedTicket;
  if (u.failed()) return false;

  const std::string& info = signedTicket.join_info;
  if (info.size() < kJoinInfoHeaderBytes) return false;
  // The record's uri (its version) is the u16 at offset 2.
  uint16_t version = static_cast<uint16_t>(static_cast<unsigned char>(info[2]) |
                                           (static_cast<unsigned char>(info[3]) << 8));
  if (version != vocs_join_info5::URI) return false;

  commons::unpacker r(info.data(), static_cast<uint16_t>(info.size()));
  vocs_join_info5 record;
  record.unmarshall(r);
  if (r.failed()) return false;
  joinInfoId = record.join_info_id;
  return true;
}

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
