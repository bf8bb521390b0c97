/*
 * Checks a folder of per-user recordings and reports one PASS or FAIL line per check.
 * checkRecording is the entry: it checks the info files first, then runs the video, tone,
 * mixed-recording and gap checks the request asks for, and joins the verdicts into the report. The
 * video checks count packets with the FFmpeg libraries and run the ffmpeg program to extract or
 * decode. The audio checks decode a user's files into one run of mono floats and measure tones in
 * it by FFT, Goertzel filters and phase. Files are taken in name order, which for one user is time
 * order, so joined streams keep their sequence.
 */
#include "recording_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include "recording_check_internal.h"

// POSIX leaves it to the program to declare this pointer to its own environment. runProgram hands
// it to posix_spawn, so the child sees the same variables as this process.
extern char** environ;

namespace tavro {
namespace tools {
namespace recording_check {

using internal::decodeAudio;
using internal::fail;
using internal::FormatPtr;
using internal::openInput;
using internal::pass;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string joinPath(const std::string& folder, const std::string& name) {
  // An empty folder gives the bare name. Adding the slash there would turn a relative name into
  // one at the file system's root.
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  // An empty file still counts as read: inserting no characters sets the fail bit of text, not of
  // in, so the result is true with an empty string.
  text << in.rdbuf();
  *out = text.str();
  return !in.bad();
}

std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened looks the same as an empty one. checkInfoFiles then ends in its
  // "no media files" verdict.
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order. Sorting makes reports repeatable and is what lets userFiles return
  // one user's files in time order.
  std::sort(names.begin(), names.end());
  return names;
}

bool allDigits(const std::string& text, size_t from, size_t count) {
  // A count of 0 is refused, so a name whose uid part is empty does not pass as digits.
  if (from + count > text.size() || count == 0) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "<uid>_<17 digits><ext>" for a media file, with ext one of .mp4 .aac .webm; the uid text.
bool mediaFileUid(const std::string& name, std::string* uid) {
  static const char* const kExtensions[] = {".mp4", ".aac", ".webm"};
  for (const char* ext : kExtensions) {
    size_t e = std::strlen(ext);
    if (name.size() <= e || name.compare(name.size() - e, e, ext) != 0) continue;
    size_t underscore = name.find('_');
    if (underscore == std::string::npos || !allDigits(name, 0, underscore)) return false;
    // With a two-digit uid and .mp4, a matching name has 24 characters: 24 - 4 - 2 - 1 = 17. The
    // subtraction cannot wrap, because the extension holds no underscore and the one found
    // therefore lies before it.
    if (name.size() - e - underscore - 1 != 17 || !allDigits(name, underscore + 1, 17)) return false;
    *uid = name.substr(0, underscore);
    return true;
  }
  return false;
}

// "uid_<uid>_<17 digits>.txt"; the uid text.
bool infoFileUid(const std::string& name, std::string* uid) {
  // The shortest match is "uid_", a one-digit uid, an underscore, 17 digits and ".txt": 4 + 1 + 1
  // + 17 + 4 = 27 characters. Refusing shorter names here keeps the length arithmetic below from
  // wrapping.
  if (name.compare(0, 4, "uid_") != 0 || name.size() < 4 + 1 + 1 + 17 + 4) return false;
  if (name.compare(name.size() - 4, 4, ".txt") != 0) return false;
  // The search starts behind the prefix, whose own underscore at index 3 would otherwise be found
  // first.
  size_t underscore = name.find('_', 4);
  if (underscore == std::string::npos || !allDigits(name, 4, underscore - 4)) return false;
  if (name.size() - 4 - underscore - 1 != 17 || !allDigits(name, underscore + 1, 17)) return false;
  *uid = name.substr(4, underscore - 4);
  return true;
}

struct ProgramResult {
  int status = -1;  // exit code, or -1 when it did not run or ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] with argv (no shell), standard output and error captured.
ProgramResult runProgram(const std::vector<std::string>& argv) {
  // argv must hold at least the program, and argv[0] must be a path, since posix_spawn does not
  // search PATH. When a pipe cannot be made, the caller gets this default result: status -1 and no
  // text.
  ProgramResult result;
  int outPipe[2], errPipe[2];
  // The close-on-exec flag keeps the original pipe ends out of the child. The copies that dup2
  // puts on its standard output and error do not carry the flag, so they survive the exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // With /dev/null as its input the child can neither wait for the terminal nor swallow input
  // meant for this process.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call. The list must end in
  // a null pointer, as for exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The write ends had to be closed in this process first. While a copy stayed open here, read
  // would not report the end of the output and the loop below would not finish.
  if (spawned == 0) {
    // Both pipes are served in one loop because a child blocks once a pipe is full. Reading
    // standard output to its end first could hang on a child that is still writing errors.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A nonzero revents may also be a hang-up with no data left. The read then returns 0,
        // which is how the end of that stream is noticed.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // poll skips entries with a negative descriptor. The descriptor itself is kept in
          // outPipe or errPipe and closed at the end of the function.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    pid_t waited;
    // The wait comes after both outputs have been emptied, so the child is not stuck on a full
    // pipe by now. A wait broken off by a signal is started again.
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A child that could not be waited for has no exit status to trust.
    result.status = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    // posix_spawn returns the error number instead of setting errno, so strerror is given the
    // returned value.
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return result;
}

// The last line of a program's error output, for a verdict.
std::string lastLine(const std::string& text) {
  // Trailing line ends go first. Otherwise an output of two lines, "a" and "b", each ended by a
  // newline, would give an empty text and not "b".
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Paths handed to FFmpeg go through its file protocol, so no name is taken for another protocol
// or an option.
std::string ffmpegInput(const std::string& path) { return "file:" + path; }

}  // namespace

namespace internal {

// Opens the file and probes its streams, so callers can pick a stream straight away. An empty
// pointer means failure, with the reason in error.
FormatPtr openInput(const std::string& path, std::string* error) {
  AVFormatContext* f = nullptr;
  int rc = avformat_open_input(&f, ffmpegInput(path).c_str(), nullptr, nullptr);
  // On failure avformat_open_input has already freed the context, so there is nothing to release
  // here.
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof(text));
    *error = "cannot open " + path + ": " + text;
    return FormatPtr();
  }
  // The context gets its owner before the probe below, so the early return there has no raw
  // pointer to clean up.
  FormatPtr ptr(f);
  if (avformat_find_stream_info(f, nullptr) < 0) {
    *error = "cannot read the streams of " + path;
    return FormatPtr();
  }
  return ptr;
}

// Decodes the file's first audio stream to mono (channels averaged); false with error.
bool decodeAudio(const std::string& path, std::vector<float>* samples, int* sampleRate, std::string* error) {
  // Samples are appended, and sampleRate is written only once a frame comes out. decodeUserAudio
  // relies on both: it gathers several files in one vector and reads a rate still at 0 as a file
  // without audio frames.
  FormatPtr f = openInput(path, error);
  if (!f) return false;
  const AVCodec* codec = nullptr;
  int stream = av_find_best_stream(f.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) {
    *error = path + " has no audio stream it can decode";
    return false;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, f->streams[stream]->codecpar);
  // Asks the decoder to return an error for damage it detects instead of carrying on with it.
  ctx->err_recognition = AV_EF_EXPLODE;
  bool ok = avcodec_open2(ctx, codec, nullptr) >= 0;
  if (!ok) *error = "cannot open the audio decoder for " + path;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Takes the frames that are ready until the decoder has no more to give. It runs after each
  // packet because a packet may yield no frame or several, and the decoder can refuse new input
  // while its output waits.
  auto drain = [&]() {
    while (avcodec_receive_frame(ctx, frame) >= 0) {
      *sampleRate = frame->sample_rate;
      const int channels = frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1;
      const AVSampleFormat fmt = static_cast<AVSampleFormat>(frame->format);
      const bool planar = av_sample_fmt_is_planar(fmt);
      for (int i = 0; i < frame->nb_samples; ++i) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) {
          // Planar audio has one plane per channel, indexed by sample. Interleaved audio sits in
          // plane 0 with the channels side by side: in stereo, sample 3 of channel 1 is at 3 * 2 +
          // 1 = 7.
          const uint8_t* plane = frame->extended_data[planar ? c : 0];
          const int index = planar ? i : i * channels + c;
          switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_FLT:
              sum += reinterpret_cast<const float*>(plane)[index];
              break;
            case AV_SAMPLE_FMT_DBL:
              sum += reinterpret_cast<const double*>(plane)[index];
              break;
            case AV_SAMPLE_FMT_S16:
              // Integer samples are scaled to the range -1 to 1 that float formats normally use,
              // so 16384 becomes 0.5.
              sum += reinterpret_cast<const int16_t*>(plane)[index] / 32768.0;
              break;
            case AV_SAMPLE_FMT_S32:
              sum += reinterpret_cast<const int32_t*>(plane)[index] / 2147483648.0;
              break;
            default:
              break;
          }
        }
        samples->push_back(static_cast<float>(sum / channels));
      }
    }
  };
  while (ok && av_read_frame(f.get(), packet) >= 0) {
    if (packet->stream_index == stream) {
      int rc = avcodec_send_packet(ctx, packet);
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        *error = "audio of " + path + " does not decode";
        ok = false;
      }
      drain();
    }
    av_packet_unref(packet);
  }
  if (ok) {
    // A null packet tells the decoder that the input has ended. Frames it has held back come out
    // in the drain that follows; without this step the end of the audio could be missing.
    avcodec_send_packet(ctx, nullptr);
    drain();
  }
  // Failed decodes get here too, since an error clears ok instead of returning. The frame, packet
  // and decoder context are thus freed in one place.
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return ok;
}

