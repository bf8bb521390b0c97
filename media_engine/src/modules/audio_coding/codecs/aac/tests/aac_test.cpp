// AAC over FFmpeg: ADTS output that ffprobe reads as AAC-LC, decoding of files made by
// `ffmpeg -c:a aac` equal to FFmpeg's own decode, mono mix-down, and refused inputs.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/aac/interface/aac_interface.h"
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

// Only standard output is collected, in pieces of at most 255 characters. The exit status is
// dropped and a command that can't be started gives an empty string, so callers must judge success
// by the text or by the file the command should have written.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  return out;
}

// The process id keeps test processes that run at the same time from overwriting or removing each
// other's files.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "aac_test_" + std::to_string(getpid()) + "_" + name;
}

// A file that can't be opened gives an empty vector rather than an error, so a failed ffmpeg run
// only shows up in the caller's check on the unit count.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Splits an ADTS stream into its access units by their headers' frame lengths.
std::vector<std::vector<uint8_t>> SplitAdts(const std::vector<uint8_t>& data) {
  std::vector<std::vector<uint8_t>> units;
  size_t pos = 0;
  // All seven header bytes must be present before the length fields in bytes 3 to 5 are read.
  while (pos + 7 <= data.size()) {
    if (data[pos] != 0xFF || (data[pos + 1] & 0xF0) != 0xF0) break;
    // The 13-bit length counts the header too. For a 300-byte unit the three parts are 0, 37 and
    // 4: 37 * 8 + 4 = 300.
    const size_t length =
        ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5);
    // A length below 7 can't even cover the header, and 0 would keep the loop at the same position
    // forever. A unit cut off at the end of the data is left out.
    if (length < 7 || pos + length > data.size()) break;
    units.emplace_back(data.begin() + pos, data.begin() + pos + length);
    pos += length;
  }
  return units;
}

// Speech, stereo made of the speech and its reverse so that the channels differ.
std::vector<int16_t> Interleaved(const std::vector<int16_t>& mono, int channels) {
  // Mono {1, 2, 3} becomes the pairs 1 3, 2 2, 3 1 for two channels, so swapped or merged channels
  // would change the result.
  if (channels == 1) return mono;
  std::vector<int16_t> out(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); i++) {
    out[2 * i] = mono[i];
    out[2 * i + 1] = mono[mono.size() - 1 - i];
  }
  return out;
}

// Owns one encoder instance for the scope of a test. The constructor uses EXPECT because gtest's
// ASSERT macros return from the function and can't be used there; if creation fails, inst stays
// null, which the free function accepts.
struct Encoder {
  explicit Encoder(int32_t bitrate) { EXPECT_EQ(TavroRtcFDKAAC_CreateEncoder(&inst, bitrate), 0); }
  ~Encoder() { TavroRtcFDKAAC_FreeEncoder(inst); }
  AACEncInst* inst = nullptr;
};

struct Decoder {
  // With channels 1 a stereo unit is mixed down to one channel, while any other value keeps the
  // channels of the stream. With adts 0 creation still succeeds, but each decode call is refused.
  explicit Decoder(int16_t channels, int16_t adts = 1) {
    EXPECT_EQ(TavroRtcFDKAAC_CreateDecoder(&inst, adts), 0);
    EXPECT_EQ(TavroRtcFDKAAC_DecoderInit(inst, channels), 0);
  }
  ~Decoder() { TavroRtcFDKAAC_FreeDecoder(inst); }
  AACDecInst* inst = nullptr;
};

