/*
 * Exercises the detector through its C interface and the internal hooks: argument checks, the
 * effect of Init on learnt confidences, the activation function, and scores on recorded audio at
 * three rates. MdTestDetector ties an instance to a scope, and MdTestMeanProbability feeds a whole
 * audio vector frame by frame. The last test runs the weight generator and compares its output
 * with the committed file.
 */
#include "modules/audio_processing/md/music_detector.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common_audio/tests/speech_fixture.h"
#include "common_audio/tests/wav_samples.h"
#include "modules/audio_processing/md/music_detector_internal.h"

namespace {

std::vector<int16_t> MdTestLoadMusic() {
  return tavro_test::ReadWavSamples(std::string(TAVRO_MUSIC_DIR) + "/music_16000.wav");
}

// Process hands back a float's bits in a uint32_t; memcpy reads them without breaking the aliasing
// rules.
float MdTestAsFloat(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}

struct MdTestDetector {
  MusicDetector* md = nullptr;
  // EXPECT is needed because gtest's ASSERT macros return from the function, which a constructor
  // or destructor does not allow.
  MdTestDetector() { EXPECT_EQ(TavroRtcMd_Create(&md), 0); }
  ~MdTestDetector() { EXPECT_EQ(TavroRtcMd_Free(md), 0); }
};

TEST(MusicDetector, RefusesBadCallsAndLeavesOutput) {
  EXPECT_EQ(TavroRtcMd_Create(nullptr), -1);
  EXPECT_EQ(TavroRtcMd_Free(nullptr), -1);
  MdTestDetector d;
  std::vector<int16_t> block(480, 100);
  uint32_t out = 0xDEADBEEF;
  EXPECT_EQ(TavroRtcMd_Process(d.md, block.data(), 160, &out), -1);  // not initialised
  for (uint32_t rate : {8000u, 44100u, 0u}) EXPECT_EQ(TavroRtcMd_Init(d.md, rate), -1);
  ASSERT_EQ(TavroRtcMd_Init(d.md, 32000), 0);
  // At 32 kHz a frame is 320 samples, so the first three lengths are not multiples and the last is
  // negative.
  for (int16_t len : {160, 330, 1, -320}) {
    EXPECT_EQ(TavroRtcMd_Process(d.md, block.data(), len, &out), -1) << len;
    EXPECT_EQ(out, 0xDEADBEEFu);
  }
  EXPECT_EQ(TavroRtcMd_Process(d.md, block.data(), 320, &out), 0);
  // Read as a float, 0xDEADBEEF is a large negative number, so no probability has this bit
  // pattern.
  EXPECT_NE(out, 0xDEADBEEFu);
  const uint32_t first = out;
  // A length of 0 analyses nothing and repeats the last result.
  out = 0;
  EXPECT_EQ(TavroRtcMd_Process(d.md, block.data(), 0, &out), 0);
  EXPECT_EQ(out, first);
}

TEST(MusicDetector, ReinitKeepsHistoryOnlyAtTheSameRate) {
  const std::vector<int16_t> music = MdTestLoadMusic();
  ASSERT_GT(music.size(), 16000u * 4);
  MdTestDetector d;
  ASSERT_EQ(TavroRtcMd_Init(d.md, 16000), 0);
  uint32_t out = 0;
  // Three seconds of audio; the size check above keeps these reads inside the vector.
  for (int k = 0; k < 300; ++k) ASSERT_EQ(TavroRtcMd_Process(d.md, &music[160 * k], 160, &out), 0);
  float speech_conf = 0, music_conf = 0;
  tavro_apm::MdGetConfidences(d.md, &speech_conf, &music_conf);
  // Without learnt values, the comparisons after the second Init would pass trivially as 0 == 0.
  ASSERT_NE(speech_conf + music_conf, 0.0f);

  ASSERT_EQ(TavroRtcMd_Init(d.md, 16000), 0);
  float s2 = 0, m2 = 0;
  tavro_apm::MdGetConfidences(d.md, &s2, &m2);
  EXPECT_EQ(s2, speech_conf);
  EXPECT_EQ(m2, music_conf);

  ASSERT_EQ(TavroRtcMd_Init(d.md, 48000), 0);
  tavro_apm::MdGetConfidences(d.md, &s2, &m2);
  EXPECT_EQ(s2, 0.0f);
  EXPECT_EQ(m2, 0.0f);
  // The new rate's frame length is what Process now takes.
  std::vector<int16_t> block(480, 0);
  EXPECT_EQ(TavroRtcMd_Process(d.md, block.data(), 160, &out), -1);
  EXPECT_EQ(TavroRtcMd_Process(d.md, block.data(), 480, &out), 0);
}

TEST(MusicDetector, ConfidencesStartAtZeroAndLearnOnLowActivity) {
  MdTestDetector d;
  ASSERT_EQ(TavroRtcMd_Init(d.md, 16000), 0);
  float s = -1, m = -1;
  tavro_apm::MdGetConfidences(d.md, &s, &m);
  EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(m, 0.0f);
  // Digital silence: the voice activity output stays low (0.75 or less) with these weights.
  std::vector<int16_t> zeros(160, 0);
  uint32_t out = 0;
  // One inactive frame is enough: while both confidence counts are zero, the defaults are set
  // directly.
  ASSERT_EQ(TavroRtcMd_Process(d.md, zeros.data(), 160, &out), 0);
  tavro_apm::MdGetConfidences(d.md, &s, &m);
  EXPECT_FLOAT_EQ(s, 0.1f);
  EXPECT_FLOAT_EQ(m, 0.9f);
  const float p = MdTestAsFloat(out);
  EXPECT_GE(p, 0.0f);
  EXPECT_LE(p, 1.0f);
}

TEST(MusicDetector, ActivationSaturates) {
  struct Case {
    float x;
    float expected;
  } cases[] = {{8.0f, 1.0f},   {100.0f, 1.0f},  {std::numeric_limits<float>::quiet_NaN(), 1.0f},
               {-8.0f, -1.0f}, {-50.0f, -1.0f}, {0.0f, 0.0f}};
  for (const Case& c : cases) EXPECT_EQ(tavro_apm::MdActivation(c.x), c.expected) << c.x;
  // A step of 0.037 against the table's spacing of 0.04 makes the sweep hit many different offsets
  // from the table points.
  for (float x = -7.9f; x < 7.9f; x += 0.037f) {
    EXPECT_NEAR(tavro_apm::MdActivation(x), std::tanh(x), 2e-5) << x;
  }
}

// Averages from frame 100 on, which leaves out the first second, though the range check covers
// each frame. audio must hold more than 100 whole frames, or the mean is 0 / 0. A partial frame at
// the end is dropped.
double MdTestMeanProbability(const std::vector<int16_t>& audio, int rate) {
  MdTestDetector d;
  EXPECT_EQ(TavroRtcMd_Init(d.md, rate), 0);
  const int n = rate / 100;
  double sum = 0.0;
  int count = 0;
  for (size_t k = 0; (k + 1) * n <= audio.size(); ++k) {
    uint32_t out = 0;
    EXPECT_EQ(TavroRtcMd_Process(d.md, &audio[n * k], static_cast<int16_t>(n), &out), 0);
    const float p = MdTestAsFloat(out);
    EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    if (k >= 100) {
      sum += p;
      ++count;
    }
  }
  return sum / count;
}

TEST(MusicDetector, MusicFixtureScoresAboveSpeech) {
  const std::vector<int16_t> speech = tavro_test::LoadSpeech(16000);
  const std::vector<int16_t> music = MdTestLoadMusic();
  ASSERT_FALSE(speech.empty());
  ASSERT_FALSE(music.empty());
  const double ps = MdTestMeanProbability(speech, 16000);
  const double pm = MdTestMeanProbability(music, 16000);
  EXPECT_GT(pm, ps) << "music " << pm << " speech " << ps;
  printf("mean music probability: music fixture %.3f, speech fixture %.3f\n", pm, ps);
}

TEST(MusicDetector, RunsOnThe320And480PointTransforms) {
  // At 32 and 48 kHz the same detector runs on 320- and 480-point transforms.
  const std::vector<int16_t> music = MdTestLoadMusic();
  for (int rate : {32000, 48000}) {
    std::vector<int16_t> up(music.size() / 160 * (rate / 100));
    // Repeats samples instead of interpolating: at 48 kHz up[6], up[7] and up[8] all take
    // music[2].
    for (size_t i = 0; i < up.size(); ++i) up[i] = music[i * 16000 / rate];
    up.resize(std::min<size_t>(up.size(), rate * 5));
    const double p = MdTestMeanProbability(up, rate);
    EXPECT_TRUE(std::isfinite(p)) << rate;
  }
}

// Returns an empty string when the file cannot be opened.
std::string MdTestReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(MusicDetector, CommittedWeightsAreTheGeneratorsOutput) {
  // The weights depend on the features: a change to the analysis must come with new weights.
  char path[] = "/tmp/md_weights_XXXXXX";
  // mkstemp fills in the X's of path and creates the file. The descriptor is closed because the
  // generator is given the path instead.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string cmd = std::string("\"") + MD_WEIGHTS_PATH + "\" \"" + TAVRO_SPEECH_DIR +
                          "/speech_16000.wav\" \"" + TAVRO_MUSIC_DIR + "/music_16000.wav\" \"" +
                          path + "\" > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string generated = MdTestReadFile(path);
  unlink(path);
  // Two unreadable files would both come back empty and compare equal, so emptiness is ruled out
  // first.
  EXPECT_FALSE(generated.empty());
  // A plain bool comparison keeps gtest from printing both whole files on failure.
  EXPECT_TRUE(generated == MdTestReadFile(MD_WEIGHTS_CPP))
      << "regenerate music_detector_weights.cpp with tools/md_weights";
}

}  // namespace
