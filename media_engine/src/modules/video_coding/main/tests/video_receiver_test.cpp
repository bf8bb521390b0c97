// The receiving video coding module as the video engine drives it: x264 and libvpx clips
// through the system's video FEC onto the frame road with recording on and off, lost frames
// and key-frame requests, the jitter-buffer road, and decoder resets from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "modules/vbfec/interface/fec_encoder.h"
#include "modules/vbfec/interface/fec_packet.h"
#include "modules/vbfec/tests/vbfec_test_helpers.h"
#include "modules/video_coding/codecs/avcodec/src/av_decoder.h"
#include "modules/video_coding/codecs/avcodec/src/avc_decoder.h"
#include "modules/video_coding/codecs/avcodec/src/parser_h264.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/tests/h264_packets_testing.h"
#include "modules/video_coding/main/tests/video_coding_test_rig.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/tests/test_helpers.h"
#include "test_support/ffmpeg_md5.h"
#include "trace_collector.h"
#include "test_support/vp8_clip.h"
#include "test_support/x264_clip.h"

namespace TavroRTC {
namespace {

using test::CountingCodecObserver;
using test::PictureCollector;
using test::RecordingFileSink;
using test::RecordingSender;
using test::VcmParameters;
using test::WrittenFrame;

typedef std::vector<uint8_t> Bytes;

const uint32_t kReceiverUid = 4711;
const uint32_t kPeerUid = 99;
const uint32_t kTicksPerFrame = 3000;

struct ModuleDestroyer {
  void operator()(VideoCodingModule* module) const { VideoCodingModule::Destroy(module); }
};
typedef std::unique_ptr<VideoCodingModule, ModuleDestroyer> ModulePtr;

// The module as the video engine sets up a remote user's decode module.
ModulePtr MakeReceivingModule(const VcmParameters& parameters, Clock* clock,
                              EventFactory* eventFactory, PictureCollector* pictures,
                              RecordingFileSink* sink, VCMCodecObserver* observer) {
  ModulePtr module(VideoCodingModule::Create(parameters.config(), kReceiverUid, clock, eventFactory));
  EXPECT_EQ(module->InitializeReceiver(), 0);
  EXPECT_EQ(module->SetVideoProtection(kProtectionKeyOnLoss, true), 0);
  EXPECT_EQ(module->RegisterReceiveCallback(pictures), 0);
  EXPECT_EQ(module->SetRenderDelay(10), 0);
  for (uint8_t i = 0; i < VideoCodingModule::NumberOfCodecs(); ++i) {
    VideoCodec codec;
    EXPECT_EQ(VideoCodingModule::DefaultCodecSettings(i, &codec, &parameters.config()), 0);
    EXPECT_EQ(module->RegisterReceiveCodec(&codec, 1, false), 0);
  }
  module->RegisterCodecObserver(observer);
  module->RegisterVideoFileCallback(sink);
  return module;
}

// The unpacker's payload operation: whole frames from the FEC decoder into the module.
class ModuleUnpacker : public FecFrameSink {
 public:
  explicit ModuleUnpacker(VideoCodingModule* module) : module_(module) {}
  int32_t DeliverUserPayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                             const TavroRtcRTPHeader& header, int32_t) override {
    EXPECT_EQ(uid, kReceiverUid);
    const int32_t result = module_->IncomingPacket(payload, length, header, 0);
    if (result != 0) ++failures;
    ++delivered;
    return result;
  }
  std::atomic<int> delivered{0};
  std::atomic<int> failures{0};

 private:
  VideoCodingModule* module_;
};

// Packs one frame as the RTP video sender does in the custom codec mode.
std::vector<Bytes> PackFrame(FecEncoder* encoder, const Bytes& frame, uint32_t frameNumber,
                             uint32_t timestamp, uint8_t code) {
  const int kLevel = 3;
  int32_t k = 0;
  const int total = encoder->EncodeFrame(frame.data(), static_cast<uint32_t>(frame.size()),
                                         timestamp, &k, frameNumber, kLevel);
  std::vector<Bytes> packets;
  for (int i = 0; i < total; ++i) {
    Bytes p(kFecMaxPacketLength);
    p.resize(encoder->GetPacket(p.data(), i));
    p[1] = static_cast<uint8_t>((p[1] & 0x80) | code);
    packets.push_back(p);
  }
  return packets;
}

// The user's FEC decoder with its thread, bound to the engine's feedback manager, whose
// messages a peer manager (the sender's) reads.
struct FecRoad {
  FecRoad(VideoCodingModule* module, bool useManager)
      : manager(nullptr, &clock), peer(nullptr, &clock), decoder(kReceiverUid, &clock), unpacker(module) {
    if (useManager) {
      manager.SetRtpSenderVideo(&sender);
      sender.ForwardTo(&peer, kPeerUid);
      decoder.SetBcManager(&manager);
      manager.AttachFecDecoder(kReceiverUid, &decoder);
      module->SetBcManager(&manager);
    }
    decoder.SetUnpacker(&unpacker);
  }
  ~FecRoad() { decoder.StopDecodeThread(); }

  // Every frame packed with the code, up to its parity count of packets lost, the rest
  // shuffled; the clock moves by a frame interval between frames. Paced: each frame is
  // decoded before the next one is sent, as at a real frame rate (the FEC decoder's good/bad
  // reports then never run ahead of the decode results).
  void Send(const std::vector<Bytes>& frames, uint8_t code, bool paced = false) {
    Send(frames, std::vector<uint8_t>(frames.size(), code), paced);
  }
  // The same with a code per frame: a sender that switches its codec mid-stream.
  void Send(const std::vector<Bytes>& frames, const std::vector<uint8_t>& codes, bool paced) {
    FecEncoder encoder;
    ASSERT_EQ(encoder.Init(nullptr), 0);
    std::mt19937 rng(47);
    for (size_t f = 0; f < frames.size(); ++f) {
      std::vector<Bytes> packets = PackFrame(&encoder, frames[f], static_cast<uint32_t>(f),
                                             static_cast<uint32_t>(f * kTicksPerFrame), codes[f]);
      const int k = packets[0][16];
      const int n = static_cast<int>(packets.size()) - k;
      const int losses = std::uniform_int_distribution<int>(0, n)(rng);
      std::shuffle(packets.begin(), packets.end(), rng);
      packets.resize(packets.size() - losses);
      lost += losses;
      for (const Bytes& p : packets) {
        ASSERT_GE(decoder.IncomingPacket(p.data(), static_cast<int32_t>(p.size()), true), 0);
      }
      clock.AdvanceMs(33);
      if (paced) {
        ASSERT_TRUE(
            test::WaitUntil([&] { return unpacker.delivered.load() >= static_cast<int>(f + 1); }));
      }
    }
    ASSERT_TRUE(test::WaitUntil([&] {
      return unpacker.delivered.load() >= static_cast<int>(frames.size());
    })) << unpacker.delivered.load()
        << " frames delivered";
  }

