/*
 * Converts between the packets of the media servers (VOS) and the records the call engine works
 * with, in both directions. Incoming media takes one of two paths: toRecord moves the payload out
 * of a packet already unmarshalled, while the decode functions for records read the frame bytes
 * directly and copy the payload, and both paths must fill a record alike. Outgoing records go
 * through fromRecord, which copies the payload so that the record stays usable. User reports are
 * wrapped whole by setReport and taken apart by decodeUserReport, which picks a handler by uri.
 * Nothing is remembered between calls.
 */
#include "call_engine/vos_protocol.h"

#include <cstring>

namespace tavro {
namespace rtc {
namespace protocol {

namespace {

// Smallest item of a PAudioRexferRes_v3: req_ts and an empty frame's count word.
constexpr size_t kRexferItemMinBytes = 4 + 2;

// Fills the fields the record types share through rtc_packet_t, so callers add only their own. The
// payload is moved out of the packet, whose other fields stay readable afterwards.
void stamp(rtc_packet_t& out, uint32_t uid, uint32_t seq, uint64_t sentTs, int64_t recvTs,
           uint32_t linkId, std::string&& payload) {
  out.uid = uid;
  out.seq = seq;
  out.sentTs = sentTs;
  out.recvTs = recvTs;
  out.linkId = linkId;
  out.setPayload(std::move(payload));
}

// PAudioData_v2 and PAudioRexferRes_v2 both come through here, and the record gets no mark that
// tells a retransmitted packet from a first one.
template <typename P>
void audioToRecord(P&& p, int64_t recvTs, uint32_t linkId, audio_packet_t& out) {
  stamp(out, p.uid, p.seq, p.send_ts, recvTs, linkId, std::move(p.payload));
  out.timestamp = p.media_ts;
  out.media = 1;  // everything a media server sends carries sound
  out.codec = p.codec;
  out.engineResult = 0;
  out.extra = 0;
}

// The current and the retransmitted video packets share the descriptor bytes and the kind byte.
template <typename P>
void videoDescToRecord(const P& p, video_packet_t& out) {
  out.frameNumber = p.frame_word;
  // Two values share the kind byte: 0x21 gives frame type 2 from the high nibble and stream type 1
  // from the low one.
  out.frameType = static_cast<uint8_t>(p.kind >> 4);
  out.streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(p.kind & 0x0F);
  out.desc1 = p.media_b0;
  out.desc2 = p.media_b1;
  // The packet has no field for desc3; clearing it keeps a reused record from showing an old
  // value.
  out.desc3 = 0;
  out.codec = p.media_b2;
  out.desc4 = p.media_b3;
  out.desc5 = p.media_b4;
}

// Inverse of videoDescToRecord, except that desc3 has no place in the packet and is dropped. The
// payload is copied because the record still belongs to the caller.
template <typename P>
void videoDescFromRecord(const video_packet_t& r, P& out) {
  out.frame_word = r.frameNumber;
  out.media_b0 = r.desc1;
  out.media_b1 = r.desc2;
  // Both values are masked to four bits so that neither spills into the other: frame type 2 and
  // stream type 1 give 0x21, and a frame type of 18 would also go out as 2.
  out.kind = static_cast<uint8_t>(((r.frameType & 0x0F) << 4) | (r.streamType & 0x0F));
  out.media_b2 = r.codec;
  out.media_b3 = r.desc4;
  out.media_b4 = r.desc5;
  out.reserved16 = 0;
  out.reserved32 = 0;
  out.payload = r.payload;
}

// These packets carry no descriptor bytes: the stream type is a constant of the packet type P, and
// frame type and codec are derived from flag bits.
template <typename P>
void oldVideoToRecord(P&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out) {
  stamp(out, p.uid, p.seq, p.send_ts, recvTs, linkId, std::move(p.payload));
  out.frameNumber = p.frame_word;
  bool bit4 = (p.flags & P::kFlagBit4) != 0;
  bool bit7 = (p.flags & P::kFlagBit7) != 0;
  // Bit 4 counts only while bit 7 is clear: bit 4 alone gives 2, and every other combination gives
  // 0.
  out.frameType = (bit4 && !bit7) ? 2 : 0;
  out.streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(P::kStreamType);
  out.desc1 = out.desc2 = out.desc3 = out.desc4 = out.desc5 = 0;
  out.codec = (p.flags & P::kFlagBit3) ? 1 : 3;
  out.flags = video_packet_t::FLAG_FROM_VOS_VIDEO;
  out.rexferReqTs = 0;
}

template <typename P>
void streamToRecord(P&& p, int64_t recvTs, uint32_t linkId, data_stream_packet_t& out) {
  stamp(out, p.uid, p.seq, p.send_ts, recvTs, linkId, std::move(p.payload));
  out.streamId = p.stream;
}

// The ids come from the caller, not from the record, whose own uid is ignored.
template <typename P>
void audioFromRecord(uint32_t cid, uint32_t uid, const audio_packet_t& r, P& out) {
  out.cid = cid;
  out.uid = uid;
  // The packet has 16 bits each for the sequence number and the send time, so only the low bits go
  // out: 65537 is sent as 1.
  out.seq = static_cast<uint16_t>(r.seq);
  out.send_ts = static_cast<uint16_t>(r.sentTs);
  // The declared size is the payload plus a fixed overhead, which each packet type supplies
  // itself.
  out.size = static_cast<uint16_t>(r.payload.size() + P::kSizeOverhead);
  out.codec = r.codec;
  out.media_ts = r.timestamp;
  out.payload = r.payload;
}

// Unlike audio, the sequence number is not cut to 16 bits here, and the send time keeps its low 32
// bits.
template <typename P>
void streamFromRecord(uint32_t cid, uint32_t uid, const data_stream_packet_t& r, P& out) {
  out.cid = cid;
  out.uid = uid;
  out.stream = r.streamId;
  out.seq = r.seq;
  out.send_ts = static_cast<uint32_t>(r.sentTs);
  out.payload = r.payload;
}

// Reads fixed-width little-endian fields from bytes already known to hold them.
class fixed_reader {
 public:
  // Does no bounds check: the caller must first prove that the bytes are there, as
  // takeHeadAndPayload does.
  explicit fixed_reader(const char* p) : p_(p) {}
  template <typename T>
  T get() {
    T v;
    // Fields can sit at unaligned offsets (media_ts starts at byte 19 of an audio head), so the
    // value is copied out instead of read through a cast pointer.
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
#endif
    return v;
  }

