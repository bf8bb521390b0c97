// One picture loaded from a YUV texture file: a 41-byte text header of seven
// blank-separated fields (field 2 is one character and the width, field 3 one
// character and the height, numbers in strtoul's base 0), 7 bytes not read,
// then the Y, U and V planes back to back, and nothing after them. A
// single-frame YUV4MPEG2 file with a 42-byte stream header (W, H, F, I, A, C)
// fits these rules.
//
// The file stays open until the image is destroyed. Every failure is logged
// into the log folder and leaves the loaded picture as it was.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "corvane/i420_picture.h"

namespace tavro {
namespace recording {

class yuv_image : public std::ifstream {
 public:
  // Offsets and limits of the file layout.
  static constexpr size_t kHeaderBytes = 41;
  static constexpr std::streamoff kFrameOffset = 48;
  // Textures are small; a header beyond this is taken as damaged rather than
  // allocated.
  static constexpr uint32_t kMaxSide = 16384;

  explicit yuv_image(const std::string& log_folder);

  bool load(const std::string& path);
  const i420_picture& picture() const { return frame; }

  // The two steps of load, on the open file.
  bool read_header();
  bool read_frame();

  uint32_t width = 0;
  uint32_t height = 0;

 private:
  i420_picture frame;
  std::string log_folder;
};

}  // namespace recording
}  // namespace tavro
