// Reader of one buffer of RTCP (a compound, or a reduced-size packet): it hands the content out
// as a flat sequence of typed elements, a packet element followed by one element per item in it.
// The buffer comes from outside: every read is bounds-checked against the current packet and the
// buffer end, the buffer is never written, and nothing is allocated. A truncated SR/RR or a bad
// header ends the walk; other truncated or unknown content skips the rest of its packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {
namespace RTCPUtility {

enum RTCPPacketTypes {
  kRtcpNotValidCode = 0,
  kRtcpRrCode = 1,
  kRtcpSrCode = 2,
  kRtcpReportBlockItemCode = 3,
  kRtcpSdesCode = 4,
  kRtcpSdesChunkCode = 5,
  kRtcpByeCode = 6,
  kRtcpExtendedIjCode = 7,
  kRtcpExtendedIjItemCode = 8,
  kRtcpRtpfbNackCode = 9,
  kRtcpRtpfbNackItemCode = 10,
  kRtcpPsfbPliCode = 11,
  kRtcpPsfbRpsiCode = 12,
  kRtcpPsfbSliCode = 13,
  kRtcpPsfbSliItemCode = 14,
  kRtcpPsfbAppCode = 15,
  kRtcpPsfbRembCode = 16,
  kRtcpPsfbRembItemCode = 17,
  kRtcpRtpfbTmmbrCode = 18,
  kRtcpRtpfbTmmbrItemCode = 19,
  kRtcpRtpfbTmmbnCode = 20,
  kRtcpRtpfbTmmbnItemCode = 21,
  kRtcpPsfbFirCode = 22,
  kRtcpPsfbFirItemCode = 23,
  kRtcpRtpfbSrReqCode = 24,
  kRtcpXrVoipMetricCode = 25,
  kRtcpAppCode = 26,
  kRtcpAppItemCode = 27,
};

enum RTCPPT {
  PT_IJ = 195,
  PT_SR = 200,
  PT_RR = 201,
  PT_SDES = 202,
  PT_BYE = 203,
  PT_APP = 204,
  PT_RTPFB = 205,
  PT_PSFB = 206,
  PT_XR = 207,
};

const int kCnameSize = 256;          // with its terminator
const int kRpsiBitStringSize = 30;   // the largest RPSI bit string, in bytes
const int kAppDataChunk = 128;       // APP data handed out per element
const int kRembMaxSsrcs = 255;

struct RTCPCommonHeader {
  uint8_t V = 0;
  bool P = false;
  uint8_t IC = 0;  // item count or feedback format
  uint8_t PT = 0;
  uint16_t LengthInOctets = 0;
};

// The XR VoIP-metrics body (block type 7) as it is on the wire, field by field.
struct RTCPPacketXRVOIPMetricItem {
  uint32_t SSRC = 0;
  uint8_t lossRate = 0, discardRate = 0, burstDensity = 0, gapDensity = 0;
  uint16_t burstDuration = 0, gapDuration = 0, roundTripDelay = 0, endSystemDelay = 0;
  uint8_t signalLevel = 0, noiseLevel = 0, RERL = 0, Gmin = 0, Rfactor = 0, extRfactor = 0,
          MOSLQ = 0, MOSCQ = 0, RXconfig = 0;
  uint16_t JBnominal = 0, JBmax = 0, JBabsMax = 0;
};

// The fields of the current element; only those of its type are meaningful.
struct RTCPPacket {
  struct {
    uint32_t SenderSSRC, NTPMostSignificant, NTPLeastSignificant, RTPTimestamp,
        SenderPacketCount, SenderOctetCount;
    uint8_t NumberOfReportBlocks;
  } SR;
  struct {
    uint32_t SenderSSRC;
    uint8_t NumberOfReportBlocks;
  } RR;
  struct {
    uint32_t SSRC;
    uint8_t FractionLost;
    uint32_t CumulativeNumOfPacketsLost, ExtendedHighestSequenceNumber, Jitter, LastSR,
        DelayLastSR;
  } ReportBlockItem;
  struct {
    uint32_t SenderSSRC;
    char CName[kCnameSize];
  } CName;
  struct {
    uint32_t SenderSSRC;
  } BYE;
  struct {
    uint32_t Jitter;
  } ExtendedJitterReportItem;
  struct {
    uint32_t SenderSSRC, MediaSSRC;
  } NACK, PLI, SLI, TMMBR, TMMBN, FIR, PSFBAPP;
  struct {
    uint16_t PacketID, BitMask;
  } NACKItem;
  struct {
    uint32_t SenderSSRC, MediaSSRC;
    uint8_t PayloadType;
    uint16_t NumberOfValidBits;
    uint8_t NativeBitString[kRpsiBitStringSize];
  } RPSI;
  struct {
    uint16_t FirstMB, NumberOfMB;
    uint8_t PictureId;
  } SLIItem;
  struct {
    uint32_t BitRate;  // bit/s
    uint8_t NumberOfSSRCs;
    uint32_t SSRCs[kRembMaxSsrcs];
  } REMBItem;
  struct {
    uint32_t SSRC, MaxTotalMediaBitRate;  // kbit/s
    uint32_t MeasuredOverhead;
  } TMMBRItem, TMMBNItem;
  struct {
    uint32_t SSRC;
    uint8_t CommandSequenceNumber;
  } FIRItem;
  RTCPPacketXRVOIPMetricItem XRVOIPMetricItem;
  struct {
    uint8_t SubType;
    uint32_t Name;
    uint8_t Data[kAppDataChunk];
    uint16_t Size;
  } APP;
};

// Reads the common header at data; false when fewer than 4 bytes, V is not 2 or the byte
// length is 0 in 16 bits.
bool RTCPParseCommonHeader(const uint8_t* data, const uint8_t* data_end,
                           RTCPCommonHeader* header);

class RTCPParserV2 {
 public:
  // data is borrowed and must outlive the parser. Without reduced-size RTCP the first packet
  // must be an SR or an RR.
  RTCPParserV2(const uint8_t* data, size_t length, bool rtcp_reduced_size_enable);

