// Test-only H.264 clips: synthetic moving pictures encoded by x264 into Annex-B access
// units, one per picture, with the picture type x264 chose. The default configuration is
// the system sender's: one reference frame, no B-frames, an IDR picture every 30.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TavroRTC {
namespace test {

struct X264Config {
  int width = 640;
  int height = 480;
  int refs = 1;
  int bframes = 0;
  int keyint = 30;  // IDR interval; scene cuts are off so the group structure is fixed
  int fps = 30;
  int bitrate_kbps = 0;  // 0: constant rate factor 23
  std::string profile = "high";
  int slices = 1;
  // 4:4:4 chroma (profile "high444" then): a stream that is not 4:2:0, with the picture's
  // chroma flat grey outside the 4:2:0 area.
  bool chroma444 = false;
};

enum class PictureType { kIdr, kI, kP, kB };

struct EncodedUnit {
  std::vector<uint8_t> bytes;  // one access unit, Annex-B
  PictureType type = PictureType::kP;
  int64_t index = 0;  // picture number in input order
};

// Fills an I420 picture of the given size with picture number index of a moving,
// textured scene; every call with the same arguments gives the same picture.
void FillSyntheticPicture(int index, int width, int height, uint8_t* y, int y_stride, uint8_t* u,
                          int u_stride, uint8_t* v, int v_stride);

class X264Clip {
 public:
  explicit X264Clip(const X264Config& config);
  ~X264Clip();
  X264Clip(const X264Clip&) = delete;
  X264Clip& operator=(const X264Clip&) = delete;

  // The next access unit; encodes further pictures until x264 gives one out.
  EncodedUnit Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// count access units of a fresh clip.
std::vector<EncodedUnit> EncodeClip(const X264Config& config, int count);

// The NAL units of an Annex-B access unit: offset of each unit's header byte (behind its
// start code) and its length up to the next start code.
struct NalUnitSpan {
  size_t offset = 0;
  size_t length = 0;
};
std::vector<NalUnitSpan> FindNalUnits(const uint8_t* bytes, size_t size);

// A byte string as text, for test messages: "00 00 01 67".
std::string HexBytes(const uint8_t* bytes, size_t count);

}  // namespace test
}  // namespace TavroRTC
