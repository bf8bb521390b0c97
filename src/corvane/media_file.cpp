#include "corvane/media_file.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "base/event_loop.h"
#include "corvane/h264_bitstream.h"
#include "corvane/media_file_internal.h"

namespace tavro {
namespace recording {

namespace {

constexpr uint8_t kPayloadVp8 = 100;
constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 1;
constexpr int kAudioBitRate = 48000;
// AudioSpecificConfig of 48 kHz mono AAC-LC, what the encoder reports.
constexpr uint8_t kAacLcMono48k[2] = {0x11, 0x88};

// Log lines print durations with %d.
int printable(int64_t v) {
  return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

// Track header matrices (a, b, u, c, d, v, x, y, w) by rotation.
void rotationMatrix(int rotation, int32_t m[9]) {
  const int32_t one = 0x00010000;
  const int32_t minus_one = static_cast<int32_t>(0xFFFF0000u);
  const int32_t w = 0x40000000;
  int32_t a = one, b = 0, c = 0, d = one;
  switch (rotation) {
    case 90: a = 0; b = one; c = minus_one; d = 0; break;
    case 180: a = minus_one; b = 0; c = 0; d = minus_one; break;
    case 270: a = 0; b = minus_one; c = one; d = 0; break;
    default: break;
  }
  const int32_t values[9] = {a, b, 0, c, d, 0, 0, 0, w};
  std::memcpy(m, values, sizeof(values));
}

std::mutex& settingsLock() {
  static std::mutex lock;
  return lock;
}
std::string& settingsDir() {
  static std::string dir;
  return dir;
}
// The time of the running thread's media-file operations while a time_scope lives on it.
thread_local bool t_timeSet = false;
thread_local uint64_t t_timeMs = 0;
std::atomic<bool> g_mixedVideoAudio{false};
std::atomic<int> g_maxPictureWidth{MediaFile::kDefaultMaxPictureSide};
std::atomic<int> g_maxPictureHeight{MediaFile::kDefaultMaxPictureSide};

}  // namespace

std::string utcTimeText(uint64_t wall_ms) {
  const time_t seconds = static_cast<time_t>(wall_ms / 1000);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char text[64];
  const size_t n = strftime(text, sizeof(text), "%Y%m%d%H%M%S", &parts);
  snprintf(text + n, sizeof(text) - n, "%03u", static_cast<unsigned>(wall_ms % 1000));
  return text;
}

void MediaFile::FileCloser::operator()(std::FILE* f) const {
  if (f != nullptr) std::fclose(f);
}

void MediaFile::setRecordingDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(settingsLock());
  settingsDir() = dir;
}

void MediaFile::setMixedVideoAudio(bool mixed) { g_mixedVideoAudio = mixed; }

std::string MediaFile::recordingDir() {
  std::lock_guard<std::mutex> lock(settingsLock());
  return settingsDir();
}

bool MediaFile::mixedVideoAudio() { return g_mixedVideoAudio; }

void MediaFile::setMaxPictureSize(int width, int height) {
  g_maxPictureWidth = width;
  g_maxPictureHeight = height;
}

MediaFile::time_scope::time_scope(uint64_t ms) : previous_set_(t_timeSet), previous_ms_(t_timeMs) {
  t_timeSet = true;
  t_timeMs = ms;
}

MediaFile::time_scope::~time_scope() {
  t_timeSet = previous_set_;
  t_timeMs = previous_ms_;
}

uint64_t MediaFile::now() const { return t_timeSet ? t_timeMs : clock_(); }

uint64_t MediaFile::videoOffsetNow() const {
  const uint64_t t = now();
  return t > fileStartMs_ ? t - fileStartMs_ : 0;
}

void MediaFile::cutFiles(int error, const std::string& reason) {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (!mixedVideoAudio_ && aacFile_ && !aacCut_) {
    // What was handed in before the cut is kept: the waiting samples go in, whole frames.
    writeWaitingAudio(true);
    if (!aacCut_ && aacFile_) {
      std::fclose(aacFile_.release());
      aacCut_ = true;
      noteCut(aacName_, reason, error, aacKeptBytes_);
    }
  }
  if (mp4File_.is_open() && !mp4File_.is_cut()) {
    std::string ignored;
    mp4File_.cut(error, &ignored);
    mp4CutNoticed_ = true;
    noteCut(mp4Name_, reason, error, mp4File_.kept_bytes());
  }
  if (webmOutput_ && webmOutput_->writer && webmOutput_->writer->is_open() &&
      !webmOutput_->writer->is_cut()) {
    std::string ignored;
    webmOutput_->writer->cut(error, &ignored);
    webmOutput_->cutNoticed = true;
    noteCut(webmName_, reason, error, webmOutput_->writer->kept_bytes());
  }
}

MediaFile::MediaFile(uint32_t uid, const std::string& log_dir, clock_fn clock, clock_fn wall_clock)
    : uid_(uid),
      logDir_(log_dir),
      recordingDir_(recordingDir()),
      mixedVideoAudio_(mixedVideoAudio()),
      clock_(clock != nullptr ? clock : &tavro::base::tick_ms),
      wallClock_(wall_clock != nullptr ? wall_clock : &tavro::base::now_ms),
      maxPictureWidth_(g_maxPictureWidth),
      maxPictureHeight_(g_maxPictureHeight),
      webmOutput_(new WebmOutput),
      vpx_(new VpxState) {}

MediaFile::~MediaFile() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  // The audio's end goes in before the video path writes the shared MP4's
  // trailer (mixed mode).
  if (audioStarted_) drainAacEncoder();
  stopVideoRecord();
  if (audioStarted_ || audioRequested_) stopAudioRecord();
  if (mp4File_.is_open()) closeMP4File();
  // An encoder made by encodeAudio alone (frames for the library) has no
  // audio recording that would close it.
  closeAacEncoder(aacEncoder_);
  aacEncoder_ = nullptr;
}

std::string MediaFile::newFileName(const char* extension) {
  uint64_t ms = wallClock_();
  if (ms <= lastNameMs_) ms = lastNameMs_ + 1;
  lastNameMs_ = ms;
  char uid[16];
  snprintf(uid, sizeof(uid), "%u_", uid_);
  return uid + utcTimeText(ms) + extension;
}

bool MediaFile::dropLogDue(uint32_t* counter) {
  ++*counter;
  return *counter <= 10 || *counter % 1000 == 0;
}

void MediaFile::noteCreatedAfterFailures(uint32_t* failures, const std::string& name) {
  if (*failures > 0) {
    MF_LOG(INFO_LOG, "MediaFile::created %s%s after %u failed attempts uid=%u",
           recordingDir_.c_str(), name.c_str(), *failures, uid_);
  }
  *failures = 0;
}

bool MediaFile::pictureFits(int width, int height, const char* operation) {
  if (width > 0 && height > 0 && width <= maxPictureWidth_ && height <= maxPictureHeight_) {
    return true;
  }
  ++refusedPictures_;
  if (!pictureRefusalLogged_) {
    pictureRefusalLogged_ = true;
    MF_LOG(WARN_LOG, "MediaFile::%s refuses a picture of %dx%d (limit %dx%d); later ones are "
           "only counted uid=%u", operation, width, height, maxPictureWidth_, maxPictureHeight_,
           uid_);
  }
  return false;
}

bool MediaFile::takeSizeRestart(int width, int height, const char* operation) {
  const uint64_t t = now();
  if (sizeRestartTokens_ < kSizeRestartBurst && t > sizeRestartRefillMs_) {
    const uint64_t earned = (t - sizeRestartRefillMs_) / kSizeRestartIntervalMs;
    if (earned >= static_cast<uint64_t>(kSizeRestartBurst - sizeRestartTokens_)) {
      sizeRestartTokens_ = kSizeRestartBurst;
    } else {
      sizeRestartTokens_ += static_cast<int>(earned);
      sizeRestartRefillMs_ += earned * kSizeRestartIntervalMs;
    }
  }
  if (sizeRestartTokens_ > 0) {
    // The refill clock runs from the first restart taken out of a full burst.
    if (sizeRestartTokens_ == kSizeRestartBurst) sizeRestartRefillMs_ = t;
    --sizeRestartTokens_;
    sizeChangeHeld_ = false;
    return true;
  }
  ++heldSizeChanges_;
  if (!sizeChangeHeld_) {
    sizeChangeHeld_ = true;
    MF_LOG(WARN_LOG, "MediaFile::%s holds a change to %dx%d: more than %d new files for size "
           "changes, then one per %u ms (%u held so far); its frames are dropped until a key "
           "frame fits uid=%u", operation, width, height, kSizeRestartBurst,
           static_cast<unsigned>(kSizeRestartIntervalMs), heldSizeChanges_.load(), uid_);
  }
  return false;
}

int64_t MediaFile::correctDuration(int64_t duration, const char* operation, int line) {
  int64_t corrected = duration < 10 ? 10 : duration;
  if (correctionEnabled_) {
    if (corrected > 10000) corrected = 100;
    if (duration < 10 || duration > 10000) {
      MF_LOG(INFO_LOG, "duration is abnormal in %s():%d correct it, old:%d, new:%d", operation, line,
             printable(duration), printable(corrected));
    }
  } else {
    // The first duration after the video came back is taken as measured.
    correctionEnabled_ = true;
  }
  return corrected;
}

void MediaFile::noteCut(const std::string& name, const std::string& reason, int error,
                        int64_t kept) {
  MF_LOG(ERROR_LOG,
         "MediaFile::%s%s is cut by a failed write (%s): %lld bytes kept, nothing more "
         "is written to it uid=%u",
         recordingDir_.c_str(), name.c_str(), reason.c_str(), static_cast<long long>(kept), uid_);
  if (cutListener_) cutListener_(uid_, name, error);
}

void MediaFile::noteNotCreated(const std::string& name, int error) {
  if (cutListener_) cutListener_(uid_, name, error);
}

void MediaFile::logDropsAfterCut(const std::string& name, uint32_t* counter) {
  if (*counter > 0) {
    MF_LOG(WARN_LOG, "MediaFile::%u units not written to %s after its cut uid=%u", *counter,
           name.c_str(), uid_);
  }
  *counter = 0;
}

int MediaFile::writeMp4Sample(int track, const uint8_t* data, size_t size, int64_t duration,
                              int64_t offset, bool sync) {
  if (mp4File_.is_cut()) {
    ++mp4DropsAfterCut_;
    return -1;
  }
  std::string error;
  if (mp4File_.write_sample(track, data, size, duration, offset, sync, &error) == 0) return 0;
  if (mp4File_.is_cut()) {
    mp4CutNoticed_ = true;
    noteCut(mp4Name_, error, mp4File_.cut_error(), mp4File_.kept_bytes());
    return -1;
  }
  if (dropLogDue(&failedWrites_)) {
    MF_LOG(ERROR_LOG, "MediaFile::write to %s failed (%u so far): %s uid=%u",
           mp4File_.path().c_str(), failedWrites_, error.c_str(), uid_);
  }
  return -1;
}

bool MediaFile::storePending(const uint8_t* data, int length, int frame_type) {
  const size_t need = h264::max_length_prefixed_size(static_cast<size_t>(length));
  if (pendingFrame_.size() < need) pendingFrame_.resize(need);
  const size_t written = h264::to_length_prefixed(data, static_cast<size_t>(length),
                                                   pendingFrame_.data());
  pendingLen_ = static_cast<int32_t>(written);
  pendingType_ = frame_type;
  return written > 0;
}

int MediaFile::addVideoTrack(int width, int height) {
  int32_t matrix[9];
  rotationMatrix(rotation_, matrix);
  std::string error;
  int id = mp4File_.add_h264_track(width, height, sps_, static_cast<size_t>(spsLen_), pps_,
                                   static_cast<size_t>(ppsLen_), matrix, &error);
  if (id == mp4_writer::kHeaderWritten && mixedVideoAudio_) {
    // The shared file was begun by audio alone and its header is out: the
    // video needs a file of its own header, and the audio moves along.
    MF_LOG(INFO_LOG, "MediaFile::Restart MP4 file %s to add the video track uid=%u",
           mp4File_.path().c_str(), uid_);
    closeMP4File();
    createMP4File();
    videoOffset_ = videoOffsetNow();
    if (!mp4File_.is_open()) return -1;
    id = mp4File_.add_h264_track(width, height, sps_, static_cast<size_t>(spsLen_), pps_,
                                 static_cast<size_t>(ppsLen_), matrix, &error);
  }
  if (id <= 0) {
    MF_LOG(ERROR_LOG, "MediaFile::add video track to %s failed: %s uid=%u",
           mp4File_.path().c_str(), error.c_str(), uid_);
    return -1;
  }
  videoTrackId_ = id;
  return 0;
}

int MediaFile::WriteVideo(uint32_t timestamp, uint8_t payload_type, const uint8_t* data,
                          int length, int frame_num, int frame_type, int width, int height) {
  (void)frame_num;
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (payload_type == kPayloadVp8) {
    codecIsVpx_ = 1;
    return writeWebmVideo(frame_type, width, height, data, length);
  }
  if (!h264::is_h264_payload(payload_type)) return 0;
  codecIsVpx_ = 0;
  if (videoMuted_) return 0;
  if (data == nullptr || length <= 0) return -1;
  if (length > kMaxAccessUnitBytes) {
    if (dropLogDue(&droppedUnits_)) {
      MF_LOG(WARN_LOG, "MediaFile::WriteVideo drops an access unit of %d bytes (limit %d) uid=%u",
             length, kMaxAccessUnitBytes, uid_);
    }
    return -1;
  }
  const size_t size = static_cast<size_t>(length);
  h264::nal_unit first;
  if (!h264::next_nal_unit(data, size, 0, &first)) {
    if (dropLogDue(&droppedUnits_)) {
      MF_LOG(WARN_LOG, "MediaFile::WriteVideo drops an access unit without a start code uid=%u",
             uid_);
    }
    return -1;
  }

  h264::sps_info sps;
  const bool has_sps = first.type == h264::NAL_SPS;
  if (has_sps) {
    if (first.size > static_cast<size_t>(kMaxParameterSetBytes) ||
        h264::parse_sps(data + first.offset, first.size, &sps) < 0) {
      if (dropLogDue(&droppedUnits_)) {
        MF_LOG(WARN_LOG,
               "MediaFile::WriteVideo drops an access unit with a malformed sequence parameter "
               "set (%zu bytes) uid=%u",
               first.size, uid_);
      }
      return -1;
    }
    // The units after a refused one build on its picture: they wait for the next set that
    // fits.
    if (!pictureFits(sps.width, sps.height, "WriteVideo")) {
      mp4AwaitSps_ = true;
      return -1;
    }
    const bool restart = videoTrackId_ != 0 && (sps.width != width_ || sps.height != height_);
    if (restart && !takeSizeRestart(sps.width, sps.height, "WriteVideo")) {
      mp4AwaitSps_ = true;
      return -1;
    }
    mp4AwaitSps_ = false;
    std::memcpy(sps_, data + first.offset, first.size);
    spsLen_ = static_cast<int32_t>(first.size);
    if (restart) {
      MF_LOG(INFO_LOG, "MediaFile::Restart MP4 file due to new sps width=%d height=%d", sps.width,
             sps.height);
      stopMp4VideoRecord();
      startMp4VideoRecord();
    }
  } else if (mp4AwaitSps_) {
    return 0;
  }

  if (videoTrackId_ == 0) {
    if (!has_sps) return 0;
    const bool wasStarted = mp4Started_;
    startMp4VideoRecord();
    // A file that could not be made when the recording started (descriptors or disk space
    // short for a moment) is tried again by every unit that could begin it, as the audio
    // tries with every block, rather than losing the user's video until the next stop.
    if (wasStarted && !mp4File_.is_open()) createMP4File();
    if (!mp4File_.is_open()) return -1;
    // The video's offset is taken in the file it starts in: one made after the start (by the
    // retry above, or by the audio in mixed mode) has a start time of its own.
    if (videoOffsetStale_) {
      videoOffset_ = videoOffsetNow();
      videoOffsetStale_ = false;
    }
    if (mp4File_.is_cut()) {
      ++mp4DropsAfterCut_;
      return -1;
    }
    ppsLen_ = 0;
    h264::nal_unit next;
    if (h264::next_nal_unit(data, size, first.offset + first.size, &next) &&
        next.type == h264::NAL_PPS) {
      if (next.size <= static_cast<size_t>(kMaxParameterSetBytes)) {
        std::memcpy(pps_, data + next.offset, next.size);
        ppsLen_ = static_cast<int32_t>(next.size);
      } else {
        MF_LOG(WARN_LOG, "MediaFile::WriteVideo ignores a picture parameter set of %zu bytes uid=%u",
               next.size, uid_);
      }
    }
    if (addVideoTrack(sps.width, sps.height) < 0) return -1;
    width_ = sps.width;
    height_ = sps.height;
    writeTimestampInfo(3, false);
  }

  // Duration of the unit that waits: its RTP distance, pulled a fifth of the
  // way toward the arrival clock, by at most half of itself.
  const uint64_t now_ms = now();
  int64_t duration = 0;
  if (lastTimestamp_ == 0) {
    timelineMs_ = now_ms;
    duration = timeScale_ / 15;
    lastTimestamp_ = timestamp;
  } else {
    // Modular 32-bit distance, so the RTP wrap-around keeps its true length.
    const int64_t d = static_cast<uint32_t>(timestamp - static_cast<uint32_t>(lastTimestamp_)) / 90;
    lastTimestamp_ = timestamp;
    duration = d + (static_cast<int64_t>(now_ms - timelineMs_) - d) / 5;
    if (duration > d + d / 2) duration = d + d / 2;
    if (duration < d / 2) duration = d / 2;
    timelineMs_ += static_cast<uint64_t>(duration);
  }

  int result = 0;
  if (pendingLen_ > 0 && videoTrackId_ != 0) {
    duration = correctDuration(duration, "WriteVideo", __LINE__);
    lastDurationMs_ = duration;
    if (writeMp4Sample(videoTrackId_, pendingFrame_.data(), static_cast<size_t>(pendingLen_),
                       duration, static_cast<int64_t>(videoOffset_), pendingType_ == 2) < 0) {
      result = -1;
    }
  }
  if (!storePending(data, length, frame_type)) return -1;
  return result;
}

int MediaFile::createMP4File() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (mixedVideoAudio_ && mp4File_.is_open()) return 0;
  // Mixed-mode audio tries again with every block while the file cannot be made.
  const bool logDue = createLogDue(mp4CreateFailures_);
  if (logDue) MF_LOG(INFO_LOG, "MediaFile::createMP4File uid=%u", uid_);
  const std::string name = newFileName(".mp4");
  videoTrackId_ = 0;
  if (mixedVideoAudio_) audioTrackId_ = 0;
  const std::string path = recordingDir_ + name;
  std::string error;
  int osError = 0;
  if (mp4File_.open(path, mixedVideoAudio_, &error, &osError) < 0) {
    ++mp4CreateFailures_;
    if (logDue) {
      MF_LOG(ERROR_LOG, "MediaFile::createMP4File can't create %s: %s (%u failed attempts) uid=%u",
             path.c_str(), error.c_str(), mp4CreateFailures_, uid_);
    }
    noteNotCreated(name, osError);
    return -1;
  }
  noteCreatedAfterFailures(&mp4CreateFailures_, name);
  failedWrites_ = 0;
  mp4CutNoticed_ = false;
  mp4DropsAfterCut_ = 0;
  if (mixedVideoAudio_) {
    const bool known = audioConfig_[0] != 0 || audioConfig_[1] != 0;
    mp4File_.set_audio_config(kAudioRate, kAudioChannels, known ? audioConfig_ : kAacLcMono48k, 2);
  }
  mp4Name_ = name;
  fileStartMs_ = now();
  videoOffset_ = 0;
  audioTimed_ = false;
  audioOffset_ = 0;
  width_ = 0;
  height_ = 0;
  writeTimestampInfo(1, false);
  return 0;
}

