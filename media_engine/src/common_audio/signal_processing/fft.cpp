// Complex FFT of up to 1024 points on interleaved int16 data, and the real FFT over it.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/signal_processing/spl_internal.h"

using TavroRTC::spl::AddW32;
using TavroRTC::spl::MulW32;
using TavroRTC::spl::ShiftLeftW32;
using TavroRTC::spl::SubW32;

namespace TavroRTC {
namespace spl {

// One full sine turn in Q15, built on the first call and reused. Adding 256, a quarter turn, to an
// index reads the cosine; the transforms keep the base index below 512, so that stays inside the
// table.
const int16_t* SineTable1024() {
  static const struct Table {
    Table() {
      const double kPi = 3.14159265358979323846;
      for (int k = 0; k < 1024; ++k) {
        values[k] = static_cast<int16_t>(std::trunc(32767.0 * std::sin(2.0 * kPi * k / 1024.0)));
      }
    }
    int16_t values[1024];
  } table;
  return table.values;
}

}  // namespace spl
}  // namespace TavroRTC

namespace {

const int kMaxFFTOrder = 10;  // 1024 points

// Calls visit(i, bitreverse(i)) for every i < bitreverse(i) of an n-point permutation.
template <typename Visit>
void ForEachBitReversePair(int n, Visit visit) {
  for (int i = 0, rev = 0; i < n; ++i) {
    // Visiting a pair just from its smaller index matters, because a second swap would undo the
    // first. Indices equal to their own reversal need no swap.
    if (i < rev) visit(i, rev);
    // Increment rev as a bit-reversed counter.
    int bit = n >> 1;
    // The carry runs from the top bit downwards: for n = 8, rev goes 0, 4, 2, 6, 1, 5, 3, 7. After
    // the last value bit reaches 0 and ends the loop.
    while (bit > 0 && (rev & bit)) {
      rev ^= bit;
      bit >>= 1;
    }
    rev |= bit;
  }
}

// Swaps two (re, im) pairs as 32-bit units.
void BitReverseSwap(int16_t* complex_data, int i, int j) {
  // Copying through locals avoids assuming that the int16 data is aligned for 32-bit access.
  int32_t a, b;
  memcpy(&a, complex_data + 2 * i, sizeof(a));
  memcpy(&b, complex_data + 2 * j, sizeof(b));
  memcpy(complex_data + 2 * i, &b, sizeof(b));
  memcpy(complex_data + 2 * j, &a, sizeof(a));
}

// Swap pairs of the 128-point (56 pairs) and 256-point (120 pairs) permutations.
struct BitReverseTable {
  // Serves as the next free slot while the table is filled. Both sizes have 16 indices that equal
  // their own reversal, giving (128 - 16) / 2 = 56 and (256 - 16) / 2 = 120 pairs.
  int count = 0;
  int16_t pairs[120][2];
};

const BitReverseTable& BitReverseTableFor(int stages) {
  static const struct Tables {
    Tables() {
      Fill(&order7, 128);
      Fill(&order8, 256);
    }
    static void Fill(BitReverseTable* table, int n) {
      ForEachBitReversePair(n, [table](int i, int rev) {
        table->pairs[table->count][0] = static_cast<int16_t>(i);
        table->pairs[table->count][1] = static_cast<int16_t>(rev);
        ++table->count;
      });
    }
    BitReverseTable order7;
    BitReverseTable order8;
  } tables;
  // Any value other than 7 selects the 256-point table, so the caller must have checked stages
  // first.
  return stages == 7 ? tables.order7 : tables.order8;
}

// Threshold of the block scaling in the inverse transform: above 13573 one bit of headroom is
// taken, above 27146 two.
const int32_t kIfftScaleThreshold1 = 13573;
// A butterfly adds to one component a rotated term of up to sqrt(2) times the peak, so values can
// grow by about 2.414. A peak of 13573 then just reaches the int16 limit, and twice that peak
// needs a second bit.
const int32_t kIfftScaleThreshold2 = 27146;

}  // namespace

struct RealFFT {
  int order;
};

