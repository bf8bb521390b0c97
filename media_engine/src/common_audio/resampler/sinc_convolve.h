// The convolutions behind SincResampler, one per instruction-set level; private to the
// resampler and its tests.
#pragma once

namespace TavroRTC {
namespace sinc {

// (1 - factor) x (input . k1) + factor x (input . k2) over SincResampler::kKernelSize taps, in
// four lanes. The kernels are 16-byte aligned; the input need not be.
float Convolve(const float* input, const float* k1, const float* k2, double factor);
// The same in eight lanes with fused multiply-adds; kernels 32-byte aligned. Only where
// HasAvx2Fma() (elsewhere it is Convolve).
float ConvolveAvx2(const float* input, const float* k1, const float* k2, double factor);
bool HasAvx2Fma();
#if defined(__x86_64__) || defined(__i386__)
void ConvolveRunAvx2(const float* r1, const float* kernels, double* idx_io, double ratio,
                     int block_size, int count, float* dst);
#endif

}  // namespace sinc
}  // namespace TavroRTC
