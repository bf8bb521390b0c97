#include "chat_engine/video_decode_module.h"

#include <cstring>
#include <deque>
#include <utility>

#include "ICMFile.h"
#include "chat_engine/audio_engine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_state.h"
#include "modules/video_coding/main/interface/event_factory.h"
#include "modules/video_coding/main/interface/video_coding.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"
#include "modules/vbfec/interface/bc_manager.h"

namespace tavro {
namespace media {
namespace {

using TavroRTC::Trace;
using TavroRTC::VideoCodingModule;

const char kDecodeThreadName[] = "VideoDecodingThread";
const int kDecodeThreadStopRetryMs = 5;
// Render delay of every decode module, ms.
const uint32_t kRenderDelayMs = 10;
// Minimum receive delays of the standard road, ms.
const int kLiveVideoDelayMs = 400;
const int kCommunicationVideoDelayMs = 200;
// A module that cannot decode yet (not initialised, no receive codec) is asked again after this
// long; the decode loops otherwise sleep until a frame is ready (the frame event).
const int kUnreadyRetryMs = 20;
// After a pass that took frames the decode thread pauses this long and then takes every frame
// ready at once: a few wake-ups a second instead of one per frame. The frames keep their order,
// timestamps and due times, so a user's own file is the same. The pause stays well below a
// channel's 200 ms video delay: a mixed recording composes frames by their render time, and
// frames taken later than it reach the composer after their time.
const int kBatchPauseMs = 100;
// When the host uses only each user's own media ("che.audio.per_user_only") nothing composes by
// render time, so the thread wakes twice a second; the jitter buffer holds the half second's
// frames meanwhile (15 at 30 fps, far below its 300).
const int kPerUserBatchPauseMs = 500;
// The standard road protects itself with RED and ULPFEC under these payload types.
const uint8_t kRedPayloadType = 116;
const uint8_t kUlpfecPayloadType = 117;
const int32_t kRedCodecType = 3;
const int32_t kUlpfecCodecType = 4;
// The id the video rotation header extension is sent with.
const uint8_t kVideoRotationExtensionId = 4;
// The maximum playout delay lip sync allows above its minimum, ms.
const int kAvSyncPlayoutHeadroomMs = 150;
// Packet classification: RTP payload types and the EVP type bits of byte 1.
const int kVp8PayloadType = 100;
const int kH264PayloadType = 107;
const int kGenericPayloadType = 127;
const int kEvpVp8Bits = 0x24;
const int kEvpH264Bits = 0x28;
// Generic-format packets of this format version or older are H.264 under payload type 107.
const int kLastGenericFormatVersion = 9;
// The EVP unpacker's status for an H.264 frame that cannot be decoded any more.
const int kDecodeErrorStatus = -4;

int64_t NowMs() { return TavroRTC::TickTime::MillisecondTimestamp(); }

// Polls a thread told to end until it has ended; one trace when it takes longer than a poll.
void WaitUntilStopped(int32_t engineId, TavroRTC::ThreadWrapper* thread) {
  bool traced = false;
  while (!thread->Stop()) {
    if (!traced) {
      Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, engineId,
                 "%s: could not stop video decode thread", "StopDecodeThread");
      traced = true;
    }
    TavroRTC::SleepMs(kDecodeThreadStopRetryMs);
  }
}

// The user's "VideoDecodingThread": owns the platform thread and the loop it runs, so that
// the participant record owns both through its ThreadWrapper pointer. It borrows a copy of its
// module's handle (participant.h): the module cannot end while the thread runs on it, whoever
// took it out of the record.
class DecodingThread : public TavroRTC::ThreadWrapper {
 public:
  DecodingThread(OwnedModule<VideoCodingModule> module, bool live, int pauseMs)
      : module_(std::move(module)), live_(live), pause_ms_(pauseMs), pause_(TavroRTC::EventWrapper::Create()) {}
  ~DecodingThread() override = default;

  const OwnedModule<VideoCodingModule>& module() const { return module_; }

