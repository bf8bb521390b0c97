/*
 * Processes the payload of audio RTP packets and passes speech, comfort noise and, if wanted,
 * telephone events on to the data callback. OnNewPayloadTypeCreated teaches it which numbers mean
 * events or comfort noise; until then those members are -1. For a changed payload type
 * CheckPayloadTypeChange runs before ParseRtp and tells the receiver whether the media codec
 * really changed. TelephoneEventPayloadType and CNGPayloadType take the lock themselves, so they
 * are called here without it.
 */
#include "modules/rtp_rtcp/source/rtp_receiver_audio.h"

#include <cstring>

#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// Events above this are not tones a decoder plays.
const uint8_t kMaxDecodableEvent = 15;
// Shorter payloads are comfort noise: no RTP worth keeping a stream alive for.
const uint16_t kMinAlivePayloadLength = 10;
// Bytes per event: ParseRtp steps through the payload by this and reads the first two bytes of
// each event.
const size_t kTelephoneEventLength = 4;

}  // namespace

RTPReceiverAudio::RTPReceiverAudio(int32_t id, RtpData* data_callback,
                                   RtpAudioFeedback* audio_feedback)
    : RTPReceiverStrategy(data_callback),
      id_(id),
      last_received_frequency_(8000),
      telephone_event_forward_to_decoder_(false),
      telephone_event_payload_type_(-1),
      cng_nb_payload_type_(-1),
      cng_wb_payload_type_(-1),
      cng_swb_payload_type_(-1),
      cng_fb_payload_type_(-1),
      cng_payload_type_(-1),
      num_energy_(0),
      current_remote_energy_(),
      audio_feedback_(audio_feedback),
      last_payload_length_(0) {
  memset(&last_payload_, 0, sizeof(last_payload_));
  // Gives the initial payload the same 8000 Hz that PayloadClockRate reports before the first
  // media packet.
  last_payload_.Audio.frequency = 8000;
}

RTPReceiverAudio::~RTPReceiverAudio() {}

void RTPReceiverAudio::SetTelephoneEventForwardToDecoder(bool forward) {
  CriticalSectionScoped cs(crit_sect_.get());
  telephone_event_forward_to_decoder_ = forward;
}

bool RTPReceiverAudio::TelephoneEventForwardToDecoder() const {
  CriticalSectionScoped cs(crit_sect_.get());
  return telephone_event_forward_to_decoder_;
}

bool RTPReceiverAudio::TelephoneEventPayloadType(int8_t payload_type) const {
  CriticalSectionScoped cs(crit_sect_.get());
  return telephone_event_payload_type_ == payload_type;
}

bool RTPReceiverAudio::TelephoneEventReported(uint8_t key) const {
  CriticalSectionScoped cs(crit_sect_.get());
  return telephone_event_reported_.count(key) != 0;
}

// Returns false and leaves *frequency alone for other types. The call also records the type, so a
// change shows once: after 8000 Hz comfort noise, the first query for the 16000 Hz type sets
// *type_changed and the next one does not. The first comfort noise ever is no change.
bool RTPReceiverAudio::CNGPayloadType(int8_t payload_type, uint32_t* frequency,
                                      bool* type_changed) {
  CriticalSectionScoped cs(crit_sect_.get());
  *type_changed = false;
  uint32_t rate = 0;
  // Unregistered comfort-noise slots hold -1 too and would otherwise match.
  if (payload_type == -1) return false;
  if (payload_type == cng_nb_payload_type_) {
    rate = 8000;
  } else if (payload_type == cng_wb_payload_type_) {
    rate = 16000;
  } else if (payload_type == cng_swb_payload_type_) {
    rate = 32000;
  } else if (payload_type == cng_fb_payload_type_) {
    rate = 48000;
  } else {
    return false;
  }
  *frequency = rate;
  if (cng_payload_type_ != -1 && cng_payload_type_ != payload_type) *type_changed = true;
  cng_payload_type_ = payload_type;
  return true;
}

