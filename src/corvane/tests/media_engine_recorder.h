// The recorder's event handler over the real media engine, set up as the per-user stream tests
// set it up (no router), with the chat engine's parameters that the engines read.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "ICMFile.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine_api.h"
#include "corvane/event_handler.h"
#include "corvane/media_file.h"
#include "main/rtc_parameters.h"
#include "test_support.h"
#include "corvane/recorder_options.h"

namespace corvane_test {

struct RecorderOverEngine {
  TempDir dir;
  std::unique_ptr<tavro::recording::event_handler> handler;
  std::unique_ptr<tavro::rtc::RtcParameters> config;
  tavro::media::MediaEngineParameterCollection* collection = nullptr;
  tavro::media::MediaEngineContext context;

  RecorderOverEngine() {
    tavro::recording::MediaFile::setRecordingDir(dir.path());
    tavro::recording::MediaFile::setMixedVideoAudio(false);
    handler.reset(new tavro::recording::event_handler(7, kAppId, "", "c1", dir.path(), "", "",
                                                      false, tavro::recording::recorder_options(),
                                                      nullptr));
    config.reset(tavro::rtc::createConfigEngine());
    collection = createParameterCollection(config.get());
    context.parameters = collection;
  }
  ~RecorderOverEngine() { finish(); }

  // The handler of a mixing recorder in place of the per-user one, with a remote user whose
  // stream opens the mixed output's gate; false when that user's file was not made.
  bool startMixing() {
    tavro::recording::recorder_options options;
    options.mix = true;
    handler.reset(new tavro::recording::event_handler(7, kAppId, "", "c1", dir.path(), "", "",
                                                      false, options, nullptr));
    return handler->getFile(1001) != nullptr;
  }

  // Closes the users' files, then ends the parameters; the engines that read them are gone first.
  void finish() {
    handler.reset();
    if (collection) collection->release();
    collection = nullptr;
  }
};

// The handler's file of a user, offered to the media engine, counting what reaches it: the
// units written, the 10 ms PCM blocks and those of them that carry a tone.
class CountingFile : public TavroRTC::ICMFile {
 public:
  TavroRTC::ICMFile* file = nullptr;
  std::atomic<int> units{0};
  std::atomic<int> pcmBlocks{0};
  std::atomic<int> loudBlocks{0};

  int32_t writeVideoFrame(uint32_t timestamp, uint8_t payloadType, const uint8_t* data, int length,
                          TavroRTC::VideoFileFrameInfo info) override {
    const int32_t r = file->writeVideoFrame(timestamp, payloadType, data, length, info);
    ++units;
    return r;
  }
  int32_t writeSentVideoFrame(uint32_t timestamp, uint8_t payloadType, const uint8_t* data,
                              int length, TavroRTC::VideoFileFrameInfo info) override {
    return file->writeSentVideoFrame(timestamp, payloadType, data, length, info);
  }
  int32_t flushVideo() override { return file->flushVideo(); }
  int32_t writeVideoFrameAt(int64_t dueMs, uint32_t timestamp, uint8_t payloadType,
                            const uint8_t* data, int length,
                            TavroRTC::VideoFileFrameInfo info) override {
    const int32_t r = file->writeVideoFrameAt(dueMs, timestamp, payloadType, data, length, info);
    ++units;
    return r;
  }
  int32_t writeAudioFrame(uint32_t timestamp, int reserved, int channels, const int16_t* samples,
                          int bytes) override {
    countBlock(samples, bytes);
    return file->writeAudioFrame(timestamp, reserved, channels, samples, bytes);
  }
  int32_t writeAudioFrameAt(int64_t stepMs, uint32_t timestamp, int channels,
                            const int16_t* samples, int bytes) override {
    countBlock(samples, bytes);
    return file->writeAudioFrameAt(stepMs, timestamp, channels, samples, bytes);
  }
  void countBlock(const int16_t* samples, int bytes) {
    ++pcmBlocks;
    int peak = 0;
    for (int i = 0; i < bytes / 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    if (peak > 1000) ++loudBlocks;
  }
  int32_t writeSentAudioFrame(uint32_t timestamp, int reserved, int channels,
                              const int16_t* samples, int bytes) override {
    return file->writeSentAudioFrame(timestamp, reserved, channels, samples, bytes);
  }
  int32_t enableAudio() override { return file->enableAudio(); }
  int32_t enableVideo() override { return file->enableVideo(); }
  int32_t stopAudio() override { return file->stopAudio(); }
  int32_t stopVideo() override { return file->stopVideo(); }
  int32_t setRotation(int rotation) override { return file->setRotation(rotation); }
};

class HandlerFiles : public TavroRTC::ICMFileObserver {
 public:
  explicit HandlerFiles(tavro::recording::event_handler& h) : h_(h) {}
  TavroRTC::ICMFile* getFile(unsigned int uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    CountingFile& f = files_[uid];
    if (f.file == nullptr) f.file = h_.getFile(uid);
    return f.file ? &f : nullptr;
  }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    return 0;
  }
  CountingFile& of(unsigned int uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_[uid];
  }

 private:
  tavro::recording::event_handler& h_;
  std::mutex mutex_;
  std::map<unsigned int, CountingFile> files_;
};

}  // namespace corvane_test
