// The video engine's send codec: validation of the requested size, rate and bitrate, the codec
// set-up of the coding and processing modules, the low stream, and the client role switches.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_engine_local.h"
#include "chat_engine/video_engine_state.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_input_manager.h"
#include "chat_engine/video_statistics.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp.h"
#include "modules/rtp_rtcp/source/rtp_rtcp_impl.h"
#include "modules/rtp_rtcp/source/rtp_sender_video.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/video_coding/codecs/interface/video_codec_interface.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_processing/main/interface/video_processing.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

using TavroRTC::kTraceApiCall;
using TavroRTC::kTraceError;
using TavroRTC::kTraceInfo;
using TavroRTC::kTraceVideo;
using TavroRTC::kTraceWarning;
using TavroRTC::Trace;
using namespace local_side;

namespace {

// The target the feedback manager's answer stands for while it knows none (kbit/s).
const int kUnknownTargetKbps = 200;
// How far a resize request's aspect ratio may stray from the codec's.
const float kResizeRatioTolerance = 0.05f;
// The client roles of the engine modes.
const int kRoleCommunication = 0;
const int kRoleBroadcaster = 1;
const int kRoleSoloBroadcaster = 2;
const int kRoleAudience = 3;
// Value 4 has no name here. Applied in setClientRole it ends in the "Bad role mode!" branch,
// unless the role before was 0, which rebuilds the engine.
const int kRoleUnified = 5;

}  // namespace

// Corrects the four values in place, so the pointers must not be null, and returns a bit for each
// correction: 0x01 and 0x02 for the width, 0x04 and 0x08 for the height, 0x10 and 0x20 for the
// rate, 0x40 and 0x80 for the bitrate, too large before too small. Rounding alone sets no bit.
int VideoEngineImpl::validateVideoParameters(int* width, int* height, int* frameRate, int* bitrate) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_,
             "%s: validate video parameters resolution %dx%d, fps %d, rate %d", "validateVideoParameters", *width,
             *height, *frameRate, *bitrate);
  MediaEngineParameterCollection* p = parameters();
  int flags = 0;
  // Judged on the sizes as requested, before any rounding. A square picture counts as portrait and
  // is limited to 2160 by 4096.
  const bool landscape = *height < *width;
  // One side into 64..limit: the flag bit for too large (the next bit for too small), the trace
  // and the observer's event. Each corrected value is told on its own: a picture corrected in
  // both sides gives two size events.
  auto clampSide = [&](int value, int limit, int tooLargeFlag, const char* side) {
    if (value > limit) {
      flags |= tooLargeFlag;
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: %s larger than pre-set %d.", "validateVideoParameters",
                 side, limit);
      status(0x3000001);
      return limit;
    }
    if (value < 64) {
      flags |= tooLargeFlag << 1;
      Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: %s smaller than supported %d.", "validateVideoParameters",
                 side, 64);
      status(0x3000001);
      return 64;
    }
    return value;
  };
  int w = roundedUp4(*width);
  // External textures get a width cut down to a multiple of 16: 850 is first rounded up to 852 and
  // then becomes 848. This comes before the clamp, whose limits 64, 2160 and 4096 are multiples of
  // 16 themselves.
  if (sendReadBool(p, p->video_enable_external_texture_input, false)) w = w / 16 * 16;
  w = clampSide(w, landscape ? 4096 : 2160, 0x01, "width");
  const int h = clampSide(roundedUp4(*height), landscape ? 2160 : 4096, 0x04, "height");
  int fps = *frameRate;
  if (fps > 60) {
    fps = 60;
    flags |= 0x10;
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: fps higher than pre-set %d.", "validateVideoParameters", 60);
    status(0x3000002);
  } else if (fps <= 0) {
    fps = 1;
    flags |= 0x20;
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: fps lower than supported %d.", "validateVideoParameters", 1);
    status(0x3000002);
  }
  // The reference point is 640x360 (230400 pixels) at 15 fps, which gives 200000 bit/s. Both
  // exponents are below 1, so the rate grows more slowly than the pictures: 1280x720 at 30 fps
  // gives about 857000, not eight times the reference. The corrected size and rate are used, so
  // they must be final here.
  const double target = 200000.0 * std::pow(fps / 15.0, 0.6) * std::pow(w * static_cast<double>(h) / 230400.0, 0.75);
  const int t = static_cast<int>(target);
  const bool mode0 = videoEngineState().applicationMode.load() == 0;
  // Application mode 0 allows one to three times the target, other modes two to six times. For
  // 640x360 at 15 fps that is 200000 to 600000, or 400000 to 1200000. A request of 0 is raised to
  // the lower end.
  const long long lower = mode0 ? t : 2LL * t;
  const long long upper = mode0 ? 3LL * t : 6LL * t;
  int rate = *bitrate;
  if (rate > upper) {
    rate = static_cast<int>(upper);
    flags |= 0x40;
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: rate too large, clip to a smaller value.", "validateVideoParameters");
    status(0x3000003);
  } else if (rate < lower) {
    rate = static_cast<int>(lower);
    flags |= 0x80;
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: rate too small, clip to a larger value.", "validateVideoParameters");
    status(0x3000003);
  }
  *width = w;
  *height = h;
  *frameRate = fps;
  *bitrate = rate;
  return flags;
}

