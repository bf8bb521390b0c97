/*
 * Stretches or shrinks frames of 16-bit samples by linear interpolation, and separately fits one
 * skew value to a run of raw measurements. Both parts share one heap instance: create allocates
 * it, init must follow to set the device rate and the read position, and free releases it. The
 * interpolator carries its fractional read position and the last input sample from frame to frame,
 * so the output runs on across frame borders. The estimate is only handed to the caller; the
 * interpolator works with the skew passed as its argument.
 */
#include "modules/audio_processing/aec/aec_resampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace {

struct AecResampler {
  // A call writes at most elements 81 to 240, so the largest frame of 160 samples fits behind the
  // history.
  int16_t buffer[kResamplerBufferSize]; /* the current frame starts at 80 */
  float position;
  int deviceSampleRateHz;
  int skewData[kEstimateLengthFrames];
  int skewDataIndex;
  float skewEstimate;
};
// One allocation of exactly these fields, in this order.
static_assert(sizeof(AecResampler) == 2256, "skew resampler layout");

const int kResamplerFrameLen = 80;

int16_t ResamplerSaturate(float v) {
  if (v > 32767.f) return 32767;
  if (v < -32768.f) return -32768;
  return static_cast<int16_t>(v);
}

// Takes the mean and mean absolute deviation of the values inside the outer limit, then fits a
// line through the cumulative sum of those near zero or within about five deviations of the mean.
// At 16000 Hz the outer limit is 640 and the inner 40.
int ResamplerEstimate(const int* rawSkew, int size, int deviceSampleRateHz, float* skewEst) {
  const int absLimitOuter = static_cast<int>(0.04f * deviceSampleRateHz);
  const int absLimitInner = static_cast<int>(0.0025f * deviceSampleRateHz);
  *skewEst = 0;
  int n = 0;
  double rawAvg = 0;
  for (int i = 0; i < size; ++i) {
    if (rawSkew[i] < absLimitOuter && rawSkew[i] > -absLimitOuter) {
      n++;
      rawAvg += rawSkew[i];
    }
  }
  if (n == 0) return -1;
  rawAvg /= n;
  double rawAbsDev = 0;
  for (int i = 0; i < size; ++i) {
    if (rawSkew[i] < absLimitOuter && rawSkew[i] > -absLimitOuter) {
      rawAbsDev += std::fabs(rawSkew[i] - rawAvg);
    }
  }
  rawAbsDev /= n;
  const int upperLimit = static_cast<int>(rawAvg + 5 * rawAbsDev + 1);
  const int lowerLimit = static_cast<int>(rawAvg - 5 * rawAbsDev - 1);

  // Slope of the cumulative sum of the plausible values: the mean skew per frame.
  n = 0;
  double cumSum = 0, x = 0, x2 = 0, y = 0, xy = 0;
  for (int i = 0; i < size; ++i) {
    if ((rawSkew[i] < absLimitInner && rawSkew[i] > -absLimitInner) ||
        (rawSkew[i] < upperLimit && rawSkew[i] > lowerLimit)) {
      n++;
      cumSum += rawSkew[i];
      x += n;
      x2 += static_cast<double>(n) * n;
      y += cumSum;
      xy += n * cumSum;
    }
  }
  if (n == 0) return -1;
  const double xAvg = x / n;
  // Least-squares slope: values 2, 2, 2 have cumulative sums 2, 4, 6, so denom is 14 - 12 = 2 and
  // the slope (28 - 24) / 2 = 2. A single value gives denom 0 and leaves the skew at 0.
  const double denom = x2 - xAvg * x;
  double skew = 0;
  if (denom != 0) skew = (xy - xAvg * y) / denom;
  *skewEst = static_cast<float>(skew);
  return 0;
}

}  // namespace

