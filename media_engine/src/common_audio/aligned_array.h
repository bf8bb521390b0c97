// rows x columns of T, each row its own aligned allocation (so that SIMD transforms can work
// on a row in place).
#pragma once

#include <cstddef>

#include "system_wrappers/interface/aligned_malloc.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

template <typename T>
class AlignedArray {
 public:
  AlignedArray(size_t rows, size_t cols, size_t alignment)
      : rows_(rows), cols_(cols), alignment_(alignment) {
    TAVRO_CHECK(alignment_ > 0);
    head_row_ = static_cast<T**>(AllocateAligned(rows_ * sizeof(*head_row_), alignment_));
    TAVRO_CHECK(rows_ == 0 || head_row_ != nullptr);
    for (size_t i = 0; i < rows_; ++i) {
      head_row_[i] = static_cast<T*>(AllocateAligned(cols_ * sizeof(**head_row_), alignment_));
      TAVRO_CHECK(cols_ == 0 || head_row_[i] != nullptr);
    }
  }
  ~AlignedArray() {
    for (size_t i = 0; i < rows_; ++i) FreeAligned(head_row_[i]);
    FreeAligned(head_row_);
  }

  AlignedArray(const AlignedArray&) = delete;
  AlignedArray& operator=(const AlignedArray&) = delete;

  T* const* Array() { return head_row_; }
  const T* const* Array() const { return head_row_; }

  T* Row(size_t row) {
    TAVRO_CHECK_LT(row, rows_);
    return head_row_[row];
  }
  const T* Row(size_t row) const {
    TAVRO_CHECK_LT(row, rows_);
    return head_row_[row];
  }

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }

 private:
  const size_t rows_;
  const size_t cols_;
  const size_t alignment_;
  T** head_row_ = nullptr;
};

}  // namespace TavroRTC
