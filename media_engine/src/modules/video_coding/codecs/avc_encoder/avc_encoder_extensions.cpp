// The encoder extensions over libx264: skip decision, per-picture rate-control changes with
// the constant-bitrate buffer of method 3, the denoiser's hysteresis, and the added preset,
// tunes, complexity levels and profile restrictions on the parameter block.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "modules/video_coding/codecs/avc_encoder/avc_encoder_internal.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Pictures the constant-bitrate buffer of method 3 holds at fps pictures per second.
double Method3BufferFrames(int32_t fps) {
  const double root = std::sqrt(static_cast<double>(fps)) + 3.0;
  return (root <= fps + 1e-6) ? root : static_cast<double>(fps);
}

int32_t Method3Size(int64_t bitrate_bps, int32_t fps) {
  return static_cast<int32_t>(std::floor(Method3BufferFrames(fps) * bitrate_bps / fps));
}

const int kAvcPartitionsAll = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 |
                              X264_ANALYSE_BSUB16x16;  // 275
const int kAvcPartitionsMedium =
    X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 | X264_ANALYSE_BSUB16x16;  // 274

}  // namespace

void AvcMethod3Setup(AvcEncoderHandle* h) {
  const int32_t fps = std::max(1, h->fps_num);
  const int64_t bitrate = static_cast<int64_t>(h->param.rc.i_bitrate) * 1000;
  h->method3.size = Method3Size(bitrate, fps);
  h->method3.bits_per_frame = static_cast<int32_t>(bitrate / fps);
  h->method3.fill = h->method3.size / 2;
}

bool AvcSkipFrameDecision(AvcEncoderHandle* h, bool p_picture) {
  if (!p_picture || !h->skip_enabled) return false;
  const bool small = h->settings.width * h->settings.height <= kAvcSmallPicturePixels;
  const float floor = small ? h->minFrameRate * 0.8f : h->minFrameRate;
  if (h->targetFrameRate <= floor) return false;  // as low as the rate may go
  double ratio = 0.5;
  if (h->settings.rcMethod == 2) ratio = h->vbv.Ratio();
  else if (h->settings.rcMethod == 3) ratio = h->method3.Ratio();
  if (ratio < (small ? 0.3 : 0.2) && h->skip_run < h->skip_limit) {
    ++h->skip_run;
    ++h->skippedSinceAdjust;
    return true;
  }
  h->skip_run = 0;
  return false;
}

void AvcChangeRateControlConfig(AvcEncoderHandle* h) {
  x264_param_t& p = h->param;
  const int32_t fps = std::max(1, h->fps_num);
  if (p.rc.i_bitrate != h->rc_bitrate_kbps) {
    const int32_t old_kbps = std::max(1, h->rc_bitrate_kbps);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
    // The buffer keeps its fill in proportion to the new size.
    const double scale = static_cast<double>(p.rc.i_bitrate) / old_kbps;
    h->vbv.size = p.rc.i_bitrate * 1000;
    h->vbv.fill = static_cast<int32_t>(std::min<double>(h->vbv.fill * scale, h->vbv.size));
    h->rc_bitrate_kbps = p.rc.i_bitrate;
  }
  h->vbv.bits_per_frame = p.rc.i_bitrate * 1000 / fps;
  if (h->settings.rcMethod == 3) {
    const int64_t bitrate = static_cast<int64_t>(p.rc.i_bitrate) * 1000;
    const int32_t new_size = Method3Size(bitrate, fps);
    const int64_t fill =
        static_cast<int64_t>(h->method3.fill) - h->method3.size / 2 + new_size / 2;
    h->method3.fill = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(fill, new_size)));
    h->method3.size = new_size;
    h->method3.bits_per_frame = static_cast<int32_t>(bitrate / fps);
    // libx264's VBV carries the same buffer.
    p.rc.i_vbv_buffer_size = std::max(1, new_size / 1000);
  }
  h->rc_fps = fps;
  // libx264 is reconfigured only when what it runs with changes.
  const x264_param_t library = AvcLibraryParam(h);
  if (library.rc.i_bitrate == h->sent_bitrate && library.rc.i_vbv_max_bitrate == h->sent_maxrate &&
      library.rc.i_vbv_buffer_size == h->sent_buffer) {
    return;
  }
  h->sent_bitrate = library.rc.i_bitrate;
  h->sent_maxrate = library.rc.i_vbv_max_bitrate;
  h->sent_buffer = library.rc.i_vbv_buffer_size;
  if (!h->encoder->Reconfig(library)) h->reopen_pending = true;
}

