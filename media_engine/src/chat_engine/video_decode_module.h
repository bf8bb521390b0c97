// The per-user decode modules of the video engine: every remote user whose video arrives gets a
// video coding module in receive role, built on the user's first decodable packet and kept in
// the user's participant record (participant_manager.h) until the record is reset.
//
// Two roads, chosen by the process-wide EVP mode flag. That flag is the video coding module's
// frame-transport switch (VideoFecFrameMode / SetVideoFecFrameMode in video_coding_defines.h):
//  - EVP road (flag on): the engine's shared unpacker feeds the user's FecDecoder, whose thread
//    hands whole frames to OnReceivePayload; the module has no decode thread and no unpacker.
//  - standard road (flag off): the user gets an own ViEUnpacker (RED 116 and ULPFEC 117
//    registered) whose payloads reach OnReceivePayload, and a "VideoDecodingThread" that pulls
//    frames out of the module's jitter buffer. Between frames it sleeps on the jitter buffer's
//    frame event with no deadline (on the live road also until a held frame is due); stopping
//    it (SetNotAlive, Stop) ends that sleep through the module's ReleaseDecodeWait.
// Either way each access unit reaches the user's recording sink (ICMFile from the registered
// ICMFileObserver) inside the module, and each decoded picture the engine's receive callback.
//
// Threads and locks: the packet and API operations run on the engine's caller threads and hold
// the participant table lock only while they touch a record; a decoder reset is done with the
// lock released and the module detached from its record. No coding module or per-user unpacker
// is called or destroyed with the table lock held: a decode thread holds the module's receive
// lock while the decoded frame takes the table lock (FrameToRender), and an unpacker holds its
// user lock while a payload takes it (OnReceivePayload). A module is built and configured
// before it enters its record; afterwards a copy of its counted handle is taken under the lock
// and the call made after releasing it. OnReceivePayload runs on the FEC
// decode thread (EVP) or the packet thread (standard). Lock order: participant table lock
// before the unpacker's user lock. OnFecDecoderAttached is called under the unpacker's user
// lock and takes the table lock, so nobody may hold the table lock while calling a shared
// unpacker operation that takes the user lock (none of these operations does).
//
// No decode thread is waited for with the table lock held: a rebuild that finds the decode
// thread of an earlier module in the record (its module was taken out meanwhile) takes the
// thread out as the new module goes in, and once the table is released stops it and writes the
// complete frames that module still held to the recording, as a stop does, before the caller's
// packet reaches the new module. A decode thread holds a
// copy of its module's handle; a module is destroyed only by the thread that took it out of its
// record, with no lock held (participant.h).
//
// Who may destroy: the video engine that owns this object, after its users' decode paths have
// ended (their unpackers still point at it as their decode sink until cleared here).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "IChatEngine.h"
#include "chat_engine/video_unpacker.h"
#include "modules/video_coding/main/interface/video_coding_defines.h"

namespace TavroRTC {
class BcManager;
class Config;
class EventFactory;
class ThreadWrapper;
class VCMCodecObserver;
class VCMDecoderTimingCallback;
class VCMReceiveCallback;
class VCMReceiveStatisticsCallback;
class VideoCodingModule;
}  // namespace TavroRTC

namespace tavro {
struct Participant;

namespace media {

// What the decode modules need of the video engine that owns them. The callbacks are
// registered with every decode module and must outlive them. The other operations stand for
// engine modules that may not exist yet; their defaults answer as a missing module does.
class VideoDecodeHost {
 public:
  virtual TavroRTC::VCMReceiveCallback* receiveCallback() = 0;  // its RenderFrame is FrameToRender
  // Its slice-loss requests; each module's key-frame requests go through UserFrameTypeCallback.
  virtual TavroRTC::VCMFrameTypeCallback* frameTypeCallback() = 0;
  virtual TavroRTC::VCMReceiveStatisticsCallback* receiveStatisticsCallback() = 0;
  virtual TavroRTC::VCMDecoderTimingCallback* decoderTimingCallback() = 0;
  // The engine's encoder-feedback observer, registered with each new module (may be null).
  virtual TavroRTC::VCMCodecObserver* encoderFeedback() { return nullptr; }
  // A new remote user appeared: ask the local encoder for a key frame.
  virtual void requestLocalKeyFrame() {}
  // A new remote user appeared: add it to the lip-sync module.
  virtual void addSyncUser(uint32_t /*uid*/) {}
  // The uid's render stream: set its delay (-1 without a stream), read it (0 without one),
  // give it a rotation in degrees together with the engine's render rotation.
  virtual int setRenderStreamDelay(uint32_t /*uid*/, int /*delayMs*/) { return -1; }
  virtual int renderStreamDelay(uint32_t /*uid*/) { return 0; }
  virtual void setRenderStreamRotation(uint32_t /*uid*/, int /*degrees*/) {}
  // The events of the decode modules' frame receivers (borrowed, must outlive the modules);
  // null: each module makes its own. Tests count the decode threads' waits through it.
  virtual TavroRTC::EventFactory* decodeEventFactory() { return nullptr; }

