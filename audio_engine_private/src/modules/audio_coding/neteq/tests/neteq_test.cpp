#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "modules/audio_coding/codecs/g722/interface/g722_interface.h"
#include "modules/audio_coding/codecs/g7221c/interface/g7221c_interface.h"
#include "modules/audio_coding/codecs/hvxc/interface/hvxc_interface.h"
#include "modules/audio_coding/codecs/silk/interface/silk_interface.h"
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"
#include "modules/audio_coding/neteq/neteq_impl.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/recap.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "modules/audio_coding/neteq/tests/neteq_stream_util.h"
#include "modules/audio_coding/neteq/tests/neteq_test_fixture.h"
#include "modules/audio_coding/neteq/tests/neteq_test_util.h"
#include "modules/audio_coding/neteq/time_scale_modification.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/trace.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

// The offset at which b matches a best over a window (the playout delay).
int BestOffset(const std::vector<int16_t>& reference, const std::vector<int16_t>& out,
               size_t out_start, size_t length, int max_offset) {
  int best = -1;
  double best_err = 1e300;
  for (int off = 0; off <= max_offset; ++off) {
    if (out_start < static_cast<size_t>(off) || out_start - off + length > reference.size())
      continue;
    double err = 0;
    for (size_t i = 0; i < length; i += 3) {
      const double d = out[out_start + i] - reference[out_start - off + i];
      err += d * d;
    }
    if (err < best_err) best_err = err, best = off;
  }
  return best;
}

class NetEqOpusStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    speech_ = new std::vector<int16_t>(test::SpeechSeconds(48000, 60.0));
    packets_ = new std::vector<std::vector<uint8_t>>(test::OpusPackets(*speech_));
    plain_ = new std::vector<int16_t>(test::OpusPlainDecode(*packets_));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete packets_;
    delete plain_;
  }
  static std::vector<int16_t>* speech_;
  static std::vector<std::vector<uint8_t>>* packets_;
  static std::vector<int16_t>* plain_;
};
std::vector<int16_t>* NetEqOpusStream::speech_ = nullptr;
std::vector<std::vector<uint8_t>>* NetEqOpusStream::packets_ = nullptr;
std::vector<int16_t>* NetEqOpusStream::plain_ = nullptr;

TEST_F(NetEqOpusStream, SteadyStreamPlaysNormalBlocksEqualToThePlainDecode) {
  ASSERT_GT(packets_->size(), 2900u);
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderOpusFB, kOpusPt));
  const auto script = test::MakeScript(*packets_, kOpusPt, 960, 20, test::Impairment{});
  const int blocks = 6000;
  const test::PlayResult r = f.Play(script, blocks);
  EXPECT_EQ(0, r.failures);
  EXPECT_EQ(0, r.wrong_lengths);
  EXPECT_EQ(48000, f.neteq->fs_hz());
  int normal = 0;
  for (int b = blocks - 3000; b < blocks; ++b) normal += r.operations[b] == kNormal;
  EXPECT_GE(normal, 2970) << "of the last 3000 blocks";

  // Sample for sample against libopus at one constant offset over the last 30 s.
  const size_t start = r.audio.size() - 30 * 48000;
  const int offset = BestOffset(*plain_, r.audio, start, 4800, 48000 / 5);
  ASSERT_GE(offset, 0);
  size_t mismatches = 0;
  for (size_t i = start; i < r.audio.size() - 4800; ++i) {
    if (r.audio[i] != (*plain_)[i - offset]) ++mismatches;
  }
  EXPECT_EQ(0u, mismatches) << "offset " << offset;
  // Playout timestamps move forward by 10 ms every block once the stream plays.
  for (int b = 100; b < blocks - 1; ++b) {
    ASSERT_EQ(480u, r.playout_timestamps[b + 1] - r.playout_timestamps[b]) << b;
  }
}

