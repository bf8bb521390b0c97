// Process-wide state of the media engine: the registered observers, the external audio frame
// buffers and the engine event record. Each registration is one pointer, replaced without
// notice and never deleted by the engine; it is read anew at every use, so a frame goes to
// whichever observer is registered at that moment. The user keeps an old observer alive until
// media has stopped.
#pragma once

#include <atomic>
#include <cstdint>

#include "ICMFile.h"
#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "modules/interface/network_condition.h"

namespace tavro {
namespace media {

TavroRTC::ICMFileObserver* fileObserver();
void setFileObserver(TavroRTC::ICMFileObserver* observer);

IAudioFrameObserver* audioFrameObserver();
void setAudioFrameObserver(IAudioFrameObserver* observer);

// The recording-side external audio frame buffer that pushAudioFrame fills; none exists until
// the external capture format is set with pushing on. (The playout-side buffer is shared with
// its reader: PlayoutAudioBufferEx in modules/audio_device/audio_buffer_ex.h.)
class ExternalAudioFrameBuffer {
 public:
  virtual int pushAudioFrame(const IAudioFrameObserver::AudioFrame& frame, bool noOverwrite) = 0;

 protected:
  ~ExternalAudioFrameBuffer() = default;
};
ExternalAudioFrameBuffer* recordingAudioBuffer();
void setRecordingAudioBuffer(ExternalAudioFrameBuffer* buffer);

// The engine event record: written word by word by the media threads, copied as a block by
// IChatEngine::getEngineEvents. Relaxed accesses: each word stands alone.
class EngineEventWords {
 public:
  void store(ChatEngineEventData::Word word, int32_t value) {
    words_[word].store(value, std::memory_order_relaxed);
  }
  int32_t load(ChatEngineEventData::Word word) const {
    return words_[word].load(std::memory_order_relaxed);
  }
  void setBits(ChatEngineEventData::Word word, int32_t bits) {
    words_[word].fetch_or(bits, std::memory_order_relaxed);
  }
  void clearBits(ChatEngineEventData::Word word, int32_t bits) {
    words_[word].fetch_and(~bits, std::memory_order_relaxed);
  }
  void copyTo(ChatEngineEventData& out) const;
  // Every word back to 0 (tests).
  void clear();

 private:
  std::atomic<int32_t> words_[ChatEngineEventData::kWordCount] = {};
};

// The one record of the process.
EngineEventWords& engineEventData();

// The network condition that the video FEC manager publishes and the audio engine wrapper's
// automatic codec switch reads, without a lock: the condition class (0 until published) and the
// quality value (-1 = none). The record is the process's one (modules/interface).
using NetworkCondition = TavroRTC::NetworkCondition;
NetworkCondition& networkCondition();

}  // namespace media
}  // namespace tavro
