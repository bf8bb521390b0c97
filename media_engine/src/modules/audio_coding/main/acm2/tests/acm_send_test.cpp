// The send side of the audio coding module: codec registration and its configuration, the 10 ms
// input path, and what Process hands the transport (single stream, DTX typing, RED, the dual
// stream, a codec's separable tail), judged by real decoders: libopus, FFmpeg, the comfort-noise
// and G.722 decoders, and a receiving module.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "modules/audio_coding/main/acm2/acm_generic_codec.h"
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "modules/audio_coding/main/acm2/acm_halc.h"
#include "modules/audio_coding/main/acm2/acm_silk.h"
#include "modules/audio_coding/main/acm2/audio_coding_module_impl.h"
#include "modules/audio_coding/main/acm2/tests/acm_send_util.h"
#include "modules/audio_coding/main/acm2/tests/acm_test_util.h"
#include "modules/audio_coding/neteq/audio_decoder.h"

namespace TavroRTC {
namespace acm_send {
namespace {

using acm_test::Row;
using acm_test::TraceLines;

// A sending module with a transport and a frame-type log attached.
struct Sender {
  // The callbacks are registered in the body because log and types are declared after acm and
  // exist only once all members are built. The module is handed their addresses, so a Sender has
  // to stay where it was constructed.
  explicit Sender(AudioCodingModule::Config config = AudioCodingModule::Config())
      : acm(AudioCodingModule::Create(config)) {
    acm->RegisterTransportCallback(&log);
    acm->RegisterVADCallback(&types);
  }
  std::unique_ptr<AudioCodingModule> acm;
  PacketLog log;
  FrameTypeLog types;
};

// Packet sizes are in samples per channel: 320 at 16000 Hz is 20 ms, so a packet is due after
// every second 10 ms block.
CodecInst RowWithPacket(const char* name, int plfreq, int pacsize, int channels = 1) {
  CodecInst codec = Row(name, plfreq, channels);
  codec.pacsize = pacsize;
  return codec;
}

// A receiving module on a manual clock, pulled at one rate.
struct Receiver {
  // The clock is declared before the module, so it is built before its address is passed on and is
  // destroyed after the module.
  Receiver() : clock(1000000), acm(AudioCodingModule::Create(nullptr, 3, &clock)) {}
  // Each round moves the clock by 10 ms and fetches 10 ms of audio, which keeps the receiver's
  // time in step with playout. A failed ASSERT leaves only Pull, not the test that called it.
  void Pull(int rate, int count) {
    for (int i = 0; i < count; ++i) {
      clock.AdvanceMs(10);
      int flag = 0;
      ASSERT_EQ(0, acm->PlayoutData10Ms(rate, &frame, flag));
      out.insert(out.end(), frame.data_,
                 frame.data_ + frame.samples_per_channel_ * frame.num_channels_);
    }
  }
  ManualClock clock;
  std::unique_ptr<AudioCodingModule> acm;
  AudioFrame frame;
  std::vector<int16_t> out;
};

// The fixed seed makes a run repeatable. Uniform samples have an RMS of about the amplitude
// divided by the square root of 3: amplitude 100 gives about 57.7.
std::vector<int16_t> WhiteNoise(size_t n, int amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> x(n);
  for (int16_t& s : x) s = static_cast<int16_t>(d(rng));
  return x;
}

// Gives the bytes L16 has on the wire, high byte first: 0x1234 becomes 12 34 and -2 becomes FF FE.
std::vector<uint8_t> BigEndian(const int16_t* x, size_t n) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < n; ++i) {
    b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(x[i]) >> 8));
    b.push_back(static_cast<uint8_t>(x[i] & 0xFF));
  }
  return b;
}

// ---------------------------------------------------------------------------------------------
// Opus

TEST(AcmSendOpus, PayloadsAreLibopusOwnAndPlayBackThroughAReceiver) {
  // 10 s at 48000 Hz are 1000 blocks of 480 samples; at 960 samples a packet that makes 500
  // packets.
  const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, 10.0);
  ASSERT_EQ(480000u, speech.size());
  Sender s;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("OPUSFB", 48000)));
  CodecInst sent;
  ASSERT_EQ(0, s.acm->SendCodec(&sent));
  EXPECT_EQ(122, sent.pltype);
  EXPECT_EQ(64000, s.acm->SendBitrate());
  EXPECT_EQ(48000, s.acm->SendFrequency());
  const std::vector<int> results = Feed(s.acm.get(), speech, 48000, 1);
  ASSERT_EQ(1000u, results.size());
  ASSERT_EQ(500u, s.log.packets.size());

  int error = 0;
  // Byte equality needs an encoder with the same application, channel count and bit rate as the
  // module's. It also has to encode every frame from the first on, as an Opus encoder carries
  // state from one frame to the next.
  OpusEncoder* reference = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(OPUS_OK, error);
  opus_encoder_ctl(reference, OPUS_SET_BITRATE(64000));
  Receiver r;
  ASSERT_EQ(0, r.acm->RegisterReceiveCodec(Row("OPUSFB", 48000)));
  for (size_t k = 0; k < s.log.packets.size(); ++k) {
    const SentPacket& p = s.log.packets[k];
    ASSERT_EQ(kAudioFrameSpeech, p.type) << k;
    ASSERT_EQ(122, p.payload_type) << k;
    ASSERT_EQ(960u * k, p.timestamp) << k;
    uint8_t expected[1500];
    const int n = opus_encode(reference, &speech[960 * k], 960, expected, sizeof(expected));
    ASSERT_EQ(std::vector<uint8_t>(expected, expected + n), p.payload) << k;
    ASSERT_GE(r.acm->IncomingPayload(p.payload.data(), static_cast<int>(p.payload.size()), 122,
                                     p.timestamp, static_cast<uint16_t>(k), false),
              0);
    // Two pulls of 10 ms play out the 20 ms just delivered, so the receiver's buffer neither grows
    // nor runs dry over the 500 packets.
    r.Pull(48000, 2);
  }
  opus_encoder_destroy(reference);
  // The frame-type callback fires once per packet, not once per 10 ms block, and reports 1 for
  // each of them, even though no VAD was switched on.
  EXPECT_EQ(std::vector<int16_t>(500, 1), s.types.types);
  // Every block went out whole; Process returns each frame's length, 0 in between.
  for (size_t i = 0; i < results.size(); ++i) {
    if (i % 2 == 0) ASSERT_EQ(0, results[i]) << i;
    if (i % 2 == 1) ASSERT_EQ(static_cast<int>(s.log.packets[i / 2].payload.size()), results[i]);
  }
  size_t lag = 0;
  // The codec is lossy and playout comes later than the input, so the output is judged by its
  // correlation with the speech and not sample by sample.
  const double c = BestCorrelation(r.out, speech, 9600, 48000, 8 * 48000, &lag);
  EXPECT_GE(c, 0.9) << "lag " << lag;
}

TEST(AcmSendOpus, SixteenKilohertzInputIsResampledAndStillSteps960) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 1.0);
  Sender s;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("OPUSFB", 48000)));
  // The input stamps start at 5000 and advance 160 per block, 320 per packet. The packets must
  // keep the starting value but advance by 960, which is 20 ms on the codec's 48000 Hz clock.
  Feed(s.acm.get(), speech, 16000, 1, 5000);
  ASSERT_EQ(50u, s.log.packets.size());
  for (size_t k = 0; k < s.log.packets.size(); ++k) {
    EXPECT_EQ(5000u + 960u * k, s.log.packets[k].timestamp) << k;
  }
}

// ---------------------------------------------------------------------------------------------
// AAC

struct AacRun {
  std::vector<std::vector<uint8_t>> units;  // payloads with bytes
  int empty_frames = 0;                     // frames that gave no bytes
};

// The starting index lets a caller sort only the packets sent after some event. Along the way the
// frame type is checked against the payload: no bytes must mean kFrameEmpty, bytes must mean
// speech.
AacRun CollectAac(const PacketLog& log, size_t from = 0) {
  AacRun run;
  for (size_t i = from; i < log.packets.size(); ++i) {
    const SentPacket& p = log.packets[i];
    if (p.payload.empty()) {
      EXPECT_EQ(kFrameEmpty, p.type);
      ++run.empty_frames;
    } else {
      EXPECT_EQ(kAudioFrameSpeech, p.type);
      run.units.push_back(p.payload);
    }
  }
  return run;
}

