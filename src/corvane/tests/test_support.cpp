/*
 * Gives tests their surroundings and their means of checking recorded media: temporary
 * directories, a settable clock, child processes, file helpers and media inspection. Media is
 * examined in three ways: by running ffprobe and parsing its key=value output, by reading and
 * decoding through the FFmpeg libraries, and by walking MP4 boxes directly. The ffprobe helpers
 * all go through runProgram() and parseKeyValues(). Most failures come back as false, -1 or an
 * empty result, so a caller has to test for those. The fake clock is process-wide state, and the
 * wall-clock helpers at the end are derived from it.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace corvane_test {

TempDir::TempDir() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                     "/corvane_test_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The trailing slash lets callers append a file name directly.
  path_ = std::string(buf.data()) + "/";
}

TempDir::~TempDir() {
  // FTW_DEPTH visits the contents before the directory itself, so each directory is empty when it
  // is removed. FTW_PHYS keeps the walk from following symbolic links, so files they point to
  // elsewhere stay. A failed removal returns nonzero, which ends the walk.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

namespace {
// Atomic so that other threads can read the time while a test moves it.
std::atomic<uint64_t> g_fake_ms{1000000};

// FFmpeg's own notes (encoder statistics) would drown the test output.
const int g_quiet_ffmpeg = [] {
  // Runs as the initialiser of a namespace-scope constant, so the level is set without any test
  // having to ask for it.
  av_log_set_level(AV_LOG_ERROR);
  return 0;
}();
}

uint64_t fakeClock() { return g_fake_ms.load(); }
void setFakeClock(uint64_t ms) { g_fake_ms = ms; }
void advanceFakeClock(uint64_t ms) { g_fake_ms += ms; }

// ---------------------------------------------------------------- programs

ProgramResult runProgram(const std::vector<std::string>& argv) {
  // Runs argv[0] without a shell or a PATH search, so it must be present and name the file itself.
  // Standard output is captured and standard error is discarded. If the pipe or the fork fails,
  // the result is returned as constructed.
  ProgramResult result;
  int fds[2];
  // Close-on-exec makes both pipe ends vanish in the new program. The copy that dup2 puts on
  // descriptor 1 does not inherit the flag and stays open for the output.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be flushed twice; 127 is the shell's code for a
    // command that was not found.
    _exit(127);
  }
  // The parent must give up its write end, or the read loop would never see the end of the output.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  // The output is read to its end before waitpid, because a child that fills the pipe blocks until
  // someone reads. A read interrupted by a signal is repeated.
  while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '=' are
// skipped, and for a repeated key the first value stays.
std::map<std::string, std::string> parseKeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

}  // namespace

std::map<std::string, std::string> probeStream(const std::string& path, const std::string& stream,
                                               const std::string& entries) {
  // -count_packets makes ffprobe read the stream through, which the nb_read_packets entry depends
  // on. nw=1 leaves out the section wrapper lines, so only key=value lines are printed. If ffprobe
  // fails the map is empty.
  const ProgramResult r =
      runProgram({TAVRO_FFPROBE, "-v", "error", "-count_packets", "-select_streams", stream,
                  "-show_entries", "stream=" + entries, "-of", "default=nw=1", path});
  return r.status == 0 ? parseKeyValues(r.out) : std::map<std::string, std::string>{};
}

// Has ffprobe decode the whole stream, so it counts frames that come out of the decoder and not
// stored packets. A failed run and a missing count both give -1.
int probeDecodedFrames(const std::string& path, const std::string& stream) {
  const ProgramResult r =
      runProgram({TAVRO_FFPROBE, "-v", "error", "-count_frames", "-select_streams", stream,
                  "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1", path});
  if (r.status != 0) return -1;
  const std::string v = parseKeyValues(r.out)["nb_read_frames"];
  return v.empty() ? -1 : std::atoi(v.c_str());
}

std::string probeFormatEntry(const std::string& path, const std::string& entry) {
  const ProgramResult r = runProgram({TAVRO_FFPROBE, "-v", "error", "-show_entries",
                                      "format=" + entry, "-of", "default=nw=1", path});
  // The exit status is not looked at: an entry that was not printed comes back as an empty string.
  return parseKeyValues(r.out)[entry];
}

std::string probeFormat(const std::string& path) { return probeFormatEntry(path, "format_name"); }

int probeStreamCount(const std::string& path) {
  const ProgramResult r = runProgram({TAVRO_FFPROBE, "-v", "error", "-show_entries",
                                      "format=nb_streams", "-of", "default=nw=1", path});
  if (r.status != 0) return -1;
  return std::atoi(parseKeyValues(r.out)["nb_streams"].c_str());
}

// Returns ffprobe's text unchanged, and an empty string for a stream without rotation side data.
std::string probeRotation(const std::string& path) {
  const ProgramResult r =
      runProgram({TAVRO_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                  "stream_side_data=rotation", "-of", "default=nw=1", path});
  return parseKeyValues(r.out)["rotation"];
}

// ---------------------------------------------------------------- FFmpeg

bool readPackets(const std::string& path, std::vector<PacketInfo>* packets,
                 std::vector<StreamInfo>* streams) {
  // Either output pointer may be null. The stream list is cleared first, whereas packets are
  // appended to what the caller already has.
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return false;
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    // A failed open frees the context itself, but after a successful one each way out has to close
    // it.
    avformat_close_input(&ctx);
    return false;
  }
  if (streams != nullptr) {
    streams->clear();
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const AVCodecParameters* par = ctx->streams[i]->codecpar;
      StreamInfo s;
      s.codec = avcodec_get_name(par->codec_id);
      s.width = par->width;
      s.height = par->height;
      s.sample_rate = par->sample_rate;
      s.channels = par->ch_layout.nb_channels;
      const int64_t duration = ctx->streams[i]->duration;
      // An unknown duration is stored as 0; otherwise it stays in units of the stream's time base.
      s.duration = duration == AV_NOPTS_VALUE ? 0 : duration;
      streams->push_back(s);
    }
  }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ctx, pkt) >= 0) {
    PacketInfo p;
    p.stream = pkt->stream_index;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.duration = pkt->duration;
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    p.size = pkt->size;
    // Seconds per tick, so pts times time_base is a time in seconds: 3600 ticks of 1/90000 make
    // 0.04.
    p.time_base = av_q2d(ctx->streams[pkt->stream_index]->time_base);
    if (packets != nullptr) packets->push_back(p);
    // av_read_frame puts a new reference into the packet each time, so the old one has to be
    // dropped before the next round.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return true;
}

// Appends the first channel of the best audio stream as floats; other channels are ignored.
bool decodeAudio(const std::string& path, std::vector<float>* samples, int* sample_rate) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = false;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // The loop runs once; it exists so that a break from any failed step lands on the shared
  // clean-up below. The FFmpeg free functions accept pointers that are still null.
  do {
    if (avformat_find_stream_info(ctx, nullptr) < 0) break;
    const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) break;
    const AVCodec* codec = avcodec_find_decoder(ctx->streams[index]->codecpar->codec_id);
    // The context can be allocated even without a codec, and the test below rejects that case
    // before anything is opened.
    dec = avcodec_alloc_context3(codec);
    if (codec == nullptr || dec == nullptr ||
        avcodec_parameters_to_context(dec, ctx->streams[index]->codecpar) < 0 ||
        avcodec_open2(dec, codec, nullptr) < 0) {
      break;
    }
    // Takes frames until the decoder wants more input or has ended. It runs after each packet,
    // which leaves the decoder ready to accept the next one.
    auto drain = [&]() {
      while (avcodec_receive_frame(dec, frame) >= 0) {
        *sample_rate = frame->sample_rate;
        for (int i = 0; i < frame->nb_samples; ++i) {
          // Planar formats keep a channel contiguous, so sample i is at index i; packed formats
          // interleave, so in packed stereo sample 3 of the first channel is at index 6. 16-bit
          // values are divided by 32768, which maps them to -1.0 up to just below 1.0. Other
          // formats yield zeros.
          float v = 0;
          if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT) {
            v = reinterpret_cast<const float*>(frame->data[0])[frame->format == AV_SAMPLE_FMT_FLT
                                                                   ? i * frame->ch_layout.nb_channels
                                                                   : i];
          } else if (frame->format == AV_SAMPLE_FMT_S16P || frame->format == AV_SAMPLE_FMT_S16) {
            v = reinterpret_cast<const int16_t*>(frame->data[0])[frame->format == AV_SAMPLE_FMT_S16
                                                                     ? i * frame->ch_layout.nb_channels
                                                                     : i] /
                32768.0f;
          }
          samples->push_back(v);
        }
      }
    };
    while (av_read_frame(ctx, pkt) >= 0) {
      if (pkt->stream_index == index) {
        avcodec_send_packet(dec, pkt);
        drain();
      }
      av_packet_unref(pkt);
    }
    // A null packet tells the decoder that the input is over, so it releases the frames it was
    // holding back.
    avcodec_send_packet(dec, nullptr);
    drain();
    ok = true;
  } while (false);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&ctx);
  return ok;
}

// The rectangle is given in samples of plane p, so chroma planes need halved coordinates, and it
// must lie inside the plane because nothing checks it. An empty rectangle gives 0.
double DecodedPicture::mean(int p, int x, int y, int w, int h) const {
  const int stride = plane_width(p);
  double sum = 0;
  for (int r = y; r < y + h; ++r) {
    for (int c = x; c < x + w; ++c) sum += planes[p][static_cast<size_t>(r) * stride + c];
  }
  return w > 0 && h > 0 ? sum / (static_cast<double>(w) * h) : 0;
}

// Appends each decoded picture of the best video stream, using the same single-pass loop and final
// flush as decodeAudio().
bool decodeVideoFrames(const std::string& path, std::vector<DecodedPicture>* frames) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = false;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  do {
    if (avformat_find_stream_info(ctx, nullptr) < 0) break;
    const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) break;
    const AVCodec* codec = avcodec_find_decoder(ctx->streams[index]->codecpar->codec_id);
    dec = avcodec_alloc_context3(codec);
    if (codec == nullptr || dec == nullptr ||
        avcodec_parameters_to_context(dec, ctx->streams[index]->codecpar) < 0 ||
        avcodec_open2(dec, codec, nullptr) < 0) {
      break;
    }
    bool format_ok = true;
    auto drain = [&]() {
      while (avcodec_receive_frame(dec, frame) >= 0) {
        // Only 8-bit 4:2:0 pictures fit the three planes copied here. Another format skips the
        // picture and makes the function return false in the end, though suitable pictures are
        // still appended.
        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
          format_ok = false;
          continue;
        }
        DecodedPicture picture;
        picture.width = frame->width;
        picture.height = frame->height;
        for (int p = 0; p < 3; ++p) {
          const int w = picture.plane_width(p);
          // Chroma height is rounded up, so a picture 241 rows high has 121 chroma rows.
          const int h = p == 0 ? frame->height : (frame->height + 1) / 2;
          picture.planes[p].resize(static_cast<size_t>(w) * h);
          for (int r = 0; r < h; ++r) {
            // Copied row by row because FFmpeg's linesize may include padding beyond the width.
            // The copy is packed tight, which is why mean() can use the plane width as its stride.
            std::memcpy(&picture.planes[p][static_cast<size_t>(r) * w],
                        frame->data[p] + static_cast<ptrdiff_t>(r) * frame->linesize[p],
                        static_cast<size_t>(w));
          }
        }
        frames->push_back(std::move(picture));
      }
    };
    while (av_read_frame(ctx, pkt) >= 0) {
      if (pkt->stream_index == index) {
        avcodec_send_packet(dec, pkt);
        drain();
      }
      av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    ok = format_ok;
  } while (false);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&ctx);
  return ok;
}

// Estimates the pitch from the spacing of upward zero crossings: n crossings enclose n - 1
// periods. With 101 crossings between samples 5000 and 15000 at 48000 Hz the result is 100 * 48000
// / 10000 = 480 Hz.
double zeroCrossingFrequency(const std::vector<float>& samples, int sample_rate) {
  // Skip the encoder's start-up and the tail.
  const size_t begin = std::min<size_t>(samples.size(), 4096);
  // The tail is dropped only if enough is left: 10000 samples are searched from 4096 to 7952,
  // while 8000 are searched to their end. With 4096 or fewer the range is empty and the result is
  // 0.
  const size_t end = samples.size() > begin + 4096 ? samples.size() - 2048 : samples.size();
  size_t first = 0, last = 0, crossings = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // One crossing gives no period, and the span below would be zero.
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * sample_rate / static_cast<double>(last - first);
}

// ---------------------------------------------------------------- files

bool isMediaFileName(const std::string& name, const std::string& uid, const std::string& extension) {
  // Accepts the id, an underscore, exactly 17 digits and the extension including its dot, such as
  // "7_20240102030405678.mp4". Testing the length first keeps the offsets used below within the
  // name.
  const std::string prefix = uid + "_";
  if (name.size() != prefix.size() + 17 + extension.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + 17; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::vector<std::string> listFiles(const std::string& dir, const std::string& extension) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The strict comparison leaves out a file whose whole name is the extension, such as ".mp4".
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      names.push_back(name);
    }
  }
  closedir(d);
  // readdir returns entries in no particular order, so sorting gives tests a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Binary mode keeps every byte as it is. A file that cannot be opened yields an empty string, just
// like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // Also true for directories, and stat follows links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

uint32_t be32(const std::string& s, size_t at) {
  // Each char goes through uint8_t first; where char is signed, a byte such as 0xFF would
  // otherwise spread its sign over the upper bits. The caller must make sure that four bytes are
  // there.
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// Offset of the payload of the first box `type` in [begin, end), or 0.
size_t findBox(const std::string& s, size_t begin, size_t end, const char* type, size_t* box_end) {
  // Steps from box to box by their sizes and does not descend into them, so nested boxes are found
  // by calling again with the range of the parent's payload.
  size_t at = begin;
  while (at + 8 <= end) {
    uint64_t size = be32(s, at);
    size_t header = 8;
    // A size of 1 means that the real size follows the type as 64 bits, which makes the header 16
    // bytes long. A size of 0 means that the box reaches to the end of the range.
    if (size == 1 && at + 16 <= end) {
      size = (static_cast<uint64_t>(be32(s, at + 8)) << 32) | be32(s, at + 12);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    // A size below the header length could keep the walk from advancing, and one past the range
    // would read outside it. Returning 0 for failure is unambiguous, since a payload starts at
    // offset 8 or later.
    if (size < header || at + size > end) return 0;
    if (s.compare(at + 4, 4, type) == 0) {
      *box_end = at + size;
      return at + header;
    }
    at += size;
  }
  return 0;
}

}  // namespace

bool readTkhdMatrix(const std::string& path, int32_t matrix[9]) {
  const std::string s = readFile(path);
  size_t moov_end = 0, trak_end = 0, tkhd_end = 0;
  // Narrows the range from the file to moov, to its first trak, to that track's tkhd, so only the
  // first track is examined.
  const size_t moov = findBox(s, 0, s.size(), "moov", &moov_end);
  if (moov == 0) return false;
  const size_t trak = findBox(s, moov, moov_end, "trak", &trak_end);
  if (trak == 0) return false;
  const size_t tkhd = findBox(s, trak, trak_end, "tkhd", &tkhd_end);
  if (tkhd == 0) return false;
  const int version = static_cast<uint8_t>(s[tkhd]);
  // version/flags, times, track id, reserved, duration, reserved, layer,
  // group, volume, reserved, then the matrix.
  const size_t at = tkhd + 4 + (version == 1 ? 8 + 8 + 4 + 4 + 8 : 4 + 4 + 4 + 4 + 4) + 8 + 8;
  if (at + 36 > tkhd_end) return false;
  // The values are the raw fixed-point integers, so a scale of 1.0 in 16.16 appears as 65536.
  for (int i = 0; i < 9; ++i) matrix[i] = static_cast<int32_t>(be32(s, at + 4 * i));
  return true;
}

size_t countInFile(const std::string& path, const std::string& text) {
  const std::string content = readFile(path);
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t pos = content.find(text); pos != std::string::npos; pos = content.find(text, pos + 1)) {
    ++n;
  }
  return n;
}

// Counts its sleeps instead of reading a clock: this library is also linked
// next to librec, which carries its own copy of the base runtime.
bool waitForLine(const std::string& path, const std::string& text, int timeout_ms) {
  // The file is read before the limit is tested, so even a timeout of 0 looks once. A timeout of
  // 50 reads at 0, 20, 40 and 60 ms of counted sleep; the time spent reading comes on top.
  for (int waited = 0;; waited += 20) {
    if (readFile(path).find(text) != std::string::npos) return true;
    if (waited >= timeout_ms) return false;
    usleep(20 * 1000);
  }
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes have left its buffer
  // when the function returns. Earlier content is replaced.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const char kAppId[] = "0123456789abcdef0123456789abcdef";

// kTick0 is the fake tick that corresponds to wall time kWall0, so 1500 ms later this gives kWall0
// + 1, and the millisecond version kWall0 * 1000 + 1500. The clock must not be set below kTick0,
// as the unsigned difference would wrap.
uint64_t fakeWallClock() { return kWall0 + (fakeClock() - kTick0) / 1000; }
uint64_t fakeWallClockMs() { return kWall0 * 1000 + (fakeClock() - kTick0); }

std::string snapshotName(uint32_t uid, uint64_t wall_seconds) {
  // The stamp is in local time, so the expected name depends on the time zone of the process. For
  // uid 7 it is "7_", 14 digits and ".jpg".
  const time_t t = static_cast<time_t>(wall_seconds);
  struct tm local;
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
  return std::to_string(uid) + "_" + stamp + ".jpg";
}

}  // namespace corvane_test
