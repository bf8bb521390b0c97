/*
 * Turns the packets that the engine and the recorder exchange over pipes into bytes and back.
 * Nothing in the bytes names a field, so marshall and unmarshall of a class must list the same
 * fields in the same order, and a change to one needs the same change in the other. The length
 * word in front of the uri is not written here; packing adds it. Decoding a frame that is too
 * short throws std::overflow_error and leaves the packet filled only up to that field.
 */
#include "protocol/ipc_protocol.h"

namespace tavro {
namespace protocol {

// Each class writes its own uri, then its fields in wire order; decoding reads
// them back in the same order. Vectors are appended to, so decoders work on a
// freshly constructed packet.

void leave_packet::marshall(base::packer& p) const { p << uri << reason; }
void leave_packet::unmarshall(base::unpacker& p) { p >> uri >> reason; }

void user_joined::marshall(base::packer& p) const { p << uri << uid << attachment; }
void user_joined::unmarshall(base::unpacker& p) { p >> uri >> uid >> attachment; }

void channel_rejoined::marshall(base::packer& p) const { p << uri << uid << channel; }
void channel_rejoined::unmarshall(base::unpacker& p) { p >> uri >> uid >> channel; }

void user_dropped::marshall(base::packer& p) const { p << uri << uid; }
void user_dropped::unmarshall(base::unpacker& p) { p >> uri >> uid; }

void pcm_frame::marshall(base::packer& p) const {
  p << uri << uid << frame_ms << channels << bits << sample_rates << data;
}
void pcm_frame::unmarshall(base::unpacker& p) {
  p >> uri >> uid >> frame_ms >> channels >> bits >> sample_rates >> data;
}

void yuv_frame::marshall(base::packer& p) const {
  p << uri << uid << frame_ms << width << height << ystride << ustride << vstride << data;
}
void yuv_frame::unmarshall(base::unpacker& p) {
  p >> uri >> uid >> frame_ms >> width >> height >> ystride >> ustride >> vstride >> data;
}

// With error_code -1, reason "ab" and stat_code 4 the frame has 20 bytes: 6 for length and uri, 4
// for the code, 4 for the text's length, 2 for the text and 4 for stat_code.
void recorder_error3::marshall(base::packer& p) const {
  p << uri << error_code << reason << stat_code;
}
void recorder_error3::unmarshall(base::unpacker& p) {
  p >> uri >> error_code >> reason >> stat_code;
}

void h264_frame::marshall(base::packer& p) const {
  p << uri << uid << frame_ms << frame_num << data;
}
void h264_frame::unmarshall(base::unpacker& p) { p >> uri >> uid >> frame_ms >> frame_num >> data; }

void aac_frame::marshall(base::packer& p) const { p << uri << uid << frame_ms << data; }
void aac_frame::unmarshall(base::unpacker& p) { p >> uri >> uid >> frame_ms >> data; }

// rotation comes before uid here, so uid lies two bytes further in than in yuv_frame. The uri
// therefore has to pick the class before any other field is read.
void yuv_frame2::marshall(base::packer& p) const {
  p << uri << rotation << uid << frame_ms << width << height << ystride << ustride << vstride
    << data;
}
void yuv_frame2::unmarshall(base::unpacker& p) {
  p >> uri >> rotation >> uid >> frame_ms >> width >> height >> ystride >> ustride >> vstride >>
      data;
}

// As in yuv_frame2, the 2-byte rotation stands directly behind the uri.
void h264_frame2::marshall(base::packer& p) const {
  p << uri << rotation << uid << frame_ms << frame_num << data;
}
void h264_frame2::unmarshall(base::unpacker& p) {
  p >> uri >> rotation >> uid >> frame_ms >> frame_num >> data;
}

void jpg_frame::marshall(base::packer& p) const { p << uri << rotation << uid << frame_ms << data; }
void jpg_frame::unmarshall(base::unpacker& p) { p >> uri >> rotation >> uid >> frame_ms >> data; }

void parameters_packet::marshall(base::packer& p) const { p << uri << parameters; }
void parameters_packet::unmarshall(base::unpacker& p) { p >> uri >> parameters; }

void video_mixing_layout_packet::marshall(base::packer& p) const { p << uri << data; }
void video_mixing_layout_packet::unmarshall(base::unpacker& p) { p >> uri >> data; }

void user_join_confirm_packet::marshall(base::packer& p) const { p << uri << uid; }
void user_join_confirm_packet::unmarshall(base::unpacker& p) { p >> uri >> uid; }

void user_drop_confirm_packet::marshall(base::packer& p) const { p << uri << uid; }
void user_drop_confirm_packet::unmarshall(base::unpacker& p) { p >> uri >> uid; }

// Each vector travels with its own 4-byte count. Entry i of every count list belongs to uids[i],
// an order the sender has to keep.
void media_frame_confirm_packet::marshall(base::packer& p) const {
  p << uri << uids << pcmCnts << yuvCnts << h264Cnts << jpgCnts;
}
void media_frame_confirm_packet::unmarshall(base::unpacker& p) {
  p >> uri >> uids >> pcmCnts >> yuvCnts >> h264Cnts >> jpgCnts;
}

void audio_frame_confirm_packet::marshall(base::packer& p) const { p << uri << uids << pcmCnts; }
void audio_frame_confirm_packet::unmarshall(base::unpacker& p) { p >> uri >> uids >> pcmCnts; }

void video_frame_confirm_packet::marshall(base::packer& p) const {
  p << uri << uids << yuvCnts << h264Cnts << jpgCnts;
}
void video_frame_confirm_packet::unmarshall(base::unpacker& p) {
  p >> uri >> uids >> yuvCnts >> h264Cnts >> jpgCnts;
}

}  // namespace protocol
}  // namespace tavro