 protected:
  ~VideoDecodeHost() = default;
};

class VideoDecodeModules;

// The frame-type callback of one user's decode module (it lives as long as the module): a
// key-frame request of the module names its user and goes to the shared unpacker
// (VideoDecodeModules::requestRemoteKeyFrame); slice-loss requests go to the engine's callback.
class UserFrameTypeCallback : public TavroRTC::VCMFrameTypeCallback {
 public:
  UserFrameTypeCallback(VideoDecodeModules* modules, TavroRTC::VCMFrameTypeCallback* engine,
                        uint32_t uid)
      : modules_(modules), engine_(engine), uid_(uid) {}
  int32_t RequestKeyFrame() override;
  int32_t SliceLossIndicationRequest(uint64_t pictureId) override;

 private:
  VideoDecodeModules* const modules_;
  TavroRTC::VCMFrameTypeCallback* const engine_;
  const uint32_t uid_;
};

class VideoDecodeModules : public TavroRTC::ViEDecodeSink {
 public:
  // The live-mode minimum receive delay of an audience member until changed.
  static const int kDefaultLiveVideoDelayMs = 200;

  // config: the engine's module configuration; its context's parameter collection is read at
  // the time of use ("che.video.recording", "che.audienceMode", the application mode).
  // sharedUnpacker and fecManager are the engine's; everything is borrowed and must outlive
  // this object and every decode module it built.
  VideoDecodeModules(int32_t engineId, const TavroRTC::Config& config, int numberOfCores,
                     TavroRTC::ViEUnpacker* sharedUnpacker, TavroRTC::BcManager* fecManager,
                     VideoDecodeHost* host);
  ~VideoDecodeModules() override;
  VideoDecodeModules(const VideoDecodeModules&) = delete;
  VideoDecodeModules& operator=(const VideoDecodeModules&) = delete;

  // The process-wide EVP mode flag (see above).
  static bool evpMode();

  // The uid's decode module, or null. Creates the participant when missing (asking the local
  // encoder for a key frame and adding the user to lip sync); with create, builds the module
  // when missing (codecIndex >= 0 is stored first); resets the decoder when streamType >= 0
  // differs from the user's; refreshes the user's last activity. receiveNetPacket calls it
  // with (uid, true, packet stream type, packet codec index), feedback with (uid, false, -1, -1).
  TavroRTC::VideoCodingModule* GetCodingModule(uint32_t uid, bool create, int streamType,
                                               int codecIndex);

  // ViEDecodeSink: one payload (standard road) or whole frame (EVP road) for uid's module;
  // stores the rotation the header carries. -1 for an unknown uid or a user without module.
  int32_t OnReceivePayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                           const TavroRTC::TavroRtcRTPHeader& header, int32_t flag) override;
  // ViEDecodeSink: the unpacker attached uid's FEC decoder; same as setUserFecManager.
  void OnFecDecoderAttached(uint32_t uid, TavroRTC::BcManager* manager) override;
  void OnPayloadRegistered(int32_t, int8_t, const char*, int, uint8_t, uint32_t) override {}

  // Decoder codec index of a received packet: 0 VP8, 1 H.264, -1 unknown (keep the user's).
  // A generic-format packet (payload type 127) of format version 9 or lower is rewritten in
  // place to payload type 107 (marker kept). packet must hold at least 2 bytes (else -1).
  static int codecIndexOfPacket(uint8_t* packet, size_t length,
                                const IVideoListener::PacketInfo& info);
  // EVP road: the rotation (byte 1 & 3) x 90 is stored for uid and given to its render
  // stream; the table's non-zero answer is returned as is, else 0.
  int applyPacketRotation(const uint8_t* packet, size_t length, uint32_t uid);
  // The shared unpacker's status for a packet: -4 resets an H.264 user's decoder and gives
  // -1 (also for a VP8 user, whose decoder is kept); any other status comes back unchanged.
  int recoverFromDecodeError(uint32_t uid, int status);

