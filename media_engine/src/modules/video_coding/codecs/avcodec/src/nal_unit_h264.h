// Annex-B access units: finding NAL units behind their start codes, checking their
// emulation prevention (ITU-T H.264 clause 7.4.1) and converting payloads to the bits the
// syntax is read from. The bytes come from the network: every step stays within them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TavroRTC {

// A run of two or more zero bytes inside a NAL unit's payload that is not a start code;
// offset relative to the payload.
struct ZeroRunH264 {
  uint32_t offset;
  uint32_t length;
};

// Where one NAL unit lies in the buffer.
struct NaluSpanH264 {
  size_t header = 0;   // offset of the NAL header byte (behind 00 00 01)
  size_t payload = 0;  // header + 1
  size_t end = 0;      // one past its last byte
  uint8_t header_byte = 0;
};

// Reads the NAL unit whose start code begins at position (zero bytes first). It ends
// where the next run of two or more zero bytes followed by 01 begins, or at the end of the
// buffer. Fills the zero runs inside its payload. 0, or -1 (traced) for a missing start
// code, a set forbidden bit or an empty payload.
int ReadOneNalu(const uint8_t* buffer, size_t length, size_t position, NaluSpanH264* span,
                std::vector<ZeroRunH264>* zero_runs);

// Checks the emulation prevention of a payload from its zero runs: an empty payload, a byte
// 00, 01 or 02 behind two zero bytes, or a byte above 03 behind an emulation prevention byte,
// fails with -1 (traced). On success fills the offsets of the emulation prevention bytes to
// remove (a final 03 stays).
int EbspToRbsp(const uint8_t* payload, size_t size, const std::vector<ZeroRunH264>& zero_runs,
               std::vector<uint32_t>* removed);

// Size of a checked payload converted whole: without its emulation prevention bytes and its
// trailing zero bytes (the byte holding the stop bit stays); 0 for a payload of zeros.
size_t RbspToSodb(const uint8_t* payload, size_t size, const std::vector<uint32_t>& removed);

// EbspToRbsp, then RbspToSodb into converted_size. 0, or -1 (traced) when the check fails or
// the payload holds no stop bit (nothing but zero bytes).
int NaluToSodb(const uint8_t* payload, size_t size, const std::vector<ZeroRunH264>& zero_runs,
               std::vector<uint32_t>* removed, size_t* converted_size);

// Writes the first out_size converted bytes of a checked payload.
void UnescapePayload(const uint8_t* payload, size_t size, const std::vector<uint32_t>& removed,
                     size_t out_size, uint8_t* out);

}  // namespace TavroRTC
