// MediaFile: VP8 frames into WebM files.
#include <dlfcn.h>
#include <sys/stat.h>
#include <vpx/vpx_codec.h>
#include <vpx/vpx_encoder.h>

#include <atomic>
#include <cmath>

#include "media_file_fixture.h"

using tavro::recording::MediaFile;

namespace {
std::atomic<int> g_vp8EncodersMade{0};
}

// Every libvpx encoder this program makes passes here before libvpx (a shared library) makes
// it: a recording, which encodes nothing, must make none.
extern "C" vpx_codec_err_t vpx_codec_enc_init_ver(vpx_codec_ctx_t* ctx, vpx_codec_iface_t* iface,
                                                  const vpx_codec_enc_cfg_t* cfg,
                                                  vpx_codec_flags_t flags, int ver) {
  using init_fn = vpx_codec_err_t (*)(vpx_codec_ctx_t*, vpx_codec_iface_t*,
                                      const vpx_codec_enc_cfg_t*, vpx_codec_flags_t, int);
  static const init_fn real =
      reinterpret_cast<init_fn>(dlsym(RTLD_NEXT, "vpx_codec_enc_init_ver"));
  ++g_vp8EncodersMade;
  return real(ctx, iface, cfg, flags, ver);
}

namespace corvane_test {
namespace {

// A VP8 key frame's first ten bytes (frame tag, start code, 14-bit width and height) naming
// the given size, and nothing else: what the media engine reads the size from.
std::vector<uint8_t> vp8KeyFrameHeader(int width, int height) {
  return {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, static_cast<uint8_t>(width & 0xFF),
          static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(height & 0xFF),
          static_cast<uint8_t>(height >> 8)};
}

class MediaFileWebm : public MediaFileFixture {
 protected:
  int send(MediaFile& f, const AccessUnit& u, int width, int height) {
    return f.WriteVideo(0, 100, u.bytes.data(), static_cast<int>(u.bytes.size()), 0, u.frame_type,
                        width, height);
  }
};

TEST_F(MediaFileWebm, KeyFrameOfANewSizeStartsTheNextFile) {
  Vp8Source small(320, 240);
  Vp8Source large(640, 480);
  auto file = make(4321);
  // Delta frames before the first key frame are dropped.
  AccessUnit first = small.next(true);
  AccessUnit delta = small.next();
  ASSERT_EQ(0, delta.frame_type);
  EXPECT_EQ(0, send(*file, delta, 320, 240));
  EXPECT_TRUE(listFiles(dir_.path(), ".webm").empty());

  EXPECT_EQ(0, send(*file, first, 320, 240));
  for (int i = 1; i < 30; ++i) {
    advanceFakeClock(i % 3 == 0 ? 34 : 33);
    EXPECT_EQ(0, send(*file, small.next(), 320, 240));
  }
  for (int i = 0; i < 20; ++i) {
    advanceFakeClock(33);
    EXPECT_EQ(0, send(*file, large.next(i == 0), 640, 480));
  }
  file->stopVideoRecord();

  const std::vector<std::string> names = listFiles(dir_.path(), ".webm");
  ASSERT_EQ(2u, names.size());
  const struct {
    int width, height, frames;
  } expect[2] = {{320, 240, 30}, {640, 480, 20}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string path = dir_.file(names[i]);
    EXPECT_TRUE(isMediaFileName(names[i], "4321", ".webm"));
    EXPECT_EQ("matroska,webm", probeFormat(path));
    auto stream = probeStream(path, "v:0", "codec_name,width,height,nb_read_packets");
    EXPECT_EQ("vp8", stream["codec_name"]);
    EXPECT_EQ(std::to_string(expect[i].width), stream["width"]);
    EXPECT_EQ(std::to_string(expect[i].height), stream["height"]);
    EXPECT_EQ(std::to_string(expect[i].frames), stream["nb_read_packets"]);
    EXPECT_EQ(expect[i].frames, probeDecodedFrames(path, "v:0"));
    std::vector<PacketInfo> packets;
    ASSERT_TRUE(readPackets(path, &packets, nullptr));
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets[0].key);
    EXPECT_EQ(0, packets[0].pts);
    for (size_t p = 1; p < packets.size(); ++p) {
      EXPECT_GT(packets[p].pts, packets[p - 1].pts);
      const double gap_ms = (packets[p].pts - packets[p - 1].pts) * packets[p].time_base * 1000;
      EXPECT_GE(gap_ms, 33);
      EXPECT_LE(gap_ms, 34);
    }
    EXPECT_NE(std::string::npos,
              readFile(path).find(std::string("vpxenc ") + vpx_codec_version_str()));
  }

