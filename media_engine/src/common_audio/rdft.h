/*
 * Real discrete Fourier transform of power-of-two length, in place on floats, with the layout
 * of Ooura's rdft: the caller owns a work area (index table and cos/sin table) that the first
 * call of a length fills and later calls reuse.
 *
 * Forward (sign >= 0): a[0] = sum of a[j]; a[1] = sum of a[j] (-1)^j (the Nyquist term); for
 * 0 < k < n/2, a[2k] = sum of a[j] cos(2 pi j k / n) and a[2k + 1] = sum of a[j] sin(2 pi j k / n)
 * (positive sine: the conjugate of the usual forward transform).
 * Inverse (sign < 0): from that layout, a[j] = (a[0] + a[1] (-1)^j) / 2 + sum over 0 < k < n/2 of
 * (a[2k] cos(2 pi j k / n) + a[2k + 1] sin(2 pi j k / n)); forward then inverse gives the input
 * times n / 2.
 *
 * Work area: ip holds 2 + ceil(sqrt(n)) entries (2 + sqrt(n / 2) suffice); ip[0] = 0 makes the
 * next call build the tables. w holds n / 2 floats. Usable from C and C++.
 */
#ifndef COMMON_AUDIO_RDFT_H_
#define COMMON_AUDIO_RDFT_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void TavroRtc_rdft(size_t n, int sign, float* a, size_t* ip, float* w);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* COMMON_AUDIO_RDFT_H_ */
