// The engine's transports and receive entries: the sink of encoded audio, the external packet
// transport with the engine's Transport view over it, the RTP, RTCP and raw packet entries with
// their checks and drop counts, and the playout timestamp.
#include "chat_engine/che_base_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ICMFile.h"
#include "IChatEngine.h"
#include "chat_engine/che_base_impl_internal.h"
#include "chat_engine/che_base_test_impl.h"
#include "chat_engine/che_errors.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "common_audio/audio_level.h"
#include "modules/audio_coding/main/acm2/push_resampler.h"
#include "modules/audio_device/audio_buffer_ex.h"
#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

using namespace che_base_internal;

// Holds one transport at a time: a second registration fails with -1 and leaves the first in
// place, so a swap needs DeRegisterEngineTransport first. Only the address is kept, so the object
// must stay alive while it is registered.
int ChEBaseImpl::RegisterEngineTransport(tavro::media::IAudioTransport& transport) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (engineTransport_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceError,
                             "RegisterChETransport() external transport already enabled");
    return -1;
  }
  engineTransport_ = &transport;
  return 0;
}

// Removing a transport that is not there returns 0 and changes only the last error, so teardown
// code may call this more than once.
int ChEBaseImpl::DeRegisterEngineTransport() {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!engineTransport_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceWarning,
                             "DeRegisterChETransport() external transport already disabled");
    return 0;
  }
  engineTransport_ = nullptr;
  return 0;
}

int ChEBaseImpl::RegisterExternalTransport(che::Transport& transport) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (externalTransport_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceError,
                             "RegisterExternalTransport() external transport already enabled");
    return -1;
  }
  externalTransport_ = &transport;
  return 0;
}

// Takes the same lock that SendPacket and SendRTCPPacket hold during their calls into the
// transport. A send running on another thread therefore finishes before this returns, and later
// sends find no transport.
int ChEBaseImpl::DeRegisterExternalTransport() {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!externalTransport_) {
    statistics_.SetLastError(kChEAlreadySet, kTraceWarning,
                             "DeRegisterExternalTransport() external transport already disabled");
    return 0;
  }
  externalTransport_ = nullptr;
  return 0;
}

int ChEBaseImpl::SendPacket(int channel, const che::RtpPacket& packet) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!externalTransport_) {
    Trace::Add(kTraceError, kTraceVoice, instanceId_,
               "SendPacket() failed to send RTP packet due to invalid transport object");
    return -1;
  }
  // The lock stays held across this call so that the transport cannot be deregistered in the
  // middle of a send. Negative results of any size become -1, and the rest pass through unchanged.
  const int sent = externalTransport_->SendPacket(channel, packet);
  return sent < 0 ? -1 : sent;
}

int ChEBaseImpl::SendRTCPPacket(int channel, const void* data, size_t length) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!externalTransport_) return -1;
  const int sent = externalTransport_->SendRTCPPacket(channel, data, length);
  return sent < 0 ? -1 : sent;
}

// Keeps cachedFrameLength_ in step with the payload type, scanning the codec list only when the
// type differs from the cached one. If no codec matches, both cached values stay as they were and
// the caller goes on with the previous frame length.
void ChEBaseImpl::LookUpFrameLength(int payloadType) {
  if (payloadType == cachedPayloadType_ || !codingModule_) return;
  const int count = codingModule_->NumberOfCodecs();
  for (int i = 0; i < count; ++i) {
    che::CodecInst codec;
    if (codingModule_->Codec(i, &codec) != 0 || codec.pltype != payloadType) continue;
    cachedPayloadType_ = static_cast<uint8_t>(payloadType);
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    // A comfort noise entry becomes the cached type but leaves the frame length of the preceding
    // codec in force.
    if (strcasecmp(codec.plname, "CN") != 0) {
      cachedFrameLength_ = static_cast<uint16_t>(codec.pacsize);
    }
    return;
  }
}

// Returns true when a log line is due, and only then fills since and total. The lock covers the
// count and both reads, so the two figures belong together.
bool ChEBaseImpl::CountDrop(DropCounter& drops, uint64_t& since, uint64_t& total) {
  CriticalSectionScoped cs(callbackLock_.get());
  if (!drops.Count(DropCounter::MonotonicMs())) return false;
  since = drops.SinceLastLine();
  total = drops.Total();
  return true;
}

