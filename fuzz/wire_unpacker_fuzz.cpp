// The RTC stack's wire unpacker (16-bit counts), a program of reads over a buffer: it never reads
// past its length, a read that does not fit fails the unpacker for good (zero values, position
// at the end), a container count is checked against the bytes left before any item is read, and
// what reads of integers, strings and vectors return packs back to exactly the bytes they took.
//
// Input: byte 0 = number of reads (low 5 bits), byte 1 = starting position; then one byte per
// read selecting its kind; the remaining bytes are the unpacker's buffer.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ip.h"
#include "common/packer.h"
#include "fuzz_support.h"

using tavro::commons::address_info_v2;
using tavro::commons::packer;
using tavro::commons::unpacker;

namespace {

// Reads one value of the kind into u and packs it into p. False when the value does not pack
// back byte for byte (maps and sets drop repeated keys).
bool read_one(uint8_t kind, unpacker& u, packer& p) {
  switch (kind % 12) {
    case 0: p << u.pop_uint8(); return true;
    case 1: p << u.pop_uint16(); return true;
    case 2: p << u.pop_uint32(); return true;
    case 3: p << u.pop_uint64(); return true;
    case 4: p << u.pop_string(); return true;
    case 5: { std::vector<uint16_t> v; u >> v; p << v; return true; }
    case 6: { std::vector<std::string> v; u >> v; p << v; return true; }
    case 7: {
      std::vector<address_info_v2> v;
      u >> v;
      p << v;
      return true;
    }
    case 8: { std::vector<uint64_t> v; u >> v; p << v; return true; }
    case 9: { std::map<uint32_t, std::string> m; u >> m; p << m; return false; }
    case 10: { std::set<uint16_t> s; u >> s; p << s; return false; }
    default: {
      // A container count on its own, as message classes with custom bodies read them.
      const size_t left = u.remaining();
      const uint16_t n = u.pop_count(4);
      FUZZ_CHECK(u.failed() || static_cast<size_t>(n) * 4 <= left - 2, "count %u with %zu left", n,
                 left);
      p << n;
      return true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t reads = data[0] & 0x1F;
  if (size < 2 + reads) return 0;
  const uint8_t* program = data + 2;
  const size_t length = size - 2 - reads > 65535 ? 65535 : size - 2 - reads;
  // A heap copy of exactly the buffer: a read past it is caught.
  std::vector<char> buffer(data + 2 + reads, data + 2 + reads + length);
  const uint16_t start = data[1];

  unpacker u(buffer.data(), static_cast<uint16_t>(length), start);
  const size_t first = u.position();
  FUZZ_CHECK(first <= length, "start %zu past length %zu", first, length);
  packer p;
  bool exact = true;
  size_t good = first;  // end of the bytes taken by the reads before the first failure
  for (size_t i = 0; i < reads; ++i) {
    exact = read_one(program[i], u, p) && exact;
    FUZZ_CHECK(u.position() <= u.length(), "position %u past length %u", u.position(), u.length());
    if (u.failed()) {
      FUZZ_CHECK(u.remaining() == 0, "a failed unpacker has %zu bytes left", u.remaining());
      FUZZ_CHECK(u.pop_uint32() == 0 && u.pop_string().empty(), "a failed unpacker reads values");
      break;
    }
    good = u.position();
  }
  if (u.failed() || !exact || p.overflow()) return 0;
  // Two bytes in front of the packed values are the packer's length field.
  p.finish();
  FUZZ_CHECK(p.length() == 2 + (good - first), "packed %u bytes for %zu read", p.length(),
             good - first);
  FUZZ_CHECK(good == first || std::memcmp(p.buffer() + 2, buffer.data() + first, good - first) == 0,
             "repacked bytes differ");
  return 0;
}
