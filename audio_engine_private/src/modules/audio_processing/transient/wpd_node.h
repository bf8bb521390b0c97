// One node of a wavelet-packet decomposition: it filters its parent's data, keeps every second
// output (the odd-indexed ones) and stores their absolute values.
#pragma once

#include <cstddef>
#include <memory>

#include "modules/audio_processing/transient/fir_filter.h"

namespace TavroRTC {

class WPDNode {
 public:
  // length: samples this node holds (half its parent's).
  WPDNode(size_t length, const float* coefficients, size_t coefficients_length);
  ~WPDNode();

  // 0, or -1 for null data or a parent length whose half is not this node's length.
  int Update(const float* parent_data, size_t parent_data_length);
  // 0, or -1 for null data or another length.
  int SetData(const float* new_data, size_t length);

  const float* data() const { return data_.get(); }
  size_t length() const { return length_; }

 private:
  const size_t length_;
  std::unique_ptr<float[]> data_;  // 2 x length + 1: room for the parent's samples
  std::unique_ptr<FIRFilter> filter_;
};

}  // namespace TavroRTC
