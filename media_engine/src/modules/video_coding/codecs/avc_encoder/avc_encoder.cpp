/*
 * Turns I420 pictures into Annex-B H.264 units over libx264 while steering the frame rate to what
 * the bitrate can carry. A picture entering encodeOneAvcFrame can be dropped by half rate or the
 * arrival limiter, or skipped by the buffer decision; the rest are typed, optionally denoised,
 * encoded and copied out. AfterPicture then feeds the quantiser back into the target frame rate
 * and the resize request, which shape the following pictures. Setters mostly change only the
 * handle, and the next submitted picture picks the change up, by a rate update or by reopening the
 * library. The handle holds all this state without a lock.
 */
#include "modules/video_coding/codecs/avc_encoder/avc_encoder.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "modules/video_coding/codecs/avc_encoder/avc_encoder_internal.h"
#include "modules/video_coding/codecs/avcodec/src/avc_header_info.h"

using namespace TavroRTC;

// Compares the credit given to kept pictures with the time that really passed. At a target of 15
// the interval is 66 ms: a picture less than 33 ms after the last kept one is dropped, one more
// than 66 ms after it is kept, and only the range between goes on to the windows. A key request
// wins over all of this. targetFrameRate must be above zero because it divides.
bool AvcFrameRateLimiter::Keeps(uint32_t now, float targetFrameRate, float measuredFrameRate,
                                bool keyRequested) const {
  const int interval = static_cast<int>(1000.0f / targetFrameRate);
  if (keyRequested) return true;
  const AvcArrival* a = arrivals_;
  for (int j = 0; j < kAvcArrivalCount; ++j) {
    // A zero time marks an unused slot and a zero credit a dropped picture, so this finds the
    // newest picture that was kept.
    if (a[j].time != 0 && a[j].credit != 0) {
      // Unsigned subtraction keeps the age right when the 32-bit millisecond clock wraps between
      // the two times.
      const uint32_t since = now - a[j].time;
      if (since < static_cast<uint32_t>(interval / 2)) return false;
      if (since > static_cast<uint32_t>(interval)) return true;
      break;
    }
  }
  if (interval > 1000) return true;
  // Short windows are tried first and a longer one only when the shorter gives no verdict. Windows
  // shorter than the interval could not hold one kept picture's credit and are passed over.
  static const uint32_t kWindows[] = {200, 400, 600, 800, 1000};
  // The tolerance is one input picture's duration, for example 33 ms at a measured 30 per second,
  // so that ordinary arrival spacing does not tip the verdict.
  const uint32_t e = measuredFrameRate > 1.0f ? static_cast<uint32_t>(1000.0f / measuredFrameRate)
                                              : static_cast<uint32_t>(interval);
  for (uint32_t window : kWindows) {
    if (window < static_cast<uint32_t>(interval)) continue;
    int found = kAvcArrivalCount - 1;
    bool zero_first = false;
    for (int i = 0; i < kAvcArrivalCount; ++i) {
      if (a[i].time == 0) {
        zero_first = true;
        break;
      }
      if (now - a[i].time > window) {
        found = i;
        break;
      }
    }
    // An unused slot means the history does not reach back over the window, and found == 0 means
    // that even the newest arrival lies outside it. Neither gives a usable sum.
    if (zero_first || found == 0) continue;
    uint32_t sum = 0;
    for (int i = 0; i <= found; ++i) sum += a[i].credit;
    const uint32_t span = now - a[found].time;
    // With 66 ms credits, a tolerance of 33 and a span of 210 ms: four kept pictures sum to 264,
    // and 210 + 33 = 243 is less, so this one is dropped. Two kept sum to 132, and 210 - 33 = 177
    // is more, so it is kept. Three sum to 198, which lies between, and the next window decides.
    if (span + e < sum) return false;
    if (span - e > sum) return true;
  }
  return true;
}

// Puts the newest arrival at index 0 and pushes the oldest out; Keeps and MeasureInputRate both
// depend on that order. The ranges overlap, hence memmove. Dropped pictures are recorded too, with
// credit 0, so that the input rate can be measured from all arrivals.
void AvcFrameRateLimiter::Record(uint32_t now, uint32_t credit) {
  std::memmove(&arrivals_[1], &arrivals_[0], sizeof(AvcArrival) * (kAvcArrivalCount - 1));
  arrivals_[0] = {now, credit};
}

