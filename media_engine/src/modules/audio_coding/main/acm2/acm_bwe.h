// Bandwidth extension of narrowband speech (decoded at 8 kHz) to 16 kHz: the 4-8 kHz band is
// synthesised from the narrowband residual, folded into the high band, shaped by a wideband
// spectral envelope that a small network predicts from the narrowband one, and levelled against
// the narrowband envelope. The receiver upsamples each 10 ms block (Upsample) and then extends
// it; the output lags the input by one block. 32-bit floating point throughout, samples
// normalised to +-1. Nothing allocates after construction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {
namespace acm2 {

// The analysis frame: two 10 ms blocks at 16 kHz. Each call takes half of it.
const int kBweNumSamples = 320;

namespace bwe {

const int kNbOrder = 12;   // narrowband LPC order and cepstrum length
const int kWbOrder = 20;   // wideband LPC order and cepstrum length
const int kHidden = 20;    // hidden units of the mapping network

// The cepstrum mapping network: 12 narrowband cepstral values in, 20 wideband ones out, one
// tanh hidden layer; inputs and outputs are scaled by their training ranges. 744 values, fitted
// by tools/bwe_fit from speech (see scripts/fit_bwe_network.sh).
struct Network {
  float input_weights[kHidden][kNbOrder];
  float hidden_bias[kHidden];
  float output_weights[kWbOrder][kHidden];
  float output_bias[kWbOrder];
  float input_min[kNbOrder];
  float input_max[kNbOrder];
  float output_min[kWbOrder];
  float output_max[kWbOrder];
};
extern const Network kNetwork;

// w[n] of the 320-point square-root Hamming window.
float Window(int n);

// int16 to +-1: positive samples by 32767, the others by 32768.
inline float ToFloat(int16_t s) { return s > 0 ? s / 32767.0f : s / 32768.0f; }
// +-1 to int16, saturating; rounds half away from zero.
int16_t ToInt16(float v);

// The windowed analysis frame of the previous and the current 10 ms block.
void AnalysisFrame(const int16_t previous[160], const int16_t current[160], float x[320]);

// r[0..order] of x[0..length).
void Autocorrelation(const float* x, int length, int order, float* r);

// A(z) = a[0] + ... + a[order] z^-order with a[0] = 1 from r[0..order]; a[1..order] = 0 when
// r[0] is 0.
void LevinsonDurbin(const float* r, int order, float* a);

// c[1..order] (stored at c[0..order-1]) of the all-pole model 1 / A(z).
void LpcToCepstrum(const float* a, int order, float* c);

// Order-12 LPC of the frame, falling back to previous_a (and keeping the result there) when the
// new filter's coefficient sum exceeds 40; then its cepstrum. a gets the coefficients used.
void NarrowbandAnalysis(const float x[320], float previous_a[kNbOrder + 1], float a[kNbOrder + 1],
                        float c[kNbOrder]);

// Order-20 LPC of an all-pole model given by its cepstrum C[1..20] (at c[0..19]).
// fft_ip and fft_w are a TavroRtc_rdft work area for 64 points.
void CepstrumToLpc(const float c[kWbOrder], float b[kWbOrder + 1], size_t* fft_ip, float* fft_w);

// Runs the network on one narrowband cepstrum.
void MapCepstrum(const Network& network, const float nb[kNbOrder], float wb[kWbOrder]);

}  // namespace bwe

class AcmBwe {
 public:
  AcmBwe();
  ~AcmBwe();

  AcmBwe(const AcmBwe&) = delete;
  AcmBwe& operator=(const AcmBwe&) = delete;

  // count samples at 8 kHz to 2 x count at 16 kHz; returns 2 x count.
  int Upsample(const int16_t* in, int count, int16_t* out);

  // Extends one 10 ms block at 16 kHz (in_len must be 160: fatal check) and writes 160 samples:
  // the previous call's input plus the synthesised high band. Returns 0.
  int32_t BWE_Extention8k_16k(int16_t* in, int16_t in_len, int16_t* out);

 private:
  // Upsampling low-pass memories: inputs and outputs.
  float up_x_[9];
  float up_y_[8];

  int16_t delayed_input_[kBweNumSamples / 2];
  int16_t history_[kBweNumSamples];
  float overlap_tail_[kBweNumSamples / 2];
  float frame_[kBweNumSamples];
  float residual_[kBweNumSamples];
  float high_band_[kBweNumSamples];
  float residual_memory_[bwe::kNbOrder];

  float a_[bwe::kNbOrder + 1];
  float previous_a_[bwe::kNbOrder + 1];
  float nb_cepstrum_[bwe::kNbOrder];
  float wb_cepstrum_[bwe::kWbOrder];
  float b_[bwe::kWbOrder + 1];
  float previous_b_[bwe::kWbOrder + 1];

  bool first_frame_;
  float alpha_;
  float beta_;
  float smoothed_gain_;

  // Excitation high-pass memories and the synthesis filter's past outputs (newest first).
  float hp_x_[7];
  float hp_y_[6];
  float synthesis_memory_[bwe::kWbOrder];

  size_t ip64_[2 + 8];
  float w64_[32];
  size_t ip128_[2 + 12];
  float w128_[64];
  float fft_[128];

  int gain_band_first_;
  int gain_band_last_;
};

}  // namespace acm2
}  // namespace TavroRTC
