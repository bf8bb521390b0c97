// One plane of a planar picture: a 64-byte aligned buffer that only grows, so
// that a frame reused for pictures of one size stops allocating.
#pragma once

#include <cstdint>

namespace TavroRTC {

class Plane {
 public:
  Plane();
  ~Plane();
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;

  // -1 when an argument is <= 0; grows the buffer to allocated_size when smaller.
  int CreateEmptyPlane(int allocated_size, int stride, int plane_size);
  // -1 when other has nothing allocated; takes its stride and plane size.
  int Copy(const Plane& other);
  // Copies size bytes of buffer; -1 when size <= 0.
  int Copy(int size, int stride, const uint8_t* buffer);
  // -1 when new_size <= 0; grows only.
  int MaybeResize(int new_size);
  void Swap(Plane& other);

  int allocated_size() const { return allocated_size_; }
  int plane_size() const { return plane_size_; }
  void ResetSize() { plane_size_ = 0; }
  bool IsZeroSize() const { return plane_size_ == 0; }
  int stride() const { return stride_; }
  uint8_t* buffer() { return buffer_; }
  const uint8_t* buffer() const { return buffer_; }

 private:
  // Grows to new_size keeping the bytes in use.
  void Realloc(int new_size);

  uint8_t* buffer_;
  int allocated_size_;
  int plane_size_;
  int stride_;
};

}  // namespace TavroRTC
