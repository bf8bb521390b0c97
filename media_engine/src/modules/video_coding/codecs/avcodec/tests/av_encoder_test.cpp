// AVEncoder and DualStreamH264Encoder over the real AVC encoder functions: the ladder, the
// rewritten units with their SEI and fragmentation, reopening, and the second stream.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/avcodec/src/av_encoder.h"
#include "modules/video_coding/codecs/avcodec/src/dual_stream_h264_encoder.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "system_wrappers/interface/trace.h"
#include "test_support/ffmpeg_md5.h"
#include "test_support/x264_clip.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

// Holds its own copy of everything the callback was given, so a test can check a unit long after
// the encoder has gone on to later pictures.
struct EncodedUnitRecord {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint32_t, uint32_t>> fragments;  // offset, length
  // The running index starts at 1 with the first unit, so the default 0 never matches a delivered
  // first unit.
  uint32_t unique_index = 0;
  int32_t stream = 0;
  VideoFrameType type = kDeltaFrame;
  uint32_t width = 0, height = 0;
};

// Stands on both ends of the encoder's callback: Encoded collects finished units in order of
// delivery, and TakeSeiPayload hands out bytes a test has put into pending. The encoder works
// through a plain pointer to it, so it has to stay alive while pictures are being encoded.
class RecordingEncodedCallback : public EncodedImageCallback {
 public:
  int32_t Encoded(EncodedImage& image, const CodecSpecificInfo*,
                  const RTPFragmentationHeader* fragmentation, uint32_t uniqueFrameIndex,
                  int32_t streamId) override {
    EncodedUnitRecord unit;
    unit.bytes.assign(image._buffer, image._buffer + image._length);
    // The null check sits in the loop condition, ahead of the size read, so a unit delivered
    // without fragmentation is recorded with an empty fragment list.
    for (uint16_t i = 0; fragmentation != nullptr && i < fragmentation->fragmentationVectorSize;
         ++i) {
      unit.fragments.emplace_back(fragmentation->fragmentationOffset[i],
                                  fragmentation->fragmentationLength[i]);
    }
    unit.unique_index = uniqueFrameIndex;
    unit.stream = streamId;
    unit.type = image._frameType;
    unit.width = image._encodedWidth;
    unit.height = image._encodedHeight;
    units.push_back(std::move(unit));
    return 0;
  }
  // Copies at most capacity bytes but clears all of pending, so what does not fit is lost: 300
  // pending bytes with a capacity of 100 return 100 and drop the other 200. With nothing pending
  // it returns 0.
  int32_t TakeSeiPayload(uint8_t* buffer, int32_t capacity) override {
    const int32_t n = std::min<int32_t>(capacity, static_cast<int32_t>(pending.size()));
    std::copy(pending.begin(), pending.begin() + n, buffer);
    pending.clear();
    return n;
  }
  // Returns copies in delivery order, which decoding needs. The result is a snapshot: units
  // recorded later do not show up in it, so a test has to call this again to see growth.
  std::vector<EncodedUnitRecord> StreamUnits(int32_t stream) const {
    std::vector<EncodedUnitRecord> out;
    for (const EncodedUnitRecord& u : units) {
      if (u.stream == stream) out.push_back(u);
    }
    return out;
  }
  std::vector<EncodedUnitRecord> units;
  std::vector<uint8_t> pending;
};

// Fixed answers for DualStreamH264Encoder. A getter with an out pointer writes its value and also
// returns a flag; RcMethod and VideoContent write 0 and return false, while KeyFrameInterval
// writes 2 and returns true.
class FixedEncoderParameters : public H264EncoderParameters {
 public:
  bool H264Profile(int32_t* p) const override { *p = profile; return has_profile; }
  bool RcMethod(int32_t* m) const override { *m = 0; return false; }
  bool KeyFrameInterval(int32_t* s) const override { *s = 2; return true; }
  bool VideoContent(int32_t* c) const override { *c = 0; return false; }
  bool LiveForCommunication() const override { return false; }
  bool PreferFrameRate() const override { return false; }
  bool CustomCodecMode() const override { return true; }
  int32_t EngineModeClass() const override { return 0; }
  // While this stays false, H264Profile returns false although it still writes profile.
  bool has_profile = false;
  int32_t profile = 0;
};

