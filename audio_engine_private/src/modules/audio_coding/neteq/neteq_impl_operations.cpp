// NetEq's decode and playout operations: the 10 ms output cycle over the decision, the decode
// of the extracted packets (with the AAC ring), and the normal, merge, expand, accelerate,
// pre-emptive expand, comfort-noise, DTMF and alternative-concealment steps.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common_audio/int16_ring_buffer.h"
#include "modules/audio_coding/neteq/accelerate.h"
#include "modules/audio_coding/neteq/background_noise.h"
#include "modules/audio_coding/neteq/buffer_level_filter.h"
#include "modules/audio_coding/neteq/comfort_noise.h"
#include "modules/audio_coding/neteq/decision_logic.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/delay_manager.h"
#include "modules/audio_coding/neteq/dtmf_buffer.h"
#include "modules/audio_coding/neteq/expand.h"
#include "modules/audio_coding/neteq/local_cng.h"
#include "modules/audio_coding/neteq/merge.h"
#include "modules/audio_coding/neteq/neteq_impl.h"
#include "modules/audio_coding/neteq/neteq_impl_internal.h"
#include "modules/audio_coding/neteq/normal.h"
#include "modules/audio_coding/neteq/packet_buffer.h"
#include "modules/audio_coding/neteq/post_decode_vad.h"
#include "modules/audio_coding/neteq/preemptive_expand.h"
#include "modules/audio_coding/neteq/recap.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "modules/audio_coding/neteq/time_stretch.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

using neteq_impl_internal::AacFrameLength;
using neteq_impl_internal::IsCngMode;

// 0.9 * 16384 = 14745.6, rounded up to 14746. DoAccelerate passes it to accelerate_ before each
// Process call.
const int kAccelerateCorrelationThreshold = 14746;  // 0.9 in Q14

}  // namespace