  bool Create() {
    thread_.reset(TavroRTC::ThreadWrapper::CreateThread(&Run, this, TavroRTC::kHighestPriority,
                                                        kDecodeThreadName));
    return thread_ != nullptr;
  }
  // The loop sleeps without a deadline or pauses: telling it to stop also ends those.
  void SetNotAlive() override {
    thread_->SetNotAlive();
    module_->ReleaseDecodeWait();
    pause_->Set();
  }
  bool Start(unsigned int& id) override { return thread_->Start(id); }
  bool Stop() override {
    module_->ReleaseDecodeWait();
    pause_->Set();
    return thread_->Stop();
  }

 private:
  // One pass: every frame ready now (complete and, by the road's timing, due); when there is
  // none, the next frame once it is, sleeping on the module's frame event until then, so that
  // nothing wakes the thread while no frame arrives. A pass that took frames is followed by the
  // pause.
  static bool Run(void* object) {
    DecodingThread* self = static_cast<DecodingThread*>(object);
    const int32_t ready = self->module_->DecodeReadyFrames(self->live_);
    int32_t result = ready;
    if (ready == 0) {
      result = self->live_ ? self->module_->DecodeWithFeedback(TavroRTC::kVcmWaitForFrame)
                           : self->module_->Decode(TavroRTC::kVcmWaitForFrame);
    }
    if (result == TavroRTC::kVcmUninitialized || result == TavroRTC::kVcmNoCodecRegistered) {
      TavroRTC::SleepMs(kUnreadyRetryMs);
    } else if (ready > 0 || result != TavroRTC::kVcmNoFrameReady) {
      self->pause_->Wait(self->pause_ms_);
    }
    return true;
  }

