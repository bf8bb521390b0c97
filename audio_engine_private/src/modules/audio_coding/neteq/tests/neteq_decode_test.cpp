// NetEq's decode loop and packet extraction at their edges, two-channel G.722, the decoded
// RTP pair, the insert, playout and polling threads, the recap replay, and the streams of the
// kit's own encoders through their decoder kinds.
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

#include "modules/audio_coding/codecs/cng/interface/cng.h"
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

// A decoder that writes a fixed number of samples of one value per call.
class FixedOutputDecoder : public AudioDecoder {
 public:
  FixedOutputDecoder(NetEqDecoder kind, int samples, int16_t value, int duration = -2)
      : AudioDecoder(kind), samples_(samples), value_(value), duration_(duration) {}
  int Decode(const uint8_t*, size_t, int16_t* decoded, SpeechType* speech_type) override {
    ++calls;
    std::fill(decoded, decoded + samples_, value_);
    *speech_type = kSpeech;
    return samples_;
  }
  int Init() override { return 0; }
  int PacketDuration(const uint8_t*, size_t) override { return duration_; }
  int calls = 0;

 private:
  const int samples_;
  const int16_t value_;
  const int duration_;
};

int InsertBytes(NetEqImpl* neteq, uint8_t pt, uint16_t seq, uint32_t ts, size_t length = 10) {
  TavroRtcRTPHeader h;
  h.header.payloadType = pt;
  h.header.sequenceNumber = seq;
  h.header.timestamp = ts;
  const std::vector<uint8_t> payload(length, 0x11);
  return neteq->InsertPacket(h, payload.data(), static_cast<int>(payload.size()), 0, false);
}

TEST(NetEqDecodeLoop, OutputBeyondTheSpaceLeftIsTrimmedAndReported) {
  // Two 5 ms packets are taken for one 10 ms block; each decodes to 5000 samples, so the
  // second finds only 760 of the 5760 places left.
  FixedOutputDecoder decoder(kDecoderPCM16Bwb, 5000, 1000, 80);
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterExternalDecoder(&decoder, kDecoderPCM16Bwb, 100));
  ASSERT_EQ(0, InsertBytes(f.neteq.get(), 100, 1, 0));
  ASSERT_EQ(0, InsertBytes(f.neteq.get(), 100, 2, 80));
  std::vector<int16_t> out(960);
  int samples = 0, channels = 0, flag = 0;
  EXPECT_EQ(-1, f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag));
  EXPECT_EQ(20, f.neteq->LastError());
  EXPECT_EQ(2, decoder.calls);
  EXPECT_EQ(160, samples);
  // What fitted plays on: 5760 decoded samples, then concealment.
  int kept = 0;
  for (int b = 0; b < 60; ++b) {
    ASSERT_EQ(0, f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag))
        << b;
    ASSERT_EQ(160, samples);
    kept += static_cast<int>(std::count(out.begin(), out.begin() + 160, 1000));
  }
  EXPECT_GE(kept, 5760 - 160 * 2);
  EXPECT_LE(kept, 5760);
}

TEST(NetEqDecodeLoop, AacFrameOf3840AfterOneOf960StaysInsideTheFrameBuffer) {
  // Type 75 frames 960 samples and 78 frames 3840; the second goes through the same frame
  // buffer after the first (ASan shows any write past it).
  FixedOutputDecoder lc(kDecoderAACLC, 960, 500);
  FixedOutputDecoder long_frames(kDecoderAACLC, 3840, 700);
  NetEqFixture f(48000);
  ASSERT_EQ(0, f.neteq->RegisterExternalDecoder(&lc, kDecoderAACLC, 75));
  ASSERT_EQ(0, f.neteq->RegisterExternalDecoder(&long_frames, kDecoderAACLC, 78));
  std::vector<int16_t> out(5760);
  int samples = 0, channels = 0, flag = 0;
  int seen_500 = 0, seen_700 = 0;
  for (int b = 0; b < 30; ++b) {
    if (b == 0) {
      ASSERT_EQ(0, InsertBytes(f.neteq.get(), 75, 1, 0));
    } else if (b == 2) {
      ASSERT_EQ(0, InsertBytes(f.neteq.get(), 78, 2, 960));
    }
    ASSERT_EQ(0, f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag))
        << b;
    ASSERT_EQ(480, samples);
    seen_500 += static_cast<int>(std::count(out.begin(), out.begin() + 480, 500));
    seen_700 += static_cast<int>(std::count(out.begin(), out.begin() + 480, 700));
  }
  EXPECT_EQ(1, lc.calls);
  EXPECT_EQ(1, long_frames.calls);
  // Both frames play whole (the concealment after them may repeat their level).
  EXPECT_GE(seen_500, 960);
  EXPECT_GE(seen_700, 2880);
}

