// The base runtime's unpacker (pipe frames): a program of reads taken from the input's head runs
// over the rest. Reads either succeed or throw std::overflow_error, never read outside the
// buffer, and what they read packs back to exactly the bytes they consumed.
//
// Input: byte 0 = number of reads (low 5 bits) and copy mode (bit 7); then one byte per read
// selecting its kind; the remaining bytes are the unpacker's buffer.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/packer.h"
#include "fuzz_support.h"
#include "quiet_logs.h"

using tavro::base::packer;
using tavro::base::unpacker;

namespace {

size_t consumed(const unpacker& u) { return u.length() - u.remaining(); }

// One read of the given kind into u, and the same value into p. False when the read overflowed.
bool read_one(uint8_t kind, unpacker& u, packer& p) {
  try {
    switch (kind % 8) {
      case 0: p << u.pop_uint8(); break;
      case 1: p << u.pop_uint16(); break;
      case 2: p << u.pop_uint32(); break;
      case 3: p << u.pop_uint64(); break;
      case 4: p << u.pop_string(); break;
      case 5: {
        std::vector<uint32_t> v;
        u >> v;
        p << v;
        break;
      }
      case 6: {
        std::vector<std::string> v;
        u >> v;
        p << v;
        break;
      }
      default: {
        std::vector<uint8_t> v;
        u >> v;
        p << v;
        break;
      }
    }
  } catch (const std::overflow_error&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::quiet_base_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t reads = data[0] & 0x1F;
  const bool copy = (data[0] & 0x80) != 0;
  if (size < 1 + reads) return 0;
  const uint8_t* program = data + 1;
  const char* buffer = reinterpret_cast<const char*>(data + 1 + reads);
  const size_t length = size - 1 - reads;

  unpacker u(buffer, length, copy);
  packer p;
  size_t good = 0;  // bytes consumed by the reads that succeeded
  for (size_t i = 0; i < reads; ++i) {
    if (!read_one(program[i], u, p)) break;
    FUZZ_CHECK(consumed(u) <= length, "position %zu past length %zu", consumed(u), length);
    good = consumed(u);
  }
  FUZZ_CHECK(u.remaining() <= length, "remaining %zu of %zu", u.remaining(), length);

  // What was read packs back to the bytes it came from (the packer reserves 4 bytes in front);
  // a failed read packs nothing.
  p.pack();
  FUZZ_CHECK(p.length() == 4 + good, "packed %zu bytes for %zu consumed", p.length(), good);
  FUZZ_CHECK(std::memcmp(p.buffer() + 4, buffer, good) == 0, "repacked bytes differ");
  return 0;
}