Verdict pass(const std::string& text) { return {true, "PASS " + text}; }
Verdict fail(const std::string& text) { return {false, "FAIL " + text}; }

}  // namespace internal

namespace {

// Packets of the file's first video stream; -1 with error when it cannot be read.
long countVideoPackets(const std::string& path, std::string* error) {
  FormatPtr f = openInput(path, error);
  if (!f) return -1;
  int stream = av_find_best_stream(f.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) {
    *error = path + " has no video stream";
    return -1;
  }
  AVPacket* packet = av_packet_alloc();
  long count = 0;
  while (av_read_frame(f.get(), packet) >= 0) {
    // Each packet of the stream counts as one frame. Nothing is decoded, so the number tells what
    // the container holds and not whether it plays; checkVp8 has ffmpeg decode the file for that.
    if (packet->stream_index == stream) ++count;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return count;
}

std::string listText(const std::vector<int>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
  return text + "]";
}

std::string describeUnit(const AccessUnit& unit) {
  return std::to_string(unit.size) + " bytes, NAL types " + listText(unit.nalTypes) + ", start codes " +
         listText(unit.startCodeLengths);
}

// Iterative radix-2 FFT, in place; size a power of two.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  // Puts the elements in bit-reversed order, which the in-place passes below need as their input.
  // j is i with its bits reversed, advanced by carrying from the top bit down: for n = 8, i = 1,
  // 2, 3, 4 gives j = 4, 2, 6, 1.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swapping only when i is below j moves each pair once. Without the test the second visit
    // would undo the first.
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each pass joins neighbouring transforms of len / 2 points into one of len points, until a
  // single transform spans the array.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * kPi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Energy of the windowed samples at frequency hz (Goertzel at a frequency off the bin grid).
double energyAt(const std::vector<double>& windowed, int sampleRate, double hz) {
  // The Goertzel recurrence needs one real coefficient per frequency. Since hz need not fall on a
  // multiple of sampleRate / size, refinePeak can step through frequencies between FFT bins.
  const double coeff = 2 * std::cos(2 * kPi * hz / sampleRate);
  double s1 = 0, s2 = 0;
  for (double x : windowed) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared magnitude follows from the last two states alone. It is not divided by the sample
  // count, so values compare only between runs over equally many samples.
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The energy peak within two bins of a coarse FFT peak (bin `peak` of width binHz), over up to
// 8 s of the middle of the samples, in 0.005 Hz steps.
double refinePeak(const std::vector<float>& samples, int sampleRate, double peak, double binHz) {
  const size_t fineSize = std::min(samples.size(), static_cast<size_t>(sampleRate) * 8);
  const size_t fineFrom = (samples.size() - fineSize) / 2;
  std::vector<double> windowed(fineSize);
  for (size_t i = 0; i < fineSize; ++i) {
    // The Hann window fades both ends to zero, which keeps the cut edges from smearing energy over
    // nearby frequencies. The divisor needs at least two samples; both callers come here with 4096
    // or more.
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(fineSize - 1));
    windowed[i] = samples[fineFrom + i] * w;
  }
  // Starting below zero lets the first candidate win even when the samples hold no energy.
  double best = peak * binHz, bestEnergy = -1;
  // At 48000 Hz with a 131072-point FFT a bin is about 0.366 Hz wide, so the span of four bins
  // takes about 293 steps. Each step runs over the whole window, so the cost grows with the bin
  // width and with the step count.
  for (double hz = (peak - 2.0) * binHz; hz <= (peak + 2.0) * binHz; hz += 0.005) {
    if (hz <= 0) continue;
    const double e = energyAt(windowed, sampleRate, hz);
    if (e > bestEnergy) {
      bestEnergy = e;
      best = hz;
    }
  }
  return best;
}

// The frequency of the tone near `near` (a spectral peak, a few hertz off at worst) from how far
// its phase turns from one 20 ms block to the next. A receiver's jitter buffer that stretches or
// shortens the audio (packets that came in a burst) keeps the tone's pitch but jumps its phase at
// each splice; a spectral peak over the whole recording reads a run of such jumps as a pitch a few
// tenths of a percent off. Here the turns at splices stand out from the usual one and are left
// out, as are blocks where the tone is faint (silence, a gap); the rest sum to the phase over the
// steady stretches, which gives the pitch to well under 0.1 Hz. A tone shifted everywhere (audio
// resampled at a wrong rate) turns by its own pitch in every block and is read as shifted.
double steadyFrequency(const std::vector<float>& samples, int sampleRate, double near) {
  const size_t block = static_cast<size_t>(sampleRate) / 50;
  const size_t blocks = block > 1 ? samples.size() / block : 0;
  // Fewer than three blocks give at most one turn, too few to tell a usual turn from a splice, so
  // the spectral peak is returned unchanged.
  if (blocks < 3 || near <= 0) return near;
  std::vector<double> window(block);
  for (size_t i = 0; i < block; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(block - 1));
  }
  // Each block's component at `near`, its phase counted from the first sample: a tone of
  // near + d turns by 2 pi d per second from block to block whatever the block's place.
  const double radiansPerSample = 2 * kPi * near / sampleRate;
  std::vector<std::complex<double>> at(blocks);
  std::vector<double> level(blocks);
  for (size_t k = 0; k < blocks; ++k) {
    std::complex<double> sum;
    for (size_t i = 0; i < block; ++i) {
      const size_t n = k * block + i;
      sum += samples[n] * window[i] * std::polar(1.0, -radiansPerSample * static_cast<double>(n));
    }
    at[k] = sum;
    level[k] = std::abs(sum);
  }
  std::vector<double> sorted = level;
  std::sort(sorted.begin(), sorted.end());
  // The threshold is a quarter of the level at nine tenths of the sorted list. Using that level
  // instead of the maximum keeps a few very loud blocks from making the ordinary ones look faint
  // in a long recording.
  const double heard = sorted[sorted.size() * 9 / 10] / 4;
  std::vector<double> turns;
  for (size_t k = 1; k < blocks; ++k) {
    // Multiplying by the conjugate of the previous block leaves the phase difference as the
    // argument, between -pi and pi. With 20 ms blocks that covers offsets up to 25 Hz either way
    // from near; a larger one would wrap round.
    if (heard > 0 && level[k - 1] >= heard && level[k] >= heard) turns.push_back(std::arg(at[k] * std::conj(at[k - 1])));
  }
  if (turns.empty()) return near;
  // Works on a copy because nth_element reorders its input. The result is an element of the list,
  // the upper of the two middle ones for an even count, and not their mean.
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double usual = median(turns);
  std::vector<double> spread(turns.size());
  for (size_t k = 0; k < turns.size(); ++k) spread[k] = std::fabs(turns[k] - usual);
  // A splice turns the phase by a good part of a radian; the steady blocks stay well within that
  // (other tones near by and coding noise widen their spread, so the limit follows it).
  const double limit = std::max(0.1, 5 * median(spread));
  double sum = 0;
  size_t steady = 0;
  for (double t : turns) {
    // The turn equal to usual has a distance of 0 and so passes, which keeps steady above zero for
    // the division at the end.
    if (std::fabs(t - usual) > limit) continue;
    sum += t;
    ++steady;
  }
  // A tone heard throughout with no splice: the peak over the whole stretch is the finer measure
  // (blocks this short let a hum close to the tone into their phases).
  if (steady == blocks - 1) return near;
  // Turns the mean turn per block back into hertz. With near at 440 Hz and a tone of 440.5 Hz, a
  // 20 ms block turns by 2 pi * 0.5 * 0.02 = 0.063 rad, and dividing by 2 pi * 0.02 s gives the
  // 0.5 Hz to add.
  return near + sum / static_cast<double>(steady) * sampleRate / (2 * kPi * static_cast<double>(block));
}

// The power spectrum of a Hann-windowed FFT of up to 2^17 samples from the middle; its size in
// *size (0 when there are too few samples).
std::vector<double> middleSpectrum(const std::vector<float>& samples, size_t* size) {
  *size = 0;
  if (samples.size() < 4096) return {};
  // The FFT needs a power of two, so the size doubles while it still fits. 48000 samples give n =
  // 32768, taken from index (48000 - 32768) / 2 = 7616.
  size_t n = 4096;
  while (n * 2 <= samples.size() && n < (size_t{1} << 17)) n *= 2;
  const size_t from = (samples.size() - n) / 2;
  std::vector<std::complex<double>> bins(n);
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(n - 1));
    bins[i] = samples[from + i] * w;
  }
  fft(bins);
  // The input is real, so the upper half of the bins mirrors the lower half and is left out.
  std::vector<double> power(n / 2);
  for (size_t k = 0; k < n / 2; ++k) power[k] = std::norm(bins[k]);
  *size = n;
  return power;
}

}  // namespace

