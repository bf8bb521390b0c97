/*
 * Strips the payload format from a received video packet and passes the media bytes to
 * data_callback_, with frame type, size and first-packet flag written into the caller's
 * rtp_header. ParseRtp takes the codec from the payload settings, leaves out the padding and picks
 * a parser by codec and, for H.264, by format version. A parser returns -1 when parsing fails or
 * the callback returns non-zero. Start fragments of H.264 units pass through fragment_scratch_,
 * which no lock here guards, so ParseRtp calls on one object must not overlap.
 */
#include "modules/rtp_rtcp/source/rtp_receiver_video.h"

#include <cstring>

#include "modules/rtp_rtcp/source/rtp_format_vp8.h"
#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/event_tracer.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const size_t kTypicalPacketBytes = 1500;
// Last format version that sends H.264 in the one-byte generic format.
const uint8_t kLastGenericH264FormatVersion = 9;
// The two flags combine: a header of 0x03 starts a key frame, 0x02 starts a delta frame, and 0x00
// continues a delta frame.
const uint8_t kGenericKeyFrameBit = 0x01;
const uint8_t kGenericFirstPacketBit = 0x02;

void TraceParseEvent(const RTPHeader& header) {
  // The category is looked up once, but the byte it points to is read on every call, so a later
  // change of that byte takes effect without a new lookup.
  static const unsigned char* category = EventTracer::CategoryEnabled("tavrortc_rtp");
  if (category == nullptr || *category == 0) return;
  const char* names[2] = {"seqnum", "timestamp"};
  const unsigned char types[2] = {2, 2};  // unsigned integers
  const unsigned long long values[2] = {header.sequenceNumber, header.timestamp};
  EventTracer::AddEvent('I', category, "Video::ParseRtp", 0, 2, names, types, values, 0);
}

}  // namespace

RTPReceiverVideo::RTPReceiverVideo(int32_t id, RtpData* data_callback)
    : RTPReceiverStrategy(data_callback), id_(id) {
  // Lets a start fragment of up to 1500 bytes be copied without allocating; a larger one makes the
  // vector grow.
  fragment_scratch_.reserve(kTypicalPacketBytes);
}

RTPReceiverVideo::~RTPReceiverVideo() {}

int32_t RTPReceiverVideo::ParseRtp(TavroRtcRTPHeader* rtp_header,
                                   const PayloadUnion& specific_payload, bool /*is_red*/,
                                   const uint8_t* payload, uint16_t payload_length,
                                   int64_t /*timestamp_ms*/, bool is_first_packet) {
  TraceParseEvent(rtp_header->header);
  rtp_header->type.Video.codec = specific_payload.Video.videoCodecType;
  // The receiver has checked that padding lies within the payload.
  const size_t payload_data_length = payload_length - rtp_header->header.paddingLength;
  // A packet of padding alone, such as 200 bytes with a padding length of 200, still reaches the
  // callback with its header. Returning here also guarantees the parsers below at least one byte.
  if (payload_data_length == 0) {
    return data_callback_->OnPayloadData(nullptr, 0, rtp_header) == 0 ? 0 : -1;
  }
  switch (rtp_header->type.Video.codec) {
    case kRtpVideoVp8:
      return ReceiveVp8Codec(rtp_header, payload, payload_data_length);
    case kRtpVideoH264:
      rtp_header->type.Video.isFirstPacket = is_first_packet;
      // Version 9 still takes the generic path, version 10 is the first to be parsed as H.264 RTP
      // format.
      if (rtp_header->formatVersion > kLastGenericH264FormatVersion) {
        return ReceiveH264Codec(rtp_header, payload, payload_data_length);
      }
      return ReceiveGenericCodec(rtp_header, payload, payload_data_length);
    case kRtpVideoGeneric:
      rtp_header->type.Video.isFirstPacket = is_first_packet;
      return ReceiveGenericCodec(rtp_header, payload, payload_data_length);
    default:
      return -1;
  }
}

// Reads payload[0] unchecked and subtracts one from the length, so it relies on ParseRtp having
// handled empty payloads. A payload of just the header byte is delivered with length 0.
int32_t RTPReceiverVideo::ReceiveGenericCodec(TavroRtcRTPHeader* rtp_header, const uint8_t* payload,
                                              size_t payload_length) {
  const uint8_t generic_header = payload[0];
  rtp_header->frameType = (generic_header & kGenericKeyFrameBit) ? kVideoFrameKey : kVideoFrameDelta;
  // The sender's bit replaces the first-packet value that ParseRtp stored.
  rtp_header->type.Video.isFirstPacket = (generic_header & kGenericFirstPacketBit) != 0;
  const int32_t result = data_callback_->OnPayloadData(
      payload + 1, static_cast<uint16_t>(payload_length - 1), rtp_header);
  return result == 0 ? 0 : -1;
}

