/*
 * Tests the NetEq decoder wrappers against outside references: FFmpeg for G.711 and AAC, libopus
 * for Opus, and fixed numbers for rates, durations and error codes. Create builds and initialises
 * a decoder by kind, and the tests feed it payloads and compare samples and return values. Some
 * Opus tests also send packets through DecoderDatabase and PayloadSplitter to check where a FEC
 * copy lands in time. The AAC fixture holds raw units, the same units in ADTS frames, and the
 * decoded reference. Opus and AAC decoders keep state between packets, so the references are fed
 * in the same order.
 */
#include "modules/audio_coding/neteq/audio_decoder_impl.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/payload_splitter.h"
#include "neteq_test_util.h"

namespace TavroRTC {
namespace {

typedef std::vector<std::vector<uint8_t>> Packets;

// Returns null for a kind without a decoder. A failing Init is recorded as a test failure, yet the
// decoder is still returned and the caller goes on running.
std::unique_ptr<AudioDecoder> Create(NetEqDecoder kind) {
  std::unique_ptr<AudioDecoder> decoder(AudioDecoder::CreateAudioDecoder(kind));
  if (decoder) EXPECT_EQ(decoder->Init() < 0, false) << kind;
  return decoder;
}

TEST(AudioDecoder, SupportedKindsRatesAndClasses) {
  for (int kind : {4, 5, 6, 7, 24, 34, 35, 47}) {
    EXPECT_FALSE(AudioDecoder::CodecSupported(static_cast<NetEqDecoder>(kind))) << kind;
    EXPECT_EQ(AudioDecoder::CreateAudioDecoder(static_cast<NetEqDecoder>(kind)), nullptr);
  }
  // Supported does not imply decodable: these kinds pass the check but have no decoder object, so
  // callers must still test the pointer.
  for (int kind : {19, 20, 29}) {
    EXPECT_TRUE(AudioDecoder::CodecSupported(static_cast<NetEqDecoder>(kind))) << kind;
    EXPECT_EQ(AudioDecoder::CreateAudioDecoder(static_cast<NetEqDecoder>(kind)), nullptr);
  }
  struct Rate {
    NetEqDecoder kind;
    int hz;
    size_t channels;
  };
  // The expected rate can differ from the one in the kind's name: kDecoderCNG48kHz is counted at
  // 32000 Hz.
  const Rate rates[] = {
      {kDecoderPCMu_2ch, 8000, 2},   {kDecoderPCM16Bswb48kHz, 48000, 1},
      {kDecoderPCM16B_5ch, 8000, 5}, {kDecoderG722_2ch, 16000, 2},
      {kDecoderCNG48kHz, 32000, 1},  {kDecoderOpus_2ch, 16000, 2},
      {kDecoderOpusFB, 48000, 1},    {kDecoderPESK, 32000, 1},
      {kDecoderHEAAC_2ch, 48000, 2}, {kDecoderHWAAC, 32000, 1},
      {kDecoderAACLC_2ch, 48000, 2}, {kDecoderG7221C_24, 32000, 1},
  };
  for (const Rate& r : rates) {
    EXPECT_EQ(AudioDecoder::CodecSampleRateHz(r.kind), r.hz) << r.kind;
    auto decoder = Create(r.kind);
    ASSERT_NE(decoder, nullptr) << r.kind;
    EXPECT_EQ(decoder->channels(), r.channels) << r.kind;
  }
  EXPECT_EQ(AudioDecoder::CodecSampleRateHz(static_cast<NetEqDecoder>(47)), -1);
  // Two-channel Opus runs its instance at the rate NetEq counts in.
  EXPECT_EQ(Create(kDecoderOpus_2ch)->sample_rate_hz(), 16000);
}

TEST(AudioDecoder, PacketDurations) {
  struct Case {
    NetEqDecoder kind;
    size_t bytes;
    int samples;
  };
  // Durations are samples per channel. PCMu has one byte per sample, so 160 bytes last 160
  // samples, or 80 with two channels; PCM16B needs two bytes per sample, and G.722 gets two
  // samples from one byte. The G.722.1C sizes are one 20 ms frame each, 120 bytes at 48 kbit/s and
  // 60 at 24. Where -2 is expected, the size gives no duration.
  const Case cases[] = {
      {kDecoderPCMu, 160, 160},       {kDecoderPCMu_2ch, 160, 80},
      {kDecoderPCM16B, 320, 160},     {kDecoderPCM16B_2ch, 320, 80},
      {kDecoderG722, 160, 320},       {kDecoderG722_2ch, 160, 160},
      {kDecoderG7221C_48, 120, 640},  {kDecoderG7221C_32, 80, 640},
      {kDecoderG7221C_24, 60, 640},   {kDecoderSILK, 40, -2},
      {kDecoderAACLC, 200, -2},
  };
  const std::vector<uint8_t> payload(200, 0);
  for (const Case& c : cases)
    EXPECT_EQ(Create(c.kind)->PacketDuration(payload.data(), c.bytes), c.samples) << c.kind;
}

TEST(AudioDecoder, G711DecodesEveryCodeAsFfmpeg) {
  // G.711 maps each byte to a sample on its own, so the 256 codes cover the decoder's whole input
  // range.
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  struct Case {
    NetEqDecoder kind;
    const char* ffmpeg;
  };
  for (const Case& c : {Case{kDecoderPCMu, "pcm_mulaw"}, Case{kDecoderPCMa, "pcm_alaw"}}) {
    auto decoder = Create(c.kind);
    std::vector<int16_t> ours(256);
    AudioDecoder::SpeechType type;
    ASSERT_EQ(decoder->Decode(codes.data(), codes.size(), ours.data(), &type), 256);
    EXPECT_EQ(type, AudioDecoder::kSpeech);
    EXPECT_EQ(ours, codec_test::FfDecode(c.ffmpeg, 8000, 1, {codes})) << c.ffmpeg;
  }
}

TEST(AudioDecoder, Pcm16AndStereoG722) {
  // Big-endian samples: 12 34 becomes 0x1234 and FF FE becomes -2, so four bytes give two samples.
  const std::vector<uint8_t> be = {0x12, 0x34, 0xFF, 0xFE};
  std::vector<int16_t> out(4);
  AudioDecoder::SpeechType type;
  ASSERT_EQ(Create(kDecoderPCM16B)->Decode(be.data(), be.size(), out.data(), &type), 2);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -2);

