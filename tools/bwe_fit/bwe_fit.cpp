// Fits the cepstrum mapping network of the 8 to 16 kHz bandwidth extender.
//
// bwe_fit <wideband.raw> <narrowband.raw> <out.cpp>
//   wideband.raw: 16-bit little-endian mono speech at 16 kHz; narrowband.raw: the same speech
//   at 8 kHz. Each 10 ms block of the narrowband copy runs through the extender's own upsampler
//   and analysis (so the network sees exactly what it will see in the receiver); the target is
//   the order-20 LPC cepstrum of the same frame of the wideband original. A 12-20-20 network
//   (tanh hidden layer, linear outputs, inputs and outputs scaled to +-1 by their ranges) is
//   trained by Adam on the mean squared error, with a fixed seed, and written as the C++
//   definition of bwe::kNetwork.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "modules/audio_coding/main/acm2/acm_bwe.h"

namespace {

using namespace TavroRTC::acm2;

const int kIn = bwe::kNbOrder, kHid = bwe::kHidden, kOut = bwe::kWbOrder;

std::vector<int16_t> ReadRaw(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return s;
}

struct Sample {
  float in[kIn];
  float out[kOut];
};

std::vector<Sample> Features(const std::vector<int16_t>& wb, const std::vector<int16_t>& nb) {
  std::vector<Sample> samples;
  AcmBwe upsampler;
  const size_t blocks = std::min(wb.size() / 160, nb.size() / 80);
  std::vector<int16_t> up_prev(160, 0), up_cur(160);
  float prev_a[kIn + 1] = {1.0f};
  float x[320], a[kIn + 1], r[kOut + 1], awb[kOut + 1];
  for (size_t b = 0; b < blocks; ++b) {
    upsampler.Upsample(&nb[b * 80], 80, up_cur.data());
    if (b > 0) {
      bwe::AnalysisFrame(up_prev.data(), up_cur.data(), x);
      Sample s;
      bwe::NarrowbandAnalysis(x, prev_a, a, s.in);
      bwe::AnalysisFrame(&wb[(b - 1) * 160], &wb[b * 160], x);
      bwe::Autocorrelation(x, 320, kOut, r);
      // Frames below about -55 dBFS carry no envelope worth learning.
      if (r[0] > 1e-5f * 320) {
        r[0] *= 1.0001f;  // a touch of white noise keeps the recursion well conditioned
        bwe::LevinsonDurbin(r, kOut, awb);
        bwe::LpcToCepstrum(awb, kOut, s.out);
        bool finite = true;
        for (float v : s.in) finite = finite && std::isfinite(v);
        for (float v : s.out) finite = finite && std::isfinite(v);
        if (finite) samples.push_back(s);
      }
    }
    up_prev = up_cur;
  }
  return samples;
}

struct Net {
  float w1[kHid][kIn], b1[kHid], w2[kOut][kHid], b2[kOut];
};

void Forward(const Net& n, const float* in, float* hidden, float* out) {
  for (int h = 0; h < kHid; ++h) {
    float u = n.b1[h];
    for (int i = 0; i < kIn; ++i) u += n.w1[h][i] * in[i];
    hidden[h] = std::tanh(u);
  }
  for (int o = 0; o < kOut; ++o) {
    float y = n.b2[o];
    for (int h = 0; h < kHid; ++h) y += n.w2[o][h] * hidden[h];
    out[o] = y;
  }
}

double Mse(const Net& n, const std::vector<Sample>& set) {
  double sum = 0;
  float hidden[kHid], out[kOut];
  for (const Sample& s : set) {
    Forward(n, s.in, hidden, out);
    for (int o = 0; o < kOut; ++o) sum += (out[o] - s.out[o]) * (out[o] - s.out[o]);
  }
  return set.empty() ? 0 : sum / (set.size() * kOut);
}

void PrintArray(FILE* f, const char* comment, const float* v, int count, int per_line) {
  fprintf(f, "    // %s\n    {", comment);
  for (int i = 0; i < count; ++i) {
    if (i % per_line == 0) fprintf(f, "\n        ");
    fprintf(f, "%.8gf,%s", v[i], (i % per_line == per_line - 1 || i == count - 1) ? "" : " ");
  }
  fprintf(f, "\n    },\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bwe_fit <wideband16k.raw> <narrowband8k.raw> <out.cpp>\n");
    return 2;
  }
  const std::vector<int16_t> wb = ReadRaw(argv[1]), nb = ReadRaw(argv[2]);
  std::vector<Sample> all = Features(wb, nb);
  if (all.size() < 1000) {
    fprintf(stderr, "bwe_fit: only %zu usable frames; need speech\n", all.size());
    return 1;
  }
  float in_min[kIn], in_max[kIn], out_min[kOut], out_max[kOut];
  for (int i = 0; i < kIn; ++i) in_min[i] = in_max[i] = all[0].in[i];
  for (int o = 0; o < kOut; ++o) out_min[o] = out_max[o] = all[0].out[o];
  for (const Sample& s : all) {
    for (int i = 0; i < kIn; ++i) in_min[i] = std::min(in_min[i], s.in[i]), in_max[i] = std::max(in_max[i], s.in[i]);
    for (int o = 0; o < kOut; ++o) out_min[o] = std::min(out_min[o], s.out[o]), out_max[o] = std::max(out_max[o], s.out[o]);
  }
  for (Sample& s : all) {
    for (int i = 0; i < kIn; ++i) s.in[i] = 2 * (s.in[i] - in_min[i]) / (in_max[i] - in_min[i] + 1e-6f) - 1;
    for (int o = 0; o < kOut; ++o) s.out[o] = 2 * (s.out[o] - out_min[o]) / (out_max[o] - out_min[o] + 1e-6f) - 1;
  }
  std::mt19937 rng(744);
  std::shuffle(all.begin(), all.end(), rng);
  const size_t holdout = all.size() / 10;
  std::vector<Sample> valid(all.begin(), all.begin() + holdout);
  std::vector<Sample> train(all.begin() + holdout, all.end());

