// Damaged packets and feedback messages from the network: a fixed-seed run over every entry
// point that reads outside input, with the decoder's thread running. Each input sits in a
// buffer of exactly its size, so the sanitizers turn any read past it into a failure.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "vbfec_test_helpers.h"

namespace TavroRTC {
namespace {

// Builds valid packets and feedback messages with the module's own encoder and builders, damages
// some of them and passes them to the receiving side. The decoder test encodes a frame, shuffles
// its packets and feeds them in one per iteration, mixed with clock steps and control calls,
// checking the result code each time. The manager test sends each message whole, cut and damaged
// to two managers set up differently. Each test draws its choices from one seeded Random, so
// adding or removing a draw changes the choices after it.
typedef std::vector<uint8_t> Bytes;

class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. For n of 0 or less it returns 0 without drawing, since the distribution
  // needs its lower bound not above its upper one.
  int Below(int n) { return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  uint8_t Byte() { return static_cast<uint8_t>(Below(256)); }
  std::mt19937& engine() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Works on a copy. The packet must hold at least a full header and 19 bytes, because the cases
// that flip bits or overwrite fields index it without checking its size.
Bytes Mutate(const Bytes& packet, Random* r) {
  Bytes out = packet;
  if (r->Below(3) != 0) return out;  // most packets arrive whole, so frames get through
  switch (1 + r->Below(6)) {
    case 1:  // flip header bits
      for (int i = 0, flips = 1 + r->Below(4); i < flips; ++i) {
        out[r->Below(kFecHeaderLength)] ^= static_cast<uint8_t>(1 << r->Below(8));
      }
      break;
    case 2:  // cut short
      // The + 1 lets the cut keep anything from nothing to the whole packet; an empty result
      // reaches the decoder as a null pointer with length 0.
      out.resize(r->Below(static_cast<int>(out.size()) + 1));
      break;
    case 3:  // grow
      for (int i = 0, extra = 1 + r->Below(300); i < extra; ++i) out.push_back(r->Byte());
      break;
    case 4:  // counts and index
      out[16] = r->Byte();
      out[17] = r->Byte();
      out[18] = r->Byte();
      break;
    case 5: {  // frame number near, behind or far away
      // The shift is added as unsigned, so it wraps: frame 0 with -1 becomes 0xFFFFFFFF. The sum
      // goes back high byte first, as it was read.
      static const int kShift[] = {-1, 1, -70, 3000, -100000, 1 << 30};
      const uint32_t frame = (out[12] << 24 | out[13] << 16 | out[14] << 8 | out[15]) +
                             static_cast<uint32_t>(kShift[r->Below(6)]);
      for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(frame >> (24 - 8 * i));
      break;
    }
    default:  // noise
      out.resize(r->Below(1600));
      for (uint8_t& b : out) b = r->Byte();
      break;
  }
  return out;
}

TEST(FecDecoderFuzz, DamagedPacketsGiveOnlyResultCodes) {
  test::TestClock clock;
  BcManager manager(nullptr, &clock);
  BcManager peer(nullptr, &clock);
  test::RecordingSender sender;
  // Messages the manager sends are handed to the peer inside the send call, as coming from user 1,
  // so genuine feedback is parsed too.
  sender.ForwardTo(&peer, 1);
  manager.SetRtpSenderVideo(&sender);
  test::FrameCollector sink;
  sink.ReportDecodesTo(&manager);
  // Declared after the clock, manager and sink it points to, so it is destroyed before them.
  FecDecoder decoder(7, &clock);
  decoder.SetBcManager(&manager);
  decoder.SetUnpacker(&sink);
  manager.AttachFecDecoder(7, &decoder);

  Random r(20240611);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(&manager), 0);
  uint32_t frame_number = 0;
  std::vector<Bytes> packets;
  int queued = 0;
  for (int iteration = 0; iteration < 6000; ++iteration) {
    if (packets.empty()) {
      Bytes frame(1 + r.Below(r.Below(10) == 0 ? 60000 : 6000));
      for (uint8_t& b : frame) b = r.Byte();
      // A step of 2 leaves a gap of one frame number; the rarer draw below restarts somewhere in 0
      // to 49, usually far behind.
      frame_number += r.Below(10) == 0 ? 2 : 1;
      if (r.Below(200) == 0) frame_number = r.Below(50);
      int32_t k = 0;
      const int total = encoder.EncodeFrame(frame.data(), static_cast<uint32_t>(frame.size()),
                                            frame_number * 3000, &k, frame_number, r.Below(10));
      for (int i = 0; i < total; ++i) {
        Bytes p(kFecMaxPacketLength);
        p.resize(encoder.GetPacket(p.data(), i));
        // Keeps the top bit and replaces the code below it. The choice is made per packet, so one
        // frame can carry mixed codes.
        if (r.Below(2) == 0) p[1] = static_cast<uint8_t>((p[1] & 0x80) | kFecCodeH264);
        packets.push_back(p);
      }
      std::shuffle(packets.begin(), packets.end(), r.engine());
    }
    const Bytes input = Mutate(packets.back(), &r);
    packets.pop_back();
    if (r.Below(40) == 0) packets.clear();  // the rest of the frame is lost
    const int32_t result = decoder.IncomingPacket(input.empty() ? nullptr : input.data(),
                                                  static_cast<int32_t>(input.size()), r.Below(4) != 0);
    ASSERT_TRUE(result == 1 || result == 0 || result == -1 || result == -4) << result;
    queued += result == 1 ? 1 : 0;
    // Cases 0 to 4 each come up about once in 40 packets; the rest move the clock by 0 to 4 ms.
    switch (r.Below(40)) {
      case 0:
        clock.AdvanceMs(r.Below(300));
        break;
      case 1:
        decoder.OnDecodeResult(r.Below(2) == 0, r.Below(2) == 0 ? 0 : -1);
        break;
      case 2:
        decoder.SetDelayMs(r.Below(3) == 0 ? r.Below(500) : 0);
        break;
      case 3:
        decoder.SetRemoteStreamType(r.Below(2) == 0 ? 1 : 5);
        break;
      case 4:
        decoder.RequestKeyFrame();
        break;
      default:
        clock.AdvanceMs(r.Below(5));
        break;
    }
  }
  // Without this check, a decoder that refused every packet would pass.
  EXPECT_GT(queued, 100) << "the run reached the frame path";
  EXPECT_EQ(decoder.StopDecodeThread(), 1);
}

TEST(BcManagerFuzz, DamagedMessagesAreRefusedOrReadWithinBounds) {
  test::TestClock clock;
  test::TestEngineView live(kChannelProfileLiveBroadcasting);
  BcManager custom(nullptr, &clock);
  BcManager broadcast(&live, &clock);
  test::RecordingSender sender;
  broadcast.SetRtpSenderVideo(&sender);
  // User 3 lies within the ids 0 to 3 drawn below, so messages come from both known and unknown
  // users.
  broadcast.AddRemoteUser(3, 0);
  Random r(77);

  auto take = [&](const Bytes& message) {
    for (BcManager* manager : {&custom, &broadcast}) {
      // An exact-size copy: reading past it is caught.
      Bytes copy(message);
      const int32_t result = manager->IncomingFeedbackPacket(
          static_cast<uint32_t>(r.Below(4)), copy.empty() ? nullptr : copy.data(),
          static_cast<uint32_t>(copy.size()), r.Below(2));
      ASSERT_TRUE(result == 0 || result == 1) << result;
    }
  };

  for (int iteration = 0; iteration < 3000; ++iteration) {
    Bytes valid;
    switch (r.Below(3)) {
      case 0:
        valid = BuildKeyFrameRequest().Serialize();
        break;
      case 1: {
        LossReport report;
        report.bandwidth = r.Below(1 << 16);
        // Runs from 0 to 1.98, so rates above 1 are built as well.
        report.loss_rate = r.Below(100) / 50.0;
        report.drift_percent = r.Below(2000) - 1000;
        valid = BuildLossReport(report).Serialize();
        break;
      }
      default: {
        const int count = r.Below(256);
        std::vector<uint8_t> statuses(count), history(7);
        for (uint8_t& s : statuses) s = static_cast<uint8_t>(r.Below(2));
        for (uint8_t& h : history) h = static_cast<uint8_t>(r.Below(2));
        // The offset of up to 1999 carries the last two across a boundary: 0xFFFFFF00 + 256 wraps
        // to 0, and 0x7FFFFFFF + 1 sets the top bit.
        static const uint32_t kFirst[] = {0, 1, 5, 40, 1000, 0xFFFFFF00u, 0x7FFFFFFFu};
        valid = BuildGoodBadInfo(kFirst[r.Below(7)] + r.Below(2000), statuses.data(), count,
                                 history.data())
                    .Serialize();
        break;
      }
    }
    take(valid);
    // Every truncation of it, and damaged copies.
    for (size_t length = 0; length < valid.size(); length += 1 + r.Below(4)) {
      take(Bytes(valid.begin(), valid.begin() + length));
    }
    Bytes damaged = valid;
    for (int i = 0, flips = 1 + r.Below(6); i < flips; ++i) {
      damaged[r.Below(static_cast<int>(damaged.size()))] ^= static_cast<uint8_t>(1 << r.Below(8));
    }
    take(damaged);
    Bytes noise(r.Below(64));
    for (uint8_t& b : noise) b = r.Byte();
    if (noise.size() >= 2) noise[0] = noise[1] = 0xAA;
    take(noise);
    broadcast.OnDecodingResult(3, r.Below(2) == 0, r.Below(3) == 0 ? -1 : 0,
                               static_cast<uint32_t>(r.Below(3) == 0 ? r.Below(1 << 20) : iteration));
    // Frame numbers follow the iteration, so good/bad messages with a small first frame can name
    // frames this manager has been told about.
    custom.OnEncodedFrame(0, static_cast<uint32_t>(iteration), r.Below(5) != 0, 1);
    clock.AdvanceMs(r.Below(40));
  }
  BcSendStatistics statistics;
  custom.GetSendStatistics(&statistics);
  // Only the broadcast manager has this sender, so the check shows that it sent feedback during
  // the run.
  EXPECT_FALSE(sender.Messages().empty());
}

}  // namespace
}  // namespace TavroRTC
