/*
 * Runs a periodic control loop on a low-priority worker: a pass waits, then tick decides whether a
 * period is due. A due period goes through parse, which reads the video engine's summary into the
 * state, decide, which scores users and computes new send settings there, and apply, which hands
 * the results to the engine. A step that answers false ends the period before any engine setting
 * is touched. The first send settings ever parsed are kept as the original, the ceiling that later
 * periods may return to, until stopWorker drops the state.
 */
#include "chat_engine/streaming_module.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "IChatEngine.h"
#include "chat_engine/video_engine.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

namespace {

using TavroRTC::Trace;

// A period is processed only when more than this has passed since the last.
const int64_t kPeriodMs = 4000;
const int kWorkerSleepMs = 200;
// The engine writes at most 60 users; a longer count is not the engine's.
const unsigned kMaxSummaryUsers = 60;
// Pixel areas of the size steps, and the reference pixel rate of the bitrate budget.
const int64_t kArea640x360 = 640 * 360;
const int64_t kReferencePixelRate = 640 * 360 * 15;
// With three online remote users or fewer nothing is adapted.
const int kMinAdaptedUsers = 4;

// The module's lines: informational, chat engine, id 0.
const TavroRTC::TraceLevel kStreamingLevel = TavroRTC::kTraceInfo;
const TavroRTC::TraceModule kStreamingModule = TavroRTC::kTraceChatEngine;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The lines of text, each without its newline; a text not ending in one keeps its last part.
std::vector<std::string> SplitLines(const std::string& text) {
  // An empty text gives no lines, and a final newline adds no empty one: "a\nb\n" and "a\nb" both
  // give two.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The " users: %u" count that opens the summary; false without one, or for a count of 0.
bool SummaryUserCount(const std::vector<std::string>& lines, unsigned* count) {
  return !lines.empty() && sscanf(lines[0].c_str(), " users: %u", count) == 1 && *count != 0;
}

}  // namespace

// The count's user lines that follow it; false for a count of 0, a missing line or a malformed one.
bool StreamingModule::ParseUserLines(const std::vector<std::string>& lines, Summary* out) {
  unsigned count = 0;
  if (!SummaryUserCount(lines, &count)) return false;
  // The count is checked against the lines there are before anything is kept for it.
  if (count > kMaxSummaryUsers || lines.size() < static_cast<size_t>(count) + 1) return false;
  out->users.assign(count, UserLine());
  for (unsigned i = 0; i < count; ++i) {
    UserLine& u = out->users[i];
    // Eight is the number of conversions. Any smaller result means that the line broke off or did
    // not match, and the users read so far stay in out.
    if (sscanf(lines[i + 1].c_str(),
               " size %d x %d rendered %d high %d vedio %d x %d uid %u connected %d ", &u.viewWidth,
               &u.viewHeight, &u.rendered, &u.high, &u.videoWidth, &u.videoHeight, &u.uid,
               &u.connected) != 8) {
      return false;
    }
  }
  return true;
}

// The send settings line after the user lines; false when it is missing or malformed.
bool StreamingModule::ParseSettingsLine(const std::vector<std::string>& lines, Summary* out) {
  const size_t at = out->users.size() + 1;
  return lines.size() > at &&
         sscanf(lines[at].c_str(), " bpscfg %d fpscfg %d sizecfg %d x %d ", &out->bitrate,
                &out->frameRate, &out->width, &out->height) == 4;
}

bool StreamingModule::ParseSummary(const std::string& text, Summary* out) {
  const std::vector<std::string> lines = SplitLines(text);
  return ParseUserLines(lines, out) && ParseSettingsLine(lines, out);
}

// An empty clock falls back to SteadyMs. The state exists from here on, so tick can process
// periods even when no worker was started.
StreamingModule::StreamingModule(IChatEngine* chatEngine, Clock clock)
    : chatEngine_(chatEngine),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)),
      state_(new Adaptation()) {}

// The worker holds a bare pointer to this object, so it has to end before the members go.
StreamingModule::~StreamingModule() { stopWorker(); }

void StreamingModule::setLargeGroupCall(bool largeGroup) {
  if (chatEngine_ && (chatEngine_->getAudioEngine() || chatEngine_->getVideoEngine())) return;
  largeGroup_ = largeGroup;
  Trace::Add(kStreamingLevel, kStreamingModule, 0, "[MYDEBUG] large group call %s",
             largeGroup ? "true" : "false");
}

