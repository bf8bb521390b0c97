// The H.264 decoder: the exported functions over libavcodec (pictures, timestamps, the
// intact mark after a lost reference) and AVDecoder's codes and opening.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "modules/video_coding/codecs/avcodec/src/av_decoder.h"
#include "modules/video_coding/codecs/avcodec/src/avc_decoder.h"
#include "modules/video_coding/codecs/avcodec/src/h264_hardware_decoder.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kTicksPerFrame = 3000;

// Keeps only the bytes of each encoded unit, in encoding order, so an index into the result is
// also the frame number.
std::vector<Bytes> Units(const test::X264Config& config, int count) {
  std::vector<Bytes> units;
  for (const test::EncodedUnit& unit : test::EncodeClip(config, count)) units.push_back(unit.bytes);
  return units;
}

// 640x360, IDR at 0 and 30.
const std::vector<Bytes>& Clip() {
  // Encoded once, on first use, and then shared by the tests through a const reference. The 40
  // units reach past the second IDR, which leaves ten pictures to show recovery.
  static const std::vector<Bytes> units = [] {
    test::X264Config config;
    config.width = 640;
    config.height = 360;
    return Units(config, 40);
  }();
  return units;
}

std::string PictureMd5(const AvcDecodedPicture& p) {
  return test::I420Md5(p.width, p.height, p.planeY, p.strideY, p.planeU, p.strideU, p.planeV,
                       p.strideV);
}

// The SPS NAL unit that starts an IDR unit of the clip (up to the next start code).
Bytes LoneSps(const Bytes& idr) {
  // Starts at 4 to skip the unit's own four-byte start code. The bound i + 3 keeps the three-byte
  // comparison inside the buffer.
  for (size_t i = 4; i + 3 < idr.size(); ++i) {
    if (idr[i] == 0 && idr[i + 1] == 0 && idr[i + 2] == 1) {
      // A start code may have three or four bytes. If the next one is 00 00 00 01 at offset 30,
      // the match comes at i = 31; byte 30 is 0, so the SPS ends at 30 and not at 31.
      const size_t end = idr[i - 1] == 0 ? i - 1 : i;
      return Bytes(idr.begin(), idr.begin() + static_cast<long>(end));
    }
  }
  // Empty means that no second start code was found. Callers that cut the unit apart have to check
  // for this.
  return Bytes();
}

class AvcHandle {
 public:
  // Ties a handle's life to the object: opened here and released in the destructor. The pointer
  // may be null if opening failed, so the first test checks it.
  AvcHandle() : handle_(initAvcDecoder()) {}
  ~AvcHandle() { releaseAvcDecoder(handle_); }
  AvcDecoderHandle* get() { return handle_; }

  // Decodes from an exactly sized copy, so that AddressSanitizer sees reads past the unit.
  int32_t Decode(const Bytes& unit, AvcDecodedPicture* picture, uint32_t timestamp) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[unit.size()]);
    memcpy(exact.get(), unit.data(), unit.size());
    return decodeOneAvcFrame(handle_, exact.get(), static_cast<int32_t>(unit.size()), picture,
                             timestamp);
  }

 private:
  AvcDecoderHandle* handle_;
};

TEST(DecodeOneAvcFrame, PicturesMatchLibavcodecAndCarryTheirOwnTimestamp) {
  const std::vector<test::DecodedPicture> reference = test::DecodeAll(Clip());
  // One picture for each unit is what allows unit i to be compared with reference picture i below.
  ASSERT_EQ(reference.size(), Clip().size());
  AvcHandle handle;
  ASSERT_NE(handle.get(), nullptr);
  for (size_t i = 0; i < Clip().size(); ++i) {
    AvcDecodedPicture picture;
    memset(&picture, 0, sizeof(picture));
    // The start lies 65536 ticks below the 32-bit wrap. Unit 21 adds 63000 and stays below it;
    // unit 22 adds 66000 and comes out as 464. The timestamps must pass through the wrap
    // unchanged.
    const uint32_t timestamp = 0xFFFF0000u + static_cast<uint32_t>(i) * kTicksPerFrame;
    ASSERT_EQ(handle.Decode(Clip()[i], &picture, timestamp), 1) << "unit " << i;
    EXPECT_EQ(picture.intact, 1) << "unit " << i;
    EXPECT_EQ(picture.timestamp, timestamp) << "unit " << i;
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 360);
    // Compares two truth values, so it fails both when an IDR at 0 or 30 is not marked 1 and when
    // another picture is.
    EXPECT_EQ(picture.pictureType == 1, i % 30 == 0) << "unit " << i;
    EXPECT_EQ(PictureMd5(picture), reference[i].md5) << "unit " << i;
  }
}

