/*
 * Takes parsed RTP packets, compares each with what came before, reports a changed source, codec
 * or CSRC list to the feedback callback and hands the payload to the audio or video strategy.
 * IncomingRtpPacket drives this in a fixed order: SSRC, payload type, CSRCs, parsing, then the
 * record of time, timestamp and sequence number. The receiver's lock is taken in short sections
 * and is not held while the strategy parses. The last payload type lives in the registry and must
 * stay in step with last_media_payload_copy_ here.
 */
#include "modules/rtp_rtcp/source/rtp_receiver_impl.h"

#include <cstring>

#include "modules/rtp_rtcp/source/rtp_receiver_audio.h"
#include "modules/rtp_rtcp/source/rtp_receiver_video.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/drop_counter.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Any sender can send unknown payload types: the warning is written once per burst.
BurstLineGate invalid_payload_type_lines;
}  // namespace

namespace {

// Stands in for a missing data callback so that callers need no null test. Its 0 matters: a
// negative answer would make IncomingRtpPacket refuse the packet.
class NullRtpData : public RtpData {
 public:
  int32_t OnPayloadData(const uint8_t*, uint16_t, const TavroRtcRTPHeader*) override { return 0; }
  bool OnRecovered(const uint8_t*, int) override { return true; }
};

class NullRtpFeedback : public RtpFeedback {
 public:
  // Has to differ from -1, which would be taken for a failed decoder.
  int32_t OnDecoderInit(int32_t, int8_t, const char[kRtpPayloadNameSize], int, uint8_t,
                        uint32_t) override {
    return 0;
  }
  void OnSsrcChanged(int32_t, uint32_t) override {}
  void OnCsrcChanged(int32_t, uint32_t, bool) override {}
  void OnResetStatistics(uint32_t) override {}
};

}  // namespace

// One shared object without state, created on first use; it must not be deleted.
RtpData* NullObjectRtpData() {
  static NullRtpData null_rtp_data;
  return &null_rtp_data;
}

RtpFeedback* NullObjectRtpFeedback() {
  static NullRtpFeedback null_rtp_feedback;
  return &null_rtp_feedback;
}

// The replacements for null callbacks are put in before the strategy and the receiver get the
// pointers, since both keep using them. The caller owns the returned receiver.
RtpReceiver* RtpReceiver::CreateVideoReceiver(int32_t id, Clock* clock,
                                              RtpData* incoming_payload_callback,
                                              RtpFeedback* incoming_messages_callback,
                                              RTPPayloadRegistry* rtp_payload_registry) {
  if (incoming_payload_callback == nullptr) incoming_payload_callback = NullObjectRtpData();
  if (incoming_messages_callback == nullptr) incoming_messages_callback = NullObjectRtpFeedback();
  return new RtpReceiverImpl(id, clock, incoming_messages_callback, rtp_payload_registry,
                             new RTPReceiverVideo(id, incoming_payload_callback));
}

// Works like CreateVideoReceiver; audio_feedback is passed on as it is and may be null.
RtpReceiver* RtpReceiver::CreateAudioReceiver(int32_t id, Clock* clock,
                                              RtpAudioFeedback* audio_feedback,
                                              RtpData* incoming_payload_callback,
                                              RtpFeedback* incoming_messages_callback,
                                              RTPPayloadRegistry* rtp_payload_registry) {
  if (incoming_payload_callback == nullptr) incoming_payload_callback = NullObjectRtpData();
  if (incoming_messages_callback == nullptr) incoming_messages_callback = NullObjectRtpFeedback();
  return new RtpReceiverImpl(id, clock, incoming_messages_callback, rtp_payload_registry,
                             new RTPReceiverAudio(id, incoming_payload_callback, audio_feedback));
}