  Net net, m = {}, v = {};
  {
    std::uniform_real_distribution<float> u1(-1.0f / std::sqrt(float(kIn)), 1.0f / std::sqrt(float(kIn)));
    std::uniform_real_distribution<float> u2(-1.0f / std::sqrt(float(kHid)), 1.0f / std::sqrt(float(kHid)));
    for (auto& row : net.w1) for (float& w : row) w = u1(rng);
    for (float& b : net.b1) b = 0;
    for (auto& row : net.w2) for (float& w : row) w = u2(rng);
    for (float& b : net.b2) b = 0;
  }
  float* p = reinterpret_cast<float*>(&net);
  float* pm = reinterpret_cast<float*>(&m);
  float* pv = reinterpret_cast<float*>(&v);
  const int params = sizeof(Net) / sizeof(float);
  const int kEpochs = 120, kBatch = 32;
  const float b1 = 0.9f, b2 = 0.999f;
  long step = 0;
  std::vector<float> grad(params);
  for (int epoch = 0; epoch < kEpochs; ++epoch) {
    const float lr = 3e-3f * std::pow(0.03f, float(epoch) / kEpochs);
    std::shuffle(train.begin(), train.end(), rng);
    for (size_t start = 0; start + kBatch <= train.size(); start += kBatch) {
      std::fill(grad.begin(), grad.end(), 0.0f);
      Net& g = *reinterpret_cast<Net*>(grad.data());
      for (size_t k = start; k < start + kBatch; ++k) {
        const Sample& s = train[k];
        float hidden[kHid], out[kOut], dh[kHid] = {};
        Forward(net, s.in, hidden, out);
        for (int o = 0; o < kOut; ++o) {
          const float d = 2 * (out[o] - s.out[o]) / (kBatch * kOut);
          g.b2[o] += d;
          for (int h = 0; h < kHid; ++h) {
            g.w2[o][h] += d * hidden[h];
            dh[h] += d * net.w2[o][h];
          }
        }
        for (int h = 0; h < kHid; ++h) {
          const float du = dh[h] * (1 - hidden[h] * hidden[h]);
          g.b1[h] += du;
          for (int i = 0; i < kIn; ++i) g.w1[h][i] += du * s.in[i];
        }
      }
      ++step;
      const float c1 = 1 - std::pow(b1, float(step)), c2 = 1 - std::pow(b2, float(step));
      for (int i = 0; i < params; ++i) {
        pm[i] = b1 * pm[i] + (1 - b1) * grad[i];
        pv[i] = b2 * pv[i] + (1 - b2) * grad[i] * grad[i];
        p[i] -= lr * (pm[i] / c1) / (std::sqrt(pv[i] / c2) + 1e-8f);
      }
    }
    if (epoch % 20 == 19 || epoch == kEpochs - 1) {
      fprintf(stderr, "bwe_fit: epoch %d: training mse %.5f, held-out mse %.5f\n", epoch + 1,
              Mse(net, train), Mse(net, valid));
    }
  }
  // A network that always answers the mean, for scale.
  {
    Net mean = {};
    for (const Sample& s : train) for (int o = 0; o < kOut; ++o) mean.b2[o] += s.out[o] / train.size();
    fprintf(stderr, "bwe_fit: %zu frames; held-out mse of the mean answer %.5f\n", all.size(),
            Mse(mean, valid));
  }

  FILE* f = fopen(argv[3], "w");
  if (!f) {
    fprintf(stderr, "bwe_fit: cannot write %s\n", argv[3]);
    return 1;
  }
  fprintf(f,
          "// The bandwidth extender's cepstrum mapping network. Generated by tools/bwe_fit from\n"
          "// espeak-ng speech (scripts/fit_bwe_network.sh); do not edit by hand.\n"
          "#include \"modules/audio_coding/main/acm2/acm_bwe.h\"\n\n"
          "namespace TavroRTC {\nnamespace acm2 {\nnamespace bwe {\n\n"
          "const Network kNetwork = {\n");
  PrintArray(f, "input weights, 20 x 12", &net.w1[0][0], kHid * kIn, 6);
  PrintArray(f, "hidden biases", net.b1, kHid, 5);
  PrintArray(f, "output weights, 20 x 20", &net.w2[0][0], kOut * kHid, 5);
  PrintArray(f, "output biases", net.b2, kOut, 5);
  PrintArray(f, "input minima", in_min, kIn, 6);
  PrintArray(f, "input maxima", in_max, kIn, 6);
  PrintArray(f, "output minima", out_min, kOut, 5);
  PrintArray(f, "output maxima", out_max, kOut, 5);
  fprintf(f, "};\n\n}  // namespace bwe\n}  // namespace acm2\n}  // namespace TavroRTC\n");
  fclose(f);
  return 0;
}
