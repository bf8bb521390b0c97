// AVCapturer: one JPEG per user and interval, to a handler or into a file
// named after the user and the local time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "codec_test_nodes.h"
#include "corvane/codec/av_capturer.h"

using tavro::Ostrel2::AVCapturer;
using tavro::Ostrel2::AVCapturerHandler;
using tavro::Ostrel2::AVData;

namespace corvane_test {
namespace {

// The capturer takes a plain function pointer as its clock, so the time has to live in a global.
// It carries over from test to test; those that check file names set it first.
std::atomic<uint64_t> g_wall_seconds{1483326245};
uint64_t wallClock() { return g_wall_seconds.load(); }

// Takes a calendar year and a month from 1, while struct tm counts years from 1900 and months from
// 0: January 2017 becomes 117 and 0. Going through local time keeps the expected file names right
// in any time zone.
time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies.
  t.tm_isdst = -1;
  return mktime(&t);
}

// Names in `dir` other than "." and "..".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : listFiles(dir, "")) {
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

struct Image {
  uint32_t uid;
  std::vector<uint8_t> bytes;
  int width;
  int height;
};

// Keeps its own copy of each JPEG, so a test can decode it after the callback has returned.
class Images : public AVCapturerHandler {
 public:
  void OnCapture(uint32_t uid, const uint8_t* data, int length, int width, int height) override {
    images.push_back({uid, std::vector<uint8_t>(data, data + length), width, height});
    // The image is stored before the throw, so a test can still count calls whose handler failed.
    if (throws) throw std::runtime_error("handler failed");
  }
  std::vector<Image> images;
  bool throws = false;
};

// A test passes either a handler and a null folder, or a folder and a null handler. The clock is
// replaced before Start so that no capture can see the real time.
std::unique_ptr<AVCapturer> started(const char* dir, const char* ext, int interval,
                                    AVCapturerHandler* handler) {
  auto capturer = std::make_unique<AVCapturer>(dir, ext, interval, handler);
  capturer->SetWallClock(&wallClock);
  capturer->Start();
  return capturer;
}

// The record lives only for this call, and the tests look at the result right after it, so the
// capture must be finished inside Push.
void pushGrey(AVCapturer& capturer, uint32_t uid, int64_t pts, int width = 32, int height = 32) {
  AVData d;
  fillGrey(d, uid, width, height, pts);
  capturer.Push(&d);
}

std::string saveAndProbe(const TempDir& dir, const std::vector<uint8_t>& bytes,
                         std::map<std::string, std::string>* stream) {
  const std::string path = dir.file("image.jpg");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // it is probed.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  *stream = probeStream(path, "v:0", "codec_name,width,height");
  return path;
}

// The picture FFmpeg's JPEG decoder makes of `bytes`.
std::unique_ptr<AVFrame, void (*)(AVFrame*)> decodeJpeg(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                     [](AVFrame* f) { av_frame_free(&f); });
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  // Each step runs only if the one before succeeded, while the packet and context are freed on
  // either path. A failure gives back a null pointer. The decoded frame holds its own buffer
  // references and so outlives the context.
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0 &&
            av_new_packet(packet, static_cast<int>(bytes.size())) == 0;
  if (ok) {
    std::copy(bytes.begin(), bytes.end(), packet->data);
    ok = avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame.get()) == 0;
  }
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  if (!ok) frame.reset();
  return frame;
}