  const std::vector<std::string> lines = readLines(dir_.file(listFiles(dir_.path(), ".txt").at(0)));
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("0.000 " + names[0] + " create ", lines[0]);
  EXPECT_EQ("0.000 " + names[0] + " info width=320 height=240 rotation=0", lines[1]);
  EXPECT_NE(std::string::npos, lines[2].find(names[0] + " close "));
  EXPECT_NE(std::string::npos, lines[3].find(names[1] + " create "));
  EXPECT_NE(std::string::npos, lines[4].find(names[1] + " info width=640 height=480 rotation=0"));
  EXPECT_NE(std::string::npos, lines[5].find(names[1] + " close "));

  // No line per frame: at most one frame time per file (verbose lines may be filtered out).
  const std::string log = readFile(dir_.file("recording_sys.log"));
  size_t frame_lines = 0;
  for (size_t at = log.find("MediaFile::framestamp"); at != std::string::npos;
       at = log.find("MediaFile::framestamp", at + 1)) {
    ++frame_lines;
  }
  EXPECT_LE(frame_lines, 2u);
}

TEST_F(MediaFileWebm, BlockTimesFollowTheArrivalClockWithinTheirBounds) {
  struct Case {
    const char* name;
    std::vector<uint64_t> gaps;  // clock steps before each frame after the first
    bool video_back_before_last;   // switched off and on before the last frame
    std::vector<int64_t> times_ms;
    bool abnormal_logged;
  };
  const std::vector<Case> cases = {
      {"on time", {33, 33, 34}, false, {0, 33, 66, 100}, false},
      {"3 ms apart become 10", {3, 0}, false, {0, 10, 20}, true},
      {"a 20 s pause becomes 100 ms", {20000}, false, {0, 100}, true},
      {"after the video came back a 20 s pause stands", {20000}, true, {0, 20000}, false},
  };
  Vp8Source source(160, 120);
  std::vector<AccessUnit> frames = {source.next(true)};
  for (int i = 0; i < 3; ++i) frames.push_back(source.next());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MediaFile::setRecordingDir(dir.path());
    MediaFile file(8, dir.path(), &fakeClock);
    ASSERT_EQ(0, send(file, frames[0], 160, 120));
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      advanceFakeClock(c.gaps[i]);
      if (c.video_back_before_last && i + 1 == c.gaps.size()) {
        file.setVideoMute(true);
        file.setVideoMute(false);
      }
      ASSERT_EQ(0, send(file, frames[i + 1], 160, 120));
    }
    file.stopVideoRecord();
    const std::vector<std::string> names = listFiles(dir.path(), ".webm");
    ASSERT_EQ(1u, names.size());
    std::vector<PacketInfo> packets;
    ASSERT_TRUE(readPackets(dir.file(names[0]), &packets, nullptr));
    std::vector<int64_t> times;
    for (const PacketInfo& p : packets) times.push_back(static_cast<int64_t>(p.pts * p.time_base * 1000 + 0.5));
    EXPECT_EQ(c.times_ms, times);
    const std::string log = readFile(dir.file("recording_sys.log"));
    EXPECT_EQ(c.abnormal_logged,
              log.find("duration is abnormal in writeWebmVideo():") != std::string::npos);
  }
  MediaFile::setRecordingDir(dir_.path());
}

TEST_F(MediaFileWebm, MissingSizeStartsTheRecordingAs480By640) {
  Vp8Source source(160, 120);
  auto file = make(12);
  EXPECT_EQ(0, send(*file, source.next(true), 0, 0));
  EXPECT_EQ(0, send(*file, source.next(), 0, 0));
  file->stopVideoRecord();
  const std::string info = readFile(dir_.file(listFiles(dir_.path(), ".txt").at(0)));
  EXPECT_NE(std::string::npos, info.find(" info width=480 height=640 rotation=0")) << info;
  ASSERT_EQ(1u, listFiles(dir_.path(), ".webm").size());
}

