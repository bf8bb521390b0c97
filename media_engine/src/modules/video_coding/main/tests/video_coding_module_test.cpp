// The module's static catalogue (codec defaults, resolution table), ExpFilter, the receive
// codec database's decoder choice, and the receiver's protection and request settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/interface/exp_filter.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/source/codec_database.h"
#include "modules/video_coding/main/source/generic_decoder.h"
#include "modules/video_coding/main/source/video_coding_impl.h"
#include "modules/video_coding/main/tests/video_coding_test_rig.h"
#include "system_wrappers/interface/clock.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using test::VcmParameters;

// Feeds no media to anything it builds: the assertions pin return codes and stored state of the
// static functions, the codec database, a receiver and a module made by Create. Plain tests build
// their neighbours locally, while those on the fixture each get a fresh receiver on a manual
// clock. Within a test the calls build on one another, so a refused call is often followed by a
// check that the earlier state survived, and moving lines changes what is proved.
const uint32_t kModuleUid = 77;

TEST(VideoCodingModule, DefaultCodecSettingsOfTheBuiltInList) {
  EXPECT_EQ(VideoCodingModule::NumberOfCodecs(), 2);
  VideoCodec h264;
  // The number is a position in the built-in list, 0 for VP8 and 1 for H.264; the lookups further
  // down pass a codec type instead.
  ASSERT_EQ(VideoCodingModule::DefaultCodecSettings(static_cast<uint8_t>(1), &h264), 0);
  EXPECT_STREQ(h264.payloadName, "H264");
  EXPECT_EQ(h264.codecType, kVideoCodecH264);
  EXPECT_EQ(h264.payloadType, 107);
  EXPECT_EQ(h264.width, 640);
  EXPECT_EQ(h264.height, 360);
  EXPECT_EQ(h264.startBitrate, 200u);
  EXPECT_EQ(h264.maxBitrate, 0u);
  EXPECT_EQ(h264.minBitrate, 30u);
  EXPECT_EQ(h264.maxFramerate, 15);
  EXPECT_EQ(h264.maxQp, 43);
  EXPECT_EQ(h264.codecSpecific.H264.h264Mode, 0);
  EXPECT_EQ(h264.codecSpecific.H264.h264Flag, 1);
  EXPECT_EQ(h264.codecSpecific.H264.h264KeyFrameInterval, 0) << "no parameters";

  VideoCodec vp8;
  ASSERT_EQ(VideoCodingModule::DefaultCodecSettings(static_cast<uint8_t>(0), &vp8), 0);
  EXPECT_STREQ(vp8.payloadName, "VP8");
  EXPECT_EQ(vp8.payloadType, 100);
  EXPECT_EQ(vp8.maxQp, 63);
  EXPECT_EQ(vp8.codecSpecific.VP8.resilience, 1);
  EXPECT_EQ(vp8.codecSpecific.VP8.numberOfTemporalLayers, 1);
  EXPECT_TRUE(vp8.codecSpecific.VP8.denoisingEnabled);
  EXPECT_EQ(vp8.codecSpecific.VP8.keyFrameInterval, 10);
  // The rest of the block stays zero, so records compare byte for byte.
  for (size_t i = sizeof(VideoCodecVP8); i < sizeof(vp8.codecSpecific.bytes); ++i) {
    EXPECT_EQ(vp8.codecSpecific.bytes[i], 0) << i;
  }

  VideoCodec byType;
  EXPECT_EQ(VideoCodingModule::DefaultCodecSettings(kVideoCodecVP8, &byType), 0);
  // Compares whole records, so the lookup by type and the lookup by index must fill every compared
  // field alike.
  EXPECT_EQ(byType, vp8);
  EXPECT_EQ(VideoCodingModule::DefaultCodecSettings(kVideoCodecH264, &byType), 0);
  EXPECT_EQ(byType, h264);

  // The list has two entries, so 2 is the first index past its end.
  EXPECT_EQ(VideoCodingModule::DefaultCodecSettings(static_cast<uint8_t>(2), &byType), -1);
  EXPECT_EQ(VideoCodingModule::DefaultCodecSettings(static_cast<VideoCodecType>(5), &byType), -1);
  // byType held the H.264 record before the two failed lookups and must still equal it after them.
  EXPECT_EQ(byType, h264) << "an unknown type leaves the H.264 defaults";
  // A null output gives -4 even though the index is valid, which keeps it apart from the -1 of an
  // unknown codec.
  EXPECT_EQ(VideoCodingModule::DefaultCodecSettings(static_cast<uint8_t>(1), nullptr), -4);
  EXPECT_EQ(VideoCodingModule::DefaultCodecSettings(kVideoCodecH264, nullptr), -4);
}

