/*
 * Moves H.264 syntax elements between integers and a byte vector addressed by one bit position.
 * Reads check that enough bits exist before moving the position, and that check may first expand a
 * payload of which only a prefix has been unescaped. The exp-Golomb readers and writers are built
 * on the fixed-length ones, with signed values folded onto unsigned codes. Writes append at the
 * end of the vector, so position and size must grow together. A separate search finds adjacent
 * zero bytes in raw data.
 */
#include "modules/video_coding/codecs/avcodec/src/bitstream_h264.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modules/video_coding/codecs/avcodec/src/nal_unit_h264.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

void BitstreamH264::Complete() {
  if (pending_payload == nullptr) return;
  data.resize(full_size);
  if (full_size > 0) {
    UnescapePayload(pending_payload, pending_size, *pending_removed, full_size, data.data());
  }
  // A null pending_payload marks data as whole, so Size and Has rely on data.size() from here on.
  // bit_position is untouched, so reading resumes at the same bit.
  pending_payload = nullptr;
  pending_removed = nullptr;
  pending_size = 0;
}

int64_t VlcH264::GetBits(BitstreamH264* bitstream, int n) {
  if (n <= 0) return 0;
  if (n > 32 || !bitstream->Has(n)) {
    H264_PARSE_TRACE("Fail to parse: %s exceeds bitcount. (%d)", "GetBits", 254);
    return -1;
  }
  const int64_t position = bitstream->bit_position;
  // Taken only after Has, which may resize data and move its storage.
  const uint8_t* bytes = bitstream->data.data() + (position >> 3);
  const int offset = static_cast<int>(position & 7);
  const int byte_count = (offset + n + 7) >> 3;
  uint64_t bits = 0;
  for (int i = 0; i < byte_count; ++i) bits = (bits << 8) | bytes[i];
  // Drops the bits behind the field. With offset 6 and n 5, two bytes are loaded and shifted right
  // by 5, and the mask then removes the 6 bits in front. At most 5 bytes are loaded (offset 7, n
  // 32), so 64 bits suffice.
  bits >>= byte_count * 8 - offset - n;
  bits &= (uint64_t{1} << n) - 1;
  bitstream->bit_position = position + n;
  return static_cast<int64_t>(bits);
}

int64_t VlcH264::ReadBits(BitstreamH264* bitstream, int n) {
  const int64_t value = GetBits(bitstream, n);
  if (value < 0) H264_PARSE_TRACE("Fail to parse: GetBits Failed. (%d)", 94);
  return value;
}

namespace {

// ue(v) as an unsigned code number; false (position unchanged) when it cannot be read.
bool GetVlcSymbol(BitstreamH264* bitstream, uint32_t* code) {
  const int64_t start = bitstream->bit_position;
  int zeros = 0;
  for (;;) {
    if (zeros > 31 || !bitstream->Has(zeros + 1)) {
      H264_PARSE_TRACE("Fail to parse: %s exceeds bitcount. (%d)", "GetVlcSymbol", 205);
      return false;
    }
    const int64_t at = start + zeros;
    if ((bitstream->data[at >> 3] >> (7 - (at & 7))) & 1) break;
    ++zeros;
  }
  // The whole code is checked before the position moves, so a truncated suffix leaves it unchanged
  // and the GetBits below cannot fail.
  if (!bitstream->Has(2 * zeros + 1)) {
    H264_PARSE_TRACE("Fail to parse: %s exceeds bitcount. (%d)", "GetVlcSymbol", 205);
    return false;
  }
  bitstream->bit_position = start + zeros + 1;
  const uint64_t info = zeros > 0 ? static_cast<uint64_t>(VlcH264::GetBits(bitstream, zeros)) : 0;
  *code = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + info);
  return true;
}

}  // namespace

int32_t VlcH264::ReadUe(BitstreamH264* bitstream) {
  uint32_t code;
  if (!GetVlcSymbol(bitstream, &code)) {
    H264_PARSE_TRACE("Fail to parse: GetVlcSymbol Failed. (%d)", 123);
    return -1;
  }
  // With at most 31 leading zeros the largest code is 2^32 - 2, which turns into -2, so -1 comes
  // only from a failed read.
  return static_cast<int32_t>(code);
}

