/*
 * Owns the memory of one plane and tracks the bytes allocated, the bytes in use and the row
 * stride. All growth goes through Realloc, which replaces the buffer, so a pointer taken from
 * buffer() is stale after a call that grows. MaybeResize leaves the bytes in use and the stride as
 * they were, while the create and copy calls set both.
 */
#include "common_video/interface/plane.h"

#include <cstring>
#include <utility>

#include "system_wrappers/interface/aligned_malloc.h"

namespace TavroRTC {
namespace {
// Picture rows are read by SIMD code: keep every plane on a cache line.
const size_t kBufferAlignment = 64;
}  // namespace

Plane::Plane() : buffer_(nullptr), allocated_size_(0), plane_size_(0), stride_(0) {}

Plane::~Plane() { FreeAligned(buffer_); }

void Plane::Realloc(int new_size) {
  uint8_t* new_buffer =
      static_cast<uint8_t*>(AllocateAligned(static_cast<size_t>(new_size), kBufferAlignment));
  // Only the bytes in use move over, so nothing is copied after ResetSize. This has to happen
  // before the old buffer is freed.
  if (buffer_ != nullptr && plane_size_ > 0) memcpy(new_buffer, buffer_, plane_size_);
  FreeAligned(buffer_);
  buffer_ = new_buffer;
  allocated_size_ = new_size;
}

int Plane::CreateEmptyPlane(int allocated_size, int stride, int plane_size) {
  if (allocated_size <= 0 || stride <= 0 || plane_size <= 0) return -1;
  stride_ = stride;
  // Realloc copies plane_size_ bytes, so it must run while that field still describes the old
  // buffer.
  if (allocated_size_ < allocated_size) Realloc(allocated_size);
  plane_size_ = plane_size;
  return 0;
}

int Plane::MaybeResize(int new_size) {
  if (new_size <= 0) return -1;
  if (new_size > allocated_size_) Realloc(new_size);
  return 0;
}

int Plane::Copy(const Plane& other) {
  if (other.allocated_size_ <= 0) return -1;
  if (allocated_size_ < other.allocated_size_) Realloc(other.allocated_size_);
  if (other.buffer_ != nullptr && other.plane_size_ > 0) {
    memcpy(buffer_, other.buffer_, other.plane_size_);
  }
  stride_ = other.stride_;
  plane_size_ = other.plane_size_;
  return 0;
}

int Plane::Copy(int size, int stride, const uint8_t* buffer) {
  if (size <= 0) return -1;
  if (allocated_size_ < size) Realloc(size);
  memcpy(buffer_, buffer, size);
  plane_size_ = size;
  stride_ = stride;
  return 0;
}

void Plane::Swap(Plane& other) {
  std::swap(buffer_, other.buffer_);
  std::swap(allocated_size_, other.allocated_size_);
  std::swap(plane_size_, other.plane_size_);
  std::swap(stride_, other.stride_);
}

}  // namespace TavroRTC
