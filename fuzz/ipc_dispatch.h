// The packet class of each pipe uri, as the library (uris the recorder sends) and the recorder
// (uris the library sends) decode them; null for a uri neither side decodes.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/ipc_protocol.h"

namespace tavro {
namespace fuzz {

inline std::unique_ptr<base::packet> packet_for_uri(uint16_t uri) {
  using namespace tavro::protocol;
  switch (uri) {
    case LEAVE_URI: return std::unique_ptr<base::packet>(new leave_packet);
    case USER_JOINED_URI: return std::unique_ptr<base::packet>(new user_joined);
    case USER_DROPPED_URI: return std::unique_ptr<base::packet>(new user_dropped);
    case PCM_FRAME_URI: return std::unique_ptr<base::packet>(new pcm_frame);
    case YUV_FRAME_URI: return std::unique_ptr<base::packet>(new yuv_frame);
    case RECORDER_ERROR3_URI: return std::unique_ptr<base::packet>(new recorder_error3);
    case H264_FRAME_URI: return std::unique_ptr<base::packet>(new h264_frame);
    case AAC_FRAME_URI: return std::unique_ptr<base::packet>(new aac_frame);
    case YUV_FRAME2_URI: return std::unique_ptr<base::packet>(new yuv_frame2);
    case H264_FRAME2_URI: return std::unique_ptr<base::packet>(new h264_frame2);
    case JPG_FRAME_URI: return std::unique_ptr<base::packet>(new jpg_frame);
    case SET_PARAMETERS_URI: return std::unique_ptr<base::packet>(new parameters_packet);
    case SET_VIDEO_MIXING_LAYOUT_URI:
      return std::unique_ptr<base::packet>(new video_mixing_layout_packet);
    case USER_JOIN_CONFIRM: return std::unique_ptr<base::packet>(new user_join_confirm_packet);
    case USER_DROP_CONFIRM: return std::unique_ptr<base::packet>(new user_drop_confirm_packet);
    case MEDIA_FRAME_CONFIRM: return std::unique_ptr<base::packet>(new media_frame_confirm_packet);
    case AUDIO_FRAME_CONFIRM: return std::unique_ptr<base::packet>(new audio_frame_confirm_packet);
    case VIDEO_FRAME_CONFIRM: return std::unique_ptr<base::packet>(new video_frame_confirm_packet);
    case CHANNEL_REJOINED_URI: return std::unique_ptr<base::packet>(new channel_rejoined);
    default: return nullptr;  // RECORDER_ERROR_URI is reserved and never sent
  }
}

}  // namespace fuzz
}  // namespace tavro
