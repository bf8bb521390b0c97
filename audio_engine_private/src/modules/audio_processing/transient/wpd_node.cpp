/*
 * Computes one wavelet-packet node by filtering the parent's data, keeping every second output and
 * taking its absolute value.
 */
#include "modules/audio_processing/transient/wpd_node.h"

#include <algorithm>
#include <cmath>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

WPDNode::WPDNode(size_t length, const float* coefficients, size_t coefficients_length)
    : length_(length),
      data_(new float[2 * length + 1]()),
      filter_(FIRFilter::Create(coefficients, coefficients_length, 2 * length + 1)) {
  TAVRO_CHECK_GT(length_, 0u);
}

WPDNode::~WPDNode() {}

int WPDNode::Update(const float* parent_data, size_t parent_data_length) {
  // Integer halving accepts 2 * length_ and one more, hence the extra element in the buffer and in
  // the filter's maximum.
  if (parent_data == nullptr || parent_data_length / 2 != length_) return -1;
  filter_->Filter(parent_data, parent_data_length, data_.get());
  // Works in place because the read index 2i + 1 stays ahead of the write index i.
  for (size_t i = 0; i < length_; ++i) data_[i] = std::fabs(data_[2 * i + 1]);
  return 0;
}

int WPDNode::SetData(const float* new_data, size_t length) {
  if (new_data == nullptr || length != length_) return -1;
  std::copy(new_data, new_data + length, data_.get());
  return 0;
}

}  // namespace TavroRTC
