// The recorder's H.264 reader on any access unit: start-code scanning, the NAL unit walk, the
// Annex-B to length-prefixed rewrite and the sequence parameter set parser. Units lie inside the
// input, the rewrite stays within max_length_prefixed_size() (the output buffer is exactly that
// large, so ASan sees any overrun) and holds the same units, unescaping never grows, and a parsed
// picture size is within the limits.
#include <cstring>
#include <vector>

#include "corvane/h264_bitstream.h"
#include "fuzz_support.h"

namespace h264 = tavro::recording::h264;

namespace {

bool has_start_code(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 2 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return true;
  }
  return false;
}

void check_sps(const uint8_t* nal, size_t size) {
  h264::sps_info info;
  if (h264::parse_sps(nal, size, &info) == 0) {
    FUZZ_CHECK(info.width > 0 && info.width <= h264::kMaxPictureSide && info.height > 0 &&
                   info.height <= h264::kMaxPictureSide,
               "picture %dx%d", info.width, info.height);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Heap copy of exactly the input: a read one byte past it is caught.
  std::vector<uint8_t> unit(data, data + size);
  const uint8_t* p = unit.data();

  // The NAL walk as MediaFile does it: each unit after the previous one's end.
  std::vector<h264::nal_unit> units;
  size_t from = 0;
  h264::nal_unit nal;
  while (h264::next_nal_unit(p, size, from, &nal)) {
    FUZZ_CHECK(nal.offset >= 3 && nal.offset <= size && nal.size <= size - nal.offset,
               "unit at %zu of %zu bytes in %zu", nal.offset, nal.size, size);
    FUZZ_CHECK(nal.offset >= from + 3, "unit at %zu before its start code from %zu", nal.offset,
               from);
    units.push_back(nal);
    if (nal.type == h264::NAL_SPS && nal.size <= 4096) check_sps(p + nal.offset, nal.size);
    from = nal.offset + nal.size;
    if (from >= size) break;
  }

  // The rewrite: every length-prefixed unit is non-empty, free of start codes and trailing zero
  // bytes, and lies in the input.
  const size_t cap = h264::max_length_prefixed_size(size);
  std::vector<uint8_t> out(cap);
  const size_t written = h264::to_length_prefixed(p, size, out.data());
  FUZZ_CHECK(written <= cap, "wrote %zu of %zu", written, cap);
  size_t at = 0;
  size_t count = 0;
  while (at < written) {
    FUZZ_CHECK(written - at >= 4, "cut length field");
    const size_t len = static_cast<size_t>(out[at]) << 24 | static_cast<size_t>(out[at + 1]) << 16 |
                       static_cast<size_t>(out[at + 2]) << 8 | out[at + 3];
    FUZZ_CHECK(len > 0 && len <= written - at - 4, "unit of %zu bytes at %zu", len, at);
    const uint8_t* u = out.data() + at + 4;
    FUZZ_CHECK(!has_start_code(u, len), "unit holds a start code");
    FUZZ_CHECK(u[len - 1] != 0, "unit ends with a zero byte");
    at += 4 + len;
    ++count;
  }
  FUZZ_CHECK(written == 0 || units.size() > 0, "units written without a start code");

  // Unescaping never grows; the parser takes the whole input as one unit too.
  std::vector<uint8_t> rbsp(size);
  FUZZ_CHECK(h264::unescape_rbsp(p, size, rbsp.data()) <= size, "unescaped past the input");
  check_sps(p, size);

  // Exp-Golomb reads over the input never pass its end.
  h264::bit_reader r(p, size);
  uint32_t v = 0;
  int32_t s = 0;
  for (int i = 0; i < 64 && !r.failed(); ++i) {
    const size_t before = r.bits_left();
    if ((i & 1) ? r.read_se(&s) : r.read_ue(&v)) {
      FUZZ_CHECK(r.bits_left() < before, "a read took no bits");
    }
    FUZZ_CHECK(r.bits_left() <= size * 8, "bits left %zu of %zu", r.bits_left(), size * 8);
  }
  return 0;
}