// Some zeros carry meaning: last_receive_time_ 0 says that no packet was accepted yet, and ssrc_ 0
// together with the registry's last type -1 marks the first packet ever.
RtpReceiverImpl::RtpReceiverImpl(int32_t id, Clock* clock, RtpFeedback* incoming_messages_callback,
                                 RTPPayloadRegistry* rtp_payload_registry,
                                 RTPReceiverStrategy* rtp_media_receiver)
    : clock_(clock),
      rtp_payload_registry_(rtp_payload_registry),
      rtp_media_receiver_(rtp_media_receiver),
      id_(id),
      cb_rtp_feedback_(incoming_messages_callback),
      critical_section_rtp_receiver_(CriticalSectionWrapper::Create()),
      last_receive_time_(0),
      last_received_payload_length_(0),
      ssrc_(0),
      num_csrcs_(0),
      last_received_timestamp_(0),
      last_received_frame_time_ms_(0),
      last_received_sequence_number_(0),
      nack_method_(0) {
  memset(&last_media_payload_copy_, 0, sizeof(last_media_payload_copy_));
  TAVRO_CHECK(clock_ != nullptr);
  TAVRO_CHECK(rtp_payload_registry_ != nullptr);
  memset(current_remote_csrc_, 0, sizeof(current_remote_csrc_));
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id, "%s created", "RtpReceiverImpl");
}

RtpReceiverImpl::~RtpReceiverImpl() {
  // Reports the CSRCs still listed as gone, so that a listener does not keep them after the
  // receiver.
  for (int i = 0; i < num_csrcs_; ++i) cb_rtp_feedback_->OnCsrcChanged(id_, current_remote_csrc_[i], false);
  Trace::Add(kTraceMemory, kTraceRtpRtcp, id_, "%s deleted", "~RtpReceiverImpl");
  // The strategy goes first, then the lock (declared after it, so it would go first).
  rtp_media_receiver_.reset();
}

int32_t RtpReceiverImpl::RegisterReceivePayload(const char payload_name[kRtpPayloadNameSize],
                                                int8_t payload_type, uint32_t frequency,
                                                uint8_t channels, uint32_t rate) {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  bool created_new_payload = false;
  int32_t result = rtp_payload_registry_->RegisterReceivePayload(
      payload_name, payload_type, frequency, channels, rate, &created_new_payload);
  // The strategy hears of a type only if the registry built a new codec entry, so not for RED,
  // ulpfec or a repeated registration.
  if (created_new_payload &&
      rtp_media_receiver_->OnNewPayloadTypeCreated(payload_name, payload_type, frequency) != 0) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s failed to register payload",
               "RegisterReceivePayload");
    return -1;
  }
  return result;
}

int32_t RtpReceiverImpl::DeRegisterReceivePayload(int8_t payload_type) {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  return rtp_payload_registry_->DeRegisterReceivePayload(payload_type);
}

// For audio the handler is the strategy object itself, so the pointer is good only as long as this
// receiver.
TelephoneEventHandler* RtpReceiverImpl::TelephoneEvents() {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  return rtp_media_receiver_->TelephoneEvents();
}

int32_t RtpReceiverImpl::NackMode() const {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  return nack_method_;
}

void RtpReceiverImpl::SetNackMode(int32_t mode) {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  nack_method_ = mode;
}

