// The video engine's record of one user (uid 0 is the local user): the user's
// receive path (unpacker, coding module, decode thread, recording sink),
// timing, stream-type requests, the last rendered frame and the view the user
// is rendered into. Records live in the ParticipantManager and every field is
// guarded by its manager lock.
//
// Ending a receive path stops a thread, waits for other threads to let go of a
// module and closes a recording file: none of that is done with the manager
// lock held, since the user's own threads and every other user's need that
// lock meanwhile. Under the lock the path is taken out of the record
// (TakeReceivePath); it is finished once the lock is released. A record is
// destroyed outside the lock (the manager takes it out of the table first), so
// its destructor finishes its path itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "chat_engine/pending_view_table.h"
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

// Who may destroy a module: the thread that took it out of its record (a
// reset, a codec family switch, a decoder reset that found a new module in
// its place), with no lock held. Other threads only borrow a copy for one call
// (a payload, a setting, a flush; a decode thread holds one while it runs) and
// let it go. The taker waits here until those copies are gone (they are
// short: nothing a borrower waits for is held by the taker) and destroys the
// module itself, so a module never ends on a packet, FEC or decode thread, and
// never under a lock. A borrower never calls this.
void DestroyWhenUnused(uint32_t uid, OwnedModule<TavroRTC::VideoCodingModule>* module);
void DestroyWhenUnused(uint32_t uid, OwnedModule<TavroRTC::ViEUnpacker>* unpacker);

// A user's receive path taken out of its record. Finish (also run by the
// destructor) ends it in the order a reset has: the unpacker goes, the decode
// thread is stopped (retrying every 5 ms until it has stopped) and deleted, the
// coding module is destroyed (DestroyWhenUnused) and the recording sink told
// that video stopped, where the recorder writes the file's trailer. Finish must
// not run with the manager lock held.
struct ReceivePath {
  ReceivePath();
  ReceivePath(ReceivePath&& other) noexcept;
  ReceivePath& operator=(ReceivePath&& other) noexcept;
  ~ReceivePath();
  void Finish();

  uint32_t uid = 0;
  OwnedModule<TavroRTC::ViEUnpacker> unpacker = NoModule<TavroRTC::ViEUnpacker>();
  std::unique_ptr<TavroRTC::ThreadWrapper> decode_thread;
  OwnedModule<TavroRTC::VideoCodingModule> coding_module =
      NoModule<TavroRTC::VideoCodingModule>();
  TavroRTC::ICMFile* recording_sink = nullptr;
};

struct Participant {
  // Network type of a user before its packets said otherwise.
  static const int kDefaultNetworkType = 2;
  // Render mode of a record that was never bound to a view.
  static const int kDefaultRenderMode = 3;
  // Bindings a record keeps in its list: a host that rebinds a user again and again must not
  // make the record grow, so the oldest goes first.
  static constexpr size_t kMaxListedBindings = 16;

  explicit Participant(uint32_t uid);
  // Traces "Delete participant" and resets the record. Runs without the
  // manager lock (the record has left the table).
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  // Under the manager lock: moves the unpacker, decode thread, coding module
  // and recording sink out into the returned path, clears the times and
  // returns the stream fields to their start values.
  ReceivePath TakeReceivePath();
  // TakeReceivePath and Finish at once: for a record no other thread can reach
  // (one that has left the table), so never with the manager lock held.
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
  // The record's list: the pending entries the user was bound with (BindUserView takes them
  // out of the pending table and hands them to the record), oldest first, at most
  // kMaxListedBindings. A reset keeps it; it goes with the record.
  std::list<PendingViewEntry> list;
  bool reset_pending = false;
  int last_width = 0;
  int last_height = 0;
  int last_rotation = 0;
  int network_type = kDefaultNetworkType;
};

}  // namespace tavro
