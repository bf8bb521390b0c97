// Fractional FIR stages of the fixed-ratio resamplers, Q15 coefficients. Every sum starts with
// 16384, the rounding of the later shift by 15.
#include "common_audio/signal_processing/spl_internal.h"

namespace TavroRTC {
namespace spl {

namespace {

// 3 -> 2: the second phase uses the first reversed.
const int16_t kCoefficients3To2[2][8] = {{778, -2050, 1087, 23285, 12903, -3783, 441, 222},
                                         {222, 441, -3783, 12903, 23285, 1087, -2050, 778}};

// 4 -> 3: the third phase is the first reversed.
const int16_t kCoefficients4To3[3][8] = {{767, -2362, 2434, 24406, 10620, -3838, 721, 90},
                                         {386, -381, -2646, 19062, 19062, -2646, -381, 386},
                                         {90, 721, -3838, 10620, 24406, 2434, -2362, 767}};

// 11 -> 8: the middle output, then the rows of the three output pairs.
const int16_t kCoefficients11To8Middle[9] = {-156,  974,  -3863, 18603, 21691,
                                             -6246, 2353, -712,  126};
const int16_t kCoefficients11To8[3][9] = {{117, -669, 2245, -6183, 26267, 13529, -3245, 845, -138},
                                          {-101, 612, -2283, 8532, 29790, -5138, 1789, -524, 91},
                                          {50, -292, 1016, -3064, 32010, 3933, -1147, 315, -53}};

// 16 -> 11: the rows of the five output pairs.
const int16_t kCoefficients16To11[5][9] = {{127, -712, 2359, -6333, 23456, 16775, -3695, 945, -154},
                                           {-39, 230, -830, 2785, 32366, -2324, 760, -218, 38},
                                           {117, -663, 2222, -6133, 26634, 13070, -3174, 831, -137},
                                           {-77, 457, -1677, 5958, 31175, -4136, 1405, -408, 71},
                                           {98, -560, 1900, -5406, 29240, 9423, -2480, 663, -110}};

// Forward and backward starts of the 11 -> 8 and 16 -> 11 output pairs.
const int kPairs11To8[3][2] = {{0, 17}, {2, 15}, {3, 14}};
const int kPairs16To11[5][2] = {{0, 22}, {2, 20}, {3, 19}, {5, 17}, {6, 16}};

inline int32_t Dot8(const int16_t* c, const int32_t* x) {
  int32_t sum = 16384;
  for (int k = 0; k < 8; ++k) sum = AddW32(sum, MulW32(c[k], x[k]));
  return sum;
}

// The two sums of a symmetric output pair: row r forward from x[f] and backward from x[g].
inline void DotPair(const int16_t* r, const int32_t* x, int f, int g, int32_t* first,
                    int32_t* second) {
  int32_t a = 16384;
  int32_t b = 16384;
  for (int k = 0; k < 9; ++k) {
    a = AddW32(a, MulW32(r[k], x[f + k]));
    b = AddW32(b, MulW32(r[k], x[g - k]));
  }
  *first = a;
  *second = b;
}

inline int16_t SatShift15(int32_t sum) {
  const int32_t v = sum >> 15;
  return v > 32767 ? 32767 : v < -32768 ? -32768 : static_cast<int16_t>(v);
}

// The eleven Q15 sums of one 16 -> 11 block, the first from x3 as the caller wants it.
void Block16To11(const int32_t* x, int32_t* y) {
  for (int p = 0; p < 5; ++p) {
    DotPair(kCoefficients16To11[p], x, kPairs16To11[p][0], kPairs16To11[p][1], &y[1 + p],
            &y[10 - p]);
  }
}

}  // namespace

void Resample3To2(const int32_t* in, int32_t* out, int blocks) {
  for (int b = 0; b < blocks; ++b, in += 3, out += 2) {
    const int32_t y0 = Dot8(kCoefficients3To2[0], in);
    const int32_t y1 = Dot8(kCoefficients3To2[1], in + 1);
    out[0] = y0;
    out[1] = y1;
  }
}

void Resample4To3(const int32_t* in, int32_t* out, int blocks) {
  for (int b = 0; b < blocks; ++b, in += 4, out += 3) {
    int32_t y[3];
    for (int p = 0; p < 3; ++p) y[p] = Dot8(kCoefficients4To3[p], in + p);
    for (int p = 0; p < 3; ++p) out[p] = y[p];
  }
}

void Resample11To8(const int32_t* in, int32_t* out, int blocks) {
  for (int b = 0; b < blocks; ++b, in += 11, out += 8) {
    int32_t y[8];
    y[0] = AddW32(ShiftLeftW32(in[3], 15), 16384);
    int32_t middle = 16384;
    for (int k = 0; k < 9; ++k)
      middle = AddW32(middle, MulW32(kCoefficients11To8Middle[k], in[5 + k]));
    y[4] = middle;
    for (int p = 0; p < 3; ++p) {
      DotPair(kCoefficients11To8[p], in, kPairs11To8[p][0], kPairs11To8[p][1], &y[1 + p],
              &y[7 - p]);
    }
    for (int p = 0; p < 8; ++p) out[p] = y[p];
  }
}

void Resample16To11(const int32_t* in, int32_t* out, int blocks) {
  for (int b = 0; b < blocks; ++b, in += 16, out += 11) {
    int32_t y[11];
    y[0] = AddW32(ShiftLeftW32(in[3], 15), 16384);
    Block16To11(in, y);
    for (int p = 0; p < 11; ++p) out[p] = y[p];
  }
}

void Resample16To11(const int32_t* in, int16_t* out, int blocks) {
  for (int b = 0; b < blocks; ++b, in += 16, out += 11) {
    int32_t y[11];
    Block16To11(in, y);
    out[0] = static_cast<int16_t>(in[3] > 32767 ? 32767 : in[3] < -32768 ? -32768 : in[3]);
    for (int p = 1; p < 11; ++p) out[p] = SatShift15(y[p]);
  }
}

}  // namespace spl
}  // namespace TavroRTC