// The bitrates are the same for every size, so tests that expect ladder bitrates depend on size
// and frame rate alone. fps is narrowed to 8 bits: 255 is the highest rate that survives, and 256
// would turn into 0.
VideoCodec EncoderCodec(int width, int height, int fps) {
  VideoCodec codec;
  codec.codecType = kVideoCodecH264;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.maxFramerate = static_cast<uint8_t>(fps);
  codec.startBitrate = 600;
  codec.maxBitrate = 1500;
  codec.maxQp = 51;
  return codec;
}

// The index sets both the picture content and the times, so index 5 gives timestamp 15000 and
// render time 1165 ms. The steps keep a pace of about 30 fps even when the encoder was opened at
// another rate.
void FillEncoderFrame(I420VideoFrame* frame, int index, int width, int height) {
  // Has to come first, as the fill below writes into the planes created here and uses the same
  // strides: width for luma, width / 2 for both chroma planes.
  frame->CreateEmptyFrame(width, height, width, width / 2, width / 2);
  test::FillSyntheticPicture(index, width, height, frame->buffer(kYPlane), width,
                             frame->buffer(kUPlane), width / 2, frame->buffer(kVPlane), width / 2);
  frame->set_timestamp(static_cast<uint32_t>(index * 3000));
  frame->set_render_time_ms(1000 + index * 33);
}

// Opens `encoder` at width x height and `fps` with `callback` taking what it encodes.
void OpenEncoder(AVEncoder* encoder, RecordingEncodedCallback* callback, int width, int height,
                 int fps) {
  VideoCodec codec = EncoderCodec(width, height, fps);
  // A failing ASSERT only returns from this helper, not from the test, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop there as well.
  ASSERT_EQ(encoder->InitEncode(&codec, 1, 1200), 0);
  ASSERT_EQ(encoder->RegisterEncodeCompleteCallback(callback), 0);
}

// Encodes pictures first .. first + count - 1 of width x height through `frame`; each is taken.
void EncodeFrames(AVEncoder* encoder, I420VideoFrame* frame, int first, int count, int width,
                  int height) {
  // i is the picture number, not a count from 0, so a caller goes on where the last run ended:
  // after first 0 and count 5, the next picture is 5.
  for (int i = first; i < first + count; ++i) {
    FillEncoderFrame(frame, i, width, height);
    ASSERT_EQ(encoder->Encode(*frame, nullptr, nullptr), 0) << i;
  }
}

// The type is the low five bits of the NAL header byte, so a header of 0x65 gives 5, an IDR slice.
// The upper bits hold the reference importance and are masked off.
bool HasNalType(const std::vector<uint8_t>& unit, int type) {
  for (const test::NalUnitSpan& nal : test::FindNalUnits(unit.data(), unit.size())) {
    if ((unit[nal.offset] & 0x1f) == type) return true;
  }
  return false;
}

// Brings the records into the form test::DecodeAll takes. The order is kept because delta units
// refer to units before them.
std::vector<std::vector<uint8_t>> UnitBytes(const std::vector<EncodedUnitRecord>& units) {
  std::vector<std::vector<uint8_t>> out;
  for (const EncodedUnitRecord& u : units) out.push_back(u.bytes);
  return out;
}