TEST(DecodeOneAvcFrame, ALostReferenceDamagesEveryPictureUntilTheNextIdr) {
  AvcHandle handle;
  const size_t lost = 5;
  for (size_t i = 0; i < Clip().size(); ++i) {
    if (i == lost) continue;
    AvcDecodedPicture picture;
    ASSERT_EQ(handle.Decode(Clip()[i], &picture, static_cast<uint32_t>(i)), 1) << "unit " << i;
    // Units 0 to 4 are intact, 6 to 29 build on the missing one, and 30 starts afresh. The return
    // value stays 1 throughout, so the intact mark alone tells a damaged picture from a good one.
    EXPECT_EQ(picture.intact, (i < lost || i >= 30) ? 1 : 0) << "unit " << i;
  }
}

TEST(DecodeOneAvcFrame, UnitsWithoutAPictureAndBrokenUnits) {
  AvcHandle handle;
  AvcDecodedPicture picture;
  memset(&picture, 0, sizeof(picture));
  // A marker value that no clip has as its width. If it is still there after a call, the record
  // was not written.
  picture.width = 77;
  // A lone SPS is taken but shows nothing; the record stays as it was.
  const Bytes sps = LoneSps(Clip()[0]);
  ASSERT_FALSE(sps.empty());
  // Byte 4 follows the four-byte start code and is the NAL header. Its low five bits are the unit
  // type, and 7 is an SPS.
  ASSERT_EQ(sps[4] & 0x1F, 7);
  EXPECT_EQ(handle.Decode(sps, &picture, 1), 0);
  EXPECT_EQ(picture.width, 77);
  // ... and it was taken: the rest of the unit decodes with it.
  const Bytes rest(Clip()[0].begin() + static_cast<long>(sps.size()), Clip()[0].end());
  EXPECT_EQ(handle.Decode(rest, &picture, 2), 1);
  EXPECT_EQ(picture.intact, 1);

  // A P slice whose parameter sets were never seen is refused.
  AvcHandle fresh;
  picture.width = 77;
  EXPECT_EQ(fresh.Decode(Clip()[1], &picture, 2), -1);
  EXPECT_EQ(picture.width, 77);

  // Arguments that cannot be decoded.
  EXPECT_EQ(decodeOneAvcFrame(nullptr, Clip()[0].data(), 10, &picture, 0), -1);
  EXPECT_EQ(decodeOneAvcFrame(handle.get(), nullptr, 10, &picture, 0), -1);
  EXPECT_EQ(decodeOneAvcFrame(handle.get(), Clip()[0].data(), 0, &picture, 0), -1);
  EXPECT_EQ(releaseAvcDecoder(nullptr), 0);

  // The decoder goes on after all of that.
  EXPECT_EQ(handle.Decode(Clip()[0], &picture, 3), 1);
  EXPECT_EQ(picture.intact, 1);
}

TEST(DecodeOneAvcFrame, APictureThatIsNotFourTwoZeroIsNotPassedOn) {
  test::X264Config config;
  config.width = 64;
  config.height = 48;
  config.chroma444 = true;
  const std::vector<Bytes> units = Units(config, 3);
  AvcHandle handle;
  AvcDecodedPicture picture;
  memset(&picture, 0, sizeof(picture));
  // All three units must be refused, not just the first. The cleared record then still has a null
  // plane pointer.
  for (const Bytes& unit : units) EXPECT_EQ(handle.Decode(unit, &picture, 0), -1);
  EXPECT_EQ(picture.planeY, nullptr);
}

// ---------------------------------------------------------------------------------------------
// AVDecoder