// An access unit covers 1024 samples, so 184 bytes a unit without the header come to 184 * 8 *
// 48000 / 1024 = 69000 bit/s. The run must hold at least one unit, and each unit at least the 7
// header bytes, or the unsigned subtraction wraps.
double AacBitRate(const AacRun& run) {
  size_t bytes = 0;
  for (const auto& u : run.units) bytes += u.size() - 7;  // ADTS aside
  return bytes * 8.0 / (run.units.size() * 1024.0 / 48000.0);
}

// The units are counted whole here, so the result compares with AacBitRate only while FfEncode
// returns them without ADTS headers.
double ReferenceAacRate(const std::vector<int16_t>& pcm) {
  const auto units = codec_test::FfEncode("aac", 48000, 1, pcm, 1024, 0);
  size_t bytes = 0;
  for (const auto& u : units) bytes += u.size();
  return bytes * 8.0 / (units.size() * 1024.0 / 48000.0);
}

TEST(AcmSendAac, AacLcFileIsLcAt48kMonoAndRunsAtTheDefaultRateAlsoAfterSetBitRate) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, 8.0);
  Sender s;
  SentAudioSink sink;
  ASSERT_EQ(0, s.acm->RegisterAudioFileCallback(&sink));
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("AACLC", 48000)));
  const std::vector<int16_t> first(speech.begin(), speech.begin() + 4 * 48000);
  Feed(s.acm.get(), first, 48000, 1);
  const AacRun before = CollectAac(s.log);
  // Marks where the second half begins, so that the units before and after SetBitRate can be
  // measured separately.
  const size_t packets_before = s.log.packets.size();
  // No AAC bit rate is configured: the class hands the encoder 0, its default.
  EXPECT_EQ(0, s.acm->SetBitRate(30000));
  const std::vector<int16_t> second(speech.begin() + 4 * 48000, speech.end());
  // The timestamps go on from the end of the first 4 s, so the encoder sees one continuous stream
  // across the SetBitRate call.
  Feed(s.acm.get(), second, 48000, 1, 4 * 48000);
  const AacRun after = CollectAac(s.log, packets_before);

  // FFmpeg's own aac at its default on the same audio is the measure: 69 kbit/s on average,
  // more where the speech is dense.
  const std::vector<int16_t> rest(speech.begin() + 4 * 48000, speech.end());
  // Each half has its own reference because the rate follows the material; one figure for both
  // would turn a denser half into a false failure.
  const double reference_before = ReferenceAacRate(first);
  const double reference_after = ReferenceAacRate(rest);
  EXPECT_NEAR(reference_before, AacBitRate(before), reference_before * 0.05);
  EXPECT_NEAR(reference_after, AacBitRate(after), reference_after * 0.05);
  EXPECT_NEAR(69000, (AacBitRate(before) + AacBitRate(after)) / 2, 69000 * 0.15);
  EXPECT_GT(before.empty_frames, 0);
  for (const auto& u : before.units) ASSERT_EQ(0xFF, u[0]);  // ADTS kept
  // 8 s are 800 blocks, and a block of 480 mono samples is 960 bytes. The sink must get the input
  // unchanged, since no resampling or channel conversion is needed at 48000 Hz mono.
  ASSERT_EQ(800u, sink.byte_counts.size());
  for (int b : sink.byte_counts) ASSERT_EQ(960, b);
  EXPECT_EQ(speech, sink.samples);

  // Every unit carries its own ADTS header, so the units written one after another already form a
  // playable .aac file.
  std::vector<uint8_t> file;
  for (const auto& u : before.units) file.insert(file.end(), u.begin(), u.end());
  for (const auto& u : after.units) file.insert(file.end(), u.begin(), u.end());
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char dir[] = "/tmp/acm_send_aac_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/sent.aac";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  // The option -count_packets makes ffprobe read the whole stream; nb_read_packets, parsed below,
  // depends on it.
  const std::string probe = acm_test::RunCommand(
      "ffprobe -v error -count_packets -select_streams a:0 -show_entries "
      "stream=codec_name,profile,sample_rate,channels,nb_read_packets -of "
      "default=noprint_wrappers=1 " + path);
  // The file and its directory are removed before the output is checked, so a failed expectation
  // on the stream leaves nothing behind.
  unlink(path.c_str());
  rmdir(dir);
  EXPECT_NE(std::string::npos, probe.find("codec_name=aac")) << probe;
  EXPECT_NE(std::string::npos, probe.find("profile=LC")) << probe;
  EXPECT_NE(std::string::npos, probe.find("sample_rate=48000")) << probe;
  EXPECT_NE(std::string::npos, probe.find("channels=1")) << probe;
  const size_t at = probe.find("nb_read_packets=");
  ASSERT_NE(std::string::npos, at) << probe;
  // 8 s hold 375 units of 1024 samples. With one unit of priming added back, the tolerance of one
  // unit below accepts about 373 to 375.
  const int units = atoi(probe.c_str() + at + strlen("nb_read_packets="));
  EXPECT_EQ(static_cast<int>(before.units.size() + after.units.size()), units);
  // The input's duration within one access unit (the encoder's one unit of priming aside).
  EXPECT_NEAR(8.0, (units + 1) * 1024.0 / 48000.0, 1024.0 / 48000.0) << units;
}

TEST(AcmSendAac, HwAacPayloadsCarryNoHeaderAndDecodeOnceGivenOne) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(32000, 2.0);
  Sender s;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("HWAAC", 32000)));
  Feed(s.acm.get(), speech, 32000, 1);
  const AacRun run = CollectAac(s.log);
  // 2 s at 32000 Hz hold 62.5 units of 1024 samples, so 50 leaves room for the encoder's delay.
  ASSERT_GT(run.units.size(), 50u);
  EXPECT_GT(run.empty_frames, 0);
  std::vector<std::vector<uint8_t>> with_header;
  for (const auto& u : run.units) {
    // An ADTS sync word is twelve set bits: the whole first byte and the upper half of the second.
    ASSERT_FALSE(u.size() >= 2 && u[0] == 0xFF && (u[1] & 0xF0) == 0xF0) << "sync word";
    // ADTS, MPEG-4, no CRC, LC, 32000 Hz (index 5), one channel.
    const size_t len = u.size() + 7;
    // The length field counts the 7 header bytes too and is spread over three bytes. For a
    // 196-byte unit len is 203: the top two bits are 0, the middle byte is 203 >> 3 = 25, and the
    // low three bits give (3 << 5) | 0x1F = 0x7F.
    std::vector<uint8_t> h = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (5 << 2)),
                              static_cast<uint8_t>((1 << 6) | ((len >> 11) & 3)),
                              static_cast<uint8_t>((len >> 3) & 0xFF),
                              static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    h.insert(h.end(), u.begin(), u.end());
    with_header.push_back(h);
  }
  const std::vector<int16_t> decoded = codec_test::FfDecode("aac", 32000, 1, with_header);
  // Each unit must decode to a full 1024 samples; a unit the decoder rejected would make the total
  // too small.
  ASSERT_EQ(run.units.size() * 1024, decoded.size());
  EXPECT_GE(BestCorrelation(decoded, speech, 4096, 16000, 32000), 0.9);
}