TEST(NetEqDecodeLoop, UndecodableAacUnderflowsPlaySilenceAndAreLoggedOncePerBurst) {
  // Type 75 (960-sample frames) from a decoder that refuses every payload: the first packet
  // plays the primed frame, every later one underflows the ring and plays a silent frame.
  struct RefusingAacDecoder : AudioDecoder {
    RefusingAacDecoder() : AudioDecoder(kDecoderAACLC) {}
    int Decode(const uint8_t*, size_t, int16_t*, SpeechType* speech_type) override {
      ++calls;
      *speech_type = kSpeech;
      return -1;
    }
    int Init() override { return 0; }
    int calls = 0;
  } decoder;
  NetEqFixture f(48000);
  ASSERT_EQ(0, f.neteq->RegisterExternalDecoder(&decoder, kDecoderAACLC, 75));
  TraceLines trace;
  std::vector<int16_t> out(5760);
  int samples = 0, channels = 0, flag = 0;
  auto burst = [&](uint16_t first_seq, uint32_t first_ts) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_GE(
          InsertBytes(f.neteq.get(), 75, static_cast<uint16_t>(first_seq + i), first_ts + 960 * i),
          0);
      for (int b = 0; b < 2; ++b) {
        f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag);
        ASSERT_EQ(480, samples) << i << "/" << b;
        f.clock.AdvanceMs(10);
      }
    }
  };
  burst(1, 0);
  const int calls_first = decoder.calls;
  EXPECT_GE(calls_first, 5);
  EXPECT_EQ(static_cast<uint64_t>(calls_first - 1), f.neteq->aac_underflows());
  EXPECT_EQ(1, trace.Count("Underflow in NetEQ for AAC decoder"));
  // After a quiet while the next burst is logged again.
  f.clock.AdvanceMs(NetEqImpl::kDropBurstGapMs);
  burst(11, 9600);
  EXPECT_GT(decoder.calls, calls_first);
  EXPECT_EQ(static_cast<uint64_t>(decoder.calls - 1), f.neteq->aac_underflows());
  EXPECT_EQ(2, trace.Count("Underflow in NetEQ for AAC decoder"));
}

TEST(NetEqDecodeLoop, PacketLongerThanTheSpaceLeftIsDroppedCountedAndLoggedOncePerBurst) {
  // A decoder that says what it writes: 6000 samples, 240 more than the decode buffer holds.
  FixedOutputDecoder decoder(kDecoderPCM16Bwb, 6000, 900, 6000);
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterExternalDecoder(&decoder, kDecoderPCM16Bwb, 100));
  TraceLines trace;
  std::vector<int16_t> out(960);
  int samples = 0, channels = 0, flag = 0;
  auto burst = [&](uint16_t first_seq, uint32_t first_ts) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_GE(InsertBytes(f.neteq.get(), 100, static_cast<uint16_t>(first_seq + i),
                            first_ts + 320 * i),
                0);
      for (int b = 0; b < 2; ++b) {
        ASSERT_EQ(0, f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr,
                                       flag))
            << i << "/" << b;
        ASSERT_EQ(160, samples);
        f.clock.AdvanceMs(10);
      }
    }
  };
  burst(1, 0);
  EXPECT_EQ(0, decoder.calls);
  EXPECT_EQ(3u, f.neteq->oversized_packets_dropped());
  EXPECT_EQ(1, trace.Count("DecodeLoop dropped"));
  // After a quiet while the next burst is logged again.
  f.clock.AdvanceMs(NetEqImpl::kDropBurstGapMs);
  burst(4, 960);
  EXPECT_EQ(0, decoder.calls);
  EXPECT_EQ(6u, f.neteq->oversized_packets_dropped());
  EXPECT_EQ(2, trace.Count("DecodeLoop dropped"));
}

TEST(NetEqDecodeLoop, PayloadsThatFailToDecodeAreConcealedAndLoggedOncePerBurst) {
  // A sender whose every payload the decoder refuses: each failure is concealed and reported
  // (13, no decoder code), but its two warning lines come once per burst, not once per packet.
  struct FailingDecoder : AudioDecoder {
    FailingDecoder() : AudioDecoder(kDecoderPCM16Bwb) {}
    int Decode(const uint8_t*, size_t, int16_t*, SpeechType* speech_type) override {
      ++calls;
      *speech_type = kSpeech;
      return -1;
    }
    int Init() override { return 0; }
    int PacketDuration(const uint8_t*, size_t) override { return 320; }
    int calls = 0;
  } decoder;
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterExternalDecoder(&decoder, kDecoderPCM16Bwb, 100));
  TraceLines trace;
  std::vector<int16_t> out(960);
  int samples = 0, channels = 0, flag = 0;
  int errors_13 = 0;
  auto burst = [&](uint16_t first_seq, uint32_t first_ts) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_GE(
          InsertBytes(f.neteq.get(), 100, static_cast<uint16_t>(first_seq + i), first_ts + 320 * i),
          0);
      for (int b = 0; b < 2; ++b) {
        if (f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag) != 0) {
          ASSERT_EQ(13, f.neteq->LastError());
          ++errors_13;
        }
        ASSERT_EQ(160, samples) << i << "/" << b;
        f.clock.AdvanceMs(10);
      }
    }
  };
  burst(1, 0);
  EXPECT_GE(decoder.calls, 5);
  EXPECT_EQ(decoder.calls, errors_13);
  EXPECT_EQ(1, trace.Count("Decode failed: decode_length=-1, payload_length=10"));
  EXPECT_EQ(1, trace.Count("DecodeLoop failed: error_code=0"));
  // After a quiet while the next burst is logged again.
  f.clock.AdvanceMs(NetEqImpl::kDropBurstGapMs);
  const int calls_before = decoder.calls;
  burst(11, 3200);
  EXPECT_GT(decoder.calls, calls_before);
  EXPECT_EQ(2, trace.Count("Decode failed: decode_length=-1, payload_length=10"));
  EXPECT_EQ(2, trace.Count("DecodeLoop failed: error_code=0"));
}

