/*
 * Runs a wavelet-packet decomposition over a full binary tree of filters held in one heap-ordered
 * array. The constructor creates each node up front and fixes its length. Update then puts a block
 * into the root and recomputes the levels from the top down, so a parent's data is fresh before
 * its two children filter it. Results are read through Node afterwards.
 */
#include "modules/audio_processing/transient/wpd_tree.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

const float kDaubechies8LowPassCoefficients[kDaubechies8CoefficientsLength] = {
    -0.000117476782f, 0.000675449381f, -0.000391740381f, -0.0048703528f,
    0.00874609407f,   0.0139810275f,   -0.0440882556f,   -0.0173693001f,
    0.128747433f,     0.000472484564f, -0.284015536f,    -0.0158291049f,
    0.585354686f,     0.675630748f,    0.312871605f,     0.0544158407f};

// h[k] = (-1)^(k + 1) low[15 - k]: the quadrature mirror of the low-pass set.
const float kDaubechies8HighPassCoefficients[kDaubechies8CoefficientsLength] = {
    -0.0544158407f,  0.312871605f,    -0.675630748f,  0.585354686f,
    0.0158291049f,   -0.284015536f,   -0.000472484564f, 0.128747433f,
    0.0173693001f,   -0.0440882556f,  -0.0139810275f, 0.00874609407f,
    0.0048703528f,   -0.000391740381f, -0.000675449381f, -0.000117476782f};

WPDTree::WPDTree(size_t data_length, const float* high_pass_coefficients,
                 const float* low_pass_coefficients, size_t coefficients_length, int levels)
    : data_length_(data_length),
      levels_(levels),
      num_nodes_(levels > 0 && levels < 30 ? (1 << (levels + 1)) - 1 : 0) {
  // The initialiser of num_nodes_ runs before this check, so it guards its own shift; below 30
  // levels 1 << (levels + 1) still fits an int.
  TAVRO_CHECK(levels_ > 0 && levels_ < 30);
  // Keeps the leaves from being empty: 9 samples over 3 levels shrink to 4, 2 and 1.
  TAVRO_CHECK_GT(data_length_, static_cast<size_t>(1) << levels_);
  TAVRO_CHECK(high_pass_coefficients != nullptr);
  TAVRO_CHECK(low_pass_coefficients != nullptr);

  // One slot more than there are nodes, as numbering starts at 1: 3 levels give 15 nodes in 16
  // slots.
  nodes_.reset(new std::unique_ptr<WPDNode>[num_nodes_ + 1]);
  const float kRootCoefficient = 1.f;
  nodes_[1].reset(new WPDNode(data_length_, &kRootCoefficient, 1));
  for (int level = 0; level < levels_; ++level) {
    const int first = 1 << level;
    for (int i = first; i < 2 * first; ++i) {
      const size_t child_length = nodes_[i]->length() / 2;
      nodes_[2 * i].reset(new WPDNode(child_length, low_pass_coefficients, coefficients_length));
      nodes_[2 * i + 1].reset(
          new WPDNode(child_length, high_pass_coefficients, coefficients_length));
    }
  }
}

WPDTree::~WPDTree() {}

WPDNode* WPDTree::Node(int level, int index) {
  // The level is tested first, so the shift is only evaluated for a valid level.
  if (level < 0 || level > levels_ || index < 0 || index >= 1 << level) return nullptr;
  return nodes_[(1 << level) + index].get();
}

int WPDTree::Update(const float* data, size_t data_length) {
  if (data == nullptr || data_length != data_length_) return -1;
  if (nodes_[1]->SetData(data, data_length) != 0) return -1;
  for (int level = 0; level < levels_; ++level) {
    const int first = 1 << level;
    for (int i = first; i < 2 * first; ++i) {
      const WPDNode* parent = nodes_[i].get();
      if (nodes_[2 * i]->Update(parent->data(), parent->length()) != 0) return -1;
      if (nodes_[2 * i + 1]->Update(parent->data(), parent->length()) != 0) return -1;
    }
  }
  return 0;
}

}  // namespace TavroRTC
