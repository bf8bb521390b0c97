// The first stage of the video receive road. On the standard road (one unpacker per remote
// user) it parses RTP, keeps receive statistics, recovers RED/ULPFEC and RTX packets and lets its
// RTP receiver depacketise the payload; on the EVP road (one unpacker for all users) it feeds each
// user's FecDecoder, which hands whole frames back on its own thread. Either way payloads leave
// through the ViEDecodeSink.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "IChatEngine.h"
#include "modules/interface/module_common_types.h"
#include "modules/rtp_rtcp/interface/rtp_rtcp_defines.h"
#include "modules/vbfec/interface/vbfec_interfaces.h"
#include "modules/video_coding/codecs/interface/video_codec.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class BcManager;
class CriticalSectionWrapper;
class FecDecoder;
class FecReceiver;
class ReceiveStatistics;
class RemoteBitrateEstimator;
class RtpDump;
class RtpRtcp;
class RtpHeaderParser;
class RtpReceiver;
class RTPPayloadRegistry;
class VideoCodingModule;

// Where payloads leave the unpacker; the video engine implements it.
class ViEDecodeSink {
 public:
  virtual int32_t OnReceivePayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                                   const TavroRtcRTPHeader& header, int32_t flag) = 0;
  // A FecDecoder was attached for uid.
  virtual void OnFecDecoderAttached(uint32_t uid, BcManager* manager) = 0;
  virtual void OnPayloadRegistered(int32_t id, int8_t payload_type, const char* payload_name,
                                   int frequency, uint8_t channels, uint32_t rate) = 0;

 protected:
  virtual ~ViEDecodeSink() {}
};

// A decryption of received packets, registered by an owner that decrypts outside the engine. The
// unpacker keeps it (with a packet-sized buffer for its output) but its receive path does not
// apply it: received video is decrypted before it reaches the engine.
class ViEExternalDecryption {
 public:
  // in_length bytes of in into out (room for out_capacity bytes); the bytes written, or -1.
  virtual int Decrypt(const uint8_t* in, int in_length, uint8_t* out, int out_capacity) = 0;

 protected:
  virtual ~ViEExternalDecryption() {}
};

// The RTP/RTCP module as far as the unpacker uses it: round-trip time and the remote SSRC.
class ViERtcpLink {
 public:
  virtual void SetRemoteSSRC(uint32_t ssrc) = 0;
  // The smallest round-trip time seen for ssrc in ms, 0 when unknown.
  virtual int64_t MinRttMs(uint32_t ssrc) = 0;

 protected:
  virtual ~ViERtcpLink() {}
};

// Locking: both locks are recursive. The user lock is held for the whole of ReceiveUserPacket
// (so the standard road's parsing, statistics and synchronous delivery run under it) and guards
// the users map, every per-uid operation and the last packet's frame number, format version,
// uid and frame start. The receive lock guards RTX restoration (the restored-packet buffer and
// its in-use flag), the decryption hook with its buffer, the simulcast list and the RTP dump; a
// FEC decoder's own lock is taken inside the user lock. Who may destroy: the owner (the user's
// decode module, or the engine for the shared unpacker) after packets and feedback stopped
// reaching it; destruction stops every user's FEC decoder thread.
class ViEUnpacker : public RtpData, public RtpFeedback, public FecFrameSink {
 public:
  // manager: the engine's FEC manager, borrowed.
  ViEUnpacker(int32_t engine_id, BcManager* manager);
  ~ViEUnpacker() override;

  ViEUnpacker(const ViEUnpacker&) = delete;
  ViEUnpacker& operator=(const ViEUnpacker&) = delete;

  // The engine's codec family (own FEC framing when true) and whether its application mode is
  // live broadcasting.
  void SetEvpMode(bool evp) { evp_mode_ = evp; }
  void SetLiveMode(bool live) { live_mode_ = live; }

  int32_t ReceiveUserPacket(uint32_t uid, const uint8_t* packet, int32_t length,
                            int64_t receive_time_ms, VideoCodingModule* coding_module,
                            int32_t attribute,
                            const tavro::media::IVideoListener::PacketInfo& info);
  bool ReceivePacket(const uint8_t* packet, int32_t length, RTPHeader header, bool in_order,
                     int64_t receive_time_ms);
  bool ReceiveRepairedPacket(const uint8_t* packet, int32_t length);
  int32_t DeliverPayload(const uint8_t* payload, uint32_t length, TavroRtcRTPHeader* header);