  uint8_t split[2];
  // High nibbles belong to the left channel and low nibbles to the right: 1 and 3 form 0x13, 2 and
  // 4 form 0x24. The left bytes fill the first half of the output, the right bytes the second.
  const uint8_t pair[2] = {0x12, 0x34};
  AudioDecoderG722Stereo::SplitStereoPacket(pair, 2, split);
  EXPECT_EQ(split[0], 0x13);
  EXPECT_EQ(split[1], 0x24);

  // Stereo G.722 equals two mono decoders on the de-interleaved halves, interleaved.
  std::vector<uint8_t> payload(160);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> halves(160);
  AudioDecoderG722Stereo::SplitStereoPacket(payload.data(), payload.size(), halves.data());
  std::vector<int16_t> left(160), right(160), stereo(320);
  // Each channel gets a fresh decoder, since G.722 adapts its state from sample to sample and a
  // shared one would mix the channels. 80 bytes give 160 samples.
  ASSERT_EQ(Create(kDecoderG722)->Decode(halves.data(), 80, left.data(), &type), 160);
  ASSERT_EQ(Create(kDecoderG722)->Decode(halves.data() + 80, 80, right.data(), &type), 160);
  ASSERT_EQ(Create(kDecoderG722_2ch)->Decode(payload.data(), payload.size(), stereo.data(), &type),
            320);
  for (int i = 0; i < 160; ++i) {
    ASSERT_EQ(stereo[2 * i], left[i]);
    ASSERT_EQ(stereo[2 * i + 1], right[i]);
  }
  // An empty payload decodes to nothing instead of stopping the process.
  EXPECT_EQ(Create(kDecoderG722_2ch)->Decode(nullptr, 0, stereo.data(), &type), 0);
}

// The kit-backed decoders turn any payload into one frame or a failure, never more than a frame;
// SILK conceals one frame on request.
TEST(AudioDecoder, KitDecodersGiveOneFrameOrFail) {
  struct Case {
    NetEqDecoder kind;
    int frame;
  };
  // Each frame is 20 ms at the rate of its codec, such as 640 samples at 32 kHz and 320 at 16 kHz.
  const Case cases[] = {{kDecoderG7221C_48, 640}, {kDecoderG7221C_24, 640}, {kDecoderSILK, 160},
                        {kDecoderSILKWB, 320},    {kDecoderHVXC2000, 160},  {kDecoderHVXC4000, 160}};
  std::vector<uint8_t> payload(120);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
  AudioDecoder::SpeechType type;
  for (const Case& c : cases) {
    auto decoder = Create(c.kind);
    ASSERT_NE(decoder, nullptr);
    for (size_t bytes : {size_t{3}, size_t{10}, size_t{60}, size_t{120}}) {
      // The extra element holds a marker that must survive, which shows that no sample was written
      // directly behind the frame.
      std::vector<int16_t> out(c.frame + 1, 0x7777);
      const int n = decoder->Decode(payload.data(), bytes, out.data(), &type);
      EXPECT_TRUE(n == -1 || n == c.frame) << c.kind << " " << bytes << " " << n;
      EXPECT_EQ(out[c.frame], 0x7777) << c.kind;
    }
  }
  auto silk = Create(kDecoderSILKWB);
  std::vector<int16_t> out(640);
  EXPECT_TRUE(silk->HasDecodePlc());
  // One concealed frame is 320 samples at 16 kHz; the buffer has room for two.
  EXPECT_EQ(silk->DecodePlc(1, out.data()), 320);
}

TEST(AudioDecoder, ComfortNoiseDecoderHoldsTheInstanceOnly) {
  auto cng = Create(kDecoderCNG16kHz);
  AudioDecoder::SpeechType type;
  int16_t out[10];
  const uint8_t sid[1] = {40};
  // Only state() is useful on this kind: the calls that take a payload both answer -1, so code
  // that plays comfort noise has to work on the instance itself.
  EXPECT_NE(cng->state(), nullptr);
  EXPECT_EQ(cng->Decode(sid, 1, out, &type), -1);
  EXPECT_EQ(cng->IncomingPacket(sid, 1, 0, 0, 0), -1);
}

// ---- Opus against libopus

Packets OpusEncode(int application, bool fec, int frames) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, 3.0);
  EXPECT_GE(speech.size(), static_cast<size_t>(frames * 960));
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, application, &err);
  EXPECT_EQ(err, OPUS_OK);
  // libopus adds FEC only when it is switched on and the expected loss is above zero. The SILK
  // layer alone carries it, and a low bitrate favours that layer.
  if (fec) {
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(20000));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
  }
  Packets packets;
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> out(1500);
    const int n = opus_encode(enc, speech.data() + f * 960, 960, out.data(), 1500);
    EXPECT_GT(n, 0);
    out.resize(n);
    packets.push_back(out);
  }
  opus_encoder_destroy(enc);
  return packets;
}

