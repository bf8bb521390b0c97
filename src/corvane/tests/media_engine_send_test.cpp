// The mixing mode's encode steps over the real media engine: the engine's own capture road, the
// audio send path's mixed tone, and frames handed straight into a sending video coding
// module (H.264, custom codec mode) whose recording sink is the handler's uid-0 stream. With a
// remote user present every sent unit lands in the mixed MP4, which ffprobe reads as h264
// 640x360 with one frame per unit.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/audio_engine_modules.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine_api.h"
#include "common_video/interface/i420_video_frame.h"
#include "corvane/event_handler.h"
#include "media_engine_recorder.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "system_wrappers/tests/test_helpers.h"
#include "test_support.h"
#include "chat_engine/tests/silent_chat_observer.h"

namespace corvane_test {
namespace {

// Counts the sent units on their way to the handler's mixed stream.
class CountingSentSink : public TavroRTC::VCMVideoFileCallback {
 public:
  explicit CountingSentSink(TavroRTC::ICMFile* file) : file_(file) {}
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int,
                          TavroRTC::VideoFileFrameInfo) override {
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t timestamp, uint8_t payloadType, const uint8_t* data,
                              int length, TavroRTC::VideoFileFrameInfo info) override {
    ++units;
    if (info.frame_type == 2) ++keys;
    return file_->writeSentVideoFrame(timestamp, payloadType, data, length, info);
  }
  int32_t flushVideo() override { return file_->flushVideo(); }
  std::atomic<int> units{0};
  std::atomic<int> keys{0};

 private:
  TavroRTC::ICMFile* file_;
};

// A textured picture that moves a few pixels a frame.
void FillMovingPicture(TavroRTC::I420VideoFrame* frame, int index) {
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      frame->buffer(TavroRTC::kYPlane)[y * 640 + x] =
          static_cast<uint8_t>(((x + 3 * index) ^ (y + index)) * 3);
    }
  }
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 320; ++x) {
      frame->buffer(TavroRTC::kUPlane)[y * 320 + x] = static_cast<uint8_t>(128 + (x + index) % 40);
      frame->buffer(TavroRTC::kVPlane)[y * 320 + x] = static_cast<uint8_t>(128 - (y + index) % 40);
    }
  }
}

TEST(MediaEngineSend, MixedOutputUnitsBecomeTheMixedMp4) {
  RecorderOverEngine r;
  ASSERT_TRUE(r.startMixing());
  CountingSentSink sink(r.handler->getFile(0));

  TavroRTC::SetVideoFecFrameMode(true);
  TavroRTC::Config config(&r.context);
  std::unique_ptr<TavroRTC::VideoCodingModule> module(
      TavroRTC::VideoCodingModule::Create(config, 0));
  module->RegisterVideoFileCallback(&sink);
  TavroRTC::VideoCodec codec;
  ASSERT_EQ(TavroRTC::VideoCodingModule::DefaultCodecSettings(TavroRTC::kVideoCodecH264, &codec,
                                                              &config),
            0);
  codec.width = 640;
  codec.height = 360;
  codec.maxFramerate = 15;
  codec.startBitrate = 500;
  codec.maxBitrate = 500;
  ASSERT_EQ(module->RegisterSendCodec(&codec, 2, 1200), 0);

  const int kFrames = 300;
  TavroRTC::I420VideoFrame frame;
  for (int i = 0; i < kFrames; ++i) {
    frame.CreateEmptyFrame(640, 360, 640, 320, 320);
    FillMovingPicture(&frame, i);
    frame.set_timestamp(static_cast<uint32_t>(90000 + i * 6000));
    frame.set_render_time_ms(1000 + i * 67);
    ASSERT_EQ(module->AddVideoFrame(frame, nullptr, nullptr), 0);
    // One frame in flight: the queue of five never overflows.
    ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return sink.units.load() >= i + 1; }, 120000)) << i;
  }
  module.reset();
  EXPECT_GE(sink.keys.load(), 1);
  r.finish();  // closes the files

  const std::vector<std::string> names = listFiles(r.dir.path(), ".mp4");
  ASSERT_EQ(names.size(), 1u);
  const std::string path = r.dir.file(names[0]);
  auto stream = probeStream(path, "v:0", "codec_name,width,height");
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], "640");
  EXPECT_EQ(stream["height"], "360");
  std::vector<PacketInfo> packets;
  std::vector<StreamInfo> streams;
  ASSERT_TRUE(readPackets(path, &packets, &streams));
  EXPECT_EQ(static_cast<int>(packets.size()), kFrames);
  EXPECT_EQ(probeDecodedFrames(path, "v:0"), kFrames);
}