  const OwnedModule<VideoCodingModule> module_;
  const bool live_;
  const int pause_ms_;  // between passes that took frames
  // Set to end the pause early when the thread is told to stop.
  const std::unique_ptr<TavroRTC::EventWrapper> pause_;
  std::unique_ptr<TavroRTC::ThreadWrapper> thread_;
};

TavroRTC::VideoCodec NamedCodec(int32_t type, const char* name, uint8_t payloadType) {
  TavroRTC::VideoCodec codec;
  codec.codecType = type;
  strncpy(codec.payloadName, name, sizeof(codec.payloadName) - 1);
  codec.payloadType = payloadType;
  return codec;
}

}  // namespace

// The decode thread of an earlier module taken out of a record: retired when this goes, after
// the table lock is released.
struct VideoDecodeModules::EarlierDecodeThread {
  explicit EarlierDecodeThread(VideoDecodeModules* modules) : owner(modules) {}
  ~EarlierDecodeThread() {
    if (thread) owner->RetireEarlierDecodeThread(&thread);
  }
  VideoDecodeModules* const owner;
  std::unique_ptr<TavroRTC::ThreadWrapper> thread;
};

// A module a decoder reset found replaced: ended (DestroyWhenUnused) when this goes, after the
// table lock is released.
struct VideoDecodeModules::RetiredModule {
  explicit RetiredModule(uint32_t user) : uid(user) {}
  ~RetiredModule() { DestroyWhenUnused(uid, &module); }
  const uint32_t uid;
  OwnedModule<VideoCodingModule> module = NoModule<VideoCodingModule>();
};

// What InitVideoDecodeModule makes for a user before it enters the record.
struct VideoDecodeModules::DecodePath {
  OwnedModule<VideoCodingModule> module = NoModule<VideoCodingModule>();
  OwnedModule<TavroRTC::ViEUnpacker> unpacker = NoModule<TavroRTC::ViEUnpacker>();
  bool live = false;
  bool evp = false;  // the road it was built for
};

VideoDecodeModules::VideoDecodeModules(int32_t engineId, const TavroRTC::Config& config,
                                       int numberOfCores, TavroRTC::ViEUnpacker* sharedUnpacker,
                                       TavroRTC::BcManager* fecManager, VideoDecodeHost* host)
    : engine_id_(engineId),
      config_(config),
      number_of_cores_(numberOfCores),
      shared_unpacker_(sharedUnpacker),
      fec_manager_(fecManager),
      host_(host) {}

VideoDecodeModules::~VideoDecodeModules() {
  // Per-user unpackers outlive this object in the process-wide table: stop them reaching it.
  ParticipantManager& table = ParticipantManager::Instance();
  std::deque<uint32_t> uids;
  table.ListRemoteUsers(&uids);
  for (uint32_t uid : uids) {
    Participant* p = table.Acquire(uid);
    if (p == nullptr) continue;
    if (p->unpacker) p->unpacker->ClearDecodeSink();
    table.Release(uid);
  }
}

bool VideoDecodeModules::evpMode() { return TavroRTC::VideoFecFrameMode(); }

namespace {

MediaEngineParameterCollection* ParametersOf(const TavroRTC::Config& config) {
  const MediaEngineContext* context = config.context();
  return context != nullptr ? context->parameters : nullptr;
}

}  // namespace

bool VideoDecodeModules::recordingMode() const {
  return MediaEngineParameterCollection::isSet(ParametersOf(config_),
                                               &MediaEngineParameterCollection::video_recording);
}

bool VideoDecodeModules::perUserOnly() const {
  return MediaEngineParameterCollection::isSet(
      ParametersOf(config_), &MediaEngineParameterCollection::audio_per_user_only);
}

TavroRTC::VideoCodingModule* VideoDecodeModules::GetCodingModule(uint32_t uid, bool create,
                                                                 int streamType, int codecIndex) {
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* p = table.Acquire(uid);
  if (p == nullptr) {
    table.CreateParticipant(uid);
    if (shared_unpacker_ != nullptr) shared_unpacker_->StartReceive();
    host_->requestLocalKeyFrame();
    host_->addSyncUser(uid);
    p = table.Acquire(uid);
    if (p == nullptr) return nullptr;
  } else if (p->reset_pending) {
    p->reset_pending = false;
    host_->requestLocalKeyFrame();
  }

  // Declared here so that a path not taken, a module a decoder reset gave up and the thread of
  // an earlier module go after the lock is released (every return below releases first); the
  // thread goes first, as it holds its module.
  RetiredModule abandoned(uid);
  DecodePath built;
  EarlierDecodeThread earlier(this);
  if (!p->coding_module && create) {
    if (codecIndex >= 0) p->codec_index = codecIndex;
    const int keptCodec = p->codec_index;
    table.Release(uid);
    const bool ok = InitVideoDecodeModule(uid, keptCodec, &built) == 0;
    p = table.Acquire(uid);
    if (p == nullptr) return nullptr;  // the user went meanwhile
    if (!ok && !p->coding_module) {
      Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, engine_id_,
                 "%s: failed to video decode module uid %u", "GetCodingModule", uid);
      table.Release(uid);
      return nullptr;
    }
  }
  if (built.module && !p->coding_module) {  // else another thread built the user's module
    // A decode thread of an earlier module (taken out of the record while the thread ran, by a
    // decoder reset on another thread) must not run on past the new one. It leaves the record
    // here and is stopped once the table is released, as the frame it hands out may need the
    // table; what its module still held then goes to the recording, as on a stop, before this
    // call returns and the caller's packet reaches the new module.
    earlier.thread = std::move(p->decode_thread);
    if (InstallDecodePath(p, uid, &built) != 0) {
      Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, engine_id_,
                 "%s: failed to video decode module uid %u", "GetCodingModule", uid);
      table.Release(uid);
      return nullptr;
    }
    p->decoding_started = 1;
    p->rotation = -1;
    if (fec_manager_ != nullptr) fec_manager_->AddRemoteUser(uid, streamType);
    if (shared_unpacker_ != nullptr) shared_unpacker_->StartReceive();
  }

  if (streamType >= 0 && streamType != p->stream_type) {
    if (p->coding_module) {
      Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceVideo, engine_id_,
                 "video stream type (%d) changed, reset decoder, uid %u", streamType, uid);
      p = ResetDecoderDetached(uid, p, &abandoned.module);
      if (p == nullptr) return nullptr;
    }
    if (fec_manager_ != nullptr) fec_manager_->AddRemoteUser(uid, streamType);
    p->stream_type = streamType;
  }

  p->last_activity_ms = NowMs();
  VideoCodingModule* module = p->coding_module.get();
  table.Release(uid);
  return module;
}