TEST_F(MediaFileWebm, FileThatCannotBeCreatedTakesNoFramesAndIsLogged) {
  MediaFile::setRecordingDir("/nonexistent-corvane-dir/");
  Vp8Source source(160, 120);
  auto file = make(13);
  EXPECT_EQ(0, send(*file, source.next(true), 160, 120));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, send(*file, source.next(), 160, 120));
  file->setRotation(90);
  file->stopVideoRecord();
  file.reset();
  const std::string log = this->log();
  EXPECT_NE(std::string::npos, log.find("MediaFile::Can't create /nonexistent-corvane-dir/13_"));
  EXPECT_NE(std::string::npos, log.find(".webm!! uid=13: No such file or directory")) << log;
  MediaFile::setRecordingDir(dir_.path());
}

// A file that cannot be made when the video starts (its folder missing here; descriptors or
// disk space short for a moment in the field) is made by the next key frame, starting there.
TEST_F(MediaFileWebm, FileThatCouldNotBeMadeIsTriedAgainByTheNextKeyFrame) {
  Vp8Source source(160, 120);
  const std::string later = dir_.path() + "later/";
  MediaFile::setRecordingDir(later);
  auto file = make(14);
  EXPECT_EQ(0, send(*file, source.next(true), 160, 120));
  for (int i = 0; i < 4; ++i) {
    advanceFakeClock(33);
    EXPECT_EQ(0, send(*file, source.next(), 160, 120));
  }
  ASSERT_EQ(0, mkdir(later.c_str(), 0777));
  for (int i = 0; i < 5; ++i) {
    advanceFakeClock(33);
    EXPECT_EQ(0, send(*file, source.next(i == 0), 160, 120));
  }
  file->stopVideoRecord();
  MediaFile::setRecordingDir(dir_.path());
  const std::vector<std::string> names = listFiles(later, ".webm");
  ASSERT_EQ(1u, names.size());
  const std::string path = later + names[0];
  std::vector<PacketInfo> packets;
  ASSERT_TRUE(readPackets(path, &packets, nullptr));
  ASSERT_EQ(5u, packets.size());
  EXPECT_TRUE(packets[0].key);
  EXPECT_EQ(0, packets[0].pts) << "the video starts at the file's start";
  EXPECT_EQ(33, std::llround((packets[1].pts - packets[0].pts) * packets[1].time_base * 1000));
  EXPECT_EQ(5, probeDecodedFrames(path, "v:0"));
}

TEST_F(MediaFileWebm, PictureAboveTheLimitIsRefusedWithoutAFileOrAnEncoder) {
  // Frames made before counting: the source's own encoder is no recording's.
  Vp8Source source(160, 120);
  std::vector<AccessUnit> frames = {source.next(true)};
  for (int i = 0; i < 3; ++i) frames.push_back(source.next());
  frames.push_back(source.next(true));
  frames.push_back(source.next());
  const int encoders = g_vp8EncodersMade;
  ASSERT_GT(encoders, 0) << "the count must see libvpx's encoders, the source's among them";

  // The size the engine reads from a ten-byte key frame: a first frame of that size opens
  // nothing, and neither do the frames that build on it.
  const std::vector<uint8_t> forged = vp8KeyFrameHeader(16383, 16383);
  auto file = make(31);
  EXPECT_EQ(-1, file->WriteVideo(0, 100, forged.data(), 10, 0, 2, 16383, 16383));
  EXPECT_EQ(0, send(*file, frames[1], 160, 120));
  EXPECT_TRUE(listFiles(dir_.path(), ".webm").empty());

  // In a running recording the forged key frame and the frames after it stay out until the
  // next key frame of the file's size.
  EXPECT_EQ(0, send(*file, frames[0], 160, 120));
  EXPECT_EQ(0, send(*file, frames[1], 160, 120));
  advanceFakeClock(33);
  EXPECT_EQ(-1, file->WriteVideo(0, 100, forged.data(), 10, 0, 2, 16383, 16383));
  for (int i = 2; i <= 3; ++i) {
    advanceFakeClock(33);
    EXPECT_EQ(0, send(*file, frames[i], 160, 120));
  }
  for (int i = 4; i <= 5; ++i) {
    advanceFakeClock(33);
    EXPECT_EQ(0, send(*file, frames[i], 160, 120));
  }
  file->stopVideoRecord();
  EXPECT_EQ(encoders, g_vp8EncodersMade.load()) << "a recording made a VP8 encoder";
  EXPECT_EQ(2u, file->refusedPictures());

  const std::vector<std::string> names = listFiles(dir_.path(), ".webm");
  ASSERT_EQ(1u, names.size());
  const std::string path = dir_.file(names[0]);
  auto stream = probeStream(path, "v:0", "width,height,nb_read_packets");
  EXPECT_EQ("160", stream["width"]);
  EXPECT_EQ("120", stream["height"]);
  EXPECT_EQ("4", stream["nb_read_packets"]);
  EXPECT_EQ(4, probeDecodedFrames(path, "v:0"));
  EXPECT_EQ(1u, countOf(log(), "refuses a picture of 16383x16383")) << log();
  // The settings are still logged with the file.
  EXPECT_NE(std::string::npos, log().find("g_w" + std::string(25, ' ') + " = 160"));
}