// Applies size, rate and bitrate together and reopens the camera if it was opened for less.
// Returns -1 when the engine is not initialized, otherwise the correction bits of
// validateVideoParameters, so a positive answer means that the settings were applied with changes.
int VideoEngineImpl::setVideoParameters(int width, int height, int frameRate, int bitrate) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "setVideoParameters");
    return -1;
  }
  const int flags = validateVideoParameters(&width, &height, &frameRate, &bitrate);
  // A camera opened for a smaller picture or a lower rate cannot serve the new settings: it is
  // reopened once the codec has them.
  bool cameraStopped = false;
  // External and shared sources are never reopened here. For a camera, one value above what it was
  // opened for is enough.
  if (captureStarted_ && isCameraSource() &&
      (capturedWidth_ < width || capturedHeight_ < height || maxFrameRate_ < frameRate)) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_,
               "%s: Settings (%dx%d, %d fps) larger than (%dx%d, %d fps) %d, stop camera", "setVideoParameters",
               width, height, frameRate, capturedWidth_.load(), capturedHeight_.load(), maxFrameRate_,
               captureId_.load());
    // Stopping through enableLocalVideo also takes down the preview and clears the participant's
    // flag. With the capture off, the calls below go through the full setCodec path.
    enableLocalVideo(false);
    cameraStopped = true;
  }
  // The size comes last because setCodecResolution may register the codec again, and setCodec then
  // reads the bitrate and the frame rate from the members set just before. The 0 tells
  // setCodecRates to leave the bitrate alone.
  setMaxVideoBitrate(bitrate);
  setCodecRates(0, frameRate);
  setCodecResolution(width, height);
  if (cameraStopped) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: Start camera!", "setVideoParameters");
    enableLocalVideo(true);
    // The requested size is what the next call compares with, so asking for the same or a smaller
    // picture again does not reopen the camera.
    capturedWidth_ = width;
    capturedHeight_ = height;
  }
  return flags;
}

// Takes bit/s. codecBitrate_ keeps the limited value for later codec registrations, and the coding
// module gets it at once, with negative values sent as 0.
int VideoEngineImpl::setMaxVideoBitrate(int bitrate) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: max bitrate=%d", "setMaxVideoBitrate", bitrate);
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "setMaxVideoBitrate");
    return -1;
  }
  MediaEngineParameterCollection* p = parameters();
  int b = bitrate;
  if (sendReadBool(p, p->extSmoothMode, false)) {
    const int a = lastNetworkType_, c = lastLocalNetworkType_;
    // Smooth mode ignores the requested value and goes by the two network types alone. The lower
    // rate wins: types 5 and 3 together give 80000, not 400000.
    b = (a == 3 || c == 3) ? 80000 : (a == 4 || c == 4) ? 240000 : (a == 5 || c == 5) ? 400000 : 500000;
    // In smooth mode the ceiling gives way to the chosen rate: a maxBitrate_ of 60000 is raised to
    // 80000. Outside it the ceiling limits the rate, and a maxBitrate_ of 0 means no ceiling.
    if (maxBitrate_ > 0 && maxBitrate_ < b) maxBitrate_ = b;
  } else if (maxBitrate_ > 0 && b > maxBitrate_) {
    b = maxBitrate_;
  }
  codecBitrate_ = b;
  return sendCodingModule_->SetMaxBitrate(static_cast<uint32_t>(b > 0 ? b : 0));
}

// Changes the frame rate in one of two ways. In smooth mode, or with no capture running, the whole
// codec is set again. During a capture only the processing target and the coding module's rate
// change. A bitrate of 0 or less is skipped.
int VideoEngineImpl::setCodecRates(int bitrate, int frameRate) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "setCodecRates");
    return -1;
  }
  if (bitrate > 0) setMaxVideoBitrate(bitrate);
  int fps = frameRate;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: set frame rate to %d", "setCodecRates", fps);
  MediaEngineParameterCollection* p = parameters();
  const bool smooth = sendReadBool(p, p->extSmoothMode, false);
  if (smooth || !captureStarted_) {
    // The requested rate is replaced in smooth mode: 10 fps when either network type is 3,
    // otherwise 15.
    if (smooth) fps = (lastNetworkType_ == 3 || lastLocalNetworkType_ == 3) ? 10 : 15;
    maxFrameRate_ = codecFrameRate_ = fps;
    return setCodec(codecIndex_, codecWidth_, codecHeight_);
  }
  // maxFrameRate_ follows the rate down and then limits it during a capture: after going from 30
  // to 15, a request for 20 stays at 15. setVideoParameters avoids this for cameras by stopping
  // the camera first, which leads to the branch above. Source 1025 has no such limit.
  if (captureIndexCache_ == 1025 || fps <= maxFrameRate_) {
    maxFrameRate_ = fps;
  } else {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_,
               "%s: set frame rate to %d might not work because it higher than the capture frameRate is roughly %d",
               "setCodecRates", fps, maxFrameRate_);
    fps = maxFrameRate_;
  }
  if (processingModule_->SetTargetResolution(codecWidth_, codecHeight_, fps) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s : Could not set max frame rate to %d", "setCodecRates", fps);
    return -1;
  }
  sendCodingModule_->SetMaxFrameRate(fps);
  // Recorded only once the processing module has accepted the rate, so the member does not run
  // ahead of it after a failure.
  codecFrameRate_ = fps;
  return 0;
}

