// Packets of the pipe protocol between the recording library and a recorder
// process. Frame: u32 total length, u16 uri, then the fields below in order
// (little-endian, strings and vectors with a u32 count). Both sides compile
// these classes, so encoder and decoder are the same code.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/packer.h"

namespace tavro {
namespace protocol {

// Environment variables that carry the channel key and the encryption secret
// from the library to the recorder (kept off the recorder's command line).
constexpr const char* kChannelKeyEnv = "TAVRO_CHANNEL_KEY";
constexpr const char* kEncryptSecretEnv = "TAVRO_ENCRYPT_SECRET";

enum message_uri : uint16_t {
  LEAVE_URI = 1,
  USER_JOINED_URI = 2,
  USER_DROPPED_URI = 3,
  PCM_FRAME_URI = 4,
  YUV_FRAME_URI = 5,       // older recorders only
  RECORDER_ERROR_URI = 6,  // reserved, never sent
  RECORDER_ERROR3_URI = 7,
  H264_FRAME_URI = 8,  // older recorders only
  AAC_FRAME_URI = 9,
  YUV_FRAME2_URI = 10,
  H264_FRAME2_URI = 11,
  JPG_FRAME_URI = 12,
  SET_PARAMETERS_URI = 13,
  SET_VIDEO_MIXING_LAYOUT_URI = 14,
  USER_JOIN_CONFIRM = 15,
  USER_DROP_CONFIRM = 16,
  MEDIA_FRAME_CONFIRM = 17,
  AUDIO_FRAME_CONFIRM = 18,
  VIDEO_FRAME_CONFIRM = 19,
  // Added after the nineteen: a library that predates it skips it as an
  // unknown uri. 20 stays unused: the tests take it as the first unknown uri.
  CHANNEL_REJOINED_URI = 21,
};

// The frames of users' media: the recorder's writer may drop the oldest of
// them when the library reads too slowly; every other packet is kept.
inline std::set<uint16_t> media_frame_uris() {
  return {PCM_FRAME_URI,  YUV_FRAME_URI,   H264_FRAME_URI, AAC_FRAME_URI,
          YUV_FRAME2_URI, H264_FRAME2_URI, JPG_FRAME_URI};
}

// Both ways. reason: leave-code bits (0 from the library).
struct leave_packet : base::packet {
  leave_packet() : base::packet(LEAVE_URI) {}
  uint32_t reason = 0;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// Recorder to library. attachment: the recording folder.
struct user_joined : base::packet {
  user_joined() : base::packet(USER_JOINED_URI) {}
  uint32_t uid = 0;
  std::string attachment;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

struct user_dropped : base::packet {
  user_dropped() : base::packet(USER_DROPPED_URI) {}
  uint32_t uid = 0;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// Interleaved PCM samples; bits = bytes per sample x 8.
struct pcm_frame : base::packet {
  pcm_frame() : base::packet(PCM_FRAME_URI) {}
  uint32_t uid = 0;
  uint32_t frame_ms = 0;
  uint8_t channels = 0;
  uint8_t bits = 0;
  uint32_t sample_rates = 0;
  std::string data;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// Older recorders only; decoded by the library.
struct yuv_frame : base::packet {
  yuv_frame() : base::packet(YUV_FRAME_URI) {}
  uint32_t uid = 0;
  uint32_t frame_ms = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t ystride = 0;
  uint16_t ustride = 0;
  uint16_t vstride = 0;
  std::string data;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// stat_code: a tavro::recording::STAT_CODE_TYPE value.
struct recorder_error3 : base::packet {
  recorder_error3() : base::packet(RECORDER_ERROR3_URI) {}
  int32_t error_code = 0;
  std::string reason;
  uint32_t stat_code = 0;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// Recorder to library: the recorder is in the channel again after a lost
// connection it reported (recorder_error3 with error code 14008). uid: the
// recorder's own; channel: the channel name.
struct channel_rejoined : base::packet {
  channel_rejoined() : base::packet(CHANNEL_REJOINED_URI) {}
  uint32_t uid = 0;
  std::string channel;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// Older recorders only; decoded by the library.
struct h264_frame : base::packet {
  h264_frame() : base::packet(H264_FRAME_URI) {}
  uint32_t uid = 0;
  uint32_t frame_ms = 0;
  uint32_t frame_num = 0;
  std::string data;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

struct aac_frame : base::packet {
  aac_frame() : base::packet(AAC_FRAME_URI) {}
  uint32_t uid = 0;
  uint32_t frame_ms = 0;
  std::string data;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// data: Y (height x ystride), U (height x ustride / 2), V (height x vstride / 2).
struct yuv_frame2 : base::packet {
  yuv_frame2() : base::packet(YUV_FRAME2_URI) {}
  uint16_t rotation = 0;
  uint32_t uid = 0;
  uint32_t frame_ms = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t ystride = 0;
  uint16_t ustride = 0;
  uint16_t vstride = 0;
  std::string data;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

struct h264_frame2 : base::packet {
  h264_frame2() : base::packet(H264_FRAME2_URI) {}
  uint16_t rotation = 0;
  uint32_t uid = 0;
  uint32_t frame_ms = 0;
  uint32_t frame_num = 0;
  std::string data;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

struct jpg_frame : base::packet {
  jpg_frame() : base::packet(JPG_FRAME_URI) {}
  uint16_t rotation = 0;
  uint32_t uid = 0;
  uint32_t frame_ms = 0;
  std::string data;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// Library to recorder: a JSON text for the recorder's real-time engine.
struct parameters_packet : base::packet {
  parameters_packet() : base::packet(SET_PARAMETERS_URI) {}
  std::string parameters;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// Library to recorder: the encoded mixing layout.
struct video_mixing_layout_packet : base::packet {
  video_mixing_layout_packet() : base::packet(SET_VIDEO_MIXING_LAYOUT_URI) {}
  std::vector<unsigned char> data;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

struct user_join_confirm_packet : base::packet {
  user_join_confirm_packet() : base::packet(USER_JOIN_CONFIRM) {}
  uint32_t uid = 0;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

struct user_drop_confirm_packet : base::packet {
  user_drop_confirm_packet() : base::packet(USER_DROP_CONFIRM) {}
  uint32_t uid = 0;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

// Confirm packets: parallel vectors, entry i of each count belongs to uids[i].
struct media_frame_confirm_packet : base::packet {
  media_frame_confirm_packet() : base::packet(MEDIA_FRAME_CONFIRM) {}
  std::vector<uint32_t> uids;
  std::vector<uint32_t> pcmCnts;
  std::vector<uint32_t> yuvCnts;
  std::vector<uint32_t> h264Cnts;
  std::vector<uint32_t> jpgCnts;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

struct audio_frame_confirm_packet : base::packet {
  audio_frame_confirm_packet() : base::packet(AUDIO_FRAME_CONFIRM) {}
  std::vector<uint32_t> uids;
  std::vector<uint32_t> pcmCnts;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

struct video_frame_confirm_packet : base::packet {
  video_frame_confirm_packet() : base::packet(VIDEO_FRAME_CONFIRM) {}
  std::vector<uint32_t> uids;
  std::vector<uint32_t> yuvCnts;
  std::vector<uint32_t> h264Cnts;
  std::vector<uint32_t> jpgCnts;
  void marshall(base::packer& p) const override;
  void unmarshall(base::unpacker& p) override;
};

}  // namespace protocol
}  // namespace tavro