TEST(AVCapturer, TakesTheFirstPictureAndThenOnePerInterval) {
  // Intervals are in seconds and pts in milliseconds. With 5, a picture at 1000 blocks the user
  // until 6000, so 5999 is refused. Intervals of 0 and -3 behave like 1: after 500 the next
  // picture taken is at 1500.
  const struct {
    int interval;
    std::vector<std::pair<int64_t, bool>> frames;  // pts, captured
  } cases[] = {
      {5, {{1000, true}, {1040, false}, {5999, false}, {6000, true}, {10999, false}, {11000, true}}},
      {0, {{0, true}, {999, false}, {1000, true}}},
      {-3, {{500, true}, {1499, false}, {1500, true}, {1600, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    Images handler;
    auto capturer = started(nullptr, "jpg", c.interval, &handler);
    size_t expected = 0;
    for (const auto& f : c.frames) {
      pushGrey(*capturer, 21, f.first);
      if (f.second) ++expected;
      EXPECT_EQ(expected, handler.images.size()) << "pts " << f.first;
    }
    // Each user has a schedule of its own.
    pushGrey(*capturer, 22, c.frames.back().first);
    // In the last case pts 1600 is too early for user 21 but is user 22's first picture, so
    // exactly one image is added.
    EXPECT_EQ(expected + 1, handler.images.size());
  }
}

TEST(AVCapturer, OtherRecordsPassThroughWithoutAnImage) {
  Images handler;
  auto* output = new RecordingNode;
  auto capturer = std::make_unique<AVCapturer>(nullptr, "jpg", 1, &handler);
  // Outputs have to be attached before the capturer starts, because a started node refuses them.
  ASSERT_EQ(0, capturer->AddOutput(output));
  output->Start();
  capturer->Start();
  AVData encoded;
  fillEncoded(encoded, 1, 5, {0, 0, 0, 1, 0x65}, 40);
  capturer->Push(&encoded);
  EXPECT_TRUE(handler.images.empty());
  const auto seen = output->seen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(1, seen[0].type);
  EXPECT_EQ(5u, seen[0].uid);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 1, 0x65}), seen[0].bytes);
}

TEST(AVCapturer, HandlerVariantGetsAJpegOfThePictureSizeAndWritesNoFile) {
  TempDir cwd;
  TempDir out;
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
  // Working in an empty folder makes a file written to a relative path show up in the last check.
  // The probe file goes to `out` so that it does not disturb that check.
  ASSERT_EQ(0, chdir(cwd.path().c_str()));
  Images handler;
  auto capturer = started(nullptr, "jpg", 5, &handler);
  // Odd sizes show that the image is not rounded to even dimensions, although 4:2:0 chroma is
  // halved.
  pushGrey(*capturer, 31, 0, 321, 241);
  // The old folder is restored before the assertions on the image, since a failing one would leave
  // the test early.
  ASSERT_EQ(0, chdir(previous));

  ASSERT_EQ(1u, handler.images.size());
  const Image& image = handler.images[0];
  EXPECT_EQ(31u, image.uid);
  EXPECT_EQ(321, image.width);
  EXPECT_EQ(241, image.height);
  std::map<std::string, std::string> stream;
  saveAndProbe(out, image.bytes, &stream);
  EXPECT_EQ("mjpeg", stream["codec_name"]);
  EXPECT_EQ("321", stream["width"]);
  EXPECT_EQ("241", stream["height"]);
  EXPECT_TRUE(entries(cwd.path()).empty());
}

TEST(AVCapturer, FolderVariantNamesTheFileByUserAndLocalCaptureTime) {
  TempDir dir;
  g_wall_seconds = static_cast<uint64_t>(localTime(2017, 1, 2, 3, 4, 5));
  auto capturer = started(dir.path().c_str(), "jpg", 5, nullptr);
  pushGrey(*capturer, 1234, 0, 64, 48);
  ASSERT_EQ((std::vector<std::string>{"1234_20170102030405.jpg"}), listFiles(dir.path(), ".jpg"));
  const std::string path = dir.path() + "/1234_20170102030405.jpg";
  auto stream = probeStream(path, "v:0", "codec_name,width,height");
  EXPECT_EQ("mjpeg", stream["codec_name"]);
  EXPECT_EQ("64", stream["width"]);
  EXPECT_EQ("48", stream["height"]);

  // A second image in the same second replaces the first.
  pushGrey(*capturer, 1234, 5000, 80, 60);
  ASSERT_EQ(1u, listFiles(dir.path(), ".jpg").size());
  // The wall clock was not moved, so both captures share a name; width 80 instead of 64 shows that
  // the second one is on disk.
  EXPECT_EQ("80", probeStream(path, "v:0", "width")["width"]);
}