void StreamingModule::refreshStreams() {
  if (!largeGroup_ || !chatEngine_) return;
  if (VideoEngine* video = chatEngine_->getVideoEngine()) video->setLargeGroup(true);
}

void StreamingModule::startIfLargeGroup() {
  if (!largeGroup_ || !chatEngine_ || !chatEngine_->getVideoEngine() || worker_) return;
  // A start after stopWorker (the chat engine started again) needs a state of its own.
  if (!state_) state_.reset(new Adaptation());
  {
    // Cleared before the thread exists; left set by an earlier stopWorker, it would make the first
    // pass of the new worker its last.
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopping_ = false;
  }
  // Makes the new worker's first tick store the time again; otherwise the time spent stopped would
  // count as part of a period.
  ticked_ = false;
  worker_.reset(TavroRTC::ThreadWrapper::CreateThread(WorkerRun, this, TavroRTC::kLowPriority,
                                                      "StreamingModuleThread"));
  unsigned int id = 0;
  // A thread that could not be created or started leaves worker_ null, so workerRunning answers
  // false and a later call may try again.
  if (!worker_ || !worker_->Start(id)) worker_.reset();
}

void StreamingModule::stopWorker() {
  if (worker_) {
    Trace::Add(kStreamingLevel, kStreamingModule, 0, "[MYDEBUG] Stop streaming module thread ...");
    worker_->SetNotAlive();
    {
      // The flag changes under the mutex so that the worker cannot test it, miss the notification
      // and then sleep on for the rest of its wait.
      std::lock_guard<std::mutex> lock(wakeMutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Deleted only once it has ended: it may be inside the engine's operations.
    while (!worker_->Stop()) {
    }
    worker_.reset();
    Trace::Add(kStreamingLevel, kStreamingModule, 0, "[MYDEBUG] Stop thread streaming module done");
  }
  // Also done when no worker ran. The original settings go with the state, so the next start takes
  // them afresh from the engine.
  state_.reset();
}

bool StreamingModule::WorkerRun(void* object) {
  return static_cast<StreamingModule*>(object)->workerPass();
}

bool StreamingModule::workerPass() {
  {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    // The predicate covers a stop that was set before the wait began and ignores spurious wakeups.
    wake_.wait_for(lock, std::chrono::milliseconds(kWorkerSleepMs), [this] { return stopping_; });
    if (stopping_) return false;
  }
  // Called with wakeMutex_ released, so stopWorker can set its flag while a period is still being
  // processed.
  tick();
  return true;
}

void StreamingModule::tick() {
  const int64_t now = clock_();
  if (!ticked_) {
    ticked_ = true;
    lastMs_ = now;
    return;
  }
  // Exactly 4000 ms is still too early, 4001 is enough. With a turn about every 200 ms the real
  // period runs somewhat longer, which is why the measured duration is passed on.
  if (now - lastMs_ <= kPeriodMs) return;
  process(now - lastMs_);
  // Advances also when process gave up early, so a failed period is dropped and its time is not
  // added to the next one.
  lastMs_ = now;
}

void StreamingModule::process(int64_t durationMs) {
  if (!state_ || !chatEngine_) return;
  IVideoEngine* video = chatEngine_->getVideoEngine();
  if (!video) return;
  if (!parse(video, durationMs)) return;
  if (!decide()) return;
  apply(video);
}

// Fills the state for one period. Users, counts, current settings and change flags start afresh,
// while the original settings and the tuning values carry over. Answers false when the summary
// lacks its users or its send settings.
bool StreamingModule::parse(IVideoEngine* video, int64_t durationMs) {
  Adaptation& s = *state_;
  s.users.clear();
  s.durationMs = durationMs;
  s.onlineUsers = 0;
  s.current = Settings();
  s.resolutionChanged = s.frameRateChanged = s.bitrateChanged = false;
  Trace::Add(kStreamingLevel, kStreamingModule, 0,
             "[STREAMING] #########################################");
  Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] Duration: %d ms",
             static_cast<int>(durationMs));
  Trace::Add(kStreamingLevel, kStreamingModule, 0,
             "[STREAMING] max significant remote users = %d fpsFactor = %f sizeFactor = %f",
             s.maxSignificantUsers, static_cast<double>(s.fpsFactor),
             static_cast<double>(s.sizeFactor));
  Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] threshold(S=%.1f P=%.1f)",
             static_cast<double>(s.thresholdS), static_cast<double>(s.thresholdP));
  const std::string text = video->getUserStatsText();
  const std::vector<std::string> lines = SplitLines(text);
  unsigned count = 0;
  if (!SummaryUserCount(lines, &count)) return false;
  // The text is shown once it names its users, also when a line of it then fails the period.
  Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] video engine parameters:");
  for (size_t at = 0; at < text.size();) {
    Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] %s", text.c_str() + at);
    const size_t next = text.find('\n', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] total user count %u", count);
  Summary summary;
  if (!ParseUserLines(lines, &summary)) return false;
  for (const UserLine& line : summary.users) {
    UserRecord record;
    record.line = line;
    // An entry with uid 0 stays in the list but is not counted as online, scored or given a
    // stream.
    if (line.uid != 0) {
      if (line.videoWidth != 0 && line.videoHeight != 0) {
        // Shown area over video area, in double because the products could overflow an int: a 640
        // x 360 video shown at 320 x 180 gives 0.25. With a zero video size the ratio stays 0,
        // which decide treats as low.
        record.sizeRatio =
            static_cast<float>(static_cast<double>(line.viewWidth) * line.viewHeight /
                               (static_cast<double>(line.videoWidth) * line.videoHeight));
        // Makes a user not on the high stream pass the 0.8 test in decide only when shown at about
        // 3.2 times the area of its present video.
        if (line.high != 1) record.sizeRatio *= 0.25f;
      }
      if (line.connected) ++s.onlineUsers;
    }
    s.users.push_back(record);
  }
  Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] online remote users: %d",
             s.onlineUsers);
  if (!ParseSettingsLine(lines, &summary)) return false;
  s.current = Settings{summary.bitrate, summary.frameRate, summary.width, summary.height};
  // Taken only while no width is known. Later summaries may already show this module's own
  // reductions and must not replace the original.
  if (s.original.width == 0) s.original = s.current;
  return true;
}

