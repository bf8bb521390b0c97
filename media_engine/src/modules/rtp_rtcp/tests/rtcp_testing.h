// Builders of RTCP packets in the byte layouts of RFC 3550, 4585 and 5104, shared by the RTCP
// suites and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TavroRTC {
namespace rtcp_testing {

using Bytes = std::vector<uint8_t>;

// Shifting writes network byte order whatever the byte order of the host.
inline void Put32(Bytes* b, uint32_t v) {
  b->insert(b->end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
inline void Put16(Bytes* b, uint16_t v) {
  b->insert(b->end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// Header with the length field computed from the body (padded to whole words).
inline Bytes RawPacket(uint8_t count, uint8_t pt, Bytes body) {
  while (body.size() % 4 != 0) body.push_back(0);
  // 0x80 is version 2 with the padding bit clear, so the zeros added above count as part of the
  // body. The count is masked to 5 bits to keep it out of the version.
  Bytes out{static_cast<uint8_t>(0x80 | (count & 0x1F)), pt};
  // The length field is the packet size in words less one. The header is that one word, so the
  // body words alone give the value: a 4-byte body stores 1 for an 8-byte packet.
  Put16(&out, static_cast<uint16_t>(body.size() / 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One report block, 24 bytes on the wire. PutBlock writes the low 24 bits of cumulative_lost, so
// larger values lose their top byte.
struct Block {
  uint32_t source_ssrc;
  uint8_t fraction_lost;
  uint32_t cumulative_lost;
  uint32_t extended_seq;
  uint32_t jitter;
  uint32_t last_sr;
  uint32_t delay_since_last_sr;
};

inline void PutBlock(Bytes* b, const Block& k) {
  Put32(b, k.source_ssrc);
  b->push_back(k.fraction_lost);
  b->insert(b->end(), {static_cast<uint8_t>(k.cumulative_lost >> 16),
                       static_cast<uint8_t>(k.cumulative_lost >> 8),
                       static_cast<uint8_t>(k.cumulative_lost)});
  Put32(b, k.extended_seq);
  Put32(b, k.jitter);
  Put32(b, k.last_sr);
  Put32(b, k.delay_since_last_sr);
}

inline Bytes Sr(uint32_t ssrc, uint32_t ntp_sec, uint32_t ntp_frac, uint32_t rtp_ts,
                uint32_t packets, uint32_t octets, const std::vector<Block>& blocks = {}) {
  Bytes body;
  Put32(&body, ssrc);
  Put32(&body, ntp_sec);
  Put32(&body, ntp_frac);
  Put32(&body, rtp_ts);
  Put32(&body, packets);
  Put32(&body, octets);
  for (const Block& k : blocks) PutBlock(&body, k);
  return RawPacket(static_cast<uint8_t>(blocks.size()), 200, body);
}

inline Bytes Rr(uint32_t ssrc, const std::vector<Block>& blocks = {}) {
  Bytes body;
  Put32(&body, ssrc);
  for (const Block& k : blocks) PutBlock(&body, k);
  return RawPacket(static_cast<uint8_t>(blocks.size()), 201, body);
}

// The item is type 1, a one-byte length and the name without a terminator. "host@x" gives 4 + 2 +
// 6 + 1 = 13 bytes, which RawPacket pads to 16. A name over 255 bytes would wrap the length.
inline Bytes SdesCname(uint32_t ssrc, const std::string& cname) {
  Bytes body;
  Put32(&body, ssrc);
  body.push_back(1);
  body.push_back(static_cast<uint8_t>(cname.size()));
  body.insert(body.end(), cname.begin(), cname.end());
  body.push_back(0);  // END, then padding to the word
  return RawPacket(1, 202, body);
}

// Common layout of the feedback packets, where fmt takes the place of the report count. Type 205
// is transport feedback and 206 is payload-specific feedback.
inline Bytes Feedback(uint8_t pt, uint8_t fmt, uint32_t sender, uint32_t media,
                      const Bytes& fci = {}) {
  Bytes body;
  Put32(&body, sender);
  Put32(&body, media);
  body.insert(body.end(), fci.begin(), fci.end());
  return RawPacket(fmt, pt, body);
}

inline Bytes Nack(uint32_t sender, uint32_t media, uint16_t pid, uint16_t blp) {
  Bytes fci;
  Put16(&fci, pid);
  Put16(&fci, blp);
  return Feedback(205, 1, sender, media, fci);
}

inline Bytes Pli(uint32_t sender, uint32_t media) { return Feedback(206, 1, sender, media); }

// The stream asked for a key frame is named in the item, so the media SSRC of the header stays 0.
// Three reserved bytes follow the sequence number.
inline Bytes Fir(uint32_t sender, uint32_t ssrc, uint8_t seq) {
  Bytes fci;
  Put32(&fci, ssrc);
  fci.insert(fci.end(), {seq, 0, 0, 0});
  return Feedback(206, 4, sender, 0, fci);
}

// One TMMBR/TMMBN item: exponent, 17-bit mantissa, 9-bit overhead.
inline void PutTmmbItem(Bytes* b, uint32_t ssrc, uint8_t exponent, uint32_t mantissa,
                        uint16_t overhead) {
  Put32(b, ssrc);
  // The fields cross byte borders. Exponent 3, mantissa 125000 (0x1E848) and overhead 40 give 0F
  // D0 90 28: the exponent with the top two mantissa bits, the middle eight, the low seven with
  // the top overhead bit, then the rest of the overhead.
  b->push_back(static_cast<uint8_t>((exponent << 2) | ((mantissa >> 15) & 0x3)));
  b->push_back(static_cast<uint8_t>(mantissa >> 7));
  b->push_back(static_cast<uint8_t>(((mantissa & 0x7F) << 1) | ((overhead >> 8) & 1)));
  b->push_back(static_cast<uint8_t>(overhead));
}

inline Bytes Tmmbr(uint32_t sender, uint32_t media, uint32_t item_ssrc, uint8_t exponent,
                   uint32_t mantissa, uint16_t overhead, uint8_t fmt = 3) {
  Bytes fci;
  PutTmmbItem(&fci, item_ssrc, exponent, mantissa, overhead);
  return Feedback(205, fmt, sender, media, fci);
}

// REMB with the given SSRC count field and SSRC list (which may be shorter than the count).
inline Bytes Remb(uint32_t sender, uint8_t exponent, uint32_t mantissa, uint8_t count,
                  const std::vector<uint32_t>& ssrcs) {
  // The mantissa has 18 bits: two share a byte with the exponent and 16 follow. Exponent 2 with
  // 250000 (0x3D090) gives 0B D0 90.
  Bytes fci{'R', 'E', 'M', 'B', count,
            static_cast<uint8_t>((exponent << 2) | ((mantissa >> 16) & 0x3))};
  Put16(&fci, static_cast<uint16_t>(mantissa));
  for (uint32_t s : ssrcs) Put32(&fci, s);
  return Feedback(206, 15, sender, 0, fci);
}

// The subtype travels in the count bits, so just its low 5 bits survive. Data that is not a whole
// number of words gets zeros at its end.
inline Bytes App(uint8_t subtype, uint32_t ssrc, uint32_t name, const Bytes& data) {
  Bytes body;
  Put32(&body, ssrc);
  Put32(&body, name);
  body.insert(body.end(), data.begin(), data.end());
  return RawPacket(subtype, 204, body);
}

// The parts are put together without alignment or checks, which lets a test place raw bytes or a
// damaged packet between good ones.
inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace rtcp_testing
}  // namespace TavroRTC
