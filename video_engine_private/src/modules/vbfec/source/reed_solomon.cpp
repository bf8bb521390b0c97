#include "modules/vbfec/interface/reed_solomon.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

const int kNn = kRsCodewordLength;
const int kA0 = kRsLogZero;
// x^8 + x^4 + x^3 + x^2 + 1, coefficients from x^0 to x^8.
const int kPrimitivePolynomial[9] = {1, 0, 1, 1, 1, 0, 0, 0, 1};

struct GfTables {
  int antilog[256];
  int log[256];
  // product[a][b] = a x b; lets the block decoder multiply a whole row by one coefficient
  // with one lookup per byte. Filled from the log tables.
  uint8_t product[256][256];

  GfTables() {
    int mask = 1;
    antilog[8] = 0;
    for (int i = 0; i < 8; ++i) {
      antilog[i] = mask;
      log[mask] = i;
      if (kPrimitivePolynomial[i] != 0) antilog[8] ^= mask;
      mask <<= 1;
    }
    log[antilog[8]] = 8;
    for (int i = 9; i < kNn; ++i) {
      if (antilog[i - 1] >= 128) {
        antilog[i] = antilog[8] ^ ((antilog[i - 1] ^ 128) << 1);
      } else {
        antilog[i] = antilog[i - 1] << 1;
      }
      log[antilog[i]] = i;
    }
    log[0] = kA0;
    antilog[kNn] = 0;
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        product[a][b] = (a == 0 || b == 0)
                            ? 0
                            : static_cast<uint8_t>(antilog[rs_modnn(log[a] + log[b])]);
      }
    }
  }
};

// Built once, on first use, by whichever thread gets there first.
const GfTables& Tables() {
  static const GfTables tables;
  return tables;
}

inline int Modnn(int x) {
  while (x >= kNn) {
    x -= kNn;
    x = (x >> 8) + (x & kNn);
  }
  return x;
}

// Value-form polynomial helpers over the log tables.
inline uint8_t Mul(const GfTables& t, int a, int b) {
  if (a == 0 || b == 0) return 0;
  return static_cast<uint8_t>(t.antilog[Modnn(t.log[a] + t.log[b])]);
}

inline uint8_t Div(const GfTables& t, int a, int b) {
  // b != 0 is the caller's duty.
  if (a == 0) return 0;
  return static_cast<uint8_t>(t.antilog[Modnn(t.log[a] + kNn - t.log[b])]);
}

// alpha^e for any e >= 0.
inline uint8_t AlphaPow(const GfTables& t, int e) {
  return static_cast<uint8_t>(t.antilog[Modnn(e)]);
}

bool ValidErasures(const int* positions, int count, int n) {
  if (n < 0 || n >= kNn) return false;
  if (count < 0 || count > n) return false;
  if (count > 0 && positions == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    if (positions[i] < 0 || positions[i] >= kNn) return false;
  }
  return true;
}

}  // namespace

int rs_modnn(int x) { return Modnn(x); }

void rs_generate_gf() { (void)Tables(); }

int rs_antilog(int i) {
  if (i < 0 || i > 255) return 0;
  return Tables().antilog[i];
}

int rs_log(int v) {
  if (v < 0 || v > 255) return kA0;
  return Tables().log[v];
}

uint8_t rs_multiply(uint8_t a, uint8_t b) { return Tables().product[a][b]; }

void rs_build_generator(int n, RsGenerator* generator) {
  TAVRO_CHECK(generator != nullptr);
  TAVRO_CHECK(n >= 0 && n < kNn) << "parity count " << n;
  const GfTables& t = Tables();
  int* g = generator->coefficient_log;
  for (int i = 0; i <= kNn; ++i) g[i] = 0;
  g[0] = t.antilog[1];  // alpha^1, the first consecutive root
  if (n >= 1) g[1] = 1;
  for (int i = 2; i <= n; ++i) {
    g[i] = 1;
    for (int j = i - 1; j > 0; --j) {
      g[j] = g[j - 1] ^ (g[j] == 0 ? 0 : t.antilog[Modnn(t.log[g[j]] + i)]);
    }
    g[0] = t.antilog[Modnn(t.log[g[0]] + i)];
  }
  const int last = n >= 1 ? n : 0;
  for (int i = 0; i <= last; ++i) g[i] = t.log[g[i]];
  for (int i = last + 1; i <= kNn; ++i) g[i] = kA0;
  generator->parity_count = n;
}