  test::TestClock clock;
  RecordingSender sender;
  BcManager manager;
  BcManager peer;
  FecDecoder decoder;
  ModuleUnpacker unpacker;
  int lost = 0;
};

std::vector<Bytes> Units(const std::vector<test::EncodedUnit>& clip) {
  std::vector<Bytes> units;
  for (const test::EncodedUnit& u : clip) units.push_back(u.bytes);
  return units;
}

std::vector<Bytes> Units(const std::vector<test::Vp8Frame>& clip) {
  std::vector<Bytes> units;
  for (const test::Vp8Frame& u : clip) units.push_back(u.bytes);
  return units;
}

// An x264 clip as the system's sender sends it: every access unit rewritten with the SEI
// that names the frame identifiers of its references (the frame number is the identifier),
// and the side data, when given, in the SEI of the first picture.
std::vector<test::EncodedUnit> SmallX264Clip(int count, int keyint = 30,
                                             const Bytes* sideData = nullptr) {
  test::X264Config config;
  config.width = 320;
  config.height = 240;
  config.keyint = keyint;
  std::vector<test::EncodedUnit> clip = test::EncodeClip(config, count);
  ParserH264 sender;
  if (sideData != nullptr) sender.SetUserData(sideData->data(), static_cast<int>(sideData->size()));
  for (size_t f = 0; f < clip.size(); ++f) {
    const Bytes& in = clip[f].bytes;
    Bytes out(in.size() + 1024);
    EXPECT_EQ(sender.ParseFrame(in.data(), static_cast<int>(in.size())), 0);
    const int length = sender.RewriteFrame(out.data(), static_cast<int>(out.size()), in.data(),
                                           static_cast<int>(in.size()), static_cast<int32_t>(f));
    EXPECT_GT(length, static_cast<int>(in.size())) << "an SEI was added to frame " << f;
    out.resize(length);
    clip[f].bytes = out;
  }
  return clip;
}

// The same when named, else a plain x264 clip with refs reference frames.
std::vector<test::EncodedUnit> X264Clip(int count, int keyint, bool named, int refs = 1) {
  if (named) return SmallX264Clip(count, keyint);
  test::X264Config config;
  config.width = 320;
  config.height = 240;
  config.refs = refs;
  config.keyint = keyint;
  return test::EncodeClip(config, count);
}

// A whole H.264 frame's header as the FEC decoder builds it.
TavroRtcRTPHeader FrameHeader(int32_t frameNumber) {
  TavroRtcRTPHeader header;
  header.header.markerBit = true;
  header.header.payloadType = kFecPayloadTypeH264;
  header.header.timestamp = static_cast<uint32_t>(frameNumber) * kTicksPerFrame;
  header.frameType = kVideoFrameDelta;
  header.type.Video.isFirstPacket = true;
  header.type.Video.codec = kRtpVideoH264;
  header.type.Video.codecHeader.H264.frameNumber = frameNumber;
  return header;
}

// Waits until the sender's feedback manager has good/bad statuses for at least count frames;
// they must all be good.
void ExpectEveryFrameReportedGood(FecRoad& road, size_t count) {
  RemoteUserFeedback feedback;
  ASSERT_TRUE(test::WaitUntil([&] {
    return road.peer.GetRemoteUserFeedback(kPeerUid, &feedback) && feedback.statuses.size() >= count;
  })) << feedback.statuses.size() << " frames reported";
  std::string bad;
  for (size_t i = 0; i < feedback.statuses.size(); ++i) {
    if (feedback.statuses[i] != 1) bad += std::to_string(i) + " ";
  }
  EXPECT_TRUE(bad.empty()) << "bad: " << bad << "of " << feedback.statuses.size();
}

class VideoReceiver : public ::testing::Test {
 protected:
  void TearDown() override { SetVideoFecFrameMode(true); }

  VcmParameters parameters_;
  EventFactoryImpl eventFactory_;
  PictureCollector pictures_;
  RecordingFileSink sink_;
  CountingCodecObserver observer_;
};

// Recording on: every access unit reaches the sink as it was sent (FEC padding zeros behind
// it), with its slice type and frame number, and nothing is decoded.
TEST_F(VideoReceiver, FrameRoadWithRecordingWritesEveryH264FrameThroughTheFec) {
  parameters_.SetRecording(true);
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(300);
  ASSERT_EQ(clip.size(), 300u);
  ModulePtr module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_,
                                         &pictures_, &sink_, &observer_);
  {
    FecRoad road(module.get(), false);
    road.Send(Units(clip), kFecCodeH264);
    EXPECT_GT(road.lost, 50);
    EXPECT_EQ(road.unpacker.failures.load(), 0);
  }
  const std::vector<WrittenFrame> written = sink_.Frames();
  ASSERT_EQ(written.size(), clip.size());
  // The header-info flag is the parser's answer over the unit, after its reference check.
  ParserH264 reference;
  int reproducible = 0;
  for (size_t f = 0; f < written.size(); ++f) {
    const Bytes& w = written[f].bytes;
    ASSERT_TRUE(
        reference.CheckFrame(w.data(), static_cast<int>(w.size()), static_cast<int32_t>(f)));
    const bool info = reference.ParseHeaderInfo(w.data(), static_cast<int>(w.size()));
    EXPECT_EQ(written[f].info.extra, info ? 1 : 0) << f;
    reproducible += info ? 1 : 0;
  }
  EXPECT_EQ(reproducible, 10) << "one per IDR frame";
  std::vector<Bytes> units;
  for (size_t f = 0; f < written.size(); ++f) {
    const WrittenFrame& w = written[f];
    EXPECT_EQ(w.payloadType, 107);
    EXPECT_EQ(w.timestamp, f * kTicksPerFrame);
    EXPECT_EQ(w.info.frame_type, clip[f].type == test::PictureType::kIdr ? 2 : 0) << f;
    EXPECT_EQ(w.info.frame_num, static_cast<int32_t>(f));
    EXPECT_EQ(w.info.width, 0);  // the recorder reads the size from the SPS
    EXPECT_EQ(w.info.height, 0);
    ASSERT_GE(w.bytes.size(), clip[f].bytes.size());
    ASSERT_TRUE(std::equal(clip[f].bytes.begin(), clip[f].bytes.end(), w.bytes.begin())) << f;
    ASSERT_TRUE(std::all_of(w.bytes.begin() + clip[f].bytes.size(), w.bytes.end(),
                            [](uint8_t b) { return b == 0; }));
    units.push_back(w.bytes);
  }
  const std::vector<test::DecodedPicture> expected = test::DecodeAll(Units(clip));
  const std::vector<test::DecodedPicture> actual = test::DecodeAll(units);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i].md5, expected[i].md5) << i;
  EXPECT_EQ(pictures_.Count(), 0u);
  EXPECT_EQ(observer_.Get(observer_.framesToDecode), 300);
  EXPECT_EQ(observer_.Get(observer_.unexpectedFrameCounts), 0);
  EXPECT_EQ(observer_.Get(observer_.referenceMissing), 0);
}

