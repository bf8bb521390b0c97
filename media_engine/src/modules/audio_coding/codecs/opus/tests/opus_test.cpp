// Opus wrapper: decoding as bare libopus, DTX bookkeeping on both sides, concealment sizes, FEC
// flags and FEC decoding, duration estimates and the encoder controls.
#include <opus/opus.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/codecs/opus/source/opus_internal.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 320;  // 20 ms at 16 kHz

// Owns a wrapper encoder for one test, mono and VoIP unless told otherwise. The constructor uses
// EXPECT because gtest's ASSERT macros return and cannot be used there; if creation fails, inst
// stays null and freeing it just returns -1.
struct Encoder {
  explicit Encoder(int application = 0, int channels = 1) {
    EXPECT_EQ(TavroRtcOpus_EncoderCreate(&inst, kRate, channels, application), 0);
  }
  ~Encoder() { TavroRtcOpus_EncoderFree(inst); }
  // Reads exactly kFrame samples from pcm, so the caller must have that many left. An empty result
  // means the wrapper held back a DTX packet.
  std::vector<uint8_t> Encode(const int16_t* pcm) {
    std::vector<uint8_t> out(1500);
    const int16_t n = TavroRtcOpus_Encode(inst, pcm, kFrame, 1500, out.data());
    EXPECT_GE(n, 0);
    // The clamp keeps a failed encode from turning -1 into a huge unsigned size.
    out.resize(n > 0 ? n : 0);
    return out;
  }
  OpusEncInst* inst = nullptr;
};

struct Decoder {
  explicit Decoder(int rate = 48000, int channels = 1) {
    EXPECT_EQ(TavroRtcOpus_DecoderCreate(&inst, rate, channels), 0);
    // Resetting a decoder that has just been created must succeed too, so every test using this
    // helper covers DecoderInit.
    EXPECT_EQ(TavroRtcOpus_DecoderInit(inst), 0);
  }
  ~Decoder() { TavroRtcOpus_DecoderFree(inst); }
  OpusDecInst* inst = nullptr;
};

// Packet i holds samples from i * 320 onwards; a trailing part shorter than a frame is dropped.
// The encoder carries its state across the packets, so they form one continuous stream.
std::vector<std::vector<uint8_t>> EncodeSpeech(Encoder* encoder, const std::vector<int16_t>& speech) {
  std::vector<std::vector<uint8_t>> packets;
  for (size_t pos = 0; pos + kFrame <= speech.size(); pos += kFrame)
    packets.push_back(encoder->Encode(&speech[pos]));
  return packets;
}

TEST(TavroRtcOpus, DecodesAsBareLibopus) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(kRate, 4.0);
  Encoder encoder;
  ASSERT_EQ(TavroRtcOpus_SetBitRate(encoder.inst, 24000), 0);
  const auto packets = EncodeSpeech(&encoder, speech);
  for (int rate : {48000, 16000}) {
    SCOPED_TRACE(rate);
    // Both decoders are new for each rate and get the same packets in the same order. Decoding
    // depends on earlier frames, so a skipped packet on one side would make the outputs drift
    // apart.
    Decoder ours(rate);
    int error = 0;
    OpusDecoder* bare = opus_decoder_create(rate, 1, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<int16_t> a(OPUS_MAX_FRAME_SAMPLES), b(OPUS_MAX_FRAME_SAMPLES);
    for (size_t i = 0; i < packets.size(); i++) {
      // Starts at a value the wrapper does not produce, so a decode that forgets to set the type
      // is caught.
      int16_t type = -1;
      const int n = TavroRtcOpus_Decode(ours.inst, packets[i].data(),
                                        static_cast<int16_t>(packets[i].size()), a.data(), &type);
      const int m = opus_decode(bare, packets[i].data(), static_cast<int>(packets[i].size()),
                                b.data(), OPUS_MAX_FRAME_SAMPLES, 0);
      // A 50th of the rate is 20 ms: 960 samples at 48 kHz and 320 at 16 kHz, although the stream
      // was encoded at 16 kHz in both cases.
      ASSERT_EQ(n, rate / 50) << i;
      ASSERT_EQ(n, m);
      ASSERT_EQ(type, 0);
      ASSERT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin())) << i;
    }
    opus_decoder_destroy(bare);
  }
}