std::vector<std::string> userFiles(const std::string& folder, uint32_t uid, const std::string& extension) {
  std::vector<std::string> paths;
  const std::string uidText = std::to_string(uid);
  for (const std::string& name : listFolder(folder)) {
    std::string fileUid;
    // Uids are compared as text, so a file name whose uid has leading zeros does not match.
    if (!mediaFileUid(name, &fileUid) || fileUid != uidText) continue;
    // The extension narrows the three kinds that mediaFileUid accepts. An empty extension would
    // let them all through.
    if (name.size() < extension.size() || name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
      continue;
    }
    paths.push_back(joinPath(folder, name));  // the fixed-width UTC time sorts by name
  }
  return paths;
}

// Finds the start codes first, then groups the NAL units into frames by type and by whether a
// slice begins a picture. For types 7, 8, 5, 1, where the last is a first slice, the units are
// [7,8,5] and [1]. Offsets and sizes cover the stream without a gap, which lets checkH264 compare
// frame by frame.
std::vector<AccessUnit> splitAccessUnits(const std::string& stream) {
  struct Nal {
    size_t start;  // of its start code
    int startCode;
    int type;
    bool firstMbZero;
  };
  std::vector<Nal> nals;
  const size_t n = stream.size();
  const auto* b = reinterpret_cast<const uint8_t*>(stream.data());
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    // A zero byte directly before 00 00 01 makes it the four-byte form and belongs to this start
    // code, not to the end of the previous unit.
    const bool four = i > 0 && b[i - 1] == 0;
    const size_t header = i + 3;
    // The low five bits of the header byte are the NAL type, or -1 when the stream ends right
    // after the start code. In a slice the next field is the first macroblock number in Exp-Golomb
    // code, where a leading 1 bit stands for 0, the start of a picture.
    Nal nal{four ? i - 1 : i, four ? 4 : 3, header < n ? (b[header] & 0x1F) : -1,
            header + 1 < n && (b[header + 1] & 0x80) != 0};
    nals.push_back(nal);
    // Together with the loop's own step this moves past the three start code bytes.
    i += 2;
  }
  std::vector<AccessUnit> units;
  bool sawSlice = false;
  for (size_t k = 0; k < nals.size(); ++k) {
    const Nal& nal = nals[k];
    const bool slice = nal.type == 1 || nal.type == 5;
    const bool prefix = nal.type == 6 || nal.type == 7 || nal.type == 8 || nal.type == 9 ||
                        (nal.type >= 14 && nal.type <= 18);
    // A new frame can begin only after the current one has a slice; this keeps parameter sets and
    // other leading units with the picture that follows them. A further slice of the same picture
    // has a nonzero first macroblock and stays in the unit.
    const bool starts = units.empty() || (sawSlice && (prefix || (slice && nal.firstMbZero)));
    if (starts) {
      AccessUnit unit;
      unit.offset = units.empty() ? 0 : nal.start;  // bytes before the first start code go with unit 0
      units.push_back(unit);
      sawSlice = false;
    }
    units.back().nalTypes.push_back(nal.type);
    units.back().startCodeLengths.push_back(nal.startCode);
    sawSlice = sawSlice || slice;
  }
  for (size_t u = 0; u < units.size(); ++u) {
    const size_t end = u + 1 < units.size() ? units[u + 1].offset : n;
    units[u].size = end - units[u].offset;
  }
  // Bytes without a start code become one unit with empty lists, so they still count and can be
  // compared. An empty stream gives no units.
  if (units.empty() && n > 0) units.push_back(AccessUnit{0, n, {}, {}});
  return units;
}

