/*
 * Walks a buffer of compound RTCP and hands it out one element at a time: Begin and Iterate return
 * a type code, and packet_ holds the fields that go with it. At the top level a common header is
 * read, block_end_ is set and the parser for that packet type chosen; it sets the state, so that
 * following calls read the packet's items. When the items run out, EndCurrentBlock jumps to
 * block_end_ and the same call goes on to the next header. The read helpers advance ptr_ without
 * testing bounds, so each parser must check the remaining length first. kRtcpNotValidCode ends the
 * walk.
 */
#include "modules/rtp_rtcp/source/rtcp_utility.h"

#include <cstring>

namespace TavroRTC {
namespace RTCPUtility {

namespace {

// Feedback formats (RFC 4585, 5104).
const uint8_t kFmtNack = 1;
const uint8_t kFmtTmmbr = 3;
const uint8_t kFmtTmmbn = 4;
const uint8_t kFmtSrReq = 5;
// These share numbers with the formats above: 3 is TMMBR in a transport packet and RPSI in a
// payload-specific one. The packet type must therefore be tested before the format.
const uint8_t kFmtPli = 1;
const uint8_t kFmtSli = 2;
const uint8_t kFmtRpsi = 3;
const uint8_t kFmtFir = 4;
const uint8_t kFmtAfb = 15;

// The SR, RR, feedback and APP sizes are minimums counted from the packet's first byte, including
// the 4-byte common header. The report block and VoIP body sizes count only their own bytes.
const size_t kSrSize = 28;
const size_t kRrSize = 8;
const size_t kReportBlockSize = 24;
const size_t kFeedbackHeaderSize = 12;
const size_t kAppHeaderSize = 12;
const size_t kVoipMetricsBodySize = 32;

// mantissa << exponent, saturated: a peer may send any exponent, and a shift of 32 or more is
// undefined in 32 bits.
uint32_t ShiftedBitrate(uint32_t mantissa, uint8_t exponent) {
  // Zero is answered before the exponent is looked at, so a zero mantissa with exponent 40 gives 0
  // and not the saturated value.
  if (mantissa == 0) return 0;
  if (exponent >= 32) return 0xFFFFFFFFu;
  // Callers pass at most 18 bits of mantissa, and the exponent is at most 31 here, so the 64-bit
  // product cannot overflow. 250000 with exponent 2 gives 1000000.
  const uint64_t value = static_cast<uint64_t>(mantissa) << exponent;
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

bool RTCPParseCommonHeader(const uint8_t* data, const uint8_t* data_end,
                           RTCPCommonHeader* header) {
  // Only the four header bytes have to be present. Whether the whole packet fits is left to the
  // caller, and IterateTopLevel checks it. The length field counts 32-bit words less one, so a
  // field of 6 gives (6 + 1) * 4 = 28 octets.
  if (data == nullptr || data_end - data < 4) return false;
  header->V = data[0] >> 6;
  header->P = (data[0] & 0x20) != 0;
  header->IC = data[0] & 0x1F;
  header->PT = data[1];
  // Kept in 16 bits as on the wire: 0x3FFF words give 0 and an invalid header.
  header->LengthInOctets = static_cast<uint16_t>(((data[2] << 8) + data[3] + 1) * 4);
  return header->V == 2 && header->LengthInOctets != 0;
}

// The buffer is not copied, so it must stay alive and unchanged as long as the parser is used. A
// null buffer leaves valid_ false, and each step then answers kRtcpNotValidCode.
RTCPParserV2::RTCPParserV2(const uint8_t* data, size_t length, bool rtcp_reduced_size_enable)
    : data_(data),
      data_end_(data != nullptr ? data + length : nullptr),
      block_end_(data),
      ptr_(data),
      valid_(false),
      reduced_size_(rtcp_reduced_size_enable),
      state_(State::kTopLevel),
      number_of_blocks_(0),
      packet_type_(kRtcpNotValidCode),
      packet_() {
  Validate();
}

void RTCPParserV2::Validate() {
  if (data_ == nullptr) return;
  RTCPCommonHeader header;
  if (!RTCPParseCommonHeader(data_, data_end_, &header)) return;
  // A compound buffer must open with a sender or receiver report; reduced-size mode lets any
  // packet type come first. Only the first header is looked at here, so later packets can still
  // end the walk early.
  if (!reduced_size_ && header.PT != PT_SR && header.PT != PT_RR) return;
  valid_ = true;
}

RTCPPacketTypes RTCPParserV2::Begin() {
  // Rewinds to the first packet, so the same buffer can be walked more than once. The item count
  // needs no reset because the top level sets it before an item parser reads it.
  ptr_ = data_;
  block_end_ = data_;
  state_ = State::kTopLevel;
  return Iterate();
}

RTCPPacketTypes RTCPParserV2::Iterate() {
  // Set first so that a step which finds nothing more answers kRtcpNotValidCode; a parser
  // overwrites it only once it has an element.
  packet_type_ = kRtcpNotValidCode;
  if (!valid_) return packet_type_;
  switch (state_) {
    case State::kTopLevel: IterateTopLevel(); break;
    case State::kReportBlock: IterateReportBlockItem(); break;
    case State::kSdesChunk: IterateSdesChunk(); break;
    case State::kBye: IterateByeItem(); break;
    case State::kExtendedJitterItem: IterateExtendedJitterItem(); break;
    case State::kRtpfbNackItem: IterateNackItem(); break;
    case State::kRtpfbTmmbrItem: IterateTmmbrItem(false); break;
    case State::kRtpfbTmmbnItem: IterateTmmbrItem(true); break;
    case State::kPsfbSliItem: IterateSliItem(); break;
    case State::kPsfbRpsiItem: IterateRpsiItem(); break;
    case State::kPsfbFirItem: IterateFirItem(); break;
    case State::kPsfbAppItem: IteratePsfbAppItem(); break;
    case State::kPsfbRembItem: IteratePsfbRembItem(); break;
    case State::kAppItem: IterateAppItem(); break;
  }
  return packet_type_;
}

void RTCPParserV2::EndCurrentBlock() {
  // Jumping to the packet's declared end, not to where reading stopped, skips unread items,
  // extensions and padding and puts ptr_ on the next header.
  ptr_ = block_end_;
  state_ = State::kTopLevel;
}

uint16_t RTCPParserV2::Read16() {
  const uint16_t value = static_cast<uint16_t>((ptr_[0] << 8) | ptr_[1]);
  ptr_ += 2;
  return value;
}

uint32_t RTCPParserV2::Read32() {
  const uint32_t value = (static_cast<uint32_t>(ptr_[0]) << 24) |
                         (static_cast<uint32_t>(ptr_[1]) << 16) |
                         (static_cast<uint32_t>(ptr_[2]) << 8) | ptr_[3];
  ptr_ += 4;
  return value;
}

void RTCPParserV2::IterateTopLevel() {
  for (;;) {
    RTCPCommonHeader header;
    // Also the normal way out: at the end of the buffer no header is left, and the type is still
    // kRtcpNotValidCode.
    if (!RTCPParseCommonHeader(ptr_, data_end_, &header)) return;
    // The position of a following header would be unknown, so the walk stops here instead of
    // skipping. Once this test has passed, the parsers may rely on block_end_ lying within the
    // buffer.
    if (header.LengthInOctets > data_end_ - ptr_) return;  // ends beyond the buffer
    block_end_ = ptr_ + header.LengthInOctets;
    switch (header.PT) {
      case PT_SR:
        number_of_blocks_ = header.IC;
        if (!ParseSR()) {
          packet_type_ = kRtcpNotValidCode;  // a short SR ends the walk
        }
        return;
      case PT_RR:
        number_of_blocks_ = header.IC;
        if (!ParseRR()) packet_type_ = kRtcpNotValidCode;
        return;
      case PT_SDES:
        number_of_blocks_ = header.IC;
        if (ParseSDES()) return;
        break;
      case PT_BYE:
        number_of_blocks_ = header.IC;
        if (ParseBYE()) return;
        break;
      case PT_APP:
        if (ParseAPP(header)) return;
        break;
      case PT_RTPFB:
      case PT_PSFB:
        if (ParseFBCommon(header)) return;
        break;
      case PT_XR:
        if (ParseXR()) return;
        break;
      case PT_IJ:
        number_of_blocks_ = header.IC;
        if (ParseIJ()) return;
        break;
      default:
        // Unknown packet types are skipped whole. The loop is bound to finish, since a valid
        // header has at least 4 octets and each skip therefore moves ptr_ forward.
        EndCurrentBlock();
        break;
    }
    // The packet was skipped: read the next header in the same call.
  }
}

// Each item step: when no further item is there, return to the top level within this call.
void RTCPParserV2::IterateReportBlockItem() {
  if (!ParseReportBlockItem()) IterateTopLevel();
}
void RTCPParserV2::IterateSdesChunk() {
  if (!ParseSDESChunk()) IterateTopLevel();
}
void RTCPParserV2::IterateByeItem() {
  if (!ParseBYEItem()) IterateTopLevel();
}
void RTCPParserV2::IterateExtendedJitterItem() {
  if (!ParseIJItem()) IterateTopLevel();
}
void RTCPParserV2::IterateNackItem() {
  if (!ParseNACKItem()) IterateTopLevel();
}
void RTCPParserV2::IterateTmmbrItem(bool tmmbn) {
  if (!ParseTMMBRItem(tmmbn)) IterateTopLevel();
}
void RTCPParserV2::IterateSliItem() {
  if (!ParseSLIItem()) IterateTopLevel();
}
void RTCPParserV2::IterateRpsiItem() {
  if (!ParseRPSIItem()) IterateTopLevel();
}
void RTCPParserV2::IterateFirItem() {
  if (!ParseFIRItem()) IterateTopLevel();
}
void RTCPParserV2::IteratePsfbAppItem() {
  if (!ParsePsfbAppItem()) IterateTopLevel();
}
void RTCPParserV2::IteratePsfbRembItem() {
  if (!ParsePsfbREMBItem()) IterateTopLevel();
}
void RTCPParserV2::IterateAppItem() {
  if (!ParseAPPItem()) IterateTopLevel();
}

bool RTCPParserV2::ParseSR() {
  if (static_cast<size_t>(block_end_ - ptr_) < kSrSize) {
    EndCurrentBlock();
    return false;
  }
  // Steps over the common header, which IterateTopLevel has already decoded.
  ptr_ += 4;
  packet_type_ = kRtcpSrCode;
  packet_.SR.SenderSSRC = Read32();
  packet_.SR.NTPMostSignificant = Read32();
  packet_.SR.NTPLeastSignificant = Read32();
  packet_.SR.RTPTimestamp = Read32();
  packet_.SR.SenderPacketCount = Read32();
  packet_.SR.SenderOctetCount = Read32();
  packet_.SR.NumberOfReportBlocks = number_of_blocks_;
  // With no report blocks the packet is closed at once and the SR element still returned.
  // packet_type_ survives because EndCurrentBlock touches only the position and the state.
  if (number_of_blocks_ != 0) {
    state_ = State::kReportBlock;
  } else {
    EndCurrentBlock();
  }
  return true;
}

bool RTCPParserV2::ParseRR() {
  if (static_cast<size_t>(block_end_ - ptr_) < kRrSize) {
    EndCurrentBlock();
    return false;
  }
  ptr_ += 4;
  packet_type_ = kRtcpRrCode;
  packet_.RR.SenderSSRC = Read32();
  packet_.RR.NumberOfReportBlocks = number_of_blocks_;
  // Set even for a count of 0; the next step then finds no block and moves on to the following
  // packet.
  state_ = State::kReportBlock;
  return true;
}

bool RTCPParserV2::ParseReportBlockItem() {
  // Both limits matter: the header's count may promise more blocks than the packet holds, and the
  // packet may hold more bytes than the count covers.
  if (static_cast<size_t>(block_end_ - ptr_) < kReportBlockSize || number_of_blocks_ == 0) {
    EndCurrentBlock();  // profile extensions after the blocks are skipped
    return false;
  }
  auto& item = packet_.ReportBlockItem;
  item.SSRC = Read32();
  item.FractionLost = Read8();
  // The loss count is 24 bits wide, read as one high byte and two low ones: bytes 00 01 02 give
  // 258.
  item.CumulativeNumOfPacketsLost = static_cast<uint32_t>(Read8()) << 16;
  item.CumulativeNumOfPacketsLost |= Read16();
  item.ExtendedHighestSequenceNumber = Read32();
  item.Jitter = Read32();
  item.LastSR = Read32();
  item.DelayLastSR = Read32();
  --number_of_blocks_;
  packet_type_ = kRtcpReportBlockItemCode;
  return true;
}

bool RTCPParserV2::ParseSDES() {
  // Needs room for the header and at least one chunk SSRC. This step reports only that an SDES
  // packet began; the names follow from ParseSDESChunk.
  if (block_end_ - ptr_ < 8) {
    EndCurrentBlock();
    return false;
  }
  ptr_ += 4;
  state_ = State::kSdesChunk;
  packet_type_ = kRtcpSdesCode;
  return true;
}

bool RTCPParserV2::ParseSDESChunk() {
  if (number_of_blocks_ == 0) {
    EndCurrentBlock();
    return false;
  }
  --number_of_blocks_;
  // A chunk without a CNAME is passed over and the next one read in this step.
  while (ptr_ < block_end_) {
    // Fewer than four bytes cannot hold another SSRC, so the remainder is skipped as the packet's
    // tail.
    if (block_end_ - ptr_ < 4) break;
    const uint32_t ssrc = Read32();
    // ptr_ now stands on the chunk's first item. After a refused item ParseSDESItem has moved ptr_
    // to block_end_, which ends this loop as well.
    if (ParseSDESItem()) {
      packet_.CName.SenderSSRC = ssrc;
      return true;
    }
  }
  EndCurrentBlock();
  return false;
}

// True when the chunk held a CNAME and ended with its END item; on a bad or truncated item the
// rest of the packet is skipped. The CNAME is kept aside until the END item so that only a
// whole chunk reaches the element: a refused item leaves the previous element untouched.
bool RTCPParserV2::ParseSDESItem() {
  char cname[RTCPUtility::kCnameSize];
  bool found_cname = false;
  size_t item_octets_read = 0;
  while (ptr_ < block_end_) {
    const uint8_t tag = Read8();
    ++item_octets_read;
    if (tag == 0) {
      // The chunk ends on a 32-bit boundary, counting the END byte.
      while (item_octets_read % 4 != 0 && ptr_ < block_end_) {
        ++ptr_;
        ++item_octets_read;
      }
      if (found_cname) {
        memcpy(packet_.CName.CName, cname, sizeof(cname));
        packet_type_ = kRtcpSdesChunkCode;
      }
      return found_cname;
    }
    if (ptr_ >= block_end_) break;
    const uint8_t len = Read8();
    ++item_octets_read;
    // Equality is refused too, because at least the END byte must follow the text.
    if (len >= block_end_ - ptr_) break;  // text must end before the packet end
    // Other item types are stepped over by their length. If a chunk carries several CNAME items,
    // the last one wins.
    if (tag == 1) {
      for (uint8_t i = 0; i < len; ++i) {
        const uint8_t c = ptr_[i];
        // Accepts ASCII from the space up to the opening brace, apart from the percent sign and
        // the backslash. One refused character drops the rest of the SDES packet, including chunks
        // after this one.
        if (c < ' ' || c > '{' || c == '%' || c == '\\') {
          EndCurrentBlock();
          packet_type_ = kRtcpNotValidCode;
          return false;
        }
        cname[i] = static_cast<char>(c);
      }
      cname[len] = 0;
      found_cname = true;
    }
    ptr_ += len;
    item_octets_read += len;
  }
  // Reached when the packet ends before an END item. A CNAME read so far is discarded, as its
  // chunk was not complete.
  EndCurrentBlock();
  packet_type_ = kRtcpNotValidCode;
  return false;
}

bool RTCPParserV2::ParseBYE() {
  // No size check is needed for this step, as a valid header has at least 4 octets. ParseBYEItem
  // tests what follows.
  ptr_ += 4;
  state_ = State::kBye;
  return ParseBYEItem();
}

bool RTCPParserV2::ParseBYEItem() {
  const ptrdiff_t length = block_end_ - ptr_;
  if (length < 4 || number_of_blocks_ == 0) {
    EndCurrentBlock();
    return false;
  }
  packet_type_ = kRtcpByeCode;
  // Only the first SSRC is reported. With a count of 3 and 12 bytes left, this reads 4 and the
  // next line steps over the other 8.
  packet_.BYE.SenderSSRC = Read32();
  // The further SSRCs are passed over when they fit.
  if (length >= 4 * number_of_blocks_) ptr_ += (number_of_blocks_ - 1) * 4;
  // Makes the next step find no item and close the packet, which also skips a reason text.
  number_of_blocks_ = 0;
  return true;
}

bool RTCPParserV2::ParseIJ() {
  if (block_end_ - ptr_ < 4) {
    EndCurrentBlock();
    return false;
  }
  ptr_ += 4;
  state_ = State::kExtendedJitterItem;
  packet_type_ = kRtcpExtendedIjCode;
  return true;
}

bool RTCPParserV2::ParseIJItem() {
  // Each item is one 32-bit jitter value, and the header's count limits how many are read.
  if (block_end_ - ptr_ < 4 || number_of_blocks_ == 0) {
    EndCurrentBlock();
    return false;
  }
  packet_.ExtendedJitterReportItem.Jitter = Read32();
  --number_of_blocks_;
  packet_type_ = kRtcpExtendedIjItemCode;
  return true;
}

bool RTCPParserV2::ParseXR() {
  if (block_end_ - ptr_ < 8) {
    EndCurrentBlock();
    return false;
  }
  ptr_ += 8;  // header and the reporter's SSRC
  return ParseXRVoIPMetricItem();
}

// Only the first block is examined, and only a VoIP-metrics block yields an element.
bool RTCPParserV2::ParseXRVoIPMetricItem() {
  if (block_end_ - ptr_ < 4) {
    EndCurrentBlock();
    return false;
  }
  // Looks for block type 7 with a length of 8 words, which is the 32-byte body tested below. The
  // bytes are only peeked at, so ptr_ has not moved when the block is refused.
  if (ptr_[0] != 7 || ptr_[1] != 0 || ptr_[3] != 8) {
    EndCurrentBlock();
    return false;
  }
  ptr_ += 4;
  // The body is 32 bytes: with fewer left the packet is skipped rather than read past.
  if (static_cast<size_t>(block_end_ - ptr_) < kVoipMetricsBodySize) {
    EndCurrentBlock();
    return false;
  }
  // The reads below follow the wire order and together consume exactly the 32 bytes checked above,
  // counting the reserved one. Adding, dropping or reordering one shifts every field after it.
  RTCPPacketXRVOIPMetricItem& m = packet_.XRVOIPMetricItem;
  m.SSRC = Read32();
  m.lossRate = Read8();
  m.discardRate = Read8();
  m.burstDensity = Read8();
  m.gapDensity = Read8();
  m.burstDuration = Read16();
  m.gapDuration = Read16();
  m.roundTripDelay = Read16();
  m.endSystemDelay = Read16();
  m.signalLevel = Read8();
  m.noiseLevel = Read8();
  m.RERL = Read8();
  m.Gmin = Read8();
  m.Rfactor = Read8();
  m.extRfactor = Read8();
  m.MOSLQ = Read8();
  m.MOSCQ = Read8();
  m.RXconfig = Read8();
  ++ptr_;  // reserved
  m.JBnominal = Read16();
  m.JBmax = Read16();
  m.JBabsMax = Read16();
  packet_type_ = kRtcpXrVoipMetricCode;
  state_ = State::kTopLevel;  // the next header is expected right after the body
  return true;
}

bool RTCPParserV2::ParseFBCommon(const RTCPCommonHeader& header) {
  if (static_cast<size_t>(block_end_ - ptr_) < kFeedbackHeaderSize) {
    EndCurrentBlock();
    return false;
  }
  ptr_ += 4;
  const uint32_t sender_ssrc = Read32();
  const uint32_t media_ssrc = Read32();
  // Both feedback types share the 12-byte head read above, but their format numbers overlap, so
  // each has its own switch. The format sits in the header field that holds the item count in
  // other packets.
  if (header.PT == PT_RTPFB) {
    switch (header.IC) {
      case kFmtNack:
        packet_.NACK.SenderSSRC = sender_ssrc;
        packet_.NACK.MediaSSRC = media_ssrc;
        packet_type_ = kRtcpRtpfbNackCode;
        state_ = State::kRtpfbNackItem;
        return true;
      case kFmtTmmbr:
        packet_.TMMBR.SenderSSRC = sender_ssrc;
        packet_.TMMBR.MediaSSRC = media_ssrc;
        packet_type_ = kRtcpRtpfbTmmbrCode;
        state_ = State::kRtpfbTmmbrItem;
        return true;
      case kFmtTmmbn:
        packet_.TMMBN.SenderSSRC = sender_ssrc;
        packet_.TMMBN.MediaSSRC = media_ssrc;
        packet_type_ = kRtcpRtpfbTmmbnCode;
        state_ = State::kRtpfbTmmbnItem;
        return true;
      case kFmtSrReq:
        packet_type_ = kRtcpRtpfbSrReqCode;  // no items: stays at the top level
        return true;
      default:
        break;
    }
  } else {
    switch (header.IC) {
      case kFmtPli:
        packet_.PLI.SenderSSRC = sender_ssrc;
        packet_.PLI.MediaSSRC = media_ssrc;
        packet_type_ = kRtcpPsfbPliCode;  // no items: stays at the top level
        return true;
      case kFmtSli:
        packet_.SLI.SenderSSRC = sender_ssrc;
        packet_.SLI.MediaSSRC = media_ssrc;
        packet_type_ = kRtcpPsfbSliCode;
        state_ = State::kPsfbSliItem;
        return true;
      case kFmtRpsi:
        packet_.RPSI.SenderSSRC = sender_ssrc;
        packet_.RPSI.MediaSSRC = media_ssrc;
        packet_type_ = kRtcpPsfbRpsiCode;
        state_ = State::kPsfbRpsiItem;
        return true;
      case kFmtFir:
        packet_.FIR.SenderSSRC = sender_ssrc;
        packet_.FIR.MediaSSRC = media_ssrc;
        packet_type_ = kRtcpPsfbFirCode;
        state_ = State::kPsfbFirItem;
        return true;
      case kFmtAfb:
        packet_.PSFBAPP.SenderSSRC = sender_ssrc;
        packet_.PSFBAPP.MediaSSRC = media_ssrc;
        packet_type_ = kRtcpPsfbAppCode;
        state_ = State::kPsfbAppItem;
        return true;
      default:
        break;
    }
  }
  // An unknown format is skipped whole, and IterateTopLevel goes on to the next packet.
  EndCurrentBlock();
  return false;
}

bool RTCPParserV2::ParseNACKItem() {
  // The packet has no item count: items are read until fewer than four bytes are left. The same
  // holds for TMMBR, TMMBN, SLI and FIR items, each with its own size.
  if (block_end_ - ptr_ < 4) {
    EndCurrentBlock();
    return false;
  }
  packet_.NACKItem.PacketID = Read16();
  packet_.NACKItem.BitMask = Read16();
  packet_type_ = kRtcpRtpfbNackItemCode;
  return true;
}

bool RTCPParserV2::ParseTMMBRItem(bool tmmbn) {
  if (block_end_ - ptr_ < 8) {
    EndCurrentBlock();
    return false;
  }
  const uint32_t ssrc = Read32();
  // Four bytes pack a 6-bit exponent, a 17-bit mantissa and a 9-bit overhead. Bytes 18 7A 12 28
  // (hex) give exponent 6, mantissa 122 * 128 + 9 = 15625 and overhead 40; 15625 << 6 is 1000000
  // bit/s, stored as 1000 kbit/s.
  const uint8_t b4 = Read8();
  const uint8_t b5 = Read8();
  const uint8_t b6 = Read8();
  const uint8_t b7 = Read8();
  const uint8_t exponent = b4 >> 2;
  const uint32_t mantissa = (static_cast<uint32_t>(b4 & 0x03) << 15) |
                            (static_cast<uint32_t>(b5) << 7) | (b6 >> 1);
  const uint32_t overhead = (static_cast<uint32_t>(b6 & 0x01) << 8) | b7;
  // Both kinds have the same wire layout, so the flag only selects the target element and the type
  // code.
  auto& item = tmmbn ? packet_.TMMBNItem : packet_.TMMBRItem;
  item.SSRC = ssrc;
  // kbit/s from bit/s, in 64 bits: a 17-bit mantissa shifted by up to 46 still fits.
  uint64_t kbps = 0xFFFFFFFFu;
  // A zero mantissa means 0 whatever the exponent. An exponent above 46 skips the shift and keeps
  // the saturated start value.
  if (mantissa == 0) kbps = 0;
  else if (exponent <= 46) kbps = (static_cast<uint64_t>(mantissa) << exponent) / 1000;
  item.MaxTotalMediaBitRate = kbps > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kbps);
  item.MeasuredOverhead = overhead;
  packet_type_ = tmmbn ? kRtcpRtpfbTmmbnItemCode : kRtcpRtpfbTmmbrItemCode;
  return true;
}

bool RTCPParserV2::ParseSLIItem() {
  if (block_end_ - ptr_ < 4) {
    EndCurrentBlock();
    return false;
  }
  const uint32_t buffer = Read32();
  // The word splits into 13, 13 and 6 bits from the top. 0x00500081 gives first macroblock 10,
  // count 2 and picture id 1.
  packet_.SLIItem.FirstMB = static_cast<uint16_t>(buffer >> 19);
  packet_.SLIItem.NumberOfMB = static_cast<uint16_t>((buffer >> 6) & 0x1FFF);
  packet_.SLIItem.PictureId = static_cast<uint8_t>(buffer & 0x3F);
  packet_type_ = kRtcpPsfbSliItemCode;
  return true;
}

bool RTCPParserV2::ParseRPSIItem() {
  const ptrdiff_t length = block_end_ - ptr_;
  // The upper limit keeps the memcpy below within NativeBitString; the 2 stands for the padding
  // and payload type bytes, which are not copied into it.
  if (length < 4 || length > 2 + kRpsiBitStringSize) {
    EndCurrentBlock();
    return false;
  }
  // Example: with 8 bytes left the string has 6, that is 48 bits, and 10 padding bits leave 38
  // valid ones.
  const uint8_t padding_bits = Read8();
  packet_.RPSI.PayloadType = Read8();
  const int string_bytes = static_cast<int>(length) - 2;
  memcpy(packet_.RPSI.NativeBitString, ptr_, string_bytes);
  ptr_ += string_bytes;
  // More padding than bits leaves no valid bit rather than a wrapped count.
  const int valid_bits = string_bytes * 8 - padding_bits;
  packet_.RPSI.NumberOfValidBits = static_cast<uint16_t>(valid_bits > 0 ? valid_bits : 0);
  // ParseFBCommon already answered this same code for the packet's head, so one packet yields it
  // twice. The payload type and bits belong to this packet only from the second time on.
  packet_type_ = kRtcpPsfbRpsiCode;
  EndCurrentBlock();  // the whole FCI is consumed
  return true;
}

bool RTCPParserV2::ParseFIRItem() {
  if (block_end_ - ptr_ < 8) {
    EndCurrentBlock();
    return false;
  }
  packet_.FIRItem.SSRC = Read32();
  packet_.FIRItem.CommandSequenceNumber = Read8();
  // Passes the three reserved bytes that fill the item up to 8.
  ptr_ += 3;
  packet_type_ = kRtcpPsfbFirItemCode;
  return true;
}

bool RTCPParserV2::ParsePsfbAppItem() {
  // Application feedback is recognised by its four-letter identifier. Any other kind is skipped,
  // though its kRtcpPsfbAppCode element has already been returned.
  if (block_end_ - ptr_ < 4 || memcmp(ptr_, "REMB", 4) != 0) {
    EndCurrentBlock();
    return false;
  }
  ptr_ += 4;
  packet_type_ = kRtcpPsfbRembCode;
  state_ = State::kPsfbRembItem;
  return true;
}

bool RTCPParserV2::ParsePsfbREMBItem() {
  if (block_end_ - ptr_ < 4) {
    EndCurrentBlock();
    return false;
  }
  const uint8_t count = Read8();
  const uint8_t b1 = Read8();
  const uint8_t exponent = b1 >> 2;
  // The mantissa has 18 bits: two from the low end of b1 above the 16 read here. The other six
  // bits of b1 are the exponent.
  const uint32_t mantissa = (static_cast<uint32_t>(b1 & 0x03) << 16) | Read16();
  // Tested before the element is written, so a list that is cut short does not leave a half-filled
  // REMB item behind.
  if (block_end_ - ptr_ < 4 * static_cast<ptrdiff_t>(count)) {
    EndCurrentBlock();  // the SSRC list must fit in the packet
    return false;
  }
  packet_.REMBItem.NumberOfSSRCs = count;
  packet_.REMBItem.BitRate = ShiftedBitrate(mantissa, exponent);
  // count comes from a single byte, so up to 255 entries can be written and SSRCs needs room for
  // that many.
  for (uint8_t i = 0; i < count; ++i) packet_.REMBItem.SSRCs[i] = Read32();
  packet_type_ = kRtcpPsfbRembItemCode;
  return true;
}

bool RTCPParserV2::ParseAPP(const RTCPCommonHeader& header) {
  if (static_cast<size_t>(block_end_ - ptr_) < kAppHeaderSize) {
    EndCurrentBlock();
    return false;
  }
  ptr_ += 8;  // header and SSRC
  // In an APP packet the header's 5-bit count field carries the subtype.
  packet_.APP.SubType = header.IC;
  packet_.APP.Name = Read32();
  packet_type_ = kRtcpAppCode;
  state_ = State::kAppItem;
  return true;
}

bool RTCPParserV2::ParseAPPItem() {
  const ptrdiff_t length = block_end_ - ptr_;
  if (length < 4) {
    EndCurrentBlock();
    return false;
  }
  // A payload longer than kAppDataChunk comes out as several elements in order, because the state
  // stays at kAppItem until fewer than four bytes are left. A reader has to append each piece
  // before the next step overwrites Data and Size.
  const uint16_t take = static_cast<uint16_t>(length >= kAppDataChunk ? kAppDataChunk : length);
  memcpy(packet_.APP.Data, ptr_, take);
  packet_.APP.Size = take;
  ptr_ += take;
  packet_type_ = kRtcpAppItemCode;
  return true;
}

}  // namespace RTCPUtility
}  // namespace TavroRTC