 private:
  const char* p_;
};

// The fixed head of a frame body, then a u16 count and that many payload bytes at its end.
// Returns the head's start and the payload's size, or null (u failed) when either is short.
const char* takeHeadAndPayload(commons::unpacker& u, size_t headBytes, uint16_t& payloadBytes) {
  // Room for the count word is checked first, so that reading it stays in bounds and the
  // subtraction below cannot wrap. An audio head of 23 bytes with a count of 100 needs at least
  // 125 bytes remaining.
  if (!u.failed() && u.remaining() >= headBytes + 2) {
    const char* head = u.data() + u.position();
    fixed_reader count(head + headBytes);
    payloadBytes = count.get<uint16_t>();
    if (u.remaining() - headBytes - 2 >= payloadBytes) {
      // Bytes behind the payload are left for the caller. The new position is at most the
      // unpacker's length, so the cast loses nothing.
      u.set_position(static_cast<uint16_t>(u.position() + headBytes + 2 + payloadBytes));
      return head;
    }
  }
  // Past the end: the unpacker's own reads mark it failed.
  u.set_position(u.length());
  (void)u.pop_uint8();
  return nullptr;
}

// A fresh string for a fresh record: constructing one costs a fraction of assigning into an
// empty one. A record handed in with storage that fits (a receive path reusing the last
// payload's) is copied into without allocating.
inline __attribute__((always_inline)) void attachPayload(rtc_packet_t& out, const char* bytes,
                                                         uint16_t n) {
  if (out.payload.capacity() >= n) {
    out.payload.assign(bytes, n);
  } else {
    out.payload = std::string(bytes, n);
  }
  // The payload is written directly, not through setPayload, so its length must be set with it.
  out.payloadLength = n;
}

}  // namespace

// The unpacker must stand at the service word, because kHead counts from there. Nothing in out
// changes until the whole frame is known to be present, so a false return leaves a reused record
// as it was.
bool decodeAudioRecord(commons::unpacker& u, int64_t recvTs, uint32_t linkId, audio_packet_t& out) {
  // service, uri, cid, uid, seq, send_ts, size, codec, media_ts
  constexpr size_t kHead = 2 + 2 + 4 + 4 + 2 + 2 + 2 + 1 + 4;
  uint16_t n = 0;
  const char* head = takeHeadAndPayload(u, kHead, n);
  if (head == nullptr) return false;
  // Skips service, uri and cid (2 + 2 + 4 bytes). None of them is compared here, so the caller
  // must already know the packet type.
  fixed_reader r(head + 8);
  out.uid = r.get<uint32_t>();
  out.seq = r.get<uint16_t>();
  out.sentTs = r.get<uint16_t>();
  (void)r.get<uint16_t>();  // size
  out.codec = r.get<uint8_t>();
  out.timestamp = r.get<uint32_t>();
  // The payload starts after the head and its 2-byte count word.
  attachPayload(out, head + kHead + 2, n);
  out.recvTs = recvTs;
  out.linkId = linkId;
  out.media = 1;
  out.engineResult = 0;
  out.extra = 0;
  return true;
}

namespace {

// frame_word, media_b0, media_b1, kind, media_b2, media_b3, media_b4 (reserved16 and reserved32
// follow and are not read).
void readVideoDesc(fixed_reader& r, video_packet_t& out) {
  // These reads follow the wire order and must not be rearranged: codec lies between kind and
  // desc4. The reserved bytes can stay unread because callers find the payload from kHead, not
  // from the reader's position.
  out.frameNumber = r.get<uint32_t>();
  out.desc1 = r.get<uint8_t>();
  out.desc2 = r.get<uint8_t>();
  uint8_t kind = r.get<uint8_t>();
  out.frameType = static_cast<uint8_t>(kind >> 4);
  out.streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(kind & 0x0F);
  out.codec = r.get<uint8_t>();
  out.desc3 = 0;
  out.desc4 = r.get<uint8_t>();
  out.desc5 = r.get<uint8_t>();
}

}  // namespace

bool decodeVideoRecord(commons::unpacker& u, int64_t recvTs, uint32_t linkId, video_packet_t& out) {
  // service, uri, cid, uid, seq, send_ts, frame_word, six bytes, reserved16, reserved32
  constexpr size_t kHead = 2 + 2 + 4 + 4 + 2 + 2 + 4 + 6 + 2 + 4;
  uint16_t n = 0;
  const char* head = takeHeadAndPayload(u, kHead, n);
  if (head == nullptr) return false;
  fixed_reader r(head + 8);
  out.uid = r.get<uint32_t>();
  out.seq = r.get<uint16_t>();
  out.sentTs = r.get<uint16_t>();
  readVideoDesc(r, out);
  // Flags are assigned, not or-ed, and the request time is cleared, so a reused record loses the
  // marks of an earlier retransmitted packet.
  out.flags = video_packet_t::FLAG_FROM_VOS_VIDEO;
  out.rexferReqTs = 0;
  attachPayload(out, head + kHead + 2, n);
  out.recvTs = recvTs;
  out.linkId = linkId;
  return true;
}

// Same layout as decodeVideoRecord with req_ts inserted before frame_word, which makes the head 36
// bytes instead of 32.
bool decodeRexferVideoRecord(commons::unpacker& u, int64_t recvTs, uint32_t linkId,
                             video_packet_t& out) {
  // service, uri, cid, uid, seq, send_ts, req_ts, frame_word, six bytes, reserved16, reserved32
  constexpr size_t kHead = 2 + 2 + 4 + 4 + 2 + 2 + 4 + 4 + 6 + 2 + 4;
  uint16_t n = 0;
  const char* head = takeHeadAndPayload(u, kHead, n);
  if (head == nullptr) return false;
  fixed_reader r(head + 8);
  out.uid = r.get<uint32_t>();
  out.seq = r.get<uint16_t>();
  out.sentTs = r.get<uint16_t>();
  out.rexferReqTs = r.get<uint32_t>();
  readVideoDesc(r, out);
  // FLAG_FROM_VOS_VIDEO is not set for retransmitted video. The toRecord overload for
  // PVideoRexferRes4 sets the same two flags, and the two must stay in step.
  out.flags = video_packet_t::FLAG_REXFERRED | video_packet_t::FLAG_REXFER_REQ_TS;
  attachPayload(out, head + kHead + 2, n);
  out.recvTs = recvTs;
  out.linkId = linkId;
  return true;
}

bool video_stat::operator==(const video_stat& o) const {
  for (size_t i = 0; i < 6; ++i) {
    if (words[i] != o.words[i]) return false;
  }
  return lost == o.lost && rate_up == o.rate_up && rate_down == o.rate_down;
}

// The field order is the wire format and must match operator>> below.
commons::packer& operator<<(commons::packer& p, const video_stat& v) {
  for (uint16_t w : v.words) p << w;
  return p << v.lost << v.rate_up << v.rate_down;
}

commons::unpacker& operator>>(commons::unpacker& u, video_stat& v) {
  for (uint16_t& w : v.words) u >> w;
  return u >> v.lost >> v.rate_up >> v.rate_down;
}

link_address_item link_address_item::of(const commons::ip::sockaddr_t& addr) {
  link_address_item item;
  // Any other address family yields the default item.
  if (!addr.is_ipv4() && !addr.is_ipv6()) return item;
  // Both layouts keep the port at offset 2 and a 4-byte word at offset 4 (the IPv4 address or
  // the IPv6 flow information); the wire takes their bytes in memory order.
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&addr);
  // Port 8080 lies in memory as the bytes 1F 90 and becomes 0x901F here. Building the value from
  // single bytes gives the same result on hosts of either byte order.
  item.port = static_cast<uint16_t>(raw[2] | (raw[3] << 8));
  item.ip = static_cast<uint32_t>(raw[4]) | (static_cast<uint32_t>(raw[5]) << 8) |
            (static_cast<uint32_t>(raw[6]) << 16) | (static_cast<uint32_t>(raw[7]) << 24);
  return item;
}

// Packs the wrapped packet with its own length, service and uri, which decodeUserReport needs to
// recognise it.
bool PUserReport::setReport(const commons::packet& wrapped) {
  // Frame head, cid, uid and the string's count word leave this much for the wrapped frame.
  constexpr size_t kMaxWrapped = commons::packer::kMaxFrame - 6 - 8 - 2;
  commons::packer p;
  wrapped.pack(p);
  if (p.overflow() || p.length() > kMaxWrapped) {
    // A packet that does not fit clears the report, so the content of an earlier call cannot be
    // sent in its place.
    report.clear();
    return false;
  }
  report.assign(p.buffer(), p.length());
  return true;
}

void PAudioRexferRes_v3::marshall(commons::packer& p) const {
  commons::packet::marshall(p);
  uint16_t n = static_cast<uint16_t>(items.size());
  p << n;
  // The loop runs to the count just written, not to items.size(), so the count word and the items
  // that follow agree.
  for (uint16_t i = 0; i < n; ++i) p << items[i].first << items[i].second;
}

void PAudioRexferRes_v3::unmarshall(commons::unpacker& u) {
  commons::packet::unmarshall(u);
  items.clear();
  uint16_t n = u.pop_count(kRexferItemMinBytes);
  items.reserve(n);
  for (uint16_t i = 0; i < n && !u.failed(); ++i) {
    uint32_t reqTs = u.pop_uint32();
    std::string frame = u.pop_string();
    // An item cut off midway is not added, but the whole items before it stay in the list, so the
    // caller must check the unpacker's failed state before using them.
    if (u.failed()) break;
    items.emplace_back(reqTs, std::move(frame));
  }
}

void toRecord(PAudioData_v2&& p, int64_t recvTs, uint32_t linkId, audio_packet_t& out) {
  audioToRecord(std::move(p), recvTs, linkId, out);
}

void toRecord(PAudioRexferRes_v2&& p, int64_t recvTs, uint32_t linkId, audio_packet_t& out) {
  audioToRecord(std::move(p), recvTs, linkId, out);
}

void toRecord(PVideoData3&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out) {
  // Only the payload leaves p here, so the descriptor fields are still there for the next call.
  stamp(out, p.uid, p.seq, p.send_ts, recvTs, linkId, std::move(p.payload));
  videoDescToRecord(p, out);
  out.flags = video_packet_t::FLAG_FROM_VOS_VIDEO;
  out.rexferReqTs = 0;
}

void toRecord(PVideoDataHigh&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out) {
  oldVideoToRecord(std::move(p), recvTs, linkId, out);
}

void toRecord(PVideoDataLow&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out) {
  oldVideoToRecord(std::move(p), recvTs, linkId, out);
}

void toRecord(PVideoDataMedium&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out) {
  oldVideoToRecord(std::move(p), recvTs, linkId, out);
}

void toRecord(PVideoRexferRes4&& p, int64_t recvTs, uint32_t linkId, video_packet_t& out) {
  stamp(out, p.uid, p.seq, p.send_ts, recvTs, linkId, std::move(p.payload));
  videoDescToRecord(p, out);
  out.flags = video_packet_t::FLAG_REXFERRED | video_packet_t::FLAG_REXFER_REQ_TS;
  out.rexferReqTs = p.req_ts;
}

void toRecord(PStreamMessage&& p, int64_t recvTs, uint32_t linkId, data_stream_packet_t& out) {
  streamToRecord(std::move(p), recvTs, linkId, out);
}

void toRecord(PStreamMessageUnreliable&& p, int64_t recvTs, uint32_t linkId,
              data_stream_packet_t& out) {
  streamToRecord(std::move(p), recvTs, linkId, out);
}

void toRecord(PStreamMessageRexferred&& p, int64_t recvTs, uint32_t linkId,
              data_stream_rexferred_packet_t& out) {
  stamp(out, p.uid, p.seq, p.send_ts, recvTs, linkId, std::move(p.payload));
  out.streamId = p.stream;
  // The request's time travels back in nak_ts and is kept in the record's rexferValue.
  out.rexferValue = p.nak_ts;
}

void toRecord(PBroadcastPacket3&& p, int64_t recvTs, uint32_t linkId, broadcast_packet_t& out) {
  stamp(out, p.uid, p.seq, p.send_ts, recvTs, linkId, std::move(p.payload));
  out.sendFlag = 0;
  out.spare = 0;
}

// This packet supplies only a uid and a payload here: sequence number and both times are set to 0,
// and the receive time passed in is ignored.
void toRecord(PBroadcastPacket&& p, int64_t, uint32_t linkId, rtc_packet_t& out) {
  stamp(out, p.uid, 0, 0, 0, linkId, std::move(p.payload));
  // Must follow stamp, which stores the payload. Code that reads this record has to take the size
  // from the payload string, not from payloadLength.
  out.payloadLength = 0;
}

// Service and uri are not compared, so the caller must know that the frame holds a PAudioData_v2.
// After a false return out may be partly filled.
bool decodeAudioFrame(const std::string& frame, PAudioData_v2& out) {
  // The frame's own length word is skipped; the string bounds the read.
  constexpr uint16_t kLengthWord = 2;
  if (frame.size() < kLengthWord || frame.size() > commons::packer::kMaxFrame) return false;
  commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), kLengthWord);
  out.unmarshall(u);
  return !u.failed();
}