TEST(AVEncoder, LadderAndBitratesFollowTheSettings) {
  AVEncoder encoder(0, nullptr);
  VideoCodec codec = EncoderCodec(1280, 720, 30);
  ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
  // Every second level halves both sides exactly: 1280, 640, 320, 160. The levels between lie near
  // 1 / sqrt(2) of the one above, at even sizes: 1280 / 1.414 is about 905, and the level is 904.
  const int expected[][2] = {{1280, 720}, {904, 508}, {640, 360}, {452, 254},
                             {320, 180},  {228, 128}, {160, 90}};
  ASSERT_EQ(encoder.LadderCount(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(encoder.LadderWidth(i), expected[i][0]) << i;
    EXPECT_EQ(encoder.LadderHeight(i), expected[i][1]) << i;
  }
  // 200 x (30 / 15)^0.6 x (area / 640x360)^0.75
  EXPECT_EQ(encoder.LowBitrate(2), 303);
  // 30 / 15 is 2 and 2^0.6 is about 1.516; at 640x360 the area factor is 1, so the low bound is
  // 303. The high bound is three times that.
  EXPECT_EQ(encoder.HighBitrate(2), 909);
  // 1280x720 has four times the area of 640x360, and 4^0.75 is about 2.83, which turns 303.1 into
  // 857.
  EXPECT_EQ(encoder.LowBitrate(0), 857);
  // Below 15 fps the integer division gives 0.
  AVEncoder slow(0, nullptr);
  codec = EncoderCodec(1280, 720, 14);
  ASSERT_EQ(slow.InitEncode(&codec, 1, 1200), 0);
  for (int i = 0; i < slow.LadderCount(); ++i) EXPECT_EQ(slow.LowBitrate(i), 0) << i;
}

TEST(AVEncoder, ZeroSizeOrFrameRateIsABadParameter) {
  struct Row {
    int width, height, fps;
  };
  // The last row has no zero in it: a width of 2 is refused as well, so the check covers sizes too
  // small to encode and not just empty ones.
  const Row rows[] = {{0, 360, 30}, {640, 0, 30}, {640, 360, 0}, {2, 360, 30}};
  for (const Row& row : rows) {
    VideoCodec codec = EncoderCodec(row.width, row.height, row.fps);
    AVEncoder encoder(0, nullptr);
    EXPECT_EQ(encoder.InitEncode(&codec, 1, 1200), kVideoCodecErrParameter)
        << row.width << "x" << row.height << "@" << row.fps;
    // Built without parameters and given the same codec, the dual encoder has to refuse each row
    // with the same code as the single one.
    DualStreamH264Encoder dual(nullptr);
    EXPECT_EQ(dual.InitEncode(&codec, 1, 1200), kVideoCodecErrParameter);
  }
  AVEncoder encoder(0, nullptr);
  EXPECT_EQ(encoder.InitEncode(nullptr, 1, 1200), kVideoCodecErrParameter);
}

TEST(AVEncoder, UnitsCarryTheRunningIndexAndTheReceiverAcceptsThem) {
  AVEncoder encoder(0, nullptr);
  RecordingEncodedCallback callback;
  VideoCodec codec = EncoderCodec(640, 360, 30);
  ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
  I420VideoFrame frame;
  FillEncoderFrame(&frame, 0, 640, 360);
  // The refused picture still counts as one that came in, which is why the statistics at the end
  // show 61 in and 60 encoded. It uses up no index, as the first unit below still carries 1.
  EXPECT_EQ(encoder.Encode(frame, nullptr, nullptr), kVideoCodecUninitialized);  // no callback
  ASSERT_EQ(encoder.RegisterEncodeCompleteCallback(&callback), 0);
  for (int i = 0; i < 60; ++i) {
    FillEncoderFrame(&frame, i, 640, 360);
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0) << i;
  }
  ASSERT_EQ(callback.units.size(), 60u);
  // Two parsers on purpose: receiver follows the stream from unit to unit, while splitter only
  // looks for NAL boundaries, so the splitting cannot disturb what receiver remembers.
  ParserH264 receiver;
  ParserH264 splitter;
  for (size_t i = 0; i < callback.units.size(); ++i) {
    const EncodedUnitRecord& unit = callback.units[i];
    EXPECT_EQ(unit.unique_index, i + 1);
    EXPECT_EQ(unit.width, 640u);
    const int length = static_cast<int>(unit.bytes.size());
    EXPECT_TRUE(receiver.CheckFrame(unit.bytes.data(), length, static_cast<int32_t>(unit.unique_index)))
        << "unit " << i;
    // Each delta unit carries a 4-byte payload of type 99 that names the unit it refers to, here
    // the one just before: the unit at i = 5 has index 6 and names 5.
    if (unit.type == kDeltaFrame) {
      uint8_t ids[16];
      EXPECT_EQ(receiver.GetSeiPayload(ids, sizeof(ids), unit.bytes.data(), length, 99), 4) << i;
      EXPECT_EQ(receiver.FirstReferenceId(), static_cast<int32_t>(unit.unique_index - 1));
    } else {
      // No key frame was asked for and none may appear by itself in 60 pictures, so the first unit
      // is the only one that is not a delta.
      EXPECT_EQ(i, 0u);
    }
    ASSERT_EQ(splitter.SplitNalUnits(unit.bytes.data(), length), 0);
    // One fragment for each NAL unit, with offsets into the finished unit. They have to be worked
    // out after the SEI has gone in, or they would not match what the splitter finds in the
    // delivered bytes.
    ASSERT_EQ(unit.fragments.size(), splitter.nal_count());
    for (size_t n = 0; n < splitter.nal_count(); ++n) {
      EXPECT_EQ(unit.fragments[n].first, splitter.nal_offset(n));
      EXPECT_EQ(unit.fragments[n].second, splitter.nal_size(n));
    }
  }
  // Checks the rewritten units with a full decoder as well: one picture for each unit, none of
  // them corrupt.
  std::vector<test::DecodedPicture> pictures = test::DecodeAll(UnitBytes(callback.units));
  ASSERT_EQ(pictures.size(), callback.units.size());
  for (const test::DecodedPicture& p : pictures) EXPECT_FALSE(p.corrupt);
  VideoEncoderStatistics statistics;
  ASSERT_EQ(encoder.GetEncoderStatistics(&statistics), 0);
  EXPECT_EQ(statistics.framesIn, 61u);
  EXPECT_EQ(statistics.framesEncoded, 60u);
}

