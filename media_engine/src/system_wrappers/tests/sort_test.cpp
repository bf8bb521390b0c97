/*
 * Checks in-place sorting of ten element types, and sorting of records by a separate key array,
 * with sizes on both sides of the radix threshold. Sort is compared with std::sort. KeySort is
 * checked by giving it records that hold their own original index, through which the untouched
 * keys can be looked up afterwards. Each main test seeds one generator with a constant and passes
 * it by reference through the helpers, so runs repeat while every type gets fresh values. The
 * other tests pin signedness, record width, refused arguments and unknown types.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "system_wrappers/interface/sort.h"

namespace TavroRTC {
namespace {

// Integers keep the low bits of a 64-bit draw, so they cover the type's whole range, negatives
// included. Floating-point values are drawn between -1e6 and 1e6, which gives both signs and never
// a NaN, for which operator< offers no usable order.
template <typename T>
std::vector<T> RandomValues(size_t n, std::mt19937_64& rng) {
  std::vector<T> values(n);
  for (T& v : values) {
    if constexpr (std::is_floating_point<T>::value) {
      v = static_cast<T>(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
    } else {
      v = static_cast<T>(rng());
    }
  }
  // Extremes and duplicates exercise the radix path's range handling.
  if (n > 4) {
    values[0] = std::numeric_limits<T>::max();
    // lowest() is the most negative value for floating-point types too, where min() would be the
    // smallest positive normal number.
    values[1] = std::numeric_limits<T>::lowest();
    values[2] = values[3];
  }
  return values;
}

// The type argument must match T, because the enum is all that tells Sort how to read the
// elements. Equal values can't be told apart here, so the comparison does not demand a stable
// sort.
template <typename T>
void ExpectSortMatchesStdSort(Type type, std::mt19937_64& rng) {
  // Sizes on both sides of the radix threshold.
  for (size_t n : {0u, 1u, 2u, 999u, 1000u, 5000u}) {
    std::vector<T> values = RandomValues<T>(n, rng);
    std::vector<T> expected = values;
    std::sort(expected.begin(), expected.end());
    T unused;  // an empty vector may have no storage; Sort refuses null data
    ASSERT_EQ(Sort(n == 0 ? &unused : values.data(), static_cast<uint32_t>(n), type), 0);
    EXPECT_TRUE(values == expected) << "type " << type << " n " << n;
  }
}

TEST(Sort, MatchesStdSortForEveryElementType) {
  std::mt19937_64 rng(42);
  ExpectSortMatchesStdSort<int8_t>(TYPE_Word8, rng);
  ExpectSortMatchesStdSort<uint8_t>(TYPE_UWord8, rng);
  ExpectSortMatchesStdSort<int16_t>(TYPE_Word16, rng);
  ExpectSortMatchesStdSort<uint16_t>(TYPE_UWord16, rng);
  ExpectSortMatchesStdSort<int32_t>(TYPE_Word32, rng);
  ExpectSortMatchesStdSort<uint32_t>(TYPE_UWord32, rng);
  ExpectSortMatchesStdSort<int64_t>(TYPE_Word64, rng);
  ExpectSortMatchesStdSort<uint64_t>(TYPE_UWord64, rng);
  ExpectSortMatchesStdSort<float>(TYPE_Float32, rng);
  ExpectSortMatchesStdSort<double>(TYPE_Float64, rng);
}

// 65535 and -1 share the same 16 bits, yet the first must sort last as unsigned and the second
// first as signed.
TEST(Sort, SignednessDecidesTheOrder) {
  std::vector<uint16_t> unsigned_values = {65535, 0, 32768};
  ASSERT_EQ(Sort(unsigned_values.data(), 3, TYPE_UWord16), 0);
  EXPECT_EQ(unsigned_values, (std::vector<uint16_t>{0, 32768, 65535}));
  std::vector<int16_t> signed_values = {0, -1, 5};
  ASSERT_EQ(Sort(signed_values.data(), 3, TYPE_Word16), 0);
  EXPECT_EQ(signed_values, (std::vector<int16_t>{-1, 0, 5}));
}

// Null is refused even with a count of zero. An unknown type answers 0 and leaves the order alone,
// whereas KeySort ends the process for one.
TEST(Sort, RefusesNullAndIgnoresUnknownTypes) {
  EXPECT_EQ(Sort(nullptr, 0, TYPE_Word32), -1);
  std::vector<int32_t> values = {3, 1, 2};
  EXPECT_EQ(Sort(values.data(), 3, static_cast<Type>(10)), 0);
  EXPECT_EQ(values, (std::vector<int32_t>{3, 1, 2}));
}

// Two checks work together: the records must still be a permutation of 0 to n-1, and the keys they
// point at must never descend. Keys 30, 10, 20 would give records 1, 2, 0. With n = 3 the keys are
// purely random, since RandomValues plants its extremes only above four elements.
template <typename K>
void ExpectKeySortFollowsKeys(Type key_type, std::mt19937_64& rng) {
  for (size_t n : {3u, 999u, 2000u}) {
    std::vector<K> keys = RandomValues<K>(n, rng);
    std::vector<uint32_t> records(n);
    for (size_t i = 0; i < n; ++i) records[i] = static_cast<uint32_t>(i);  // original position
    const std::vector<K> original_keys = keys;
    ASSERT_EQ(
        KeySort(records.data(), keys.data(), static_cast<uint32_t>(n), sizeof(uint32_t), key_type),
        0);
    EXPECT_TRUE(keys == original_keys) << "the keys stay as they were";
    std::vector<uint32_t> seen = records;
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], i) << "a permutation";
    for (size_t i = 1; i < n; ++i) {
      // Asking only that no key is less than the one before lets records with equal keys come out
      // in either order.
      ASSERT_FALSE(original_keys[records[i]] < original_keys[records[i - 1]])
          << "type " << key_type << " n " << n << " at " << i;
    }
  }
}

TEST(KeySort, RecordsFollowTheirKeysForEveryKeyType) {
  std::mt19937_64 rng(7);
  ExpectKeySortFollowsKeys<int8_t>(TYPE_Word8, rng);
  ExpectKeySortFollowsKeys<uint8_t>(TYPE_UWord8, rng);
  ExpectKeySortFollowsKeys<int16_t>(TYPE_Word16, rng);
  ExpectKeySortFollowsKeys<uint16_t>(TYPE_UWord16, rng);
  ExpectKeySortFollowsKeys<int32_t>(TYPE_Word32, rng);
  ExpectKeySortFollowsKeys<uint32_t>(TYPE_UWord32, rng);
  ExpectKeySortFollowsKeys<int64_t>(TYPE_Word64, rng);
  ExpectKeySortFollowsKeys<uint64_t>(TYPE_UWord64, rng);
  ExpectKeySortFollowsKeys<float>(TYPE_Float32, rng);
  ExpectKeySortFollowsKeys<double>(TYPE_Float64, rng);
}

TEST(KeySort, MovesWholeRecordsByDoubleKeys) {
  struct Wide {
    char text[12];
  };
  static_assert(sizeof(Wide) == 12, "12-byte records");
  // The longer texts matter: "two-and-hal" has 11 characters and a terminator, so it fills all 12
  // bytes, and a move that dropped the tail of a record would show in the string comparison.
  Wide records[3] = {{"two-and-hal"}, {"minus-one"}, {"zero"}};
  double keys[3] = {2.5, -1.0, 0.0};
  ASSERT_EQ(KeySort(records, keys, 3, sizeof(Wide), TYPE_Float64), 0);
  EXPECT_STREQ(records[0].text, "minus-one");
  EXPECT_STREQ(records[1].text, "zero");
  EXPECT_STREQ(records[2].text, "two-and-hal");
  EXPECT_EQ(keys[0], 2.5);
  EXPECT_EQ(keys[1], -1.0);
  EXPECT_EQ(keys[2], 0.0);
}

TEST(KeySort, RefusesBadArguments) {
  int32_t data[2] = {2, 1};
  int32_t keys[2] = {2, 1};
  EXPECT_EQ(KeySort(nullptr, keys, 2, 4, TYPE_Word32), -1);
  EXPECT_EQ(KeySort(data, nullptr, 2, 4, TYPE_Word32), -1);
  // 65536 x 65536 bytes = 4294967296: refused before anything is allocated or read.
  EXPECT_EQ(KeySort(data, keys, 65536, 65536, TYPE_Word32), -1);
  // No records is a success with nothing moved, unlike a null pointer, which is refused.
  EXPECT_EQ(KeySort(data, keys, 0, 4, TYPE_Word32), 0);
  EXPECT_EQ(data[0], 2);
}

TEST(KeySort, UnknownKeyTypeIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int32_t data[2] = {2, 1};
  int32_t keys[2] = {2, 1};
  // Each EXPECT_DEATH matches one pattern, so the call is made twice to check both parts of the
  // message. It runs in a child process, which leaves the arrays here unchanged for the second
  // call.
  EXPECT_DEATH(KeySort(data, keys, 2, 4, static_cast<Type>(10)), "KeySort: unknown key type 10");
  EXPECT_DEATH(KeySort(data, keys, 2, 4, static_cast<Type>(10)), "Check failed: false");
}

}  // namespace
}  // namespace TavroRTC