TEST(AVCapturer, PicturesOfOtherLayoutsAreConvertedFirst) {
  // Left half red, right half blue.
  const struct {
    // The three values per half are Y, Cb and Cr for the YUV formats and R, G and B for RGB24; the
    // fill callback picks one by its last argument.
    AVPixelFormat format;
    uint8_t left[3];
    uint8_t right[3];
  } cases[] = {
      {AV_PIX_FMT_YUV420P, {81, 90, 240}, {41, 240, 110}},
      {AV_PIX_FMT_YUV444P, {81, 90, 240}, {41, 240, 110}},
      {AV_PIX_FMT_RGB24, {255, 0, 0}, {0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(av_get_pix_fmt_name(c.format));
    Images handler;
    auto capturer = started(nullptr, "jpg", 1, &handler);
    AVData d;
    fillPicture(d, 7, 64, 48, c.format, 0, [&c](int x, int, int p) {
      return x < 32 ? c.left[p] : c.right[p];
    });
    capturer->Push(&d);
    ASSERT_EQ(1u, handler.images.size());
    auto picture = decodeJpeg(handler.images[0].bytes);
    ASSERT_TRUE(picture);
    EXPECT_EQ(64, picture->width);
    EXPECT_EQ(48, picture->height);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    // Takes luma coordinates and scales them by the subsampling of the format the decoder chose.
    // In 4:2:0, the point (56, 24) reads chroma sample (28, 12).
    auto chroma = [&](int plane, int x, int y) {
      return picture->data[plane][(y >> desc->log2_chroma_h) * picture->linesize[plane] +
                                  (x >> desc->log2_chroma_w)];
    };
    // The sampled columns 8 and 56 lie well inside the halves, so blur at the colour edge in
    // column 32 does not reach them. Plane 1 is Cb and plane 2 is Cr.
    EXPECT_GT(chroma(2, 8, 24), 200);  // red: high Cr
    EXPECT_LT(chroma(1, 8, 24), 128);
    EXPECT_GT(chroma(1, 56, 24), 200);  // blue: high Cb
    EXPECT_LT(chroma(2, 56, 24), 160);
  }
}

TEST(AVCapturer, AFailedCaptureIsLoggedAndTheNextTryWaitsAnInterval) {
  // The two extensions fail at different steps: no container is found for the first, while the
  // second names an audio container and fails later, at the codec.
  const struct {
    const char* ext;
    const char* log;
  } cases[] = {
      {"qqqz", "AVFormatContext create fail."},
      {"wav", "AVCodecContext create fail."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    CodecLog log;
    Images handler;
    auto capturer = started(nullptr, c.ext, 1, &handler);
    pushGrey(*capturer, 3, 0);
    EXPECT_EQ(1, log.count(c.log));
    // A failed try uses up the interval just as an image would, so bad settings do not log on each
    // picture.
    pushGrey(*capturer, 3, 999);
    EXPECT_EQ(1, log.count(c.log));
    pushGrey(*capturer, 3, 1000);
    EXPECT_EQ(2, log.count(c.log));
    EXPECT_TRUE(handler.images.empty());
  }
}

TEST(AVCapturer, NothingIsWrittenWhenTheFileCannotBeMade) {
  TempDir dir;
  g_wall_seconds = static_cast<uint64_t>(localTime(2017, 1, 2, 3, 4, 5));
  // A folder that already has the expected image name makes creating the file fail, even though
  // the parent folder is writable.
  ASSERT_EQ(0, mkdir(dir.file("1234_20170102030405.jpg").c_str(), 0755));
  const std::string missing = dir.file("missing/");
  const std::string too_long = dir.path() + std::string(5000, 'a') + "/";
  const struct {
    std::string folder;
    const char* log;
  } cases[] = {
      {dir.path(), "cannot be created"},
      {missing, "cannot be created"},
      {too_long, "is longer than 4095 bytes, no image."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    CodecLog log;
    auto capturer = started(c.folder.c_str(), "jpg", 1, nullptr);
    pushGrey(*capturer, 1234, 0);
    EXPECT_EQ(1, log.count(c.log));
  }
  // Only the blocking folder is there.
  EXPECT_EQ((std::vector<std::string>{"1234_20170102030405.jpg"}), entries(dir.path()));
  // The blocking folder must not have been deleted or replaced on the failure path.
  struct stat st;
  ASSERT_EQ(0, stat(dir.file("1234_20170102030405.jpg").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(AVCapturer, AnExceptionFromTheHandlerStaysInTheStage) {
  CodecLog log;
  Images handler;
  handler.throws = true;
  auto capturer = started(nullptr, "jpg", 1, &handler);
  EXPECT_NO_THROW(pushGrey(*capturer, 9, 0));
  EXPECT_EQ(1, log.count("uid 9: snapshot stage failed (handler failed), record dropped"));
  // One interval later the handler is called again: an exception costs that record but does not
  // switch the capturer off.
  EXPECT_NO_THROW(pushGrey(*capturer, 9, 1000));
  EXPECT_EQ(2u, handler.images.size());
}

}  // namespace
}  // namespace corvane_test