namespace {

bool HandleReady(const AvcEncoderHandle* h) { return h != nullptr && h->encoder != nullptr; }

bool LargePicture(const AvcEncoderHandle* h) {
  return h->settings.width * h->settings.height > kAvcSmallPicturePixels;
}

int32_t MapRcMethod(int32_t method) {
  switch (method) {
    case 0: return X264_RC_CQP;
    case 1: return X264_RC_CRF;
    default: return X264_RC_ABR;  // 2, and 3 (constant bitrate over ABR with its own buffer)
  }
}

// Pushes the parameter block to the running encoder, or has it reopened before the next
// picture when libx264 cannot change it in place.
void ApplyParam(AvcEncoderHandle* h, bool needs_reopen) {
  // The short circuit leaves the running encoder alone when a reopen is needed anyway. The caller
  // must have updated h->param first, since both ways read it.
  if (needs_reopen || !h->encoder->Reconfig(AvcLibraryParam(h))) h->reopen_pending = true;
}

// The lower bound is applied last and so wins if the bounds ever cross. fps_num is the truncated
// target, so 14.7 gives 14, and it stays at 1 or more because it is used as a divisor. Clearing
// the skip count here means each caller has to read it beforehand.
void ClampTarget(AvcEncoderHandle* h) {
  if (h->targetFrameRate > h->maxFrameRate) h->targetFrameRate = h->maxFrameRate;
  if (h->targetFrameRate < h->minFrameRate) h->targetFrameRate = h->minFrameRate;
  h->fps_num = std::max(1, static_cast<int32_t>(h->targetFrameRate));
  h->skippedSinceAdjust = 0;
}

// Measures the real input rate and moves the frame-rate bounds after it.
void MeasureInputRate(AvcEncoderHandle* h, uint32_t now) {
  // Waits until about one second of pictures has been counted, so that a short history does not
  // move the bounds.
  if (static_cast<float>(h->frameCounter) < h->inputFrameRate) return;
  // The arrival at index 0 is the current picture, so the first index older than one second is
  // also the number of intervals since then.
  for (int i = 1; i < kAvcArrivalCount; ++i) {
    if (h->limiter.arrival(i).time == 0) return;
    const uint32_t age = now - h->limiter.arrival(i).time;
    if (age <= 1000) continue;
    // If arrival 25 is 1040 ms old, the measured rate is about 24.04. Against an input rate of 30
    // the gap of 5.96 is under 20 percent (6), so the nominal 30 is used; a measurement above the
    // nominal rate is pulled back to it as well.
    float measured = static_cast<float>(i) * 1000.0f / static_cast<float>(age);
    if (h->inputFrameRate - measured < 0.2f * h->inputFrameRate) measured = h->inputFrameRate;
    h->measuredFrameRate = measured;
    // The upper bound moves by at most one picture per second per call and does not rise past the
    // input rate. The uneven margins, 1 down and 0.5 up, keep it from swinging around a steady
    // measurement.
    if (h->maxFrameRate - 1 > measured) {
      h->maxFrameRate -= 1;
    } else if (measured > h->maxFrameRate + 0.5f) {
      h->maxFrameRate = std::min(h->maxFrameRate + 1, h->inputFrameRate);
    }
    // Both formulas give 9 at a maximum of 15, so the floor does not jump there; a maximum of 30
    // gives 15 and one of 10 gives 6.
    h->minFrameRate = h->maxFrameRate > 15 ? (h->maxFrameRate - 15) * 0.4f + 9
                                                : h->maxFrameRate * 0.6f;
    const int32_t skipped = h->skippedSinceAdjust;
    ClampTarget(h);
    h->skippedSinceAdjust = skipped;  // only a target change zeroes it
    return;
  }
}

// Averages the newest entries, as qpHistory[0] is the latest. count must not exceed kAvcQpHistory.
float MeanQp(const AvcEncoderHandle* h, int count) {
  float sum = 0;
  for (int i = 0; i < count; ++i) sum += h->qpHistory[i];
  return count > 0 ? sum / count : 0;
}

// Each change is clamped on its own: the skip penalty first, then the quantiser's step, so a
// penalty that hits the floor does not eat into the step that follows it.
void AdjustTarget(AvcEncoderHandle* h, float change) {
  h->targetFrameRate += change;
  ClampTarget(h);
}

// The frame-rate rules of the modes, after each encoded picture.
void ApplyFrameRateRules(AvcEncoderHandle* h) {
  AvcEncoderSettings& s = h->settings;
  const int32_t t[5] = {s.qpThreshold0, s.qpThreshold1, s.qpThreshold2, s.qpThreshold3,
                        s.qpThreshold4};
  const int n = h->frameCounter;
  const bool large = LargePicture(h);
  const float q4 = MeanQp(h, std::min(4, kAvcQpHistory));
  const float qa = h->qpAverage;
  switch (s.frameRateMode) {
    case kAvcFrameRateMode769: {
      if (n % 4 == 0) {
        s.adaptiveFlag = 0;
        s.frameRateControl = 1;
        // The count is read as the argument before ClampTarget clears it, so skips are charged
        // once. With a target of 20, two skips and q4 above t[3], the target goes to 18 and then
        // 17, if the floor allows.
        AdjustTarget(h, -static_cast<float>(h->skippedSinceAdjust));
        if (q4 > t[3]) AdjustTarget(h, -1);
        else if (q4 > t[2]) AdjustTarget(h, -0.5f);
        else if (q4 > t[1]) AdjustTarget(h, 0.1f);
        else if (q4 > t[0]) AdjustTarget(h, 0.5f);
        else AdjustTarget(h, 1);
      }
      // A forced resize waits for ten seconds' worth of pictures, more than 300 at a maximum of
      // 30. It is then passed on once and cleared; values other than 1 and 2 are cleared without a
      // request.
      if (n > 10 * h->maxFrameRate) {
        if (h->resizeForce == 1 || h->resizeForce == 2) s.resizeRequest = h->resizeForce;
        h->resizeForce = 0;
      }
      break;
    }
    case kAvcFrameRateHalving: {
      s.frameRateControl = 0;
      s.adaptiveFlag = 1;
      if (n > 10 * h->maxFrameRate) {
        // Good quality is first spent on returning to the full rate; a larger picture is requested
        // only when the rate is already full. Resetting frameCounter makes the next decision wait
        // out the ten seconds again.
        if (qa < t[0] + 2) {
          s.resizeRequest = 2;
          if (h->halfRate) {
            h->halfRate = 0;
            s.resizeRequest = 0;
            h->frameCounter = 0;
          }
        } else if (qa > t[3]) {
          // Pictures above this size ask to become smaller, while the others halve their rate;
          // 640x360 is exactly 230400 pixels and so takes the half-rate branch.
          if (s.width * s.height > 230400) {
            s.resizeRequest = 1;
          } else {
            s.resizeRequest = 0;
            if (!h->halfRate) {
              h->halfRate = 1;
              // encodeOneAvcFrame flips the toggle before testing it, so starting at 1 drops the
              // next picture and encodes the one after.
              h->halfRateToggle = 1;
              h->frameCounter = 0;
            }
          }
        }
      }
      break;
    }
    case kAvcFrameRateMode771: {
      if (n % 4 != 0) break;
      s.adaptiveFlag = 1;
      s.frameRateControl = 1;
      // Small pictures react more gently: three skips cost a large picture 3 from the target but a
      // small one only 0.9.
      AdjustTarget(h, -static_cast<float>(h->skippedSinceAdjust) * (large ? 1.0f : 0.3f));
      if (q4 > t[3]) AdjustTarget(h, -1);
      else if (q4 > t[2]) AdjustTarget(h, large ? -0.5f : -0.3f);
      else if (q4 > t[1]) AdjustTarget(h, 0.1f);
      else if (q4 > t[0]) AdjustTarget(h, large ? 0.5f : 0.3f);
      else AdjustTarget(h, large ? 1.0f : 0.5f);
      // Growing needs low quantisers and a target already near its maximum; shrinking needs high
      // ones and a target near its minimum. Both tests see the target as just adjusted. At a
      // maximum of 30 a large picture waits for more than 300 pictures either way, a small one for
      // more than 450 to grow but only 30 to shrink.
      if (n > (large ? 10 : 15) * h->maxFrameRate && qa < t[0] &&
          h->targetFrameRate > h->maxFrameRate - 0.4f) {
        s.resizeRequest = 2;
      }
      if (n > (large ? 10 : 1) * h->maxFrameRate && qa > t[3] &&
          h->minFrameRate + 0.4f > h->targetFrameRate) {
        s.resizeRequest = 1;
      }
      break;
    }
    case kAvcFrameRateSkipping: {
      if (n % 4 != 0) break;
      s.frameRateControl = 1;
      AdjustTarget(h, -static_cast<float>(h->skippedSinceAdjust));
      // Each threshold is taken 3 lower here, so the rate yields earlier. From t[0] - 3 up to t[1]
      // - 3 no step applies and only the skip penalty moves the target.
      if (q4 > t[2] - 3) AdjustTarget(h, -1);
      else if (q4 > t[1] - 3) AdjustTarget(h, -0.5f);
      else if (q4 < t[0] - 3) AdjustTarget(h, 0.5f);
      break;
    }
    default:
      break;
  }
}

// Step 5 of an encoded (or skipped) picture: counters, quantiser and bitrate averages, rules.
void AfterPicture(AvcEncoderHandle* h, int type, float qp) {
  const bool intra = type == X264_TYPE_IDR || type == X264_TYPE_I;
  if (intra) {
    // In low-delay use an intra picture restarts the count, and with it the waiting times of the
    // rules and the quantiser average below.
    h->frameCounter = h->settings.usage == kAvcUsageLowDelay ? 1 : h->frameCounter + 1;
    h->measuredFrameRate = h->inputFrameRate;
  } else {
    h->frameCounter += 1;
  }
  std::memmove(&h->qpHistory[1], &h->qpHistory[0], sizeof(float) * (kAvcQpHistory - 1));
  h->qpHistory[0] = qp;
  const int n = h->frameCounter;
  // Early on the average is a plain mean of the pictures counted so far, so a restarted count of 1
  // gives just this picture's quantiser. Later it is a running average, slower for large pictures
  // (weight 0.02) than for small ones (0.03).
  if (n <= kAvcQpHistory) {
    h->qpAverage = MeanQp(h, std::max(1, n));
  } else if (!LargePicture(h)) {
    h->qpAverage = 0.03f * qp + 0.97f * h->qpAverage;
  } else {
    h->qpAverage = 0.02f * qp + 0.98f * h->qpAverage;
  }
  // This is the configured bitrate, not the size of the coded picture. A long average below 1
  // counts as unset, and both averages then start from the current rate rather than climbing from
  // zero.
  const float bitrate = static_cast<float>(h->param.rc.i_bitrate);
  if (h->bitrateLongAverage < 1) {
    h->bitrateShortAverage = h->bitrateLongAverage = bitrate;
  } else {
    h->bitrateShortAverage = 0.02f * bitrate + 0.98f * h->bitrateShortAverage;
    h->bitrateLongAverage = 0.005f * bitrate + 0.995f * h->bitrateLongAverage;
  }
  // A resize request lasts until the next picture that reaches this point, so the caller has to
  // read it in between.
  h->settings.resizeRequest = 0;
  ApplyFrameRateRules(h);
}

// Reopens at the current fps_num, which must be stored in library_fps before AvcLibraryParam runs
// so that the scale becomes 1. The sent_ fields record the rates the library was given. After a
// failure the flag is set again and the picture at hand is lost.
int Reopen(AvcEncoderHandle* h) {
  h->encoder->Close();
  h->reopen_pending = false;
  h->library_fps = h->fps_num;
  h->param.i_fps_num = static_cast<uint32_t>(h->library_fps);
  const x264_param_t library = AvcLibraryParam(h);
  h->sent_bitrate = library.rc.i_bitrate;
  h->sent_maxrate = library.rc.i_vbv_max_bitrate;
  h->sent_buffer = library.rc.i_vbv_buffer_size;
  if (!h->encoder->Open(library)) {
    h->reopen_pending = true;  // tried again with the next picture
    return -1;
  }
  h->since_idr = 0;
  return 0;
}

}  // namespace

