#include "chat_engine/participant.h"

#include "ICMFile.h"
#include "chat_engine/video_statistics.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace {
// Poll interval while a decode thread finishes its current pass.
const int kThreadStopRetryMs = 5;
}  // namespace

Participant::Participant(uint32_t uid) : uid(uid) {}

Participant::~Participant() {
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceVideo, -1,
                       "Delete participant %u", uid);
  Reset();
  media::VideoStatistics::releaseUserSlot(uid);
}

void Participant::Reset() {
  unpacker.reset();
  last_activity_ms = 0;
  last_packet_time_ms = 0;
  decoding_started = 0;
  if (decode_thread) {
    decode_thread->SetNotAlive();
    while (!decode_thread->Stop()) TavroRTC::SleepMs(kThreadStopRetryMs);
    decode_thread.reset();
  }
  coding_module.reset();
  if (recording_sink != nullptr) {
    recording_sink->stopVideo();
    recording_sink = nullptr;
  }
  codec_index = 0;
  first_frame_decoded = false;
  rendered_width = 0;
  rendered_height = 0;
  rotation = 0;
  last_width = 0;
  last_height = 0;
  last_rotation = 0;
  network_type = kDefaultNetworkType;
}

}  // namespace tavro