// Called by RtpReceiverImpl when the registry has built a new entry. Comfort noise has a payload
// type for each clock rate, so the frequency picks the slot; a rate outside the four fails the
// check.
int32_t RTPReceiverAudio::OnNewPayloadTypeCreated(const char payload_name[kRtpPayloadNameSize],
                                                  int8_t payload_type, uint32_t frequency) {
  CriticalSectionScoped cs(crit_sect_.get());
  if (RtpUtility::StringCompare(payload_name, "telephone-event", 15)) {
    telephone_event_payload_type_ = payload_type;
  }
  if (RtpUtility::StringCompare(payload_name, "cn", 2)) {
    switch (frequency) {
      case 8000: cng_nb_payload_type_ = payload_type; break;
      case 16000: cng_wb_payload_type_ = payload_type; break;
      case 32000: cng_swb_payload_type_ = payload_type; break;
      case 48000: cng_fb_payload_type_ = payload_type; break;
      default: TAVRO_CHECK(false) << "unexpected comfort-noise clock rate";
    }
  }
  return 0;
}

// Only -1 from the callback counts as failure.
int32_t RTPReceiverAudio::InitializeDecoder(RtpFeedback* callback, int32_t id,
                                            int8_t payload_type,
                                            const char payload_name[kRtpPayloadNameSize],
                                            const PayloadUnion& specific_payload) const {
  if (callback->OnDecoderInit(id, payload_type, payload_name,
                              static_cast<int>(specific_payload.Audio.frequency),
                              specific_payload.Audio.channels,
                              specific_payload.Audio.rate) == -1) {
    Trace::Add(kTraceError, kTraceRtpRtcp, id_,
               "Failed to create video decoder for payload type:%d", payload_type);
    return -1;
  }
  return 0;
}

// Setting *should_discard_changes makes the receiver keep its last media payload type, so speech
// that resumes after an event or comfort noise does not set up the decoder anew. Another
// comfort-noise type asks for a statistics reset. For ordinary codecs both flags stay false and
// *specific_payload is untouched.
void RTPReceiverAudio::CheckPayloadTypeChange(int8_t payload_type, PayloadUnion* specific_payload,
                                              bool* should_reset_statistics,
                                              bool* should_discard_changes) {
  *should_reset_statistics = false;
  *should_discard_changes = false;
  if (TelephoneEventPayloadType(payload_type)) {
    *should_discard_changes = true;  // events do not change the media payload
    return;
  }
  uint32_t frequency = 0;
  bool type_changed = false;
  if (CNGPayloadType(payload_type, &frequency, &type_changed)) {
    // Only the clock rate is replaced; the other fields stay as the caller passed them.
    specific_payload->Audio.frequency = frequency;
    *should_reset_statistics = type_changed;
    *should_discard_changes = true;
  }
}

// The rate of the last packet that had a payload and was no telephone event.
int RTPReceiverAudio::PayloadClockRate() const {
  CriticalSectionScoped cs(crit_sect_.get());
  return static_cast<int>(last_received_frequency_);
}

// Returns 1 below 10 payload bytes and 0 from 10 on. Before the first packet the length is 0, so
// the answer is 1.
int32_t RTPReceiverAudio::AliveState() const {
  CriticalSectionScoped cs(crit_sect_.get());
  return last_payload_length_ < kMinAlivePayloadLength ? 1 : 0;
}

// False for event packets, which makes CheckCSRC leave the known CSRC list as it is.
bool RTPReceiverAudio::ReportsCsrcChanges(uint8_t payload_type) const {
  return !TelephoneEventPayloadType(static_cast<int8_t>(payload_type));
}

// The caller's array needs room for kRtpCsrcSize bytes. ParseRtp caps the count, which is what the
// check relies on.
int RTPReceiverAudio::Energy(uint8_t array_of_energy[kRtpCsrcSize]) const {
  CriticalSectionScoped cs(crit_sect_.get());
  TAVRO_CHECK(num_energy_ <= kRtpCsrcSize) << "num_energy_ <= kRtpCsrcSize";
  if (num_energy_ > 0) memcpy(array_of_energy, current_remote_energy_, num_energy_);
  return num_energy_;
}

