/*
 * Sorts plain arrays in place by value, and arrays of opaque fixed-size elements by a parallel key
 * array. Both entry points switch on a runtime type tag to pick a template instance; large arrays
 * of integers up to 32 bits take a radix-based sort, the rest std::sort. Key sorting orders
 * key-and-index pairs, then gathers the elements through those indices into a scratch buffer and
 * copies it back. The key array is only read, so it keeps its old order while the data takes the
 * new one.
 */
#include "system_wrappers/interface/sort.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>

#include <boost/sort/spreadsort/integer_sort.hpp>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

// Below this size the comparison sort is used for integers too.
const uint32_t kRadixThreshold = 1000;

// Remembers the position an element had before sorting, so that the elements themselves move only
// after the order is known.
template <typename KeyType>
struct SortKey {
  KeyType key;
  uint32_t index;
};

template <typename KeyType>
struct KeyLess {
  // The index takes no part, and neither sort is stable: elements with equal keys may end up in
  // any order.
  bool operator()(const SortKey<KeyType>& a, const SortKey<KeyType>& b) const {
    return a.key < b.key;
  }
};

// Spreadsort takes the range of the shifted values as max - min in the shift's result
// type: 64 bits keep that from overflowing for the full range of 32-bit values.
template <typename T>
using WideShift = typename std::conditional<std::is_signed<T>::value, int64_t, uint64_t>::type;

template <typename T>
struct ValueRightShift {
  WideShift<T> operator()(const T& x, const unsigned offset) const {
    // Widened before the shift: int32_t values from -2147483648 to 2147483647 span 4294967295, too
    // much for a signed 32-bit result.
    return static_cast<WideShift<T>>(x) >> offset;
  }
};

template <typename KeyType>
struct KeyRightShift {
  WideShift<KeyType> operator()(const SortKey<KeyType>& x, const unsigned offset) const {
    return static_cast<WideShift<KeyType>>(x.key) >> offset;
  }
};

template <typename T>
void IntegerSort(T* data, uint32_t n) {
  if (n < kRadixThreshold) {
    std::sort(data, data + n);
  } else {
    // Spreadsort bins by the shifted values and finishes small bins with the comparison, so the
    // two must describe the same order.
    boost::sort::spreadsort::integer_sort(data, data + n, ValueRightShift<T>(), std::less<T>());
  }
}

template <typename T>
void ComparisonSort(T* data, uint32_t n) {
  std::sort(data, data + n);
}

template <typename KeyType>
void IntegerKeySort(SortKey<KeyType>* keys, uint32_t n) {
  if (n < kRadixThreshold) {
    std::sort(keys, keys + n, KeyLess<KeyType>());
  } else {
    boost::sort::spreadsort::integer_sort(keys, keys + n, KeyRightShift<KeyType>(),
                                          KeyLess<KeyType>());
  }
}

template <typename KeyType>
void ComparisonKeySort(SortKey<KeyType>* keys, uint32_t n) {
  std::sort(keys, keys + n, KeyLess<KeyType>());
}

// Keys of up to 32 bits take the radix path; 64-bit and floating keys the comparison sort,
// as Sort does for the values themselves.
template <typename KeyType>
int32_t KeySortImpl(void* data, const void* key, uint32_t n, uint32_t size) {
  SortKey<KeyType>* keys = new (std::nothrow) SortKey<KeyType>[n];
  if (keys == nullptr) return -1;
  const KeyType* key_values = static_cast<const KeyType*>(key);
  for (uint32_t i = 0; i < n; ++i) {
    keys[i].key = key_values[i];
    keys[i].index = i;
  }
  // Decided at compile time, so the integer radix code is not instantiated for floating keys.
  if constexpr (std::is_integral<KeyType>::value && sizeof(KeyType) <= sizeof(uint32_t)) {
    IntegerKeySort(keys, n);
  } else {
    ComparisonKeySort(keys, n);
  }

  const size_t total = static_cast<size_t>(n) * size;
  char* buffer = new (std::nothrow) char[total];
  if (buffer == nullptr) {
    delete[] keys;
    return -1;
  }
  const char* source = static_cast<const char*>(data);
  // Slot i takes the element whose key ranked i-th: keys 30, 10, 20 sort to indices 1, 2, 0, so
  // elements A, B, C become B, C, A.
  for (uint32_t i = 0; i < n; ++i) {
    memcpy(buffer + static_cast<size_t>(i) * size,
           source + static_cast<size_t>(keys[i].index) * size, size);
  }
  // The caller's data is first written here, so a failed allocation above leaves it unchanged.
  memcpy(data, buffer, total);
  delete[] buffer;
  delete[] keys;
  return 0;
}

}  // namespace

