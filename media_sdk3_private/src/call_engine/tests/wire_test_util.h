// Helpers of the wire-format suites: hex text, packets filled with distinct values through their
// field lists, field-wise comparison, and a decoder run over an exactly sized heap copy so that
// AddressSanitizer sees any read past the input.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/packer.h"

namespace tavro {
namespace rtc {
namespace testing {

inline std::string bytes(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

inline std::string hexOf(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
    out += b;
  }
  return out;
}
inline std::string hexOf(const std::string& s) { return hexOf(s.data(), s.size()); }

// The whole frame of a packet, its length word included.
inline std::string frameOf(const commons::packet& p) {
  commons::packer k;
  p.pack(k);
  return std::string(k.buffer(), k.length());
}

// The uri of a whole frame; 0 for one shorter than the frame header.
inline uint16_t uriOf(const std::string& frame) {
  return frame.size() < commons::frame_header::kSize ? 0 : commons::frame_header::read(frame.data()).uri;
}

// A whole frame read back as packet P; a failed read fails the test.
template <typename P>
P decodeAs(const std::string& frame) {
  P out;
  commons::unpacker u(frame.data(), static_cast<uint16_t>(frame.size()), 2);
  out.unmarshall(u);
  EXPECT_FALSE(u.failed());
  return out;
}

// Gives every field a value of its own, so that a field read into the wrong member shows.
struct filler {
  uint64_t seed = 0x5A17;

  uint64_t next() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 17) | 1;  // never 0
  }
  template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  void operator()(T& v) {
    v = static_cast<T>(next());
    if (v == 0) v = 1;
  }
  void operator()(std::string& s) {
    uint64_t n = next();
    s = "v" + std::to_string(n % 100000);
    s.push_back('\0');  // strings are byte strings
    s.push_back(static_cast<char>(0xFF));
  }
  template <typename T>
  void operator()(std::vector<T>& v) {
    v.resize(2);
    for (auto& item : v) (*this)(item);
  }
  template <typename K, typename V>
  void operator()(std::map<K, V>& m) {
    m.clear();
    while (m.size() < 2) {
      K k{};
      V v{};
      (*this)(k);
      (*this)(v);
      m.emplace(k, v);
    }
  }
  template <typename T>
  void operator()(std::set<T>& s) {
    s.clear();
    while (s.size() < 3) {
      T v{};
      (*this)(v);
      s.insert(v);
    }
  }
  // Records inside packets: a fillRecord(filler&, R&) found beside the record's type.
  template <typename R, typename std::enable_if<std::is_class<R>::value, int>::type = 0>
  void operator()(R& r) {
    fillRecord(*this, r);
  }
  // A packet, through its field list.
  template <typename R>
  void fillFields(R& r) {
    R::fields(r, [this](auto&... f) {
      int unused[] = {0, ((*this)(f), 0)...};
      (void)unused;
      return 0;
    });
  }
};

template <typename P>
auto tiedFields(P& p) {
  return P::fields(p, [](auto&... f) { return std::tie(f...); });
}

// Runs a decoder over an exact heap copy of the bytes (nothing readable behind them).
template <typename Fn>
bool decodeExact(const std::string& in, Fn&& decode) {
  std::unique_ptr<char[]> copy(new char[in.size() ? in.size() : 1]);
  if (!in.empty()) std::memcpy(copy.get(), in.data(), in.size());
  return decode(copy.get(), in.size());
}

// Random buffers: half of them the valid input with a few bytes changed (counts and lengths
// are where the reader is most likely to go wrong), half random bytes of random length.
class random_inputs {
 public:
  explicit random_inputs(const std::string& valid, uint32_t seed = 7) : valid_(valid), rng_(seed) {}

  std::string next() {
    std::uniform_int_distribution<int> byte(0, 255);
    if (!valid_.empty() && (rng_() & 1)) {
      std::string s = valid_;
      int changes = 1 + static_cast<int>(rng_() % 4);
      for (int i = 0; i < changes; ++i) s[rng_() % s.size()] = static_cast<char>(byte(rng_));
      if (rng_() % 4 == 0) s.resize(rng_() % (s.size() + 1));
      return s;
    }
    std::string s(rng_() % 160, '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng_));
    return s;
  }

 private:
  std::string valid_;
  std::mt19937 rng_;
};

constexpr int kRandomBuffers = 100000;

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
