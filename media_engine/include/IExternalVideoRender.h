// The host's video renderer as the media engine sees it. A host that shows video registers an
// IExternalVideoRenderFactory (registerVideoRenderFactory); every render stream then asks it
// for a channel and hands that channel each due picture. The renderer itself (windows,
// drawing) belongs to the host.
//
// Threads: createRenderInstance runs on the engine caller's thread; deliverFrame runs on the
// stream's "IncomingVideoStreamThread". The view callback may be called on any thread until the
// channel is released; after release the host must not call it again.
#pragma once

#include <cstdint>

namespace tavro {
namespace media {

// A picture handed to a channel: a view of the engine's frame, valid during deliverFrame only.
// A channel that keeps a picture takes a copy (copyFrame) and releases the copy when done.
class ExternalVideoFrame {
 public:
  enum PlaneType { kYPlane = 0, kUPlane = 1, kVPlane = 2 };

  // Deletes a copy; does nothing for the view handed to deliverFrame.
  virtual void release() = 0;
  virtual const uint8_t* buffer(PlaneType type) const = 0;
  // A new picture owning its own pixels; -1 for a null out.
  virtual int copyFrame(ExternalVideoFrame** out) const = 0;
  // Converts into dst (video type of the engine's pixel helpers); the helper's result.
  virtual int convertFrame(int videoType, int stride, uint8_t* dst) const = 0;
  virtual int allocated_size(PlaneType type) const = 0;
  virtual int stride(PlaneType type) const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual uint32_t timestamp() const = 0;
  virtual int64_t render_time_ms() const = 0;
  virtual bool IsZeroSize() const = 0;

 protected:
  virtual ~ExternalVideoFrame() {}
};

// Given to a channel when it is created: the channel reports its view's size, and that the view
// is gone (later streams of that window then fail).
class ExternalRenderViewCallback {
 public:
  virtual void onViewSizeChanged(int width, int height) = 0;
  virtual void onViewDestroyed() = 0;

 protected:
  virtual ~ExternalRenderViewCallback() {}
};

// One render stream's channel of the host's renderer.
class ExternalVideoRenderChannel {
 public:
  // The engine is done with the channel.
  virtual void release() = 0;
  // 0 on success; otherwise the engine releases the channel.
  virtual int Init() = 0;
  // rotation in degrees; mirrored: show the picture flipped left-right.
  virtual int deliverFrame(const ExternalVideoFrame& frame, int rotation, bool mirrored) = 0;

 protected:
  virtual ~ExternalVideoRenderChannel() {}
};

struct ExternalVideoRenderContext {
  ExternalRenderViewCallback* renderCallback;
  void* view;
  int renderMode;
  int zOrder;
  float left;
  float top;
  float right;
  float bottom;
};

class IExternalVideoRenderFactory {
 public:
  // A new channel for the stream, or null.
  virtual ExternalVideoRenderChannel* createRenderInstance(
      const ExternalVideoRenderContext& context) = 0;

 protected:
  virtual ~IExternalVideoRenderFactory() {}
};

}  // namespace media
}  // namespace tavro
