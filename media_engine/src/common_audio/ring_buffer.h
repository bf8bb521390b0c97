/*
 * FIFO of fixed-size elements. A read can hand out a pointer into the storage instead of
 * copying, and the read position can be moved back over data already read, which is how the
 * cores read overlapping blocks (read 128, move by -64). Not thread-safe: callers serialise.
 * Usable from C and C++.
 */
#ifndef COMMON_AUDIO_RING_BUFFER_H_
#define COMMON_AUDIO_RING_BUFFER_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum Wrap {
  SAME_LAP = 0,     /* reader and writer on the same lap */
  WRITER_LAPPED = 1 /* the writer has wrapped past the end and the reader has not */
};

/* All capacity elements can be filled: lap_state tells full from empty. A position that reaches
 * exactly capacity stays there until the next operation that crosses the end. Positions count
 * elements, not bytes. */
typedef struct RingBuffer {
  size_t read_index;
  size_t write_index;
  size_t capacity;
  size_t element_bytes;
  enum Wrap lap_state;
  char* storage;
} RingBuffer;

/* Null when either size is 0 or memory is short. The positions are set by
 * TavroRtc_InitBuffer, which must follow. */
RingBuffer* TavroRtc_CreateBuffer(size_t element_count, size_t element_size);
/* Empties the buffer and zero-fills its storage; -1 for null, else 0. */
int TavroRtc_InitBuffer(RingBuffer* self);
/* Null is ignored. */
void TavroRtc_FreeBuffer(RingBuffer* self);

/* Reads up to element_count elements. With data_ptr given and the readable elements lying in
 * one piece, *data_ptr receives their address inside the storage and nothing is copied (valid
 * until the next write); otherwise they are copied into data and *data_ptr (if given) receives
 * data. Returns the elements read; 0 when the buffer or data is null. */
size_t TavroRtc_ReadBuffer(RingBuffer* self, void** data_ptr, void* data, size_t element_count);
/* Writes up to the free space; the elements beyond it are dropped. Returns the elements
 * written; 0 when the buffer or data is null. */
size_t TavroRtc_WriteBuffer(RingBuffer* self, const void* data, size_t element_count);
/* Moves the read position forward (positive) by at most the readable elements, or back
 * (negative) by at most the free space. Returns the move applied; 0 for null. */
int TavroRtc_MoveReadPosition(RingBuffer* self, int element_count);
/* Readable elements; 0 for null. */
size_t TavroRtc_available_read(const RingBuffer* self);
/* Free elements; 0 for null. */
size_t TavroRtc_available_space(const RingBuffer* self);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COMMON_AUDIO_RING_BUFFER_H_ */
