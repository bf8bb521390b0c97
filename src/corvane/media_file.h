// The file writer of one user (uid 0: the recorder's own send stream, the
// output of mixing mode). H.264 goes to MP4 files, VP8 to WebM files, audio is
// encoded to AAC-LC into ".aac" files or, with mixedVideoAudio, into the audio
// track of the user's MP4 file; every file event becomes a line of the user's
// info text file.
//
// Threads: the owner serialises the audio operations with its audio lock and
// the video operations with its video lock; setRotation and
// UpdateUserOfflineStatePerJoin come from other threads. The MP4 file is shared
// by both paths in mixed mode, so every use of the files and of the AAC encoder
// (which the video path drains when it closes a mixed file) takes fileLock_.
// Lock order: owner's audio/video lock -> fileLock_ -> infoLock_.
//
// A file whose write fails (a full disk) is cut: its writer keeps what it had
// written whole (MP4 fragments, WebM clusters, ADTS frames), nothing more goes
// into it, the cut listener is told once for it, and the info file's line at
// its end says "cut" where a clean end says "close". The recording goes on
// without a file until it ends; the next recording tries a new file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/aac_encoder.h"
#include "corvane/mp4_writer.h"
#include "corvane/webm_writer.h"

namespace tavro {
namespace recording {

class MediaFile {
 public:
  // Monotonic milliseconds; the default is the system's monotonic clock.
  using clock_fn = uint64_t (*)();

  // Size of the output buffer that encodeAudio's callers provide.
  static constexpr int kAacBufferSize = 10240;
  static constexpr uint64_t kAacFlushIntervalMs = 1000;
  // An AAC file's samples wait and are encoded together once a second, just before its flush
  // (or once this many have come, should the clock stand still): the encoder's code and tables
  // are cold after every 10 ms wait, and a second's frames in one go cost about a quarter less.
  static constexpr size_t kAacBatchSamples = 48000;
  // Access units above this are dropped with a log line; below it the
  // waiting-unit buffer grows as needed past the 512 KiB it reserves.
  static constexpr int kMaxAccessUnitBytes = 16 << 20;
  static constexpr int kInitialAccessUnitBytes = 524288;
  // A sequence parameter set above this drops its access unit; a larger
  // picture parameter set is left out of the track header.
  static constexpr int kMaxParameterSetBytes = 4096;
  // The largest picture a user may record, the same for H.264 (from the sequence parameter
  // set) and VP8 (the key frame's size): a larger one is refused, counted and logged once per
  // user, and the frames that build on it are dropped until the next key frame that fits.
  // 4096 on a side holds every size the engine lets a sender use (up to 4096x2160 and its
  // portrait form).
  static constexpr int kDefaultMaxPictureSide = 4096;
  // A new picture size starts a new file, but no more often than a burst of
  // kSizeRestartBurst and then one every kSizeRestartIntervalMs: more than a sender's rate
  // adaptation ever asks for, and a bound on the files a sender flipping sizes can make. A
  // change beyond that is held: counted, logged once per burst, and the frames of the new
  // size are dropped until a key frame that fits the running file or a later allowed change.
  static constexpr int kSizeRestartBurst = 8;
  // Failed attempts at making a file between two log lines (10 s of audio blocks).
  static constexpr uint32_t kCreateRetryLogEvery = 1000;
  static constexpr uint64_t kSizeRestartIntervalMs = 5000;

  // Told of each file cut by a failed write, and of each file that could not be made: the
  // user, the file's name and the system's error number. It runs on the thread that wrote, under the owner's lock and fileLock_, so it
  // must not call back into this media file.
  using cut_listener = std::function<void(uint32_t uid, const std::string& name, int error)>;

  // Process-wide settings, published once by the event handler before any
  // media file exists; each media file reads them at construction.
  // The recording folder is a plain prefix of every path (ends with '/').
  static void setRecordingDir(const std::string& dir);
  static void setMixedVideoAudio(bool mixed);
  static std::string recordingDir();
  static bool mixedVideoAudio();
  // Recorder-wide picture limit (default kDefaultMaxPictureSide on each side); a media file
  // takes the value current at its construction.
  static void setMaxPictureSize(int width, int height);

  // wall_clock: wall-clock milliseconds for the file names (default: the
  // system's wall clock); tests give both clocks.
  MediaFile(uint32_t uid, const std::string& log_dir, clock_fn clock = nullptr,
            clock_fn wall_clock = nullptr);
  ~MediaFile();
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  // One access unit: payload type 100 is VP8 (WebM); 40-43, 107 and 127 are
  // H.264 in Annex-B form (MP4); others are ignored. 0, or -1 for a unit that
  // could not be recorded.
  int WriteVideo(uint32_t timestamp, uint8_t payload_type, const uint8_t* data, int length,
                 int frame_num, int frame_type, int width, int height);
  // 10 ms of 48 kHz mono 16-bit audio (`bytes` = samples x 2).
  int writeAudio(const int16_t* samples, int bytes);
  // Encodes into `out` (kAacBufferSize bytes); returns the ADTS bytes produced
  // (0 when no frame was completed) or a negative value.
  int encodeAudio(const int16_t* samples, int bytes, uint8_t* out);
  int requestAudioRecord();
  int startAudioRecord();
  int stopAudioRecord();
  int createMP4File();
  int startMp4VideoRecord();
  int stopMp4VideoRecord();
  int closeMP4File();
  int stopVideoRecord();
  int setRotation(int degrees);
  // Returns 1 when the state changed, else 0.
  int setVideoMute(bool off);
  void UpdateUserOfflineStatePerJoin(bool offline);