// Runs one output block: GetDecision picks an operation and packets, Decode fills decoded_buffer_,
// and the Do method for that operation writes algorithm_buffer_. That is appended to sync_buffer_,
// from which the block is read. The packets in packet_list belong to this call, so each return
// path empties the list first. The Do methods also set last_mode_, which most of the steps after
// the switch depend on.
int NetEqImpl::GetAudioInternal(size_t max_length, int16_t* output, int* samples_per_channel,
                                int* num_channels, int& transport_flag_change) {
  PacketList packet_list;
  DtmfEvent dtmf_event;
  Operations operation = kUndefined;
  bool play_dtmf = false;
  const int decision = GetDecision(&operation, &packet_list, &dtmf_event, &play_dtmf);
  if (decision != 0) {
    Trace::Add(kTraceWarning, kTraceAudioCoding, -1, "GetDecision return value %d", decision);
    PacketBuffer::DeleteAllPackets(&packet_list);
    return decision;
  }

  int decoded_length = 0;
  AudioDecoder::SpeechType speech_type = AudioDecoder::kSpeech;
  // Decode can replace the operation, for example with kExpand when decoding fails, so
  // last_operation_, the statistics and the switch below must use the value it leaves. Its error
  // does not stop the block: concealment is still played and the code is returned at the end.
  const int error =
      Decode(&packet_list, &operation, &decoded_length, &speech_type, transport_flag_change);
  last_operation_ = operation;
  stats_.CorrectSlotOperation(operation);

  // For kRfc3389Cng, Decode returns early and leaves the packet in the list, so a non-empty list
  // here means that new noise parameters have arrived. Such a block has no decoded speech for
  // local_cng_ to learn from.
  const bool sid_frame = operation == kRfc3389Cng && !packet_list.empty();
  vad_->Classify(decoded_buffer_.get(), decoded_length, speech_type, sid_frame, fs_hz_);
  if (!sid_frame && decoded_length > 0) {
    local_cng_->SetMode(vad_->signal_class());
    local_cng_->Update(decoded_buffer_.get(), decoded_length, fs_hz_);
  }

  // The operations append to this buffer, so samples left from the previous block would otherwise
  // be played again.
  algorithm_buffer_->Clear();
  int result = 0;
  switch (operation) {
    case kNormal:
      DoNormal(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
      break;
    case kMerge:
      DoMerge(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
      break;
    case kExpand:
      result = DoExpand(play_dtmf);
      break;
    case kAccelerate:
      result = DoAccelerate(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf);
      break;
    case kPreemptiveExpand: {
      int lower = 0, higher = 0;
      delay_manager_->BufferLimits(&lower, &higher);
      const int target = delay_manager_->TargetLevel();
      const int level = buffer_level_filter_->filtered_current_level();
      // Levels carry 8 fraction bits, and the result is how many whole units the buffer is short,
      // 0 when it is not short. With target 1024, lower limit 768 and level 300, both differences
      // are 724, and 724 >> 8 = 2. DoPreemptiveExpand needs at least 2 to insert noise instead of
      // stretching.
      const int n = std::max(0, std::min(target - level, lower + 256 - level)) >> 8;
      result = DoPreemptiveExpand(decoded_buffer_.get(), decoded_length, speech_type, play_dtmf,
                                  n);
      break;
    }
    case kRfc3389Cng:
    case kRfc3389CngNoPacket:
      result = DoRfc3389Cng(&packet_list, play_dtmf);
      break;
    case kCodecInternalCng:
      DoCodecInternalCng();
      break;
    case kDtmf:
      result = DoDtmf(dtmf_event, &play_dtmf);
      break;
    case kDecoderPlc:
      DoAlternativePlc(false);
      break;
    case kDecoderPlcAdvance:
      DoAlternativePlc(true);
      break;
    case kRepeatAudioAdvance:
    case kRepeatAudio:
      if (operation == kRepeatAudioAdvance)
        sync_buffer_->IncreaseEndTimestamp(output_size_samples_);
      // Copies the newest output block in the sync buffer, so with 160 samples per block the last
      // 160 are pushed again. Only the advancing variant moves the end timestamp, which makes the
      // repeat stand in for a block of the stream.
      algorithm_buffer_->PushBackFromIndex(*sync_buffer_,
                                           sync_buffer_->Size() - output_size_samples_);
      expand_->Reset();
      break;
    case kUndefined:
      Trace::Add(kTraceError, kTraceAudioCoding, -1, "Invalid operation kUndefined.");
      break;
  }
  // Negative results abandon the block before anything from algorithm_buffer_ reaches the sync
  // buffer. The positive codes 9 and 10 from failed stretches pass on, and their audio is still
  // played.
  if (result < 0) {
    PacketBuffer::DeleteAllPackets(&packet_list);
    return result;
  }

  // last_mode_ already describes this block. Leaving RFC 3389 noise ends the comfort_noise_ state,
  // but local_cng_ survives an expand because DoExpand mixes from it through AddToExpand.
  if (last_mode_ != kModeRfc3389Cng) {
    comfort_noise_->Reset();
    if (last_mode_ != kModeExpand) local_cng_->Reset();
  }

  // After an expand, or after noise was inserted by DoPreemptiveExpand, algorithm_buffer_ is empty
  // here: those paths push into sync_buffer_ themselves, and this call then adds nothing.
  sync_buffer_->PushBack(*algorithm_buffer_);

  const size_t channels = sync_buffer_->Channels();
  size_t n = static_cast<size_t>(output_size_samples_) * channels;
  size_t per_channel = output_size_samples_;
  if (max_length < n) {
    TAVRO_LOG(LS_WARNING) << "Output array is too short. " << max_length << " < "
                          << output_size_samples_ << " * " << channels;
    n = max_length;
    per_channel = max_length / channels;
  }
  const size_t read = sync_buffer_->GetNextAudioInterleaved(per_channel, output);
  *num_channels = static_cast<int>(channels);
  // A block is delivered whole or not at all: a read of any other length is replaced with silence
  // and reported as 19. The timestamps and the noise estimate below are then left as they were.
  if (read != static_cast<size_t>(output_size_samples_)) {
    if (underrun_lines_.Due(clock_->NowMs())) {
      Trace::Add(kTraceError, kTraceAudioCoding, -1,
                 "samples_from_sync (%d) != output_size_samples_ (%d)", static_cast<int>(read),
                 output_size_samples_);
    }
    std::memset(output, 0, n * sizeof(int16_t));
    *samples_per_channel = output_size_samples_;
    PacketBuffer::DeleteAllPackets(&packet_list);
    return 19;
  }
  *samples_per_channel = output_size_samples_;

  const size_t overlap = expand_->overlap_length();
  // The next expand or merge needs overlap samples that are not yet played. When fewer remain, the
  // read position is set so that exactly overlap samples lie ahead of it; with a size of 1000 and
  // an overlap of 10 it becomes 990.
  if (sync_buffer_->FutureLength() < overlap) {
    if (overlap_lines_.Due(clock_->NowMs())) {
      Trace::Add(kTraceError, kTraceVoice, 0,
                 "%s buffer size(%d) future len(%d) expand overlap len(%d) last mode(d)",
                 "GetAudioInternal", static_cast<int>(sync_buffer_->Size()),
                 static_cast<int>(sync_buffer_->FutureLength()), static_cast<int>(overlap));
    }
    sync_buffer_->AssertSize(overlap);
    sync_buffer_->set_next_index(sync_buffer_->Size() - overlap);
  }

  // DoDtmf clears play_dtmf, so a block that is already a pure tone does not get the tone written
  // a second time.
  if (play_dtmf) result = DtmfOverdub(dtmf_event, channels, output);

  // Merge, expand and successful stretches leave the noise estimate alone, since their samples are
  // partly made up or altered here. Comfort noise is left out as well when receive_mode_ is 2.
  if (last_mode_ == kModeNormal || last_mode_ == kModeAccelerateFailed ||
      last_mode_ == kModeStretchFailed || (receive_mode_ != 2 && IsCngMode(last_mode_))) {
    background_noise_->Estimate(*sync_buffer_, *vad_);
  }

  // Marks the end of the tone samples already in the sync buffer. DtmfOverdub compares this index
  // with the read position to find where its own tone has to begin.
  if (operation == kDtmf) sync_buffer_->set_dtmf_index(sync_buffer_->Size());

  // The next sample to play lies FutureLength() samples before the end of the buffer, so its
  // timestamp is end - future: with end 16000 and 80 samples left, 15920. The arithmetic is
  // unsigned and wraps with the RTP timestamp.
  const uint32_t end = sync_buffer_->end_timestamp();
  const uint32_t future = static_cast<uint32_t>(sync_buffer_->FutureLength());
  const uint32_t noise = static_cast<uint32_t>(decision_logic_->generated_noise_samples);
  uint32_t t;
  // DoExpand adds samples without moving the end timestamp, so end - future would run backwards
  // during concealment. The playout time is therefore advanced by one block directly.
  if (last_mode_ == kModeExpand) {
    t = end + output_size_samples_ + noise - future;
    playout_timestamp_ += output_size_samples_;
  } else {
    if (receive_mode_ == 2 && IsCngMode(last_mode_)) {
      t = end + output_size_samples_ + noise - future;
    } else {
      t = end - future;
    }
    // The signed difference keeps playout time from going back and still works across the 32-bit
    // wrap: from 4294967200 to 64 the difference is 160, which counts as forward.
    if (static_cast<int32_t>(t - playout_timestamp_) > 0) playout_timestamp_ = t;
  }
  // Takes t even when playout_timestamp_ was held back above, so the two can differ until playout
  // catches up.
  next_playout_timestamp_ = t;

  // Runs after the timestamps are updated and after the DTMF overdub, because it is given both the
  // new playout time and the finished output buffer.
  if (recap_enabled_ && recap_) {
    recap_->SetStopTimestamp(playout_timestamp_);
    int recap_samples = 0, recap_channels = 0;
    recap_->GetAudio(max_length, fs_hz_, channels, output, &recap_samples, &recap_channels);
    recap_->SetPacketDuration(decoder_frame_length_);
  }

  if (!IsCngMode(last_mode_)) cng_level_adjusted_ = false;

  PacketBuffer::DeleteAllPackets(&packet_list);
  // A decode error takes precedence over the result of the playout step. In both cases the output
  // already holds a full block.
  if (error != 0) return error;
  return result;
}

// ------------------------------------------------------------------------------------------
// Decoding

int NetEqImpl::Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
                      AudioDecoder::SpeechType* speech_type, int& transport_flag_change) {
  *speech_type = AudioDecoder::kSpeech;
  // Stays null when the list is empty or starts with a comfort-noise packet; nothing is then
  // decoded and *decoded_length remains 0.
  AudioDecoder* decoder = nullptr;
  if (!packet_list->empty() &&
      !decoder_database_->IsComfortNoise(packet_list->front()->header.payloadType)) {
    const uint8_t pt = packet_list->front()->header.payloadType;
    decoder = decoder_database_->GetDecoder(pt);
    // A speech packet in the list must have a registered decoder; one without it is a broken
    // invariant, not a stream error, so it is not turned into concealment.
    TAVRO_CHECK(decoder != nullptr);
    bool new_decoder = false;
    decoder_database_->SetActiveDecoder(pt, &new_decoder);
    if (new_decoder) {
      const DecoderDatabase::DecoderInfo* info = decoder_database_->GetDecoderInfo(pt);
      TAVRO_CHECK(info != nullptr);
      // Must happen before any decoding, since the operations size their work by fs_hz_ and by the
      // channel count of algorithm_buffer_.
      if (info->fs_hz != fs_hz_ || decoder->channels() != algorithm_buffer_->Channels()) {
        SetSampleRateAndChannels(info->fs_hz, decoder->channels());
      }
      // A new decoder restarts the time line at timestamp_. Without this, GetAudioInternal would
      // compare the new stream's times with the old playout time and could refuse to advance.
      sync_buffer_->set_end_timestamp(timestamp_);
      playout_timestamp_ = next_playout_timestamp_ = timestamp_;
    }
  }
  // A one-shot request. It is handled after the decoder is chosen, so that Init reaches the one
  // about to be used, and before the first decode.
  if (reset_decoder_) {
    if (decoder) decoder->Init();
    if (AudioDecoder* cng = decoder_database_->GetActiveCngDecoder()) cng->Init();
    reset_decoder_ = false;
  }
  // The packets stay in the list because DoRfc3389Cng reads the noise parameters from them.
  // *decoded_length keeps the 0 set by the caller.
  if (*operation == kRfc3389Cng) return 0;

  *decoded_length = 0;
  // Called for its effect on the decoder's state, which then passes through one concealed frame
  // before real data. The samples are not kept: *decoded_length is still 0, so DecodeLoop writes
  // over them from the start of the buffer.
  if (*operation == kMerge && decoder && decoder->HasDecodePlc()) {
    decoder->DecodePlc(1, decoded_buffer_.get());
  }
  int error = 0;
  // Lets the check below tell packets that were taken but gave no audio from a list that
  // DecodeLoop never touched, such as one starting with comfort noise.
  const size_t packets_before = packet_list->size();
  if (decoder) {
    error = DecodeLoop(packet_list, operation, decoder, decoded_length, speech_type,
                       transport_flag_change);
  }
  if (*decoded_length == 0 && packet_list->size() < packets_before) {
    // The packets taken gave no audio (dropped as too long, or a payload shorter than one
    // sample of every channel): conceal as for lost ones rather than play nothing.
    sync_buffer_->IncreaseEndTimestamp(decoder_frame_length_);
    *operation = kExpand;
  }
  // DecodeLoop reports a decoder failure as a length of -1, not through its return value. The
  // length is reset to 0 so that the later steps see an empty block and kExpand covers it.
  if (*decoded_length < 0) {
    *decoded_length = 0;
    // The lost packet still stood for a stretch of the stream. Moving the end by the last known
    // frame length keeps later timestamps in line.
    sync_buffer_->IncreaseEndTimestamp(decoder_frame_length_);
    const int c = decoder ? decoder->ErrorCode() : 0;
    if (c != 0) {
      // 12 means that the decoder gave its own code, kept in decoder_error_code_; 13 means that it
      // failed without one.
      error = 12;
      decoder_error_code_ = c;
    } else {
      error = 13;
    }
    if (decode_failure_line_due_) {
      TAVRO_LOG(LS_WARNING) << "DecodeLoop" << " failed" << ": " << "error_code" << "=" << c
                            << ", " << "packet_list->size()" << "=" << packet_list->size() << "; "
                            << failed_decodes_.SinceLastLine() << " since the last line, "
                            << failed_decodes_.Total() << " in all";
    }
    *operation = kExpand;
  }
  // The length counts samples of all channels while timestamps count one channel: 960 stereo
  // samples move the end by 480. Codec comfort noise does not move it. After the failure paths
  // above the length is 0, so the frame they added is not counted twice.
  if (*speech_type != AudioDecoder::kComfortNoise) {
    sync_buffer_->IncreaseEndTimestamp(
        static_cast<uint32_t>(*decoded_length / static_cast<int>(sync_buffer_->Channels())));
  }
  return error;
}

// Turns decoder output of one size into frames of exactly g samples by way of the ring, and
// returns g whether or not the decode worked. A failed AAC decode therefore does not reach
// DecodeLoop as a negative length; it shows up as silence once the ring runs short.
int NetEqImpl::DecodeAac(const Packet& packet, AudioDecoder* decoder, int16_t* out,
                         AudioDecoder::SpeechType* speech_type) {
  const int g = AacFrameLength(packet.header.payloadType);
  if (!aac_ring_buffer_) {
    // For type 75, g is 960. The ring starts with 960 zeros, so a first decode of 1024 samples
    // leaves 1984; this call reads the 960 zeros and 1024 remain. The next such packet ends with
    // 1088, a surplus of 64 more.
    aac_ring_buffer_.reset(new Int16RingBuffer(2048, true));
    std::vector<int16_t> zeros(g, 0);
    aac_ring_buffer_->Append(zeros.data(), g);  // the AAC path runs one frame behind
  }
  if (!aac_frame_buffer_) aac_frame_buffer_.reset(new int16_t[kMaxAacFrame]);
  // A frame that the decoder still holds is older than this packet's audio, so it has to enter the
  // ring first. The decode below then reuses aac_frame_buffer_.
  if (decoder->HasBufferedFrame()) {
    const int n = decoder->GetBufferedFrame(aac_frame_buffer_.get());
    if (n > 0) AppendToAacRing(aac_frame_buffer_.get(), std::min(n, kMaxAacFrame), g);
  }
  // A payload of 0 or 1 byte is not given to the decoder; the call then just plays off what the
  // ring holds.
  if (packet.payload_length > 1) {
    const int16_t n = static_cast<int16_t>(decoder->Decode(
        packet.payload, packet.payload_length, aac_frame_buffer_.get(), speech_type));
    if (n > 0) AppendToAacRing(aac_frame_buffer_.get(), std::min<int>(n, kMaxAacFrame), g);
  }
  if (aac_ring_buffer_->HasAtLeast(g)) {
    aac_ring_buffer_->Read(out, g);
  } else {
    // A sender of undecodable AAC underflows the ring on every packet: one line per burst.
    if (aac_underflows_.Count(clock_->NowMs())) {
      Trace::Add(kTraceWarning, kTraceAudioCoding, -1, "Underflow in NetEQ for AAC decoder");
    }
    // Part of a frame is not played: with 500 samples in the ring and g at 960, the output is
    // silence and the 500 are discarded. The initial one-frame delay is gone after that, and the
    // next decoded frame is played directly.
    std::memset(out, 0, g * sizeof(int16_t));
    aac_ring_buffer_->Clear();
  }
  return g;
}

// Each access unit leaves its surplus over a frame (64 samples of AAC-LC's 1024, 128 of
// HE-AAC's 2048, per channel) in the ring; the sender's empty "no new data" packets play it
// off. A sender that leaves them out makes the ring grow for as long as it sends, so beyond
// kAacRingMaxFrames frames the oldest whole frames are dropped.
void NetEqImpl::AppendToAacRing(const int16_t* samples, int count, int frame) {
  // Counted in samples of all channels, like frame and count.
  const uint32_t bound = static_cast<uint32_t>(kAacRingMaxFrames * frame);
  uint32_t dropped = 0;
  // Makes room from the oldest end. With a frame of 960, 3000 samples held, 1024 arriving and a
  // bound of 3840, one pass drops 960 and 3064 are held after the append. Dropping whole frames
  // keeps the channels in step. The loop also ends on an empty ring, so the new samples are
  // appended in full even if they alone exceed the bound.
  while (aac_ring_buffer_->size() > 0 && aac_ring_buffer_->size() + count > bound) {
    const uint32_t n = std::min(aac_ring_buffer_->size(), static_cast<uint32_t>(frame));
    aac_ring_buffer_->Consume(n);
    dropped += n;
  }
  aac_ring_buffer_->Append(samples, static_cast<uint32_t>(count));
  if (dropped > 0 && aac_ring_drops_.Count(clock_->NowMs(), dropped)) {
    TAVRO_LOG(LS_WARNING) << "AAC ring full: dropped " << dropped << " samples, "
                          << aac_ring_drops_.Total() << " in all; frame=" << frame
                          << ", bound=" << bound;
  }
}

// Estimates before decoding how many samples, over all channels, a packet will produce, so that
// DecodeLoop can drop one that does not fit. A result of 0 means that the packet is not rejected
// in advance; DecodeLoop still trims whatever is decoded.
int NetEqImpl::SamplesToDecode(const Packet& packet, AudioDecoder* decoder) const {
  if (packet.sync_packet) return 0;  // silence of the current frame length, trimmed to fit
  if (packet.primary && IsAacPayloadType(packet.header.payloadType))
    return AacFrameLength(packet.header.payloadType);
  int duration = 0;
  if (!packet.primary)
    duration = decoder->PacketDurationRedundant(packet.payload, packet.payload_length);
  // Also the fallback for a redundant packet whose own duration query gave nothing usable.
  if (duration <= 0) duration = decoder->PacketDuration(packet.payload, packet.payload_length);
  if (duration <= 0) return 0;  // not known: the decode goes through the scratch buffer
  // The duration comes from what the payload claims, so the product is formed in 64 bits. A
  // duration of 960 in stereo gives 1920; a huge one is capped at the int maximum, which still
  // exceeds the space left and gets the packet dropped.
  const int64_t samples =
      static_cast<int64_t>(duration) * static_cast<int64_t>(decoder->channels());
  return static_cast<int>(std::min<int64_t>(samples, std::numeric_limits<int>::max()));
}

// Decodes packets from the front of the list one after another into decoded_buffer_, stopping at
// the first comfort-noise packet, which stays in the list. Each packet popped is deleted here on
// every path. A decoder failure gives *decoded_length = -1 and a return of 0; a decode larger than
// the space gives 20 and keeps the samples that fit.
int NetEqImpl::DecodeLoop(PacketList* packet_list, Operations* operation, AudioDecoder* decoder,
                          int* decoded_length, AudioDecoder::SpeechType* speech_type,
                          int& transport_flag_change) {
  (void)operation;
  const int channels = static_cast<int>(decoder->channels());
  const int capacity = static_cast<int>(decoded_buffer_length_);
  while (!packet_list->empty() &&
         !decoder_database_->IsComfortNoise(packet_list->front()->header.payloadType)) {
    Packet* packet = packet_list->front();
    packet_list->pop_front();
    // Never negative, because no more than the space left is added for each packet.
    const int space = capacity - *decoded_length;
    const int needed = SamplesToDecode(*packet, decoder);
    if (needed > space) {
      // Decoders write what the payload says: a packet that does not fit is not decoded.
      if (oversized_drops_.Count(clock_->NowMs())) {
        TAVRO_LOG(LS_WARNING) << "DecodeLoop" << " dropped" << ": " << "payload_type" << "="
                              << static_cast<int>(packet->header.payloadType) << ", "
                              << "samples" << "=" << needed << ", " << "space" << "=" << space
                              << ", " << "dropped" << "=" << oversized_drops_.Total();
      }
      delete packet;
      continue;
    }
    int16_t* out = decoded_buffer_.get() + *decoded_length;
    // A decode that might not fit the space left goes through the scratch buffer and is
    // trimmed, so nothing is ever written past the decode buffer.
    const bool via_scratch = space < kMaxFrameSize * channels;
    int16_t* target = via_scratch ? scratch_buffer_.get() : out;
    int n;
    if (packet->sync_packet) {
      // A sync packet has no audio of its own and stands for one silent frame as long as the last
      // one decoded.
      n = decoder_frame_length_ * channels;
      std::memset(target, 0, std::min(n, kMaxFrameSize * channels) * sizeof(int16_t));
    } else if (packet->primary) {
      // Reports a switch to the caller as 1 or -1 and leaves its variable alone when nothing
      // changed. Redundant packets do not take part, so they cannot signal a switch.
      if (packet->transport_flag != last_transport_flag_) {
        transport_flag_change = packet->transport_flag ? 1 : -1;
        last_transport_flag_ = packet->transport_flag;
      }
      if (IsAacPayloadType(packet->header.payloadType)) {
        n = DecodeAac(*packet, decoder, target, speech_type);
      } else {
        n = decoder->Decode(packet->payload, packet->payload_length, target, speech_type);
        // An empty payload that decodes to nothing is played as one silent frame. Left at 0, it
        // would make Decode treat the packet as lost and start concealment.
        if (n == 0 && packet->payload_length == 0) {
          n = decoder_frame_length_ * channels;
          std::memset(target, 0, n * sizeof(int16_t));
        }
      }
    } else {
      n = decoder->DecodeRedundant(packet->payload, packet->payload_length, target, speech_type);
    }
    // Copied because the packet is deleted before the log line below needs the value.
    const int payload_length = packet->payload_length;
    delete packet;
    stats_.RecordDecode(n > 0);
    if (n < 0) {
      // A sender can make every packet fail: this line and the one Decode writes for the same
      // failure come once per burst.
      decode_failure_line_due_ = failed_decodes_.Count(clock_->NowMs());
      if (decode_failure_line_due_) {
        TAVRO_LOG(LS_WARNING) << "Decode" << " failed" << ": " << "decode_length" << "=" << n
                              << ", " << "payload_length" << "=" << payload_length;
      }
      *decoded_length = -1;
      // One failure gives up the whole block: the packets still waiting are deleted, and the -1
      // also discards samples decoded earlier in this loop.
      PacketBuffer::DeleteAllPackets(packet_list);
      return 0;
    }
    if (n > 0) {
      // The kept count is cut to the space and then to whole sample groups: 7 decoded samples in
      // stereo with room for 10 give 7 / 2 * 2 = 6.
      const bool too_much = n > space;
      // Only whole sample groups (a sample of every channel) are kept: a multi-channel PCM
      // payload that ends inside one decodes to a partial group at its end.
      const int kept = std::min(n, space) / channels * channels;
      if (via_scratch && kept > 0) std::memcpy(out, target, kept * sizeof(int16_t));
      *decoded_length += kept;
      if (n >= channels) {  // a frame length of 0 would divide the next insert by zero
        decoder_frame_length_ = n / channels;
        stats_.SetFrameSamples(decoder_frame_length_);
      }
      if (too_much) {
        // A payload that decodes to more than it announced can come in every block.
        if (decoded_too_much_lines_.Due(clock_->NowMs())) {
          Trace::Add(kTraceWarning, kTraceAudioCoding, -1, "Decoded too much");
        }
        // The buffer is full, so the remaining packets cannot be used. What was kept still plays,
        // while 20 travels back through Decode as the error for this block.
        PacketBuffer::DeleteAllPackets(packet_list);
        return 20;
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------------------------------------
// Playout operations

void NetEqImpl::DoNormal(const int16_t* decoded, size_t decoded_length,
                         AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  // Process needs the mode of the previous block to join the audio to it, so last_mode_ may change
  // only after this call.
  normal_->Process(decoded, decoded_length, last_mode_, mute_factor_array_.get(),
                   algorithm_buffer_.get());
  // An empty block keeps the previous mode, so a run of codec comfort noise is not broken by it.
  if (decoded_length > 0) last_mode_ = kModeNormal;
  if (speech_type == AudioDecoder::kComfortNoise ||
      (last_mode_ == kModeCodecInternalCng && decoded_length == 0)) {
    last_mode_ = kModeCodecInternalCng;
  }
  // The tone generator keeps its state only while a tone is being played, which lets one event run
  // on over several blocks.
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

void NetEqImpl::DoMerge(int16_t* decoded, size_t decoded_length,
                        AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  // Joins the decoded audio to the concealment that came before it. The returned length differs
  // from the decoded one by the samples that the overlap added or took away, and that difference
  // goes into the expand statistics.
  const int new_length =
      merge_->Process(decoded, decoded_length, mute_factor_array_.get(), algorithm_buffer_.get());
  const int added = new_length - static_cast<int>(decoded_length);
  // A mute factor of 0 means that the concealment had faded out completely, so the difference
  // counts as noise instead of voice. This has to be read before expand_ is reset below.
  if (expand_->MuteFactor(0) != 0) {
    stats_.AddExpandedVoiceSamples(added);
  } else {
    stats_.AddExpandedNoiseSamples(added);
  }
  last_mode_ = speech_type == AudioDecoder::kComfortNoise ? kModeCodecInternalCng : kModeMerge;
  expand_->Reset();
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

// Adds concealment until a full output block plus the overlap lies ahead of the read position:
// with an overlap of 10, a block of 80 and 50 samples left, 50 < 90 and another round runs. If
// enough is left already, nothing is generated and last_mode_ stays. expand_ is not reset here, so
// consecutive losses continue the same fade.
int NetEqImpl::DoExpand(bool play_dtmf) {
  const size_t overlap = expand_->overlap_length();
  // Written without a subtraction: a future shorter than the overlap (a block that decoded to
  // nothing) must be refilled, not wrap around and skip the concealment.
  while (sync_buffer_->FutureLength() < overlap + static_cast<size_t>(output_size_samples_)) {
    algorithm_buffer_->Clear();
    const int r = expand_->Process(algorithm_buffer_.get());
    const size_t length = algorithm_buffer_->Size();
    // Mixes in local noise before the samples enter the sync buffer; the buffer is passed too
    // because the overlap reaches into its end.
    local_cng_->AddToExpand(length, overlap, algorithm_buffer_.get(), sync_buffer_.get());
    if (expand_->MuteFactor(0) != 0) {
      stats_.AddExpandedVoiceSamples(static_cast<int>(length));
    } else {
      stats_.AddExpandedNoiseSamples(static_cast<int>(length));
    }
    last_mode_ = kModeExpand;
    if (r < 0) return r;
    // Pushed here, not by GetAudioInternal, because the loop condition depends on the new future
    // length. The clear that follows prevents a second push.
    sync_buffer_->PushBack(*algorithm_buffer_);
    algorithm_buffer_->Clear();
  }
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  return 0;
}

// Shortens the block to bring down the buffer level. Signal class 2 with at least one frame of
// audio is cut straight to the length needed; other blocks go through the time stretcher, which
// may remove nothing.
int NetEqImpl::DoAccelerate(int16_t* decoded, size_t decoded_length,
                            AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t per_channel = decoded_length / channels;
  int result = 0;
  if (vad_->signal_class() == 2 && per_channel >= static_cast<size_t>(decoder_frame_length_)) {
    // What is needed to play this block and still leave the overlap: with an overlap of 10, a
    // block of 160 and 30 samples left, 140. It can be negative, so it is raised to at least 20 *
    // fs_mult_ before the unsigned conversion. From 320 samples, 140 are kept and 180 counted as
    // removed.
    const int wanted = static_cast<int>(expand_->overlap_length()) + output_size_samples_ -
                       static_cast<int>(sync_buffer_->FutureLength());
    const size_t keep = std::min(per_channel, static_cast<size_t>(std::max(wanted, 20 * fs_mult_)));
    algorithm_buffer_->PushBackInterleaved(decoded, keep * channels);
    AudioMultiVector tail(channels);
    // The first and the last keep samples are faded into each other over their full length. The
    // result begins like the start of the block and ends like its end, so it joins the audio on
    // both sides.
    tail.PushBackInterleaved(decoded + (per_channel - keep) * channels, keep * channels);
    algorithm_buffer_->CrossFade(tail, keep);
    stats_.AddAcceleratedSamples(static_cast<int>(per_channel - keep));
    last_mode_ = kModeAcceleratedLowEnergy;
  } else {
    size_t borrowed = 0;
    const size_t ms30 = 240 * fs_mult_;
    // The stretcher is given at least 30 ms. At fs_mult_ 2 that is 480 samples per channel, so a
    // block of 320 is moved up by 160 and the last 160 of the sync buffer go in front of it.
    // memmove is needed because the two ranges can overlap.
    if (per_channel < ms30) {
      borrowed = ms30 - per_channel;
      std::memmove(decoded + borrowed * channels, decoded, decoded_length * sizeof(int16_t));
      sync_buffer_->ReadInterleavedFromEnd(borrowed, decoded);
      decoded_length = ms30 * channels;
    }
    accelerate_->SetCorrelationThreshold(kAccelerateCorrelationThreshold);
    size_t removed = 0;
    const TimeStretch::ReturnCodes r =
        accelerate_->Process(decoded, decoded_length, algorithm_buffer_.get(), &removed);
    stats_.AddAcceleratedSamples(static_cast<int>(removed));
    switch (r) {
      case TimeStretch::kStretched: last_mode_ = kModeAccelerated; break;
      case TimeStretch::kStretchedQuiet: last_mode_ = kModeAcceleratedLowEnergy; break;
      case TimeStretch::kNotStretched: last_mode_ = kModeAccelerateFailed; break;
      case TimeStretch::kStretchError:
        last_mode_ = kModeAccelerateFailed;
        result = 9;
        break;
    }
    if (borrowed > 0) {
      const size_t length = algorithm_buffer_->Size();
      // The whole result is shorter than what was borrowed: it goes back over the start of the
      // borrowed stretch, and PushFrontZeros gets the shortfall, 60 for a result of 100 with 160
      // borrowed. algorithm_buffer_ ends up empty.
      if (length < borrowed) {
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, sync_buffer_->Size() - borrowed);
        sync_buffer_->PushFrontZeros(borrowed - length);
        algorithm_buffer_->PopFront(length);
      } else {
        // The first borrowed samples return to their place and just the rest is left to push. If
        // 480 samples became 380 with 160 borrowed, 160 are written back and 220 remain; without
        // the PopFront the borrowed part would play twice.
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed,
                                     sync_buffer_->Size() - borrowed);
        algorithm_buffer_->PopFront(borrowed);
      }
    }
  }
  // Overrides the stretch result, so that the following block sees a comfort-noise period.
  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = kModeCodecInternalCng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return result;
}

// Lengthens the audio to raise the buffer level. When the buffer is short by two units or more and
// the signal and payload type allow it, whole blocks of local noise are put before the decoded
// audio; otherwise the time stretcher adds samples.
int NetEqImpl::DoPreemptiveExpand(int16_t* decoded, size_t decoded_length,
                                  AudioDecoder::SpeechType speech_type, bool play_dtmf,
                                  int packets_short) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t per_channel = decoded_length / channels;
  int result = 0;
  const uint8_t pt = current_rtp_payload_type_;
  bool done = false;
  // The insertion below handles a single channel, so multi-channel audio goes to the stretcher, as
  // do AAC and types 120 to 122.
  if (vad_->signal_class() > 0 && packets_short > 1 && per_channel > 80 && channels == 1 &&
      !IsAacPayloadType(pt) && pt != 120 && pt != 121 && pt != 122) {
    local_cng_->Reset();
    const size_t xfade = std::min<size_t>(20 * fs_mult_, decoded_length);
    const size_t future = sync_buffer_->FutureLength();
    // Two frames of noise plus the fade length, rounded down to whole output blocks. With a frame
    // of 320, a fade of 40 and blocks of 160, 680 / 160 = 4. The fade then uses up 40 samples, so
    // 4 * 160 - 40 = 600 are counted as added.
    const int blocks = (2 * decoder_frame_length_ + static_cast<int>(xfade)) / output_size_samples_;
    for (int i = 0; i < blocks; ++i) {
      local_cng_->FillCng(output_size_samples_, std::min<size_t>(20 * fs_mult_, future),
                          algorithm_buffer_.get(), sync_buffer_.get());
      // Each block enters the sync buffer before the next is generated, so FillCng continues from
      // the noise just written.
      sync_buffer_->PushBack(*algorithm_buffer_);
      algorithm_buffer_->Clear();
    }
    if (decoded_length - xfade <= 5280 && xfade <= 480) {
      // Cross-fade the end of the sync buffer into the decoded block, then append the rest
      // through the sync buffer's own PushBack: the oldest samples drop out and the buffer
      // keeps its length.
      const size_t fade_len = std::min(xfade, sync_buffer_->Size());
      AudioMultiVector joined(1);
      joined.PushBackFromIndex(*sync_buffer_, sync_buffer_->Size() - fade_len);
      AudioMultiVector block(1);
      block.PushBackInterleaved(decoded, decoded_length);
      joined.CrossFade(block, fade_len);
      // The faded part replaces samples already in the buffer, so it must be taken off joined
      // before the remainder is pushed. algorithm_buffer_ stays empty, and GetAudioInternal adds
      // nothing more.
      sync_buffer_->ReplaceAtIndex(joined, fade_len, sync_buffer_->Size() - fade_len);
      joined.PopFront(fade_len);
      sync_buffer_->PushBack(joined);
      stats_.AddPreemptiveSamples(blocks * output_size_samples_ - static_cast<int>(xfade));
      last_mode_ = kModeStretchedLowEnergy;
      done = true;
    }
  }
  if (!done) {
    size_t borrowed = 0;
    size_t old_borrowed = 0;
    const size_t ms30 = 240 * fs_mult_;
    if (per_channel < ms30) {
      borrowed = ms30 - per_channel;
      const size_t future = sync_buffer_->FutureLength();
      // The part of the borrowed samples that was already played: with 160 borrowed and 100 still
      // unplayed, 60. Process is told so because it cannot usefully change audio that has gone
      // out.
      old_borrowed = borrowed > future ? borrowed - future : 0;
      std::memmove(decoded + borrowed * channels, decoded, decoded_length * sizeof(int16_t));
      sync_buffer_->ReadInterleavedFromEnd(borrowed, decoded);
      decoded_length = ms30 * channels;
    }
    size_t added = 0;
    const TimeStretch::ReturnCodes r = preemptive_expand_->Process(
        decoded, decoded_length, old_borrowed, algorithm_buffer_.get(), &added);
    stats_.AddPreemptiveSamples(static_cast<int>(added));
    switch (r) {
      case TimeStretch::kStretched: last_mode_ = kModeStretched; break;
      case TimeStretch::kStretchedQuiet: last_mode_ = kModeStretchedLowEnergy; break;
      case TimeStretch::kNotStretched: last_mode_ = kModeStretchFailed; break;
      case TimeStretch::kStretchError:
        last_mode_ = kModeStretchFailed;
        result = 10;
        break;
    }
    // The start of the result goes back over the borrowed samples and the lengthened remainder is
    // left for GetAudioInternal to push.
    if (borrowed > 0) {
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_buffer_->Size() - borrowed);
      algorithm_buffer_->PopFront(borrowed);
    }
  }
  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = kModeCodecInternalCng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return result;
}

// Plays one block of comfort noise. A packet in the list first updates the noise parameters; with
// an empty list, as for kRfc3389CngNoPacket, the block is generated without an update.
int NetEqImpl::DoRfc3389Cng(PacketList* packet_list, bool play_dtmf) {
  const size_t overlap = expand_->overlap_length();
  if (!packet_list->empty()) {
    // What a sender puts here can be wrong on every block: each kind of fault is counted and
    // logged once per burst.
    if (packet_list->size() > 1 &&
        extra_cng_packets_.Count(clock_->NowMs(), packet_list->size() - 1)) {
      Trace::Add(kTraceError, kTraceVoice, 0,
                 "%s packet_list size(%d); %llu dropped since the last line, %llu in all",
                 "DoRfc3389Cng", static_cast<int>(packet_list->size()),
                 static_cast<unsigned long long>(extra_cng_packets_.SinceLastLine()),
                 static_cast<unsigned long long>(extra_cng_packets_.Total()));
      for (const Packet* p : *packet_list) {
        Trace::Add(kTraceError, kTraceVoice, 0, "%s payloadtype(%d)", "DoRfc3389Cng",
                   p->header.payloadType);
      }
    }
    Packet* packet = packet_list->front();
    packet_list->pop_front();
    // The first packet carries the parameters; the others are dropped.
    PacketBuffer::DeleteAllPackets(packet_list);
    if (!decoder_database_->IsComfortNoise(packet->header.payloadType)) {
      // Counted once here, with the answer reused for the second log line, so that one packet does
      // not count twice.
      const bool line_due = unsupported_cng_packets_.Count(clock_->NowMs());
      if (line_due) {
        Trace::Add(kTraceWarning, kTraceVoice, 0,
                   "%s payloadtype(%d) not supported; %llu since the last line, %llu in all",
                   "DoRfc3389Cng", packet->header.payloadType,
                   static_cast<unsigned long long>(unsupported_cng_packets_.SinceLastLine()),
                   static_cast<unsigned long long>(unsupported_cng_packets_.Total()));
      }
      // Rates other than 8000, 16000 and 32000 use the 48 kHz type.
      const NetEqDecoder kind = fs_hz_ == 8000    ? kDecoderCNG8kHz
                                : fs_hz_ == 16000 ? kDecoderCNG16kHz
                                : fs_hz_ == 32000 ? kDecoderCNG32kHz
                                                  : kDecoderCNG48kHz;
      const uint8_t cng_pt = decoder_database_->GetRtpPayloadType(kind);
      if (cng_pt == DecoderDatabase::kRtpPayloadTypeError) {
        // No comfort noise registered for this rate: the packet is dropped and local comfort
        // noise plays.
        delete packet;
        packet = nullptr;
      } else {
        // The payload is kept and relabelled with the registered comfort-noise type for the
        // current rate, so that UpdateParameters treats it as one.
        packet->header.payloadType = cng_pt;
        if (line_due) {
          Trace::Add(kTraceWarning, kTraceVoice, 0, "%s payloadtype(%d) corrected, fs %u",
                     "DoRfc3389Cng", cng_pt, static_cast<unsigned>(fs_hz_));
        }
      }
    }
    if (packet &&
        comfort_noise_->UpdateParameters(packet) == ComfortNoise::kCngInternalError) {
      if (failed_cng_updates_.Count(clock_->NowMs())) {
        TAVRO_LOG(LS_WARNING) << "UpdateParameters" << " failed" << "; "
                              << failed_cng_updates_.SinceLastLine() << " since the last line, "
                              << failed_cng_updates_.Total() << " in all";
      }
      algorithm_buffer_->Zeros(output_size_samples_);
      return -comfort_noise_->internal_error_code();
    }
  }
  // FillCng fades over overlap samples at the end of the sync buffer, so that many must be there.
  // The read position has been moved by force, and local_cng_ starts afresh instead of continuing
  // its earlier noise.
  if (sync_buffer_->FutureLength() < overlap) {
    sync_buffer_->AssertSize(overlap);
    sync_buffer_->set_next_index(sync_buffer_->Size() - overlap);
    local_cng_->Reset();
  }
  local_cng_->FillCng(output_size_samples_, overlap, algorithm_buffer_.get(), sync_buffer_.get());
  expand_->Reset();
  last_mode_ = kModeRfc3389Cng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  return 0;
}

// Calls the active decoder without a payload so that it produces its own comfort noise. With no
// active decoder, or after a failure, the length is 0 and normal_ has to fill the block from
// nothing.
void NetEqImpl::DoCodecInternalCng() {
  int length = 0;
  if (AudioDecoder* decoder = decoder_database_->GetActiveDecoder()) {
    AudioDecoder::SpeechType type;
    length = decoder->Decode(nullptr, 0, decoded_buffer_.get(), &type);
    if (length < 0) length = 0;  // a failure plays as nothing decoded
    length = std::min(length, static_cast<int>(decoded_buffer_length_));
  }
  // Still needs the mode of the previous block, so last_mode_ is set afterwards.
  normal_->Process(decoded_buffer_.get(), length, last_mode_, mute_factor_array_.get(),
                   algorithm_buffer_.get());
  last_mode_ = kModeCodecInternalCng;
  expand_->Reset();
}

// Fills the block with tone alone. On success it clears *play_dtmf, which keeps GetAudioInternal
// from also running DtmfOverdub on the output.
int NetEqImpl::DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf) {
  int r = 0;
  // Init runs just for the first block of an event; later blocks carry on with the same generator.
  if (!dtmf_tone_generator_->initialized()) {
    r = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (r == 0) r = dtmf_tone_generator_->Generate(output_size_samples_, algorithm_buffer_.get());
  if (r < 0) {
    algorithm_buffer_->Zeros(output_size_samples_);
    return r;
  }
  // The tone takes the place of stream audio, and as nothing was decoded for it, the end timestamp
  // has to be moved here.
  sync_buffer_->IncreaseEndTimestamp(output_size_samples_);
  expand_->Reset();
  last_mode_ = kModeDtmf;
  *play_dtmf = false;
  return 0;
}

// Conceals with the decoder's own PLC, or with one block of zeros if the decoder has none.
// last_mode_ is left as it was, and the next operation continues from the mode before the loss.
void NetEqImpl::DoAlternativePlc(bool increase_timestamp) {
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  int n;
  if (decoder && decoder->HasDecodePlc()) {
    n = decoder->DecodePlc(1, plc_buffer_.get());
    // An error or an empty result adds no samples and moves no timestamp.
    if (n < 1) {
      n = 0;
    } else {
      n = std::min(n, static_cast<int>(decoded_buffer_length_));
      algorithm_buffer_->PushBackInterleaved(plc_buffer_.get(), n);
    }
  } else {
    n = output_size_samples_;
    algorithm_buffer_->Zeros(n);
    stats_.AddZeroSamples(n);
  }
  if (increase_timestamp) sync_buffer_->IncreaseEndTimestamp(n);
  expand_->Reset();
}

// Writes the tone over the finished output, replacing the speech there instead of adding to it.
// Samples before out_index are left alone.
int NetEqImpl::DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels,
                           int16_t* output) const {
  size_t out_index = 0;
  size_t length = output_size_samples_;
  // With a tone index of 500, a read index of 420 and a block of 160, out_index is 80 and the tone
  // covers the last 80 samples. The cap at one block keeps length from wrapping below zero.
  if (sync_buffer_->dtmf_index() > sync_buffer_->next_index()) {
    out_index = std::min(sync_buffer_->dtmf_index() - sync_buffer_->next_index(),
                         static_cast<size_t>(output_size_samples_));
    length = output_size_samples_ - out_index;
  }
  AudioMultiVector tone(num_channels);
  int r = 0;
  if (!dtmf_tone_generator_->initialized()) {
    r = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (r == 0) {
    r = dtmf_tone_generator_->Generate(static_cast<int>(length), &tone);
    // The tone is built in its own vector first, so a failed or short generation leaves the speech
    // in output intact.
    if (r >= 0 && tone.Size() == length) {
      tone.ReadInterleaved(length, &output[out_index * num_channels]);
    }
  }
  return r < 0 ? r : 0;
}

}  // namespace TavroRTC
