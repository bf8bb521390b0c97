/*
 * Turns received video packets into payloads for the decode sink. ReceiveUserPacket is the entry:
 * outside EVP mode it parses the packet and calls ReceivePacket, whose RTP receiver answers
 * through OnPayloadData and DeliverPayload. RED and RTX packets take a loop: the inner packet is
 * restored, parsed again by ReceiveRepairedPacket and put through ReceivePacket once more. In EVP
 * mode the packet goes to the uid's FecDecoder, whose frames return through DeliverUserPayload.
 * Nothing gets out until StartReceive was called and a sink is set, and outside EVP mode the
 * payload type must be registered as well.
 */
#include "chat_engine/video_unpacker.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "modules/remote_bitrate_estimator/interface/remote_bitrate_estimator.h"
#include "modules/rtp_rtcp/interface/fec_receiver.h"
#include "modules/rtp_rtcp/interface/receive_statistics.h"
#include "modules/rtp_rtcp/interface/rtp_dump.h"
#include "modules/rtp_rtcp/interface/rtp_header_parser.h"
#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"
#include "modules/rtp_rtcp/interface/rtp_receiver.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/fec_decoder.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Upper limit for an RTX packet and size of the decryption buffer. restored_packet_ is declared
// with the same 1500 bytes, so the two must change together.
const int kMaxPacketLength = 1500;
const int32_t kMinEvpPacketLength = 24;
// Marks a packet whose sender gave no frame number. The first packet with another value clears
// no_frame_number_yet_ for good.
const uint32_t kNoFrameNumber = 0xFFFFFFFFu;
const int kDefaultReorderingThreshold = 50;
}  // namespace

// The registry is made in the initialiser list because the RTP receiver created in the body keeps
// using it. The RTP receiver and the FEC receiver are also given this object as their callback, so
// they must not outlive it.
ViEUnpacker::ViEUnpacker(int32_t engine_id, BcManager* manager)
    : receive_lock_(CriticalSectionWrapper::Create()),
      engine_id_(engine_id),
      header_parser_(RtpHeaderParser::Create()),
      payload_registry_(
          new RTPPayloadRegistry(engine_id, RTPPayloadStrategy::CreateStrategy(false))),
      user_lock_(CriticalSectionWrapper::Create()),
      manager_(manager) {
  rtp_receiver_.reset(RtpReceiver::CreateVideoReceiver(engine_id, Clock::GetSystemClock(), this,
                                                       this, payload_registry_.get()));
  receive_statistics_.reset(ReceiveStatistics::Create(Clock::GetSystemClock()));
  fec_receiver_.reset(FecReceiver::Create(engine_id, this));
}

ViEUnpacker::~ViEUnpacker() {
  decryption_buffer_.reset();
  if (rtp_dump_ != nullptr) {
    RtpDump::DestroyRtpDump(rtp_dump_);
    rtp_dump_ = nullptr;
  }
  {
    CriticalSectionScoped lock(user_lock_.get());
    for (auto& user : users_) {
      // AttachFecDecoder gave the manager this decoder's pointer, so the manager is told to drop
      // the user before the decoder is deleted.
      if (manager_ != nullptr) manager_->RemoveRemoteUser(user.first);
      delete user.second.decoder;
    }
    users_.clear();
  }
  // The rest in reverse order of the members: the user lock, the simulcast list, the FEC
  // receiver, the statistics and the RTP receiver before the registry they use.
  user_lock_.reset();
  simulcast_modules_.clear();
  fec_receiver_.reset();
  receive_statistics_.reset();
  rtp_receiver_.reset();
}