TEST(VideoCodingModule, H264KeyFrameIntervalComesFromTheParameters) {
  VcmParameters parameters;
  ASSERT_EQ(parameters.Set("{\"che.video.keyFrameInterval\":4}"), 0);
  VideoCodec h264;
  // The interval is read from the configuration passed as third argument; the same lookup without
  // it yields 0 in the test above.
  ASSERT_EQ(VideoCodingModule::DefaultCodecSettings(kVideoCodecH264, &h264, &parameters.config()),
            0);
  EXPECT_EQ(h264.codecSpecific.H264.h264KeyFrameInterval, 4);
}

TEST(VideoCodingModule, ResolutionTable) {
  EXPECT_EQ(VideoCodingModule::NumberOfResolutions(), 11);
  const struct {
    int index, width, height;
  } rows[] = {{0, 176, 144}, {6, 640, 360}, {9, 1280, 720}, {10, 1920, 1080}};
  for (const auto& row : rows) {
    int32_t w = 0, h = 0;
    EXPECT_EQ(VideoCodingModule::Resolution(row.index, &w, &h), 0);
    EXPECT_EQ(w, row.width);
    EXPECT_EQ(h, row.height);
  }
  int32_t w = 0, h = 0;
  // Valid indexes run from 0 to 10, so 11 and -1 are the nearest misses on either side.
  EXPECT_EQ(VideoCodingModule::Resolution(11, &w, &h), -1);
  EXPECT_EQ(VideoCodingModule::Resolution(-1, &w, &h), -1);
  const VideoResolution* table = VideoCodingModule::ResolutionTable();
  // The comma belongs to the stored name, and the comparison is exact.
  EXPECT_STREQ(table[10].name, "FULLHD,");
  EXPECT_EQ(table[10].pixels, 2073600);
  // The table has one more row than NumberOfResolutions counts: a closing row with id -1, so index
  // 11 may be read here although Resolution refuses it.
  EXPECT_EQ(table[11].id, -1);
  EXPECT_STREQ(table[11].name, "Null");
  for (int i = 0; i < 11; ++i) EXPECT_EQ(table[i].pixels, table[i].width * table[i].height);
}