// Builds a codec description from the defaults of the index and the current members, then hands it
// to the processing module, the coding module and the packer in that order. If any of them
// refuses, the answer is -1 and codecWidth_ and codecHeight_ keep their old values.
int VideoEngineImpl::setCodec(int index, int width, int height) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: index=%d width=%d height=%d framerate=%d", "setCodec", index,
             width, height, maxFrameRate_);
  // The swapped call starts from the top with a landscape size, so this branch is taken at most
  // once.
  if (shouldSwapPortrait(width, height)) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: swap width and height", "setCodec");
    return setCodec(index, height, width);
  }
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "setCodec");
    return -1;
  }
  MediaEngineParameterCollection* p = parameters();
  if (sendReadBool(p, p->extSmoothMode, false)) {
    if (lastNetworkType_ == 3 || lastLocalNetworkType_ == 3) {
      // Smooth mode overrides the members themselves, so the rate stays reduced for later calls
      // too. 10 or 15 matches the choice in setCodecRates.
      maxFrameRate_ = codecFrameRate_ = 10;
      // Only these sizes have a smooth-mode form; the rest pass unchanged.
      if (width == 240 && height == 240) {
        width = height = 180;
      } else if (width == 320) {
        width = 212;
        height = 120;
      }
    } else {
      maxFrameRate_ = codecFrameRate_ = 15;
    }
  }
  TavroRTC::VideoCodec codec{};
  if (TavroRTC::VideoCodingModule::DefaultCodecSettings(static_cast<uint8_t>(index), &codec, config_.get()) != 0) {
    Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s: Could not get codec for index: %u", "setCodec", index);
    return -1;
  }
  // Sides are rounded up before the comparison below, so that a request such as 638x358 is
  // recognised as the 640x360 already in use.
  if (width % 4 != 0 || height % 4 != 0) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "Warning: requested video size is %d x %d. Change it to %d x %d",
               width, height, roundedUp4(width), roundedUp4(height));
    width = roundedUp4(width);
    height = roundedUp4(height);
  }
  codecIndex_ = index;
  TavroRTC::VideoCodec current{};
  const bool haveCurrent = sendCodingModule_->SendCodec(&current) == 0;
  const int active = sendCodingModule_->ActiveEncoderType();
  const bool sameType = haveCurrent && active == static_cast<int>(codec.codecType);
  // Nothing is registered again when type, size, rate and low stream are all unchanged. The main
  // bitrate is not compared: a new value alone does not get past this point and reaches the
  // encoder through setMaxVideoBitrate.
  if (sameType && current.width == width && current.height == height &&
      static_cast<int>(current.maxFramerate) == codecFrameRate_ && current.lowStreamWidth == lowEffective_.width &&
      current.lowStreamHeight == lowEffective_.height && current.lowStreamFramerate == lowEffective_.frameRate &&
      static_cast<int>(current.lowStreamBitrate) == lowEffective_.bitrate) {
    return 0;
  }
  if (width < height) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "%s: codec resolution width (%u) < height (&u)", "setCodec",
               width);
  }
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  if (codecFrameRate_ > 0) codec.maxFramerate = static_cast<uint8_t>(codecFrameRate_);
  // The codec counts in kbit/s, the member in bit/s: 500000 becomes 500. Below 1000 the division
  // would give 0, so the default maximum is kept instead.
  if (codecBitrate_ > 999) codec.maxBitrate = static_cast<unsigned int>(codecBitrate_ / 1000);
  // A live channel's standard road starts at what the receivers' feedback allows.
  if (!TavroRTC::VideoFecFrameMode() &&
      videoEngineState().applicationMode.load() == MediaEngineParameterCollection::kApplicationModeLive) {
    const int target = bcManager_ ? bcManager_->GetSendTargetBitrate() : -1;
    // With no feedback manager, or while its target is 0 or negative, the start rate is 200
    // kbit/s.
    codec.startBitrate = static_cast<unsigned int>(target > 0 ? target : kUnknownTargetKbps);
  }
  // The start rate must not exceed the maximum: with a target of 800 and a maximum of 500 the
  // codec starts at 500. A maximum of 0 is taken as no limit.
  if (codec.startBitrate > codec.maxBitrate && codec.maxBitrate > 0) codec.startBitrate = codec.maxBitrate;
  // The low stream takes the effective values, which notifyPeerCount may have reduced, not the
  // configured ones. The early return above compares the same set, so a change of the low stream
  // alone is enough to register the codec again.
  codec.lowStreamWidth = static_cast<uint16_t>(lowEffective_.width);
  codec.lowStreamHeight = static_cast<uint16_t>(lowEffective_.height);
  codec.lowStreamFramerate = static_cast<uint16_t>(lowEffective_.frameRate);
  codec.lowStreamBitrate = static_cast<uint32_t>(lowEffective_.bitrate);
  if (processingModule_->SetTargetResolution(width, height, codec.maxFramerate) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s : Could not set VPM target dimensions", "setCodec");
    return -1;
  }
  if (sendCodingModule_->RegisterSendCodec(&codec, static_cast<uint32_t>(numberOfCores_), packer_->MaxDataPayloadLength()) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VCM Could not register send codec %d, %s", "setCodec", index,
               codec.payloadName);
    return -1;
  }
  sendCodingModule_->RegisterEncoderFeedback(&resizeListener_);
  setCapturerTargetSize(width, height);
  // The second argument is true only when the codec type changes outside a role switch.
  // setClientRole sets roleSwitching_ around its own call for this reason.
  if (packer_->SetEncoder(codec, !sameType && !roleSwitching_) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: VideoPacker could not register send codec %d, %s", "setCodec",
               index, codec.payloadName);
    return -1;
  }
  // Receivers cannot continue the old stream with another codec type, so the new one has to begin
  // with a key frame.
  if (!sameType) sendCodingModule_->IntraFrameRequest(0);
  if (bcManager_) bcManager_->Reset();
  // The members take the rounded and possibly reduced size, not the requested one. Later calls,
  // the resize check and the capture size all build on these values.
  codecWidth_ = width;
  codecHeight_ = height;
  Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s : %d :%s", "setCodec", index, codec.payloadName);
  return 0;
}

