// Which codec each RTP payload type carries, at which rate NetEq runs it, and its decoder,
// created on first use. One speech and one comfort-noise decoder are "active"; a decoder is
// deleted when another payload type becomes active, so it starts afresh when it is used again.
// Used only under NetEqImpl's lock.
#pragma once

#include <cstdint>
#include <map>

#include "modules/audio_coding/neteq/audio_decoder.h"
#include "modules/audio_coding/neteq/packet.h"

namespace TavroRTC {

class DecoderDatabase {
 public:
  enum DatabaseReturnCodes {
    kOK = 0,
    kInvalidRtpPayloadType = -1,
    kCodecNotSupported = -2,
    kInvalidSampleRate = -3,
    kDecoderExists = -4,
    kDecoderNotFound = -5,
    kInvalidPointer = -6,
  };
  static constexpr uint8_t kRtpPayloadTypeError = 0xFF;

  struct DecoderInfo {
    DecoderInfo(NetEqDecoder ct, int fs, AudioDecoder* dec, bool ext)
        : codec_type(ct), fs_hz(fs), decoder(dec), external(ext) {}
    NetEqDecoder codec_type;
    int fs_hz;
    AudioDecoder* decoder;  // null until first use; owned unless external
    bool external;
  };

  explicit DecoderDatabase(tavro::media::MediaEngineContext* context = nullptr)
      : context_(context) {}
  virtual ~DecoderDatabase();

  DecoderDatabase(const DecoderDatabase&) = delete;
  DecoderDatabase& operator=(const DecoderDatabase&) = delete;

  virtual bool Empty() const { return decoders_.empty(); }
  virtual int Size() const { return static_cast<int>(decoders_.size()); }
  virtual void Reset();
  virtual int RegisterPayload(uint8_t rtp_payload_type, NetEqDecoder codec_type);
  // The decoder stays the caller's; its Init runs on success.
  virtual int InsertExternal(uint8_t rtp_payload_type, NetEqDecoder codec_type, int fs_hz,
                             AudioDecoder* decoder);
  virtual int Remove(uint8_t rtp_payload_type);
  virtual const DecoderInfo* GetDecoderInfo(uint8_t rtp_payload_type) const;
  // The lowest payload type registered with the kind, or kRtpPayloadTypeError.
  virtual uint8_t GetRtpPayloadType(NetEqDecoder codec_type) const;
  // Null for RED, telephone events and unregistered types; creates the decoder on first use.
  virtual AudioDecoder* GetDecoder(uint8_t rtp_payload_type);
  virtual bool IsType(uint8_t rtp_payload_type, NetEqDecoder codec_type) const;
  virtual bool IsComfortNoise(uint8_t rtp_payload_type) const;
  virtual bool IsHalc(uint8_t rtp_payload_type) const;
  virtual bool IsDtmf(uint8_t rtp_payload_type) const;
  virtual bool IsRed(uint8_t rtp_payload_type) const;
  virtual int SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder);
  virtual AudioDecoder* GetActiveDecoder();
  virtual int SetActiveCngDecoder(uint8_t rtp_payload_type);
  virtual AudioDecoder* GetActiveCngDecoder();
  // kDecoderNotFound as soon as a packet's payload type is not registered.
  virtual int CheckPayloadTypes(const PacketList& packet_list) const;

  // Whether the database accepts the kind at all.
  static bool Registrable(NetEqDecoder codec_type);

 private:
  typedef std::map<uint8_t, DecoderInfo> DecoderMap;
  void DropDecoder(DecoderInfo* info);

  tavro::media::MediaEngineContext* context_;
  DecoderMap decoders_;
  int active_decoder_ = -1;
  int active_cng_decoder_ = -1;
};

}  // namespace TavroRTC