TEST(AVEncoder, PendingPayloadGoesOutWithAnIFrameEvenWhenLong) {
  struct Row {
    int width, height;
    size_t payload;
  };
  // 160x90 holds 21604 bytes; the long payload only fits in a grown image.
  const Row rows[] = {{640, 360, 300}, {160, 90, 40000}};
  // The 21604 bytes are one 4:2:0 picture plus 4: 160 x 90 x 3 / 2 = 21600. A payload of 40000 is
  // nearly twice that, while 300 fits easily at 640x360.
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " " << row.payload);
    AVEncoder encoder(0, nullptr);
    RecordingEncodedCallback callback;
    ASSERT_NO_FATAL_FAILURE(OpenEncoder(&encoder, &callback, row.width, row.height, 30));
    I420VideoFrame frame;
    ASSERT_NO_FATAL_FAILURE(EncodeFrames(&encoder, &frame, 0, 5, row.width, row.height));
    callback.pending.resize(row.payload);
    // The pattern runs 0 to 6 and starts over, so two zero bytes never stand side by side and the
    // payload alone calls for no emulation prevention bytes.
    for (size_t i = 0; i < row.payload; ++i) callback.pending[i] = static_cast<uint8_t>(i % 7);
    // Copied before encoding, as TakeSeiPayload empties pending when the encoder fetches it.
    const std::vector<uint8_t> expected = callback.pending;
    // A delta frame leaves it pending; the requested key frame takes it.
    FillEncoderFrame(&frame, 5, row.width, row.height);
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
    const std::vector<VideoFrameType> key = {kKeyFrame};
    FillEncoderFrame(&frame, 6, row.width, row.height);
    ASSERT_EQ(encoder.Encode(frame, nullptr, &key), 0);
    // Five opening pictures, one delta and the requested key frame, so the payload is looked for
    // in unit 6.
    ASSERT_EQ(callback.units.size(), 7u);
    EXPECT_EQ(callback.units[6].type, kKeyFrame);
    ParserH264 parser;
    // The 16 spare bytes let a payload that comes back too long show up as a larger n instead of
    // being cut to the expected length.
    std::vector<uint8_t> payload(expected.size() + 16);
    const EncodedUnitRecord& unit = callback.units[6];
    const int n = parser.GetSeiPayload(payload.data(), static_cast<int>(payload.size()),
                                       unit.bytes.data(), static_cast<int>(unit.bytes.size()), 100);
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    payload.resize(static_cast<size_t>(n));
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(test::DecodeAll(UnitBytes(callback.units)).size(), 7u);
  }
}

// Encoder functions whose encode fails when asked to.
int g_fail_encodes = 0;
// Fails as many calls as g_fail_encodes says, counting down, then passes on to the real function.
// A failing call leaves the encoder handle and the output buffer untouched.
int32_t FailingEncode(AvcEncoderHandle* h, const AvcEncoderPicture* p, uint8_t* b) {
  if (g_fail_encodes > 0) {
    --g_fail_encodes;
    return -1;
  }
  return encodeOneAvcFrame(h, p, b);
}

// Five good pictures, one that fails, one good again. The failed picture gives no unit, so seven
// pictures make six units and callback.units[5] is picture 6.
TEST(AVEncoder, FailureReopensTheEncoderAndTheNextUnitIsIdr) {
  TavroRTC::test::TraceLines trace;
  AvcEncoderFunctions functions = DefaultAvcEncoderFunctions();
  functions.encode = FailingEncode;
  AVEncoder encoder(0, nullptr, functions, nullptr);
  RecordingEncodedCallback callback;
  ASSERT_NO_FATAL_FAILURE(OpenEncoder(&encoder, &callback, 320, 180, 30));
  I420VideoFrame frame;
  ASSERT_NO_FATAL_FAILURE(EncodeFrames(&encoder, &frame, 0, 5, 320, 180));
  // Set only after the opening pictures, so exactly the next encode fails. The count is back at 0
  // afterwards, which keeps this global from reaching into other tests.
  g_fail_encodes = 1;
  FillEncoderFrame(&frame, 5, 320, 180);
  EXPECT_EQ(encoder.Encode(frame, nullptr, nullptr), kVideoCodecError);
  // Checked before the next Encode, so the reopening has to happen inside the call that failed.
  EXPECT_EQ(trace.Count("Reopen Encoder due to Failure."), 1);
  FillEncoderFrame(&frame, 6, 320, 180);
  ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  ASSERT_EQ(callback.units.size(), 6u);
  // No key frame was requested: a reopened encoder has no reference pictures, so its first unit
  // has to be an IDR one.
  EXPECT_TRUE(HasNalType(callback.units[5].bytes, 5));
  EXPECT_EQ(callback.units[5].type, kKeyFrame);
  // Indices go on across the reopening.
  EXPECT_EQ(callback.units[5].unique_index, callback.units[4].unique_index + 1);
  EXPECT_EQ(test::DecodeAll(UnitBytes(callback.units)).size(), 6u);
}

