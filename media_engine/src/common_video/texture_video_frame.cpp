/*
 * Implements a video frame that carries a native texture handle instead of pixel planes. The
 * constructor takes a reference on the handle and the destructor gives it back, so the texture's
 * reference lasts as long as the frame. Calls that need pixel memory log an error trace and, where
 * they return something, report failure or emptiness.
 */
#include "common_video/interface/texture_video_frame.h"

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {
// Only logs and returns, so a caller with a result still has to supply one.
void NotReached() { Trace::Add(kTraceError, kTraceVideo, -1, "Not reached"); }
}  // namespace

TextureVideoFrame::TextureVideoFrame(NativeHandle* handle, int width, int height,
                                     uint32_t timestamp, int64_t render_time_ms)
    : handle_(handle) {
  if (handle_ != nullptr) handle_->AddRef();
  set_width(width);
  set_height(height);
  set_timestamp(timestamp);
  set_render_time_ms(render_time_ms);
}

TextureVideoFrame::~TextureVideoFrame() {
  if (handle_ != nullptr) handle_->Release();
}

int TextureVideoFrame::CreateEmptyFrame(int, int, int, int, int) {
  NotReached();
  return -1;
}

int TextureVideoFrame::CreateFrame(int, const uint8_t*, int, const uint8_t*, int,
                                   const uint8_t*, int, int, int, int, int) {
  NotReached();
  return -1;
}

int TextureVideoFrame::CopyFrame(const I420VideoFrame&) {
  NotReached();
  return -1;
}

void TextureVideoFrame::SwapFrame(I420VideoFrame*) { NotReached(); }

uint8_t* TextureVideoFrame::buffer(PlaneType) {
  NotReached();
  return nullptr;
}

const uint8_t* TextureVideoFrame::buffer(PlaneType) const {
  NotReached();
  return nullptr;
}

int TextureVideoFrame::allocated_size(PlaneType) const {
  NotReached();
  return -1;
}

int TextureVideoFrame::stride(PlaneType) const {
  NotReached();
  return -1;
}

bool TextureVideoFrame::IsZeroSize() const {
  NotReached();
  return true;
}

void TextureVideoFrame::ResetSize() { NotReached(); }

// Lends the pointer without AddRef; the frame's own reference ends with the frame.
void* TextureVideoFrame::native_handle() const { return handle_; }

int TextureVideoFrame::CheckDimensions(int, int, int, int, int) { return 0; }

}  // namespace TavroRTC
