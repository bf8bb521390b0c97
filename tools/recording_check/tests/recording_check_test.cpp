// The recording checker over a real recording: the recorder's own MediaFile writes an H.264 user
// (MP4 and a 440 Hz AAC tone) and a VP8 user (WebM) with their info files, from x264 and libvpx
// frames whose sent records (Annex-B, IVF) are written as the talker writes them. Each test works
// on its own copy of that folder.
#include "recording_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "corvane/media_file.h"
#include "media_sources/media_sources.h"
#include "test_support.h"

namespace tavro {
namespace tools {
namespace {

namespace fs = std::filesystem;
using namespace recording_check;
using media_sources::AccessUnit;

constexpr uint32_t kH264Uid = 1;
constexpr uint32_t kVp8Uid = 2;
constexpr int kH264Frames = 45;
constexpr int kVp8Frames = 30;

uint64_t g_tick = 1000000;
uint64_t tickMs() { return g_tick; }
uint64_t wallMs() { return 1765000000000ull + g_tick; }

std::string bytesOf(const std::vector<AccessUnit>& units) {
  std::string out;
  for (const AccessUnit& u : units) out.append(u.bytes.begin(), u.bytes.end());
  return out;
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// An IVF record as the talker writes it.
std::string ivfOf(const std::vector<AccessUnit>& units) {
  std::string out = std::string("DKIF") + std::string("\0\0\x20\0VP80", 8);
  out += std::string("\xA0\0\x78\0", 4);  // 160 x 120
  put32(out, 30);
  put32(out, 1);
  put32(out, static_cast<uint32_t>(units.size()));
  put32(out, 0);
  for (size_t i = 0; i < units.size(); ++i) {
    put32(out, static_cast<uint32_t>(units[i].bytes.size()));
    put32(out, static_cast<uint32_t>(i));
    put32(out, 0);
    out.append(units[i].bytes.begin(), units[i].bytes.end());
  }
  return out;
}

using corvane_test::readFile;
using corvane_test::writeFile;

class RecordingCheck : public ::testing::Test {
 protected:
  // The recording every test starts from, made once.
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path() / ("recording_check_" + std::to_string(::getpid()));
    fs::create_directories(base_ / "rec");
    recording::MediaFile::setRecordingDir((base_ / "rec").string() + "/");
    recording::MediaFile::setMixedVideoAudio(false);

    media_sources::H264Source h264(320, 180, 30);
    media_sources::Vp8Source vp8(160, 120);
    media_sources::SineSource tone(440.0);
    h264Units_ = new std::vector<AccessUnit>();
    vp8Units_ = new std::vector<AccessUnit>();
    for (int i = 0; i < kH264Frames + 1; ++i) h264Units_->push_back(h264.next());  // the last is never recorded
    for (int i = 0; i < kVp8Frames + 1; ++i) vp8Units_->push_back(vp8.next(i == 0));
    {
      recording::MediaFile one(kH264Uid, base_.string(), &tickMs, &wallMs);
      recording::MediaFile two(kVp8Uid, base_.string(), &tickMs, &wallMs);
      one.UpdateUserOfflineStatePerJoin(false);
      two.UpdateUserOfflineStatePerJoin(false);
      one.requestAudioRecord();
      uint32_t ts = 9000;
      for (int block = 0; block < 300; ++block) {  // 3 s of audio, a video frame every 3rd block
        const std::vector<int16_t> pcm = tone.next();
        ASSERT_EQ(0, one.writeAudio(pcm.data(), 960));
        const int frame = block / 3;
        if (block % 3 == 0 && frame < kH264Frames) {
          const AccessUnit& u = (*h264Units_)[static_cast<size_t>(frame)];
          ASSERT_EQ(0, one.WriteVideo(ts, 127, u.bytes.data(), static_cast<int>(u.bytes.size()), 0, u.frame_type,
                                      0, 0));
        }
        if (block % 3 == 0 && frame < kVp8Frames) {
          const AccessUnit& u = (*vp8Units_)[static_cast<size_t>(frame)];
          ASSERT_EQ(0, two.WriteVideo(ts, 100, u.bytes.data(), static_cast<int>(u.bytes.size()), 0, u.frame_type,
                                      0, 0));
        }
        if (block % 3 == 0) ts += 2700;
        g_tick += 10;
      }
      one.stopVideoRecord();
      one.stopAudioRecord();
      two.stopVideoRecord();
    }
    std::vector<AccessUnit> sentH264(h264Units_->begin(), h264Units_->begin() + kH264Frames);
    std::vector<AccessUnit> sentVp8(vp8Units_->begin(), vp8Units_->begin() + kVp8Frames);
    writeFile((base_ / "sent1.h264").string(), bytesOf(sentH264));
    writeFile((base_ / "sent2.ivf").string(), ivfOf(sentVp8));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
    delete h264Units_;
    delete vp8Units_;
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("recording_check_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy(base_ / "rec", dir_ / "rec");
    fs::copy_file(base_ / "sent1.h264", dir_ / "sent1.h264");
    fs::copy_file(base_ / "sent2.ivf", dir_ / "sent2.ivf");
    request_.folder = (dir_ / "rec").string();
    request_.h264[kH264Uid] = (dir_ / "sent1.h264").string();
    request_.vp8[kVp8Uid] = (dir_ / "sent2.ivf").string();
    request_.toneHz[kH264Uid] = 440.0;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string rec() const { return (dir_ / "rec").string(); }
  std::string only(const std::string& extension, uint32_t uid) const {
    std::vector<std::string> files = userFiles(rec(), uid, extension);
    EXPECT_EQ(files.size(), 1u) << extension;
    return files.empty() ? std::string() : files[0];
  }

  static fs::path base_;
  static std::vector<AccessUnit>* h264Units_;
  static std::vector<AccessUnit>* vp8Units_;
  fs::path dir_;
  CheckRequest request_;
};

fs::path RecordingCheck::base_;
std::vector<AccessUnit>* RecordingCheck::h264Units_ = nullptr;
std::vector<AccessUnit>* RecordingCheck::vp8Units_ = nullptr;

TEST_F(RecordingCheck, PassesWhatWasRecordedAsSent) {
  std::string report;
  EXPECT_TRUE(checkRecording(request_, &report)) << report;
  EXPECT_NE(report.find("PASS h264 uid 1: 45 frames in 1 file"), std::string::npos) << report;
  EXPECT_NE(report.find("PASS vp8 uid 2: 30 frames in 1 file"), std::string::npos) << report;
  EXPECT_NE(report.find("PASS tone uid 1: 1 AAC file, dominant 440.0"), std::string::npos) << report;
  EXPECT_NE(report.find("PASS info"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 35), "recording_check: all checks passed\n");
}

TEST_F(RecordingCheck, H264DifferencesNameTheFrame) {
  const std::string sent = readFile(request_.h264[kH264Uid]);
  const std::vector<recording_check::AccessUnit> units = splitAccessUnits(sent);
  ASSERT_EQ(units.size(), static_cast<size_t>(kH264Frames));
  std::string flipped = sent;
  flipped[units[20].offset + units[20].size - 3] ^= 0x10;
  std::string missing = sent;
  missing.erase(units[10].offset, units[10].size);
  std::string extra = sent + std::string((*h264Units_)[kH264Frames].bytes.begin(), (*h264Units_)[kH264Frames].bytes.end());
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> said;
  } cases[] = {
      {"one flipped byte", flipped, {"frame 20 differs", "first differing byte at offset " + std::to_string(units[20].size - 3)}},
      {"a frame the recording has that was not sent", missing,
       {"recorded 45 frames in 1 file, sent 44", "frame 10 differs"}},
      {"a frame sent but not recorded", extra, {"recorded 45 frames in 1 file, sent 46", "frame 45 was sent but not recorded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(request_.h264[kH264Uid], c.sent);
    Verdict v = checkH264(rec(), kH264Uid, request_.h264[kH264Uid], TAVRO_FFMPEG_PROGRAM);
    EXPECT_FALSE(v.passed);
    EXPECT_EQ(v.line.compare(0, 5, "FAIL "), 0) << v.line;
    for (const std::string& s : c.said) EXPECT_NE(v.line.find(s), std::string::npos) << v.line;
  }
  std::string report;
  EXPECT_FALSE(checkRecording(request_, &report));
  EXPECT_NE(report.find("recording_check: 1 of 4 checks failed"), std::string::npos) << report;
}

TEST_F(RecordingCheck, Vp8CountsAndDecodeErrorsFail) {
  std::vector<AccessUnit> more(vp8Units_->begin(), vp8Units_->end());
  writeFile(request_.vp8[kVp8Uid], ivfOf(more));
  Verdict v = checkVp8(rec(), kVp8Uid, request_.vp8[kVp8Uid], TAVRO_FFMPEG_PROGRAM);
  EXPECT_FALSE(v.passed);
  EXPECT_NE(v.line.find("recorded 30 frames in 1 file, sent 31"), std::string::npos) << v.line;

  // A truncated record is named, not counted short.
  std::string ivf = ivfOf(std::vector<AccessUnit>(vp8Units_->begin(), vp8Units_->begin() + kVp8Frames));
  writeFile(request_.vp8[kVp8Uid], ivf.substr(0, ivf.size() - 5));
  v = checkVp8(rec(), kVp8Uid, request_.vp8[kVp8Uid], TAVRO_FFMPEG_PROGRAM);
  EXPECT_NE(v.line.find("ends inside frame 29"), std::string::npos) << v.line;
  // So is one whose header claims more bytes than the file has.
  std::string longHeader = ivf.substr(0, 40);
  longHeader[6] = 100;
  longHeader[7] = 0;
  writeFile(request_.vp8[kVp8Uid], longHeader);
  v = checkVp8(rec(), kVp8Uid, request_.vp8[kVp8Uid], TAVRO_FFMPEG_PROGRAM);
  EXPECT_NE(v.line.find("ends inside its 100-byte header"), std::string::npos) << v.line;

  // A WebM whose data is damaged does not decode cleanly.
  writeFile(request_.vp8[kVp8Uid], ivf);
  const std::string webm = only(".webm", kVp8Uid);
  std::string bytes = readFile(webm);
  writeFile(webm, bytes.substr(0, bytes.size() * 2 / 3));
  v = checkVp8(rec(), kVp8Uid, request_.vp8[kVp8Uid], TAVRO_FFMPEG_PROGRAM);
  EXPECT_FALSE(v.passed) << v.line;
  EXPECT_NE(v.line.find("does not decode cleanly"), std::string::npos) << v.line;
}

// A receiver's frame times follow the network: frames closer together than the mean frame period
// (here 10 ms and 50 ms apart in turn) are a clean WebM, not a decode error.
TEST_F(RecordingCheck, Vp8AtAVariableFrameRateDecodesCleanly) {
  constexpr uint32_t kUid = 3;
  constexpr int kFrames = 20;
  recording::MediaFile::setRecordingDir(rec() + "/");
  {
    recording::MediaFile three(kUid, dir_.string(), &tickMs, &wallMs);
    three.UpdateUserOfflineStatePerJoin(false);
    uint32_t ts = 9000;
    for (int i = 0; i < kFrames; ++i) {
      const AccessUnit& u = (*vp8Units_)[static_cast<size_t>(i)];
      ASSERT_EQ(0, three.WriteVideo(ts, 100, u.bytes.data(), static_cast<int>(u.bytes.size()), 0, u.frame_type, 0,
                                    0));
      ts += i % 2 == 0 ? 900 : 4500;
      g_tick += i % 2 == 0 ? 10 : 50;
    }
    three.stopVideoRecord();
  }
  const std::string sent = (dir_ / "sent3.ivf").string();
  writeFile(sent, ivfOf(std::vector<AccessUnit>(vp8Units_->begin(), vp8Units_->begin() + kFrames)));
  Verdict v = checkVp8(rec(), kUid, sent, TAVRO_FFMPEG_PROGRAM);
  EXPECT_TRUE(v.passed) << v.line;
}

// The recorded AAC tone has no gap; a limit is checked for a user whose tone is given.
TEST_F(RecordingCheck, ToneGapOfTheRecordedAacTone) {
  Verdict v = checkToneGap(rec(), kH264Uid, 440.0, 200);
  EXPECT_TRUE(v.passed) << v.line;
  EXPECT_NE(v.line.find("longest gap in the 440.00 Hz tone 0 ms (limit 200 ms)"), std::string::npos) << v.line;
  EXPECT_FALSE(checkToneGap(rec(), 9, 440.0, 200).passed) << "a user without audio";
  request_.maxToneGapMs[kH264Uid] = 200;
  std::string report;
  EXPECT_TRUE(checkRecording(request_, &report)) << report;
  request_.maxToneGapMs[kVp8Uid] = 200;  // no tone given for it
  report.clear();
  EXPECT_FALSE(checkRecording(request_, &report));
  EXPECT_NE(report.find("FAIL gap uid 2: no tone given for the user"), std::string::npos) << report;
}

TEST_F(RecordingCheck, ToneOffByMoreThanTheToleranceFails) {
  Verdict v = checkTone(rec(), kH264Uid, 450.0, 2.0);
  EXPECT_FALSE(v.passed);
  EXPECT_NE(v.line.find("sent 450.00 Hz"), std::string::npos) << v.line;
  EXPECT_NE(v.line.find("dominant 440.0"), std::string::npos) << v.line;
  EXPECT_TRUE(checkTone(rec(), kH264Uid, 441.5, 2.0).passed);
  EXPECT_FALSE(checkTone(rec(), 9, 440.0, 2.0).passed) << "a user without audio";
}

TEST_F(RecordingCheck, InfoFilesMustListEveryFileAndOnlyFilesThatExist) {
  EXPECT_TRUE(checkInfoFiles(rec()).passed) << checkInfoFiles(rec()).line;

  const std::string stray = "1_20991231235959999.aac";
  fs::copy_file(only(".aac", kH264Uid), rec() + "/" + stray);
  Verdict v = checkInfoFiles(rec());
  EXPECT_FALSE(v.passed);
  EXPECT_NE(v.line.find(stray + " is not listed by an info file of uid 1"), std::string::npos) << v.line;
  fs::remove(rec() + "/" + stray);

  const std::string webm = only(".webm", kVp8Uid);
  fs::remove(webm);
  v = checkInfoFiles(rec());
  EXPECT_FALSE(v.passed);
  EXPECT_NE(v.line.find(fs::path(webm).filename().string() + ", which does not exist"), std::string::npos) << v.line;
}

TEST(DominantFrequency, FindsASteadyToneToAHundredthOfAHertz) {
  for (double hz : {100.0, 440.0, 441.37, 1000.25, 7000.3}) {
    for (int rate : {16000, 48000}) {
      std::vector<float> s(static_cast<size_t>(rate) * 2);
      for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / rate) +
                                  0.05 * std::sin(2 * 3.14159265358979 * 60 * static_cast<double>(i) / rate));
      }
      if (hz >= rate / 2.0) continue;
      EXPECT_NEAR(dominantFrequency(s, rate), hz, 0.01) << hz << " Hz at " << rate;
    }
  }
  EXPECT_EQ(dominantFrequency(std::vector<float>(100), 48000), 0);
}

// A receiver's jitter buffer that stretches or shortens the audio (packets that came in a burst)
// splices the tone: its pitch stays, its phase jumps at each splice, and a splice may leave a
// short gap. The tone is still read to a small fraction of a hertz; a tone shifted everywhere
// (resampled at a wrong rate) is read as shifted, splices or not.
struct Splice {
  double at;         // seconds into the tone
  double jump;       // radians its phase jumps by there
  double gapMs = 0;  // silence left there
};

// A tone of hz (times `scale`, a resampling error) with splices; 5 s at 48 kHz.
std::vector<float> splicedTone(double hz, const std::vector<Splice>& splices, double scale = 1.0,
                               double amplitude = 0.3) {
  const int rate = 48000;
  std::vector<float> s(static_cast<size_t>(rate) * 5);
  double offset = 0;
  size_t next = 0;
  size_t silentUntil = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (next < splices.size() && static_cast<double>(i) >= splices[next].at * rate) {
      offset += splices[next].jump;
      silentUntil = i + static_cast<size_t>(splices[next].gapMs * rate / 1000);
      ++next;
    }
    const double phase = 2 * 3.14159265358979 * hz * scale * static_cast<double>(i) / rate + offset;
    s[i] = i < silentUntil ? 0.0f : static_cast<float>(amplitude * std::sin(phase));
  }
  return s;
}

// Splices every `everyMs` from `from` to `to` seconds, each jumping the phase by `jump`.
std::vector<Splice> spliceRun(double from, double to, double everyMs, double jump) {
  std::vector<Splice> out;
  for (double t = from; t < to; t += everyMs / 1000) out.push_back({t, jump});
  return out;
}

TEST(ToneFrequency, ReadsTheTonesPitchThroughSplicesButNotThroughAShift) {
  struct Row {
    const char* name;
    double hz;
    std::vector<Splice> splices;
    double scale;
    double expected;
  };
  const Row rows[] = {
      {"clean", 440, {}, 1.0, 440},
      {"a 20 ms cut with a phase jump in the middle", 440, {{2.5, 2.0, 20}}, 1.0, 440},
      // As recorded on a loaded machine: a splice every 80 ms for 2.5 s, each shortening.
      {"a run of shortening splices", 880, spliceRun(1.5, 4.0, 80, 2.4), 1.0, 880},
      // And lengthening: a splice every 60-ish ms for 3 s of the 5, half a period each.
      {"a run of lengthening splices", 830, spliceRun(1.0, 4.0, 63, -2.9), 1.0, 830},
      {"several splices, some with gaps", 660,
       {{0.7, 1.0, 10}, {1.3, -2.5}, {2.2, 3.0, 5}, {2.9, -1.2}, {3.4, 2.2, 20}, {4.1, -3.0}}, 1.0, 660},
      {"resampled by 0.5 %", 440, {}, 1.005, 442.2},
      {"resampled by 0.5 % with splices", 880, spliceRun(1.5, 4.0, 80, 2.4), 1.005, 884.4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> s = splicedTone(row.hz, row.splices, row.scale);
    EXPECT_NEAR(dominantFrequency(s, 48000), row.expected, 0.05);
    const std::vector<double> peaks = tonePeaks(s, 48000, 1);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_NEAR(peaks[0], row.expected, 0.05);
  }
}

// Mixed tones, one of them spliced for most of the recording: each is read as sent.
TEST(ToneFrequency, ReadsMixedTonesWhenOneIsSpliced) {
  std::vector<float> a = splicedTone(440, {}, 1.0, 0.25);
  const std::vector<float> b = splicedTone(620, spliceRun(0.8, 4.2, 70, -2.9), 1.0, 0.25);
  const std::vector<float> c = splicedTone(830, {{2.0, 1.5, 20}}, 1.0, 0.2);
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i] + c[i];
  std::vector<double> peaks = tonePeaks(a, 48000, 3);
  ASSERT_EQ(peaks.size(), 3u);
  std::sort(peaks.begin(), peaks.end());
  EXPECT_NEAR(peaks[0], 440, 0.05);
  EXPECT_NEAR(peaks[1], 620, 0.05);
  EXPECT_NEAR(peaks[2], 830, 0.05);
}

// The same through the recorder's AAC writer and the checker's decoder: a spliced tone passes
// the tone check, one resampled by 0.5 % fails it.
TEST_F(RecordingCheck, ToneCheckReadsThePitchOfARecordedSplicedTone) {
  struct Row {
    uint32_t uid;
    double scale;
    bool passes;
    double reads;
  } rows[] = {{4, 1.0, true, 880}, {5, 1.005, false, 884.4}};
  recording::MediaFile::setRecordingDir(rec() + "/");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uid);
    const std::vector<float> tone = splicedTone(880, spliceRun(1.5, 4.0, 80, 2.4), row.scale);
    {
      recording::MediaFile file(row.uid, dir_.string(), &tickMs, &wallMs);
      file.UpdateUserOfflineStatePerJoin(false);
      file.requestAudioRecord();
      std::vector<int16_t> pcm(480);
      for (size_t at = 0; at + pcm.size() <= tone.size(); at += pcm.size()) {
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(std::lround(tone[at + i] * 32767));
        ASSERT_EQ(0, file.writeAudio(pcm.data(), static_cast<int>(pcm.size() * 2)));
        g_tick += 10;
      }
      file.stopAudioRecord();
    }
    const Verdict v = checkTone(rec(), row.uid, 880.0, 2.0);
    EXPECT_EQ(v.passed, row.passes) << v.line;
    const size_t at = v.line.find("dominant ");
    ASSERT_NE(at, std::string::npos) << v.line;
    EXPECT_NEAR(std::strtod(v.line.c_str() + at + 9, nullptr), row.reads, 0.1) << v.line;
  }
}