TEST(TavroRtcFDKAAC, EncoderWritesAdtsThatFfprobeReadsAsLc) {
  struct Case {
    int rate;
    int channels;
    int bitrate;
  };
  for (const Case& c : {Case{16000, 1, 32000}, Case{48000, 2, 96000}}) {
    SCOPED_TRACE(c.rate);
    const std::vector<int16_t> pcm = Interleaved(codec_test::LoadSpeech(c.rate, 3.0), c.channels);
    Encoder encoder(c.bitrate);
    ASSERT_EQ(TavroRtcFDKAAC_EncoderInit(encoder.inst, AAC_OBJECT_TYPE_LC, c.rate,
                                         static_cast<int16_t>(c.channels)), 0);
    // Encode takes the count over all channels: 160 samples for the mono case, 2 * 480 = 960 for
    // the stereo one. A unit needs 1024 per channel, so it takes 6.4 or about 2.1 calls to fill.
    const size_t block = static_cast<size_t>(c.rate / 100 * c.channels);  // 10 ms
    std::vector<uint8_t> stream;
    int units = 0, empty_calls = 0;
    for (size_t pos = 0; pos + block <= pcm.size(); pos += block) {
      uint8_t out[AAC_MAX_ENCODED_BYTES];
      const int16_t n = TavroRtcFDKAAC_Encode(encoder.inst, &pcm[pos],
                                              static_cast<int16_t>(block), 0, out);
      ASSERT_GE(n, 0);
      if (n == 0) {
        ++empty_calls;
        continue;
      }
      ASSERT_GT(n, AAC_ADTS_HEADER_BYTES);
      EXPECT_EQ(out[0], 0xFF);
      EXPECT_EQ(out[1] & 0xF0, 0xF0);
      // The length in the header must equal the returned byte count, header included, because the
      // decoder and SplitAdts both find the end of a unit from it.
      EXPECT_EQ(((out[3] & 3) << 11) | (out[4] << 3) | (out[5] >> 5), n);
      stream.insert(stream.end(), out, out + n);
      ++units;
    }
    EXPECT_GT(empty_calls, units);  // 10 ms blocks: most calls complete no unit
    EXPECT_EQ(SplitAdts(stream).size(), static_cast<size_t>(units));

    const std::string path = TempPath("encoded.aac");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                 static_cast<std::streamsize>(stream.size()));
    const std::string probe = RunCommand(std::string(FFPROBE_PATH) +
                                  " -v error -show_entries stream=codec_name,profile,sample_rate,"
                                  "channels -of default=nw=1 " + path);
    std::remove(path.c_str());
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=" + std::to_string(c.channels)), std::string::npos) << probe;

    // And it decodes back to speech.
    Decoder decoder(static_cast<int16_t>(c.channels));
    std::vector<int16_t> decoded;
    for (const auto& u : SplitAdts(stream)) {
      std::vector<int16_t> out(AAC_MAX_DECODED_SAMPLES);
      int16_t type = -1;
      // The return value counts samples per channel, so it is 1024 for stereo as well, although
      // 2048 values are then written.
      ASSERT_EQ(TavroRtcFDKAAC_Decode(decoder.inst, u.data(), static_cast<int16_t>(u.size()),
                                      out.data(), &type), 1024);
      EXPECT_EQ(type, 0);
      decoded.insert(decoded.end(), out.begin(), out.begin() + 1024 * c.channels);
    }
    // FFmpeg's encoder delays by 1024 samples per channel.
    std::vector<int16_t> aligned(decoded.begin() + 1024 * c.channels, decoded.end());
    // AAC is lossy, so the samples are compared by signal-to-noise ratio and not for equality.
    // Without the shift by the encoder delay above, the two signals would not line up.
    EXPECT_GT(codec_test::SnrDb(pcm, aligned), 10.0);
  }
}

TEST(TavroRtcFDKAAC, FfmpegFilesDecodeAsFfmpegDecodesThem) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const std::string path = TempPath("ffmpeg" + std::to_string(channels) + ".aac");
    RunCommand(std::string(FFMPEG_PATH) + " -v error -y -t 4 -i " + SPEECH_16K_WAV + " -ac " +
        std::to_string(channels) + " -ar 44100 -c:a aac -b:a 64k -f adts " + path);
    const std::vector<uint8_t> file = ReadFile(path);
    std::remove(path.c_str());
    const auto units = SplitAdts(file);
    // Four seconds at 44100 Hz make about 172 units of 1024 samples. This also stops the test when
    // ffmpeg wrote nothing.
    ASSERT_GT(units.size(), 100u);
    const std::vector<int16_t> reference = codec_test::FfDecode("aac", 44100, channels, units);

    Decoder decoder(static_cast<int16_t>(channels));
    std::vector<int16_t> ours;
    for (const auto& u : units) {
      std::vector<int16_t> out(AAC_MAX_DECODED_SAMPLES);
      int16_t type = -1;
      ASSERT_EQ(TavroRtcFDKAAC_Decode(decoder.inst, u.data(), static_cast<int16_t>(u.size()),
                                      out.data(), &type), 1024);
      ours.insert(ours.begin() + ours.size(), out.begin(), out.begin() + 1024 * channels);
    }
    ASSERT_EQ(ours.size(), reference.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); i++) worst = std::max(worst, std::abs(ours[i] - reference[i]));
    // One step of difference is allowed for rounding when float samples become int16.
    EXPECT_LE(worst, 1);

    if (channels == 2) {
      // Mixed down to mono: the mean of the two channels.
      Decoder mono(1);
      // The mono decoder gets the whole stream from its first unit, since AAC overlaps
      // neighbouring frames and its output depends on the units before.
      for (size_t k = 0; k < units.size(); k++) {
        std::vector<int16_t> out(AAC_MAX_DECODED_SAMPLES);
        int16_t type = -1;
        ASSERT_EQ(TavroRtcFDKAAC_Decode(mono.inst, units[k].data(),
                                        static_cast<int16_t>(units[k].size()), out.data(), &type),
                  1024);
        for (int i = 0; i < 1024; i++) {
          // Unit k starts at k * 2048, because each one decoded to 1024 pairs. This mean truncates
          // values already rounded, while the decoder averages floats and rounds once: 3 and 4
          // give 3 here but may give 4 there, hence the tolerance of 1.
          const int mean = (ours[k * 2048 + 2 * i] + ours[k * 2048 + 2 * i + 1]) / 2;
          ASSERT_LE(std::abs(out[i] - mean), 1) << k << " " << i;
        }
      }
    }
  }
}