bool AvcDenoiseDecision(AvcEncoderHandle* h) {
  AvcEncoderSettings& s = h->settings;
  const float bitrate = static_cast<float>(h->param.rc.i_bitrate);
  bool on = s.denoiseState == kAvcDenoiseOn;
  if (h->frameCounter <= 90) {
    h->denoise_bitrate = 100;
  } else if (on) {
    h->denoise_bitrate = 0.02f * bitrate + 0.98f * h->denoise_bitrate;
  } else {
    h->denoise_bitrate = 0.04f * bitrate + 0.96f * h->denoise_bitrate;
  }
  const int32_t pixels = s.width * s.height;
  if (pixels < kAvcSmallPicturePixels) {
    s.denoiseState = kAvcDenoiseOn;
    return true;
  }
  // Only the rules below change the state: a state the caller gave that is neither on nor
  // off stays until the bitrate turns the denoiser on.
  if (on) {
    if (h->denoise_bitrate > 180) {
      if (bitrate <= 69) {
        h->denoise_bitrate = 70;
      } else {
        on = false;
        s.denoiseState = kAvcDenoiseOff;
      }
    }
  } else if (h->denoise_bitrate < 140 || (s.denoiseState == kAvcDenoiseOff && bitrate <= 69)) {
    if (h->denoise_bitrate >= 140) h->denoise_bitrate = 70;
    on = true;
    s.denoiseState = kAvcDenoiseOn;
  }
  return on && pixels == kAvcSmallPicturePixels;
}

int32_t AvcApplyComplexity(x264_param_t* p, int32_t level) {
  p->analyse.i_subpel_refine = 2;
  p->analyse.inter = kAvcPartitionsAll;
  p->analyse.b_transform_8x8 = 1;
  p->analyse.i_me_method = X264_ME_HEX;
  p->b_cabac = 1;
  p->rc.i_aq_mode = X264_AQ_VARIANCE;
  switch (level) {
    case 1024:
      p->b_cabac = 0;
      p->rc.i_aq_mode = X264_AQ_NONE;
      [[fallthrough]];
    case 1025:
      p->analyse.i_subpel_refine = 1;
      p->analyse.inter = 0;
      p->analyse.b_transform_8x8 = 0;
      p->analyse.i_me_method = X264_ME_DIA;
      return level;
    case 1026:
      p->analyse.i_subpel_refine = 1;
      p->analyse.inter = kAvcPartitionsMedium;
      p->analyse.i_me_method = X264_ME_DIA;
      return level;
    case 1028:
      p->analyse.i_subpel_refine = 3;
      return level;
    default:
      return 1027;
  }
}

void AvcApplyProfile(x264_param_t* p, int32_t profile) {
  if (profile == 66) {
    p->analyse.b_transform_8x8 = 0;
    p->i_cqm_preset = X264_CQM_FLAT;
    p->b_cabac = 0;
    p->b_interlaced = 0;
    p->b_fake_interlaced = 0;
    p->analyse.i_weighted_pred = X264_WEIGHTP_NONE;
    p->i_bframe = 0;
  } else if (profile == 77) {
    p->analyse.b_transform_8x8 = 0;
    p->i_cqm_preset = X264_CQM_FLAT;
  }
}

namespace {

// The settings of the added preset "tavro".
void ApplyTavroPresetSettings(x264_param_t* p) {
  p->i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p->i_keyint_min = 0;
  p->i_scenecut_threshold = 0;
  p->analyse.i_subpel_refine = 2;
  p->i_bframe = 0;
  p->analyse.b_mixed_references = 0;
  p->analyse.i_trellis = 0;
  p->i_frame_reference = 1;
  p->i_threads = 1;
  p->b_sliced_threads = 1;
  p->rc.i_lookahead = 0;
  p->rc.b_mb_tree = 0;
  p->analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  p->rc.f_qcompress = 0.0f;
  p->b_vfr_input = 0;
}

// The added tunes: the first five are the complexity levels 1024 .. 1028.
struct AddedTune {
  const char* name;
  int32_t level;  // 0: "tavroplacebo"
};
const AddedTune kAddedTunes[] = {{"tavroverylow", 1024},  {"tavrolow", 1025},
                                 {"tavromedium", 1026},   {"tavrohigh", 1027},
                                 {"tavroveryhigh", 1028}, {"tavroplacebo", 0}};

const AddedTune* FindAddedTune(const std::string& name) {
  for (const AddedTune& tune : kAddedTunes) {
    if (strcasecmp(name.c_str(), tune.name) == 0) return &tune;
  }
  return nullptr;
}

// A tune changes only what its level changes from the preset.
void ApplyAddedTune(x264_param_t* p, const AddedTune& tune) {
  switch (tune.level) {
    case 0:
      p->analyse.i_subpel_refine = 11;
      p->analyse.b_fast_pskip = 0;
      p->analyse.i_trellis = 2;
      return;
    case 1027:
      return;
    case 1028:
      p->analyse.i_subpel_refine = 3;
      return;
    default:
      break;
  }
  x264_param_t levelled = *p;
  AvcApplyComplexity(&levelled, tune.level);
  p->analyse.i_subpel_refine = levelled.analyse.i_subpel_refine;
  p->analyse.inter = levelled.analyse.inter;
  p->analyse.i_me_method = levelled.analyse.i_me_method;
  if (tune.level != 1026) p->analyse.b_transform_8x8 = 0;
  if (tune.level == 1024) {
    p->b_cabac = 0;
    p->rc.i_aq_mode = X264_AQ_NONE;
  }
}

bool IsLibraryName(const char* const* names, const std::string& name) {
  for (int i = 0; names[i] != nullptr; ++i) {
    if (strcasecmp(name.c_str(), names[i]) == 0) return true;
  }
  return false;
}

// libx264 also takes a preset by its index in its list.
bool IsLibraryPreset(const std::string& name) {
  if (IsLibraryName(x264_preset_names, name)) return true;
  char* end = nullptr;
  const long index = std::strtol(name.c_str(), &end, 10);
  int count = 0;
  while (x264_preset_names[count] != nullptr) ++count;
  return !name.empty() && *end == '\0' && index >= 0 && index < count;
}

// libx264's tunes that set the psychovisual settings; it takes one of them.
bool IsPsyTune(const std::string& name) {
  return strcasecmp(name.c_str(), "fastdecode") != 0 &&
         strcasecmp(name.c_str(), "zerolatency") != 0;
}

}  // namespace