// Returns 0 when the packet was taken and -1 when it was refused: not receiving, empty,
// unparsable, or rejected further down. In EVP mode a packet that finds no decoder is dropped but
// still yields 0.
int32_t ViEUnpacker::ReceiveUserPacket(uint32_t uid, const uint8_t* packet, int32_t length,
                                       int64_t receive_time_ms, VideoCodingModule* coding_module,
                                       int32_t attribute,
                                       const tavro::media::IVideoListener::PacketInfo& info) {
  CriticalSectionScoped lock(user_lock_.get());
  if (!receiving_) return -1;
  if (packet == nullptr || length <= 0) return -1;
  current_frame_number_ = info.frameNumber;
  // Only the low byte counts: a desc5 of 0x0109 gives version 9.
  format_version_ = static_cast<uint8_t>(info.desc5 & 0xFF);
  if (no_frame_number_yet_ && info.frameNumber != kNoFrameNumber) no_frame_number_yet_ = false;

  if (!evp_mode_) {
    RTPHeader header;
    if (!header_parser_->Parse(packet, length, &header)) {
      Trace::Add(kTraceDebug, kTraceVideo, engine_id_, "Incoming packet: Invalid RTP header");
      return -1;
    }
    // A repaired packet is parsed afresh from its bytes and does not carry the uid, so
    // ReceivePacket takes it from here.
    last_uid_ = uid;
    // The uid replaces the SSRC from the wire, so the statistics, the RTP receiver and the sink
    // all know the stream by its uid.
    header.ssrc = uid;
    header.payloadClockRate = 90000;
    // desc2 is used as the packet's distance from the start of its frame. Sequence number 1003
    // with desc2 3 gives 1000; the cast keeps this right over the wrap, so 2 with desc2 5 gives
    // 65533.
    frame_first_sequence_ = static_cast<uint16_t>(header.sequenceNumber - info.desc2);
    // Asked before AddPacket, because afterwards the statistics already contain this packet and
    // could no longer tell whether it came in order.
    const bool in_order = IsPacketInOrder(header);
    receive_statistics_->AddPacket(header, static_cast<size_t>(length),
                                   IsPacketRetransmitted(header, in_order));
    payload_registry_->SetIncomingPayloadType(header);
    return ReceivePacket(packet, length, header, in_order, receive_time_ms) ? 0 : -1;
  }

  // Must run before the lookup below, since it creates the entry and, when a coding module is
  // given, the decoder. Its result says nothing about success, so the entry is looked up again.
  EnsureUser(uid, coding_module, attribute);
  RTPHeader header;
  if (!header_parser_->Parse(packet, length, &header)) {
    Trace::Add(kTraceError, kTraceVideo, engine_id_, "Incoming packet: Invalid RTP header");
    return -1;
  }
  frame_first_sequence_ = static_cast<uint16_t>(header.sequenceNumber - info.desc2);
  if (length < kMinEvpPacketLength) return -1;
  auto found = users_.find(uid);
  if (found == users_.end() || found->second.decoder == nullptr) {
    Trace::Add(kTraceWarning, kTraceVideo, engine_id_, "Bad FecDecoder pointer: lost one packet");
    return 0;
  }
  UserDecoderEntry& entry = found->second;
  // Still negative only while neither a packet nor SetUserStreamType has chosen a stream. Later
  // packets leave the type alone, even if their streamType differs.
  if (entry.stream_type < 0) {
    // A decoder made for this packet serves the packet's stream from the start: it takes the
    // stream while still empty, so the engine's first stream-type call does not reset it and
    // lose this packet (a frame sent without parity packets would be lost whole).
    const int32_t type = info.streamType != 0 ? 1 : 0;
    entry.decoder->SetRemoteStreamType(type == 1 ? 5 : 1);
    entry.stream_type = type;
  }
  return entry.decoder->IncomingPacket(packet, length, info.frameType == 0);
}

// Reached by fresh packets and again by repaired ones. The header is a copy, so replacing its SSRC
// does not touch the caller's. False means a header longer than the packet, an unknown payload
// type, or a refusal by the RTP receiver or the encapsulation step.
bool ViEUnpacker::ReceivePacket(const uint8_t* packet, int32_t length, RTPHeader header,
                                bool in_order, int64_t receive_time_ms) {
  if (!evp_mode_) header.ssrc = last_uid_;
  if (payload_registry_->IsEncapsulated(header)) {
    return HandleEncapsulatedPacket(packet, length, header);
  }
  // Worked out as a signed number so that a header longer than the packet shows up as negative:
  // 1200 bytes with a 12-byte header leave 1188, while 10 bytes would give -2. A payload of 0
  // bytes is passed on.
  const int payload_length = length - static_cast<int>(header.headerLength);
  if (payload_length < 0) return false;
  PayloadUnion specifics;
  if (!payload_registry_->PayloadSpecifics(header.payloadType, &specifics)) return false;
  return rtp_receiver_->IncomingRtpPacket(header, packet + header.headerLength, payload_length,
                                          specifics, in_order, receive_time_ms, format_version_);
}

