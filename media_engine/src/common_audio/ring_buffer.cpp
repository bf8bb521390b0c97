/*
 * Keeps a circular store in one allocated block, described by two element indices and a lap flag.
 * Writing advances one index and reading the other, and the index that crosses the end wraps to
 * the start and changes the flag. Equal indices therefore mean empty on the same lap and full once
 * the writer has lapped. Writes, reads and moves clamp to the counts derived from these fields,
 * and a read finishes through the same position move that callers use to step back.
 */
#include "common_audio/ring_buffer.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

RingBuffer* TavroRtc_CreateBuffer(size_t element_count, size_t element_size) {
  if (element_count == 0 || element_size == 0) return nullptr;
  // The move arithmetic is signed 32-bit.
  if (element_count > static_cast<size_t>(INT_MAX)) return nullptr;
  // Tests the product by division, since element_count * element_size could itself wrap and yield
  // a block smaller than the capacity.
  if (element_count > SIZE_MAX / element_size) return nullptr;
  RingBuffer* self = static_cast<RingBuffer*>(malloc(sizeof(RingBuffer)));
  if (self == nullptr) return nullptr;
  self->storage = static_cast<char*>(malloc(element_count * element_size));
  if (self->storage == nullptr) {
    free(self);
    return nullptr;
  }
  self->capacity = element_count;
  self->element_bytes = element_size;
  return self;
}

int TavroRtc_InitBuffer(RingBuffer* self) {
  if (self == nullptr) return -1;
  self->read_index = 0;
  self->write_index = 0;
  self->lap_state = SAME_LAP;
  memset(self->storage, 0, self->capacity * self->element_bytes);
  return 0;
}

void TavroRtc_FreeBuffer(RingBuffer* self) {
  if (self == nullptr) return;
  free(self->storage);
  free(self);
}

size_t TavroRtc_available_read(const RingBuffer* self) {
  if (self == nullptr) return 0;
  if (self->lap_state == SAME_LAP) return self->write_index - self->read_index;
  // With capacity 8, read_index 6 and write_index 3, 2 elements remain before the end and 3 lie at
  // the start, so 5 are readable.
  return self->capacity - self->read_index + self->write_index;
}

size_t TavroRtc_available_space(const RingBuffer* self) {
  if (self == nullptr) return 0;
  return self->capacity - TavroRtc_available_read(self);
}

size_t TavroRtc_WriteBuffer(RingBuffer* self, const void* data, size_t element_count) {
  if (self == nullptr || data == nullptr) return 0;
  const char* src = static_cast<const char*>(data);
  const size_t free_elements = TavroRtc_available_space(self);
  const size_t n = element_count < free_elements ? element_count : free_elements;
  size_t remaining = n;
  const size_t margin = self->capacity - self->write_index;
  // A write that exactly fills the tail does not wrap: write_index rests at capacity and the next
  // non-empty write finds a margin of 0. With capacity 8, write_index 6 and 5 elements, 2 go to
  // the tail, 3 to the start, and write_index ends at 3.
  if (remaining > margin) {
    // Fill up to the end, then wrap to the start.
    memcpy(self->storage + self->write_index * self->element_bytes, src,
           margin * self->element_bytes);
    self->write_index = 0;
    self->lap_state = WRITER_LAPPED;
    src += margin * self->element_bytes;
    remaining -= margin;
  }
  memcpy(self->storage + self->write_index * self->element_bytes, src,
         remaining * self->element_bytes);
  self->write_index += remaining;
  return n;
}

size_t TavroRtc_ReadBuffer(RingBuffer* self, void** data_ptr, void* data, size_t element_count) {
  if (self == nullptr || data == nullptr) return 0;
  char* dst = static_cast<char*>(data);
  const size_t readable = TavroRtc_available_read(self);
  const size_t n = element_count < readable ? element_count : readable;
  const size_t margin = self->capacity - self->read_index;
  const char* at_read = self->storage + self->read_index * self->element_bytes;
  if (n > margin) {
    // The readable region wraps: it can only be handed out as a copy.
    memcpy(dst, at_read, margin * self->element_bytes);
    memcpy(dst + margin * self->element_bytes, self->storage, (n - margin) * self->element_bytes);
    if (data_ptr != nullptr) *data_ptr = data;
  } else if (data_ptr != nullptr) {
    *data_ptr = const_cast<char*>(at_read);
  } else {
    memcpy(dst, at_read, n * self->element_bytes);
  }
  // The elements count as consumed even when just a pointer was handed out, so their space is free
  // for the next write.
  TavroRtc_MoveReadPosition(self, static_cast<int>(n));
  return n;
}

int TavroRtc_MoveReadPosition(RingBuffer* self, int element_count) {
  if (self == nullptr) return 0;
  // A backward move never re-exposes more than the free space: that is the part the writer
  // has not overwritten.
  const int free_elements = static_cast<int>(TavroRtc_available_space(self));
  const int readable = static_cast<int>(TavroRtc_available_read(self));
  if (element_count > readable) element_count = readable;
  if (element_count < -free_elements) element_count = -free_elements;

  const int capacity = static_cast<int>(self->capacity);
  int position = static_cast<int>(self->read_index) + element_count;
  // Moving 5 from index 6 of 8 gives 11, hence 3, and puts the reader on the writer's lap. Moving
  // -4 from index 2 gives -2, hence 6, and leaves the writer one lap ahead again.
  if (position > capacity) {
    position -= capacity;
    self->lap_state = SAME_LAP;
  }
  if (position < 0) {
    position += capacity;
    self->lap_state = WRITER_LAPPED;
  }
  self->read_index = static_cast<size_t>(position);
  return element_count;
}

}  // extern "C"