TEST(TavroRtcFDKAAC, RefusedInputs) {
  Encoder he(32000);
  EXPECT_EQ(TavroRtcFDKAAC_EncoderInit(he.inst, AAC_OBJECT_TYPE_HE, 48000, 2), -1);
  std::vector<int16_t> pcm(4096, 0);
  uint8_t out[AAC_MAX_ENCODED_BYTES];
  // The refused init left no open codec context, so encoding must fail too. The later valid init
  // shows that the same instance can still be used.
  EXPECT_EQ(TavroRtcFDKAAC_Encode(he.inst, pcm.data(), 2048, 0, out), -1);
  EXPECT_EQ(TavroRtcFDKAAC_EncoderInit(he.inst, AAC_OBJECT_TYPE_LC, 44000, 2), -1);  // no index
  EXPECT_EQ(TavroRtcFDKAAC_EncoderInit(he.inst, AAC_OBJECT_TYPE_LC, 48000, 3), -1);
  ASSERT_EQ(TavroRtcFDKAAC_EncoderInit(he.inst, AAC_OBJECT_TYPE_LC, 48000, 1), 0);
  EXPECT_EQ(TavroRtcFDKAAC_Encode(he.inst, pcm.data(), -1, 0, out), -1);
  EXPECT_EQ(TavroRtcFDKAAC_SetEncoderBitrate(he.inst, 48000), 0);
  // A caller that hands more than it takes out is stopped before the queue grows without end.
  int refused = 0;
  // Each call brings four units of mono input and takes out at most one. Finished units pile up
  // first, then unencoded input, until the limit refuses a call.
  for (int i = 0; i < 64; i++) refused += TavroRtcFDKAAC_Encode(he.inst, pcm.data(), 4096, 0, out) < 0;
  EXPECT_GT(refused, 0);

  // A valid unit to damage.
  Encoder encoder(64000);
  ASSERT_EQ(TavroRtcFDKAAC_EncoderInit(encoder.inst, AAC_OBJECT_TYPE_LC, 48000, 1), 0);
  const std::vector<int16_t> speech = codec_test::LoadSpeech(48000, 1.0);
  std::vector<uint8_t> unit;
  for (size_t pos = 0; unit.empty() && pos + 480 <= speech.size(); pos += 480) {
    const int16_t n = TavroRtcFDKAAC_Encode(encoder.inst, &speech[pos], 480, 0, out);
    // The first units may be small, so the loop waits for one above 200 bytes, which leaves a real
    // body to cut and overwrite.
    if (n > 200) unit.assign(out, out + n);
  }
  ASSERT_FALSE(unit.empty());

  Decoder decoder(1);
  std::vector<int16_t> decoded(AAC_MAX_DECODED_SAMPLES, 0x1234);
  int16_t type = -1;
  // It starts with the valid unit, so its header would pass and only the limit on the payload
  // length can refuse it.
  std::vector<uint8_t> big(AAC_MAX_PAYLOAD_BYTES + 1, 0);
  std::copy(unit.begin(), unit.end(), big.begin());
  const std::vector<uint8_t> garbage = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
  std::vector<uint8_t> bad_body = unit;
  // The header stays intact, so the unit passes the ADTS checks and the error has to come from
  // libavcodec.
  for (size_t i = AAC_ADTS_HEADER_BYTES; i < bad_body.size(); i++) bad_body[i] = 0xFF;
  // The length is separate from the payload so that a case can announce fewer bytes than the
  // vector holds, as the truncated, header-only and empty ones do.
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    int16_t length;
  };
  const Case cases[] = {
      {"above 4096 bytes", big, static_cast<int16_t>(big.size())},
      {"truncated", unit, static_cast<int16_t>(unit.size() - 1)},
      {"no ADTS header", garbage, static_cast<int16_t>(garbage.size())},
      {"header only", unit, AAC_ADTS_HEADER_BYTES},
      {"damaged body", bad_body, static_cast<int16_t>(bad_body.size())},
      {"empty", unit, 0},
  };
  // One decoder takes all the cases in turn, so the valid unit decoded afterwards shows that none
  // of them left it unusable.
  for (const Case& c : cases) {
    EXPECT_EQ(TavroRtcFDKAAC_Decode(decoder.inst, c.payload.data(), c.length, decoded.data(), &type),
              -1)
        << c.name;
  }
  // The decoder still works after the errors.
  EXPECT_EQ(TavroRtcFDKAAC_Decode(decoder.inst, unit.data(), static_cast<int16_t>(unit.size()),
                                  decoded.data(), &type), 1024);

  // Creating and initialising a decoder for raw units succeeds; the refusal comes only at the
  // decode call, whatever the payload.
  Decoder raw(1, 0);
  EXPECT_EQ(TavroRtcFDKAAC_Decode(raw.inst, unit.data() + AAC_ADTS_HEADER_BYTES,
                                  static_cast<int16_t>(unit.size() - AAC_ADTS_HEADER_BYTES),
                                  decoded.data(), &type), -1);
  EXPECT_EQ(TavroRtcFDKAAC_Version(), 0);
}

}  // namespace
