// The pre-encode denoiser: a 3-D high-quality denoise (hqdn3d) filter in 16-bit fixed point
// (pixels x 256) with precomputed coefficient tables. With a spatial strength it runs the
// horizontal and vertical pass (and the temporal one when that strength is set), else the
// temporal pass alone against the previous picture.
//
// Owned by one encoder handle; one thread.
#pragma once

#include <cstdint>
#include <vector>

namespace TavroRTC {

class Hqdn3dDenoiser {
 public:
  // Entries per table: differences of -255 .. 255 in 1/16 steps.
  static const int kTableSize = 255 * 16 * 2 + 1;

  // Allocates for pictures up to width x height and the four tables; false, with every
  // buffer freed, when the size is not positive or an allocation fails.
  bool Init(int width, int height);
  // Strengths of the four tables (luma spatial, luma temporal, chroma spatial, chroma
  // temporal); 0 marks a table unused.
  void SetStrength(double luma_spatial, double luma_temporal, double chroma_spatial,
                   double chroma_temporal);
  // Filters one plane (0 luma, 1 and 2 chroma) of at most the initialised size; source and
  // destination may be the same. The chroma planes are half the size.
  void Denoise(int plane, const uint8_t* source, uint8_t* destination, int source_stride,
               int destination_stride);
  bool initialised() const { return width_ > 0; }

 private:
  struct Table {
    bool used = false;
    std::vector<int16_t> coefficients;
  };
  static void Precalculate(Table* table, double strength);
  void FreeBuffers();

  int width_ = 0;
  int height_ = 0;
  Table tables_[4];
  std::vector<uint16_t> line_;
  // Previous picture per plane, primed from the first one.
  std::vector<uint16_t> previous_[3];
  bool primed_[3] = {false, false, false};
};

}  // namespace TavroRTC
