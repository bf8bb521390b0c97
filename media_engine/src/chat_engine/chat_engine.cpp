/*
 * Brings the audio engine, the video engine and the streaming module up and down behind one object
 * and passes requests on to whichever of them exists. Audio comes first: initialize creates the
 * wrapper that startCall and stopCall need, and initVideo later adds the video engine and hands it
 * the wrapper's video sync. Both engines receive the address of the same context_, through which
 * they reach the parameter collection. Parameter reads and writes go through a
 * ChatEngineParameterHelper made for the single call. The extern "C" functions at the end create
 * the collection and the engine over it.
 */
#include "chat_engine/chat_engine.h"

#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/chat_engine_parameter_helper.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/streaming_module.h"
#include "chat_engine/video_engine.h"
#include "chat_engine_api.h"
#include "chat_engine_result.h"

namespace tavro {
namespace media {

// The collection is placed in context_ before the streaming module is made, because the module
// receives this object and can reach the context through it.
ChatEngine::ChatEngine(MediaEngineParameterCollection* collection) {
  context_.parameters = collection;
  collection->chatEngine = this;
  streamingModule_ = new StreamingModule(this);
  streamingModule_->setLargeGroupCall(collection->largeGroupCall);
}

// terminate uses the streaming module, so the module is deleted after it. The collection's back
// pointer is cleared only while it still names this object; an engine made later over the same
// collection has replaced it and must stay registered.
ChatEngine::~ChatEngine() {
  terminate();
  delete streamingModule_;
  streamingModule_ = nullptr;
  if (context_.parameters && context_.parameters->chatEngine == this) {
    context_.parameters->chatEngine = nullptr;
  }
}

// A repeated call keeps the existing wrapper and runs its init again, so pointers handed out by
// getAudioEngine stay valid.
int ChatEngine::initialize(IChatEngineObserver* observer) {
  observer_ = observer;
  if (!audioEngine_) {
    audioEngine_ = AudioEngineWrapper::Create(&context_, observer_);
    if (!audioEngine_) return kChatEngineFailed;
  }
  return audioEngine_->init();
}

int ChatEngine::restartAudioForBss() {
  bool bss = false;
  // A missing wrapper, an unreadable entry and a value of false all mean that there is nothing to
  // restart, which counts as success.
  if (!audioEngine_ ||
      !MediaEngineParameterCollection::readBool(context_.parameters->audio_bssOn.parameter, bss) ||
      !bss) {
    return kChatEngineOk;
  }
  audioEngine_->terminate();
  return audioEngine_->init() == 0 ? kChatEngineOk : kChatEngineFailed;
}

int ChatEngine::initVideo() {
  if (started_) return kChatEngineFailed;
  started_ = true;
  if (restartAudioForBss() != kChatEngineOk) return kChatEngineFailed;
  if (!videoEngine_) {
    // Video can start without audio; the sync pointer is then null.
    videoEngine_ = createVideoEngine(&context_, observer_,
                                     audioEngine_ ? audioEngine_->videoSync() : nullptr);
    if (!videoEngine_) return kChatEngineNoVideoEngine;
  }
  if (audioEngine_) audioEngine_->setVideoPresent(true);
  streamingModule_->refreshStreams();
  // The init result is held back until the large-group start has run, and is then what the caller
  // gets.
  int result = videoEngine_->init();
  streamingModule_->startIfLargeGroup();
  return result;
}

int ChatEngine::terminate() {
  // The worker stops before the engines are deleted, since its module was made with a pointer to
  // this object. Each engine pointer is nulled after its delete, so the destructor can call this
  // again after an explicit terminate.
  streamingModule_->stopWorker();
  if (videoEngine_) {
    videoEngine_->terminate();
    delete videoEngine_;
    videoEngine_ = nullptr;
  }
  if (audioEngine_) {
    audioEngine_->terminate();
    delete audioEngine_;
    audioEngine_ = nullptr;
  }
  return kChatEngineOk;
}

int ChatEngine::startCall() {
  if (!audioEngine_) return kChatEngineFailed;
  audioEngine_->setupCall();
  return audioEngine_->startCall();
}

int ChatEngine::stopCall() {
  if (!audioEngine_) return kChatEngineFailed;
  // The stop result is saved first, so that restoring the codec does not replace it.
  int result = audioEngine_->stopCall();
  audioEngine_->restoreCodec();
  return result;
}

bool ChatEngine::isCalling() { return audioEngine_ && audioEngine_->isCalling(); }

int ChatEngine::reservedOperation() { return kChatEngineFailed; }

int ChatEngine::getParameters(const char* request, char* result, size_t* length) {
  ChatEngineParameterHelper helper(this);
  return helper.getParameters(request, result, length);
}

int ChatEngine::getEngineEvents(ChatEngineEventData& out) {
  engineEventData().copyTo(out);
  return kChatEngineOk;
}

// This setter and the four below end in helper methods that refuse each key with
// kChatEngineInvalidArgument.
int ChatEngine::setBoolParameter(const char* key, bool value) {
  return ChatEngineParameterHelper(this).setBoolParameter(key, value);
}
int ChatEngine::setIntParameter(const char* key, int value) {
  return ChatEngineParameterHelper(this).setIntParameter(key, value);
}
int ChatEngine::setNumberParameter(const char* key, double value) {
  return ChatEngineParameterHelper(this).setNumberParameter(key, value);
}
int ChatEngine::setStringParameter(const char* key, const char* value) {
  return ChatEngineParameterHelper(this).setStringParameter(key, value);
}
int ChatEngine::setObjectParameter(const char* key, const char* value) {
  return ChatEngineParameterHelper(this).setObjectParameter(key, value);
}

int ChatEngine::queryParameter(const char* key, const char* args, std::string& answer) {
  ChatEngineParameterHelper helper(this);
  return helper.getParameter(key, args, answer);
}

int ChatEngine::getParameter(const char* key, const char* args, util::IString** result) {
  if (!result) return kChatEngineInvalidArgument;
  std::string answer;
  int code = queryParameter(key, args, answer);
  if (code != kChatEngineOk) return code;
  util::IString* text = new ResultString(std::move(answer));
  // A string already in *result is released and replaced, so the caller must pass either null or a
  // live IString there. On a failed query *result stays as it was.
  if (*result && *result != text) (*result)->release();
  *result = text;
  return code;
}

// Reaches the engines that exist at this moment; nothing is kept here for one created later.
void ChatEngine::notifyWebPeerJoined(bool joined) {
  if (videoEngine_) videoEngine_->notifyWebPeerJoined(joined);
  if (audioEngine_) audioEngine_->onWebPeerJoined(joined);
}

void ChatEngine::notifyPeerCount(int count) {
  if (videoEngine_) videoEngine_->notifyPeerCount(count);
  if (audioEngine_) audioEngine_->onPeerCount(count);
}

}  // namespace media
}  // namespace tavro

using tavro::media::ChatEngine;
using tavro::media::MediaEngineParameterCollection;

extern "C" {

MediaEngineParameterCollection* createParameterCollection(
    tavro::config::IConfigEngine* configEngine) {
  if (!configEngine) return nullptr;
  return new MediaEngineParameterCollection(configEngine);
}

tavro::media::IChatEngine* createChatEngine(MediaEngineParameterCollection* collection,
                                            unsigned int reserved,
                                            tavro::rtc::che::chat_engine_context_t* context) {
  (void)reserved;
  (void)context;
  if (!collection) return nullptr;
  return new ChatEngine(collection);
}

}  // extern "C"
