// The FEC decoder on its real thread: whole frames from shuffled, interleaved and partly lost
// packets, the gap wait, holds, resets, refusals, and the feedback it sends.
#include "modules/vbfec/interface/fec_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/tests/test_helpers.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"
#include "vbfec_test_helpers.h"

namespace TavroRTC {
namespace {

using test::FrameCollector;
using test::RecordingSender;
using test::TestClock;
using test::WaitFor;

typedef std::vector<uint8_t> Bytes;

const uint32_t kDecoderUid = 4711;

// Packs a frame as the RTP video sender does for H.264: code 40 in byte 1, marker kept.
std::vector<Bytes> PackH264(FecEncoder* encoder, const Bytes& frame, uint32_t frame_number,
                            int level, uint32_t timestamp) {
  int32_t k = 0;
  const int total = encoder->EncodeFrame(frame.data(), static_cast<uint32_t>(frame.size()),
                                         timestamp, &k, frame_number, level);
  std::vector<Bytes> packets;
  for (int i = 0; i < total; ++i) {
    Bytes p(kFecMaxPacketLength);
    p.resize(encoder->GetPacket(p.data(), i));
    p[1] = static_cast<uint8_t>((p[1] & 0x80) | kFecCodeH264);
    packets.push_back(p);
  }
  return packets;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

int32_t Feed(FecDecoder* decoder, const Bytes& packet) {
  return decoder->IncomingPacket(packet.data(), static_cast<int32_t>(packet.size()), true);
}

int MediaCount(const Bytes& packet) { return packet[16]; }

// A decoder with its neighbours: a manager whose sender records every message, and a
// sink that keeps frames and reports each decode as the video coding module does.
struct Rig {
  explicit Rig(bool report_decodes = true)
      : manager(nullptr, &clock), decoder(kDecoderUid, &clock) {
    manager.SetRtpSenderVideo(&sender);
    decoder.SetBcManager(&manager);
    manager.AttachFecDecoder(kDecoderUid, &decoder);
    if (report_decodes) sink.ReportDecodesTo(&manager);
    decoder.SetUnpacker(&sink);
  }
  ~Rig() { decoder.StopDecodeThread(); }

  bool WaitFrames(size_t count) {
    return WaitFor([&] { return sink.Count() >= count; });
  }

  TestClock clock;
  RecordingSender sender;
  FrameCollector sink;
  BcManager manager;
  FecDecoder decoder;
};

TEST(FecDecoder, X264ClipThroughLossShuffleAndInterleaveDecodesToTheSamePictures) {
  test::X264Config config;
  config.width = 640;
  config.height = 360;
  const std::vector<test::EncodedUnit> clip = test::EncodeClip(config, 300);
  ASSERT_EQ(clip.size(), 300u);

  Rig rig;
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(&rig.manager), 0);
  std::mt19937 rng(2024);
  std::vector<std::vector<Bytes>> frames;
  int sent = 0, dropped = 0, frames_with_lost_media = 0;
  for (size_t f = 0; f < clip.size(); ++f) {
    std::vector<Bytes> packets = PackH264(&encoder, clip[f].bytes, static_cast<uint32_t>(f), 3,
                                          static_cast<uint32_t>(f * 3000));
    const int k = MediaCount(packets[0]);
    const int n = static_cast<int>(packets.size()) - k;
    ASSERT_GT(n, 0);
    // About 5 % of the packets are lost, never more than the frame's parity.
    std::vector<Bytes> kept;
    int lost = 0;
    bool media_lost = false;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (lost < n && std::uniform_real_distribution<double>(0, 1)(rng) < 0.05) {
        ++lost;
        media_lost = media_lost || static_cast<int>(i) < k;
        continue;
      }
      kept.push_back(packets[i]);
    }
    sent += static_cast<int>(packets.size());
    dropped += lost;
    frames_with_lost_media += media_lost ? 1 : 0;
    std::shuffle(kept.begin(), kept.end(), rng);
    frames.push_back(kept);
  }
  EXPECT_GT(frames_with_lost_media, 10);
  EXPECT_NEAR(static_cast<double>(dropped) / sent, 0.05, 0.02);