// Returns true for accepted packets and for empty ones of unknown type; false for invalid
// arguments, an unknown type with payload, a decoder that could not be set up or a refusal by the
// strategy. Source, payload type and CSRCs are updated before parsing, so they may have changed
// even when the packet is then refused.
bool RtpReceiverImpl::IncomingRtpPacket(const RTPHeader& rtp_header, const uint8_t* payload,
                                        int payload_length, PayloadUnion payload_specific,
                                        bool in_order, int64_t arrival_time_ms,
                                        uint8_t format_version) {
  // Padding may not reach into the header, payloads travel on as 16-bit lengths, and the
  // CSRC list holds what an RTP header can carry.
  if (payload_length < 0 || payload_length > 0xFFFF || (payload_length > 0 && payload == nullptr) ||
      rtp_header.paddingLength > payload_length || rtp_header.numCSRCs > kRtpCsrcSize) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "%s invalid argument", "IncomingRtpPacket");
    return false;
  }
  // For RED this byte names the type of the first block; an empty payload gives 0 instead of a
  // read.
  const uint8_t first_payload_byte = payload_length > 0 ? payload[0] : 0;
  bool is_red = false;
  bool is_first_packet = false;

  TavroRtcRTPHeader rtp_header_with_type;
  rtp_header_with_type.header = rtp_header;
  rtp_header_with_type.arrivalTimeMs = arrival_time_ms;
  rtp_header_with_type.formatVersion = format_version;

  // Nearly every packet changes nothing: the same source and payload type as before and no
  // CSRCs. Those are recognised under one lock, with the same result as the checks below.
  bool unchanged = false;
  {
    CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
    const int8_t last_received_payload_type = rtp_payload_registry_->last_received_payload_type();
    // This must be kept in line with the conditions in CheckSSRCChanged, CheckPayloadChanged and
    // CheckCSRC, as those are skipped when it holds. RED, comfort-noise and event packets take the
    // long way, because the last type stays that of the media codec.
    unchanged = ssrc_ == rtp_header.ssrc && !(last_received_payload_type == -1 && ssrc_ == 0) &&
                static_cast<int8_t>(rtp_header.payloadType) == last_received_payload_type &&
                rtp_header.numCSRCs == 0 && num_csrcs_ == 0;
    if (unchanged) {
      is_first_packet = IsFirstPacketLocked(rtp_header);
      // The same specifics CheckPayloadChanged would give for an unchanged type; they replace what
      // the caller passed.
      payload_specific = last_media_payload_copy_;
    }
  }
  if (!unchanged) {
    // Has to come first: it needs the previous payload type, which CheckPayloadChanged overwrites,
    // and it clears the timestamp and sequence number that IsFirstPacketLocked reads.
    CheckSSRCChanged(rtp_header);
    bool should_reset_statistics = false;
    if (CheckPayloadChanged(rtp_header, first_payload_byte, &is_red, &payload_specific,
                            &should_reset_statistics) == -1) {
      if (payload_length == 0) return true;  // a keep-alive
      if (invalid_payload_type_lines.Due(DropCounter::MonotonicMs())) {
        Trace::Add(kTraceWarning, kTraceRtpRtcp, id_, "%s received invalid payloadtype",
                   "IncomingRtpPacket");
      }
      return false;
    }
    if (should_reset_statistics) cb_rtp_feedback_->OnResetStatistics(ssrc_);
    CheckCSRC(rtp_header_with_type);
    CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
    is_first_packet = IsFirstPacketLocked(rtp_header);
  }

  // The audio strategy answers with its data callback's own code: any negative one refuses.
  if (rtp_media_receiver_->ParseRtp(&rtp_header_with_type, payload_specific, is_red, payload,
                                    static_cast<uint16_t>(payload_length), clock_->NowMs(),
                                    is_first_packet) < 0) {
    // Leaving here keeps the receive time, timestamp and sequence number of the last accepted
    // packet.
    return false;
  }

  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  last_receive_time_ = clock_->NowMs();
  // payload_length includes the padding: 172 bytes with 12 of padding count as 160. The check at
  // the top keeps this from going below zero.
  last_received_payload_length_ = static_cast<uint16_t>(payload_length - rtp_header.paddingLength);
  // Late or repeated packets still renew the receive time, but do not move timestamp and sequence
  // number backwards.
  if (in_order) {
    // Packets of one frame share a timestamp, so the frame time is taken from the first of them to
    // arrive.
    if (last_received_timestamp_ != rtp_header.timestamp) {
      last_received_timestamp_ = rtp_header.timestamp;
      last_received_frame_time_ms_ = clock_->NowMs();
    }
    last_received_sequence_number_ = rtp_header.sequenceNumber;
  }
  return true;
}

