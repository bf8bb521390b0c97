// The video engine's record of one user (uid 0 is the local user): the user's
// receive path (unpacker, coding module, decode thread, recording sink),
// timing, stream-type requests, the last rendered frame and the view the user
// is rendered into. Records live in the ParticipantManager and every field is
// guarded by its manager lock.
#pragma once

#include <cstdint>
#include <memory>

#include "common_video/interface/i420_video_frame.h"

namespace TavroRTC {
class ICMFile;
class ThreadWrapper;
class VideoCodingModule;
class ViEUnpacker;
}  // namespace TavroRTC

namespace tavro {

// Counted handle of a module of the receive path. Whoever creates the module
// supplies the deleter with it, so the record owns classes it never sees. A
// caller that must call a module without the manager lock (its threads take
// that lock under their own locks) copies the handle under the lock; the
// module then lives until the last copy goes.
template <class T>
using OwnedModule = std::shared_ptr<T>;

template <class T>
OwnedModule<T> NoModule() {
  return OwnedModule<T>();
}

struct Participant {
  // Network type of a user before its packets said otherwise.
  static const int kDefaultNetworkType = 2;
  // Render mode of a record that was never bound to a view.
  static const int kDefaultRenderMode = 3;

  explicit Participant(uint32_t uid);
  // Traces "Delete participant", resets the record and gives up its counter slot.
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  // Ends the user's video path: deletes the unpacker, clears the times, stops
  // the decode thread (retrying every 5 ms until it has stopped) and deletes
  // it, destroys the coding module, tells the recording sink that video
  // stopped and lets go of it, and returns the stream fields to their start
  // values. The caller holds the manager lock.
  void Reset();

  const uint32_t uid;
  int enabled = 1;
  int rendered_width = 0;
  int rendered_height = 0;
  int64_t last_activity_ms = 0;
  int64_t last_packet_time_ms = 0;  // non-zero marks an active user
  int64_t decoding_started = 0;
  OwnedModule<TavroRTC::ViEUnpacker> unpacker = NoModule<TavroRTC::ViEUnpacker>();
  OwnedModule<TavroRTC::VideoCodingModule> coding_module =
      NoModule<TavroRTC::VideoCodingModule>();
  // Not owned: the engine never deletes a sink; Reset calls its stopVideo.
  TavroRTC::ICMFile* recording_sink = nullptr;
  int codec_index = 0;
  bool first_frame_decoded = false;
  // "VideoDecodingThread"; the thread runs on the coding module, so it stops first.
  std::unique_ptr<TavroRTC::ThreadWrapper> decode_thread;
  void* bound_view = nullptr;
  void* view = nullptr;
  int width = 0;
  int height = 0;
  int rendered_count = 0;
  TavroRTC::I420VideoFrame last_frame;
  int render_mode = kDefaultRenderMode;
  int rotation = 0;  // degrees; -1: the capture rotation applies
  int stream_type = 0;  // 0 master, 1 small
  int wanted_stream = -1;
  int wanted_count = 0;
  int requested_stream_type = 0;
  int64_t stream_switch_override = -1;
  bool reset_pending = false;
  int last_width = 0;
  int last_height = 0;
  int last_rotation = 0;
  int network_type = kDefaultNetworkType;
};

}  // namespace tavro