  // Frames go out in pairs whose packets are interleaved; the clock moves between pairs.
  for (size_t f = 0; f < frames.size(); f += 2) {
    std::vector<Bytes> pair = frames[f];
    if (f + 1 < frames.size()) {
      const std::vector<Bytes>& next = frames[f + 1];
      pair.insert(pair.end(), next.begin(), next.end());
      std::shuffle(pair.begin(), pair.end(), rng);
    }
    for (const Bytes& p : pair) ASSERT_GE(Feed(&rig.decoder, p), 0);
    rig.clock.AdvanceMs(66);
  }
  ASSERT_TRUE(rig.WaitFrames(clip.size())) << rig.sink.Count() << " frames delivered";

  const std::vector<test::DeliveredFrame> delivered = rig.sink.Frames();
  ASSERT_EQ(delivered.size(), clip.size());
  std::vector<Bytes> units;
  for (size_t f = 0; f < delivered.size(); ++f) {
    const test::DeliveredFrame& d = delivered[f];
    const Bytes& original = clip[f].bytes;
    EXPECT_EQ(d.uid, kDecoderUid);
    EXPECT_EQ(d.small_stream, 0);
    const TavroRtcRTPHeader& h = d.header;
    EXPECT_TRUE(h.header.markerBit);
    EXPECT_EQ(h.header.payloadType, 107);
    EXPECT_EQ(h.header.timestamp, f * 3000);
    EXPECT_EQ(h.header.sequenceNumber, 0);
    EXPECT_EQ(h.header.ssrc, 0u);
    EXPECT_EQ(h.frameType, kVideoFrameDelta);
    EXPECT_TRUE(h.type.Video.isFirstPacket);
    EXPECT_EQ(h.type.Video.codec, kRtpVideoH264);
    ASSERT_EQ(h.type.Video.codecHeader.H264.frameNumber, static_cast<int32_t>(f));
    // The access unit followed only by zero bytes.
    ASSERT_GE(d.bytes.size(), original.size()) << f;
    ASSERT_TRUE(std::equal(original.begin(), original.end(), d.bytes.begin())) << f;
    ASSERT_TRUE(std::all_of(d.bytes.begin() + original.size(), d.bytes.end(),
                            [](uint8_t b) { return b == 0; }))
        << f;
    units.push_back(d.bytes);
  }
  std::vector<Bytes> originals;
  for (const test::EncodedUnit& u : clip) originals.push_back(u.bytes);
  const std::vector<test::DecodedPicture> expected = test::DecodeAll(originals);
  const std::vector<test::DecodedPicture> actual = test::DecodeAll(units);
  ASSERT_EQ(expected.size(), clip.size());
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i].md5, expected[i].md5) << "picture " << i;
    ASSERT_FALSE(actual[i].corrupt) << "picture " << i;
  }
}