int MediaFile::startMp4VideoRecord() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (mp4Started_) return 0;
  MF_LOG(INFO_LOG, "MediaFile::startMp4VideoRecord uid=%u", uid_);
  // Reserved, not filled: only the pages the largest unit so far has used are resident.
  pendingFrame_.reserve(h264::max_length_prefixed_size(kInitialAccessUnitBytes));
  pendingLen_ = 0;
  pendingType_ = 0;
  lastDurationMs_ = 0;
  createMP4File();
  // In mixed mode the audio may have made the file earlier: the video is
  // presented that much later so both stay in step. Both times are the media's own (the first
  // audio block's playout step, this frame's due time), not those of the writes.
  videoOffset_ = videoOffsetNow();
  videoOffsetStale_ = !mp4File_.is_open();
  lastTimestamp_ = 0;
  timelineMs_ = 0;
  mp4Started_ = true;
  return 0;
}

int MediaFile::stopMp4VideoRecord() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  MF_LOG(INFO_LOG, "MediaFile::stopMp4VideoRecord uid=%u", uid_);
  mp4Started_ = false;
  if (pendingLen_ > 0 && videoTrackId_ != 0) {
    correctionEnabled_ = true;
    // No successor tells how long the last unit lasts: it gets the length of
    // the one before it.
    int64_t duration = lastDurationMs_ > 0 ? lastDurationMs_ : timeScale_ / 15;
    duration = correctDuration(duration, "stopMp4Video", __LINE__);
    writeMp4Sample(videoTrackId_, pendingFrame_.data(), static_cast<size_t>(pendingLen_), duration,
                   static_cast<int64_t>(videoOffset_), pendingType_ == 2);
  }
  closeMP4File();
  pendingLen_ = 0;
  return 0;
}

