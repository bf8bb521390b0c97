/*
 * Removes the constant part and the lowest frequencies from the low band of captured audio, in
 * place and in fixed-point arithmetic. ProcessCaptureAudio runs Filter once per channel on that
 * channel's own FilterState, whose history carries over from frame to frame. A state must pass
 * through InitializeFilter before Filter, since that sets the coefficient pointer.
 */
#include "modules/audio_processing/high_pass_filter_impl.h"

#include <cstring>

#include "modules/audio_processing/audio_buffer.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {
namespace {

// b0, b1, b2 (Q12 output scale) and -a1, -a2 (Q13).
const int16_t kHighPassCoefficients8kHz[5] = {3798, -7596, 3798, 7807, -3733};
// b0, b1 and b2 add up to 0 (4012 - 8024 + 4012), so a constant input settles to no output.
const int16_t kHighPassCoefficients[5] = {4012, -8024, 4012, 8002, -3913};

}  // namespace

HighPassFilterImpl::HighPassFilterImpl(AudioProcessingOwner* apm) : ProcessingComponent(apm) {}

HighPassFilterImpl::~HighPassFilterImpl() = default;

int HighPassFilterImpl::InitializeFilter(FilterState* state, int sample_rate_hz) {
  TAVRO_CHECK(state != nullptr);
  state->ba = sample_rate_hz == 8000 ? kHighPassCoefficients8kHz : kHighPassCoefficients;
  memset(state->x, 0, sizeof(state->x));
  memset(state->y, 0, sizeof(state->y));
  return 0;
}

void HighPassFilterImpl::Filter(FilterState* state, int16_t* data, int length) {
  int16_t* y = state->y;
  int16_t* x = state->x;
  const int16_t* ba = state->ba;
  for (int i = 0; i < length; ++i) {
    // Feedback in double precision: the low parts first, then the high parts, in Q13.
    int32_t t = (y[1] * ba[3] + y[3] * ba[4]) >> 15;
    t += y[0] * ba[3] + y[2] * ba[4];
    // y[0] holds t >> 13, half the output value, so the feedback is doubled to match the input
    // terms.
    t *= 2;
    t += data[i] * ba[0] + x[0] * ba[1] + x[1] * ba[2];

    // The input is saved before data[i] is overwritten, and older entries move before newer ones
    // replace them.
    x[1] = x[0];
    x[0] = data[i];
    y[2] = y[0];
    y[3] = y[1];
    y[0] = static_cast<int16_t>(t >> 13);
    // From a cleared state with the second set, a sample of 1000 gives t = 4012000, so y[0] = 489
    // and the remainder 6112 is kept as 24448; the output is 979.
    y[1] = static_cast<int16_t>((t - y[0] * 8192) * 4);

    // Round to Q12 and saturate to 16 bits.
    t += 2048;
    if (t > 134217727) t = 134217727;
    if (t < -134217728) t = -134217728;
    data[i] = static_cast<int16_t>(t >> 12);
  }
}

int HighPassFilterImpl::ProcessCaptureAudio(AudioBuffer* capture) {
  if (!is_component_enabled()) return kApmNoError;
  TAVRO_CHECK_LE(capture->samples_per_split_channel(), 160);
  TAVRO_CHECK_EQ(capture->num_channels(), num_handles());
  for (int i = 0; i < num_handles(); ++i) {
    Filter(static_cast<FilterState*>(handle(i)), capture->low_pass_split_data(i),
           capture->samples_per_split_channel());
  }
  return kApmNoError;
}

int HighPassFilterImpl::Enable(bool enable) {
  CriticalSectionScoped crit_scoped(apm()->crit());
  return EnableComponent(enable);
}

bool HighPassFilterImpl::is_enabled() const { return is_component_enabled(); }

void* HighPassFilterImpl::CreateHandle() const { return new FilterState(); }

int HighPassFilterImpl::InitializeHandle(void* handle) const {
  return InitializeFilter(static_cast<FilterState*>(handle), apm()->sample_rate_hz());
}

int HighPassFilterImpl::ConfigureHandle(void*) const { return kApmNoError; }

void HighPassFilterImpl::DestroyHandle(void* handle) const {
  delete static_cast<FilterState*>(handle);
}

int HighPassFilterImpl::num_handles_required() const { return apm()->num_output_channels(); }

int HighPassFilterImpl::GetHandleError(void*) const { return kApmUnspecifiedError; }

}  // namespace TavroRTC
