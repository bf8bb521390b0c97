// The Reed-Solomon code: field tables, generator, systematic encoder, the erasure and error
// decoder, and the block decoder that must leave every column exactly as the column decoder
// does.
#include "modules/vbfec/interface/reed_solomon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace TavroRTC {
namespace {

typedef std::vector<uint8_t> Codeword;

// A codeword in the packet layout: data symbol i at index i (the first k random, the rest of
// the data zero as in a shortened code), parity symbol j at index 255 - n + j.
Codeword MakeCodeword(int k, int n, std::mt19937* rng) {
  Codeword data(kRsCodewordLength - n, 0);
  for (int i = 0; i < k; ++i) data[i] = static_cast<uint8_t>((*rng)() & 0xFF);
  RsGenerator generator;
  rs_build_generator(n, &generator);
  Codeword codeword(kRsCodewordLength, 0);
  std::copy(data.begin(), data.end(), codeword.begin());
  rs_encode(data.data(), codeword.data() + kRsCodewordLength - n, n, generator);
  return codeword;
}

// Evaluates the polynomial with coefficient i at index i at alpha^power.
uint8_t Evaluate(const Codeword& c, int power) {
  uint8_t v = 0;
  for (int i = 0; i < kRsCodewordLength; ++i) {
    if (c[i] != 0) v ^= static_cast<uint8_t>(rs_antilog(rs_modnn(rs_log(c[i]) + power * i)));
  }
  return v;
}

TEST(ReedSolomonField, TablesFormTheFieldOfThePrimitivePolynomial) {
  rs_generate_gf();
  EXPECT_EQ(rs_antilog(8), 0x1D);  // x^8 = x^4 + x^3 + x^2 + 1
  EXPECT_EQ(rs_log(0), kRsLogZero);
  EXPECT_EQ(rs_antilog(255), 0);
  std::vector<bool> seen(256, false);
  for (int i = 0; i < 255; ++i) {
    const int v = rs_antilog(i);
    ASSERT_FALSE(seen[v]) << "alpha is not primitive: repeats at " << i;
    seen[v] = true;
    ASSERT_EQ(rs_log(v), i);
  }
  // The product table agrees with carry-less multiplication reduced by 0x11D.
  for (int a = 0; a < 256; a += 7) {
    for (int b = 0; b < 256; ++b) {
      int p = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (b & (1 << bit)) p ^= a << bit;
      }
      for (int bit = 15; bit >= 8; --bit) {
        if (p & (1 << bit)) p ^= 0x11D << (bit - 8);
      }
      ASSERT_EQ(rs_multiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), p) << a << " " << b;
    }
  }
  for (int x : {0, 254, 255, 256, 509, 510, 64770}) EXPECT_EQ(rs_modnn(x), x % 255) << x;
}

TEST(ReedSolomonEncoder, CodewordsHaveTheGeneratorRootsInEveryRotation) {
  std::mt19937 rng(11);
  for (int n : {1, 2, 3, 5, 16, 51, 128, 254}) {
    const Codeword c = MakeCodeword(kRsCodewordLength - n, n, &rng);
    for (int i = 1; i <= n; ++i) ASSERT_EQ(Evaluate(c, i), 0) << "n " << n << " root " << i;
    Codeword copy = c;
    EXPECT_EQ(rs_decode_erasures(copy.data(), nullptr, 0, n), 0);
    EXPECT_EQ(copy, c);
    // All syndromes zero: untouched whatever erasures are listed, even more than the parity
    // could restore or positions no codeword has.
    const int listed[] = {0, 7, 254};
    EXPECT_EQ(rs_decode_erasures(copy.data(), listed, std::min(n, 3), n), 0);
    EXPECT_EQ(copy, c);
    std::vector<int> too_many(n + 1);
    for (int i = 0; i <= n; ++i) too_many[i] = i;
    EXPECT_EQ(rs_decode_erasures(copy.data(), too_many.data(), n + 1, n), 0) << n;
    const int outside[] = {-1, 255};
    EXPECT_EQ(rs_decode_erasures(copy.data(), outside, std::min(n, 2), n), 0) << n;
    EXPECT_EQ(copy, c);
  }
}

