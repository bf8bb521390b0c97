// Built against a copy of the public header alone and linked with librec.a
// and system libraries only: any internal header or symbol the library
// leaks into its users breaks this build or this run.
#include <cstdio>

#include "ITavroRecordingEngine.h"

namespace {

class quiet_handler : public tavro::recording::IRecordingEngineEventHandler {};

}  // namespace

int main() {
  using namespace tavro::recording;
  quiet_handler handler;
  if (IRecordingEngine::createTavroRecordingEngine("", &handler) != nullptr) return 1;
  IRecordingEngine* engine = IRecordingEngine::createTavroRecordingEngine("app", &handler);
  if (engine == nullptr) return 2;
  if (engine->getProperties() == nullptr || engine->getProperties()->recordingDir != nullptr) {
    return 3;
  }
  RecordingConfig config;
  config.idleLimitSec = 2;
  if (engine->joinChannel("key", "demo", 1, config) != -2) return 4;
  VideoMixingLayout layout;
  if (engine->setVideoMixingLayout(layout) != 0) return 5;
  engine->leaveChannel();
  engine->release();
  std::puts("public header host ok");
  return 0;
}