bool AvcParamDefaultPreset(x264_param_t* p, const char* preset, const char* tune) {
  if (p == nullptr) return false;
  const bool tavro = preset != nullptr && strcasecmp(preset, "tavro") == 0;
  if (preset != nullptr && !tavro && !IsLibraryPreset(preset)) {
    Trace::Add(kTraceError, kTraceVideo, -1, "invalid preset '%s'", preset);
    return false;
  }
  // The tunes are sorted before anything changes: libx264's go to libx264 in one list, the
  // added ones are applied afterwards in their order.
  std::string library_tunes;
  std::vector<const AddedTune*> added_tunes;
  bool psy_tune = false;
  const std::string tunes = tune != nullptr ? tune : "";
  size_t begin = 0;
  while (begin <= tunes.size()) {
    size_t stop = tunes.find_first_of(",./-+", begin);
    if (stop == std::string::npos) stop = tunes.size();
    const std::string name = tunes.substr(begin, stop - begin);
    begin = stop + 1;
    if (name.empty()) continue;
    if (const AddedTune* added = FindAddedTune(name)) {
      added_tunes.push_back(added);
      continue;
    }
    if (!IsLibraryName(x264_tune_names, name)) {
      Trace::Add(kTraceError, kTraceVideo, -1, "invalid tune '%s'", name.c_str());
      return false;
    }
    if (IsPsyTune(name)) {
      // The added tunes are not psychovisual tunes; of libx264's, the first one counts.
      if (psy_tune) {
        Trace::Add(kTraceWarning, kTraceVideo, -1,
                   "only 1 psy tuning can be used: ignoring tune %s", name.c_str());
        continue;
      }
      psy_tune = true;
    }
    if (!library_tunes.empty()) library_tunes += ',';
    library_tunes += name;
  }
  x264_param_t result;
  if (x264_param_default_preset(&result, tavro ? nullptr : preset,
                                library_tunes.empty() ? nullptr : library_tunes.c_str()) < 0) {
    // Every name was checked above; libx264 refusing them all the same is its own verdict.
    if (preset != nullptr && !tavro) {
      Trace::Add(kTraceError, kTraceVideo, -1, "invalid preset '%s'", preset);
    } else {
      Trace::Add(kTraceError, kTraceVideo, -1, "invalid tune '%s'", library_tunes.c_str());
    }
    return false;
  }
  if (tavro) ApplyTavroPresetSettings(&result);
  for (const AddedTune* added : added_tunes) ApplyAddedTune(&result, *added);
  *p = result;
  return true;
}

int AvcParamParse(x264_param_t* param, AvcAddedOptions* options, const char* name,
                  const char* value) {
  if (param == nullptr || options == nullptr || name == nullptr) return X264_PARAM_BAD_NAME;
  const char* text = value != nullptr ? value : "";
  auto integer = [text](int32_t* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
  };
  if (std::strcmp(name, "usage") == 0) {
    if (std::strstr(text, "broadcast") != nullptr) options->usage = kAvcUsageBroadcast;
    return 0;
  }
  if (std::strcmp(name, "broadcast") == 0) {
    if (std::strstr(text, "smallp") != nullptr) options->usage = kAvcUsageBroadcast;
    return 0;
  }
  if (std::strcmp(name, "numsmallp") == 0) {
    return integer(&options->small_p_frames) ? 0 : X264_PARAM_BAD_VALUE;
  }
  if (std::strcmp(name, "syncinterval") == 0) {
    return integer(&options->sync_interval) ? 0 : X264_PARAM_BAD_VALUE;
  }
  if (std::strcmp(name, "pre-denoise") == 0) {
    // Booleans as libx264 reads them: 1, true or yes; 0, false or no.
    if (!std::strcmp(text, "1") || !std::strcmp(text, "true") || !std::strcmp(text, "yes")) {
      options->denoise_state = kAvcDenoiseOn;
    } else if (!std::strcmp(text, "0") || !std::strcmp(text, "false") || !std::strcmp(text, "no")) {
      options->denoise_state = kAvcDenoiseOff;
    } else {
      return X264_PARAM_BAD_VALUE;
    }
    return 0;
  }
  return x264_param_parse(param, name, value);
}

}  // namespace TavroRTC
