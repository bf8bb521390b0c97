// Video FEC packets and feedback messages from a peer, as one user's receive side takes them:
// packets into a FecDecoder (frame collection, counts and report window checks; its decode
// thread assembles and hands on frames as in the system, so what it does with an input's frames
// may show in a later input), feedback messages into the BcManager, and the packet header
// reader on its own. Results are only the documented codes; a header that reads obeys the
// receiver's count rules; the frames handed on lie inside their payload; the decode queue stays
// within its bounds.
//
// Input: records of u8 operation, u16 length and the bytes. Operations (op % 4): 0..1
// IncomingPacket (eligible = op bit 0); 2 IncomingFeedbackPacket (final flag = op bit 2); 3
// ParseFecPacketHeader. Seeds: frames packed by FecEncoder with parity, every feedback type, and
// forged frame numbers far ahead of a stream (fuzz_fec_packets_seeds writes them).
#include <atomic>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "modules/vbfec/interface/feedback_message.h"

using namespace TavroRTC;

namespace {

const uint32_t kUid = 7;

// Reads every byte of each frame handed on (on the decode thread).
class checking_sink : public FecFrameSink {
 public:
  int32_t DeliverUserPayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                             const TavroRtcRTPHeader&, int32_t) override {
    FUZZ_CHECK(uid == kUid, "frame of uid %u", uid);
    unsigned sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += payload[i];
    sink_ += sum;
    return 0;
  }

 private:
  std::atomic<unsigned> sink_{0};
};

std::string record(uint8_t op, const uint8_t* bytes, size_t n) {
  std::string r(1, static_cast<char>(op));
  r.push_back(static_cast<char>(n & 0xFF));
  r.push_back(static_cast<char>(n >> 8));
  r.append(reinterpret_cast<const char*>(bytes), n);
  return r;
}

}  // namespace

// Seeds: two frames through the encoder at two protection levels, the feedback messages, and a
// stream with forged frame numbers far ahead of it.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  BcManager manager(nullptr, nullptr);
  FecEncoder encoder;
  encoder.Init(&manager);
  for (int level : {0, 3}) {
    std::string seed;
    for (uint32_t f = 1; f <= 2; ++f) {
      std::vector<uint8_t> frame(900 + 700 * f);
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + f);
      int32_t media = 0;
      const int32_t total = encoder.EncodeFrame(frame.data(), static_cast<uint32_t>(frame.size()),
                                                3000 * f, &media, f, level);
      for (int32_t i = 0; i < total; ++i) {
        uint8_t packet[kFecMaxPacketLength];
        const int32_t n = encoder.GetPacket(packet, i);
        if (n > 0) seed += record(i % 2, packet, static_cast<size_t>(n));
      }
    }
    seeds.push_back(seed);
  }
  LossReport report;
  report.bandwidth = 800;
  report.loss_rate = 0.1;
  report.longest_burst = 3;
  report.frequent_burst = 1;
  report.frequent_burst_count = 4;
  const uint8_t statuses[10] = {1, 1, 0, 1, 1, 1, 0, 0, 1, 1};
  const uint8_t history[kGoodBadHistoryLength] = {1, 0, 1, 1, 1, 1, 1};
  std::string feedback;
  for (const FeedbackMessage& m : {BuildKeyFrameRequest(), BuildLossReport(report),
                                   BuildGoodBadInfo(40, statuses, 10, history)}) {
    const std::vector<uint8_t> bytes = m.Serialize();
    feedback += record(2, bytes.data(), bytes.size());
    feedback += record(2 | 4, bytes.data(), bytes.size());
  }
  seeds.push_back(feedback);
  // A stream at frame 1000 with forged frame numbers far ahead of it: a whole frame (two
  // packets) and sixteen frames of one packet each, then the stream going on.
  {
    std::string seed;
    auto add_frame = [&](uint32_t number, size_t size, int level, bool first_only) {
      std::vector<uint8_t> frame(size);
      for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + number);
      int32_t media = 0;
      const int32_t total = encoder.EncodeFrame(frame.data(), static_cast<uint32_t>(frame.size()),
                                                3000 * number, &media, number, level);
      for (int32_t i = 0; i < (first_only ? 1 : total); ++i) {
        uint8_t packet[kFecMaxPacketLength];
        const int32_t n = encoder.GetPacket(packet, i);
        if (n > 0) seed += record(1, packet, static_cast<size_t>(n));
      }
    };
    for (uint32_t f = 1000; f < 1005; ++f) add_frame(f, 500, 0, false);
    add_frame(1400, 2000, 0, false);
    for (uint32_t f = 1401; f <= 1416; ++f) add_frame(f, 3000, 3, true);
    for (uint32_t f = 1005; f < 1010; ++f) add_frame(f, 3000, 3, false);
    seeds.push_back(seed);
  }
  return seeds;
}