// Recording off: every picture comes out with its RTP timestamp; each decode is reported to
// the observer and, through the feedback manager, to the FEC decoder, whose good/bad reports
// tell the sender that every frame was good.
TEST_F(VideoReceiver, FrameRoadDecodesEveryH264PictureAndReportsTheFramesGood) {
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(300);
  ModulePtr module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_,
                                         &pictures_, &sink_, &observer_);
  FecRoad road(module.get(), true);
  road.Send(Units(clip), kFecCodeH264, true);
  EXPECT_EQ(road.unpacker.failures.load(), 0);

  const std::vector<test::DecodedPicture> expected = test::DecodeAll(Units(clip));
  const std::vector<test::RenderedPicture> rendered = pictures_.Pictures();
  ASSERT_EQ(rendered.size(), expected.size());
  for (size_t i = 0; i < rendered.size(); ++i) {
    ASSERT_EQ(rendered[i].md5, expected[i].md5) << i;
    EXPECT_EQ(rendered[i].timestamp, i * kTicksPerFrame);
    EXPECT_EQ(rendered[i].uid, kReceiverUid);
  }
  EXPECT_EQ(sink_.Count(), clip.size());
  EXPECT_EQ(observer_.Get(observer_.framesToDecode), 300);
  EXPECT_EQ(observer_.Get(observer_.decodeResults), 300);
  EXPECT_EQ(observer_.Get(observer_.decodedOkCount), 300);

  RemoteUserFeedback feedback;
  ASSERT_TRUE(test::WaitUntil([&] {
    return road.peer.GetRemoteUserFeedback(kPeerUid, &feedback) && feedback.statuses.size() >= 250;
  })) << feedback.statuses.size();
  ASSERT_FALSE(feedback.statuses.empty());
  EXPECT_TRUE(std::all_of(feedback.statuses.begin(), feedback.statuses.end(),
                          [](int32_t s) { return s == 1; }))
      << [&] {
           std::string bad;
           for (size_t i = 0; i < feedback.statuses.size(); ++i) {
             if (feedback.statuses[i] != 1) bad += std::to_string(i) + " ";
           }
           return bad + "of " + std::to_string(feedback.statuses.size());
         }();
  EXPECT_TRUE(road.sender.OfType(kFeedbackKeyFrameRequest).empty());
}

// A P frame lost beyond repair: the frames behind it are refused until the next IDR frame,
// and a key frame is asked for once the wait is over; a good decode restarts the wait.
struct KeyRequestCase {
  const char* name;
  int first;           // first frame fed
  int last;            // last frame fed
  std::set<int> lost;  // frames never delivered
  int engineModeClass;
  std::vector<int> requestAt;  // frames whose arrival sends a key-frame request
  int refs = 1;                // reference frames of the x264 clip
  bool named = true;           // rewritten with the SEI that names the references
  int keyint = 30;
  int skippedBefore = -1;  // the FEC decoder skipped a frame number before this frame
};

void PrintTo(const KeyRequestCase& c, std::ostream* out) { *out << c.name; }

class VideoReceiverKeyRequest : public VideoReceiver,
                                public ::testing::WithParamInterface<KeyRequestCase> {};

TEST_P(VideoReceiverKeyRequest, RefusesFramesWithoutReferencesAndAsksForAKeyFrameAfterTheWait) {
  const KeyRequestCase& c = GetParam();
  parameters_.SetRecording(true);
  parameters_.SetEngineModeClass(c.engineModeClass);
  const std::vector<test::EncodedUnit> clip = X264Clip(c.last + 1, c.keyint, c.named, c.refs);
  ManualClock clock(1000000000);
  RecordingSender sender;
  BcManager manager(nullptr, &clock);
  manager.SetRtpSenderVideo(&sender);
  ModulePtr module =
      MakeReceivingModule(parameters_, &clock, &eventFactory_, &pictures_, &sink_, &observer_);
  module->SetBcManager(&manager);

  std::vector<int> requests;
  std::vector<int> writtenFrames;
  int refused = 0;
  bool referencesIntact = false;
  for (int f = c.first; f <= c.last; ++f) {
    clock.AdvanceMs(100);
    if (clip[f].type == test::PictureType::kIdr) referencesIntact = true;
    if (c.lost.count(f) != 0) {
      referencesIntact = false;
      continue;
    }
    // After the skip the FEC decoder's frame numbers run one ahead of the frames.
    const int32_t id = c.skippedBefore >= 0 && f >= c.skippedBefore ? f + 1 : f;
    if (f == c.skippedBefore && clip[f].type != test::PictureType::kIdr) referencesIntact = false;
    const size_t before = sender.Messages().size();
    const int32_t result = module->IncomingPacket(
        clip[f].bytes.data(), static_cast<uint32_t>(clip[f].bytes.size()), FrameHeader(id), 0);
    if (referencesIntact) {
      EXPECT_EQ(result, 0) << f;
      writtenFrames.push_back(id);
    } else {
      EXPECT_EQ(result, -1) << f;
      ++refused;
    }
    if (sender.Messages().size() != before) requests.push_back(f);
  }
  EXPECT_EQ(requests, c.requestAt);
  for (const test::SentMessage& m : sender.Messages()) {
    EXPECT_EQ(m.uid, kReceiverUid);
    EXPECT_EQ(m.bytes, (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x00}));
  }
  std::vector<int> sinkFrames;
  for (const WrittenFrame& w : sink_.Frames()) sinkFrames.push_back(w.info.frame_num);
  EXPECT_EQ(sinkFrames, writtenFrames);
  EXPECT_EQ(observer_.Get(observer_.referenceMissing), refused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoReceiverKeyRequest,
    ::testing::Values(
        // Frames 6.. refused from t; the request leaves with the first frame more than
        // 2000 ms later (27). The IDR frame 30 is a good decode: after the loss of 32 the wait
        // starts again at 33, so the next request comes with 54, not 49.
        KeyRequestCase{"LostPFrame", 0, 59, {5, 32}, 0, {27, 54}},
        // No I frame ever seen: 300 ms suffice, and each request starts a new wait.
        KeyRequestCase{"NoIntraYet", 1, 12, {}, 0, {5, 10}},
        KeyRequestCase{"EngineModeClassOne", 0, 29, {5}, 1, {}},
        // Recording runs no decoder to judge what the reference check cannot: x264 with three
        // references, and x264 with one but no SEI naming it, are held from the loss to the
        // next IDR frame (frame_num comes round modulo 16 in between); a key frame is asked
        // for every 2000 ms meanwhile.
        KeyRequestCase{"ThreeReferencesLostPFrame", 0, 62, {5}, 0, {27, 49}, 3, false, 60},
        KeyRequestCase{"TwoReferencesLostPFrame", 0, 42, {5}, 0, {27}, 2, false, 40},
        KeyRequestCase{"UnnamedReferenceLostPFrame", 0, 62, {5}, 0, {27, 49}, 1, false, 60},
        // The FEC decoder gave a frame up: with three references nothing tells whether it was
        // referenced, so the frames wait for the next IDR frame as well.
        KeyRequestCase{"ThreeReferencesSkippedFrame", 0, 42, {}, 0, {31}, 3, false, 40, 10}),
    [](const ::testing::TestParamInfo<KeyRequestCase>& info) { return info.param.name; });

