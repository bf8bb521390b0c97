// The chat-engine object that createChatEngine returns (IChatEngine.h), and ResultString, the
// text getParameter hands out.
//
// The object owns its audio engine wrapper (from initialize), its video engine (from the first
// initVideo) and its streaming module (from construction); it registers itself with the
// parameter collection it was made over and unregisters at its end. It has no lock: the RTC
// layer never overlaps its operations.
#pragma once

#include <string>

#include "IChatEngine.h"
#include "IString.h"
#include "chat_engine/media_engine_context.h"

namespace tavro {
namespace media {

class StreamingModule;

class ResultString final : public util::IString {
 public:
  explicit ResultString(std::string text) : text_(std::move(text)) {}
  bool empty() const override { return text_.empty(); }
  const char* c_str() override { return text_.c_str(); }
  const char* data() override { return text_.data(); }
  size_t length() override { return text_.size(); }
  void release() override { delete this; }

 private:
  ~ResultString() = default;
  std::string text_;
};

class ChatEngine : public IChatEngine {
 public:
  // collection: not null (createChatEngine checks), not owned, outlives the object.
  explicit ChatEngine(MediaEngineParameterCollection* collection);
  ~ChatEngine() override;
  ChatEngine(const ChatEngine&) = delete;
  ChatEngine& operator=(const ChatEngine&) = delete;

  int initialize(IChatEngineObserver* observer) override;
  int initVideo() override;
  int terminate() override;
  int startCall() override;
  int stopCall() override;
  bool isCalling() override;
  int reservedOperation() override;
  int getParameters(const char* request, char* result, size_t* length) override;
  AudioEngineWrapper* getAudioEngine() override { return audioEngine_; }
  VideoEngine* getVideoEngine() override { return videoEngine_; }
  int getEngineEvents(ChatEngineEventData& out) override;
  int setBoolParameter(const char* key, bool value) override;
  int setIntParameter(const char* key, int value) override;
  int setNumberParameter(const char* key, double value) override;
  int setStringParameter(const char* key, const char* value) override;
  int setObjectParameter(const char* key, const char* value) override;
  int getParameter(const char* key, const char* args, util::IString** result) override;
  void notifyWebPeerJoined(bool joined) override;
  void notifyPeerCount(int count) override;

  StreamingModule* streamingModule() const { return streamingModule_; }
  MediaEngineContext* context() { return &context_; }

 private:
  // The parameter helper's text answer for a "che.*" query.
  int queryParameter(const char* key, const char* args, std::string& answer);
  // With "che.audio.bssOn" the wrapper is brought up again for the video start. It stays the
  // same object: the RTC layer goes on using the pointer it was given, with its transport and
  // jitter registrations.
  int restartAudioForBss();

  bool started_ = false;
  VideoEngine* videoEngine_ = nullptr;          // owned
  AudioEngineWrapper* audioEngine_ = nullptr;   // owned
  IChatEngineObserver* observer_ = nullptr;     // not owned
  StreamingModule* streamingModule_ = nullptr;  // owned
  MediaEngineContext context_;
};

}  // namespace media
}  // namespace tavro