int MediaFile::closeMP4File() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  MF_LOG(INFO_LOG, "MediaFile::closeMP4File uid=%u", uid_);
  // Mixed mode: the samples the encoder still holds were given while this file was open and
  // end its audio track; the audio that follows starts a fresh stream in the next file.
  if (mixedVideoAudio_ && audioStarted_ && mp4File_.is_open()) drainAacEncoder();
  bool removed = false;
  bool cut = false;
  if (mp4File_.is_open()) {
    const std::string path = mp4File_.path();
    std::string error;
    const int closed = mp4File_.close(&error, &removed, &cut);
    if (cut) {
      // Cut here, by the last fragment or the index, or earlier by a sample.
      if (!mp4CutNoticed_) {
        noteCut(mp4Name_, error, mp4File_.cut_error(), mp4File_.kept_bytes());
      }
      logDropsAfterCut(mp4Name_, &mp4DropsAfterCut_);
      mp4CutNoticed_ = false;
    } else if (closed < 0) {
      MF_LOG(ERROR_LOG, "MediaFile::closeMP4File %s failed: %s uid=%u", path.c_str(),
             error.c_str(), uid_);
    } else if (removed) {
      MF_LOG(INFO_LOG, "MediaFile::closeMP4File removed %s: no sample was recorded uid=%u",
             path.c_str(), uid_);
    }
  }
  videoTrackId_ = 0;
  if (mixedVideoAudio_) audioTrackId_ = 0;
  audioTimed_ = false;
  audioOffset_ = 0;
  // The "close" line comes whether or not a file was open ("cut" for a file cut by a failed
  // write); a file removed for want of samples (or cut before anything of it was kept) gets a
  // "removed" line after it, so the info file never lists a file that is not there.
  writeTimestampLines(2, false, removed, cut);
  return 0;
}

