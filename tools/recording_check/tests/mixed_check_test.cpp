// The mixed checks over small composed recordings: three users' numbered pictures placed by two
// layouts on one canvas, encoded by x264 and written with three mixed tones by the recorder's own
// MediaFile into the recorder's MP4, as the mixing recorder writes it. Each case spoils one thing
// the checks must catch.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/media_file.h"
#include "media_sources/media_sources.h"
#include "recording_check.h"
#include "test_support.h"

namespace tavro {
namespace tools {
namespace {

namespace fs = std::filesystem;
using namespace recording_check;

constexpr int kMixWidth = 384;  // 16:9, so that thirds keep the users' own shape
constexpr int kMixHeight = 216;
constexpr int kMixFps = 20;
constexpr int kMixFrames = 80;  // 4 s
constexpr int kSwitchFrame = 40;  // the first frame of the second layout
constexpr uint32_t kUserA = 11, kUserB = 12, kUserC = 13;
constexpr double kToneA = 400, kToneB = 600, kToneC = 900;

uint64_t g_mixTick = 5000000;
uint64_t mixTickMs() { return g_mixTick; }
uint64_t mixWallMs() { return 1765000000000ull + g_mixTick; }

MixLayout firstLayout() {
  return {{kUserA, 0, 0, 2.0 / 3, 2.0 / 3}, {kUserB, 2.0 / 3, 0, 1.0 / 3, 1.0 / 3}, {kUserC, 2.0 / 3, 1.0 / 3, 1.0 / 3, 1.0 / 3}};
}
MixLayout secondLayout() {
  return {{kUserB, 1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3}, {kUserA, 0, 0, 1.0 / 3, 1.0 / 3}, {kUserC, 0, 1.0 / 3, 1.0 / 3, 1.0 / 3}};
}

// How the composed recording is made; the defaults are what the checks must pass.
struct MixFixture {
  int blankFrame = -1;      // a frame with no user drawn
  int backFrame = -1;       // a frame where A's number goes back by 5
  int cLastNew = 45;        // C's last new picture; shown until cShownUntil, then its region is empty
  int cShownUntil = 50;
  int cToneUntil = 48;      // C's tone ends with this frame
};

// Draws one user's numbered picture into the canvas region.
void drawUser(std::vector<uint8_t>& luma, const MixRegion& r, uint32_t number) {
  const int x0 = static_cast<int>(std::lround(r.x * kMixWidth));
  const int y0 = static_cast<int>(std::lround(r.y * kMixHeight));
  media_sources::FrameNumberPicture picture(static_cast<int>(std::lround(r.width * kMixWidth)),
                                            static_cast<int>(std::lround(r.height * kMixHeight)));
  picture.Draw(number);
  for (int row = 0; row < picture.height(); ++row) {
    std::copy(picture.y() + row * picture.y_stride(), picture.y() + row * picture.y_stride() + picture.width(),
              luma.begin() + (y0 + row) * kMixWidth + x0);
  }
}

void writeMixedRecording(const fs::path& dir, const MixFixture& f) {
  fs::create_directories(dir);
  recording::MediaFile::setRecordingDir(dir.string() + "/");
  recording::MediaFile::setMixedVideoAudio(true);
  media_sources::H264SourceConfig config;
  config.width = kMixWidth;
  config.height = kMixHeight;
  config.fps = kMixFps;
  config.keyint = kMixFps * 2;
  media_sources::H264Source encoder(config);
  media_sources::SineSource a(kToneA, 6000), b(kToneB, 6000), c(kToneC, 6000);
  std::vector<uint8_t> luma(kMixWidth * kMixHeight), chroma(kMixWidth * kMixHeight / 4, 128);
  {
    recording::MediaFile file(0, dir.string() + "/", &mixTickMs, &mixWallMs);
    file.UpdateUserOfflineStatePerJoin(false);
    file.requestAudioRecord();
    uint32_t ts = 3000;
    constexpr int kBlocksPerFrame = 100 / kMixFps;  // 10 ms blocks
    for (int block = 0; block < kMixFrames * kBlocksPerFrame; ++block) {
      const int frame = block / kBlocksPerFrame;
      std::vector<int16_t> pcm = a.next();
      const std::vector<int16_t> pb = b.next(), pc = c.next();
      for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(pcm[i] + pb[i] + (frame <= f.cToneUntil ? pc[i] : 0));
      }
      ASSERT_EQ(0, file.writeAudio(pcm.data(), static_cast<int>(pcm.size() * 2)));
      if (block % kBlocksPerFrame == 0) {
        std::fill(luma.begin(), luma.end(), 16);
        if (frame != f.blankFrame) {
          const MixLayout layout = frame < kSwitchFrame ? firstLayout() : secondLayout();
          for (const MixRegion& r : layout) {
            uint32_t number = 0;
            if (r.uid == kUserA) number = 100 + frame - (frame == f.backFrame ? 5 : 0);
            if (r.uid == kUserB) number = 7 + frame;
            if (r.uid == kUserC) {
              if (frame > f.cShownUntil) continue;
              number = 50 + std::min(frame, f.cLastNew) / 2;  // C sends at half the rate
            }
            drawUser(luma, r, number);
          }
        }
        const media_sources::AccessUnit u =
            encoder.encode(luma.data(), kMixWidth, chroma.data(), kMixWidth / 2, chroma.data(), kMixWidth / 2);
        ASSERT_FALSE(u.bytes.empty());
        ASSERT_EQ(0, file.WriteVideo(ts, 127, u.bytes.data(), static_cast<int>(u.bytes.size()), frame, u.frame_type,
                                     kMixWidth, kMixHeight));
        ts += 90000 / kMixFps;
      }
      g_mixTick += 10;
    }
    file.stopVideoRecord();
    file.stopAudioRecord();
  }
  recording::MediaFile::setMixedVideoAudio(false);
}

MixedRequest mixedRequest() {
  MixedRequest r;
  r.layouts = {firstLayout(), secondLayout()};
  r.width = kMixWidth;
  r.height = kMixHeight;
  r.fps = kMixFps;
  r.toneHz = {{kUserA, kToneA}, {kUserB, kToneB}, {kUserC, kToneC}};
  r.leaving = {kUserC};
  return r;
}

std::string linesOf(const std::vector<Verdict>& verdicts) {
  std::string text;
  for (const Verdict& v : verdicts) text += v.line + "\n";
  return text;
}

fs::path mixedDir(const std::string& name) {
  return fs::temp_directory_path() / ("mixed_check_" + std::to_string(::getpid()) + "_" + name);
}

TEST(MixedCheck, PassesAComposedRecordingAndTheProgramSaysSo) {
  const fs::path dir = mixedDir("good");
  fs::remove_all(dir);
  ASSERT_NO_FATAL_FAILURE(writeMixedRecording(dir, MixFixture()));
  const std::vector<Verdict> verdicts = checkMixed(dir.string(), mixedRequest());
  const std::string text = linesOf(verdicts);
  ASSERT_EQ(verdicts.size(), 7u) << text;  // video, layout, three users, tones, one leave
  for (const Verdict& v : verdicts) EXPECT_TRUE(v.passed) << text;
  EXPECT_NE(text.find("PASS mixed layout: layout 1 frames 0..39"), std::string::npos) << text;
  EXPECT_NE(text.find("layout 2 frames 40..79"), std::string::npos) << text;
  EXPECT_NE(text.find("PASS mixed uid 13: numbers 50..72 read in 51 frames"), std::string::npos) << text;

  // The program reads the same from its command line; a size not asked fails it.
  std::vector<std::string> argv{RECORDING_CHECK_PROGRAM,
                                "--mixed-layout=11:0,0,0.666667,0.666667;12:0.666667,0,0.333333,0.333333;"
                                "13:0.666667,0.333333,0.333333,0.333333",
                                "--mixed-layout=12:0.333333,0.333333,0.666667,0.666667;11:0,0,0.333333,0.333333;"
                                "13:0,0.333333,0.333333,0.333333",
                                "--mixed-size=384x216", "--mixed-fps=20", "--mixed-tone=11=400", "--mixed-tone=12=600",
                                "--mixed-tone=13=900", "--mixed-leaves=13", dir.string()};
  corvane_test::ProgramResult r = corvane_test::runProgram(argv);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("PASS mixed leave uid 13"), std::string::npos) << r.out;
  // The info file names the audio, which is in the MP4.
  EXPECT_NE(r.out.find("PASS info"), std::string::npos) << r.out;
  argv[3] = "--mixed-size=640x360";
  r = corvane_test::runProgram(argv);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("FAIL mixed video uid 0: h264 384x216"), std::string::npos) << r.out;
  argv[1] = "--mixed-layout=11:0,0,2,1";
  EXPECT_EQ(corvane_test::runProgram(argv).status, 2);
  fs::remove_all(dir);
}

