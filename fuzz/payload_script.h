// The payload script read by the audio receive targets (acm_receive, neteq_insert): records of
// payload-type index, sequence step, time stamp step (see timestamp_step), flags, a 16-bit
// little-endian length and the payload. The seeds are written with encode_payload_script, the
// inputs read back with next_payload_record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace tavro {
namespace fuzz {

struct payload_record {
  uint8_t type_index;
  uint8_t seq_step;
  uint8_t ts_step;  // in the target's time stamp unit
  uint8_t flags;    // the target's meaning
  std::vector<uint8_t> payload;
};

inline std::string encode_payload_script(const std::vector<payload_record>& records) {
  std::string s;
  for (const payload_record& r : records) {
    s.push_back(static_cast<char>(r.type_index));
    s.push_back(static_cast<char>(r.seq_step));
    s.push_back(static_cast<char>(r.ts_step));
    s.push_back(static_cast<char>(r.flags));
    s.push_back(static_cast<char>(r.payload.size() & 0xFF));
    s.push_back(static_cast<char>(r.payload.size() >> 8));
    s.append(r.payload.begin(), r.payload.end());
  }
  return s;
}

// The time stamp change of a record: ts_step units forward below 192; from 192 on, back by
// (ts_step - 191) x 32768 samples, as a sender that restarted its time stamps (the receivers
// follow such a sender after a short run of packets).
inline uint32_t timestamp_step(uint8_t ts_step, uint32_t unit) {
  if (ts_step < 192) return static_cast<uint32_t>(ts_step) * unit;
  return 0u - static_cast<uint32_t>(ts_step - 191) * 32768u;
}

// One record as read from the input: the steps and flags, and the payload (at most 2047 bytes,
// fewer when the input ends) in a heap copy of its own.
struct read_payload {
  uint8_t type_index = 0;
  uint8_t seq_step = 0;
  uint8_t ts_step = 0;
  uint8_t flags = 0;
  size_t size = 0;
  std::unique_ptr<uint8_t[]> bytes;
};

// `slack` extra bytes are allocated past the payload (at least one byte is always allocated);
// with none, ASan sees any read past the payload.
inline read_payload next_payload_record(input_reader& in, size_t slack) {
  read_payload r;
  r.type_index = in.u8();
  r.seq_step = in.u8();
  r.ts_step = in.u8();
  r.flags = in.u8();
  const size_t length = static_cast<size_t>(in.u16()) % 2048;
  const uint8_t* bytes = in.bytes(length, &r.size);
  const size_t allocated = r.size + slack;
  r.bytes.reset(new uint8_t[allocated > 0 ? allocated : 1]);
  if (r.size > 0) std::memcpy(r.bytes.get(), bytes, r.size);
  return r;
}

}  // namespace fuzz
}  // namespace tavro