int32_t RTPReceiverAudio::ParseRtp(TavroRtcRTPHeader* rtp_header,
                                   const PayloadUnion& specific_payload, bool is_red,
                                   const uint8_t* payload, uint16_t payload_length,
                                   int64_t /*timestamp_ms*/, bool /*is_first_packet*/) {
  {
    CriticalSectionScoped cs(crit_sect_.get());
    // The CSRC count stands for the energy count; values never come from the packet.
    rtp_header->type.Audio.numEnergy = rtp_header->header.numCSRCs;
    num_energy_ = rtp_header->type.Audio.numEnergy;
    // Keeps the copy here and the one in Energy within their arrays.
    if (num_energy_ > kRtpCsrcSize) num_energy_ = kRtpCsrcSize;
    if (num_energy_ > 0) {
      memcpy(current_remote_energy_, rtp_header->type.Audio.arrOfEnergy, num_energy_);
    }
    last_payload_length_ = payload_length;
  }
  // Empty packets have been counted for AliveState and end here; the code below reads payload[0].
  if (payload_length == 0) return 0;

  const bool telephone_event_packet =
      TelephoneEventPayloadType(static_cast<int8_t>(rtp_header->header.payloadType));
  if (telephone_event_packet) {
    CriticalSectionScoped cs(crit_sect_.get());
    // RFC 4733 2.3: a whole number of 4-byte events.
    if (payload_length % kTelephoneEventLength != 0) return -1;
    // 8 bytes are two events; of 44 bytes, eleven events, the first ten are read.
    size_t number_of_events = payload_length / kTelephoneEventLength;
    if (number_of_events > kMaxEventsPerPacket) number_of_events = kMaxEventsPerPacket;
    for (size_t n = 0; n < number_of_events; ++n) {
      const uint8_t event = payload[n * kTelephoneEventLength];
      const bool end = (payload[n * kTelephoneEventLength + 1] & 0x80) != 0;
      auto it = telephone_event_reported_.find(event);
      // An event is held from its first packet without the end bit until one with it. Repeats of
      // the start change nothing, and repeated end packets find no entry and add none, so a
      // finished event is not opened again.
      if (it != telephone_event_reported_.end()) {
        if (end) telephone_event_reported_.erase(it);
      } else if (!end) {
        telephone_event_reported_.insert(event);
      }
    }
    // Only tones a decoder can play go on, and only when asked for.
    if (!telephone_event_forward_to_decoder_) return 0;
    // The set is ordered, so begin() is the lowest event in progress: with {3, 40} the packet goes
    // on, with {40} it stops here. A packet that ends the last event leaves the set empty and is
    // not passed on.
    if (telephone_event_reported_.empty() ||
        *telephone_event_reported_.begin() > kMaxDecodableEvent) {
      return 0;
    }
  }
  {
    CriticalSectionScoped cs(crit_sect_.get());
    // Events do not alter the media clock rate.
    if (!telephone_event_packet) last_received_frequency_ = specific_payload.Audio.frequency;
  }
  uint32_t cng_frequency = 0;
  bool type_changed = false;
  if (CNGPayloadType(static_cast<int8_t>(rtp_header->header.payloadType), &cng_frequency,
                     &type_changed)) {
    rtp_header->type.Audio.isCNG = true;
    rtp_header->frameType = kAudioFrameCN;
  } else {
    rtp_header->type.Audio.isCNG = false;
    rtp_header->frameType = kAudioFrameSpeech;
  }
  // In RED a clear top bit marks the last block header, which is one byte long. If the first byte
  // already has it clear, there is a single block: of 161 bytes, 160 are passed on under the type
  // in that byte. With the bit set the payload goes on whole.
  if (is_red && (payload[0] & 0x80) == 0) {
    // One block: its payload type, then the block.
    rtp_header->header.payloadType = payload[0];
    return data_callback_->OnPayloadData(payload + 1, static_cast<uint16_t>(payload_length - 1),
                                         rtp_header);
  }
  rtp_header->type.Audio.channel = specific_payload.Audio.channels;
  return data_callback_->OnPayloadData(payload, payload_length, rtp_header);
}

}  // namespace TavroRTC