TEST(AVEncoder, HeaderInfoOfAnotherStreamIsCarriedOn) {
  // Another encoder's IDR unit with SPS and PPS id 5.
  AvcEncoderSettings s = {};
  s.usage = 257;
  s.contentMode = 512;
  s.frameRateMode = 768;
  s.denoiseState = 1536;
  s.width = 320;
  s.height = 180;
  s.maxFrameRate = s.minFrameRate = 30;
  s.qpMax = 51;
  s.rcMethod = 2;
  AvcEncoderHandle* other = initAvcEncoder(&s);
  ASSERT_NE(other, nullptr);
  // Has to come before the first encode, so that the IDR unit already carries parameter sets with
  // id 5.
  setAvcEncSpsId(other, 5);
  // One 4:2:0 picture in a single block: 57600 bytes of luma, then 14400 each for U and V, 86400
  // in all. V therefore starts at 57600 x 5 / 4 = 72000.
  std::vector<uint8_t> planes(320 * 180 * 3 / 2);
  test::FillSyntheticPicture(0, 320, 180, planes.data(), 320, planes.data() + 57600, 160,
                             planes.data() + 57600 * 5 / 4, 160);
  AvcEncoderPicture picture = {320, 160, 160, planes.data(), planes.data() + 57600,
                               planes.data() + 57600 * 5 / 4, 320, 180, 1000};
  // The encode function takes no capacity, so the buffer has to be large enough beforehand. It is
  // cut to the returned length further down.
  std::vector<uint8_t> unit(planes.size() + 4);
  const int32_t bytes = encodeOneAvcFrame(other, &picture, unit.data());
  // Released ahead of the assert, because a failing ASSERT_GT leaves the test at once and would
  // skip the release.
  releaseAvcEncoder(other);
  ASSERT_GT(bytes, 0);
  unit.resize(static_cast<size_t>(bytes));

  AVEncoder encoder(0, nullptr);
  RecordingEncodedCallback callback;
  ASSERT_NO_FATAL_FAILURE(OpenEncoder(&encoder, &callback, 320, 180, 30));
  // Given after opening but before the first picture, so the very first unit already uses the
  // other stream's ids.
  ASSERT_EQ(encoder.SetHeaderInfo(unit.data(), static_cast<int32_t>(unit.size())), 0);
  I420VideoFrame frame;
  ASSERT_NO_FATAL_FAILURE(EncodeFrames(&encoder, &frame, 0, 3, 320, 180));
  ASSERT_EQ(callback.units.size(), 3u);
  ParserH264 parser;
  const EncodedUnitRecord& first = callback.units[0];
  ASSERT_EQ(parser.ParseFrame(first.bytes.data(), static_cast<int>(first.bytes.size())), 0);
  EXPECT_NE(parser.sps(5), nullptr);
  EXPECT_NE(parser.pps(5), nullptr);
  // Nothing at id 0 shows that the foreign parameter sets take the place of the encoder's own and
  // are not merely added beside them.
  EXPECT_EQ(parser.sps(0), nullptr);
  EXPECT_EQ(test::DecodeAll(UnitBytes(callback.units)).size(), 3u);
  // Garbage is refused.
  const uint8_t junk[8] = {0, 0, 0, 1, 0x09, 0x10, 0, 0};
  // The bytes hold a start code and a NAL unit of type 9, an access unit delimiter, so there is no
  // SPS or PPS to take over.
  EXPECT_EQ(encoder.SetHeaderInfo(junk, sizeof(junk)), -1);
}