int MediaFile::stopVideoRecord() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (webmStarted_) stopWebmVideo();
  if (mp4Started_) stopMp4VideoRecord();
  return 0;
}

int MediaFile::requestAudioRecord() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  audioRequested_ = true;
  return 0;
}

int MediaFile::createAacEncoder() {
  aac_encoder* encoder = nullptr;
  aac_encoder_info info;
  if (openAacEncoder(&encoder) < 0 ||
      initAacEncoder(encoder, kAudioRate, kAudioChannels, kAudioBitRate, &info) < 0 ||
      info.confSize < 2) {
    closeAacEncoder(encoder);
    // Every audio block tries again: the first failure of a run is logged, then one in
    // kCreateRetryLogEvery.
    if (createLogDue(aacEncoderFailures_)) {
      MF_LOG(ERROR_LOG, "MediaFile::AAC encoder cannot be created (%u failed attempts) uid=%u",
             aacEncoderFailures_, uid_);
    }
    ++aacEncoderFailures_;
    return -1;
  }
  aacEncoderFailures_ = 0;
  audioConfig_[0] = info.confBuf[0];
  audioConfig_[1] = info.confBuf[1];
  aacEncoder_ = encoder;
  return 0;
}

int MediaFile::startAudioRecord() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (audioStarted_) return 0;
  // Every audio block tries again while the file cannot be made.
  const bool logDue = createLogDue(aacCreateFailures_);
  if (logDue) MF_LOG(INFO_LOG, "MediaFile::startAudioRecord uid=%u", uid_);
  if (aacEncoder_ == nullptr && createAacEncoder() < 0) return -1;
  if (mixedVideoAudio_) createMP4File();
  const std::string name = newFileName(".aac");
  if (!mixedVideoAudio_) {
    const std::string path = recordingDir_ + name;
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
      const int err = errno;
      ++aacCreateFailures_;
      if (logDue) {
        MF_LOG(ERROR_LOG,
               "MediaFile::startAudioRecord can't create %s: %s (%u failed attempts) uid=%u",
               path.c_str(), strerror(err), aacCreateFailures_, uid_);
      }
      noteNotCreated(name, err);
      return -1;
    }
    noteCreatedAfterFailures(&aacCreateFailures_, name);
    aacFile_.reset(f);
    waitingAudio_.clear();
    waitingAudio_.reserve(kAacBatchSamples + kAacMaxInputSamples);
    aacFlushedMs_ = now();
    failedWrites_ = 0;
  }
  aacKeptBytes_ = 0;
  aacDurableBytes_ = 0;
  aacCut_ = false;
  aacDropsAfterCut_ = 0;
  aacName_ = name;
  writeTimestampInfo(101, false);
  audioStarted_ = true;
  return 0;
}

