/*
 * Holds the process-wide observer and buffer pointers as atomics, and the engine event record as a
 * function-local static. Setters swap a pointer without touching the old object, and getters load
 * the current one.
 */
#include "chat_engine/media_engine_globals.h"

#include <cstring>

namespace tavro {
namespace media {

namespace {
std::atomic<TavroRTC::ICMFileObserver*> g_fileObserver{nullptr};
std::atomic<IAudioFrameObserver*> g_audioFrameObserver{nullptr};
std::atomic<ExternalAudioFrameBuffer*> g_recordingBuffer{nullptr};
}  // namespace

// The default memory order makes what a thread wrote to the observer before registering it visible
// to a thread that loads the pointer.
TavroRTC::ICMFileObserver* fileObserver() { return g_fileObserver.load(); }
void setFileObserver(TavroRTC::ICMFileObserver* observer) { g_fileObserver.store(observer); }

IAudioFrameObserver* audioFrameObserver() { return g_audioFrameObserver.load(); }
void setAudioFrameObserver(IAudioFrameObserver* observer) { g_audioFrameObserver.store(observer); }

ExternalAudioFrameBuffer* recordingAudioBuffer() { return g_recordingBuffer.load(); }
void setRecordingAudioBuffer(ExternalAudioFrameBuffer* buffer) { g_recordingBuffer.store(buffer); }

void EngineEventWords::copyTo(ChatEngineEventData& out) const {
  // Words are loaded one at a time, so the copy may mix older and newer values. The memcpy relies
  // on ChatEngineEventData starting with kWordCount 32-bit words.
  int32_t words[ChatEngineEventData::kWordCount];
  for (int i = 0; i < ChatEngineEventData::kWordCount; ++i) {
    words[i] = words_[i].load(std::memory_order_relaxed);
  }
  std::memcpy(&out, words, sizeof(words));
}

void EngineEventWords::clear() {
  for (auto& word : words_) word.store(0, std::memory_order_relaxed);
}

EngineEventWords& engineEventData() {
  // Built on the first call; C++ makes that initialization thread-safe.
  static EngineEventWords record;
  return record;
}

NetworkCondition& networkCondition() { return TavroRTC::ProcessNetworkCondition(); }

}  // namespace media
}  // namespace tavro
