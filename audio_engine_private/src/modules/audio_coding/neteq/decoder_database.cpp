/*
 * Maps RTP payload types to decoders. Registering a built-in codec stores only its kind and rate;
 * GetDecoder creates and initialises the instance on first use. External decoders come ready made
 * and are not deleted here. One speech and one comfort-noise decoder can be active at a time, and
 * switching either deletes the previous built-in instance but keeps its entry, so a later use
 * starts with fresh state.
 */
#include "modules/audio_coding/neteq/decoder_database.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

DecoderDatabase::~DecoderDatabase() { Reset(); }

bool DecoderDatabase::Registrable(NetEqDecoder codec_type) {
  // Exactly the supported kinds: RED, telephone events and external ones included.
  return AudioDecoder::CodecSupported(codec_type);
}

void DecoderDatabase::DropDecoder(DecoderInfo* info) {
  // An external decoder cannot be created again: it stays with its entry until removal.
  if (info->external) return;
  delete info->decoder;
  info->decoder = nullptr;
}

void DecoderDatabase::Reset() {
  for (auto& entry : decoders_) DropDecoder(&entry.second);
  decoders_.clear();
  active_decoder_ = -1;
  active_cng_decoder_ = -1;
}

int DecoderDatabase::RegisterPayload(uint8_t pt, NetEqDecoder codec_type) {
  if (pt > 127) return kInvalidRtpPayloadType;
  if (!Registrable(codec_type)) return kCodecNotSupported;
  const int fs = AudioDecoder::CodecSampleRateHz(codec_type);
  // emplace does not overwrite: a second registration of the same payload type fails and the first
  // entry stays as it was.
  if (!decoders_.emplace(pt, DecoderInfo(codec_type, fs, nullptr, false)).second)
    return kDecoderExists;
  return kOK;
}

int DecoderDatabase::InsertExternal(uint8_t pt, NetEqDecoder codec_type, int fs_hz,
                                    AudioDecoder* decoder) {
  if (pt > 127) return kInvalidRtpPayloadType;
  if (!Registrable(codec_type)) return kCodecNotSupported;
  if (fs_hz != 8000 && fs_hz != 16000 && fs_hz != 32000 && fs_hz != 48000)
    return kInvalidSampleRate;
  if (!decoder) return kInvalidPointer;
  if (decoders_.count(pt)) return kDecoderExists;
  // Runs after all the checks, so a refused decoder is left untouched.
  decoder->Init();
  decoders_.emplace(pt, DecoderInfo(codec_type, fs_hz, decoder, true));
  return kOK;
}

int DecoderDatabase::Remove(uint8_t pt) {
  auto it = decoders_.find(pt);
  if (it == decoders_.end()) return kDecoderNotFound;
  DropDecoder(&it->second);
  decoders_.erase(it);
  // Without this, a codec registered later under the same payload type would count as active at
  // once.
  if (active_decoder_ == pt) active_decoder_ = -1;
  if (active_cng_decoder_ == pt) active_cng_decoder_ = -1;
  return kOK;
}

const DecoderDatabase::DecoderInfo* DecoderDatabase::GetDecoderInfo(uint8_t pt) const {
  auto it = decoders_.find(pt);
  return it == decoders_.end() ? nullptr : &it->second;
}

// Several payload types may share a codec; the first one met in the table is returned.
uint8_t DecoderDatabase::GetRtpPayloadType(NetEqDecoder codec_type) const {
  for (const auto& entry : decoders_)
    if (entry.second.codec_type == codec_type) return entry.first;
  return kRtpPayloadTypeError;
}

// The entry keeps ownership. For a built-in decoder the pointer is valid only until removal, Reset
// or a switch of the active decoder away from it.
AudioDecoder* DecoderDatabase::GetDecoder(uint8_t pt) {
  if (IsDtmf(pt) || IsRed(pt)) return nullptr;
  auto it = decoders_.find(pt);
  if (it == decoders_.end()) return nullptr;
  DecoderInfo& info = it->second;
  if (!info.decoder && info.codec_type != kDecoderExternal) {
    info.decoder = AudioDecoder::CreateAudioDecoder(context_, info.codec_type);
    // Every registrable kind with a built-in decoder must be creatable.
    TAVRO_CHECK(info.decoder != nullptr) << "no decoder for kind " << info.codec_type;
    info.decoder->Init();
  }
  return info.decoder;
}

bool DecoderDatabase::IsType(uint8_t pt, NetEqDecoder codec_type) const {
  const DecoderInfo* info = GetDecoderInfo(pt);
  return info && info->codec_type == codec_type;
}

// Relies on the comfort-noise kinds lying next to each other in the enum, from 8 to 48 kHz.
bool DecoderDatabase::IsComfortNoise(uint8_t pt) const {
  const DecoderInfo* info = GetDecoderInfo(pt);
  return info && info->codec_type >= kDecoderCNG8kHz && info->codec_type <= kDecoderCNG48kHz;
}

bool DecoderDatabase::IsHalc(uint8_t pt) const {
  return IsType(pt, kDecoderHALC) || IsType(pt, kDecoderPESK);
}

bool DecoderDatabase::IsDtmf(uint8_t pt) const { return IsType(pt, kDecoderTelephoneEvent); }

bool DecoderDatabase::IsRed(uint8_t pt) const { return IsType(pt, kDecoderRED); }

// new_decoder tells the caller that the type changed. With 0 active, choosing 8 sets it and drops
// the built-in instance of 0; choosing 8 again clears it. For an unknown type it is not written.
int DecoderDatabase::SetActiveDecoder(uint8_t pt, bool* new_decoder) {
  if (!decoders_.count(pt)) return kDecoderNotFound;
  TAVRO_CHECK(new_decoder != nullptr);
  *new_decoder = false;
  if (active_decoder_ < 0) {
    *new_decoder = true;
  } else if (active_decoder_ != pt) {
    *new_decoder = true;
    auto old = decoders_.find(static_cast<uint8_t>(active_decoder_));
    if (old != decoders_.end()) DropDecoder(&old->second);
  }
  active_decoder_ = pt;
  return kOK;
}

// Goes through GetDecoder, so the first call after a switch may create the instance.
AudioDecoder* DecoderDatabase::GetActiveDecoder() {
  if (active_decoder_ < 0) return nullptr;
  return GetDecoder(static_cast<uint8_t>(active_decoder_));
}

int DecoderDatabase::SetActiveCngDecoder(uint8_t pt) {
  if (!decoders_.count(pt)) return kDecoderNotFound;
  // Choosing the same type again keeps the instance, so successive SID updates build on its state.
  if (active_cng_decoder_ >= 0 && active_cng_decoder_ != pt) {
    auto old = decoders_.find(static_cast<uint8_t>(active_cng_decoder_));
    if (old != decoders_.end()) DropDecoder(&old->second);
  }
  active_cng_decoder_ = pt;
  return kOK;
}

AudioDecoder* DecoderDatabase::GetActiveCngDecoder() {
  if (active_cng_decoder_ < 0) return nullptr;
  return GetDecoder(static_cast<uint8_t>(active_cng_decoder_));
}

// One unknown payload type fails the whole list; an empty list passes.
int DecoderDatabase::CheckPayloadTypes(const PacketList& packet_list) const {
  for (const Packet* packet : packet_list)
    if (!decoders_.count(packet->header.payloadType)) return kDecoderNotFound;
  return kOK;
}

}  // namespace TavroRTC
