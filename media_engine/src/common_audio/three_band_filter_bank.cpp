#include "common_audio/three_band_filter_bank.h"

#include <cmath>
#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

const size_t kSparsity = 4;
const size_t kNumCoeffs = 4;
const size_t kModulationRows = ThreeBandFilterBank::kNumBands * kSparsity;

// Prototype low-pass in polyphase rows; rows 6 to 11 mirror rows 5 to 0, which keeps the
// prototype symmetric.
const float kLowpassCoeffs[kModulationRows][kNumCoeffs] = {
    {-0.000477489986f, -0.00496888021f, 0.165471181f, 0.00425495999f},
    {-0.00173287001f, -0.0158577804f, 0.149890035f, 0.00994112995f},
    {-0.0030481501f, -0.0253608208f, 0.121545419f, 0.0115799299f},
    {-0.00383508997f, -0.0298276693f, 0.0854317471f, 0.00983211957f},
    {-0.00346945995f, -0.0258788597f, 0.0476044118f, 0.00607594009f},
    {-0.00154716999f, -0.0113607598f, 0.0138745802f, 0.00186353002f},
    {0.00186353002f, 0.0138745802f, -0.0113607598f, -0.00154716999f},
    {0.00607594009f, 0.0476044118f, -0.0258788597f, -0.00346945995f},
    {0.00983211957f, 0.0854317471f, -0.0298276693f, -0.00383508997f},
    {0.0115799299f, 0.121545419f, -0.0253608208f, -0.0030481501f},
    {0.00994112995f, 0.149890035f, -0.0158577804f, -0.00173287001f},
    {0.00425495999f, 0.165471181f, -0.00496888021f, -0.000477489986f},
};

// out[k] = in[3k + offset]: one polyphase branch of the full-band signal.
void TakeEveryThird(const float* in, size_t split_length, size_t offset, float* out) {
  for (size_t k = 0; k < split_length; ++k) {
    out[k] = in[ThreeBandFilterBank::kNumBands * k + offset];
  }
}

// out[3k + offset] += 3 in[k]: the factor restores the energy lost by the decimation.
void AddEveryThird(const float* in, size_t split_length, size_t offset, float* out) {
  for (size_t k = 0; k < split_length; ++k) {
    out[ThreeBandFilterBank::kNumBands * k + offset] +=
        ThreeBandFilterBank::kNumBands * in[k];
  }
}

}  // namespace

ThreeBandFilterBank::ThreeBandFilterBank(size_t length)
    : in_buffer_(CheckedDivExact(length, kNumBands)), out_buffer_(in_buffer_.size()) {
  for (size_t s = 0; s < kSparsity; ++s) {
    for (size_t b = 0; b < kNumBands; ++b) {
      const size_t row = b + kNumBands * s;
      // Rows 0-2 sit at offset 0, 3-5 at 1, 6-8 at 2 and 9-11 at 3.
      analysis_filters_.emplace_back(
          new SparseFIRFilter(kLowpassCoeffs[row], kNumCoeffs, kSparsity, s));
      synthesis_filters_.emplace_back(
          new SparseFIRFilter(kLowpassCoeffs[row], kNumCoeffs, kSparsity, s));
    }
  }
  dct_modulation_.resize(kModulationRows, std::vector<float>(kNumBands));
  for (size_t r = 0; r < kModulationRows; ++r) {
    for (size_t b = 0; b < kNumBands; ++b) {
      dct_modulation_[r][b] = static_cast<float>(
          2 * std::cos(2 * M_PI * r * (2 * b + 1) / static_cast<double>(kModulationRows)));
    }
  }
}

ThreeBandFilterBank::~ThreeBandFilterBank() = default;

void ThreeBandFilterBank::Analysis(const float* in, size_t length, float* const* out) {
  TAVRO_CHECK_EQ(in_buffer_.size(), TavroRTC::CheckedDivExact(length, kNumBands));
  const size_t split_length = in_buffer_.size();
  for (size_t b = 0; b < kNumBands; ++b) {
    memset(out[b], 0, split_length * sizeof(*out[b]));
  }
  for (size_t b = 0; b < kNumBands; ++b) {
    TakeEveryThird(in, split_length, kNumBands - 1 - b, in_buffer_.data());
    for (size_t s = 0; s < kSparsity; ++s) {
      const size_t row = b + kNumBands * s;
      analysis_filters_[row]->Filter(in_buffer_.data(), split_length, out_buffer_.data());
      for (size_t c = 0; c < kNumBands; ++c) {
        const float m = dct_modulation_[row][c];
        for (size_t k = 0; k < split_length; ++k) out[c][k] += m * out_buffer_[k];
      }
    }
  }
}

void ThreeBandFilterBank::Synthesis(const float* const* in, size_t split_length, float* out) {
  TAVRO_CHECK_EQ(in_buffer_.size(), split_length);
  memset(out, 0, kNumBands * split_length * sizeof(*out));
  for (size_t b = 0; b < kNumBands; ++b) {
    for (size_t s = 0; s < kSparsity; ++s) {
      const size_t row = b + kNumBands * s;
      for (size_t k = 0; k < split_length; ++k) {
        float sum = 0.f;
        for (size_t c = 0; c < kNumBands; ++c) sum += dct_modulation_[row][c] * in[c][k];
        in_buffer_[k] = sum;
      }
      synthesis_filters_[row]->Filter(in_buffer_.data(), split_length, out_buffer_.data());
      AddEveryThird(out_buffer_.data(), split_length, b, out);
    }
  }
}

}  // namespace TavroRTC
