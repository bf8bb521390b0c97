// A set of channels of equal length (one AudioVector each) with interleaved import and export.
// All channels are kept at the same length by the callers; Size() is channel 0's. No locking:
// the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/audio_coding/neteq/audio_vector.h"

namespace TavroRTC {

class AudioMultiVector {
 public:
  // N empty channels (N > 0).
  explicit AudioMultiVector(size_t N);
  // N channels of initial_size zero samples each.
  AudioMultiVector(size_t N, size_t initial_size);
  virtual ~AudioMultiVector();

  AudioMultiVector(const AudioMultiVector&) = delete;
  AudioMultiVector& operator=(const AudioMultiVector&) = delete;

  virtual void Clear();
  // Every channel becomes length zeros.
  virtual void Zeros(size_t length);
  // Makes copy_to's first N channels equals of these (nothing for null).
  virtual void CopyFrom(AudioMultiVector* copy_to) const;
  // Appends length interleaved values (length a multiple of N).
  virtual void PushBackInterleaved(const int16_t* append_this, size_t length);
  virtual void PushBack(const AudioMultiVector& append_this);
  // Appends append_this's samples from index to its end.
  virtual void PushBackFromIndex(const AudioMultiVector& append_this, size_t index);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // Reads length samples per channel, interleaved, into destination; returns the values
  // written.
  virtual size_t ReadInterleaved(size_t length, int16_t* destination) const;
  // The same from start_index; a request running past the end is cut to the end.
  virtual size_t ReadInterleavedFromIndex(size_t start_index, size_t length,
                                          int16_t* destination) const;
  // The last length samples per channel (all of them when length > Size()).
  virtual size_t ReadInterleavedFromEnd(size_t length, int16_t* destination) const;
  // Overwrites from position with the first length samples of insert_this.
  virtual void OverwriteAt(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void CrossFade(const AudioMultiVector& append_this, size_t fade_length);
  virtual size_t Channels() const;
  virtual size_t Size() const;
  // Extends every channel with zeros up to required_size (nothing when already that long).
  virtual void AssertSize(size_t required_size);
  virtual bool Empty() const;

  // Channel index; not bounds-checked.
  const AudioVector& operator[](size_t index) const;
  AudioVector& operator[](size_t index);

 protected:
  std::vector<AudioVector*> channels_;
  size_t num_channels_;
};

}  // namespace TavroRTC