// Only notes the sizes asked for and returns 0. It does not rescale anything, so a test has to
// feed pictures of the new size itself.
class RecordingResizeListener : public EncoderResizeListener {
 public:
  int32_t ResizeFrame(int32_t width, int32_t height) override {
    sizes.emplace_back(width, height);
    return 0;
  }
  std::vector<std::pair<int, int>> sizes;
};

// Opened at 640x360, the ladder starts there, with 452x254 and 320x180 below.
// notifyVideoFrameResize takes 1 for a level down and 2 for a level up.
TEST(AVEncoder, ResizeMovesAlongTheLadderAndOldSizesAreDropped) {
  AVEncoder encoder(0, nullptr);
  RecordingEncodedCallback callback;
  RecordingResizeListener listener;
  VideoCodec codec = EncoderCodec(640, 360, 30);
  ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
  ASSERT_EQ(encoder.RegisterEncodeCompleteCallback(&callback), 0);
  EXPECT_EQ(encoder.notifyVideoFrameResize(1), -1);  // no listener
  encoder.SetResizeListener(&listener);
  I420VideoFrame frame;
  FillEncoderFrame(&frame, 0, 640, 360);
  ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  // Returns 0 without calling the listener, so the list holds just one size after the move down
  // that follows.
  EXPECT_EQ(encoder.notifyVideoFrameResize(2), 0);  // already the largest
  EXPECT_EQ(encoder.notifyVideoFrameResize(1), 0);
  ASSERT_EQ(listener.sizes.size(), 1u);
  EXPECT_EQ(listener.sizes[0], std::make_pair(452, 254));
  // Until the capture side follows, frames of the old size are dropped.
  FillEncoderFrame(&frame, 1, 640, 360);
  // A dropped picture is no error: the call returns 0, no unit comes out, and framesSkipped goes
  // up by one.
  ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  EXPECT_EQ(callback.units.size(), 1u);
  FillEncoderFrame(&frame, 2, 452, 254);
  ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  ASSERT_EQ(callback.units.size(), 2u);
  // The first picture at the new size starts with an IDR slice without being asked, as pictures of
  // another size cannot serve as its references.
  EXPECT_TRUE(HasNalType(callback.units[1].bytes, 5));
  ParserH264 parser;
  ASSERT_EQ(parser.ParseFrame(callback.units[1].bytes.data(),
                              static_cast<int>(callback.units[1].bytes.size())),
            0);
  EXPECT_NE(parser.sps(1), nullptr);  // the level's SPS id
  // A size off the ladder is an error.
  FillEncoderFrame(&frame, 3, 452, 200);
  // One matching side is not enough: 452 is a ladder width but 200 does not go with it. This
  // picture is not counted as skipped, so the total at the end stays at 1.
  EXPECT_EQ(encoder.Encode(frame, nullptr, nullptr), kVideoCodecError);
  // Two levels down at most.
  EXPECT_EQ(encoder.notifyVideoFrameResize(1), 0);
  FillEncoderFrame(&frame, 4, 320, 180);
  ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  // At the lower limit the call still returns 0 but leaves the listener alone, which is why the
  // count of sizes stays at 2.
  EXPECT_EQ(encoder.notifyVideoFrameResize(1), 0);
  EXPECT_EQ(listener.sizes.size(), 2u);
  EXPECT_EQ(encoder.notifyVideoFrameResize(3), -1);
  VideoEncoderStatistics statistics;
  ASSERT_EQ(encoder.GetEncoderStatistics(&statistics), 0);
  EXPECT_EQ(statistics.framesSkipped, 1u);
}

// Encoder functions whose bitrate averages and quantiser average are scripted.
float g_scripted_averages[2] = {0, 0};
int32_t g_scripted_qp = 30;
// The last value passed to setResizeForce. It is set to 0 before the picture under test, so 0
// afterwards means that no move was asked for.
int32_t g_forced = 0;
int32_t ScriptedResizeInfo(AvcEncoderHandle*, float* values) {
  values[0] = g_scripted_averages[0];
  values[1] = g_scripted_averages[1];
  return 0;
}
int32_t ScriptedQpStatics(AvcEncoderHandle*) { return g_scripted_qp; }
// Notes the value and still passes it on, so the real encoder behaves as it would without the
// script.
int32_t RecordedResizeForce(AvcEncoderHandle* h, int32_t value) {
  g_forced = value;
  return setAvcEncResizeForce(h, value);
}

