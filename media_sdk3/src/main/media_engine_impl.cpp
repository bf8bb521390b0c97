/*
 * Passes each call unchanged to the wrapper of the matching media engine export and returns its
 * result as is. No state is kept here, so while an export is missing the caller gets the wrapper's
 * own answer.
 */
#include "main/media_engine_impl.h"

#include "main/chat_engine_lib.h"

namespace tavro {
namespace media {

int MediaEngineImpl::registerAudioFrameObserver(IAudioFrameObserver* observer) {
  return rtc::RegisterAudioFrameObserver(observer);
}

int MediaEngineImpl::registerVideoFrameObserver(IVideoFrameObserver* observer) {
  return rtc::RegisterVideoFrameObserver(observer);
}

int MediaEngineImpl::registerVideoRenderFactory(IExternalVideoRenderFactory* factory) {
  return rtc::RegisterVideoRenderFactory(factory);
}

int MediaEngineImpl::pushAudioFrame(MEDIA_SOURCE_TYPE type, IAudioFrameObserver::AudioFrame* frame, bool wait) {
  return rtc::PushAudioFrame(type, frame, wait);
}

}  // namespace media
}  // namespace tavro