TEST(NetEqDecodeLoop, PayloadsEndingInsideASampleGroupOrShorterThanOnePlayWholeBlocks) {
  // Multi-channel PCM payloads whose length is not a whole number of sample groups (a sample
  // of every channel) decode to a partial group at their end; every third packet is a single
  // byte, less than one group.
  struct Case {
    NetEqDecoder kind;
    int rate;
    size_t channels;
    size_t bytes;  // per 20 ms packet
  } cases[] = {
      {kDecoderPCMu_2ch, 8000, 2, 321},
      {kDecoderPCM16Bwb_2ch, 16000, 2, 1282},
      {kDecoderPCM16B_5ch, 8000, 5, 1602},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    NetEqFixture f(c.rate);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(c.kind, 100));
    std::vector<int16_t> out(5760 * 5);
    for (int i = 0; i < 10; ++i) {
      const size_t bytes = i % 3 == 1 ? 1 : c.bytes;
      ASSERT_GE(InsertBytes(f.neteq.get(), 100, static_cast<uint16_t>(i), 160 * i, bytes), 0);
      for (int b = 0; b < 2; ++b) {
        int samples = 0, channels = 0, flag = 0;
        const int r = f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr,
                                        flag);
        ASSERT_EQ(0, r) << i << "/" << b << ": " << f.neteq->LastError();
        ASSERT_EQ(c.rate / 100, samples);
        ASSERT_EQ(static_cast<int>(c.channels), channels);
        f.clock.AdvanceMs(10);
      }
    }
  }
}

TEST(NetEqDecodeLoop, TransportFlagChangeIsReportedOnceForPacketsTheInsertSplits) {
  // Linear PCM is cut into chunks on insert: each chunk must carry its packet's flag.
  FixedOutputDecoder decoder(kDecoderPCM16Bwb, 160, 1000, 160);
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterExternalDecoder(&decoder, kDecoderPCM16Bwb, 100));
  const struct {
    bool flag;
    int change;
  } steps[] = {{false, 0}, {true, 1}, {true, 0}, {false, -1}, {false, 0}};
  std::vector<int16_t> out(960);
  uint16_t seq = 0;
  for (const auto& step : steps) {
    TavroRtcRTPHeader h;
    h.header.payloadType = 100;
    h.header.sequenceNumber = ++seq;
    h.header.timestamp = 160u * seq;
    const std::vector<uint8_t> payload(10, 0x11);
    ASSERT_EQ(0, f.neteq->InsertPacket(h, payload.data(), 10, 0, step.flag));
    // Blocks are pulled until this packet is decoded; the change of any of them is kept.
    int change = 0;
    const int calls = decoder.calls;
    for (int k = 0; k < 50 && decoder.calls == calls; ++k) {
      int samples = 0, channels = 0, one = 0;
      f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, one);
      if (one != 0) change = one;
    }
    ASSERT_EQ(calls + 1, decoder.calls) << "packet " << seq;
    EXPECT_EQ(step.change, change) << "packet " << seq;
  }
}

TEST(NetEqExtract, PayloadType120CountsEveryPacketAs320Samples) {
  // The decoder estimates 5 ms per packet (it decodes 10 ms): two packets seem to fill one
  // 10 ms block. On payload type 120 the first already counts as 320 samples, so the block
  // takes it alone.
  struct Case {
    uint8_t pt;
    int decodes;
    int last_seq;
  } cases[] = {{100, 2, 2}, {120, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pt));
    FixedOutputDecoder decoder(kDecoderPCM16Bwb, 160, 300, 80);
    NetEqFixture f(16000);
    ASSERT_EQ(0, f.neteq->RegisterExternalDecoder(&decoder, kDecoderPCM16Bwb, c.pt));
    ASSERT_EQ(0, InsertBytes(f.neteq.get(), c.pt, 1, 0));
    ASSERT_EQ(0, InsertBytes(f.neteq.get(), c.pt, 2, 80));
    std::vector<int16_t> out(960);
    int samples = 0, channels = 0, flag = 0;
    ASSERT_EQ(0, f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag))
        << f.neteq->LastError();
    EXPECT_EQ(c.decodes, decoder.calls);
    int last = 0, first = 0;
    ASSERT_EQ(0, f.neteq->GetExtractedSequenceRange(&last, &first));
    EXPECT_EQ(1, first);
    EXPECT_EQ(c.last_seq, last);
  }
}

TEST(NetEqExpand, FutureShorterThanTheOverlapIsRefilled) {
  // A block that found less future audio than the overlap (an underrun) leaves the sync
  // buffer so; the concealment after it must refill it rather than give up on every block.
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  const auto payloads = test::Pcm16Packets(test::SpeechSeconds(16000, 0.2), 320);
  f.Play(test::MakeScript(payloads, kPcm16Pt, 320, 20, test::Impairment{}), 10);
  SyncBuffer* sync = f.neteq->GetSyncBuffer();
  sync->set_next_index(sync->Size());
  std::vector<int16_t> out(960);
  for (int b = 0; b < 10; ++b) {
    int samples = 0, channels = 0, flag = 0;
    ASSERT_EQ(0, f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag))
        << b << ": " << f.neteq->LastError();
    ASSERT_EQ(160, samples);
  }
}

// Where out[start, start + length) occurs in reference (at an even index: stereo), or -1.
// Where each stereo sample pair of a reference starts (even positions, ascending), so that a block
// of output is looked up among the places that begin with its first pair instead of everywhere.
class ExactPairIndex {
 public:
  explicit ExactPairIndex(const std::vector<int16_t>& reference) : reference_(reference) {
    for (size_t pos = 0; pos + 2 <= reference.size(); pos += 2)
      starts_[Key(&reference[pos])].push_back(pos);
  }
  // The first position where out[start, start + length) stands in the reference, or -1.
  int Find(const std::vector<int16_t>& out, size_t start, size_t length) const {
    if (start + length > out.size() || length > reference_.size() || length < 2) return -1;
    const auto it = starts_.find(Key(&out[start]));
    if (it == starts_.end()) return -1;
    for (size_t pos : it->second) {
      if (pos + length > reference_.size()) break;
      if (std::memcmp(&out[start], &reference_[pos], length * sizeof(int16_t)) == 0)
        return static_cast<int>(pos);
    }
    return -1;
  }

