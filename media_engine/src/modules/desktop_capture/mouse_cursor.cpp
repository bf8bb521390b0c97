/*
 * Builds and deep-copies cursor images, checking at construction that the hotspot fits the image.
 */
#include "modules/desktop_capture/interface/mouse_cursor.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

MouseCursor::MouseCursor() {}

MouseCursor::MouseCursor(DesktopFrame* image, const DesktopVector& hotspot)
    : image_(image), hotspot_(hotspot) {
  // The upper bound is inclusive. The image is dereferenced here, so it must not be null.
  TAVRO_CHECK(0 <= hotspot_.x() && hotspot_.x() <= image_->size().width());
  TAVRO_CHECK(0 <= hotspot_.y() && hotspot_.y() <= image_->size().height());
}

MouseCursor::~MouseCursor() {}

MouseCursor* MouseCursor::CopyOf(const MouseCursor& cursor) {
  // A cursor without an image goes through the default constructor, which has no checks.
  return cursor.image() ? new MouseCursor(BasicDesktopFrame::CopyOf(*cursor.image()), cursor.hotspot())
                        : new MouseCursor();
}

}  // namespace TavroRTC