// A configuration the AAC encoder refuses (here a negative configured bit rate) used to register
// and then fail every frame; now the registration fails and the previous codec stays.
TEST(AcmSendAac, RefusedConfigurationKeepsThePreviousCodec) {
  TraceLines trace;
  // Reuses the boolean test parameter and overrides its getter to deliver an integer. The
  // configuration holds only a pointer to the object, which is declared before the Sender and
  // therefore outlives it.
  struct IntParameter : acm_test::BoolParameter {
    bool getValue(tavro::config::AnyValue& out) const override {
      out.setInt(-64000);
      return true;
    }
  } bitrate;
  AudioCodingModule::Config config;
  config.aac_bitrate = &bitrate;
  Sender s(config);
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("L16", 16000)));
  EXPECT_EQ(-1, s.acm->RegisterSendCodec(Row("AACLC", 48000)));
  EXPECT_EQ(1, trace.Count("InitEncoderSafe: error in init encoder"));
  EXPECT_EQ(1, trace.Count("Cannot Initialize the encoder, continue encoding with the previously "
                           "registered codec"));
  CodecInst current;
  ASSERT_EQ(0, s.acm->SendCodec(&current));
  EXPECT_STREQ("L16", current.plname);
  // The surviving L16 codec must still work: each 10 ms block of 160 samples comes back at once as
  // 320 bytes, so all ten results are equal.
  const std::vector<int> results = Feed(s.acm.get(), std::vector<int16_t>(1600, 100), 16000, 1);
  EXPECT_EQ(std::vector<int>(10, 320), results);
}

// ---------------------------------------------------------------------------------------------
// VAD, DTX and comfort noise

// A white-noise floor the VAD takes for background (about -55 dBFS).
const int kFloorAmplitude = 100;

TEST(AcmSendDtx, SpeechGoesOutAsSpeechAndTheFloorAsSidFramesThatDecodeToItsLevel) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 1.0);
  const std::vector<int16_t> floor = WhiteNoise(3 * 16000, kFloorAmplitude, 7);
  Sender s;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(RowWithPacket("L16", 16000, 320)));
  // The arguments are DTX, VAD and the VAD mode, in the same order as the outputs of VAD() below.
  ASSERT_EQ(0, s.acm->SetVAD(true, true, 0));
  bool dtx = false, vad = false;
  int mode = -1;
  s.acm->VAD(&dtx, &vad, &mode);
  EXPECT_TRUE(dtx && vad);
  EXPECT_EQ(0, mode);
  Feed(s.acm.get(), speech, 16000, 1, 100000);
  const size_t speech_packets = s.log.packets.size();
  ASSERT_EQ(50u, speech_packets);
  // The floor follows the second of speech without a gap: 100000 + 16000 samples.
  Feed(s.acm.get(), floor, 16000, 1, 100000 + 16000);

  int speech_frames = 0;
  for (size_t i = 0; i < speech_packets; ++i) {
    const SentPacket& p = s.log.packets[i];
    if (p.payload_type == 108) {
      ASSERT_EQ(kAudioFrameSpeech, p.type);
      ASSERT_EQ(640u, p.payload.size());
      ++speech_frames;
    }
  }
  EXPECT_GE(speech_frames, 45);
  // After the VAD's hangover the floor goes out as comfort noise only.
  size_t first_cn = speech_packets;
  while (first_cn < s.log.packets.size() && s.log.packets[first_cn].payload_type != 98) ++first_cn;
  // 25 packets of 20 ms give the VAD at most half a second to let go of the speech.
  EXPECT_LT(first_cn, speech_packets + 25);
  std::vector<std::vector<uint8_t>> sids;
  for (size_t i = first_cn; i < s.log.packets.size(); ++i) {
    const SentPacket& p = s.log.packets[i];
    ASSERT_EQ(98, p.payload_type) << i;
    if (!p.payload.empty()) {
      ASSERT_EQ(kAudioFrameCN, p.type);
      sids.push_back(p.payload);
    } else {
      ASSERT_EQ(kFrameEmpty, p.type);
    }
  }
  // At least 2.5 s of the 3 s floor remain after the permitted hangover, which is about 25 SID
  // frames; 20 leaves some margin.
  ASSERT_GE(sids.size(), 20u);  // one per 100 ms
  CNG_dec_inst* dec = nullptr;
  ASSERT_EQ(0, TavroRtcCng_CreateDec(&dec));
  TavroRtcCng_InitDec(dec);
  std::vector<int16_t> noise;
  for (size_t k = 0; k < sids.size(); ++k) {
    ASSERT_EQ(0, TavroRtcCng_UpdateSid(dec, sids[k].data(), static_cast<int16_t>(sids[k].size())));
    // Five blocks of 320 samples fill the 100 ms that one SID frame stands for. The last argument
    // of Generate is 1 only for the very first block, where the noise begins.
    for (int part = 0; part < 5; ++part) {
      int16_t out[320];
      ASSERT_GE(TavroRtcCng_Generate(dec, out, 320, k == 0 && part == 0 ? 1 : 0), 0);
      // The noise of the first two SID frames, 200 ms, is left out, so the start of the run does
      // not count in the measured level.
      if (k >= 2) noise.insert(noise.end(), out, out + 320);
    }
  }
  TavroRtcCng_FreeDec(dec);
  const double floor_db = RmsDb(floor.data(), floor.size());
  EXPECT_NEAR(floor_db, RmsDb(noise.data(), noise.size()), 3.0);
}

