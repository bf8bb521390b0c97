// A WebM file with one VP8 video track (track number 1, 1 ms time codes, cues)
// written frame by frame through FFmpeg's WebM muxer. Frames are stored as
// they come; nothing is encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AVFormatContext;

namespace tavro {
namespace recording {

class webm_writer {
 public:
  webm_writer() = default;
  ~webm_writer();
  webm_writer(const webm_writer&) = delete;
  webm_writer& operator=(const webm_writer&) = delete;

  // Creates the file (always a local path). 0, or -1 with `error`.
  int open(const std::string& path, std::string* error);
  // The muxer seeks back to complete sizes and cues; a pipe cannot.
  bool seekable() const;
  // EBML header, segment information (writing application `writing_app`) and
  // the track. 0, or -1 with `error`.
  int write_header(int width, int height, const std::string& writing_app, std::string* error);
  // One block at `timestamp_ns` (rounded to the 1 ms time code).
  int add_frame(const uint8_t* data, size_t size, int64_t timestamp_ns, bool key,
                std::string* error);
  // Cues and sizes, then closes. 0, or -1 with `error`.
  int finalize(std::string* error);
  bool is_open() const { return ctx_ != nullptr; }

 private:
  void release();

  AVFormatContext* ctx_ = nullptr;
  bool header_written_ = false;
};

}  // namespace recording
}  // namespace tavro