Participant* VideoDecodeModules::ResetDecoderDetached(uint32_t uid, Participant* p,
                                                  OwnedModule<VideoCodingModule>* abandoned) {
  ParticipantManager& table = ParticipantManager::Instance();
  OwnedModule<VideoCodingModule> module = std::move(p->coding_module);
  p->coding_module = NoModule<VideoCodingModule>();
  table.Release(uid);
  module->ResetDecoder();
  p = table.Acquire(uid);
  if (p == nullptr) {  // the user went meanwhile: this thread took the module out, it ends it
    DestroyWhenUnused(uid, &module);
    return nullptr;
  }
  // A module built for the user meanwhile stays; the detached one is no longer anyone's and
  // goes once the caller has released the table.
  if (!p->coding_module) {
    p->coding_module = std::move(module);
  } else {
    *abandoned = std::move(module);
  }
  return p;
}

void VideoDecodeModules::RetireEarlierDecodeThread(std::unique_ptr<TavroRTC::ThreadWrapper>* thread) {
  OwnedModule<VideoCodingModule> module;
  if (auto* decoding = dynamic_cast<DecodingThread*>(thread->get())) module = decoding->module();
  StopDecodeThread(engine_id_, thread);
  // A borrowed copy: whoever took the module out of the record ends it.
  if (module) module->FlushFramesToFileSink();
}

int VideoDecodeModules::InitVideoDecodeModule(uint32_t uid, int codecIndex, DecodePath* path) {
  const char* const kName = "InitVideoDecodeModule";
  auto fail = [&](const char* text) {
    Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, engine_id_, text, kName);
    path->unpacker.reset();
    path->module.reset();
    return -1;
  };
  auto warn = [&](int32_t result, const char* text) {
    if (result != 0) Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, engine_id_, text, kName);
  };

  TavroRTC::EventFactory* events = host_->decodeEventFactory();
  VideoCodingModule* created =
      events != nullptr ? VideoCodingModule::Create(config_, static_cast<int32_t>(uid),
                                                    TavroRTC::Clock::GetSystemClock(), events)
                        : VideoCodingModule::Create(config_, static_cast<int32_t>(uid));
  if (created == nullptr) return fail("%s: VCM::Create error");
  // The module's frame-type callback names its user; it goes with the module.
  UserFrameTypeCallback* frameType = new UserFrameTypeCallback(this, host_->frameTypeCallback(), uid);
  path->module = OwnedModule<VideoCodingModule>(created, [frameType](VideoCodingModule* module) {
    VideoCodingModule::Destroy(module);
    delete frameType;
  });
  VideoCodingModule* vcm = created;

  if (vcm->InitializeReceiver() != 0) return fail("%s: VCM::InitializeReceiver failure");
  if (vcm->SetVideoProtection(TavroRTC::kProtectionKeyOnLoss, true) != 0) {
    return fail("%s: VCM::SetVideoProtection failure");
  }
  if (vcm->RegisterReceiveCallback(host_->receiveCallback()) != 0) {
    return fail("%s: VCM::RegisterReceiveCallback failure");
  }
  warn(vcm->RegisterFrameTypeCallback(frameType),
       "%s: VCM::RegisterFrameTypeCallback failure");
  warn(vcm->RegisterReceiveStatisticsCallback(host_->receiveStatisticsCallback()),
       "%s: VCM::RegisterReceiveStatisticsCallback failure");
  warn(vcm->RegisterDecoderTimingCallback(host_->decoderTimingCallback()),
       "%s: VCM::RegisterDecoderTimingCallback failure");
  warn(vcm->SetRenderDelay(kRenderDelayMs), "%s: VCM::SetRenderDelay failure");
  vcm->RegisterCodecObserver(host_->encoderFeedback());

  TavroRTC::VideoCodec vp8;
  TavroRTC::VideoCodec h264;
  VideoCodingModule::DefaultCodecSettings(TavroRTC::kVideoCodecVP8, &vp8, &config_);
  VideoCodingModule::DefaultCodecSettings(TavroRTC::kVideoCodecH264, &h264, &config_);
  warn(vcm->RegisterReceiveCodec(&vp8, number_of_cores_, false), "%s: VCM::RegisterReceiveCodec failure");
  warn(vcm->RegisterReceiveCodec(&h264, number_of_cores_, false), "%s: VCM::RegisterReceiveCodec failure");
  const TavroRTC::VideoCodec& kept = codecIndex == 0 ? vp8 : h264;

  path->evp = evpMode();
  if (path->evp) return 0;
  vcm->SetReceiverRobustnessMode(TavroRTC::kRobustnessNone, 0);
  const MediaEngineContext* context = config_.context();
  MediaEngineParameterCollection* parameters = context != nullptr ? context->parameters : nullptr;
  path->live = liveApplicationMode(parameters);
  int delay = kCommunicationVideoDelayMs;
  if (path->live) {
    bool audience = false;
    MediaEngineParameterCollection::readBool(
        MediaEngineParameterCollection::parameterOf(parameters->audienceMode), audience);
    delay = audience ? default_live_video_delay_ms_.load() : kLiveVideoDelayMs;
  }
  vcm->SetMinReceiverDelay(delay);
  vcm->SetBcManager(fec_manager_);

  std::unique_ptr<TavroRTC::ViEUnpacker> unpacker(new TavroRTC::ViEUnpacker(engine_id_, fec_manager_));
  unpacker->SetLiveMode(path->live);
  unpacker->SetDecodeSink(this);
  unpacker->RegisterHeaderExtension(TavroRTC::kRtpExtensionVideoRotation, kVideoRotationExtensionId);
  unpacker->SetReceiveCodec(kept);
  unpacker->SetReceiveCodec(NamedCodec(kUlpfecCodecType, "ulpfec", kUlpfecPayloadType));
  unpacker->SetReceiveCodec(NamedCodec(kRedCodecType, "red", kRedPayloadType));
  unpacker->StartReceive();
  path->unpacker = OwnedModule<TavroRTC::ViEUnpacker>(unpacker.release(),
                                                      [](TavroRTC::ViEUnpacker* u) { delete u; });
  return 0;
}

