// A chat-engine observer that hears every report and does nothing with it, and a recording file
// that takes every frame and keeps nothing, for tests that must hand the engine one; a test
// overrides what it wants to see.
#pragma once

#include <vector>

#include "ICMFile.h"
#include "IChatEngine.h"

namespace TavroRTC {
namespace test {

class SilentChatObserver : public tavro::media::IChatEngineObserver {
 public:
  void OnChatEngineEvent(int) override {}
  void OnChatEngineError(int) override {}
  void OnChatEngineWarning(int) override {}
  void OnChatEngineStatus(int) override {}
  void OnAudioDeviceStateChange(const char*, int, int) override {}
  void OnAudioCurrentDeviceChange(const char*, const char*, int) override {}
  void OnVideoDeviceStateChange(const char*, int, int) override {}
  void OnAudioEffectFinished(int) override {}
  void onVideoDeviceDataReport(const std::vector<_tagCameraInfo>&) override {}
};

class SilentFile : public ICMFile {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override {
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override {
    return 0;
  }
  int32_t flushVideo() override { return 0; }
  int32_t writeAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t enableAudio() override { return 0; }
  int32_t enableVideo() override { return 0; }
  int32_t stopAudio() override { return 0; }
  int32_t stopVideo() override { return 0; }
  int32_t setRotation(int) override { return 0; }
};

}  // namespace test
}  // namespace TavroRTC
