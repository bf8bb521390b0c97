// One channel of 16-bit samples that grows and shrinks at both ends. Samples always start at
// index 0 (removing at the front moves the rest down). Growth allocates exactly the size
// needed, with no spare room, and nothing ever shrinks the array: owners that know their final
// size construct with it (or extend to it) once, so that their steady state allocates nothing.
// No locking: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

class AudioVector {
 public:
  // Empty, with room for 10 samples.
  AudioVector();
  // initial_size zero samples.
  explicit AudioVector(size_t initial_size);
  virtual ~AudioVector();

  AudioVector(const AudioVector&) = delete;
  AudioVector& operator=(const AudioVector&) = delete;

  virtual void Clear();
  // Makes copy_to an equal of this vector (nothing for null).
  virtual void CopyFrom(AudioVector* copy_to) const;
  virtual void PushFront(const AudioVector& prepend_this);
  virtual void PushFront(const int16_t* prepend_this, size_t length);
  virtual void PushBack(const AudioVector& append_this);
  virtual void PushBack(const int16_t* append_this, size_t length);
  // Removes length samples at the front (all of them when length >= Size()).
  virtual void PopFront(size_t length);
  // Removes length samples at the back (all of them when length >= Size()).
  virtual void PopBack(size_t length);
  // Appends extra_length zeros.
  virtual void Extend(size_t extra_length);
  // Inserts before position; a position beyond the end appends.
  virtual void InsertAt(const int16_t* insert_this, size_t length, size_t position);
  virtual void InsertZerosAt(size_t length, size_t position);
  // Overwrites from position (at most Size()), growing when the data run past the end.
  virtual void OverwriteAt(const int16_t* insert_this, size_t length, size_t position);
  // Appends append_this, cross-fading its first fade_length samples with the last
  // fade_length samples of this vector (linear, in Q14).
  virtual void CrossFade(const AudioVector& append_this, size_t fade_length);
  virtual size_t Size() const;
  virtual bool Empty() const;

  size_t capacity() const { return capacity_; }

  // Sample index; not checked against Size().
  const int16_t& operator[](size_t index) const;
  int16_t& operator[](size_t index);

 private:
  // Grows the array to exactly n samples (when it is smaller), keeping the samples.
  void Reserve(size_t n);

  int16_t* array_;
  size_t first_free_ix_;  // the size: samples are at [0, first_free_ix_)
  size_t capacity_;
};

}  // namespace TavroRTC