int VideoDecodeModules::InstallDecodePath(Participant* p, uint32_t uid, DecodePath* path) {
  const char* const kName = "InitVideoDecodeModule";
  VideoCodingModule* vcm = path->module.get();
  // The sink is in place before the decode thread can write to it.
  TavroRTC::ICMFileObserver* files = fileObserver();
  TavroRTC::ICMFile* sink = files != nullptr ? files->getFile(uid) : nullptr;
  vcm->RegisterVideoFileCallback(sink);

  if (!path->evp) {
    std::unique_ptr<DecodingThread> thread(
        new DecodingThread(path->module, path->live, perUserOnly() ? kPerUserBatchPauseMs : kBatchPauseMs));
    unsigned int id = 0;
    const char* error = nullptr;
    if (!thread->Create()) {
      error = "%s: could not create video decode thread";
    } else if (!thread->Start(id)) {
      error = "%s: could not start video decode thread";
    }
    if (error != nullptr) {
      // Never started: nothing runs on it, it can go at once. The module and the unpacker stay
      // in path: the next packet builds them again.
      Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, engine_id_, error, kName);
      return -1;
    }
    p->decode_thread = std::move(thread);
    // A left-over unpacker of the record goes with path, after the lock is released.
    std::swap(p->unpacker, path->unpacker);
  }
  p->coding_module = std::move(path->module);
  p->recording_sink = sink;
  if (p->recording_sink != nullptr) p->recording_sink->enableVideo();

  last_decode_module_time_ms_ = NowMs();
  return 0;
}

bool VideoDecodeModules::CopyModule(uint32_t uid, OwnedModule<VideoCodingModule>* module) {
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* p = table.Acquire(uid);
  if (p == nullptr) return false;
  *module = p->coding_module;
  table.Release(uid);
  return true;
}