TEST(AcmSendDtx, Mode2TypesAComfortNoiseRunAndSendsEarlyFramesAsSpeech) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 1.0);
  const std::vector<int16_t> floor = WhiteNoise(16000 * 19 / 10, kFloorAmplitude, 9);
  Sender s;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(RowWithPacket("L16", 16000, 320)));
  ASSERT_EQ(0, s.acm->SetVAD(true, true, 0));
  s.acm->SetDtxMode(2);
  // Starting at 100000 keeps all these stamps above the 16000 limit that the second half of the
  // test is about.
  Feed(s.acm.get(), speech, 16000, 1, 100000);
  const size_t first_floor = s.log.packets.size();
  Feed(s.acm.get(), floor, 16000, 1, 100000 + 16000);
  // The run of comfort noise: counts 1, 2, ... from its first frame.
  size_t start = first_floor;
  while (start < s.log.packets.size() && s.log.packets[start].payload_type != 98) ++start;
  // The run checked below is 45 packets long, enough to contain two periodic refreshes, at counts
  // 21 and 42.
  ASSERT_LT(start + 45, s.log.packets.size());
  for (size_t i = start; i < start + 45; ++i) {
    const int count = static_cast<int>(i - start) + 1;
    const SentPacket& p = s.log.packets[i];
    // In this mode even the refresh frames carry no bytes; the receiver learns of them through the
    // frame type alone.
    EXPECT_TRUE(p.payload.empty()) << count;
    EXPECT_EQ(98, p.payload_type) << count;
    // Counts 1, 2, 21 and 42 are refreshes within the 45 frames checked; the rest are silence.
    const bool refresh = count <= 2 || count % 21 == 0;
    EXPECT_EQ(refresh ? kAudioFrameDtxRefresh : kAudioFrameDtxSilence, p.type) << count;
  }

  // From timestamp 0, a frame stamped at most the send rate goes out as speech.
  Sender early;
  ASSERT_EQ(0, early.acm->RegisterSendCodec(RowWithPacket("L16", 16000, 320)));
  ASSERT_EQ(0, early.acm->SetVAD(true, true, 0));
  early.acm->SetDtxMode(2);
  Feed(early.acm.get(), WhiteNoise(16000 * 2, kFloorAmplitude, 11), 16000, 1, 0);
  ASSERT_EQ(100u, early.log.packets.size());
  for (size_t k = 0; k < early.log.packets.size(); ++k) {
    const SentPacket& p = early.log.packets[k];
    // The limit is inclusive: with 320 samples a packet, packets 0 to 50 go out as speech although
    // they hold nothing but floor noise.
    if (p.timestamp <= 16000) {
      EXPECT_EQ(kAudioFrameSpeech, p.type) << k;
    } else if (p.payload_type == 98) {
      EXPECT_TRUE(p.type == kAudioFrameDtxSilence || p.type == kAudioFrameDtxRefresh) << k;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// RED and the dual stream

TEST(AcmSendRed, FirstFrameIsOnlyBufferedAndTheNextCarriesBoth) {
  std::vector<int16_t> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  }
  Sender s;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(RowWithPacket("L16", 16000, 320)));
  ASSERT_EQ(0, s.acm->SetREDStatus(true));
  EXPECT_TRUE(s.acm->REDStatus());
  const std::vector<int16_t> two(tone.begin(), tone.begin() + 640);
  const std::vector<int> results = Feed(s.acm.get(), two, 16000, 1, 1000);
  // The second block completes a 320-sample frame, and Process returns its 640 bytes although
  // nothing is sent yet. The fourth block returns 1280, the new frame together with the kept one,
  // and that is the single packet logged.
  ASSERT_EQ((std::vector<int>{0, 640, 0, 1280}), results);
  ASSERT_EQ(1u, s.log.packets.size());
  const SentPacket& p = s.log.packets[0];
  EXPECT_EQ(127, p.payload_type);
  // The packet takes the stamp of its newest frame, 1000 + 320. Fragment 0 is that frame, fragment
  // 1 the older one, and time_diff tells how many samples earlier it started.
  EXPECT_EQ(1320u, p.timestamp);
  ASSERT_EQ(2u, p.fragments.size());
  EXPECT_EQ(108, p.fragments[0].payload_type);
  EXPECT_EQ(0, p.fragments[0].time_diff);
  EXPECT_EQ(BigEndian(&tone[320], 320), p.fragment_bytes[0]);
  EXPECT_EQ(108, p.fragments[1].payload_type);
  EXPECT_EQ(320, p.fragments[1].time_diff);
  EXPECT_EQ(BigEndian(&tone[0], 320), p.fragment_bytes[1]);
  EXPECT_EQ(std::vector<int16_t>{1}, s.types.types);

  // After comfort noise the next speech frame is again only buffered.
  Sender cn;
  ASSERT_EQ(0, cn.acm->RegisterSendCodec(RowWithPacket("L16", 16000, 320)));
  ASSERT_EQ(0, cn.acm->SetREDStatus(true));
  ASSERT_EQ(0, cn.acm->SetVAD(true, true, 3));
  std::vector<int16_t> signal(tone.begin(), tone.begin() + 3200);  // 200 ms of tone
  signal.insert(signal.end(), 3200, 0);                            // 200 ms of silence
  signal.insert(signal.end(), tone.begin(), tone.begin() + 3200);  // and the tone again
  Feed(cn.acm.get(), signal, 16000, 1, 1000);
  size_t cn_index = 0;
  // Finds the first comfort-noise packet; the search for payload type 127 then starts behind it,
  // so RED packets from the first stretch of tone are not taken for the resumed one.
  while (cn_index < cn.log.packets.size() && cn.log.packets[cn_index].payload_type != 98) {
    ++cn_index;
  }
  ASSERT_LT(cn_index, cn.log.packets.size());
  size_t resumed = cn_index;
  while (resumed < cn.log.packets.size() && cn.log.packets[resumed].payload_type != 127) {
    ++resumed;
  }
  ASSERT_LT(resumed, cn.log.packets.size());
  // The first RED packet after the noise carries the tone's first two frames since it resumed.
  const SentPacket& back = cn.log.packets[resumed];
  ASSERT_EQ(2u, back.fragments.size());
  EXPECT_EQ(320, back.fragments[1].time_diff);
  // The tone returns after 3200 + 3200 samples, at stamp 7400. That frame is only buffered, so the
  // first RED packet carries the next one, stamped 7720. A frame kept from before the pause would
  // show up as a larger time_diff.
  EXPECT_EQ(1000u + 6400u + 320u, back.timestamp);
}

// RFC 2198: one redundant block header, the primary's, then the blocks.
std::vector<uint8_t> RedPayload(const SentPacket& p) {
  std::vector<uint8_t> out;
  // The packet must have two fragments, the older one second. The first byte has its top bit set
  // to say that another block header follows.
  const Fragment& old_block = p.fragments[1];
  out.push_back(static_cast<uint8_t>(0x80 | old_block.payload_type));
  // The time offset takes 14 bits and the length 10, so the length must stay below 1024. With 320
  // and 640 the word is 0x50280, sent as 05 02 80.
  const uint32_t word = (static_cast<uint32_t>(old_block.time_diff) << 10) | old_block.length;
  out.push_back(static_cast<uint8_t>(word >> 16));
  out.push_back(static_cast<uint8_t>(word >> 8));
  out.push_back(static_cast<uint8_t>(word));
  // The last header is a single byte with the top bit clear; the primary block needs no length
  // because it takes the rest of the payload.
  out.push_back(p.fragments[0].payload_type);
  // On the wire the redundant block comes before the primary, the reverse of the fragment order.
  out.insert(out.end(), p.fragment_bytes[1].begin(), p.fragment_bytes[1].end());
  out.insert(out.end(), p.fragment_bytes[0].begin(), p.fragment_bytes[0].end());
  return out;
}

TEST(AcmSendRed, RedStreamPlaysAsThePlainOne) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 3.0);
  Sender plain, red;
  for (Sender* s : {&plain, &red}) {
    ASSERT_EQ(0, s->acm->RegisterSendCodec(RowWithPacket("L16", 16000, 320)));
  }
  ASSERT_EQ(0, red.acm->SetREDStatus(true));
  Feed(plain.acm.get(), speech, 16000, 1);
  Feed(red.acm.get(), speech, 16000, 1);
  ASSERT_EQ(150u, plain.log.packets.size());
  // One packet fewer than the plain stream, since the first frame is buffered and goes out inside
  // the second frame's packet.
  ASSERT_EQ(149u, red.log.packets.size());
  Receiver a, b;
  // Both receivers register L16 alone, yet the second one must also accept the RED packets of
  // payload type 127.
  for (Receiver* r : {&a, &b}) ASSERT_EQ(0, r->acm->RegisterReceiveCodec(Row("L16", 16000)));
  for (size_t k = 0; k < 150; ++k) {
    const SentPacket& p = plain.log.packets[k];
    ASSERT_GE(a.acm->IncomingPayload(p.payload.data(), static_cast<int>(p.payload.size()), 108,
                                     p.timestamp, static_cast<uint16_t>(k), false),
              0);
    // RED packet k - 1 carries frames k - 1 and k. Delivering it together with plain packet k
    // keeps both receivers at the same point in the stream.
    if (k >= 1) {
      const std::vector<uint8_t> r = RedPayload(red.log.packets[k - 1]);
      ASSERT_GE(b.acm->IncomingPayload(r.data(), static_cast<int>(r.size()), 127,
                                       red.log.packets[k - 1].timestamp,
                                       static_cast<uint16_t>(k), false),
                0);
    }
    a.Pull(16000, 2);
    b.Pull(16000, 2);
  }
  // L16 loses nothing, so the bar is far higher here than the 0.9 used for the lossy codecs.
  EXPECT_GE(BestCorrelation(a.out, speech, 3200, 4000, 32000), 0.99);
  EXPECT_GE(BestCorrelation(b.out, speech, 3200, 4000, 32000), 0.99);
}

