// Wavelet-packet decomposition tree: the root holds the data, and each node of a level feeds a
// low-pass and a high-pass child of half its length, down to 2^levels leaves.
#pragma once

#include <cstddef>
#include <memory>

#include "modules/audio_processing/transient/wpd_node.h"

namespace TavroRTC {

// The order-8 Daubechies pair the transient detector decomposes with.
const size_t kDaubechies8CoefficientsLength = 16;
extern const float kDaubechies8HighPassCoefficients[kDaubechies8CoefficientsLength];
extern const float kDaubechies8LowPassCoefficients[kDaubechies8CoefficientsLength];

class WPDTree {
 public:
  // data_length must exceed 2^levels; null coefficients or levels < 1 end the process.
  WPDTree(size_t data_length, const float* high_pass_coefficients,
          const float* low_pass_coefficients, size_t coefficients_length, int levels);
  ~WPDTree();

  // 0, or -1 for null data or a length other than the tree's.
  int Update(const float* data, size_t data_length);
  // Null for a level outside 0..levels or an index outside 0..2^level - 1.
  WPDNode* Node(int level, int index);

  int levels() const { return levels_; }
  int num_leaves() const { return 1 << levels_; }

 private:
  const size_t data_length_;
  const int levels_;
  const int num_nodes_;
  // Slot 1 is the root; slots 2i and 2i + 1 are the children of slot i; slot 0 is empty.
  std::unique_ptr<std::unique_ptr<WPDNode>[]> nodes_;
};

}  // namespace TavroRTC
