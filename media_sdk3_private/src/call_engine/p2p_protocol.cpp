/*
 * Maps a channel id to its server list key and port by remainders, splits that list, masks text
 * for logs and parses decimal options, with no shared state.
 */
#include "call_engine/p2p_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tavro {
namespace rtc {
namespace protocol {

namespace {
constexpr uint32_t kIceKeys = 100;
constexpr uint32_t kIcePorts = 4;
constexpr uint16_t kIceBasePort = 3000;
constexpr size_t kMaskFrom = 4;
}  // namespace

// Channel 250 gives 250 % 100 + 1 = 51, so "ice51"; its port is 3000 + 250 % 4 = 3002.
std::string iceListKey(uint32_t channelId) { return "ice" + std::to_string(channelId % kIceKeys + 1); }

uint16_t icePort(uint32_t channelId) { return static_cast<uint16_t>(kIceBasePort + channelId % kIcePorts); }

std::vector<std::string> splitIceList(const std::string& value) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(value.substr(start));
      break;
    }
    pieces.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

std::string maskForLog(const std::string& text) {
  std::string out = text;
  // Masked up to the first "-" of the whole text: what follows it (the channel name) stays.
  const size_t dash = std::min(out.find('-'), out.size());
  // "abcdefgh-room" becomes "abcd****-room"; without a dash the mask runs to the end.
  for (size_t i = kMaskFrom; i < dash; ++i) out[i] = '*';
  return out;
}

bool readOption(const option_map& options, uint32_t key, uint32_t& out) {
  auto it = options.find(key);
  if (it == options.end() || it->second.empty()) return false;
  for (char c : it->second) {
    // strtoull would accept leading blanks and a sign, and would wrap "-1" to a huge number.
    if (c < '0' || c > '9') return false;
  }
  // strtoull leaves errno alone on success, so an older error would otherwise look like an
  // overflow.
  errno = 0;
  unsigned long long v = std::strtoull(it->second.c_str(), nullptr, 10);
  if (errno != 0 || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
