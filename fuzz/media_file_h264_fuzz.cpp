// MediaFile's H.264 intake: access units as the media engine hands them to PeerStream, with the
// payload types that carry H.264, start/stop, rotation and mute in between. See
// media_file_harness.h for the input and for what must hold of the files written.
//
// Operations (op % 8): 0..3 WriteVideo with payload type 40, 41, 107 or 127; 4 WriteVideo with a
// payload type that is not video (ignored); 5 setRotation(90 x frame type); 6 setVideoMute
// (frame type bit 0); 7 stopVideoRecord.
#include "media_file_harness.h"

namespace {

const uint8_t kPayloadTypes[] = {40, 41, 107, 127, 99};
uint32_t g_rtp;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::init_media_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_rtp = 90000;
  tavro::fuzz::run_media_file(data, size, [](tavro::recording::MediaFile& file,
                                             const tavro::fuzz::media_record& r) {
    const int op = r.op % 8;
    if (op <= 4) {
      g_rtp += 3000;
      file.WriteVideo(g_rtp, kPayloadTypes[op], r.data, r.length, r.frame_type, r.frame_type,
                      r.width, r.height);
    } else if (op == 5) {
      file.setRotation(90 * (r.frame_type % 4));
    } else if (op == 6) {
      file.setVideoMute((r.frame_type & 1) != 0);
    } else {
      file.stopVideoRecord();
    }
  });
  return 0;
}