TEST(FecDecoder, FrameBehindAnUnrecoverableOneWaitsThirtyMsAndTheSenderLearnsWhichWasBad) {
  Rig rig;
  BcManager peer(nullptr, &rig.clock);  // the sender's manager, reading our reports
  rig.sender.ForwardTo(&peer, 99);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  std::vector<std::vector<Bytes>> frames;
  for (uint32_t f = 0; f < 6; ++f) {
    frames.push_back(PackH264(&encoder, RandomBytes(2500, f), f, 3, f * 3000));
    ASSERT_EQ(frames.back().size(), 4u);  // k = 3, n = 1
  }
  for (int f = 0; f < 3; ++f) {
    for (const Bytes& p : frames[f]) Feed(&rig.decoder, p);
  }
  ASSERT_TRUE(rig.WaitFrames(3));
  // Frame 3 loses two of its four packets; frame 4 is whole.
  EXPECT_EQ(Feed(&rig.decoder, frames[3][0]), 0);
  EXPECT_EQ(Feed(&rig.decoder, frames[3][3]), 0);
  for (const Bytes& p : frames[4]) EXPECT_EQ(Feed(&rig.decoder, p), 0);
  rig.clock.AdvanceMs(30);
  EXPECT_EQ(Feed(&rig.decoder, frames[5][1]), 0) << "30 ms are not more than the wait";
  rig.clock.AdvanceMs(1);
  ASSERT_TRUE(rig.WaitFrames(4));
  EXPECT_EQ(rig.sink.Frames()[3].header.type.Video.codecHeader.H264.frameNumber, 4);

  RemoteUserFeedback feedback;
  ASSERT_TRUE(WaitFor([&] {
    return peer.GetRemoteUserFeedback(99, &feedback) && feedback.statuses.size() >= 5;
  }));
  EXPECT_EQ(feedback.start_frame_number, 0u);
  EXPECT_EQ(feedback.statuses, (std::vector<int32_t>{1, 1, 1, 0, 1}));
  // Late packets of the frame given up are dropped; the stream goes on with frame 5.
  EXPECT_EQ(Feed(&rig.decoder, frames[3][1]), 0);
  for (const Bytes& p : frames[5]) Feed(&rig.decoder, p);
  ASSERT_TRUE(rig.WaitFrames(5));
  EXPECT_EQ(rig.sink.Frames()[4].header.type.Video.codecHeader.H264.frameNumber, 5);

  rig.sender.Clear();
  EXPECT_GT(rig.decoder.RequestKeyFrame(), 0);
  const std::vector<test::SentMessage> sent = rig.sender.Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].uid, kDecoderUid);
  EXPECT_EQ(sent[0].bytes, (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x00}));
  ASSERT_TRUE(peer.GetRemoteUserFeedback(99, &feedback));
  EXPECT_TRUE(feedback.key_frame_requested);
}

TEST(FecDecoder, LossReportGivesTheDroppedShareOfItsWindow) {
  Rig rig;
  BcManager peer(nullptr, &rig.clock);
  rig.sender.ForwardTo(&peer, 99);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  // Eight frames of four packets; frames 1, 4 and 6 each lose one (restored from parity).
  int sent = 0, dropped = 0;
  for (uint32_t f = 0; f < 8; ++f) {
    const std::vector<Bytes> packets = PackH264(&encoder, RandomBytes(2500, f), f, 3, f * 3000);
    for (size_t i = 0; i < packets.size(); ++i) {
      ++sent;
      if ((f == 1 || f == 4 || f == 6) && i == f % 4) {
        ++dropped;
        continue;
      }
      EXPECT_GE(Feed(&rig.decoder, packets[i]), 0);
    }
    rig.clock.AdvanceMs(33);
  }
  ASSERT_TRUE(rig.WaitFrames(8));
  EXPECT_TRUE(rig.sender.OfType(kFeedbackLossReportTypeByte).empty()) << "less than a second";
  // A second later the next frame closes the window: its first packet to arrive is not its
  // first one, so the window ends with frame 7.
  rig.clock.AdvanceMs(1000);
  const std::vector<Bytes> next = PackH264(&encoder, RandomBytes(2500, 8), 8, 3, 8 * 3000);
  Feed(&rig.decoder, next[1]);
  const std::vector<Bytes> reports = rig.sender.OfType(kFeedbackLossReportTypeByte);
  ASSERT_EQ(reports.size(), 1u);
  const Bytes& r = reports[0];
  ASSERT_EQ(r.size(), 5u + 18u);
  EXPECT_EQ(r[3] | (r[4] << 8), 18);
  const uint8_t* body = r.data() + 5;
  EXPECT_EQ(body[2], 11);
  EXPECT_EQ(body[5], 13);
  EXPECT_EQ(body[9], 14);
  const uint32_t q15 = static_cast<uint32_t>(static_cast<double>(dropped) / sent * 32768.0);
  EXPECT_EQ((body[3] << 8) | body[4], static_cast<int>(q15));
  EXPECT_EQ(body[6], 1) << "longest burst";
  EXPECT_EQ(body[7], 1) << "most frequent burst";
  EXPECT_EQ(body[8], 3) << "bursts of that length";
  EXPECT_GT((body[0] << 8) | body[1], 0) << "bandwidth";
  RemoteUserFeedback feedback;
  ASSERT_TRUE(peer.GetRemoteUserFeedback(99, &feedback));
  ASSERT_TRUE(feedback.has_loss_report);
  EXPECT_DOUBLE_EQ(feedback.loss_report.loss_rate, q15 / 32768.0);
  EXPECT_EQ(rig.decoder.SmoothedLoss(), 0.0) << "everything was restored";
}