TEST(MixedCheck, FailsWhatTheMixingGotWrong) {
  struct Case {
    const char* name;
    MixFixture fixture;
    double toneCHz;
    std::string said;
  } cases[] = {
      {"a frame of no layout between the two", [] { MixFixture f; f.blankFrame = kSwitchFrame; return f; }(), kToneC,
       "layout 2 starts at frame 41, not the frame after layout 1's last (39)"},
      {"a number that goes back", [] { MixFixture f; f.backFrame = 20; return f; }(), kToneC,
       "FAIL mixed uid 11: numbers 100..179 read in 80 frames (0..79), 0 frames of its region unread; frame 20 goes "
       "back to number 115 from 119"},
      {"a leaver's picture kept 1.5 s", [] { MixFixture f; f.cLastNew = 35; f.cShownUntil = 66; return f; }(), kToneC,
       "the region empties more than a second after the last picture"},
      {"a leaver's tone that goes on", [] { MixFixture f; f.cToneUntil = kMixFrames; return f; }(), kToneC,
       "the tone goes on for more than a second"},
      {"a tone 3 Hz off", MixFixture(), kToneC + 3, "no peak within 2 Hz of uid 13's 903.00 Hz"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = mixedDir("bad" + std::to_string(index++));
    fs::remove_all(dir);
    ASSERT_NO_FATAL_FAILURE(writeMixedRecording(dir, c.fixture));
    MixedRequest request = mixedRequest();
    request.toneHz[kUserC] = c.toneCHz;
    const std::string text = linesOf(checkMixed(dir.string(), request));
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_NE(text.find("FAIL"), std::string::npos) << text;
    fs::remove_all(dir);
  }
}

TEST(MixedCheck, TonePeaksAndLayoutsAreRead) {
  // Three tones of different levels, each found within a small fraction of a hertz.
  std::vector<float> samples(48000 * 3);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 48000;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 441.3 * t) + 0.1 * std::sin(2 * M_PI * 659.9 * t) +
                                    0.05 * std::sin(2 * M_PI * 880.25 * t));
  }
  std::vector<double> peaks = tonePeaks(samples, 48000, 3);
  ASSERT_EQ(peaks.size(), 3u);
  EXPECT_NEAR(peaks[0], 441.3, 0.1);
  EXPECT_NEAR(peaks[1], 659.9, 0.1);
  EXPECT_NEAR(peaks[2], 880.25, 0.1);
  // The 660 Hz tone ends at 2 s; the others do not count as it.
  for (size_t i = 96000; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 48000;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 441.3 * t) + 0.05 * std::sin(2 * M_PI * 880.25 * t));
  }
  EXPECT_NEAR(toneLastHeardSeconds(samples, 48000, 659.9), 2.0, 0.11);
  EXPECT_NEAR(toneLastHeardSeconds(samples, 48000, 441.3), 3.0, 0.11);

  MixLayout layout;
  ASSERT_TRUE(parseMixLayout("1:0,0,0.5,0.5;22:0.5,0.5,0.5,0.5", &layout));
  ASSERT_EQ(layout.size(), 2u);
  EXPECT_EQ(layout[1].uid, 22u);
  EXPECT_DOUBLE_EQ(layout[1].x, 0.5);
  for (const char* bad : {"", "1:0,0,0.5", "1:0,0,0.5,0.5x", "-1:0,0,1,1", "1:0.5,0,0.6,1", "1:0,0,0,1", "1:0,0,1,1;"}) {
    EXPECT_FALSE(parseMixLayout(bad, &layout)) << bad;
  }
}

}  // namespace
}  // namespace tools
}  // namespace tavro