// Changes the picture size by the cheapest way that works: nothing if the size is the same, only a
// new processing target if the registered encoder is large enough, the full setCodec otherwise.
int VideoEngineImpl::setCodecResolution(int width, int height) {
  // The swap has to come before the comparison with the current size: 360x640 asked from a camera
  // whose codec runs at 640x360 then counts as no change.
  if (shouldSwapPortrait(width, height)) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: swap width and height", "setCodecResolution");
    return setCodecResolution(height, width);
  }
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "setCodecResolution");
    return -1;
  }
  if (width % 4 != 0 || height % 4 != 0) {
    Trace::Add(kTraceWarning, kTraceVideo, engineId_, "Warning: requested video size is %d x %d. Change it to %d x %d",
               width, height, roundedUp4(width), roundedUp4(height));
    width = roundedUp4(width);
    height = roundedUp4(height);
  }
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: set to %d x %d", "setCodecResolution", width, height);
  if (width == codecWidth_ && height == codecHeight_) return 0;
  TavroRTC::VideoCodec current{};
  sendCodingModule_->SendCodec(&current);
  // An encoder registered for 1280x720 can take 640x360 without a new registration, and can go
  // back to 1280x720 the same way, as the comparison is with the registered size. More pixels than
  // registered, a stopped capture or codec index 1 need setCodec.
  if (current.width * current.height < width * height || !captureStarted_ || codecIndex_ == 1)
    return setCodec(codecIndex_, width, height);
  if (processingModule_->SetTargetResolution(width, height, codecFrameRate_) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s : Could not set resolution to %d x %d", "setCodecResolution",
               width, height);
    return -1;
  }
  codecWidth_ = width;
  codecHeight_ = height;
  setCapturerTargetSize(width, height);
  return 0;
}

// Accepts sides from 64 to 320 that are even and answers 22 for anything else, leaving the old
// values. The size is only stored here and reaches the encoder with the next setCodec.
int VideoEngineImpl::setCodecResolutionLow(int width, int height) {
  const char* name = "setCodecResolutionLow";
  const char* fault = nullptr;
  // The chain of tests assigns the height to this variable once the width has passed, so the trace
  // prints the side that was refused.
  int value = width;
  if (width < 64) fault = "%s: width(%d) is less than 64";
  else if (width > 320) fault = "%s: width(%d) is more than 320";
  else if (width % 2 != 0) fault = "%s: width(%d) is not multiple of 2";
  else if ((value = height) < 64) fault = "%s: height(%d) is less than 64";
  else if (height > 320) fault = "%s: height(%d) is more than 320";
  else if (height % 2 != 0) fault = "%s: height(%d) is not multiple of 2";
  if (fault) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, fault, name, value);
    return 22;
  }
  // The configured copy is what the application asked for, and the effective copy is what the
  // encoder gets. A new setting overwrites both, so it also replaces a reduction made for a large
  // number of peers.
  lowConfigured_.width = lowEffective_.width = width;
  lowConfigured_.height = lowEffective_.height = height;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: %d * %d", name, width, height);
  return 0;
}

int VideoEngineImpl::setCodecFramerateLow(int frameRate) {
  if (frameRate > 15) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: framerate(%d) is more than 15",
               "setCodecFramerateLow", frameRate);
    return 22;
  }
  lowConfigured_.frameRate = lowEffective_.frameRate = frameRate;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: %d", "setCodecFramerateLow", frameRate);
  return 0;
}

int VideoEngineImpl::setMaxVideoBitrateLow(int kbps) {
  // The unit is kbit/s with a range of 5 to 400, unlike setMaxVideoBitrate, which takes bit/s.
  if (kbps > 400 || kbps <= 4) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_,
               kbps > 400 ? "%s: bitrate(%d) is more than 400" : "%s: bitrate(%d) is less than 5",
               "setMaxVideoBitrateLow", kbps);
    return 22;
  }
  lowConfigured_.bitrate = lowEffective_.bitrate = kbps;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: %d", "setMaxVideoBitrateLow", kbps);
  return 0;
}

