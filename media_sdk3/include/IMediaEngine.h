// The media-engine face of the RTC engine, handed out by queryInterface(INTERFACE_ID_MEDIA_ENGINE).
// The engine owns it: release() does nothing. Every call is forwarded to the media engine's
// exported functions and answers -7 while the media engine is not loaded.
#pragma once

#include "IMediaFrameObserver.h"
#include "chat_engine_api.h"

namespace tavro {
namespace media {

class IMediaEngine {
 public:
  virtual void release() = 0;
  virtual int registerAudioFrameObserver(IAudioFrameObserver* observer) = 0;
  virtual int registerVideoFrameObserver(IVideoFrameObserver* observer) = 0;
  virtual int registerVideoRenderFactory(IExternalVideoRenderFactory* factory) = 0;
  virtual int pushAudioFrame(MEDIA_SOURCE_TYPE type, IAudioFrameObserver::AudioFrame* frame, bool wait) {
    (void)type, (void)frame, (void)wait;
    return -1;
  }

 protected:
  ~IMediaEngine() = default;
};

}  // namespace media
}  // namespace tavro
