// The data-stream receive path of one remote user: its Peer fed first-sent and retransmitted
// messages and syncs on any stream id with any sequence numbers, and the passing of time with the
// peer manager's work on it (NAKs and give-ups every 50 ms, sweeps every second). The input is a
// list of operations: byte 0 picks one (low 3 bits: 0 message, 1 retransmission, 2 sync,
// 3 time, 4 end marker; bit 7: a 32-bit sequence number instead of a 16-bit one), then the stream
// id (2 bytes), the sequence number and the payload length in units of 16 bytes (1 byte); a time
// operation takes milliseconds (2 bytes) instead.
//
// Must hold, after every operation: at most five streams; the bytes buffered behind gaps within
// each stream's and the user's bounds; the missing numbers within the window the stream accepts;
// every stream error's counts within that window too.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "call_engine/peer.h"
#include "call_engine/vos_protocol.h"
#include "common/log.h"
#include "fake_peer_call_context.h"
#include "fuzz_support.h"

namespace {

using namespace tavro;
using rtc::Peer;
using rtc::StreamMessageScreener;

constexpr uint32_t kUid = 42;

struct Op {
  uint8_t kind;
  uint16_t stream;
  uint32_t seq;
  uint8_t sixteens;  // payload length / 16
};

std::string opBytes(const Op& op, bool wide = false) {
  std::string s(1, static_cast<char>(op.kind | (wide ? 0x80 : 0)));
  s += static_cast<char>(op.stream & 0xFF);
  s += static_cast<char>(op.stream >> 8);
  for (int i = 0; i < (wide ? 4 : 2); ++i) s += static_cast<char>((op.seq >> (8 * i)) & 0xFF);
  s += static_cast<char>(op.sixteens);
  return s;
}

std::string wait(uint16_t ms) {
  std::string s(1, '\x03');
  s += static_cast<char>(ms & 0xFF);
  s += static_cast<char>(ms >> 8);
  return s;
}

}  // namespace

std::vector<std::string> tavroFuzzSeeds() {
  // 64 stream ids from one user.
  std::string ids;
  for (uint16_t i = 0; i < 64; ++i) ids += opBytes({0, static_cast<uint16_t>(((i & 3u) << 14) | (i / 4 + 1)), 1, 1});
  // A gap too wide to ask for, kept "active" by syncs naming the last delivered message.
  std::string wide = opBytes({0, 0x8001, 1, 1});
  for (uint32_t seq = 300; seq <= 310; ++seq) wide += opBytes({0, 0x8001, seq, 4});
  for (int i = 0; i < 6; ++i) wide += wait(1000) + opBytes({2, 0x8001, 1, 0});
  // More than the buffer holds behind a gap, on two streams.
  std::string full;
  for (uint16_t id : {0x8001, 0xC002}) {
    full += opBytes({0, id, 1, 1});
    for (uint32_t seq = 3; seq <= 200; ++seq) full += opBytes({0, id, seq, 64});
  }
  full += wait(5000) + wait(100);
  // Syncs announcing ever higher numbers, then retransmissions and an end marker.
  std::string syncs = opBytes({0, 0x8003, 5, 1});
  for (uint32_t seq = 205; seq <= 4005; seq += 200) syncs += opBytes({2, 0x8003, seq, 0});
  syncs += opBytes({1, 0x8003, 7, 2}) + opBytes({1, 0x8003, 900, 2}) + opBytes({4, 0x8003, 1200, 0}, true);
  syncs += wait(2500) + wait(2600);
  return {ids, wide, full, syncs};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  commons::log_config::set_log_filters(0);
  rtc::testing::FakePeerCallContext ctx;
  sigslot::has_slots<sigslot::thread::st> slots;
  ctx.signalBus.streamMessageErrorSignal.connect(&slots, [](const rtc::signal::DataStreamEventData& e) {
    FUZZ_CHECK(e.code == StreamMessageScreener::kStreamError, "code %d", e.code);
    FUZZ_CHECK(e.missed >= 0 && e.missed <= static_cast<int>(StreamMessageScreener::kMaxAhead) + 1, "missed %d",
               e.missed);
    FUZZ_CHECK(e.cached >= 0 && e.cached <= static_cast<int>(StreamMessageScreener::kMaxAhead), "cached %d",
               e.cached);
  });
  Peer peer(ctx, kUid);
  std::set<uint16_t> ids;
  uint64_t lastSweepMs = ctx.now;
  tavro::fuzz::input_reader in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.u8();
    const uint8_t kind = op & 7;
    if (kind == 3) {
      const uint64_t until = ctx.now + in.u16() % 10001;
      while (ctx.now + 50 <= until) {
        ctx.now += 50;
        peer.checkStreamMessage(ctx.now);
        if (ctx.now - lastSweepMs >= 1000) {
          peer.sweep(ctx.now, false);
          lastSweepMs = ctx.now;
        }
      }
      ctx.now = until;
    } else {
      const uint16_t stream = in.u16();
      const uint32_t seq = (op & 0x80) ? in.u32() : in.u16();
      const size_t length = static_cast<size_t>(in.u8()) * 16;
      std::string payload(kind == 4 ? 0 : length, static_cast<char>('a' + seq % 26));
      ids.insert(stream);
      if (kind == 0 || kind == 4) {
        rtc::data_stream_packet_t p;
        p.uid = kUid;
        p.streamId = stream;
        p.seq = seq;
        p.recvTs = static_cast<int64_t>(ctx.now);
        p.setPayload(std::move(payload));
        peer.onFilterDataStreamPacket(p);
      } else if (kind == 1) {
        rtc::data_stream_rexferred_packet_t p;
        p.uid = kUid;
        p.streamId = stream;
        p.seq = seq;
        p.setPayload(std::move(payload));
        peer.onFilterDataStreamRexferredPacket(p);
      } else if (kind == 2) {
        rtc::protocol::PStreamMessageSync sync;
        sync.uid = kUid;
        sync.stream = stream;
        sync.last_seq = seq;
        peer.syncStreamMessage(sync);
      }
    }
    ctx.messages.clear();
    ctx.naks.clear();
    FUZZ_CHECK(peer.dataStreamCount() <= Peer::kMaxDataStreams, "%zu streams", peer.dataStreamCount());
    FUZZ_CHECK(peer.dataStreamBufferedBytes() <= Peer::kMaxDataStreamBytes, "%zu bytes held",
               peer.dataStreamBufferedBytes());
    size_t held = 0;
    for (uint16_t id : ids) {
      const StreamMessageScreener* s = peer.dataStreamScreener(id);
      if (!s) continue;
      held += s->bufferedBytes();
      FUZZ_CHECK(s->bufferedBytes() <= StreamMessageScreener::kMaxBufferedBytes, "stream %u holds %zu bytes", id,
                 s->bufferedBytes());
      FUZZ_CHECK(s->nakCount() <= StreamMessageScreener::kMaxAhead, "stream %u misses %zu numbers", id,
                 s->nakCount());
      FUZZ_CHECK(s->lastSeq() == 0 || s->highestSeq() <= s->lastSeq() + StreamMessageScreener::kMaxAhead ||
                     s->lastSeq() + StreamMessageScreener::kMaxAhead < s->lastSeq(),
                 "stream %u knows %u past %u", id, s->highestSeq(), s->lastSeq());
    }
    FUZZ_CHECK(held == peer.dataStreamBufferedBytes(), "streams hold %zu, the user's bound counts %zu", held,
               peer.dataStreamBufferedBytes());
  }
  return 0;
}