bool ViEUnpacker::HandleEncapsulatedPacket(const uint8_t* packet, int32_t length,
                                           const RTPHeader& header) {
  if (payload_registry_->IsRed(header)) {
    // The RED packet is only stored here. ProcessReceivedFec then hands the packets it unpacks or
    // rebuilds to OnRecovered, which sends them back through ReceivePacket.
    if (fec_receiver_->AddReceivedRedPacket(header, packet, length,
                                            payload_registry_->ulpfec_payload_type()) != 0) {
      Trace::Add(kTraceDebug, kTraceVideo, engine_id_, "Incoming RED packet error");
      return false;
    }
    return fec_receiver_->ProcessReceivedFec() == 0;
  }
  if (payload_registry_->IsRtx(header)) {
    // A restored packet has to fit into restored_packet_, so anything over 1500 bytes is turned
    // away before the copy.
    if (length < static_cast<int32_t>(header.headerLength) || length > kMaxPacketLength) {
      return false;
    }
    int restored_length = length;
    {
      CriticalSectionScoped lock(receive_lock_.get());
      // The receive lock is recursive and would let the same thread in again. This flag is what
      // stops an RTX packet nested in another from overwriting the buffer while the outer one is
      // still being read from it.
      if (restored_packet_in_use_) {
        Trace::Add(kTraceDebug, kTraceVideo, engine_id_,
                   "Multiple RTX headers detected, dropping packet");
        return false;
      }
      if (!payload_registry_->RestoreOriginalPacket(restored_packet_, sizeof(restored_packet_),
                                                    packet, &restored_length,
                                                    rtp_receiver_->SSRC(), header)) {
        Trace::Add(kTraceDebug, kTraceVideo, engine_id_,
                   "Incoming RTX packet: invalid RTP header");
        return false;
      }
      restored_packet_in_use_ = true;
    }
    // Runs without the receive lock, so the sink is not called with it held. The in-use flag keeps
    // the buffer reserved until the call returns.
    const bool result = ReceiveRepairedPacket(restored_packet_, restored_length);
    CriticalSectionScoped lock(receive_lock_.get());
    restored_packet_in_use_ = false;
    return result;
  }
  return false;
}

bool ViEUnpacker::ReceiveRepairedPacket(const uint8_t* packet, int32_t length) {
  RTPHeader header;
  if (packet == nullptr || !header_parser_->Parse(packet, length, &header)) {
    Trace::Add(kTraceDebug, kTraceVideo, engine_id_, "IncomingPacket invalid RTP header");
    return false;
  }
  header.payloadClockRate = 90000;
  // Done before ReceivePacket looks up the payload type, so the registry is asked for 107 instead
  // of 127. From format version 10 on, 127 stays as it is.
  if (format_version_ <= 9 && header.payloadType == 127) header.payloadType = 107;
  return ReceivePacket(packet, length, header, IsPacketInOrder(header),
                       Clock::GetSystemClock()->NowMs());
}

bool ViEUnpacker::OnRecovered(const uint8_t* packet, int packet_length) {
  return ReceiveRepairedPacket(packet, packet_length);
}

int32_t ViEUnpacker::OnPayloadData(const uint8_t* payload, uint16_t payload_length,
                                   const TavroRtcRTPHeader* rtp_header) {
  if (rtp_header == nullptr) return -1;
  // The receiver's header is const, while DeliverPayload writes the frame number and engineFlag
  // into it, hence the copy.
  TavroRtcRTPHeader header = *rtp_header;
  return DeliverPayload(payload, payload_length, &header);
}