TEST(AudioDecoderOpus, DecodeEqualsLibopus) {
  const Packets packets = OpusEncode(OPUS_APPLICATION_VOIP, false, 50);
  auto ours = Create(kDecoderOpusFB);
  int err = 0;
  OpusDecoder* ref = opus_decoder_create(48000, 1, &err);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can be.
  std::vector<int16_t> a(5760), b(5760);
  for (const auto& p : packets) {
    AudioDecoder::SpeechType type;
    // Both decoders see the packets in the same order, so their state stays in step and the
    // samples can be compared for equality.
    const int n = ours->Decode(p.data(), p.size(), a.data(), &type);
    const int m = opus_decode(ref, p.data(), static_cast<int>(p.size()), b.data(), 5760, 0);
    ASSERT_EQ(n, 960);
    ASSERT_EQ(n, m);
    ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin()));
    EXPECT_EQ(ours->PacketDuration(p.data(), p.size()), 960);
  }
  opus_decoder_destroy(ref);
}

// The signal-to-noise ratio in dB of a 32 kHz signal against a 48 kHz one read at 1.5 times its
// positions (linear interpolation), over the best lag of up to 48 samples at 48 kHz.
double SnrAgainst48k(const std::vector<int16_t>& out32, const std::vector<int16_t>& ref48) {
  double best = -1e9;
  // The delay of the rate conversion is not assumed, so each lag is tried and the best ratio wins.
  // 48 samples are 1 ms.
  for (int lag = 0; lag <= 48; ++lag) {
    double signal = 0, noise = 0;
    // Starting at 40 makes x at least 1.5 * 40 - 48 = 12, so the cast to an unsigned index never
    // sees a negative value, and the first output samples are left out of the measurement.
    for (size_t m = 40; m < out32.size(); ++m) {
      const double x = 1.5 * static_cast<double>(m) - lag;
      const size_t i = static_cast<size_t>(x);
      if (x < 0 || i + 1 >= ref48.size()) continue;
      const double f = x - static_cast<double>(i);
      // For m = 41 and lag 0, x is 61.5 and the wanted value is the mean of samples 61 and 62.
      const double want = ref48[i] * (1 - f) + ref48[i + 1] * f;
      signal += want * want;
      noise += (out32[m] - want) * (out32[m] - want);
    }
    // The floor of 1.0 avoids a division by zero when the signals agree exactly.
    best = std::max(best, 10 * std::log10(signal / std::max(noise, 1.0)));
  }
  return best;
}

