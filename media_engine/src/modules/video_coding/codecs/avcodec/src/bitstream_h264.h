// Bit-level reading and writing of H.264 NAL unit payloads (ITU-T H.264 clause 7.2):
// fixed-length fields, exp-Golomb codes, and the NAL unit record that the parser reads
// from and the SPS writer writes into.
//
// Reads never fail towards the caller: a read past the end of the data is logged and
// yields -1 without moving the position, so a parse of one field goes on with -1 as its
// value. Parsers whose loops or indices depend on a read check for that -1 themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "system_wrappers/interface/trace.h"

// Every parse failure is traced at the debug level of the video module; the number in
// "(%d)" names the place that failed.
#define H264_PARSE_TRACE(...) \
  TavroRTC::Trace::Add(TavroRTC::kTraceDebug, TavroRTC::kTraceVideo, 0, __VA_ARGS__)

namespace TavroRTC {

// The payload of one NAL unit (behind its header byte) with a bit position. When reading,
// data holds the payload with emulation prevention removed and trailing zero bytes
// dropped (the SODB and its stop bit). A slice header sits at the front of a long
// payload, so the parser converts only a prefix first; a read beyond the prefix completes
// the conversion, and the reader sees exactly the bytes a full conversion gives.
struct BitstreamH264 {
  int64_t bit_position = 0;
  std::vector<uint8_t> data;

  // The escaped payload still to be converted, while data is only a prefix.
  const uint8_t* pending_payload = nullptr;
  size_t pending_size = 0;
  const std::vector<uint32_t>* pending_removed = nullptr;  // emulation bytes (offsets)
  size_t full_size = 0;  // data.size() once converted whole

  void Reset() {
    bit_position = 0;
    data.clear();
    pending_payload = nullptr;
    pending_removed = nullptr;
    pending_size = 0;
    full_size = 0;
  }
  // Bytes that exist to be read: the whole converted size, even while only a prefix is in.
  size_t Size() const { return pending_payload != nullptr ? full_size : data.size(); }
  // Converts the rest of the payload; afterwards data is complete.
  void Complete();
  // True when bit_count bits from the position are there (completing data if needed).
  bool Has(int64_t bit_count) {
    if (bit_position + bit_count <= static_cast<int64_t>(data.size()) * 8) return true;
    if (pending_payload == nullptr) return false;
    Complete();
    return bit_position + bit_count <= static_cast<int64_t>(data.size()) * 8;
  }
};

// The parser's current NAL unit: header fields and the payload's bit stream.
struct NaluH264 {
  int32_t nal_unit_type = 7;
  int32_t nal_ref_idc = 0;
  std::shared_ptr<BitstreamH264> bitstream = std::make_shared<BitstreamH264>();
};

// Readers and writers of H.264 syntax elements.
class VlcH264 {
 public:
  // n bits (0..32), most significant first; -1 when they are not there.
  static int64_t GetBits(BitstreamH264* bitstream, int n);
  // u(n): GetBits, with the failure traced.
  static int64_t ReadBits(BitstreamH264* bitstream, int n);
  // ue(v) and se(v); -1 (and no movement) when the code runs past the data or has more
  // than 31 leading zeros. Values above 2^31 - 1 come out negative.
  static int32_t ReadUe(BitstreamH264* bitstream);
  static int32_t ReadSe(BitstreamH264* bitstream);
  // u(1); a failed read gives -1, which reads as set.
  static bool ReadFlag(BitstreamH264* bitstream) { return ReadBits(bitstream, 1) != 0; }
  // more_rbsp_data(): is there anything before the stop bit?
  static bool MoreRbspData(BitstreamH264* bitstream);

  // Appends the low n bits of value (0 <= value < 2^n) to a bit stream being written.
  static void WriteBits(int n, int64_t value, BitstreamH264* bitstream);
  // ue(v) of a value in 0 .. 2^32 - 2.
  static void WriteVlcSymbol(int64_t value, BitstreamH264* bitstream);
  // se(v) of any value whose ue(v) code exists.
  static void WriteSignedVlcSymbol(int64_t value, BitstreamH264* bitstream);
};

// Start-code search over Annex-B bytes: the first i in [from, end - 1) where bytes i and
// i + 1 are both zero, or end when there is none.
size_t FindZeroPair(const uint8_t* bytes, size_t from, size_t end);

}  // namespace TavroRTC
