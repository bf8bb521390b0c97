// The send path's packet assembler driven by a sequence of operations taken from the input:
// inserts of encoded frames (type, payload type, time stamp, any length up to 300 bytes),
// packet requests with any buffer size, parameter changes and resets. A model queue beside it
// must agree with every answer: a packet is exactly the chosen frames, each behind its one-byte
// length, never longer than the buffer; frames over 255 bytes are never queued; the queue never
// holds more than 64 frames.
#include <deque>
#include <vector>

#include "chat_engine/packet_assembler.h"
#include "fuzz_support.h"

using TavroRTC::PacketAssembler;

namespace {

// The time stamp and frame type are not kept, so the packet's time stamp goes uncompared and its
// frame type is only checked for range.
struct ModelFrame {
  std::vector<uint8_t> bytes;
  uint8_t payloadType;
};

bool IsComfortNoise(uint8_t pt) { return pt == 13 || pt == 98 || pt == 99; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::fuzz::input_reader in(data, size);
  PacketAssembler assembler;
  std::deque<ModelFrame> model;
  // Mirrors of the assembler's parameters, starting at its expected defaults. The reset case
  // leaves them alone, so parameters must survive a Reset.
  int perPacket = 1, drop = 1, step = 1;
  while (!in.empty()) {
    switch (in.u8() % 4) {
      case 0: {
        const auto type = static_cast<TavroRTC::FrameType>(in.u8() % 10);
        const uint8_t pt = in.u8();
        const uint32_t ts = in.u32();
        const uint16_t wanted = in.u16() % 301;
        size_t got = 0;
        const uint8_t* p = in.bytes(wanted, &got);
        std::vector<uint8_t> frame(p, p + got);
        // When the input runs short the frame is padded to the wanted length: 300 wanted with 10
        // bytes left gives 10 input bytes and 290 of filler.
        frame.resize(wanted, 0xA5);
        // An empty vector's data() may be null, so a zero-length frame passes the address of pt
        // instead.
        const int result = assembler.InsertFrame(type, pt, ts, frame.empty() ? &pt : frame.data(),
                                                 static_cast<uint16_t>(frame.size()));
        if (frame.size() > PacketAssembler::kMaxFrameBytes) {
          FUZZ_CHECK(result == -1, "frame of %zu bytes accepted", frame.size());
        } else {
          model.push_back({frame, pt});
          // Overflow costs the whole queue, not just the new frame; the size comparison after the
          // switch confirms that the assembler emptied too.
          if (model.size() > PacketAssembler::kMaxQueuedFrames) {
            FUZZ_CHECK(result == -1, "65th frame accepted");
            model.clear();
          } else {
            FUZZ_CHECK(result == 0, "insert refused: %d", result);
          }
        }
        break;
      }
      case 1: {
        const uint16_t room = in.u16() % 2048;
        std::vector<uint8_t> buffer(room);
        uint8_t pt = 0;
        int16_t frameType = 0;
        uint32_t ts = 0;
        const int result =
            assembler.GetPacketToSend(room ? buffer.data() : nullptr, room, pt, frameType, ts);
        // Index of the last frame used: 3 per packet at step 2 takes frames 0, 2 and 4, so five
        // must be queued.
        const size_t needed = static_cast<size_t>(perPacket - 1) * step;
        if (model.size() <= needed) {
          FUZZ_CHECK(result == 0, "packet from %zu frames", model.size());
          break;
        }
        std::vector<uint8_t> expected;
        // Comfort noise never counts as a codec change: types 13, 0, 13 give a packet of type 0,
        // while 13, 0, 8 set changed.
        uint8_t packetType = model[0].payloadType;
        bool changed = false;
        for (int i = 0; i < perPacket; ++i) {
          const ModelFrame& f = model[static_cast<size_t>(i) * step];
          expected.push_back(static_cast<uint8_t>(f.bytes.size()));
          expected.insert(expected.end(), f.bytes.begin(), f.bytes.end());
          if (!IsComfortNoise(f.payloadType)) {
            if (IsComfortNoise(packetType)) {
              packetType = f.payloadType;
            } else if (f.payloadType != packetType) {
              changed = true;
            }
          }
        }
        // Size is tested before the codec change: a packet that is both too long and mixed must
        // give -1 and keep the queue, so a later request with more room can succeed.
        if (expected.size() > room) {
          FUZZ_CHECK(result == -1, "packet of %zu bytes in %u", expected.size(), room);
        } else if (changed) {
          FUZZ_CHECK(result == 0, "codec change gave %d", result);
          model.clear();
        } else {
          FUZZ_CHECK(result == static_cast<int>(expected.size()), "length %d vs %zu", result,
                     expected.size());
          buffer.resize(result);
          FUZZ_CHECK(buffer == expected, "packet bytes differ");
          FUZZ_CHECK(pt == packetType, "payload type %u vs %u", pt, packetType);
          FUZZ_CHECK(frameType >= 0 && frameType <= 2, "frame type %d", frameType);
          // The drop count is independent of perPacket: with 3 per packet, step 1 and drop 1, two
          // frames are sent again in the next packet.
          for (int i = 0; i < drop && !model.empty(); ++i) model.pop_front();
        }
        break;
      }
      case 2: {
        // The signed remainder gives -7 to 7, so refused values occur too. The largest accepted
        // set needs 6 x 7 + 1 = 43 frames, which fits the queue.
        const int a = static_cast<int8_t>(in.u8()) % 8;
        const int b = static_cast<int8_t>(in.u8()) % 8;
        const int c = static_cast<int8_t>(in.u8()) % 8;
        const int result = assembler.SetParameters(a, b, c);
        if (a < 1 || b < 1 || c < 1) {
          FUZZ_CHECK(result == -1, "parameters %d %d %d accepted", a, b, c);
        } else {
          FUZZ_CHECK(result == 0, "parameters %d %d %d refused", a, b, c);
          perPacket = a;
          drop = b;
          step = c;
        }
        break;
      }
      default:
        assembler.Reset();
        model.clear();
        break;
    }
    // Runs after each operation, including requests that ended early, so a refused call that
    // altered the queue length is caught.
    FUZZ_CHECK(assembler.QueuedFrames() == model.size(), "queue %zu vs model %zu",
               assembler.QueuedFrames(), model.size());
  }
  return 0;
}
