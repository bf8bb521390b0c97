// Fits the voice and noise mixtures of the pitch-based voice-activity estimator on the
// estimator's own features and writes them, with the two windows of the spectral-peak search,
// as vad_gmm_tables.cpp.
//
// Usage: vad_gmm_fit <speech_16000.wav> <output .cpp>
//   (media_engine/testdata/speech/speech_16000.wav; the output replaces
//   audio_engine_private/src/modules/audio_processing/vad/vad_gmm_tables.cpp)
//
// Window choices:
//   analysis window: Hann over 240 samples without zero ends, 0.5 - 0.5 cos(2 pi (n + 1) / 241);
//   lag window: Gaussian for 60 Hz of bandwidth expansion at 16 kHz,
//               exp(-0.5 (2 pi 60 k / 16000)^2), k = 0..16.
// The features come from the library's VadAudioProc, whose compiled windows must equal these
// (the tool refuses to write otherwise: rebuild and run again after changing them).
//
// Training data, every 10 ms frame that VadAudioProc does not mark as silence:
//   voice: the speech fixture at active levels of -20, -30 and -40 dBFS;
//   noise: white noise, pink noise and babble (six copies of the fixture, time-reversed and
//          shifted by different offsets, summed) at RMS levels of -20, -30 and -40 dBFS.
// Each mixture has 12 full-covariance components, fitted by EM (k-means++ start, fixed seed,
// 200 iterations, a 1e-3 ridge on the standardised covariances). The three components whose
// log-weights lie closest to the fixed first three log-weights are moved to the front and
// take those values; the stored log-weight of a component is ln(weight) - 0.5 ln((2 pi)^3
// det(covariance)), so that exp(log-weight - 0.5 d' C d) is its weighted density.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "modules/audio_processing/vad/vad_audio_proc.h"
#include "modules/audio_processing/vad/vad_gmm_tables.h"

namespace {

constexpr int kD = 3;
constexpr int kK = 12;
constexpr int kIterations = 200;
constexpr double kRidge = 1e-3;
constexpr double kFixedVoice[3] = {-13.979, -11.9528, -13.2396};
constexpr double kFixedNoise[3] = {-10.9423, -11.0848, -13.6768};

using Vec = std::array<double, kD>;
using Mat = std::array<std::array<double, kD>, kD>;

std::vector<int16_t> ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
  if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0) return {};
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size =
        b[pos + 4] | b[pos + 5] << 8 | b[pos + 6] << 16 | static_cast<uint32_t>(b[pos + 7]) << 24;
    if (size > b.size() - pos - 8) return {};
    if (memcmp(&b[pos], "data", 4) == 0) {
      std::vector<int16_t> s(size / 2);
      for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>(b[pos + 8 + 2 * i] | b[pos + 9 + 2 * i] << 8);
      }
      return s;
    }
    pos += 8 + size + (size & 1);
  }
  return {};
}

double Rms(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v * v;
  return std::sqrt(s / x.size());
}

// Level of the frames within 30 dB of the loudest.
double ActiveRms(const std::vector<double>& x) {
  double loudest = 0;
  std::vector<double> frames;
  for (size_t i = 0; i + 160 <= x.size(); i += 160) {
    double s = 0;
    for (size_t n = 0; n < 160; ++n) s += x[i + n] * x[i + n];
    frames.push_back(std::sqrt(s / 160));
    loudest = std::max(loudest, frames.back());
  }
  double s = 0;
  size_t c = 0;
  for (double r : frames) {
    if (r > loudest * 0.0316) {
      s += r * r;
      ++c;
    }
  }
  return std::sqrt(s / c);
}

std::vector<int16_t> AtLevel(const std::vector<double>& x, double level_rms, double dbfs) {
  const double g = 32768.0 * std::pow(10.0, dbfs / 20.0) / level_rms;
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, x[i] * g))));
  }
  return out;
}

