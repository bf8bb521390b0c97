// The video side of the chat-engine object, as far as the chat-engine object and the parameter
// collection call it. The engine itself is defined with the video receive road; this header
// declares the operations the chat engine entry sequences.
#pragma once

namespace TavroRTC {
class VoEVideoSync;
}  // namespace TavroRTC

namespace tavro {
namespace media {

class IChatEngineObserver;
struct MediaEngineContext;

class VideoEngine {
 public:
  virtual ~VideoEngine();
  // "VideoEngine haven't init" guards every operation until this succeeds.
  virtual int init();
  virtual int terminate();
  virtual void notifyWebPeerJoined(bool joined);
  virtual void notifyPeerCount(int count);
  // The client role of an engine mode (0..5); videoEnabled from "che.engine_mode".
  virtual int setClientRole(int mode, bool videoEnabled);

 protected:
  VideoEngine() = default;
};

// A new video engine over the chat engine's context, or null.
VideoEngine* createVideoEngine(MediaEngineContext* context, IChatEngineObserver* observer,
                               TavroRTC::VoEVideoSync* videoSync);

}  // namespace media
}  // namespace tavro