TEST_F(NetEqOpusStream, LossJitterAndReorderingKeepTheBlockCadenceAndAreMeasured) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderOpusFB, kOpusPt));
  test::Impairment imp;
  imp.loss = 0.05;
  imp.jitter_ms = 60;
  imp.reorder = 0.02;
  imp.seed = 7;
  const auto script = test::MakeScript(*packets_, kOpusPt, 960, 20, imp);
  const int blocks = static_cast<int>(packets_->size()) * 2;
  // Statistics of the first 50 s (the report period resets itself after 60 s of output).
  const test::PlayResult r = f.Play(script, 5000);
  NetEqNetworkStatistics stats;
  ASSERT_EQ(0, f.neteq->NetworkStatistics(&stats));
  std::vector<int> waits;
  f.neteq->WaitingTimes(&waits);
  // Then the rest of the stream and one more second.
  std::vector<ScriptPacket> later;
  for (const auto& p : script)
    if (p.arrival_ms > 4999 * 10) later.push_back(p);
  const test::PlayResult rest = f.Play(later, blocks + 100 - 5000, 5000);
  EXPECT_EQ(0, rest.failures);
  EXPECT_EQ(0, rest.wrong_lengths);

  EXPECT_EQ(0, r.failures);
  EXPECT_EQ(0, r.wrong_lengths);
  EXPECT_NEAR(819, stats.loss_rate_q14, 250);
  EXPECT_EQ(stats.new_packets, static_cast<uint16_t>(r.inserted));
  EXPECT_EQ(stats.decoded_packets, stats.decode_attempts);
  EXPECT_GE(stats.decoded_packets + 10, r.inserted - 10);
  EXPECT_FALSE(waits.empty());
  for (int w : waits) EXPECT_GE(w, 0);

  int expands = 0, merges = 0, stretches = 0;
  for (Operations op : r.operations) {
    expands += op == kExpand;
    merges += op == kMerge;
    stretches += op == kAccelerate || op == kPreemptiveExpand;
  }
  EXPECT_GT(expands, 0);
  EXPECT_GT(merges, 0);
  EXPECT_GT(stretches, 0);

  // The output that plays the whole input lasts as long as the input plus the delay held in
  // the buffer: concealment and stretching do not let it drift. The buffered delay of a block
  // is what has arrived and is not yet played.
  std::vector<uint32_t> playout = r.playout_timestamps;
  playout.insert(playout.end(), rest.playout_timestamps.begin(), rest.playout_timestamps.end());
  const uint32_t first_ts = 12345;
  uint32_t last_ts = 0;
  for (const auto& p : script) last_ts = std::max(last_ts, p.timestamp);
  const uint32_t end_ts = last_ts + 960;
  const int64_t input_samples = end_ts - first_ts;
  int64_t max_buffered = 0;
  uint32_t newest = 0;
  size_t next = 0;
  int played_all = -1;
  for (size_t b = 0; b < playout.size(); ++b) {
    while (next < script.size() && script[next].arrival_ms <= static_cast<int64_t>(b) * 10)
      newest = std::max(newest, script[next++].timestamp);
    if (b >= 100 && next < script.size())
      max_buffered =
          std::max<int64_t>(max_buffered, static_cast<int32_t>(newest + 960 - playout[b]));
    if (played_all < 0 && static_cast<int32_t>(playout[b] - end_ts) >= 0)
      played_all = static_cast<int>(b);
  }
  ASSERT_GE(played_all, 0) << "the input never played out";
  const int64_t output_samples = static_cast<int64_t>(played_all + 1) * 480;
  const int64_t lag = output_samples - input_samples;
  EXPECT_GE(lag, 0);
  // The last packet may arrive up to 60 ms late and holds the delay buffered until then.
  EXPECT_LE(lag, max_buffered + 60 * 48) << "buffered at most " << max_buffered / 48 << " ms";
  EXPECT_LE(max_buffered, 300 * 48);
}

// A sender whose timestamps go back with its SSRC unchanged (an encoder restart, or a hostile
// sender) is followed after a short run of packets, as a new SSRC would be. One stray old packet
// is no jump, nor is the backlog that a stall delivers late: it continues the sender's timeline.
TEST_F(NetEqOpusStream, TimestampsThatGoBackAreFollowedAfterAShortRun) {
  struct Case {
    const char* name;
    NetEqDecoder kind;
    int rate;
    uint32_t back;  // how far the timestamps go back at packet kJumpAt
    bool stray;     // only one packet goes back, the stream carries on
    bool stall;     // no jump: the packets from kJumpAt on arrive 2 s late, all at once
  };
  const Case cases[] = {
      {"back 160000 at 48 kHz", kDecoderOpusFB, 48000, 160000, false, false},
      {"back 160000 at 16 kHz", kDecoderOpus, 16000, 160000, false, false},
      {"back 2^30 at 16 kHz", kDecoderOpus, 16000, 1u << 30, false, false},
      {"one stray packet 160000 back", kDecoderOpusFB, 48000, 160000, true, false},
      {"a 2 s stall's backlog", kDecoderOpusFB, 48000, 0, false, true},
  };
  const size_t kPackets = 300;
  const size_t kJumpAt = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetEqFixture f(16000);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(c.kind, kOpusPt));
    const uint32_t step = static_cast<uint32_t>(c.rate / 50);
    std::vector<ScriptPacket> script;
    for (size_t i = 0; i < kPackets; ++i) {
      ScriptPacket p;
      p.payload_type = kOpusPt;
      p.seq = static_cast<uint16_t>(1000 + i);
      p.timestamp = 12345 + static_cast<uint32_t>(i) * step;
      p.arrival_ms = static_cast<int64_t>(i) * 20;
      p.payload = (*packets_)[i];
      if (i >= kJumpAt && !c.stray) p.timestamp -= c.back;
      if (c.stall && i >= kJumpAt && i < kJumpAt + 100) p.arrival_ms = (kJumpAt + 100) * 20;
      script.push_back(p);
      if (c.stray && i == kJumpAt) {
        p.timestamp -= c.back;
        p.seq = static_cast<uint16_t>(p.seq + 5000);
        script.push_back(p);
      }
    }
    std::stable_sort(script.begin(), script.end(), [](const ScriptPacket& a, const ScriptPacket& b) {
      return a.arrival_ms < b.arrival_ms;
    });
    const int blocks = static_cast<int>(kPackets) * 2;
    const test::PlayResult r = f.Play(script, blocks);
    EXPECT_EQ(0, r.failures);
    // Blocks from when the stream is going to its last packet: the longest stretch that is not
    // the sender's audio.
    int longest = 0, run = 0, played = 0;
    for (int b = 10; b < blocks - 4; ++b) {
      const bool audio = r.types[b] == kOutputSpeech || r.types[b] == kOutputPassive;
      played += audio;
      run = audio ? 0 : run + 1;
      longest = std::max(longest, run);
    }
    const bool jump = !c.stray && !c.stall;
    EXPECT_EQ(f.neteq->timestamp_resyncs(), jump ? 1u : 0u);
    // The stall itself is concealed, whatever follows.
    if (!c.stall) {
      EXPECT_LT(longest, jump ? 20 : 1) << played << " of " << blocks - 14 << " blocks played";
    }
  }
}