int32_t ViEUnpacker::DeliverPayload(const uint8_t* payload, uint32_t length,
                                    TavroRtcRTPHeader* header) {
  // One read of the atomic pointer, so the null check and the call below use the same sink even if
  // ClearDecodeSink runs in between. The copy does not keep the sink alive: its owner must let
  // running deliveries finish before destroying it.
  ViEDecodeSink* sink = decode_sink_;
  if (sink == nullptr) return -1;
  RTPVideoHeader& video = header->type.Video;
  if (video.codec == kRtpVideoH264) {
    video.codecHeader.H264.frameNumber = static_cast<int32_t>(current_frame_number_);
    // engineFlag marks the first packet of a frame. With a frame starting at 1000, packet 1000
    // gets 1 and packet 1001 gets 0. As long as no frame number has been seen, the start cannot be
    // told and each packet gets 1.
    header->engineFlag =
        (no_frame_number_yet_ || header->header.sequenceNumber == frame_first_sequence_) ? 1 : 0;
  } else if (video.codec == kRtpVideoVp8) {
    // The VP8 format says itself where a frame starts; without this no VP8 frame completes.
    header->engineFlag = video.isFirstPacket ? 1 : 0;
  } else {
    header->engineFlag = 1;
  }
  return sink->OnReceivePayload(header->header.ssrc, payload, length, *header, 0);
}

// Takes no user lock on purpose to keep: RemoveUser and StopUserDecodeThread hold that lock while
// they end the decoder, and if that waits for its thread, locking here would deadlock.
int32_t ViEUnpacker::DeliverUserPayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                                        const TavroRtcRTPHeader& header, int32_t small_stream) {
  ViEDecodeSink* sink = decode_sink_;
  if (sink == nullptr) return -1;
  return sink->OnReceivePayload(uid, payload, length, header, small_stream);
}

int32_t ViEUnpacker::OnDecoderInit(int32_t id, int8_t payload_type,
                                   const char payload_name[kRtpPayloadNameSize], int frequency,
                                   uint8_t channels, uint32_t rate) {
  ViEDecodeSink* sink = decode_sink_;
  if (sink != nullptr) {
    sink->OnPayloadRegistered(id, payload_type, payload_name, frequency, channels, rate);
  }
  // Success even without a sink, so codecs can be registered before the sink is set; that sink is
  // then not told about them.
  return 0;
}

void ViEUnpacker::OnSsrcChanged(int32_t /*id*/, uint32_t ssrc) {
  if (rtp_rtcp_ != nullptr) rtp_rtcp_->SetRemoteSSRC(ssrc);
}

void ViEUnpacker::OnCsrcChanged(int32_t, uint32_t, bool) {}

void ViEUnpacker::OnResetStatistics(uint32_t ssrc) {
  StreamStatistician* statistician = receive_statistics_->Statistician(ssrc);
  if (statistician != nullptr) statistician->Reset();
}

void ViEUnpacker::SetReceiveCodec(const VideoCodec& codec) {
  int8_t old_type = -1;
  // Looks for a payload type already held by the same codec, matched by name, clock, channels and
  // bitrate. It is removed first so that the codec moves to its new type and does not sit under
  // two.
  if (payload_registry_->ReceivePayloadType(codec.payloadName, 90000, 0, codec.maxBitrate,
                                            &old_type) == 0) {
    rtp_receiver_->DeRegisterReceivePayload(old_type);
  }
  RegisterPayload(codec);
}

bool ViEUnpacker::RegisterPayload(const VideoCodec& codec) {
  // At most the bytes the name field holds, and always terminated.
  static_assert(sizeof(codec.payloadName) <= kRtpPayloadNameSize, "a name fits the RTP name field");
  char name[kRtpPayloadNameSize] = {};
  std::memcpy(name, codec.payloadName, sizeof(codec.payloadName));
  name[kRtpPayloadNameSize - 1] = '\0';
  // 90000 is the usual RTP clock for video, and 0 channels fits a codec without audio.
  // SetReceiveCodec searches with the same values, so a change here must be made there too.
  return rtp_receiver_->RegisterReceivePayload(name, static_cast<int8_t>(codec.payloadType), 90000,
                                               0, codec.maxBitrate) == 0;
}