// Each row scripts what the encoder reports for one picture, then checks which move was asked for
// (1 down, 2 up, 0 none) and where the ladder window ended up. The level in use is base plus step:
// when the window follows, base 0 step 1 becomes base 1 step 0 and the level stays 1.
TEST(AVEncoder, BitrateAndQuantiserMoveTheLadderWindow) {
  struct Row {
    float average;
    int32_t qp;
    int start_step;  // levels below the top before the frame
    int32_t force;
    int base_after, step_after;
  };
  // 640x360 at 30 fps: level 0 spans 303 .. 909 kbit/s; thresholds 25, 29, 35, 39, 43.
  const Row rows[] = {
      {1000, 30, 0, 2, 0, 0},  // above the span at the top: asks, nothing to move
      {500, 20, 0, 2, 0, 0},   // very fine quantiser at step 0
      {500, 30, 0, 0, 0, 0},   // within: nothing
      {100, 41, 0, 1, 0, 0},   // below with a coarse quantiser: asks, step 0 cannot move
      {100, 41, 1, 1, 1, 0},   // one level down already: the window follows
      {1000, 30, 1, 2, 0, 1},  // base 0: the window stays
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.average << " qp " << row.qp << " step "
                                    << row.start_step);
    AvcEncoderFunctions functions = DefaultAvcEncoderFunctions();
    functions.getResizeInfo = ScriptedResizeInfo;
    functions.getQpStatics = ScriptedQpStatics;
    functions.setResizeForce = RecordedResizeForce;
    AVEncoder encoder(0, nullptr, functions, nullptr);
    RecordingEncodedCallback callback;
    RecordingResizeListener listener;
    VideoCodec codec = EncoderCodec(640, 360, 30);
    ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
    ASSERT_EQ(encoder.RegisterEncodeCompleteCallback(&callback), 0);
    encoder.SetResizeListener(&listener);
    // The same neutral values as the third row, inside the span with a medium quantiser, so the
    // preparing pictures ask for no move of their own.
    g_scripted_averages[0] = g_scripted_averages[1] = 500;
    g_scripted_qp = 30;
    I420VideoFrame frame;
    FillEncoderFrame(&frame, 0, 640, 360);
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
    // After each move a picture of the new size has to go in, or the encoder would still be
    // waiting for the capture side when the measured picture arrives.
    for (int i = 0; i < row.start_step; ++i) {
      encoder.notifyVideoFrameResize(1);
      const int level = encoder.CurrentLevel();
      FillEncoderFrame(&frame, 1, encoder.LadderWidth(level), encoder.LadderHeight(level));
      ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
    }
    // Both averages get the same value, so a row does not depend on which of the two is compared.
    g_scripted_averages[0] = g_scripted_averages[1] = row.average;
    g_scripted_qp = row.qp;
    g_forced = 0;
    const int level = encoder.CurrentLevel();
    FillEncoderFrame(&frame, 2, encoder.LadderWidth(level), encoder.LadderHeight(level));
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
    EXPECT_EQ(g_forced, row.force);
    EXPECT_EQ(encoder.LadderBase(), row.base_after);
    EXPECT_EQ(encoder.LadderStep(), row.step_after);
    EXPECT_EQ(encoder.CurrentLevel(), level);  // only the listener moves the level
  }
}

// Small pictures (a second stream of a small source has sides below 64) have their own size
// as the only level; every frame comes out at the size the encoder runs at.
TEST(AVEncoder, SmallAndUnevenSizesEncodeEveryFrame) {
  struct Row {
    int32_t stream;
    int width, height, encoded_width, encoded_height;
  };
  // Uneven sizes (a configured 240 x 135 or 90 x 50 low stream) run the encoder at the even
  // size below (stream 1: width a multiple of 4), without the odd row or the extra columns.
  const Row rows[] = {{1, 72, 54, 72, 54},    {0, 96, 48, 96, 48},    {0, 240, 135, 240, 134},
                      {1, 240, 135, 240, 134}, {1, 90, 50, 88, 50}};
  // A height of 135 becomes 134 on both streams. A width of 90 on stream 1 becomes 88, the next
  // multiple of 4 below, while the even height of 50 is kept.
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "stream " << row.stream << " " << row.width << "x"
                                    << row.height);
    AVEncoder encoder(row.stream, nullptr);
    RecordingEncodedCallback callback;
    ASSERT_NO_FATAL_FAILURE(OpenEncoder(&encoder, &callback, row.width, row.height, 15));
    I420VideoFrame frame;
    // Pictures still arrive at the configured, possibly uneven size. They have to be accepted as
    // the current level and not be refused as off the ladder.
    ASSERT_NO_FATAL_FAILURE(EncodeFrames(&encoder, &frame, 0, 5, row.width, row.height));
    ASSERT_EQ(callback.units.size(), 5u);
    std::vector<test::DecodedPicture> pictures = test::DecodeAll(UnitBytes(callback.units));
    ASSERT_EQ(pictures.size(), 5u);
    for (const test::DecodedPicture& p : pictures) {
      EXPECT_EQ(p.width, row.encoded_width);
      EXPECT_EQ(p.height, row.encoded_height);
      EXPECT_FALSE(p.corrupt);
    }
  }
  // A 160 x 120 source: its second stream is 72 x 54.
  FixedEncoderParameters parameters;
  DualStreamH264Encoder dual(&parameters);
  VideoCodec codec = EncoderCodec(160, 120, 30);
  ASSERT_EQ(dual.InitEncode(&codec, 1, 1200), 0);
  // Both sides are scaled by 0.45: 160 gives 72 and 120 gives 54, the size of the first row above.
  EXPECT_EQ(dual.StreamSettings(1).width, 72);
  EXPECT_EQ(dual.StreamSettings(1).height, 54);
}