int32_t VlcH264::ReadSe(BitstreamH264* bitstream) {
  uint32_t code;
  if (!GetVlcSymbol(bitstream, &code)) {
    H264_PARSE_TRACE("Fail to parse: GetVlcSymbol Failed. (%d)", 149);
    return -1;
  }
  // Odd codes are positive and even ones negative or zero: code 3 gives c = 4 and the value 2,
  // code 4 gives c = 5 and -2.
  const uint64_t c = uint64_t{code} + 1;
  const int64_t half = static_cast<int64_t>(c / 2);
  return static_cast<int32_t>((c & 1) ? -half : half);
}

bool VlcH264::MoreRbspData(BitstreamH264* bitstream) {
  // The answer depends on the true last byte, which a prefix does not show.
  bitstream->Complete();
  const int64_t size = static_cast<int64_t>(bitstream->data.size());
  const int64_t byte = bitstream->bit_position >> 3;
  if (byte + 1 < size) return true;
  if (byte >= size) return false;
  const int shift = 7 - static_cast<int>(bitstream->bit_position & 7);
  const uint8_t last = bitstream->data[byte];
  // A 0 here cannot be the stop bit, so data remains. A 1 is the stop bit only when zeros alone
  // follow: at shift 7, 0x80 gives false and 0xA0 true.
  if (((last >> shift) & 1) == 0) return true;
  return (last & ((1u << shift) - 1)) != 0;
}

void VlcH264::WriteBits(int n, int64_t value, BitstreamH264* bitstream) {
  TAVRO_CHECK(value >= 0);
  TAVRO_CHECK(n >= 0 && n <= 32 && (value >> n) == 0);
  int left = n;
  while (left > 0) {
    // A new byte starts only on a byte boundary; otherwise back() must be the partly filled byte.
    if ((bitstream->bit_position & 7) == 0) bitstream->data.push_back(0);
    const int free_bits = 8 - static_cast<int>(bitstream->bit_position & 7);
    const int take = left < free_bits ? left : free_bits;
    const uint8_t bits = static_cast<uint8_t>((value >> (left - take)) & ((1 << take) - 1));
    bitstream->data.back() |= static_cast<uint8_t>(bits << (free_bits - take));
    bitstream->bit_position += take;
    left -= take;
  }
}

void VlcH264::WriteVlcSymbol(int64_t value, BitstreamH264* bitstream) {
  TAVRO_CHECK(value >= 0);
  TAVRO_CHECK(value <= 0xFFFFFFFEll);
  const uint64_t code = static_cast<uint64_t>(value) + 1;
  int len = 0;
  while ((code >> (len + 1)) != 0) ++len;
  // Reported as the shift in int that it states, computed in 64 bits (len reaches 31).
  if (!(value + 1 >= (int64_t{1} << len))) {
    FatalCheckMessage(__FILE__, __LINE__, new std::string("value + 1 >= (1 << len)")).stream();
  }
  // For value 4, code is 5 and len 2, giving 00, 1, 01.
  WriteBits(len, 0, bitstream);
  WriteBits(1, 1, bitstream);
  WriteBits(len, static_cast<int64_t>(code - (uint64_t{1} << len)), bitstream);
}

void VlcH264::WriteSignedVlcSymbol(int64_t value, BitstreamH264* bitstream) {
  if (value > 0) {
    WriteVlcSymbol(2 * value - 1, bitstream);
  } else {
    WriteVlcSymbol(-2 * value, bitstream);
  }
}

size_t FindZeroPair(const uint8_t* bytes, size_t from, size_t end) {
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen positions at a time: bit k of the mask is set when bytes i + k and i + k + 1
  // are both zero. Pairs are rare in coded data (emulation prevention sees to that), so
  // the loop almost never leaves early.
  const __m128i zero = _mm_setzero_si128();
  // The second load reads up to byte i + 16, hence 17 bytes. It also catches a pair straddling two
  // blocks.
  while (i + 17 <= end) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
    const unsigned pairs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, zero))) &
                           static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, zero)));
    if (pairs != 0) return i + static_cast<size_t>(__builtin_ctz(pairs));
    i += 16;
  }
#else
  // Eight bytes at a time while none of them is zero.
  const uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t kHighs = 0x8080808080808080ull;
  while (i + 8 <= end) {
    uint64_t word;
    memcpy(&word, bytes + i, sizeof(word));
    if (((word - kOnes) & ~word & kHighs) != 0) {
      for (size_t k = i; k < i + 8; ++k) {
        // Byte k + 1 may lie in the next word, so it is checked against end.
        if (bytes[k] == 0 && k + 1 < end && bytes[k + 1] == 0) return k;
      }
    }
    i += 8;
  }
#endif
  for (; i + 1 < end; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) return i;
  }
  return end;
}

}  // namespace TavroRTC
