// MediaFile's WebM intake: VP8 frames (payload type 100) as the media engine hands them to
// PeerStream, key frames (frame type 2) starting recordings, picture sizes changing between key
// frames, stops in between. See media_file_harness.h for the input and for what must hold of the
// files written.
//
// Operations (op % 4): 0..1 WriteVideo with payload type 100 (op 1 without a size in the record
// takes it from the frame's own VP8 key-frame header, as the media engine's recording road does,
// so a ten-byte frame can name up to 16383x16383); 2 setRotation(90 x frame type);
// 3 stopVideoRecord. Must hold besides the harness's file checks: no picture above the
// recorder's limit is accepted.
#include "media_file_harness.h"

namespace {
uint32_t g_rtp;

// The 14-bit width and height of a VP8 key frame (RFC 6386, 9.1), or false.
bool vp8_key_frame_size(const uint8_t* d, int n, int* width, int* height) {
  if (n < 10 || (d[0] & 1) != 0 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return false;
  *width = (d[6] | d[7] << 8) & 0x3FFF;
  *height = (d[8] | d[9] << 8) & 0x3FFF;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::init_media_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_rtp = 90000;
  tavro::fuzz::run_media_file(data, size, [](tavro::recording::MediaFile& file,
                                             const tavro::fuzz::media_record& r) {
    const int op = r.op % 4;
    if (op <= 1) {
      g_rtp += 3000;
      int width = r.width, height = r.height;
      if (op == 1 && width == 0 && height == 0) vp8_key_frame_size(r.data, r.length, &width, &height);
      const uint32_t refused = file.refusedPictures();
      const int result = file.WriteVideo(g_rtp, 100, r.data, r.length, 0, r.frame_type, width, height);
      const bool too_large = width > tavro::recording::MediaFile::kDefaultMaxPictureSide ||
                             height > tavro::recording::MediaFile::kDefaultMaxPictureSide;
      if (r.frame_type == 2 && r.length > 0 && too_large) {
        FUZZ_CHECK(result == -1 && file.refusedPictures() == refused + 1,
                   "a key frame of %dx%d gave %d", width, height, result);
      }
    } else if (op == 2) {
      file.setRotation(90 * (r.frame_type % 4));
    } else {
      file.stopVideoRecord();
    }
  });
  return 0;
}