// Turns the parsed period into stream choices and send settings, all within the state. True means
// apply has work, even if only the streams are to be requested.
bool StreamingModule::decide() {
  Adaptation& s = *state_;
  const int n = s.onlineUsers;
  if (n < kMinAdaptedUsers) return false;
  // 1. Scores by the rendered frame rate and the shown size.
  const double duration = static_cast<double>(s.durationMs);
  for (UserRecord& r : s.users) {
    if (r.line.uid == 0) continue;
    const double framesMs = static_cast<double>(r.line.rendered) * 1000.0;
    const bool high = r.line.high == 1;
    // Multiplying by 1000 compares frames per second without a division. In a period of 4100 ms, 4
    // frames are under 1 per second and low, while 13 are over 3 per second and earn the full
    // score. In between, only a user already on the high stream stays a candidate, with an eighth.
    if (framesMs < duration * s.thresholdS) {
      r.state = kLow;
    } else if (framesMs > duration * s.thresholdP) {
      r.state = kCandidate;
      r.score = high ? s.fpsFactor : 0.25f * s.fpsFactor;
    } else if (high) {
      r.state = kCandidate;
      r.score = 0.125f * s.fpsFactor;
    } else {
      r.state = kLow;
    }
    // A small view overrules a good frame rate. For the rest size weighs twice: with a ratio of 1
    // a fast user scores 3 on the high stream and 2.25 on the low one, so the present holder wins
    // at equal ratios.
    if (r.sizeRatio < 0.8f) {
      r.state = kLow;
    } else if (r.state != kLow) {
      r.score += r.sizeRatio * s.sizeFactor;
    }
    Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] user %u score %f", r.line.uid,
               static_cast<double>(r.score));
  }
  // 2. The best candidates get the high stream; ties go to the one listed first.
  for (int k = 0; k < s.maxSignificantUsers; ++k) {
    UserRecord* best = nullptr;
    // Lies below any candidate's score, so the first candidate is always taken. Marking the winner
    // kHigh removes it from the candidates of the next round.
    float bestScore = -1.0f;
    for (UserRecord& r : s.users) {
      if (r.line.uid != 0 && r.state == kCandidate && r.score > bestScore) {
        best = &r;
        bestScore = r.score;
      }
    }
    if (!best) break;
    best->state = kHigh;
    Trace::Add(kStreamingLevel, kStreamingModule, 0,
               "[STREAMING] user %u rendered frames %d duration %u", best->line.uid,
               best->line.rendered, static_cast<unsigned>(s.durationMs));
  }
  // 3.
  Settings& o = s.original;
  Settings& c = s.current;
  Trace::Add(kStreamingLevel, kStreamingModule, 0,
             "[STREAMING] original settings: %d x %d, bps %d fps %d", o.width, o.height, o.bitrate,
             o.frameRate);
  // Without a complete original there is nothing to scale from. The stream choices above still
  // stand, so the answer is true.
  if (o.width <= 0 || o.height <= 0 || o.bitrate <= 0 || o.frameRate <= 0) return true;
  // 4. Size by group size.
  const int64_t currentArea = static_cast<int64_t>(c.width) * c.height;
  const int64_t originalArea = static_cast<int64_t>(o.width) * o.height;
  auto setSize = [&](int width, int height) {
    c.width = width;
    c.height = height;
    s.resolutionChanged = true;
  };
  auto keepOriginal = [&] {
    if (c.width != o.width || c.height != o.height) setSize(o.width, o.height);
  };
  // Up to six users the step is 640 x 360: a current 1280 x 720 is cut to it, while an original of
  // 320 x 240, which fits, is restored if the current size differs.
  if (n <= 6) {
    if (currentArea > kArea640x360) {
      setSize(640, 360);
    } else if (originalArea <= kArea640x360) {
      keepOriginal();
    }
  } else {
    // Steps in larger groups are squares. With 8 users 640 x 360 becomes 320 x 320; that area then
    // equals the step, so the next period does not set it again.
    const int side = n <= 12 ? s.midGroupSize : s.largeGroupSize;
    const int64_t stepArea = static_cast<int64_t>(side) * side;
    if (currentArea > stepArea) {
      setSize(side, side);
    } else if (stepArea >= originalArea) {
      keepOriginal();
    }
  }
  // 5. Frame rate.
  const int limit = std::max(s.minFrameRate, 60 / n);
  if (c.frameRate > limit) {
    c.frameRate = limit;
    s.frameRateChanged = true;
  } else if (limit >= o.frameRate) {
    c.frameRate = o.frameRate;
    s.frameRateChanged = true;
  }
  // 6. Bitrate: a share of the budget, in 64 bits.
  int64_t budget = originalArea * c.frameRate * s.totalBitrateBudget / kReferencePixelRate;
  if (budget * n >= s.totalBitrateBudget) budget = s.totalBitrateBudget / n;
  // A budget between the current and the original bitrate changes nothing; the bitrate rises only
  // when the original fits completely.
  if (budget < c.bitrate) {
    c.bitrate = static_cast<int>(budget);
    s.bitrateChanged = true;
  } else if (budget >= o.bitrate) {
    c.bitrate = o.bitrate;
    s.bitrateChanged = true;
  }
  return true;
}

