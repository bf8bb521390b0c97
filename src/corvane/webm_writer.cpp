/*
 * Wraps FFmpeg's WebM muxer so that a failed write leaves a file ending at its last good position.
 * Calls go in the order open(), write_header(), add_frame() for each picture, finalize(). After
 * each muxer call written() flushes and either records the new end in durable_end_ or hands over
 * to cut_file(), which closes the muxer and shortens or deletes the file. From then on a null ctx_
 * refuses further frames, while cut_ keeps the news for finalize() to report.
 */
#include "corvane/webm_writer.h"

#include <unistd.h>

#include <cerrno>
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

// Leaves the path, the cut state and durable_end_ alone, since cut_file() and finalize() still
// need them afterwards. The I/O context is closed first because it is reached through ctx_, and
// freeing the format context does not close it.
void webm_writer::release() {
  if (ctx_ != nullptr) {
    avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }
  header_written_ = false;
}

int webm_writer::open(const std::string& path, std::string* error, int* os_error) {
  // A cut file has no ctx_ any more, so cut_ is tested as well.
  if (ctx_ != nullptr || cut_) finalize(nullptr);
  path_ = path;
  cut_ = false;
  cut_error_ = 0;
  durable_end_ = 0;
  return open_muxer_file("webm", path, &ctx_, error, os_error);
}

// Callers run this before looking at the muxer's own result, because a failed write must cut the
// file whatever the muxer returned. On false, ctx_ is already gone and must not be touched.
bool webm_writer::written(std::string* error) {
  // A cluster goes to the file whole within one muxer call: once it is
  // flushed, the file ends on a cluster boundary.
  avio_flush(ctx_->pb);
  if (ctx_->pb->error < 0) {
    cut_file(ctx_->pb->error, error);
    return false;
  }
  durable_end_ = avio_tell(ctx_->pb);
  return true;
}

void webm_writer::cut_file(int code, std::string* error) {
  const int64_t keep = durable_end_;
  const std::string text = av_error_text(code);
  // AVERROR(e) is -e for the system's error numbers.
  const int system_error = code < 0 && code > -4096 ? -code : EIO;
  // The error stays set on the I/O context, so closing it writes nothing more.
  release();
  cut_ = true;
  cut_error_ = system_error;
  // Zero means that not even the header was flushed, so nothing is worth keeping.
  if (keep > 0) {
    if (::truncate(path_.c_str(), keep) != 0) {
      set_webm_error(error, text + "; the file could not be truncated to its last cluster (" +
                                std::strerror(errno) + ")");
      return;
    }
  } else {
    ::unlink(path_.c_str());
  }
  set_webm_error(error, text);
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
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "cluster_time_limit", kClusterMs, 0);
  const int r = avformat_write_header(ctx_, &options);
  av_dict_free(&options);
  if (r < 0) {
    // An I/O error cuts the file, here with durable_end_ still 0, so it is deleted. Any other
    // refusal leaves it open without a header, and finalize() then writes no trailer.
    if (ctx_->pb != nullptr && ctx_->pb->error < 0) {
      cut_file(ctx_->pb->error, error);
      return -1;
    }
    set_webm_error(error, "cannot write the header: " + av_error_text(r));
    return -1;
  }
  if (!written(error)) return -1;
  header_written_ = true;
  return 0;
}

int webm_writer::add_frame(const uint8_t* data, size_t size, int64_t timestamp_ns, bool key,
                           std::string* error) {
  if (ctx_ == nullptr || !header_written_) {
    set_webm_error(error, cut_ ? "the file was cut" : "no open file");
    return -1;
  }
  if (data == nullptr || size == 0 || size > INT32_MAX || timestamp_ns < 0) {
    set_webm_error(error, "invalid frame");
    return -1;
  }
  AVPacket pkt;
  // A zeroed packet has no buffer reference: it only borrows the caller's bytes, and
  // av_write_frame() takes no ownership of them.
  std::memset(&pkt, 0, sizeof(pkt));
  pkt.data = const_cast<uint8_t*>(data);
  pkt.size = static_cast<int>(size);
  pkt.stream_index = 0;
  // The time base is read back from the stream because the muxer may change it while writing the
  // header. At 1/1000, 16666667 ns becomes 17. VP8 frames are stored in display order, so pts and
  // dts are equal.
  pkt.pts = pkt.dts = av_rescale_q(timestamp_ns, AVRational{1, 1000000000}, ctx_->streams[0]->time_base);
  pkt.pos = -1;
  pkt.flags = key ? AV_PKT_FLAG_KEY : 0;
  const int r = av_write_frame(ctx_, &pkt);
  if (!written(error)) return -1;
  if (r < 0) {
    set_webm_error(error, av_error_text(r));
    return -1;
  }
  return 0;
}

int webm_writer::finalize(std::string* error, bool* cut, bool* removed) {
  if (cut != nullptr) *cut = false;
  if (removed != nullptr) *removed = false;
  int result = 0;
  // FFmpeg allows a trailer only after a successful header.
  if (ctx_ != nullptr && header_written_) {
    const int r = av_write_trailer(ctx_);
    if (!written(error)) {
      result = -1;
    } else if (r < 0) {
      set_webm_error(error, "cannot finish the file: " + av_error_text(r));
      result = -1;
    }
  }
  // Covers an earlier cut, with result still 0, and one made by the trailer just now, with result
  // -1. Only cut_ is cleared; cut_error_ and durable_end_ stay readable until the next open().
  if (cut_) {
    if (cut != nullptr) *cut = true;
    if (removed != nullptr) *removed = durable_end_ == 0;
    cut_ = false;
  }
  release();
  return result;
}

}  // namespace recording
}  // namespace tavro
