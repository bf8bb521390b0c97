/*
 * Computes each output sample as a weighted sum of the input around a fractional read position,
 * using a windowed sinc as the weights. The constructor divides one input buffer by the pointers
 * r0_ to r4_ and fills a table of kernels, one per sub-sample offset. Resample steps the position
 * by the rate ratio, blends the results of the two nearest kernels and pulls more input through
 * the callback when a block runs out. Position and buffer persist between calls, so output can be
 * requested in pieces until Flush starts afresh.
 */
#include "common_audio/resampler/sinc_resampler.h"

#include <cmath>
#include <cstring>
#include <new>

#include "common_audio/resampler/sinc_convolve.h"
#include "system_wrappers/interface/checks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRO_SINC_X86 1
#endif

namespace TavroRTC {

namespace {

// Every buffer at least 16-byte aligned; 32 lets the eight-lane convolution load kernels aligned.
const int kBufferAlignment = 32;
// Cut-off below the Nyquist frequency of the lower rate, leaving room for the transition band.
const double kLowPassScale = 0.9;

}  // namespace

namespace sinc {

// Both dot products are taken in one pass and blended afterwards. As the sum is linear, this
// equals interpolating the kernel tap by tap, but needs the factor just once per sum.
float Convolve(const float* input, const float* k1, const float* k2, double factor) {
#if defined(TAVRO_SINC_X86)
  __m128 sum1 = _mm_setzero_ps();
  __m128 sum2 = _mm_setzero_ps();
  for (int i = 0; i < SincResampler::kKernelSize; i += 4) {
    const __m128 in = _mm_loadu_ps(input + i);
    sum1 = _mm_add_ps(sum1, _mm_mul_ps(in, _mm_load_ps(k1 + i)));
    sum2 = _mm_add_ps(sum2, _mm_mul_ps(in, _mm_load_ps(k2 + i)));
  }
  const float f = static_cast<float>(factor);
  sum1 = _mm_mul_ps(sum1, _mm_set_ps1(1.0f - f));
  sum2 = _mm_mul_ps(sum2, _mm_set_ps1(f));
  sum1 = _mm_add_ps(sum1, sum2);
  // Horizontal sum of the four lanes.
  sum2 = _mm_add_ps(_mm_movehl_ps(sum1, sum1), sum1);
  sum2 = _mm_add_ss(sum2, _mm_shuffle_ps(sum2, sum2, 1));
  return _mm_cvtss_f32(sum2);
#else
  float sum1[4] = {0, 0, 0, 0};
  float sum2[4] = {0, 0, 0, 0};
  for (int i = 0; i < SincResampler::kKernelSize; i += 4) {
    for (int lane = 0; lane < 4; ++lane) {
      sum1[lane] += input[i + lane] * k1[i + lane];
      sum2[lane] += input[i + lane] * k2[i + lane];
    }
  }
  const float f = static_cast<float>(factor);
  return (1.0f - f) * ((sum1[0] + sum1[1]) + (sum1[2] + sum1[3])) +
         f * ((sum2[0] + sum2[1]) + (sum2[2] + sum2[3]));
#endif
}

#if defined(TAVRO_SINC_X86)
namespace {
// Inlined by force so that the run loop pays no call per sample; callers need the same target
// attribute. The step of eight requires kKernelSize to be a multiple of 8.
__attribute__((target("avx2,fma"), always_inline)) inline float ConvolveAvx2Inline(
    const float* input, const float* k1, const float* k2, double factor) {
  __m256 sum1 = _mm256_setzero_ps();
  __m256 sum2 = _mm256_setzero_ps();
  for (int i = 0; i < SincResampler::kKernelSize; i += 8) {
    const __m256 in = _mm256_loadu_ps(input + i);
    sum1 = _mm256_fmadd_ps(in, _mm256_load_ps(k1 + i), sum1);
    sum2 = _mm256_fmadd_ps(in, _mm256_load_ps(k2 + i), sum2);
  }
  const float f = static_cast<float>(factor);
  const __m256 r =
      _mm256_fmadd_ps(sum2, _mm256_set1_ps(f), _mm256_mul_ps(sum1, _mm256_set1_ps(1.0f - f)));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
}  // namespace

__attribute__((target("avx2,fma"))) float ConvolveAvx2(const float* input, const float* k1,
                                                       const float* k2, double factor) {
  return ConvolveAvx2Inline(input, k1, k2, factor);
}

// The output loop of SincResampler::Resample with the eight-lane convolution inlined: count
// outputs from the read position *idx on, which the caller keeps within the block.
__attribute__((target("avx2,fma"))) void ConvolveRunAvx2(const float* r1, const float* kernels,
                                                         double* idx_io, double ratio,
                                                         int block_size, int count, float* dst) {
  double idx = *idx_io;
  for (int n = 0; n < count; ++n) {
    // Repeated addition of ratio can round idx up to the block's end although the caller's count
    // put it just before. Clamping keeps the read in the buffer: at block_size the kernel's last
    // tap is the last sample loaded.
    if (idx >= block_size) idx = block_size;
    const int source_idx = static_cast<int>(idx);
    const double virtual_offset_idx = (idx - source_idx) * SincResampler::kKernelOffsetCount;
    const int offset_idx = static_cast<int>(virtual_offset_idx);
    const float* const k1 = kernels + offset_idx * SincResampler::kKernelSize;
    dst[n] = ConvolveAvx2Inline(r1 + source_idx, k1, k1 + SincResampler::kKernelSize,
                                virtual_offset_idx - offset_idx);
    idx += ratio;
  }
  *idx_io = idx;
}
#else
float ConvolveAvx2(const float* input, const float* k1, const float* k2, double factor) {
  return Convolve(input, k1, k2, factor);
}
#endif

bool HasAvx2Fma() {
#if defined(TAVRO_SINC_X86)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace sinc

namespace {

// The choice also selects the loop in Resample, which compares convolve_ with ConvolveAvx2.
SincResampler::ConvolveFn ChooseConvolve() {
  return sinc::HasAvx2Fma() ? sinc::ConvolveAvx2 : sinc::Convolve;
}

// A non-positive request would size the input buffer from garbage: stop before allocating. The
// parameter carries the member's name for the check's text.
int CheckedRequestFrames(int request_frames_) {
  TAVRO_CHECK(request_frames_ > 0);
  return request_frames_;
}

}  // namespace

SincResampler::AlignedFloats SincResampler::AllocateFloats(int count) {
  float* p = static_cast<float*>(AllocateAligned(sizeof(float) * count, kBufferAlignment));
  if (p == nullptr) throw std::bad_alloc();
  return AlignedFloats(p);
}

// Members are initialised in declaration order, so request_frames_ must be declared before
// input_buffer_size_, and that before input_buffer_ and the pointers into it. read_cb is stored
// but not called here, which lets PushSincResampler pass itself while still under construction.
SincResampler::SincResampler(double io_sample_rate_ratio, int request_frames,
                             SincResamplerCallback* read_cb)
    : io_sample_rate_ratio_(io_sample_rate_ratio),
      virtual_source_idx_(0),
      buffer_primed_(false),
      read_cb_(read_cb),
      request_frames_(CheckedRequestFrames(request_frames)),
      block_size_(0),
      input_buffer_size_(request_frames_ + kKernelSize),
      kernel_storage_(AllocateFloats(kKernelStorageSize)),
      kernel_pre_sinc_storage_(AllocateFloats(kKernelStorageSize)),
      kernel_window_storage_(AllocateFloats(kKernelStorageSize)),
      input_buffer_(AllocateFloats(input_buffer_size_)),
      r0_(nullptr),
      r1_(input_buffer_.get()),
      r2_(input_buffer_.get() + kKernelSize / 2),
      r3_(nullptr),
      r4_(nullptr),
      convolve_(ChooseConvolve()) {
  // Must precede the check below, since it is what gives block_size_ its value.
  Flush();
  TAVRO_CHECK(block_size_ > kKernelSize);
  TAVRO_CHECK(0u == (reinterpret_cast<uintptr_t>(kernel_storage_.get()) & 0x1F));
  memset(kernel_storage_.get(), 0, sizeof(float) * kKernelStorageSize);
  memset(kernel_pre_sinc_storage_.get(), 0, sizeof(float) * kKernelStorageSize);
  memset(kernel_window_storage_.get(), 0, sizeof(float) * kKernelStorageSize);
  InitializeKernel();
}

SincResampler::~SincResampler() = default;

// Returns to the state before any input: silence in the buffer, position 0 and a fresh callback on
// the next Resample. The kernels are kept, as they depend on the ratio alone.
void SincResampler::Flush() {
  virtual_source_idx_ = 0;
  buffer_primed_ = false;
  memset(input_buffer_.get(), 0, sizeof(float) * input_buffer_size_);
  UpdateRegions(false);
}

void SincResampler::UpdateRegions(bool second_load) {
  // The first load leaves half a kernel of silence before the signal; later loads follow the
  // full kernel of samples carried over from the previous block.
  r0_ = input_buffer_.get() + (second_load ? kKernelSize : kKernelSize / 2);
  // With 480 requested frames and a 32-tap kernel, the first load puts r0_ at 16, r3_ at 464 and
  // r4_ at 480, so the block is 464 long. Later loads put them at 32, 480 and 496, and the block
  // is the full 480.
  r3_ = r0_ + request_frames_ - kKernelSize;
  r4_ = r3_ + kKernelSize / 2;
  block_size_ = static_cast<int>(r4_ - r2_);

  TAVRO_CHECK(r1_ == input_buffer_.get());
  TAVRO_CHECK(r2_ - r1_ == r4_ - r3_);
  TAVRO_CHECK(r2_ < r3_);
}

void SincResampler::InitializeKernel() {
  // When the rate goes down, the cut-off must follow the output's lower Nyquist frequency: a ratio
  // of 3 gives 0.3, while any ratio up to 1 gives 0.9.
  const double sinc_scale =
      io_sample_rate_ratio_ > 1.0 ? kLowPassScale / io_sample_rate_ratio_ : kLowPassScale;
  // The bound is inclusive because Resample blends kernel offset_idx with the one after it; the
  // extra kernel, shifted by a whole sample, is the partner of the last offset.
  for (int offset_idx = 0; offset_idx <= kKernelOffsetCount; ++offset_idx) {
    const float subsample_offset = static_cast<float>(offset_idx) / kKernelOffsetCount;
    for (int i = 0; i < kKernelSize; ++i) {
      const int idx = i + offset_idx * kKernelSize;
      const float pre_sinc = static_cast<float>((i - kKernelSize / 2 - subsample_offset) * M_PI);
      kernel_pre_sinc_storage_[idx] = pre_sinc;

      // Blackman window.
      const float x = (i - subsample_offset) / kKernelSize;
      // x includes the sub-sample offset, so the window's peak of 1 at x = 0.5 moves along with
      // the centre of the sinc.
      const float window =
          static_cast<float>(0.42 - 0.5 * cos(2.0 * M_PI * x) + 0.08 * cos(4.0 * M_PI * x));
      kernel_window_storage_[idx] = window;

      // At the centre sin(s * x) / x would be 0 / 0, so its limit s is used instead.
      kernel_storage_[idx] = static_cast<float>(
          window * (pre_sinc == 0 ? sinc_scale : sin(sinc_scale * pre_sinc) / pre_sinc));
    }
  }
}

void SincResampler::Resample(int frames, float* destination) {
  int remaining_frames = frames;
  if (remaining_frames == 0) return;
  if (!buffer_primed_) {
    read_cb_->Run(request_frames_, r0_);
    buffer_primed_ = true;
  }

  // The read position lives in a local while outputs are made, so that the indirect calls
  // cannot force it through memory.
  const double ratio = io_sample_rate_ratio_;
  const float* const kernels = kernel_storage_.get();
  double idx = virtual_source_idx_;
  while (remaining_frames > 0) {
#if defined(TAVRO_SINC_X86)
    if (convolve_ == sinc::ConvolveAvx2) {
      // Kernels are 32-byte aligned (checked at construction) and 128 bytes apart.
      const int in_block = static_cast<int>(ceil((block_size_ - idx) / ratio));
      // in_block counts the positions still inside the block: from 0, with a ratio of 3 and a
      // block of 464, there are 155, the last at 462. The next, 465, becomes 1 in the following
      // block. A position already past the end gives no outputs here and goes on to the refill.
      const int count = in_block < remaining_frames ? in_block : remaining_frames;
      if (count > 0) {
        sinc::ConvolveRunAvx2(r1_, kernels, &idx, ratio, block_size_, count, destination);
        destination += count;
        remaining_frames -= count;
        if (remaining_frames == 0) {
          virtual_source_idx_ = idx;
          return;
        }
      }
    } else
#endif
    for (int i = static_cast<int>(ceil((block_size_ - idx) / ratio)); i > 0; --i) {
      if (idx >= block_size_) idx = block_size_;
      const int source_idx = static_cast<int>(idx);
      const double virtual_offset_idx = (idx - source_idx) * kKernelOffsetCount;
      const int offset_idx = static_cast<int>(virtual_offset_idx);

      const float* const k1 = kernels + offset_idx * kKernelSize;
      const float* const k2 = k1 + kKernelSize;
      // The four-lane convolution loads the kernels aligned.
      TAVRO_CHECK(0u == (reinterpret_cast<uintptr_t>(k1) & 0x0F));
      TAVRO_CHECK(0u == (reinterpret_cast<uintptr_t>(k2) & 0x0F));

      *destination++ = convolve_(r1_ + source_idx, k1, k2, virtual_offset_idx - offset_idx);
      idx += ratio;
      if (--remaining_frames == 0) {
        virtual_source_idx_ = idx;
        return;
      }
    }

    // Carry the end of the block over as the start of the next one and refill.
    idx -= block_size_;
    virtual_source_idx_ = idx;
    // The copy must come before UpdateRegions, which moves r3_. r3_ lies block_size_ samples after
    // r1_, and the constructor requires that to exceed kKernelSize, so the two areas don't
    // overlap. r0_ equals r2_ just during the first block, so the regions shift once.
    memcpy(r1_, r3_, sizeof(float) * kKernelSize);
    if (r0_ == r2_) UpdateRegions(true);
    read_cb_->Run(request_frames_, r0_);
  }
}

// Rounded down, so that from position 0 this many outputs need no second block: 464 / 3 gives 154
// of the 155 available. The value changes once the first block is used up and block_size_ grows.
int SincResampler::ChunkFrames() const {
  return static_cast<int>(block_size_ / io_sample_rate_ratio_);
}

}  // namespace TavroRTC
