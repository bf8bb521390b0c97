/*
 * Walks an Annex-B buffer one NAL unit at a time and works out which payload bytes carry syntax,
 * without changing the input. ReadOneNalu finds a unit's bounds and lists the zero runs inside it
 * in the same pass. EbspToRbsp then looks only at those runs to find the bytes to drop, RbspToSodb
 * derives the converted size from that list, and UnescapePayload does the copying. Runs and
 * removed bytes are offsets from the payload start, so they belong to that one payload.
 */
#include "modules/video_coding/codecs/avcodec/src/nal_unit_h264.h"

#include <cstring>

#include "modules/video_coding/codecs/avcodec/src/bitstream_h264.h"

namespace TavroRTC {

int ReadOneNalu(const uint8_t* buffer, size_t length, size_t position, NaluSpanH264* span,
                std::vector<ZeroRunH264>* zero_runs) {
  zero_runs->clear();
  size_t at = position;
  while (at < length && buffer[at] == 0) ++at;
  // Two or more zero bytes, 01, and a header byte behind it.
  if (at - position < 2 || at + 1 >= length || buffer[at] != 1) {
    H264_PARSE_TRACE("Fail to parse: Incorrect bitstream. (%d)", 403);
    return -1;
  }
  // For 00 00 00 01 67 at position 0, the scan stops at 3, so header is 4 and payload is 5.
  span->header = at + 1;
  span->payload = at + 2;
  span->header_byte = buffer[span->header];
  if (span->header_byte & 0x80) {
    H264_PARSE_TRACE("Fail to parse: Nalu forbidden bit is 1. (%d)", 438);
    return -1;
  }

  size_t end = length;
  size_t search = span->payload;
  for (;;) {
    const size_t pair = FindZeroPair(buffer, search, length);
    if (pair >= length) break;
    size_t run_end = pair + 2;
    while (run_end < length && buffer[run_end] == 0) ++run_end;
    if (run_end < length && buffer[run_end] == 1) {
      // The unit ends at the first zero of the run, so the next call, started at span->end, sees
      // the whole start code with any extra leading zeros.
      end = pair;  // the next start code
      break;
    }
    zero_runs->push_back({static_cast<uint32_t>(pair - span->payload),
                          static_cast<uint32_t>(run_end - pair)});
    search = run_end;
  }
  span->end = end;
  if (span->end <= span->payload) {
    H264_PARSE_TRACE("Fail to parse: Nalu is empty. (%d)", 445);
    return -1;
  }
  return 0;
}

int EbspToRbsp(const uint8_t* payload, size_t size, const std::vector<ZeroRunH264>& zero_runs,
               std::vector<uint32_t>* removed) {
  removed->clear();
  if (size == 0) {
    H264_PARSE_TRACE("Fail to parse: No EBSP bitstream. (%d)", 525);
    return -1;
  }
  for (const ZeroRunH264& run : zero_runs) {
    // A run of three or more zeros has 00 at this place and is rejected below, so a run yields at
    // most one removed byte.
    const size_t behind = static_cast<size_t>(run.offset) + 2;  // the byte after two zeros
    if (behind >= size) break;                                  // zeros end the payload
    const uint8_t byte = payload[behind];
    if (byte < 3) {
      H264_PARSE_TRACE("Fail to parse: Incorrect bitstream. 0 0 %x (%d)", byte, 537);
      return -1;
    }
    if (byte != 3 || behind + 1 == size) continue;  // a final 03 stays
    const uint8_t next = payload[behind + 1];
    if (next > 3) {
      H264_PARSE_TRACE("Fail to parse: Incorrect bitstream. 0 0 3 %x (%d)", next, 551);
      return -1;
    }
    // In 65 00 00 03 01 the run has offset 1, so offset 3 is recorded. Runs come in order, which
    // keeps this list ascending for the functions that walk it.
    removed->push_back(static_cast<uint32_t>(behind));
  }
  return 0;
}

size_t RbspToSodb(const uint8_t* payload, size_t size, const std::vector<uint32_t>& removed) {
  // Trailing zero bytes go, whether or not an emulation prevention byte sits between them;
  // the byte holding the stop bit stays.
  size_t at = size;
  size_t trailing_zeros = 0;
  size_t removed_left = removed.size();
  while (at > 0) {
    // A removed byte is stepped over uncounted because the return subtracts it already. For 80 00
    // 00 03 00 with offset 3 removed, three zeros are counted and the result is 5 - 1 - 3 = 1.
    if (removed_left > 0 && removed[removed_left - 1] == at - 1) {
      --removed_left;
      --at;
      continue;
    }
    if (payload[at - 1] != 0) break;
    ++trailing_zeros;
    --at;
  }
  return size - removed.size() - trailing_zeros;
}

int NaluToSodb(const uint8_t* payload, size_t size, const std::vector<ZeroRunH264>& zero_runs,
               std::vector<uint32_t>* removed, size_t* converted_size) {
  if (EbspToRbsp(payload, size, zero_runs, removed) != 0) {
    H264_PARSE_TRACE("Fail to parse: EbspToRbsp. (%d)", 500);
    return -1;
  }
  *converted_size = RbspToSodb(payload, size, *removed);
  if (*converted_size == 0) {
    // No stop bit anywhere: the trim reached the start of the payload.
    H264_PARSE_TRACE("Fail to parse: RbspToSodb. (%d)", 507);
    return -1;
  }
  return 0;
}

void UnescapePayload(const uint8_t* payload, size_t size, const std::vector<uint32_t>& removed,
                     size_t out_size, uint8_t* out) {
  size_t from = 0;
  size_t written = 0;
  size_t next_removed = 0;
  while (written < out_size && from < size) {
    const size_t stop = next_removed < removed.size() ? removed[next_removed] : size;
    size_t run = stop - from;
    // Cutting the run here lets a caller ask for only a prefix of the converted payload.
    if (run > out_size - written) run = out_size - written;
    memcpy(out + written, payload + from, run);
    written += run;
    from += run;
    if (next_removed < removed.size() && from == stop) {
      ++from;  // skip the emulation prevention byte
      ++next_removed;
    }
  }
}

}  // namespace TavroRTC