// The mixing mode's sound: the observer writes a 1 kHz tone into every captured block.
class MixedToneWriter : public tavro::media::IAudioFrameObserver {
 public:
  bool deliverRecordedFrame(AudioFrame& frame) override {
    int16_t* out = static_cast<int16_t*>(frame.buffer);
    for (int i = 0; i < frame.samples * frame.channels; ++i) {
      out[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 1000.0 * n_++ / 48000.0));
    }
    ++calls;
    return true;
  }
  bool deliverPlaybackFrame(AudioFrame&) override { return true; }
  bool deliverMixedFrame(AudioFrame&) override { return true; }
  bool deliverUserPlaybackFrame(unsigned int, AudioFrame&) override { return true; }
  std::atomic<int> calls{0};

 private:
  long n_ = 0;
};

using MixingChatObserver = TavroRTC::test::SilentChatObserver;

// The built-in modules, keeping the engine's sending coding module to give it the AAC-LC codec.
class SendingModuleFactory : public TavroRTC::che::AudioEngineModuleFactory {
 public:
  SendingModuleFactory() : builtIn_(TavroRTC::che::GetAudioEngineModuleFactory()) {
    TavroRTC::che::SetAudioEngineModuleFactory(this);
  }
  ~SendingModuleFactory() override { TavroRTC::che::SetAudioEngineModuleFactory(nullptr); }
  TavroRTC::che::DeviceModule* CreateDeviceModule(tavro::media::MediaEngineContext* c, int id,
                                                  int layer) override {
    return builtIn_->CreateDeviceModule(c, id, layer);
  }
  TavroRTC::che::CodingModule* CreateCodingModule(tavro::media::MediaEngineContext* c,
                                                  int id) override {
    sending = builtIn_->CreateCodingModule(c, id);
    return sending;
  }
  TavroRTC::che::ProcessingModule* CreateProcessing(tavro::media::MediaEngineContext* c,
                                                    int id) override {
    return builtIn_->CreateProcessing(c, id);
  }
  TavroRTC::che::OutputMixer* CreateOutputMixer(int id,
                                                tavro::media::MediaEngineContext* c) override {
    return builtIn_->CreateOutputMixer(id, c);
  }
  TavroRTC::che::CodingModule* CreatePlayerCodingModule(tavro::media::MediaEngineContext* c,
                                                        unsigned uid,
                                                        TavroRTC::Clock* clock) override {
    return builtIn_->CreatePlayerCodingModule(c, uid, clock);
  }
  TavroRTC::AudioConferenceMixer* CreateConferenceMixer(tavro::media::MediaEngineContext* c,
                                                        int id) override {
    return builtIn_->CreateConferenceMixer(c, id);
  }
  TavroRTC::che::CodingModule* sending = nullptr;

 private:
  TavroRTC::che::AudioEngineModuleFactory* builtIn_;
};

// The mixing road end to end: the recorder's settings, a sending engine with AAC-LC, muted; the
// observer's tone reaches the handler's uid-0 stream (a remote user present opens its gate),
// whose audio file decodes to 1 kHz.
TEST(MediaEngineSend, MixedToneBecomesTheMixedAudio) {
  RecorderOverEngine r;
  ASSERT_TRUE(r.startMixing());
  SendingModuleFactory factory;
  HandlerFiles files(*r.handler);
  MixedToneWriter tone;
  tavro::media::setFileObserver(&files);
  tavro::media::setAudioFrameObserver(&tone);
  const char* kKeys[] = {
      "{\"che.audio.external_device\":true}", "{\"che.audio.audioSampleRate\":48000}",
      "{\"che.audio.per_user_only\":false}", "{\"che.audienceMode\":true}"};
  for (const char* key : kKeys) ASSERT_EQ(r.config->setParameters(key), 0) << key;
  MixingChatObserver observer;
  std::unique_ptr<tavro::media::AudioEngineWrapper> wrapper(
      tavro::media::AudioEngineWrapper::Create(&r.context, &observer));
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(wrapper->init(), 0);
  const char* kCallKeys[] = {
      "{\"che.audio.audioSampleRate\":48000}",
      "{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":48000,\"channelCnt\":1,"
      "\"mode\":1,\"samplesPerCall\":480}}",
      "{\"che.audio.set_render_raw_audio_format\":{\"sampleRate\":48000,\"channelCnt\":1,"
      "\"mode\":0,\"samplesPerCall\":480}}",
      "{\"che.audio.mute_me\":true}", "{\"che.audienceMode\":false}",
      // As the recorder asks: the call starts with AAC-LC, so no block is sent with another codec.
      "{\"che.audio.specify.codec\":\"AACLC\"}"};
  for (const char* key : kCallKeys) ASSERT_EQ(r.config->setParameters(key), 0) << key;
  ASSERT_EQ(wrapper->startCall(), 0);
  ASSERT_NE(factory.sending, nullptr);
  TavroRTC::che::CodecInst sent;
  ASSERT_EQ(factory.sending->SendCodec(&sent), 0);
  EXPECT_STREQ(sent.plname, "AACLC");
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return tone.calls.load() >= 300; }));
  wrapper->stopCall();
  wrapper->terminate();
  wrapper.reset();
  tavro::media::setAudioFrameObserver(nullptr);
  tavro::media::setFileObserver(nullptr);
  r.finish();  // closes the files

  std::vector<std::string> names = listFiles(r.dir.path(), ".aac");
  for (const std::string& n : listFiles(r.dir.path(), ".mp4")) names.push_back(n);
  ASSERT_EQ(names.size(), 1u);
  std::vector<float> samples;
  int rate = 0;
  ASSERT_TRUE(decodeAudio(r.dir.file(names[0]), &samples, &rate));
  ASSERT_EQ(rate, 48000);
  // The file begins when the mixed stream's gate opens, which a loaded machine may make late,
  // and the encoder's start and end are not the tone: its frequency is read over the span the
  // tone covers, from its first loud sample to its last, one block in from either end.
  const float kLoud = 0.1f;  // the tone's peaks are 8000 / 32768
  size_t first = 0, last = samples.size();
  while (first < samples.size() && std::fabs(samples[first]) < kLoud) ++first;
  while (last > first && std::fabs(samples[last - 1]) < kLoud) --last;
  const size_t kBlock = 480;
  ASSERT_GT(last - first, static_cast<size_t>(rate) / 2 + 2 * kBlock)
      << "the tone covers less than half a second of the " << samples.size() << " samples";
  const size_t from = first + kBlock, to = last - kBlock;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  const double expected = static_cast<double>(to - from) * 1000.0 / rate;
  std::printf("mixed tone: %zu samples, the tone from %zu to %zu: %d crossings, %.1f expected\n",
              samples.size(), first, last, crossings, expected);
  EXPECT_NEAR(crossings, expected, 2.0);
}

