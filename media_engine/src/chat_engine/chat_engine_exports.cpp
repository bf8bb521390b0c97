// The audio-side exports of the media engine (chat_engine_api.h) that need no chat engine:
// versions, the process-wide registrations, the external audio push and the video parameter
// check the recorder applies to its mixing resolution.
#include <cstdint>

#include "chat_engine/media_engine_globals.h"
#include "chat_engine/trace_service.h"
#include "chat_engine_api.h"
#include "modules/audio_device/audio_buffer_ex.h"
#include "chat_engine_result.h"
#include "video_parameter_check.h"
#include "system_wrappers/interface/trace.h"

namespace {

constexpr int kChatEngineBuild = 157;
constexpr char kChatEngineVersion[] = "2.6.1715dd5a59608587f6e44d63130103c7b016cfad6f";
constexpr char kChatEngineSourceVersion[] = "15dd5a59608587f6e44d63130103c7b016cfad6f";

}  // namespace

int RegisterICMFileObserver(TavroRTC::ICMFileObserver* observer) {
  tavro::media::setFileObserver(observer);
  return tavro::media::kChatEngineOk;
}

// Unlike the playout path, where a null frame deletes the buffer, a null frame here is refused, as
// is any frame while no recording buffer exists.
int pushRecordAudioFrame(tavro::media::IAudioFrameObserver::AudioFrame* frame, bool noOverwrite) {
  tavro::media::ExternalAudioFrameBuffer* buffer = tavro::media::recordingAudioBuffer();
  if (!frame || !buffer) return tavro::media::kChatEngineFailed;
  return buffer->pushAudioFrame(*frame, noOverwrite);
}

extern "C" {

tavro::media::ITraceService* createTraceService() { return new tavro::media::TraceService(); }

// No device has a profile: the result is null for every name, and a non-empty name is merely
// traced. Callers must therefore handle null.
const char* findChatEngineProfile(const char* device) {
  if (device && *device) {
    TavroRTC::Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1,
                         "found 'NULL' device: '%s'", device);
  }
  return nullptr;
}

const char* getChatEngineVersionEx(int* build) {
  // build is optional; getChatEngineVersion passes null. The returned text is a constant with
  // static storage, so the caller must not free it.
  if (build) *build = kChatEngineBuild;
  return kChatEngineVersion;
}

const char* getChatEngineVersion() { return getChatEngineVersionEx(nullptr); }

const char* getChatEngineSourceVersion() { return kChatEngineSourceVersion; }

int validateVideoParameters(int& width, int& height, int& frameRate, int& bitrate,
                            bool lowBitrate) {
  // The four values travel on as references, so a change the check makes to them reaches the
  // caller's own variables.
  return tavro::media::checkVideoParameters(width, height, frameRate, bitrate, lowBitrate);
}

int registerAudioFrameObserver(tavro::media::IAudioFrameObserver* observer) {
  tavro::media::setAudioFrameObserver(observer);
  return tavro::media::kChatEngineOk;
}

int pushAudioFrame(tavro::media::MEDIA_SOURCE_TYPE type,
                   tavro::media::IAudioFrameObserver::AudioFrame* frame, bool noOverwrite) {
  // The source type picks the buffer, and the two sides treat null differently, so the frame is
  // not checked here but left to each branch. A type other than playout or recording gives
  // kChatEngineUnknownSource without the frame being touched.
  switch (type) {
    case tavro::media::AUDIO_PLAYOUT_SOURCE:
      // Creates the playout-side buffer on the first frame; null deletes it.
      return TavroRTC::PushPlayoutAudioFrame(frame, noOverwrite);
    case tavro::media::AUDIO_RECORDING_SOURCE:
      return pushRecordAudioFrame(frame, noOverwrite);
    default:
      return tavro::media::kChatEngineUnknownSource;
  }
}

}  // extern "C"