TEST_F(NetEqOpusStream, LossConcealsThenMergesAndCleanStretchesMatchTheDecode) {
  NetEqFixture f(48000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderOpusFB, kOpusPt));
  // Ten seconds with every 25th packet lost and no jitter.
  std::vector<std::vector<uint8_t>> payloads(packets_->begin(), packets_->begin() + 500);
  auto script = test::MakeScript(payloads, kOpusPt, 960, 20, test::Impairment{});
  std::vector<ScriptPacket> lossy;
  for (const auto& p : script)
    if ((p.seq - 1000) % 25 != 12) lossy.push_back(p);
  const test::PlayResult r = f.Play(lossy, 1000);
  EXPECT_EQ(0, r.failures);
  EXPECT_EQ(0, r.wrong_lengths);
  // Each loss: concealment, then a merge on the next packet.
  int expand_then_merge = 0;
  for (size_t b = 1; b < r.operations.size(); ++b) {
    if (r.operations[b - 1] == kExpand && r.operations[b] == kMerge) ++expand_then_merge;
  }
  EXPECT_GE(expand_then_merge, 15);
  for (size_t b = 0; b < r.operations.size(); ++b) {
    if (r.operations[b] == kExpand) {
      EXPECT_TRUE(r.types[b] == kOutputConcealment || r.types[b] == kOutputConcealmentFaded);
    }
  }
  // 100 ms segments of plain normal playout match the clean decode (same packets, same
  // decoder state) at their local offset with SNR of at least 20 dB.
  const std::vector<int16_t> plain = test::OpusPlainDecode(payloads);
  int checked = 0;
  for (size_t b = 100; b + 10 < r.operations.size(); b += 10) {
    bool clean = true;
    for (size_t k = b - 30; k < b + 10; ++k) clean = clean && r.operations[k] == kNormal;
    if (!clean) continue;
    const size_t start = b * 480;
    const int off = BestOffset(plain, r.audio, start, 4800, 48000 / 5);
    if (off < 0) continue;
    std::vector<int16_t> ref(plain.begin() + (start - off), plain.begin() + (start - off) + 4800);
    std::vector<int16_t> got(r.audio.begin() + start, r.audio.begin() + start + 4800);
    EXPECT_GE(codec_test::SnrDb(ref, got), 20.0) << "block " << b;
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

// Timestamps and sequence numbers compared across their wrap as anywhere else: the replay store's
// copy cursor reads on past 2^32, the buffered-ahead figure (what the player drains at its end)
// sees packets beyond the wrap, and the repeat counter of a sender that puts many frames under
// one sequence number goes on counting after 65535.
TEST(NetEqWrap, CursorAheadAndRepeatCounterWorkAcrossTheWrap) {
  struct Row {
    const char* name;
    uint32_t ts0;
    uint16_t seq0;
  };
  const uint32_t kBeforeWrap = 0u - 3 * 960;  // the timestamps wrap within each check
  const Row rows[] = {{"far from the wraps", 100000, 1000},
                      {"timestamps wrap", kBeforeWrap, 1000},
                      {"sequence numbers wrap", 100000, 65535},
                      {"both wrap", kBeforeWrap, 65535}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The copy cursor of the replay store.
    PacketBuffer buffer(10);
    for (uint32_t i = 0; i < 6; ++i) {
      buffer.InsertPacket(test::MakePacket(0, static_cast<uint16_t>(row.seq0 + i), row.ts0 + i * 960,
                                           {static_cast<uint8_t>(i)}));
    }
    buffer.RewindCopyCursor();
    for (uint32_t i = 0; i < 6; ++i) {
      std::unique_ptr<Packet> copy(buffer.GetNextPacketWoDelete(960));
      ASSERT_NE(copy, nullptr) << i;
      EXPECT_EQ(copy->header.timestamp, row.ts0 + i * 960);
    }
    EXPECT_EQ(buffer.GetNextPacketWoDelete(960), nullptr);

    // How far the buffer reaches beyond what is played: ten 20 ms packets, two blocks played.
    NetEqFixture f(16000);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
    const std::vector<uint8_t> pcm(640, 0x11);
    std::vector<ScriptPacket> script;
    for (uint32_t i = 0; i < 10; ++i) {
      ScriptPacket p;
      p.payload_type = kPcm16Pt;
      p.seq = static_cast<uint16_t>(row.seq0 + i);
      p.timestamp = row.ts0 + i * 320;
      p.payload = pcm;
      script.push_back(p);
    }
    f.Play(script, 2);
    uint32_t playout = 0, ahead = 0;
    ASSERT_TRUE(f.neteq->GetPlayoutTimestamp(&playout));
    ASSERT_EQ(0, f.neteq->GetBufferedAhead(&ahead));
    EXPECT_EQ(ahead, row.ts0 + 9 * 320 - playout);
    EXPECT_GT(ahead, 6u * 320);

    // Ten frames under one sequence number, then 40 under the next: timestamp-driven mode.
    NetEqFixture g(16000);
    ASSERT_EQ(0, g.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
    for (uint32_t i = 0; i < 50; ++i) {
      TavroRtcRTPHeader h;
      h.header.payloadType = kPcm16Pt;
      h.header.sequenceNumber = static_cast<uint16_t>(row.seq0 + (i < 10 ? 0 : 1));
      h.header.timestamp = row.ts0 + i * 320;
      h.header.ssrc = 0x1234;
      ASSERT_GE(g.neteq->InsertPacket(h, pcm.data(), 640, i * 320, false), 0) << i;
    }
    EXPECT_EQ(g.neteq->receive_mode(), 2);
  }
}

TEST(NetEqComfortNoise, SidAfterSpeechPlaysComfortNoiseUntilSpeechResumes) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderCNG16kHz, kCngPt));
  const std::vector<int16_t> speech = test::SpeechSeconds(16000, 4.0);
  const auto payloads = test::Pcm16Packets(speech, 320);
  std::vector<ScriptPacket> script = test::MakeScript(
      std::vector<std::vector<uint8_t>>(payloads.begin(), payloads.begin() + 50), kPcm16Pt, 320,
      20, test::Impairment{});
  std::vector<int16_t> noise(1600);
  std::mt19937 rng(3);
  for (auto& s : noise) s = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
  ScriptPacket sid;
  sid.payload_type = kCngPt;
  sid.seq = 1050;
  sid.timestamp = 12345 + 50 * 320;
  sid.arrival_ms = 1000;
  sid.payload = test::SidFor(noise);
  script.push_back(sid);
  // Speech resumes one second later.
  for (int i = 0; i < 50; ++i) {
    ScriptPacket p;
    p.payload_type = kPcm16Pt;
    p.seq = static_cast<uint16_t>(1051 + i);
    p.timestamp = 12345 + (100 + i) * 320;
    p.arrival_ms = 2000 + i * 20;
    p.payload = payloads[100 + i];
    script.push_back(p);
  }
  const test::PlayResult r = f.Play(script, 350);
  EXPECT_EQ(0, r.failures);
  int cng = 0;
  for (size_t b = 120; b < 190; ++b) cng += r.types[b] == kOutputComfortNoise;
  EXPECT_GE(cng, 60);
  // Speech resumes within a few blocks of the noise catching up with its timestamp and then
  // plays its second of packets.
  size_t resume = 190;
  while (resume < r.types.size() && r.types[resume] == kOutputComfortNoise) ++resume;
  EXPECT_LT(resume, 230u);
  int speech_after = 0;
  for (size_t b = resume; b < resume + 45 && b < r.types.size(); ++b)
    speech_after += r.types[b] == kOutputSpeech || r.types[b] == kOutputPassive;
  EXPECT_GE(speech_after, 40) << "from block " << resume;
  // Playout timestamps never go backwards.
  for (size_t b = 1; b < r.playout_timestamps.size(); ++b) {
    EXPECT_GE(static_cast<int32_t>(r.playout_timestamps[b] - r.playout_timestamps[b - 1]), 0);
  }
}

