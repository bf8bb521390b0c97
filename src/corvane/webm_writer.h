// A WebM file with one VP8 video track (track number 1, 1 ms time codes, cues)
// written frame by frame through FFmpeg's WebM muxer. Frames are stored as
// they come; nothing is encoded.
//
// Clusters go to the file as they end, every kClusterMs at most (and at key
// frames), so a process killed mid-recording loses only the cluster it was
// filling; the segment's size, its duration and the cues are completed by a
// clean finalize. A write that fails (a full disk, an I/O error) cuts the file:
// nothing more is written, and it is truncated back to the end of its last
// whole cluster (removed when not even its header was written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AVFormatContext;

namespace tavro {
namespace recording {

class webm_writer {
 public:
  // Longest cluster: what a kill or a cut can lose at most.
  static constexpr int kClusterMs = 1000;

  webm_writer() = default;
  ~webm_writer();
  webm_writer(const webm_writer&) = delete;
  webm_writer& operator=(const webm_writer&) = delete;

  // Creates the file (always a local path). 0, or -1 with `error` and, when
  // given, the system's error number in `os_error`.
  int open(const std::string& path, std::string* error, int* os_error = nullptr);
  // The muxer seeks back to complete sizes and cues; a pipe cannot.
  bool seekable() const;
  // EBML header, segment information (writing application `writing_app`) and
  // the track. 0, or -1 with `error`.
  int write_header(int width, int height, const std::string& writing_app, std::string* error);
  // One block at `timestamp_ns` (rounded to the 1 ms time code). -1 when the
  // frame is refused or the file is (or now was) cut.
  int add_frame(const uint8_t* data, size_t size, int64_t timestamp_ns, bool key,
                std::string* error);
  // Cues and sizes, then closes. 0, or -1 with `error`. A file cut before or
  // by this finalize: *cut := true (and *removed := true when nothing of it
  // was kept), 0 when the cut was reported already, -1 when it happens here.
  int finalize(std::string* error, bool* cut = nullptr, bool* removed = nullptr);
  bool is_open() const { return ctx_ != nullptr; }
  // The file was cut by a failed write. cut_error() is the system's error
  // number (EIO where the failure names none) and kept_bytes() the bytes of
  // whole clusters (after a cut: the file's size); both still describe the
  // file after finalize() said it was cut.
  bool is_cut() const { return cut_; }
  // Cuts an open file as a failed write with the system's error number would: it keeps its
  // whole clusters and takes nothing more (the recorder's writer fell too far behind).
  void cut(int system_error, std::string* error) {
    if (is_open() && !cut_) cut_file(-system_error, error);
  }
  int cut_error() const { return cut_error_; }
  int64_t kept_bytes() const { return durable_end_; }

 private:
  void release();
  // After a muxer call: true when the file is whole so far (its end is noted),
  // false when a write failed and the file was cut.
  bool written(std::string* error);
  void cut_file(int code, std::string* error);

  AVFormatContext* ctx_ = nullptr;
  std::string path_;
  bool header_written_ = false;
  int64_t durable_end_ = 0;  // end of the last whole cluster (or of the header)
  bool cut_ = false;
  int cut_error_ = 0;
};

}  // namespace recording
}  // namespace tavro