// The caller holds the lock. True for the first packet accepted, or for the direct successor with
// a new timestamp. After number 100 with timestamp 3000, number 101 with 6000 starts a frame;
// number 102 with 6000 does not, since after a gap the start cannot be told.
bool RtpReceiverImpl::IsFirstPacketLocked(const RTPHeader& rtp_header) const {
  // Without wrap handling: the packet after 65535 does not count as the next one.
  return last_receive_time_ == 0 ||
         (static_cast<int>(last_received_sequence_number_) + 1 == rtp_header.sequenceNumber &&
          last_received_timestamp_ != rtp_header.timestamp);
}

int32_t RtpReceiverImpl::Energy(uint8_t array_of_energy[kRtpCsrcSize]) const {
  // Receiver before strategy, as everywhere.
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  return rtp_media_receiver_->Energy(array_of_energy);
}

// Reads the video side of the union, so the answer has a meaning only for a video receiver.
RtpVideoCodecTypes RtpReceiverImpl::VideoCodecType() const {
  PayloadUnion media_specific;
  rtp_media_receiver_->LastMediaPayload(&media_specific);
  return media_specific.Video.videoCodecType;
}

uint32_t RtpReceiverImpl::Timestamp() const {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  return last_received_timestamp_;
}

// The arrival time of the newest in-order timestamp, not of the last packet, cut to 32 bits. It is
// 0 before the first packet.
int32_t RtpReceiverImpl::LastReceivedTimeMs() const {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  return static_cast<int32_t>(last_received_frame_time_ms_);
}

uint32_t RtpReceiverImpl::SSRC() const {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  return ssrc_;
}

// The caller's array must have room for kRtpCsrcSize entries; the number filled is returned.
int32_t RtpReceiverImpl::CSRCs(uint32_t csrcs[kRtpCsrcSize]) const {
  CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
  TAVRO_CHECK(num_csrcs_ <= kRtpCsrcSize);
  if (num_csrcs_ > 0) memcpy(csrcs, current_remote_csrc_, sizeof(uint32_t) * num_csrcs_);
  return num_csrcs_;
}

// Detects a new source, clears what belonged to the old one and reports the change. Sets up the
// decoder again only if the new source goes on with the same payload type; a different type is
// left to CheckPayloadChanged.
void RtpReceiverImpl::CheckSSRCChanged(const RTPHeader& rtp_header) {
  bool new_ssrc = false;
  bool re_initialize_decoder = false;
  char payload_name[kRtpPayloadNameSize];
  // Video payloads keep these defaults for the OnDecoderInit call below.
  uint8_t channels = 1;
  uint32_t rate = 0;
  {
    CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
    const int8_t last_received_payload_type = rtp_payload_registry_->last_received_payload_type();
    // The second condition is for a first packet whose SSRC is 0: it equals the initial ssrc_ and
    // would otherwise not be reported as a source.
    if (ssrc_ != rtp_header.ssrc || (last_received_payload_type == -1 && ssrc_ == 0)) {
      // A new source, or the first packet ever.
      new_ssrc = true;
      // Called with the lock held and with the old SSRC, as ssrc_ is replaced further down.
      cb_rtp_feedback_->OnResetStatistics(ssrc_);
      last_received_timestamp_ = 0;
      last_received_sequence_number_ = 0;
      last_received_frame_time_ms_ = 0;
      // With the type unchanged CheckPayloadChanged will return early, so the old source's decoder
      // state would carry over if nothing were done here. For example, source A sends type 111 and
      // then B does too. For the very first source there is no decoder to renew.
      if (ssrc_ != 0 && rtp_header.payloadType == static_cast<uint8_t>(last_received_payload_type)) {
        re_initialize_decoder = true;
        RtpUtility::Payload payload;
        if (!rtp_payload_registry_->PayloadTypeToPayload(rtp_header.payloadType, &payload)) return;
        memcpy(payload_name, payload.name, kRtpPayloadNameSize);
        payload_name[kRtpPayloadNameSize - 1] = 0;
        if (payload.audio) {
          channels = payload.typeSpecific.Audio.channels;
          rate = payload.typeSpecific.Audio.rate;
        }
      }
      ssrc_ = rtp_header.ssrc;
    }
  }
  // The callbacks below run after the lock is released, the new source being announced before its
  // decoder. A failed decoder is only traced; the packet goes on.
  if (new_ssrc) cb_rtp_feedback_->OnSsrcChanged(id_, rtp_header.ssrc);
  if (re_initialize_decoder &&
      cb_rtp_feedback_->OnDecoderInit(id_, static_cast<int8_t>(rtp_header.payloadType), payload_name,
                                      rtp_header.payloadClockRate, channels, rate) == -1) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_, "Failed to create decoder for payload type:%d",
               rtp_header.payloadType);
  }
}