TEST(NetEqSwitch, Pcm16At16kHzToOpusAt48kHzFollowsTheRateWithoutALongGap) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderOpusFB, kOpusPt));
  const auto pcm = test::Pcm16Packets(test::SpeechSeconds(16000, 2.0), 320);
  const auto opus = test::OpusPackets(test::SpeechSeconds(48000, 4.0));
  std::vector<ScriptPacket> script;
  for (size_t i = 0; i < 100; ++i) {
    ScriptPacket p;
    p.payload_type = kPcm16Pt;
    p.seq = static_cast<uint16_t>(i);
    p.timestamp = static_cast<uint32_t>(i * 320);
    p.arrival_ms = static_cast<int64_t>(i) * 20;
    p.payload = pcm[i];
    script.push_back(p);
  }
  for (size_t i = 0; i < 100; ++i) {
    ScriptPacket p;
    p.payload_type = kOpusPt;
    p.seq = static_cast<uint16_t>(100 + i);
    p.timestamp = static_cast<uint32_t>(100 * 320 + i * 960);
    p.arrival_ms = static_cast<int64_t>(100 + i) * 20;
    p.payload = opus[50 + i];
    script.push_back(p);
  }
  const test::PlayResult r = f.Play(script, 400);
  EXPECT_EQ(48000, f.neteq->fs_hz());
  // Around the switch at most one concealed frame (two 10 ms blocks) in a row.
  int run = 0, longest = 0;
  for (size_t b = 150; b < 300; ++b) {
    run = r.operations[b] == kExpand ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 2);
  EXPECT_EQ(r.failures, 0);
}