  // WebM (VP8) recording.
  int writeWebmVideo(int frame_type, int width, int height, const uint8_t* data, int length);
  int startWebmVideo(int height, int width, int den, int num, int frame_type);
  int createWebmFile(const std::string& path, int height, int width, int den, int num);
  // Logs the encoder settings a WebM recording names; no encoder is made.
  void logEncoderConfig();
  void stopWebmVideo();
  int closeWebmFile();

  // Info text file: event 1 create, 2 close, 3 info, 4 rotate, 101 audio
  // create, 102 audio close. 0, or -1 when the text file cannot be opened; a
  // line with no current text file (after the stay's last close) is left out.
  int writeTimestampInfo(int event, bool webm);

  // While one lives on a thread, the media files take `ms` for the monotonic time of what that
  // thread does. The recorder's writer runs each write at the media's own time (an audio block's
  // playout step, a video frame's due time; else the time it was handed in), so the files are
  // what they would have been had every block been written at its own time, however the engine
  // batched them and however late the writer runs.
  class time_scope {
   public:
    explicit time_scope(uint64_t ms);
    ~time_scope();
    time_scope(const time_scope&) = delete;
    time_scope& operator=(const time_scope&) = delete;

   private:
    bool previous_set_;
    uint64_t previous_ms_;
  };

  // Cuts the open files as a failed write would (each keeps what it holds whole, takes nothing
  // more, and the cut listener hears it once), for `reason`: the writer fell too far behind.
  void cutFiles(int error, const std::string& reason);

  // Set once, before the media file is handed to the threads that write.
  void setCutListener(cut_listener listener) { cutListener_ = std::move(listener); }

  uint32_t uid() const { return uid_; }
  // Pictures refused for their size, and size changes held back by the rate bound.
  uint32_t refusedPictures() const { return refusedPictures_; }
  uint32_t heldSizeChanges() const { return heldSizeChanges_; }

 private:
  struct WebmOutput;
  struct VpxState;
  struct FileCloser {
    void operator()(std::FILE* f) const;
  };

  uint64_t now() const;
  // The video's start in a file begun at fileStartMs_ (mixed mode: the audio may have begun
  // it); 0 for video timed before it.
  uint64_t videoOffsetNow() const;
  // "<uid>_<YYYYMMDDhhmmssmmm><ext>", never the same time twice in this object
  // so a quick restart cannot overwrite the file just finished.
  std::string newFileName(const char* extension);
  int64_t correctDuration(int64_t duration, const char* operation, int line);
  bool dropLogDue(uint32_t* counter);
  // A file that cannot be made is tried again by every audio block (100 a second): its lines
  // come for the first attempt of a failing run and then once per kCreateRetryLogEvery.
  static bool createLogDue(uint32_t failures) {
    return failures == 0 || failures % kCreateRetryLogEvery == 0;
  }
  // Closes a failing run of `*failures` creations with one line when `name` was made after all.
  void noteCreatedAfterFailures(uint32_t* failures, const std::string& name);
  // False, counted and logged (once per user), for a picture above the recorder's limit.
  bool pictureFits(int width, int height, const char* operation);
  // Takes one of the size-change restarts the rate bound allows; false (counted, logged once
  // per burst) when none is left.
  bool takeSizeRestart(int width, int height, const char* operation);
  int writeMp4Sample(int track, const uint8_t* data, size_t size, int64_t duration,
                     int64_t offset, bool sync);
  int addVideoTrack(int width, int height);
  int createAacEncoder();
  // One ADTS frame of `n` bytes to the audio file or the MP4's audio track. The AAC file is
  // not flushed here (see flushAacFile).
  int writeAacFrame(const uint8_t* frame, int n);
  // Encodes the samples waiting for the AAC file into it, then flushes it when `flush`.
  int writeWaitingAudio(bool flush);
  // Flushes the AAC file: what it was given becomes durable, or a failure cuts it.
  int flushAacFile();
  // Writes what the encoder still holds and closes it (end of a recording).
  void drainAacEncoder();
  bool storePending(const uint8_t* data, int length, int frame_type);
  // writeTimestampInfo; with `cut`, a close event's line says "cut" in place of "close"; with
  // `removed`, the event's line is followed by a "removed" line for the same file, in the
  // same text file.
  int writeTimestampLines(int event, bool webm, bool removed, bool cut = false);
  // A file was cut by a failed write: logged and passed to the cut listener, once per file.
  void noteCut(const std::string& name, const std::string& reason, int error, int64_t kept);
  // A file could not be made (a full disk, a folder gone): the recording loses what it would
  // have held just as with a cut, so the cut listener hears it too.
  void noteNotCreated(const std::string& name, int error);
  // Units and frames not written because their file was cut are counted, and said at the close.
  void logDropsAfterCut(const std::string& name, uint32_t* counter);
  // The AAC file's write failed: it keeps its whole frames and takes no more.
  void cutAacFile(int error);
  void CreateNewUidTimestampPerJoin(int event, bool webm);
  void ClearUidTimestampPerOffline(int event, bool webm);
  void logInfoDecision(const char* step, int event, bool webm);

