// Trains the music detector's 25-15-2 network on the detector's own features of the committed
// fixtures and writes its 422 weights as a C++ source file.
//
// Usage: md_weights <speech_16000.wav> <music_16000.wav> <output .cpp>
//
// Targets per 10 ms frame: output 0 is +1 for music and -1 for speech; output 1 (voice
// activity) is +1 where the frame's level is within 40 dB of the fixture's loudest frames, -1
// below. Full-batch Adam on the squared error of tanh units, in double precision with a fixed
// seed and a fixed number of epochs, so the same inputs always give the same file. The ten
// values that the network's description fixes (the first five and the last five weights) are
// held at their places.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "modules/audio_processing/md/music_detector.h"
#include "modules/audio_processing/md/music_detector_internal.h"

namespace {

using tavro_apm::kMdFeatures;
using tavro_apm::kMdHidden;
using tavro_apm::kMdOutputs;
using tavro_apm::kMdWeightCount;

constexpr double kFixedFirst[5] = {-0.0941125, -0.302976, -0.603555, -0.19393, -0.185983};
constexpr double kFixedLast[5] = {-9.85, -4.82386, 3.71333, 3.87308, 3.52558};
constexpr int kEpochs = 400;
constexpr double kLearningRate = 0.01;

std::vector<int16_t> ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0) return {};
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t size = b[pos + 4] | b[pos + 5] << 8 | b[pos + 6] << 16 |
                          static_cast<uint32_t>(b[pos + 7]) << 24;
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

struct Sample {
  double f[kMdFeatures];
  double target[kMdOutputs];
  double weight;
};

void CollectFeatures(void* context, const float* features) {
  auto* out = static_cast<std::vector<std::vector<double>>*>(context);
  out->emplace_back(features, features + kMdFeatures);
}

// Features of every 10 ms frame of a 16 kHz fixture, with the activity target per frame.
bool Analyse(const std::vector<int16_t>& audio, double music, std::vector<Sample>* samples) {
  MusicDetector* md = nullptr;
  if (TavroRtcMd_Create(&md) != 0 || TavroRtcMd_Init(md, 16000) != 0) return false;
  std::vector<std::vector<double>> features;
  tavro_apm::MdSetFeatureSink(md, CollectFeatures, &features);
  const size_t frames = audio.size() / 160;
  std::vector<double> level(frames);
  double loudest = 0.0;
  for (size_t k = 0; k < frames; ++k) {
    uint32_t out = 0;
    TavroRtcMd_Process(md, &audio[160 * k], 160, &out);
    double e = 0.0;
    for (int i = 0; i < 160; ++i) e += static_cast<double>(audio[160 * k + i]) * audio[160 * k + i];
    level[k] = 10.0 * std::log10(e / 160.0 + 1.0);
    loudest = std::fmax(loudest, level[k]);
  }
  TavroRtcMd_Free(md);
  if (features.size() != frames) return false;
  for (size_t k = 10; k < frames; ++k) {  // the first frames run on unsettled averages
    Sample s;
    for (int i = 0; i < kMdFeatures; ++i) s.f[i] = features[k][i];
    s.target[0] = music;
    s.target[1] = level[k] > loudest - 40.0 ? 1.0 : -1.0;
    s.weight = 1.0;
    samples->push_back(s);
  }
  return true;
}