TEST(FecDecoder, SenderRestartResetsTheDecoder) {
  Rig rig(false);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  for (const Bytes& p : PackH264(&encoder, RandomBytes(3000, 1), 500, 3, 0)) Feed(&rig.decoder, p);
  // Frame 500 is not the first the decoder expects: it is released after the gap wait.
  rig.clock.AdvanceMs(31);
  ASSERT_TRUE(rig.WaitFrames(1));
  const std::vector<Bytes> restart = PackH264(&encoder, RandomBytes(3000, 2), 3, 3, 3000);
  EXPECT_EQ(Feed(&rig.decoder, restart[0]), FecDecoder::kSenderRestarted);
  // The packet that caused the reset is not kept; the other three still make the frame.
  for (size_t i = 1; i < restart.size(); ++i) EXPECT_EQ(Feed(&rig.decoder, restart[i]), 0);
  rig.clock.AdvanceMs(31);
  ASSERT_TRUE(rig.WaitFrames(2));
  const test::DeliveredFrame frame = rig.sink.Frames()[1];
  EXPECT_EQ(frame.header.type.Video.codecHeader.H264.frameNumber, 3);
  EXPECT_TRUE(std::equal(frame.bytes.begin(), frame.bytes.begin() + 3000, RandomBytes(3000, 2).begin()));
  // Older frames that are no restart are dropped quietly.
  for (const Bytes& p : PackH264(&encoder, RandomBytes(100, 3), 2, 0, 0)) {
    EXPECT_EQ(Feed(&rig.decoder, p), 0);
  }
}