 private:
  static uint32_t Key(const int16_t* pair) {
    return static_cast<uint16_t>(pair[0]) |
           static_cast<uint32_t>(static_cast<uint16_t>(pair[1])) << 16;
  }
  const std::vector<int16_t>& reference_;
  std::unordered_map<uint32_t, std::vector<size_t>> starts_;
};

// Stereo G.722 payloads of frame_ms each from two encoders (left: the speech; right: the
// speech 37 samples later at half level), the code bytes of a pair spread over two bytes by
// nibbles: (left & F0) | (right >> 4), then (left & 0F) << 4 | (right & 0F).
std::vector<std::vector<uint8_t>> G722StereoPayloads(const std::vector<int16_t>& speech,
                                                     int frame_ms) {
  G722EncInst* left = nullptr;
  G722EncInst* right = nullptr;
  TavroRtcG722_CreateEncoder(&left);
  TavroRtcG722_CreateEncoder(&right);
  TavroRtcG722_EncoderInit(left);
  TavroRtcG722_EncoderInit(right);
  std::vector<int16_t> other(speech.size(), 0);
  for (size_t i = 37; i < speech.size(); ++i) other[i] = static_cast<int16_t>(speech[i - 37] / 2);
  const int frame = 16 * frame_ms;  // samples per channel
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos + frame <= speech.size(); pos += frame) {
    std::vector<uint8_t> l(frame / 2), r(frame / 2), p(frame);
    EXPECT_EQ(frame / 2, TavroRtcG722_Encode(left, &speech[pos], frame, l.data()));
    EXPECT_EQ(frame / 2, TavroRtcG722_Encode(right, &other[pos], frame, r.data()));
    for (int k = 0; k < frame / 2; ++k) {
      p[2 * k] = static_cast<uint8_t>((l[k] & 0xF0) | (r[k] >> 4));
      p[2 * k + 1] = static_cast<uint8_t>(((l[k] & 0x0F) << 4) | (r[k] & 0x0F));
    }
    out.push_back(std::move(p));
  }
  TavroRtcG722_FreeEncoder(left);
  TavroRtcG722_FreeEncoder(right);
  return out;
}

// The payloads decoded whole, one after the other, by one stereo decoder (interleaved).
std::vector<int16_t> G722StereoPlainDecode(const std::vector<std::vector<uint8_t>>& payloads) {
  std::unique_ptr<AudioDecoder> decoder(AudioDecoder::CreateAudioDecoder(kDecoderG722_2ch));
  EXPECT_EQ(0, decoder->Init());
  std::vector<int16_t> out;
  for (const auto& p : payloads) {
    std::vector<int16_t> frame(2 * p.size());
    AudioDecoder::SpeechType type;
    const int n = decoder->Decode(p.data(), p.size(), frame.data(), &type);
    EXPECT_EQ(static_cast<int>(2 * p.size()), n);
    out.insert(out.end(), frame.begin(), frame.begin() + std::max(n, 0));
  }
  return out;
}

TEST(NetEqG722Stereo, PacketsOfEverySizePlayThePlainDecodeOfTheWholePackets) {
  // 20 ms packets are never cut; 40 and 60 ms ones are, into 20 and 30 ms chunks; 375 ms
  // ones (6000 bytes, more than the decode buffer holds) into chunks of whole byte pairs.
  const std::vector<int16_t> speech = test::SpeechSeconds(16000, 6.0);
  for (int frame_ms : {20, 40, 60, 375}) {
    SCOPED_TRACE(frame_ms);
    const auto payloads = G722StereoPayloads(speech, frame_ms);
    const std::vector<int16_t> reference = G722StereoPlainDecode(payloads);
    // The RTP clock of G.722 runs at 8 kHz.
    const auto script =
        test::MakeScript(payloads, kG722StereoPt, 8 * frame_ms, frame_ms, test::Impairment{});
    NetEqFixture f(16000);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderG722_2ch, kG722StereoPt));
    const int blocks = static_cast<int>(payloads.size()) * frame_ms / 10;
    const test::PlayResult r = f.Play(script, blocks + 80);
    EXPECT_EQ(0, r.failures);
    EXPECT_EQ(0, r.wrong_lengths);
    EXPECT_EQ(0u, f.neteq->oversized_packets_dropped());
    ASSERT_EQ(static_cast<size_t>(blocks + 80) * 320, r.audio.size());
    // After the first second the blocks are the reference, sample for sample, except where
    // NetEq stretched or concealed. 375 ms packets arrive in bursts of 16 chunks, and NetEq
    // stretches one chunk in about three then; the chunks between are still exact, which
    // chunks that started inside a byte pair would not be (their channels swapped).
    const int end = blocks - 40;
    const ExactPairIndex index(reference);
    int exact = 0;
    for (int b = 100; b < end; ++b)
      exact += index.Find(r.audio, static_cast<size_t>(b) * 320, 320) >= 0;
    const double share = frame_ms > 60 ? 0.6 : 0.95;
    EXPECT_GE(exact, share * (end - 100));
  }
}

