/*
 * Keeps 16-bit audio in a byte ring that a producer fills frame by frame and a consumer drains in
 * requests of its own size. The running totals tell how much is buffered, while the two positions
 * only say where to copy. A push may overwrite the oldest audio, and the first read on a
 * configured buffer drops all but the newest 100 ms. One lock per buffer guards its state; a
 * separate mutex guards the pointer to the process-wide playout buffer, which is created on the
 * first push and dropped by a null frame.
 */
#include "modules/audio_device/audio_buffer_ex.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace TavroRTC {

CAudioBufferEx::CAudioBufferEx() : lock_(CriticalSectionWrapper::Create()) {}

CAudioBufferEx::~CAudioBufferEx() = default;

// Discards whatever is buffered and restarts the totals. pushAudioFrame and getAudioFrame call
// this with lock_ already held, so the lock has to be re-entrant.
void CAudioBufferEx::setCapacity(uint32_t n) {
  CriticalSectionScoped cs(lock_.get());
  storage_.reset(new uint8_t[n]());
  capacity_ = n;
  writePos_ = 0;
  // One past the end; getAudioFrame reduces it modulo the capacity, so reading starts at 0 like
  // writing.
  readPos_ = n;
  totalRead_ = 0;
  totalWritten_ = 0;
}

// The values are stored even when they are refused, but configured_ then turns false and pushes
// return -10.
int CAudioBufferEx::setFormat(int channels, int sampleRate) {
  CriticalSectionScoped cs(lock_.get());
  channels_ = channels;
  sampleRate_ = sampleRate;
  configured_ = (channels == 1 || channels == 2) && sampleRate != -1;
  return configured_ ? 0 : -1;
}

uint32_t CAudioBufferEx::capacity() const {
  CriticalSectionScoped cs(lock_.get());
  return capacity_;
}

uint32_t CAudioBufferEx::available() const {
  CriticalSectionScoped cs(lock_.get());
  // The positions coincide both when the ring is empty and when it is full; only the totals tell
  // the two apart.
  return static_cast<uint32_t>(totalWritten_ - totalRead_);
}

uint64_t CAudioBufferEx::totalRead() const {
  CriticalSectionScoped cs(lock_.get());
  return totalRead_;
}

uint64_t CAudioBufferEx::totalWritten() const {
  CriticalSectionScoped cs(lock_.get());
  return totalWritten_;
}

int CAudioBufferEx::pushAudioFrame(const Frame& frame, bool noOverwrite) {
  CriticalSectionScoped cs(lock_.get());
  if (!configured_) return -10;
  // The frame must be in the buffer's format, and its size is bounded before anything is
  // resized or read: the buffer reads exactly samples x channels x 2 bytes from it.
  if (frame.buffer == nullptr || frame.channels != channels_ ||
      frame.bytesPerSample != kBytesPerSample || frame.samples <= 0 ||
      frame.samples > kMaxSamplesPerChannel) {
    return -1;
  }
  const uint32_t length = static_cast<uint32_t>(channels_ * kBytesPerSample * frame.samples);
  // Growing loses the audio still buffered, and the new ring holds two frames of this size.
  if (capacity_ < length) setCapacity(2 * length);
  const uint32_t cap = capacity_;
  const uint32_t buffered = static_cast<uint32_t>(totalWritten_ - totalRead_);
  const uint32_t freeBytes = cap - buffered;
  if (freeBytes < length && noOverwrite) return -1;

  const uint8_t* src = static_cast<const uint8_t*>(frame.buffer);
  // With cap 100, writePos_ 90 and 80 bytes buffered, a 40-byte frame puts 10 bytes at the end and
  // 30 at the start. Only 20 bytes were free, so the oldest 20 are lost and both positions end at
  // 30.
  const uint32_t first = std::min(length, cap - writePos_);
  std::memcpy(storage_.get() + writePos_, src, first);
  if (first < length) std::memcpy(storage_.get(), src + first, length - first);
  writePos_ = (writePos_ + length) % cap;
  totalWritten_ += length;
  if (freeBytes < length) {
    // The oldest bytes were overwritten: the buffer is full and reading resumes at the oldest
    // byte left, which is the one just past the newest.
    readPos_ = writePos_;
    // Overwritten bytes count as read, which keeps the buffered amount at exactly cap.
    totalRead_ = totalWritten_ - cap;
  }
  return 0;
}

