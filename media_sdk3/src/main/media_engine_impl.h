// The engine's media-engine facade (queryInterface id 4): forwards to the media engine's exports.
#pragma once

#include "IMediaEngine.h"

namespace tavro {
namespace media {

class MediaEngineImpl : public IMediaEngine {
 public:
  MediaEngineImpl() = default;
  virtual ~MediaEngineImpl() = default;
  // The engine owns the facade.
  void release() override {}
  int registerAudioFrameObserver(IAudioFrameObserver* observer) override;
  int registerVideoFrameObserver(IVideoFrameObserver* observer) override;
  int registerVideoRenderFactory(IExternalVideoRenderFactory* factory) override;
  int pushAudioFrame(MEDIA_SOURCE_TYPE type, IAudioFrameObserver::AudioFrame* frame, bool wait) override;
};

}  // namespace media
}  // namespace tavro