int VideoEngineImpl::setDefaultLiveVideoDelay(int ms) {
  if (ms < 200 || ms > 10000) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s: invalid default live video delay: %d",
               "setDefaultLiveVideoDelay", ms);
    return -1;
  }
  // The value is kept in the engine even if there is no decodeModules_ to hand it to yet.
  defaultLiveVideoDelay_ = ms;
  // Decode modules built from now on take it as their minimum receive delay.
  if (decodeModules_) decodeModules_->setDefaultLiveVideoDelay(ms);
  return 0;
}

// Adjusts the size in place and returns the bitrate in bit/s: 300000 for each whole 230400 pixels,
// at most 1500000. 3840x2160 is halved to 1920x1080, which counts 9 units and is limited to
// 1500000. 1366x768 becomes 1364x768, 4 units and 1200000.
int VideoEngineImpl::screenShareBitrate(int* width, int* height) {
  int w = *width, h = *height;
  if (std::max(w, h) > 3000) {
    w /= 2;
    h /= 2;
  }
  // Sides are cut down, not rounded up as in setCodec, so the picture is never larger than the
  // source. The result already fits the multiple of 4 that setCodec wants.
  w = w / 4 * 4;
  h = h / 4 * 4;
  *width = w;
  *height = h;
  return std::min((w * h / 230400) * 300000, 1500000);
}

// Turns a stream of values into two levels, 1 for good and 0 for low, and tells the listener only
// about changes. Values below 1 are ignored.
void VideoEngineImpl::OnBandwidthValue(int value) {
  if (value < 1) return;
  const int old = bandwidthLevel_;
  int level = old;
  if (value >= 81) {
    // One value of 81 or more restores the good level at once and ends the low period, so short
    // dips do not add up.
    lowBandwidthSinceMs_ = -1;
    level = 1;
  } else {
    const int64_t now = nowMs();
    if (lowBandwidthSinceMs_ < 0) lowBandwidthSinceMs_ = now;
    // The low level needs 500 ms without a good value. With 60 at time 1000 and again at 1400
    // nothing happens; another 60 at 1500 gives level 0. There is no timer, so the change comes
    // only with a new value.
    if (now - lowBandwidthSinceMs_ >= 500) level = 0;
  }
  if (level == old) return;
  IVideoListener* listener = listener_;
  // Without a listener the stored level stays as it was, so the change is still announced by a
  // later value once a listener is there.
  if (listener == nullptr) return;
  bandwidthLevel_ = level;
  listener->onBandWidthLevelChanged(level);
}

// Reduces the low stream as the channel fills. Peers fall into three classes, up to 5, 6 to 10,
// and 11 or more, and only a change of class can lead to a new codec registration: going from 6 to
// 9 peers changes nothing.
void VideoEngineImpl::notifyPeerCount(int count) {
  if (count == peerCount_) return;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: cnt %d", "notifyPeerCount", count);
  auto classOf = [](int n) { return n <= 5 ? 0 : (n <= 10 ? 1 : 2); };
  const int oldClass = classOf(peerCount_);
  const int newClass = classOf(count);
  peerCount_ = count;
  MediaEngineParameterCollection* p = parameters();
  // Reduction applies outside application mode 0, with its parameter set, dual streams on and a
  // low stream size configured. A configured bitrate of 1 to 60 is already at or under the
  // smallest limit and rules it out; 0 does not.
  if (videoEngineState().applicationMode.load() == 0 || !sendReadBool(p, p->audio_live_for_comm, false) ||
      lowConfigured_.width == 0 || lowConfigured_.height == 0 ||
      !(lowConfigured_.bitrate == 0 || lowConfigured_.bitrate > 60) || !dualStreamEnabled_ || oldClass == newClass)
    return;
  // Each class starts from the configured values, not from the last effective ones. Reductions
  // therefore do not add up, and class 0 brings the full configuration back.
  LowStream next = lowConfigured_;
  if (newClass == 1) {
    next.frameRate = std::min(lowConfigured_.frameRate, 10);
    next.bitrate = std::min(lowConfigured_.bitrate, 100);
  } else if (newClass == 2) {
    next.frameRate = std::min(lowConfigured_.frameRate, 6);
    next.bitrate = std::min(lowConfigured_.bitrate, 60);
    // The ratio picks a largest size of the same shape. A stream of 320x180 at 15 fps and 140
    // kbit/s has a ratio of 0.5625, so with 11 peers it becomes 192x108 at 6 fps and 60 kbit/s.
    // Where two tolerances overlap, the earlier test wins.
    const double r = static_cast<double>(lowConfigured_.height) / lowConfigured_.width;
    int maxW = 0, maxH = 0;
    if (std::fabs(r - 0.5625) < 0.1) maxW = 192, maxH = 108;
    else if (std::fabs(r - 0.75) < 0.1) maxW = 160, maxH = 120;
    else if (std::fabs(r - 1.0) < 0.1) maxW = 160, maxH = 160;
    else if (std::fabs(r - 1.33) < 0.1) maxW = 120, maxH = 160;
    else if (std::fabs(r - 1.78) < 0.1) maxW = 108, maxH = 192;
    if (maxW > 0) {
      next.width = std::min(lowConfigured_.width, maxW);
      next.height = std::min(lowConfigured_.height, maxH);
    } else {
      // A shape that fits none of the ratios keeps the size in use and is reduced only in rate and
      // bitrate.
      next.width = lowEffective_.width;
      next.height = lowEffective_.height;
    }
  }
  lowEffective_ = next;
  // The main size is passed unchanged. setCodec notices the difference in the low stream and
  // registers the codec again, or returns early if the limits changed nothing.
  setCodec(codecIndex_, codecWidth_, codecHeight_);
}

