// A chat-engine observer that hears every report and does nothing with it, for tests that must
// hand the engine one; a test overrides the reports it wants.
#pragma once

#include <vector>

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

}  // namespace test
}  // namespace TavroRTC