// The caller must hold lock_. At 48 kHz mono the limit is 4800 x 1 x 2 = 9600 bytes; with cap
// 20000 and writePos_ 2000, reading moves to 12400, which is 9600 bytes behind the writer.
void CAudioBufferEx::TrimToLatencyLocked() {
  const uint64_t limit = static_cast<uint64_t>(sampleRate_ / 10) * channels_ * kBytesPerSample;
  const uint64_t buffered = totalWritten_ - totalRead_;
  if (buffered <= limit || capacity_ == 0) return;
  const uint32_t cap = capacity_;
  readPos_ = static_cast<uint32_t>((writePos_ + cap - limit % cap) % cap);
  totalRead_ = totalWritten_ - limit;
}

void CAudioBufferEx::trimToLatency() {
  CriticalSectionScoped cs(lock_.get());
  if (configured_) TrimToLatencyLocked();
}

int CAudioBufferEx::getAudioFrame(Frame& frame) {
  CriticalSectionScoped cs(lock_.get());
  // Done once per buffer, before the request is checked, so even a call that fails uses it up.
  // Later backlog is cut only by trimToLatency or by overwriting.
  if (configured_ && !latencyTrimmed_) {
    TrimToLatencyLocked();
    latencyTrimmed_ = true;
  }
  if (frame.buffer == nullptr || frame.channels <= 0 || frame.bytesPerSample <= 0 ||
      frame.samples <= 0) {
    return -1;
  }
  const uint64_t wanted =
      static_cast<uint64_t>(frame.channels) * frame.bytesPerSample * frame.samples;
  // Keeps 2 * length below within 32 bits.
  if (wanted > UINT32_MAX / 2) return -1;
  const uint32_t length = static_cast<uint32_t>(wanted);
  // A request larger than the ring could never be met, so the ring grows for later calls. This one
  // gets silence and still returns -1.
  if (capacity_ < length) {
    setCapacity(2 * length);
    std::memset(frame.buffer, 0, length);
    return -1;
  }
  // All or nothing: on a shortfall the caller's buffer is left untouched and the buffered bytes
  // stay for the next call.
  if (totalWritten_ - totalRead_ < length) return -1;
  const uint32_t cap = capacity_;
  uint8_t* dst = static_cast<uint8_t*>(frame.buffer);
  const uint32_t start = readPos_ % cap;
  const uint32_t first = std::min(length, cap - start);
  std::memcpy(dst, storage_.get() + start, first);
  if (first < length) std::memcpy(dst + first, storage_.get(), length - first);
  readPos_ = (start + length) % cap;
  totalRead_ += length;
  return 0;
}

namespace {
std::mutex g_playoutMutex;
std::shared_ptr<CAudioBufferEx> g_playoutBuffer;
}  // namespace

// Null before the first push and after a null frame has dropped the buffer, so callers must check.
std::shared_ptr<CAudioBufferEx> PlayoutAudioBufferEx() {
  std::lock_guard<std::mutex> guard(g_playoutMutex);
  return g_playoutBuffer;
}

int PushPlayoutAudioFrame(const CAudioBufferEx::Frame* frame, bool noOverwrite) {
  std::shared_ptr<CAudioBufferEx> buffer;
  {
    std::lock_guard<std::mutex> guard(g_playoutMutex);
    if (frame == nullptr) {
      // Readers holding a reference finish with it; the last reference frees it.
      g_playoutBuffer.reset();
      return 0;
    }
    if (!g_playoutBuffer) {
      g_playoutBuffer = std::make_shared<CAudioBufferEx>();
      g_playoutBuffer->setCapacity(CAudioBufferEx::kDefaultCapacity);
    }
    // The local reference keeps the buffer alive if another thread drops the global one, so the
    // copy can run without holding g_playoutMutex.
    buffer = g_playoutBuffer;
  }
  return buffer->pushAudioFrame(*frame, noOverwrite);
}

}  // namespace TavroRTC