namespace {

// The handler runs only after the whole packet has been parsed, and its packet is a local that
// ends with the call, so a handler must copy what it wants to keep.
template <typename P>
bool runUserReport(commons::unpacker& u, const std::function<void(P&)>& handler) {
  if (!handler) return false;
  P p;
  p.unmarshall(u);
  // The wrapped frame declares its length: bytes left over mean it is not this packet.
  if (u.failed() || u.remaining() != 0) return false;
  handler(p);
  return true;
}

}  // namespace

// Returns the uri of the packet whose handler ran. 0 covers every other outcome: a bad size,
// another service, an unknown uri, a missing handler or a body that does not parse exactly.
uint16_t decodeUserReport(const std::string& report, const user_report_handlers& handlers) {
  constexpr size_t kFrameHead = 6;
  if (report.size() < kFrameHead || report.size() > commons::packer::kMaxFrame) return 0;
  const uint16_t size = static_cast<uint16_t>(report.size());
  commons::unpacker head(report.data(), size);
  const uint16_t length = head.pop_uint16();
  const uint16_t service = head.pop_uint16();
  const uint16_t uri = head.pop_uint16();
  // The length word counts the whole frame including itself: a 40-byte report must start with 40.
  if (length != size || service != kVosServiceType) return 0;
  // From the service word on, as a link reads its datagrams.
  commons::unpacker u(report.data(), size, 2);
  bool ran = false;
  switch (uri) {
    case PListenerAudioReport_v2::URI:
      ran = runUserReport(u, handlers.listenerAudio);
      break;
    case PAudioReport_v4::URI:
      ran = runUserReport(u, handlers.audioReport);
      break;
    case PListenerVideoReport::URI:
      ran = runUserReport(u, handlers.listenerVideo);
      break;
    case PVideoBilling_v3::URI:
      ran = runUserReport(u, handlers.videoBilling);
      break;
    default:
      break;
  }
  return ran ? uri : 0;
}