// Every Opus kind counts its packets, and places and decodes the FEC copy, at the rate NetEq runs
// the kind at: a 20 ms packet lasts rate / 50 samples, and the copy carried by packet k + 1 lands
// on packet k's timestamp. Each decodes as libopus does at that rate; the 32 kHz kind, which
// libopus cannot decode at, as libopus at 48 kHz converted.
TEST(AudioDecoderOpus, EveryKindCountsDecodesAndPlacesFecAtTheRateNetEqRunsIt) {
  const Packets packets = OpusEncode(OPUS_APPLICATION_VOIP, true, 40);
  struct Kind {
    NetEqDecoder kind;
    int rate;
    int channels;
  };
  const Kind kinds[] = {{kDecoderOpus, 16000, 1},
                        {kDecoderOpus_2ch, 16000, 2},
                        {kDecoderOpusSWB, 32000, 1},
                        {kDecoderOpusFB, 48000, 1}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.kind);
    ASSERT_EQ(AudioDecoder::CodecSampleRateHz(k.kind), k.rate);
    // SplitFec finds the decoder through the payload type, so the kind is registered as 111 and
    // the same database serves decoding and splitting.
    DecoderDatabase db;
    ASSERT_EQ(db.RegisterPayload(111, k.kind), 0);
    AudioDecoder* ours = db.GetDecoder(111);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->sample_rate_hz(), k.rate);
    const bool converted = k.rate == 32000;
    const int ref_rate = converted ? 48000 : k.rate;
    int err = 0;
    // An ASSERT leaves the test at once; the deleter frees the reference decoder even then.
    std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> owned_ref(
        opus_decoder_create(ref_rate, k.channels, &err), &opus_decoder_destroy);
    ASSERT_EQ(err, OPUS_OK);
    OpusDecoder* ref = owned_ref.get();
    // 20 ms per channel: 320 samples at 16 kHz, 640 at 32 kHz and 960 at 48 kHz.
    const int frame = k.rate / 50;
    const int ref_frame = ref_rate / 50;

    // Decode the first packets on both, then recover packet lost from packet lost + 1's FEC.
    const size_t lost = 20;
    std::vector<int16_t> a(5760 * 2), b(5760 * 2);
    std::vector<int16_t> ours_all, ref_all;
    AudioDecoder::SpeechType type;
    for (size_t i = 0; i < lost; ++i) {
      const int n = ours->Decode(packets[i].data(), packets[i].size(), a.data(), &type);
      const int m =
          opus_decode(ref, packets[i].data(), static_cast<int>(packets[i].size()), b.data(), 5760, 0);
      // Decode counts the samples of all channels while libopus counts per channel, so n is
      // compared with the multiplied frame and m with the plain one.
      ASSERT_EQ(n, frame * k.channels) << i;
      ASSERT_EQ(m, ref_frame) << i;
      if (!converted) ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin())) << i;
      ours_all.insert(ours_all.end(), a.begin(), a.begin() + n);
      ref_all.insert(ref_all.end(), b.begin(), b.begin() + m * k.channels);
      ASSERT_EQ(ours->PacketDuration(packets[i].data(), packets[i].size()), frame) << i;
    }
    const std::vector<uint8_t>& next = packets[lost + 1];
    ASSERT_TRUE(ours->PacketHasFec(next.data(), next.size()));
    EXPECT_EQ(ours->PacketDurationRedundant(next.data(), next.size()), frame);

    // One packet with timestamp 100000 goes in; the splitter puts the FEC copy before it, one
    // frame earlier, for example at 99680 for a 320-sample frame.
    PacketList list = {test::MakePacket(111, 7, 100000, next)};
    PayloadSplitter splitter;
    ASSERT_EQ(splitter.SplitFec(&list, &db), PayloadSplitter::kOK);
    ASSERT_EQ(list.size(), 2u);
    const Packet* fec = list.front();
    EXPECT_FALSE(fec->primary);
    EXPECT_EQ(fec->header.timestamp, 100000u - frame);
    // The copy carries the complete payload, so the primary flag and the timestamp tell the two
    // packets apart, not their bytes.
    EXPECT_EQ(test::Bytes(*fec), next);
    EXPECT_TRUE(list.back()->primary);

    const int n = ours->DecodeRedundant(fec->payload, fec->payload_length, a.data(), &type);
    // With the last argument 1 libopus decodes the FEC data, and the frame size given must then be
    // the length of the lost audio.
    const int m = opus_decode(ref, next.data(), static_cast<int>(next.size()), b.data(), ref_frame, 1);
    ASSERT_EQ(m, ref_frame);
    ASSERT_EQ(n, frame * k.channels);
    if (!converted) EXPECT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin()));
    ours_all.insert(ours_all.end(), a.begin(), a.begin() + n);
    ref_all.insert(ref_all.end(), b.begin(), b.begin() + m);
    // 20 dB allows an error power of one hundredth of the signal; the recovered frame is part of
    // the compared signal.
    if (converted) EXPECT_GT(SnrAgainst48k(ours_all, ref_all), 20.0);
    PacketBuffer::DeleteAllPackets(&list);
  }
}