TEST(TavroRtcOpus, EncoderSendsOnlyTheFirstDtxPacket) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(kRate, 3.0);
  const std::vector<int16_t> silence(kFrame, 0);
  Encoder encoder;
  ASSERT_EQ(TavroRtcOpus_EnableDtx(encoder.inst), 0);
  // Speech comes first so that the silence below is a real transition from active coding.
  for (size_t pos = 0; pos + kFrame <= speech.size(); pos += kFrame) encoder.Encode(&speech[pos]);
  // libopus enters DTX after some silent frames; from then on only its first 1-byte packet is
  // returned.
  std::vector<int> sizes;
  // 30 frames are 600 ms of silence. The expected sizes are some ordinary packets, one of size 1,
  // then zeros.
  for (int i = 0; i < 30; i++) sizes.push_back(static_cast<int>(encoder.Encode(silence.data()).size()));
  const auto first_dtx = std::find(sizes.begin(), sizes.end(), 1);
  ASSERT_NE(first_dtx, sizes.end());
  // Makes sure an entry follows the first DTX packet, since the next line reads it.
  ASSERT_NE(first_dtx + 1, sizes.end());
  EXPECT_EQ(first_dtx[1], 0);
  // Counting over the whole run also catches a second 1-byte packet appearing later, which the
  // neighbour check would miss.
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 1), 1);
  EXPECT_EQ(encoder.inst->in_dtx, 1);
  // A normal packet leaves DTX.
  EXPECT_GT(encoder.Encode(&speech[kFrame * 40]).size(), 1u);
  EXPECT_EQ(encoder.inst->in_dtx, 0);

  ASSERT_EQ(TavroRtcOpus_DisableDtx(encoder.inst), 0);
  // Both start at values other than the expected ones, so a query that fails to write them cannot
  // pass.
  opus_int32 dtx = -1, signal = 0;
  opus_encoder_ctl(encoder.inst->encoder, OPUS_GET_DTX(&dtx));
  opus_encoder_ctl(encoder.inst->encoder, OPUS_GET_SIGNAL(&signal));
  EXPECT_EQ(dtx, 0);
  EXPECT_EQ(signal, OPUS_AUTO);
}

TEST(TavroRtcOpus, SpeechTypesFollowDtx) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(kRate, 1.0);
  Encoder encoder;
  const auto packets = EncodeSpeech(&encoder, speech);
  Decoder decoder;
  std::vector<int16_t> out(OPUS_MAX_FRAME_SAMPLES);
  int16_t type = -1;
  // A normal frame first gives concealment a length to repeat and starts the steps outside DTX.
  ASSERT_EQ(TavroRtcOpus_Decode(decoder.inst, packets[0].data(),
                                static_cast<int16_t>(packets[0].size()), out.data(), &type), 960);
  // Reusing the TOC byte of a real packet keeps the same mode and frame length, with no coded data
  // behind it.
  const uint8_t dtx_packet[1] = {packets[0][0]};
  struct Step {
    const uint8_t* payload;
    int16_t bytes;
    int16_t type;
  };
  // The order matters, because each step starts from the DTX flag the previous one left. The
  // 1-byte packet and the loss after it are comfort noise (2); the normal packet clears the flag,
  // so the same kind of loss then counts as speech (0).
  const Step steps[] = {{dtx_packet, 1, 2},
                        {nullptr, 0, 2},
                        {packets[1].data(), static_cast<int16_t>(packets[1].size()), 0},
                        {nullptr, 0, 0}};
  for (const Step& s : steps) {
    type = -1;
    EXPECT_GT(TavroRtcOpus_Decode(decoder.inst, s.payload, s.bytes, out.data(), &type), 0);
    EXPECT_EQ(type, s.type) << s.bytes;
  }
  // A negative length is an error, while zero in the steps above means a lost packet.
  EXPECT_EQ(TavroRtcOpus_Decode(decoder.inst, packets[1].data(), -1, out.data(), &type), -1);
  EXPECT_EQ(TavroRtcOpus_Decode(nullptr, packets[1].data(), 3, out.data(), &type), -1);
}