TEST(NetEqAac, AacLcStreamPlaysOnePrimedFrameThenFfmpegsDecode) {
  // FFmpeg's AAC-LC units carry 1024 samples, a type 75 packet 960: the sender sends a unit
  // in every 20 ms slot except when the units sent already cover the slot, and then an empty
  // packet (every 16th).
  const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, 4.0);
  const auto units = codec_test::FfEncode("aac", 48000, 1, speech, 1024, 64000);
  ASSERT_GT(units.size(), 150u);
  std::vector<std::vector<uint8_t>> adts;
  for (const auto& u : units) adts.push_back(test::WithAdts(u));
  const std::vector<int16_t> reference = codec_test::FfDecode("aac", 48000, 1, adts);
  std::vector<std::vector<uint8_t>> aac_payloads;
  size_t sent = 0;
  for (size_t slot = 0; sent < units.size(); ++slot) {
    if (1024 * sent < 960 * (slot + 1)) {
      aac_payloads.push_back(units[sent++]);
    } else {
      aac_payloads.emplace_back();
    }
  }
  const int slots = static_cast<int>(aac_payloads.size());
  const auto aac_script = test::MakeScript(aac_payloads, 75, 960, 20, test::Impairment{});
  // The same timing with 16-bit PCM of the input: where a stream without priming plays.
  const auto pcm_script = test::MakeScript(test::Pcm16Packets(speech, 960), kPcm16Pt, 960, 20,
                                           test::Impairment{});

  NetEqFixture aac(48000), pcm(48000);
  ASSERT_EQ(0, aac.neteq->RegisterPayloadType(kDecoderAACLC, 75));
  ASSERT_EQ(0, pcm.neteq->RegisterPayloadType(kDecoderPCM16Bswb48kHz, kPcm16Pt));
  const int blocks = slots * 2 + 50;
  size_t most_in_ring = 0;
  const test::PlayResult a = aac.Play(aac_script, blocks, 0, [&] {
    most_in_ring = std::max(most_in_ring, aac.neteq->aac_ring_samples());
  });
  const test::PlayResult p = pcm.Play(pcm_script, blocks);
  EXPECT_EQ(0, a.failures);
  EXPECT_EQ(0, a.wrong_lengths);
  EXPECT_EQ(slots, a.inserted);

  // Past the start (where both may stretch to reach their target delay) both play normally
  // at a constant offset to their source. At a block b the output index b * 480 and the
  // playout timestamp give how far the output runs behind the timestamps; the PCM stream
  // plays its source exactly there, the AAC stream one frame (960 samples) later.
  const int steady = 40;
  for (int b = steady; b < slots * 2 - 10; ++b) {
    ASSERT_EQ(kNormal, a.operations[b]) << b;
    ASSERT_EQ(kNormal, p.operations[b]) << b;
  }
  const size_t window_start = 100 * 480;
  const int pcm_offset = BestOffset(speech, p.audio, window_start, 4800, 48000 / 5);
  const int aac_offset = BestOffset(reference, a.audio, window_start, 4800, 48000 / 5);
  ASSERT_GE(pcm_offset, 0);
  ASSERT_GE(aac_offset, 0);
  auto behind = [](const test::PlayResult& r, int b) {
    return b * 480 - static_cast<int>(r.playout_timestamps[b] - 12345);
  };
  EXPECT_EQ(pcm_offset - behind(p, 100), aac_offset - behind(a, 100) - 960);
  // Before the first stretch, where the PCM stream plays the first frame of its source the
  // AAC stream plays the primed frame: zeros.
  ASSERT_EQ(kNormal, a.operations[5]);
  ASSERT_EQ(behind(a, 5), behind(p, 5));
  const int first_frame = behind(p, 5) + pcm_offset - behind(p, 100);
  ASSERT_GE(first_frame, 0);
  int source_nonzero = 0;
  for (int k = 0; k < 960; ++k) {
    ASSERT_EQ(speech[k], p.audio[first_frame + k]) << k;
    ASSERT_EQ(0, a.audio[first_frame + k]) << k;
    source_nonzero += speech[k] != 0;
  }
  EXPECT_GT(source_nonzero, 100);
  // Then FFmpeg's decode from its first sample up to the first stretch.
  for (int i = first_frame + 960; i < 6 * 480; ++i)
    ASSERT_LE(std::abs(a.audio[i] - reference[i - first_frame - 960]), 1) << i;
  // Over the normal blocks FFmpeg's decode, within one LSB (the blocks after them conceal
  // the end of the stream and fade into its last samples).
  const size_t end = static_cast<size_t>(slots * 2 - 10) * 480;
  ASSERT_LE(end - aac_offset, reference.size());
  size_t mismatches = 0;
  for (size_t i = steady * 480; i < end; ++i)
    mismatches += std::abs(a.audio[i] - reference[i - aac_offset]) > 1;
  EXPECT_EQ(0u, mismatches) << "of " << end - steady * 480;
  // A sender that sends the empty packets keeps the re-framing ring far below its bound.
  EXPECT_EQ(0u, aac.neteq->aac_samples_dropped());
  EXPECT_LE(most_in_ring, 2u * 960);
}

TEST(NetEqAac, RingOfASenderThatNeverSendsTheEmptyPacketStaysBounded) {
  // Every slot carries a 1024-sample unit and plays 960: 64 samples a packet stay in the
  // re-framing ring. 1100 packets would leave 70400 there; the ring keeps at most its bound
  // and drops the oldest samples beyond it, as one burst.
  const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, 4.0);
  const auto units = codec_test::FfEncode("aac", 48000, 1, speech, 1024, 64000);
  ASSERT_GT(units.size(), 150u);
  std::vector<std::vector<uint8_t>> payloads;
  while (payloads.size() < 1100) payloads.push_back(units[payloads.size() % units.size()]);
  const auto script = test::MakeScript(payloads, 75, 960, 20, test::Impairment{});
  NetEqFixture f(48000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderAACLC, 75));
  TraceLines trace;
  const size_t bound = static_cast<size_t>(NetEqImpl::kAacRingMaxFrames) * 960;
  size_t most_in_ring = 0;
  const test::PlayResult r = f.Play(script, 2200, 0, [&] {
    most_in_ring = std::max(most_in_ring, f.neteq->aac_ring_samples());
  });
  EXPECT_EQ(0, r.failures);
  EXPECT_EQ(0, r.wrong_lengths);
  EXPECT_LE(most_in_ring, bound);
  EXPECT_GT(most_in_ring, bound - 2 * 960);
  EXPECT_GE(f.neteq->aac_samples_dropped(), 1100u * 64 - bound - 2 * 960);
  EXPECT_EQ(0u, f.neteq->aac_samples_dropped() % 960);  // whole frames, oldest first
  EXPECT_EQ(1, trace.Count("AAC ring full"));
}