// A decoder of another codec that claims FEC: the splitter has no way to place it.
class FecClaimingDecoder : public AudioDecoder {
 public:
  FecClaimingDecoder() : AudioDecoder(kDecoderExternal) {}
  int Decode(const uint8_t*, size_t, int16_t*, SpeechType*) override { return 0; }
  int Init() override { return 0; }
  // Claims FEC for each payload with a believable duration, so that the split fails on the codec
  // and not on a missing copy.
  bool PacketHasFec(const uint8_t*, size_t) const override { return true; }
  int PacketDurationRedundant(const uint8_t*, size_t) const override { return 160; }
};

TEST(AudioDecoderOpus, FecOfAnotherCodecIsASplitError) {
  DecoderDatabase db;
  FecClaimingDecoder fake;
  ASSERT_EQ(db.InsertExternal(96, kDecoderExternal, 16000, &fake), 0);
  PacketList list = {test::MakePacket(96, 1, 960)};
  PayloadSplitter splitter;
  EXPECT_EQ(splitter.SplitFec(&list, &db), PayloadSplitter::kFecSplitError);
  PacketBuffer::DeleteAllPackets(&list);
}

TEST(AudioDecoderOpus, CeltOnlyPacketHasNoFec) {
  // The low-delay mode codes with CELT alone, and in-band FEC exists only in the SILK layer.
  const Packets packets = OpusEncode(OPUS_APPLICATION_RESTRICTED_LOWDELAY, false, 5);
  auto ours = Create(kDecoderOpusFB);
  for (const auto& p : packets) {
    ASSERT_GE(p[0] >> 3, 16);  // TOC configs 16..31 are CELT-only
    EXPECT_FALSE(ours->PacketHasFec(p.data(), p.size()));
  }
  DecoderDatabase db;
  db.RegisterPayload(111, kDecoderOpusFB);
  PacketList list = {test::MakePacket(111, 1, 960, packets[1])};
  PayloadSplitter splitter;
  EXPECT_EQ(splitter.SplitFec(&list, &db), PayloadSplitter::kOK);
  EXPECT_EQ(list.size(), 1u);
  PacketBuffer::DeleteAllPackets(&list);
}