TEST(FecDecoder, RefusesMalformedPacketsWithoutTouchingTheFrame) {
  Rig rig(false);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  const Bytes frame = RandomBytes(6000, 9);
  const std::vector<Bytes> packets = PackH264(&encoder, frame, 0, 3, 0);  // k = 6, n = 2
  ASSERT_EQ(MediaCount(packets[0]), 6);

  auto with = [&](int index, int k, int n, int packet_index) {
    Bytes p = packets[index];
    p[16] = static_cast<uint8_t>(k);
    p[17] = static_cast<uint8_t>(n);
    p[18] = static_cast<uint8_t>(packet_index);
    return p;
  };
  Bytes long_packet = packets[0];
  long_packet.resize(1501, 0);
  Bytes largest = packets[1];
  largest.resize(1500, 0);
  const struct {
    const char* what;
    Bytes packet;
  } refused[] = {
      {"1501 bytes", long_packet},
      {"20 bytes", Bytes(packets[0].begin(), packets[0].begin() + 20)},
      {"k < n", with(0, 1, 2, 0)},
      {"index at k + n", with(0, 6, 2, 8)},
      {"k + n over 255", with(0, 250, 6, 0)},
      {"k of another frame", with(2, 7, 2, 2)},
      {"n of another frame", with(2, 6, 1, 2)},
      {"index past the frame's packets", with(2, 6, 2, 200)},
  };
  EXPECT_EQ(Feed(&rig.decoder, packets[0]), 0);
  for (const auto& r : refused) EXPECT_EQ(Feed(&rig.decoder, r.packet), -1) << r.what;
  EXPECT_EQ(rig.decoder.IncomingPacket(nullptr, 100, true), -1);
  // A packet of another length is stored but keeps the frame from being assembled; the rest of
  // the frame still arrives and a later frame goes on.
  EXPECT_EQ(Feed(&rig.decoder, packets[3]), 0);
  EXPECT_EQ(Feed(&rig.decoder, packets[2]), 0) << "duplicate of nothing stored";
  EXPECT_EQ(Feed(&rig.decoder, packets[2]), 0) << "duplicate";
  for (size_t i = 4; i < packets.size(); ++i) Feed(&rig.decoder, packets[i]);
  ASSERT_TRUE(rig.WaitFrames(1));
  const test::DeliveredFrame d = rig.sink.Frames()[0];
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), d.bytes.begin())) << "packet 1 restored";

  // A frame with one packet of a different length is never delivered.
  const std::vector<Bytes> next = PackH264(&encoder, RandomBytes(6000, 10), 1, 3, 3000);
  Bytes odd = next[0];
  odd.push_back(0);
  Feed(&rig.decoder, odd);
  for (size_t i = 1; i < next.size(); ++i) Feed(&rig.decoder, next[i]);
  const std::vector<Bytes> after = PackH264(&encoder, RandomBytes(100, 11), 2, 0, 6000);
  EXPECT_EQ(Feed(&rig.decoder, after[0]), 1);
  ASSERT_TRUE(rig.WaitFrames(2));
  EXPECT_EQ(rig.sink.Frames()[1].header.type.Video.codecHeader.H264.frameNumber, 2);
  // The smallest packet a receiver takes: a header and one byte.
  const std::vector<Bytes> tiny = PackH264(&encoder, Bytes{0x42}, 3, 0, 9000);
  ASSERT_EQ(tiny[0].size(), 22u);
  EXPECT_EQ(rig.decoder.IncomingPacket(tiny[0].data(), 21, true), 1);
}

TEST(FecDecoder, BrokenPacketsAndRestartFloodsAreCountedAndLoggedOncePerBurst) {
  Rig rig(false);
  test::TraceLines traces;
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  Bytes broken = PackH264(&encoder, RandomBytes(100, 12), 0, 0, 0)[0];
  broken[17] = 2;  // n > k
  // Frame numbers that read as negative lie more than 60 below any last output and below 100:
  // every such packet is a sender restart.
  const Bytes restart = PackH264(&encoder, RandomBytes(100, 13), 0x80000000u, 0, 3000)[0];
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(Feed(&rig.decoder, broken), -1);
    EXPECT_EQ(Feed(&rig.decoder, restart), FecDecoder::kSenderRestarted);
  }
  EXPECT_EQ(rig.decoder.RefusedPackets(), 500u);
  EXPECT_EQ(rig.decoder.SenderRestarts(), 500u);
  EXPECT_EQ(traces.Count("invalid evp packet"), 1);
  EXPECT_EQ(traces.Count("Fec decoder reset"), 1);
  // A later burst gets its own line.
  rig.clock.AdvanceMs(DropCounter::kLineMs);
  EXPECT_EQ(Feed(&rig.decoder, broken), -1);
  EXPECT_EQ(Feed(&rig.decoder, restart), FecDecoder::kSenderRestarted);
  EXPECT_EQ(traces.Count("invalid evp packet"), 2);
  EXPECT_EQ(traces.Count("Fec decoder reset"), 2);
}

TEST(FecDecoder, MediaOnlyFrameIsReleasedOnItsLastMediaPacket) {
  Rig rig(false);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  const Bytes frame = RandomBytes(5000, 4);
  const std::vector<Bytes> packets = PackH264(&encoder, frame, 0, 3, 0);
  const int k = MediaCount(packets[0]);
  for (int i = k - 1; i > 0; --i) EXPECT_EQ(Feed(&rig.decoder, packets[i]), 0);
  EXPECT_EQ(Feed(&rig.decoder, packets[0]), 1);
  ASSERT_TRUE(rig.WaitFrames(1));
  const Bytes bytes = rig.sink.Frames()[0].bytes;
  EXPECT_EQ(bytes.size(), static_cast<size_t>(k) * (packets[0].size() - kFecHeaderLength));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.begin()));
  EXPECT_EQ(Feed(&rig.decoder, packets[k]), 0) << "late parity";
}