extern "C" {

int TavroRtcAec_CreateSkewResampler(void** resampInst) {
  TAVRO_CHECK(resampInst != ((void *)0));
  AecResampler* obj = static_cast<AecResampler*>(calloc(1, sizeof(AecResampler)));
  *resampInst = obj;
  return obj == nullptr ? -1 : 0;
}

// The rate scales the limits of the estimator; at the 0 that calloc leaves, no raw value would
// pass them.
int TavroRtcAec_InitSkewResampler(void* resampInst, int deviceSampleRateHz) {
  AecResampler* obj = static_cast<AecResampler*>(resampInst);
  TAVRO_CHECK(obj != ((void *)0));
  memset(obj->buffer, 0, sizeof(obj->buffer));
  obj->position = 0.0f;
  obj->deviceSampleRateHz = deviceSampleRateHz;
  memset(obj->skewData, 0, sizeof(obj->skewData));
  obj->skewDataIndex = 0;
  obj->skewEstimate = 0.0f;
  return 0;
}

int TavroRtcAec_FreeSkewResampler(void* resampInst) {
  free(resampInst);
  return 0;
}

void TavroRtcAec_ResampleLinear(void* resampInst, const int16_t* inspeech, int size,
                                int16_t* outspeech, int* size_out, float skew) {
  AecResampler* obj = static_cast<AecResampler*>(resampInst);
  TAVRO_CHECK(!(size < 0 || size > 2 * 80));
  TAVRO_CHECK(resampInst != ((void *)0));
  TAVRO_CHECK(inspeech != ((void *)0));
  TAVRO_CHECK(outspeech != ((void *)0));
  TAVRO_CHECK(size_out != ((void *)0));
  // A skew of -1 or below never advances.
  TAVRO_CHECK(1 + skew > 0);
  TAVRO_CHECK(std::isfinite(skew));

  // y[0] is the last sample of the previous frame.
  memcpy(&obj->buffer[kResamplerFrameLen + kResamplingDelay], inspeech, sizeof(int16_t) * size);
  const int16_t* y = &obj->buffer[kResamplerFrameLen];
  const float be = 1.0f + skew;
  const int max_out = 2 * size;
  int m = 0;
  float tnew = be * m + obj->position;
  int tn = static_cast<int>(tnew);
  // Each read point is computed from m, not accumulated, so rounding errors do not add up. With
  // size 80, skew 0.25 and position 0 the points are 0, 1.25, 2.5 and so on, giving 64 samples.
  while (tn < size && m < max_out) {
    const float value = y[tn] + (tnew - tn) * (y[tn + 1] - y[tn]);
    outspeech[m] = ResamplerSaturate(value);
    m++;
    tnew = be * m + obj->position;
    tn = static_cast<int>(tnew);
  }
  *size_out = m;
  // tnew is be * m + position, the first read point past this frame.
  obj->position = tnew - size;
  // Output capped at 2 * size (a skew below -0.5): the rest of this frame is dropped, so that
  // the read position never points before the kept history.
  if (obj->position < 0) obj->position = 0;
  // Shifting by size moves the last input sample to element 80, where the next call reads it as
  // y[0].
  memmove(obj->buffer, &obj->buffer[size], (kResamplerBufferSize - size) * sizeof(int16_t));
}

int TavroRtcAec_EstimateSkew(void* resampInst, int rawSkew, float* skewEst) {
  AecResampler* obj = static_cast<AecResampler*>(resampInst);
  TAVRO_CHECK(obj != ((void *)0));
  TAVRO_CHECK(skewEst != ((void *)0));
  if (obj->skewDataIndex < kEstimateLengthFrames) {
    obj->skewData[obj->skewDataIndex] = rawSkew;
    obj->skewDataIndex++;
    return 0;
  }
  // The index has three phases: below 400 it collects, at 400 it estimates once and ignores that
  // call's raw value, and 401 marks the stored estimate as final until init.
  if (obj->skewDataIndex > kEstimateLengthFrames) {
    *skewEst = obj->skewEstimate;
    return 0;
  }
  const int err = ResamplerEstimate(obj->skewData, kEstimateLengthFrames, obj->deviceSampleRateHz,
                                    skewEst);
  obj->skewEstimate = *skewEst;
  obj->skewDataIndex = kEstimateLengthFrames + 1;
  return err;
}

}  // extern "C"