double dominantFrequency(const std::vector<float>& samples, int sampleRate) {
  // The same minimum applies in middleSpectrum, so past this line the spectrum is not empty and
  // the bin width below does not divide by zero.
  if (sampleRate <= 0 || samples.size() < 4096) return 0;
  // Coarse: the strongest bin of the middle's spectrum; then refined around it.
  size_t size = 0;
  const std::vector<double> power = middleSpectrum(samples, &size);
  // Bin 0 is passed over because it holds the constant offset of the samples, which is not a tone.
  size_t peak = 1;
  for (size_t k = 1; k < size / 2; ++k) {
    if (power[k] > power[peak]) peak = k;
  }
  const double binHz = static_cast<double>(sampleRate) / static_cast<double>(size);
  return steadyFrequency(samples, sampleRate, refinePeak(samples, sampleRate, static_cast<double>(peak), binHz));
}

double longestToneGapMs(const std::vector<float>& samples, int sampleRate, double hz, double fromMs) {
  if (sampleRate <= 0) return 0;
  // A hundredth of the rate gives 10 ms windows, 480 samples at 48000 Hz. Samples after the last
  // full window are ignored.
  const size_t window = static_cast<size_t>(sampleRate) / 100;
  const size_t windows = window > 0 ? samples.size() / window : 0;
  if (windows == 0) return 0;
  // The tone's amplitude in each window (Goertzel at hz), where the tone carries at least half
  // of the window's power; 0 elsewhere (silence, noise, another sound).
  std::vector<double> amplitude(windows, 0.0);
  std::vector<double> levels;
  const double w = 2 * kPi * hz / sampleRate;
  const double coefficient = 2 * std::cos(w);
  for (size_t k = 0; k < windows; ++k) {
    double s1 = 0, s2 = 0, power = 0;
    for (size_t i = k * window; i < (k + 1) * window; ++i) {
      const double s0 = samples[i] + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
      power += static_cast<double>(samples[i]) * samples[i];
    }
    power /= static_cast<double>(window);
    // Twice the Goertzel magnitude over the window length is the amplitude of a sine. max guards
    // the root against a slightly negative value from rounding.
    const double tone = 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0)) /
                        static_cast<double>(window);
    // A sine of amplitude A has the power A * A / 2, so this asks for at least half of the
    // window's power to be in the tone. Loud noise with a weak trace of the tone thus counts as a
    // gap.
    if (power > 0 && tone * tone / 2 >= power / 2) {
      amplitude[k] = tone;
      levels.push_back(tone);
    }
  }
  // The tone carries no window at all, so the whole recording counts as one gap.
  if (levels.empty()) return static_cast<double>(windows) * 10;
  std::sort(levels.begin(), levels.end());
  // A window also has to reach a third of the tone's usual level, taken at nine tenths of the
  // sorted levels. This treats a faint remnant of the tone as a gap.
  const double heard = levels[levels.size() * 9 / 10] / 3;
  size_t first = windows, last = 0;
  for (size_t k = 0; k < windows; ++k) {
    if (amplitude[k] > 0 && amplitude[k] >= heard) {
      first = std::min(first, k);
      last = k;
    }
  }
  // fromMs counts from the first window where the tone is heard, not from the start of the
  // recording: 250 ms skips 25 windows. If that passes the last heard window, the loop below does
  // not run and the result is 0.
  if (first < windows && fromMs > 0) first += static_cast<size_t>(fromMs / 10);
  size_t longest = 0, run = 0;
  // Staying between the first and last heard windows leaves out silence before the tone begins and
  // after it ends. Three missed windows between two heard ones give a run of 3, reported as 30 ms.
  for (size_t k = first; k <= last; ++k) {
    run = amplitude[k] > 0 && amplitude[k] >= heard ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return static_cast<double>(longest) * 10;
}