class CollectingCallback : public DecodedImageCallback {
 public:
  int32_t Decoded(uint32_t uid, I420VideoFrame& image) override {
    uids.push_back(uid);
    timestamps.push_back(image.timestamp());
    // Reduces the picture to a digest during the call, so the test does not hold on to the frame
    // after the callback returns.
    md5s.push_back(test::I420Md5(image.width(), image.height(), image.buffer(kYPlane),
                                 image.stride(kYPlane), image.buffer(kUPlane),
                                 image.stride(kUPlane), image.buffer(kVPlane),
                                 image.stride(kVPlane)));
    return 0;
  }
  // The three vectors grow together: index i in each belongs to the same callback.
  std::vector<uint32_t> uids;
  std::vector<uint32_t> timestamps;
  std::vector<std::string> md5s;
};

VideoCodec H264Settings() {
  VideoCodec codec;
  codec.codecType = kVideoCodecH264;
  strcpy(codec.payloadName, "H264");
  codec.payloadType = 107;
  codec.width = 640;
  codec.height = 360;
  return codec;
}

EncodedImage Image(const Bytes& unit, uint32_t timestamp, bool complete = true) {
  // The constructor takes a non-const pointer, hence the const_cast on shared clip data. The unit
  // must outlive the image that was given its pointer.
  EncodedImage image(const_cast<uint8_t*>(unit.data()), static_cast<uint32_t>(unit.size()),
                     static_cast<uint32_t>(unit.size()));
  image._timeStamp = timestamp;
  image._completeFrame = complete;
  return image;
}

// Scripted exported functions: how often each ran, and an init that can fail.
struct FakeFunctions {
  // The decoder takes plain function pointers, which cannot carry an object, so the counters are
  // static. They are atomic because one test opens from two threads, and they outlive a test, so
  // each test that reads them calls Clear first.
  static std::atomic<int> inits;
  static std::atomic<int> failing_inits;  // the next this many inits give null
  static std::atomic<int> decodes_with_null_handle;
  static std::atomic<int> inside_init;
  static std::atomic<int> most_inside_init;
  static int handle_storage;

  static void Clear() {
    inits = 0;
    failing_inits = 0;
    decodes_with_null_handle = 0;
    inside_init = 0;
    most_inside_init = 0;
  }
  static AvcDecoderHandle* Init() {
    const int inside = ++inside_init;
    int most = most_inside_init.load();
    // Raises the recorded maximum to inside. When the exchange fails, most is reloaded with the
    // current value and the comparison runs again, so a higher value set by another thread is not
    // overwritten. Two overlapping calls would leave 2.
    while (inside > most && !most_inside_init.compare_exchange_weak(most, inside)) {
    }
    // Long enough for a second opener to run into the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside_init;
    // Counted before the failure is decided, so failed openings are included in inits.
    ++inits;
    if (failing_inits > 0) {
      --failing_inits;
      return nullptr;
    }
    // Any non-null address will do as a handle. The fake functions never look behind it.
    return reinterpret_cast<AvcDecoderHandle*>(&handle_storage);
  }
  static int32_t Decode(AvcDecoderHandle* handle, const uint8_t*, int32_t, AvcDecodedPicture*,
                        uint32_t) {
    if (handle == nullptr) ++decodes_with_null_handle;
    // 0 means that no picture came out, which AVDecoder reports as -1.
    return 0;
  }
  static int32_t Release(AvcDecoderHandle*) { return 0; }
};
std::atomic<int> FakeFunctions::inits{0};
std::atomic<int> FakeFunctions::failing_inits{0};
std::atomic<int> FakeFunctions::decodes_with_null_handle{0};
std::atomic<int> FakeFunctions::inside_init{0};
std::atomic<int> FakeFunctions::most_inside_init{0};
int FakeFunctions::handle_storage = 0;

const AvcDecoderFunctions kFakeFunctions = {FakeFunctions::Init, FakeFunctions::Decode,
                                            FakeFunctions::Release};

// Every reading moves time on by step milliseconds.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(int64_t step) : step_(step) {}
  // Time moves before it is returned: with a step of 4 the first reading is 1004. The other
  // readings go through here, so they advance the clock as well.
  int64_t NowMs() override { return now_ += step_; }
  int64_t NowUs() override { return NowMs() * 1000; }
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override {
    seconds = static_cast<uint32_t>(NowMs() / 1000);
    fractions = 0;
  }
  int64_t NowNtpMs() override { return NowMs(); }

 private:
  const int64_t step_;
  int64_t now_ = 1000;
};