TEST(NetEqPreemptiveExpand, QuietFillsKeepTheSyncBufferLength) {
  // Faint noise the post-decode VAD calls passive; a raised minimum delay then leaves the
  // buffer several packets short, so NetEq fills with local comfort noise.
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  f.neteq->EnableVad(true);
  std::mt19937 rng(5);
  std::vector<int16_t> noise(16000 * 6);
  for (auto& v : noise) v = static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
  const auto script =
      test::MakeScript(test::Pcm16Packets(noise, 320), kPcm16Pt, 320, 20, test::Impairment{});
  std::vector<ScriptPacket> first, later;
  for (const auto& p : script) (p.arrival_ms < 1000 ? first : later).push_back(p);
  const test::PlayResult before = f.Play(first, 100);
  ASSERT_TRUE(f.neteq->SetMinimumDelay(200));
  const test::PlayResult after = f.Play(later, 400, 100);
  EXPECT_EQ(0, before.failures + after.failures);
  int quiet_fills = 0;
  for (size_t b = 0; b < after.operations.size(); ++b) {
    quiet_fills += after.operations[b] == kPreemptiveExpand &&
                   after.modes[b] == kModeStretchedLowEnergy;
    ASSERT_EQ(static_cast<size_t>(NetEqImpl::kSyncBufferSize), after.sync_lengths[b]) << b;
  }
  EXPECT_GE(quiet_fills, 2);
  for (size_t len : before.sync_lengths) ASSERT_EQ(11580u, len);
}

TEST(NetEqEdges, FlushSyncPacketEmptyPayloadRateAndBufferOverflow) {
  {
    NetEqFixture f(16000);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
    TavroRtcRTPHeader h;
    h.header.payloadType = kPcm16Pt;
    h.header.timestamp = 1000;
    h.header.sequenceNumber = 7;
    EXPECT_EQ(-1, f.neteq->InsertSyncPacket(h, 0));
    EXPECT_EQ(24, f.neteq->LastError());
    uint32_t ts = 0;
    EXPECT_FALSE(f.neteq->GetPlayoutTimestamp(&ts));
    std::vector<uint8_t> payload(640, 0);
    EXPECT_EQ(0, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
    EXPECT_TRUE(f.neteq->GetPlayoutTimestamp(&ts));
    EXPECT_EQ(1000u, ts);
    f.neteq->FlushBuffers();
    EXPECT_FALSE(f.neteq->GetPlayoutTimestamp(&ts));
    h.header.timestamp = 2000;
    h.header.sequenceNumber = 8;
    EXPECT_EQ(0, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
    EXPECT_TRUE(f.neteq->GetPlayoutTimestamp(&ts));
  }
  {
    // An empty payload of type 0 at 16 kHz becomes comfort noise 98; refused (3) without it.
    NetEqFixture f(16000);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCMu, 0));
    TavroRtcRTPHeader h;
    h.header.payloadType = 0;
    const uint8_t dummy = 0;
    EXPECT_EQ(-1, f.neteq->InsertPacket(h, &dummy, 0, 0, false));
    EXPECT_EQ(3, f.neteq->LastError());
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderCNG16kHz, 98));
    h.header.timestamp = 160;
    h.header.sequenceNumber = 1;
    EXPECT_EQ(0, f.neteq->InsertPacket(h, &dummy, 0, 0, false));
    uint32_t newest = 0, oldest = 0;
    EXPECT_EQ(0, f.neteq->GetBufferedTimestamps(&newest, &oldest));
    EXPECT_EQ(160u, newest);
  }
  {
    NetEqFixture f(44100);
    EXPECT_EQ(8000, f.neteq->fs_hz());
    std::vector<int16_t> out(480);
    int samples = 0, channels = 0, flag = 0;
    EXPECT_EQ(0, f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag));
    EXPECT_EQ(80, samples);
  }
  {
    NetEqFixture f(16000);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
    std::vector<uint8_t> payload(640, 0);
    TavroRtcRTPHeader h;
    h.header.payloadType = kPcm16Pt;
    for (int i = 0; i < 300; ++i) {
      h.header.sequenceNumber = static_cast<uint16_t>(i);
      h.header.timestamp = static_cast<uint32_t>(i * 320);
      ASSERT_EQ(0, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
    }
    int n = 0, max = 0;
    f.neteq->PacketBufferStatistics(&n, &max);
    EXPECT_EQ(300, n);
    h.header.sequenceNumber = 300;
    h.header.timestamp = 300 * 320;
    EXPECT_EQ(0, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
    f.neteq->PacketBufferStatistics(&n, &max);
    EXPECT_EQ(1, n);
  }
}

// A sender that floods packets NetEq must refuse costs one line per burst, with the count,
// not one per packet.
TEST(NetEqEdges, RefusedPacketsAreLoggedOncePerBurst) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  TraceLines trace;
  TavroRtcRTPHeader h;
  h.header.ssrc = 0x1234;
  h.header.payloadType = 50;  // nobody registered it
  std::vector<uint8_t> payload(640, 0);
  for (int i = 0; i < 200; ++i) {
    h.header.sequenceNumber = static_cast<uint16_t>(i);
    h.header.timestamp = static_cast<uint32_t>(i) * 320;
    ASSERT_EQ(-1, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
    f.clock.AdvanceMs(20);
  }
  EXPECT_EQ(3, f.neteq->LastError());
  EXPECT_EQ(1, trace.Count("CheckPayloadTypes error, DecoderNotFound"));
  EXPECT_EQ(1, trace.Count("InsertPacketInternal failed"));
  f.clock.AdvanceMs(DropCounter::kLineMs);
  h.header.sequenceNumber = 200;
  h.header.timestamp = 200 * 320;
  ASSERT_EQ(-1, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
  EXPECT_EQ(2, trace.Count("InsertPacketInternal failed"));
  EXPECT_EQ(1, trace.Count("200 refused since the last line, 201 in all"));
}

// Packets far shorter than they claim to last leave the sync buffer short of a block: each such
// block is zeroed and reported, but the lines about it come once per burst.
TEST(NetEqEdges, UnderrunsFromShortPacketsAreLoggedOncePerBurst) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  TraceLines trace;
  const uint8_t two_samples[] = {0x10, 0x00, 0x20, 0x00};
  TavroRtcRTPHeader h;
  h.header.payloadType = kPcm16Pt;
  std::vector<int16_t> out(5760);
  int failures = 0, wrong_lengths = 0;
  for (int b = 0; b < 600; ++b) {
    if (b % 2 == 0) {
      // Every packet starts a new stream, so every one is played from a fresh sync buffer.
      h.header.ssrc = 1 + b / 2 % 2;
      h.header.sequenceNumber = static_cast<uint16_t>(b / 2);
      h.header.timestamp = static_cast<uint32_t>(b / 2) * 320;
      ASSERT_GE(f.neteq->InsertPacket(h, two_samples, 4, 0, false), 0);
    }
    int samples = 0, channels = 0, flag_change = 0;
    NetEqOutputType type = kOutputSpeech;
    if (f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, &type, flag_change) != 0)
      ++failures;
    if (samples != 160) ++wrong_lengths;
    f.clock.AdvanceMs(10);
  }
  EXPECT_EQ(0, wrong_lengths);
  EXPECT_GT(failures, 10);  // each such block is zeroed and reported
  EXPECT_EQ(1, trace.Count("samples_from_sync"));
  EXPECT_EQ(1, trace.Count("future len"));
}

