#include "corvane/webm_writer.h"

#include <cstring>

#include "corvane/mp4_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace tavro {
namespace recording {

namespace {

void set_webm_error(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

webm_writer::~webm_writer() {
  if (ctx_ != nullptr) finalize(nullptr);
}

void webm_writer::release() {
  if (ctx_ != nullptr) {
    avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }
  header_written_ = false;
}

int webm_writer::open(const std::string& path, std::string* error) {
  if (ctx_ != nullptr) finalize(nullptr);
  return open_muxer_file("webm", path, &ctx_, error);
}

bool webm_writer::seekable() const {
  return ctx_ != nullptr && ctx_->pb != nullptr && (ctx_->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

int webm_writer::write_header(int width, int height, const std::string& writing_app,
                              std::string* error) {
  if (ctx_ == nullptr || header_written_) {
    set_webm_error(error, "no open file");
    return -1;
  }
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (st == nullptr) {
    set_webm_error(error, "cannot add a stream");
    return -1;
  }
  st->time_base = AVRational{1, 1000};
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_VP8;
  st->codecpar->width = width;
  st->codecpar->height = height;
  // The muxer takes the segment's writing application from this tag.
  av_dict_set(&ctx_->metadata, "encoding_tool", writing_app.c_str(), 0);
  const int r = avformat_write_header(ctx_, nullptr);
  if (r < 0) {
    set_webm_error(error, "cannot write the header: " + av_error_text(r));
    return -1;
  }
  header_written_ = true;
  return 0;
}

int webm_writer::add_frame(const uint8_t* data, size_t size, int64_t timestamp_ns, bool key,
                           std::string* error) {
  if (ctx_ == nullptr || !header_written_) {
    set_webm_error(error, "no open file");
    return -1;
  }
  if (data == nullptr || size == 0 || size > INT32_MAX || timestamp_ns < 0) {
    set_webm_error(error, "invalid frame");
    return -1;
  }
  AVPacket pkt;
  std::memset(&pkt, 0, sizeof(pkt));
  pkt.data = const_cast<uint8_t*>(data);
  pkt.size = static_cast<int>(size);
  pkt.stream_index = 0;
  pkt.pts = pkt.dts = av_rescale_q(timestamp_ns, AVRational{1, 1000000000}, ctx_->streams[0]->time_base);
  pkt.pos = -1;
  pkt.flags = key ? AV_PKT_FLAG_KEY : 0;
  const int r = av_write_frame(ctx_, &pkt);
  if (r < 0) {
    set_webm_error(error, av_error_text(r));
    return -1;
  }
  return 0;
}

int webm_writer::finalize(std::string* error) {
  if (ctx_ == nullptr) return 0;
  int result = 0;
  if (header_written_) {
    const int r = av_write_trailer(ctx_);
    if (r < 0) {
      set_webm_error(error, "cannot finish the file: " + av_error_text(r));
      result = -1;
    }
    avio_flush(ctx_->pb);
    if (result == 0 && ctx_->pb->error < 0) {
      set_webm_error(error, av_error_text(ctx_->pb->error));
      result = -1;
    }
  }
  release();
  return result;
}

}  // namespace recording
}  // namespace tavro