// The error code is recorded for every refused packet, while the text with the drop counts is
// built only when CountDrop says a line is due. This keeps a stream of bad packets from flooding
// the trace.
void ChEBaseImpl::RefusePacket(DropCounter& drops, int32_t error, const char* message) {
  uint64_t since = 0, total = 0;
  if (!CountDrop(drops, since, total)) {
    statistics_.SetLastError(error);
    return;
  }
  char text[Statistics::kTraceMaxMessageSize];
  snprintf(text, sizeof(text), "%s; %llu dropped since the last line, %llu in all", message,
           static_cast<unsigned long long>(since), static_cast<unsigned long long>(total));
  statistics_.SetLastError(error, kTraceError, text);
}

int ChEBaseImpl::ReceiveRawPacket(unsigned int uid, const uint8_t* data, uint16_t length,
                                  int payloadType, uint32_t timestamp, uint16_t sequence) {
  if (!statistics_.Initialized()) {
    statistics_.SetLastError(kChENotInitialized, kTraceError);
    return -1;
  }
  // Both the RED path and the plain path read data[2], so three bytes are the least that can be
  // parsed.
  if (length < 3) {
    RefusePacket(rawLengthDrops_, kChEInvalidPacketLength,
                 "ReceivedRawPacket() invalid packet length");
    return -1;
  }
  if (!data) {
    statistics_.SetLastError(kChEInvalidArgument, kTraceError,
                             "ReceivedRawPacket() invalid data vector");
    return -1;
  }
  che::OutputMixer* mixer = outputMixer_.get();
  if (!mixer) return -1;
  const uint8_t type = static_cast<uint8_t>(payloadType);
  const uint8_t fileAudio = data[0] & 1;
  const uint8_t level = data[1];
  // In a RED packet, byte 2 is the first byte of the payload and its low seven bits give the type
  // to look up. The mixer is therefore handed data from byte 2 on, not from byte 3.
  if ((type & 0x7F) == kRedPayloadType) {
    LookUpFrameLength(data[2] & 0x7F);
    if (nearEnd_) nearEnd_->SetFarendFileAudio(fileAudio);
    mixer->UpdatePacketLayout(uid, cachedFrameLength_, 1, 0);
    mixer->ReceivePacket(uid, data + 2, static_cast<uint16_t>(length - 2), type, timestamp,
                         sequence, level, fileAudio);
    return 0;
  }
  // Byte 2 packs two numbers: 0x31 means 3 frames with 1 repeated. With a cached frame length of
  // 960, the layout is then reported as 2880 samples.
  const int frames = data[2] >> 4;
  const int repeated = data[2] & 7;
  LookUpFrameLength(type & 0x7F);
  mixer->UpdatePacketLayout(uid, frames * cachedFrameLength_, frames, repeated);
  // A single frame has no length byte of its own; everything after the three header bytes is its
  // payload.
  if (frames == 1) {
    return mixer->ReceivePacket(uid, data + 3, static_cast<uint16_t>(length - 3), type, timestamp,
                                sequence, level, fileAudio);
  }
  if (frames == 0) return 1;
  // Several frames, each behind its own length byte.
  int result = 1;
  size_t offset = 3;
  for (int i = 0; i < frames; ++i) {
    // The first test guards the read of the length byte, the second the frame behind it. With
    // length 10 and offset 3, a length byte of 6 just fits (3 + 1 + 6 = 10) and 7 is refused.
    // Frames from earlier turns have already gone to the mixer by then.
    if (offset >= length || offset + 1 + data[offset] > length) {
      uint64_t since = 0, total = 0;
      if (CountDrop(rawPayloadDrops_, since, total)) {
        Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
                   "ReceivedRawPacket() :Incomplete payload; %llu dropped since the last line, "
                   "%llu in all",
                   static_cast<unsigned long long>(since), static_cast<unsigned long long>(total));
      }
      return -1;
    }
    const uint8_t frameLength = data[offset];
    if (nearEnd_) nearEnd_->SetFarendFileAudio(fileAudio);
    // Frames of one packet share its sequence number and differ by timestamp: at 960 samples a
    // frame, the third is stamped 1920 past the packet's own.
    const int r = mixer->ReceivePacket(
        uid, data + offset + 1, frameLength, type,
        timestamp + static_cast<uint32_t>(i) * cachedFrameLength_, sequence, level, fileAudio);
    // A negative result sticks, and a later one replaces it; 0 only displaces the initial 1.
    // Results of 1, 0, 1 thus give 0, and 0, -1, 0 give -1.
    if (r < 0) {
      result = r;
    } else if (r == 0 && result == 1) {
      result = 0;
    }
    offset += 1 + frameLength;
  }
  return result;
}

