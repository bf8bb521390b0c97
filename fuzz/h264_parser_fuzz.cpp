// The media engine's own H.264 reader and writer on access units from the network and from the
// encoder: one receiver runs its reference model over a sequence of units (CheckFrame), one
// sender parses and rewrites them (ParseFrame, RewriteFrame, InsertSei), and the other readers
// (header info, SEI payloads, user data, NAL split, layout JSON) take the same bytes. Results
// are only the documented codes, every output stays within the capacity given (the output
// buffers are exactly that large, so ASan sees an overrun), and NAL units lie inside the unit.
//
// Input: records of u8 operation, u16 length and the bytes. Operations (op % 8): 0..2 CheckFrame
// with the next frame id, 2 after telling the receiver of skipped frames (as the FEC decoder's
// gaps do); 3 ParseFrame + RewriteFrame; 4 InsertSei of the record's first bytes
// as a payload; 5 ParseHeaderInfo, GetSeiPayload and TakeUserData; 6 SplitNalUnits and
// SetUserData; 7 ReformatLayoutJson of the bytes as text, then Reset of the receiver. The
// operation's bits 3..7 scale the output capacities.
#include <vector>

#include "fuzz_support.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

using TavroRTC::ParserH264;

namespace {

volatile int g_sink;

bool result_code(int r) { return r == 0 || r == -1 || r == -2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::fuzz::input_reader in(data, size);
  ParserH264 receiver;
  ParserH264 sender;
  sender.SetTargetSize(64, 48);
  int32_t frame_id = 0;
  while (!in.empty()) {
    const uint8_t op = in.u8();
    size_t got = 0;
    const uint8_t* bytes = in.bytes(in.u16(), &got);
    // A heap copy of exactly the unit: a read past it is caught.
    std::vector<uint8_t> unit(bytes, bytes + got);
    const int length = static_cast<int>(got);
    const int scale = op >> 3;  // 0 .. 31
    const int capacity = length * scale / 8 + scale * 4;
    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    uint8_t* out_ptr = out.empty() ? nullptr : out.data();
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
        if (op % 8 == 2) receiver.NoteSkippedFrames();
        g_sink += receiver.CheckFrame(unit.data(), length, ++frame_id);
        g_sink += receiver.Holding();
        break;
      case 3: {
        FUZZ_CHECK(result_code(sender.ParseFrame(unit.data(), length)), "ParseFrame result");
        const int n = sender.RewriteFrame(out_ptr, capacity, unit.data(), length, ++frame_id);
        FUZZ_CHECK(n == -1 || (n >= 0 && n <= capacity), "rewrote %d bytes into %d", n, capacity);
        break;
      }
      case 4: {
        const int payload = length < 16 ? length : 16;
        const int n = sender.InsertSei(out_ptr, capacity, unit.data(), length, unit.data(), payload,
                                       5 + scale);
        FUZZ_CHECK(n >= -1 && n <= capacity, "inserted into %d bytes of %d", n, capacity);
        break;
      }
      case 5: {
        ParserH264 header_reader;
        g_sink += header_reader.ParseHeaderInfo(unit.data(), length);
        const int n = receiver.GetSeiPayload(out_ptr, capacity, unit.data(), length, 5 + scale);
        FUZZ_CHECK(n >= -2 && n <= capacity, "SEI payload of %d in %d", n, capacity);
        const int taken = receiver.TakeUserData(out_ptr, capacity);
        FUZZ_CHECK(taken >= 0 && taken <= capacity, "took %d of %d", taken, capacity);
        break;
      }
      case 6: {
        ParserH264 splitter;
        if (splitter.SplitNalUnits(unit.data(), length) == 0) {
          for (size_t i = 0; i < splitter.nal_count(); ++i) {
            FUZZ_CHECK(static_cast<uint64_t>(splitter.nal_offset(i)) + splitter.nal_size(i) <=
                           got,
                       "NAL unit %zu at %u of %u bytes in %zu", i, splitter.nal_offset(i),
                       splitter.nal_size(i), got);
          }
        }
        sender.SetUserData(unit.data(), length);
        break;
      }
      default: {
        std::vector<char> text(out.size());
        const int n = ParserH264::ReformatLayoutJson(reinterpret_cast<const char*>(unit.data()),
                                                     length, text.empty() ? nullptr : text.data(),
                                                     capacity);
        FUZZ_CHECK(n >= 0, "reformatted %d regions", n);
        receiver.Reset();
        break;
      }
    }
  }
  return 0;
}