  // Feedback from uid's decoder side; engineCodecIndex is the engine's codecIndex (1 sends
  // the user's requested stream type as its attribute). -1 without a shared unpacker.
  int receiveFeedbackPacket(uint32_t uid, const uint8_t* data, uint32_t length, int extra,
                            int engineCodecIndex);
  // Forwards to the shared unpacker; -1 without one.
  int requestRemoteKeyFrame(uint32_t uid);
  void setUserFecManager(uint32_t uid, TavroRTC::BcManager* manager);

  int SetVideoMinimumDelay(uint32_t uid, int delayMs, bool fromAvSync = false);
  int getRemoteVideoDelay(uint32_t uid);
  void setRemoteMaxPlayoutDelay(uint32_t uid, int delayMs);
  int updateRemoteTiming(uint32_t uid, int first, int second);
  // Appends the uids of the remote participant table.
  void getUsers(std::list<uint32_t>* uids);

  // "che.video.LogcatVideoQoS": value > 0 turns the QoS log on with interval (value + 1) / 2.
  void setLogcatVideoQoS(int value);
  bool qosLogEnabled() const { return qos_log_; }
  int qosLogInterval() const { return qos_log_interval_; }

  void setDefaultLiveVideoDelay(int delayMs) { default_live_video_delay_ms_ = delayMs; }
  int defaultLiveVideoDelay() const { return default_live_video_delay_ms_; }
  // Monotonic ms of the last decode module built, 0 before the first.
  int64_t lastDecodeModuleTimeMs() const { return last_decode_module_time_ms_; }

  // Stops a decode thread and deletes it once it has stopped, retrying every 5 ms (a thread
  // that does not stop is traced once, never deleted while it runs). Null is allowed. The
  // caller must not hold the participant table lock when the thread's frames can need it
  // (FrameToRender): use stopUserDecodeThread then.
  static void StopDecodeThread(int32_t engineId, std::unique_ptr<TavroRTC::ThreadWrapper>* thread);
  // The same for uid's decode thread, waiting for it with the table lock released, so that a
  // frame the thread is handing out may still take the lock; the thread stays in the record
  // until it has ended. Then the complete frames its module still holds for their render time
  // go to the recording sink (FlushFramesToFileSink). For the engine's own stops (remote video
  // stop, codec family switch); the record must not be deleted by another thread meanwhile (the
  // engine's stops and resets run on its API thread). 0, or -1 for an unknown uid.
  int stopUserDecodeThread(uint32_t uid);

 private:
  struct DecodePath;
  struct RetiredModule;
  struct EarlierDecodeThread;
  // Builds and configures uid's coding module (and, on the standard road, its unpacker) with
  // the table lock released, so that building codecs holds up no other user's packets;
  // codecIndex picks the unpacker's codec. -1 (path empty) on error. Its last steps (the
  // recording sink, the decode thread) run in InstallDecodePath, under the user's record.
  int InitVideoDecodeModule(uint32_t uid, int codecIndex, DecodePath* path);
  // Under uid's held record, which has no decode thread: moves the built path into it and starts
  // the decode thread. On error the record keeps no module and path keeps what was built (to go
  // without the lock).
  int InstallDecodePath(Participant* participant, uint32_t uid, DecodePath* path);
  // Without the table lock: stops a decode thread taken out of its record and deletes it, then
  // writes the complete frames its module still held to the recording sink.
  void RetireEarlierDecodeThread(std::unique_ptr<TavroRTC::ThreadWrapper>* thread);
  // uid's module handle copied under the lock (empty without a module); false without record.
  bool CopyModule(uint32_t uid, std::shared_ptr<TavroRTC::VideoCodingModule>* module);
  // Detaches uid's module, resets its decoder with the table released and puts it back.
  // Called with uid's record held; returns it held again, or null (not held, module
  // destroyed) when the user went meanwhile. A module built for the user meanwhile stays, and
  // the detached one is handed to abandoned, to be ended once the caller released the table.
  Participant* ResetDecoderDetached(uint32_t uid, Participant* participant,
                                    std::shared_ptr<TavroRTC::VideoCodingModule>* abandoned);
  bool recordingMode() const;
  // The host uses only each user's own media: nothing composes frames by their render time.
  bool perUserOnly() const;

  const int32_t engine_id_;
  const TavroRTC::Config& config_;
  const int number_of_cores_;
  TavroRTC::ViEUnpacker* const shared_unpacker_;
  TavroRTC::BcManager* const fec_manager_;
  VideoDecodeHost* const host_;
  std::atomic<bool> qos_log_{false};
  std::atomic<int> qos_log_interval_{0};
  std::atomic<int> default_live_video_delay_ms_{kDefaultLiveVideoDelayMs};
  std::atomic<int64_t> last_decode_module_time_ms_{0};
};

}  // namespace media
}  // namespace tavro