// ---- AAC against FFmpeg

using test::WithAdts;

TEST(AudioDecoderAac, AdtsHeaderOfARawPayload) {
  uint8_t header[7];
  // The frame length includes the 7 header bytes: 200 + 7 = 207, whose upper bits give 0x19 and
  // whose lower three bits fill the top of the 0xFF after it. 0x4C combines the LC profile with
  // rate index 3 for 48 kHz, and 0x40 holds the one channel.
  AudioDecoderAac::WriteAdtsHeader(48000, 1, 200, header);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 7),
            std::vector<uint8_t>({0xFF, 0xF9, 0x4C, 0x40, 0x19, 0xFF, 0xFC}));
}

class AacFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, 1.5);
    // Each unit holds 1024 samples, so 1.5 seconds of speech give about 70 units, well above the
    // 40 asked for below.
    raw_ = codec_test::FfEncode("aac", 48000, 1, speech, 1024, 64000);
    ASSERT_GT(raw_.size(), 40u);
    for (const auto& r : raw_) adts_.push_back(WithAdts(r));
    reference_ = codec_test::FfDecode("aac", 48000, 1, adts_);
    ASSERT_GE(reference_.size(), raw_.size() * 1024);
  }

  // Expects out to match the reference at sample position pos (within 1 LSB).
  void ExpectReference(const int16_t* out, size_t n, size_t pos) {
    // An ASSERT ends only this helper; the calling test continues and may report follow-on
    // failures.
    for (size_t i = 0; i < n; ++i)
      ASSERT_LE(std::abs(out[i] - reference_[pos + i]), 1) << "sample " << pos + i;
  }

  Packets raw_, adts_;
  std::vector<int16_t> reference_;
};