int MediaFile::encodeAudio(const int16_t* samples, int bytes, uint8_t* out) {
  // The video path drains and closes the encoder when it closes a mixed file.
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (aacEncoder_ == nullptr && createAacEncoder() < 0) return -1;
  if (samples == nullptr || out == nullptr || bytes < 0) return -1;
  const int n = encodeAacFrame(aacEncoder_, samples, bytes / 2, out, kAacBufferSize);
  if (n < 0) MF_LOG(ERROR_LOG, "encoded aac data size is bigger that buffer");
  return n;
}

int MediaFile::writeAudio(const int16_t* samples, int bytes) {
  // Encoding and writing are one step under the file lock: a close by the video path (mixed
  // mode) drains the encoder into its file, and no frame encoded before that drain may land
  // after it in the next file.
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (!audioRequested_) return 0;
  if (startAudioRecord() < 0) return -1;
  if (!audioStarted_) return 0;
  if (!mixedVideoAudio_) {
    if (samples == nullptr || bytes < 0 || bytes / 2 > kAacMaxInputSamples) {
      MF_LOG(ERROR_LOG, "MediaFile::writeAudio refused %d bytes uid=%u", bytes, uid_);
      return 0;
    }
    waitingAudio_.insert(waitingAudio_.end(), samples, samples + bytes / 2);
    const bool flushDue = now() - aacFlushedMs_ >= kAacFlushIntervalMs;
    if (!flushDue && waitingAudio_.size() < kAacBatchSamples) return 0;
    return writeWaitingAudio(flushDue);
  }
  // The file's audio begins with this block: the video may have begun the file earlier, and the
  // audio is presented that much later, as the video is when the audio began it.
  if (!mp4File_.is_open() && createMP4File() < 0) return -1;
  if (!audioTimed_) {
    audioTimed_ = true;
    const uint64_t t = now();
    audioOffset_ = t > fileStartMs_ ? static_cast<int64_t>(t - fileStartMs_) * kAudioRate / 1000
                                    : 0;
  }
  uint8_t frame[kAacBufferSize];
  const int n = encodeAudio(samples, bytes, frame);
  if (n <= kAdtsHeaderSize) return 0;
  return writeAacFrame(frame, n);
}