void rs_encode_shortened(const uint8_t* data, int data_count, uint8_t* parity, int n,
                         const RsGenerator& generator) {
  TAVRO_CHECK(n >= 0 && n < kNn) << "parity count " << n;
  TAVRO_CHECK_EQ(generator.parity_count, n);
  TAVRO_CHECK(data_count >= 0 && data_count <= kNn - n);
  if (n == 0) return;
  const GfTables& t = Tables();
  const int* g = generator.coefficient_log;
  memset(parity, 0, n);
  // Data symbols above data_count are zero: while the register is clear they only shift
  // zeros, so starting at the highest non-zero index gives the same parity.
  for (int i = data_count - 1; i >= 0; --i) {
    const int feedback = t.log[data[i] ^ parity[n - 1]];
    if (feedback != kA0) {
      for (int j = n - 1; j > 0; --j) {
        parity[j] = static_cast<uint8_t>(
            parity[j - 1] ^ (g[j] == kA0 ? 0 : t.antilog[Modnn(g[j] + feedback)]));
      }
      parity[0] = static_cast<uint8_t>(t.antilog[Modnn(g[0] + feedback)]);
    } else {
      for (int j = n - 1; j > 0; --j) parity[j] = parity[j - 1];
      parity[0] = 0;
    }
  }
}

void rs_encode(const uint8_t* data, uint8_t* parity, int n, const RsGenerator& generator) {
  rs_encode_shortened(data, kNn - n, parity, n, generator);
}

int rs_decode_erasures(uint8_t* codeword, const int* erasure_positions, int erasure_count, int n) {
  if (codeword == nullptr || n < 0 || n >= kNn) return -1;
  if (n == 0) return 0;
  const GfTables& t = Tables();

  // Syndromes S_i = c(alpha^i), i = 1..n (s[i - 1] holds S_i), from the codeword's logs.
  uint8_t s[kNn];
  memset(s, 0, sizeof(s));
  for (int k = 0; k < kNn; ++k) {
    const int c = t.log[codeword[k]];
    if (c == kA0) continue;
    int e = c;
    for (int i = 0; i < n; ++i) {
      e += k;  // log of c_k alpha^((i + 1) k)
      s[i] ^= static_cast<uint8_t>(t.antilog[Modnn(e)]);
    }
  }
  bool all_zero = true;
  for (int i = 0; i < n; ++i) all_zero = all_zero && s[i] == 0;
  // A codeword is left as it is, whatever erasures are listed; only one that needs correcting
  // has its erasure list checked.
  if (all_zero) return 0;
  if (!ValidErasures(erasure_positions, erasure_count, n)) return -1;

  // Erasure locator: product over the erasures of (1 + alpha^position x).
  uint8_t lambda[kNn + 1];
  memset(lambda, 0, sizeof(lambda));
  lambda[0] = 1;
  for (int i = 0; i < erasure_count; ++i) {
    const uint8_t x = AlphaPow(t, erasure_positions[i]);
    for (int j = i + 1; j > 0; --j) lambda[j] ^= Mul(t, x, lambda[j - 1]);
  }

  // Berlekamp-Massey, started with the erasures as known roots.
  uint8_t b[kNn + 1];
  uint8_t tmp[kNn + 1];
  memcpy(b, lambda, sizeof(b));
  int length = erasure_count;
  for (int r = erasure_count + 1; r <= n; ++r) {
    uint8_t discrepancy = 0;
    for (int i = 0; i < r; ++i) discrepancy ^= Mul(t, lambda[i], s[r - i - 1]);
    if (discrepancy == 0) {
      memmove(b + 1, b, n);
      b[0] = 0;
      continue;
    }
    tmp[0] = lambda[0];
    for (int i = 0; i < n; ++i) tmp[i + 1] = lambda[i + 1] ^ Mul(t, discrepancy, b[i]);
    if (2 * length <= r + erasure_count - 1) {
      length = r + erasure_count - length;
      for (int i = 0; i <= n; ++i) b[i] = Div(t, lambda[i], discrepancy);
    } else {
      memmove(b + 1, b, n);
      b[0] = 0;
    }
    memcpy(lambda, tmp, n + 1);
  }
  int degree = 0;
  for (int i = 0; i <= n; ++i) {
    if (lambda[i] != 0) degree = i;
  }

  // Chien search: lambda(alpha^i) = 0 means an error at position 255 - i.
  int root_log[kNn];
  int location[kNn];
  int roots = 0;
  for (int i = 1; i <= kNn; ++i) {
    uint8_t value = 0;
    for (int j = 0; j <= degree; ++j) {
      if (lambda[j] != 0) value ^= AlphaPow(t, t.log[lambda[j]] + i * j);
    }
    if (value == 0) {
      if (roots == degree) return -1;  // more roots than the degree: inconsistent
      root_log[roots] = i;
      location[roots] = kNn - i;
      ++roots;
    }
  }
  if (roots != degree) return -1;

  // Omega(x) = S(x) lambda(x) mod x^n, with S(x) = S_1 + S_2 x + ... + S_n x^(n-1).
  uint8_t omega[kNn];
  for (int i = 0; i < n; ++i) {
    uint8_t v = 0;
    for (int j = 0; j <= i && j <= degree; ++j) v ^= Mul(t, s[i - j], lambda[j]);
    omega[i] = v;
  }

  // Forney: error value = Omega(root) / lambda'(root). Every value is found before any is
  // written, so a refusal leaves the codeword as it was.
  uint8_t value[kNn];
  for (int k = 0; k < roots; ++k) {
    const int root = root_log[k];
    uint8_t numerator = 0;
    for (int i = 0; i < n; ++i) {
      if (omega[i] != 0) numerator ^= AlphaPow(t, t.log[omega[i]] + i * root);
    }
    // lambda'(x) keeps the odd-power terms, one power lower (characteristic 2).
    uint8_t denominator = 0;
    for (int i = 1; i <= degree; i += 2) {
      if (lambda[i] != 0) denominator ^= AlphaPow(t, t.log[lambda[i]] + (i - 1) * root);
    }
    if (denominator == 0) return -1;
    value[k] = Div(t, numerator, denominator);
  }
  for (int k = 0; k < roots; ++k) codeword[location[k]] ^= value[k];
  return roots;
}

