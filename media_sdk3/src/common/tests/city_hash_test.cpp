#include "common/city_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavro {
namespace commons {
namespace {

struct city_vector {
  size_t len;
  uint32_t h32;
  uint64_t h64;
  uint64_t h64_seed;
  uint64_t h64_seeds;
  uint128 h128;
  uint128 h128_seed;
};

const city_vector kVectors[] = {
#include "city_hash_vectors.inc"
};

constexpr uint64_t kSeed = 0x0123456789abcdefULL;
constexpr uint64_t kSeed0 = 0xfedcba9876543210ULL;
constexpr uint64_t kSeed1 = 0x0f1e2d3c4b5a6978ULL;

// The byte pattern the reference values were made from (bytes of every value, high ones too,
// which the 32-bit short path reads as signed).
std::vector<char> pattern(size_t n) {
  std::vector<char> out(n);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

TEST(CityHash, EmptyInputOf64BitFormIsItsPublishedConstant) {
  EXPECT_EQ(CityHash64("", 0), 0x9ae16a3b2f90404fULL);
}

// Every length 0..300 covers each length branch of the 32-bit (0-4, 5-12, 13-24, >24), 64-bit
// (0-16 in three sub-branches, 17-32, 33-64, >64) and 128-bit (<128, >=128 with tails) forms.
TEST(CityHash, MatchesReferenceValuesForEveryLengthUpTo300AtAnUnalignedAddress) {
  std::vector<char> bytes = pattern(301);
  std::vector<char> shifted(bytes.size() + 3);
  std::memcpy(shifted.data() + 3, bytes.data(), bytes.size());
  const char* s = shifted.data() + 3;
  ASSERT_EQ(sizeof(kVectors) / sizeof(kVectors[0]), 301u);
  for (const city_vector& v : kVectors) {
    SCOPED_TRACE(v.len);
    EXPECT_EQ(CityHash32(s, v.len), v.h32);
    EXPECT_EQ(CityHash64(s, v.len), v.h64);
    EXPECT_EQ(CityHash64WithSeed(s, v.len, kSeed), v.h64_seed);
    EXPECT_EQ(CityHash64WithSeeds(s, v.len, kSeed0, kSeed1), v.h64_seeds);
    EXPECT_EQ(CityHash128(s, v.len), v.h128);
    EXPECT_EQ(CityHash128WithSeed(s, v.len, uint128(kSeed0, kSeed1)), v.h128_seed);
  }
}

}  // namespace
}  // namespace commons
}  // namespace tavro