int MediaFile::writeWaitingAudio(bool flush) {
  int result = 0;
  uint8_t frame[kAacBufferSize];
  // A frame's worth at a time: each call gives at most one ADTS frame.
  for (size_t at = 0; at < waitingAudio_.size();) {
    const size_t count = std::min<size_t>(waitingAudio_.size() - at, kAacFrameLength);
    const int n = encodeAudio(waitingAudio_.data() + at, static_cast<int>(count * 2), frame);
    at += count;
    if (n > kAdtsHeaderSize && writeAacFrame(frame, n) < 0) result = -1;
  }
  waitingAudio_.clear();
  if (flush && flushAacFile() < 0) result = -1;
  return result;
}

int MediaFile::flushAacFile() {
  aacFlushedMs_ = now();
  if (aacCut_ || !aacFile_) return -1;
  if (std::fflush(aacFile_.get()) != 0) {
    cutAacFile(errno != 0 ? errno : EIO);
    return -1;
  }
  aacDurableBytes_ = aacKeptBytes_;
  return 0;
}

int MediaFile::writeAacFrame(const uint8_t* frame, int n) {
  if (mixedVideoAudio_) {
    // The video path may have closed the shared file; the audio goes on in a
    // new one rather than being dropped until the video returns.
    if (!mp4File_.is_open() && createMP4File() < 0) return -1;
    if (mp4File_.is_cut()) {
      ++mp4DropsAfterCut_;
      return -1;
    }
    if (audioTrackId_ == 0) {
      std::string error;
      const int id = mp4File_.add_aac_track(kAudioRate, kAudioChannels, audioConfig_, 2, &error);
      if (id <= 0) {
        MF_LOG(INFO_LOG, "add audio track failure %s: %s uid=%u", mp4File_.path().c_str(),
               error.c_str(), uid_);
        return -1;
      }
      audioTrackId_ = id;
    }
    return writeMp4Sample(audioTrackId_, frame + kAdtsHeaderSize,
                          static_cast<size_t>(n - kAdtsHeaderSize), 1024, audioOffset_, true);
  }
  if (aacCut_) {
    ++aacDropsAfterCut_;
    return -1;
  }
  if (!aacFile_) return -1;
  // A flush per frame was a system call every 21 ms per user; once a second (flushAacFile)
  // bounds what a crash can lose just the same for a reader of the growing file. A failed write
  // cuts the file back to what the last flush made durable: whole frames.
  if (std::fwrite(frame, 1, static_cast<size_t>(n), aacFile_.get()) != static_cast<size_t>(n)) {
    cutAacFile(errno != 0 ? errno : EIO);
    return -1;
  }
  aacKeptBytes_ += n;
  return 0;
}

