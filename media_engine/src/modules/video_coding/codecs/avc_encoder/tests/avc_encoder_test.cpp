// The AVC encoder functions over the real libx264: what comes out decodes with FFmpeg, the
// parameter sets follow the setters, the limiter and the rate changes regulate the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "test_support/ffmpeg_md5.h"
#include "modules/video_coding/codecs/avc_encoder/tests/avc_encoder_test_util.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"

namespace TavroRTC {
namespace test {
namespace {

// Runs the encoder through an owning handle, so an ASSERT that leaves a test early still releases
// it. The tests build settings, open a handle, feed numbered synthetic pictures and then judge the
// returned units by parsing their headers, decoding them or counting their bytes. The handle
// carries state from picture to picture, such as the skip run and the acknowledged references, so
// pictures go in by rising index and timestamp, and each test opens its own handle.
struct AvcHandleDeleter {
  void operator()(AvcEncoderHandle* h) const { releaseAvcEncoder(h); }
};
using AvcHandlePtr = std::unique_ptr<AvcEncoderHandle, AvcHandleDeleter>;

AvcHandlePtr OpenLikeWrapper(AvcEncoderSettings* s, int sps_id) {
  AvcHandlePtr h(initAvcEncoder(s));
  // A failed open goes back as an empty pointer before the setters run; callers check it with
  // ASSERT_TRUE.
  if (!h) return h;
  const float zeros[2] = {0, 0};
  setAvcEncResizeInfo(h.get(), zeros);
  setAvcEncKeyFrameInterval(h.get(), 2);
  // Set before the first picture, because the first unit already carries the SPS and PPS under
  // this id.
  setAvcEncSpsId(h.get(), sps_id);
  setAvcEncComplexity(h.get(), 1027);
  return h;
}

// Encodes count pictures spaced interval_ms apart; every unit that came out.
std::vector<std::vector<uint8_t>> EncodeUnits(AvcEncoderHandle* h, AvcTestSource* source,
                                              int first, int count, int interval_ms,
                                              int bitrate_kbps, int fps) {
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> buffer(source->BufferSize());
  // The index sets both the scene and the timestamp, so a later call with a higher first continues
  // the same clip: picture 90 at 33 ms is stamped 1000 + 2970 = 3970.
  for (int i = first; i < first + count; ++i) {
    setAvcEncRcParameters(h, bitrate_kbps, fps);
    AvcEncoderPicture picture = source->Picture(i, 1000 + static_cast<int64_t>(i) * interval_ms);
    const int32_t bytes = encodeOneAvcFrame(h, &picture, buffer.data());
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // returns one.
    EXPECT_GE(bytes, 0) << "picture " << i;
    // Zero bytes means that the picture gave no unit. The result can then be shorter than count,
    // and a unit's position no longer equals its picture number.
    if (bytes > 0) units.emplace_back(buffer.begin(), buffer.begin() + bytes);
  }
  return units;
}

TEST(AvcEncoderFunctions, WrapperSettingsGiveDecodableUnitsUnderTheGivenIds) {
  AvcEncoderSettings s = WrapperLikeSettings(640, 360, 30);
  AvcHandlePtr h = OpenLikeWrapper(&s, 40);
  ASSERT_TRUE(h);
  AvcTestSource source(640, 360);
  std::vector<std::vector<uint8_t>> units = EncodeUnits(h.get(), &source, 0, 300, 33, 800, 30);
  // All 300 units are needed for the IDR check below, which takes the position of a unit as its
  // picture number.
  EXPECT_EQ(units.size(), 300u);
  std::vector<DecodedPicture> pictures = DecodeAll(units);
  ASSERT_EQ(pictures.size(), units.size());
  for (const DecodedPicture& p : pictures) {
    EXPECT_FALSE(p.corrupt);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
  }
  // An id above 31 is capped; x264 gives the PPS the SPS's id.
  ParserH264 parser;
  ASSERT_EQ(parser.ParseFrame(units[0].data(), static_cast<int>(units[0].size())), 0);
  EXPECT_NE(parser.sps(31), nullptr);
  EXPECT_NE(parser.pps(31), nullptr);
  EXPECT_EQ(parser.sps(0), nullptr);
  // Key pictures every 2 s at 30 fps.
  int idr = 0;
  for (int i = 0; i < static_cast<int>(units.size()); ++i) {
    for (const NalUnitSpan& nal : FindNalUnits(units[i].data(), units[i].size())) {
      // The span's offset points at the NAL header byte, whose low five bits are the unit type;
      // type 5 is a slice of an IDR picture.
      if ((units[i][nal.offset] & 0x1f) == 5) {
        EXPECT_EQ(i % 60, 0) << "IDR at " << i;
        ++idr;
        // An IDR picture may be split into several slices, so it is counted once per unit.
        break;
      }
    }
  }
  // Two seconds at 30 fps are 60 pictures, which puts the IDR pictures at 0, 60, 120, 180 and 240.
  EXPECT_EQ(idr, 5);
}

TEST(AvcEncoderFunctions, HeaderInfoCropOffsetsComeOutAsGiven) {
  // Offsets in the SPS's units (two pixels): a 320-wide encoder writes them as they stand; a
  // 316-wide one, whose padding libx264 crops by itself, too.
  struct Row {
    int width;
    int32_t left, top, right;
  };
  // The 316-wide row has 4 pixels of padding up to 320, which is 2 units on the right. The height
  // of 176 is a multiple of 16, so no padding mixes with the top offset.
  const Row rows[] = {{320, 2, 1, 3}, {316, 1, 0, 2}, {320, 0, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.width << " " << row.left << "/" << row.top << "/" << row.right);
    AvcEncoderSettings s = WrapperLikeSettings(row.width, 176, 30);
    AvcHandlePtr h = OpenLikeWrapper(&s, 0);
    ASSERT_TRUE(h);
    AvcHeaderInfo info = {};
    info.frame_crop_left_offset = row.left;
    info.frame_crop_top_offset = row.top;
    info.frame_crop_right_offset = row.right;
    // Must come before the first picture is encoded, as the SPS under test is read from that
    // picture's unit.
    ASSERT_EQ(setAvcEncHeaderInfo(h.get(), &info), 0);
    AvcTestSource source(row.width, 176);
    const std::vector<std::vector<uint8_t>> units =
        EncodeUnits(h.get(), &source, 0, 1, 100, 300, 30);
    ASSERT_EQ(units.size(), 1u);
    ParserH264 parser;
    ASSERT_EQ(parser.ParseFrame(units[0].data(), static_cast<int>(units[0].size())), 0);
    const SpsH264* sps = parser.sps(0);
    ASSERT_NE(sps, nullptr);
    EXPECT_EQ(sps->frame_crop_left_offset, row.left);
    EXPECT_EQ(sps->frame_crop_top_offset, row.top);
    // The right offset is the larger of the given one and the padding: max(3, 0) = 3 in the first
    // row, max(2, 2) = 2 in the second.
    EXPECT_EQ(sps->frame_crop_right_offset, std::max(row.right, (320 - row.width) / 2));
    // The parsed width is what is left after cropping: 320 - 2 * (2 + 3) = 310 in the first row,
    // 320 - 2 * (1 + 2) = 314 in the second.
    EXPECT_EQ(sps->width, 320 - 2 * (row.left + std::max(row.right, (320 - row.width) / 2)));
  }
}

TEST(AvcEncoderFunctions, BaselineProfileUsesCavlcOneReferenceNoBSlices) {
  AvcEncoderSettings s = WrapperLikeSettings(640, 360, 30);
  s.profile = 66;
  AvcHandlePtr h = OpenLikeWrapper(&s, 0);
  ASSERT_TRUE(h);
  AvcTestSource source(640, 360);
  std::vector<std::vector<uint8_t>> units = EncodeUnits(h.get(), &source, 0, 40, 33, 600, 30);
  ASSERT_EQ(units.size(), 40u);
  ParserH264 parser;
  for (const std::vector<uint8_t>& unit : units) {
    // One parser reads all units in order, so parameter sets seen in an early unit are still there
    // for the checks after the loop.
    ASSERT_EQ(parser.ParseFrame(unit.data(), static_cast<int>(unit.size())), 0);
    // Slice types 5 to 9 repeat 0 to 4, so the remainder catches both codes of a B slice, 1 and 6.
    EXPECT_NE(parser.SliceType() % 5, 1) << "B slice";
  }
  ASSERT_NE(parser.sps(0), nullptr);
  ASSERT_NE(parser.pps(0), nullptr);
  EXPECT_EQ(parser.sps(0)->profile_idc, 66);
  EXPECT_EQ(parser.sps(0)->num_ref_frames, 1);
  EXPECT_FALSE(parser.pps(0)->entropy_coding_mode_flag);
  EXPECT_EQ(DecodeAll(units).size(), units.size());
}

TEST(AvcEncoderFunctions, LimiterKeepsAboutOneInSixOrSevenAt10MsArrivals) {
  AvcEncoderSettings s = WrapperLikeSettings(320, 180, 30);
  s.frameRateControl = 1;
  AvcHandlePtr h = OpenLikeWrapper(&s, 0);
  ASSERT_TRUE(h);
  AvcTestSource source(320, 180);
  std::vector<uint8_t> buffer(source.BufferSize());
  setAvcEncRcParameters(h.get(), 300, 15);
  int kept = 0;
  const int kArrivals = 600;
  for (int i = 0; i < kArrivals; ++i) {
    AvcEncoderPicture picture = source.Picture(i, 5000 + i * 10);
    const int32_t bytes = encodeOneAvcFrame(h.get(), &picture, buffer.data());
    ASSERT_GE(bytes, 0);
    if (bytes > 0) ++kept;
  }
  // Arrivals every 10 ms against a target of 15 fps (66.7 ms) keep about one in 6.7, or 90 of 600.
  // The bounds are 600 / 7 - 2 = 83 and 600 / 6 + 2 = 102.
  EXPECT_GE(kept, kArrivals / 7 - 2);
  EXPECT_LE(kept, kArrivals / 6 + 2);
}

TEST(AvcEncoderFunctions, RateParametersOfZeroBecomeOne) {
  AvcEncoderSettings s = WrapperLikeSettings(320, 180, 30);
  AvcHandlePtr h(initAvcEncoder(&s));
  ASSERT_TRUE(h);
  EXPECT_EQ(setAvcEncRcParameters(h.get(), 0, 0), 0);
  EXPECT_EQ(h->param.rc.i_bitrate, 1);
  EXPECT_EQ(h->fps_num, 1);
  EXPECT_EQ(setAvcEncRcParameters(nullptr, 10, 10), -1);
  EXPECT_EQ(getAvcEncQp(nullptr), -1);
  EXPECT_EQ(getAvcEncFrameType(nullptr), -1);
}

TEST(AvcEncoderFunctions, BitrateDropReachesNewTargetWithinTwoSeconds) {
  AvcEncoderSettings s = WrapperLikeSettings(640, 360, 30);
  AvcHandlePtr h = OpenLikeWrapper(&s, 0);
  ASSERT_TRUE(h);
  AvcTestSource source(640, 360);
  // Three seconds at the old rate bring the rate control into a running state; these units are not
  // measured.
  EncodeUnits(h.get(), &source, 0, 90, 33, 800, 30);
  // The third second after the change: 30 pictures.
  EncodeUnits(h.get(), &source, 90, 60, 33, 300, 30);
  std::vector<std::vector<uint8_t>> after = EncodeUnits(h.get(), &source, 150, 30, 33, 300, 30);
  size_t bytes = 0;
  for (const auto& unit : after) bytes += unit.size();
  // Thirty pictures 33 ms apart last 0.99 s, so the kilobits are divided by 0.99: 37125 bytes are
  // 297 kbit, or 300 kbps.
  const double kbps = bytes * 8.0 / 1000.0 * (30.0 / 30.0 / 0.99);
  EXPECT_GT(kbps, 300 * 0.8);
  EXPECT_LT(kbps, 300 * 1.2);
}

TEST(AvcEncoderFunctions, SkipsAtLowBitrateLeaveADecodableStream) {
  AvcEncoderSettings s = WrapperLikeSettings(320, 180, 15);
  s.frameRateControl = 1;
  s.maxSkipFrames = 10;
  s.minFrameRate = 1;
  AvcHandlePtr h = OpenLikeWrapper(&s, 0);
  ASSERT_TRUE(h);
  AvcTestSource source(320, 180);
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> buffer(source.BufferSize());
  int submitted_nothing = 0;
  for (int i = 0; i < 300; ++i) {
    setAvcEncRcParameters(h.get(), 20, 15);
    AvcEncoderPicture picture = source.Picture(i, 1000 + i * 67);
    // Read before the call, which may change it: a higher value afterwards means that this picture
    // was skipped.
    const int skipped_before = h->skip_run;
    const int32_t bytes = encodeOneAvcFrame(h.get(), &picture, buffer.data());
    ASSERT_GE(bytes, 0);
    if (bytes > 0) units.emplace_back(buffer.begin(), buffer.begin() + bytes);
    if (h->skip_run > skipped_before) ++submitted_nothing;
    EXPECT_LE(h->skip_run, 10);
  }
  EXPECT_GT(submitted_nothing, 0);
  std::vector<DecodedPicture> pictures = DecodeAll(units);
  // One decoded picture per unit shows that skipped pictures leave no gap the decoder would
  // notice.
  ASSERT_EQ(pictures.size(), units.size());
  for (const DecodedPicture& p : pictures) EXPECT_FALSE(p.corrupt);
}

TEST(AvcEncoderFunctions, RefusesAUnitPastTheContractSizeAndStaysUsable) {
  // A 16x16 encoder's first unit carries x264's settings SEI: far above 16*16*1.5 + 4.
  AvcEncoderSettings s = WrapperLikeSettings(16, 16, 30);
  AvcHandlePtr h(initAvcEncoder(&s));
  ASSERT_TRUE(h);
  AvcTestSource source(16, 16);
  // Guard bytes behind the contract size catch a write past it.
  std::vector<uint8_t> buffer(source.BufferSize() + 4096, 0xA5);
  AvcEncoderPicture picture = source.Picture(0, 1000);
  // The contract size here is 16 * 16 * 1.5 + 4 = 388 bytes; a larger unit has to be refused, not
  // cut short.
  EXPECT_EQ(encodeOneAvcFrame(h.get(), &picture, buffer.data()), -1);
  for (size_t i = source.BufferSize(); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << i;
  int out = 0;
  for (int i = 1; i < 10; ++i) {
    picture = source.Picture(i, 1000 + i * 33);
    const int32_t bytes = encodeOneAvcFrame(h.get(), &picture, buffer.data());
    ASSERT_GE(bytes, 0);
    ASSERT_LE(static_cast<size_t>(bytes), source.BufferSize());
    if (bytes > 0) ++out;
  }
  // Without this, an encoder that returned zero bytes for each later picture would pass the loop.
  EXPECT_GT(out, 0);
}

TEST(AvcEncoderFunctions, FeedbackModeRecoversFromTheNextSyncPictureAfterALoss) {
  AvcEncoderSettings s = WrapperLikeSettings(320, 180, 30);
  s.feedbackMode = 1;
  AvcHandlePtr h = OpenLikeWrapper(&s, 0);
  ASSERT_TRUE(h);
  AvcTestSource source(320, 180);
  std::vector<uint8_t> buffer(source.BufferSize());
  // The receiver: one decoder gets every unit, the other only the units that arrive; a
  // picture decoded equal to the full decode is acknowledged 3 pictures later.
  H264Md5Decoder full;
  H264Md5Decoder lossy;
  const int kPictures = 300;
  const int kAckDelay = 3;
  // An acknowledgement for the last picture, 299, lands in slot 302, so the list must reach past
  // the picture count.
  std::vector<std::vector<int32_t>> acks_due(kPictures + kAckDelay + 1);
  std::vector<bool> lost(kPictures, false), sync(kPictures, false), intra(kPictures, false);
  std::vector<std::string> full_md5(kPictures), lossy_md5(kPictures);
  uint32_t random = 12345;
  int losses = 0;
  for (int i = 0; i < kPictures; ++i) {
    if (!acks_due[i].empty()) {
      // The feedback list starts with the number of entries, followed by the unique frame indices.
      std::vector<int32_t> list = {static_cast<int32_t>(acks_due[i].size())};
      list.insert(list.end(), acks_due[i].begin(), acks_due[i].end());
      setAvcEncFeedbackInfo(h.get(), list.data(), 3, 0, 0);
    }
    setAvcEncRcParameters(h.get(), 300, 30);
    AvcEncoderPicture picture = source.Picture(i, 1000 + i * 33);
    const int32_t bytes = encodeOneAvcFrame(h.get(), &picture, buffer.data());
    // Each picture must give a unit, since the arrays below are all indexed by picture number.
    ASSERT_GT(bytes, 0) << i;
    sync[i] = h->last_sync;
    intra[i] = getAvcEncFrameType(h.get()) != 3;
    const int32_t index = getAvcEncUniqueFrameIdx(h.get());
    std::vector<DecodedPicture> out;
    ASSERT_TRUE(full.Decode(buffer.data(), static_cast<size_t>(bytes), &out));
    ASSERT_EQ(out.size(), 1u) << i;
    full_md5[i] = out[0].md5;
    // A fixed seed with 32-bit wraparound gives the same losses on every run. The high bits are
    // used because the low bits of such a generator repeat quickly.
    random = random * 1103515245u + 12345u;
    lost[i] = i > 10 && (random >> 16) % 100 < 5;
    if (lost[i]) {
      ++losses;
      continue;
    }
    out.clear();
    // The result is left unchecked because decoding may fail after a loss; the checksum then stays
    // empty, matches nothing and brings no acknowledgement.
    lossy.Decode(buffer.data(), static_cast<size_t>(bytes), &out);
    if (out.size() == 1) lossy_md5[i] = out[0].md5;
    if (lossy_md5[i] == full_md5[i]) acks_due[i + kAckDelay].push_back(index);
  }
  ASSERT_GT(losses, 5);
  int checked = 0;
  // For each loss, finds the next sync or intra picture and expects equal decodes from there up to
  // the following loss. With losses at 20 and 22 and a sync at 24, the run from 24 is checked, and
  // counted, for both. If the sync picture is itself lost, nothing is checked here and that loss's
  // own turn covers the rest.
  for (int k = 0; k < kPictures; ++k) {
    if (!lost[k]) continue;
    int s = k + 1;
    while (s < kPictures && !sync[s] && !intra[s]) ++s;
    for (int j = s; j < kPictures && !lost[j]; ++j) {
      EXPECT_EQ(lossy_md5[j], full_md5[j]) << "loss at " << k << ", sync at " << s
                                           << ", picture " << j;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
  EXPECT_EQ(getAvcEncConnectionState(h.get()), 1);
}

}  // namespace
}  // namespace test
}  // namespace TavroRTC