// The longest gap in a tone: silence or noise in its place counts, quiet lead-in and tail do
// not, a tone at a tenth of its level is not heard; counted from a while after its start, what
// lies before does not count.
TEST(LongestToneGap, MeasuresSilenceAndNoiseBetweenWhereTheToneIsHeard) {
  struct Piece {
    double seconds;
    double toneAmplitude;
    double noiseAmplitude;
  };
  struct Row {
    const char* name;
    std::vector<Piece> pieces;
    double gapMs;
    double fromMs = 0;
  };
  const Row rows[] = {
      {"steady", {{3, 0.3, 0}}, 0},
      {"300 ms of silence", {{1, 0.3, 0}, {0.3, 0, 0}, {1, 0.3, 0}}, 300},
      {"150 ms of noise", {{1, 0.3, 0}, {0.15, 0, 0.3}, {1, 0.3, 0}}, 150},
      {"quiet start and end", {{0.5, 0, 0.001}, {2, 0.3, 0}, {0.4, 0, 0}}, 0},
      {"200 ms at a tenth", {{1, 0.3, 0}, {0.2, 0.03, 0}, {1, 0.3, 0}}, 200},
      {"never heard", {{1, 0, 0.2}}, 1000},
      {"100 ms at the start", {{0.2, 0.3, 0}, {0.1, 0, 0}, {2, 0.3, 0}}, 100},
      {"100 ms at the start, from 1 s on", {{0.2, 0.3, 0}, {0.1, 0, 0}, {2, 0.3, 0}}, 0, 1000},
      {"a gap across the 1 s mark", {{0.9, 0.3, 0}, {0.3, 0, 0}, {1, 0.3, 0}}, 200, 1000},
      {"a gap after 1 s", {{0.2, 0.3, 0}, {0.1, 0, 0}, {1, 0.3, 0}, {0.15, 0, 0.3}, {1, 0.3, 0}}, 150, 1000},
  };
  const int rate = 48000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<float> s;
    uint32_t noise = 12345;
    for (const Piece& p : row.pieces) {
      const size_t n = static_cast<size_t>(p.seconds * rate);
      for (size_t i = 0; i < n; ++i) {
        noise = noise * 1103515245u + 12345u;
        const double t = static_cast<double>(s.size()) / rate;
        s.push_back(static_cast<float>(p.toneAmplitude * std::sin(2 * 3.14159265358979 * 440 * t) +
                                       p.noiseAmplitude * ((noise >> 8) / 8388608.0 - 1)));
      }
    }
    EXPECT_NEAR(longestToneGapMs(s, rate, 440, row.fromMs), row.gapMs, 10);
  }
}