TEST(ExpFilter, SmoothsWithAlphaToTheExponentAndCaps) {
  ExpFilter filter(0.9f);
  // -1 marks a filter without a sample; it is an assigned constant, so exact comparison is fine.
  EXPECT_EQ(filter.filtered, -1.0f);
  EXPECT_FLOAT_EQ(filter.Apply(1.0f, 10.0f), 10.0f) << "an empty filter takes the sample";
  // The base weighs the old value: 0.9 * 10 + 0.1 * 20 = 11.
  EXPECT_FLOAT_EQ(filter.Apply(1.0f, 20.0f), 0.9f * 10.0f + 0.1f * 20.0f);
  const float before = filter.filtered;
  const float a = std::pow(0.9f, 3.0f);
  // With a sample of 0 only the old value's share remains, which isolates the exponent: 0.9^3 =
  // 0.729, and 0.729 * 11 is about 8.02.
  EXPECT_FLOAT_EQ(filter.Apply(3.0f, 0.0f), a * before);

  ExpFilter capped(0.5f, 5.0f);
  // The cap applies to the very first sample too: 8 is taken and cut to 5.
  EXPECT_FLOAT_EQ(capped.Apply(1.0f, 8.0f), 5.0f);
  capped.Reset(0.25f);
  EXPECT_EQ(capped.filtered, -1.0f);
  EXPECT_FLOAT_EQ(capped.max, 5.0f) << "Reset keeps the cap";
  // After Reset the filter is empty again, so 4 is stored as it is, whatever the weight.
  capped.Apply(1.0f, 4.0f);
  capped.UpdateBase(0.5f);
  EXPECT_FLOAT_EQ(capped.filtered, 4.0f) << "UpdateBase changes only the weight";
  // Shows that the new base is in use: 0.5 * 4 + 0.5 * 2 = 3, where the 0.25 given to Reset would
  // make 2.5.
  EXPECT_FLOAT_EQ(capped.Apply(1.0f, 2.0f), 3.0f);
}

// The codec database chooses the decoder by the frame's payload type.
TEST(VCMCodecDataBase, DecoderFollowsThePayloadType) {
  Clock* clock = Clock::GetSystemClock();
  VCMTiming timing(clock);
  VCMDecodedFrameCallback callback(&timing, clock);
  VCMCodecDataBase database(nullptr, kModuleUid);
  VideoCodec h264, vp8;
  VideoCodingModule::DefaultCodecSettings(kVideoCodecH264, &h264);
  VideoCodingModule::DefaultCodecSettings(kVideoCodecVP8, &vp8);
  EXPECT_FALSE(database.HasReceiveCodec());
  // The same record is accepted on the next line, so the refusal is due to the -1 alone.
  EXPECT_FALSE(database.RegisterReceiveCodec(&h264, -1, false));
  ASSERT_TRUE(database.RegisterReceiveCodec(&h264, 1, false));
  ASSERT_TRUE(database.RegisterReceiveCodec(&vp8, 1, false));
  // Starts from a record the database accepted and takes a payload type that neither registered
  // codec uses.
  VideoCodec unknown = h264;
  unknown.codecType = kVideoCodecUnknown;
  unknown.payloadType = 55;
  EXPECT_FALSE(database.RegisterReceiveCodec(&unknown, 1, false));

  // Registering a codec makes no decoder; the type stays unknown until GetDecoder succeeds with a
  // payload type.
  EXPECT_EQ(database.ReceiveCodecType(), kVideoCodecUnknown);
  EXPECT_EQ(database.GetDecoder(0, &callback), nullptr) << "no decoder yet";
  // 107 is the payload type in the H.264 defaults registered above, and 100 further down is that
  // of VP8.
  VCMGenericDecoder* first = database.GetDecoder(107, &callback);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(database.ReceiveCodecType(), kVideoCodecH264);
  EXPECT_FALSE(database.SupportsHardwareDecode());
  EXPECT_FALSE(database.SupportsHardwareEncode());
  VideoCodec current;
  ASSERT_TRUE(database.ReceiveCodec(&current));
  EXPECT_FALSE(current.hardwareAccelerated);
  EXPECT_EQ(database.GetDecoder(0, &callback), first) << "payload type 0 keeps the decoder";
  EXPECT_EQ(database.GetDecoder(107, &callback), first);
  ASSERT_NE(database.GetDecoder(100, &callback), nullptr);
  EXPECT_EQ(database.ReceiveCodecType(), kVideoCodecVP8);
  EXPECT_EQ(database.GetDecoder(96, &callback), nullptr) << "unknown payload type";
  // The receive codec is the registered one: a hardware mark in it is kept.
  VideoCodec marked = h264;
  // A payload type of its own lets this entry stand beside the plain H.264 one under 107.
  marked.payloadType = 108;
  marked.hardwareAccelerated = true;
  ASSERT_TRUE(database.RegisterReceiveCodec(&marked, 1, false));
  ASSERT_NE(database.GetDecoder(108, &callback), nullptr);
  ASSERT_TRUE(database.ReceiveCodec(&current));
  EXPECT_TRUE(current.hardwareAccelerated);
  EXPECT_EQ(database.GetDecoder(96, &callback), nullptr);
  // A failed lookup does not fall back to the decoder used before: the current one is given up and
  // the type returns to unknown.
  EXPECT_EQ(database.ReceiveCodecType(), kVideoCodecUnknown);
  EXPECT_TRUE(database.DeregisterReceiveCodec(100));
  EXPECT_FALSE(database.DeregisterReceiveCodec(100));
  // Only 100 was removed; the entries for 107 and 108 are still registered.
  EXPECT_TRUE(database.HasReceiveCodec());
}