// libavcodec's functions behind switches: an init that fails (a reopen in Reset that does not
// work leaves the decoder without a handle) and a decode that fails.
struct SwitchedAvcFunctions {
  static std::atomic<bool> failInit;
  static std::atomic<bool> failDecode;
  static AvcDecoderHandle* Init() { return failInit ? nullptr : initAvcDecoder(); }
  static int32_t Decode(AvcDecoderHandle* handle, const uint8_t* data, int32_t length,
                        AvcDecodedPicture* picture, uint32_t timestamp) {
    return failDecode ? -1 : decodeOneAvcFrame(handle, data, length, picture, timestamp);
  }
};
std::atomic<bool> SwitchedAvcFunctions::failInit{false};
std::atomic<bool> SwitchedAvcFunctions::failDecode{false};

struct DecodeErrorCase {
  const char* name;
  bool reopenFails;  // else every decode fails
  int32_t answer;    // what the decoder answers Decode with
  std::vector<int> requestAt;
};

void PrintTo(const DecodeErrorCase& c, std::ostream* out) { *out << c.name; }

class VideoReceiverKeyRequestOnDecodeError
    : public VideoReceiver,
      public ::testing::WithParamInterface<DecodeErrorCase> {};

// Frames whose references are all there but that the decoder cannot decode: a decoder left
// without a handle asks for a key frame once 300 ms have passed since the first failure,
// any other decode error only after 2000 ms; each request starts the wait again.
TEST_P(VideoReceiverKeyRequestOnDecodeError, AsksForAKeyFrameAfterTheWaitOfTheAnswer) {
  const DecodeErrorCase& c = GetParam();
  SwitchedAvcFunctions::failInit = false;
  SwitchedAvcFunctions::failDecode = false;
  // IDR frames only: the parser never refuses one, so every frame reaches the decoder.
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(50, 1);
  ManualClock clock(1000000000);
  RecordingSender sender;
  BcManager manager(nullptr, &clock);
  manager.SetRtpSenderVideo(&sender);
  AVDecoder decoder({SwitchedAvcFunctions::Init, SwitchedAvcFunctions::Decode, releaseAvcDecoder},
                    &clock);
  ModulePtr module =
      MakeReceivingModule(parameters_, &clock, &eventFactory_, &pictures_, &sink_, &observer_);
  ASSERT_EQ(module->RegisterExternalDecoder(&decoder, kFecPayloadTypeH264, false), 0);
  module->SetBcManager(&manager);
  auto feed = [&](int f) {
    return module->IncomingPacket(clip[f].bytes.data(),
                                  static_cast<uint32_t>(clip[f].bytes.size()), FrameHeader(f), 0);
  };
  ASSERT_EQ(feed(0), 0);
  ASSERT_EQ(pictures_.Count(), 1u);

  if (c.reopenFails) {
    SwitchedAvcFunctions::failInit = true;
    ASSERT_EQ(module->ResetDecoder(), 0);
  } else {
    SwitchedAvcFunctions::failDecode = true;
  }
  // The failures come in one burst: one warning for them, not one per frame.
  tavro::test::TraceCollector traces;
  Trace::level_filter = kTraceWarning;
  std::vector<int> requests;
  for (int f = 1; f < static_cast<int>(clip.size()); ++f) {
    const size_t before = sender.OfType(kFeedbackKeyFrameRequest).size();
    const int32_t result = feed(f);
    if (sender.OfType(kFeedbackKeyFrameRequest).size() != before) {
      requests.push_back(f);
    } else {
      EXPECT_EQ(result, c.answer) << f;
    }
    clock.AdvanceMs(100);
  }
  EXPECT_EQ(requests, c.requestAt);
  EXPECT_EQ(pictures_.Count(), 1u);
  const std::string kFailureLine = "return error code is";
  const int failureLines = traces.Count(kFailureLine);
  EXPECT_GE(failureLines, 1);
  EXPECT_LT(failureLines, 5) << traces.Lines(kFailureLine);
  module.reset();
  SwitchedAvcFunctions::failInit = false;
  SwitchedAvcFunctions::failDecode = false;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoReceiverKeyRequestOnDecodeError,
    ::testing::Values(
        // Frame 1 fails first; frame 5 is the first more than 300 ms later, 6 starts the
        // next wait.
        DecodeErrorCase{"DecoderWithoutHandle", true, -40, {5, 10, 15, 20, 25, 30, 35, 40, 45}},
        DecodeErrorCase{"OtherDecodeError", false, -1, {22, 44}}),
    [](const ::testing::TestParamInfo<DecodeErrorCase>& info) { return info.param.name; });

// The standard codec mode: packets into the jitter buffer, frames out through Decode.
TEST_F(VideoReceiver, JitterBufferRoadDecodesAPacketisedClip) {
  SetVideoFecFrameMode(false);
  ModulePtr module(VideoCodingModule::Create(parameters_.config(), kReceiverUid, Clock::GetSystemClock(),
                                             &eventFactory_));
  EXPECT_EQ(module->Decode(200), -7);
  EXPECT_EQ(module->DecodeWithFeedback(50), -7);
  ASSERT_EQ(module->InitializeReceiver(), 0);
  EXPECT_EQ(module->Decode(200), -8);
  module.reset();
  module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_, &pictures_,
                               &sink_, &observer_);
  EXPECT_EQ(module->Decode(200), 3);

  const std::vector<test::EncodedUnit> clip = SmallX264Clip(30);
  uint16_t seq = 65500;  // across the wrap
  for (size_t f = 0; f < clip.size(); ++f) {
    for (const test::TestPacket& p :
         test::PacketizeH264(clip[f].bytes, static_cast<uint32_t>(f * kTicksPerFrame),
                             static_cast<int32_t>(f), &seq)) {
      ASSERT_EQ(module->IncomingPacket(p.payload.data(), static_cast<uint32_t>(p.payload.size()),
                                       p.header, 0),
                0);
    }
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    module->Decode(200);
    return pictures_.Count() >= clip.size();
  })) << pictures_.Count();
  const std::vector<test::DecodedPicture> expected = test::DecodeAll(Units(clip));
  const std::vector<test::RenderedPicture> rendered = pictures_.Pictures();
  ASSERT_EQ(rendered.size(), expected.size());
  for (size_t i = 0; i < rendered.size(); ++i) {
    EXPECT_EQ(rendered[i].md5, expected[i].md5) << i;
    EXPECT_EQ(rendered[i].timestamp, i * kTicksPerFrame);
  }
  EXPECT_EQ(sink_.Count(), clip.size());
  EXPECT_EQ(module->Decode(10), 3);
}