// Sorts ascending. Only null data gives -1; zero elements return 0 with nothing to do.
int32_t Sort(void* data, uint32_t num_of_elements, Type type) {
  if (data == nullptr) return -1;
  switch (type) {
    case TYPE_Word8:
      IntegerSort(static_cast<int8_t*>(data), num_of_elements);
      break;
    case TYPE_UWord8:
      IntegerSort(static_cast<uint8_t*>(data), num_of_elements);
      break;
    case TYPE_Word16:
      IntegerSort(static_cast<int16_t*>(data), num_of_elements);
      break;
    case TYPE_UWord16:
      IntegerSort(static_cast<uint16_t*>(data), num_of_elements);
      break;
    case TYPE_Word32:
      IntegerSort(static_cast<int32_t*>(data), num_of_elements);
      break;
    case TYPE_UWord32:
      IntegerSort(static_cast<uint32_t*>(data), num_of_elements);
      break;
    // WideShift offers 64-bit values no wider type, so the range of signed ones could overflow in
    // the radix sort.
    case TYPE_Word64:
      ComparisonSort(static_cast<int64_t*>(data), num_of_elements);
      break;
    case TYPE_UWord64:
      ComparisonSort(static_cast<uint64_t*>(data), num_of_elements);
      break;
    case TYPE_Float32:
      ComparisonSort(static_cast<float*>(data), num_of_elements);
      break;
    case TYPE_Float64:
      ComparisonSort(static_cast<double*>(data), num_of_elements);
      break;
    default:
      // Unknown types leave the array alone.
      break;
  }
  return 0;
}

int32_t KeySort(void* data, void* key, uint32_t num_of_elements, uint32_t size_of_element,
                Type key_type) {
  if (data == nullptr || key == nullptr) return -1;
  // Multiplied in 64 bits so that the check itself cannot wrap: 65536 elements of 65536 bytes make
  // 4294967296 and are refused, where a 32-bit product would be 0.
  if (static_cast<uint64_t>(num_of_elements) * static_cast<uint64_t>(size_of_element) >
      0xffffffffULL) {
    return -1;
  }
  switch (key_type) {
    case TYPE_Word8:
      return KeySortImpl<int8_t>(data, key, num_of_elements, size_of_element);
    case TYPE_UWord8:
      return KeySortImpl<uint8_t>(data, key, num_of_elements, size_of_element);
    case TYPE_Word16:
      return KeySortImpl<int16_t>(data, key, num_of_elements, size_of_element);
    case TYPE_UWord16:
      return KeySortImpl<uint16_t>(data, key, num_of_elements, size_of_element);
    case TYPE_Word32:
      return KeySortImpl<int32_t>(data, key, num_of_elements, size_of_element);
    case TYPE_UWord32:
      return KeySortImpl<uint32_t>(data, key, num_of_elements, size_of_element);
    case TYPE_Word64:
      return KeySortImpl<int64_t>(data, key, num_of_elements, size_of_element);
    case TYPE_UWord64:
      return KeySortImpl<uint64_t>(data, key, num_of_elements, size_of_element);
    case TYPE_Float32:
      return KeySortImpl<float>(data, key, num_of_elements, size_of_element);
    case TYPE_Float64:
      return KeySortImpl<double>(data, key, num_of_elements, size_of_element);
  }
  // No caller passes another key type: a programming error, stopped as a failed assertion.
  TAVRO_CHECK(false) << "KeySort: unknown key type " << static_cast<int>(key_type);
  return -1;
}

}  // namespace TavroRTC