  const uint32_t uid_;
  const std::string logDir_;
  const std::string recordingDir_;
  const bool mixedVideoAudio_;
  const clock_fn clock_;
  const clock_fn wallClock_;
  const int maxPictureWidth_;
  const int maxPictureHeight_;

  std::recursive_mutex fileLock_;
  cut_listener cutListener_;

  // MP4 and audio.
  bool audioStarted_ = false;
  bool mp4Started_ = false;
  bool audioRequested_ = false;
  mp4_writer mp4File_;
  std::string mp4Name_;
  int videoTrackId_ = 0;
  const uint32_t timeScale_ = 1000;
  uint64_t fileStartMs_ = 0;
  uint64_t videoOffset_ = 0;
  bool videoOffsetStale_ = false;  // the video started without a file: offset taken at its open
  // Mixed mode: the audio's start in the current file (the file's first audio block), as a
  // presentation offset in samples; 0 when the audio began the file or came before the video.
  bool audioTimed_ = false;
  int64_t audioOffset_ = 0;
  uint64_t lastTimestamp_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  // The latest sequence parameter set and the picture parameter set given to the track
  // (NAL header included, start code excluded); a length of 0 means none.
  uint8_t sps_[kMaxParameterSetBytes] = {};
  int32_t spsLen_ = 0;
  uint8_t pps_[kMaxParameterSetBytes] = {};
  int32_t ppsLen_ = 0;
  std::vector<uint8_t> pendingFrame_;  // length-prefixed form of the waiting unit
  int32_t pendingLen_ = 0;
  int32_t pendingType_ = 0;
  int64_t lastDurationMs_ = 0;  // last video sample duration written
  int32_t rotation_ = 0;
  uint64_t timelineMs_ = 0;
  int32_t codecIsVpx_ = 0;
  int audioTrackId_ = 0;
  std::unique_ptr<std::FILE, FileCloser> aacFile_;
  uint64_t aacFlushedMs_ = 0;  // the AAC file is flushed once a second and at its close
  std::vector<int16_t> waitingAudio_;  // samples for the AAC file not yet encoded
  std::string aacName_;
  aac_encoder* aacEncoder_ = nullptr;
  uint8_t audioConfig_[2] = {0, 0};
  std::atomic<bool> IsUserOffline_{true};
  bool videoMuted_ = false;
  bool correctionEnabled_ = true;
  uint64_t lastNameMs_ = 0;
  uint32_t droppedUnits_ = 0;
  // Failed attempts in a row at making the MP4, AAC and WebM files.
  uint32_t mp4CreateFailures_ = 0;
  uint32_t aacCreateFailures_ = 0;
  uint32_t webmCreateFailures_ = 0;
  uint32_t aacEncoderFailures_ = 0;  // AAC encoder creations failed in a row
  uint32_t failedWrites_ = 0;
  bool mp4CutNoticed_ = false;  // the current MP4's cut was logged and told
  uint32_t mp4DropsAfterCut_ = 0;
  int64_t aacKeptBytes_ = 0;     // whole ADTS frames given to the AAC file
  int64_t aacDurableBytes_ = 0;  // of them, those its last flush wrote
  bool aacCut_ = false;
  uint32_t aacDropsAfterCut_ = 0;
  std::atomic<uint32_t> refusedPictures_{0};
  std::atomic<uint32_t> heldSizeChanges_{0};
  bool pictureRefusalLogged_ = false;
  bool sizeChangeHeld_ = false;  // a burst of held size changes is running (logged)
  int sizeRestartTokens_ = kSizeRestartBurst;
  uint64_t sizeRestartRefillMs_ = 0;
  bool mp4AwaitSps_ = false;   // units build on a refused picture until the next fitting SPS
  bool webmAwaitKey_ = false;  // the same for VP8 until the next fitting key frame

  // WebM.
  std::unique_ptr<WebmOutput> webmOutput_;
  std::unique_ptr<VpxState> vpx_;
  bool webmStarted_ = false;
  std::string webmName_;

  // Info text file.
  std::mutex infoLock_;
  std::string infoTime_;
  uint64_t infoStartMs_ = 0;
};

}  // namespace recording
}  // namespace tavro
