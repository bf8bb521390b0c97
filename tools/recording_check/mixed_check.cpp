// The mixed checks of a mixing recorder's MP4 (see recording_check.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media_sources/media_sources.h"
#include "recording_check.h"
#include "recording_check_internal.h"

namespace tavro {
namespace tools {
namespace recording_check {

using internal::decodeAudio;
using internal::fail;
using internal::FormatPtr;
using internal::openInput;
using internal::pass;

// Turns a region relative to the canvas into a pixel rectangle and reads the frame number drawn
// there from the luma plane. A result of -1 means no number. Edges are rounded rather than sizes,
// so neighbours meet without a gap: on a width of 853, regions 0..0.5 and 0.5..1 both round their
// common edge to 427.
int64_t readRegionNumber(const uint8_t* y, int stride, int width, int height, const MixRegion& region) {
  if (y == nullptr || width <= 0 || height <= 0) return -1;
  const int x0 = static_cast<int>(std::lround(region.x * width));
  const int y0 = static_cast<int>(std::lround(region.y * height));
  // Right and bottom edges are clamped to the frame, which keeps the rectangle handed to Read
  // inside the plane.
  const int x1 = std::min(width, static_cast<int>(std::lround((region.x + region.width) * width)));
  const int y1 = std::min(height, static_cast<int>(std::lround((region.y + region.height) * height)));
  // A region can round away to nothing: a width of 0.0001 on 1280 pixels is 0.128 and becomes 0.
  if (x0 < 0 || y0 < 0 || x1 <= x0 || y1 <= y0) return -1;
  // The pointer moves to the region's top left corner, but the stride stays that of the full
  // frame, because rows are still a full line apart.
  return media_sources::FrameNumberPicture::Read(y + static_cast<size_t>(y0) * stride + x0, stride, x1 - x0, y1 - y0);
}

// Parses a list such as "7:0,0,0.5,1;8:0.5,0,0.5,1" into one region per item. On failure the
// layout may hold the regions read before the bad item, so it is of use only when the result is
// true.
bool parseMixLayout(const std::string& text, MixLayout* layout) {
  layout->clear();
  // getline returns no empty item after a final ';', so a trailing separator has to be caught
  // here; an empty item elsewhere fails in the loop.
  if (!text.empty() && text.back() == ';') return false;
  std::stringstream regions(text);
  std::string item;
  while (std::getline(regions, item, ';')) {
    MixRegion r;
    unsigned long uid = 0;
    char tail = 0;
    // The first character must be a digit because %lu would skip blanks and accept a sign. Five
    // conversions are required, and a sixth into tail means there is text after the height.
    if (item.empty() || item[0] < '0' || item[0] > '9' ||
        std::sscanf(item.c_str(), "%lu:%lf,%lf,%lf,%lf%c", &uid, &r.x, &r.y, &r.width, &r.height, &tail) != 5 ||
        uid > 0xFFFFFFFFul) {
      return false;
    }
    r.uid = static_cast<uint32_t>(uid);
    // The small tolerance takes up binary rounding in the sums, while a real overshoot such as
    // 0.6667 + 0.3334 is still refused. NaN fails these comparisons, so it is refused as well.
    const bool inside = r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= 1.0 + 1e-9 &&
                        r.y + r.height <= 1.0 + 1e-9;
    if (!inside) return false;
    layout->push_back(r);
  }
  return !layout->empty();
}

// Decodes the whole video stream and keeps, for each frame, its time, the layout it shows and the
// numbers read, not the picture. False means that decoding could not start, and no frames have
// been added then; errors met while decoding are only counted, and the result is still true.
bool readMixedVideo(const std::string& path, const std::vector<MixLayout>& layouts, MixedVideo* video,
                    std::string* error) {
  FormatPtr f = openInput(path, error);
  if (!f) return false;
  const AVCodec* codec = nullptr;
  // Asking for the decoder as well makes the search pass over streams that have none.
  const int stream = av_find_best_stream(f.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) {
    *error = path + " has no video stream it can decode";
    return false;
  }
  const AVStream* s = f->streams[stream];
  video->codec = avcodec_get_name(s->codecpar->codec_id);
  video->width = s->codecpar->width;
  video->height = s->codecpar->height;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, s->codecpar);
  // Makes the decoder report damage it might otherwise pass over, so that it reaches decodeErrors.
  ctx->err_recognition = AV_EF_EXPLODE;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    *error = "cannot open the video decoder for " + path;
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const double timeBase = av_q2d(s->time_base);
  // Takes every frame the decoder has ready. It runs after each packet, which leaves the decoder
  // room for the next one, and once more after the flush.
  auto drain = [&]() {
    int rc;
    while ((rc = avcodec_receive_frame(ctx, frame)) >= 0) {
      if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) ++video->decodeErrors;
      MixedFrame m;
      const int64_t pts = frame->best_effort_timestamp;
      // A frame with no timestamp is put at 0 s.
      m.seconds = pts == AV_NOPTS_VALUE ? 0 : static_cast<double>(pts) * timeBase;
      // The layout whose regions read the most numbers; none when no region reads or two tie.
      int best = 0;
      // A tie stands only until a later layout reads more: counts of 1, 2, 2 end in a tie, while
      // 2, 2, 3 choose the third layout.
      bool tie = false;
      std::map<uint32_t, int64_t> bestNumbers;
      for (size_t k = 0; k < layouts.size(); ++k) {
        std::map<uint32_t, int64_t> numbers;
        for (const MixRegion& r : layouts[k]) {
          const int64_t n = readRegionNumber(frame->data[0], frame->linesize[0], frame->width, frame->height, r);
          // Keyed by uid, so a user with two regions in one layout counts once towards that
          // layout's score.
          if (n >= 0) numbers[r.uid] = n;
        }
        const int read = static_cast<int>(numbers.size());
        if (read > best) {
          best = read;
          tie = false;
          m.layout = static_cast<int>(k);
          bestNumbers.swap(numbers);
        } else if (read == best && read > 0) {
          tie = true;
        }
      }
      // The numbers go together with the layout, since they cannot be assigned to one arrangement.
      // The checks below then treat the frame as undecided and do not count it as a missed
      // reading.
      if (tie) {
        m.layout = -1;
        bestNumbers.clear();
      }
      m.numbers.swap(bestNumbers);
      video->frames.push_back(std::move(m));
      av_frame_unref(frame);
    }
    // EAGAIN only asks for more input and EOF ends the flush; any other code is a decoding error.
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) ++video->decodeErrors;
  };
  while (av_read_frame(f.get(), packet) >= 0) {
    if (packet->stream_index == stream) {
      if (avcodec_send_packet(ctx, packet) < 0) ++video->decodeErrors;
      drain();
    }
    av_packet_unref(packet);
  }
  // The null packet starts the flush. Without it the frames the decoder still holds back for
  // reordering would be lost from the end of the recording.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return true;
}

