// Writes the HALC core's table set (source/halc_tables.c of the HALC library) from the speech
// fixture. Deterministic: the same fixture gives the same file, byte for byte.
//
//   halc_tablegen --speech8k <8 kHz WAV> --speech16k <16 kHz WAV> --out <halc_tables.c>
//
// Each table is transcribed (values the codec's definition fixes), derived (from a definition:
// cosines, filter designs) or designed here (codebooks and CDFs trained on the speech); the
// comment above each table in the output states which, and its rule.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "resampler_design.h"
#include "speech_analysis.h"
#include "tablegen_util.h"
#include "vq.h"

using namespace halc_tablegen;

namespace {

using Row = std::vector<long long>;
using Rows = std::vector<Row>;

template <class T>
Row ToRow(const std::vector<T>& v) {
  return Row(v.begin(), v.end());
}

void Log(const std::string& s) { std::fprintf(stderr, "halc_tablegen: %s\n", s.c_str()); }

// ---------------------------------------------------------------------------------------------
// Transcribed values.

const Row kSamplingRatesTable = {8, 12, 16, 24};
const Row kSamplingRatesCdf = {0, 16000, 32000, 48000, 65535};
const Row kTypeOffsetCdf = {0, 37522, 41030, 44212, 65535};
const Row kNlsfInterpCdf = {0, 3706, 8703, 19226, 30926, 65535};
const Row kLtpPerIndexCdf = {0, 20992, 40788, 65535};
const Row kLtpScaleCdf = {0, 32000, 48000, 65535};
const Row kLtpScalesQ14 = {15565, 11469, 8192};
const Row kLtpScaleThresholdsQ15 = {31129, 26214, 16384, 13107, 9830, 6554, 4915, 3276, 2621, 2458, 0};
const Row kSeedCdf = {0, 16384, 32768, 49152, 65535};
const Row kVadFlagCdf = {0, 22000, 65535};
const Row kFrameTerminationCdf = {0, 20000, 45000, 56000, 65535};
const Row kLsbCdf = {0, 40000, 65535};
const Row kMaxPulses = {6, 8, 12, 18};
const Row kShellOffsets = {0, 0, 3, 7, 12, 18, 25, 33, 42, 52, 63, 75, 88, 102, 117, 133, 150, 168, 187};
const Rows kQuantOffsetsQ10 = {{32, 100}, {100, 256}};
const Row kQuantOffsets2Q10 = {32, 100, 100, 256, 32, 100, 50, 128};
const Rows kCbLagsStage2 = {{0, 2, -1, -1, -1, 0, 0, 1, 1, 0, 1},
                            {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0},
                            {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},
                            {0, -1, 2, 1, 0, 1, 1, 0, 0, -1, -1}};
const Rows kLagRangeStage3 = {{-2, 6}, {-1, 5}, {-1, 5}, {-2, 7},    // complexity 0
                              {-4, 8}, {-1, 6}, {-1, 6}, {-4, 9},    // complexity 1
                              {-9, 12}, {-3, 7}, {-2, 7}, {-7, 13}}; // complexity 2
const Row kCbkOffsetsStage3 = {9, 5, 0};
const Row kCbkSizesStage3 = {16, 24, 34};
const Row kSigmSlopeQ10 = {237, 153, 73, 30, 12, 7};
const Row kSigmPosQ15 = {16384, 23955, 28861, 31213, 32178, 32548};
const Row kSigmNegQ15 = {16384, 8812, 3906, 1554, 589, 219};
const Row kVadNoiseLevelBias = {50, 25, 16, 12};
const Row kVadTiltWeights = {30000, 6000, -12000, -12000};
const Rows kTargetRates = {{0, 8000, 9000, 11000, 13000, 16000, 22000, 100000},
                           {0, 10000, 12000, 14000, 17000, 21000, 28000, 100000},
                           {0, 11000, 14000, 17000, 21000, 26000, 36000, 100000},
                           {0, 13000, 16000, 19000, 25000, 32000, 46000, 100000}};
const Row kSnrTableQ1 = {19, 31, 35, 39, 43, 47, 54, 64};
// Encoder only. Per internal rate (8, 12, 16, 24 kHz): LTP rate weight mu (Q8), the bandwidth
// thresholds up and down (bit/s; no step up from 24 kHz), the lowest rate with in-band
// redundancy and the rate up to which a redundant frame carries parameters only.
const Rows kRateSettings = {{8, 14000, 0, 9000, 13500},
                            {6, 18000, 10000, 12000, 15500},
                            {5, 30000, 14000, 15000, 17500},
                            {4, 2147483647, 25000, 18000, 19500}};
// Encoder only. Per complexity 0..2: pitch estimation complexity, pitch correlation threshold
// (Q16), pitch LPC order, shaping LPC order, shaping look-ahead (ms), delayed-decision states,
// NLSF interpolation, low-complexity LTP quantisation, NLSF survivors, warping forced on.
const Rows kComplexitySettings = {{0, 52429, 6, 8, 3, 1, 0, 1, 2, 0},
                                  {1, 49152, 12, 12, 5, 2, 0, 0, 4, 1},
                                  {2, 45875, 16, 16, 5, 4, 1, 0, 16, 1}};
const Row kQmfHalfTaps = {2,    -7,   -7,    18,    15,   -39,   -25,  75,    35,   -130, -41,
                          212,  38,   -327,  -17,   483,  -32,   -689, 124,   956,  -283, -1307,
                          543,  1780, -973,  -2467, 1733, 3633,  -3339, -6409, 9059, 30153};
const Rows kHighbandCdbk1Given = {{5773, 8765, 14301, 20042, 24103, 26271, 28519, 30521},
                                  {5693, 8328, 12939, 17349, 23791, 26376, 28634, 30611},
                                  {7809, 11121, 14269, 16591, 19104, 24804, 28417, 30520},
                                  {6275, 8791, 13239, 16282, 19725, 25969, 29218, 30930}};
const Row kHighbandCdbk1Row255 = {3637, 7277, 10913, 14556, 18203, 21845, 25487, 29124};
const Rows kHighbandCdbk2 = {
    {588, 296, -411, -121, 821, 199, -185, 14},     {-558, -588, 777, 389, -32, -383, 261, -18},
    {-256, -410, 368, 27, 715, 450, -15, 316},      {396, 253, -164, -455, -140, -190, -73, -782},
    {-69, 555, 108, -442, -571, 670, 117, 142},     {-866, 838, 136, 161, 11, -223, -109, 1},
    {554, 398, 692, 205, 67, -252, -113, 73},       {-315, -562, -887, -155, 54, -8, 212, 59},
    {375, 237, -234, 226, 59, 185, 734, 344},       {-40, -355, 183, -132, -654, -543, -340, 64},
    {-248, -161, -101, 316, 274, 430, -70, -742},   {31, -141, -55, -401, -19, 238, -838, 152},
    {33, -305, 120, 97, -621, 419, 406, -122},      {181, -86, -422, 805, -45, -324, -283, 101},
    {-8, 3, 24, 4, 32, -7, -3, -14},                {-58, 43, -92, -566, 123, -544, 294, 410}};
const Row kHighbandGains = {1658512, 20420062, 130903,  306259,  722400,  4232516,  47979,   32866,
                            1092502, 7686421,  82110,   198188,  469653,  2582819,  168138,  12105,
                            1342746, 11515571, 104581,  247503,  584032,  3282283,  39081,   26346,
                            889628,  5581630,  63974,   151479,  378029,  2060202,  66201120, 11170};
const int kHighbandFirstMin = 2874, kHighbandFirstMax = 9378;
const int kHighbandLastMin = 26659, kHighbandLastMax = 31175;

// NLSF codebook shapes and the decoder's start index per stage.
struct NlsfShape {
  const char* name;
  int order;
  bool voiced;
  std::vector<int> sizes;
  std::vector<int> middle;
};
const NlsfShape kNlsfShapes[] = {
    {"CB0_10", 10, true, {64, 16, 8, 8, 8, 16}, {23, 8, 5, 5, 5, 9}},
    {"CB1_10", 10, false, {32, 8, 8, 8, 8, 8}, {5, 3, 4, 4, 5, 5}},
    {"CB0_16", 16, true, {128, 16, 8, 8, 8, 8, 8, 8, 8, 16}, {42, 8, 4, 5, 5, 5, 5, 5, 5, 9}},
    {"CB1_16", 16, false, {32, 8, 8, 8, 8, 8, 8, 8, 8, 8}, {5, 2, 2, 2, 2, 2, 2, 3, 3, 4}},
};

// Stage-three pitch contours (lag offsets per subframe), designed by hand from linear and kinked
// lag trajectories: contour 17 is flat (the search favours contours near 17); the 16 contours
// searched at complexity 0 (9..24) and the 24 at complexity 1 (5..28) stay inside the lag ranges
// that complexity correlates; contour 0 is the steepest rise, -9, -3, 3, 9.
const Rows kContoursStage3 = {
    {-9, -3, 3, 9}, {-7, -2, 2, 7}, {-6, -2, 2, 6}, {-5, -2, 2, 5}, {-4, -1, 1, 4},  // 0..4
    {-3, 0, 0, 3},  {-2, 0, 1, 4},  {-4, -1, 2, 5}, {-3, -1, 1, 3},                  // 5..8
    {-2, -1, 0, 1}, {0, 0, 1, 2},   {-1, 0, 1, 2},  {-1, -1, 1, 1}, {-2, -1, 1, 2},  // 9..13
    {-1, 0, 0, 0},  {0, 0, 0, 1},   {-1, 0, 0, 1},  {0, 0, 0, 0},   {1, 0, 0, -1},   // 14..18
    {0, 0, 0, -1},  {1, 0, 0, 0},   {2, 1, -1, -2}, {1, 1, -1, -1}, {1, 0, -1, -2},  // 19..23
    {0, 0, -1, -2},                                                                  // 24
    {3, 1, -1, -3}, {4, 2, -1, -4}, {3, 1, 0, -2},  {3, 0, 0, -3},                   // 25..28
    {4, 1, -1, -4}, {5, 2, -1, -5}, {6, 2, -2, -6}, {7, 2, -2, -7}, {8, 3, -2, -7}}; // 29..33

// ---------------------------------------------------------------------------------------------
// Integer helpers that follow the codec's own formulas.

int32_t Lin2Log(int32_t x) {
  int32_t z = x == 0 ? 32 : __builtin_clz((uint32_t)x);
  uint32_t u = (uint32_t)x;
  int rot = 24 - z;
  uint32_t r = rot == 0 ? u : (rot > 0 ? (u >> rot) | (u << (32 - rot)) : (u << -rot) | (u >> (32 + rot)));
  int32_t f = (int32_t)(r & 127);
  return ((31 - z) << 7) + f + (((128 - f) * f * 179) >> 16);
}

// ---------------------------------------------------------------------------------------------
// Designs.

std::string Fmt(const char* f, double a) {
  char b[64];
  std::snprintf(b, sizeof b, f, a);
  return b;
}

struct Counts {
  std::vector<double> gain_abs[2] = {std::vector<double>(64, 0), std::vector<double>(64, 0)};
  std::vector<double> gain_delta = std::vector<double>(45, 0);
  std::vector<double> type_joint[4] = {std::vector<double>(4, 0), std::vector<double>(4, 0),
                                       std::vector<double>(4, 0), std::vector<double>(4, 0)};
  std::vector<double> lag[4] = {std::vector<double>(129, 0), std::vector<double>(193, 0),
                                std::vector<double>(257, 0), std::vector<double>(385, 0)};
  std::vector<double> contour_nb = std::vector<double>(11, 0);
  std::vector<double> contour = std::vector<double>(34, 0);
};

// Step size of one pulse: 0.4 of the residual RMS (about 8 dB below it), at least 2.
constexpr double kStepPerRms = 0.4;

void CountGainsAndTypes(const std::vector<FrameAnalysis>& frames, Counts* c) {
  int prev_index = 0, prev_symbol = -1;
  for (size_t f = 1; f + 1 < frames.size(); f++) {
    const FrameAnalysis& fa = frames[f];
    int type = fa.voiced ? 0 : 1;
    for (int k = 0; k < 4; k++) {
      double step = std::max(2.0, kStepPerRms * fa.residual_rms[k]);
      int32_t gain_Q16 = (int32_t)std::min(2147483647.0, step * 65536.0);
      int32_t ind = (2420 * (int32_t)(int16_t)(Lin2Log(gain_Q16) - 2176)) >> 16;
      if (ind < prev_index) ind++;
      if (k == 0) {  // every frame opens its 20 ms packet
        ind = std::min(63, std::max(0, ind));
        ind = std::max(ind, prev_index - 4);
        prev_index = ind;
        c->gain_abs[type][ind] += 1;
      } else {
        int delta = std::min(40, std::max(-4, ind - prev_index));
        prev_index += delta;
        c->gain_delta[delta + 4] += 1;
      }
    }
    int symbol = 2 * type + fa.offset_type;
    if (prev_symbol >= 0) c->type_joint[prev_symbol][symbol] += 1;
    prev_symbol = symbol;
  }
}

// Best (base lag, contour) for four subframe lags; returns the contour, writes the base.
int FitContour(const double lags[4], const Rows& contours_by_index, double* base) {
  int best = 0;
  double best_err = 1e300;
  for (size_t j = 0; j < contours_by_index.size(); j++) {
    const Row& c = contours_by_index[j];
    double mean = 0;
    for (int k = 0; k < 4; k++) mean += (lags[k] - c[k]) / 4;
    double d = std::round(mean), err = 0;
    for (int k = 0; k < 4; k++) err += (lags[k] - d - c[k]) * (lags[k] - d - c[k]);
    if (err < best_err) {
      best_err = err;
      best = (int)j;
      *base = d;
    }
  }
  return best;
}

void CountPitch(const std::vector<FrameAnalysis>& frames, int fs_k, Counts* c) {
  Rows stage2_by_contour(11, Row(4));
  for (int j = 0; j < 11; j++)
    for (int k = 0; k < 4; k++) stage2_by_contour[j][k] = kCbLagsStage2[k][j];
  for (const FrameAnalysis& fa : frames) {
    if (!fa.voiced) continue;
    double base = 0;
    if (fs_k == 8) {
      int j = FitContour(fa.lags, stage2_by_contour, &base);
      c->contour_nb[j] += 1;
      c->lag[0][std::min(128, std::max(0, (int)base - 16))] += 1;
    } else {
      int j = FitContour(fa.lags, kContoursStage3, &base);
      c->contour[j] += 1;
      double period_s = base / (fs_k * 1000.0);
      const int rates[3] = {12, 16, 24};
      for (int r = 0; r < 3; r++) {
        int idx = (int)std::lround(period_s * rates[r] * 1000.0) - 2 * rates[r];
        c->lag[r + 1][std::min(16 * rates[r], std::max(0, idx))] += 1;
      }
    }
  }
}

// Gaussian smoothing of a histogram (sigma in bins).
std::vector<double> Smooth(const std::vector<double>& h, double sigma) {
  std::vector<double> out(h.size(), 0.0);
  int reach = (int)std::ceil(3 * sigma);
  for (int i = 0; i < (int)h.size(); i++)
    for (int j = std::max(0, i - reach); j <= std::min((int)h.size() - 1, i + reach); j++)
      out[i] += h[j] * std::exp(-0.5 * (i - j) * (i - j) / (sigma * sigma));
  return out;
}

double Sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

std::vector<double> LaroiaWeights(const std::vector<double>& x) {
  size_t d = x.size();
  std::vector<double> w(d);
  for (size_t k = 0; k < d; k++) {
    double l = std::max(3.0, x[k] - (k ? x[k - 1] : 0.0));
    double r = std::max(3.0, (k + 1 < d ? x[k + 1] : 32768.0) - x[k]);
    w[k] = std::min(32767.0, 2097152.0 / l + 2097152.0 / r);
  }
  return w;
}

// Sorts a vector and enforces the minimum spacings d[0..L] (L = size).
void Stabilise(std::vector<long long>* x, const std::vector<long long>& d) {
  int L = (int)x->size();
  std::sort(x->begin(), x->end());
  (*x)[0] = std::max((*x)[0], d[0]);
  for (int i = 1; i < L; i++) (*x)[i] = std::max((*x)[i], (*x)[i - 1] + d[i]);
  (*x)[L - 1] = std::min((*x)[L - 1], 32768 - d[L]);
  for (int i = L - 2; i >= 0; i--) (*x)[i] = std::min((*x)[i], (*x)[i + 1] - d[i + 1]);
}

struct NlsfCodebook {
  std::vector<Rows> stage_vectors;   // per stage: vectors (Q15)
  std::vector<Row> stage_cdfs;       // per stage: CDF
  std::vector<Row> stage_rates;      // per stage: rates, Q5
  Row ndelta_min;
};

NlsfCodebook DesignNlsf(const NlsfShape& shape, const Vectors& data) {
  NlsfCodebook cb;
  int L = shape.order;
  // Minimum spacings from the smallest of each gap over the training vectors.
  cb.ndelta_min.assign(L + 1, 32768);
  for (const auto& v : data) {
    cb.ndelta_min[0] = std::min<long long>(cb.ndelta_min[0], std::llround(v[0]));
    for (int i = 1; i < L; i++)
      cb.ndelta_min[i] = std::min<long long>(cb.ndelta_min[i], std::llround(v[i] - v[i - 1]));
    cb.ndelta_min[L] = std::min<long long>(cb.ndelta_min[L], std::llround(32768 - v[L - 1]));
  }
  // Half the training minimum: synthetic training speech spaces its resonances more evenly
  // than real talkers, whose closer NLSFs the decoder's stabiliser should leave alone.
  for (auto& d : cb.ndelta_min) d = std::max<long long>(1, d / 2);

  Vectors weights;
  for (const auto& v : data) weights.push_back(LaroiaWeights(v));
  Vectors residual = data;
  for (size_t s = 0; s < shape.sizes.size(); s++) {
    VqResult vq = DesignVq(residual, weights, shape.sizes[s], 8);
    Rows stage;
    for (const auto& c : vq.centroids) {
      Row r;
      for (double v : c) r.push_back(std::llround(v));
      if (s == 0) Stabilise(&r, cb.ndelta_min);
      stage.push_back(r);
    }
    // Residuals against the stored (rounded) vectors, and the index counts of this stage.
    std::vector<double> counts(shape.sizes[s], 0.0);
    for (size_t i = 0; i < residual.size(); i++) {
      int a = vq.assignment[i];
      counts[a] += 1;
      for (int m = 0; m < L; m++) residual[i][m] -= (double)stage[a][m];
    }
    std::vector<uint16_t> cdf = CdfFromCounts(counts, 0.5, 1);
    cb.stage_vectors.push_back(stage);
    cb.stage_cdfs.push_back(ToRow(cdf));
    cb.stage_rates.push_back(ToRow(CodeLengths(cdf, 32)));
  }
  return cb;
}

// Butterworth sections by the bilinear transform. Returns {b0, b1, b2, a1, a2} for
// y = b x - a y with the given analog quality factor.
std::vector<double> Section(bool high_pass, double fc, double fs, double q) {
  double K = std::tan(M_PI * fc / fs);
  double D = K * K + K / q + 1;
  double a1 = 2 * (K * K - 1) / D, a2 = (K * K - K / q + 1) / D;
  if (high_pass) return {1 / D, -2 / D, 1 / D, a1, a2};
  return {K * K / D, 2 * K * K / D, K * K / D, a1, a2};
}

// A Q13 section for HALC_biquad: b1 = -2 b0 keeps the zero at DC exact.
void Q13HighPass(double fc, double fs, double q, Row* b, Row* a) {
  std::vector<double> s = Section(true, fc, fs, q);
  long long b0 = std::llround(s[0] * 8192);
  *b = {b0, -2 * b0, b0};
  *a = {std::llround(s[3] * 8192), std::llround(s[4] * 8192)};
  // Stable in integers: |a2| < 8192 and |a1| < 8192 + a2.
  if (!((*a)[1] < 8192 && (*a)[1] > -8192 && std::llabs((*a)[0]) < 8192 + (*a)[1])) {
    Log("unstable Q13 section at " + Fmt("%g Hz", fc));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string path8, path16, out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--speech8k") path8 = argv[i + 1];
    else if (k == "--speech16k") path16 = argv[i + 1];
    else if (k == "--out") out_path = argv[i + 1];
  }
  if (path8.empty() || path16.empty() || out_path.empty()) {
    std::fprintf(stderr, "usage: %s --speech8k <wav> --speech16k <wav> --out <halc_tables.c>\n", argv[0]);
    return 2;
  }
  std::string err;
  int rate8 = 0, rate16 = 0;
  std::vector<int16_t> pcm8 = ReadWav(path8, &rate8, &err);
  if (pcm8.empty()) {
    Log(err.empty() ? path8 + ": empty" : err);
    return 1;
  }
  std::vector<int16_t> pcm16 = ReadWav(path16, &rate16, &err);
  if (pcm16.empty()) {
    Log(err.empty() ? path16 + ": empty" : err);
    return 1;
  }
  if (rate8 != 8000 || rate16 != 16000) {
    Log("the fixture must be at 8000 and 16000 Hz");
    return 1;
  }

  // Analyses at both rates, each also half a frame later, so that every spectrum is seen twice.
  Log("analysing " + std::to_string(pcm16.size() / 16000) + " s of speech");
  auto analyse = [](const std::vector<int16_t>& pcm, int fs, int order) {
    int half = fs / 100;
    std::vector<FrameAnalysis> a = AnalyseSpeech(pcm, {fs, order});
    std::vector<int16_t> shifted(pcm.begin() + half, pcm.end());
    std::vector<FrameAnalysis> b = AnalyseSpeech(shifted, {fs, order});
    return std::make_pair(a, b);
  };
  auto nb = analyse(pcm8, 8000, 10);
  auto wb = analyse(pcm16, 16000, 16);

  Counts counts;
  for (const auto* set : {&nb.first, &nb.second, &wb.first, &wb.second}) CountGainsAndTypes(*set, &counts);
  for (const auto* set : {&nb.first, &nb.second}) CountPitch(*set, 8, &counts);
  for (const auto* set : {&wb.first, &wb.second}) CountPitch(*set, 16, &counts);

  CWriter w;
  w.Raw(
      "/* The HALC core's table set. Generated by tools/halc_tablegen from the speech fixture\n"
      " * media_engine/testdata/speech/speech_8000.wav and speech_16000.wav (rendered by\n"
      " * scripts/make_speech_fixture.sh); do not edit: re-run the generator.\n"
      " *\n"
      " * These are this project's own tables. This project's HALC/PESK payloads decode correctly\n"
      " * only with its own decoder, which decodes correctly only its own payloads: streams from\n"
      " * peers or stored files made with other tables decode to wrong audio (safely), and\n"
      " * agreement with routines defined elsewhere cannot be checked here. Once a build that sends\n"
      " * or records HALC/PESK ships, these tables are frozen: a change is a format change.\n"
      " *\n"
      " * Every CDF starts at 0, ends at 65535, never decreases and gives every symbol a non-zero\n"
      " * step; code lengths are -64 x log2(step / 65536) (BITS_Q6) or -32 x log2(step / 65536)\n"
      " * (rates_Q5), rounded. */\n\n"
      "#include \"modules/audio_coding/codecs/halc/interface/halc_tables.h\"\n\n");

  // ---- transcribed frame symbols ----
  w.Comment("Transcribed: internal rates (kHz) of the rate symbol, and its CDF.");
  w.Array("const int32_t HALC_SamplingRates_table[4]", kSamplingRatesTable);
  w.Array("const uint16_t HALC_SamplingRates_CDF[5]", kSamplingRatesCdf);
  w.Raw("const int HALC_SamplingRates_offset = 2;\n\n");

  w.Comment("Transcribed: type-offset symbol of a packet's first frame.");
  w.Array("const uint16_t HALC_type_offset_CDF[5]", kTypeOffsetCdf);
  w.Raw("const int HALC_type_offset_CDF_offset = 2;\n\n");
  {
    Rows rows;
    for (int p = 0; p < 4; p++) rows.push_back(ToRow(CdfFromCounts(counts.type_joint[p], 1.0, 1)));
    w.Comment("Designed: type-offset symbol of a later frame, one row per previous symbol, from the\n"
              " * counts of consecutive frames of the generator's analysis (plus 1 per symbol).");
    w.CompactRows("const uint16_t HALC_type_offset_joint_CDF[4][5]", rows);
  }

  // ---- gains ----
  {
    Rows rows = {ToRow(CdfFromCounts(counts.gain_abs[0], 0.5, 1)),
                 ToRow(CdfFromCounts(counts.gain_abs[1], 0.5, 1))};
    w.Comment("Designed: absolute first gain index per signal type (voiced, unvoiced), from the\n"
              " * gain quantiser's indices of the analysis; a subframe's pulse step is 0.4 of its LPC\n"
              " * residual RMS, at least 2 (plus 0.5 per symbol).");
    w.Array2("const uint16_t HALC_gain_CDF[2][65]", rows, 13);
    w.Raw("const int HALC_gain_CDF_offset = 32;\n\n");
    w.Comment("Designed: delta gain index (delta + 4, 0..44), counted as above.");
    w.Array("const uint16_t HALC_delta_gain_CDF[46]", ToRow(CdfFromCounts(counts.gain_delta, 0.5, 1)), 12);
    w.Raw("const int HALC_delta_gain_CDF_offset = 5;\n\n");
  }

  w.Comment("Transcribed: NLSF interpolation factor.");
  w.Array("const uint16_t HALC_NLSF_interpolation_factor_CDF[6]", kNlsfInterpCdf);
  w.Raw("const int HALC_NLSF_interpolation_factor_offset = 4;\n\n");

  // ---- pitch ----
  {
    const char* names[4] = {"NB", "MB", "WB", "SWB"};
    const int sizes[4] = {129, 193, 257, 385};
    const int offsets[4] = {43, 64, 86, 128};
    const int fs[4] = {8, 12, 16, 24};
    w.Comment("Designed: pitch lag index (lag - 2 ms, 16 x fs + 1 symbols), from the voiced frames'\n"
              " * lags (8 kHz from the 8 kHz analysis; 12, 16 and 24 kHz from the 16 kHz analysis's\n"
              " * period), smoothed by a Gaussian of fs / 4 lags, plus 5 % of the total spread evenly.");
    for (int r = 0; r < 4; r++) {
      std::vector<double> h = Smooth(counts.lag[r], fs[r] / 4.0);
      std::vector<uint16_t> cdf = CdfFromCounts(h, 0.05 * Sum(h) / sizes[r], 1);
      w.Array(std::string("const uint16_t HALC_pitch_lag_") + names[r] + "_CDF[" +
                  std::to_string(sizes[r] + 1) + "]",
              ToRow(cdf), 12);
      w.Raw(std::string("const int HALC_pitch_lag_") + names[r] + "_CDF_offset = " +
            std::to_string(offsets[r]) + ";\n\n");
    }
    w.Comment("Designed: pitch contour index at 8 kHz (the 11 stage-two contours) and above (the 34\n"
              " * stage-three contours), from the best fit of each voiced frame's four lags (plus 1\n"
              " * per symbol).");
    w.Array("const uint16_t HALC_pitch_contour_NB_CDF[12]", ToRow(CdfFromCounts(counts.contour_nb, 1.0, 1)));
    w.Raw("const int HALC_pitch_contour_NB_CDF_offset = 5;\n\n");
    w.Array("const uint16_t HALC_pitch_contour_CDF[35]", ToRow(CdfFromCounts(counts.contour, 1.0, 1)));
    w.Raw("const int HALC_pitch_contour_CDF_offset = 17;\n\n");

    w.Comment("Transcribed: stage-two contours (4 subframes x 11).");
    w.CompactRows("const int16_t HALC_CB_lags_stage2[4][11]", kCbLagsStage2);
    Rows cb3(4, Row(34));
    for (int j = 0; j < 34; j++)
      for (int k = 0; k < 4; k++) cb3[k][j] = kContoursStage3[j][k];
    w.Comment("Designed: stage-three contours (4 subframes x 34): linear and kinked lag trajectories;\n"
              " * 17 is flat, 9..24 and 5..28 stay inside the lag ranges of complexity 0 and 1, contour\n"
              " * 0 is -9, -3, 3, 9.");
    w.Array2("const int16_t HALC_CB_lags_stage3[4][34]", cb3, 17);
    Rows ranges;
    w.Comment("Transcribed: stage-three lag ranges per complexity and subframe.");
    w.Raw("const int16_t HALC_Lag_range_stage3[3][4][2] = {\n");
    for (int c = 0; c < 3; c++) {
      w.Raw("  {");
      for (int k = 0; k < 4; k++) {
        const Row& r = kLagRangeStage3[c * 4 + k];
        w.Raw("{" + std::to_string(r[0]) + ", " + std::to_string(r[1]) + "}" + (k < 3 ? ", " : ""));
      }
      w.Raw(c < 2 ? "},\n" : "}\n");
    }
    w.Raw("};\n\n");
    w.Array("const int16_t HALC_cbk_offsets_stage3[3]", kCbkOffsetsStage3);
    w.Array("const int16_t HALC_cbk_sizes_stage3[3]", kCbkSizesStage3);
    Row sine;
    for (int k = 0; k < 27; k++) sine.push_back(std::llround(65536.0 * M_PI / (4 * k + 17)));
    w.Comment("Derived: sine window frequencies, 65536 x pi / (4k + 17).");
    w.Array("const int16_t HALC_sine_window_freq_Q16[27]", sine, 14);
  }

  // ---- LTP ----
  {
    Vectors taps;
    for (const auto* set : {&nb.first, &nb.second, &wb.first, &wb.second})
      for (const FrameAnalysis& fa : *set)
        if (fa.voiced)
          for (int k = 0; k < 4; k++) taps.push_back(std::vector<double>(fa.ltp[k], fa.ltp[k] + 5));
    // Every fourth subframe is plenty for 40 vectors of 5 taps and keeps the generator quick.
    Vectors sub;
    for (size_t i = 0; i < taps.size(); i += 4) sub.push_back(taps[i]);
    taps.swap(sub);
    Log(std::to_string(taps.size()) + " LTP training vectors");
    w.Comment("Transcribed: periodicity index.");
    w.Array("const uint16_t HALC_LTP_per_index_CDF[4]", kLtpPerIndexCdf);
    w.Raw("const int HALC_LTP_per_index_CDF_offset = 1;\n\n");
    w.Comment("Designed: LTP codebooks of 10, 20 and 40 five-tap filters (Q14, limited to\n"
              " * -16000..28000), LBG on the analysis's least-squares taps of voiced subframes, vectors\n"
              " * ordered by tap sum; CDFs from the training assignment (plus 0.5 per symbol); BITS_Q6\n"
              " * from the CDF steps.");
    const int sizes[3] = {10, 20, 40};
    std::string ptrs_cdf, ptrs_bits, ptrs_vq;
    for (int c = 0; c < 3; c++) {
      VqResult vq = DesignVq(taps, {}, sizes[c], 10);
      std::vector<int> order(sizes[c]);
      for (int i = 0; i < sizes[c]; i++) order[i] = i;
      auto sum = [&](int i) {
        double s = 0;
        for (double v : vq.centroids[i]) s += v;
        return s;
      };
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sum(a) < sum(b); });
      std::vector<int> rank(sizes[c]);
      for (int i = 0; i < sizes[c]; i++) rank[order[i]] = i;
      std::vector<double> cnt(sizes[c], 0.0);
      for (int a : vq.assignment) cnt[rank[a]] += 1;
      Rows vectors;
      for (int i = 0; i < sizes[c]; i++) {
        Row r;
        for (double v : vq.centroids[order[i]])
          r.push_back(std::min(28000LL, std::max(-16000LL, std::llround(v * 16384))));
        vectors.push_back(r);
      }
      std::vector<uint16_t> cdf = CdfFromCounts(cnt, 0.5, 1);
      std::string n = std::to_string(c);
      w.Array("const uint16_t HALC_LTP_gain_CDF_" + n + "[" + std::to_string(sizes[c] + 1) + "]", ToRow(cdf));
      w.Array("const int16_t HALC_LTP_gain_BITS_Q6_" + n + "[" + std::to_string(sizes[c]) + "]",
              ToRow(CodeLengths(cdf, 64)));
      w.CompactRows("const int16_t HALC_LTP_gain_vq_" + n + "_Q14[" + std::to_string(sizes[c]) + "][5]", vectors);
    }
    w.Raw("const uint16_t* const HALC_LTP_gain_CDF_ptrs[3] = {HALC_LTP_gain_CDF_0, HALC_LTP_gain_CDF_1,\n"
          "                                                  HALC_LTP_gain_CDF_2};\n");
    w.Raw("const int HALC_LTP_gain_CDF_offsets[3] = {1, 3, 10};\n");
    w.Raw("const int16_t* const HALC_LTP_gain_BITS_Q6_ptrs[3] = {\n"
          "    HALC_LTP_gain_BITS_Q6_0, HALC_LTP_gain_BITS_Q6_1, HALC_LTP_gain_BITS_Q6_2};\n");
    w.Raw("const int16_t* const HALC_LTP_vq_ptrs_Q14[3] = {\n"
          "    &HALC_LTP_gain_vq_0_Q14[0][0], &HALC_LTP_gain_vq_1_Q14[0][0], &HALC_LTP_gain_vq_2_Q14[0][0]};\n");
    w.Raw("const int HALC_LTP_vq_sizes[3] = {10, 20, 40};\n");
    w.Raw("const int32_t HALC_LTP_gain_middle_avg_RD_Q14 = 11010;\n\n");
    w.Comment("Transcribed: LTP state scaling.");
    w.Array("const uint16_t HALC_LTPscale_CDF[4]", kLtpScaleCdf);
    w.Raw("const int HALC_LTPscale_offset = 2;\n\n");
    w.Array("const int16_t HALC_LTPScales_table_Q14[3]", kLtpScalesQ14);
    w.Array("const int16_t HALC_LTPScaleThresholds_Q15[11]", kLtpScaleThresholdsQ15);
  }

  w.Comment("Transcribed: seed, voice activity and frame termination.");
  w.Array("const uint16_t HALC_Seed_CDF[5]", kSeedCdf);
  w.Raw("const int HALC_Seed_offset = 2;\n\n");
  w.Array("const uint16_t HALC_vadflag_CDF[3]", kVadFlagCdf);
  w.Raw("const int HALC_vadflag_offset = 1;\n\n");
  w.Array("const uint16_t HALC_FrameTermination_CDF[5]", kFrameTerminationCdf);
  w.Raw("const int HALC_FrameTermination_offset = 2;\n\n");

  // ---- pulses ----
  {
    auto binomial_pmf = [](int n, double p, int k) {
      double c = 1;
      for (int i = 0; i < k; i++) c = c * (n - i) / (i + 1);
      return c * std::pow(p, k) * std::pow(1 - p, n - k);
    };
    Rows rate_cdf, rate_bits;
    for (int t = 0; t < 2; t++) {
      std::vector<double> pr(9);
      for (int k = 0; k < 9; k++) pr[k] = 0.9 * binomial_pmf(8, t == 0 ? 0.55 : 0.45, k) + 0.1 / 9;
      std::vector<uint16_t> cdf = CdfFromCounts(pr, 0.0, 1);
      rate_cdf.push_back(ToRow(cdf));
      rate_bits.push_back(ToRow(CodeLengths(cdf, 64)));
    }
    w.Comment("Designed from a documented model: rate level per signal type, 0.9 x binomial(8, p)\n"
              " * + 0.1 uniform, p = 0.55 voiced, 0.45 unvoiced.");
    w.CompactRows("const uint16_t HALC_rate_levels_CDF[2][10]", rate_cdf);
    w.Raw("const int HALC_rate_levels_CDF_offset = 4;\n\n");
    w.CompactRows("const int16_t HALC_rate_levels_BITS_Q6[2][9]", rate_bits);

    Rows ppb_cdf, ppb_bits;
    for (int level = 0; level < 10; level++) {
      std::vector<double> pr(20);
      if (level < 9) {
        double mu = 0.3 * std::pow(1.5, level), r = mu / (1 + mu);
        double esc = 0.002 * std::pow(2.0, level / 2.0), norm = 0;
        for (int s = 0; s <= 18; s++) norm += std::pow(r, s);
        for (int s = 0; s <= 18; s++) pr[s] = (1 - esc) * std::pow(r, s) / norm;
        pr[19] = esc;
      } else {
        double norm = 0;
        for (int s = 0; s <= 18; s++) norm += s + 1;
        for (int s = 0; s <= 18; s++) pr[s] = 0.95 * (s + 1) / norm;
        pr[19] = 0.05;
      }
      std::vector<uint16_t> cdf = CdfFromCounts(pr, 0.0, 1);
      ppb_cdf.push_back(ToRow(cdf));
      if (level < 9) ppb_bits.push_back(ToRow(CodeLengths(cdf, 64)));
    }
    w.Comment("Designed from a documented model: pulse sum of a 16-sample block (0..18, 19 = escape)\n"
              " * per rate level k < 9: geometric with mean 0.3 x 1.5^k, escape 0.002 x 2^(k/2); row 9\n"
              " * (after an escape): proportional to sum + 1, escape 0.05.");
    w.Array2("const uint16_t HALC_pulses_per_block_CDF[10][21]", ppb_cdf, 11);
    w.Raw("const int HALC_pulses_per_block_CDF_offset = 6;\n\n");
    w.Array2("const int16_t HALC_pulses_per_block_BITS_Q6[9][20]", ppb_bits, 10);

    Row shell;
    for (int p = 1; p <= 18; p++) {
      std::vector<double> pr(p + 1);
      for (int l = 0; l <= p; l++) pr[l] = binomial_pmf(p, 0.5, l);
      std::vector<uint16_t> cdf = CdfFromCounts(pr, 0.0, 1);
      shell.insert(shell.end(), cdf.begin(), cdf.end());
    }
    w.Comment("Designed from a documented model: shell-coder splits, the left part of a parent sum p\n"
              " * binomial(p, 1/2), CDF of parent p at HALC_shell_code_table_offsets[p]; every level\n"
              " * holds all parent sums 1..18.");
    for (int t = 0; t < 4; t++)
      w.Array("const uint16_t HALC_shell_code_table" + std::to_string(t) + "[207]", shell, 12);
    w.Comment("Transcribed: shell-coder table offsets, block check limits, low-bit CDF.");
    w.Array("const int16_t HALC_shell_code_table_offsets[19]", kShellOffsets, 19);
    w.Array("const int32_t HALC_max_pulses_table[4]", kMaxPulses);
    w.Array("const uint16_t HALC_lsb_CDF[3]", kLsbCdf);
    w.Comment("Designed from a documented model: signs of non-zero pulses are equally likely.");
    w.Array("const uint16_t HALC_sign_CDF[36]", Row(36, 32768), 12);
    w.Comment("Transcribed: quantisation offsets.");
    w.CompactRows("const int16_t HALC_Quantization_Offsets_Q10[2][2]", kQuantOffsetsQ10);
    w.Array("const int16_t HALC_Quantization_Offsets2_Q10[8]", kQuantOffsets2Q10);
  }

  // ---- NLSF codebooks ----
  for (const NlsfShape& shape : kNlsfShapes) {
    Vectors data;
    const auto& src = shape.order == 10 ? nb : wb;
    for (const auto* set : {&src.first, &src.second})
      for (const FrameAnalysis& fa : *set)
        if (!fa.silent && fa.voiced == shape.voiced && (int)fa.nlsf.size() == shape.order) {
          std::vector<double> v;
          for (double x : fa.nlsf) v.push_back(std::min(32767.0, std::max(1.0, x / M_PI * 32768.0)));
          data.push_back(v);
        }
    Log(std::string(shape.name) + ": " + std::to_string(data.size()) + " training vectors");
    NlsfCodebook cb = DesignNlsf(shape, data);
    std::string n = shape.name;
    int stages = (int)shape.sizes.size();
    w.Comment("Designed: NLSF codebook " + n + " (order " + std::to_string(shape.order) + ", " +
              (shape.voiced ? "voiced" : "unvoiced") +
              "): multi-stage LBG with Laroia-weighted error on the\n"
              " * NLSFs of the analysis's loud frames; the first stage stabilised with ndelta_min, half\n"
              " * the smallest gaps seen in training (at least 1); CDFs from the training assignment (plus\n"
              " * 0.5 per symbol), rates_Q5 from the CDF steps; decoder start indices transcribed.");
    Row flat, rates, cdf;
    std::string stage_info = "static const HALC_NLSF_CB_stage_info HALC_NLSF_" + n + "_Stage_info[" +
                             std::to_string(stages) + "] = {\n";
    std::string start_ptr = "static const uint16_t* const HALC_NLSF_MSVQ_" + n + "_CDF_start_ptr[" +
                            std::to_string(stages) + "] = {\n";
    int voff = 0, roff = 0, coff = 0;
    for (int s = 0; s < stages; s++) {
      for (const Row& r : cb.stage_vectors[s]) flat.insert(flat.end(), r.begin(), r.end());
      rates.insert(rates.end(), cb.stage_rates[s].begin(), cb.stage_rates[s].end());
      cdf.insert(cdf.end(), cb.stage_cdfs[s].begin(), cb.stage_cdfs[s].end());
      stage_info += "    {" + std::to_string(shape.sizes[s]) + ", &HALC_NLSF_MSVQ_" + n + "_Q15[" +
                    std::to_string(voff) + "], &HALC_NLSF_MSVQ_" + n + "_rates_Q5[" +
                    std::to_string(roff) + "]},\n";
      start_ptr += "    &HALC_NLSF_MSVQ_" + n + "_CDF[" + std::to_string(coff) + "],\n";
      voff += shape.sizes[s] * shape.order;
      roff += shape.sizes[s];
      coff += shape.sizes[s] + 1;
    }
    w.Array("static const int16_t HALC_NLSF_MSVQ_" + n + "_Q15[" + std::to_string(flat.size()) + "]",
            flat, shape.order);
    w.Array("static const int16_t HALC_NLSF_MSVQ_" + n + "_rates_Q5[" + std::to_string(rates.size()) + "]", rates);
    w.Array("static const int32_t HALC_NLSF_MSVQ_" + n + "_ndelta_min_Q15[" +
                std::to_string(shape.order + 1) + "]",
            cb.ndelta_min);
    w.Array("static const uint16_t HALC_NLSF_MSVQ_" + n + "_CDF[" + std::to_string(cdf.size()) + "]", cdf);
    w.Raw(start_ptr + "};\n\n");
    w.Array("static const int HALC_NLSF_MSVQ_" + n + "_CDF_middle_idx[" + std::to_string(stages) + "]",
            ToRow(shape.middle));
    w.Raw(stage_info + "};\n\n");
    w.Raw("const HALC_NLSF_CB_struct HALC_NLSF_" + n + " = {\n    " + std::to_string(stages) +
          ", HALC_NLSF_" + n + "_Stage_info, HALC_NLSF_MSVQ_" + n + "_ndelta_min_Q15,\n    HALC_NLSF_MSVQ_" +
          n + "_CDF, HALC_NLSF_MSVQ_" + n + "_CDF_start_ptr, HALC_NLSF_MSVQ_" + n +
          "_CDF_middle_idx};\n\n");
  }

  // ---- derived filters ----
  {
    Row cos_tab;
    for (int k = 0; k <= 128; k++) cos_tab.push_back(std::llround(4096.0 * std::cos(M_PI * k / 128)));
    w.Comment("Derived: cos(k pi / 128), k = 0..128, Q12 (NLSF2A interpolates it to a Q20 cosine).");
    w.Array("const int16_t HALC_LSFCosTab_FIX_Q12[129]", cos_tab, 13);

    w.Comment("Derived: decoder output high-pass per internal rate, second-order Butterworth at 50 Hz\n"
              " * (well below voice, the lowest cutoff whose Q13 section stays stable at 24 kHz), bilinear\n"
              " * transform, Q13 for HALC_biquad (A: a1, a2 of 1 + a1 z^-1 + a2 z^-2).");
    for (int fs : {8, 12, 16, 24}) {
      Row b, a;
      Q13HighPass(50.0, fs * 1000.0, M_SQRT1_2, &b, &a);
      w.Array("const int16_t HALC_Dec_A_HP_" + std::to_string(fs) + "[2]", a);
      w.Array("const int16_t HALC_Dec_B_HP_" + std::to_string(fs) + "[3]", b);
    }
    Rows sb, sa;
    for (int i = 0; i < 3; i++) {
      Row b, a;
      Q13HighPass(9000.0, 24000.0, 1.0 / (2 * std::sin((2 * i + 1) * M_PI / 12)), &b, &a);
      sb.push_back(b);
      sa.push_back(a);
    }
    w.Comment("Derived: super-wideband detector, sixth-order Butterworth high-pass at 9 kHz for 24 kHz\n"
              " * input (above the 8 kHz wideband edge and its resampling transition), three Q13 sections.");
    w.CompactRows("const int16_t HALC_SWB_detect_B_HP_Q13[3][3]", sb);
    w.CompactRows("const int16_t HALC_SWB_detect_A_HP_Q13[3][2]", sa);

    Rows tb, ta;
    for (int i = 0; i < 5; i++) {
      double frac = 0.95 - 0.075 * i;  // of the Nyquist frequency
      std::vector<double> s = Section(false, frac / 2, 1.0, M_SQRT1_2);
      const double q28 = 268435456.0;
      tb.push_back({std::llround(s[0] * q28), std::llround(s[1] * q28), std::llround(s[2] * q28)});
      ta.push_back({std::llround(s[3] * q28), std::llround(s[4] * q28)});
    }
    w.Comment("Derived: bandwidth-transition low-passes, second-order Butterworth by the bilinear\n"
              " * transform, Q28; row i cuts off at (0.95 - 0.075 i) of the Nyquist frequency, from nearly\n"
              " * transparent (row 0) to below the narrower rate's band edge, two thirds of it (row 4).");
    w.CompactRows("const int32_t HALC_Transition_LP_B_Q28[5][3]", tb);
    w.CompactRows("const int32_t HALC_Transition_LP_A_Q28[5][2]", ta);
  }

  w.Comment("Transcribed: sigmoid segments, voice activity detector constants.");
  w.Array("const int16_t HALC_sigm_LUT_slope_Q10[6]", kSigmSlopeQ10);
  w.Array("const int32_t HALC_sigm_LUT_pos_Q15[6]", kSigmPosQ15);
  w.Array("const int32_t HALC_sigm_LUT_neg_Q15[6]", kSigmNegQ15);
  w.Array("const int32_t HALC_VAD_noise_level_bias[4]", kVadNoiseLevelBias);
  w.Array("const int32_t HALC_VAD_tilt_weights[4]", kVadTiltWeights);

  w.Comment("Transcribed: target rates (bit/s) per internal rate and the SNR table (Q1).");
  const char* rate_names[4] = {"NB", "MB", "WB", "SWB"};
  for (int r = 0; r < 4; r++)
    w.Array(std::string("const int32_t HALC_TargetRate_table_") + rate_names[r] + "[8]", kTargetRates[r]);
  w.Array("const int16_t HALC_SNR_table_Q1[8]", kSnrTableQ1);
  w.Comment("Transcribed, encoder only: settings per internal rate (mu Q8, threshold up, threshold\n"
            " * down, lowest redundancy rate, parameters-only redundancy limit) and per complexity (pitch\n"
            " * complexity, pitch threshold Q16, pitch LPC order, shaping order, shaping look-ahead ms,\n"
            " * delayed-decision states, NLSF interpolation, low-complexity LTP, NLSF survivors, warping\n"
            " * forced on).");
  w.CompactRows("const int32_t HALC_enc_rate_settings[4][5]", kRateSettings);
  w.CompactRows("const int32_t HALC_enc_complexity_settings[3][10]", kComplexitySettings);

  // ---- split-band layer ----
  {
    Row qmf = kQmfHalfTaps;
    for (int n = 31; n >= 0; n--) qmf.push_back(kQmfHalfTaps[n]);
    w.Comment("Transcribed: the split-band layer's QMF prototype (Q15, symmetric), its second-stage LSP\n"
              " * corrections and its gains.");
    w.Array("const int16_t spsk_qmf_filter_Q15[64]", qmf, 16);
    w.CompactRows("const int32_t highband_lsp_cdbk2_fix[16][8]", kHighbandCdbk2);
    w.Array("const int32_t highband_gain_cdbk_fix[32]", kHighbandGains, 8);

    std::vector<int> taps(qmf.begin(), qmf.end());
    std::vector<std::vector<double>> hb = HighbandNlsfs(pcm16, taps);
    Vectors data;
    for (size_t i = 0; i < hb.size(); i += 2) {  // every other hop: neighbours overlap 75 %
      const auto& v = hb[i];
      std::vector<double> q;
      for (double x : v) q.push_back(x / M_PI * 32768.0);
      data.push_back(q);
    }
    Log(std::to_string(data.size()) + " high-band training vectors");
    Vectors fixed;
    for (const Row& r : kHighbandCdbk1Given) fixed.push_back(std::vector<double>(r.begin(), r.end()));
    fixed.push_back(std::vector<double>(kHighbandCdbk1Row255.begin(), kHighbandCdbk1Row255.end()));
    VqResult vq = DesignVq(data, {}, 256, 15, fixed);
    Rows free_rows;
    const Row spacing(9, 100);
    for (size_t j = fixed.size(); j < vq.centroids.size(); j++) {
      Row r;
      for (double v : vq.centroids[j]) r.push_back(std::llround(v));
      std::sort(r.begin(), r.end());
      r[0] = std::min<long long>(kHighbandFirstMax, std::max<long long>(kHighbandFirstMin, r[0]));
      r[7] = std::min<long long>(kHighbandLastMax, std::max<long long>(kHighbandLastMin, r[7]));
      for (int i = 1; i < 7; i++) r[i] = std::max(r[i], r[i - 1] + spacing[i]);
      for (int i = 6; i >= 1; i--) r[i] = std::min(r[i], r[i + 1] - spacing[i]);
      free_rows.push_back(r);
    }
    std::sort(free_rows.begin(), free_rows.end());
    Rows all = kHighbandCdbk1Given;
    all.insert(all.end(), free_rows.begin(), free_rows.end());
    all.push_back(kHighbandCdbk1Row255);
    w.Comment("Rows 0-3 and 255 transcribed; rows 4-254 designed: LBG (plain squared error, the\n"
              " * transcribed rows held fixed) on the order-8 LSFs of the upper band of the 16 kHz\n"
              " * speech split by the QMF above, then each row ascending with gaps of at least 100,\n"
              " * first value in 2874..9378 and last in 26659..31175, rows sorted.");
    w.CompactRows("const int32_t highband_lsp_cdbk1_fix[256][8]", all);
  }

  // ---- resampler ----
  WriteResamplerTables(&w);

  std::ofstream out(out_path, std::ios::binary);
  out << w.str();
  if (!out) {
    Log("cannot write " + out_path);
    return 1;
  }
  Log("wrote " + out_path);
  return 0;
}