// A new stream whose first packet is refused leaves nothing to resynchronise on: the output
// conceals (one line per burst) until a packet arrives, and then plays it.
TEST(NetEqEdges, RefusedFirstPacketOfAStreamIsConcealedUntilOneArrives) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  TraceLines trace;
  TavroRtcRTPHeader h;
  h.header.ssrc = 0x1234;
  h.header.payloadType = 50;  // nobody registered it
  h.header.sequenceNumber = 1;
  h.header.timestamp = 320;
  std::vector<uint8_t> payload(640, 0);
  ASSERT_EQ(-1, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
  test::PlayResult r = f.Play({}, 100);
  EXPECT_EQ(0, r.failures);
  EXPECT_EQ(0, r.wrong_lengths);
  EXPECT_EQ(1, trace.Count("Packet missing where it shouldn't."));
  std::vector<int16_t> tone(320);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = i % 40 < 20 ? 8000 : -8000;
  const std::vector<uint8_t> pcm = test::Pcm16Packets(tone, 320)[0];
  h.header.payloadType = kPcm16Pt;
  for (int i = 2; i < 12; ++i) {
    h.header.sequenceNumber = static_cast<uint16_t>(i);
    h.header.timestamp = static_cast<uint32_t>(i) * 320;
    ASSERT_GE(f.neteq->InsertPacket(h, pcm.data(), 640, 0, false), 0);
  }
  r = f.Play({}, 10, 100);
  EXPECT_EQ(0, r.failures);
  int loud = 0;
  for (int16_t v : r.audio) loud += std::abs(v) > 4000;
  EXPECT_GT(loud, 1000);
}

// A new stream whose first packet names a payload type nobody registered is refused, yet
// leaves that type as the stream's current one; comfort noise that follows (or speech after the
// local side removed the current type) must be stored, not stop the process.
TEST(NetEqEdges, CurrentPayloadTypeThatIsNotRegisteredIsForgotten) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderCNG16kHz, kCngPt));
  TavroRtcRTPHeader h;
  h.header.ssrc = 0x1234;
  h.header.payloadType = 50;
  h.header.sequenceNumber = 1;
  h.header.timestamp = 320;
  std::vector<uint8_t> payload(640, 0);
  EXPECT_EQ(-1, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
  EXPECT_EQ(3, f.neteq->LastError());
  h.header.payloadType = kCngPt;
  h.header.sequenceNumber = 2;
  h.header.timestamp = 640;
  const uint8_t sid = 40;
  EXPECT_EQ(0, f.neteq->InsertPacket(h, &sid, 1, 0, false));
  int n = 0, max = 0;
  f.neteq->PacketBufferStatistics(&n, &max);
  EXPECT_EQ(1, n);
  std::vector<int16_t> out(5760);
  for (int i = 0; i < 3; ++i) {
    int samples = 0, channels = 0, flag = 0;
    EXPECT_EQ(0, f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag));
    EXPECT_EQ(160, samples);
  }

  // Speech goes on; the local side then removes its type while it is the current one.
  h.header.payloadType = kPcm16Pt;
  h.header.sequenceNumber = 3;
  h.header.timestamp = 960;
  EXPECT_EQ(0, f.neteq->InsertPacket(h, payload.data(), 640, 0, false));
  ASSERT_EQ(0, f.neteq->RemovePayloadType(kPcm16Pt));
  h.header.payloadType = kCngPt;
  h.header.sequenceNumber = 4;
  h.header.timestamp = 1280;
  EXPECT_EQ(0, f.neteq->InsertPacket(h, &sid, 1, 0, false));
}

