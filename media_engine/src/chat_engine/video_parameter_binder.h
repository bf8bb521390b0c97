// The video engine's side of the "che.video.*" keys: the binder puts one handler into each key's
// slot of the parameter collection and connects it, so that a set of the key through the
// configuration engine calls the engine at once, on the setting thread.
//
// The binder is the holder of those connections: its end disconnects every one of them, so a
// later set no longer reaches the engine. The engine makes it at the end of its first successful
// init and destroys it first of all in its destructor (both on the API thread, which is also the
// thread that sets parameters; the binder takes no lock).
//
// A handler's int is the slot's answer: 0 takes the value, -22 a JSON value that lacks a
// required member or has one of another type (the engine is then not touched), -1 an engine
// that is not initialised or a camera key without a capturer.
#pragma once

#include "chat_engine/parameter_slots.h"

namespace tavro {
namespace media {

class MediaEngineParameterCollection;
class VideoEngineImpl;

class VideoParameterBinder final : public ParameterSlotHolder {
 public:
  explicit VideoParameterBinder(VideoEngineImpl* engine) : engine_(engine) {}
  ~VideoParameterBinder() override = default;

  // Connects every handler; keys connected with "notify now" hand over their value at once.
  void bind(MediaEngineParameterCollection* p);

  // The handlers that unpack a JSON value (a cJSON tree, may be null) before calling the engine.
  int startScreenCapture(const void* json);
  int updateScreenCaptureRegion(const void* json);
  int switchViewByUid(const void* json);
  int localResolution(const void* json);
  int localBitrate(const void* json);
  int peerReceive(const void* json);
  int renderMode(const void* json);
  int viewOrientation(const void* json);
  int fecMode(const void* json);
  int setStream(const void* json);
  int codecSei(const void* json);
  int lowBitRateStreamParameter(const void* json);
  int cameraFocus(const void* json);
  int moreFecSchemeEnable(bool enable);
  int keyFrameInterval(int value);

 private:
  VideoEngineImpl* engine_;
  MediaEngineParameterCollection* parameters_ = nullptr;
};

}  // namespace media
}  // namespace tavro
