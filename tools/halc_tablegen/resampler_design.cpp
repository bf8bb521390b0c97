/*
 * Computes the resampler's fixed-point filter tables and writes them as C arrays, each group with
 * its measured quality in a comment. WriteResamplerTables runs the designs in output order: each
 * one finds real-valued coefficients, rounds them to Q14 or Q15, and measures the response of the
 * rounded values, so the printed figures describe the emitted numbers. The FIR designs share one
 * path, from LsFir through Solve to QuantiseWithSum. Frequencies are in radians per sample, with
 * pi as the Nyquist frequency. Nothing is random and no state is kept between designs.
 */
#include "resampler_design.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

namespace halc_tablegen {
namespace {

using cd = std::complex<double>;
using Row = std::vector<long long>;

// f must hold exactly one conversion for a double; output beyond 63 characters is cut.
std::string F(const char* f, double a) {
  char b[64];
  std::snprintf(b, sizeof b, f, a);
  return b;
}

// The floor of 1e-12 makes an exact zero read as -240 dB instead of minus infinity.
double Db(double x) { return 20.0 * std::log10(std::max(x, 1e-12)); }

// ---- All-pass half-band pairs (elliptic half-band by the Valenzuela-Constantinides closed form).

double IPow(double q, int n) {
  // n = 0 gives 1, which the first term of the numerator series in HalfbandCoefs relies on.
  double r = 1;
  for (int i = 0; i < n; i++) r *= q;
  return r;
}

// Returns n_coefs all-pass coefficients for sections in z^-2. transition must lie between 0 and
// 0.5; at 0.5 k becomes 0 and the division by k below breaks down. For 0.1, k is tan(0.2 pi)
// squared, about 0.528.
std::vector<double> HalfbandCoefs(int n_coefs, double transition) {
  double k = std::tan((1 - transition * 2) * M_PI / 4);
  k *= k;
  double kksqrt = std::pow(1 - k * k, 0.25);
  double e = 0.5 * (1 - kksqrt) / (1 + kksqrt);
  double e2 = e * e, e4 = e2 * e2;
  // Truncated series for the elliptic nome: e + 2e^5 + 15e^9 + 150e^13.
  double q = e * (1 + e4 * (2 + e4 * (15 + 150 * e4)));
  int order = 2 * n_coefs + 1;
  std::vector<double> c;
  for (int index = 0; index < n_coefs; index++) {
    int cc = index + 1;
    double num = 0, den = 0;
    // These alternating sums are theta function series with the common factor 2 left out, which is
    // why den gets 0.5 rather than 1 afterwards. The exponents grow with the square of i, so 40
    // terms are ample for a small q.
    for (int i = 0, j = 1; i < 40; i++, j = -j) num += IPow(q, i * (i + 1)) * std::sin((2 * i + 1) * cc * M_PI / order) * j;
    for (int i = 1, j = -1; i < 40; i++, j = -j) den += IPow(q, i * i) * std::cos(2 * i * cc * M_PI / order) * j;
    num *= std::pow(q, 0.25);
    den += 0.5;
    double ww = num / den, wwsq = ww * ww;
    double x = std::sqrt((1 - wwsq * k) * (1 - wwsq / k)) / (1 + wwsq);
    c.push_back((1 - x) / (1 + x));
  }
  return c;
}

// Takes twice the signal frequency, because the sections work on z^-2. Each factor has magnitude
// 1, so a chain changes only the phase, and an empty chain returns 1.
cd AllpassChain(const std::vector<double>& a, double w2) {
  cd z = std::polar(1.0, -w2), r = 1;
  for (double ai : a) r *= (ai + z) / (1.0 + ai * z);
  return r;
}

// Half-band response (A0(z^2) + z^-1 A1(z^2)) / 2 at w.
double HalfbandMag(const std::vector<double>& a0, const std::vector<double>& a1, double w) {
  // The branches add up where their phases agree and cancel where they are opposite. At w = 0 both
  // terms are 1 and the result is 1; at w = pi the delay turns the second into -1 and the result
  // is 0.
  return std::abs(0.5 * (AllpassChain(a0, 2 * w) + std::polar(1.0, -w) * AllpassChain(a1, 2 * w)));
}

struct HalfbandDesign {
  Row q0, q1;
  // Largest absolute deviation in the pass band, and the highest level left in the stop band, so a
  // lower stop_db is better.
  double pass_dev_db, stop_db;
};

// Deals the sorted coefficients alternately to the two branches, tries both assignments and keeps
// the one with the lower stop band. With an even n_coefs both branches get the same number, which
// the fixed array sizes in WriteResamplerTables depend on.
HalfbandDesign DesignHalfband(int n_coefs, double transition) {
  std::vector<double> c = HalfbandCoefs(n_coefs, transition);
  std::sort(c.begin(), c.end());
  HalfbandDesign best{};
  best.stop_db = 1e9;
  for (int swap = 0; swap < 2; swap++) {
    HalfbandDesign d;
    std::vector<double> a0, a1;
    for (int i = 0; i < n_coefs; i++) {
      long long v = std::llround(c[i] * 32768.0);
      ((i % 2 == swap) ? d.q0 : d.q1).push_back(v);
    }
    for (long long v : d.q0) a0.push_back(v / 32768.0);
    for (long long v : d.q1) a1.push_back(v / 32768.0);
    // The measured edges lie symmetrically around pi / 2: a transition of 0.1 gives 0.3 pi and 0.7
    // pi.
    double wp = (0.5 - 2 * transition) * M_PI, ws = (0.5 + 2 * transition) * M_PI;
    d.pass_dev_db = 0;
    d.stop_db = -1e9;
    for (int i = 0; i <= 2000; i++) {
      double w = M_PI * i / 2000;
      double m = HalfbandMag(a0, a1, w);
      if (w <= wp) d.pass_dev_db = std::max(d.pass_dev_db, std::fabs(Db(m)));
      if (w >= ws) d.stop_db = std::max(d.stop_db, Db(m));
    }
    if (d.stop_db < best.stop_db) best = d;
  }
  return best;
}

// ---- Weighted least squares FIR design against a complex target.

struct Band {
  // Band edges in radians per sample. LsFir puts the same number of grid points on a band whatever
  // its width, so weight applies per point, not per unit of bandwidth.
  double lo, hi, weight;
  bool pass;  // target e^{j w tau} (pass) or 0 (stop)
};

// Gaussian elimination with partial pivoting; the arguments are copies because they are reduced in
// place. For rows {0, 2} and {1, 1} with b = {4, 5}, the swap brings the 1 into the pivot
// position, and back substitution gives x[1] = 2, then x[0] = 3.
std::vector<double> Solve(std::vector<std::vector<double>> M, std::vector<double> b) {
  int n = (int)b.size();
  for (int c = 0; c < n; c++) {
    int p = c;
    for (int r = c + 1; r < n; r++)
      if (std::fabs(M[r][c]) > std::fabs(M[p][c])) p = r;
    std::swap(M[c], M[p]);
    std::swap(b[c], b[p]);
    for (int r = c + 1; r < n; r++) {
      double f = M[r][c] / M[c][c];
      for (int k = c; k < n; k++) M[r][k] -= f * M[c][k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (int r = n - 1; r >= 0; r--) {
    double s = b[r];
    for (int k = r + 1; k < n; k++) s -= M[r][k] * x[k];
    x[r] = s / M[r][r];
  }
  return x;
}

// Taps h[0..T-1] minimising sum W |G(w) sum_k h[k] e^{jwk} - D(w)|^2, D = e^{jw tau} in pass
// bands, 0 in stop bands; G is the response of what precedes the FIR.
template <class Pre>
std::vector<double> LsFir(int T, double tau, const std::vector<Band>& bands, Pre pre) {
  // Builds the normal equations M h = b by summing over the grid. The taps are real, so only the
  // real parts of the complex products enter.
  std::vector<std::vector<double>> M(T, std::vector<double>(T, 0.0));
  std::vector<double> b(T, 0.0);
  const int grid = 512;
  for (const Band& band : bands) {
    for (int i = 0; i <= grid; i++) {
      double w = band.lo + (band.hi - band.lo) * i / grid;
      cd g = pre(w);
      double g2 = std::norm(g);
      cd d = band.pass ? std::polar(1.0, w * tau) : cd(0, 0);
      for (int k = 0; k < T; k++) {
        // Real part of conj(g e^{jwk}) g e^{jwl}: the phase of g drops out and only its power is
        // left.
        for (int l = 0; l < T; l++) M[k][l] += band.weight * g2 * std::cos(w * (l - k));
        // Re(conj(g e^{jwk}) d)
        b[k] += band.weight * std::real(std::conj(g * std::polar(1.0, w * k)) * d);
      }
    }
  }
  // A tiny ridge keeps the pivots away from zero when the bands leave part of the spectrum free,
  // as in the fractional interpolator. It is negligible beside the diagonal there, which is 513
  // (one per grid point).
  for (int k = 0; k < T; k++) M[k][k] += 1e-9;
  return Solve(M, b);
}

// Uses e^{+jwk}, the sign LsFir uses for its target, so a delay tau is a position counted along
// the taps.
cd FirResponse(const std::vector<double>& h, double w) {
  cd r = 0;
  for (size_t k = 0; k < h.size(); k++) r += h[k] * std::polar(1.0, w * (double)k);
  return r;
}

// Quantises taps to Q(q) with an exact sum.
Row QuantiseWithSum(const std::vector<double>& h, double scale, long long sum) {
  Row r;
  long long s = 0;
  for (double v : h) {
    r.push_back(std::llround(v * scale));
    s += r.back();
  }
  size_t big = 0;
  for (size_t k = 1; k < r.size(); k++)
    if (std::llabs(r[k]) > std::llabs(r[big])) big = k;
  // The largest tap takes the whole remainder, where it matters least in proportion. Three taps of
  // 1/3 in Q15 round to 10923 each, 32769 in all; for a sum of 32768 the first becomes 10922. h
  // must not be empty.
  r[big] += sum - s;
  return r;
}

// ---- AR2 + polyphase down FIR.

struct DownDesign {
  Row table;  // a1, a2 (Q14), then the taps of each phase (Q14)
  double pass_dev_db, stop_db;
};

// The feedback terms are added in the recursion, hence the minus signs here. The ARMA4 tables use
// the opposite sign for a1 and a2.
cd Ar2(double a1, double a2, double w) {
  return 1.0 / (1.0 - a1 * std::polar(1.0, -w) - a2 * std::polar(1.0, -2 * w));
}

// Response of phase p's taps (Q14 rows) after the AR2, as the signal sees it.
void MeasureDown(const Row& table, int T, int P, double wp, double ws, double* pass_dev, double* stop) {
  double a1 = table[0] / 16384.0, a2 = table[1] / 16384.0;
  *pass_dev = 0;
  *stop = -1e9;
  // Each phase is measured as a filter of its own, and the figures keep the worst over all phases.
  for (int p = 0; p < P; p++) {
    std::vector<double> h;
    for (int k = 0; k < T; k++) h.push_back(table[2 + p * T + k] / 16384.0);
    for (int i = 0; i <= 1000; i++) {
      double w = M_PI * i / 1000;
      double m = std::abs(Ar2(a1, a2, w) * FirResponse(h, w));
      if (w <= wp) *pass_dev = std::max(*pass_dev, std::fabs(Db(m)));
      if (w >= ws) *stop = std::max(*stop, Db(m));
    }
  }
}

DownDesign DesignDown(int T, int P, double wp, double ws) {
  // Centres the phase delays c + p / P on the middle of the taps. For T = 16 and P = 3, c is 7.167
  // and the phases sit at 7.167, 7.5 and 7.833, with mean 7.5.
  double c = (T - 1) / 2.0 - (P - 1) / (2.0 * P);
  std::vector<Band> bands = {{0, wp, 1.0, true}, {ws, M_PI, 10.0, false}};
  DownDesign best{};
  best.stop_db = 1e9;
  const double radii[] = {0.0, 0.3, 0.5, 0.6, 0.7, 0.75, 0.8, 0.85};
  for (double r : radii) {
    // With radius 0 the angle has no effect, so one pass is enough; the other radii try 13 angles
    // from 0 to the stop edge.
    for (int t = 0; t <= (r == 0.0 ? 0 : 12); t++) {
      double theta = ws * t / 12;
      double a1 = 2 * r * std::cos(theta), a2 = -r * r;
      long long q1 = std::llround(a1 * 16384), q2 = std::llround(a2 * 16384);
      double dc = 16384.0 / (16384 - q1 - q2);
      // Skips poles with too much gain at DC, since the taps must sum to 16384 / dc and would lose
      // precision. Radius 0.75 at angle 0 gives exactly 16 and taps summing to 1024, which still
      // passes; 0.85 gives about 44 and is dropped.
      if (dc > 16 || dc <= 0) continue;
      double qa1 = q1 / 16384.0, qa2 = q2 / 16384.0;
      Row table = {q1, q2};
      for (int p = 0; p < P; p++) {
        // Fits the taps to the rounded poles, so they make up for the response the table will
        // really have.
        std::vector<double> h = LsFir(T, c + (double)p / P, bands, [&](double w) { return Ar2(qa1, qa2, w); });
        Row q = QuantiseWithSum(h, 16384.0, 16384 - q1 - q2);
        table.insert(table.end(), q.begin(), q.end());
      }
      DownDesign d;
      d.table = table;
      MeasureDown(table, T, P, wp, ws, &d.pass_dev_db, &d.stop_db);
      // Trades the two errors in one figure: with a deviation of 0.5 dB the second term is -40, so
      // a stop band below -40 dB gains nothing more. Stop bands below -60 dB are never rewarded.
      double cost = std::max(d.stop_db, -60.0 + 40.0 * d.pass_dev_db);
      double best_cost = std::max(best.stop_db, -60.0 + 40.0 * best.pass_dev_db);
      if (cost < best_cost) best = d;
    }
  }
  return best;
}

// ---- ARMA4: fourth-order inverse Chebyshev low-pass, bilinear transform.

struct Arma4Design {
  Row table;  // per section: a1, a2, c, gain mantissa (Q14), gain shift
  double pass_dev_db, stop_db;
};

cd Arma4Response(const Row& t, double w) {
  cd z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w), r = 1;
  for (int s = 0; s < 2; s++) {
    const long long* c = &t[5 * s];
    // Undoes the mantissa and shift split made in DesignArma4.
    double g = c[3] / std::pow(2.0, 14 + c[4]);
    r *= g * (1.0 + c[2] / 16384.0 * z1 + z2) / (1.0 + c[0] / 16384.0 * z1 + c[1] / 16384.0 * z2);
  }
  return r;
}

Arma4Design DesignArma4(double ws, double atten_db, double wp) {
  const int N = 4;
  // Ripple factor from the stop-band attenuation: 35 dB gives about 0.0178, and mu comes to about
  // 1.18.
  double eps = 1.0 / std::sqrt(std::pow(10.0, atten_db / 10) - 1);
  double mu = std::asinh(1 / eps) / N;
  double Ws = 2 * std::tan(ws / 2);  // prewarped stop edge, T = 1
  Row table;
  // Each k yields one conjugate pole pair and one zero pair, hence one second-order section.
  for (int k = 1; k <= N / 2; k++) {
    double th = (2 * k - 1) * M_PI / (2 * N);
    cd s1(-std::sinh(mu) * std::sin(th), std::cosh(mu) * std::cos(th));
    // Inverse Chebyshev poles are the reciprocals of the Chebyshev ones, scaled by the stop edge.
    cd pole = Ws / s1;
    cd zp = (2.0 + pole) / (2.0 - pole);
    // The zeros lie on the imaginary axis and so land on the unit circle. That fixes the z^-2
    // coefficient of the numerator at 1, and the table needn't store it.
    double zero_w = Ws / std::cos(th);
    cd zz = (2.0 + cd(0, zero_w)) / (2.0 - cd(0, zero_w));
    long long a1 = std::llround(-2 * zp.real() * 16384), a2 = std::llround(std::norm(zp) * 16384);
    long long c = std::llround(-2 * zz.real() * 16384);
    // Taken from the rounded a1, a2 and c, so that rounding them doesn't shift the section's unit
    // gain at DC.
    double g = (16384.0 + a1 + a2) / (32768.0 + c);
    // Raises the shift until the mantissa is at least 8192, to keep its precision. A gain of 0.1
    // starts at 1638.4 and needs a shift of 3, giving 13107; a gain of 0.5 or more keeps shift 0.
    int shift = 0;
    while (g * std::pow(2.0, 14 + shift) < 8192) shift++;
    long long m = std::llround(g * std::pow(2.0, 14 + shift));
    table.insert(table.end(), {a1, a2, c, m, shift});
  }
  Arma4Design d{table, 0, -1e9};
  for (int i = 0; i <= 2000; i++) {
    double w = M_PI * i / 2000;
    double m = std::abs(Arma4Response(table, w));
    if (w <= wp) d.pass_dev_db = std::max(d.pass_dev_db, std::fabs(Db(m)));
    if (w >= ws) d.stop_db = std::max(d.stop_db, Db(m));
  }
  return d;
}

}  // namespace

void WriteResamplerTables(CWriter* w) {
  // Half-band pairs.
  HalfbandDesign lq = DesignHalfband(2, 0.1);
  // Six coefficients make three per branch, as the [3] arrays below declare; the low-quality pair
  // has one per branch, so only element 0 of each row is written.
  HalfbandDesign hq = DesignHalfband(6, 0.04);
  w->Comment("Designed: all-pass half-band pairs, (A0(z^2) + z^-1 A1(z^2)) / 2 with first-order\n"
             " * sections (a + z^-2) / (1 + a z^-2), Q15, elliptic by the Valenzuela-Constantinides closed\n"
             " * form. Low quality (2x decimator, 2x and 4x interpolators): one section per branch, pass\n"
             " * band to 0.3 of the high rate's Nyquist-relative band (0.15 fs), stop band from 0.35 fs;\n"
             " * measured: pass-band deviation " + F("%.3f", lq.pass_dev_db) + " dB, stop band " +
             F("%.1f", lq.stop_db) + " dB.\n"
             " * High quality (2x interpolator): three sections per branch, pass band to 0.21 fs, stop\n"
             " * band from 0.29 fs of the output rate; measured: pass-band deviation " +
             F("%.4f", hq.pass_dev_db) + " dB, stop band " + F("%.1f", hq.stop_db) + " dB.");
  w->Raw("const int16_t HALC_resampler_up2_lq_0 = " + std::to_string(lq.q0[0]) + ";\n");
  w->Raw("const int16_t HALC_resampler_up2_lq_1 = " + std::to_string(lq.q1[0]) + ";\n\n");
  w->Array("const int16_t HALC_resampler_up2_hq_0[3]", hq.q0);
  w->Array("const int16_t HALC_resampler_up2_hq_1[3]", hq.q1);

  // Down FIRs.
  struct DownSpec {
    const char* name;
    // Number of distinct fractional positions: at 3/8 each output advances 8/3 input samples, so
    // the positions repeat after three outputs.
    int P;
    double ratio;  // output / input
    int T;
  };
  const DownSpec specs[] = {{"3_4", 3, 0.75, 16}, {"2_3", 2, 2.0 / 3, 16}, {"1_2", 1, 0.5, 16},
                            {"3_8", 3, 0.375, 16}, {"1_3", 1, 1.0 / 3, 16}};
  w->Comment("Designed: AR2 + polyphase down FIRs, y[n] = x[n] + a1 y[n-1] + a2 y[n-2] (a1, a2 Q14, the\n"
             " * pole pair chosen from a grid), then 16 taps per phase (Q14) by weighted least squares on\n"
             " * the AR2's quantised response, each phase summing to 16384 - a1 - a2 (unit gain at DC).\n"
             " * Goals, relative to the output's Nyquist frequency Fo: pass band to 0.8 Fo, stop band from\n"
             " * 1.2 Fo (what lands there aliases only into the transition band). Table: a1, a2, then the\n"
             " * phases in order.");
  for (const DownSpec& s : specs) {
    // The output's Nyquist frequency seen at the input rate. For 3/4 it is 0.75 pi, which puts the
    // pass edge at 0.6 pi and the stop edge at 0.9 pi.
    double fo = s.ratio * M_PI;
    DownDesign d = DesignDown(s.T, s.P, 0.8 * fo, std::min(M_PI, 1.2 * fo));
    w->Comment(std::string("Down FIR ") + s.name + ": measured pass-band deviation " + F("%.3f", d.pass_dev_db) +
               " dB, stop band " + F("%.1f", d.stop_db) + " dB.");
    w->Array("const int16_t HALC_Resampler_" + std::string(s.name) + "_COEFS[" + std::to_string(2 + s.P * s.T) + "]",
             d.table, 16);
  }
  {
    // The sizes declared below are 2 + P * T, here 8 and 10, and have to change along with these
    // arguments.
    DownDesign d3 = DesignDown(6, 1, 0.2 * M_PI, 0.5 * M_PI);
    DownDesign d23 = DesignDown(4, 2, 0.45 * M_PI, 0.9 * M_PI);
    w->Comment("Designed as above for the pitch analysis's decimators (low quality): 1/3 with 6 taps, pass\n"
               " * band to 0.6 Fo, stop band from 1.5 Fo, measured deviation " + F("%.3f", d3.pass_dev_db) +
               " dB, stop band " + F("%.1f", d3.stop_db) + " dB;\n * 2/3 with 4 taps per phase, pass band to 0.68 Fo, stop band "
               "from 1.35 Fo, measured deviation " + F("%.3f", d23.pass_dev_db) + " dB, stop band " +
               F("%.1f", d23.stop_db) + " dB.");
    w->Array("const int16_t HALC_Resampler_1_3_COEFS_LQ[8]", d3.table);
    w->Array("const int16_t HALC_Resampler_2_3_COEFS_LQ[10]", d23.table);
  }

  // ARMA4.
  w->Comment("Designed: ARMA4 low-passes of the 44.1 kHz input paths, fourth-order inverse Chebyshev\n"
             " * (35 dB stop band from 1.25 Fo of the output rate), bilinear transform; two sections\n"
             " * g (1 + c z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2), each with unit gain at DC; per section\n"
             " * a1, a2, c (Q14), the gain's mantissa (Q14) and shift (g = mantissa x 2^-(14 + shift)).");
  for (int out : {80, 120, 160, 240, 320}) {
    double fo = M_PI * out / 441.0;
    // The cap at 0.98 pi keeps the prewarping tangent finite; the widest case, 320, reaches about
    // 0.91 pi and stays below it.
    Arma4Design d = DesignArma4(std::min(1.25 * fo, 0.98 * M_PI), 35.0, 0.5 * fo);
    w->Comment(std::to_string(out) + "/441: measured deviation to 0.5 Fo " + F("%.3f", d.pass_dev_db) +
               " dB, stop band " + F("%.1f", d.stop_db) + " dB.");
    w->Array("const int16_t HALC_Resampler_" + std::to_string(out) + "_441_ARMA4_COEFS[10]", d.table);
  }

  // Fractional interpolator.
  std::vector<Row> phases;
  double worst = 0;
  for (int p = 0; p < 72; p++) {
    // Runs from about 2.003 to 2.497. The mirrored phase has delay 5 - tau, which is what
    // reversing six taps produces.
    double tau = 2.0 + (p + 0.5) / 144.0;
    // There is no stop band, so the response above half the band is left free.
    std::vector<double> h = LsFir(6, tau, {{0, 0.5 * M_PI, 1.0, true}}, [](double) { return cd(1, 0); });
    Row q = QuantiseWithSum(h, 32768.0, 32768);
    std::vector<double> hq2;
    for (long long v : q) hq2.push_back(v / 32768.0);
    for (int i = 0; i <= 500; i++) {
      double wv = 0.5 * M_PI * i / 500;
      // The difference is complex, so errors of both gain and delay count.
      worst = std::max(worst, std::abs(FirResponse(hq2, wv) - std::polar(1.0, wv * tau)));
    }
    phases.push_back(q);
  }
  w->Comment("Designed: the fractional interpolator, 144 phases of 6 taps (Q15), phase p for the position\n"
             " * 2 + (p + 0.5) / 144 between taps, by least squares over half its input's band (the whole\n"
             " * band of a 2x interpolated signal), each phase summing to 32768; phase 143 - p is phase p\n"
             " * reversed, so phases 0..71 are stored. Measured: largest error against the ideal delay up\n"
             " * to half the band " + F("%.1f", Db(worst)) + " dB.");
  w->Array2("const int16_t HALC_resampler_frac_FIR_144[72][6]", phases, 6);
}

}  // namespace halc_tablegen
