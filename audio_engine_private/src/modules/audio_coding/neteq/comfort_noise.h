// RFC 3389 comfort noise: received SID payloads are loaded into the active comfort-noise
// decoder, and noise generated from it; the first block of a noise period overlaps the end of
// the sync buffer so that speech fades into noise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/packet.h"
#include "modules/audio_coding/neteq/sync_buffer.h"

namespace TavroRTC {

class ComfortNoise {
 public:
  enum ReturnCodes {
    kCngOk = 0,
    kCngUnknownPayloadType = 1,
    kCngInternalError = 2,
    kCngMultiChannel = 3,
  };

  ComfortNoise(int fs_hz, DecoderDatabase* decoder_database, SyncBuffer* sync_buffer);
  virtual ~ComfortNoise();
  ComfortNoise(const ComfortNoise&) = delete;
  ComfortNoise& operator=(const ComfortNoise&) = delete;

  // A comfort-noise period starts anew.
  void Reset();
  // Loads the SID payload of packet into the decoder of its payload type, which becomes the
  // active comfort-noise decoder. Takes ownership of packet and frees it.
  int UpdateParameters(Packet* packet);
  // requested_length samples of noise into output (one channel).
  int Generate(size_t requested_length, AudioMultiVector* output);

  int internal_error_code() const { return internal_error_code_; }

 private:
  static constexpr size_t kMaxGenerate = 640;  // per call of the noise generator

  int fs_hz_;
  bool first_call_ = true;
  size_t overlap_length_;
  DecoderDatabase* decoder_database_;
  SyncBuffer* sync_buffer_;
  int16_t internal_error_code_ = 0;
  int16_t scratch_[kMaxGenerate];
};

}  // namespace TavroRTC
