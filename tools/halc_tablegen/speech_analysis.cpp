#include "speech_analysis.h"

#include <algorithm>
#include <cmath>

#include "tablegen_util.h"

namespace halc_tablegen {

namespace {

constexpr double kSilenceRms = 60.0;      // frames quieter than this train no spectra
constexpr double kVoicingThreshold = 0.5;  // mean normalised pitch correlation of a voiced frame
constexpr double kLagWindowHz = 60.0;      // Gaussian lag window of the LPC analysis
constexpr double kWhiteNoise = 1e-4;       // noise floor added to r[0]

// LPC of a windowed span; false for silence.
bool WindowedLpc(const std::vector<double>& x, int start, int len, int order, int fs,
                 std::vector<double>* a) {
  std::vector<double> w(len);
  for (int i = 0; i < len; i++) {
    int idx = start + i;
    double v = (idx >= 0 && idx < (int)x.size()) ? x[idx] : 0.0;
    w[i] = v * std::sin(M_PI * (i + 0.5) / len);
  }
  std::vector<double> r = Autocorrelation(w.data(), len, order + 1);
  if (r[0] <= 1e-3) return false;
  r[0] *= 1.0 + kWhiteNoise;
  for (int k = 1; k <= order; k++) {
    double t = 2 * M_PI * kLagWindowHz * k / fs;
    r[k] *= std::exp(-0.5 * t * t);
  }
  Levinson(r, order, a);
  return true;
}

// Normalised cross-correlation between x[t..t+n) and x[t-lag..t-lag+n).
double Ncc(const std::vector<double>& x, int t, int n, int lag) {
  double c = 0, e0 = 0, e1 = 0;
  for (int i = 0; i < n; i++) {
    int a = t + i, b = t + i - lag;
    if (a < 0 || b < 0 || a >= (int)x.size()) continue;
    c += x[a] * x[b];
    e0 += x[a] * x[a];
    e1 += x[b] * x[b];
  }
  return (e0 > 0 && e1 > 0) ? c / std::sqrt(e0 * e1) : 0.0;
}

// Solves the 5 x 5 system m b = v by Gaussian elimination with partial pivoting.
void Solve5(double m[5][5], double v[5], double b[5]) {
  for (int c = 0; c < 5; c++) {
    int piv = c;
    for (int r = c + 1; r < 5; r++)
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    for (int k = 0; k < 5; k++) std::swap(m[c][k], m[piv][k]);
    std::swap(v[c], v[piv]);
    if (std::fabs(m[c][c]) < 1e-12) {
      for (int k = 0; k < 5; k++) b[k] = 0;
      return;
    }
    for (int r = c + 1; r < 5; r++) {
      double f = m[r][c] / m[c][c];
      for (int k = c; k < 5; k++) m[r][k] -= f * m[c][k];
      v[r] -= f * v[c];
    }
  }
  for (int r = 4; r >= 0; r--) {
    double s = v[r];
    for (int k = r + 1; k < 5; k++) s -= m[r][k] * b[k];
    b[r] = s / m[r][r];
  }
}

}  // namespace

std::vector<FrameAnalysis> AnalyseSpeech(const std::vector<int16_t>& pcm,
                                         const AnalysisSettings& s) {
  const int fs = s.fs_hz, fs_k = fs / 1000;
  const int N = 20 * fs_k, L = 5 * fs_k;
  const int min_lag = 2 * fs_k, max_lag = 18 * fs_k;
  std::vector<double> x(pcm.begin(), pcm.end());
  int frames = (int)x.size() / N;
  std::vector<FrameAnalysis> out(frames);

  // Residual of the whole signal with each frame's own filter.
  std::vector<double> res(x.size(), 0.0);
  std::vector<std::vector<double>> lpcs(frames);
  for (int f = 0; f < frames; f++) {
    std::vector<double> a;
    int start = f * N - 5 * fs_k;
    if (!WindowedLpc(x, start, N + 10 * fs_k, s.lpc_order, fs, &a)) a.assign(s.lpc_order, 0.0);
    lpcs[f] = a;
    for (int n = f * N; n < (f + 1) * N; n++) {
      double p = 0;
      for (int k = 0; k < s.lpc_order; k++)
        if (n - 1 - k >= 0) p += a[k] * x[n - 1 - k];
      res[n] = x[n] - p;
    }
  }

  for (int f = 1; f + 1 < frames; f++) {
    FrameAnalysis& fa = out[f];
    int t0 = f * N;
    double e = 0;
    for (int n = t0; n < t0 + N; n++) e += x[n] * x[n];
    double rms = std::sqrt(e / N);
    fa.silent = rms < kSilenceRms;
    for (int k = 0; k < 4; k++) {
      double r = 0;
      for (int n = t0 + k * L; n < t0 + (k + 1) * L; n++) r += res[n] * res[n];
      fa.residual_rms[k] = std::sqrt(r / L);
    }
    if (!fa.silent) LpcToNlsf(lpcs[f], &fa.nlsf);
    if (fa.silent) continue;

    // Frame lag: the shortest lag whose summed correlation is within 10 % of the best.
    std::vector<double> c(max_lag + 1, 0.0);
    double best = -1;
    // Above 8 kHz every other lag first, then the skipped neighbours of promising ones.
    int coarse = fs_k > 8 ? 2 : 1;
    auto score = [&](int lag) {
      double v = 0;
      for (int k = 0; k < 4; k++) v += Ncc(x, t0 + k * L - L / 2, 2 * L, lag) / 4;
      return v;
    };
    std::vector<bool> done(max_lag + 2, false);
    for (int lag = min_lag; lag <= max_lag; lag += coarse) {
      c[lag] = score(lag);
      done[lag] = true;
      best = std::max(best, c[lag]);
    }
    for (int lag = min_lag; lag <= max_lag; lag++) {
      if (done[lag]) continue;
      double nb = std::max(c[lag - 1], lag + 1 <= max_lag ? c[lag + 1] : -1.0);
      c[lag] = nb >= 0.8 * best ? score(lag) : nb - 1e-9;
      best = std::max(best, c[lag]);
    }
    int frame_lag = max_lag;
    for (int lag = min_lag; lag <= max_lag; lag++) {
      bool peak = (lag == min_lag || c[lag] >= c[lag - 1]) && (lag == max_lag || c[lag] >= c[lag + 1]);
      if (peak && c[lag] >= 0.9 * best) {
        frame_lag = lag;
        break;
      }
    }
    fa.voiced = best > kVoicingThreshold;
    if (!fa.voiced) {
      // Offset type of an unvoiced frame from the sparseness of its residual: the variation of
      // the log energy of ten 2 ms blocks, through the encoder's sigmoid rule.
      int bl = 2 * fs_k;
      double v = 0, prev = 0;
      for (int b = 0; b < 10; b++) {
        double be = 0;
        for (int n = t0 + b * bl; n < t0 + (b + 1) * bl; n++) be += res[n] * res[n];
        double l = 128.0 * std::log2(be + bl);
        if (b > 0) v += std::fabs(l - prev);
        prev = l;
      }
      double sparseness = 1.0 / (1.0 + std::exp(-(v - 640) * 0.1 / 32.0));
      fa.offset_type = sparseness > 0.75 ? 0 : 1;
      continue;
    }
    double pred_energy = 0, res_energy = 0;
    for (int k = 0; k < 4; k++) {
      int span = std::max(2, frame_lag / 10);
      int lag = frame_lag;
      double bc = -2;
      for (int l = std::max(min_lag, frame_lag - span); l <= std::min(max_lag, frame_lag + span); l++) {
        double v = Ncc(x, t0 + k * L - L / 2, 2 * L, l);
        if (v > bc) {
          bc = v;
          lag = l;
        }
      }
      fa.lags[k] = lag;
      // Five taps around the lag by least squares on the residual, lightly regularised.
      double m[5][5] = {}, vec[5] = {}, b[5];
      int sf = t0 + k * L;
      for (int n = sf; n < sf + L; n++) {
        double col[5];
        for (int j = 0; j < 5; j++) {
          int idx = n - lag + 2 - j;
          col[j] = idx >= 0 ? res[idx] : 0.0;
        }
        for (int i = 0; i < 5; i++) {
          vec[i] += col[i] * res[n];
          for (int j = 0; j < 5; j++) m[i][j] += col[i] * col[j];
        }
      }
      double tr = 0;
      for (int i = 0; i < 5; i++) tr += m[i][i];
      for (int i = 0; i < 5; i++) m[i][i] += 0.01 * tr / 5 + 1e-6;
      Solve5(m, vec, b);
      for (int j = 0; j < 5; j++) fa.ltp[k][j] = std::min(28000.0, std::max(-16000.0, b[j] * 16384)) / 16384;
      for (int n = sf; n < sf + L; n++) {
        double p = 0;
        for (int j = 0; j < 5; j++) {
          int idx = n - lag + 2 - j;
          if (idx >= 0) p += fa.ltp[k][j] * res[idx];
        }
        res_energy += res[n] * res[n];
        pred_energy += (res[n] - p) * (res[n] - p);
      }
    }
    // The encoder picks offset type 0 for a voiced frame whose LTP coding gain exceeds 1 dB.
    double gain_db = 10 * std::log10((res_energy + 1) / (pred_energy + 1));
    fa.offset_type = gain_db > 1.0 ? 0 : 1;
  }
  return out;
}

std::vector<std::vector<double>> HighbandNlsfs(const std::vector<int16_t>& pcm,
                                               const std::vector<int>& taps) {
  // Upper band at 8 kHz: high[k] = sum (-1)^n a[n] h[2k - n], h = x / 2.
  int half = (int)pcm.size() / 2;
  std::vector<double> high(half, 0.0);
  for (int k = 0; k < half; k++) {
    double acc = 0;
    for (int n = 0; n < (int)taps.size(); n++) {
      int t = 2 * k - n;
      if (t < 0) break;
      acc += ((n & 1) ? -1.0 : 1.0) * taps[n] / 32768.0 * (pcm[t] * 0.5);
    }
    high[k] = acc;
  }
  std::vector<std::vector<double>> out;
  const int win = 160, hop = 40;  // 20 ms windows every 5 ms at 8 kHz
  for (int start = 0; start + win <= half; start += hop) {
    double e = 0;
    for (int i = start; i < start + win; i++) e += high[i] * high[i];
    if (std::sqrt(e / win) < 30.0) continue;
    std::vector<double> a, w;
    if (!WindowedLpc(high, start, win, 8, 8000, &a)) continue;
    if (LpcToNlsf(a, &w)) out.push_back(w);
  }
  return out;
}

}  // namespace halc_tablegen