// The mixing renderer's part: paints every captured picture before it is encoded.
class MovingPainter : public tavro::media::IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame& frame) override {
    const int n = painted++;
    uint8_t* y = static_cast<uint8_t*>(frame.yBuffer);
    for (int row = 0; row < frame.height; ++row)
      for (int col = 0; col < frame.width; ++col)
        y[row * frame.yStride + col] = static_cast<uint8_t>(((col + 3 * n) ^ (row + n)) * 3);
    return true;
  }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override { return true; }
  std::atomic<int> painted{0};
};

TEST(MediaEngineSend, EngineCaptureRoadMakesTheMixedMp4) {
  RecorderOverEngine r;
  ASSERT_TRUE(r.startMixing());
  HandlerFiles files(*r.handler);
  RegisterICMFileObserver(&files);
  MovingPainter painter;
  registerVideoFrameObserver(&painter);
  // The recorder's settings before the engine starts.
  r.config->setParameters(
      "{\"che.video.local.camera_index\":1024,\"che.video.local.send\":false,"
      "\"che.video.recording\":true,\"che.video.videoCodecIndex\":1}");
  std::unique_ptr<tavro::media::VideoEngineImpl> engine(static_cast<tavro::media::VideoEngineImpl*>(
      tavro::media::createVideoEngine(&r.context, nullptr, nullptr)));
  ASSERT_EQ(engine->init(), 0);
  EXPECT_EQ(engine->setVideoParameters(640, 360, 15, 500000), 0);
  // What the recorder's join sets in mixing mode: the server-mode switch starts the capture on
  // the external source, and its end stops it.
  r.config->setParameters("{\"che.audienceMode\":false,\"che.video.server_mode\":true}");
  ASSERT_TRUE(engine->isCapturing());
  // Six seconds of pictures at 15 fps.
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return painter.painted.load() >= 90; }));
  r.config->setParameters("{\"che.video.server_mode\":false}");
  ASSERT_FALSE(engine->isCapturing());
  EXPECT_GT(painter.painted.load(), 60);
  // The encoder's queue ends with its module.
  engine.reset();
  registerVideoFrameObserver(nullptr);
  RegisterICMFileObserver(nullptr);
  r.finish();

  const std::vector<std::string> names = listFiles(r.dir.path(), ".mp4");
  ASSERT_EQ(names.size(), 1u);
  const std::string path = r.dir.file(names[0]);
  auto stream = probeStream(path, "v:0", "codec_name,width,height,avg_frame_rate");
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], "640");
  EXPECT_EQ(stream["height"], "360");
  const std::string rate = stream["avg_frame_rate"];
  const size_t slash = rate.find('/');
  ASSERT_NE(slash, std::string::npos) << rate;
  const double fps = std::atof(rate.substr(0, slash).c_str()) / std::atof(rate.substr(slash + 1).c_str());
  EXPECT_NEAR(fps, 15.0, 1.5) << rate;
}

}  // namespace
}  // namespace corvane_test