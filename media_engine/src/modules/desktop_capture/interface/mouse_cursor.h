// A cursor image with its hotspot, which lies within the image (0..width, 0..height).
#pragma once

#include <memory>

#include "modules/desktop_capture/interface/desktop_frame.h"

namespace TavroRTC {

class MouseCursor {
 public:
  MouseCursor();
  // Takes the image.
  MouseCursor(DesktopFrame* image, const DesktopVector& hotspot);
  ~MouseCursor();
  static MouseCursor* CopyOf(const MouseCursor& cursor);

  void set_image(DesktopFrame* image) { image_.reset(image); }
  const DesktopFrame* image() const { return image_.get(); }
  void set_hotspot(const DesktopVector& hotspot) { hotspot_ = hotspot; }
  const DesktopVector& hotspot() const { return hotspot_; }

 private:
  std::unique_ptr<DesktopFrame> image_;
  DesktopVector hotspot_;
};

}  // namespace TavroRTC
