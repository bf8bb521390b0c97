/*
 * Keeps one run of 16-bit samples in a single heap array, live from index 0 up to first_free_ix_.
 * Operations that add samples first call Reserve, which may replace the whole array, then make
 * room, write the new samples and raise first_free_ix_. Removals lower first_free_ix_, after
 * moving the rest down for a front removal, and leave the allocation alone. Pointers and
 * references into the samples stop being valid once an operation grows the array.
 */
#include "modules/audio_coding/neteq/audio_vector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

const size_t kDefaultInitialSize = 10;

}  // namespace

AudioVector::AudioVector()
    : array_(new int16_t[kDefaultInitialSize]), first_free_ix_(0), capacity_(kDefaultInitialSize) {}

// The trailing parentheses zero the samples. A size of 0 still allocates one element but records
// capacity_ as 0, so the first growth replaces it.
AudioVector::AudioVector(size_t initial_size)
    : array_(new int16_t[initial_size > 0 ? initial_size : 1]()),
      first_free_ix_(initial_size),
      capacity_(initial_size) {}

AudioVector::~AudioVector() { delete[] array_; }

void AudioVector::Clear() { first_free_ix_ = 0; }

void AudioVector::CopyFrom(AudioVector* copy_to) const {
  if (copy_to == nullptr) return;
  copy_to->Reserve(Size());
  TAVRO_CHECK_GE(copy_to->capacity_, Size());
  if (Size() > 0) memcpy(copy_to->array_, array_, Size() * sizeof(int16_t));
  copy_to->first_free_ix_ = first_free_ix_;
}

void AudioVector::PushFront(const AudioVector& prepend_this) {
  const size_t length = prepend_this.Size();
  if (length == 0) return;
  Reserve(Size() + length);
  memmove(&array_[length], array_, Size() * sizeof(int16_t));
  memcpy(array_, prepend_this.array_, length * sizeof(int16_t));
  first_free_ix_ += length;
}

void AudioVector::PushFront(const int16_t* prepend_this, size_t length) {
  InsertAt(prepend_this, length, 0);
}

void AudioVector::PushBack(const AudioVector& append_this) {
  PushBack(append_this.array_, append_this.Size());
}

void AudioVector::PushBack(const int16_t* append_this, size_t length) {
  if (length == 0) return;
  // The samples may be this vector's own (PushBack of itself): follow them into the new array.
  const uintptr_t source = reinterpret_cast<uintptr_t>(append_this);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(array_);
  // Integers are compared because ordering pointers into different arrays is unspecified in C++.
  // The offset is taken before Reserve frees the old array: a full 480-sample vector appended to
  // itself has offset 0, and after growth to 960 the source is the new array_ + 0.
  const bool own = source >= begin && source < begin + capacity_ * sizeof(int16_t);
  const size_t offset = own ? static_cast<size_t>(append_this - array_) : 0;
  Reserve(Size() + length);
  if (own) append_this = array_ + offset;
  memmove(&array_[first_free_ix_], append_this, length * sizeof(int16_t));
  first_free_ix_ += length;
}

void AudioVector::PopFront(size_t length) {
  if (length >= Size()) {
    Clear();
    return;
  }
  const size_t remaining = Size() - length;
  memmove(array_, &array_[length], remaining * sizeof(int16_t));
  first_free_ix_ = remaining;
}

void AudioVector::PopBack(size_t length) { first_free_ix_ -= std::min(length, Size()); }

void AudioVector::Extend(size_t extra_length) {
  if (extra_length == 0) return;
  Reserve(Size() + extra_length);
  memset(&array_[first_free_ix_], 0, extra_length * sizeof(int16_t));
  first_free_ix_ += extra_length;
}

// Inserting 4 samples at position 3 of 10 moves 7 samples from index 3 to 7, then fills 3 to 6.
// insert_this must lie outside this vector, because the array may be replaced or shifted before
// the copy.
void AudioVector::InsertAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  Reserve(Size() + length);
  position = std::min(Size(), position);
  memmove(&array_[position + length], &array_[position], (Size() - position) * sizeof(int16_t));
  memcpy(&array_[position], insert_this, length * sizeof(int16_t));
  first_free_ix_ += length;
}

void AudioVector::InsertZerosAt(size_t length, size_t position) {
  if (length == 0) return;
  Reserve(Size() + length);
  position = std::min(Size(), position);
  memmove(&array_[position + length], &array_[position], (Size() - position) * sizeof(int16_t));
  memset(&array_[position], 0, length * sizeof(int16_t));
  first_free_ix_ += length;
}

void AudioVector::OverwriteAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  // Clamping leaves no unwritten gap: with 100 samples, position 150 and length 30 write indexes
  // 100 to 129, and the size becomes 130.
  position = std::min(Size(), position);
  Reserve(position + length);
  memmove(&array_[position], insert_this, length * sizeof(int16_t));
  if (position + length > Size()) first_free_ix_ = position + length;
}

void AudioVector::CrossFade(const AudioVector& append_this, size_t fade_length) {
  // Q14 weights: 16384 is 1.0.
  TAVRO_CHECK_LE(fade_length, Size());
  TAVRO_CHECK_LE(fade_length, append_this.Size());
  fade_length = std::min(fade_length, Size());
  fade_length = std::min(fade_length, append_this.Size());
  const size_t position = Size() - fade_length;
  // Dividing by fade_length + 1 leaves out the end weights 1 and 0: a fade of 3 has step 4096 and
  // gives the old signal 12288, 8192 and 4096.
  const int alpha_step = 16384 / (static_cast<int>(fade_length) + 1);
  int alpha = 16384;
  for (size_t i = 0; i < fade_length; ++i) {
    alpha -= alpha_step;
    // The two weights add up to 16384, so the result stays within 16 bits; 8192 rounds. Old 1000
    // and new 200 at alpha 12288 give 800.
    array_[position + i] = static_cast<int16_t>(
        (alpha * array_[position + i] + (16384 - alpha) * append_this[i] + 8192) >> 14);
  }
  TAVRO_CHECK_GE(alpha, 0);
  const size_t samples_to_push_back = append_this.Size() - fade_length;
  if (samples_to_push_back > 0) PushBack(&append_this[fade_length], samples_to_push_back);
}

size_t AudioVector::Size() const { return first_free_ix_; }

bool AudioVector::Empty() const { return first_free_ix_ == 0; }

const int16_t& AudioVector::operator[](size_t index) const { return array_[index]; }

int16_t& AudioVector::operator[](size_t index) { return array_[index]; }

void AudioVector::Reserve(size_t n) {
  if (capacity_ >= n) return;
  int16_t* grown = new int16_t[n];
  if (first_free_ix_ > 0) memcpy(grown, array_, first_free_ix_ * sizeof(int16_t));
  delete[] array_;
  array_ = grown;
  capacity_ = n;
}

}  // namespace TavroRTC
