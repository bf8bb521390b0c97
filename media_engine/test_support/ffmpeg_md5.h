// Test-only judge of H.264 output: FFmpeg's decoder (libavcodec "h264") decodes access
// units and reports, for every picture it gives out, the MD5 of its visible I420 planes
// and its size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TavroRTC {
namespace test {

struct DecodedPicture {
  std::string md5;  // 32 lower-case hex digits over Y, U and V, row by row, no padding
  int width = 0;
  int height = 0;
  bool corrupt = false;  // FFmpeg flagged the picture or concealed errors in it
};

class H264Md5Decoder {
 public:
  H264Md5Decoder();
  ~H264Md5Decoder();
  H264Md5Decoder(const H264Md5Decoder&) = delete;
  H264Md5Decoder& operator=(const H264Md5Decoder&) = delete;

  // Decodes one access unit and appends the pictures that come out. False when FFmpeg
  // refuses the data.
  bool Decode(const uint8_t* bytes, size_t size, std::vector<DecodedPicture>* pictures);
  // Drains the pictures still held by the decoder.
  void Flush(std::vector<DecodedPicture>* pictures);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every picture of a sequence of access units, drained at the end.
std::vector<DecodedPicture> DecodeAll(const std::vector<std::vector<uint8_t>>& units);

// MD5 of an I420 picture given by planes and strides, as DecodedPicture::md5 has it.
std::string I420Md5(int width, int height, const uint8_t* y, int y_stride, const uint8_t* u,
                    int u_stride, const uint8_t* v, int v_stride);

}  // namespace test
}  // namespace TavroRTC