void MediaFile::cutAacFile(int error) {
  const std::string path = recordingDir_ + aacName_;
  // Closing flushes nothing more that matters: the file is truncated to its whole frames.
  std::fclose(aacFile_.release());
  aacCut_ = true;
  aacKeptBytes_ = aacDurableBytes_;
  std::string reason = strerror(error);
  if (aacKeptBytes_ > 0) {
    if (::truncate(path.c_str(), aacKeptBytes_) != 0) {
      reason += std::string("; the file could not be truncated to its last frame (") +
                strerror(errno) + ")";
    }
  } else {
    ::unlink(path.c_str());
  }
  noteCut(aacName_, reason, error, aacKeptBytes_);
}

void MediaFile::drainAacEncoder() {
  // The samples still waiting come before the encoder's tail.
  if (!waitingAudio_.empty()) writeWaitingAudio(false);
  if (aacEncoder_ == nullptr) return;
  uint8_t frames[kAacBufferSize];
  const int n = flushAacEncoder(aacEncoder_, frames, kAacBufferSize);
  closeAacEncoder(aacEncoder_);
  aacEncoder_ = nullptr;
  if (n < 0) {
    MF_LOG(ERROR_LOG, "MediaFile::the AAC encoder could not be drained uid=%u", uid_);
    return;
  }
  // No file is begun for the tail alone (mixed mode, video file closed).
  if (mixedVideoAudio_ && !mp4File_.is_open()) return;
  // One ADTS frame at a time: the MP4 track takes each as a sample.
  for (int at = 0; at + kAdtsHeaderSize <= n;) {
    const uint8_t* f = frames + at;
    const int length = ((f[3] & 3) << 11) | (f[4] << 3) | (f[5] >> 5);
    if (length <= kAdtsHeaderSize || at + length > n) break;
    writeAacFrame(f, length);
    at += length;
  }
}

