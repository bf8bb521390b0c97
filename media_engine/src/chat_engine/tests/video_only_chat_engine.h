// A chat engine that is only a holder of a video engine, for what reads the video engine through
// the chat engine (the streaming module); the test sets `video` when its engine exists.
#pragma once

#include <cstddef>

#include "IChatEngine.h"
#include "chat_engine/video_engine.h"

namespace tavro {
namespace media {

class VideoOnlyChatEngine final : public IChatEngine {
 public:
  int initialize(IChatEngineObserver*) override { return 0; }
  int initVideo() override { return 0; }
  int terminate() override { return 0; }
  int startCall() override { return 0; }
  int stopCall() override { return 0; }
  bool isCalling() override { return false; }
  int reservedOperation() override { return 0; }
  int getParameters(const char*, char*, size_t*) override { return -1; }
  AudioEngineWrapper* getAudioEngine() override { return nullptr; }
  VideoEngine* getVideoEngine() override { return video; }
  int getEngineEvents(ChatEngineEventData&) override { return 0; }
  int setBoolParameter(const char*, bool) override { return 0; }
  int setIntParameter(const char*, int) override { return 0; }
  int setNumberParameter(const char*, double) override { return 0; }
  int setStringParameter(const char*, const char*) override { return 0; }
  int setObjectParameter(const char*, const char*) override { return 0; }
  int getParameter(const char*, const char*, util::IString**) override { return -1; }
  void notifyWebPeerJoined(bool) override {}
  void notifyPeerCount(int) override {}
  VideoEngine* video = nullptr;
};

}  // namespace media
}  // namespace tavro
