// MediaFile: audio into ".aac" files and, with mixedVideoAudio, into the MP4.
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <thread>

#include "media_file_fixture.h"

using tavro::recording::MediaFile;

namespace corvane_test {
namespace {

class MediaFileAudio : public MediaFileFixture {
 protected:
  void sendAudio(MediaFile& f, SineSource& sine, int blocks) {
    for (int i = 0; i < blocks; ++i) {
      const std::vector<int16_t> block = sine.next();
      ASSERT_EQ(0, f.writeAudio(block.data(), 960));
    }
  }
};

TEST_F(MediaFileAudio, AacFileHoldsTwoSecondsOfTheSine) {
  auto file = make(55);
  SineSource sine(1000);
  sendAudio(*file, sine, 50);  // before the engine's audio start: ignored
  EXPECT_TRUE(listFiles(dir_.path(), ".aac").empty());

  file->requestAudioRecord();
  sendAudio(*file, sine, 200);
  file->stopAudioRecord();
  file->requestAudioRecord();  // the next start records into a new file
  sendAudio(*file, sine, 20);
  file.reset();

  const std::vector<std::string> names = listFiles(dir_.path(), ".aac");
  ASSERT_EQ(2u, names.size());
  EXPECT_TRUE(isMediaFileName(names[0], "55", ".aac"));
  const std::string path = dir_.file(names[0]);
  EXPECT_EQ("aac", probeFormat(path)) << "ADTS";
  auto stream = probeStream(path, "a:0", "codec_name,profile,sample_rate,channels,nb_read_packets");
  EXPECT_EQ("aac", stream["codec_name"]);
  EXPECT_EQ("LC", stream["profile"]);
  EXPECT_EQ("48000", stream["sample_rate"]);
  EXPECT_EQ("1", stream["channels"]);
  const double seconds = std::atoi(stream["nb_read_packets"].c_str()) * 1024.0 / 48000.0;
  EXPECT_NEAR(2.0, seconds, 0.1);
  EXPECT_NEAR(2.0, std::atof(probeFormatEntry(path, "duration").c_str()), 0.2);

  std::vector<float> pcm;
  int rate = 0;
  ASSERT_TRUE(decodeAudio(path, &pcm, &rate));
  EXPECT_EQ(48000, rate);
  EXPECT_NEAR(2.0, pcm.size() / 48000.0, 0.1);
  EXPECT_NEAR(1000.0, zeroCrossingFrequency(pcm, rate), 5.0);

  const std::vector<std::string> lines = readLines(dir_.file(listFiles(dir_.path(), ".txt").at(0)));
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("0.000 " + names[0] + " create ", lines[0]);
  EXPECT_EQ("0.000 " + names[0] + " close ", lines[1]);
  EXPECT_EQ("0.000 " + names[1] + " create ", lines[2]);
  EXPECT_EQ("0.000 " + names[1] + " close ", lines[3]);
}

// The AAC file reaches the disk once a second of the monotonic clock and at its close, not
// after every frame: a reader of the growing file sees the frames of the last second come in
// one write.
TEST_F(MediaFileAudio, AacFileIsFlushedOnceASecondAndAtClose) {
  auto file = make(56);
  SineSource sine(1000);
  file->requestAudioRecord();
  sendAudio(*file, sine, 1);
  const std::vector<std::string> names = listFiles(dir_.path(), ".aac");
  ASSERT_EQ(1u, names.size());
  const std::string path = dir_.file(names[0]);
  auto onDisk = [&] { return readFile(path).size(); };
  // Under a second of audio whose clock stands still: nothing written yet (the frames of a
  // few blocks fit the stream's buffer).
  sendAudio(*file, sine, 20);
  EXPECT_EQ(0u, onDisk());
  advanceFakeClock(999);
  sendAudio(*file, sine, 3);
  EXPECT_EQ(0u, onDisk());
  advanceFakeClock(1);
  sendAudio(*file, sine, 3);  // the first frame after the second flushes all before it
  const size_t flushed = onDisk();
  EXPECT_GT(flushed, 0u);
  sendAudio(*file, sine, 6);
  EXPECT_EQ(flushed, onDisk());
  file->stopAudioRecord();
  EXPECT_GT(onDisk(), flushed);
  EXPECT_EQ("aac", probeFormat(path));
}

// The samples wait and are encoded a second at a time: the file holds the very bytes that
// encoding each 10 ms block on its arrival gives, whether the batches end by the clock, by
// their size while the clock stands still, or at the file's close.
TEST_F(MediaFileAudio, BatchedEncodingGivesTheBytesOfBlockByBlockEncoding) {
  using namespace tavro::recording;
  struct Case {
    const char* name;
    uint64_t tick_ms;  // clock step per block
    int blocks;
  };
  for (const Case& c : {Case{"clock runs", 10, 347}, Case{"clock stands still", 0, 347},
                        Case{"closed within the first second", 10, 61}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MediaFile::setRecordingDir(dir.path());
    auto file = std::unique_ptr<MediaFile>(new MediaFile(58, dir.path(), &fakeClock, &fakeWallClockMs));
    file->UpdateUserOfflineStatePerJoin(false);
    file->requestAudioRecord();
    aac_encoder* direct = nullptr;
    aac_encoder_info info;
    ASSERT_EQ(0, openAacEncoder(&direct));
    ASSERT_EQ(0, initAacEncoder(direct, 48000, 1, 48000, &info));
    std::string expected;
    uint8_t out[MediaFile::kAacBufferSize];
    SineSource sine(1000);
    for (int i = 0; i < c.blocks; ++i) {
      const std::vector<int16_t> block = sine.next();
      ASSERT_EQ(0, file->writeAudio(block.data(), 960));
      const int n = encodeAacFrame(direct, block.data(), 480, out, sizeof(out));
      ASSERT_GE(n, 0);
      expected.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
      advanceFakeClock(c.tick_ms);
    }
    const int tail = flushAacEncoder(direct, out, sizeof(out));
    ASSERT_GE(tail, 0);
    expected.append(reinterpret_cast<const char*>(out), static_cast<size_t>(tail));
    closeAacEncoder(direct);
    file->stopAudioRecord();
    file.reset();
    const std::vector<std::string> names = listFiles(dir.path(), ".aac");
    ASSERT_EQ(1u, names.size());
    const std::string written = readFile(dir.file(names[0]));
    EXPECT_EQ(expected.size(), written.size());
    EXPECT_TRUE(expected == written);
  }
  MediaFile::setRecordingDir(dir_.path());
}

// The encoder holds up to a frame of samples plus its look-ahead: a file that
// ends without draining it loses its last 20 to 40 ms.
TEST_F(MediaFileAudio, FileEndsWithTheLastSamples) {
  for (bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed MP4" : "AAC file");
    TempDir dir;
    MediaFile::setRecordingDir(dir.path());
    MediaFile::setMixedVideoAudio(mixed);
    auto file = std::unique_ptr<MediaFile>(new MediaFile(57, dir.path(), &fakeClock, &fakeWallClockMs));
    file->UpdateUserOfflineStatePerJoin(false);
    file->requestAudioRecord();
    H264Source video(160, 96, 5);
    uint32_t ts = 1;
    SineSource sine(1000);
    const int kBlocks = 101;  // 48,480 samples: not a whole number of frames
    for (int i = 0; i < kBlocks; ++i) {
      if (mixed && i % 3 == 0) {
        const AccessUnit u = video.next();
        ASSERT_EQ(0, file->WriteVideo(ts += 2700, 127, u.bytes.data(),
                                      static_cast<int>(u.bytes.size()), 0, u.frame_type, 0, 0));
      }
      const std::vector<int16_t> block = sine.next();
      ASSERT_EQ(0, file->writeAudio(block.data(), 960));
      advanceFakeClock(10);
    }
    file->stopAudioRecord();
    file.reset();
    const std::vector<std::string> names = listFiles(dir.path(), mixed ? ".mp4" : ".aac");
    ASSERT_EQ(1u, names.size());
    std::vector<float> pcm;
    int rate = 0;
    ASSERT_TRUE(decodeAudio(dir.file(names[0]), &pcm, &rate));
    const size_t fed = kBlocks * 480;
    // The encoder's 1024 samples of delay come first; the drain completes
    // the last, shorter frame.
    const size_t delay = 1024;
    EXPECT_EQ(pcm.size(), (fed + delay + 1023) / 1024 * 1024);
    ASSERT_GE(pcm.size(), fed + delay);
    // The last 10 ms fed are in the file as loud as the rest.
    auto rms = [&](size_t from, size_t count) {
      double sum = 0;
      for (size_t i = from; i < from + count; ++i) sum += pcm[i] * pcm[i];
      return std::sqrt(sum / count);
    };
    const double middle = rms(delay + fed / 2, 480);
    const double tail = rms(delay + fed - 480, 480);
    EXPECT_GT(middle, 0.1);
    EXPECT_GT(tail, middle / 2) << "middle " << middle;
  }
  MediaFile::setRecordingDir(dir_.path());
  MediaFile::setMixedVideoAudio(false);
}

// Mixed mode: when the video side closes the shared MP4 while the audio runs on (the engine
// stops the video, or a new picture size starts a new file), the file's audio track ends with
// the last samples given before the close, and the next file's track starts afresh with what
// came after: every sample lands in one file, none is lost or moved.
TEST_F(MediaFileAudio, VideoClosingTheSharedFileWritesTheAudioTailFirst) {
  struct Case {
    const char* name;
    bool resize;  // a larger picture size restarts the file; else the engine stops the video
  };
  for (const Case& c : {Case{"video stop", false}, Case{"size change", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MediaFile::setRecordingDir(dir.path());
    MediaFile::setMixedVideoAudio(true);
    auto file = std::unique_ptr<MediaFile>(new MediaFile(0, dir.path(), &fakeClock, &fakeWallClockMs));
    file->UpdateUserOfflineStatePerJoin(false);
    file->requestAudioRecord();
    H264Source small(160, 96, 5);
    H264Source large(320, 192, 5);
    uint32_t ts = 1;
    SineSource sine(1000);
    const int kBefore = 101;  // 48,480 samples: the encoder holds part of a frame at the close
    const int kAfter = 57;
    for (int i = 0; i < kBefore + kAfter; ++i) {
      const bool closing = i == kBefore;
      if (closing && !c.resize) file->stopVideoRecord();
      if (i % 3 == 0 && (i < kBefore || c.resize)) {
        const AccessUnit u = (i < kBefore ? small : large).next();
        ASSERT_EQ(0, file->WriteVideo(ts += 2700, 127, u.bytes.data(),
                                      static_cast<int>(u.bytes.size()), 0, u.frame_type, 0, 0));
      } else if (closing && c.resize) {
        // The larger size comes with its first unit on this very tick.
        const AccessUnit u = large.next();
        ASSERT_EQ(0, file->WriteVideo(ts += 2700, 127, u.bytes.data(),
                                      static_cast<int>(u.bytes.size()), 0, u.frame_type, 0, 0));
      }
      const std::vector<int16_t> block = sine.next();
      ASSERT_EQ(0, file->writeAudio(block.data(), 960));
      advanceFakeClock(10);
    }
    file.reset();

    const std::vector<std::string> names = listFiles(dir.path(), ".mp4");
    ASSERT_EQ(2u, names.size());
    const size_t fed[2] = {kBefore * 480, kAfter * 480};
    for (size_t n = 0; n < 2; ++n) {
      SCOPED_TRACE(names[n]);
      std::vector<float> pcm;
      int rate = 0;
      ASSERT_TRUE(decodeAudio(dir.file(names[n]), &pcm, &rate));
      // The encoder's 1024 samples of delay, the samples given, the last shorter frame.
      const size_t delay = 1024;
      EXPECT_EQ(pcm.size(), (fed[n] + delay + 1023) / 1024 * 1024);
      ASSERT_GE(pcm.size(), fed[n] + delay);
      auto rms = [&](size_t from, size_t count) {
        double sum = 0;
        for (size_t i = from; i < from + count; ++i) sum += pcm[i] * pcm[i];
        return std::sqrt(sum / count);
      };
      // The last 10 ms given to this file are in it as loud as the rest.
      const double middle = rms(delay + fed[n] / 2, 480);
      EXPECT_GT(middle, 0.1);
      EXPECT_GT(rms(delay + fed[n] - 480, 480), middle / 2) << "middle " << middle;
      EXPECT_NEAR(1000.0, zeroCrossingFrequency(pcm, rate), 5.0);
    }
  }
  MediaFile::setRecordingDir(dir_.path());
  MediaFile::setMixedVideoAudio(false);
}

TEST_F(MediaFileAudio, FramesForTheLibraryNeedNoRecording) {
  auto file = make(56);
  SineSource sine(440);
  uint8_t out[MediaFile::kAacBufferSize];
  int frames = 0;
  for (int i = 0; i < 100; ++i) {
    const std::vector<int16_t> block = sine.next();
    const int n = file->encodeAudio(block.data(), 960, out);
    ASSERT_GE(n, 0);
    if (n > 7) {
      ++frames;
      EXPECT_EQ(0xFF, out[0]);
    }
  }
  EXPECT_GE(frames, 44);
  file.reset();  // the encoder goes with the media file
  EXPECT_TRUE(listFiles(dir_.path(), ".aac").empty());
  EXPECT_TRUE(listFiles(dir_.path(), ".mp4").empty());
}

// A folder that cannot take the audio file (gone here, a full disk in the field): every block
// tries again, as the recording must start once it can, but a failing run is logged once and
// not with two lines per 10 ms block.
TEST_F(MediaFileAudio, AudioFileThatCannotBeMadeIsRetriedQuietly) {
  const struct {
    bool mixed;
    uint32_t uid;
    const char* folder;
    const char* extension;
  } cases[] = {{false, 60, "later_aac/", ".aac"}, {true, 61, "later_mp4/", ".mp4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    const std::string folder = dir_.file(c.folder);
    MediaFile::setMixedVideoAudio(c.mixed);
    MediaFile::setRecordingDir(folder);
    auto file = make(c.uid);
    file->requestAudioRecord();
    SineSource sine(1000);
    for (int i = 0; i < 300; ++i) {
      const std::vector<int16_t> block = sine.next();
      file->writeAudio(block.data(), 960);
    }
    const std::string uid = "uid=" + std::to_string(c.uid);
    std::string text = log();
    EXPECT_EQ(1u, countOf(text, "can't create " + folder)) << text;
    EXPECT_EQ(1u, countOf(text, "startAudioRecord " + uid)) << text;

    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    sendAudio(*file, sine, 100);
    file.reset();
    text = log();
    EXPECT_EQ(1u, countOf(text, "MediaFile::created " + folder)) << text;
    const std::vector<std::string> names = listFiles(folder, c.extension);
    ASSERT_EQ(1u, names.size());
    std::vector<float> pcm;
    int rate = 0;
    ASSERT_TRUE(decodeAudio(folder + names[0], &pcm, &rate));
    EXPECT_NEAR(1.0, pcm.size() / 48000.0, 0.1);
  }
  MediaFile::setRecordingDir(dir_.path());
  MediaFile::setMixedVideoAudio(false);
}

struct MixedCase {
  const char* name;
  int audio_start_tick;  // 10 ms ticks; -1: no audio
  int audio_ticks;
  int video_start_tick;  // -1: no video
  int video_units;
  bool stop_video_early;  // the video stops while the audio goes on
  std::vector<std::vector<std::string>> files;  // codecs per file, in order
};

void PrintTo(const MixedCase& c, std::ostream* os) { *os << c.name; }

class MediaFileMixed : public MediaFileAudio,
                       public ::testing::WithParamInterface<MixedCase> {};

TEST_P(MediaFileMixed, AudioAndVideoShareTheMp4File) {
  const MixedCase& c = GetParam();
  MediaFile::setMixedVideoAudio(true);
  H264Source source(320, 180, 30);
  auto file = make(0);
  file->requestAudioRecord();
  SineSource sine(1000);
  uint32_t ts = 500;
  int sent_units = 0;
  const int ticks = std::max(c.audio_start_tick + c.audio_ticks,
                             c.video_start_tick + c.video_units * 3);
  for (int tick = 0; tick < ticks; ++tick) {
    if (c.audio_start_tick >= 0 && tick >= c.audio_start_tick &&
        tick < c.audio_start_tick + c.audio_ticks) {
      const std::vector<int16_t> block = sine.next();
      ASSERT_EQ(0, file->writeAudio(block.data(), 960)) << "tick " << tick;
    }
    if (c.video_start_tick >= 0 && tick >= c.video_start_tick &&
        (tick - c.video_start_tick) % 3 == 0 && sent_units < c.video_units) {
      const AccessUnit u = source.next();
      ASSERT_EQ(0, file->WriteVideo(ts, 127, u.bytes.data(), static_cast<int>(u.bytes.size()), 0,
                                    u.frame_type, 0, 0));
      ts += 2700;
      if (++sent_units == c.video_units && c.stop_video_early) file->stopVideoRecord();
    }
    advanceFakeClock(10);
  }
  file.reset();

  EXPECT_TRUE(listFiles(dir_.path(), ".aac").empty()) << "audio goes into the MP4 only";
  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(c.files.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string path = dir_.file(names[i]);
    std::vector<StreamInfo> streams;
    std::vector<PacketInfo> packets;
    ASSERT_TRUE(readPackets(path, &packets, &streams));
    std::vector<std::string> codecs;
    for (const StreamInfo& s : streams) codecs.push_back(s.codec);
    std::sort(codecs.begin(), codecs.end());
    EXPECT_EQ(c.files[i], codecs);
    EXPECT_EQ(static_cast<int>(codecs.size()), probeStreamCount(path));
    for (size_t s = 0; s < streams.size(); ++s) {
      if (streams[s].codec != "aac") continue;
      EXPECT_EQ(48000, streams[s].sample_rate);
      EXPECT_EQ(1, streams[s].channels);
      if (c.audio_start_tick < 0) {
        // Declared with the video before the first fragment, in case the audio came later.
        for (const PacketInfo& p : packets) EXPECT_NE(static_cast<int>(s), p.stream);
        continue;
      }
      std::vector<float> pcm;
      int rate = 0;
      ASSERT_TRUE(decodeAudio(path, &pcm, &rate));
      EXPECT_NEAR(1000.0, zeroCrossingFrequency(pcm, rate), 5.0);
    }
    if (c.files.size() == 1 && codecs.size() == 2 && c.audio_start_tick >= 0) {
      // Every unit and every audio sample is there: the samples, the
      // encoder's 1024 of delay, the last frame completed by the drain.
      int video = 0, audio = 0;
      for (const PacketInfo& p : packets) (streams[p.stream].codec == "h264" ? video : audio)++;
      EXPECT_EQ(c.video_units, video);
      EXPECT_EQ((c.audio_ticks * 480 + 1024 + 1023) / 1024, audio);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, MediaFileMixed,
    ::testing::Values(
        MixedCase{"VideoFirst", 100, 300, 0, 100, false, {{"aac", "h264"}}},
        MixedCase{"AudioFirstThenVideoWithinTheHold", 0, 400, 150, 80, false, {{"aac", "h264"}}},
        MixedCase{"AudioOnlyUser", 0, 200, -1, 0, false, {{"aac"}}},
        // The file is written as it goes: its audio track is declared before any audio came,
        // and stays empty.
        MixedCase{"VideoOnlyUser", -1, 0, 0, 60, false, {{"aac", "h264"}}},
        // Late video still shares the file: the audio is held up to 5 s (what a kill may cost
        // before the file's header is out).
        MixedCase{"VideoFourSecondsLateSharesTheFile", 0, 500, 400, 30, false,
                  {{"aac", "h264"}}},
        MixedCase{"VideoAfterTheHoldBoundStartsAFileOfItsOwn", 0, 1300, 1200, 30, false,
                  {{"aac"}, {"aac", "h264"}}},
        MixedCase{"AudioGoesOnAfterTheVideoStopped", 0, 400, 0, 40, true,
                  {{"aac", "h264"}, {"aac"}}}),
    [](const ::testing::TestParamInfo<MixedCase>& info) { return std::string(info.param.name); });

// Mixed mode: the video started while no file could be made, and the audio made the shared
// file later. The video is placed in that file's time from when it joins it, not from a start
// time of no file.
TEST_F(MediaFileAudio, VideoJoiningAFileTheAudioMadeLaterStaysInStep) {
  MediaFile::setMixedVideoAudio(true);
  H264Source source(320, 180, 30);
  const std::vector<AccessUnit> units = encode(source, 60);
  const std::string later = dir_.path() + "later/";
  MediaFile::setRecordingDir(later);
  auto file = make(0);
  file->requestAudioRecord();
  uint32_t ts = 500;
  EXPECT_EQ(-1, file->WriteVideo(ts, 127, units[0].bytes.data(),
                                 static_cast<int>(units[0].bytes.size()), 0, 2, 0, 0));
  ASSERT_EQ(0, mkdir(later.c_str(), 0777));
  SineSource sine(1000);
  size_t next = 30;  // the next key unit
  for (int tick = 0; tick < 200; ++tick) {
    const std::vector<int16_t> block = sine.next();
    ASSERT_EQ(0, file->writeAudio(block.data(), 960)) << "tick " << tick;
    if (tick >= 50 && tick % 3 == 0 && next < units.size()) {
      const AccessUnit& u = units[next++];
      ASSERT_EQ(0, file->WriteVideo(ts += 2700, 127, u.bytes.data(),
                                    static_cast<int>(u.bytes.size()), 0, u.frame_type, 0, 0));
    }
    advanceFakeClock(10);
  }
  file.reset();
  MediaFile::setRecordingDir(dir_.path());
  const std::vector<std::string> names = listFiles(later, ".mp4");
  ASSERT_EQ(1u, names.size());
  std::vector<PacketInfo> packets;
  std::vector<StreamInfo> streams;
  ASSERT_TRUE(readPackets(later + names[0], &packets, &streams));
  bool seen = false;
  for (const PacketInfo& p : packets) {
    if (streams[static_cast<size_t>(p.stream)].codec != "h264") continue;
    // The video came 500 ms after the audio began the file.
    EXPECT_NEAR(0.5, p.pts * p.time_base, 0.1);
    seen = true;
    break;
  }
  EXPECT_TRUE(seen);
}

TEST_F(MediaFileAudio, MixedPathsFromTwoThreadsKeepTheFileWhole) {
  MediaFile::setMixedVideoAudio(true);
  H264Source source(320, 180, 30);
  const std::vector<AccessUnit> units = encode(source, 90);
  auto file = make(0);
  file->requestAudioRecord();
  // The owner serialises each path with its own lock, not the two together.
  std::thread audio([&] {
    SineSource sine(1000);
    for (int i = 0; i < 300; ++i) {
      const std::vector<int16_t> block = sine.next();
      file->writeAudio(block.data(), 960);
    }
  });
  uint32_t ts = 1;
  for (const AccessUnit& u : units) {
    EXPECT_EQ(0, file->WriteVideo(ts += 3000, 127, u.bytes.data(), static_cast<int>(u.bytes.size()),
                                  0, u.frame_type, 0, 0));
  }
  audio.join();
  file.reset();
  const std::vector<std::string> names = listFiles(dir_.path(), ".mp4");
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(2, probeStreamCount(dir_.file(names[0])));
  EXPECT_EQ(90, probeDecodedFrames(dir_.file(names[0]), "v:0"));
  auto a = probeStream(dir_.file(names[0]), "a:0", "nb_read_packets");
  EXPECT_NEAR(140, std::atoi(a["nb_read_packets"].c_str()), 2);
}

// The video path closes the shared file (and drains the encoder into it) from its own thread
// while the audio path encodes: every sample given lands in exactly one file.
TEST_F(MediaFileAudio, VideoStopsOnItsThreadWhileAudioFlows) {
  MediaFile::setMixedVideoAudio(true);
  auto file = make(0);
  file->requestAudioRecord();
  const int kBlocks = 300;
  std::thread audio([&] {
    SineSource sine(1000);
    for (int i = 0; i < kBlocks; ++i) {
      const std::vector<int16_t> block = sine.next();
      file->writeAudio(block.data(), 960);
    }
  });
  uint32_t ts = 1;
  for (int round = 0; round < 6; ++round) {
    H264Source source(160, 96, 30);
    for (int i = 0; i < 10; ++i) {
      const AccessUnit u = source.next();
      EXPECT_EQ(0, file->WriteVideo(ts += 3000, 127, u.bytes.data(),
                                    static_cast<int>(u.bytes.size()), 0, u.frame_type, 0, 0));
    }
    file->stopVideoRecord();
  }
  audio.join();
  file.reset();
  // Each file with audio holds its samples, the encoder's 1024 of delay and at most one
  // frame of padding at the end.
  size_t decoded = 0;
  size_t with_audio = 0;
  for (const std::string& name : listFiles(dir_.path(), ".mp4")) {
    std::vector<StreamInfo> streams;
    std::vector<PacketInfo> packets;
    ASSERT_TRUE(readPackets(dir_.file(name), &packets, &streams)) << name;
    // A file the video began declares its audio track at once; it may stay empty.
    bool aac = false;
    for (const PacketInfo& p : packets) aac = aac || streams[p.stream].codec == "aac";
    if (!aac) continue;
    std::vector<float> pcm;
    int rate = 0;
    ASSERT_TRUE(decodeAudio(dir_.file(name), &pcm, &rate)) << name;
    decoded += pcm.size();
    ++with_audio;
  }
  const size_t fed = kBlocks * 480;
  ASSERT_GE(with_audio, 1u);
  EXPECT_GE(decoded, fed + 1024 * with_audio);
  EXPECT_LT(decoded, fed + 2048 * with_audio);
}

}  // namespace
}  // namespace corvane_test