void StreamingModule::apply(IVideoEngine* video) {
  Adaptation& s = *state_;
  // Requests go out for each user every period, changed or not. Candidates that were not picked
  // get the low stream (1) like the rest; 0 asks for the high one.
  for (const UserRecord& r : s.users) {
    if (r.line.uid == 0) continue;
    if (r.state == kHigh) {
      Trace::Add(kStreamingLevel, kStreamingModule, 0,
                 "[STREAMING] Set high resolution video for user %u", r.line.uid);
      video->requestStreamType(r.line.uid, 0);
    } else {
      Trace::Add(kStreamingLevel, kStreamingModule, 0,
                 "[STREAMING] Set low resolution video for user %u", r.line.uid);
      video->requestStreamType(r.line.uid, 1);
    }
  }
  if (s.resolutionChanged) {
    Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] set video resolution %d x %d",
               s.current.width, s.current.height);
    video->setCodecResolution(static_cast<uint16_t>(s.current.width),
                              static_cast<uint16_t>(s.current.height));
  }
  if (s.bitrateChanged) {
    Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] set video bitrate %d",
               s.current.bitrate);
    video->setMaxVideoBitrate(s.current.bitrate);
  }
  if (s.frameRateChanged) {
    Trace::Add(kStreamingLevel, kStreamingModule, 0, "[STREAMING] set video fps %d",
               s.current.frameRate);
    video->setCodecRates(0, s.current.frameRate);
  }
}

}  // namespace media
}  // namespace tavro
