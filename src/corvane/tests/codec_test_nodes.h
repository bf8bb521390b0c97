// Helpers of the snapshot stage tests: a node that records what reaches it, a
// log reader, decoded test pictures and an x264 stream with B frames.
#pragma once

#include <x264.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "corvane/codec/av_io.h"
#include "test_support.h"

namespace corvane_test {

// What a RecordingNode saw of one record.
struct SeenRecord {
  int type = 0;
  uint32_t uid = 0;
  int64_t pts = 0;  // packet pts of encoded records, frame pts of decoded ones
  int64_t dts = 0;
  int width = 0;
  int height = 0;
  // A copy of the packet payload, left empty for decoded frames.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> stats;  // quality-statistics side data
  // Only an address to compare: the record holds no reference to the frame, so the samples behind
  // it may be gone once Process has returned.
  const uint8_t* plane0 = nullptr;
};

// Records every input and yields nothing.
class RecordingNode : public tavro::Ostrel2::AVIO {
 public:
  // Returns a copy made under the lock, so a test can walk it while another thread still feeds the
  // node.
  std::vector<SeenRecord> seen() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

 protected:
  int Process(tavro::Ostrel2::StreamInfo&, const tavro::Ostrel2::AVData& in,
              tavro::Ostrel2::AVData&) override {
    SeenRecord r;
    r.type = in.type;
    r.uid = in.uid;
    // Every type other than kAVDataVideoFrame is read as a packet, so such a record must carry
    // one.
    if (in.type == tavro::Ostrel2::kAVDataVideoFrame) {
      r.pts = in.frame->pts;
      r.width = in.frame->width;
      r.height = in.frame->height;
      r.plane0 = in.frame->data[0];
    } else {
      r.pts = in.packet->pts;
      r.dts = in.packet->dts;
      r.bytes.assign(in.packet->data, in.packet->data + in.packet->size);
      size_t size = 0;
      // The side data belongs to the packet, so its bytes are copied; without such side data the
      // pointer is null and stats stays empty.
      const uint8_t* stats = av_packet_get_side_data(in.packet, AV_PKT_DATA_QUALITY_STATS, &size);
      if (stats != nullptr) r.stats.assign(stats, stats + size);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.push_back(std::move(r));
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SeenRecord> seen_;
};

// Points the stage's log at a test folder for the lifetime of the object.
class CodecLog {
 public:
  // The log folder is a global, so keep one CodecLog alive at a time: a second one redirects the
  // first, and whichever ends first clears the setting for both.
  CodecLog() { tavro::Ostrel2::codec_logdir = dir_.path(); }
  ~CodecLog() { tavro::Ostrel2::codec_logdir.clear(); }
  // How often `text` occurs in recording_sys.log.
  int count(const std::string& text) const {
    return static_cast<int>(countInFile(dir_.file("recording_sys.log"), text));
  }

 private:
  TempDir dir_;
};

// An encoded record as a source would push it.
inline void fillEncoded(tavro::Ostrel2::AVData& d, int type, uint32_t uid,
                        const std::vector<uint8_t>& bytes, int64_t pts) {
  // This call also resets the packet's fields, so the timestamps have to be set after it.
  if (av_new_packet(d.packet, static_cast<int>(bytes.size())) < 0) throw std::bad_alloc();
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), d.packet->data);
  d.packet->pts = pts;
  d.packet->dts = pts;
  d.type = type;
  d.uid = uid;
}

// A decoded picture (type 99) of the given format; `pixel(x, y, plane)` gives
// the samples.
template <typename Pixel>
void fillPicture(tavro::Ostrel2::AVData& d, uint32_t uid, int width, int height,
                 AVPixelFormat format, int64_t pts, Pixel pixel) {
  // av_frame_get_buffer works out the plane sizes from format, width and height, so all three come
  // first.
  d.frame->format = format;
  d.frame->width = width;
  d.frame->height = height;
  if (av_frame_get_buffer(d.frame, 32) < 0) throw std::bad_alloc();
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  // RGB24 has three components and no planar flag, so it is packed; GRAY8 has a single component
  // and takes the plane loop with p = 0.
  const bool packed = desc->nb_components > 1 && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0;
  if (packed) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < desc->nb_components; ++c) {
          // Here c is the byte's place within the pixel: with three components, x = 2 and c = 1
          // give byte 7 of the row. Rows step by linesize, which alignment can make larger than
          // the pixels need.
          d.frame->data[0][y * d.frame->linesize[0] + x * desc->nb_components + c] = pixel(x, y, c);
        }
      }
    }
  } else {
    for (int p = 0; p < desc->nb_components; ++p) {
      const int sx = p == 0 ? 0 : desc->log2_chroma_w;
      const int sy = p == 0 ? 0 : desc->log2_chroma_h;
      // Subsampled sizes round up, so an odd edge keeps its chroma: height 5 with sy = 1 gives (5
      // + 1) >> 1 = 3 rows.
      for (int y = 0; y < (height + (1 << sy) - 1) >> sy; ++y) {
        for (int x = 0; x < (width + (1 << sx) - 1) >> sx; ++x) {
          // The callback gets full-picture coordinates for every plane: chroma column 3 with sx =
          // 1 asks for x = 6.
          d.frame->data[p][y * d.frame->linesize[p] + x] = pixel(x << sx, y << sy, p);
        }
      }
    }
  }
  d.frame->pts = pts;
  d.type = tavro::Ostrel2::kAVDataVideoFrame;
  d.uid = uid;
}

