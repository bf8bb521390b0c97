// Sorting of untyped numeric arrays whose element type is given at run time.
#pragma once

#include <cstdint>

namespace TavroRTC {

enum Type {
  TYPE_Word8 = 0,
  TYPE_UWord8 = 1,
  TYPE_Word16 = 2,
  TYPE_UWord16 = 3,
  TYPE_Word32 = 4,
  TYPE_UWord32 = 5,
  TYPE_Word64 = 6,
  TYPE_UWord64 = 7,
  TYPE_Float32 = 8,
  TYPE_Float64 = 9,
};

// Sorts in place, ascending. -1 for null data; an unknown type leaves the array alone
// and answers 0.
int32_t Sort(void* data, uint32_t num_of_elements, Type data_type);

// Reorders size_of_element-byte records so that they follow their keys (one per record)
// in ascending order; the keys stay as they were. Equal keys end in no given order.
// -1 for null pointers, more than 4294967295 bytes in total, or no memory.
int32_t KeySort(void* data, void* key, uint32_t num_of_elements, uint32_t size_of_element,
                Type key_type);

}  // namespace TavroRTC