TEST_F(MediaFileWebm, PictureLimitIsRecorderWideAndTakesItsSidesInclusively) {
  const struct {
    int limit_w, limit_h;
    int width, height;
    bool recorded;
  } cases[] = {
      {MediaFile::kDefaultMaxPictureSide, MediaFile::kDefaultMaxPictureSide, 4096, 4096, true},
      {MediaFile::kDefaultMaxPictureSide, MediaFile::kDefaultMaxPictureSide, 4097, 16, false},
      {MediaFile::kDefaultMaxPictureSide, MediaFile::kDefaultMaxPictureSide, 16, 4097, false},
      {MediaFile::kDefaultMaxPictureSide, MediaFile::kDefaultMaxPictureSide, -16, 16, false},
      {320, 240, 320, 240, true},
      {320, 240, 640, 240, false},
  };
  uint32_t uid = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    MediaFile::setMaxPictureSize(c.limit_w, c.limit_h);
    TempDir dir;
    MediaFile::setRecordingDir(dir.path());
    MediaFile file(++uid, dir.path(), &fakeClock);
    const std::vector<uint8_t> key = vp8KeyFrameHeader(c.width, c.height);
    EXPECT_EQ(c.recorded ? 0 : -1, file.WriteVideo(0, 100, key.data(), 10, 0, 2, c.width, c.height));
    file.stopVideoRecord();
    EXPECT_EQ(c.recorded ? 1u : 0u, listFiles(dir.path(), ".webm").size());
  }
  MediaFile::setRecordingDir(dir_.path());
}

TEST_F(MediaFileWebm, SizeChangesStartNewFilesOnlyAsOftenAsTheBoundAllows) {
  Vp8Source small(160, 120);
  Vp8Source large(320, 240);
  auto file = make(51);
  // A sender flipping its size on every key frame, 30 a second.
  for (int i = 0; i < 40; ++i) {
    const bool big = i % 2 == 1;
    send(*file, big ? large.next(true) : small.next(true), big ? 320 : 160, big ? 240 : 120);
    advanceFakeClock(33);
  }
  // The first file and a burst of size changes; the rest are held, logged once.
  EXPECT_EQ(static_cast<size_t>(1 + MediaFile::kSizeRestartBurst),
            listFiles(dir_.path(), ".webm").size());
  // Held: the large frames after the burst (the small ones fit the running file).
  EXPECT_EQ(static_cast<uint32_t>((40 - 1 - MediaFile::kSizeRestartBurst) / 2 + 1),
            file->heldSizeChanges());
  EXPECT_EQ(1u, countOf(log(), "holds a change to")) << log();
  // After the interval one more change starts a file.
  advanceFakeClock(MediaFile::kSizeRestartIntervalMs);
  for (int i = 0; i < 2; ++i) {
    const bool big = i % 2 == 1;
    send(*file, big ? large.next(true) : small.next(true), big ? 320 : 160, big ? 240 : 120);
    advanceFakeClock(33);
  }
  file->stopVideoRecord();

  const std::vector<std::string> names = listFiles(dir_.path(), ".webm");
  ASSERT_EQ(static_cast<size_t>(2 + MediaFile::kSizeRestartBurst), names.size());
  // Every file holds frames of its own size only, and all of them decode.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    auto stream = probeStream(path, "v:0", "width,nb_read_packets");
    const int packets = std::stoi(stream["nb_read_packets"]);
    EXPECT_GE(packets, 1);
    EXPECT_EQ(packets, probeDecodedFrames(path, "v:0"));
    std::vector<PacketInfo> info;
    ASSERT_TRUE(readPackets(path, &info, nullptr));
    for (const PacketInfo& p : info) EXPECT_TRUE(p.key);
  }
}

}  // namespace
}  // namespace corvane_test