TEST(NetEqBufferedAhead, IsInRtpUnitsForACodecWhoseClockIsScaled) {
  // G.722 plays 16 kHz on an 8 kHz RTP clock: ten 20 ms packets at once (160 RTP units each),
  // two 10 ms blocks played, so the buffer reaches 9 packets minus what was played beyond
  // the playout timestamp, all in RTP units.
  G722EncInst* encoder = nullptr;
  TavroRtcG722_CreateEncoder(&encoder);
  TavroRtcG722_EncoderInit(encoder);
  const std::vector<int16_t> speech = test::SpeechSeconds(16000, 0.2);
  constexpr uint8_t kG722Pt = 9;
  std::vector<ScriptPacket> script;
  for (uint32_t i = 0; i < 10; ++i) {
    ScriptPacket p;
    p.payload_type = kG722Pt;
    p.seq = static_cast<uint16_t>(500 + i);
    p.timestamp = 0xFFFFFE00u + i * 160;  // the RTP clock wraps after the fourth packet
    p.payload.resize(160);
    ASSERT_EQ(160, TavroRtcG722_Encode(encoder, &speech[i * 320], 320, p.payload.data()));
    script.push_back(p);
  }
  TavroRtcG722_FreeEncoder(encoder);
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderG722, kG722Pt));
  f.Play(script, 2);
  uint32_t playout = 0, ahead = 0;
  ASSERT_TRUE(f.neteq->GetPlayoutTimestamp(&playout));
  ASSERT_EQ(0, f.neteq->GetBufferedAhead(&ahead));
  EXPECT_EQ(ahead, script.back().timestamp - playout);
  EXPECT_GT(ahead, 6u * 160);
  EXPECT_LT(ahead, 10u * 160);
}

TEST(NetEqDecodedSequence, ReportsTheRtpPairOfTheLastDecodedPacket) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  const auto payloads = test::Pcm16Packets(test::SpeechSeconds(16000, 1.0), 320);
  const auto script = test::MakeScript(payloads, kPcm16Pt, 320, 20, test::Impairment{}, 65530,
                                       100000);
  f.Play(script, 20);
  uint16_t seq = 0;
  uint32_t ts = 0;
  ASSERT_EQ(0, f.neteq->DecodedRtpSequence(&seq, &ts));
  int frame_index = 0;
  uint32_t internal_ts = 0;
  ASSERT_EQ(0, f.neteq->DecodedRtpInfo(&frame_index, &internal_ts));
  EXPECT_EQ(internal_ts, ts);
  EXPECT_EQ(static_cast<int>((ts / 320) & 0xFFFF), frame_index);
  EXPECT_EQ(static_cast<uint16_t>(65530 + (ts - 100000) / 320), seq);
}

TEST(NetEqThreads, InsertPlayoutAndPollingOnThreeThreads) {
  NetEqFixture f(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  f.neteq->EnableRecap();
  const auto payloads = test::Pcm16Packets(test::SpeechSeconds(16000, 3.0), 320);
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    uint8_t map[1024];
    while (!done.load()) {
      int a, b, c, d;
      uint32_t n, o;
      f.neteq->GetBufferState(&a, &b, &c, &d);
      f.neteq->GetBufferedTimestamps(&n, &o);
      f.neteq->GetRecapMap(map);
      polls++;
    }
  });
  std::thread inserter([&] {
    TavroRtcRTPHeader h;
    h.header.payloadType = kPcm16Pt;
    for (int round = 0; round < 10; ++round) {
      for (size_t i = 0; i < payloads.size(); ++i) {
        const uint32_t k = static_cast<uint32_t>(round * payloads.size() + i);
        h.header.sequenceNumber = static_cast<uint16_t>(k);
        h.header.timestamp = k * 320;
        f.neteq->InsertPacket(h, payloads[i].data(), static_cast<int>(payloads[i].size()), 0,
                              false);
        if (i % 2 == 0) std::this_thread::yield();
      }
    }
  });
  std::vector<int16_t> out(960);
  int bad = 0;
  for (int b = 0; b < 3000; ++b) {
    int samples = 0, channels = 0, flag = 0;
    if (f.neteq->GetAudio(out.size(), out.data(), &samples, &channels, nullptr, flag) != 0 ||
        samples != 160)
      ++bad;
  }
  inserter.join();
  done = true;
  poller.join();
  EXPECT_EQ(0, bad);
  EXPECT_GT(polls.load(), 0);
}

// Power of a signal at one frequency (Goertzel), per sample.
double PowerAtHz(const std::vector<int16_t>& x, size_t begin, size_t end, int rate, double hz) {
  const double w = 2 * 3.14159265358979323846 * hz / rate;
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end; ++i) {
    const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / static_cast<double>(end - begin);
}

// Big-endian 16-bit PCM of tones, 20 ms per payload: one tone per channel, interleaved.
std::vector<std::vector<uint8_t>> TonePayloads(int rate, const std::vector<double>& hz, int count,
                                               double amplitude) {
  std::vector<std::vector<uint8_t>> out;
  const int frame = rate / 50;
  const size_t channels = hz.size();
  for (int p = 0; p < count; ++p) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < frame; ++i) {
      for (size_t c = 0; c < channels; ++c) {
        const double t = static_cast<double>(p * frame + i) / rate;
        const int16_t v = static_cast<int16_t>(amplitude * std::sin(2 * 3.14159265358979323846 * hz[c] * t));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
      }
    }
    out.push_back(bytes);
  }
  return out;
}