class VideoReceiverSettings : public ::testing::Test {
 protected:
  VideoReceiverSettings()
      : clock_(1000000000), receiver_(&parameters_.config(), kModuleUid, &clock_, &eventFactory_) {}

  VcmParameters parameters_;
  EventFactoryImpl eventFactory_;
  ManualClock clock_;
  // Declared last because it is built with pointers to the three members above: it is constructed
  // after them and destroyed before them.
  vcm::VideoReceiver receiver_;
};

TEST_F(VideoReceiverSettings, KeyRequestProtectionIsSwitchedOffOnlyByItsOwnMethod) {
  ASSERT_EQ(receiver_.InitializeReceiver(), 0);
  EXPECT_EQ(receiver_.SetVideoProtection(kProtectionKeyOnKeyLoss, true), 0);
  // Switching off a method that is not the active one is refused and must leave the active one
  // alone, which the next call proves.
  EXPECT_EQ(receiver_.SetVideoProtection(kProtectionKeyOnLoss, false), -4);
  // The mode stayed 1: its own method switches it off, once.
  EXPECT_EQ(receiver_.SetVideoProtection(kProtectionKeyOnKeyLoss, false), 0);
  // Nothing is active any more, so a repeated switch-off is refused like a mismatched one.
  EXPECT_EQ(receiver_.SetVideoProtection(kProtectionKeyOnKeyLoss, false), -4);
  EXPECT_EQ(receiver_.SetVideoProtection(kProtectionKeyOnLoss, true), 0);
  EXPECT_EQ(receiver_.SetVideoProtection(kProtectionKeyOnLoss, false), 0);
  EXPECT_EQ(receiver_.SetVideoProtection(kProtectionFEC, true), 0);
}

TEST_F(VideoReceiverSettings, RobustnessModesTwoAndFourAreRefused) {
  ASSERT_EQ(receiver_.InitializeReceiver(), 0);
  EXPECT_EQ(receiver_.SetReceiverRobustnessMode(kRobustnessNone, 0), 0);
  EXPECT_EQ(receiver_.SetReceiverRobustnessMode(kRobustnessSoftNack, 1), -4);
  EXPECT_EQ(receiver_.SetReceiverRobustnessMode(kRobustnessReferenceSelection, 1), -4);
  // For this mode the second argument decides: 0 is refused, while 2 on the next line is accepted.
  EXPECT_EQ(receiver_.SetReceiverRobustnessMode(kRobustnessDualDecoder, 0), -4);
  EXPECT_EQ(receiver_.SetReceiverRobustnessMode(kRobustnessDualDecoder, 2), 0);
  EXPECT_EQ(receiver_.SetReceiverRobustnessMode(kRobustnessHardNack, 0), 0);
}

