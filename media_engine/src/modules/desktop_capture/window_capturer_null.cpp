/*
 * Supplies the capture factories where no capture exists: the window capturer is a real object
 * that answers each request with a null frame, while the screen and cursor factories return null,
 * which callers must handle.
 */
#include "modules/desktop_capture/interface/desktop_capturer.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

WindowCapturerNull::WindowCapturerNull() {}

WindowCapturerNull::~WindowCapturerNull() {}

void WindowCapturerNull::Start(Callback* callback) {
  // Start may run only once, and must precede Capture, which uses the callback unchecked.
  TAVRO_CHECK(callback_ == nullptr);
  TAVRO_CHECK(callback != nullptr);
  callback_ = callback;
}

void WindowCapturerNull::Capture(const DesktopRegion&) {
  // No windows here: every pass answers with no frame.
  callback_->OnDesktopFrame(nullptr);
}

WindowCapturer* WindowCapturer::Create(const DesktopCaptureOptions&) {
  return new WindowCapturerNull();
}

ScreenCapturer* ScreenCapturer::Create(const DesktopCaptureOptions&) { return nullptr; }

ScreenCapturer* ScreenCapturer::Create(const DesktopCaptureOptions&, int) { return nullptr; }

MouseCursorMonitor* MouseCursorMonitor::CreateForWindow(const DesktopCaptureOptions&, WindowId) {
  return nullptr;
}

MouseCursorMonitor* MouseCursorMonitor::CreateForScreen(const DesktopCaptureOptions&) {
  return nullptr;
}

}  // namespace TavroRTC