inline void fillGrey(tavro::Ostrel2::AVData& d, uint32_t uid, int width, int height, int64_t pts) {
  // Luma is a diagonal ramp that wraps at 256, so (200, 100) gives 300 & 0xff = 44; chroma 128 is
  // neutral.
  fillPicture(d, uid, width, height, AV_PIX_FMT_YUV420P, pts,
              [](int x, int y, int p) { return static_cast<uint8_t>(p == 0 ? (x + y) & 0xff : 128); });
}

struct CodedFrame {
  std::vector<uint8_t> bytes;
  uint8_t picture_type = 0;  // 1 I, 2 P, 3 B
  // The input picture's number, carried through the encoder as its pts.
  int64_t display_index = 0;
};

// An H.264 stream with two B frames between reference frames, in decoding
// order (x264 without the zero-latency tuning).
inline std::vector<CodedFrame> encodeWithBFrames(int width, int height, int frames) {
  x264_param_t param;
  x264_param_default_preset(&param, "veryfast", nullptr);
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 25;
  param.i_fps_den = 1;
  // With adaptive placement and the pyramid both off, the pattern is fixed: unless a scene cut
  // intervenes, pictures 0 to 6 come out as 0, 3, 1, 2, 6, 4, 5.
  param.i_bframe = 2;
  param.i_bframe_adaptive = X264_B_ADAPT_NONE;
  param.i_bframe_pyramid = X264_B_PYRAMID_NONE;
  param.i_keyint_max = 250;
  param.i_threads = 1;
  // Parameter sets are repeated before each keyframe, so the stream needs no separate header.
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&param, "high");
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) throw std::runtime_error("x264_encoder_open failed");
  x264_picture_t picture;
  x264_picture_alloc(&picture, X264_CSP_I420, width, height);
  std::vector<CodedFrame> out;
  auto collect = [&](int size, x264_nal_t* nals, const x264_picture_t& pic) {
    // Zero means the encoder is still holding pictures back, which is normal for the first calls.
    if (size <= 0) return;
    CodedFrame f;
    // x264 lays a frame's NAL payloads out back to back, so one copy from the first takes them
    // all. The memory is the encoder's and is reused by the next call.
    f.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    f.picture_type = IS_X264_TYPE_I(pic.i_type) ? 1 : IS_X264_TYPE_B(pic.i_type) ? 3 : 2;
    // With reordering, the coded frame is often not the picture just passed in, so its index comes
    // from the output picture.
    f.display_index = pic.i_pts;
    out.push_back(std::move(f));
  };
  for (int i = 0; i < frames; ++i) {
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? width : width / 2;
      const int h = p == 0 ? height : height / 2;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // The luma pattern shifts with i, so successive pictures differ; the sum is cut to 8
          // bits, as 280 becomes 24.
          picture.img.plane[p][y * picture.img.i_stride[p] + x] =
              static_cast<uint8_t>(p == 0 ? x * 2 + y + i * 3 : 128 + (i % 8));
        }
      }
    }
    picture.i_pts = i;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t pic_out;
    const int size = x264_encoder_encode(encoder, &nals, &count, &picture, &pic_out);
    collect(size, nals, pic_out);
  }
  // A null picture drains what lookahead and reordering still hold; without this loop the last
  // frames would be missing.
  while (x264_encoder_delayed_frames(encoder) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t pic_out;
    const int size = x264_encoder_encode(encoder, &nals, &count, nullptr, &pic_out);
    // After an error the delayed count might not fall, so stopping here avoids an endless loop.
    if (size < 0) break;
    collect(size, nals, pic_out);
  }
  x264_picture_clean(&picture);
  x264_encoder_close(encoder);
  return out;
}

}  // namespace corvane_test