int32_t VideoDecodeModules::OnReceivePayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                                             const TavroRTC::TavroRtcRTPHeader& header, int32_t /*flag*/) {
  const char* const kName = "OnReceivePayload";
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* p = table.Acquire(uid);
  if (p == nullptr) {
    Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, engine_id_,
               "%s: failed to get participant for uid %u OnReceivePayload", kName, uid);
    return -1;
  }
  table.SetRotation(uid, (header.header.extension.videoRotation & 3) * 90);
  OwnedModule<VideoCodingModule> module = p->coding_module;
  const int streamType = p->stream_type;
  table.Release(uid);
  if (!module) {
    Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, engine_id_,
               "%s: failed to get video conding module for uid %u OnReceivePayload", kName, uid);
    return -1;
  }
  return module->IncomingPacket(payload, length, header, streamType);
}

void VideoDecodeModules::OnFecDecoderAttached(uint32_t uid, TavroRTC::BcManager* manager) {
  setUserFecManager(uid, manager);
}

void VideoDecodeModules::setUserFecManager(uint32_t uid, TavroRTC::BcManager* manager) {
  OwnedModule<VideoCodingModule> module;
  if (CopyModule(uid, &module) && module) module->SetBcManager(manager);
}

int VideoDecodeModules::codecIndexOfPacket(uint8_t* packet, size_t length,
                                           const IVideoListener::PacketInfo& info) {
  if (packet == nullptr || length < 2) return -1;
  const int c = packet[1] & 0x7F;
  const int t = packet[1] & 0x7C;
  if (c == kVp8PayloadType || t == kEvpVp8Bits) return 0;
  if (t == kEvpH264Bits) return 1;
  if (c == kGenericPayloadType) {
    if (static_cast<uint8_t>(info.desc5) <= kLastGenericFormatVersion) {
      packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | kH264PayloadType);
    }
    return 1;
  }
  if (!evpMode() && c == kH264PayloadType) return 1;
  if (c == kRedPayloadType) return info.codec == 1 ? 0 : 1;
  return -1;
}

int VideoDecodeModules::applyPacketRotation(const uint8_t* packet, size_t length, uint32_t uid) {
  if (packet == nullptr || length < 2) return -1;
  const int degrees = (packet[1] & 3) * 90;
  const int result = ParticipantManager::Instance().SetRotation(uid, degrees);
  if (result != 0) return result;
  host_->setRenderStreamRotation(uid, degrees);
  return 0;
}

int VideoDecodeModules::recoverFromDecodeError(uint32_t uid, int status) {
  if (status != kDecodeErrorStatus) return status;
  ParticipantManager& table = ParticipantManager::Instance();
  RetiredModule abandoned(uid);
  Participant* p = table.Acquire(uid);
  if (p == nullptr) return -1;
  if (p->coding_module && p->codec_index == 1) p = ResetDecoderDetached(uid, p, &abandoned.module);
  if (p != nullptr) table.Release(uid);
  return -1;
}

int VideoDecodeModules::receiveFeedbackPacket(uint32_t uid, const uint8_t* data, uint32_t length,
                                              int extra, int engineCodecIndex) {
  if (shared_unpacker_ == nullptr) return -1;
  GetCodingModule(uid, false, -1, -1);
  int32_t attribute = 0;
  if (engineCodecIndex == 1) {
    ParticipantManager& table = ParticipantManager::Instance();
    if (Participant* p = table.Acquire(uid)) {
      attribute = p->requested_stream_type;
      table.Release(uid);
    }
  }
  if (evpMode()) return shared_unpacker_->IncomingFeedback(uid, data, length, attribute);
  if (fec_manager_ != nullptr) {
    fec_manager_->SetRemoteUserAttribute(uid, attribute);
    fec_manager_->IncomingFeedbackPacket(uid, data, length, extra);
  }
  return 0;
}

int32_t UserFrameTypeCallback::RequestKeyFrame() { return modules_->requestRemoteKeyFrame(uid_); }

int32_t UserFrameTypeCallback::SliceLossIndicationRequest(uint64_t pictureId) {
  return engine_ != nullptr ? engine_->SliceLossIndicationRequest(pictureId) : 0;
}