// A frame lost for good on the jitter-buffer road: the receiver asks the sender for a key
// frame at once when a frame's reference is missing on the live road, or once frames have
// waited 200 ms behind one the buffer cannot go on without; then at most every 500 ms, and no
// more once a key frame is there. Frames come every 33 ms; the decode road takes each as soon
// as it is complete, unless the case holds them back.
struct LossRequestCase {
  const char* name;
  int first;                   // first frame fed (those before it never came)
  int last;                    // last frame fed
  std::set<int> lost;          // frames never delivered
  int engineModeClass;         // 1: live
  int keyint;                  // IDR frames at multiples of it
  int drainFrom;               // frames from here on wait in the buffer until the last is fed
  std::vector<int> requestAt;  // frames whose arrival or decode sends a key-frame request
  // Rewritten with the SEI that names the references, as the system's senders send H.264: its
  // packets are marked key, so the jitter buffer passes every frame to the reference check.
  bool named = true;
};

void PrintTo(const LossRequestCase& c, std::ostream* out) { *out << c.name; }

class VideoReceiverLossRequest : public VideoReceiver,
                                 public ::testing::WithParamInterface<LossRequestCase> {};

TEST_P(VideoReceiverLossRequest, AsksForAKeyFrameWithinItsBoundUntilOneArrives) {
  const LossRequestCase& c = GetParam();
  test::TraceLines traces;
  SetVideoFecFrameMode(false);
  parameters_.SetRecording(true);
  parameters_.SetEngineModeClass(c.engineModeClass);
  const std::vector<test::EncodedUnit> clip = X264Clip(c.last + 1, c.keyint, c.named);
  ManualClock clock(1000000000);
  RecordingSender sender;
  BcManager manager(nullptr, &clock);
  manager.SetRtpSenderVideo(&sender);
  ModulePtr module =
      MakeReceivingModule(parameters_, &clock, &eventFactory_, &pictures_, &sink_, &observer_);
  // As the video engine sets up its decode modules: no NACK, the feedback manager's live
  // reports off; the live mode's decode thread takes the feedback road, the other modes' the
  // plain one.
  ASSERT_EQ(module->SetReceiverRobustnessMode(kRobustnessNone, 0), 0);
  manager.SetModeParameters(false, 1, 0);
  module->SetBcManager(&manager);
  const bool live = c.engineModeClass == 1;

  std::vector<int> requests;
  uint16_t seq = 100;
  auto drain = [&](int f) {
    for (int i = 0; i < 100; ++i) {
      const size_t before = sender.Messages().size();
      const int32_t result = live ? module->DecodeWithFeedback(0) : module->Decode(0);
      if (sender.Messages().size() != before) requests.push_back(f);
      if (result == 3) return;
    }
    ADD_FAILURE() << "frame " << f << " never drained";
  };
  for (int f = c.first; f <= c.last; ++f) {
    clock.AdvanceMs(33);
    // A lost frame's sequence numbers are missing as well.
    std::vector<test::TestPacket> packets = test::PacketizeH264(
        clip[f].bytes, static_cast<uint32_t>(f * kTicksPerFrame), f, &seq);
    if (c.lost.count(f) != 0) continue;
    const size_t before = sender.Messages().size();
    for (const test::TestPacket& p : packets) {
      ASSERT_EQ(module->IncomingPacket(p.payload.data(), static_cast<uint32_t>(p.payload.size()),
                                       p.header, 0),
                0);
    }
    if (sender.Messages().size() != before) requests.push_back(f);
    if (f < c.drainFrom || f == c.last) drain(f);
  }
  EXPECT_EQ(requests, c.requestAt);
  EXPECT_EQ(module->KeyFrameRequestsForLoss(), c.requestAt.size());
  // One line as the burst of requests begins, one as the key frame ends it.
  const int bursts = c.requestAt.empty() ? 0 : 1;
  const char kBegins[] = "asking uid (4711) for a key frame, at most once per 500 ms";
  const char kEnds[] = "Key frame from uid (4711)";
  EXPECT_TRUE(test::WaitUntil(
      [&] { return traces.Count(kBegins) >= bursts && traces.Count(kEnds) >= bursts; }));
  EXPECT_EQ(traces.Count(kBegins), bursts);
  EXPECT_EQ(traces.Count(kEnds), bursts);
  for (const test::SentMessage& m : sender.Messages()) {
    EXPECT_EQ(m.uid, kReceiverUid);
    EXPECT_EQ(m.bytes, (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x00}));
  }
  // Every frame from the key frame after the loss on is recorded.
  ASSERT_FALSE(sink_.Frames().empty());
  EXPECT_EQ(sink_.Frames().back().info.frame_num, c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoReceiverLossRequest,
    ::testing::Values(
        // Live: frame 6's reference is gone. It reaches the reference check as frame 8 arrives
        // (the feedback road holds frames for their render time): a request at once, then with
        // the first frame refused 500 ms later (24); none once the IDR frame 40 has arrived,
        // though frames before it are still refused after that.
        LossRequestCase{"LiveReferenceLost", 0, 45, {5}, 1, 40, 1000, {8, 24}},
        // Live, the decoder behind: the IDR frame 10 arrived before frame 6 is decoded, so
        // frame 6 needs no request.
        LossRequestCase{"LiveKeyFrameAlreadyThere", 0, 14, {5}, 1, 10, 6, {}},
        // Plain x264 P frames without an IDR frame before them (those never came): the jitter
        // buffer cannot go on and holds them; once they span more than 200 ms a request, 500
        // ms later another; the IDR frame 30 ends it. The same outside live mode, where
        // nothing else asks.
        LossRequestCase{"FramesHeldWithoutKeyFrameLive", 3, 34, {}, 1, 30, 1000, {10, 26}, false},
        LossRequestCase{"FramesHeldWithoutKeyFrameCommunication", 3, 34, {}, 0, 30, 1000, {10, 26},
                        false},
        // Outside live mode a missing reference keeps its own wait (2000 ms, as before).
        LossRequestCase{"CommunicationReferenceLost", 0, 45, {5}, 0, 40, 1000, {}}),
    [](const ::testing::TestParamInfo<LossRequestCase>& info) { return info.param.name; });

// The packet thread (frames waiting behind a gap, key frames arriving) and the live decode
// thread (references missing) share the request bound: x264 P frames without the IDR frame
// before them, then two frames lost; the requests stay within one per 500 ms.
TEST_F(VideoReceiver, LossRequestsFromThePacketAndTheDecodeThread) {
  SetVideoFecFrameMode(false);
  parameters_.SetRecording(true);
  parameters_.SetEngineModeClass(1);
  const std::vector<test::EncodedUnit> clip = X264Clip(90, 30, false);
  RecordingSender sender;
  BcManager manager(nullptr, Clock::GetSystemClock());
  manager.SetRtpSenderVideo(&sender);
  manager.SetModeParameters(false, 1, 0);
  ModulePtr module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_,
                                         &pictures_, &sink_, &observer_);
  ASSERT_EQ(module->SetReceiverRobustnessMode(kRobustnessNone, 0), 0);
  module->SetBcManager(&manager);
  std::atomic<bool> running{true};
  std::thread decoding([&] {
    while (running.load()) module->DecodeWithFeedback(kVcmWaitForFrame);
  });
  const int64_t startMs = Clock::GetSystemClock()->NowMs();
  uint16_t seq = 100;
  for (int f = 3; f < static_cast<int>(clip.size()); ++f) {
    const std::vector<test::TestPacket> packets =
        test::PacketizeH264(clip[f].bytes, static_cast<uint32_t>(f * kTicksPerFrame), f, &seq);
    if (f == 40 || f == 70) continue;
    for (const test::TestPacket& p : packets) {
      module->IncomingPacket(p.payload.data(), static_cast<uint32_t>(p.payload.size()), p.header, 0);
    }
    (void)module->KeyFrameRequestsForLoss();
    SleepMs(10);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return module->KeyFrameRequestsForLoss() >= 1; }));
  running = false;
  module->ReleaseDecodeWait();
  decoding.join();
  const int64_t elapsedMs = Clock::GetSystemClock()->NowMs() - startMs;
  EXPECT_LE(module->KeyFrameRequestsForLoss(), elapsedMs / 500 + 1);
  EXPECT_EQ(sender.Messages().size(), module->KeyFrameRequestsForLoss());
}