int32_t RTPReceiverVideo::ReceiveH264Codec(TavroRtcRTPHeader* rtp_header, const uint8_t* payload,
                                           size_t payload_length) {
  // Only the start fragment of a fragmented unit is written to by the depacketiser.
  uint8_t* parse_bytes = const_cast<uint8_t*>(payload);
  // The length test must come first, as it makes payload[1] readable. With the standard H.264 bit
  // layout, bytes 0x7C 0x85 are a fragment with the start bit set and get copied, while 0x7C 0x05
  // is a later fragment and is parsed straight from the caller's buffer.
  if (payload_length >= kH264FuAHeaderSize && (payload[0] & kH264NalTypeMask) == kH264FuANalType &&
      (payload[1] & kH264FuStartBit) != 0) {
    // Overwrites the previous start fragment, so bytes handed out from this buffer hold only until
    // the next one arrives. The vector keeps its capacity between packets.
    fragment_scratch_.assign(payload, payload + payload_length);
    parse_bytes = fragment_scratch_.data();
  }
  RtpDepacketizer::ParsedPayload parsed;
  // A refused payload never reaches the callback, and the frame type and size in rtp_header are
  // still as the caller passed them.
  if (!h264_depacketizer_.Parse(&parsed, parse_bytes, payload_length)) return -1;

  rtp_header->frameType = parsed.frame_type;
  RTPVideoHeader& video = rtp_header->type.Video;
  const RTPVideoHeader& parsed_video = parsed.type.Video;
  // What the depacketiser decides; the frame number and the other values the video
  // engine puts into the H.264 member stay.
  video.width = parsed_video.width;
  video.height = parsed_video.height;
  video.rotation = 0;
  video.isFirstPacket = parsed_video.isFirstPacket;
  video.codec = parsed_video.codec;
  video.codecHeader.H264.nalUnitType = parsed_video.codecHeader.H264.nalUnitType;
  video.codecHeader.H264.packetizationKind = parsed_video.codecHeader.H264.packetizationKind;

  const int32_t result = data_callback_->OnPayloadData(
      parsed.payload, static_cast<uint16_t>(parsed.payload_length), rtp_header);
  return result == 0 ? 0 : -1;
}

int32_t RTPReceiverVideo::ReceiveVp8Codec(TavroRtcRTPHeader* rtp_header, const uint8_t* payload,
                                          size_t payload_length) {
  RtpDepacketizer::ParsedPayload parsed;
  if (!ParseVp8PayloadDescriptor(payload, payload_length, &parsed)) return -1;
  // A descriptor with no data after it counts as success but is not delivered, unlike a
  // padding-only packet, and rtp_header keeps its earlier frame type.
  if (parsed.payload_length == 0) return 0;
  rtp_header->frameType = parsed.frame_type;
  RTPVideoHeader& video = rtp_header->type.Video;
  video.isFirstPacket = parsed.type.Video.isFirstPacket;
  // Copies the VP8 member whole, so nothing the caller had put there survives, in contrast to the
  // field-by-field copy for H.264.
  video.codecHeader.VP8 = parsed.type.Video.codecHeader.VP8;
  video.width = parsed.type.Video.width;
  video.height = parsed.type.Video.height;
  video.codec = kRtpVideoVp8;
  Trace::Add(kTraceDebug, kTraceRtpRtcp, id_, "Decoder: got a rtp video frame %d x %d",
             video.width, video.height);
  const int32_t result = data_callback_->OnPayloadData(
      parsed.payload, static_cast<uint16_t>(parsed.payload_length), rtp_header);
  return result == 0 ? 0 : -1;
}

// Asks the callback to set up a decoder with the fixed 90000 Hz clock that PayloadClockRate also
// reports. Only -1 counts as failure; any other result becomes 0.
int32_t RTPReceiverVideo::InitializeDecoder(RtpFeedback* callback, int32_t id, int8_t payload_type,
                                            const char payload_name[kRtpPayloadNameSize],
                                            const PayloadUnion& /*specific_payload*/) const {
  if (callback->OnDecoderInit(id, payload_type, payload_name, 90000, 1, 0) == -1) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id, "Failed to create video decoder for payload type:%d",
               payload_type);
    return -1;
  }
  return 0;
}

// The caller's buffer must hold 12 bytes plus 4 for each CSRC. Two CSRCs give a first byte of 0x82
// and a returned length of 20.
int32_t RTPReceiverVideo::BuildRTPheader(const TavroRtcRTPHeader* rtp_header, uint8_t* data_buffer) {
  const RTPHeader& header = rtp_header->header;
  // Bounds the reads of arrOfCSRCs below and keeps the count from spilling into the flag bits
  // above it in the first byte.
  TAVRO_CHECK_LE(header.numCSRCs, kRtpCsrcSize);
  data_buffer[0] = static_cast<uint8_t>(0x80 | header.numCSRCs);  // version 2
  data_buffer[1] = static_cast<uint8_t>(header.payloadType & 0x7F);
  // The marker shares its byte with the 7-bit payload type: type 96 (0x60) with the marker set
  // becomes 0xE0.
  if (header.markerBit) data_buffer[1] |= 0x80;
  RtpUtility::AssignUWord16ToBuffer(data_buffer + 2, header.sequenceNumber);
  RtpUtility::AssignUWord32ToBuffer(data_buffer + 4, header.timestamp);
  RtpUtility::AssignUWord32ToBuffer(data_buffer + 8, header.ssrc);
  int32_t length = kRtpHeaderSize;
  for (int i = 0; i < header.numCSRCs; ++i, length += 4) {
    RtpUtility::AssignUWord32ToBuffer(data_buffer + length, header.arrOfCSRCs[i]);
  }
  return length;
}

}  // namespace TavroRTC
