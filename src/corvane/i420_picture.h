// Planar 4:2:0 picture shared by the mixing renderer and the texture loader:
// the users' decoded pictures, the canvas it paints into and the loaded
// textures. A picture owns its planes or borrows them; the drawing operations
// work on the picture they are called on (the destination).
//
// Chroma planes of pictures this unit allocates hold ceil(width / 2) samples
// by ceil(height / 2) rows, so that libyuv, which rounds chroma sizes up,
// never reads or writes past them for odd sizes; for even sizes this is the
// usual width/2 by height/2. Strides are rounded up to multiples of 16 and
// the bytes past each row's samples are not initialised.
//
// Not thread-safe: a picture is used by one thread at a time (the renderer
// guards its stored pictures with its own locks).
#pragma once

#include <cstdint>

namespace tavro {
namespace recording {

class i420_picture {
 public:
  enum : int32_t {
    kBorrowed = 0,  // planes belong to someone else and are never freed here
    kAdopted = 1,   // buffers allocated with new[] elsewhere, freed here
    kOwned = 2,     // planes allocated by the picture itself
  };

  explicit i420_picture(int32_t rotation = 0);
  ~i420_picture();
  i420_picture(i420_picture&& other) noexcept;
  i420_picture(const i420_picture&) = delete;
  i420_picture& operator=(const i420_picture&) = delete;
  // Assignment is building a picture apart and swapping it in, so the old
  // planes go with the temporary.
  i420_picture& operator=(i420_picture&&) = delete;

  // Smallest multiple of 16 not below n.
  static int32_t aligned_stride(uint32_t n) { return static_cast<int32_t>((n + 15u) & ~15u); }

  // Allocates owned planes of width x height; false (and no planes) when the
  // memory is not available.
  bool create(uint32_t width, uint32_t height);
  // Mode kOwned copies the source planes into planes of its own (a null
  // source plane is not copied); kBorrowed and kAdopted store the given
  // planes and strides as they are. Planes held before are released.
  void set_planes(int32_t rotation, uint32_t width, uint32_t height, int32_t y_stride,
                  int32_t u_stride, int32_t v_stride, uint8_t* y_plane, uint8_t* u_plane,
                  uint8_t* v_plane, int32_t mode);
  void swap(i420_picture& other) noexcept;

  // Size other than 0 and all three planes present.
  bool drawable() const {
    return width != 0 && height != 0 && y != nullptr && u != nullptr && v != nullptr;
  }

  // Scales `source` onto this whole picture (libyuv, box filter).
  bool scale_from(const i420_picture& source);
  // Turns an owned picture by its `rotation` (90, 180 or 270, clockwise) so
  // that it is upright and sets `rotation` to 0; other rotations leave it as
  // it is. Without memory for the turned planes the picture is left without
  // planes.
  void rotate_upright();

  // Paints the rectangle in one colour (0xRRGGBB, JFIF full-range YUV). The
  // rectangle is cut to the picture.
  void fill_rect(uint32_t left, uint32_t top, uint32_t w, uint32_t h, int32_t colour);
  // Paints `source` into the rectangle, centre-cropped to the rectangle's
  // shape and scaled to cover it, with the given opacity. A rectangle that
  // does not lie inside the picture is not drawn.
  void draw_scaled(const i420_picture& source, uint32_t left, uint32_t top, uint32_t w, uint32_t h,
                   double alpha);
  // Puts the overlay's top-left corner at (left, top), cut to this picture,
  // opaque or blended (the overlay weighs trunc(alpha x 256) of 255); false
  // when (left, top) lies outside.
  bool blend_at(uint32_t left, uint32_t top, const i420_picture& overlay, double alpha);

  int32_t ownership;
  int32_t rotation;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int32_t y_stride = 0;
  int32_t u_stride = 0;
  int32_t v_stride = 0;

 private:
  void release();
};

}  // namespace recording
}  // namespace tavro