TEST(AcmSendDual, PositionsAndTimeDifferencesOfTheThreePayloads) {
  Sender s;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(RowWithPacket("L16", 16000, 320)));
  // 960 samples at 16000 Hz are 60 ms, so one secondary payload is completed for every three 20 ms
  // primary frames.
  ASSERT_EQ(0, s.acm->RegisterSecondarySendCodec(RowWithPacket("G722", 16000, 960)));
  CodecInst secondary;
  ASSERT_EQ(0, s.acm->SecondarySendCodec(&secondary));
  EXPECT_EQ(9, secondary.pltype);
  // DTX and VAD cannot be switched on while a secondary codec is registered.
  EXPECT_EQ(-1, s.acm->SetVAD(true, true, 0));
  const std::vector<int> results =
      Feed(s.acm.get(), WhiteNoise(16000 * 12 / 100, 3000, 3), 16000, 1, 0);
  // With two streams Process returns 0 for every block, even for those that send a packet, so the
  // log has to show what went out.
  EXPECT_EQ(std::vector<int>(12, 0), results);
  ASSERT_EQ(6u, s.log.packets.size());
  for (size_t k = 0; k < 6; ++k) {
    const SentPacket& p = s.log.packets[k];
    EXPECT_EQ(127, p.payload_type);
    EXPECT_EQ(kAudioFrameSpeech, p.type);
    EXPECT_EQ(320u * k, p.timestamp) << k;
    // Packets 2 and 5 complete 60 ms and 120 ms of input. The secondary finished there travels in
    // the same packet, behind the primary.
    const size_t expected_fragments = (k == 2 || k == 5) ? 2 : 1;
    ASSERT_EQ(expected_fragments, p.fragments.size()) << k;
    EXPECT_EQ(108, p.fragments[0].payload_type);
    EXPECT_EQ(0, p.fragments[0].time_diff);
    EXPECT_EQ(640u, p.fragments[0].length);
    if (expected_fragments == 2) {
      EXPECT_EQ(9, p.fragments[1].payload_type);
      // G.722 at 64 kbit/s makes 480 bytes of 60 ms. They lie at offset 7680 of the payload
      // buffer, not directly behind the primary's 640 bytes, so a reader has to go by the offset.
      EXPECT_EQ(480u, p.fragments[1].length);
      EXPECT_EQ(7680u, p.fragments[1].offset);
    }
  }
  // G.722's clock runs at half rate: the secondary of the first 60 ms is stamped 0.
  EXPECT_EQ(640, s.log.packets[2].fragments[1].time_diff);
  // The second secondary starts 60 ms in, which is 480 on the 8 kHz clock, while the primary of
  // packet 5 is stamped 1600. The difference is 1120.
  EXPECT_EQ(1600 - 480, s.log.packets[5].fragments[1].time_diff);
  // The frame-type callback stays silent while two streams are sent.
  EXPECT_TRUE(s.types.types.empty());

  s.acm->UnregisterSecondarySendCodec();
  EXPECT_EQ(-1, s.acm->SecondarySendCodec(&secondary));
}

// AAC's first frames give no bytes while the encoder fills its delay: as a secondary that is
// a payload to leave out, whether it would be kept for the next packet or sent at once.
TEST(AcmSendDual, AacSecondaryFramesWithoutBytesAreLeftOut) {
  Sender s;
  // Opus packs 60 ms here, so several AAC frames fall between two primary packets and both ways of
  // sending a secondary are exercised.
  ASSERT_EQ(0, s.acm->RegisterSendCodec(RowWithPacket("OPUSFB", 48000, 2880)));
  ASSERT_EQ(0, s.acm->RegisterSecondarySendCodec(Row("AACLC", 48000)));
  const int seconds = 2;
  const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, seconds);
  const std::vector<int> results = Feed(s.acm.get(), speech, 48000, 1);
  EXPECT_EQ(std::vector<int>(seconds * 100, 0), results);

  int opus_units = 0;
  int aac_units = 0;
  for (const SentPacket& p : s.log.packets) {
    EXPECT_EQ(127, p.payload_type);
    ASSERT_FALSE(p.fragments.empty());
    for (size_t f = 0; f < p.fragments.size(); ++f) {
      const std::vector<uint8_t>& bytes = p.fragment_bytes[f];
      // This is the point of the test: a fragment of length 0 must not reach the packet, whichever
      // codec it came from.
      ASSERT_GT(bytes.size(), 0u);
      if (p.fragments[f].payload_type == 122) {
        ++opus_units;
      } else {
        ASSERT_EQ(75, p.fragments[f].payload_type);
        ASSERT_GE(bytes.size(), 7u);
        EXPECT_EQ(0xFF, bytes[0]);  // ADTS sync
        EXPECT_EQ(0xF0, bytes[1] & 0xF0);
        ++aac_units;
      }
    }
  }
  // 200 blocks at six per packet make 33 packets; the integer division drops the last 20 ms, which
  // do not fill one.
  EXPECT_EQ(seconds * 100 / 6, opus_units);
  // One access unit per 1024 input samples, less the encoder's priming and the unit still
  // buffered for the next packet.
  EXPECT_NEAR(seconds * 48000 / 1024, aac_units, 3);
}

TEST(AcmSendDual, TimestampBeforeIsTheWrapAroundOrder) {
  struct Case {
    uint32_t a, b;
    bool before;
  };
  // The order turns over at a distance of 0x7FFFFFFF. Below it the smaller stamp is earlier, as
  // with 0 and 0x7FFFFFFE. From it on the larger one is, so 0xFFFFFFF0 comes before 0x10 and 0
  // does not come before 0x7FFFFFFF. Equal stamps are not before each other.
  const Case cases[] = {{5, 10, true},          {0xFFFFFFF0u, 0x10, true},   {10, 5, false},
                        {7, 7, false},          {0, 0x7FFFFFFEu, true},      {0, 0x7FFFFFFFu, false},
                        {0x80000000u, 0, true}, {0x7FFFFFFEu, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.before, acm2::AudioCodingModuleImpl::TimestampBefore(c.a, c.b))
        << c.a << " " << c.b;
  }
}

// ---------------------------------------------------------------------------------------------
// Codec-reported payload kinds, through doubles of the C layers

int16_t FakeSilkCreate(TavroRtcSilkEncInst** inst, int32_t, int32_t) {
  *inst = reinterpret_cast<TavroRtcSilkEncInst*>(new int(0));
  return 0;
}
int16_t FakeSilkInit(TavroRtcSilkEncInst*) { return 0; }
// Writes 40 bytes numbered 0 to 39 and declares the first 30 the primary part, so the tail is 10
// bytes long and starts with the value 30. The test recognizes the split by these numbers.
int16_t FakeSilkEncode(TavroRtcSilkEncInst*, const int16_t*, int16_t, int16_t, int16_t* primary,
                       uint8_t* out) {
  for (int i = 0; i < 40; ++i) out[i] = static_cast<uint8_t>(i);
  *primary = 30;
  return 40;
}
int16_t FakeSilkFree(TavroRtcSilkEncInst* inst) {
  // The handle was allocated as an int in FakeSilkCreate, so it has to be cast back to that type
  // before it is deleted.
  delete reinterpret_cast<int*>(inst);
  return 0;
}

TEST(AcmSendSilk, SeparableTailLeavesAsASecondStream) {
  const acm2::SilkEncoderApi fake = {FakeSilkCreate, FakeSilkInit, FakeSilkEncode, FakeSilkFree};
  acm2::ACMSILK::UseEncoderApiForTesting(&fake);
  Sender s;
  const int registered = s.acm->RegisterSendCodec(Row("SILKWB", 16000));
  // The override is shared by all codecs created while it is set. It is cleared before the result
  // is asserted, so a failed registration cannot leave it in force for later tests; the codec
  // already registered goes on using the fake functions.
  acm2::ACMSILK::UseEncoderApiForTesting(nullptr);
  ASSERT_EQ(0, registered);
  Feed(s.acm.get(), std::vector<int16_t>(320, 5), 16000, 1, 0);
  ASSERT_EQ(2u, s.log.packets.size());
  EXPECT_EQ(83, s.log.packets[0].payload_type);
  EXPECT_EQ(30u, s.log.packets[0].payload.size());
  // The tail goes out as its own packet with the same timestamp and the top bit of the payload
  // type set: 83 | 0x80 = 211.
  EXPECT_EQ(83 | 0x80, s.log.packets[1].payload_type);
  EXPECT_EQ(10u, s.log.packets[1].payload.size());
  EXPECT_EQ(30, s.log.packets[1].payload[0]);
  EXPECT_EQ(s.log.packets[0].timestamp, s.log.packets[1].timestamp);

  // The real encoder registers too.
  Sender real;
  EXPECT_EQ(0, real.acm->RegisterSendCodec(Row("SILKWB", 16000)));
}