int ChEBaseImpl::ReceiveRtpPacket(const void* data, size_t length) {
  if (!statistics_.Initialized()) {
    statistics_.SetLastError(kChENotInitialized, kTraceError);
    return -1;
  }
  // Twelve bytes is the fixed RTP header. Both bounds are inclusive, so 12 and 1292 pass.
  if (length < 12 || length > 1292) {
    statistics_.SetLastError(kChEInvalidPacketLength);
    uint64_t since = 0, total = 0;
    if (CountDrop(rtpLengthDrops_, since, total)) {
      TAVRO_LOG(LS_ERROR) << "Invalid packet length: " << length << "; " << since
                          << " dropped since the last line, " << total << " in all";
    }
    return -1;
  }
  if (!data) {
    statistics_.SetLastError(kChEInvalidArgument, kTraceError,
                             "ReceivedRTPPacket() invalid data vector");
    return -1;
  }
  return 0;
}

int ChEBaseImpl::ReceiveRtcpPacket(const void* data, size_t length) {
  if (!statistics_.Initialized()) {
    statistics_.SetLastError(kChENotInitialized, kTraceError);
    return -1;
  }
  // Four bytes is the common header that starts each RTCP packet.
  if (length < 4) {
    RefusePacket(rtcpLengthDrops_, kChEInvalidPacketLength,
                 "ReceivedRTCPPacket() invalid packet length");
    return -1;
  }
  if (!data) {
    statistics_.SetLastError(kChEInvalidArgument, kTraceError,
                             "ReceivedRTCPPacket() invalid data vector");
    return -1;
  }
  // The result is ignored: a failed update leaves its own last error, but the packet still counts
  // as accepted.
  UpdatePlayoutTimestamp(true);
  return 0;
}

// Estimates the timestamp of the audio being heard now, by taking the device's playout delay off
// the coding module's timestamp. The members are written only after both reads succeed, so a
// failure keeps the previous values.
int ChEBaseImpl::UpdatePlayoutTimestamp(bool rtcp) {
  uint32_t timestamp = 0;
  if (!codingModule_ || codingModule_->PlayoutTimestamp(&timestamp) != 0) {
    Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
               "UpdatePlayoutTimestamp() failed to read playout timestamp from the ACM");
    statistics_.SetLastError(kChEPlayoutTimestampUnavailable, kTraceError,
                             "UpdatePlayoutTimestamp() failed to retrieve timestamp");
    return -1;
  }
  uint16_t delayMs = 0;
  if (!deviceModule_ || deviceModule_->PlayoutDelay(&delayMs) != 0) {
    Trace::Add(kTraceWarning, kTraceVoice, instanceId_,
               "UpdatePlayoutTimestamp() failed to read playout delay from the ADM");
    statistics_.SetLastError(kChEPlayoutTimestampUnavailable, kTraceError,
                             "UpdatePlayoutTimestamp() failed to retrieve playout delay");
    return -1;
  }
  // Samples per ms of the playout clock: G.722's RTP clock runs at 8 kHz, Opus's at 48 kHz.
  int samplesPerMs = 0;
  che::CodecInst codec;
  const bool known = codingModule_->ReceiveCodec(&codec) == 0;
  codec.plname[sizeof(codec.plname) - 1] = '\0';
  if (known && strcasecmp(codec.plname, "G722") == 0) {
    samplesPerMs = 8;
  } else if (known && strcasecmp(codec.plname, "opus") == 0) {
    samplesPerMs = 48;
  } else {
    samplesPerMs = codingModule_->PlayoutFrequency() / 1000;
  }
  // With Opus and a delay of 100 ms this takes off 4800, so 10000 becomes 5200. Unsigned
  // arithmetic wraps below zero, as RTP timestamps do.
  timestamp -= static_cast<uint32_t>(delayMs) * static_cast<uint32_t>(samplesPerMs);
  if (rtcp) {
    rtcpPlayoutTimestamp_ = timestamp;
  } else {
    playoutTimestamp_ = timestamp;
  }
  playoutDelayMs_ = delayMs;
  return 0;
}

}  // namespace TavroRTC