// Walks from frame header to frame header without looking at the frame data. The error texts have
// no subject because checkVp8 puts the path in front of them. A file that is just a header gives 0
// frames and no error.
long countIvfFrames(const std::string& ivf, std::string* error) {
  // Reads a little-endian number of up to four bytes, starting from its highest byte. It does no
  // bounds check, so callers test the size first.
  auto le = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(ivf[at + static_cast<size_t>(i)]);
    return v;
  };
  if (ivf.size() < 32 || ivf.compare(0, 4, "DKIF") != 0) {
    *error = "is not an IVF file";
    return -1;
  }
  // Bytes 6 and 7 hold the header's own length, so a header longer than 32 bytes is stepped over
  // correctly.
  size_t at = le(6, 2);
  if (at < 32) {
    *error = "has a header shorter than 32 bytes";
    return -1;
  }
  if (at > ivf.size()) {
    *error = "ends inside its " + std::to_string(at) + "-byte header";
    return -1;
  }
  long frames = 0;
  while (at < ivf.size()) {
    // The order matters: the frame size is read only once the 12 bytes of the frame header are
    // known to be there. Subtracting from the file size, not adding to at, keeps a huge size field
    // from wrapping the comparison.
    if (ivf.size() - at < 12 || ivf.size() - at - 12 < le(at, 4)) {
      *error = "ends inside frame " + std::to_string(frames);
      return -1;
    }
    // After a 32-byte header, frames of 100 and 50 bytes move at from 32 to 144 and then to 206,
    // which is the file's end.
    at += 12 + le(at, 4);
    ++frames;
  }
  return frames;
}

void parseInfoText(const std::string& text, std::vector<std::string>* listed, std::set<std::string>* removed) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string seconds, file, event;
    // A line needs at least a first word and a file name; blank and shorter lines are passed over.
    if (!(words >> seconds >> file)) continue;
    // The third word may be missing. event then stays empty and the line counts as a plain
    // listing.
    words >> event;
    listed->push_back(file);
    // A removed file is still in listed as well, and the order of its lines does not matter, since
    // the caller looks at removed after the whole text is parsed.
    if (event == "removed") removed->insert(file);
  }
}