TEST(TavroRtcOpus, ConcealmentIsSizedFromTheLastFrame) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(kRate, 1.0);
  Encoder encoder;
  const auto packets = EncodeSpeech(&encoder, speech);
  // 3 * 960 = 2880 fits in the buffer; 7 * 960 = 6720 does not and is cut to 5760.
  for (const auto& c : {std::pair<int16_t, int>{3, 2880}, {7, 5760}}) {
    // Each case needs its own decoder, because concealment overwrites the recorded length the next
    // one would be sized from.
    Decoder decoder;
    std::vector<int16_t> out(OPUS_MAX_FRAME_SAMPLES);
    int16_t type = 0;
    ASSERT_EQ(TavroRtcOpus_Decode(decoder.inst, packets[0].data(),
                                  static_cast<int16_t>(packets[0].size()), out.data(), &type), 960);
    EXPECT_EQ(TavroRtcOpus_DecodePlc(decoder.inst, out.data(), c.first), c.second);
    EXPECT_EQ(decoder.inst->prev_decoded_samples, c.second);
  }
}

// The LBRR flags of SILK packets encoded with FEC and 20 % expected loss; CELT-only packets
// never carry any. FEC decoding gives one frame at the decoder's own rate.
TEST(TavroRtcOpus, FecFlagsAndFecDecoding) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(kRate, 6.0);
  Encoder encoder;
  ASSERT_EQ(TavroRtcOpus_EnableFec(encoder.inst), 0);
  // Without an expected loss libopus would add no redundancy even with FEC enabled. All three
  // settings must be in place before the first packet is encoded.
  ASSERT_EQ(TavroRtcOpus_SetPacketLossRate(encoder.inst, 20), 0);
  ASSERT_EQ(TavroRtcOpus_SetBitRate(encoder.inst, 20000), 0);
  const auto silk = EncodeSpeech(&encoder, speech);
  int with_fec = 0;
  for (const auto& p : silk) {
    ASSERT_EQ(p[0] & 0x80, 0);  // SILK or hybrid configuration
    // The function returns 0 or 1, so the sum is the number of packets with redundancy.
    with_fec += TavroRtcOpus_PacketHasFec(p.data(), static_cast<int32_t>(p.size()));
  }
  // Only a majority is required: the encoder decides frame by frame, and the first packet has no
  // earlier frame to repeat.
  EXPECT_GT(with_fec, static_cast<int>(silk.size()) / 2);

  int error = 0;
  // Created directly through libopus because the wrapper accepts only the VoIP and audio
  // applications. This mode rules out SILK, so the packets are CELT-only.
  OpusEncoder* celt = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  ASSERT_EQ(error, OPUS_OK);
  opus_encoder_ctl(celt, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(celt, OPUS_SET_PACKET_LOSS_PERC(20));
  for (size_t pos = 0; pos + kFrame <= speech.size() / 4; pos += kFrame) {
    uint8_t packet[1500];
    const int n = opus_encode(celt, &speech[pos], kFrame, packet, sizeof packet);
    ASSERT_GT(n, 1);
    // Confirms the packet really is CELT-only; otherwise the zero expected below would prove
    // little.
    ASSERT_NE(packet[0] & 0x80, 0);
    EXPECT_EQ(TavroRtcOpus_PacketHasFec(packet, n), 0);
    EXPECT_EQ(TavroRtcOpus_FecDurationEst(nullptr, packet, n), 0);
  }
  opus_encoder_destroy(celt);

  // FEC frames: 320 samples from a 16 kHz decoder, 960 from a 48 kHz one, for 20 ms packets;
  // both durations are counted at the decoder's rate (at 48 kHz without a decoder).
  size_t fec_index = 1;
  // Looks for the first packet after packet 0 that carries redundancy, as later checks need a
  // payload on which DecodeFec does real work.
  while (!TavroRtcOpus_PacketHasFec(silk[fec_index].data(),
                                    static_cast<int32_t>(silk[fec_index].size())))
    ++fec_index;
  const auto& p = silk[fec_index];
  EXPECT_EQ(TavroRtcOpus_FecDurationEst(nullptr, p.data(), static_cast<int32_t>(p.size())), 960);
  for (const auto& c : {std::pair<int, int>{8000, 160}, {16000, 320}, {24000, 480}, {48000, 960}}) {
    SCOPED_TRACE(c.first);
    Decoder decoder(c.first);
    EXPECT_EQ(TavroRtcOpus_FecDurationEst(decoder.inst, p.data(), static_cast<int32_t>(p.size())),
              c.second);
    EXPECT_EQ(TavroRtcOpus_DurationEst(decoder.inst, p.data(), static_cast<int32_t>(p.size())),
              c.second);
    std::vector<int16_t> out(OPUS_MAX_FRAME_SAMPLES);
    int16_t type = -1;
    // Gives the decoder some history before the FEC decode. The packet used for FEC need not be
    // the next one, since only sample counts and the type are compared, not the audio.
    ASSERT_EQ(TavroRtcOpus_Decode(decoder.inst, silk[0].data(),
                                  static_cast<int16_t>(silk[0].size()), out.data(), &type),
              c.second);
    EXPECT_EQ(TavroRtcOpus_DecodeFec(decoder.inst, p.data(), static_cast<int16_t>(p.size()),
                                     out.data(), &type), c.second);
    EXPECT_EQ(type, 0);
    // Cut to its TOC byte, the packet has no frame data and so no redundancy, and the result is 0
    // rather than an error.
    EXPECT_EQ(TavroRtcOpus_DecodeFec(decoder.inst, silk[0].data(), 1, out.data(), &type), 0);
  }
}

