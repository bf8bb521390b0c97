// The video decoders: bit 1 of the first input byte picks H.264 (0: AVDecoder over the
// exported decoder functions, with the engine's frame_num check) or VP8 (1: VP8DecoderImpl),
// and bit 0 clear marks every third frame as following missing frames. The rest is a
// sequence of frames, each a 2-byte little-endian length and that many bytes, every frame
// copied to an exactly sized buffer and decoded in order by one decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_coding/codecs/avcodec/src/av_decoder.h"
#include "modules/video_coding/codecs/vp8/vp8_impl.h"
#include "test_support/vp8_clip.h"
#include "test_support/x264_clip.h"

namespace {

const size_t kMaxFrames = 24;

class Sink : public TavroRTC::DecodedImageCallback {
 public:
  int32_t Decoded(uint32_t, TavroRTC::I420VideoFrame& image) override {
    // Every plane must be readable over the picture's rows.
    const int rows[3] = {image.height(), (image.height() + 1) / 2, (image.height() + 1) / 2};
    const int widths[3] = {image.width(), (image.width() + 1) / 2, (image.width() + 1) / 2};
    uint32_t sum = 0;
    for (int p = 0; p < 3; ++p) {
      const TavroRTC::PlaneType plane = static_cast<TavroRTC::PlaneType>(p);
      const uint8_t* buffer = image.buffer(plane);
      for (int r = 0; r < rows[p]; ++r) sum += buffer[r * image.stride(plane) + widths[p] - 1];
    }
    last_sum = sum;
    return 0;
  }
  uint32_t last_sum = 0;
};

std::string Sequence(uint8_t selector, const std::vector<std::vector<uint8_t>>& frames) {
  std::string bytes(1, static_cast<char>(selector));
  for (const std::vector<uint8_t>& frame : frames) {
    if (frame.size() > 0xFFFF) continue;
    bytes += static_cast<char>(frame.size() & 0xFF);
    bytes += static_cast<char>(frame.size() >> 8);
    bytes.append(frame.begin(), frame.end());
  }
  return bytes;
}

}  // namespace

// Seeds: five frames of a small x264 clip and of a small libvpx clip.
std::vector<std::string> tavroFuzzSeeds() {
  TavroRTC::test::X264Config h264;
  h264.width = 64;
  h264.height = 48;
  h264.keyint = 4;
  std::vector<std::vector<uint8_t>> h264_frames;
  for (const auto& unit : TavroRTC::test::EncodeClip(h264, 5)) h264_frames.push_back(unit.bytes);
  TavroRTC::test::Vp8Config vp8;
  vp8.width = 64;
  vp8.height = 48;
  vp8.bitrate_kbps = 100;
  vp8.keyint = 4;
  std::vector<std::vector<uint8_t>> vp8_frames;
  for (const auto& unit : TavroRTC::test::EncodeVp8Clip(vp8, 5)) vp8_frames.push_back(unit.bytes);
  return {Sequence(1, h264_frames), Sequence(3, vp8_frames)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  av_log_set_level(AV_LOG_QUIET);
  const bool h264 = (data[0] & 2) == 0;
  const bool with_missing_marks = (data[0] & 1) == 0;
  std::unique_ptr<TavroRTC::VideoDecoder> decoder;
  TavroRTC::VideoCodec settings;
  if (h264) {
    decoder.reset(new TavroRTC::AVDecoder());
    settings.codecType = TavroRTC::kVideoCodecH264;
  } else {
    decoder.reset(new TavroRTC::VP8DecoderImpl());
    settings.codecType = TavroRTC::kVideoCodecVP8;
  }
  Sink sink;
  decoder->RegisterDecodeCompleteCallback(&sink);
  if (decoder->InitDecode(&settings, 1) != 0) return 0;

  size_t position = 1;
  for (size_t n = 0; n < kMaxFrames && position + 2 <= size; ++n) {
    size_t length = data[position] | (static_cast<size_t>(data[position + 1]) << 8);
    position += 2;
    if (length > size - position) length = size - position;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[length > 0 ? length : 1]);
    if (length > 0) memcpy(frame.get(), data + position, length);
    position += length;
    TavroRTC::EncodedImage image(length > 0 ? frame.get() : nullptr,
                                 static_cast<uint32_t>(length), static_cast<uint32_t>(length));
    image._timeStamp = static_cast<uint32_t>(n * 3000);
    image._completeFrame = true;
    image._frameType = n == 0 ? TavroRTC::kKeyFrame : TavroRTC::kDeltaFrame;
    const bool missing = with_missing_marks && n % 3 == 2;
    const int32_t result = decoder->Decode(image, missing, nullptr, nullptr, 0);
    if (result > 2 || result < -40) __builtin_trap();
  }
  return 0;
}