// The joined flag only goes into the trace; both directions run the same steps. Without the RTP
// module or the packer the answer is -1.
int VideoEngineImpl::notifyWebPeerJoined(bool joined) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: %d", "notifyWebPeerJoined", joined ? 1 : 0);
  // The web-interop flag (the records' version, FEC at the next init) is the interop switch's
  // alone: a peer joining or leaving does not change it.
  if (!sendRtp_ || !packer_) return -1;
  sendRtp_->SetGenericFECStatus(false, 116, 117);
  // The packer maps the module's SSRC afresh, as after init.
  return packer_->SetSsrcs({sendRtp_->SSRC()}) ? 0 : -1;
}

int VideoEngineImpl::LiveModeSwitchToBroadcaster() {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Call %s", "LiveModeSwitchToBroadcaster");
  if (videoEngineState().applicationMode.load() != MediaEngineParameterCollection::kApplicationModeLive) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Cannot switch: only under LIVE mode");
    return -1;
  }
  MediaEngineParameterCollection* p = parameters();
  // The audience flag must be cleared before this call. The check only traces: with the flag still
  // set, startCapture itself refuses to open a source and answers 0.
  if (sendReadBool(p, p->audienceMode, false))
    Trace::Add(kTraceError, kTraceVideo, engineId_, "ASSERTION FAILED! %s (%s:%d)",
               "Failed to set profile of receive mode", __FILE__, __LINE__);
  // The result is not passed on, so 0 from this method means that the switch was carried out, not
  // that a camera is running.
  startCapture(nullptr);
  // The preview follows, also when the capture was already running.
  startLocalRender();
  return 0;
}

int VideoEngineImpl::LiveModeSwitchToAudience() {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Call %s", "LiveModeSwitchToAudience");
  if (videoEngineState().applicationMode.load() != MediaEngineParameterCollection::kApplicationModeLive) {
    Trace::Add(kTraceInfo, kTraceVideo, engineId_, "Cannot switch: only under LIVE mode");
    return -1;
  }
  // Both are asked also when nothing runs: the observer then hears that there was nothing to stop.
  stopLocalRender();
  stopCapture();
  MediaEngineParameterCollection* p = parameters();
  // Mirror of the check in LiveModeSwitchToBroadcaster: here the audience flag must already be
  // set. A missing flag is traced, and the capture has been stopped either way.
  if (!sendReadBool(p, p->audienceMode, false))
    Trace::Add(kTraceError, kTraceVideo, engineId_, "ASSERTION FAILED! %s (%s:%d)",
               "Failed to set profile of receive mode", __FILE__, __LINE__);
  return 0;
}

// Hands a relative path to the coding module. Null, empty and absolute paths are refused with -1,
// as is every path with a ".." segment.
int VideoEngineImpl::startVideoFile(const char* path) {
  // The path may come from server-sent policy: it stays inside the working directory.
  if (path == nullptr || path[0] == '\0' || path[0] == '/') return -1;
  std::string text(path);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    // Whole segments are compared, so "a/../b" is refused at its second segment, while a name that
    // merely contains two dots, such as "a..b", passes.
    if (text.compare(start, end - start, "..") == 0 && end - start == 2) return -1;
    start = end + 1;
  }
  if (!sendCodingModule_) return -1;
  return sendCodingModule_->StartVideoFile(path);
}

int32_t VideoEngineImpl::QmSettingsToProcessing::SetVideoQMSettings(uint32_t frameRate, uint32_t width,
                                                                     uint32_t height) {
  // The arguments change order on the way: the callback gets the frame rate first, the processing
  // module takes it last.
  return module_->SetTargetResolution(width, height, frameRate);
}

int VideoEngineImpl::stopVideoFile() { return sendCodingModule_ ? sendCodingModule_->StopVideoFile() : -1; }

int VideoEngineImpl::incomingSendPacket(const uint8_t* payload, uint32_t length,
                                        const TavroRTC::TavroRtcRTPHeader& header, int32_t) {
  return sendCodingModule_ ? sendCodingModule_->IncomingPacket(payload, length, header, 0) : -1;
}

int VideoEngineImpl::numOfCodecs() {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "numOfCodecs");
    return -1;
  }
  return TavroRTC::VideoCodingModule::NumberOfCodecs();
}

int VideoEngineImpl::getCodecInfo(int index, char* buffer, int size) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "getCodecInfo");
    return -1;
  }
  TavroRTC::VideoCodec codec{};
  // The upper bound of 255 belongs to the cast: 256 would turn into 0 and return the name of
  // another codec.
  if (buffer == nullptr || size <= 0 || index < 0 || index > 255 ||
      TavroRTC::VideoCodingModule::DefaultCodecSettings(static_cast<uint8_t>(index), &codec, config_.get()) != 0) {
    Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s: Could not get codec for index: %u", "getCodecInfo", index);
    return -1;
  }
  // A name longer than the buffer is cut and still terminated, and the answer remains 0.
  snprintf(buffer, static_cast<size_t>(size), "%s", codec.payloadName);
  return 0;
}