bool IsFixed(int index) { return index < 5 || index >= kMdWeightCount - 5; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: md_weights <speech_16000.wav> <music_16000.wav> <output.cpp>\n");
    return 2;
  }
  const std::vector<int16_t> speech = ReadWav(argv[1]);
  const std::vector<int16_t> music = ReadWav(argv[2]);
  if (speech.empty() || music.empty()) {
    fprintf(stderr, "md_weights: cannot read the fixtures\n");
    return 1;
  }
  std::vector<Sample> samples;
  if (!Analyse(speech, -1.0, &samples)) return 1;
  const size_t speech_count = samples.size();
  if (!Analyse(music, 1.0, &samples)) return 1;
  const size_t music_count = samples.size() - speech_count;
  // Each class weighs half of the loss, whatever the fixtures' lengths.
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i].weight = 0.5 / (i < speech_count ? speech_count : music_count);
  }

  std::vector<double> w(kMdWeightCount);
  uint32_t seed = 0x4d445747u;
  for (int i = 0; i < kMdWeightCount; ++i) {
    seed = seed * 1664525u + 1013904223u;
    w[i] = 0.2 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
  }
  for (int i = 0; i < 5; ++i) {
    w[i] = kFixedFirst[i];
    w[kMdWeightCount - 5 + i] = kFixedLast[i];
  }

  std::vector<double> m(kMdWeightCount, 0.0), v(kMdWeightCount, 0.0), g(kMdWeightCount);
  const int out_base = kMdHidden * (kMdFeatures + 1);
  double loss = 0.0;
  for (int epoch = 1; epoch <= kEpochs; ++epoch) {
    std::fill(g.begin(), g.end(), 0.0);
    loss = 0.0;
    for (const Sample& s : samples) {
      double hidden[kMdHidden];
      for (int j = 0; j < kMdHidden; ++j) {
        const double* wj = &w[j * (kMdFeatures + 1)];
        double sum = wj[0];
        for (int k = 0; k < kMdFeatures; ++k) sum += wj[k + 1] * s.f[k];
        hidden[j] = std::tanh(sum);
      }
      double dhidden[kMdHidden] = {};
      for (int o = 0; o < kMdOutputs; ++o) {
        const double* wo = &w[out_base + o * (kMdHidden + 1)];
        double sum = wo[0];
        for (int j = 0; j < kMdHidden; ++j) sum += wo[j + 1] * hidden[j];
        const double y = std::tanh(sum);
        const double err = y - s.target[o];
        loss += s.weight * err * err;
        const double dsum = s.weight * 2.0 * err * (1.0 - y * y);
        double* go = &g[out_base + o * (kMdHidden + 1)];
        go[0] += dsum;
        for (int j = 0; j < kMdHidden; ++j) {
          go[j + 1] += dsum * hidden[j];
          dhidden[j] += dsum * wo[j + 1];
        }
      }
      for (int j = 0; j < kMdHidden; ++j) {
        const double dsum = dhidden[j] * (1.0 - hidden[j] * hidden[j]);
        double* gj = &g[j * (kMdFeatures + 1)];
        gj[0] += dsum;
        for (int k = 0; k < kMdFeatures; ++k) gj[k + 1] += dsum * s.f[k];
      }
    }
    const double b1 = 0.9, b2 = 0.999;
    for (int i = 0; i < kMdWeightCount; ++i) {
      if (IsFixed(i)) continue;
      m[i] = b1 * m[i] + (1 - b1) * g[i];
      v[i] = b2 * v[i] + (1 - b2) * g[i] * g[i];
      const double mh = m[i] / (1 - std::pow(b1, epoch));
      const double vh = v[i] / (1 - std::pow(b2, epoch));
      w[i] -= kLearningRate * mh / (std::sqrt(vh) + 1e-8);
    }
  }

  FILE* out = fopen(argv[3], "w");
  if (out == nullptr) {
    fprintf(stderr, "md_weights: cannot write %s\n", argv[3]);
    return 1;
  }
  fprintf(out,
          "// Generated by tools/md_weights from media_engine/testdata/speech/speech_16000.wav and\n"
          "// media_engine/testdata/music/music_16000.wav (scripts/make_music_fixture.sh); do not edit.\n"
          "// %d epochs, final weighted loss %.4f.\n"
          "#include \"modules/audio_processing/md/music_detector_internal.h\"\n\n"
          "namespace tavro_apm {\n\n"
          "const float kMdNetworkWeights[kMdWeightCount] = {\n",
          kEpochs, loss);
  for (int i = 0; i < kMdWeightCount; ++i) {
    fprintf(out, "%s%.9gf,%s", i % 6 == 0 ? "    " : " ", w[i], i % 6 == 5 ? "\n" : "");
  }
  fprintf(out, "\n};\n\n}  // namespace tavro_apm\n");
  fclose(out);
  printf("md_weights: %zu speech and %zu music frames, loss %.4f\n", speech_count, music_count, loss);
  return 0;
}
