/*
 * Checks two real-input Fourier transforms: the RealFourier class, which writes separate complex
 * bins, and TavroRtc_rdft, which works in place on a packed float array. RealFourier is held
 * against FFmpeg's complex FFT on seeded random blocks, and against signals whose spectra can be
 * worked out by hand. TavroRtc_rdft is held against cosine and sine sums computed directly in
 * double precision. In both cases the forward result is then fed to the inverse, which shows the
 * scaling: RealFourier gives the block back as it was, while TavroRtc_rdft gives it multiplied by
 * n / 2.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "common_audio/rdft.h"
#include "common_audio/real_fourier.h"

namespace TavroRTC {
namespace {

// FFmpeg's complex FFT of a real block (imaginary parts zero), as the reference spectrum.
std::vector<std::complex<float>> FfmpegSpectrum(const std::vector<float>& x) {
  const int n = static_cast<int>(x.size());
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  const float scale = 1.0f;
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so only
  // compile in a void function. The zero after the type selects the forward direction.
  EXPECT_EQ(av_tx_init(&ctx, &fn, AV_TX_FLOAT_FFT, 0, n, &scale, 0), 0);
  // FFmpeg's SIMD transforms need its own buffer alignment (32 bytes with AVX), more than a
  // vector's allocation promises.
  const std::unique_ptr<AVComplexFloat[], decltype(&av_free)> in(
      static_cast<AVComplexFloat*>(av_malloc_array(n, sizeof(AVComplexFloat))), &av_free);
  const std::unique_ptr<AVComplexFloat[], decltype(&av_free)> out(
      static_cast<AVComplexFloat*>(av_malloc_array(n, sizeof(AVComplexFloat))), &av_free);
  EXPECT_TRUE(in && out);
  std::vector<std::complex<float>> spectrum(n);
  // A failed EXPECT does not stop the function, so this check keeps null buffers from being used.
  // The caller then compares against a spectrum of zeros.
  if (!in || !out) {
    av_tx_uninit(&ctx);
    return spectrum;
  }
  for (int i = 0; i < n; ++i) in[i] = {x[i], 0.0f};
  // The stride is given in bytes; one element's size means the samples lie next to each other.
  fn(ctx, out.get(), in.get(), sizeof(AVComplexFloat));
  av_tx_uninit(&ctx);
  for (int i = 0; i < n; ++i) spectrum[i] = {out[i].re, out[i].im};
  return spectrum;
}

// The same n and seed give the same block, so a failure can be repeated.
std::vector<float> RandomBlock(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

TEST(RealFourier, ForwardAgreesWithFfmpegAndInverseRestoresTheBlock) {
  // Covers block lengths 2, 4, 8 and so on up to 1024.
  for (int order = 1; order <= 10; ++order) {
    std::unique_ptr<RealFourier> fft = RealFourier::Create(order);
    ASSERT_EQ(fft->Order(), order);
    const size_t n = RealFourier::TransformLength(order);
    const size_t bins = RealFourier::SpectrumLength(order);
    for (unsigned trial = 0; trial < 3; ++trial) {  // the work area is reused across calls
      // With fewer than 100 trials the seeds never collide: order 3 uses 300 to 302, order 4
      // starts at 400.
      const std::vector<float> x = RandomBlock(n, order * 100 + trial);
      std::vector<std::complex<float>> spectrum(bins);
      fft->Forward(x.data(), spectrum.data());

      const std::vector<std::complex<float>> reference = FfmpegSpectrum(x);
      // The tolerance is relative to the largest bin, since float rounding errors in an FFT scale
      // with the size of the whole spectrum, not with the bin they land in. A fixed limit would be
      // too strict for long blocks. Only the first n / 2 + 1 reference bins are used; for real
      // input the others are their complex conjugates.
      float peak = 0;
      for (size_t k = 0; k < bins; ++k) peak = std::max(peak, std::abs(reference[k]));
      for (size_t k = 0; k < bins; ++k) {
        ASSERT_LE(std::abs(spectrum[k] - reference[k]), 1e-5f * peak)
            << "order " << order << " bin " << k << ": " << spectrum[k] << " vs " << reference[k];
      }

      std::vector<float> back(n);
      // No division by n follows, so the test requires Inverse to do the full scaling itself.
      fft->Inverse(spectrum.data(), back.data());
      for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 1e-5f) << order << " " << i;
    }
  }
}

TEST(RealFourier, ImpulseConstantAndAlternatingBlocks) {
  // The order and n must agree: 1 << 6 = 64.
  const int kOrder = 6;
  const size_t n = 64;
  std::unique_ptr<RealFourier> fft = RealFourier::Create(kOrder);
  std::vector<std::complex<float>> spectrum(RealFourier::SpectrumLength(kOrder));

  std::vector<float> impulse(n, 0.0f);
  // Only sample 0 contributes, with weight 1 in each bin, so the spectrum is flat at 1 + 0i.
  impulse[0] = 1.0f;
  fft->Forward(impulse.data(), spectrum.data());
  for (const auto& bin : spectrum) {
    EXPECT_NEAR(bin.real(), 1.0f, 1e-6f);
    EXPECT_NEAR(bin.imag(), 0.0f, 1e-6f);
  }

  std::vector<float> constant(n, 1.0f);
  fft->Forward(constant.data(), spectrum.data());
  EXPECT_NEAR(spectrum[0].real(), 64.0f, 1e-5f);
  for (size_t k = 1; k < spectrum.size(); ++k) EXPECT_NEAR(std::abs(spectrum[k]), 0.0f, 1e-5f);

  std::vector<float> alternating(n);
  // Alternating signs are the Nyquist frequency, so the 64 samples add up in the last bin, index
  // 32, and cancel in the others.
  for (size_t i = 0; i < n; ++i) alternating[i] = i % 2 == 0 ? 1.0f : -1.0f;
  fft->Forward(alternating.data(), spectrum.data());
  EXPECT_NEAR(spectrum.back().real(), 64.0f, 1e-5f);
  EXPECT_EQ(spectrum.back().imag(), 0.0f);
  for (size_t k = 0; k + 1 < spectrum.size(); ++k) {
    EXPECT_NEAR(std::abs(spectrum[k]), 0.0f, 1e-5f);
  }

  // The usual sign convention: a sine at bin 5 has a negative imaginary part.
  std::vector<float> tone(n);
  // The product starts with a double, so dividing by the integer n does not truncate.
  for (size_t i = 0; i < n; ++i) tone[i] = std::sin(2 * 3.14159265358979 * 5 * i / n);
  fft->Forward(tone.data(), spectrum.data());
  // A unit sine splits evenly between bin 5 and its mirror bin, which gives a magnitude of n / 2 =
  // 32.
  EXPECT_NEAR(spectrum[5].imag(), -32.0f, 1e-4f);
}

TEST(RealFourier, LengthHelpers) {
  // The order is rounded up to the next power of two: 3 needs 4 = 1 << 2, and 257 needs 512 = 1 <<
  // 9.
  const struct {
    size_t length;
    int order;
  } orders[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {256, 8}, {257, 9}};
  for (const auto& o : orders) EXPECT_EQ(RealFourier::TransformOrder(o.length), o.order);
  EXPECT_EQ(RealFourier::TransformLength(8), 256u);
  EXPECT_EQ(RealFourier::SpectrumLength(8), 129u);

  RealFourier::fft_real_scoper real = RealFourier::AllocRealBuffer(100);
  RealFourier::fft_cplx_scoper cplx = RealFourier::AllocCplxBuffer(65);
  ASSERT_NE(real, nullptr);
  ASSERT_NE(cplx, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(real.get()) % RealFourier::kFftBufferAlignment, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cplx.get()) % RealFourier::kFftBufferAlignment, 0u);
  // Writing the last element of each buffer lets a memory checker notice an allocation shorter
  // than the requested count.
  real[99] = 1.0f;
  cplx[64] = 1.0f;
}

TEST(RealFourier, BadLengthsAndOrdersAreFatal) {
  // The threadsafe style runs each death test in a freshly started process instead of continuing
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RealFourier::TransformOrder(0), "length > 0U");
  EXPECT_DEATH(RealFourier::TransformLength(-1), "order >= 0");
  // Order 0 is a valid answer of TransformOrder(1), yet Create refuses it.
  EXPECT_DEATH(RealFourier::Create(0), "fft_order >= 1");
}

TEST(TavroRtc_rdft, ForwardLayoutAndInverseScaling) {
  for (size_t n : {2u, 4u, 8u, 32u, 512u}) {
    const std::vector<float> x = RandomBlock(n, static_cast<unsigned>(n));
    std::vector<float> a = x;
    // Work area sizes depend on n: for n = 512, ip has 2 + 16 = 18 entries and w has 257. Both
    // start zeroed and go unchanged from the forward call to the inverse one.
    std::vector<size_t> ip(2 + static_cast<size_t>(std::ceil(std::sqrt(double(n / 2)))), 0);
    std::vector<float> w(n / 2 + 1, 0.0f);
    TavroRtc_rdft(n, 1, a.data(), ip.data(), w.data());

    // a[0] = sum, a[1] = Nyquist, a[2k], a[2k+1] = cos and (positive) sin sums.
    double sum = 0, nyquist = 0;
    for (size_t j = 0; j < n; ++j) {
      sum += x[j];
      nyquist += (j % 2 == 0 ? 1 : -1) * x[j];
    }
    EXPECT_NEAR(a[0], sum, 1e-4) << n;
    EXPECT_NEAR(a[1], nyquist, 1e-4) << n;
    // Bins 0 and n / 2 have no sine part and share a[0] and a[1], so the pairs start at k = 1. For
    // n = 2 there are none.
    for (size_t k = 1; k < n / 2; ++k) {
      double c = 0, s = 0;
      for (size_t j = 0; j < n; ++j) {
        c += x[j] * std::cos(2 * 3.14159265358979 * j * k / n);
        s += x[j] * std::sin(2 * 3.14159265358979 * j * k / n);
      }
      ASSERT_NEAR(a[2 * k], c, 1e-4) << n << " " << k;
      ASSERT_NEAR(a[2 * k + 1], s, 1e-4) << n << " " << k;
    }

    TavroRtc_rdft(n, -1, a.data(), ip.data(), w.data());
    // For n = 512 the samples come back 256 times larger, so the tolerance grows with n as well.
    for (size_t j = 0; j < n; ++j) ASSERT_NEAR(a[j], x[j] * n / 2, 1e-4 * n) << n << " " << j;
  }
}

}  // namespace
}  // namespace TavroRTC
