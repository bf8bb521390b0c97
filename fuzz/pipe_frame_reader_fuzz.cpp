// The pipe reader as both sides run it: bytes written into a real pipe in chunks, read by
// async_pipe_reader, handed through the pipe router (which drops frames that fail to decode) to a
// listener that decodes them by uri like the library and the recorder. The frames delivered must
// be exactly the stream's frames, in order and byte for byte, up to the first length outside
// 7 .. 6,815,744, which ends the channel with kIllegalPacketSize; a partial last frame is never
// delivered.
//
// Input: byte 0 picks the chunk size (1 << (b % 18) bytes); the rest is the byte stream.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/async_pipe.h"
#include "base/event_loop.h"
#include "base/pipe_router.h"
#include "fuzz_support.h"
#include "quiet_logs.h"
#include "ipc_dispatch.h"

namespace {

using tavro::base::kMaxFrameSize;
using tavro::base::kMinFrameSize;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct checking_listener : tavro::base::router_listener {
  const uint8_t* stream = nullptr;
  size_t stream_size = 0;
  size_t delivered_bytes = 0;  // frames so far tile the stream up to here
  size_t frames = 0;
  int errors = 0;
  int last_error = 0;

  bool on_receive_packet(tavro::base::unpacker& pkr, uint16_t uri) override {
    FUZZ_CHECK(errors == 0, "frame delivered after the channel ended");
    const size_t n = pkr.length();
    FUZZ_CHECK(n >= kMinFrameSize && n <= kMaxFrameSize, "frame of %zu bytes delivered", n);
    FUZZ_CHECK(delivered_bytes + n <= stream_size, "frame runs past the stream");
    FUZZ_CHECK(std::memcmp(pkr.buffer(), stream + delivered_bytes, n) == 0,
               "frame %zu differs from the stream at offset %zu", frames, delivered_bytes);
    FUZZ_CHECK(le32(stream + delivered_bytes) == n, "length field differs from the frame size");
    FUZZ_CHECK(uri == (stream[delivered_bytes + 4] | stream[delivered_bytes + 5] << 8),
               "uri differs");
    delivered_bytes += n;
    ++frames;
    // Decoded like the receiving side: a std::exception drops this frame in the router.
    std::unique_ptr<tavro::base::packet> packet = tavro::fuzz::packet_for_uri(uri);
    if (packet) packet->unmarshall(pkr);
    return true;
  }
  bool on_error(int events) override {
    ++errors;
    last_error = events;
    return true;
  }
};

// The frames of the stream as the reader must see them.
struct expected_frames {
  size_t bytes = 0;
  size_t count = 0;
  bool illegal = false;
};

expected_frames walk(const uint8_t* s, size_t n) {
  expected_frames e;
  while (n - e.bytes >= 4) {
    const uint32_t len = le32(s + e.bytes);
    if (len < kMinFrameSize || len > kMaxFrameSize) {
      e.illegal = true;
      break;
    }
    if (n - e.bytes < len) break;
    e.bytes += len;
    ++e.count;
  }
  return e;
}

// Writes what the pipe takes; the reader drains it when it is full.
void feed(int fd, const uint8_t* p, size_t n, tavro::base::async_pipe_reader& reader) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      reader.on_read();
    } else if (w < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::quiet_base_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = size_t{1} << (data[0] % 18);
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  checking_listener listener;
  listener.stream = stream;
  listener.stream_size = n;
  {
    tavro::base::event_loop loop;
    tavro::base::pipe_router router(false);  // not started: only its packet and error callbacks
    router.register_listener(&listener);
    tavro::base::async_pipe_reader reader(&loop, fds[0], &router);
    for (size_t at = 0; at < n; at += chunk) {
      feed(fds[1], stream + at, chunk < n - at ? chunk : n - at, reader);
      reader.on_read();
    }
    ::close(fds[1]);
    reader.on_read();
    // The loop reports the writer's hang-up next.
    reader.on_error(POLLHUP);
  }
  ::close(fds[0]);

  const expected_frames e = walk(stream, n);
  FUZZ_CHECK(listener.frames == e.count, "%zu frames delivered, the stream holds %zu",
             listener.frames, e.count);
  FUZZ_CHECK(listener.delivered_bytes == e.bytes, "bytes delivered %zu, expected %zu",
             listener.delivered_bytes, e.bytes);
  FUZZ_CHECK(listener.errors == 1, "%d errors reported", listener.errors);
  if (e.illegal) {
    FUZZ_CHECK(listener.last_error == tavro::base::kIllegalPacketSize,
               "illegal length reported as %d", listener.last_error);
  } else {
    FUZZ_CHECK(listener.last_error == POLLHUP, "hang-up reported as %d", listener.last_error);
  }
  return 0;
}