// How a decode thread takes the frames: one per wake-up as each becomes ready, or every frame
// ready after a pause (the user's decode thread), with a longer pause, or with a pause beside
// packets that come in bursts.
struct DecodeLoopCase {
  const char* name;
  bool feedbackRoad;
  int pauseMs;       // 0: one frame per wake-up, sleeping until the next is ready
  int framesPerSend;  // frames handed in at once, one frame time apart each
};

std::vector<WrittenFrame> RecordWithDecodeLoop(const VcmParameters& parameters,
                                               const std::vector<test::EncodedUnit>& clip,
                                               const DecodeLoopCase& c) {
  EventFactoryImpl events;
  PictureCollector pictures;
  RecordingFileSink sink;
  CountingCodecObserver observer;
  ModulePtr module =
      MakeReceivingModule(parameters, Clock::GetSystemClock(), &events, &pictures, &sink, &observer);
  std::atomic<bool> running{true};
  std::thread decoding([&] {
    while (running.load()) {
      const int32_t ready = c.pauseMs > 0 ? module->DecodeReadyFrames(c.feedbackRoad) : 0;
      int32_t result = ready;
      if (ready == 0) {
        result = c.feedbackRoad ? module->DecodeWithFeedback(kVcmWaitForFrame)
                                : module->Decode(kVcmWaitForFrame);
      }
      if (c.pauseMs > 0 && (ready > 0 || result != kVcmNoFrameReady)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      }
    }
  });
  uint16_t seq = 65500;  // across the wrap
  for (size_t f = 0; f < clip.size(); ++f) {
    for (const test::TestPacket& p : test::PacketizeH264(
             clip[f].bytes, static_cast<uint32_t>(f * kTicksPerFrame), static_cast<int32_t>(f), &seq)) {
      EXPECT_EQ(module->IncomingPacket(p.payload.data(), static_cast<uint32_t>(p.payload.size()), p.header, 0),
                0);
    }
    if ((f + 1) % c.framesPerSend == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(33 * c.framesPerSend));
    }
  }
  EXPECT_TRUE(test::WaitUntil([&] { return sink.Count() >= clip.size(); })) << sink.Count();
  running = false;
  module->ReleaseDecodeWait();
  decoding.join();
  return sink.Frames();
}

class VideoReceiverDecodeLoop : public VideoReceiver,
                                public ::testing::WithParamInterface<bool> {};

// The recording is the same frames, bytes, timestamps and frame records in the same order,
// whether the decode thread takes each frame as it becomes ready or every ready frame after a
// pause, whatever the pause and however the packets come.
TEST_P(VideoReceiverDecodeLoop, RecordsTheSameFramesWhateverTheBatch) {
  const bool feedbackRoad = GetParam();
  SetVideoFecFrameMode(false);
  parameters_.SetRecording(true);
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(40, 15);
  const std::vector<WrittenFrame> reference =
      RecordWithDecodeLoop(parameters_, clip, {"one per wake-up", feedbackRoad, 0, 1});
  ASSERT_EQ(reference.size(), clip.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    EXPECT_EQ(reference[i].timestamp, i * kTicksPerFrame) << i;
  }
  const DecodeLoopCase rows[] = {{"100 ms pause", feedbackRoad, 100, 1},
                                 {"300 ms pause", feedbackRoad, 300, 1},
                                 {"100 ms pause, bursts of 5 frames", feedbackRoad, 100, 5},
                                 {"one per wake-up, bursts of 5 frames", feedbackRoad, 0, 5}};
  for (const DecodeLoopCase& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<WrittenFrame> frames = RecordWithDecodeLoop(parameters_, clip, row);
    ASSERT_EQ(frames.size(), reference.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].timestamp, reference[i].timestamp) << i;
      EXPECT_EQ(frames[i].payloadType, reference[i].payloadType) << i;
      EXPECT_TRUE(frames[i].bytes == reference[i].bytes) << i;
      EXPECT_EQ(frames[i].info.frame_type, reference[i].info.frame_type) << i;
      EXPECT_EQ(frames[i].info.frame_num, reference[i].info.frame_num) << i;
      EXPECT_EQ(frames[i].info.width, reference[i].info.width) << i;
      EXPECT_EQ(frames[i].info.height, reference[i].info.height) << i;
      EXPECT_EQ(frames[i].info.extra, reference[i].info.extra) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, VideoReceiverDecodeLoop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("FeedbackRoad") : std::string("StandardRoad");
                         });

// DecodeReadyFrames takes only what is ready: nothing before the module can decode, nothing
// while the next frame lacks a packet, and the frame once it is complete.
TEST_F(VideoReceiver, DecodeReadyFramesTakesOnlyCompleteFrames) {
  SetVideoFecFrameMode(false);
  parameters_.SetRecording(true);
  ModulePtr module(VideoCodingModule::Create(parameters_.config(), kReceiverUid, Clock::GetSystemClock(),
                                             &eventFactory_));
  EXPECT_EQ(module->DecodeReadyFrames(false), kVcmUninitialized);
  ASSERT_EQ(module->InitializeReceiver(), 0);
  EXPECT_EQ(module->DecodeReadyFrames(true), kVcmNoCodecRegistered);
  module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_, &pictures_, &sink_,
                               &observer_);
  EXPECT_EQ(module->DecodeReadyFrames(false), 0);
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(1);
  uint16_t seq = 7;
  const std::vector<test::TestPacket> packets = test::PacketizeH264(clip[0].bytes, 0, 0, &seq);
  ASSERT_GT(packets.size(), 1u);
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    ASSERT_EQ(module->IncomingPacket(packets[i].payload.data(),
                                     static_cast<uint32_t>(packets[i].payload.size()), packets[i].header, 0),
              0);
  }
  EXPECT_EQ(module->DecodeReadyFrames(false), 0) << "an incomplete frame was taken";
  EXPECT_EQ(sink_.Count(), 0u);
  ASSERT_EQ(module->IncomingPacket(packets.back().payload.data(),
                                   static_cast<uint32_t>(packets.back().payload.size()), packets.back().header, 0),
            0);
  ASSERT_TRUE(test::WaitUntil([&] { return module->DecodeReadyFrames(false) == 1; }));
  ASSERT_EQ(sink_.Count(), 1u);
  EXPECT_EQ(sink_.Frames()[0].timestamp, 0u);
}