TEST(FecDecoder, DelayHoldsFramesUntilTheBufferedSpanOrTheHoldTimeIsReached) {
  Rig rig(false);
  ASSERT_EQ(rig.decoder.SetDelayMs(100), 0);
  EXPECT_EQ(rig.decoder.DelayMs(), 100);
  EXPECT_EQ(rig.decoder.SetDelayMs(-1), -1);
  EXPECT_EQ(rig.decoder.DelayMs(), 100);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  // 30 frames a second: 100 ms is three frame intervals (9000 ticks).
  for (uint32_t f = 0; f < 3; ++f) {
    for (const Bytes& p : PackH264(&encoder, RandomBytes(500, f), f, 0, f * 3000)) Feed(&rig.decoder, p);
  }
  for (const Bytes& p : PackH264(&encoder, RandomBytes(500, 3), 3, 0, 9000)) Feed(&rig.decoder, p);
  // Frames 0 and 1 have 9000 ticks queued behind them; frame 2 does not.
  ASSERT_TRUE(rig.WaitFrames(2));
  test::SleepForNegativeCheck();
  EXPECT_EQ(rig.sink.Count(), 2u) << "the clock has not moved: frame 2 is held";
  rig.clock.AdvanceMs(151);
  ASSERT_TRUE(rig.WaitFrames(3));
  EXPECT_EQ(rig.sink.Frames()[2].header.type.Video.codecHeader.H264.frameNumber, 2);
}

TEST(FecDecoder, StrayFrameNumberFarAheadIsRecoveredFromAfterFiveSeconds) {
  Rig rig(false);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  for (const Bytes& p : PackH264(&encoder, RandomBytes(500, 0), 10, 0, 0)) Feed(&rig.decoder, p);
  rig.clock.AdvanceMs(31);
  ASSERT_TRUE(rig.WaitFrames(1));
  // One packet numbered far outside the report window moves the window past the stream...
  EXPECT_EQ(Feed(&rig.decoder, PackH264(&encoder, RandomBytes(500, 1), 5000, 0, 0)[0]), -1);
  const std::vector<Bytes> frame11 = PackH264(&encoder, RandomBytes(3000, 1), 11, 3, 3000);
  EXPECT_EQ(Feed(&rig.decoder, frame11[0]), -1) << "behind the moved window";
  // ...until packets have come for five seconds without a frame: the decoder starts afresh.
  rig.clock.AdvanceMs(5001);
  EXPECT_EQ(Feed(&rig.decoder, frame11[0]), -1);
  for (const Bytes& p : frame11) Feed(&rig.decoder, p);
  rig.clock.AdvanceMs(31);
  ASSERT_TRUE(rig.WaitFrames(2));
  EXPECT_EQ(rig.sink.Frames()[1].header.type.Video.codecHeader.H264.frameNumber, 11);
}