void fromRecord(uint32_t cid, uint32_t uid, const audio_packet_t& r, PAudioData_v2& out) {
  audioFromRecord(cid, uid, r, out);
}

// The retransmitted packet keeps the record's sequence number and send time, so the receiver can
// place it where the first one belonged.
void fromRecord(uint32_t cid, uint32_t uid, const audio_packet_t& r, PAudioRexferRes_v2& out) {
  audioFromRecord(cid, uid, r, out);
}

// As with audio, sequence number and send time are cut to their low 16 bits.
void fromRecord(uint32_t cid, uint32_t uid, const video_packet_t& r, PVideoData3& out) {
  out.cid = cid;
  out.uid = uid;
  out.seq = static_cast<uint16_t>(r.seq);
  out.send_ts = static_cast<uint16_t>(r.sentTs);
  videoDescFromRecord(r, out);
}

// The same as PVideoData3 plus reqTs, which does not come from the record but from the caller.
void fromRecord(uint32_t cid, uint32_t uid, const video_packet_t& r, uint32_t reqTs,
                PVideoRexferRes4& out) {
  out.cid = cid;
  out.uid = uid;
  out.seq = static_cast<uint16_t>(r.seq);
  out.send_ts = static_cast<uint16_t>(r.sentTs);
  out.req_ts = reqTs;
  videoDescFromRecord(r, out);
}