// Counts the calls of FakeHalcEncode and so selects the scripted frame. The C functions take no
// context from the test, which is why the counter is global and has to be reset before a run.
std::atomic<int> halc_script_step{0};
int16_t FakeHalcCreate(HALCEncInst_t_** inst, int16_t, int32_t) {
  *inst = reinterpret_cast<HALCEncInst_t_*>(new int(0));
  return 0;
}
int16_t FakeHalcInit(HALCEncInst_t_*, int16_t) { return 0; }
// Frames: payload, empty, empty, empty, marked, payload.
int16_t FakeHalcEncode(HALCEncInst_t_*, const int16_t*, int16_t, int16_t, uint8_t* out,
                       int16_t* flag) {
  // Step 4 is the marked frame: it reports 6 bytes and sets the flag. Steps 1 to 3 report no bytes
  // and leave the flag at 0.
  const int step = halc_script_step++;
  *flag = step == 4 ? 1 : 0;
  if (step == 0 || step == 5) {
    out[0] = 1;
    return 20;
  }
  return step == 4 ? 6 : 0;
}
int16_t FakeHalcFree(HALCEncInst_t_* inst) {
  delete reinterpret_cast<int*>(inst);
  return 0;
}

// The real encoders: HALC at 16 kHz and PESK at 32 kHz send 20 ms payloads the codec's own
// decoder turns back into full frames.
TEST(AcmSendHalc, RealEncodersSendPayloadsTheDecoderReads) {
  struct Case {
    const char* name;
    int rate;
  } cases[] = {{"HALC", 16000}, {"PESK", 32000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender s;
    CodecInst codec;
    ASSERT_EQ(0, AudioCodingModule::Codec(c.name, &codec, c.rate, 1, -1));
    ASSERT_EQ(0, s.acm->RegisterSendCodec(codec));
    const std::vector<int16_t> speech = codec_test::LoadSpeech(c.rate, 1.0);
    Feed(s.acm.get(), speech, c.rate, 1, 100000);
    ASSERT_EQ(50u, s.log.packets.size());
    HALCDecInst_t* dec = nullptr;
    ASSERT_EQ(0, TavroRtcHalc_CreateDecoder(&dec, (int16_t)c.rate));
    // One 20 ms frame: 320 samples at 16000 Hz, 640 at 32000 Hz.
    std::vector<int16_t> out((size_t)c.rate / 50);
    size_t bytes = 0;
    for (const SentPacket& p : s.log.packets) {
      EXPECT_EQ(codec.pltype, p.payload_type);
      ASSERT_GT(p.payload.size(), 4u);
      // A rate in bit/s divided by 8 bits and 50 packets a second gives the bytes per packet,
      // hence the 400 below: 9600 bit/s is 24 bytes, and the 30 % tolerance accepts 16.8 to 31.2.
      bytes += p.payload.size();
      int16_t type = -1;
      EXPECT_EQ((int16_t)out.size(), TavroRtcHalc_Decode(dec, p.payload.data(), (int16_t)p.payload.size(),
                                                      out.data(), &type));
    }
    // About the row's rate (9600 or 18000 bit/s) in 20 ms payloads.
    EXPECT_NEAR(codec.rate / 400.0, (double)bytes / 50, codec.rate / 400.0 * 0.3);
    TavroRtcHalc_FreeDecoder(dec);
  }
}

// G.722.1C, SILK and HVXC rows register with their real encoders and send one frame of the row's
// size per 20 ms.
TEST(AcmSendKitCodecs, RealEncodersSendFramesOfTheirRowsSize) {
  struct Case {
    const char* name;
    int pltype, plfreq, rate;
    // The fixed sizes are rate / 400, the bytes in 20 ms: 48000 bit/s gives 120, 2000 gives 5. The
    // SILK rows have no fixed size and are only held to more than 4 bytes.
    size_t bytes;  // 0: varies
  } cases[] = {{"G7221c", 89, 32000, 48000, 120}, {"G7221c", 88, 32000, 32000, 80},
               {"G7221c", 81, 32000, 24000, 60},  {"SILK", 86, 8000, 8000, 0},
               {"SILKWB", 83, 16000, 16000, 0},   {"HELP", 84, 8000, 2000, 5},
               {"HELP", 87, 8000, 4000, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.rate);
    Sender s;
    // Several rows share a name and frequency, such as the three G7221c ones, so Row alone cannot
    // single one out; the payload type and rate set next do.
    CodecInst codec = Row(c.name, c.plfreq);
    codec.pltype = c.pltype;
    codec.rate = c.rate;
    ASSERT_EQ(0, s.acm->RegisterSendCodec(codec));
    Feed(s.acm.get(), codec_test::LoadSpeech(c.plfreq, 1.0), c.plfreq, 1, 0);
    ASSERT_EQ(50u, s.log.packets.size());
    for (const SentPacket& p : s.log.packets) {
      EXPECT_EQ(c.pltype, p.payload_type);
      if (c.bytes) EXPECT_EQ(c.bytes, p.payload.size());
      else EXPECT_GT(p.payload.size(), 4u);
    }
  }
}

TEST(AcmSendHalc, PayloadKindsDriveTheDtxTyping) {
  const acm2::HalcEncoderApi fake = {FakeHalcCreate, FakeHalcInit, FakeHalcEncode, FakeHalcFree};
  acm2::ACMHALC::UseEncoderApiForTesting(&fake);
  Sender s;
  const int registered = s.acm->RegisterSendCodec(Row("HALC", 16000));
  acm2::ACMHALC::UseEncoderApiForTesting(nullptr);
  ASSERT_EQ(0, registered);
  // DTX of the codec's own; no VAD of ours.
  ASSERT_EQ(0, s.acm->SetVAD(true, false, 0));
  bool dtx = false, vad = true;
  int mode = 0;
  s.acm->VAD(&dtx, &vad, &mode);
  EXPECT_TRUE(dtx);
  EXPECT_FALSE(vad);
  s.acm->SetDtxMode(2);
  // Reset after registration and right before feeding, so that the first frame encoded here is
  // step 0 of the script.
  halc_script_step = 0;
  Feed(s.acm.get(), std::vector<int16_t>(6 * 320, 7), 16000, 1, 100000);
  ASSERT_EQ(6u, s.log.packets.size());
  // The empty frames count 1, 2 and 3, typed refresh, refresh and silence. The marked frame would
  // be silence by its count of 4, but its flag makes it a refresh. The 6 bytes it reported are not
  // sent: all four frames go out empty with the comfort-noise payload type 98.
  const FrameType expected_types[] = {kAudioFrameSpeech,     kAudioFrameDtxRefresh,
                                      kAudioFrameDtxRefresh, kAudioFrameDtxSilence,
                                      kAudioFrameDtxRefresh, kAudioFrameSpeech};
  const uint8_t expected_pt[] = {82, 98, 98, 98, 98, 82};
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(expected_types[k], s.log.packets[k].type) << k;
    EXPECT_EQ(expected_pt[k], s.log.packets[k].payload_type) << k;
    EXPECT_EQ(k == 0 || k == 5 ? 20u : 0u, s.log.packets[k].payload.size()) << k;
  }
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST(AcmSendChannels, StereoG722DecodesToBothInputChannels) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 1.0);
  std::vector<int16_t> stereo(speech.size() * 2);
  // The two channels carry different signals, speech and a 700 Hz tone, so swapped or mixed
  // channels would fail the correlations at the end.
  for (size_t i = 0; i < speech.size(); ++i) {
    stereo[2 * i] = speech[i];
    stereo[2 * i + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 700 * i / 16000.0));
  }
  Sender s;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("G722_2ch", 16000, 2)));
  Feed(s.acm.get(), stereo, 16000, 2, 0);
  ASSERT_EQ(50u, s.log.packets.size());
  std::unique_ptr<AudioDecoder> dec(AudioDecoder::CreateAudioDecoder(kDecoderG722_2ch));
  ASSERT_NE(nullptr, dec);
  ASSERT_EQ(0, dec->Init());
  std::vector<int16_t> left, right;
  for (size_t k = 0; k < s.log.packets.size(); ++k) {
    const SentPacket& p = s.log.packets[k];
    // 20 ms at 64 kbit/s are 160 bytes for each channel, 320 for both.
    ASSERT_EQ(320u, p.payload.size());
    EXPECT_EQ(160u * k, p.timestamp) << "G.722 runs its RTP clock at 8 kHz";
    int16_t out[1280];
    AudioDecoder::SpeechType type;
    // The decoder returns the total over both channels, 2 * 320 interleaved samples, which the
    // loop below takes apart.
    ASSERT_EQ(640, dec->Decode(p.payload.data(), p.payload.size(), out, &type));
    for (int i = 0; i < 320; ++i) {
      left.push_back(out[2 * i]);
      right.push_back(out[2 * i + 1]);
    }
  }
  std::vector<int16_t> in_right(speech.size());
  for (size_t i = 0; i < speech.size(); ++i) in_right[i] = stereo[2 * i + 1];
  EXPECT_GE(BestCorrelation(left, speech, 200, 1600, 12000), 0.9);
  EXPECT_GE(BestCorrelation(right, in_right, 200, 1600, 12000), 0.9);
}

