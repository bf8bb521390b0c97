// NetEq's output history: a fixed-length multi-channel window of the most recent audio, split
// by the next index into samples already played out (the past, used for overlap and pitch
// search) and samples not yet played (the future). New audio enters at the back and pushes as
// much out of the front, so the length never changes after construction and, after the first
// growth of each channel, nothing is allocated. No locking: NetEq serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/audio_coding/neteq/audio_multi_vector.h"

namespace TavroRTC {

class SyncBuffer : public AudioMultiVector {
 public:
  // channels x length zero samples, all of them past.
  SyncBuffer(size_t channels, size_t length);

  SyncBuffer(const SyncBuffer&) = delete;
  SyncBuffer& operator=(const SyncBuffer&) = delete;

  // Samples not yet played.
  size_t FutureLength() const;

  // Appends append_this and removes as many samples from the front; the indexes move with
  // the audio (to 0 when their sample fell out).
  void PushBack(const AudioMultiVector& append_this) override;
  using AudioMultiVector::PushBack;

  // Inserts length zeros at position (at most Size()) and drops as many of the newest
  // samples, keeping the length; the read point moves with the audio behind it.
  void PushFrontZeros(size_t length);
  virtual void InsertZerosAtIndex(size_t length, size_t position);

  // Overwrites length samples from position with insert_this, cut at the end: the buffer
  // never grows and the next index stays.
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position);

  // Reads up to requested_len future samples per channel, interleaved, into output and
  // moves the next index past them; returns the samples per channel read.
  size_t GetNextAudioInterleaved(size_t requested_len, int16_t* output);

  void IncreaseEndTimestamp(uint32_t increment);
  // Zeroes all samples and returns to the state right after construction.
  void Flush();

  const AudioVector& Channel(size_t n) const { return *channels_[n]; }
  AudioVector& Channel(size_t n) { return *channels_[n]; }

  size_t next_index() const { return next_index_; }
  void set_next_index(size_t value);
  uint32_t end_timestamp() const { return end_timestamp_; }
  void set_end_timestamp(uint32_t value) { end_timestamp_ = value; }
  size_t dtmf_index() const { return dtmf_index_; }
  void set_dtmf_index(size_t value);

 private:
  size_t next_index_;
  uint32_t end_timestamp_;  // RTP timestamp of the last sample
  size_t dtmf_index_;       // first sample that is not DTMF tone output
};

}  // namespace TavroRTC
