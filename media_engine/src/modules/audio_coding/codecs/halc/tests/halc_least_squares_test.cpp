// Least-squares routines of the LTP analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "halc_analysis_signals.h"
#include "modules/audio_coding/codecs/halc/interface/halc_encoder_analysis.h"

namespace {

// Gaussian elimination in double precision.
std::vector<double> SolveDouble(std::vector<double> a, std::vector<double> b, int m) {
  for (int c = 0; c < m; c++) {
    for (int r = c + 1; r < m; r++) {
      double f = a[r * m + c] / a[c * m + c];
      for (int k = c; k < m; k++) a[r * m + k] -= f * a[c * m + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(m);
  for (int r = m - 1; r >= 0; r--) {
    double s = b[r];
    for (int k = r + 1; k < m; k++) s -= a[r * m + k] * x[k];
    x[r] = s / a[r * m + r];
  }
  return x;
}

TEST(HalcSolveLdl, MatchesDoublePrecisionOnRandomSpdMatrices) {
  // Matrices as the LTP analysis builds them: Gram matrices of lagged signal columns, scaled
  // to Q(18 - s) magnitudes, with the analysis' diagonal loading. Tolerance: 0.5 % of the
  // largest tap plus 2^-12.
  std::mt19937 gen(81);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_real_distribution<double> mag(16.0, 26.0);
  double worst = 0;
  for (int trial = 0; trial < 1000; trial++) {
    const int M = 5;
    std::vector<double> cols(M * 40);
    for (auto& v : cols) v = u(gen);
    const double scale = std::pow(2.0, mag(gen));
    std::vector<double> a(M * M);
    for (int i = 0; i < M; i++)
      for (int j = 0; j < M; j++) {
        double s = 0;
        for (int n = 0; n < 40; n++) s += cols[i * 40 + n] * cols[j * 40 + n];
        a[i * M + j] = s * scale / 40;
      }
    for (int i = 0; i < M; i++) a[i * M + i] *= 1.01;
    std::vector<int32_t> A(M * M), b(M), x(M);
    std::vector<double> ad(M * M), bd(M);
    for (int i = 0; i < M * M; i++) ad[i] = A[i] = (int32_t)std::lrint(a[i]);
    for (int i = 0; i < M; i++) bd[i] = b[i] = (int32_t)std::lrint(u(gen) * a[i * M + i]);
    HALC_solve_LDL_FIX(A.data(), M, b.data(), x.data());
    std::vector<double> xd = SolveDouble(ad, bd, M);
    double xmax = 0;
    for (double v : xd) xmax = std::max(xmax, std::fabs(v));
    for (int i = 0; i < M; i++) {
      double err = std::fabs(x[i] / 65536.0 - xd[i]);
      worst = std::max(worst, err / (xmax + 1e-9));
      ASSERT_LE(err, 0.005 * xmax + 1.0 / 4096) << "trial " << trial << " tap " << i;
    }
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST(HalcSolveLdl, SmallSecondPivotLoadsTheDiagonalAndSolves) {
  // A[1][1] = 10 with no coupling to row 0: the second pivot is 10, below the minimum 512
  // (the largest of 512 and 1e-5 x (A[0][0] + A[4][4])), so every diagonal entry grows by
  // 1 x 512 - 10 and the loaded system is solved.
  const int M = 5;
  std::vector<int32_t> A = {1 << 20, 0, 0, 0, 0,
                            0, 10, 0, 0, 0,
                            0, 0, 1 << 20, 1 << 18, 0,
                            0, 0, 1 << 18, 1 << 20, 0,
                            0, 0, 0, 0, 1 << 20};
  const std::vector<int32_t> original = A;
  std::vector<int32_t> b = {1 << 19, 5000, 1 << 18, -(1 << 18), 1 << 20}, x(M);
  HALC_solve_LDL_FIX(A.data(), M, b.data(), x.data());
  std::vector<double> loaded(M * M), bd(b.begin(), b.end());
  for (int i = 0; i < M * M; i++) loaded[i] = original[i];
  for (int i = 0; i < M; i++) {
    EXPECT_EQ(original[i * M + i] + 502, A[i * M + i]) << i;
    loaded[i * M + i] += 502;
  }
  std::vector<double> xd = SolveDouble(loaded, bd, M);
  for (int i = 0; i < M; i++) EXPECT_NEAR(xd[i], x[i] / 65536.0, 1e-3 * std::fabs(xd[i]) + 1e-3) << i;

  // Two small uncoupled pivots: the first attempt fails at row 1 (load 512 - 10), the second
  // at row 2 (load 2 x 512 - (5 + 502)).
  std::vector<int32_t> twice = original;
  twice[2 * M + 2] = 5;
  twice[2 * M + 3] = twice[3 * M + 2] = 0;
  const std::vector<int32_t> twice_in = twice;
  HALC_solve_LDL_FIX(twice.data(), M, b.data(), x.data());
  for (int i = 0; i < M; i++) EXPECT_EQ(twice_in[i * M + i] + 502 + 517, twice[i * M + i]) << i;

  // A matrix that no loading rescues within M attempts still gives a finite solution.
  std::vector<int32_t> bad = {1 << 20, 1 << 20, 0, 0, 0,
                              1 << 20, -(1 << 30), 0, 0, 0,
                              0, 0, -(1 << 30), 0, 0,
                              0, 0, 0, -(1 << 30), 0,
                              0, 0, 0, 0, -(1 << 30)};
  HALC_solve_LDL_FIX(bad.data(), M, b.data(), x.data());
}

TEST(HalcCorrMatrix, MatchesDirectSumsWithAndWithoutShift) {
  for (double rms : {100.0, 12000.0}) {
    const int L = 80, order = 5;
    auto x = halc_test::WhiteNoise(L + order - 1 + L, rms, 17);
    std::vector<int32_t> XX(order * order), Xt(order);
    int rshifts = 0;
    HALC_corrMatrix_FIX(x.data(), L, order, 2, XX.data(), &rshifts);
    const int16_t* target = &x[order - 1 + 1];
    HALC_corrVector_FIX(x.data(), target, L, order, Xt.data(), rshifts);
    if (rms > 1000) EXPECT_GT(rshifts, 0);
    if (rms < 1000) EXPECT_EQ(0, rshifts);
    const double unit = std::ldexp(1.0, rshifts);
    for (int i = 0; i < order; i++) {
      for (int j = 0; j < order; j++) {
        double s = 0;
        for (int n = 0; n < L; n++) s += (double)x[order - 1 - i + n] * x[order - 1 - j + n];
        EXPECT_NEAR(s / unit, XX[i * order + j], 2.0 * L) << i << "," << j;
        EXPECT_EQ(XX[i * order + j], XX[j * order + i]);
      }
      double t = 0;
      for (int n = 0; n < L; n++) t += (double)x[order - 1 - i + n] * target[n];
      EXPECT_NEAR(t / unit, Xt[i], 2.0 * L) << i;
    }
  }
}

TEST(HalcResidualEnergyCovar, QuadraticFormAndItsBounds) {
  // e - 2 c'R + c'Wc for W = identity-like, in the matrix's units.
  const int D = 5;
  std::vector<int32_t> W(D * D, 0), R(D);
  for (int i = 0; i < D; i++) W[i * D + i] = 1 << 24;
  const int16_t c[D] = {1000, -2000, 8000, 3000, -500};  // Q14
  double cr = 0, cwc = 0;
  for (int i = 0; i < D; i++) {
    R[i] = (1 << 22) * (i + 1);
    cr += c[i] / 16384.0 * R[i];
    cwc += (c[i] / 16384.0) * (c[i] / 16384.0) * W[i * D + i];
  }
  const int32_t e = 1 << 28;
  int32_t r = HALC_residual_energy16_covar_FIX(c, W.data(), R.data(), e, D, 14);
  EXPECT_NEAR(e - 2 * cr + cwc, r, 1e-3 * e);
  // A prediction better than the energy allows is floored at 1.
  EXPECT_EQ(1, HALC_residual_energy16_covar_FIX(c, W.data(), R.data(), 1000, D, 14));
  // Zero taps leave the energy, up to the last bit.
  const int16_t zero[D] = {0, 0, 0, 0, 0};
  EXPECT_NEAR(e, HALC_residual_energy16_covar_FIX(zero, W.data(), R.data(), e, D, 14), 4);
}

TEST(HalcScaleVector32, Q26GainShiftsBy18) {
  int32_t v[3] = {1000, -1000, 1 << 20};
  HALC_scale_vector32_Q26_lshift_18(v, 1 << 26, 3);
  EXPECT_EQ(1000 << 18, v[0]);
  EXPECT_EQ(-1000 * (1 << 18), v[1]);
  EXPECT_EQ(0, v[2]);  // 2^38, truncated to 32 bits
}

}  // namespace
