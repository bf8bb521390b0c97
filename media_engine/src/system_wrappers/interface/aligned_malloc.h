// Memory blocks aligned to a power of two; the underlying allocation's address is kept in
// the 8 bytes before the aligned pointer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

// Null for a size of 0, an alignment that is not a nonzero power of two, or no memory.
void* AllocateAligned(size_t size, size_t alignment);
// Null is ignored.
void FreeAligned(void* mem_block);

bool IsValidAlignment(size_t alignment);
// Rounds up to the next multiple of the alignment; 0 for a zero value or a bad alignment.
uintptr_t AlignUp(uintptr_t start_pos, size_t alignment);

}  // namespace TavroRTC