// ---------------------------------------------------------------------------------------------
// Block decoder

namespace {

typedef uint8_t Square[kNn][kNn];

// Inverts the e x e matrix m in place by Gauss-Jordan elimination, with aug as scratch; false
// when singular.
bool InvertMatrix(const GfTables& t, Square& m, Square& aug, int e) {
  for (int i = 0; i < e; ++i) {
    for (int j = 0; j < e; ++j) aug[i][j] = i == j ? 1 : 0;
  }
  for (int col = 0; col < e; ++col) {
    int pivot = col;
    while (pivot < e && m[pivot][col] == 0) ++pivot;
    if (pivot == e) return false;
    if (pivot != col) {
      for (int j = 0; j < e; ++j) {
        uint8_t x = m[col][j];
        m[col][j] = m[pivot][j];
        m[pivot][j] = x;
        x = aug[col][j];
        aug[col][j] = aug[pivot][j];
        aug[pivot][j] = x;
      }
    }
    const uint8_t* scale = t.product[Div(t, 1, m[col][col])];
    for (int j = 0; j < e; ++j) {
      m[col][j] = scale[m[col][j]];
      aug[col][j] = scale[aug[col][j]];
    }
    for (int i = 0; i < e; ++i) {
      const uint8_t f = m[i][col];
      if (i == col || f == 0) continue;
      const uint8_t* product = t.product[f];
      for (int j = 0; j < e; ++j) {
        m[i][j] ^= product[m[col][j]];
        aug[i][j] ^= product[aug[col][j]];
      }
    }
  }
  for (int i = 0; i < e; ++i) memcpy(m[i], aug[i], e);
  return true;
}

// Products of one coefficient f by every low nibble x and every high nibble x << 4: f times a
// byte is the XOR of the two, so sixteen-entry tables can be looked up sixteen or thirty-two
// bytes at a time with a byte shuffle.
struct NibbleTables {
  uint8_t low[16];
  uint8_t high[16];
};

void MakeNibbleTables(const GfTables& t, uint8_t f, NibbleTables* out) {
  for (int x = 0; x < 16; ++x) {
    out->low[x] = t.product[f][x];
    out->high[x] = t.product[f][x << 4];
  }
}

// out[c] = XOR over j of f_j x inputs[j][c] for c in [begin, end), one lookup per byte.
void DotProductScalar(const GfTables& t, const uint8_t* coefficients, const uint8_t* const* inputs,
                      int count, int begin, int end, uint8_t* out) {
  if (begin >= end) return;
  memset(out + begin, 0, end - begin);
  for (int j = 0; j < count; ++j) {
    const uint8_t* table = t.product[coefficients[j]];
    const uint8_t* in = inputs[j];
    for (int c = begin; c < end; ++c) out[c] ^= table[in[c]];
  }
}

// Vector forms of the same dot product; each does whole vectors and returns how many columns
// it did, the rest being left to the scalar form.
typedef int (*DotProductVector)(const NibbleTables* tables, const uint8_t* const* inputs,
                                int count, int columns, uint8_t* out);

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) int DotProductAvx2(const NibbleTables* tables,
                                                   const uint8_t* const* inputs, int count,
                                                   int columns, uint8_t* out) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  int c = 0;
  for (; c + 32 <= columns; c += 32) {
    __m256i acc = _mm256_setzero_si256();
    for (int j = 0; j < count; ++j) {
      const __m256i low = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[j].low)));
      const __m256i high = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[j].high)));
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[j] + c));
      const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(x, mask));
      const __m256i hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask));
      acc = _mm256_xor_si256(acc, _mm256_xor_si256(lo, hi));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), acc);
  }
  return c;
}

