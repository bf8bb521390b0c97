// MediaFile's audio path: blocks of 16-bit samples of any length to the AAC files (or the audio
// track of the user's MP4 file with mixedVideoAudio, H.264 units in between), AAC frames for
// the library, starts and stops. The ADTS frames handed out and written, the encoder's drained
// tail included (which MediaFile splits by reading the ADTS headers back), must be whole frames.
// See media_file_harness.h for the input and for what must hold of the files written.
//
// Operations (op % 8): 0..2 writeAudio with the data as samples and its length as the byte
// count; 3 encodeAudio, whose output must be whole 48 kHz mono ADTS frames; 4
// requestAudioRecord; 5 stopAudioRecord; 6 WriteVideo of an H.264 unit (payload type 107); 7
// stopVideoRecord.
#include "media_file_harness.h"

namespace {
uint32_t g_rtp;

// The samples of a record, in a buffer of exactly its length (rounded up to whole samples).
std::vector<int16_t> samples_of(const tavro::fuzz::media_record& r) {
  std::vector<int16_t> s((static_cast<size_t>(r.length) + 1) / 2);
  if (r.length > 0) std::memcpy(s.data(), r.data, static_cast<size_t>(r.length));
  return s;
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
    const int op = r.op % 8;
    if (op <= 2) {
      std::vector<int16_t> s = samples_of(r);
      file.writeAudio(s.data(), r.length);
    } else if (op == 3) {
      std::vector<int16_t> s = samples_of(r);
      std::vector<uint8_t> out(tavro::recording::MediaFile::kAacBufferSize);
      const int n = file.encodeAudio(s.data(), r.length, out.data());
      FUZZ_CHECK(n <= tavro::recording::MediaFile::kAacBufferSize, "encoded %d bytes", n);
      if (n > 0) tavro::fuzz::check_adts(out.data(), static_cast<size_t>(n), "encodeAudio");
    } else if (op == 4) {
      file.requestAudioRecord();
    } else if (op == 5) {
      file.stopAudioRecord();
    } else if (op == 6) {
      g_rtp += 3000;
      file.WriteVideo(g_rtp, 107, r.data, r.length, r.frame_type, r.frame_type, r.width,
                      r.height);
    } else {
      file.stopVideoRecord();
    }
  });
  return 0;
}
