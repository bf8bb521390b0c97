// MediaFile: VP8 frames into WebM files.
#include <cinttypes>
#include <cstring>

#include "corvane/media_file.h"
#include "corvane/media_file_internal.h"

namespace tavro {
namespace recording {

int MediaFile::writeWebmVideo(int frame_type, int width, int height, const uint8_t* data,
                              int length) {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (data == nullptr || length <= 0) return -1;
  const int h = height != 0 ? height : 640;
  const int w = width != 0 ? width : 480;
  if (frame_type == 2) {
    // The frames after a refused key frame build on it: they wait for the next one that fits.
    if (!pictureFits(w, h, "writeWebmVideo")) {
      webmAwaitKey_ = true;
      return -1;
    }
    if (webmStarted_ && webmOutput_->writer && (h != height_ || w != width_)) {
      if (!takeSizeRestart(w, h, "writeWebmVideo")) {
        webmAwaitKey_ = true;
        return -1;
      }
      stopWebmVideo();
    }
    startWebmVideo(h, w, 15, 1, 2);
    webmAwaitKey_ = false;
  } else if (!webmStarted_ || webmAwaitKey_) {
    return 0;  // a recording begins with a key frame
  }

  // The frame time is the arrival time, floored at 10 ms steps.
  const uint64_t now_ms = now();
  if (lastTimestamp_ == 0) {
    lastTimestamp_ = now_ms;
    fileStartMs_ = now_ms;
    writeTimestampInfo(3, true);
  } else {
    const int64_t delta = static_cast<int64_t>(now_ms - lastTimestamp_);
    const int64_t step = correctDuration(delta, "writeWebmVideo", __LINE__);
    lastTimestamp_ += static_cast<uint64_t>(step);
  }
  WebmOutput& out = *webmOutput_;
  int64_t t = static_cast<int64_t>(lastTimestamp_ - fileStartMs_) * 1000000;
  if (t <= out.lastBlockNs) t = out.lastBlockNs + 1000000;
  out.lastBlockNs = t;
  // A file that could not be created leaves the recording running without a writer: its
  // frames are counted out, not written anywhere, until a key frame makes the file.
  if (out.writer && out.writer->is_cut()) {
    ++out.dropsAfterCut;
  } else if (out.writer) {
    std::string error;
    if (out.writer->add_frame(data, static_cast<size_t>(length), t, frame_type == 2, &error) < 0) {
      if (out.writer->is_cut()) {
        out.cutNoticed = true;
        noteCut(webmName_, error, out.writer->cut_error(), out.writer->kept_bytes());
      } else if (dropLogDue(&out.failedBlocks)) {
        MF_LOG(ERROR_LOG, "MediaFile::writeWebmVideo write to %s failed (%u so far): %s uid=%u",
               out.path.c_str(), out.failedBlocks, error.c_str(), uid_);
      }
    }
  }
  // Once per file: a line per frame only spent the shared quota of verbose lines.
  if (lastTimestamp_ == fileStartMs_) {
    MF_LOG(DEBUG_LOG, "MediaFile::framestamp:%" PRIu64 " uid=%u", lastTimestamp_ - fileStartMs_,
           uid_);
  }
  return 0;
}

int MediaFile::startWebmVideo(int height, int width, int den, int num, int frame_type) {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (frame_type != 2) return 0;
  // A recording left without a file (its folder missing, descriptors or disk space short for a
  // moment) tries again with every key frame, rather than losing the user's video until the
  // next stop; the file made then starts at that frame, as a fresh start would.
  const bool retry = webmStarted_;
  if (retry && webmOutput_->writer) return 0;
  if (!retry) MF_LOG(INFO_LOG, "MediaFile::startWebmVideo uid=%u", uid_);
  const std::string name = newFileName(".webm");
  const int created = createWebmFile(recordingDir_ + name, height, width, den, num);
  if (retry && created != 0) return 0;
  lastTimestamp_ = 0;
  webmName_ = name;
  width_ = width;
  height_ = height;
  if (created == 0) writeTimestampInfo(1, true);
  logEncoderConfig();
  webmStarted_ = true;
  return 0;
}

int MediaFile::createWebmFile(const std::string& path, int height, int width, int den, int num) {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  // Key frames try again while the file cannot be made: their lines are limited as the audio's.
  const bool logDue = createLogDue(webmCreateFailures_);
  if (logDue) MF_LOG(INFO_LOG, "MediaFile::createWebmFile uid=%u", uid_);
  WebmOutput& out = *webmOutput_;
  out.debug = 0;
  out.writer.reset();
  out.lastBlockNs = -1;
  out.path = path;
  out.failedBlocks = 0;
  out.cutNoticed = false;
  out.dropsAfterCut = 0;
  if (path.empty()) {
    MF_LOG(ERROR_LOG, "MediaFile:: filenName is invalid!! uid=%u", uid_);
    return -1;
  }
  std::unique_ptr<webm_writer> writer(new webm_writer);
  std::string error;
  int osError = 0;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (writer->open(path, &error, &osError) < 0) {
    ++webmCreateFailures_;
    if (logDue) {
      MF_LOG(ERROR_LOG, "MediaFile::Can't create %s!! uid=%u: %s (%u failed attempts)",
             path.c_str(), uid_, error.c_str(), webmCreateFailures_);
    }
    noteNotCreated(name, osError);
    return -1;
  }
  noteCreatedAfterFailures(&webmCreateFailures_, name);
  if (!writer->seekable()) {
    MF_LOG(ERROR_LOG, "MediaFile::WebM output to pipes not supported. uid=%u", uid_);
  }
  VpxState& vpx = *vpx_;
  std::memset(&vpx.encoderConfig_, 0, sizeof(vpx.encoderConfig_));
  const vpx_codec_err_t res =
      vpx_codec_enc_config_default(vpx.vp8Interface_, &vpx.encoderConfig_, 0);
  if (res != VPX_CODEC_OK) {
    MF_LOG(ERROR_LOG, "MediaFile::Failed to get config: %s uid=%u", vpx_codec_err_to_string(res),
           uid_);
  }
  vpx.encoderConfig_.g_w = static_cast<unsigned>(width);
  vpx.encoderConfig_.g_h = static_cast<unsigned>(height);
  vpx.encoderConfig_.g_timebase.num = num;
  vpx.encoderConfig_.g_timebase.den = den;
  const std::string app = std::string("vpxenc") + " " + vpx_codec_version_str();
  if (writer->write_header(static_cast<int>(vpx.encoderConfig_.g_w),
                           static_cast<int>(vpx.encoderConfig_.g_h), app, &error) < 0) {
    if (writer->is_cut()) {
      // A failed write (a full disk) cut the file at its header and removed it: the recording
      // it would hold is lost as by any cut, and heard as one. The cut writer stays, so that the
      // frames meant for the file are counted out and its close says "cut" and "removed".
      noteCut(path.substr(path.find_last_of('/') + 1), error, writer->cut_error(),
              writer->kept_bytes());
      out.cutNoticed = true;
      out.writer = std::move(writer);
      return 0;
    }
    MF_LOG(ERROR_LOG, "MediaFile::Can't write the header of %s!! uid=%u: %s", path.c_str(), uid_,
           error.c_str());
    writer->finalize(nullptr);
    return -1;
  }
  out.writer = std::move(writer);
  return 0;
}

void MediaFile::logEncoderConfig() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  const vpx_codec_enc_cfg_t& c = vpx_->encoderConfig_;
  const struct {
    const char* name;
    long long value;
  } fields[] = {
      {"g_usage", c.g_usage},
      {"g_threads", c.g_threads},
      {"g_profile", c.g_profile},
      {"g_w", c.g_w},
      {"g_h", c.g_h},
      {"g_bit_depth", c.g_bit_depth},
      {"g_input_bit_depth", c.g_input_bit_depth},
      {"g_timebase.num", c.g_timebase.num},
      {"g_timebase.den", c.g_timebase.den},
      {"g_error_resilient", c.g_error_resilient},
      {"g_pass", c.g_pass},
      {"g_lag_in_frames", c.g_lag_in_frames},
      {"rc_dropframe_thresh", c.rc_dropframe_thresh},
      {"rc_resize_allowed", c.rc_resize_allowed},
      {"rc_scaled_width", c.rc_scaled_width},
      {"rc_scaled_height", c.rc_scaled_height},
      {"rc_resize_up_thresh", c.rc_resize_up_thresh},
      {"rc_resize_down_thresh", c.rc_resize_down_thresh},
      {"rc_end_usage", c.rc_end_usage},
      {"rc_target_bitrate", c.rc_target_bitrate},
      {"rc_min_quantizer", c.rc_min_quantizer},
      {"rc_max_quantizer", c.rc_max_quantizer},
      {"rc_undershoot_pct", c.rc_undershoot_pct},
      {"rc_overshoot_pct", c.rc_overshoot_pct},
      {"rc_buf_sz", c.rc_buf_sz},
      {"rc_buf_initial_sz", c.rc_buf_initial_sz},
      {"rc_buf_optimal_sz", c.rc_buf_optimal_sz},
      {"rc_2pass_vbr_bias_pct", c.rc_2pass_vbr_bias_pct},
      {"rc_2pass_vbr_minsection_pct", c.rc_2pass_vbr_minsection_pct},
      {"rc_2pass_vbr_maxsection_pct", c.rc_2pass_vbr_maxsection_pct},
      {"kf_mode", c.kf_mode},
      {"kf_min_dist", c.kf_min_dist},
      {"kf_max_dist", c.kf_max_dist},
  };
  for (const auto& f : fields) {
    char line[128];
    snprintf(line, sizeof(line), "    %-28s = %d", f.name, static_cast<int>(f.value));
    MF_LOG(INFO_LOG, "MediaFile::%s uid=%u", line, uid_);
  }
}

void MediaFile::stopWebmVideo() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  webmStarted_ = false;
  MF_LOG(INFO_LOG, "MediaFile::stopWebmVideo uid=%u", uid_);
  closeWebmFile();
}

int MediaFile::closeWebmFile() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  MF_LOG(INFO_LOG, "MediaFile::closeWebmFile uid=%u", uid_);
  WebmOutput& out = *webmOutput_;
  if (out.writer) {
    std::string error;
    bool cut = false;
    bool removed = false;
    const int finalized = out.writer->finalize(&error, &cut, &removed);
    if (cut) {
      // Cut here, by the last cluster or the cues, or earlier by a frame.
      if (!out.cutNoticed) {
        noteCut(webmName_, error, out.writer->cut_error(), out.writer->kept_bytes());
      }
      logDropsAfterCut(webmName_, &out.dropsAfterCut);
      out.cutNoticed = false;
    } else if (finalized < 0) {
      MF_LOG(ERROR_LOG, "MediaFile::closeWebmFile %s failed: %s uid=%u", out.path.c_str(),
             error.c_str(), uid_);
    }
    out.writer.reset();
    writeTimestampLines(2, true, removed, cut);
  }
  return 0;
}

}  // namespace recording
}  // namespace tavro