Verdict checkInfoFiles(const std::string& folder, bool mixedAudio) {
  const std::vector<std::string> names = listFolder(folder);
  std::set<std::string> present(names.begin(), names.end());
  // Keyed by the uid in the info file's name, so a media file has to be listed by an info file of
  // its own user. Several info files of one user add to the same set.
  std::map<std::string, std::set<std::string>> listedByUid;  // uid text -> files listed
  std::vector<std::string> problems;
  size_t media = 0, infos = 0;
  for (const std::string& name : names) {
    std::string uid;
    if (!infoFileUid(name, &uid)) continue;
    ++infos;
    std::string text;
    if (!readFile(joinPath(folder, name), &text)) {
      problems.push_back("cannot read " + name);
      continue;
    }
    std::set<std::string> removed;
    std::vector<std::string> listed;
    parseInfoText(text, &listed, &removed);
    for (const std::string& file : listed) {
      // Listings of removed files are kept here too, so a file that was marked removed but is
      // still in the folder counts as listed.
      listedByUid[uid].insert(file);
      // A mixing recorder names its audio in the info file though the audio is in the MP4.
      const bool mixedAac = mixedAudio && file.size() > 4 && file.compare(file.size() - 4, 4, ".aac") == 0;
      if (removed.count(file) == 0 && present.count(file) == 0 && !mixedAac) {
        problems.push_back(name + " lists " + file + ", which does not exist");
        removed.insert(file);  // said once
      }
    }
  }
  // The second direction: the loop above looks for listed files that are absent, this one for
  // media files that are not listed. It has to come after it, when listedByUid holds the entries
  // of all readable info files.
  for (const std::string& name : names) {
    std::string uid;
    if (!mediaFileUid(name, &uid)) continue;
    ++media;
    if (listedByUid[uid].count(name) == 0) problems.push_back(name + " is not listed by an info file of uid " + uid);
  }
  const std::string head = "info " + folder + ": ";
  if (!problems.empty()) {
    std::string text = head;
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return fail(text);
  }
  // Without this a folder that is empty or cannot be opened would pass, as it raises no problem
  // above.
  if (media == 0) return fail(head + "no media files");
  return pass(head + std::to_string(media) + " media files, all listed by " + std::to_string(infos) +
              " info files, every listed file present");
}

Verdict checkH264(const std::string& folder, uint32_t uid, const std::string& sentPath, const std::string& ffmpeg) {
  // Two things have to hold for a pass: as many video packets as access units sent, and an
  // extracted stream equal to the sent one byte for byte. The rest of the method finds the first
  // difference and words it.
  const std::string head = "h264 uid " + std::to_string(uid) + ": ";
  std::string sent;
  if (!readFile(sentPath, &sent)) return fail(head + "cannot read the sent record " + sentPath);
  const std::vector<std::string> files = userFiles(folder, uid, ".mp4");
  if (files.empty()) return fail(head + "no MP4 file");
  std::string recorded;
  long recordedFrames = 0;
  for (const std::string& file : files) {
    std::string error;
    long frames = countVideoPackets(file, &error);
    if (frames < 0) return fail(head + error);
    recordedFrames += frames;
    // Copies the video without encoding it again. The bitstream filter turns the MP4's
    // length-prefixed NAL units into start codes, the form of the sent record, and "-" sends the
    // result to standard output, where runProgram collects it.
    ProgramResult r = runProgram({ffmpeg, "-nostdin", "-v", "error", "-i", ffmpegInput(file), "-map", "0:v", "-c",
                                  "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-"});
    if (r.status != 0) return fail(head + "ffmpeg could not extract " + file + ": " + lastLine(r.err));
    // Files are joined in time order, so a recording split over several files is compared as one
    // stream.
    recorded += r.out;
  }
  const std::vector<AccessUnit> sentUnits = splitAccessUnits(sent);
  const std::string where = std::to_string(files.size()) + (files.size() == 1 ? " file" : " files");
  if (static_cast<long>(sentUnits.size()) == recordedFrames && recorded == sent) {
    return pass(head + std::to_string(recordedFrames) + " frames in " + where + ", the stream equals the " +
                std::to_string(sent.size()) + " bytes sent");
  }
  std::string text = head;
  if (static_cast<long>(sentUnits.size()) != recordedFrames) {
    text += "recorded " + std::to_string(recordedFrames) + " frames in " + where + ", sent " +
            std::to_string(sentUnits.size()) + "; ";
  }
  // The bytes match here although the packet count does not, so no differing frame could be shown
  // and the count text carries the reason.
  if (recorded == sent) return fail(text + "the extracted stream equals the bytes sent");
  const std::vector<AccessUnit> recordedUnits = splitAccessUnits(recorded);
  const size_t common = std::min(sentUnits.size(), recordedUnits.size());
  // Runs one step past the shared frames on purpose. At i == common the shared frames have
  // matched, and if one side has more, its first extra frame is the one to report.
  for (size_t i = 0; i <= common; ++i) {
    if (i == common) {
      if (sentUnits.size() == recordedUnits.size()) break;
      const bool moreSent = sentUnits.size() > recordedUnits.size();
      return fail(text + "frame " + std::to_string(i) + (moreSent ? " was sent but not recorded (sent " : " was recorded but not sent (recorded ") +
                  describeUnit(moreSent ? sentUnits[i] : recordedUnits[i]) + ")");
    }
    const AccessUnit& s = sentUnits[i];
    const AccessUnit& r = recordedUnits[i];
    if (s.size == r.size && sent.compare(s.offset, s.size, recorded, r.offset, r.size) == 0) continue;
    std::string how = "frame " + std::to_string(i) + " differs: sent " + describeUnit(s) + "; recorded " +
                      describeUnit(r);
    // The offset of the first difference is given only when sizes and types agree. The byte loop
    // needs no bound, because the comparison above has shown that these equally long frames differ
    // somewhere.
    if (s.size == r.size && s.nalTypes == r.nalTypes) {
      size_t k = 0;
      while (sent[s.offset + k] == recorded[r.offset + k]) ++k;
      how += "; first differing byte at offset " + std::to_string(k) + " of the frame";
    }
    return fail(text + how);
  }
  return fail(text + "the extracted stream (" + std::to_string(recorded.size()) + " bytes) differs from the " +
              std::to_string(sent.size()) + " bytes sent");
}

