// Every packet class of the pipe protocol, decoding one frame as the receiving side does: the
// input is the frame (its length field is set to the input's size, as the pipe reader only
// delivers frames whose length matches), the uri picks the class. A decode either succeeds or
// throws std::overflow_error (which the router turns into a dropped frame); a decoded packet
// encodes back to exactly the bytes it was read from.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/async_pipe.h"
#include "base/packer.h"
#include "fuzz_support.h"
#include "quiet_logs.h"
#include "ipc_dispatch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::quiet_base_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < tavro::base::kMinFrameSize || size > tavro::base::kMaxFrameSize) return 0;
  std::vector<char> frame(data, data + size);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(size >> (8 * i));

  // As async_pipe_reader hands it on: positioned at the uri.
  tavro::base::unpacker u(frame.data(), frame.size(), false);
  u.pop_uint32();
  const uint16_t uri = u.pop_uint16();
  u.rewind();
  std::unique_ptr<tavro::base::packet> packet = tavro::fuzz::packet_for_uri(uri);
  if (!packet) return 0;
  try {
    packet->unmarshall(u);
  } catch (const std::overflow_error&) {
    FUZZ_CHECK(u.remaining() <= size, "remaining %zu of %zu after a failed decode", u.remaining(),
               size);
    return 0;
  }
  FUZZ_CHECK(packet->uri == uri, "decoded uri %u from a frame of uri %u", packet->uri, uri);
  const size_t used = size - u.remaining();

  // Encoded again it is the frame up to where decoding stopped (trailing bytes are ignored by
  // the decoder), with that length in front.
  tavro::base::packer p;
  packet->pack(p);
  FUZZ_CHECK(p.length() == used, "re-encoded %zu bytes, decoded %zu", p.length(), used);
  FUZZ_CHECK(std::memcmp(p.buffer() + 4, frame.data() + 4, used - 4) == 0,
             "re-encoded uri %u differs from its frame", uri);
  return 0;
}