// Answers slice loss requests with a fixed value and keeps the last picture id, so a test sees
// both what reached the callback and how its answer comes back.
class SliceLossCallback : public VCMFrameTypeCallback {
 public:
  explicit SliceLossCallback(int32_t answer) : answer_(answer) {}
  int32_t SliceLossIndicationRequest(uint64_t pictureId) override {
    lastPictureId = pictureId;
    return answer_;
  }
  uint64_t lastPictureId = 0;

 private:
  int32_t answer_;
};

TEST_F(VideoReceiverSettings, SliceLossRequestGoesToTheFrameTypeCallback) {
  ASSERT_EQ(receiver_.InitializeReceiver(), 0);
  EXPECT_EQ(receiver_.RequestSliceLossIndication(5), 1) << "no callback";
  SliceLossCallback accepting(3);
  receiver_.RegisterFrameTypeCallback(&accepting);
  // A positive answer is flattened to 0: the callback returned 3. A negative one, as the -2 below,
  // is passed on unchanged.
  EXPECT_EQ(receiver_.RequestSliceLossIndication(6), 0);
  EXPECT_EQ(accepting.lastPictureId, 6u);
  SliceLossCallback failing(-2);
  // Registering again replaces the callback, so request 7 gets the answer of this one.
  receiver_.RegisterFrameTypeCallback(&failing);
  EXPECT_EQ(receiver_.RequestSliceLossIndication(7), -2);
  EXPECT_EQ(receiver_.RequestKeyFrame(), 0) << "no feedback manager";
}

TEST_F(VideoReceiverSettings, DelaysAndCodecQueries) {
  EXPECT_EQ(receiver_.SetMinReceiverDelay(10001), -1);
  EXPECT_EQ(receiver_.SetMinReceiverDelay(200), 0);
  EXPECT_EQ(receiver_.ReceiveCodecType(), kVideoCodecUnknown);
  // The null check comes before the search for a decoder: otherwise this would be the -1 seen
  // below.
  EXPECT_EQ(receiver_.ReceiveCodec(nullptr), -4);
  VideoCodec codec;
  EXPECT_EQ(receiver_.ReceiveCodec(&codec), -1) << "no decoder in use";
  EXPECT_EQ(receiver_.RegisterReceiveCodec(nullptr, 1, false), -4);
  // The receiver was not initialised here, so only the range of the timer is pinned, not an exact
  // value.
  EXPECT_GE(receiver_.TimeUntilNextProcess(), 0);
  EXPECT_LE(receiver_.TimeUntilNextProcess(), 500);
}

TEST(VideoCodingModule, TimeUntilNextProcessIsTheReceiversWhileTheSenderIsIdle) {
  VcmParameters parameters;
  EventFactoryImpl factory;
  ManualClock clock(1000000000);
  VideoCodingModule* module =
      VideoCodingModule::Create(parameters.config(), kModuleUid, &clock, &factory);
  // The clock has not moved since Create, so the whole interval is left.
  EXPECT_EQ(module->TimeUntilNextProcess(), 500) << "the key-request timer";
  clock.AdvanceMs(500);
  EXPECT_EQ(module->TimeUntilNextProcess(), 0);
  // Process restarts the interval: at 0 ms left it runs, and the next query says 500 again without
  // the clock moving.
  EXPECT_EQ(module->Process(), 0);
  EXPECT_EQ(module->TimeUntilNextProcess(), 500);
  EXPECT_EQ(module->SendCodecType(), kVideoCodecUnknown);
  VideoCodec codec;
  // Only the sign is pinned, so the error code itself may change.
  EXPECT_LT(module->SendCodec(&codec), 0);
  EXPECT_EQ(module->SetSenderNackMode(2), -20);
  EXPECT_EQ(module->SetSenderNackMode(0), 0);
  // The module was given pointers to the clock and the factory, so it is destroyed by hand while
  // these locals still exist.
  VideoCodingModule::Destroy(module);
  // Destroying null is allowed and does nothing that a test could see.
  VideoCodingModule::Destroy(nullptr);
}

}  // namespace
}  // namespace TavroRTC