  bool IsValid() const { return valid_; }
  RTCPPacketTypes Begin();
  RTCPPacketTypes Iterate();
  RTCPPacketTypes PacketType() const { return packet_type_; }
  const RTCPPacket& Packet() const { return packet_; }
  // Bytes from the read position to the end of the whole buffer.
  ptrdiff_t LengthLeft() const { return data_end_ - ptr_; }

 private:
  enum class State {
    kTopLevel = 0,
    kReportBlock = 1,
    kSdesChunk = 2,
    kBye = 3,
    kExtendedJitterItem = 4,
    kRtpfbNackItem = 5,
    kRtpfbTmmbrItem = 6,
    kRtpfbTmmbnItem = 7,
    kPsfbSliItem = 8,
    kPsfbRpsiItem = 9,
    kPsfbFirItem = 10,
    kPsfbAppItem = 11,
    kPsfbRembItem = 12,
    kAppItem = 14,
  };

  void Validate();
  void EndCurrentBlock();
  void IterateTopLevel();
  void IterateReportBlockItem();
  void IterateSdesChunk();
  void IterateByeItem();
  void IterateExtendedJitterItem();
  void IterateNackItem();
  void IterateTmmbrItem(bool tmmbn);
  void IterateSliItem();
  void IterateRpsiItem();
  void IterateFirItem();
  void IteratePsfbAppItem();
  void IteratePsfbRembItem();
  void IterateAppItem();

  bool ParseRR();
  bool ParseSR();
  bool ParseReportBlockItem();
  bool ParseSDES();
  bool ParseSDESChunk();
  bool ParseSDESItem();
  bool ParseBYE();
  bool ParseBYEItem();
  bool ParseIJ();
  bool ParseIJItem();
  bool ParseXR();
  bool ParseXRVoIPMetricItem();
  bool ParseFBCommon(const RTCPCommonHeader& header);
  bool ParseNACKItem();
  bool ParseTMMBRItem(bool tmmbn);
  bool ParseSLIItem();
  bool ParseRPSIItem();
  bool ParseFIRItem();
  bool ParsePsfbAppItem();
  bool ParsePsfbREMBItem();
  bool ParseAPP(const RTCPCommonHeader& header);
  bool ParseAPPItem();

  // Big-endian reads at ptr_; the caller has checked the bytes are there.
  uint8_t Read8() { return *ptr_++; }
  uint16_t Read16();
  uint32_t Read32();

  const uint8_t* const data_;
  const uint8_t* const data_end_;
  const uint8_t* block_end_;  // end of the current packet
  const uint8_t* ptr_;

  bool valid_;
  const bool reduced_size_;
  State state_;
  uint8_t number_of_blocks_;
  RTCPPacketTypes packet_type_;
  RTCPPacket packet_;
};

}  // namespace RTCPUtility
}  // namespace TavroRTC