extern "C" {

// In-place transform that expects its input already in bit-reversed order, so
// TavroRtcSpl_ComplexBitReverse has to run first. Each stage halves its results to prevent growth,
// which leaves the spectrum divided by n. Returns 0, or -1 for an unsupported size.
int TavroRtcSpl_ComplexFFT(int16_t* frfi, int stages, int mode) {
  if (stages < 0 || stages > kMaxFFTOrder) return -1;
  const int n = 1 << stages;
  const int16_t* sine = TavroRTC::spl::SineTable1024();
  int l = 1;
  int k = kMaxFFTOrder - 1;
  while (l < n) {
    const int istep = l << 1;
    for (int m = 0; m < l; ++m) {
      // l is half the butterfly span, and the table step 1 << k halves as l doubles: with l = 2
      // and k = 8, m = 0 and 1 use angles 0 and 256, a quarter turn apart.
      const int j = m << k;
      const int32_t wr = sine[j + 256];
      const int32_t wi = -sine[j];
      for (int i = m; i < n; i += istep) {
        const int p = i + l;
        const int32_t re_p = frfi[2 * p], im_p = frfi[2 * p + 1];
        const int32_t re_i = frfi[2 * i], im_i = frfi[2 * i + 1];
        if (mode == 0) {
          const int32_t tr = SubW32(MulW32(wr, re_p), MulW32(wi, im_p)) >> 15;
          const int32_t ti = AddW32(MulW32(wr, im_p), MulW32(wi, re_p)) >> 15;
          frfi[2 * p] = static_cast<int16_t>(SubW32(re_i, tr) >> 1);
          frfi[2 * p + 1] = static_cast<int16_t>(SubW32(im_i, ti) >> 1);
          frfi[2 * i] = static_cast<int16_t>(AddW32(re_i, tr) >> 1);
          frfi[2 * i + 1] = static_cast<int16_t>(AddW32(im_i, ti) >> 1);
        } else {
          // This mode keeps 14 fractional bits until the end, so the final shift of 15 removes
          // them and halves, with 16384 as the rounding half. For re_i = 3 and tr = 0 it gives
          // 65536 >> 15 = 2, where mode 0 gives 1.
          const int32_t tr = AddW32(SubW32(MulW32(wr, re_p), MulW32(wi, im_p)), 1) >> 1;
          const int32_t ti = AddW32(AddW32(MulW32(wr, im_p), MulW32(wi, re_p)), 1) >> 1;
          const int32_t qr = ShiftLeftW32(re_i, 14);
          const int32_t qi = ShiftLeftW32(im_i, 14);
          frfi[2 * p] = static_cast<int16_t>(AddW32(SubW32(qr, tr), 16384) >> 15);
          frfi[2 * p + 1] = static_cast<int16_t>(AddW32(SubW32(qi, ti), 16384) >> 15);
          frfi[2 * i] = static_cast<int16_t>(AddW32(AddW32(qr, tr), 16384) >> 15);
          frfi[2 * i + 1] = static_cast<int16_t>(AddW32(AddW32(qi, ti), 16384) >> 15);
        }
      }
    }
    l = istep;
    --k;
  }
  return 0;
}

// Also expects bit-reversed input, but scales a stage down only when its peak demands it. The
// return value is the total number of bits shifted out, so the unnormalised inverse sum is about
// the output times 2^scale; -1 reports an unsupported size.
int TavroRtcSpl_ComplexIFFT(int16_t* frfi, int stages, int mode) {
  if (stages < 0 || stages > kMaxFFTOrder) return -1;
  const int n = 1 << stages;
  const int16_t* sine = TavroRTC::spl::SineTable1024();
  int scale = 0;
  int l = 1;
  int k = kMaxFFTOrder - 1;
  while (l < n) {
    // Block exponent of this stage, from the largest magnitude now in the block.
    const int32_t peak = TavroRtcSpl_MaxAbsValueW16(frfi, 2 * n);
    int shift = 0;
    // Half of the divisor 1 << (shift + 14), so it doubles along with each extra bit of shift.
    int32_t round2 = 8192;
    if (peak > kIfftScaleThreshold1) {
      ++shift;
      round2 <<= 1;
      if (peak > kIfftScaleThreshold2) {
        ++shift;
        round2 <<= 1;
      }
    }
    scale += shift;

    const int istep = l << 1;
    for (int m = 0; m < l; ++m) {
      const int j = m << k;
      const int32_t wr = sine[j + 256];
      // The positive sine, against the negated one in the forward transform, reverses the
      // direction of rotation.
      const int32_t wi = sine[j];
      for (int i = m; i < n; i += istep) {
        const int p = i + l;
        const int32_t re_p = frfi[2 * p], im_p = frfi[2 * p + 1];
        const int32_t re_i = frfi[2 * i], im_i = frfi[2 * i + 1];
        if (mode == 0) {
          const int32_t tr = SubW32(MulW32(wr, re_p), MulW32(wi, im_p)) >> 15;
          const int32_t ti = AddW32(MulW32(wr, im_p), MulW32(wi, re_p)) >> 15;
          frfi[2 * p] = static_cast<int16_t>(SubW32(re_i, tr) >> shift);
          frfi[2 * p + 1] = static_cast<int16_t>(SubW32(im_i, ti) >> shift);
          frfi[2 * i] = static_cast<int16_t>(AddW32(re_i, tr) >> shift);
          frfi[2 * i + 1] = static_cast<int16_t>(AddW32(im_i, ti) >> shift);
        } else {
          const int32_t tr = AddW32(SubW32(MulW32(wr, re_p), MulW32(wi, im_p)), 1) >> 1;
          const int32_t ti = AddW32(AddW32(MulW32(wr, im_p), MulW32(wi, re_p)), 1) >> 1;
          const int32_t qr = ShiftLeftW32(re_i, 14);
          const int32_t qi = ShiftLeftW32(im_i, 14);
          frfi[2 * p] = static_cast<int16_t>(AddW32(SubW32(qr, tr), round2) >> (shift + 14));
          frfi[2 * p + 1] = static_cast<int16_t>(AddW32(SubW32(qi, ti), round2) >> (shift + 14));
          frfi[2 * i] = static_cast<int16_t>(AddW32(AddW32(qr, tr), round2) >> (shift + 14));
          frfi[2 * i + 1] = static_cast<int16_t>(AddW32(AddW32(qi, ti), round2) >> (shift + 14));
        }
      }
    }
    l = istep;
    --k;
  }
  return scale;
}

void TavroRtcSpl_ComplexBitReverse(int16_t* complex_data, int stages) {
  // The 128- and 256-point transforms of the cores run every block: their swaps come from a
  // table; other sizes walk the permutation.
  if (stages == 7 || stages == 8) {
    const BitReverseTable& table = BitReverseTableFor(stages);
    for (int p = 0; p < table.count; ++p) {
      BitReverseSwap(complex_data, table.pairs[p][0], table.pairs[p][1]);
    }
    return;
  }
  const int n = 1 << stages;
  ForEachBitReversePair(n,
                        [complex_data](int i, int rev) { BitReverseSwap(complex_data, i, rev); });
}

struct RealFFT* TavroRtcSpl_CreateRealFFTC(int order) {
  // Order 0 would make the forward transform return more values than the block holds.
  if (order < 1 || order > kMaxFFTOrder) return nullptr;
  RealFFT* self = static_cast<RealFFT*>(malloc(sizeof(RealFFT)));
  if (self == nullptr) return nullptr;
  self->order = order;
  return self;
}

void TavroRtcSpl_FreeRealFFTC(struct RealFFT* self) { free(self); }

int TavroRtcSpl_RealForwardFFTC(struct RealFFT* self, const int16_t* real_data_in,
                                int16_t* complex_data_out) {
  const int n = 1 << self->order;
  // Room for 1024 complex values, the largest order the create function accepts.
  int16_t buffer[2 << kMaxFFTOrder];
  for (int i = 0; i < n; ++i) {
    buffer[2 * i] = real_data_in[i];
    buffer[2 * i + 1] = 0;
  }
  TavroRtcSpl_ComplexBitReverse(buffer, self->order);
  const int result = TavroRtcSpl_ComplexFFT(buffer, self->order, 1);
  // Just bins 0 to n/2 are returned, as real input makes the rest their conjugates. Order 7 gives
  // 65 bins, so the output must hold 130 values.
  memcpy(complex_data_out, buffer, sizeof(int16_t) * (n + 2));
  return result;
}

int TavroRtcSpl_RealInverseFFTC(struct RealFFT* self, const int16_t* complex_data_in,
                                int16_t* real_data_out) {
  const int n = 1 << self->order;
  int16_t buffer[2 << kMaxFFTOrder];
  memcpy(buffer, complex_data_in, sizeof(int16_t) * (n + 2));
  // Bins n/2 + 1 .. n - 1 are the conjugates of bins n/2 - 1 .. 1.
  for (int i = n + 2; i < 2 * n; i += 2) {
    // With n = 8, i = 10 is bin 5 and reads index 6, which is bin 3.
    buffer[i] = complex_data_in[2 * n - i];
    buffer[i + 1] = static_cast<int16_t>(-complex_data_in[2 * n - i + 1]);
  }
  TavroRtcSpl_ComplexBitReverse(buffer, self->order);
  const int result = TavroRtcSpl_ComplexIFFT(buffer, self->order, 1);
  // The rebuilt symmetry makes the result real, so the imaginary halves can be dropped. The caller
  // needs the returned scale to recover the level.
  for (int i = 0; i < n; ++i) real_data_out[i] = buffer[2 * i];
  return result;
}

}  // extern "C"