// A clip recorded on a manual clock, everything on the test's thread: the packets of frame f
// arrive at f x 33 ms (a burst of frames together at its last frame's time), and a decode loop
// runs every millisecond, taking every frame it can one call at a time (a thread woken for each
// frame), or every pauseMs takes the ready frames at once (the decode thread's batches).
std::vector<WrittenFrame> RecordOnManualClock(const VcmParameters& parameters,
                                              const std::vector<test::EncodedUnit>& clip,
                                              bool feedbackRoad, int pauseMs, int burst) {
  ManualClock clock(int64_t{5000000} * 1000);
  EventFactoryImpl events;
  PictureCollector pictures;
  RecordingFileSink sink;
  CountingCodecObserver observer;
  ModulePtr module = MakeReceivingModule(parameters, &clock, &events, &pictures, &sink, &observer);
  uint16_t seq = 65500;  // across the wrap
  size_t sent = 0;
  const int64_t endMs = static_cast<int64_t>(clip.size()) * 33 + 2000;
  for (int64_t ms = 0; ms <= endMs; ++ms, clock.AdvanceMs(1)) {
    while (sent < clip.size() &&
           static_cast<int64_t>((sent / burst + 1) * burst - 1) * 33 <= ms) {
      for (const test::TestPacket& p :
           test::PacketizeH264(clip[sent].bytes, static_cast<uint32_t>(sent * kTicksPerFrame),
                               static_cast<int32_t>(sent), &seq)) {
        EXPECT_EQ(module->IncomingPacket(p.payload.data(), static_cast<uint32_t>(p.payload.size()),
                                         p.header, 0),
                  0);
      }
      ++sent;
    }
    if (pauseMs > 0) {
      if (ms % pauseMs == 0) EXPECT_GE(module->DecodeReadyFrames(feedbackRoad), 0);
      continue;
    }
    for (int call = 0; call < 100; ++call) {
      const int32_t r = feedbackRoad ? module->DecodeWithFeedback(0) : module->Decode(0);
      if (r == kVcmNoFrameReady || r < 0) break;
    }
  }
  return sink.Frames();
}

// The frames reach the recording with the same bytes and the same due times whether the decode
// loop takes each as it becomes ready or the ready ones in batches, whatever the pause and however
// the packets come: the file times its samples by the due times, so batching changes none.
TEST_P(VideoReceiverDecodeLoop, GivesEveryFrameTheSameDueTimeWhateverTheBatch) {
  const bool feedbackRoad = GetParam();
  SetVideoFecFrameMode(false);
  parameters_.SetRecording(true);
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(60, 15);
  const std::vector<WrittenFrame> reference = RecordOnManualClock(parameters_, clip, feedbackRoad, 0, 1);
  ASSERT_EQ(reference.size(), clip.size());
  // Punctual frames are due a frame time apart (the clock's 33 ms), after their arrival.
  for (size_t i = 0; i < reference.size(); ++i) {
    ASSERT_GE(reference[i].dueMs, 0) << i;
    if (i > 0) EXPECT_EQ(reference[i].dueMs - reference[i - 1].dueMs, 33) << i;
  }
  for (int burst : {1, 3}) {
    // Each batch against the frames taken one at a time as the same packets came.
    const std::vector<WrittenFrame> punctual =
        burst == 1 ? reference : RecordOnManualClock(parameters_, clip, feedbackRoad, 0, burst);
    ASSERT_EQ(punctual.size(), reference.size());
    for (int pauseMs : {100, 300, 600}) {
      SCOPED_TRACE(testing::Message() << "bursts of " << burst << ", " << pauseMs << " ms pause");
      const std::vector<WrittenFrame> frames =
          RecordOnManualClock(parameters_, clip, feedbackRoad, pauseMs, burst);
      ASSERT_EQ(frames.size(), reference.size());
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].timestamp, reference[i].timestamp) << i;
        EXPECT_TRUE(frames[i].bytes == reference[i].bytes) << i;
        // The module takes its monotonic time against the manual clock once: only the distances
        // between frames compare across runs.
        EXPECT_EQ(frames[i].dueMs - frames[0].dueMs, punctual[i].dueMs - punctual[0].dueMs) << i;
      }
    }
  }
}

// Events that count the waits on them and remember the last wait's time allowed.
class WaitCountingEvents : public EventFactory {
 public:
  EventWrapper* CreateEvent() override { return new Counted(this); }
  int Waits() const { return waits_.load(); }
  uint64_t LastWaitMs() const { return last_ms_.load(); }

 private:
  class Counted : public EventWrapper {
   public:
    explicit Counted(WaitCountingEvents* owner) : owner_(owner), event_(EventWrapper::Create()) {}
    bool Set() override { return event_->Set(); }
    bool Reset() override { return event_->Reset(); }
    EventWaitResult Wait(uint64_t ms) override {
      owner_->last_ms_ = ms;
      ++owner_->waits_;
      return event_->Wait(ms);
    }
    bool StartTimer(bool periodic, uint64_t ms) override { return event_->StartTimer(periodic, ms); }
    bool StopTimer() override { return event_->StopTimer(); }

   private:
    WaitCountingEvents* owner_;
    std::unique_ptr<EventWrapper> event_;
  };
  std::atomic<int> waits_{0};
  std::atomic<uint64_t> last_ms_{0};
};

// The feedback road's decode thread sleeps without deadline between frames. A packet that
// flushes the jitter buffer (the 301st old packet in a row) leaves a decoder reset pending,
// which the road does at the start of its next call: the flush wakes the thread to do it now
// instead of at the next frame. Releasing the wait ends the thread's sleep.
TEST_F(VideoReceiver, FlushWakesTheSleepingFeedbackRoadForItsPendingReset) {
  SetVideoFecFrameMode(false);
  parameters_.SetRecording(true);
  WaitCountingEvents events;
  ModulePtr module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &events, &pictures_,
                                         &sink_, &observer_);
  std::atomic<bool> running{true};
  std::thread decoding([&] {
    while (running.load()) module->DecodeWithFeedback(kVcmWaitForFrame);
  });
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(3);
  uint16_t seq = 100;
  std::vector<test::TestPacket> first;
  for (size_t f = 0; f < clip.size(); ++f) {
    const std::vector<test::TestPacket> packets = test::PacketizeH264(
        clip[f].bytes, static_cast<uint32_t>(f * kTicksPerFrame), static_cast<int32_t>(f), &seq);
    if (f == 0) first = packets;
    for (const test::TestPacket& p : packets) {
      ASSERT_EQ(module->IncomingPacket(p.payload.data(), static_cast<uint32_t>(p.payload.size()), p.header, 0), 0);
    }
  }
  // The first frame goes to the decoder at once; the others are held until due.
  ASSERT_TRUE(test::WaitUntil([&] { return sink_.Count() == clip.size(); }));
  ASSERT_TRUE(test::WaitUntil([&] { return events.LastWaitMs() == kEventInfinite; }));
  const int asleep = events.Waits();

  // 301 old packets in a row: the last one flushes the buffer.
  test::TestPacket old = first.front();
  for (int i = 0; i < 301; ++i) {
    old.header.header.sequenceNumber = seq++;
    module->IncomingPacket(old.payload.data(), static_cast<uint32_t>(old.payload.size()), old.header, 0);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return events.Waits() > asleep && events.LastWaitMs() == kEventInfinite; }))
      << "the flush did not wake the decode thread";

  running = false;
  module->ReleaseDecodeWait();
  decoding.join();
}