__attribute__((target("ssse3"))) int DotProductSsse3(const NibbleTables* tables,
                                                     const uint8_t* const* inputs, int count,
                                                     int columns, uint8_t* out) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  int c = 0;
  for (; c + 16 <= columns; c += 16) {
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < count; ++j) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[j].low));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables[j].high));
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[j] + c));
      const __m128i lo = _mm_shuffle_epi8(low, _mm_and_si128(x, mask));
      const __m128i hi = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi64(x, 4), mask));
      acc = _mm_xor_si128(acc, _mm_xor_si128(lo, hi));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), acc);
  }
  return c;
}
#endif

DotProductVector SelectDotProduct() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return DotProductAvx2;
  if (__builtin_cpu_supports("ssse3")) return DotProductSsse3;
#endif
  return nullptr;
}

// out[c] = XOR over j of coefficient[j] x rows[row_index[j]][c], for c < columns. Zero
// coefficients are skipped; tables, inputs and coefficients are scratch of row_count entries.
void CombineRows(const GfTables& t, const uint8_t* coefficient, uint8_t* const* rows,
                 const int* row_index, int row_count, int columns, uint8_t* out,
                 NibbleTables* tables, const uint8_t** inputs, uint8_t* coefficients) {
  static const DotProductVector vector_form = SelectDotProduct();
  int count = 0;
  for (int j = 0; j < row_count; ++j) {
    if (coefficient[j] == 0) continue;
    coefficients[count] = coefficient[j];
    inputs[count] = rows[row_index[j]];
    if (vector_form != nullptr) MakeNibbleTables(t, coefficient[j], &tables[count]);
    ++count;
  }
  int done = 0;
  if (vector_form != nullptr && count > 0) done = vector_form(tables, inputs, count, columns, out);
  DotProductScalar(t, coefficients, inputs, count, done, columns, out);
}

}  // namespace

RsErasureBlockDecoder::RsErasureBlockDecoder()
    : prepared_(false), n_(0), erasure_count_(0), received_count_(0) {}