void ViEUnpacker::StartReceive() {
  CriticalSectionScoped lock(receive_lock_.get());
  receiving_ = true;
}

// Only later packets are refused. ReceiveUserPacket tests the flag once, under the user lock, so a
// packet already past that test is still delivered after this returns.
void ViEUnpacker::StopReceive() {
  CriticalSectionScoped lock(receive_lock_.get());
  receiving_ = false;
}

void ViEUnpacker::SetDecodeSink(ViEDecodeSink* sink) {
  CriticalSectionScoped lock(receive_lock_.get());
  decode_sink_ = sink;
}

void ViEUnpacker::ClearDecodeSink() {
  CriticalSectionScoped lock(receive_lock_.get());
  decode_sink_ = nullptr;
}

void ViEUnpacker::SetAuxiliaryCallback(void* callback) {
  CriticalSectionScoped lock(receive_lock_.get());
  auxiliary_callback_ = callback;
}

int32_t ViEUnpacker::SetFecDecoderOption(uint8_t option) {
  fec_decoder_option_ = option;
  return 0;
}

uint32_t ViEUnpacker::GetRemoteSsrc() const { return rtp_receiver_->SSRC(); }

int32_t ViEUnpacker::GetCsrcs(uint32_t csrcs[kRtpCsrcSize]) const {
  return rtp_receiver_->CSRCs(csrcs);
}

bool ViEUnpacker::RegisterHeaderExtension(RTPExtensionType kind, uint8_t id) {
  return header_parser_->RegisterExtension(kind, id);
}

bool ViEUnpacker::DeregisterHeaderExtension(RTPExtensionType kind) {
  return header_parser_->DeregisterExtension(kind);
}

// The id matters only when enabling; disabling removes the extension by its kind.
int32_t ViEUnpacker::SetTimeOffsetExtension(bool enable, uint8_t id) {
  const bool ok = enable
                      ? header_parser_->RegisterExtension(kRtpExtensionTransmissionTimeOffset, id)
                      : header_parser_->DeregisterExtension(kRtpExtensionTransmissionTimeOffset);
  return ok ? 0 : -1;
}

int32_t ViEUnpacker::SetAbsSendTimeExtension(bool enable, uint8_t id) {
  const bool ok = enable ? header_parser_->RegisterExtension(kRtpExtensionAbsoluteSendTime, id)
                         : header_parser_->DeregisterExtension(kRtpExtensionAbsoluteSendTime);
  return ok ? 0 : -1;
}

void ViEUnpacker::SetNackStatus(bool enable, int max_reordering) {
  // Turning NACK off ignores max_reordering and goes back to 50, so a larger window set for
  // retransmissions does not linger.
  receive_statistics_->SetReorderingThreshold(enable ? max_reordering
                                                     : kDefaultReorderingThreshold);
  rtp_receiver_->SetNackMode(enable ? 2 : 0);
}

void ViEUnpacker::SetRtxStatus(bool enable, uint32_t ssrc) {
  payload_registry_->SetRtxStatus(enable, ssrc);
}

void ViEUnpacker::SetRtxPayloadType(int payload_type) {
  payload_registry_->SetRtxPayloadType(payload_type);
}

int32_t ViEUnpacker::StartRTPDump(const char* file_name) {
  CriticalSectionScoped lock(receive_lock_.get());
  if (rtp_dump_ != nullptr) {
    // A second start reuses the dump object, ending the current recording before the new one
    // begins.
    rtp_dump_->Stop();
  } else {
    rtp_dump_ = RtpDump::CreateRtpDump();
    if (rtp_dump_ == nullptr) {
      Trace::Add(kTraceError, kTraceVideo, engine_id_, "StartRTPDump: Failed to create RTP dump");
      return -1;
    }
  }
  if (file_name == nullptr || rtp_dump_->Start(file_name) != 0) {
    // After a failed start the object is destroyed, so rtp_dump_ is null again and StopRTPDump
    // reports that nothing was started. An earlier recording is over by then as well.
    RtpDump::DestroyRtpDump(rtp_dump_);
    rtp_dump_ = nullptr;
    Trace::Add(kTraceError, kTraceVideo, engine_id_, "StartRTPDump: Failed to start RTP dump");
    return -1;
  }
  return 0;
}