x264_param_t TavroRTC::AvcLibraryParam(const AvcEncoderHandle* h) {
  x264_param_t p = h->param;
  p.i_fps_num = static_cast<uint32_t>(h->library_fps);
  p.i_fps_den = 1;
  // libx264 keeps the frame rate it was opened with; the rates are scaled so that each
  // picture gets the budget of the current frame rate.
  const double scale = static_cast<double>(h->library_fps) / std::max(1, h->fps_num);
  p.rc.i_bitrate = std::max(1, static_cast<int>(std::lround(p.rc.i_bitrate * scale)));
  p.rc.i_vbv_max_bitrate =
      std::max(1, static_cast<int>(std::lround(p.rc.i_vbv_max_bitrate * scale)));
  return p;
}

// fill is the number of bits still available: each slot adds one picture's budget and takes off
// the bits spent. From 64000 with a budget of 5333, a picture of 10000 bits leaves 59333 and a
// skipped one 69333. The sum is made in 64 bits and clamped to 0 .. size before it is narrowed.
void TavroRTC::AvcBufferModel::Account(int64_t picture_bits) {
  int64_t next = static_cast<int64_t>(fill) + bits_per_frame - picture_bits;
  next = std::max<int64_t>(0, std::min<int64_t>(next, size));
  fill = static_cast<int32_t>(next);
}