  // FecFrameSink: a whole frame from a user's FecDecoder.
  int32_t DeliverUserPayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                             const TavroRtcRTPHeader& header, int32_t small_stream) override;

  // RtpData.
  int32_t OnPayloadData(const uint8_t* payload, uint16_t payload_length,
                        const TavroRtcRTPHeader* rtp_header) override;
  bool OnRecovered(const uint8_t* packet, int packet_length) override;

  // RtpFeedback.
  int32_t OnDecoderInit(int32_t id, int8_t payload_type,
                        const char payload_name[kRtpPayloadNameSize], int frequency,
                        uint8_t channels, uint32_t rate) override;
  void OnSsrcChanged(int32_t id, uint32_t ssrc) override;
  void OnCsrcChanged(int32_t id, uint32_t csrc, bool added) override;
  void OnResetStatistics(uint32_t ssrc) override;

  void SetReceiveCodec(const VideoCodec& codec);
  bool RegisterPayload(const VideoCodec& codec);
  void StartReceive();
  void StopReceive();
  void SetDecodeSink(ViEDecodeSink* sink);
  void ClearDecodeSink();
  void SetAuxiliaryCallback(void* callback);
  void SetRtpRtcpModule(ViERtcpLink* module) { rtp_rtcp_ = module; }
  int32_t SetFecDecoderOption(uint8_t option);
  uint32_t GetRemoteSsrc() const;
  int32_t GetCsrcs(uint32_t csrcs[kRtpCsrcSize]) const;
  RtpReceiver* GetRtpReceiver() const { return rtp_receiver_.get(); }
  ReceiveStatistics* GetReceiveStatistics() const { return receive_statistics_.get(); }
  bool RegisterHeaderExtension(RTPExtensionType kind, uint8_t id);
  bool DeregisterHeaderExtension(RTPExtensionType kind);
  int32_t SetTimeOffsetExtension(bool enable, uint8_t id);
  int32_t SetAbsSendTimeExtension(bool enable, uint8_t id);
  void SetNackStatus(bool enable, int max_reordering);
  void SetRtxStatus(bool enable, uint32_t ssrc);
  void SetRtxPayloadType(int payload_type);
  int32_t StartRTPDump(const char* file_name);
  int32_t StopRTPDump();
  // At most one hook (borrowed, must outlive its registration): -1 while one is registered.
  int32_t RegisterExternalDecryption(ViEExternalDecryption* decryption);
  // -1 when none is registered.
  int32_t DeregisterExternalDecryption();
  bool HasExternalDecryption();
  // Replaces the simulcast streams' modules by a copy of the list (borrowed).
  void RegisterSimulcastModules(const std::list<RtpRtcp*>& modules);
  size_t SimulcastModuleCount();
  // The receive-bandwidth estimate the engine's estimator (borrowed, set by the engine's init;
  // it must outlive the unpacker or be cleared first) gives this unpacker's stream: its share
  // of the latest estimate when the stream's SSRC is among the estimated ones, else 0 (also
  // without an estimator or an estimate).
  void SetBitrateEstimator(RemoteBitrateEstimator* estimator) { bitrate_estimator_ = estimator; }
  void EstimatedReceiveBandwidth(uint32_t* bitrate_bps) const;

  // Per-uid control of the EVP road.
  int32_t RequestRemoteKeyFrame(uint32_t uid);
  int32_t SetUserStreamType(uint32_t uid, int32_t stream_type);
  void RemoveUser(uint32_t uid);
  int32_t StopUserDecodeThread(uint32_t uid);
  int32_t GetUserLossPercent(uint32_t uid);
  int32_t GetUserDelayMs(uint32_t uid);
  int32_t SetUserDelayMs(uint32_t uid, int32_t ms);
  int32_t EnsureUser(uint32_t uid, VideoCodingModule* coding_module, int32_t attribute);
  int32_t IncomingFeedback(uint32_t uid, const uint8_t* message, uint32_t length,
                           int32_t attribute);
  int32_t SetRemoteUserAttribute(uint32_t uid, int32_t value);
  int32_t OnCodecSwitch() { return 0; }

  // For tests and statistics: whether uid has an entry with a decoder; the number of entries.
  bool HasUserDecoder(uint32_t uid);
  size_t UserCount();

  // Entries a uid without a decode module (a feedback message names any uid) may add: past
  // this many, such a uid gets none. A uid that brings its decode module is always admitted.
  static constexpr size_t kMaxUsers = 256;

 private:
  struct UserDecoderEntry {
    FecDecoder* decoder = nullptr;  // owned
    bool attached = false;
    int32_t stream_type = -1;
    int32_t attribute = 0;
  };

  bool HandleEncapsulatedPacket(const uint8_t* packet, int32_t length, const RTPHeader& header);
  bool IsPacketInOrder(const RTPHeader& header) const;
  bool IsPacketRetransmitted(const RTPHeader& header, bool in_order) const;
  void AttachDecoderLocked(uint32_t uid, UserDecoderEntry* entry);

  std::unique_ptr<CriticalSectionWrapper> receive_lock_;
  const int32_t engine_id_;
  std::unique_ptr<RtpHeaderParser> header_parser_;
  std::unique_ptr<RTPPayloadRegistry> payload_registry_;
  std::unique_ptr<RtpReceiver> rtp_receiver_;
  std::unique_ptr<ReceiveStatistics> receive_statistics_;
  std::unique_ptr<FecReceiver> fec_receiver_;
  std::atomic<RemoteBitrateEstimator*> bitrate_estimator_{nullptr};
  ViERtcpLink* rtp_rtcp_ = nullptr;
  // Under the receive lock: the simulcast modules, the decryption hook with its output buffer.
  std::list<RtpRtcp*> simulcast_modules_;
  ViEExternalDecryption* decryption_ = nullptr;
  std::unique_ptr<uint8_t[]> decryption_buffer_;
  RtpDump* rtp_dump_ = nullptr;
  // Read on the receive and decode threads, written by the engine.
  std::atomic<bool> receiving_{false};
  uint8_t restored_packet_[1500];
  bool restored_packet_in_use_ = false;
  std::atomic<ViEDecodeSink*> decode_sink_{nullptr};
  void* auxiliary_callback_ = nullptr;
  std::map<uint32_t, UserDecoderEntry> users_;
  std::unique_ptr<CriticalSectionWrapper> user_lock_;
  DropCounter refused_users_;  // user lock
  uint8_t fec_decoder_option_ = 0;
  uint32_t current_frame_number_ = 0;
  uint8_t format_version_ = 0;
  BcManager* manager_;
  uint32_t last_uid_ = 0;
  // Sequence number of the first packet of the current frame, kept in 16 bits so that a frame
  // spanning the wrap still finds its first packet.
  uint16_t frame_first_sequence_ = 0;
  bool no_frame_number_yet_ = true;
  std::atomic<bool> evp_mode_{false};
  std::atomic<bool> live_mode_{false};
};

}  // namespace TavroRTC