int VideoEngineImpl::numOfCodecSizes() {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "numOfCodecSizes");
    return -1;
  }
  return static_cast<uint8_t>(TavroRTC::VideoCodingModule::NumberOfResolutions());
}

int VideoEngineImpl::getCodecSizeInfo(int index, char* buffer, int size) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "getCodecSizeInfo");
    return -1;
  }
  int32_t width = 0, height = 0;
  // The index is checked against the same count that numOfCodecSizes reports, so a caller can walk
  // from 0 to one below that number.
  if (buffer == nullptr || size <= 0 || index < 0 || index >= TavroRTC::VideoCodingModule::NumberOfResolutions() ||
      TavroRTC::VideoCodingModule::Resolution(index, &width, &height) != 0) {
    Trace::Add(kTraceApiCall, kTraceVideo, engineId_, "%s: Could not get codec size for index: %u",
               "getCodecSizeInfo", index);
    return -1;
  }
  // The text has the form 640*360, with an asterisk between width and height.
  snprintf(buffer, static_cast<size_t>(size), "%d*%d", width, height);
  return 0;
}

int VideoEngineImpl::getSendTargetBitRate() {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, kSendNotInit, "getSendTargetBitRate");
    return 0;
  }
  const int target = bcManager_ ? bcManager_->GetSendTargetBitrate() : -1;
  // Only a negative target counts as unknown and gives 200. A target of 0 is passed on as 0, and 0
  // is also the answer of an engine that is not initialized.
  return target < 0 ? kUnknownTargetKbps : target;
}

int VideoEngineImpl::setActualSendBitrate(int a, int b) {
  if (!initialized_) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "VideoEngine::setActualSendBitrate() VideoEngine not init");
    return -1;
  }
  bcManager_->SetActualSendBitrate(a, b);
  return 0;
}

// Follows a request for a smaller picture by changing only the processing target. codecWidth_ and
// codecHeight_ stay as they are, so each request is measured against the configured shape and not
// against the last resize.
int VideoEngineImpl::onRequestVideoFrameResize(int width, int height) {
  MediaEngineParameterCollection* p = parameters();
  const bool autoResize = sendReadBool(p, p->video_enableAutoVideoResize, false);
  // Without the general auto-resize setting, requests are still followed in one case: both
  // preference flags set and a codec of exactly 848x480 running above 28 fps.
  const bool preferredRate = sendReadBool(p, p->audio_live_for_comm, false) &&
                             sendReadBool(p, p->video_prefer_frame_rate, false) && codecWidth_ == 848 &&
                             codecHeight_ == 480 && codecFrameRate_ > 28;
  if (!autoResize && !preferredRate) return -1;
  if (!initialized_ || width <= 0 || height <= 0) return -1;
  TavroRTC::VideoCodec codec{};
  if (sendCodingModule_->SendCodec(&codec) != 0) return -1;
  // The products are taken in 64 bits, since the requested sides have no upper limit at this
  // point. The bound is the area of the registered codec, so a request may return to the full size
  // but not exceed it.
  if (static_cast<int64_t>(codec.width) * codec.height < static_cast<int64_t>(width) * height) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s : resize to a bigger resolution than initialized values",
               "onRequestVideoFrameResize");
    return -1;
  }
  const int codecW = codecWidth_, codecH = codecHeight_;
  const float ratio = static_cast<float>(width) / static_cast<float>(height);
  const float codecRatio = codecH > 0 ? static_cast<float>(codecW) / static_cast<float>(codecH) : 0.0f;
  // With a codec of 640x360 (ratio 1.78) a request for 480x270 passes, while 320x240 (ratio 1.33)
  // is refused because the picture would be distorted.
  if (!(std::fabs(ratio - codecRatio) < kResizeRatioTolerance)) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s : Could not resize to a new ratio (%d / %d)",
               "onRequestVideoFrameResize", width, height);
    return -1;
  }
  if (processingModule_->SetTargetResolution(width, height, codecFrameRate_) != 0) {
    Trace::Add(kTraceError, kTraceVideo, engineId_, "%s : Could not set VPM target dimensions",
               "onRequestVideoFrameResize");
    return -1;
  }
  if (codecIndex_ == 1) sendCodingModule_->IntraFrameRequest(0);
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: request (%d x %d)", "onRequestVideoFrameResize", width, height);
  return 0;
}

void VideoEngineImpl::CheckEncoderResolution() {
  // finishStartCapture calls this once the capture counts as running, the first moment at which
  // the swap condition can hold. A codec left at 360x640 is then set to 640x360.
  if (!shouldSwapPortrait(codecWidth_, codecHeight_)) return;
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "%s: swap width and height", "CheckEncoderResolution");
  setCodecResolution(codecHeight_, codecWidth_);
}