// A sender mixing speech and comfort noise at random, over two streams, keeps handing the
// comfort-noise step speech packets: corrected (or dropped) each time, logged once per burst.
TEST(NetEqEdges, ComfortNoiseOfAnotherTypeIsLoggedOncePerBurst) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderCNG16kHz, kCngPt));
  TraceLines trace;
  std::mt19937 rng(7);
  TavroRtcRTPHeader h;
  std::vector<int16_t> out(5760);
  const std::vector<uint8_t> pcm(640, 0);
  const uint8_t sid[] = {40, 0};
  auto play = [&](int first_block, int blocks) {
    for (int b = first_block; b < first_block + blocks; ++b) {
      if (rng() % 2 == 0) {
        h.header.ssrc = 1 + rng() % 2;
        const bool cng = rng() % 2 == 0;
        h.header.payloadType = cng ? kCngPt : kPcm16Pt;
        h.header.sequenceNumber = static_cast<uint16_t>(rng() % 64);
        h.header.timestamp = static_cast<uint32_t>(b) * 160 + (rng() % 64) * 160 - 3200;
        if (cng) {
          f.neteq->InsertPacket(h, sid, sizeof(sid), 0, false);
        } else {
          f.neteq->InsertPacket(h, pcm.data(), static_cast<int>(pcm.size()), 0, false);
        }
      }
      int samples = 0, channels = 0, flag_change = 0;
      NetEqOutputType type = kOutputSpeech;
      f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, &type, flag_change);
      f.clock.AdvanceMs(10);
    }
  };
  play(0, 900);  // 9 s: one burst
  EXPECT_EQ(1, trace.Count("not supported"));
  EXPECT_EQ(1, trace.Count("corrected, fs 16000"));
  play(900, 2000);  // another 20 s: a line at most every 10 s
  const int lines = trace.Count("not supported");
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 4);
  EXPECT_EQ(lines, trace.Count("corrected, fs 16000"));
  EXPECT_EQ(1, trace.Count("not supported; 1 since the last line, 1 in all"));
}

// After packets two samples long, a comfort-noise block takes every consecutive comfort-noise
// packet and keeps only the first: a sender sending them in threes has two dropped per block,
// logged once per burst with the counts.
TEST(NetEqEdges, SurplusComfortNoisePacketsAreLoggedOncePerBurst) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderCNG16kHz, kCngPt));
  TraceLines trace;
  TavroRtcRTPHeader h;
  h.header.ssrc = 5;
  h.header.payloadType = kPcm16Pt;
  const uint8_t two_samples[] = {0x10, 0x00, 0x20, 0x00};
  ASSERT_EQ(0, f.neteq->InsertPacket(h, two_samples, sizeof(two_samples), 0, false));
  const uint8_t sid[] = {40, 0};
  uint16_t seq = 1;
  std::vector<int16_t> out(5760);
  auto play = [&](int first_block, int blocks) {
    for (int b = first_block; b < first_block + blocks; ++b) {
      for (int k = 0; k < 3 && b >= 2; ++k) {
        h.header.payloadType = kCngPt;
        h.header.sequenceNumber = seq++;
        h.header.timestamp = static_cast<uint32_t>(b) * 160 + k;
        f.neteq->InsertPacket(h, sid, sizeof(sid), 0, false);
      }
      int samples = 0, channels = 0, flag_change = 0;
      f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag_change);
      f.clock.AdvanceMs(10);
    }
  };
  play(0, 200);  // 2 s: one burst
  // The first block gathers the packets of the first two blocks as well.
  EXPECT_EQ(1, trace.Count("DoRfc3389Cng packet_list size("));
  EXPECT_EQ(1, trace.Count("DoRfc3389Cng packet_list size(4); 3 dropped since the last line"));
  EXPECT_EQ(4, trace.Count("DoRfc3389Cng payloadtype(98)"));
  f.clock.AdvanceMs(DropCounter::kLineMs);
  play(200, 1);
  EXPECT_EQ(2, trace.Count("DoRfc3389Cng packet_list size("));
  EXPECT_EQ(1, trace.Count("DoRfc3389Cng packet_list size(3)"));
  EXPECT_EQ(7, trace.Count("DoRfc3389Cng payloadtype(98)"));
}

TEST(NetEqControl, DelayBoundsPlaceholdersAndExternalJitter) {
  NetEqFixture f(16000);
  EXPECT_FALSE(f.neteq->SetMinimumDelay(10000));
  EXPECT_FALSE(f.neteq->SetMinimumDelay(-1));
  EXPECT_FALSE(f.neteq->SetMaximumDelay(10001));
  EXPECT_EQ(-2, f.neteq->Placeholder13());
  EXPECT_EQ(-2, f.neteq->Placeholder26());
  EXPECT_EQ(1, f.neteq->StartRecapPlaying());
  uint8_t map[500];
  EXPECT_EQ(-1, f.neteq->GetRecapMap(map));
  EXPECT_FALSE(f.neteq->SetExternalJitterInfo(-5, false));
  EXPECT_TRUE(f.neteq->SetExternalJitterInfo(50, false));
  int last = 0, first = 0;
  EXPECT_EQ(-1, f.neteq->GetExtractedSequenceRange(&last, &first));
  EXPECT_EQ(-1, last);
  int seq = 0;
  uint32_t ts = 0;
  EXPECT_EQ(-1, f.neteq->DecodedRtpInfo(&seq, &ts));
  uint16_t rtp_seq = 0;
  EXPECT_EQ(-1, f.neteq->DecodedRtpSequence(&rtp_seq, &ts));
  EXPECT_EQ(-1, f.neteq->RegisterPayloadType(kDecoderPCMu, 200));
  EXPECT_EQ(2, f.neteq->LastError());
  EXPECT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCMu, 0));
  EXPECT_EQ(-1, f.neteq->RegisterPayloadType(kDecoderPCMu, 0));
  EXPECT_EQ(5, f.neteq->LastError());
}

}  // namespace
}  // namespace TavroRTC