TEST(ReedSolomonEncoder, ShortenedEncodingEqualsTheZeroPaddedBlock) {
  std::mt19937 rng(3);
  for (int n : {1, 4, 20}) {
    RsGenerator generator;
    rs_build_generator(n, &generator);
    Codeword data(kRsCodewordLength - n, 0);
    for (int i = 0; i < 30; ++i) data[i] = static_cast<uint8_t>(rng());
    Codeword full(n), shortened(n);
    rs_encode(data.data(), full.data(), n, generator);
    rs_encode_shortened(data.data(), 30, shortened.data(), n, generator);
    EXPECT_EQ(full, shortened) << n;
  }
}

TEST(ReedSolomonEncoder, NoParityForZeroParitySymbols) {
  RsGenerator generator;
  rs_build_generator(0, &generator);
  EXPECT_EQ(generator.parity_count, 0);
  EXPECT_EQ(generator.coefficient_log[1], kRsLogZero) << "one coefficient only";
  Codeword data(kRsCodewordLength, 0x5A);
  uint8_t guard = 0x77;
  rs_encode(data.data(), &guard, 0, generator);
  EXPECT_EQ(guard, 0x77);
  EXPECT_EQ(rs_decode_erasures(data.data(), nullptr, 0, 0), 0);
  EXPECT_EQ(data, Codeword(kRsCodewordLength, 0x5A));
}

// k = 10, n = 3: every pattern of up to 3 erasures among the 13 symbols is restored exactly;
// the result is the erasure count, or 0 when every erased symbol happened to be zero.
TEST(ReedSolomonDecoder, EveryPatternOfUpToThreeOfThirteenErasuresIsRestored) {
  const int k = 10, n = 3;
  std::vector<int> symbols;
  for (int i = 0; i < k; ++i) symbols.push_back(i);
  for (int j = 0; j < n; ++j) symbols.push_back(kRsCodewordLength - n + j);
  std::mt19937 rng(29);
  int patterns = 0;
  for (int mask = 1; mask < (1 << 13); ++mask) {
    if (__builtin_popcount(mask) > n) continue;
    const Codeword original = MakeCodeword(k, n, &rng);
    Codeword damaged = original;
    std::vector<int> erasures;
    bool all_zero = true;
    for (int b = 0; b < 13; ++b) {
      if (!(mask & (1 << b))) continue;
      erasures.push_back(symbols[b]);
      all_zero = all_zero && original[symbols[b]] == 0;
      damaged[symbols[b]] = 0;
    }
    const int result = rs_decode_erasures(damaged.data(), erasures.data(),
                                          static_cast<int>(erasures.size()), n);
    ASSERT_EQ(damaged, original) << "mask " << mask;
    ASSERT_EQ(result, all_zero ? 0 : static_cast<int>(erasures.size())) << "mask " << mask;
    // The shortened zeros between data and parity are never touched.
    for (int i = k; i < kRsCodewordLength - n; ++i) ASSERT_EQ(damaged[i], 0);
    ++patterns;
  }
  EXPECT_EQ(patterns, 13 + 78 + 286);
}

