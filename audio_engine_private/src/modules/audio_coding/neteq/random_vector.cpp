/*
 * Walks the table with a position and step that persist between Fill calls, so each call continues
 * the sequence until Reset restarts it.
 */
#include "modules/audio_coding/neteq/random_vector.h"

namespace TavroRTC {

const int16_t RandomVector::kRandomTable[RandomVector::kRandomTableSize] = {
#include "modules/audio_coding/neteq/random_vector_table.inc"
};

void RandomVector::Reset() {
  position_ = 777;
  step_ = 1;
}

void RandomVector::Fill(size_t length, int16_t* output) {
  for (size_t i = 0; i < length; ++i) {
    // After Reset the first index is 778 & 255 = 10.
    position_ += static_cast<uint32_t>(step_);
    output[i] = kRandomTable[position_ & (kRandomTableSize - 1)];
  }
}

void RandomVector::AdvanceStep(int increase_by) {
  step_ = static_cast<int16_t>((step_ + increase_by) & (kRandomTableSize - 1));
}

}  // namespace TavroRTC
