/*
 * Samples of one H.264 and one AAC track go through FFmpeg's mp4 muxer into a fragmented MP4 file
 * that stays playable up to its last good write. Tracks have to be added before the header, which
 * is written late: with the first sample that is not held back to wait for video, or at close.
 * After the header and each sample the output is flushed and its end remembered; when a write
 * fails, the file is truncated to that end, or removed if nothing was complete. The muxer context
 * is gone from then on, and the cut state stays until the next close or open.
 */
#include "corvane/mp4_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace tavro {
namespace recording {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof(text));
  return text;
}

namespace {

// Callers may pass no error string, as the destructor does through close().
void set_error(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

// On success the caller owns the context and its open pb, and has to close pb before freeing the
// context. On failure *out is untouched and nothing is left open. The error number for the caller
// is positive: a result of -2 becomes 2, while FFmpeg's own tagged codes lie below -4096 and
// become EIO.
int open_muxer_file(const char* muxer, const std::string& path, AVFormatContext** out,
                    std::string* error, int* os_error) {
  AVFormatContext* ctx = nullptr;
  int r = avformat_alloc_output_context2(&ctx, nullptr, muxer, nullptr);
  if (r < 0 || ctx == nullptr) {
    set_error(error, std::string("no ") + muxer + " muxer: " + av_error_text(r));
    if (os_error != nullptr) *os_error = EIO;
    return -1;
  }
  // The "file:" prefix keeps a folder name that looks like a URL a local path.
  r = avio_open2(&ctx->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  if (r < 0) {
    avformat_free_context(ctx);
    set_error(error, av_error_text(r));
    // FFmpeg gives a system error as its negative number.
    if (os_error != nullptr) *os_error = r < 0 && r > -4096 ? -r : EIO;
    return -1;
  }
  *out = ctx;
  return 0;
}

namespace {

// The muxer context frees extradata with FFmpeg's allocator, so it must come from there. FFmpeg
// also requires the zeroed padding after the bytes, which extradata_size leaves out. Returns null
// when out of memory.
uint8_t* copy_extradata(const std::vector<uint8_t>& bytes) {
  uint8_t* data = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (data != nullptr && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return data;
}

bool identity(const int32_t m[9]) {
  static const int32_t kIdentity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  return std::memcmp(m, kIdentity, sizeof(kIdentity)) == 0;
}

}  // namespace

// Destroying an open writer still finishes its file, trailer included; only the error text is
// lost.
mp4_writer::~mp4_writer() {
  if (ctx_ != nullptr) close(nullptr);
}

// Freeing the format context does not close pb, so that comes first. The path, the cut state and
// durable_end_ are kept on purpose: cut_file() and close() read them after this call. Samples
// still held are dropped.
void mp4_writer::release() {
  if (ctx_ != nullptr) {
    avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }
  header_written_ = false;
  header_failed_ = false;
  video_track_ = 0;
  audio_track_ = 0;
  next_dts_.clear();
  track_scale_.clear();
  held_.clear();
  held_bytes_ = 0;
  held_ms_ = 0;
}

int mp4_writer::open(const std::string& path, bool wait_for_video, std::string* error,
                     int* os_error) {
  if (is_open()) close(nullptr);
  if (path.empty()) {
    set_error(error, "empty file name");
    if (os_error != nullptr) *os_error = EINVAL;
    return -1;
  }
  AVFormatContext* ctx = nullptr;
  if (open_muxer_file("mp4", path, &ctx, error, os_error) != 0) return -1;
  ctx_ = ctx;
  path_ = path;
  // release() leaves these three from the previous file, so they are reset here. With durable_end_
  // at 0, a write that fails before the first good flush removes the file instead of truncating
  // it.
  cut_ = false;
  cut_error_ = 0;
  durable_end_ = 0;
  wait_for_video_ = wait_for_video;
  header_written_ = false;
  header_failed_ = false;
  video_track_ = 0;
  audio_track_ = 0;
  return 0;
}

// Only stores a copy; no stream is made. When the file waits for video, add_h264_track() declares
// the audio track from it, because the header written with the first video sample would otherwise
// shut audio out.
void mp4_writer::set_audio_config(int sample_rate, int channels, const uint8_t* asc,
                                  size_t asc_size) {
  audio_rate_ = sample_rate;
  audio_channels_ = channels;
  audio_asc_.assign(asc, asc + asc_size);
}

// Returns the track number, which is the stream index plus 1, so 0 can mean "no track". A repeated
// call returns the existing track and ignores the new parameters. The SPS is expected with its NAL
// header byte and without a start code, since the profile is read from sps[1].
int mp4_writer::add_h264_track(int width, int height, const uint8_t* sps, size_t sps_size,
                               const uint8_t* pps, size_t pps_size, const int32_t matrix[9],
                               std::string* error) {
  if (ctx_ == nullptr) {
    set_error(error, cut_ ? "the file was cut" : "no open file");
    return -1;
  }
  if (video_track_ != 0) return video_track_;
  if (header_written_) {
    set_error(error, "the file is already written without a video track");
    return kHeaderWritten;
  }
  // Four SPS bytes are needed because sps[1] to sps[3] are read below, and both sizes are stored
  // in 16 bits. An empty PPS is accepted and recorded as a count of zero.
  if (sps == nullptr || sps_size < 4 || sps_size > 0xFFFF || pps_size > 0xFFFF ||
      (pps_size > 0 && pps == nullptr) || width <= 0 || height <= 0) {
    set_error(error, "invalid H.264 track parameters");
    return -1;
  }
  // AVCDecoderConfigurationRecord with four-byte NAL lengths.
  std::vector<uint8_t> avcc;
  // The 11 bytes are 6 fixed ones, 2 for the SPS size, 1 for the PPS count and 2 for the PPS size:
  // an SPS of 25 bytes and a PPS of 4 make 40.
  avcc.reserve(11 + sps_size + pps_size);
  avcc.push_back(1);
  avcc.push_back(sps[1]);  // profile_idc
  avcc.push_back(sps[2]);  // constraint flags
  avcc.push_back(sps[3]);  // level_idc
  avcc.push_back(0xFF);    // length size 4
  avcc.push_back(0xE1);    // one sequence parameter set
  avcc.push_back(static_cast<uint8_t>(sps_size >> 8));
  avcc.push_back(static_cast<uint8_t>(sps_size));
  avcc.insert(avcc.end(), sps, sps + sps_size);
  avcc.push_back(pps_size > 0 ? 1 : 0);
  if (pps_size > 0) {
    avcc.push_back(static_cast<uint8_t>(pps_size >> 8));
    avcc.push_back(static_cast<uint8_t>(pps_size));
    avcc.insert(avcc.end(), pps, pps + pps_size);
  }

  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (st == nullptr) {
    set_error(error, "cannot add a stream");
    return -1;
  }
  st->time_base = AVRational{1, 1000};
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  par->extradata = copy_extradata(avcc);
  if (par->extradata == nullptr) {
    set_error(error, "out of memory");
    return -1;
  }
  par->extradata_size = static_cast<int>(avcc.size());
  if (matrix != nullptr && !identity(matrix)) {
    uint8_t* side = av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
    if (side == nullptr) {
      set_error(error, "out of memory");
      return -1;
    }
    std::memcpy(side, matrix, 9 * sizeof(int32_t));
  }
  // mux() and write_sample() look these up by track - 1, so entries have to be added in the order
  // of the streams. Video durations are in milliseconds.
  next_dts_.push_back(0);
  track_scale_.push_back(1000);
  video_track_ = st->index + 1;
  if (wait_for_video_ && audio_track_ == 0 && !audio_asc_.empty()) {
    declare_aac(audio_rate_, audio_channels_, audio_asc_.data(), audio_asc_.size(), error);
  }
  return video_track_;
}

// The callers make sure that a context is open and the header is not yet written. Durations on
// this track count audio samples, as its scale is the sample rate: one 1024-sample frame has
// duration 1024.
int mp4_writer::declare_aac(int sample_rate, int channels, const uint8_t* asc, size_t asc_size,
                            std::string* error) {
  if (sample_rate <= 0 || channels <= 0 || asc == nullptr || asc_size == 0) {
    set_error(error, "invalid AAC track parameters");
    return -1;
  }
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  if (st == nullptr) {
    set_error(error, "cannot add a stream");
    return -1;
  }
  st->time_base = AVRational{1, sample_rate};
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->profile = FF_PROFILE_AAC_LOW;
  par->sample_rate = sample_rate;
  av_channel_layout_default(&par->ch_layout, channels);
  par->frame_size = 1024;
  par->extradata = copy_extradata(std::vector<uint8_t>(asc, asc + asc_size));
  if (par->extradata == nullptr) {
    set_error(error, "out of memory");
    return -1;
  }
  par->extradata_size = static_cast<int>(asc_size);
  next_dts_.push_back(0);
  track_scale_.push_back(sample_rate);
  audio_track_ = st->index + 1;
  return audio_track_;
}

int mp4_writer::add_aac_track(int sample_rate, int channels, const uint8_t* asc, size_t asc_size,
                              std::string* error) {
  if (ctx_ == nullptr) {
    set_error(error, cut_ ? "the file was cut" : "no open file");
    return -1;
  }
  if (audio_track_ != 0) return audio_track_;
  if (header_written_) {
    set_error(error, "the file is already written without an audio track");
    return kHeaderWritten;
  }
  return declare_aac(sample_rate, channels, asc, asc_size, error);
}

// Fixes the set of tracks, then writes the held samples in their order of arrival. A failure in
// the held samples also fails the call, though the header is already out.
int mp4_writer::write_header(std::string* error) {
  if (header_failed_) {
    set_error(error, "the header could not be written");
    return -1;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "video_track_timescale", "1000", 0);
  // Fragments as the header comment says; the moov goes out at once, empty, so
  // the file is readable from its first fragment on.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  // The muxer takes this in microseconds, hence the factor.
  av_dict_set_int(&options, "frag_duration", int64_t{kFragmentMs} * 1000, 0);
  av_dict_set_int(&options, "frag_size", kFragmentBytes, 0);
  const int r = avformat_write_header(ctx_, &options);
  av_dict_free(&options);
  if (r < 0) {
    // An error on pb means that the write itself failed, so the file is cut. Otherwise the muxer
    // refused the tracks, and header_failed_ keeps later samples from trying again.
    if (ctx_->pb != nullptr && ctx_->pb->error < 0) {
      cut_file(ctx_->pb->error, error);
      return -1;
    }
    header_failed_ = true;
    set_error(error, "cannot write the header: " + av_error_text(r));
    return -1;
  }
  if (!written(error)) return -1;
  header_written_ = true;
  // Moved out before the loop because a failed write in mux() ends in release(), which clears
  // held_ while the loop would still be reading it.
  std::vector<held_sample> held;
  held.swap(held_);
  held_bytes_ = 0;
  held_ms_ = 0;
  for (const held_sample& s : held) {
    if (mux(s.track, s.data.data(), s.data.size(), s.duration, s.offset, s.sync, error) < 0) {
      return -1;
    }
  }
  return 0;
}

// Decoding times are the running sum of durations: after two samples of 40 the third has dts 80,
// and with an offset of 20 its pts is 100. Times are rescaled because the muxer may replace a
// stream's time base when it writes the header. The packet only borrows the data for the call.
int mp4_writer::mux(int track, const uint8_t* data, size_t size, int64_t duration, int64_t offset,
                    bool sync, std::string* error) {
  const size_t index = static_cast<size_t>(track - 1);
  const AVRational scale{1, static_cast<int>(track_scale_[index])};
  const AVRational tb = ctx_->streams[index]->time_base;
  AVPacket pkt;
  std::memset(&pkt, 0, sizeof(pkt));
  pkt.data = const_cast<uint8_t*>(data);
  pkt.size = static_cast<int>(size);
  pkt.stream_index = static_cast<int>(index);
  pkt.dts = av_rescale_q(next_dts_[index], scale, tb);
  pkt.pts = av_rescale_q(next_dts_[index] + offset, scale, tb);
  pkt.duration = av_rescale_q(duration, scale, tb);
  pkt.pos = -1;
  pkt.flags = sync ? AV_PKT_FLAG_KEY : 0;
  // Advanced before the result is known, so a sample the muxer refuses leaves a gap and later ones
  // keep their times.
  next_dts_[index] += duration;
  // Written at once and in call order: the tracks of one file need no
  // interleaving queue, and nothing waits in memory for the other track.
  const int r = av_write_frame(ctx_, &pkt);
  // Checked before r, since a failed write has already released the context and set the error.
  if (!written(error)) return -1;
  if (r < 0) {
    set_error(error, av_error_text(r));
    return -1;
  }
  return 0;
}

// False means that ctx_ is now null, so callers must not touch it again. The flush matters because
// a buffered write can otherwise fail unnoticed until later.
bool mp4_writer::written(std::string* error) {
  // A fragment goes to the file whole within one muxer call: once it is
  // flushed, the file ends on a fragment boundary.
  avio_flush(ctx_->pb);
  if (ctx_->pb->error < 0) {
    cut_file(ctx_->pb->error, error);
    return false;
  }
  durable_end_ = avio_tell(ctx_->pb);
  return true;
}

// If the last good flush ended at byte 5000 and the failed write reached 5600, the file is
// truncated to 5000. The file is closed before that, so nothing can extend it afterwards.
void mp4_writer::cut_file(int code, std::string* error) {
  const int64_t keep = durable_end_;
  const std::string text = av_error_text(code);
  // AVERROR(e) is -e for the system's error numbers.
  const int system_error = code < 0 && code > -4096 ? -code : EIO;
  // The error stays set on the I/O context, so closing it writes nothing more.
  release();
  cut_ = true;
  cut_error_ = system_error;
  if (keep > 0) {
    if (::truncate(path_.c_str(), keep) != 0) {
      set_error(error, text + "; the file could not be truncated to its last fragment (" +
                           std::strerror(errno) + ")");
      return;
    }
  } else {
    ::unlink(path_.c_str());
  }
  set_error(error, text);
}

// Duration and offset are in the track's own scale, and an offset can only delay presentation,
// never advance it.
int mp4_writer::write_sample(int track, const uint8_t* data, size_t size, int64_t duration,
                             int64_t offset, bool sync, std::string* error) {
  if (cut_) {
    set_error(error, "the file was cut");
    return -1;
  }
  if (ctx_ == nullptr) {
    set_error(error, "no open file");
    return -1;
  }
  if (track < 1 || static_cast<size_t>(track) > next_dts_.size() || data == nullptr || size == 0 ||
      size > INT32_MAX || duration < 0 || offset < 0) {
    set_error(error, "invalid sample");
    return -1;
  }
  if (!header_written_) {
    // Whole milliseconds, rounded down: 1024 samples at 48000 Hz count as 21.
    const int64_t ms = duration * 1000 / track_scale_[static_cast<size_t>(track - 1)];
    // Once either limit would be passed, the header goes out without video and a later
    // add_h264_track() gets kHeaderWritten. The held samples are written first, then this one, so
    // order is kept.
    if (wait_for_video_ && video_track_ == 0 && held_bytes_ + size <= kMaxHeldBytes &&
        held_ms_ + ms <= kMaxHeldMs) {
      held_.push_back(held_sample{track, std::vector<uint8_t>(data, data + size), duration, offset,
                                  sync});
      held_bytes_ += size;
      held_ms_ += ms;
      return 0;
    }
    if (write_header(error) < 0) return -1;
  }
  return mux(track, data, size, duration, offset, sync, error);
}

// A cut that happened earlier is reported through the flags with result 0, as its error was given
// when it happened; a cut during this call returns -1. Closing again does nothing and returns 0.
int mp4_writer::close(std::string* error, bool* removed, bool* cut) {
  if (removed != nullptr) *removed = false;
  if (cut != nullptr) *cut = false;
  if (cut_) {
    if (removed != nullptr) *removed = durable_end_ == 0;
    if (cut != nullptr) *cut = true;
    cut_ = false;
    return 0;
  }
  if (ctx_ == nullptr) return 0;
  int result = 0;
  std::string first_error;
  // Video never came while samples were waiting: they are written now, as a file without a video
  // track.
  if (!header_written_ && !header_failed_ && ctx_->nb_streams > 0 && !held_.empty()) {
    if (write_header(&first_error) < 0) result = -1;
  }
  if (cut_) {
    // The header or the held samples met a failed write.
  } else if (header_written_) {
    // The trailer also writes out the last fragment, so it can meet a full disk and is checked
    // like any sample.
    const int r = av_write_trailer(ctx_);
    if (!written(&first_error)) {
      result = -1;
    } else if (r < 0 && result == 0) {
      first_error = "cannot write the index: " + av_error_text(r);
      result = -1;
    }
    // After a cut the context has already been released.
    if (!cut_) release();
  } else if (header_failed_) {
    release();
  } else {
    // Nothing reached the file: no header can be written for it.
    release();
    ::unlink(path_.c_str());
    if (removed != nullptr) *removed = true;
  }
  if (cut_) {
    // With no complete bytes to keep, cut_file() unlinked the file rather than truncating it.
    if (removed != nullptr) *removed = durable_end_ == 0;
    if (cut != nullptr) *cut = true;
    cut_ = false;
    result = -1;
  }
  if (result < 0) set_error(error, first_error);
  return result;
}

}  // namespace recording
}  // namespace tavro