TEST_F(AacFixture, DecodesAsFfmpegAndBuffersTheSurplus) {
  // The first round passes ready ADTS frames, the second raw units that the decoder has to wrap
  // itself; both must match the same reference.
  for (bool wrap : {false, true}) {
    auto decoder = Create(kDecoderAACLC);
    std::vector<int16_t> out(2048);
    AudioDecoder::SpeechType type;
    size_t pos = 0;
    for (size_t i = 0; i < 16; ++i) {
      const auto& p = wrap ? raw_[i] : adts_[i];
      // A unit yields 1024 samples but the decoder hands out 960, so pos advances by 960 and stays
      // continuous through the buffered frame.
      ASSERT_EQ(decoder->Decode(p.data(), p.size(), out.data(), &type), 960) << i;
      ExpectReference(out.data(), 960, pos);
      pos += 960;
      // 64 surplus samples per access unit: a whole frame after 15.
      EXPECT_EQ(decoder->HasBufferedFrame(), i == 14) << i;
      // The buffered frame follows directly on the one just decoded, so it is fetched before the
      // next Decode to keep the time order.
      if (decoder->HasBufferedFrame()) {
        ASSERT_EQ(decoder->GetBufferedFrame(out.data()), 960);
        ExpectReference(out.data(), 960, pos);
        pos += 960;
        EXPECT_FALSE(decoder->HasBufferedFrame());
      }
    }
  }
}

TEST_F(AacFixture, CorruptedAccessUnitFailsAndLeavesTheRing) {
  auto decoder = Create(kDecoderAACLC);
  std::vector<int16_t> out(2048);
  AudioDecoder::SpeechType type;
  size_t pos = 0;
  // 14 units leave 14 * 64 = 896 samples, one unit short of a buffered frame.
  for (size_t i = 0; i < 14; ++i) {
    ASSERT_EQ(decoder->Decode(adts_[i].data(), adts_[i].size(), out.data(), &type), 960);
    pos += 960;
  }
  EXPECT_FALSE(decoder->HasBufferedFrame());
  // Truncated: the header promises more bytes than the unit carries.
  const std::vector<uint8_t> truncated(adts_[14].begin(), adts_[14].begin() + 9);
  EXPECT_EQ(decoder->Decode(truncated.data(), truncated.size(), out.data(), &type), -1);
  EXPECT_FALSE(decoder->HasBufferedFrame());
  // The stream goes on where it was: the failed unit left nothing in the ring.
  ASSERT_EQ(decoder->Decode(adts_[14].data(), adts_[14].size(), out.data(), &type), 960);
  ExpectReference(out.data(), 960, pos);
  EXPECT_TRUE(decoder->HasBufferedFrame());
}

// Units whose shape differs from the registered kind: a plain AAC-LC unit (1024 samples) is
// half an HE-AAC one and cannot be framed; a mono unit in a two-channel stream plays on both
// sides.
TEST_F(AacFixture, UnitsOfAnotherShapeThanTheKind) {
  std::vector<int16_t> out(4096);
  AudioDecoder::SpeechType type;
  for (NetEqDecoder kind : {kDecoderHEAAC, kDecoderHEAAC_2ch}) {
    auto he = Create(kind);
    for (size_t i = 0; i < 3; ++i) {
      // 1024 samples per unit do not fit the 2048 of an HE-AAC unit, and repeating the call shows
      // that refused units do not add up in the buffer.
      EXPECT_EQ(he->Decode(adts_[i].data(), adts_[i].size(), out.data(), &type), -1) << kind;
    }
    EXPECT_FALSE(he->HasBufferedFrame()) << kind;
  }
  auto stereo = Create(kDecoderAACLC_2ch);
  size_t pos = 0;
  for (size_t i = 0; i < 15; ++i) {
    // Two channels double the count: 960 * 2 = 1920 interleaved samples. Left is held to the
    // reference within 1, while right has to equal left exactly.
    ASSERT_EQ(stereo->Decode(adts_[i].data(), adts_[i].size(), out.data(), &type), 1920) << i;
    for (size_t k = 0; k < 960; ++k) {
      ASSERT_LE(std::abs(out[2 * k] - reference_[pos + k]), 1) << "left " << pos + k;
      ASSERT_EQ(out[2 * k + 1], out[2 * k]) << "right " << pos + k;
    }
    pos += 960;
  }
  EXPECT_TRUE(stereo->HasBufferedFrame());
}

