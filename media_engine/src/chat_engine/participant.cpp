/*
 * Takes a user's receive path out of its record and ends it in two steps, so that the waiting can
 * happen without the manager lock. TakeReceivePath moves modules, thread and sink into a
 * ReceivePath and puts the record's stream fields back to their start values. Finish then ends
 * what was moved, waiting by polling for borrowed handles and for the decode thread. Finish
 * empties what it ends, so running it again does nothing.
 */
#include "chat_engine/participant.h"

#include <utility>

#include "ICMFile.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace {
// Poll interval while a decode thread finishes its current pass.
const int kThreadStopRetryMs = 5;
// Poll interval while other threads still use a module that goes, and the wait after which
// that is traced (once).
const int kUnusedPollMs = 1;
const int64_t kUnusedTraceAfterMs = 2000;

template <class T>
void DestroyOnceUnused(uint32_t uid, OwnedModule<T>* module, const char* what) {
  if (module == nullptr || !*module) return;
  const int64_t start = TavroRTC::TickTime::MillisecondTimestamp();
  bool traced = false;
  // A count of 1 is this handle alone; with two borrowers it starts at 3. The handle must already
  // be out of its record, or a new copy could be taken after the last check.
  while (module->use_count() > 1) {
    if (!traced && TavroRTC::TickTime::MillisecondTimestamp() - start > kUnusedTraceAfterMs) {
      TavroRTC::Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, -1,
                           "%s of uid %u still in use by another thread", what, uid);
      traced = true;
    }
    TavroRTC::SleepMs(kUnusedPollMs);
  }
  // The last release: its count decrement orders the borrowers' use before the destruction.
  module->reset();
}
}  // namespace

void DestroyWhenUnused(uint32_t uid, OwnedModule<TavroRTC::VideoCodingModule>* module) {
  DestroyOnceUnused(uid, module, "coding module");
}

void DestroyWhenUnused(uint32_t uid, OwnedModule<TavroRTC::ViEUnpacker>* unpacker) {
  DestroyOnceUnused(uid, unpacker, "unpacker");
}

ReceivePath::ReceivePath() = default;

ReceivePath::ReceivePath(ReceivePath&& other) noexcept { *this = std::move(other); }

ReceivePath::~ReceivePath() { Finish(); }

ReceivePath& ReceivePath::operator=(ReceivePath&& other) noexcept {
  if (this == &other) return *this;
  // Ends the path held so far, which the assignments below would otherwise drop with its thread
  // unstopped and its sink not told.
  Finish();
  uid = other.uid;
  unpacker = std::move(other.unpacker);
  decode_thread = std::move(other.decode_thread);
  coding_module = std::move(other.coding_module);
  recording_sink = other.recording_sink;
  other.unpacker = NoModule<TavroRTC::ViEUnpacker>();
  other.coding_module = NoModule<TavroRTC::VideoCodingModule>();
  // A raw pointer survives a move, and both paths would call stopVideo on it.
  other.recording_sink = nullptr;
  return *this;
}

void ReceivePath::Finish() {
  DestroyWhenUnused(uid, &unpacker);
  if (decode_thread) {
    decode_thread->SetNotAlive();
    while (!decode_thread->Stop()) TavroRTC::SleepMs(kThreadStopRetryMs);
    decode_thread.reset();
  }
  // The decode thread holds a copy while it runs, so this wait comes after its stop.
  DestroyWhenUnused(uid, &coding_module);
  if (recording_sink != nullptr) {
    TavroRTC::ICMFile* sink = recording_sink;
    recording_sink = nullptr;
    sink->stopVideo();
  }
}

Participant::Participant(uint32_t uid) : uid(uid) {}

Participant::~Participant() {
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceVideo, -1,
                       "Delete participant %u", uid);
  Reset();
}

ReceivePath Participant::TakeReceivePath() {
  ReceivePath path;
  path.uid = uid;
  path.unpacker = std::move(unpacker);
  unpacker = NoModule<TavroRTC::ViEUnpacker>();
  last_activity_ms = 0;
  last_packet_time_ms = 0;
  decoding_started = 0;
  path.decode_thread = std::move(decode_thread);
  path.coding_module = std::move(coding_module);
  coding_module = NoModule<TavroRTC::VideoCodingModule>();
  path.recording_sink = recording_sink;
  recording_sink = nullptr;
  // View, bindings, last frame and wanted stream are left alone, so the user stays bound across a
  // reset.
  codec_index = 0;
  first_frame_decoded = false;
  rendered_width = 0;
  rendered_height = 0;
  rotation = 0;
  last_width = 0;
  last_height = 0;
  last_rotation = 0;
  network_type = kDefaultNetworkType;
  return path;
}

void Participant::Reset() { TakeReceivePath().Finish(); }

}  // namespace tavro