TEST(AVDecoder, DecodesTheClipIntoCallbackPicturesWithTheirTimestamps) {
  const std::vector<test::DecodedPicture> reference = test::DecodeAll(Clip());
  SteppingClock clock(4);
  AVDecoder decoder(AvcDecoderFunctions{initAvcDecoder, decodeOneAvcFrame, releaseAvcDecoder},
                    &clock);
  CollectingCallback callback;
  const VideoCodec settings = H264Settings();
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&callback);
  decoder.SetUid(42);
  // A lone SPS shows nothing: no picture is the same failure as a bad one.
  EXPECT_EQ(decoder.Decode(Image(LoneSps(Clip()[0]), 1), false, nullptr, nullptr, 0), -1);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(decoder.Decode(Image(Clip()[i], 100 + static_cast<uint32_t>(i)), false, nullptr,
                             nullptr, 0),
              0);
  }
  // Ten, although eleven units went in: the lone SPS must not have reached the callback.
  ASSERT_EQ(callback.md5s.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(callback.md5s[i], reference[i].md5);
    EXPECT_EQ(callback.timestamps[i], 100 + i);
    EXPECT_EQ(callback.uids[i], 42u);
  }
  // Two clock readings per decode, 4 ms apart: 11 decodes took 44 ms.
  EXPECT_EQ(decoder.TakeDecodeTimeMs(), 44);
  // Taking the time also clears it, so a second call with no decode in between gives 0.
  EXPECT_EQ(decoder.TakeDecodeTimeMs(), 0);
  EXPECT_EQ(decoder.Copy(), nullptr);
}

TEST(AVDecoder, RefusesWhatItCannotDecode) {
  const VideoCodec settings = H264Settings();
  const Bytes& unit = Clip()[0];
  CollectingCallback callback;
  struct Case {
    const char* what;
    bool init;
    bool register_callback;
    EncodedImage image;
    int32_t expected;
  };
  EncodedImage null_buffer = Image(unit, 1);
  null_buffer._buffer = nullptr;
  EncodedImage empty = Image(unit, 1);
  empty._length = 0;
  const Case cases[] = {
      {"null buffer", true, true, null_buffer, -4},
      {"null buffer before anything", false, false, null_buffer, -4},
      {"no callback", true, false, Image(unit, 1), -7},
      {"empty image", true, true, empty, -4},
      {"incomplete image", true, true, Image(unit, 1, false), -4},
      {"not initialised", false, true, Image(unit, 1), -7},
  };
  for (const Case& c : cases) {
    // A new decoder for each case, so that no callback or initialisation carries over from the one
    // before.
    AVDecoder decoder;
    if (c.init) ASSERT_EQ(decoder.InitDecode(&settings, 1), 0) << c.what;
    if (c.register_callback) decoder.RegisterDecodeCompleteCallback(&callback);
    EXPECT_EQ(decoder.Decode(c.image, false, nullptr, nullptr, 0), c.expected) << c.what;
  }
  AVDecoder decoder;
  EXPECT_EQ(decoder.InitDecode(nullptr, 1), -4);
  // The failed InitDecode above does not count as initialised, so Reset has nothing to reopen.
  EXPECT_EQ(decoder.Reset(), -7);
  EXPECT_TRUE(callback.md5s.empty());
  // Nothing else can take the stream: no hardware decoder exists.
  EXPECT_FALSE(IsHardwareH264DecoderAvailable());
  EXPECT_EQ(CreateHardwareH264Decoder(), nullptr);
}

TEST(AVDecoder, ADecoderThatCannotOpenAnswersDecoderUninitialised) {
  FakeFunctions::Clear();
  const VideoCodec settings = H264Settings();
  CollectingCallback callback;
  const Bytes& unit = Clip()[0];

  AVDecoder decoder(kFakeFunctions, nullptr);
  decoder.RegisterDecodeCompleteCallback(&callback);
  FakeFunctions::failing_inits = 1;
  // The opening fails but the settings were accepted. That is why the next Decode answers -40 and
  // not the -7 of a decoder that was never initialised, and why Reset can succeed.
  EXPECT_EQ(decoder.InitDecode(&settings, 1), -3);
  EXPECT_EQ(decoder.Decode(Image(unit, 1), false, nullptr, nullptr, 0), -40);
  // Reset reopens it.
  EXPECT_EQ(decoder.Reset(), 0);
  EXPECT_EQ(decoder.Decode(Image(unit, 1), false, nullptr, nullptr, 0), -1);  // the fake: no picture
  // A reopening that fails still answers 0, and the decoder is then without a handle.
  FakeFunctions::failing_inits = 1;
  EXPECT_EQ(decoder.Reset(), 0);
  EXPECT_EQ(decoder.Decode(Image(unit, 1), false, nullptr, nullptr, 0), -40);
  EXPECT_EQ(FakeFunctions::decodes_with_null_handle, 0);
  // The failed InitDecode and the two Resets make three. The decodes that answered -40 did not try
  // to open again.
  EXPECT_EQ(FakeFunctions::inits, 3);
  // Release closes it for good.
  decoder.Release();
  EXPECT_EQ(decoder.Decode(Image(unit, 1), false, nullptr, nullptr, 0), -7);
  EXPECT_EQ(decoder.Reset(), -7);
}