TEST(AcmSendChannels, MonoInputToAStereoCodecArrivesDuplicated) {
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 0.2);
  Sender s;
  SentAudioSink sink;
  ASSERT_EQ(0, s.acm->RegisterAudioFileCallback(&sink));
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("G722_2ch", 16000, 2)));
  Feed(s.acm.get(), speech, 16000, 1, 0);
  ASSERT_EQ(10u, s.log.packets.size());
  std::unique_ptr<AudioDecoder> dec(AudioDecoder::CreateAudioDecoder(kDecoderG722_2ch));
  ASSERT_EQ(0, dec->Init());
  for (const SentPacket& p : s.log.packets) {
    int16_t out[1280];
    AudioDecoder::SpeechType type;
    ASSERT_EQ(640, dec->Decode(p.payload.data(), p.payload.size(), out, &type));
    // Both channels encode the same samples from the same starting state, so their decoded values
    // must agree exactly and not just closely.
    for (int i = 0; i < 320; ++i) ASSERT_EQ(out[2 * i], out[2 * i + 1]) << i;
  }
  // The sink hears each block as the encoder got it.
  std::vector<int16_t> twice;
  for (int16_t v : speech) {
    twice.push_back(v);
    twice.push_back(v);
  }
  EXPECT_EQ(std::vector<int>(20, 2), sink.channel_counts);
  // 160 samples in two channels at 2 bytes each are 640 bytes: the sink is called after the
  // duplication, not before.
  EXPECT_EQ(std::vector<int>(20, 640), sink.byte_counts);
  EXPECT_EQ(twice, sink.samples);
}

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(AcmSendConfig, RegistrationAndSwitchesFollowTheirRules) {
  TraceLines trace;
  Sender s;
  CodecInst current;
  EXPECT_EQ(-1, s.acm->TimeUntilNextProcess());
  EXPECT_EQ(-1, s.acm->SetBitRate(32000));
  EXPECT_EQ(0, s.acm->SetVAD(true, true, 1));  // kept for the next registration
  // Mode 4 lies just above the highest mode, 3. The call is refused as a whole, so the settings
  // stored one line earlier stay and are found again after the L16 registration.
  EXPECT_EQ(-1, s.acm->SetVAD(false, false, 4));
  EXPECT_EQ(1, trace.Count("Invalid VAD Mode 4, no change is made to VAD/DTX status"));

  // Comfort noise and RED only change payload types.
  CodecInst cn = Row("CN", 8000);
  // Registration succeeds, but no send codec results from it, which is why SendCodec still fails
  // afterwards.
  cn.pltype = 100;
  EXPECT_EQ(0, s.acm->RegisterSendCodec(cn));
  EXPECT_EQ(-1, s.acm->SendCodec(&current));

  // HE-AAC without an SBR encoder does not register.
  EXPECT_EQ(-1, s.acm->RegisterSendCodec(Row("HEAAC", 32000)));
  EXPECT_EQ(1, trace.Count("Cannot Initialize the encoder No Encoder is registered"));

  // A mono codec takes the stored VAD settings; a stereo one turns them off.
  ASSERT_EQ(0, s.acm->RegisterSendCodec(RowWithPacket("L16", 16000, 320)));
  bool dtx = false, vad = false;
  int mode = 0;
  s.acm->VAD(&dtx, &vad, &mode);
  EXPECT_TRUE(dtx && vad);
  // Mode 1 comes from the SetVAD call made before any codec was registered.
  EXPECT_EQ(1, mode);
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("AACLC_2ch", 48000, 2)));
  EXPECT_EQ(1, trace.Count("VAD/DTX is turned off, not supported when sending stereo."));
  s.acm->VAD(&dtx, &vad, &mode);
  EXPECT_FALSE(dtx || vad);
  EXPECT_EQ(-1, s.acm->SetVAD(true, true, 0));
  EXPECT_EQ(1, trace.Count("VAD/DTX not supported for stereo sending"));
  s.acm->VAD(&dtx, &vad, &mode);
  EXPECT_FALSE(dtx || vad);

  // Opus: re-registering with another payload type keeps the buffered audio; a new packet size
  // starts over. (A bit rate off the row is no row of the table: SetBitRate changes it.)
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("OPUS", 16000)));
  ASSERT_EQ(0, s.acm->Add10MsData(MakeFrame(std::vector<int16_t>(160, 1).data(), 16000, 1, 0)));
  EXPECT_EQ(10, s.acm->TimeUntilNextProcess());
  CodecInst opus = Row("OPUS", 16000);
  opus.pltype = 111;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(opus));
  ASSERT_EQ(0, s.acm->SendCodec(&current));
  EXPECT_EQ(111, current.pltype);
  // Still 10 ms of the 20 ms packet missing: the block added before the payload type changed has
  // been kept.
  EXPECT_EQ(10, s.acm->TimeUntilNextProcess());
  opus.rate = 32000;
  EXPECT_EQ(-1, s.acm->RegisterSendCodec(opus));
  EXPECT_EQ(1, trace.Count("Invalid codec setting for the send codec."));
  opus.rate = 16000;
  opus.pacsize = 640;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(opus));
  // The full 40 ms of the new 640-sample packet are missing. Had the buffered block survived the
  // change, 30 would remain.
  EXPECT_EQ(40, s.acm->TimeUntilNextProcess());
  EXPECT_EQ(0, s.acm->SetBitRate(20000));
  EXPECT_EQ(20000, s.acm->SendBitrate());
  EXPECT_EQ(-1, s.acm->SetBitRate(5000));
  EXPECT_EQ(1, trace.Count("SetBitRateSafe: Invalid rate Opus"));
  EXPECT_EQ(-1, s.acm->SetOpusMaxBandwidth(8000));
  EXPECT_EQ(-1, s.acm->SetISACMaxRate(32000));
  EXPECT_EQ(-1, s.acm->ReplaceInternalDTXWithTavroRtc(true));

  // RED and codec FEC exclude each other; Opus here has no FEC of its own.
  EXPECT_EQ(-1, s.acm->SetCodecFEC(true));
  EXPECT_EQ(1, trace.Count("Set codec internal FEC failed."));
  // A refused FEC request is not remembered, so RED can be switched on next.
  EXPECT_FALSE(s.acm->CodecFEC());
  ASSERT_EQ(0, s.acm->SetREDStatus(true));
  EXPECT_EQ(-1, s.acm->SetCodecFEC(true));
  EXPECT_EQ(0, s.acm->SetREDStatus(false));
  Sender fresh;
  EXPECT_EQ(0, fresh.acm->SetCodecFEC(true));  // no codec yet: stored
  EXPECT_EQ(-1, fresh.acm->SetREDStatus(true));
  // The trace collects lines from both senders: one refusal came from s while RED was on, the
  // other from fresh while FEC was stored.
  EXPECT_EQ(2, trace.Count("Codec internal FEC and RED cannot be co-enabled."));

  // Input checks of the module.
  AudioFrame odd = MakeFrame(std::vector<int16_t>(160, 1).data(), 16000, 1, 0);
  // 10 ms at 16000 Hz are 160 samples, so 159 misses the required length by one.
  odd.samples_per_channel_ = 159;
  EXPECT_EQ(-1, s.acm->Add10MsData(odd));
  EXPECT_EQ(1, trace.Count("Cannot Add 10 ms audio, input frequency and length doesn't match"));
  AudioFrame three = MakeFrame(std::vector<int16_t>(160, 1).data(), 16000, 1, 0);
  three.num_channels_ = 3;
  EXPECT_EQ(-1, s.acm->Add10MsData(three));
  AudioFrame empty = odd;
  // Zero samples at a rate of zero agree with each other, so the length check alone would let this
  // frame through; it has to be refused separately.
  empty.samples_per_channel_ = 0;
  empty.sample_rate_hz_ = 0;
  EXPECT_EQ(-1, s.acm->Add10MsData(empty));
  AudioFrame high = odd;
  // 960 samples do match 10 ms at 96000 Hz, so here the rate itself is the reason for the refusal.
  high.sample_rate_hz_ = 96000;
  high.samples_per_channel_ = 960;
  EXPECT_EQ(-1, s.acm->Add10MsData(high));

  // InitSender forgets the codec; the adapters stay for the next registration.
  ASSERT_EQ(0, s.acm->InitSender());
  EXPECT_EQ(-1, s.acm->SendCodec(&current));
  EXPECT_EQ(-1, s.acm->Process());
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("OPUS", 16000)));
  EXPECT_EQ(0, s.acm->SendCodec(&current));
  // The row's own rate is back; the 20000 set through SetBitRate earlier does not carry over into
  // the new registration.
  EXPECT_EQ(16000, current.rate);
}

