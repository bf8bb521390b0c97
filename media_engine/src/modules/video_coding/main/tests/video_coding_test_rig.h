// Neighbours of a receiving video coding module in the suites: the media engine's real
// parameter collection behind a Config, a recording sink that keeps every written frame, a
// frame sink that keeps the MD5 of every decoded picture, and a codec observer that counts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ICMFile.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "common_video/interface/i420_video_frame.h"
#include "main/rtc_parameters.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "test_support/ffmpeg_md5.h"

namespace TavroRTC {
namespace test {

// The configuration the video engine hands to VideoCodingModule::Create.
class VcmParameters {
 public:
  // Builds a chain in which each link points to the one before: engine, collection, context,
  // Config. The initialisers run in declaration order, so engine_ must stay declared above
  // collection_.
  VcmParameters()
      : engine_(tavro::rtc::createConfigEngine()),
        collection_(new tavro::media::MediaEngineParameterCollection(engine_.get())) {
    // Set before the Config is made, so that the Config never sees a context without parameters.
    context_.parameters = collection_;
    config_.reset(new Config(&context_));
  }
  // Takes the chain down from its far end: the Config goes first, then the collection, given back
  // through release() and not delete. engine_ outlives both, since members are destroyed after
  // this body.
  ~VcmParameters() {
    config_.reset();
    collection_->release();
  }
  // A copy would release the same collection twice, and its Config would point into the other
  // object's context.
  VcmParameters(const VcmParameters&) = delete;
  VcmParameters& operator=(const VcmParameters&) = delete;

  // JSON through the configuration engine, as the RTC layer sets parameters; 0 on success.
  int Set(const std::string& json) { return engine_->setParameters(json.c_str()); }
  void SetRecording(bool on) {
    // A failed ASSERT leaves only this method; the calling test runs on with the failure recorded.
    ASSERT_EQ(Set(std::string("{\"che.video.recording\":") + (on ? "true" : "false") + "}"), 0);
  }
  // Writes the collection's field directly instead of going through JSON as Set does.
  void SetEngineModeClass(int modeClass) { collection_->applicationMode = modeClass; }
  const Config& config() const { return *config_; }

 private:
  std::unique_ptr<tavro::rtc::RtcParameters> engine_;
  tavro::media::MediaEngineParameterCollection* collection_;
  tavro::media::MediaEngineContext context_;
  std::unique_ptr<Config> config_;
};

// The sink fills the first four members in braces, so dueMs keeps its -1 unless the frame came
// through writeVideoFrameAt.
struct WrittenFrame {
  uint32_t timestamp;
  uint8_t payloadType;
  std::vector<uint8_t> bytes;
  VideoFileFrameInfo info;
  int64_t dueMs = -1;  // the due time the module gave with the frame
};

// Writes and reads may come from different threads, so every access takes the lock and the getters
// return copies that later writes cannot change.
class RecordingFileSink : public VCMVideoFileCallback {
 public:
  int32_t writeVideoFrame(uint32_t timestamp, uint8_t payloadType, const uint8_t* data, int length,
                          VideoFileFrameInfo info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bytes are copied, so the record does not depend on the caller's buffer after the call.
    frames_.push_back({timestamp, payloadType, std::vector<uint8_t>(data, data + length), info});
    return 0;
  }
  int32_t writeVideoFrameAt(int64_t dueMs, uint32_t timestamp, uint8_t payloadType,
                            const uint8_t* data, int length, VideoFileFrameInfo info) override {
    // Called before the lock is taken: the mutex is not recursive, and writeVideoFrame locks it
    // itself. The lock is free between the two steps, so back() is this frame only while one
    // thread writes at a time.
    writeVideoFrame(timestamp, payloadType, data, length, info);
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.back().dueMs = dueMs;
    return 0;
  }
  // Sent frames are accepted and dropped, so Frames() and Count() cover received ones only.
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override {
    return 0;
  }
  int32_t flushVideo() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++flushes_;
    return 0;
  }

  // Calls of the slot that announces a received frame's side data.
  int Flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }
  std::vector<WrittenFrame> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WrittenFrame> frames_;
  int flushes_ = 0;
};

struct RenderedPicture {
  uint32_t uid;
  uint32_t timestamp;
  std::string md5;
  int width;
  int height;
};

// Keeps a hash instead of the planes, which is enough to compare a picture with a reference decode
// and keeps long clips small.
class PictureCollector : public VCMReceiveCallback {
 public:
  int32_t RenderFrame(uint32_t uid, I420VideoFrame& picture) override {
    // Hashed before the lock is taken, so a test polling Count() does not wait for it.
    const std::string md5 =
        I420Md5(picture.width(), picture.height(), picture.buffer(kYPlane), picture.stride(kYPlane),
                picture.buffer(kUPlane), picture.stride(kUPlane), picture.buffer(kVPlane),
                picture.stride(kVPlane));
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_.push_back({uid, picture.timestamp(), md5, picture.width(), picture.height()});
    return 0;
  }
  std::vector<RenderedPicture> Pictures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RenderedPicture> pictures_;
};

class CountingCodecObserver : public VCMCodecObserver {
 public:
  void OnReferenceMissing(uint32_t, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++referenceMissing;
  }
  // Failed decodes count in decodeResults as well, so the difference to decodedOkCount is the
  // number of failures.
  void OnDecodeResult(uint32_t, bool decodedOk, int32_t, int32_t, uint8_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++decodeResults;
    if (decodedOk) ++decodedOkCount;
  }
  void OnFrameToDecode(uint32_t, int32_t a, int32_t b) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++framesToDecode;
    if (a != 1 || b != 0) ++unexpectedFrameCounts;
  }
  // Takes a reference so that the counter is read under the lock; passed by value, it would be
  // read by the caller before the lock is held.
  int Get(const int& field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }

  // The counters are public so that a test can name one, as in Get(observer.decodeResults).
  int referenceMissing = 0;
  int decodeResults = 0;
  int decodedOkCount = 0;
  int framesToDecode = 0;
  int unexpectedFrameCounts = 0;  // frame road reports other than (1, 0)

 private:
  mutable std::mutex mutex_;
};

}  // namespace test
}  // namespace TavroRTC
