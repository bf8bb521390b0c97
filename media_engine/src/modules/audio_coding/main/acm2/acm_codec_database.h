// The static table of the 26 codec settings the audio coding module knows, and the lookups
// that turn a codec description into a codec id (the row number), validate it, and name the
// jitter buffer decoder under which the receiver registers it.
#pragma once

#include "modules/audio_coding/main/acm2/interface/audio_coding_module_typedefs.h"
#include "modules/audio_coding/neteq/audio_decoder.h"

namespace tavro {
namespace media {
struct MediaEngineContext;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {
namespace acm2 {

class ACMGenericCodec;

class ACMCodecDB {
 public:
  static constexpr int kNumCodecs = 26;
  // Size of every per-codec-id array of the module; only ids 0..25 are used.
  static constexpr int kMaxNumCodecs = 50;
  static constexpr int kMaxNumPacketSize = 6;

  // Row ids the module and the receiver refer to by number.
  enum {
    kPCM16B = 0,
    kPCM16Bwb = 1,
    kPCM16Bswb32kHz = 2,
    kG722 = 3,
    kG722_2ch = 4,
    kG722_1C_48 = 5,
    kG722_1C_32 = 6,
    kG722_1C_24 = 7,
    kOpus = 8,
    kOpusSWB = 9,
    kOpusFB = 10,
    kCNNB = 11,
    kCNWB = 12,
    kCNSWB = 13,
    kRED = 14,
    kSILK = 15,
    kSILKWB = 16,
    kHALC = 17,
    kPESK = 18,
    kHVXC2000 = 19,
    kHVXC4000 = 20,
    kHEAAC = 21,
    kHEAAC_2ch = 22,
    kHWAAC = 23,
    kAACLC = 24,
    kAACLC_2ch = 25,
  };

  // Send-side settings of a row.
  struct CodecSettings {
    int num_packet_sizes;
    int packet_sizes_samples[kMaxNumPacketSize];
    int basic_block_samples;  // 0: none
    int channel_support;      // highest channel count accepted
    bool owns_decoder;
  };

  // First row (id order) matching name (ignoring case), plfreq (-1: any), rate (-1: any) and
  // channels; for "opus" any channel count of 1 or 2 matches. -1 when none.
  static int CodecId(const char* name, int plfreq, int channels, int rate);
  static int CodecId(const CodecInst& codec);
  // Copies the row; -1 for an id outside 0..25.
  static int Codec(int codec_id, CodecInst* codec_inst);
  // Validated codec id, or -10 (unknown), -30 (payload type), -40 (packet size), -50 (rate).
  static int CodecNumber(const CodecInst& codec_inst, int* mirror_id);
  // Lookup without validation.
  static int ReceiverCodecNumber(const CodecInst& codec_inst, int* mirror_id);
  static int CodecFreq(int codec_id);
  static int BasicCodingBlock(int codec_id);
  static const NetEqDecoder* NetEQDecoders();
  static bool OwnsDecoder(int codec_id);
  static bool ValidPayloadType(int payload_type);
  // A new send adapter for the codec (chosen by name, then rate or channels), owned by the
  // caller; null for a name or setting no adapter serves. configured_aac_bitrate is the chat
  // engine's AAC bit rate (0: none configured) that the AAC adapters start with.
  static ACMGenericCodec* CreateCodecInstance(const CodecInst& codec_inst,
                                              tavro::media::MediaEngineContext* context,
                                              int configured_aac_bitrate = 0);

  static const CodecInst database_[kNumCodecs];
  static const CodecSettings codec_settings_[kNumCodecs];
  static const NetEqDecoder neteq_decoders_[kNumCodecs];
};

}  // namespace acm2
}  // namespace TavroRTC