void AddFeatures(const std::vector<int16_t>& signal, std::vector<Vec>* out) {
  TavroRTC::VadAudioProc proc;
  TavroRTC::AudioFeatures features;
  for (size_t i = 0; i + 160 <= signal.size(); i += 160) {
    proc.ExtractFeatures(&signal[i], 160, 100.0, &features);
    if (features.num_frames == 0 || features.silence) continue;
    for (size_t k = 0; k < features.num_frames; ++k) {
      out->push_back(
          {features.log_pitch_gain[k], features.spectral_peak[k], features.pitch_lag_hz[k]});
    }
  }
}

double Det(const Mat& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Mat Inverse(const Mat& m) {
  const double d = Det(m);
  Mat r;
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / d;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / d;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / d;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / d;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / d;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / d;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / d;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / d;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / d;
  return r;
}

struct Gmm {
  double log_weight[kK];
  Vec mean[kK];
  Mat covar_inverse[kK];
};

// EM in standardised coordinates; the result is in the features' own units.
Gmm Fit(const std::vector<Vec>& data, const double* fixed, double* final_loglik) {
  const size_t n = data.size();
  Vec mu{}, sd{};
  for (const Vec& x : data) {
    for (int d = 0; d < kD; ++d) mu[d] += x[d] / n;
  }
  for (const Vec& x : data) {
    for (int d = 0; d < kD; ++d) sd[d] += (x[d] - mu[d]) * (x[d] - mu[d]) / n;
  }
  for (int d = 0; d < kD; ++d) sd[d] = std::sqrt(sd[d]) + 1e-9;
  std::vector<Vec> z(n);
  for (size_t i = 0; i < n; ++i) {
    for (int d = 0; d < kD; ++d) z[i][d] = (data[i][d] - mu[d]) / sd[d];
  }

  // k-means++ start.
  std::mt19937 gen(77);
  Vec means[kK];
  means[0] = z[std::uniform_int_distribution<size_t>(0, n - 1)(gen)];
  std::vector<double> dist(n);
  for (int k = 1; k < kK; ++k) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
      double best = 1e300;
      for (int j = 0; j < k; ++j) {
        double s = 0;
        for (int d = 0; d < kD; ++d) s += (z[i][d] - means[j][d]) * (z[i][d] - means[j][d]);
        best = std::min(best, s);
      }
      dist[i] = best;
      total += best;
    }
    double pick = std::uniform_real_distribution<double>(0, total)(gen);
    size_t chosen = 0;
    for (; chosen + 1 < n && pick > dist[chosen]; ++chosen) pick -= dist[chosen];
    means[k] = z[chosen];
  }
  Mat covars[kK];
  double weights[kK];
  for (int k = 0; k < kK; ++k) {
    weights[k] = 1.0 / kK;
    covars[k] = Mat{};
    for (int d = 0; d < kD; ++d) covars[k][d][d] = 0.25;
  }

  std::vector<std::array<double, kK>> resp(n);
  double loglik = 0;
  for (int it = 0; it < kIterations; ++it) {
    Mat inv[kK];
    double norm[kK];
    for (int k = 0; k < kK; ++k) {
      inv[k] = Inverse(covars[k]);
      norm[k] = std::log(weights[k]) - 0.5 * std::log(std::pow(2 * M_PI, kD) * Det(covars[k]));
    }
    loglik = 0;
    for (size_t i = 0; i < n; ++i) {
      double lp[kK], mx = -1e300;
      for (int k = 0; k < kK; ++k) {
        Vec c;
        for (int d = 0; d < kD; ++d) c[d] = z[i][d] - means[k][d];
        double q = 0;
        for (int a = 0; a < kD; ++a) {
          for (int b = 0; b < kD; ++b) q += c[a] * inv[k][a][b] * c[b];
        }
        lp[k] = norm[k] - 0.5 * q;
        mx = std::max(mx, lp[k]);
      }
      double s = 0;
      for (int k = 0; k < kK; ++k) s += std::exp(lp[k] - mx);
      loglik += mx + std::log(s);
      for (int k = 0; k < kK; ++k) resp[i][k] = std::exp(lp[k] - mx) / s;
    }
    for (int k = 0; k < kK; ++k) {
      double nk = 1e-12;
      Vec m{};
      for (size_t i = 0; i < n; ++i) {
        nk += resp[i][k];
        for (int d = 0; d < kD; ++d) m[d] += resp[i][k] * z[i][d];
      }
      for (int d = 0; d < kD; ++d) m[d] /= nk;
      Mat c{};
      for (size_t i = 0; i < n; ++i) {
        for (int a = 0; a < kD; ++a) {
          for (int b = 0; b < kD; ++b) {
            c[a][b] += resp[i][k] * (z[i][a] - m[a]) * (z[i][b] - m[b]);
          }
        }
      }
      for (int a = 0; a < kD; ++a) {
        for (int b = 0; b < kD; ++b) c[a][b] /= nk;
        c[a][a] += kRidge;
      }
      means[k] = m;
      covars[k] = c;
      weights[k] = std::max(nk / n, 1e-6);
    }
  }
  *final_loglik = loglik / n;

  // Back to the features' units.
  Gmm g;
  for (int k = 0; k < kK; ++k) {
    Mat c;
    for (int a = 0; a < kD; ++a) {
      g.mean[k][a] = means[k][a] * sd[a] + mu[a];
      for (int b = 0; b < kD; ++b) c[a][b] = covars[k][a][b] * sd[a] * sd[b];
    }
    g.covar_inverse[k] = Inverse(c);
    g.log_weight[k] = std::log(weights[k]) - 0.5 * std::log(std::pow(2 * M_PI, kD) * Det(c));
  }

  // The three components nearest to the fixed log-weights go first and take them.
  int order[kK];
  bool used[kK] = {};
  for (int f = 0; f < 3; ++f) {
    int best = -1;
    for (int k = 0; k < kK; ++k) {
      if (!used[k] && (best < 0 || std::fabs(g.log_weight[k] - fixed[f]) <
                                       std::fabs(g.log_weight[best] - fixed[f]))) {
        best = k;
      }
    }
    used[best] = true;
    order[f] = best;
  }
  for (int k = 0, next = 3; k < kK; ++k) {
    if (!used[k]) order[next++] = k;
  }
  Gmm sorted;
  for (int k = 0; k < kK; ++k) {
    sorted.log_weight[k] = k < 3 ? fixed[k] : g.log_weight[order[k]];
    sorted.mean[k] = g.mean[order[k]];
    sorted.covar_inverse[k] = g.covar_inverse[order[k]];
  }
  return sorted;
}