TEST(TavroRtcOpus, PacketParsing) {
  // TOC 0x14 / 0x1C: SILK narrowband 40 / 60 ms, stereo, one frame: two / three SILK frames per
  // channel, so the LBRR flags sit at 0x80 >> 2 and 0x80 >> 5 / 0x80 >> 3 and 0x80 >> 7.
  struct Case {
    std::vector<uint8_t> packet;
    int has_fec;
  };
  // The second byte isolates the flags. With 0x14, 0x20 and 0x04 each set one channel's LBRR bit,
  // and 0xDB sets every bit except those two. With 0x1C the bits are 0x10 and 0x01, and 0xEE is
  // their complement.
  const Case cases[] = {
      {{0x14, 0x20, 0x00}, 1}, {{0x14, 0x04, 0x00}, 1}, {{0x14, 0xDB, 0xFF}, 0},
      {{0x1C, 0x10, 0x00}, 1}, {{0x1C, 0x01, 0x00}, 1}, {{0x1C, 0xEE, 0xFF}, 0},
      {{0x14, 0x20}, 0},        // first frame of one byte
      {{0x94, 0xFF, 0xFF}, 0},  // CELT-only
      {{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TavroRtcOpus_PacketHasFec(c.packet.data(), static_cast<int32_t>(c.packet.size())),
              c.has_fec)
        << c.packet.size() << " " << (c.packet.empty() ? 0 : int{c.packet[1]});
  }
  EXPECT_EQ(TavroRtcOpus_PacketHasFec(nullptr, 3), 0);

  // Two 20 ms frames (code 1, equal sizes); a code-3 packet counting no frames; empty.
  const uint8_t two_frames[5] = {0x09, 0xAA, 0xBB, 0xCC, 0xDD};
  // The four bytes after the TOC split evenly into two frames of 960 samples each.
  EXPECT_EQ(TavroRtcOpus_DurationEst(nullptr, two_frames, 5), 1920);
  const uint8_t no_frames[2] = {0x0B, 0x00};
  // Here libopus reports zero frames rather than an error, so it is the minimum duration check
  // that rejects the packet.
  EXPECT_EQ(TavroRtcOpus_DurationEst(nullptr, no_frames, 2), 0);
  EXPECT_EQ(TavroRtcOpus_DurationEst(nullptr, two_frames, 0), 0);
  Decoder wideband(16000);
  // The same packet counted at 16 kHz: 2 * 320.
  EXPECT_EQ(TavroRtcOpus_DurationEst(wideband.inst, two_frames, 5), 640);
  EXPECT_EQ(TavroRtcOpus_DurationEst(wideband.inst, no_frames, 2), 0);
}

TEST(TavroRtcOpus, EncoderControls) {
  Encoder encoder;
  // Most values sit on a limit, and 8001 and 24001 lie just above one, so a comparison that
  // excluded its limit would fail here.
  for (const auto& c : {std::pair<int, int>{8000, OPUS_BANDWIDTH_NARROWBAND},
                        {8001, OPUS_BANDWIDTH_MEDIUMBAND},
                        {16000, OPUS_BANDWIDTH_WIDEBAND},
                        {24000, OPUS_BANDWIDTH_SUPERWIDEBAND},
                        {24001, OPUS_BANDWIDTH_FULLBAND}}) {
    ASSERT_EQ(TavroRtcOpus_SetMaxPlaybackRate(encoder.inst, c.first), 0);
    opus_int32 bandwidth = 0;
    opus_encoder_ctl(encoder.inst->encoder, OPUS_GET_MAX_BANDWIDTH(&bandwidth));
    EXPECT_EQ(bandwidth, c.second) << c.first;
  }
  ASSERT_EQ(TavroRtcOpus_SetComplexity(encoder.inst, 3), 0);
  opus_int32 complexity = 0;
  opus_encoder_ctl(encoder.inst->encoder, OPUS_GET_COMPLEXITY(&complexity));
  EXPECT_EQ(complexity, 3);
  EXPECT_LT(TavroRtcOpus_SetComplexity(encoder.inst, 11), 0);  // libopus's own refusal

  // Sized for the larger of the two requests below, so neither could read past the end.
  std::vector<int16_t> pcm(2881, 0);
  uint8_t out[100];
  EXPECT_EQ(TavroRtcOpus_Encode(encoder.inst, pcm.data(), 2881, 100, out), -1);
  EXPECT_EQ(TavroRtcOpus_Encode(encoder.inst, pcm.data(), 321, 100, out), -1);  // not a frame size

  OpusEncInst* none = nullptr;
  // 2 is neither of the known applications and is refused before anything is allocated; the null
  // check after it shows the output was left alone.
  EXPECT_EQ(TavroRtcOpus_EncoderCreate(&none, kRate, 1, 2), -1);
  EXPECT_EQ(none, nullptr);
  // 44100 Hz is not a rate Opus supports, so this takes the path where libopus refuses and the
  // instance is freed again.
  EXPECT_EQ(TavroRtcOpus_EncoderCreate(&none, 44100, 1, 0), -1);
  EXPECT_EQ(TavroRtcOpus_SetBitRate(nullptr, 1000), -1);
  OpusDecInst* no_decoder = nullptr;
  EXPECT_EQ(TavroRtcOpus_DecoderCreate(&no_decoder, 44100, 1), -1);
  EXPECT_EQ(TavroRtcOpus_DecoderCreate(nullptr, 48000, 1), -1);
  Decoder stereo(48000, 2);
  EXPECT_EQ(TavroRtcOpus_DecoderChannels(stereo.inst), 2);
}

}  // namespace