// The replay plays what was stored in NetEq's own output format: stereo is mixed down for the
// (mono) time scaler and spread over both channels again, and audio stored at another rate
// than NetEq now runs at is converted, so every replayed block is the stored sound whole.
TEST(NetEqRecap, ReplayIsConvertedToTheRateAndChannelsNetEqPlays) {
  struct Case {
    const char* name;
    bool stereo;       // 440 Hz left, 660 Hz right, at 16 kHz
    bool rate_change;  // 2 s of 440 Hz at 16 kHz, then silence at 32 kHz
  };
  const Case cases[] = {{"stereo", true, false}, {"a rate change in the window", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetEqFixture f(16000);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb_2ch, 95));
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bswb32kHz, 96));
    ASSERT_EQ(0, f.neteq->EnableRecap());
    std::vector<ScriptPacket> script;
    auto add = [&script](const std::vector<std::vector<uint8_t>>& payloads, uint8_t pt,
                         uint32_t step, uint32_t first_ts, int64_t first_ms) {
      for (size_t i = 0; i < payloads.size(); ++i) {
        ScriptPacket p;
        p.payload_type = pt;
        p.seq = static_cast<uint16_t>(script.size());
        p.timestamp = first_ts + static_cast<uint32_t>(i) * step;
        p.arrival_ms = first_ms + static_cast<int64_t>(i) * 20;
        p.payload = payloads[i];
        script.push_back(p);
      }
    };
    if (c.stereo) {
      add(TonePayloads(16000, {440, 660}, 250, 8000), 95, 320, 1000, 0);
    } else {
      add(TonePayloads(16000, {440}, 100, 8000), kPcm16Pt, 320, 1000, 0);
      add(TonePayloads(32000, {440}, 25, 0), 96, 640, 1000 + 2 * 32000, 2000);
    }
    const int rate = c.stereo ? 16000 : 32000;
    const size_t channels = c.stereo ? 2 : 1;
    const int live_blocks = c.stereo ? 500 : 250;
    f.Play(script, live_blocks);
    ASSERT_EQ(f.neteq->fs_hz(), rate);
    ASSERT_EQ(0, f.neteq->StartRecapPlaying());
    // A second of replay, after the cue (0.2 s).
    const test::PlayResult replay = f.Play({}, 120, live_blocks);
    EXPECT_EQ(0, replay.failures);
    EXPECT_EQ(0, replay.wrong_lengths);
    ASSERT_EQ(replay.audio.size(), static_cast<size_t>(120 * rate / 100) * channels);
    std::vector<int16_t> left;
    size_t unequal = 0;
    for (size_t i = 0; i < replay.audio.size(); i += channels) {
      left.push_back(replay.audio[i]);
      if (channels == 2) unequal += replay.audio[i] != replay.audio[i + 1];
    }
    EXPECT_EQ(0u, unequal) << "both channels carry the replayed mix";
    const size_t begin = static_cast<size_t>(rate / 4), end = static_cast<size_t>(rate);
    double total = 0;
    for (size_t i = begin; i < end; ++i) total += static_cast<double>(left[i]) * left[i];
    total /= static_cast<double>(end - begin);
    ASSERT_GT(total, 1e5) << "the replay is silent";
    // The stored tones carry the sound, measured over 20 ms windows (which the time scaler's
    // joins do not smear): a sine's power per sample is half its amplitude squared, and its
    // Goertzel power a quarter of its amplitude squared times the window.
    double tones = 0;
    const size_t window = static_cast<size_t>(rate / 50);
    size_t windows = 0;
    for (size_t w = begin; w + window <= end; w += window, ++windows) {
      for (double hz : c.stereo ? std::vector<double>{440, 660} : std::vector<double>{440}) {
        tones += 2 * PowerAtHz(left, w, w + window, rate, hz) / static_cast<double>(window);
      }
    }
    tones /= static_cast<double>(windows);
    EXPECT_GT(tones, 0.6 * total) << "tone power " << tones << " of " << total;

  }
}

