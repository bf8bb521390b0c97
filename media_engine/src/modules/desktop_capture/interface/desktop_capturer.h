// Screen and window capturers, the cursor monitor and their factories. This platform has no
// screens and no cursors: the screen-capturer and cursor-monitor factories answer none, and a
// window capturer never delivers a frame. A capturer is started once and then asked to capture
// on its owner's thread; it answers synchronously through its callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "modules/desktop_capture/interface/desktop_frame.h"
#include "modules/desktop_capture/interface/desktop_region.h"

namespace TavroRTC {

class DesktopCaptureOptions {
 public:
  static DesktopCaptureOptions CreateDefault() { return DesktopCaptureOptions(); }
  bool use_update_notifications() const { return use_update_notifications_; }
  bool disable_effects() const { return disable_effects_; }

 private:
  bool use_update_notifications_ = true;
  bool disable_effects_ = true;
};

class DesktopCapturer {
 public:
  class Callback {
   public:
    // None when the capturer should use plain memory.
    virtual SharedMemory* CreateSharedMemory(size_t size) = 0;
    // frame may be null (nothing captured); the callback takes it.
    virtual void OnDesktopFrame(DesktopFrame* frame) = 0;

   protected:
    virtual ~Callback() {}
  };

  virtual ~DesktopCapturer() {}
  virtual void Start(Callback* callback) = 0;
  virtual void Capture(const DesktopRegion& region) = 0;
  virtual int32_t GetSourceWidth() = 0;
  virtual int32_t GetSourceHeight() = 0;
};

typedef intptr_t WindowId;

class WindowCapturer : public DesktopCapturer {
 public:
  virtual bool BringSelectedWindowToFront() = 0;
  virtual bool ChooseWindow(WindowId id) = 0;
  // The platform's window capturer (the null one here).
  static WindowCapturer* Create(const DesktopCaptureOptions& options);
};

class ScreenCapturer : public DesktopCapturer {
 public:
  // None on this platform.
  static ScreenCapturer* Create(const DesktopCaptureOptions& options);
  static ScreenCapturer* Create(const DesktopCaptureOptions& options, int displayIndex);
};

class MouseCursor;

class MouseCursorMonitor {
 public:
  enum CursorState { INSIDE = 0, OUTSIDE = 1 };
  enum Mode { SHAPE_ONLY = 0, SHAPE_AND_POSITION = 1 };

  class Callback {
   public:
    // The callback takes the cursor.
    virtual void OnMouseCursor(MouseCursor* cursor) = 0;
    virtual void OnMouseCursorPosition(CursorState state, const DesktopVector& position) = 0;

   protected:
    virtual ~Callback() {}
  };

  virtual ~MouseCursorMonitor() {}
  virtual void Init(Callback* callback, Mode mode) = 0;
  virtual void Capture() = 0;

  // None on this platform.
  static MouseCursorMonitor* CreateForWindow(const DesktopCaptureOptions& options, WindowId window);
  static MouseCursorMonitor* CreateForScreen(const DesktopCaptureOptions& options);
};

class WindowCapturerNull : public WindowCapturer {
 public:
  WindowCapturerNull();
  ~WindowCapturerNull() override;
  void Start(Callback* callback) override;
  void Capture(const DesktopRegion& region) override;
  int32_t GetSourceWidth() override { return 0; }
  int32_t GetSourceHeight() override { return 0; }
  bool BringSelectedWindowToFront() override { return false; }
  bool ChooseWindow(WindowId) override { return false; }

 private:
  Callback* callback_ = nullptr;
};

// Draws the cursor into the frames of a wrapped capturer (which it owns, as it owns the
// monitor, which may be none).
class DesktopAndCursorComposer : public DesktopCapturer,
                                 public DesktopCapturer::Callback,
                                 public MouseCursorMonitor::Callback {
 public:
  DesktopAndCursorComposer(DesktopCapturer* desktopCapturer, MouseCursorMonitor* monitor);
  ~DesktopAndCursorComposer() override;

  void Start(DesktopCapturer::Callback* callback) override;
  void Capture(const DesktopRegion& region) override;
  int32_t GetSourceWidth() override { return capturer_->GetSourceWidth(); }
  int32_t GetSourceHeight() override { return capturer_->GetSourceHeight(); }

  SharedMemory* CreateSharedMemory(size_t size) override;
  void OnDesktopFrame(DesktopFrame* frame) override;
  void OnMouseCursor(MouseCursor* cursor) override;
  void OnMouseCursorPosition(MouseCursorMonitor::CursorState state,
                             const DesktopVector& position) override;

 private:
  std::unique_ptr<DesktopCapturer> capturer_;
  std::unique_ptr<MouseCursorMonitor> monitor_;
  DesktopCapturer::Callback* callback_ = nullptr;
  std::unique_ptr<MouseCursor> cursor_;
  MouseCursorMonitor::CursorState cursorState_ = MouseCursorMonitor::INSIDE;
  DesktopVector cursorPosition_;
  DesktopRegion captureRegion_;
};

}  // namespace TavroRTC