int VideoDecodeModules::requestRemoteKeyFrame(uint32_t uid) {
  return shared_unpacker_ != nullptr ? shared_unpacker_->RequestRemoteKeyFrame(uid) : -1;
}

int VideoDecodeModules::SetVideoMinimumDelay(uint32_t uid, int delayMs, bool fromAvSync) {
  if (qos_log_) {
    Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceVideo, engine_id_,
               "SetVideoMinimumDelay uid %u, delay_ms %d, from avsynv %d\n", uid, delayMs,
               fromAvSync ? 1 : 0);
  }
  // A negative delay would turn into an unsigned delay of days.
  if (delayMs < 0) return -1;
  if (evpMode()) {
    if (recordingMode() && shared_unpacker_ != nullptr) shared_unpacker_->SetUserDelayMs(uid, delayMs);
    return host_->setRenderStreamDelay(uid, delayMs);
  }
  host_->setRenderStreamDelay(uid, 0);
  OwnedModule<VideoCodingModule> module;
  if (!CopyModule(uid, &module)) return -1;
  if (module) {
    module->SetMinimumPlayoutDelay(static_cast<uint32_t>(delayMs));
    if (fromAvSync) {
      module->SetMaximumPlayoutDelay(static_cast<uint32_t>(delayMs + kAvSyncPlayoutHeadroomMs));
    }
  }
  return 0;
}

int VideoDecodeModules::getRemoteVideoDelay(uint32_t uid) {
  if (evpMode()) {
    if (recordingMode()) return shared_unpacker_ != nullptr ? shared_unpacker_->GetUserDelayMs(uid) : 0;
    return host_->renderStreamDelay(uid);
  }
  OwnedModule<VideoCodingModule> module;
  CopyModule(uid, &module);
  return module ? module->Delay() : 0;
}

void VideoDecodeModules::setRemoteMaxPlayoutDelay(uint32_t uid, int delayMs) {
  if (evpMode() || delayMs < 0) return;
  OwnedModule<VideoCodingModule> module;
  if (CopyModule(uid, &module) && module) {
    module->SetMaximumPlayoutDelay(static_cast<uint32_t>(delayMs));
  }
}

int VideoDecodeModules::updateRemoteTiming(uint32_t uid, int first, int second) {
  OwnedModule<VideoCodingModule> module;
  if (CopyModule(uid, &module) && module) module->UpdateDelayHints(first, second);
  return 0;
}

void VideoDecodeModules::getUsers(std::list<uint32_t>* uids) {
  std::deque<uint32_t> remote;
  ParticipantManager::Instance().ListRemoteUsers(&remote);
  uids->insert(uids->end(), remote.begin(), remote.end());
}

void VideoDecodeModules::setLogcatVideoQoS(int value) {
  qos_log_ = value > 0;
  if (value > 0) qos_log_interval_ = (value + 1) / 2;
}

void VideoDecodeModules::StopDecodeThread(int32_t engineId,
                                          std::unique_ptr<TavroRTC::ThreadWrapper>* thread) {
  if (thread == nullptr || !*thread) return;
  (*thread)->SetNotAlive();
  WaitUntilStopped(engineId, thread->get());
  thread->reset();
}

int VideoDecodeModules::stopUserDecodeThread(uint32_t uid) {
  ParticipantManager& table = ParticipantManager::Instance();
  Participant* p = table.Acquire(uid);
  if (p == nullptr) return -1;
  TavroRTC::ThreadWrapper* thread = p->decode_thread.get();
  // The handle copy keeps the module for the flush below even if the record lets it go.
  OwnedModule<VideoCodingModule> module = p->coding_module;
  if (thread != nullptr) thread->SetNotAlive();
  table.Release(uid);
  if (thread == nullptr) return 0;
  WaitUntilStopped(engine_id_, thread);
  // What the thread would still have handed out once due goes to the recording now, on this
  // thread as it would have on that one (the table released): the module goes next.
  if (module) module->FlushFramesToFileSink();
  p = table.Acquire(uid);
  if (p != nullptr) {
    if (p->decode_thread.get() == thread) p->decode_thread.reset();
    table.Release(uid);
  }
  return 0;
}

}  // namespace media
}  // namespace tavro