TEST(AVDecoder, TwoDecodersOpenedAtOnceOpenOneAfterTheOther) {
  FakeFunctions::Clear();
  const VideoCodec settings = H264Settings();
  AVDecoder first(kFakeFunctions, nullptr);
  AVDecoder second(kFakeFunctions, nullptr);
  std::atomic<int> ready{0};
  auto open = [&](AVDecoder* decoder) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    EXPECT_EQ(decoder->InitDecode(&settings, 1), 0);
  };
  std::thread a(open, &first);
  std::thread b(open, &second);
  a.join();
  b.join();
  EXPECT_EQ(FakeFunctions::inits, 2);
  // Two separate decoders never overlapped inside Init, so the lock has to be shared between them
  // and not belong to each one.
  EXPECT_EQ(FakeFunctions::most_inside_init, 1);
}

// A picture of odd height: chroma planes of (height + 1) / 2 rows are copied, no more.
TEST(AVDecoder, AnOddHeightPictureHasRoundedUpChromaRows) {
  // These are static because the member functions of a local struct cannot use ordinary local
  // variables.
  static const int kWidth = 32, kHeight = 17, kChromaRows = 9;
  // The planes have exactly the size needed: 32 * 17 = 544 luma bytes and 16 * 9 = 144 for each
  // chroma plane. Copying a tenth chroma row would read past the end.
  static std::vector<uint8_t> y(32 * kHeight, 50), u(16 * kChromaRows, 60), v(16 * kChromaRows, 70);
  // This is offset 143, in row 8 and column 15. Halving 17 by truncation would give only 8 rows, 0
  // to 7, and miss it.
  u.back() = 61;  // the last chroma row's last byte
  struct OddPicture {
    // Ignores its input and hands out the static planes, which stay valid after the return.
    static int32_t Decode(AvcDecoderHandle*, const uint8_t*, int32_t, AvcDecodedPicture* p,
                          uint32_t timestamp) {
      p->strideY = 32;
      p->strideU = 16;
      p->strideV = 16;
      p->planeY = y.data();
      p->planeU = u.data();
      p->planeV = v.data();
      p->width = kWidth;
      p->height = kHeight;
      p->pictureType = 1;
      p->intact = 1;
      p->timestamp = timestamp;
      return 1;
    }
  };
  FakeFunctions::Clear();
  AVDecoder decoder(AvcDecoderFunctions{FakeFunctions::Init, OddPicture::Decode,
                                        FakeFunctions::Release},
                    nullptr);
  struct Check : DecodedImageCallback {
    int32_t Decoded(uint32_t, I420VideoFrame& image) override {
      height = image.height();
      // Uses the image's own stride, since the copy need not have the source's 16 bytes per row.
      last_u = image.buffer(kUPlane)[(kChromaRows - 1) * image.stride(kUPlane) + 15];
      return 0;
    }
    int height = 0;
    int last_u = 0;
  } check;
  const VideoCodec settings = H264Settings();
  ASSERT_EQ(decoder.InitDecode(&settings, 1), 0);
  decoder.RegisterDecodeCompleteCallback(&check);
  // The clip unit only has to be an acceptable image; the fake does not decode it.
  ASSERT_EQ(decoder.Decode(Image(Clip()[0], 5), false, nullptr, nullptr, 0), 0);
  EXPECT_EQ(check.height, kHeight);
  EXPECT_EQ(check.last_u, 61);
}

}  // namespace
}  // namespace TavroRTC