// Takes ownership of the backend; on any failure the smart pointers release it and the half-built
// handle. The caller's minFrameRate may already be lowered by then, while the full record is
// copied back only on success. The caller ends the returned handle with releaseAvcEncoder.
AvcEncoderHandle* TavroRTC::InitAvcEncoderWithBackend(
    AvcEncoderSettings* settings, std::unique_ptr<AvcEncoderBackend> backend) {
  if (settings == nullptr || backend == nullptr) return nullptr;
  // The negated comparison also rejects a NaN frame rate. The size limit keeps width * height
  // within 32 bits, as 16384 * 16384 is 268435456.
  if (settings->width <= 0 || settings->height <= 0 || settings->width > 16384 ||
      settings->height > 16384 || !(settings->maxFrameRate >= 1.0f)) {
    return nullptr;
  }
  std::unique_ptr<AvcEncoderHandle> h(new (std::nothrow) AvcEncoderHandle());
  if (!h) return nullptr;
  settings->minFrameRate = std::min(settings->minFrameRate, settings->maxFrameRate);
  h->settings = *settings;
  AvcEncoderSettings& s = h->settings;
  x264_param_t& p = h->param;
  x264_param_default(&p);
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_csp = X264_CSP_I420;
  // Exceeding either limit is enough for automatic threading. Sliced threads split one picture
  // instead of working on several, so they add no picture delay; with no lookahead and no B
  // pictures this keeps one unit out per picture in.
  p.i_threads = (s.width <= 1279 && s.height <= 719) ? 1 : X264_THREADS_AUTO;
  p.b_sliced_threads = 1;
  p.i_sync_lookahead = 0;
  p.analyse.i_me_method = X264_ME_HEX;
  p.analyse.i_subpel_refine = 2;
  p.analyse.b_mixed_references = 0;
  p.analyse.i_trellis = 0;
  p.analyse.i_weighted_pred = X264_WEIGHTP_SIMPLE;
  p.i_bframe = 0;
  p.i_scenecut_threshold = 0;
  p.i_keyint_min = 1;
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key pictures are forced by type
  p.i_frame_reference = 1;
  p.rc.i_rc_method = MapRcMethod(s.rcMethod);
  // Starting values in kbit/s and kbit, in force until setAvcEncRcParameters supplies real ones.
  p.rc.i_bitrate = 128;
  p.rc.i_vbv_max_bitrate = 128;
  p.rc.i_vbv_buffer_size = 128;
  p.rc.f_vbv_buffer_init = 0.5f;
  p.rc.b_mb_tree = 0;
  p.rc.i_lookahead = 0;
  p.rc.f_qcompress = 0.0f;
  // Fixed-rate input: with variable-rate input libx264 holds every picture back until the
  // next one arrives (it needs its duration), and one picture in must give one unit out.
  // Frame-rate changes reach its rate controller as a bits-per-picture budget instead (see
  // AvcLibraryParam).
  p.b_vfr_input = 0;
  if (s.qpMax > 0) p.rc.i_qp_max = s.qpMax;  // 0 would force lossless pictures
  // A minimum above the effective maximum is dropped to 0 rather than leaving an empty range.
  p.rc.i_qp_min = (s.qpMin <= p.rc.i_qp_max) ? s.qpMin : 0;
  if (p.rc.i_qp_min < 0) p.rc.i_qp_min = 0;
  const float max_rate = s.maxFrameRate;
  // With frame-rate control the encoder starts at 80 percent of the maximum, 24 for 30, and works
  // its way up. A maximum of 1 truncates to 0, which the floor below corrects.
  const int32_t numerator = s.frameRateControl ? static_cast<int32_t>(max_rate * 0.8f)
                                               : static_cast<int32_t>(max_rate);
  h->fps_num = std::max(1, numerator);
  p.i_fps_num = static_cast<uint32_t>(h->fps_num);
  p.i_fps_den = 1;
  h->maxFrameRate = s.maxFrameRate;
  h->minFrameRate = s.minFrameRate;
  h->targetFrameRate = static_cast<float>(h->fps_num);
  h->inputFrameRate = h->measuredFrameRate = max_rate;
  h->key_seconds = 2;
  if (s.usage == kAvcUsageBroadcast) p.i_frame_reference = 1;
  // Both content modes turn scene-cut detection on, so libx264 may choose an intra picture where
  // none was forced. The type must therefore be taken from the output, not from the request.
  if (s.contentMode == kAvcContentSecond) {
    p.i_scenecut_threshold = 40;
    p.rc.f_rate_tolerance = 0.01f;
    p.rc.i_aq_mode = X264_AQ_NONE;
    p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  } else if (s.contentMode == kAvcContentMovie) {
    p.i_scenecut_threshold = 40;
  }
  if (s.feedbackMode == 1) {
    AvcFeedbackModel::Config config;
    config.usage = s.usage;
    config.width = s.width;
    config.height = s.height;
    h->feedback.reset(new (std::nothrow) AvcFeedbackModel(config));
    if (!h->feedback) return nullptr;
    // Predicted from one picture, but older ones kept for sync pictures to fall back on.
    p.i_frame_reference = 1;
    p.i_dpb_size = h->feedback->references_max();
  }
  AvcApplyProfile(&p, s.profile);
  p.i_log_level = X264_LOG_ERROR;
  h->skip_enabled = s.frameRateControl != 0 && s.maxSkipFrames != 0;
  h->skip_limit = s.maxSkipFrames;
  h->rc_bitrate_kbps = p.rc.i_bitrate;
  // The model counts bits while the library counts kbit: 128 becomes 128000. It starts half full,
  // in step with f_vbv_buffer_init above.
  h->vbv.size = p.rc.i_vbv_buffer_size * 1000;
  h->vbv.fill = h->vbv.size / 2;
  h->vbv.bits_per_frame = p.rc.i_bitrate * 1000 / h->fps_num;
  AvcMethod3Setup(h.get());
  const size_t pixels = static_cast<size_t>(s.width) * s.height;
  h->capacity = pixels * 3 / 2 + 4;
  if (!h->denoiser.Init(s.width, s.height)) return nullptr;
  h->denoiser.SetStrength(12, 0, 8, 0);
  h->encoder = std::move(backend);
  // Must be set before AvcLibraryParam, which scales by library_fps over fps_num; the two are
  // equal at opening, so the rates go out unscaled.
  h->library_fps = h->fps_num;
  h->rc_fps = h->fps_num;
  const x264_param_t library = AvcLibraryParam(h.get());
  h->sent_bitrate = library.rc.i_bitrate;
  h->sent_maxrate = library.rc.i_vbv_max_bitrate;
  h->sent_buffer = library.rc.i_vbv_buffer_size;
  if (!h->encoder->Open(library)) return nullptr;
  *settings = h->settings;
  return h.release();
}