Verdict checkVp8(const std::string& folder, uint32_t uid, const std::string& sentPath, const std::string& ffmpeg) {
  // Compares frame counts and has ffmpeg decode the files. The frame contents are not compared
  // with the sent record, of which only the number of frames is used.
  const std::string head = "vp8 uid " + std::to_string(uid) + ": ";
  std::string ivf;
  if (!readFile(sentPath, &ivf)) return fail(head + "cannot read the sent record " + sentPath);
  std::string error;
  const long sentFrames = countIvfFrames(ivf, &error);
  if (sentFrames < 0) return fail(head + sentPath + " " + error);
  const std::vector<std::string> files = userFiles(folder, uid, ".webm");
  if (files.empty()) return fail(head + "no WebM file");
  long recordedFrames = 0;
  for (const std::string& file : files) {
    long frames = countVideoPackets(file, &error);
    if (frames < 0) return fail(head + error);
    recordedFrames += frames;
    // The decoded frames go to the null muxer, which discards them; the run is there for its
    // errors. -xerror and explode make ffmpeg stop at an error instead of working round it.
    ProgramResult r = runProgram({ffmpeg, "-nostdin", "-v", "error", "-xerror", "-err_detect", "explode", "-i",
                                  ffmpegInput(file), "-map", "0:v",
                                  // The file's own millisecond time base: frames of a variable rate
                                  // closer than one frame period apart are no error.
                                  "-enc_time_base", "-1", "-f", "null", "-"});
    // Error output fails the file even when the exit status is 0, as messages at the error level
    // can come from a run that still ends normally.
    if (r.status != 0 || !r.err.empty()) {
      return fail(head + file + " does not decode cleanly: " + (r.err.empty() ? "ffmpeg failed" : lastLine(r.err)));
    }
  }
  const std::string where = std::to_string(files.size()) + (files.size() == 1 ? " file" : " files");
  if (recordedFrames != sentFrames) {
    return fail(head + "recorded " + std::to_string(recordedFrames) + " frames in " + where + ", sent " +
                std::to_string(sentFrames));
  }
  return pass(head + std::to_string(recordedFrames) + " frames in " + where + " decode with no error");
}

namespace {

// The user's audio, decoded from its AAC files (else its MP4 audio tracks) in order; false with
// the reason in error. kind and files describe where it came from.
bool decodeUserAudio(const std::string& folder, uint32_t uid, std::vector<float>* samples, int* rate,
                     std::string* kind, size_t* files, std::string* error) {
  // AAC files win when there are any; MP4 files are then not looked at, so the same audio is not
  // measured twice.
  std::vector<std::string> names = userFiles(folder, uid, ".aac");
  *kind = "AAC";
  if (names.empty()) {
    names = userFiles(folder, uid, ".mp4");
    *kind = "MP4 audio";
  }
  *files = names.size();
  if (names.empty()) {
    *error = "no AAC or MP4 file";
    return false;
  }
  *rate = 0;
  for (const std::string& file : names) {
    int fileRate = 0;
    if (!decodeAudio(file, samples, &fileRate, error)) return false;
    // Skipping such a file keeps the rate found so far. If no file has audio frames the result is
    // still true with a rate of 0, which the callers test for.
    if (fileRate == 0) continue;  // no audio frames in this one
    // The samples of all files end up in one vector, and a frequency can be measured in it only if
    // they share one rate.
    if (*rate != 0 && fileRate != *rate) {
      *error = "files of different sample rates";
      return false;
    }
    *rate = fileRate;
  }
  return true;
}

}  // namespace

Verdict checkTone(const std::string& folder, uint32_t uid, double hz, double toleranceHz) {
  char expected[64];
  std::snprintf(expected, sizeof(expected), "%.2f Hz", hz);
  const std::string head = "tone uid " + std::to_string(uid) + ": ";
  std::vector<float> samples;
  int rate = 0;
  std::string kind, error;
  size_t files = 0;
  if (!decodeUserAudio(folder, uid, &samples, &rate, &kind, &files, &error)) return fail(head + error);
  // Half a second is cut from each end, so that the start and stop of the recording do not disturb
  // the measurement.
  const size_t skip = static_cast<size_t>(rate) / 2;
  // Asks for 1.5 s in total, so half a second is left after the cuts: at 48000 Hz that is 72000
  // samples, of which 24000 are measured.
  if (rate <= 0 || samples.size() < 2 * skip + static_cast<size_t>(rate) / 2) {
    return fail(head + "too little audio (" + std::to_string(samples.size()) + " samples) to measure");
  }
  std::vector<float> middle(samples.begin() + static_cast<long>(skip), samples.end() - static_cast<long>(skip));
  const double found = dominantFrequency(middle, rate);
  char text[160];
  std::snprintf(text, sizeof(text), "%s%zu %s file%s, dominant %.2f Hz, sent %s (tolerance %.1f Hz)",
                head.c_str(), files, kind.c_str(), files == 1 ? "" : "s", found, expected, toleranceHz);
  // A difference equal to the tolerance still passes, while checkToneGap fails a gap equal to its
  // limit.
  return std::fabs(found - hz) <= toleranceHz ? pass(text) : fail(text);
}

Verdict checkToneGap(const std::string& folder, uint32_t uid, double hz, double maxGapMs, double fromMs) {
  const std::string head = "gap uid " + std::to_string(uid) + ": ";
  std::vector<float> samples;
  int rate = 0;
  std::string kind, error;
  size_t files = 0;
  if (!decodeUserAudio(folder, uid, &samples, &rate, &kind, &files, &error)) return fail(head + error);
  if (rate <= 0) return fail(head + "no audio decoded");
  // The whole recording is measured with no trimming, because longestToneGapMs itself leaves out
  // what lies before and after the tone.
  const double gap = longestToneGapMs(samples, rate, hz, fromMs);
  const std::string from = fromMs > 0 ? " from its first " + std::to_string(static_cast<int>(fromMs)) + " ms on" : "";
  char text[240];
  std::snprintf(text, sizeof(text), "%s%zu %s file%s, longest gap in the %.2f Hz tone%s %.0f ms (limit %.0f ms)",
                head.c_str(), files, kind.c_str(), files == 1 ? "" : "s", hz, from.c_str(), gap, maxGapMs);
  return gap < maxGapMs ? pass(text) : fail(text);
}