// Ends and restarts the whole engine for a change that cannot be made while it runs. If init
// fails, its code is returned, and neither the size nor the capture is put back.
int VideoEngineImpl::rebuildForRole(int role) {
  // init starts again from 640 x 360: the send size set before (the recorder's mix resolution,
  // when its first user switches it to unified communication) outlives the rebuild.
  const int width = codecWidth_, height = codecHeight_;
  // Size and capture state are copied before terminate, because they are needed again after the
  // restart.
  const bool capturing = captureStarted_;
  terminate();
  const int result = init();
  if (result != 0) return result;
  if (width != codecWidth_ || height != codecHeight_) setCodec(codecIndex_, width, height);
  // A capture that ran before is started again, except for an audience, which does not send.
  if (capturing && role != kRoleAudience) startCapture(nullptr);
  return 0;
}

// Decides in a fixed order: start an engine that is not running, rebuild one whose codec family no
// longer fits, then stop if the role is only to be recorded, and last carry out the change of
// role. roleMode_ is updated only on success.
int VideoEngineImpl::setClientRole(int role, bool apply) {
  Trace::Add(kTraceInfo, kTraceVideo, engineId_, "VideoEngine: setClientRole from %d to %d ...", roleMode_, role);
  MediaEngineParameterCollection* p = parameters();
  // The "che.engine_mode" handler changes the application mode and the audience flag just before
  // it calls here. Every role takes them: a change that keeps the codec family and does not
  // apply the role rebuilds nothing, and the copies would keep the mode of the last init.
  refreshModeCopies(p);
  if (role == kRoleUnified) {
    // Unified communication keeps pictures as they are captured and swaps a portrait codec
    // instead: set before any rebuild, so that init's live-mode rule does not turn prerotation
    // back on (it would turn an external source's upright canvas by the camera orientation).
    swapPortraitCodec_ = true;
    prerotationActive_ = false;
    if (p) sendWriteBool(p, p->video_prefer_frame_rate, true);
  }
  // Kept from the engine's earlier rule, whatever apply and the role say: an engine that does
  // not run, or whose codec family no longer is the one the mode asks for, is rebuilt. The role
  // paths below neither start an engine nor change its family, and an engine left in the old
  // family refuses every packet of the new one, so the users' recordings would stay empty.
  if (!initialized_) {
    const int result = init();
    // After a failed init the old role stays recorded, and the next call tries init again.
    if (result == 0) roleMode_ = role;
    return result;
  }
  const bool evpWanted = !sendReadBool(p, p->video_standardVP8, false);
  // Frame mode is wanted unless video_standardVP8 is set. The rebuild already starts the engine
  // with the new settings, so the role steps below are not needed afterwards.
  if (evpWanted != TavroRTC::VideoFecFrameMode()) {
    const int result = rebuildForRole(role);
    if (result == 0) roleMode_ = role;
    return result;
  }
  if (!apply) {
    roleMode_ = role;
    return 0;
  }
  if (role == roleMode_) return 0;
  // Entering or leaving role 0 needs a rebuild, apart from going from 0 to 5: 0 to 1 and 3 to 0
  // rebuild, while 0 to 5 is done on the running engine in the next branch.
  if (role == kRoleCommunication || (roleMode_ == kRoleCommunication && role != kRoleUnified)) {
    const int result = rebuildForRole(role);
    if (result != 0) return result;
  } else if (role == kRoleUnified) {
    // The flag makes setCodec tell the packer that a new codec type belongs to a role switch. It
    // must be cleared right after, or later codec changes would be reported the same way.
    roleSwitching_ = true;
    h264WebInteropEnable(true);
    EnableLowBitRateStream(1, false);
    setCodec(codecIndex_ == 0 ? TavroRTC::kVideoCodecVP8 : TavroRTC::kVideoCodecH264);
    roleSwitching_ = false;
  } else {
    if (videoEngineState().applicationMode.load() != MediaEngineParameterCollection::kApplicationModeLive) {
      Trace::Add(kTraceError, kTraceVideo, engineId_, "ASSERTION FAILED! %s (%s:%d)",
                 "Bad application mode: should be APPLICATION_MODE_LIVE!", __FILE__, __LINE__);
    }
    const bool broadcaster = role == kRoleBroadcaster || role == kRoleSoloBroadcaster;
    const bool wasBroadcaster = roleMode_ == kRoleBroadcaster || roleMode_ == kRoleSoloBroadcaster;
    // Between roles 1 and 2 the capture and the codec go on running, and only the manager's frame
    // status table is cleared.
    if (broadcaster && wasBroadcaster) {
      if (bcManager_) bcManager_->ClearFrameStatusTable();
    } else if (broadcaster) {
      LiveModeSwitchToBroadcaster();
    } else if (role == kRoleAudience) {
      LiveModeSwitchToAudience();
    } else {
      Trace::Add(kTraceError, kTraceVideo, engineId_, "ASSERTION FAILED! %s (%s:%d)", "Bad role mode!", __FILE__,
                 __LINE__);
      // An unknown role is traced and then treated as a broadcaster.
      LiveModeSwitchToBroadcaster();
    }
  }
  // Recorded after the work is done. A failed rebuild returns earlier and keeps the old role, so a
  // repeated request is not taken for one already fulfilled.
  roleMode_ = role;
  return 0;
}

}  // namespace media
}  // namespace tavro
