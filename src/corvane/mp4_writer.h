// An MP4 file with an H.264 track and/or an AAC track, written sample by sample
// with explicit durations through FFmpeg's MP4 muxer.
//
// The file is fragmented: after the header (ftyp and a moov that declares the
// tracks but holds no samples) the samples go out in fragments (moof + mdat),
// one per video key frame and none longer than kFragmentMs or larger than
// kFragmentBytes, so a reader can play the file while it grows and after a cut,
// and the sample tables in memory never hold more than one fragment. A clean
// close adds the fragment index (mfra) for quick seeking. A process killed
// mid-recording loses only the fragment it had not written yet.
//
// A write that fails (a full disk, an I/O error) cuts the file: nothing more
// is written to it, and it is truncated back to the end of its last whole
// fragment, so what stays is a readable file. A file cut before its header was
// out is removed.
//
// The muxer needs every track before its header, while the media file learns
// of its tracks one at a time. So the header is written with the first sample,
// and in a file that waits for video (mixed audio and video) audio samples that
// come before the video track are held, up to a bound, so both tracks make it
// into the header. When the video track is added the AAC track is declared with
// it, its parameters being fixed (so it is there, empty, when no audio comes).
// Held audio is not in the file yet: the bound is a few seconds, what a kill
// may cost a user whose video comes late or never.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;

namespace tavro {
namespace recording {

class mp4_writer {
 public:
  // add_h264_track's answer when the container is already under way without
  // a video track: the caller has to start a new file to record video.
  static constexpr int kHeaderWritten = -2;
  // Audio held while waiting for the video track: what a user whose video
  // starts after the audio usually needs to get one file, and a bound on what
  // a kill can lose before the header is out.
  static constexpr int kMaxHeldMs = 5000;
  static constexpr size_t kMaxHeldBytes = 1 << 20;
  // Longest and largest fragment: what a kill or a cut can lose at most (with
  // the sample that waits for its duration), and what the muxer holds.
  static constexpr int kFragmentMs = 1000;
  static constexpr int kFragmentBytes = 4 << 20;

  mp4_writer() = default;
  ~mp4_writer();
  mp4_writer(const mp4_writer&) = delete;
  mp4_writer& operator=(const mp4_writer&) = delete;

  // Creates the file at `path` (no URL schemes: always a local file). With
  // `wait_for_video`, audio before the first video track is held and the AAC
  // track is declared together with the video track. 0, or -1 with `error` and,
  // when given, the system's error number in `os_error` (EIO when it named none).
  int open(const std::string& path, bool wait_for_video, std::string* error,
           int* os_error = nullptr);
  // A cut file stays open, taking no more samples, until it is closed: the
  // recording it belongs to goes on without a file rather than making new ones.
  bool is_open() const { return ctx_ != nullptr || cut_; }
  // The file was cut by a failed write. cut_error() is the system's error
  // number (EIO where the failure names none) and kept_bytes() the bytes of
  // whole fragments (after a cut: the file's size); both still describe the
  // file after close() said it was cut.
  bool is_cut() const { return cut_; }
  // Cuts an open file as a failed write with the system's error number would: it keeps its
  // whole fragments and takes nothing more (the recorder's writer fell too far behind).
  void cut(int system_error, std::string* error) {
    if (is_open() && !cut_) cut_file(-system_error, error);
  }
  int cut_error() const { return cut_error_; }
  int64_t kept_bytes() const { return durable_end_; }
  const std::string& path() const { return path_; }

  // Declares the AAC parameters used when the audio track is declared up front.
  void set_audio_config(int sample_rate, int channels, const uint8_t* asc, size_t asc_size);

  // Track ids are 1 and up. H.264: time scale 1000, samples with four-byte
  // NAL lengths; `matrix` is the nine 32-bit values of the track header
  // matrix (a, b, u, c, d, v, x, y, w). Returns the id, -1 on failure or
  // kHeaderWritten.
  int add_h264_track(int width, int height, const uint8_t* sps, size_t sps_size,
                     const uint8_t* pps, size_t pps_size, const int32_t matrix[9],
                     std::string* error);
  // AAC with a fixed 1024-sample duration; returns the existing id when the
  // track was declared already. -1 on failure, kHeaderWritten when too late.
  int add_aac_track(int sample_rate, int channels, const uint8_t* asc, size_t asc_size,
                    std::string* error);

  // Appends one sample after the previous one of its track. `duration` and
  // `offset` (presentation after decoding) are in the track's time scale.
  // -1 when the sample is refused or the file is (or now was) cut.
  int write_sample(int track, const uint8_t* data, size_t size, int64_t duration, int64_t offset,
                   bool sync, std::string* error);

  // Writes what is held, the last fragment and the index, and closes. A file
  // that never received a sample has no header to write and is removed
  // (*removed := true). A file cut before or by this close: *cut := true, and
  // 0 (the cut was reported when it happened) or -1 (it happens here).
  int close(std::string* error, bool* removed = nullptr, bool* cut = nullptr);

  int video_track() const { return video_track_; }
  int audio_track() const { return audio_track_; }
  bool header_written() const { return header_written_; }

 private:
  struct held_sample {
    int track;
    std::vector<uint8_t> data;
    int64_t duration;
    int64_t offset;
    bool sync;
  };

  int declare_aac(int sample_rate, int channels, const uint8_t* asc, size_t asc_size,
                  std::string* error);
  int write_header(std::string* error);
  int mux(int track, const uint8_t* data, size_t size, int64_t duration, int64_t offset,
          bool sync, std::string* error);
  void release();
  // After a muxer call: true when the file is whole so far (its end is noted),
  // false when a write failed and the file was cut.
  bool written(std::string* error);
  void cut_file(int code, std::string* error);

  AVFormatContext* ctx_ = nullptr;
  std::string path_;
  bool wait_for_video_ = false;
  bool header_written_ = false;
  bool header_failed_ = false;  // the muxer refused the header: nothing more goes in
  int video_track_ = 0;
  int audio_track_ = 0;
  int audio_rate_ = 48000;
  int audio_channels_ = 1;
  std::vector<uint8_t> audio_asc_;
  std::vector<int64_t> next_dts_;  // per track, in the track's time scale
  std::vector<int64_t> track_scale_;
  std::vector<held_sample> held_;
  size_t held_bytes_ = 0;
  int64_t held_ms_ = 0;
  int64_t durable_end_ = 0;  // end of the last whole fragment (or of the header)
  bool cut_ = false;
  int cut_error_ = 0;
};

// "reason" text of an FFmpeg error code.
std::string av_error_text(int code);

// Allocates an output context of the named muxer and opens path for writing.
// On failure returns -1, frees what it made and, when error is given, says why;
// os_error, when given, gets the system's error number (EIO when it named none).
int open_muxer_file(const char* muxer, const std::string& path, AVFormatContext** out,
                    std::string* error, int* os_error = nullptr);

}  // namespace recording
}  // namespace tavro
