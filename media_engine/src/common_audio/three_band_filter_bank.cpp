/*
 * Analysis cuts the chunk into three decimated branches, runs four sparse filters on each branch
 * and forms each band as a cosine-weighted sum of the twelve results. Synthesis goes the other
 * way: it mixes the bands with the same cosine table, filters the mixes and interleaves the three
 * output phases. Row b + 3s selects the filter and the table entry in both directions. The two
 * directions share the scratch buffers, while their filters are separate objects with separate
 * histories.
 */
#include "common_audio/three_band_filter_bank.h"

#include <cmath>
#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace {

const size_t kBankSparsity = 4;
const size_t kBankCoeffsPerRow = 4;
const size_t kBankModulationRows = ThreeBandFilterBank::kNumBands * kBankSparsity;

// Prototype low-pass in polyphase rows; rows 6 to 11 mirror rows 5 to 0, which keeps the
// prototype symmetric.
const float kBankLowpassCoeffs[kBankModulationRows][kBankCoeffsPerRow] = {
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
void BankTakeEveryThird(const float* in, size_t split_length, size_t offset, float* out) {
  // With offset 2, for example, this takes in[2], in[5], in[8] and so on.
  for (size_t k = 0; k < split_length; ++k) {
    out[k] = in[ThreeBandFilterBank::kNumBands * k + offset];
  }
}

}  // namespace

// The initialisers rely on the declaration order of the members: in_buffer_ comes first, and the
// other two take their sizes from it. A length of 480 gives 160 samples per band and 12 x 160
// floats of filter output.
ThreeBandFilterBank::ThreeBandFilterBank(size_t length)
    : in_buffer_(CheckedDivExact(length, kNumBands)),
      out_buffer_(in_buffer_.size()),
      filtered_(kBankModulationRows * in_buffer_.size()) {
  // s is the outer loop so that the filters are appended in row order 0 to 11; Analysis and
  // Synthesis index both vectors by row.
  for (size_t s = 0; s < kBankSparsity; ++s) {
    for (size_t b = 0; b < kNumBands; ++b) {
      const size_t row = b + kNumBands * s;
      // Rows 0-2 sit at offset 0, 3-5 at 1, 6-8 at 2 and 9-11 at 3.
      analysis_filters_.emplace_back(
          new SparseFIRFilter(kBankLowpassCoeffs[row], kBankCoeffsPerRow, kBankSparsity, s));
      synthesis_filters_.emplace_back(
          new SparseFIRFilter(kBankLowpassCoeffs[row], kBankCoeffsPerRow, kBankSparsity, s));
    }
  }
  for (size_t r = 0; r < kBankModulationRows; ++r) {
    for (size_t b = 0; b < kNumBands; ++b) {
      dct_modulation_[r][b] = static_cast<float>(
          2 * std::cos(2 * M_PI * r * (2 * b + 1) / static_cast<double>(kBankModulationRows)));
    }
  }
}

ThreeBandFilterBank::~ThreeBandFilterBank() = default;

void ThreeBandFilterBank::Analysis(const float* in, size_t length, float* const* out) {
  TAVRO_CHECK_EQ(in_buffer_.size(), TavroRTC::CheckedDivExact(length, kNumBands));
  const size_t split_length = in_buffer_.size();
  // Every row's filter output first, then each band as one sum over the rows (in the order
  // b = 0..2, s = 0..3), so that each band is written in a single pass.
  const float* rows[kBankModulationRows];
  // rows and m are both filled in visit order (rows 0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11), so a
  // weight and its filter output stay paired.
  size_t visit = 0;
  for (size_t b = 0; b < kNumBands; ++b) {
    // The offsets run downwards: b = 0 reads offset 2, b = 1 offset 1 and b = 2 offset 0.
    BankTakeEveryThird(in, split_length, kNumBands - 1 - b, in_buffer_.data());
    for (size_t s = 0; s < kBankSparsity; ++s, ++visit) {
      const size_t row = b + kNumBands * s;
      float* const v = &filtered_[row * split_length];
      analysis_filters_[row]->Filter(in_buffer_.data(), split_length, v);
      rows[visit] = v;
    }
  }
  for (size_t c = 0; c < kNumBands; ++c) {
    float m[kBankModulationRows];
    visit = 0;
    for (size_t b = 0; b < kNumBands; ++b) {
      for (size_t s = 0; s < kBankSparsity; ++s, ++visit)
        m[visit] = dct_modulation_[b + kNumBands * s][c];
    }
    // Four rows per pass, adding on in row order (the same sums as one long chain).
    float* const band = out[c];
    // Assigns where the later passes add, so out needs no clearing beforehand. The input has been
    // read in full by this point.
    for (size_t k = 0; k < split_length; ++k) {
      band[k] = m[0] * rows[0][k] + m[1] * rows[1][k] + m[2] * rows[2][k] + m[3] * rows[3][k];
    }
    for (size_t first = kBankSparsity; first < kBankModulationRows; first += kBankSparsity) {
      const float* const r0 = rows[first];
      const float* const r1 = rows[first + 1];
      const float* const r2 = rows[first + 2];
      const float* const r3 = rows[first + 3];
      const float m0 = m[first], m1 = m[first + 1], m2 = m[first + 2], m3 = m[first + 3];
      for (size_t k = 0; k < split_length; ++k) {
        // Written without += because that would sum the four products first and round differently
        // from the single chain.
        band[k] = band[k] + m0 * r0[k] + m1 * r1[k] + m2 * r2[k] + m3 * r3[k];
      }
    }
  }
}

void ThreeBandFilterBank::Synthesis(const float* const* in, size_t split_length, float* out) {
  TAVRO_CHECK_EQ(in_buffer_.size(), split_length);
  const float* const in0 = in[0];
  const float* const in1 = in[1];
  const float* const in2 = in[2];
  for (size_t b = 0; b < kNumBands; ++b) {
    for (size_t s = 0; s < kBankSparsity; ++s) {
      const size_t row = b + kNumBands * s;
      const float m0 = dct_modulation_[row][0];
      const float m1 = dct_modulation_[row][1];
      const float m2 = dct_modulation_[row][2];
      // in_buffer_ holds the modulated input here, and filtered_ needs just its first four slots,
      // which are overwritten for each phase.
      float* const u = in_buffer_.data();
      for (size_t k = 0; k < split_length; ++k) u[k] = m0 * in0[k] + m1 * in1[k] + m2 * in2[k];
      synthesis_filters_[row]->Filter(u, split_length, &filtered_[s * split_length]);
    }
    // Phase b of the output: the four filters' sum, times 3 to restore the energy lost by the
    // decimation.
    const float* const f0 = &filtered_[0];
    const float* const f1 = &filtered_[split_length];
    const float* const f2 = &filtered_[2 * split_length];
    const float* const f3 = &filtered_[3 * split_length];
    const float gain = static_cast<float>(kNumBands);
    for (size_t k = 0; k < split_length; ++k) {
      out_buffer_[k] = gain * f0[k] + gain * f1[k] + gain * f2[k] + gain * f3[k];
    }
    // Puts phase b at positions b, b + 3, b + 6 and so on. The later phases still read the input
    // after this write, so out must not overlap the input bands.
    for (size_t k = 0; k < split_length; ++k) out[kNumBands * k + b] = out_buffer_[k];
  }
}

}  // namespace TavroRTC