extern "C" {

AvcEncoderHandle* initAvcEncoder(AvcEncoderSettings* settings) {
  return InitAvcEncoderWithBackend(settings, CreateX264Backend());
}

// The order of the steps matters. Pictures dropped by half rate or the limiter return before they
// take a unique index or trigger a reopen; a skipped picture takes an index but no pts; only
// submitted pictures advance both.
int32_t encodeOneAvcFrame(AvcEncoderHandle* h, const AvcEncoderPicture* picture,
                          uint8_t* buffer) {
  if (!HandleReady(h) || picture == nullptr || buffer == nullptr) return -1;
  if (picture->planeY == nullptr || picture->planeU == nullptr || picture->planeV == nullptr ||
      picture->strideY < h->settings.width || picture->strideU < (h->settings.width + 1) / 2 ||
      picture->strideV < (h->settings.width + 1) / 2) {
    return -1;
  }
  if (h->halfRate) {
    h->halfRateToggle = !h->halfRateToggle;
    if (!h->halfRateToggle) return 0;
  }
  const uint32_t now = static_cast<uint32_t>(picture->timestampMs);
  if (h->settings.frameRateControl) {
    const bool keep = h->limiter.Keeps(now, h->targetFrameRate, h->measuredFrameRate,
                                       h->key_frame_requested == 1);
    // Recorded before measuring, since MeasureInputRate expects the current picture at index 0,
    // and before the drop returns, so that dropped pictures count towards the input rate.
    h->limiter.Record(now, keep ? static_cast<uint32_t>(1000.0f / h->targetFrameRate) : 0);
    MeasureInputRate(h, now);
    if (!keep) return 0;
  }
  if (h->reopen_pending && Reopen(h) < 0) return -1;

  // Intra is also asked for until the first output has arrived. The request flag is cleared only
  // after the encoder returns a unit, so it survives a drop, a skip or a failed call.
  const bool intra_requested = h->key_frame_requested == 1 || h->since_idr >= h->keyint_max ||
                               !h->pictures_out;
  int force_type = intra_requested ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // The unique index is the picture's whether or not it is sent.
  const int32_t index = h->unique_index++;
  // The library picture counts the pictures handed to it.
  const int64_t pts = h->inputPicture.pts + 1;
  AvcFeedbackModel::Picture feedback_picture;
  if (h->feedback) {
    feedback_picture.unique_index = index;
    feedback_picture.pts = pts;
    feedback_picture.input_number = h->input_number++;
    feedback_picture.intra_requested = intra_requested;
    feedback_picture.keyint_max = h->keyint_max;
    feedback_picture.fps = h->fps_num;
    // In feedback mode the model's decision replaces the type chosen above, which it receives as
    // intra_requested. Invalidation has to come before Encode so that this picture no longer
    // predicts from the withdrawn references.
    const AvcFeedbackModel::Decision decision = h->feedback->Decide(feedback_picture);
    force_type = decision.type == AvcFeedbackModel::kForceIdr  ? X264_TYPE_IDR
                 : decision.type == AvcFeedbackModel::kForceI ? X264_TYPE_I
                                                               : X264_TYPE_AUTO;
    h->last_sync = decision.sync;
    // A sync picture is predicted only from what the receiver acknowledged.
    if (decision.invalidate_from_pts >= 0) h->encoder->Invalidate(decision.invalidate_from_pts);
  }
  // The skip decision reads the buffer as the last picture left it; a rate or frame-rate
  // change reaches the buffers only after it, for a skipped picture too.
  const bool skipped = !h->feedback && AvcSkipFrameDecision(h, !intra_requested);
  AvcChangeRateControlConfig(h);
  const bool denoise = AvcDenoiseDecision(h);
  if (skipped) {
    // Not submitted: no reference, no output; the buffer refills for its slot.
    h->last_type = X264_TYPE_P;
    // A skipped picture repeats the last quantiser in the averages and still advances
    // frameCounter. It does not advance since_idr, so the key interval counts coded pictures.
    AfterPicture(h, X264_TYPE_P, h->last_qp);
    if (h->settings.rcMethod == 3) h->method3.Account(0);
    else h->vbv.Account(0);
    return 0;
  }

  AvcBackendPicture& in = h->inputPicture;
  in.plane[0] = picture->planeY;
  in.plane[1] = picture->planeU;
  in.plane[2] = picture->planeV;
  in.stride[0] = picture->strideY;
  in.stride[1] = picture->strideU;
  in.stride[2] = picture->strideV;
  // Only luma is filtered. The result is packed without row padding, hence the new stride, and it
  // is kept in the handle so that the plane pointer stays valid through Encode.
  if (denoise) {
    const size_t luma = static_cast<size_t>(h->settings.width) * h->settings.height;
    h->denoised_luma.resize(luma);
    h->denoiser.Denoise(0, picture->planeY, h->denoised_luma.data(), picture->strideY,
                        h->settings.width);
    in.plane[0] = h->denoised_luma.data();
    in.stride[0] = h->settings.width;
  }
  in.pts = pts;
  in.force_type = force_type;
  const int result = h->encoder->Encode(in, &h->outputPicture);
  if (result < 0) return -1;
  if (result == 0 || h->outputPicture.nals.empty()) return 0;
  if (h->feedback) h->feedback->Coded(feedback_picture, h->outputPicture.type);
  h->pictures_out = true;
  h->key_frame_requested = 0;
  h->last_type = h->outputPicture.type;
  h->last_qp = h->outputPicture.qp;
  // The IDR picture itself counts as 1, so with keyint_max 60 the next one is forced after 59
  // others, one in every 60 coded pictures.
  h->since_idr = h->outputPicture.type == X264_TYPE_IDR ? 1 : h->since_idr + 1;
  size_t total = 0;
  for (const AvcBackendOutput::Nal& nal : h->outputPicture.nals) {
    if (nal.size < 0) return -1;
    total += static_cast<size_t>(nal.size);
  }
  // Charged before the size check below: the library has spent these bits even if the caller does
  // not get the unit.
  if (h->settings.rcMethod == 3) h->method3.Account(static_cast<int64_t>(total) * 8);
  else h->vbv.Account(static_cast<int64_t>(total) * 8);
  AfterPicture(h, h->outputPicture.type, h->outputPicture.qp);
  // The caller's buffer holds an I420 picture plus 4 bytes; a larger unit is refused whole.
  if (total > h->capacity || total > static_cast<size_t>(INT32_MAX)) return -1;
  size_t position = 0;
  for (const AvcBackendOutput::Nal& nal : h->outputPicture.nals) {
    std::memcpy(buffer + position, nal.bytes, static_cast<size_t>(nal.size));
    position += static_cast<size_t>(nal.size);
  }
  return static_cast<int32_t>(position);
}

// Accepts null and then does nothing. The handle must not be used afterwards.
int32_t releaseAvcEncoder(AvcEncoderHandle* h) {
  if (h != nullptr) {
    if (h->encoder) h->encoder->Close();
    delete h;
  }
  return 0;
}

// Both helpers write to the same parameter block, and the profile goes second so that its limits
// have the last word over the level's choices. B pictures are then cleared for 66, as the Baseline
// profile has none.
int32_t setAvcEncComplexity(AvcEncoderHandle* h, int32_t level) {
  if (!HandleReady(h)) return -1;
  h->settings.complexity = AvcApplyComplexity(&h->param, level);
  AvcApplyProfile(&h->param, h->settings.profile);
  if (h->settings.profile == 66) h->param.i_bframe = 0;
  // The entropy coder and the 8x8 transform cannot change in a running encoder.
  ApplyParam(h, true);
  return 0;
}

// header must point at an AvcHeaderInfo. Groups whose present flag is clear keep their earlier
// values, and the result takes effect at the reopen before the next submitted picture.
int32_t setAvcEncHeaderInfo(AvcEncoderHandle* h, const void* header) {
  if (!HandleReady(h) || header == nullptr) return -1;
  const AvcHeaderInfo& info = *static_cast<const AvcHeaderInfo*>(header);
  x264_param_t& p = h->param;
  // Only what x264 can express; frame_num and POC sizes and the initial quantisers are
  // chosen by x264 itself.
  if (info.level_idc > 0) p.i_level_idc = info.level_idc;
  p.i_sps_id = std::max(0, std::min(31, info.seq_parameter_set_id));
  if (info.max_num_ref_frames > 0) p.i_frame_reference = std::min(16, info.max_num_ref_frames);
  // The record counts crop offsets in the two-pixel units of 4:2:0 frame pictures; libx264
  // takes pixels and adds the right padding of a width that is no multiple of 16 itself.
  auto crop_pixels = [](int32_t offset, int32_t padding) {
    return static_cast<int>(std::max<int64_t>(
        0, std::min<int64_t>(16384, 2 * int64_t{std::max(0, offset)} - padding)));
  };
  p.crop_rect.i_left = crop_pixels(info.frame_crop_left_offset, 0);
  p.crop_rect.i_top = crop_pixels(info.frame_crop_top_offset, 0);
  const int32_t right_padding = ((h->settings.width + 15) & ~15) - h->settings.width;
  p.crop_rect.i_right = crop_pixels(info.frame_crop_right_offset, right_padding);
  if (info.vui_parameters_present_flag) {
    if (info.aspect_ratio_info_present_flag) {
      p.vui.i_sar_width = info.sar_width;
      p.vui.i_sar_height = info.sar_height;
    }
    if (info.overscan_info_present_flag) p.vui.i_overscan = info.overscan;
    if (info.video_signal_type_present_flag) {
      p.vui.i_vidformat = info.video_format;
      p.vui.b_fullrange = info.video_full_range_flag;
      if (info.colour_description_present_flag) {
        p.vui.i_colorprim = info.colour_primaries;
        p.vui.i_transfer = info.transfer_characteristics;
        p.vui.i_colmatrix = info.matrix_coefficients;
      }
    }
    if (info.chroma_loc_info_present_flag) p.vui.i_chroma_loc = info.chroma_sample_loc_type;
  }
  p.b_cabac = info.entropy_coding_mode_flag != 0;
  // The flag can only turn weighted prediction off; when set, it leaves the earlier choice in
  // place.
  if (!info.weighted_pred_flag) p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  p.analyse.i_chroma_qp_offset = info.chroma_qp_index_offset;
  p.b_constrained_intra = info.constrained_intra_pred_flag != 0;
  p.analyse.b_transform_8x8 = info.transform_8x8_mode_flag != 0;
  // Other profile values leave the configured profile unchanged. The profile is applied after the
  // entropy coder and transform flags so that it can still restrict them.
  if (info.profile_idc == 66 || info.profile_idc == 77) {
    h->settings.profile = info.profile_idc;
    AvcApplyProfile(&p, info.profile_idc);
  }
  ApplyParam(h, true);
  return 0;
}

int32_t setAvcEncFeedbackInfo(AvcEncoderHandle* h, const int32_t* acknowledged,
                              int32_t syncInterval, int32_t keyFrameRequested,
                              int32_t needRecovery) {
  if (!HandleReady(h)) return -1;
  h->key_frame_requested = keyFrameRequested;
  if (!h->feedback) return 0;
  std::vector<int32_t> indices;
  // Only the newest 32 count; a list given by a caller is read no further than that.
  if (acknowledged != nullptr && acknowledged[0] < 0) h->feedback->DropPending(-acknowledged[0]);
  if (acknowledged != nullptr && acknowledged[0] > 0) {
    const int32_t n = acknowledged[0];
    // The newest indices stand at the end: with n = 40 the loop reads entries 8 to 39 of the list.
    for (int32_t i = std::max(0, n - 32); i < n; ++i) indices.push_back(acknowledged[1 + i]);
  }
  h->feedback->SetFeedback(indices, syncInterval, keyFrameRequested, needRecovery,
                           h->pictures_out);
  return 0;
}

int32_t setAvcEncSpsId(AvcEncoderHandle* h, int32_t id) {
  if (!HandleReady(h)) return -1;
  h->param.i_sps_id = std::max(0, std::min(31, id));  // x264 uses it for the PPS too
  ApplyParam(h, true);
  return 0;
}

// Takes the pair in the order getAvcEncResizeInfo returns it, so the averages can be carried to
// another handle. A long average below 1 makes AfterPicture start both again.
int32_t setAvcEncResizeInfo(AvcEncoderHandle* h, const float* values) {
  if (!HandleReady(h) || values == nullptr) return -1;
  h->bitrateShortAverage = values[0];
  h->bitrateLongAverage = values[1];
  return 0;
}

int32_t setAvcEncUniqueFrameIdx(AvcEncoderHandle* h, int32_t index) {
  if (!HandleReady(h)) return -1;
  h->unique_index = index;
  return 0;
}

// The interval is converted to pictures with the fps_num of this moment, so 2 seconds at 24 give
// 48, and later moves of the target do not convert it again. Zero or less means no periodic key
// picture. In low-delay use the seconds are stored but keyint_max stays as it is.
int32_t setAvcEncKeyFrameInterval(AvcEncoderHandle* h, int32_t seconds) {
  if (!HandleReady(h)) return -1;
  h->key_seconds = seconds;
  if (h->settings.usage != kAvcUsageLowDelay) {
    h->keyint_max = seconds > 0 ? static_cast<int64_t>(seconds) * h->fps_num
                                : X264_KEYINT_MAX_INFINITE;
  }
  return 0;
}

int32_t setAvcEncRcParameters(AvcEncoderHandle* h, int32_t bitrateKbps, int32_t frameRate) {
  if (!HandleReady(h)) return -1;
  if (bitrateKbps <= 0) bitrateKbps = 1;
  if (frameRate <= 0) frameRate = 1;
  // At half rate only every other picture reaches the encoder, so the budget per picture is based
  // on half the rate.
  if (h->halfRate) frameRate = std::max(1, frameRate / 2);
  h->param.rc.i_bitrate = bitrateKbps;
  h->param.rc.i_vbv_max_bitrate = bitrateKbps;
  // A buffer of as many kbit as the rate per second holds one second of video.
  h->param.rc.i_vbv_buffer_size = bitrateKbps;
  // With frame-rate control the given rate is the input rate and can only lower the maximum and
  // the target; raising them is left to MeasureInputRate and the rules. Without it the rate is
  // taken as it is and the key interval is converted again.
  if (h->settings.frameRateControl) {
    h->inputFrameRate = static_cast<float>(frameRate);
    if (h->maxFrameRate > frameRate) h->maxFrameRate = static_cast<float>(frameRate);
    if (h->targetFrameRate > frameRate) h->targetFrameRate = static_cast<float>(frameRate);
    h->fps_num = std::max(1, static_cast<int32_t>(h->targetFrameRate));
  } else {
    if (h->settings.usage != kAvcUsageLowDelay && h->key_seconds > 0) {
      h->keyint_max = static_cast<int64_t>(h->key_seconds) * frameRate;
    }
    h->fps_num = frameRate;
    h->targetFrameRate = static_cast<float>(frameRate);
  }
  // The rate controller takes the new values with the next picture.
  return 0;
}

// Read only by the kAvcFrameRateMode769 rules, which pass it on after their waiting time.
int32_t setAvcEncResizeForce(AvcEncoderHandle* h, int32_t value) {
  if (!HandleReady(h)) return -1;
  h->resizeForce = value;
  return 0;
}

int32_t getAvcEncResizeInfo(AvcEncoderHandle* h, float* values) {
  if (!HandleReady(h) || values == nullptr) return -1;
  values[0] = h->bitrateShortAverage;
  values[1] = h->bitrateLongAverage;
  return 0;
}

// Gives the index of the last picture that took one, skipped pictures included, as the counter
// already points at the next.
int32_t getAvcEncUniqueFrameIdx(AvcEncoderHandle* h) {
  if (!HandleReady(h)) return -1;
  return h->unique_index - 1;
}

// A skipped picture reports as P, while one dropped by the limiter or half rate leaves the earlier
// type.
int32_t getAvcEncFrameType(AvcEncoderHandle* h) {
  if (!HandleReady(h)) return -1;
  return h->last_type;
}

int32_t getAvcEncConnectionState(AvcEncoderHandle* h) {
  if (!HandleReady(h)) return -1;
  return h->feedback ? h->feedback->ConnectionState() : 0;
}

int32_t getAvcEncQp(AvcEncoderHandle* h) {
  if (!HandleReady(h)) return -1;
  return static_cast<int32_t>(h->last_qp);
}

int32_t getAvcEncQpStatics(AvcEncoderHandle* h) {
  if (!HandleReady(h)) return -1;
  return static_cast<int32_t>(h->qpAverage);
}

int32_t getAvcEncResizeRequest(AvcEncoderHandle* h) {
  if (!HandleReady(h)) return -1;
  return h->settings.resizeRequest;
}

// Reads the wall clock, which can jump when the system time is set, so differences between two
// calls are not guaranteed to be positive.
int64_t getTime(int32_t inMicroseconds) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  return inMicroseconds ? us : us / 1000;
}

}  // extern "C"
