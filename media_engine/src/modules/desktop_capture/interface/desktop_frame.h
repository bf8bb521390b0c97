// A captured desktop picture: 4 bytes per pixel, with the region that changed since the last
// capture. A plain frame owns its pixels; a shared-memory frame owns the shared memory they
// live in.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/desktop_capture/interface/desktop_geometry.h"
#include "modules/desktop_capture/interface/desktop_region.h"

namespace TavroRTC {

class SharedMemory {
 public:
  SharedMemory(void* data, size_t size, int id) : data_(data), size_(size), id_(id) {}
  virtual ~SharedMemory() {}
  void* data() const { return data_; }
  size_t size() const { return size_; }
  int id() const { return id_; }

 private:
  void* const data_;
  const size_t size_;
  const int id_;
};

class DesktopFrame {
 public:
  static const int kBytesPerPixel = 4;

  virtual ~DesktopFrame();
  DesktopFrame(const DesktopFrame&) = delete;
  DesktopFrame& operator=(const DesktopFrame&) = delete;

  const DesktopSize& size() const { return size_; }
  int stride() const { return stride_; }
  uint8_t* data() const { return data_; }
  SharedMemory* shared_memory() const { return shared_memory_; }
  const DesktopRegion& updated_region() const { return updated_region_; }
  DesktopRegion* mutable_updated_region() { return &updated_region_; }
  const DesktopVector& dpi() const { return dpi_; }
  void set_dpi(const DesktopVector& dpi) { dpi_ = dpi; }
  int64_t capture_time_ms() const { return capture_time_ms_; }
  void set_capture_time_ms(int64_t ms) { capture_time_ms_ = ms; }
  // First byte of the pixel at pos.
  uint8_t* GetFrameDataAtPos(const DesktopVector& pos) const {
    return data_ + stride_ * pos.y() + kBytesPerPixel * pos.x();
  }

 protected:
  DesktopFrame(DesktopSize size, int stride, uint8_t* data, SharedMemory* shared_memory);

  const DesktopSize size_;
  const int stride_;
  uint8_t* const data_;
  SharedMemory* const shared_memory_;
  DesktopRegion updated_region_;
  DesktopVector dpi_;
  int64_t capture_time_ms_ = 0;
};

class BasicDesktopFrame : public DesktopFrame {
 public:
  explicit BasicDesktopFrame(DesktopSize size);
  ~BasicDesktopFrame() override;
  // A plain frame with other's rows, dpi, capture time and updated region.
  static DesktopFrame* CopyOf(const DesktopFrame& other);
};

class SharedMemoryDesktopFrame : public DesktopFrame {
 public:
  // Takes the shared memory.
  SharedMemoryDesktopFrame(DesktopSize size, int stride, SharedMemory* shared_memory);
  ~SharedMemoryDesktopFrame() override;
};

}  // namespace TavroRTC