TEST(AudioDecoderAac, LongRawPayloadsAreWrappedUpToTheAdtsLimit) {
  auto decoder = Create(kDecoderAACLC);
  std::vector<int16_t> out(4096);
  AudioDecoder::SpeechType type;
  // Beyond the 13-bit ADTS frame length: refused without touching anything.
  const std::vector<uint8_t> too_long(8185, 0x21);
  // The length field ends at 8191 and includes 7 header bytes: 8185 + 7 = 8192 is one too many,
  // and 8184 in the loop below just fits.
  EXPECT_EQ(decoder->Decode(too_long.data(), too_long.size(), out.data(), &type), -1);
  // Longer than the first header buffer (1017 bytes): wrapped in a grown buffer. Garbage, so
  // the codec refuses it, but nothing is written past a buffer (ASan).
  for (size_t len : {1018u, 4000u, 8184u}) {
    const std::vector<uint8_t> payload(len, 0x21);
    const int r = decoder->Decode(payload.data(), payload.size(), out.data(), &type);
    EXPECT_TRUE(r == -1 || r == 960) << len;
  }
  EXPECT_FALSE(decoder->HasBufferedFrame());
  EXPECT_EQ(decoder->GetBufferedFrame(out.data()), 0);
}

// A raw payload (found by fuzzing) that FFmpeg decodes with implicit SBR: 2048 samples per
// channel from a unit registered as AAC-LC. Refused, and nothing written past a buffer.
TEST(AudioDecoderAac, ImplicitSbrUnitIsRefused) {
  const std::string hex =
    "de02004c61766335392e33372e313030000230aa50518c52150f4541d15074362d1d074341d140742fefe127"
    "19d56f69acb99572e2359acbdef5c78f87355c363dccd972cab2bd71dbd73a375ebaac46496f56da99f2bc4c"
    "6c7424b984e68854472030c31db842cb81f5792ba19c40295c2953571c13865e88fa53805c5c5c5c5c5c5c5c"
    "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c"
    "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c"
    "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c9a383c12ac928239cf1178352864b2ce9e3aae75e52b69"
    "f8b51a4ddf184c2b99cb1cf3bbb72fb7df695b67193c0ca859abca74420618195cf905fe4e73e9735fd3ae38"
    "f04b02200250386ae6f639ea45e5df78b37f9f7e21cd0442cc7e";
  std::vector<uint8_t> payload;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    payload.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto decoder = Create(kDecoderAACLC);
  std::vector<int16_t> out(2048);
  AudioDecoder::SpeechType type;
  // Accepting 2048 samples would break the count of 1024 per unit from which the surplus is worked
  // out.
  EXPECT_EQ(decoder->Decode(payload.data(), payload.size(), out.data(), &type), -1);
  EXPECT_FALSE(decoder->HasBufferedFrame());
}

TEST(AudioDecoderHeAac, FailedUnitReturnsErrorAndBufferedFrameNeedsInit) {
  // Built without the Create helper, which would already call Init.
  std::unique_ptr<AudioDecoder> decoder(AudioDecoder::CreateAudioDecoder(kDecoderHEAAC));
  // Filled with 7 so that a zero in out[0] proves that GetBufferedFrame wrote to the buffer.
  std::vector<int16_t> out(4096, 7);
  // Without Init there is no ring: a zero frame and 0.
  EXPECT_EQ(decoder->GetBufferedFrame(out.data()), 0);
  EXPECT_EQ(out[0], 0);
  ASSERT_EQ(decoder->Init(), 0);
  AudioDecoder::SpeechType type;
  const std::vector<uint8_t> garbage(30, 0x55);
  EXPECT_EQ(decoder->Decode(garbage.data(), garbage.size(), out.data(), &type), -1);
  EXPECT_FALSE(decoder->HasBufferedFrame());
}

}  // namespace
}  // namespace TavroRTC