TEST(FecDecoder, ReportWindowOfMoreThan255FramesIsNotSentButMovesOn) {
  Rig rig(false);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  // The stream starts at frame 10 (released after the gap wait): the window starts there.
  for (const Bytes& p : PackH264(&encoder, RandomBytes(500, 0), 10, 0, 0)) Feed(&rig.decoder, p);
  rig.clock.AdvanceMs(31);
  ASSERT_TRUE(rig.WaitFrames(1));
  const size_t before = rig.sender.OfType(kFeedbackGoodBadInfo).size();
  EXPECT_EQ(before, 3u) << "frame 10, sent three times";
  // After an outage the stream goes on at frame 300: a jump that frame 301 confirms.
  rig.clock.AdvanceMs(FecDecoder::kJumpQuietMs);
  for (const Bytes& p : PackH264(&encoder, RandomBytes(500, 1), 300, 0, 3000)) Feed(&rig.decoder, p);
  for (const Bytes& p : PackH264(&encoder, RandomBytes(500, 2), 301, 0, 6000)) Feed(&rig.decoder, p);
  ASSERT_TRUE(rig.WaitFrames(3));
  // Frames 10..300 are too many for one report: 300 goes unreported, and the window moves on
  // to 301, released right after it.
  const std::vector<Bytes> reports = rig.sender.OfType(kFeedbackGoodBadInfo);
  ASSERT_EQ(reports.size(), before + 3);
  const Bytes& last = reports.back();
  EXPECT_EQ(last[5], 1) << "frame 301";
  EXPECT_EQ((last[6] << 24) | (last[7] << 16) | (last[8] << 8) | last[9], 301);
  EXPECT_EQ(last[10], 0x80) << "301 received; history restarted";
}

TEST(FecDecoder, DestroyedDecoderIsForgottenByTheManager) {
  TestClock clock;
  BcManager manager(nullptr, &clock);
  RecordingSender sender;
  manager.SetRtpSenderVideo(&sender);
  {
    FecDecoder decoder(kDecoderUid, &clock);
    decoder.SetBcManager(&manager);
    manager.AttachFecDecoder(kDecoderUid, &decoder);
    manager.OnDecodingResult(kDecoderUid, false, 0, 1);
  }
  // Reaching the deleted decoder here would be a use after free.
  manager.OnDecodingResult(kDecoderUid, true, -1, 2);
  EXPECT_EQ(manager.RequestKeyFrame(kDecoderUid), 5);
}

TEST(FecDecoder, StopDecodeThreadStopsDelivery) {
  Rig rig(false);
  EXPECT_EQ(rig.decoder.StopDecodeThread(), 1);
  EXPECT_EQ(rig.decoder.StopDecodeThread(), 1) << "no thread any more";
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  for (const Bytes& p : PackH264(&encoder, RandomBytes(500, 0), 0, 0, 0)) {
    EXPECT_EQ(Feed(&rig.decoder, p), 1) << "still collected and queued";
  }
  test::SleepForNegativeCheck();
  EXPECT_EQ(rig.sink.Count(), 0u);
}

// Frame numbers of the frames handed over.
std::vector<int32_t> DeliveredNumbers(const FrameCollector& sink) {
  std::vector<int32_t> numbers;
  for (const test::DeliveredFrame& d : sink.Frames()) {
    numbers.push_back(d.header.type.Video.codecHeader.H264.frameNumber);
  }
  return numbers;
}

TEST(FecDecoder, ForgedFramesFarAheadDoNotSilenceTheStream) {
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  // The stream is at frame 1000 (well past a restart's small numbers). Forged: a whole frame
  // 400 frames ahead (two packets), or sixteen such frames of one packet each.
  std::vector<Bytes> whole = PackH264(&encoder, RandomBytes(2000, 99), 1400, 0, 0);
  ASSERT_EQ(whole.size(), 2u);
  std::vector<Bytes> incomplete;
  for (uint32_t f = 1401; f <= 1416; ++f) {
    incomplete.push_back(PackH264(&encoder, RandomBytes(3000, f), f, 3, 0)[0]);
  }
  const struct {
    const char* name;
    std::vector<Bytes> forged;
  } cases[] = {{"a whole frame", whole}, {"sixteen incomplete frames", incomplete}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false);
    for (uint32_t f = 1000; f < 1005; ++f) {
      for (const Bytes& p : PackH264(&encoder, RandomBytes(500, f), f, 0, f * 3000)) {
        Feed(&rig.decoder, p);
      }
    }
    rig.clock.AdvanceMs(31);  // the first frame the decoder sees waits out the gap before it
    ASSERT_TRUE(rig.WaitFrames(5));
    for (const Bytes& p : c.forged) EXPECT_GE(Feed(&rig.decoder, p), 0);
    // The decode thread passes with the gap wait over.
    rig.clock.AdvanceMs(31);
    test::SleepForNegativeCheck();
    // The stream goes on with frames of four packets, each released as it completes.
    for (uint32_t f = 1005; f < 1010; ++f) {
      for (const Bytes& p : PackH264(&encoder, RandomBytes(3000, f), f, 3, f * 3000)) {
        Feed(&rig.decoder, p);
      }
      rig.clock.AdvanceMs(33);
    }
    ASSERT_TRUE(rig.WaitFrames(10)) << rig.sink.Count();
    EXPECT_EQ(DeliveredNumbers(rig.sink),
              (std::vector<int32_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}));
    EXPECT_EQ(rig.decoder.HeldJumps(), c.forged.size() == 2 ? 1u : 0u);
  }
}