namespace {

// The codec, rate and start (seconds) of the file's first audio stream; false when it has none.
bool audioStreamInfo(const std::string& path, std::string* codec, int* rate, double* start, std::string* error) {
  FormatPtr f = openInput(path, error);
  if (!f) return false;
  const int stream = av_find_best_stream(f.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) {
    *error = path + " has no audio stream";
    return false;
  }
  const AVStream* s = f->streams[stream];
  *codec = avcodec_get_name(s->codecpar->codec_id);
  *rate = s->codecpar->sample_rate;
  *start = s->start_time == AV_NOPTS_VALUE ? 0 : static_cast<double>(s->start_time) * av_q2d(s->time_base);
  return true;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f s", seconds);
  return text;
}

}  // namespace

// The stages build on one another: the frames' layouts and numbers give each user's last reading,
// that gives the leaving times, and those limit the stretch in which the tones are measured and
// judge the leaves. A failed stage adds its verdict and the rest goes on; only a wrong number of
// files ends the check early.
std::vector<Verdict> checkMixed(const std::string& folder, const MixedRequest& request) {
  std::vector<Verdict> verdicts;
  const std::string head = "mixed video uid " + std::to_string(request.uid) + ": ";
  const std::vector<std::string> files = userFiles(folder, request.uid, ".mp4");
  if (files.size() != 1) {
    verdicts.push_back(fail(head + std::to_string(files.size()) + " MP4 files, one expected"));
    return verdicts;
  }
  const std::string& file = files[0];
  MixedVideo video;
  std::string error;
  // Without a picture the sound is still judged.
  const bool haveVideo = readMixedVideo(file, request.layouts, &video, &error);
  if (!haveVideo) verdicts.push_back(fail(head + error));
  // When the video could not be read this list is empty, so no leaving times arise and the tones
  // are measured up to the end of the audio.
  const std::vector<MixedFrame>& frames = video.frames;

  // The file: codec, size, rate, every frame decoding.
  if (haveVideo) {
    const double span = frames.size() > 1 ? frames.back().seconds - frames.front().seconds : 0;
    // n frames span n - 1 intervals: 31 frames whose first and last are 1 s apart make 30 fps. A
    // single frame, or no span, gives 0 instead of a division by zero.
    const double fps = span > 0 ? static_cast<double>(frames.size() - 1) / span : 0;
    char text[200];
    std::snprintf(text, sizeof(text), "%s %dx%d, %zu frames at %.2f fps, %ld decoding errors", video.codec.c_str(),
                  video.width, video.height, frames.size(), fps, video.decodeErrors);
    std::string problems;
    if (video.codec != "h264") problems += "; not H.264";
    if (request.width > 0 && (video.width != request.width || video.height != request.height)) {
      problems += "; the size asked is " + std::to_string(request.width) + "x" + std::to_string(request.height);
    }
    // The rate may differ by a tenth: with 30 asked, 27.5 passes and 26.5 fails.
    if (request.fps > 0 && std::fabs(fps - request.fps) > request.fps * 0.1) {
      problems += "; the rate asked is " + std::to_string(static_cast<int>(request.fps)) + " fps";
    }
    if (frames.empty()) problems += "; no frames";
    if (video.decodeErrors > 0) problems += "; frames that do not decode cleanly";
    verdicts.push_back(problems.empty() ? pass(head + text) : fail(head + text + problems));
  }

  // Layouts in the order sent, each from the frame after the previous one's last.
  if (haveVideo && !request.layouts.empty()) {
    const std::string lhead = "mixed layout: ";
    // Index of the first and last frame showing each layout, -1 while it has not been seen.
    std::vector<long> first(request.layouts.size(), -1), last(request.layouts.size(), -1);
    std::string problems;
    int highest = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      const int k = frames[i].layout;
      // An undecided frame does not break the order, but it can still fail the adjacency test
      // below when it falls between two layouts.
      if (k < 0) continue;
      if (first[static_cast<size_t>(k)] < 0) first[static_cast<size_t>(k)] = static_cast<long>(i);
      last[static_cast<size_t>(k)] = static_cast<long>(i);
      // Only the first step back is reported. Comparing with the highest layout so far, not the
      // previous frame's, also catches a return after several changes.
      if (k < highest && problems.empty()) {
        problems = "; frame " + std::to_string(i) + " shows layout " + std::to_string(k + 1) + " after layout " +
                   std::to_string(highest + 1);
      }
      highest = std::max(highest, k);
    }
    std::string text;
    for (size_t k = 0; k < request.layouts.size(); ++k) {
      text += (k ? ", " : "") + std::string("layout ") + std::to_string(k + 1) + " ";
      if (first[k] < 0) {
        text += "never shown";
        problems += "; layout " + std::to_string(k + 1) + " never shown";
        continue;
      }
      text += "frames " + std::to_string(first[k]) + ".." + std::to_string(last[k]) + " (from " +
              secondsText(frames[static_cast<size_t>(first[k])].seconds) + ")";
      // The change must be immediate: if layout 1 ends at frame 40 and frame 41 is undecided,
      // layout 2 starting at 42 fails. A predecessor that was never shown has already been
      // reported, so it is left out here.
      if (k > 0 && first[k - 1] >= 0 && first[k] != last[k - 1] + 1) {
        problems += "; layout " + std::to_string(k + 1) + " starts at frame " + std::to_string(first[k]) +
                    ", not the frame after layout " + std::to_string(k) + "'s last (" + std::to_string(last[k - 1]) + ")";
      }
    }
    verdicts.push_back(problems.empty() ? pass(lhead + text) : fail(lhead + text + problems));
  }

  // Each user's numbers: never back, and read in every frame that has its region, between its
  // first and last reading.
  std::set<uint32_t> users;
  for (const MixLayout& l : haveVideo ? request.layouts : std::vector<MixLayout>()) {
    for (const MixRegion& r : l) users.insert(r.uid);
  }
  std::map<uint32_t, long> lastRead;  // uid -> frame index
  for (uint32_t uid : users) {
    const std::string uhead = "mixed uid " + std::to_string(uid) + ": ";
    long firstIndex = -1, lastIndex = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].numbers.count(uid) == 0) continue;
      if (firstIndex < 0) firstIndex = static_cast<long>(i);
      lastIndex = static_cast<long>(i);
    }
    if (firstIndex < 0) {
      verdicts.push_back(fail(uhead + "its frame numbers are never read in its region"));
      continue;
    }
    lastRead[uid] = lastIndex;
    std::string problems;
    long read = 0, missed = 0;
    int64_t previous = -1;
    // Frames outside the first and last reading are not looked at, so joining late or leaving
    // early is no miss.
    for (long i = firstIndex; i <= lastIndex; ++i) {
      const MixedFrame& m = frames[static_cast<size_t>(i)];
      const auto n = m.numbers.find(uid);
      if (n == m.numbers.end()) {
        bool hasRegion = false;
        // Without a reading, the frame counts as missed only when its layout has a region for this
        // user; a frame with no layout proves nothing.
        if (m.layout >= 0) {
          for (const MixRegion& r : request.layouts[static_cast<size_t>(m.layout)]) hasRegion = hasRegion || r.uid == uid;
        }
        // The post-increment counts every miss but names only the first frame.
        if (hasRegion && missed++ == 0) problems += "; frame " + std::to_string(i) + " does not read it";
        continue;
      }
      ++read;
      // An equal number is allowed, as a picture may be repeated over several frames. Only the
      // first step back is put in the text.
      if (n->second < previous && problems.find("goes back") == std::string::npos) {
        problems += "; frame " + std::to_string(i) + " goes back to number " + std::to_string(n->second) + " from " +
                    std::to_string(previous);
      }
      // Keeps the highest number so far: after 10 and 4, a 6 is still behind 10.
      previous = std::max(previous, n->second);
    }
    const std::string text = "numbers " + std::to_string(frames[static_cast<size_t>(firstIndex)].numbers.at(uid)) +
                             ".." + std::to_string(frames[static_cast<size_t>(lastIndex)].numbers.at(uid)) + " read in " +
                             std::to_string(read) + " frames (" + std::to_string(firstIndex) + ".." +
                             std::to_string(lastIndex) + "), " + std::to_string(missed) + " frames of its region unread";
    verdicts.push_back(problems.empty() ? pass(uhead + text) : fail(uhead + text + problems));
  }

  // Where each leaving user's last picture first shows, and where its region is empty.
  std::map<uint32_t, double> lastPictureAt, emptyAt;
  for (uint32_t uid : request.leaving) {
    const auto l = lastRead.find(uid);
    // A user that was never read gets no times here, and the leave check below looks for that
    // absence.
    if (l == lastRead.end()) continue;
    const int64_t number = frames[static_cast<size_t>(l->second)].numbers.at(uid);
    long shown = l->second;
    // Walks back over the frames that repeat the last number. If frames 97 to 100 read 55, 56, 56,
    // 56, the last picture dates from frame 98, so a frozen picture uses up the second allowed for
    // leaving.
    while (shown > 0) {
      const auto n = frames[static_cast<size_t>(shown - 1)].numbers.find(uid);
      if (n == frames[static_cast<size_t>(shown - 1)].numbers.end() || n->second != number) break;
      --shown;
    }
    lastPictureAt[uid] = frames[static_cast<size_t>(shown)].seconds;
    // The region counts as empty from the frame after the last reading. When that reading is in
    // the final frame there is no such moment, and a time around 1e9 s marks it; the tests against
    // 1e8 below recognise the mark.
    emptyAt[uid] = static_cast<size_t>(l->second) + 1 < frames.size() ? frames[static_cast<size_t>(l->second) + 1].seconds
                                                                      : frames.back().seconds + 1e9;
  }

  // The tones, before the first leave.
  std::vector<float> samples;
  int rate = 0;
  double audioStart = 0;
  bool haveAudio = false;
  if (!request.toneHz.empty()) {
    const std::string thead = "mixed tones: ";
    std::string codec;
    int streamRate = 0;
    if (!audioStreamInfo(file, &codec, &streamRate, &audioStart, &error) ||
        !decodeAudio(file, &samples, &rate, &error)) {
      verdicts.push_back(fail(thead + error));
    } else {
      haveAudio = rate > 0;
      // Sample times become file times by adding the stream's start, which makes them comparable
      // with the frame times. The earliest last picture of a leaving user then cuts the stretch
      // short, so that nobody's tone should be missing from it.
      double until = static_cast<double>(samples.size()) / std::max(rate, 1) + audioStart;
      for (const auto& p : lastPictureAt) until = std::min(until, p.second);
      // The middle of the audio before anyone leaves: its first and last half second left out.
      const size_t from = static_cast<size_t>(rate) / 2;
      const double end = std::max(0.0, until - audioStart) * rate;
      // At 48000 Hz, with audio from 0 s and the first leave at 6 s, from is 24000, end 288000 and
      // to 264000, which is 0.5 s to 5.5 s. The comparison before the subtraction keeps the
      // unsigned value from wrapping when the stretch is very short; part then stays empty.
      const size_t to = std::min(samples.size(), static_cast<size_t>(end) > from ? static_cast<size_t>(end) - from : 0);
      std::vector<float> part;
      if (to > from) part.assign(samples.begin() + static_cast<long>(from), samples.begin() + static_cast<long>(to));
      const std::vector<double> peaks = tonePeaks(part, rate, request.toneHz.size());
      std::string text = codec + " " + std::to_string(streamRate) + " Hz, peaks";
      for (double p : peaks) {
        char one[32];
        std::snprintf(one, sizeof(one), " %.2f", p);
        text += one;
      }
      text += " Hz over " + secondsText(static_cast<double>(part.size()) / std::max(rate, 1));
      std::string problems;
      if (codec != "aac") problems += "; not AAC";
      // This is the rate the stream declares, not the one decodeAudio gave for the samples.
      if (streamRate != 48000) problems += "; not 48 kHz";
      for (const auto& t : request.toneHz) {
        bool found = false;
        // With 440 Hz asked, a peak at 441.6 passes and one at 442.3 does not.
        for (double p : peaks) found = found || std::fabs(p - t.second) <= 2.0;
        if (!found) {
          char one[96];
          std::snprintf(one, sizeof(one), "; no peak within 2 Hz of uid %u's %.2f Hz", t.first, t.second);
          problems += one;
        }
      }
      verdicts.push_back(problems.empty() ? pass(thead + text) : fail(thead + text + problems));
    }
  }

  // Leaving users: region and tone gone within a second, the others going on.
  for (uint32_t uid : haveVideo ? request.leaving : std::set<uint32_t>()) {
    const std::string lhead = "mixed leave uid " + std::to_string(uid) + ": ";
    if (lastPictureAt.count(uid) == 0) {
      verdicts.push_back(fail(lhead + "its region never reads"));
      continue;
    }
    const double shownAt = lastPictureAt[uid];
    const double gone = emptyAt[uid];
    std::string problems;
    std::string text = "last picture from " + secondsText(shownAt);
    if (gone > 1e8) {
      text += ", region never empties";
      problems += "; it stays to the end";
    } else {
      text += ", region empty from " + secondsText(gone);
      // The second runs from when the last picture first appeared, not from its last repeat.
      if (gone - shownAt > 1.0) problems += "; the region empties more than a second after the last picture";
    }
    const auto tone = request.toneHz.find(uid);
    // The tone is judged only if one was given for this user and the audio was decoded.
    if (tone != request.toneHz.end() && haveAudio) {
      const double heard = toneLastHeardSeconds(samples, rate, tone->second);
      text += ", tone last heard at " + (heard < 0 ? std::string("never") : secondsText(heard + audioStart));
      // heard counts from the first sample, so the stream's start is added before it is compared
      // with picture times. With a last picture at 6.0 s the tone may sound until 7.0 s.
      if (heard < 0 || heard + audioStart > shownAt + 1.0) problems += "; the tone goes on for more than a second";
      for (const auto& other : request.toneHz) {
        // Other leaving users are passed over, since their tones may rightly end around the same
        // time.
        if (other.first == uid || request.leaving.count(other.first) != 0) continue;
        const double otherHeard = toneLastHeardSeconds(samples, rate, other.second);
        // The remaining tones must last a second beyond the emptying, so the recording has to run
        // at least that long after a leave. The 1e8 test skips this when the region never empties.
        if (otherHeard + audioStart < gone + 1.0 && gone < 1e8) {
          problems += "; uid " + std::to_string(other.first) + "'s tone ends with it";
        }
      }
    }
    // The recording goes on: the others' numbers still advance a second after.
    for (const auto& other : lastRead) {
      if (other.first == uid || request.leaving.count(other.first) != 0) continue;
      // The same rule for pictures: each remaining user must have a reading in a frame at least a
      // second after the region emptied.
      if (frames[static_cast<size_t>(other.second)].seconds < gone + 1.0) {
        problems += "; uid " + std::to_string(other.first) + "'s picture ends with it";
      }
    }
    verdicts.push_back(problems.empty() ? pass(lhead + text) : fail(lhead + text + problems));
  }
  return verdicts;
}

}  // namespace recording_check
}  // namespace tools
}  // namespace tavro