TEST(SplitAccessUnits, StartsAUnitAtParameterSetsAndFirstSlicesAfterASlice) {
  const std::string sc4("\0\0\0\1", 4), sc3("\0\0\1", 3);
  // SPS PPS IDR(first mb 0) | slice(first mb 0) slice(first mb != 0) | AUD slice(first mb 0)
  const std::string stream = sc4 + "\x67\x42" + sc4 + "\x68\xCE" + sc4 + "\x65\x88\x84" + sc3 + "\x41\x9A" + sc3 +
                             "\x41\x22" + sc4 + "\x09\xF0" + sc3 + "\x01\x80";
  const std::vector<recording_check::AccessUnit> units = splitAccessUnits(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].nalTypes, (std::vector<int>{7, 8, 5}));
  EXPECT_EQ(units[0].startCodeLengths, (std::vector<int>{4, 4, 4}));
  EXPECT_EQ(units[1].nalTypes, (std::vector<int>{1, 1}));
  EXPECT_EQ(units[2].nalTypes, (std::vector<int>{9, 1}));
  EXPECT_EQ(units[0].size + units[1].size + units[2].size, stream.size());
  EXPECT_EQ(units[1].offset, units[0].size);
  EXPECT_TRUE(splitAccessUnits(std::string()).empty());
  EXPECT_EQ(splitAccessUnits(std::string("\1\2\3")).size(), 1u) << "bytes without a start code stay one unit";
}

int runChecker(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{RECORDING_CHECK_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  const corvane_test::ProgramResult r = corvane_test::runProgram(argv);
  *out += r.out;
  return r.status;
}

TEST_F(RecordingCheck, ProgramPrintsVerdictsAndExitsByThem) {
  const std::string h264 = "--h264=1=" + request_.h264[kH264Uid];
  const std::string vp8 = "--vp8=2=" + request_.vp8[kVp8Uid];
  std::string out;
  EXPECT_EQ(runChecker({h264, vp8, "--tone=1=440", "--max-gap=1=200", rec()}, &out), 0) << out;
  EXPECT_NE(out.find("PASS gap uid 1"), std::string::npos) << out;
  EXPECT_NE(out.find("recording_check: all checks passed"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(runChecker({h264, "--tone=1=450", rec()}, &out), 1) << out;
  EXPECT_NE(out.find("FAIL tone uid 1"), std::string::npos) << out;
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--tone=x=440", rec()}, {"--tone=1=440"}, {"--h264=1", rec()},
        {"--max-gap=1=0", rec()}}) {
    out.clear();
    EXPECT_EQ(runChecker(bad, &out), 2) << bad[0];
  }
}

}  // namespace
}  // namespace tools
}  // namespace tavro
