// MediaFile's WebM intake: VP8 frames (payload type 100) as the media engine hands them to
// PeerStream, key frames (frame type 2) starting recordings, picture sizes changing between key
// frames, stops in between. See media_file_harness.h for the input and for what must hold of the
// files written.
//
// Operations (op % 4): 0..1 WriteVideo with payload type 100; 2 setRotation(90 x frame type);
// 3 stopVideoRecord.
#include "media_file_harness.h"

namespace {
uint32_t g_rtp;
}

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
      file.WriteVideo(g_rtp, 100, r.data, r.length, 0, r.frame_type, r.width, r.height);
    } else if (op == 2) {
      file.setRotation(90 * (r.frame_type % 4));
    } else {
      file.stopVideoRecord();
    }
  });
  return 0;
}