// One user's receive side for the whole run, as in a call: a decoder's thread takes tens of
// milliseconds to stop, so each input starts from a reset instead of a new decoder.
struct receive_side {
  BcManager manager{nullptr, nullptr};
  checking_sink sink;
  FecDecoder decoder{kUid, nullptr};
  receive_side() {
    decoder.SetBcManager(&manager);
    decoder.SetUnpacker(&sink);
    manager.AttachFecDecoder(kUid, &decoder);
  }
};
receive_side* g_side;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_side = new receive_side();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::fuzz::input_reader in(data, size);
  BcManager& manager = g_side->manager;
  FecDecoder& decoder = g_side->decoder;
  manager.Reset();
  decoder.SetRemoteStreamType(1);  // resets the decoder's frames and windows
  while (!in.empty()) {
    const uint8_t op = in.u8();
    size_t got = 0;
    const uint8_t* bytes = in.bytes(in.u16(), &got);
    // A heap copy of exactly the bytes: a read past them is caught.
    std::vector<uint8_t> copy(bytes, bytes + got);
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    switch (op % 4) {
      case 0:
      case 1: {
        const int32_t r = decoder.IncomingPacket(p, static_cast<int32_t>(got), (op & 1) != 0);
        FUZZ_CHECK(r == FecDecoder::kFrameQueued || r == FecDecoder::kPacketStored ||
                       r == FecDecoder::kPacketRefused || r == FecDecoder::kSenderRestarted,
                   "IncomingPacket result %d", r);
        FUZZ_CHECK(decoder.QueuedFrames() <= FecDecoder::kMaxQueuedFrames &&
                       decoder.QueuedBytes() <= FecDecoder::kMaxQueuedBytes,
                   "%zu frames of %zu bytes queued", decoder.QueuedFrames(), decoder.QueuedBytes());
        if (got < static_cast<size_t>(kFecMinReceivedPacketLength) ||
            got > static_cast<size_t>(kFecMaxReceivedPacketLength)) {
          FUZZ_CHECK(r == FecDecoder::kPacketRefused, "a packet of %zu bytes gave %d", got, r);
        }
        break;
      }
      case 2: {
        const int32_t r = manager.IncomingFeedbackPacket(kUid, p, static_cast<uint32_t>(got),
                                                         (op >> 2) & 1);
        FUZZ_CHECK(r == 0 || r == 1, "IncomingFeedbackPacket result %d", r);
        break;
      }
      default: {
        FecPacketHeader h;
        if (ParseFecPacketHeader(p, got, &h)) {
          FUZZ_CHECK(got >= static_cast<size_t>(kFecHeaderLength), "header from %zu bytes", got);
          FUZZ_CHECK(h.media_count >= h.parity_count &&
                         h.packet_index < h.media_count + h.parity_count &&
                         h.media_count + h.parity_count <= kFecMaxPackets,
                     "counts k %d n %d index %d", h.media_count, h.parity_count, h.packet_index);
        }
        break;
      }
    }
  }
  return 0;
}