// The video engine resets the decoder from its own thread while the FEC decoder's thread
// feeds frames: the frame road holds the receive lock, so nothing races; every frame is
// written or refused.
TEST_F(VideoReceiver, ResetDecoderFromAnotherThreadWhileFramesFlow) {
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(150);
  ModulePtr module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_,
                                         &pictures_, &sink_, &observer_);
  std::atomic<bool> done{false};
  std::atomic<int> resets{0};
  std::thread resetter([&] {
    while (!done.load()) {
      EXPECT_EQ(module->ResetDecoder(), 0);
      ++resets;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int written = 0, refused = 0;
  for (size_t f = 0; f < clip.size(); ++f) {
    const int32_t result =
        module->IncomingPacket(clip[f].bytes.data(), static_cast<uint32_t>(clip[f].bytes.size()),
                               FrameHeader(static_cast<int32_t>(f)), 0);
    if (result == -1) {
      ++refused;
    } else {
      ++written;
    }
  }
  done = true;
  resetter.join();
  EXPECT_GT(resets.load(), 0);
  EXPECT_EQ(static_cast<size_t>(written + refused), clip.size());
  EXPECT_EQ(sink_.Count(), static_cast<size_t>(written));
  EXPECT_EQ(observer_.Get(observer_.referenceMissing), refused);
  // IDR frames never need references.
  EXPECT_GE(written, 5);
}

// VP8 on the frame road: key frames are found from the frame header, so the recorder's file
// can start; the frames are written as sent and decode as libvpx decodes the clip.
TEST_F(VideoReceiver, FrameRoadWritesAndDecodesVp8ThroughTheFec) {
  const std::vector<test::Vp8Frame> clip = test::EncodeVp8Clip(test::Vp8Config(), 300);
  ASSERT_EQ(clip.size(), 300u);
  const std::vector<test::DecodedPicture> expected = test::DecodeVp8All(clip);
  ASSERT_EQ(expected.size(), clip.size());

  for (const bool recording : {true, false}) {
    SCOPED_TRACE(recording ? "recording" : "pictures");
    parameters_.SetRecording(recording);
    PictureCollector pictures;
    RecordingFileSink sink;
    CountingCodecObserver observer;
    ModulePtr module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_,
                                           &pictures, &sink, &observer);
    {
      FecRoad road(module.get(), true);
      road.Send(Units(clip), kFecCodeVp8, true);
      EXPECT_EQ(road.unpacker.failures.load(), 0);
      // Recorded or decoded, each frame is reported to the sender as its decoder would.
      ExpectEveryFrameReportedGood(road, 250);
    }
    const std::vector<WrittenFrame> written = sink.Frames();
    ASSERT_EQ(written.size(), clip.size());
    std::vector<test::Vp8Frame> units;
    for (size_t f = 0; f < written.size(); ++f) {
      const WrittenFrame& w = written[f];
      EXPECT_EQ(w.payloadType, 100);
      EXPECT_EQ(w.info.frame_type, clip[f].key ? 2 : 0) << f;
      EXPECT_EQ(w.info.width, clip[f].key ? 640 : 0) << f;
      EXPECT_EQ(w.info.height, clip[f].key ? 360 : 0) << f;
      ASSERT_TRUE(std::equal(clip[f].bytes.begin(), clip[f].bytes.end(), w.bytes.begin())) << f;
      test::Vp8Frame unit;
      unit.bytes = w.bytes;
      unit.key = w.info.frame_type == 2;
      units.push_back(unit);
    }
    const std::vector<test::DecodedPicture> fromFile = test::DecodeVp8All(units);
    ASSERT_EQ(fromFile.size(), expected.size());
    for (size_t i = 0; i < fromFile.size(); ++i) ASSERT_EQ(fromFile[i].md5, expected[i].md5) << i;

    const std::vector<test::RenderedPicture> rendered = pictures.Pictures();
    if (recording) {
      EXPECT_TRUE(rendered.empty());
    } else {
      ASSERT_EQ(rendered.size(), expected.size());
      for (size_t i = 0; i < rendered.size(); ++i) {
        ASSERT_EQ(rendered[i].md5, expected[i].md5) << i;
        EXPECT_EQ(rendered[i].width, 640);
      }
    }
  }
}

// A sender that switches from H.264 to VP8 mid-stream: the decoder the switch makes reports its
// results to the feedback manager as the first one did, so the sender hears of every frame.
TEST_F(VideoReceiver, DecoderMadeByACodecSwitchReportsToTheFeedbackManager) {
  const std::vector<test::EncodedUnit> h264 = SmallX264Clip(60);
  const std::vector<test::Vp8Frame> vp8 = test::EncodeVp8Clip(test::Vp8Config(), 60);
  std::vector<Bytes> frames = Units(h264);
  const std::vector<Bytes> vp8Units = Units(vp8);
  frames.insert(frames.end(), vp8Units.begin(), vp8Units.end());
  std::vector<uint8_t> codes(h264.size(), kFecCodeH264);
  codes.insert(codes.end(), vp8.size(), kFecCodeVp8);
  ModulePtr module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_,
                                         &pictures_, &sink_, &observer_);
  FecRoad road(module.get(), true);
  road.Send(frames, codes, true);
  EXPECT_EQ(road.unpacker.failures.load(), 0);
  EXPECT_EQ(pictures_.Count(), frames.size());
  ExpectEveryFrameReportedGood(road, 110);
}

// Side data in a frame's SEI: the sink hears of it once, before that frame is written, and
// later frames without any do not repeat it.
TEST_F(VideoReceiver, FrameRoadAnnouncesTheSideDataOfAnH264FrameToTheSink) {
  parameters_.SetRecording(true);
  const Bytes sideData(40, 0x5A);
  const std::vector<test::EncodedUnit> clip = SmallX264Clip(4, 30, &sideData);
  ModulePtr module = MakeReceivingModule(parameters_, Clock::GetSystemClock(), &eventFactory_,
                                         &pictures_, &sink_, &observer_);
  for (size_t f = 0; f < clip.size(); ++f) {
    const Bytes& unit = clip[f].bytes;
    ASSERT_EQ(module->IncomingPacket(unit.data(), unit.size(), FrameHeader(static_cast<int32_t>(f)),
                                     0),
              0);
    EXPECT_EQ(sink_.Flushes(), 1) << "after frame " << f;
  }
  EXPECT_EQ(sink_.Count(), clip.size());
}

}  // namespace
}  // namespace TavroRTC