int32_t ViEUnpacker::RegisterExternalDecryption(ViEExternalDecryption* decryption) {
  CriticalSectionScoped lock(receive_lock_.get());
  // A registered hook is not replaced: the owner has to deregister it first. This also keeps the
  // buffer from being swapped under it.
  if (decryption_ != nullptr) return -1;
  decryption_buffer_.reset(new uint8_t[kMaxPacketLength]);
  decryption_ = decryption;
  return 0;
}

int32_t ViEUnpacker::DeregisterExternalDecryption() {
  CriticalSectionScoped lock(receive_lock_.get());
  if (decryption_ == nullptr) return -1;
  decryption_ = nullptr;
  decryption_buffer_.reset();
  return 0;
}

bool ViEUnpacker::HasExternalDecryption() {
  CriticalSectionScoped lock(receive_lock_.get());
  return decryption_ != nullptr;
}

void ViEUnpacker::RegisterSimulcastModules(const std::list<RtpRtcp*>& modules) {
  CriticalSectionScoped lock(receive_lock_.get());
  simulcast_modules_ = modules;
}

size_t ViEUnpacker::SimulcastModuleCount() {
  CriticalSectionScoped lock(receive_lock_.get());
  return simulcast_modules_.size();
}

void ViEUnpacker::EstimatedReceiveBandwidth(uint32_t* bitrate_bps) const {
  if (bitrate_bps == nullptr) return;
  *bitrate_bps = 0;
  RemoteBitrateEstimator* estimator = bitrate_estimator_.load();
  if (estimator == nullptr) return;
  std::vector<unsigned int> ssrcs;
  unsigned int bitrate = 0;
  // With three SSRCs and an estimate of 1500000, the stream gets 500000. An empty list ends here,
  // which also rules out a division by zero.
  if (!estimator->LatestEstimate(&ssrcs, &bitrate) || ssrcs.empty()) return;
  // The estimate covers every stream listed: this stream's share is an equal part of it.
  if (std::find(ssrcs.begin(), ssrcs.end(), rtp_receiver_->SSRC()) != ssrcs.end()) {
    *bitrate_bps = bitrate / static_cast<uint32_t>(ssrcs.size());
  }
}

int32_t ViEUnpacker::StopRTPDump() {
  CriticalSectionScoped lock(receive_lock_.get());
  if (rtp_dump_ == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, engine_id_, "StopRTPDump: RTP dump not started");
    return -1;
  }
  if (rtp_dump_->IsActive()) {
    rtp_dump_->Stop();
  } else {
    // An inactive dump is only logged. It is destroyed all the same and the call returns 0; -1 is
    // kept for the case where no dump exists.
    Trace::Add(kTraceError, kTraceVideo, engine_id_, "StopRTPDump: Dump not active");
  }
  RtpDump::DestroyRtpDump(rtp_dump_);
  rtp_dump_ = nullptr;
  return 0;
}

// Returns -2 for an unknown uid and -3 for an entry without a decoder, which happens when feedback
// created the entry before a coding module was supplied. A small stream (type 1) gets 0 although
// no request goes out.
int32_t ViEUnpacker::RequestRemoteKeyFrame(uint32_t uid) {
  CriticalSectionScoped lock(user_lock_.get());
  auto it = users_.find(uid);
  if (it == users_.end()) {
    Trace::Add(kTraceError, kTraceVideo, engine_id_, "%s : request key frame : uid %u is not valid",
               "RequestRemoteKeyFrame", uid);
    return -2;
  }
  if (it->second.decoder == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, engine_id_, "%s : the FEC decoder (%u) is null",
               "RequestRemoteKeyFrame", uid);
    return -3;
  }
  if (it->second.stream_type == 1) {
    Trace::Add(kTraceInfo, kTraceVideo, engine_id_,
               "%s : small stream can not send intra request (%u)", "RequestRemoteKeyFrame", uid);
    return 0;
  }
  it->second.decoder->RequestKeyFrame();
  return 0;
}