TEST(ReedSolomonDecoder, RefusesWithoutWriting) {
  const int k = 10, n = 3;
  std::mt19937 rng(5);
  Codeword original = MakeCodeword(k, n, &rng);
  original[1] = 0x42;  // make sure the erased symbols are not all zero
  Codeword damaged = original;
  const int four[] = {0, 1, 2, 253};
  for (int p : four) damaged[p] = 0;
  const Codeword before = damaged;
  EXPECT_EQ(rs_decode_erasures(damaged.data(), four, 4, n), -1);
  EXPECT_EQ(damaged, before);

  struct Case {
    std::vector<int> erasures;
    int n;
  };
  const Case invalid[] = {{{255}, 3}, {{-1}, 3}, {{0, 1, 2, 3}, 3}, {{}, 255}, {{}, -1}};
  for (const Case& c : invalid) {
    Codeword copy = damaged;
    EXPECT_EQ(rs_decode_erasures(copy.data(), c.erasures.data(),
                                 static_cast<int>(c.erasures.size()), c.n),
              -1);
    EXPECT_EQ(copy, damaged);
  }
  EXPECT_EQ(rs_decode_erasures(damaged.data(), four, -1, n), -1);

  // Errors beyond what the parity can locate: refused, or decoded to some codeword, but never
  // a partial write of a refused word.
  int refused = 0;
  for (int trial = 0; trial < 200; ++trial) {
    Codeword word = MakeCodeword(k, n, &rng);
    for (int e = 0; e < 3; ++e) word[rng() % k] ^= static_cast<uint8_t>(1 + rng() % 255);
    const Codeword received = word;
    const int result = rs_decode_erasures(word.data(), nullptr, 0, n);
    if (result == -1) {
      ++refused;
      ASSERT_EQ(word, received);
    } else {
      for (int i = 1; i <= n; ++i) ASSERT_EQ(Evaluate(word, i), 0);
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(ReedSolomonDecoder, FullLengthCodeRestoresAllParityCountErasures) {
  // k + n = 255: no shortened zeros, and as many erasures as parity symbols.
  for (int n : {51, 1, 127}) {
    const int k = kRsCodewordLength - n;
    std::mt19937 rng(n);
    const Codeword original = MakeCodeword(k, n, &rng);
    std::vector<int> positions(kRsCodewordLength);
    for (int i = 0; i < kRsCodewordLength; ++i) positions[i] = i;
    std::shuffle(positions.begin(), positions.end(), rng);
    positions.resize(n);
    Codeword damaged = original;
    for (int p : positions) damaged[p] = 0;
    EXPECT_GT(rs_decode_erasures(damaged.data(), positions.data(), n, n), 0);
    EXPECT_EQ(damaged, original) << n;
  }
}

TEST(ReedSolomonDecoder, CorrectsErrorsAtUnknownPositionsBesideErasures) {
  // 2 x errors + erasures <= n.
  struct Case {
    int n, erasures, errors;
  };
  const Case cases[] = {{5, 3, 1}, {5, 0, 2}, {8, 2, 3}, {20, 10, 5}, {3, 1, 1}};
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 50; ++trial) {
      const int k = 30;
      const Codeword original = MakeCodeword(k, c.n, &rng);
      std::vector<int> symbols;
      for (int i = 0; i < k; ++i) symbols.push_back(i);
      for (int j = 0; j < c.n; ++j) symbols.push_back(kRsCodewordLength - c.n + j);
      std::shuffle(symbols.begin(), symbols.end(), rng);
      Codeword damaged = original;
      std::vector<int> erasures(symbols.begin(), symbols.begin() + c.erasures);
      for (int p : erasures) damaged[p] = 0;
      for (int e = 0; e < c.errors; ++e) {
        damaged[symbols[c.erasures + e]] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      rs_decode_erasures(damaged.data(), erasures.data(), c.erasures, c.n);
      ASSERT_EQ(damaged, original) << "n " << c.n << " erasures " << c.erasures << " errors "
                                   << c.errors << " trial " << trial;
    }
  }
}

// The block decoder against the column decoder, column by column, on frames of random data
// with some columns damaged beyond the erasures.
class BlockFrame {
 public:
  BlockFrame(int k, int n, int columns, std::mt19937* rng) : k_(k), n_(n), columns_(columns) {
    storage_.assign(static_cast<size_t>(kRsCodewordLength) * columns, 0);
    for (int c = 0; c < columns; ++c) {
      const Codeword word = MakeCodeword(k, n, rng);
      for (int p = 0; p < kRsCodewordLength; ++p) At(p, c) = word[p];
    }
  }
  uint8_t& At(int row, int column) { return storage_[static_cast<size_t>(row) * columns_ + column]; }
  // Rows of the code; the shortened zeros are null rows when shortened is set.
  std::vector<uint8_t*> Rows(bool shortened) {
    std::vector<uint8_t*> rows(kRsCodewordLength, nullptr);
    for (int p = 0; p < kRsCodewordLength; ++p) {
      if (!shortened || p < k_ || p >= kRsCodewordLength - n_) {
        rows[p] = storage_.data() + static_cast<size_t>(p) * columns_;
      }
    }
    return rows;
  }
  Codeword Column(int c) {
    Codeword word(kRsCodewordLength);
    for (int p = 0; p < kRsCodewordLength; ++p) word[p] = At(p, c);
    return word;
  }
  std::vector<uint8_t> storage_;

 private:
  int k_, n_, columns_;
};

TEST(RsErasureBlockDecoder, EveryColumnEndsAsTheColumnDecoderLeavesIt) {
  struct Case {
    int k, n, erasures, columns;
    bool shortened;
  };
  const Case cases[] = {{20, 5, 5, 1364, true}, {20, 5, 3, 300, true},  {10, 3, 2, 100, true},
                        {204, 51, 51, 64, false}, {204, 51, 20, 64, true}, {12, 4, 0, 50, true},
                        {1, 1, 1, 10, true}};
  std::mt19937 rng(41);
  for (const Case& c : cases) {
    BlockFrame frame(c.k, c.n, c.columns, &rng);
    const Codeword original_column0 = frame.Column(0);
    std::vector<int> symbols;
    for (int i = 0; i < c.k; ++i) symbols.push_back(i);
    for (int j = 0; j < c.n; ++j) symbols.push_back(kRsCodewordLength - c.n + j);
    std::shuffle(symbols.begin(), symbols.end(), rng);
    std::vector<int> erasures(symbols.begin(), symbols.begin() + c.erasures);
    for (int p : erasures) {
      for (int col = 0; col < c.columns; ++col) frame.At(p, col) = 0;
    }
    // Damage: a corrupted byte the column decoder corrects (column 0 with n = 5 and 3
    // erasures), more than it can handle, and garbage in an erased row.
    if (c.erasures < c.n) frame.At(symbols[c.erasures], 0) ^= 0x5C;
    if (c.erasures + 2 < c.n + 1 && c.columns > 2) {
      for (int e = 0; e < c.n; ++e) frame.At(symbols[std::min<int>(e, symbols.size() - 1)], 1) ^= 0x33;
    }
    if (c.erasures > 0 && c.columns > 2) frame.At(erasures[0], 2) = 0x99;

    for (bool erased_only : {false, true}) {
      BlockFrame expected = frame;
      for (int col = 0; col < c.columns; ++col) {
        Codeword word = expected.Column(col);
        Codeword decoded = word;
        rs_decode_erasures(decoded.data(), erasures.data(), c.erasures, c.n);
        for (int p = 0; p < kRsCodewordLength; ++p) {
          const bool erased = std::find(erasures.begin(), erasures.end(), p) != erasures.end();
          // A null row (the shortened zeros) has nothing to write to.
          const bool null_row = c.shortened && p >= c.k && p < kRsCodewordLength - c.n;
          if ((!erased_only || erased) && !null_row) expected.At(p, col) = decoded[p];
        }
      }
      BlockFrame actual = frame;
      std::vector<uint8_t*> rows = actual.Rows(c.shortened);
      RsErasureBlockDecoder decoder;
      ASSERT_EQ(decoder.Prepare(erasures.data(), c.erasures, c.n, rows.data()), 0);
      const int full = decoder.Decode(rows.data(), c.columns, erased_only);
      if (c.erasures < c.n) {
        EXPECT_GE(full, 1) << "damaged columns take the full decoder";
      }
      ASSERT_EQ(actual.storage_, expected.storage_)
          << "k " << c.k << " n " << c.n << " erasures " << c.erasures << " erased only "
          << erased_only;
      if (!erased_only && c.erasures + 2 <= c.n) {
        EXPECT_EQ(actual.Column(0), original_column0) << "the corrupted byte is corrected";
      }
    }
  }
}

TEST(RsErasureBlockDecoder, RefusesWhatTheColumnDecoderRefuses) {
  std::mt19937 rng(2);
  BlockFrame frame(10, 3, 8, &rng);
  std::vector<uint8_t*> rows = frame.Rows(true);
  RsErasureBlockDecoder decoder;
  const int too_many[] = {0, 1, 2, 3};
  EXPECT_EQ(decoder.Prepare(too_many, 4, 3, rows.data()), -1);
  const int twice[] = {1, 1};
  EXPECT_EQ(decoder.Prepare(twice, 2, 3, rows.data()), -1);
  const int shortened_zero[] = {100};
  EXPECT_EQ(decoder.Prepare(shortened_zero, 1, 3, rows.data()), -1);
  EXPECT_EQ(decoder.Decode(rows.data(), 8, true), -1) << "not prepared";
}

}  // namespace
}  // namespace TavroRTC