std::string Num(double v) {
  char b[40];
  snprintf(b, sizeof(b), "%.17g", v);  // round-trips: the tool reads its own windows back
  return b;
}

void WriteGmm(FILE* f, const char* name, const Gmm& g) {
  fprintf(f, "const double k%sGmmWeights[kVadGmmComponents] = {\n", name);
  for (int k = 0; k < kK; ++k) fprintf(f, "    %s,\n", Num(g.log_weight[k]).c_str());
  fprintf(f, "};\n\nconst double k%sGmmMeans[kVadGmmComponents][kVadGmmDimension] = {\n", name);
  for (int k = 0; k < kK; ++k) {
    fprintf(f, "    {%s, %s, %s},\n", Num(g.mean[k][0]).c_str(), Num(g.mean[k][1]).c_str(),
            Num(g.mean[k][2]).c_str());
  }
  fprintf(f,
          "};\n\nconst double k%sGmmCovarInverse[kVadGmmComponents][kVadGmmDimension]"
          "[kVadGmmDimension] = {\n",
          name);
  for (int k = 0; k < kK; ++k) {
    const Mat& c = g.covar_inverse[k];
    fprintf(f, "    {{%s, %s, %s},\n     {%s, %s, %s},\n     {%s, %s, %s}},\n",
            Num(c[0][0]).c_str(), Num(c[0][1]).c_str(), Num(c[0][2]).c_str(), Num(c[1][0]).c_str(),
            Num(c[1][1]).c_str(), Num(c[1][2]).c_str(), Num(c[2][0]).c_str(), Num(c[2][1]).c_str(),
            Num(c[2][2]).c_str());
  }
  fprintf(f, "};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <speech_16000.wav> <output.cpp>\n", argv[0]);
    return 2;
  }
  double window[240], lag[17];
  for (int n = 0; n < 240; ++n) window[n] = 0.5 - 0.5 * std::cos(2 * M_PI * (n + 1) / 241.0);
  for (int k = 0; k < 17; ++k) lag[k] = std::exp(-0.5 * std::pow(2 * M_PI * 60.0 * k / 16000.0, 2));
  for (int n = 0; n < 240; ++n) {
    if (std::fabs(window[n] - TavroRTC::kVadAnalysisWindow[n]) > 1e-12) {
      fprintf(stderr, "compiled analysis window differs: write it, rebuild, run again\n");
      return 1;
    }
  }
  for (int k = 0; k < 17; ++k) {
    if (std::fabs(lag[k] - TavroRTC::kVadLagWindow[k]) > 1e-12) {
      fprintf(stderr, "compiled lag window differs: write it, rebuild, run again\n");
      return 1;
    }
  }

  const std::vector<int16_t> speech16 = ReadWav(argv[1]);
  if (speech16.empty()) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<double> speech(speech16.begin(), speech16.end());
  const double speech_level = ActiveRms(speech);

  std::mt19937 gen(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  const size_t n = speech.size();
  std::vector<double> white(n), pink(n), babble(n, 0.0);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (size_t i = 0; i < n; ++i) {
    white[i] = normal(gen);
    const double w = normal(gen);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    pink[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    b6 = w * 0.115926;
  }
  for (int c = 0; c < 6; ++c) {
    const size_t offset = (c + 1) * n / 7;
    for (size_t i = 0; i < n; ++i) babble[i] += speech[n - 1 - (i + offset) % n];
  }

  std::vector<Vec> voice, noise;
  for (double dbfs : {-20.0, -30.0, -40.0}) {
    AddFeatures(AtLevel(speech, speech_level, dbfs), &voice);
    AddFeatures(AtLevel(white, Rms(white), dbfs), &noise);
    AddFeatures(AtLevel(pink, Rms(pink), dbfs), &noise);
    AddFeatures(AtLevel(babble, Rms(babble), dbfs), &noise);
  }
  double voice_ll = 0, noise_ll = 0;
  const Gmm voice_gmm = Fit(voice, kFixedVoice, &voice_ll);
  const Gmm noise_gmm = Fit(noise, kFixedNoise, &noise_ll);

  FILE* f = fopen(argv[2], "w");
  if (f == nullptr) {
    fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  fprintf(f,
          "// Generated by tools/vad_gmm_fit from media_engine/testdata/speech/speech_16000.wav "
          "with\n// white, pink and babble noise; do not edit. Frames: %zu voice, %zu noise; mean "
          "log-likelihood\n// %.4f (voice), %.4f (noise).\n",
          voice.size(), noise.size(), voice_ll, noise_ll);
  fprintf(f,
          "#include \"modules/audio_processing/vad/vad_gmm_tables.h\"\n\nnamespace TavroRTC {\n\n");
  fprintf(f, "const double kVadAnalysisWindow[kVadAnalysisWindowLength] = {\n");
  for (int i = 0; i < 240; ++i)
    fprintf(f, "%s%s,%s", i % 4 == 0 ? "    " : " ", Num(window[i]).c_str(),
            i % 4 == 3 ? "\n" : "");
  fprintf(f, "};\n\nconst double kVadLagWindow[kVadLpcOrder + 1] = {\n");
  for (int i = 0; i < 17; ++i) fprintf(f, "    %s,\n", Num(lag[i]).c_str());
  fprintf(f, "};\n\n");
  WriteGmm(f, "Voice", voice_gmm);
  WriteGmm(f, "Noise", noise_gmm);
  fprintf(f, "}  // namespace TavroRTC\n");
  fclose(f);
  printf("voice %zu frames, noise %zu frames\n", voice.size(), noise.size());
  return 0;
}