// Finds the codec specifics for the packet and sets up the decoder when the codec changed. Returns
// -1 for an unknown type, RED within RED or a decoder that could not be set up. *specific_payload
// is left as passed in when the strategy discards the change without filling it.
int32_t RtpReceiverImpl::CheckPayloadChanged(const RTPHeader& rtp_header, uint8_t first_payload_byte,
                                             bool* is_red, PayloadUnion* specific_payload,
                                             bool* should_reset_statistics) {
  bool re_initialize_decoder = false;
  char payload_name[kRtpPayloadNameSize];
  int8_t payload_type = static_cast<int8_t>(rtp_header.payloadType);
  {
    CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
    const int8_t last_received_payload_type = rtp_payload_registry_->last_received_payload_type();
    if (payload_type == last_received_payload_type) {
      *specific_payload = last_media_payload_copy_;
      *is_red = false;
      return 0;
    }
    if (payload_type == rtp_payload_registry_->red_payload_type()) {
      *is_red = true;
      // The top bit of a RED block header says whether more blocks follow and is masked off: 0xEF
      // gives type 111.
      payload_type = static_cast<int8_t>(first_payload_byte & 0x7F);
      if (payload_type == rtp_payload_registry_->red_payload_type()) return -1;  // RED in RED
      // The codec is unchanged, but *is_red stays true so that ParseRtp can deal with the block
      // header.
      if (payload_type == last_received_payload_type) {
        *specific_payload = last_media_payload_copy_;
        return 0;
      }
    }
    bool should_discard_changes = false;
    rtp_media_receiver_->CheckPayloadTypeChange(payload_type, specific_payload,
                                                should_reset_statistics, &should_discard_changes);
    // The strategy claims types that are no codec change, for audio events and comfort noise.
    // Returning before the last type is stored lets the following speech packet count as
    // unchanged.
    if (should_discard_changes) {
      *is_red = false;
      return 0;
    }
    RtpUtility::Payload payload;
    if (!rtp_payload_registry_->PayloadTypeToPayload(static_cast<uint8_t>(payload_type), &payload)) {
      return -1;
    }
    memcpy(payload_name, payload.name, kRtpPayloadNameSize);
    payload_name[kRtpPayloadNameSize - 1] = 0;
    // The registry's last type, the strategy's payload and the local copy are set together under
    // the lock. The short path in IncomingRtpPacket hands out the copy whenever the type matches,
    // so one must not change without the others.
    rtp_payload_registry_->set_last_received_payload_type(payload_type);
    rtp_media_receiver_->SetLastMediaPayload(payload.typeSpecific);
    last_media_payload_copy_ = payload.typeSpecific;
    *specific_payload = payload.typeSpecific;
    if (!payload.audio) {
      // The call also records the type, so it belongs here once per change and must not be
      // repeated as a mere query.
      if (rtp_payload_registry_->SameMediaPayloadType(static_cast<uint8_t>(payload_type))) {
        return 0;  // the same video codec as before: no decoder change
      }
    }
    *should_reset_statistics = true;
    re_initialize_decoder = true;
  }
  // Runs without the lock because it ends in the feedback callback; that is why name and specifics
  // were copied out above.
  if (re_initialize_decoder &&
      rtp_media_receiver_->InitializeDecoder(cb_rtp_feedback_, id_, payload_type, payload_name,
                                             *specific_payload) == -1) {
    return -1;
  }
  return 0;
}

