/*
 * Hands out heap blocks at a power-of-two alignment by over-allocating with malloc and storing
 * malloc's own address in the 8 bytes before the returned pointer. FreeAligned reads that address
 * back, so a block from AllocateAligned has to be released there and not with free.
 */
#include "system_wrappers/interface/aligned_malloc.h"

#include <cstdlib>
#include <cstring>

namespace TavroRTC {

namespace {
// Room kept before the aligned pointer for the allocation's address.
const size_t kHeaderBytes = 8;
}  // namespace

bool IsValidAlignment(size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

uintptr_t AlignUp(uintptr_t start_pos, size_t alignment) {
  if (start_pos == 0 || !IsValidAlignment(alignment)) return 0;
  return (start_pos + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
}

void* AllocateAligned(size_t size, size_t alignment) {
  if (size == 0 || !IsValidAlignment(alignment)) return nullptr;
  // size + alignment + 7 must not wrap.
  if (size > SIZE_MAX - alignment - (kHeaderBytes - 1)) return nullptr;

  void* memory_pointer = malloc(size + alignment + kHeaderBytes - 1);
  if (memory_pointer == nullptr) return nullptr;

  const uintptr_t raw = reinterpret_cast<uintptr_t>(memory_pointer);
  // The result lies 8 to alignment + 7 bytes past raw, which leaves room for the header: raw 4112
  // with alignment 16 gives 4135, rounded down to 4128, with the header at 4120.
  const uintptr_t aligned =
      (raw + alignment + kHeaderBytes - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
  memcpy(reinterpret_cast<void*>(aligned - kHeaderBytes), &raw, sizeof(raw));
  return reinterpret_cast<void*>(aligned);
}

void FreeAligned(void* mem_block) {
  if (mem_block == nullptr) return;
  uintptr_t raw;
  memcpy(&raw, static_cast<char*>(mem_block) - kHeaderBytes, sizeof(raw));
  free(reinterpret_cast<void*>(raw));
}

}  // namespace TavroRTC
