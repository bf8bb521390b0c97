/*
 * Manages the memory behind captured pictures. The base class just stores the pixel pointer and
 * does not free it; the derived destructors release either the pixel array or the shared memory
 * that holds it.
 */
#include "modules/desktop_capture/interface/desktop_frame.h"

#include <cstring>

namespace TavroRTC {

DesktopFrame::DesktopFrame(DesktopSize size, int stride, uint8_t* data, SharedMemory* shared_memory)
    : size_(size), stride_(stride), data_(data), shared_memory_(shared_memory) {}

DesktopFrame::~DesktopFrame() {}

// Rows are packed without padding, and the trailing () zeroes the pixels.
BasicDesktopFrame::BasicDesktopFrame(DesktopSize size)
    : DesktopFrame(size, kBytesPerPixel * size.width(),
                   new uint8_t[static_cast<size_t>(kBytesPerPixel) * size.width() * size.height()](),
                   nullptr) {}

BasicDesktopFrame::~BasicDesktopFrame() { delete[] data_; }

// The caller owns the returned frame.
DesktopFrame* BasicDesktopFrame::CopyOf(const DesktopFrame& other) {
  DesktopFrame* result = new BasicDesktopFrame(other.size());
  // Goes row by row because the strides may differ: a width of 10 copies 40 bytes per row even if
  // other's stride is 64.
  for (int y = 0; y < other.size().height(); ++y) {
    memcpy(result->data() + y * result->stride(), other.data() + y * other.stride(),
           static_cast<size_t>(other.size().width()) * kBytesPerPixel);
  }
  result->set_dpi(other.dpi());
  result->set_capture_time_ms(other.capture_time_ms());
  *result->mutable_updated_region() = other.updated_region();
  return result;
}

SharedMemoryDesktopFrame::SharedMemoryDesktopFrame(DesktopSize size, int stride,
                                                   SharedMemory* shared_memory)
    : DesktopFrame(size, stride, reinterpret_cast<uint8_t*>(shared_memory->data()), shared_memory) {}

SharedMemoryDesktopFrame::~SharedMemoryDesktopFrame() { delete shared_memory_; }

}  // namespace TavroRTC