// Picks the strongest well-separated peaks of the spectrum and refines each as dominantFrequency
// does. The result runs from strongest to weakest, not by pitch, and is shorter than count when
// there are fewer peaks.
std::vector<double> tonePeaks(const std::vector<float>& samples, int sampleRate, size_t count) {
  std::vector<double> peaks;
  if (sampleRate <= 0 || count == 0) return peaks;
  size_t size = 0;
  const std::vector<double> power = middleSpectrum(samples, &size);
  if (size == 0) return peaks;
  const double binHz = static_cast<double>(sampleRate) / static_cast<double>(size);
  // Local maxima, strongest first; one tone's window lobe and leakage stay within 20 Hz of it.
  const size_t apart = static_cast<size_t>(std::ceil(20.0 / binHz));
  std::vector<size_t> taken;
  std::vector<std::pair<double, size_t>> maxima;
  for (size_t k = 2; k + 1 < power.size(); ++k) {
    // Strictly above the left neighbour but only level with the right one, so a flat top of two
    // equal bins is taken once.
    if (power[k] > power[k - 1] && power[k] >= power[k + 1]) maxima.emplace_back(power[k], k);
  }
  std::sort(maxima.begin(), maxima.end(), [](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
    return a.first > b.first;
  });
  // Taking the strongest first matters: a tone claims its surroundings before its own weaker side
  // peaks are considered. At 0.366 Hz per bin, apart is 55 bins.
  for (const auto& m : maxima) {
    if (taken.size() == count) break;
    bool near = false;
    // The larger index is put first because the unsigned difference would wrap the other way
    // round.
    for (size_t t : taken) near = near || (m.second > t ? m.second - t : t - m.second) < apart;
    if (!near) taken.push_back(m.second);
  }
  for (size_t k : taken) {
    peaks.push_back(steadyFrequency(samples, sampleRate, refinePeak(samples, sampleRate, static_cast<double>(k), binHz)));
  }
  return peaks;
}

double toneLastHeardSeconds(const std::vector<float>& samples, int sampleRate, double hz) {
  if (sampleRate <= 0) return -1;
  const size_t window = static_cast<size_t>(sampleRate) / 10;
  const size_t windows = window > 0 ? samples.size() / window : 0;
  if (windows == 0) return -1;
  // The tone's amplitude in each Hann-windowed 100 ms: its lobe is 20 Hz wide, so other tones
  // further away than that leave it.
  std::vector<double> amplitude(windows);
  const double coefficient = 2 * std::cos(2 * kPi * hz / sampleRate);
  for (size_t k = 0; k < windows; ++k) {
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < window; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / static_cast<double>(window - 1));
      const double s0 = samples[k * window + i] * w + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // Left unscaled, unlike in longestToneGapMs, since the values are only compared with one
    // another.
    amplitude[k] = std::sqrt(std::max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0));
  }
  std::vector<double> sorted = amplitude;
  std::sort(sorted.begin(), sorted.end());
  const double usual = sorted[sorted.size() * 9 / 10];
  if (usual <= 0) return -1;
  // Searches from the end, and k-- > 0 lets the unsigned index reach window 0 without wrapping.
  for (size_t k = windows; k-- > 0;) {
    // Returns the end of the window, not its start: if the last loud window is number 24 at 48000
    // Hz, the result is 25 * 4800 / 48000 = 2.5 s. The limit of a quarter of the usual level
    // ignores a fading remnant.
    if (amplitude[k] >= usual / 4) return static_cast<double>((k + 1) * window) / sampleRate;
  }
  return -1;
}

}  // namespace recording_check

// A failed check does not stop the others, so one run shows all the problems. The text is appended
// to report, which may be null when only the result matters.
bool checkRecording(const CheckRequest& request, std::string* report) {
  using namespace recording_check;
  const std::string ffmpeg = request.ffmpegProgram.empty() ? TAVRO_FFMPEG_PROGRAM : request.ffmpegProgram;
  std::vector<Verdict> verdicts;
  verdicts.push_back(checkInfoFiles(request.folder, request.mixed));
  for (const auto& h : request.h264) verdicts.push_back(checkH264(request.folder, h.first, h.second, ffmpeg));
  for (const auto& v : request.vp8) verdicts.push_back(checkVp8(request.folder, v.first, v.second, ffmpeg));
  for (const auto& t : request.toneHz) {
    verdicts.push_back(checkTone(request.folder, t.first, t.second, request.toneToleranceHz));
  }
  if (request.mixed) {
    for (Verdict& v : checkMixed(request.folder, request.mix)) verdicts.push_back(std::move(v));
  }
  // The request gives a gap limit per user but not the pitch, which is looked up among the tones.
  // A limit without a tone is reported as a failure, so it cannot go unnoticed.
  for (const auto& g : request.maxToneGapMs) {
    const auto tone = request.toneHz.find(g.first);
    if (tone == request.toneHz.end()) {
      verdicts.push_back({false, "FAIL gap uid " + std::to_string(g.first) + ": no tone given for the user"});
    } else {
      verdicts.push_back(checkToneGap(request.folder, g.first, tone->second, g.second));
    }
  }
  size_t failed = 0;
  for (const Verdict& v : verdicts) {
    failed += v.passed ? 0 : 1;
    if (report) *report += v.line + "\n";
  }
  if (report) {
    *report += failed == 0 ? std::string("recording_check: all checks passed\n")
                           : "recording_check: " + std::to_string(failed) + " of " + std::to_string(verdicts.size()) +
                                 " checks failed\n";
  }
  return failed == 0;
}

}  // namespace tools
}  // namespace tavro