int32_t ViEUnpacker::SetUserStreamType(uint32_t uid, int32_t stream_type) {
  CriticalSectionScoped lock(user_lock_.get());
  auto it = users_.find(uid);
  if (it == users_.end()) return -2;
  if (it->second.decoder == nullptr) return -3;
  // Switching the type can reset the decoder, so repeating the current value must do nothing. Type
  // 1 is passed to the decoder as 5, any other as 1, the same mapping as in ReceiveUserPacket.
  if (stream_type != it->second.stream_type) {
    it->second.decoder->SetRemoteStreamType(stream_type == 1 ? 5 : 1);
    it->second.stream_type = stream_type;
  }
  return 0;
}

void ViEUnpacker::RemoveUser(uint32_t uid) {
  if (manager_ != nullptr) manager_->RemoveRemoteUser(uid);
  CriticalSectionScoped lock(user_lock_.get());
  auto it = users_.find(uid);
  if (it == users_.end()) return;
  delete it->second.decoder;
  users_.erase(it);
}

// Returns 1 when there is no decoder to stop. The entry and its decoder stay in place; only
// RemoveUser or the destructor deletes them.
int32_t ViEUnpacker::StopUserDecodeThread(uint32_t uid) {
  CriticalSectionScoped lock(user_lock_.get());
  auto it = users_.find(uid);
  if (it == users_.end() || it->second.decoder == nullptr) return 1;
  return it->second.decoder->StopDecodeThread();
}

int32_t ViEUnpacker::GetUserLossPercent(uint32_t uid) {
  if (!evp_mode_) return 0;
  CriticalSectionScoped lock(user_lock_.get());
  auto it = users_.find(uid);
  if (it == users_.end() || it->second.decoder == nullptr) return 0;
  // The fraction is cut, not rounded: a loss of 0.058 is reported as 5. A result of 0 can also
  // mean an unknown user or that EVP mode is off.
  return static_cast<int32_t>(it->second.decoder->SmoothedLoss() * 100);
}

int32_t ViEUnpacker::GetUserDelayMs(uint32_t uid) {
  if (!evp_mode_) return 0;
  CriticalSectionScoped lock(user_lock_.get());
  auto it = users_.find(uid);
  if (it == users_.end() || it->second.decoder == nullptr) return 0;
  return it->second.decoder->DelayMs();
}

int32_t ViEUnpacker::SetUserDelayMs(uint32_t uid, int32_t ms) {
  // A negative delay is ignored and reported as 0, the same result as for an unknown user.
  if (!evp_mode_ || ms < 0) return 0;
  CriticalSectionScoped lock(user_lock_.get());
  auto it = users_.find(uid);
  if (it == users_.end() || it->second.decoder == nullptr) return 0;
  return it->second.decoder->SetDelayMs(ms);
}

// The caller must hold the user lock. The decoder gets its manager and this unpacker before
// AttachFecDecoder makes it known to the manager, so it is wired up by the time others can reach
// it. The attached flag stops EnsureUser from making a second decoder, which would leak the first.
void ViEUnpacker::AttachDecoderLocked(uint32_t uid, UserDecoderEntry* entry) {
  // The decoder option byte belongs to the FEC decoder's own set-up; this decoder takes none.
  FecDecoder* decoder = new FecDecoder(uid);
  decoder->SetBcManager(manager_);
  entry->decoder = decoder;
  decoder->SetUnpacker(this);
  if (manager_ != nullptr) manager_->AttachFecDecoder(uid, decoder);
  ViEDecodeSink* sink = decode_sink_;
  if (sink != nullptr) sink->OnFecDecoderAttached(uid, manager_);
  entry->attached = true;
}