// Compares the packet's CSRC list with the stored one and reports the differences. With {10, 20}
// stored and {20, 30} arriving, 30 is reported as joined and then 10 as left, while 20 causes no
// call.
void RtpReceiverImpl::CheckCSRC(const TavroRtcRTPHeader& rtp_header) {
  if (!rtp_media_receiver_->ReportsCsrcChanges(rtp_header.header.payloadType)) return;
  int32_t num_csrcs_diff = 0;
  uint32_t old_remote_csrc[kRtpCsrcSize];
  uint8_t old_num_csrcs = 0;
  {
    CriticalSectionScoped lock(critical_section_rtp_receiver_.get());
    // The old list is copied and the new one stored under the lock, so the comparison and the
    // callbacks can run without it.
    old_num_csrcs = num_csrcs_;
    if (old_num_csrcs > 0) memcpy(old_remote_csrc, current_remote_csrc_, num_csrcs_ * sizeof(uint32_t));
    const uint8_t num_csrcs = rtp_header.header.numCSRCs;
    if (num_csrcs > 0 && num_csrcs <= kRtpCsrcSize) {
      memcpy(current_remote_csrc_, rtp_header.header.arrOfCSRCs, num_csrcs * sizeof(uint32_t));
    }
    if (num_csrcs > 0 || old_num_csrcs > 0) {
      // The operands are promoted to int, so going from 3 to 1 gives -2 and not a wrapped value.
      num_csrcs_diff = num_csrcs - old_num_csrcs;
      num_csrcs_ = num_csrcs;
    } else {
      return;  // no change
    }
  }

  bool have_called_callback = false;
  // Every CSRC that joined.
  for (uint8_t i = 0; i < rtp_header.header.numCSRCs; ++i) {
    const uint32_t csrc = rtp_header.header.arrOfCSRCs[i];
    bool found = false;
    for (uint8_t j = 0; j < old_num_csrcs; ++j) {
      if (csrc == old_remote_csrc[j]) {
        found = true;
        break;
      }
    }
    // A CSRC of 0 is not reported by value; it shows up only through the count below.
    if (!found && csrc) {
      have_called_callback = true;
      cb_rtp_feedback_->OnCsrcChanged(id_, csrc, true);
    }
  }
  // Every CSRC that left.
  for (uint8_t i = 0; i < old_num_csrcs; ++i) {
    const uint32_t csrc = old_remote_csrc[i];
    bool found = false;
    for (uint8_t j = 0; j < rtp_header.header.numCSRCs; ++j) {
      if (csrc == rtp_header.header.arrOfCSRCs[j]) {
        found = true;
        break;
      }
    }
    if (!found && csrc) {
      have_called_callback = true;
      cb_rtp_feedback_->OnCsrcChanged(id_, csrc, false);
    }
  }
  if (!have_called_callback) {
    // Only the count changed (zero CSRCs joined or left).
    if (num_csrcs_diff > 0) {
      // With nothing stored and {0} arriving the difference is 1, which is reported as CSRC 0
      // joined. An identical list has difference 0 and makes no call.
      cb_rtp_feedback_->OnCsrcChanged(id_, 0, true);
    } else if (num_csrcs_diff < 0) {
      cb_rtp_feedback_->OnCsrcChanged(id_, 0, false);
    }
  }
}

}  // namespace TavroRTC