int RsErasureBlockDecoder::Prepare(const int* erasure_positions, int erasure_count, int n,
                                   uint8_t* const* rows) {
  prepared_ = false;
  if (rows == nullptr || !ValidErasures(erasure_positions, erasure_count, n)) return -1;
  bool erased[kNn] = {};
  for (int i = 0; i < erasure_count; ++i) {
    const int p = erasure_positions[i];
    if (erased[p] || rows[p] == nullptr) return -1;
    erased[p] = true;
    erasures_[i] = p;
  }
  const GfTables& t = Tables();
  n_ = n;
  erasure_count_ = erasure_count;
  received_count_ = 0;
  for (int p = 0; p < kNn; ++p) {
    if (rows[p] != nullptr && !erased[p]) received_[received_count_++] = p;
  }
  const int e = erasure_count;

  // Syndrome i (1..n) of the corrected word is zero:
  //   sum over erased q of alpha^(i q) x_q = sum over received p of alpha^(i p) c_p.
  // The first e equations give x = V^-1 H c; the others are the checks.
  if (work_.empty()) work_.resize(3 * sizeof(Square));
  Square& v = *reinterpret_cast<Square*>(work_.data());
  Square& h = *reinterpret_cast<Square*>(work_.data() + sizeof(Square));
  Square& aug = *reinterpret_cast<Square*>(work_.data() + 2 * sizeof(Square));
  for (int i = 0; i < e; ++i) {
    for (int j = 0; j < e; ++j) v[i][j] = AlphaPow(t, (i + 1) * erasures_[j]);
  }
  if (!InvertMatrix(t, v, aug, e)) return -1;  // distinct positions never give a singular matrix

  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < received_count_; ++j) h[i][j] = AlphaPow(t, (i + 1) * received_[j]);
  }
  // Row by row through the product table: matrix_[r] = sum over m of v[r][m] x h[m].
  for (int r = 0; r < e; ++r) {
    memset(matrix_[r], 0, received_count_);
    for (int m = 0; m < e; ++m) {
      const uint8_t* product = t.product[v[r][m]];
      for (int j = 0; j < received_count_; ++j) matrix_[r][j] ^= product[h[m][j]];
    }
  }
  // Check rows: h[i] + sum over m of alpha^((i + 1) q_m) x matrix_[m].
  for (int i = e; i < n; ++i) {
    memcpy(matrix_[i], h[i], received_count_);
    for (int m = 0; m < e; ++m) {
      const uint8_t* product = t.product[AlphaPow(t, (i + 1) * erasures_[m])];
      for (int j = 0; j < received_count_; ++j) matrix_[i][j] ^= product[matrix_[m][j]];
    }
  }
  prepared_ = true;
  return 0;
}

int RsErasureBlockDecoder::DecodeColumnFully(uint8_t* const* rows, int column,
                                             bool erased_rows_only) {
  uint8_t codeword[kNn];
  for (int p = 0; p < kNn; ++p) codeword[p] = rows[p] != nullptr ? rows[p][column] : 0;
  if (rs_decode_erasures(codeword, erasures_, erasure_count_, n_) <= 0) return 0;
  if (erased_rows_only) {
    for (int i = 0; i < erasure_count_; ++i) rows[erasures_[i]][column] = codeword[erasures_[i]];
  } else {
    for (int p = 0; p < kNn; ++p) {
      if (rows[p] != nullptr) rows[p][column] = codeword[p];
    }
  }
  return 0;
}

int RsErasureBlockDecoder::Decode(uint8_t* const* rows, int columns, bool erased_rows_only) {
  if (!prepared_ || rows == nullptr || columns < 0) return -1;
  if (n_ == 0 || columns == 0) return 0;
  const GfTables& t = Tables();
  if (scratch_.size() < 2 * static_cast<size_t>(columns)) scratch_.resize(2 * columns);
  uint8_t* bad = scratch_.data();
  uint8_t* acc = scratch_.data() + columns;
  memset(bad, 0, columns);

  NibbleTables tables[kNn];
  const uint8_t* inputs[kNn];
  uint8_t coefficients[kNn];
  for (int i = erasure_count_; i < n_; ++i) {
    CombineRows(t, matrix_[i], rows, received_, received_count_, columns, acc, tables, inputs,
                coefficients);
    for (int c = 0; c < columns; ++c) bad[c] |= acc[c];
  }
  for (int r = 0; r < erasure_count_; ++r) {
    CombineRows(t, matrix_[r], rows, received_, received_count_, columns, acc, tables, inputs,
                coefficients);
    uint8_t* out = rows[erasures_[r]];
    for (int c = 0; c < columns; ++c) {
      if (bad[c] == 0) out[c] = acc[c];
    }
  }
  int full = 0;
  for (int c = 0; c < columns; ++c) {
    if (bad[c] == 0) continue;
    DecodeColumnFully(rows, c, erased_rows_only);
    ++full;
  }
  return full;
}

}  // namespace TavroRTC
