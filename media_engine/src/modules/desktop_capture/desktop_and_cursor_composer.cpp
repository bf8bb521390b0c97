/*
 * Sits between a desktop capturer and the consumer of its frames, and paints the mouse cursor into
 * the frames that pass through while the cursor is inside. Capture polls the monitor first, whose
 * callbacks store the cursor's shape and place, and then the capturer, whose OnDesktopFrame call
 * blends them in and hands the frame on. Start has to come before Capture, since callback_ is used
 * without a check.
 */
#include "modules/desktop_capture/interface/desktop_capturer.h"
#include "modules/desktop_capture/interface/mouse_cursor.h"

namespace TavroRTC {

namespace {

// Blends the cursor's pixels (alpha in the 4th byte) into the frame's.
void AlphaBlend(uint8_t* dest, int destStride, const uint8_t* src, int srcStride,
                const DesktopSize& size) {
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) {
      const uint8_t* s = src + x * DesktopFrame::kBytesPerPixel;
      uint8_t* d = dest + x * DesktopFrame::kBytesPerPixel;
      const uint32_t alpha = s[3];
      if (alpha == 0) continue;
      if (alpha == 255) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        continue;
      }
      // The cursor's colours must already be multiplied by their alpha, as they are added
      // unscaled: with s[c] <= alpha the sum stays within 255. With alpha 128, 100 over 200 gives
      // 200 * 127 / 255 + 100 = 199.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>(d[c] * (255 - alpha) / 255 + s[c]);
    }
    src += srcStride;
    dest += destStride;
  }
}

}  // namespace

DesktopAndCursorComposer::DesktopAndCursorComposer(DesktopCapturer* desktopCapturer,
                                                   MouseCursorMonitor* monitor)
    : capturer_(desktopCapturer), monitor_(monitor) {}

DesktopAndCursorComposer::~DesktopAndCursorComposer() {}

void DesktopAndCursorComposer::Start(DesktopCapturer::Callback* callback) {
  callback_ = callback;
  if (monitor_) monitor_->Init(this, MouseCursorMonitor::SHAPE_AND_POSITION);
  capturer_->Start(this);
}

void DesktopAndCursorComposer::Capture(const DesktopRegion& region) {
  // The region and the cursor are refreshed before the capturer runs, because OnDesktopFrame reads
  // both and may be called before Capture returns.
  captureRegion_ = region;
  if (monitor_) monitor_->Capture();
  capturer_->Capture(region);
}

SharedMemory* DesktopAndCursorComposer::CreateSharedMemory(size_t size) {
  return callback_->CreateSharedMemory(size);
}

void DesktopAndCursorComposer::OnDesktopFrame(DesktopFrame* frame) {
  if (frame != nullptr && cursor_ && cursor_->image() != nullptr &&
      cursorState_ == MouseCursorMonitor::INSIDE) {
    // A cursor at (105, 60) with hotspot (5, 4) starts at (100, 56); if the region's first
    // rectangle begins at (90, 50), that is (10, 6) in the frame.
    DesktopVector origin = cursorPosition_.subtract(cursor_->hotspot());
    if (!captureRegion_.is_empty()) {
      DesktopRegion::Iterator first(captureRegion_);
      origin = origin.subtract(first.rect().top_left());
    }
    DesktopRect cursorRect = DesktopRect::MakeXYWH(origin.x(), origin.y(),
                                                   cursor_->image()->size().width(),
                                                   cursor_->image()->size().height());
    DesktopRect clipped = cursorRect;
    clipped.IntersectWith(DesktopRect::MakeSize(frame->size()));
    if (!clipped.is_empty()) {
      // Skips the part of the image cut off at the left or top: an origin of (-3, 2) gives offset
      // (3, 0).
      const DesktopVector offset = clipped.top_left().subtract(cursorRect.top_left());
      AlphaBlend(frame->GetFrameDataAtPos(clipped.top_left()), frame->stride(),
                 cursor_->image()->GetFrameDataAtPos(offset), cursor_->image()->stride(),
                 clipped.size());
    }
  }
  callback_->OnDesktopFrame(frame);
}

void DesktopAndCursorComposer::OnMouseCursor(MouseCursor* cursor) { cursor_.reset(cursor); }

void DesktopAndCursorComposer::OnMouseCursorPosition(MouseCursorMonitor::CursorState state,
                                                     const DesktopVector& position) {
  cursorState_ = state;
  cursorPosition_ = position;
}

}  // namespace TavroRTC
