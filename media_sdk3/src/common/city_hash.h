// CityHash 1.1: fast, non-cryptographic hashes of byte strings, with the published names,
// signatures and results (little-endian byte order). The RTC stack uses them to spread choices
// over server lists and to derive stable ids from text; text is hashed without its terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tavro {
namespace commons {

// Low 64 bits first, high 64 bits second.
using uint128 = std::pair<uint64_t, uint64_t>;

inline uint64_t Uint128Low64(const uint128& x) { return x.first; }
inline uint64_t Uint128High64(const uint128& x) { return x.second; }

uint32_t CityHash32(const char* s, size_t len);
uint64_t CityHash64(const char* s, size_t len);
uint64_t CityHash64WithSeed(const char* s, size_t len, uint64_t seed);
uint64_t CityHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1);
uint128 CityHash128(const char* s, size_t len);
uint128 CityHash128WithSeed(const char* s, size_t len, uint128 seed);

// Mixes a 128-bit value down to 64 bits (the hash family's own finaliser).
uint64_t Hash128to64(const uint128& x);

}  // namespace commons
}  // namespace tavro