TEST(DualStreamH264Encoder, SecondStreamIsASmallLowRateCopy) {
  FixedEncoderParameters parameters;
  DualStreamH264Encoder encoder(&parameters);
  RecordingEncodedCallback callback;
  VideoCodec codec = EncoderCodec(640, 360, 30);
  // Registered before InitEncode here, the other way round from OpenEncoder; the dual encoder has
  // to accept this order.
  ASSERT_EQ(encoder.RegisterEncodeCompleteCallback(&callback), 0);
  ASSERT_EQ(encoder.InitEncode(&codec, 1, 1200), 0);
  const VideoCodec& low = encoder.StreamSettings(1);
  EXPECT_EQ(low.width, 288);
  EXPECT_EQ(low.height, 162);
  EXPECT_EQ(low.maxFramerate, 5);
  EXPECT_EQ(low.maxBitrate, 150u);
  EXPECT_EQ(low.startBitrate, 150u);
  EXPECT_FALSE(DualStreamH264Encoder::HardwareEncoderAvailable());
  // The refused choice must leave the encoder usable, as the pictures below go through the same
  // object.
  EXPECT_EQ(encoder.SelectEncoderImplementation(true, 0), kVideoCodecError);
  FeedbackInfo info = {};
  info.targetBitrateKbps = 800;
  info.streamCount = 2;
  encoder.SetFeedbackInfo(info);
  I420VideoFrame frame;
  for (int i = 0; i < 20; ++i) {
    FillEncoderFrame(&frame, i, 640, 360);
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  }
  std::vector<EncodedUnitRecord> high = callback.StreamUnits(0);
  std::vector<EncodedUnitRecord> small = callback.StreamUnits(1);
  EXPECT_EQ(high.size(), 20u);
  ASSERT_GT(small.size(), 0u);
  // The second stream runs at 5 fps against 30, so it takes only some of the 20 pictures. The
  // exact number is left open.
  EXPECT_LT(small.size(), high.size());
  // Decoded without any unit of stream 0, so the second stream has to start with its own key frame
  // and refer only to itself.
  std::vector<test::DecodedPicture> pictures = test::DecodeAll(UnitBytes(small));
  ASSERT_EQ(pictures.size(), small.size());
  for (const test::DecodedPicture& p : pictures) {
    EXPECT_EQ(p.width, 288);
    EXPECT_EQ(p.height, 162);
    EXPECT_FALSE(p.corrupt);
  }
  ParserH264 parser;
  ASSERT_EQ(parser.ParseFrame(small[0].bytes.data(), static_cast<int>(small[0].bytes.size())), 0);
  EXPECT_NE(parser.sps(AVEncoder::kStreamOneSpsId), nullptr);
  // Stream 0 switched off by the feedback side: only stream 1 goes on.
  info.state = 4;
  // The same structure is sent again with only state changed, so target bitrate and stream count
  // stay as they were.
  encoder.SetFeedbackInfo(info);
  const size_t before = callback.StreamUnits(0).size();
  for (int i = 20; i < 30; ++i) {
    FillEncoderFrame(&frame, i, 640, 360);
    ASSERT_EQ(encoder.Encode(frame, nullptr, nullptr), 0);
  }
  // StreamUnits is called afresh, since high is a copy from before the switch. Encode goes on
  // returning 0 for pictures that stream 0 no longer takes.
  EXPECT_EQ(callback.StreamUnits(0).size(), before);
}

}  // namespace
}  // namespace TavroRTC