void fromRecord(uint32_t cid, uint32_t uid, const data_stream_packet_t& r, PStreamMessage& out) {
  streamFromRecord(cid, uid, r, out);
}

void fromRecord(uint32_t cid, uint32_t uid, const data_stream_packet_t& r,
                PStreamMessageUnreliable& out) {
  streamFromRecord(cid, uid, r, out);
}

// The stream id is taken from the argument, not from the cached record, while sequence number,
// send time and payload are those of the cached message.
void fromRecord(uint32_t cid, uint32_t uid, const data_stream_packet_t& cached, uint16_t streamId,
                uint32_t nakTs, PStreamMessageRexferred& out) {
  out.cid = cid;
  out.uid = uid;
  out.stream = streamId;
  out.seq = cached.seq;
  out.send_ts = static_cast<uint32_t>(cached.sentTs);
  out.payload = cached.payload;
  out.nak_ts = nakTs;
}

// Carries no payload: the record's syncValue goes out as last_seq.
void fromRecord(uint32_t cid, uint32_t uid, const data_stream_sync_packet_t& r,
                PStreamMessageSync& out) {
  out.cid = cid;
  out.uid = uid;
  out.stream = r.streamId;
  out.seq = r.seq;
  out.send_ts = static_cast<uint32_t>(r.sentTs);
  out.last_seq = r.syncValue;
}

// The record's sendFlag and spare are not sent; toRecord sets both to 0 on the receiving side.
void fromRecord(uint32_t cid, uint32_t uid, const broadcast_packet_t& r, PBroadcastPacket3& out) {
  out.cid = cid;
  out.uid = uid;
  out.seq = static_cast<uint16_t>(r.seq);
  out.send_ts = static_cast<uint16_t>(r.sentTs);
  out.payload = r.payload;
}

}  // namespace protocol
}  // namespace rtc
}  // namespace tavro