TEST(FecDecoder, AFarJumpAfterAnOutageIsTakenOnceTheStreamConfirmsIt) {
  Rig rig(false);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  auto send = [&](uint32_t f) {
    for (const Bytes& p : PackH264(&encoder, RandomBytes(500, f), f, 0, f * 3000)) {
      Feed(&rig.decoder, p);
    }
  };
  for (uint32_t f = 0; f < 5; ++f) send(f);
  ASSERT_TRUE(rig.WaitFrames(5));
  // Two seconds without a packet, then the stream is at frame 200.
  rig.clock.AdvanceMs(2000);
  send(200);
  rig.clock.AdvanceMs(31);
  test::SleepForNegativeCheck();
  EXPECT_EQ(rig.sink.Count(), 5u) << "one frame alone does not confirm the jump";
  send(201);
  send(202);
  ASSERT_TRUE(rig.WaitFrames(8));
  EXPECT_EQ(DeliveredNumbers(rig.sink), (std::vector<int32_t>{0, 1, 2, 3, 4, 200, 201, 202}));
}

TEST(FecDecoder, DecodeQueueIsBoundedInFramesAndBytes) {
  Rig rig(false);
  // Without the decode thread nothing is handed over: the queue only fills.
  ASSERT_EQ(rig.decoder.StopDecodeThread(), 1);
  FecEncoder encoder;
  ASSERT_EQ(encoder.Init(nullptr), 0);
  uint32_t f = 0;
  const size_t small_frames = FecDecoder::kMaxQueuedFrames + 20;
  for (; f < small_frames; ++f) {
    for (const Bytes& p : PackH264(&encoder, RandomBytes(100, f), f, 0, f * 3000)) {
      ASSERT_EQ(Feed(&rig.decoder, p), 1) << f;
    }
  }
  EXPECT_EQ(rig.decoder.QueuedFrames(), FecDecoder::kMaxQueuedFrames);
  EXPECT_EQ(rig.decoder.FramesDroppedFromQueue(), 20u);
  // Frames of 255 full packets: the bytes bound comes first.
  const Bytes large = RandomBytes(255 * kFecFullPayloadLength, 7);
  const size_t large_frames = FecDecoder::kMaxQueuedBytes / (255 * kFecMaxPacketLength) + 10;
  for (size_t i = 0; i < large_frames; ++i, ++f) {
    const std::vector<Bytes> packets = PackH264(&encoder, large, f, 0, f * 3000);
    ASSERT_EQ(packets.size(), 255u);
    for (const Bytes& p : packets) Feed(&rig.decoder, p);
    ASSERT_LE(rig.decoder.QueuedBytes(), FecDecoder::kMaxQueuedBytes) << i;
  }
  EXPECT_LT(rig.decoder.QueuedFrames(), large_frames);
  EXPECT_GT(rig.decoder.QueuedBytes(), FecDecoder::kMaxQueuedBytes - 255 * kFecMaxPacketLength);
}

}  // namespace
}  // namespace TavroRTC
