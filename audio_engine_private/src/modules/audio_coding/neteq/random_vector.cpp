#include "modules/audio_coding/neteq/random_vector.h"

namespace TavroRTC {

const int16_t RandomVector::kRandomTable[RandomVector::kRandomTableSize] = {
#include "modules/audio_coding/neteq/random_vector_table.inc"
};

void RandomVector::Reset() {
  seed_ = 777;
  seed_increment_ = 1;
}

void RandomVector::Fill(size_t length, int16_t* output) {
  for (size_t i = 0; i < length; ++i) {
    seed_ += static_cast<uint32_t>(seed_increment_);
    output[i] = kRandomTable[seed_ & (kRandomTableSize - 1)];
  }
}

void RandomVector::AdvanceStep(int increase_by) {
  seed_increment_ = static_cast<int16_t>((seed_increment_ + increase_by) & (kRandomTableSize - 1));
}

}  // namespace TavroRTC