// The input buffer of a send codec: block length, overflow and a repeated timestamp.
TEST(AcmGenericCodec, InputBufferEdges) {
  TraceLines trace;
  std::unique_ptr<acm2::ACMGenericCodec> opus(
      acm2::ACMCodecDB::CreateCodecInstance(Row("OPUSFB", 48000), nullptr));
  ASSERT_NE(nullptr, opus);
  acm2::TavroRtcACMCodecParams params;
  // 2880 samples are 60 ms, the longest packet used here. Nothing is encoded in this part, so the
  // blocks added below pile up in the buffer.
  params.codec_inst = RowWithPacket("OPUSFB", 48000, 2880);
  ASSERT_EQ(0, opus->InitEncoder(&params, true));
  const std::vector<int16_t> block(480, 3);
  // A block one sample short is refused before it is stored; the 16 full blocks that follow still
  // fit.
  EXPECT_EQ(-1, opus->Add10MsData(0, block.data(), 479, 1));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(0, opus->Add10MsData(480 * i, block.data(), 480, 1));
  // The buffer holds 16 blocks, 7680 samples. The 17th pushes out the oldest 480, which the
  // negative result reports. The earliest stamp moves from 0 to 480, and the same 480 are counted
  // as missed.
  EXPECT_EQ(-480, opus->Add10MsData(480 * 16, block.data(), 480, 1));
  EXPECT_EQ(480u, opus->EarliestTimestamp());
  EXPECT_EQ(480u, opus->NoMissedSamples());

  std::unique_ptr<acm2::ACMGenericCodec> pcm(
      acm2::ACMCodecDB::CreateCodecInstance(Row("L16", 16000), nullptr));
  params.codec_inst = RowWithPacket("L16", 16000, 320);
  ASSERT_EQ(0, pcm->InitEncoder(&params, true));
  EXPECT_EQ(-1, pcm->Add10MsData(0, block.data(), 159, 1));
  const std::vector<int16_t> a(160, 1), a2(160, 2), b(160, 3);
  ASSERT_EQ(0, pcm->Add10MsData(100, a.data(), 160, 1));
  ASSERT_EQ(0, pcm->Add10MsData(100, a2.data(), 160, 1));
  EXPECT_EQ(1, trace.Count("Adding 10ms with previous timestamp, overwriting the previous 10ms"));
  // The second block replaced the first instead of joining it, so 160 of the 320 samples are
  // buffered and no frame is complete.
  EXPECT_FALSE(pcm->HasFrameToEncode());
  ASSERT_EQ(0, pcm->Add10MsData(260, b.data(), 160, 1));
  uint8_t out[640];
  int16_t bytes = 0;
  uint32_t ts = 0;
  acm2::TavroRtcACMEncodingType type;
  ASSERT_EQ(640, pcm->Encode(out, &bytes, &ts, &type));
  // The frame takes the stamp of its first block. The bytes compared below must be those of a2
  // followed by b, with nothing left of a.
  EXPECT_EQ(100u, ts);
  EXPECT_EQ(acm2::kActiveNormalEncoded, type);
  std::vector<int16_t> both(a2);
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(BigEndian(both.data(), both.size()), std::vector<uint8_t>(out, out + 640));
  // The buffer is empty now: a block with the last timestamp is added, and said to sound bad.
  ASSERT_EQ(0, pcm->Add10MsData(260, b.data(), 160, 1));
  EXPECT_EQ(1, trace.Count("Adding 10ms with previous timestamp, this will sound bad"));

  // Comfort noise can be created but never initialised.
  std::unique_ptr<acm2::ACMGenericCodec> cn(
      acm2::ACMCodecDB::CreateCodecInstance(Row("CN", 16000), nullptr));
  ASSERT_NE(nullptr, cn);
  params.codec_inst = Row("CN", 16000);
  EXPECT_EQ(-1, cn->InitEncoder(&params, true));
  EXPECT_EQ(1, trace.Count("InitEncoderSafe: error in init encoder"));
  CodecInst l16 = Row("L16", 8000);
  l16.plfreq = 44100;
  EXPECT_EQ(nullptr, acm2::ACMCodecDB::CreateCodecInstance(l16, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Threads

// The sending thread runs Add10MsData and Process while another thread changes the bit rate,
// VAD, the send codec and swaps the sink and the transport.
TEST(AcmSendThreads, ConfigurationAndSinkSwapsWhileSending) {
  Sender s;
  SentAudioSink sink_a, sink_b;
  PacketLog other;
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("OPUS", 16000)));
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread sender([&] {
    const std::vector<int16_t> block(160, 500);
    uint32_t ts = 0;
    // The results are ignored in this loop, because calls may fail while the other thread is
    // changing the configuration; the test is about both threads running together without harm.
    while (!stop) {
      s.acm->Add10MsData(MakeFrame(block.data(), 16000, 1, ts));
      s.acm->Process();
      ts += 160;
      ++blocks;
    }
  });
  // At least 200 changes, and on until the sender has sent 300 blocks meanwhile.
  for (int i = 0; i < 100000 && (i < 200 || blocks < 300); ++i) {
    // The settings change with periods of 2, 3, 4 and 5 rounds, so their combinations repeat only
    // after 60 rounds. The bit rate moves between 16000 and 20900.
    s.acm->SetBitRate(16000 + 100 * (i % 50));
    s.acm->SetVAD(i % 2 == 0, i % 2 == 0, i % 4);
    CodecInst codec = i % 3 == 0 ? RowWithPacket("L16", 16000, 320) : Row("OPUS", 16000);
    s.acm->RegisterSendCodec(codec);
    s.acm->RegisterAudioFileCallback(i % 2 ? &sink_a : &sink_b);
    s.acm->RegisterTransportCallback(i % 2 ? &other : &s.log);
    s.acm->SetREDStatus(i % 5 == 0);
  }
  stop = true;
  // The sender has to be finished before the sink's records are read, so that from here on a
  // single thread touches them.
  sender.join();
  ASSERT_EQ(0, s.acm->RegisterSendCodec(Row("OPUS", 16000)));
  ASSERT_EQ(0, s.acm->RegisterAudioFileCallback(&sink_a));
  const size_t heard = sink_a.byte_counts.size();
  // The stamp lies far beyond any the sending thread reached at 160 a block, so this block cannot
  // be mistaken for a repeated one.
  ASSERT_EQ(0, s.acm->Add10MsData(MakeFrame(std::vector<int16_t>(160).data(), 16000, 1, 1u << 30)));
  // Exactly one more callback must have come by the time Add10MsData returns, which shows that the
  // sink is called within that call and that the last registration took effect.
  EXPECT_EQ(heard + 1, sink_a.byte_counts.size());
  // The sinks are declared after the Sender and are destroyed before it, so the module must give
  // up its pointer to sink_a first.
  s.acm->RegisterAudioFileCallback(nullptr);
}

}  // namespace
}  // namespace acm_send
}  // namespace TavroRTC