int MediaFile::stopAudioRecord() {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  MF_LOG(INFO_LOG, "MediaFile::stopAudioRecord uid=%u", uid_);
  const bool was_started = audioStarted_;
  // The samples the encoder still holds belong at the end of this file.
  if (was_started) drainAacEncoder();
  audioRequested_ = false;
  audioStarted_ = false;
  // The last second's frames are flushed here; a full disk cuts the file as a failed write does.
  if (!mixedVideoAudio_ && aacFile_ && !aacCut_ && std::fflush(aacFile_.get()) != 0) {
    cutAacFile(errno != 0 ? errno : EIO);
  }
  if (!mixedVideoAudio_ && aacFile_) {
    if (std::fclose(aacFile_.release()) != 0) {
      const int err = errno;
      MF_LOG(ERROR_LOG, "MediaFile::stopAudioRecord closing %s%s failed: %s uid=%u",
             recordingDir_.c_str(), aacName_.c_str(), strerror(err), uid_);
    }
  }
  closeAacEncoder(aacEncoder_);
  aacEncoder_ = nullptr;
  // A user who stopped sending audio holds no second of samples meanwhile.
  std::vector<int16_t>().swap(waitingAudio_);
  const bool cut = aacCut_;
  const bool removed = cut && aacKeptBytes_ == 0;
  if (cut) logDropsAfterCut(aacName_, &aacDropsAfterCut_);
  aacCut_ = false;
  writeTimestampLines(102, false, removed, cut);
  return 0;
}

int MediaFile::setRotation(int degrees) {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (degrees != rotation_) {
    MF_LOG(INFO_LOG, "rotation changed old:%d, new:%d", rotation_, degrees);
  }
  if (degrees == rotation_) return 0;
  rotation_ = degrees;
  // Kept in any case: a rotation reported before the user's first file is
  // that file's rotation. Only a file that exists gets a "rotate" line.
  if (!mp4Name_.empty() || !webmName_.empty()) writeTimestampInfo(4, codecIsVpx_ == 1);
  return 0;
}

int MediaFile::setVideoMute(bool off) {
  std::lock_guard<std::recursive_mutex> lock(fileLock_);
  if (off == videoMuted_) return 0;
  videoMuted_ = off;
  if (!off) correctionEnabled_ = false;
  MF_LOG(INFO_LOG, "MediaFile:: uid:%uset video mute%d forceCorrection::%d", uid_, off ? 1 : 0,
         off ? (correctionEnabled_ ? 1 : 0) : 0);
  return 1;
}

void MediaFile::UpdateUserOfflineStatePerJoin(bool offline) {
  IsUserOffline_ = offline;
  MF_LOG(INFO_LOG, "MediaFile::UpdateUserOfflineStatePerJoinuid=%u,IsUserOffline_=%d", uid_,
         offline ? 1 : 0);
}

}  // namespace recording
}  // namespace tavro