TEST(NetEqRecap, ReplaysStoredSpeechTimeCompressedWithTheCueAndStopsAtTheLivePosition) {
  // The same stream into two NetEqs; one replays after 5 s of live playout.
  NetEqFixture f(16000), twin(16000);
  ASSERT_EQ(0, f.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  ASSERT_EQ(0, twin.neteq->RegisterPayloadType(kDecoderPCM16Bwb, kPcm16Pt));
  ASSERT_EQ(0, f.neteq->EnableRecap());
  ASSERT_EQ(0, f.neteq->EnableRecap());
  const std::vector<int16_t> speech = test::SpeechSeconds(16000, 30.0);
  const auto payloads = test::Pcm16Packets(speech, 320);
  const auto script = test::MakeScript(payloads, kPcm16Pt, 320, 20, test::Impairment{});
  std::vector<ScriptPacket> first, rest;
  for (const auto& p : script) (p.arrival_ms < 5000 ? first : rest).push_back(p);
  for (auto& p : rest) p.arrival_ms -= 5000;
  const test::PlayResult live = f.Play(first, 500);
  twin.Play(first, 500);
  EXPECT_EQ(0, live.failures);
  uint8_t map[1024] = {};
  const int slots = f.neteq->GetRecapMap(map);
  EXPECT_EQ(200, slots);  // 4 s of 20 ms slots
  int filled = 0;
  for (int i = 0; i < slots; ++i) filled += map[i];
  EXPECT_GE(filled, 195);

  ASSERT_EQ(0, f.neteq->StartRecapPlaying());
  const test::PlayResult replay = f.Play(rest, 2400);
  const test::PlayResult reference = twin.Play(rest, 2400);
  EXPECT_EQ(0, replay.failures);
  ASSERT_EQ(reference.audio.size(), replay.audio.size());
  // The replay differs from the live output from its first block (cue on top of older
  // speech) and stops by itself once it reaches the live position: from then on the two
  // outputs are the same sample for sample. Compressed to 0.8, 4 s of backlog take 16 s.
  EXPECT_NE(0, std::memcmp(replay.audio.data(), reference.audio.data(), 160 * 2));
  size_t last_diff = 0;
  for (size_t i = 0; i < replay.audio.size(); ++i)
    if (replay.audio[i] != reference.audio[i]) last_diff = i;
  const double stop_s = last_diff / 16000.0;
  EXPECT_GT(stop_s, 8.0);
  EXPECT_LT(stop_s, 21.0);
  EXPECT_LT(last_diff + 16000, replay.audio.size());

  // What the replay plays: the stored packets from the oldest one still in the 4 s window
  // when it starts (the packets arriving before its first block move the window), decoded
  // (PCM16 decodes to the speech itself) and run through the time scaler as the replay
  // configures it; the cue is added on top of its first samples. Equal samples mean equal
  // block lengths: the replay emits exactly the time scaler's blocks.
  uint32_t newest = 0;
  for (const auto& p : script)
    if (p.arrival_ms <= 5000) newest = std::max(newest, p.timestamp);
  const uint32_t oldest = newest - 4 * 16000;
  const size_t first_packet = (oldest - 12345 + 319) / 320;
  TimeScaleModification tsm;
  tsm.set_sample_rate(16000);
  ASSERT_EQ(0, tsm.SetParameters(240, true, 0.8f));
  std::vector<int16_t> scaled;
  std::vector<int> block_lengths;
  int16_t block[TimeScaleModification::kBufferSize];
  for (size_t k = first_packet; scaled.size() < 6 * 16000; ++k) {
    int emitted = 0;
    bool more = tsm.Process(&speech[k * 320], 320, block, &emitted);
    for (;;) {
      if (emitted > 0) block_lengths.push_back(emitted);
      scaled.insert(scaled.end(), block, block + emitted);
      if (!more) break;
      more = tsm.Process(nullptr, 0, block, &emitted);
    }
  }
  // Both of the scaler's hops occur (speech and quieter passages).
  EXPECT_NE(block_lengths.end(), std::find(block_lengths.begin(), block_lengths.end(), 480));
  EXPECT_NE(block_lengths.end(), std::find(block_lengths.begin(), block_lengths.end(), 80));
  const int16_t* cue = Recap::CueTable();
  const size_t cue_samples = (Recap::kCueLength + 1) / 2;  // two table entries per sample
  size_t cue_mismatches = 0, mismatches = 0, cue_energy = 0;
  for (size_t i = 0; i < 6 * 16000; ++i) {
    int expected = scaled[i];
    if (i < cue_samples) {
      expected = std::max(-32768, std::min(32767, expected + cue[2 * i]));
      cue_energy += std::abs(replay.audio[i] - scaled[i]) > 1000;
      cue_mismatches += replay.audio[i] != expected;
    } else {
      mismatches += replay.audio[i] != expected;
    }
  }
  EXPECT_EQ(0u, cue_mismatches) << "in the first " << cue_samples << " samples";
  EXPECT_GT(cue_energy, 100u);
  EXPECT_EQ(0u, mismatches) << "replay from packet " << first_packet;
  EXPECT_EQ(0, f.neteq->StopRecapPlaying());
  EXPECT_EQ(0, f.neteq->DisableRecap());
  EXPECT_EQ(1, f.neteq->StartRecapPlaying());
}

// ---------------------------------------------------------------------------------------------
// The kit-backed codecs: streams of our G.722.1C, SILK and HVXC encoders through their kinds.

struct KitStream {
  NetEqDecoder kind;
  int rate;
  int frame;  // samples per packet
  std::vector<std::vector<uint8_t>> packets;
};

KitStream KitCodecStream(NetEqDecoder kind, const std::vector<int16_t>& pcm) {
  KitStream k{kind, 8000, 160, {}};
  switch (kind) {
    case kDecoderG7221C_48:
    case kDecoderG7221C_32:
    case kDecoderG7221C_24: {
      const int bitrate =
          kind == kDecoderG7221C_48 ? 48000 : kind == kDecoderG7221C_32 ? 32000 : 24000;
      k.rate = 32000;
      k.frame = 640;
      G7221CEncInst* enc = nullptr;
      TavroRtcG7221C_CreateEncoder(&enc);
      TavroRtcG7221C_EncoderInit(enc, bitrate);
      for (size_t pos = 0; pos + 320 <= pcm.size(); pos += 320) {
        uint8_t out[120];
        const int16_t n = TavroRtcG7221C_Encode(enc, &pcm[pos], 320, out);
        if (n > 0) k.packets.emplace_back(out, out + n);
      }
      TavroRtcG7221C_FreeEncoder(enc);
      break;
    }
    case kDecoderSILK:
    case kDecoderSILKWB: {
      k.rate = kind == kDecoderSILK ? 8000 : 16000;
      k.frame = k.rate / 50;
      SILKEncInst* enc = nullptr;
      TavroRtcSilk_CreateEncoder(&enc, k.rate, k.rate == 8000 ? 12000 : 20000);
      for (size_t pos = 0; pos + k.frame <= pcm.size(); pos += k.frame) {
        uint8_t out[1250];
        int16_t primary = 0;
        const int16_t n = TavroRtcSilk_Encode(enc, &pcm[pos], static_cast<int16_t>(k.frame),
                                              sizeof out, &primary, out);
        k.packets.emplace_back(out, out + std::max<int16_t>(n, 0));
      }
      TavroRtcSilk_FreeEncoder(enc);
      break;
    }
    default: {
      HVXCEncInst* enc = nullptr;
      TavroRtcHvxc_CreateEncoder(&enc);
      TavroRtcHvxc_EncoderInit(enc, kind == kDecoderHVXC4000 ? 4000 : 2000);
      for (size_t pos = 0; pos + 160 <= pcm.size(); pos += 160) {
        uint8_t out[10];
        const int16_t n = TavroRtcHvxc_Encode(enc, &pcm[pos], 160, sizeof out, out);
        k.packets.emplace_back(out, out + std::max<int16_t>(n, 0));
      }
      TavroRtcHvxc_FreeEncoder(enc);
      break;
    }
  }
  return k;
}

// Normalised correlation of a and b (length n each).
double KitCorrelation(const double* a, const double* b, size_t n) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; i++) ma += a[i], mb += b[i];
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; i++) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : -1;
}