// Creates the entry on first sight of a uid and the decoder on the first call that brings a coding
// module, which may be much later. It returns 0 in each case, even when the uid was refused, so
// callers have to look the entry up themselves.
int32_t ViEUnpacker::EnsureUser(uint32_t uid, VideoCodingModule* coding_module, int32_t attribute) {
  {
    CriticalSectionScoped lock(user_lock_.get());
    auto it = users_.find(uid);
    if (it == users_.end()) {
      // Feedback passes no module and could otherwise grow the map without bound. With 256 entries
      // held, a new uid from feedback is refused, while one with a module still gets in as number
      // 257.
      if (coding_module == nullptr && users_.size() >= kMaxUsers) {
        // Count tells whether a log line is due, so a flood of refused uids does not become a
        // flood of warnings.
        if (refused_users_.Count(DropCounter::MonotonicMs())) {
          Trace::Add(kTraceWarning, kTraceVideo, engine_id_,
                     "%s : %llu new users refused (%llu in all), %u users held", "EnsureUser",
                     static_cast<unsigned long long>(refused_users_.SinceLastLine()),
                     static_cast<unsigned long long>(refused_users_.Total()),
                     static_cast<unsigned>(users_.size()));
        }
        return 0;
      }
      UserDecoderEntry entry;
      entry.attribute = attribute;
      it = users_.emplace(uid, entry).first;
    }
    it->second.attribute = attribute;
    if (!it->second.attached && coding_module != nullptr) AttachDecoderLocked(uid, &it->second);
  }
  if (manager_ != nullptr) manager_->SetRemoteUserAttribute(uid, attribute);
  return 0;
}

int32_t ViEUnpacker::IncomingFeedback(uint32_t uid, const uint8_t* message, uint32_t length,
                                      int32_t attribute) {
  CriticalSectionScoped lock(user_lock_.get());
  if (rtp_rtcp_ == nullptr) return -1;
  if (evp_mode_) {
    // Without a coding module this makes an entry but no decoder; the user's first video packet
    // with a module attaches one.
    EnsureUser(uid, nullptr, attribute);
    if (manager_ != nullptr) manager_->IncomingFeedbackPacket(uid, message, length, 0);
    return 0;
  }
  if (live_mode_ && manager_ != nullptr) {
    // Only the low byte of the manager's result is returned, so the value lies in 0 to 255 and a
    // -1 from the manager would arrive as 255, not as a negative number.
    return manager_->IncomingFeedbackPacket(uid, message, length, 0) & 0xFF;
  }
  return 0;
}

int32_t ViEUnpacker::SetRemoteUserAttribute(uint32_t uid, int32_t value) {
  if (evp_mode_ && manager_ != nullptr) manager_->SetRemoteUserAttribute(uid, value);
  return 0;
}

bool ViEUnpacker::HasUserDecoder(uint32_t uid) {
  CriticalSectionScoped lock(user_lock_.get());
  auto it = users_.find(uid);
  return it != users_.end() && it->second.decoder != nullptr;
}

size_t ViEUnpacker::UserCount() {
  CriticalSectionScoped lock(user_lock_.get());
  return users_.size();
}

// A stream without statistics yet, such as one whose first packet is just arriving, counts as not
// in order.
bool ViEUnpacker::IsPacketInOrder(const RTPHeader& header) const {
  StreamStatistician* statistician = receive_statistics_->Statistician(header.ssrc);
  return statistician != nullptr && statistician->InOrder(header.sequenceNumber);
}

bool ViEUnpacker::IsPacketRetransmitted(const RTPHeader& header, bool in_order) const {
  // With RTX on, retransmissions travel as RTX packets of their own, so a late packet here is
  // merely reordered.
  if (payload_registry_->RtxEnabled()) return false;
  StreamStatistician* statistician = receive_statistics_->Statistician(header.ssrc);
  if (statistician == nullptr) return false;
  int64_t min_rtt = 0;
  // Without an RTCP module the round-trip time stays 0, the same value that MinRttMs gives for an
  // unknown one.
  if (rtp_rtcp_ != nullptr) min_rtt = rtp_rtcp_->MinRttMs(rtp_receiver_->SSRC());
  return !in_order && statistician->IsRetransmitOfOldPacket(header, static_cast<int>(min_rtt));
}

}  // namespace TavroRTC