// Correlation of out (from out_start, length samples) with the reference at the playout delay
// (up to max_offset) that matches best; with envelope, of 20 ms energies in dB instead.
double KitAlignedCorrelation(const std::vector<int16_t>& reference,
                             const std::vector<int16_t>& out, size_t out_start, size_t length,
                             int max_offset, bool envelope, int block) {
  std::vector<double> a(length), b(length);
  auto fill = [&](int off) {
    for (size_t i = 0; i < length; i++) {
      a[i] = reference[out_start - off + i];
      b[i] = out[out_start + i];
    }
  };
  auto energies = [&](std::vector<double>* v) {
    std::vector<double> e;
    for (size_t i = 0; i + block <= v->size(); i += block) {
      double sum = 1;
      for (int j = 0; j < block; j++) sum += (*v)[i + j] * (*v)[i + j];
      e.push_back(10 * std::log10(sum));
    }
    *v = e;
  };
  // The delay from a quarter second of the waveform (or of 2.5 ms envelopes), then the whole
  // window at that delay.
  const size_t probe = std::min(length, out_start / 4 + 1);
  int best_off = 0;
  double best = -2;
  for (int off = 0; off <= max_offset && static_cast<size_t>(off) <= out_start; off++) {
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < probe; i++) {
      const double x = reference[out_start - off + i], y = out[out_start + i];
      sab += x * y;
      saa += x * x;
      sbb += y * y;
    }
    const double c = saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : -1;
    if (envelope) break;
    if (c > best) best = c, best_off = off;
  }
  if (envelope) {
    best = -2;
    for (int off = 0; off <= max_offset && static_cast<size_t>(off) <= out_start; off += block / 8) {
      fill(off);
      energies(&a);
      energies(&b);
      const double c = KitCorrelation(a.data(), b.data(), a.size());
      if (c > best) best = c;
      a.assign(length, 0);
      b.assign(length, 0);
    }
    return best;
  }
  fill(best_off);
  return KitCorrelation(a.data(), b.data(), length);
}

// Every kind plays its stream at its rate with full blocks; the output follows the input: the
// waveform for the transform and predictive coders, the energy contour for the vocoder (whose
// excitation phases are its own). With 10 % loss SILK conceals through its decoder (the merges
// after each gap ask it for one concealed frame) and its energy contour still follows the input
// (the playout delay moves with the gaps, so the waveform cannot be aligned once).
TEST(NetEqKitCodecs, StreamsOfOurEncodersPlayThroughTheirKinds) {
  struct Case {
    NetEqDecoder kind;
    double loss;
    bool envelope;
    double bound;
  };
  const Case cases[] = {
      {kDecoderG7221C_48, 0, false, 0.95}, {kDecoderG7221C_32, 0, false, 0.95},
      {kDecoderG7221C_24, 0, false, 0.95}, {kDecoderSILK, 0, false, 0.85},
      {kDecoderSILKWB, 0, false, 0.85},    {kDecoderHVXC2000, 0, true, 0.8},
      {kDecoderHVXC4000, 0, true, 0.8},    {kDecoderSILK, 0.1, true, 0.8},
      {kDecoderSILKWB, 0.1, true, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " loss " << c.loss);
    const int rate = AudioDecoder::CodecSampleRateHz(c.kind);
    const std::vector<int16_t> speech = test::SpeechSeconds(rate, 6.0);
    const KitStream k = KitCodecStream(c.kind, speech);
    ASSERT_GE(k.packets.size(), 250u);
    NetEqFixture f(rate);
    ASSERT_EQ(0, f.neteq->RegisterPayloadType(c.kind, 100));
    test::Impairment imp;
    imp.loss = c.loss;
    imp.seed = 3;
    const auto script = test::MakeScript(k.packets, 100, k.frame, 20, imp, 1000, 0);
    int merges = 0;
    const test::PlayResult r = f.Play(script, 580, 0, [&] {
      if (f.neteq->last_operation() == kMerge) merges++;
    });
    EXPECT_EQ(f.neteq->fs_hz(), rate);
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.wrong_lengths, 0);
    ASSERT_EQ(r.audio.size(), 580u * rate / 100);
    const double corr =
        KitAlignedCorrelation(speech, r.audio, rate, 4 * rate, rate / 4, c.envelope, rate / 50);
    EXPECT_GT(corr, c.bound);
    if (c.loss > 0) EXPECT_GT(merges, 5);
    std::printf("kind %d loss %.1f: correlation %.3f, merges %d\n", c.kind, c.loss, corr, merges);
  }
}

}  // namespace
}  // namespace TavroRTC
