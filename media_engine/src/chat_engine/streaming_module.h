// Video adaptation of large-group calls. While the chat engine runs in large-group mode, the
// worker "StreamingModuleThread" looks at the receive situation every period of more than 4000 ms:
// it scores each remote user by the frames it rendered and how large it is shown, gives the
// best-scoring user the high stream and all others the low stream, and lowers the local send
// size, frame rate and bitrate as the number of online remote users grows. All it learns comes
// from the video engine's per-user summary text, all it changes goes through engine operations.
//
// Threads: setLargeGroupCall, refreshStreams, startIfLargeGroup, stopWorker and the destructor
// run on the chat engine's caller thread, which owns the module; the adaptation state is touched
// only by the worker (or by a test's tick while no worker runs). stopWorker waits for the worker
// to end before the state goes. The engine operations the worker calls take the engine's locks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TavroRTC {
class ThreadWrapper;
}  // namespace TavroRTC

namespace tavro {
namespace media {

class IChatEngine;
class IVideoEngine;

class StreamingModule {
 public:
  // Monotonic milliseconds.
  using Clock = std::function<int64_t()>;

  // One line of the per-user summary.
  struct UserLine {
    int viewWidth = 0;
    int viewHeight = 0;
    int rendered = 0;
    int high = 0;
    int videoWidth = 0;
    int videoHeight = 0;
    uint32_t uid = 0;
    int connected = 0;
  };
  // The whole summary: the users and the send settings.
  struct Summary {
    std::vector<UserLine> users;
    int bitrate = 0;
    int frameRate = 0;
    int width = 0;
    int height = 0;
  };
  // Reads the summary the video engine writes (" users: %d", one line per user, then the send
  // settings). False, with out unspecified, for a count of 0, a missing line or a malformed one.
  static bool ParseSummary(const std::string& text, Summary* out);

  // The clock defaults to the steady clock.
  explicit StreamingModule(IChatEngine* chatEngine, Clock clock = Clock());
  ~StreamingModule();
  StreamingModule(const StreamingModule&) = delete;
  StreamingModule& operator=(const StreamingModule&) = delete;

  // Taken only before the chat engine has its engines.
  void setLargeGroupCall(bool largeGroup);
  bool largeGroupCall() const { return largeGroup_; }
  // Called before the video engine's init: a large-group call puts the engine in that mode.
  void refreshStreams();
  // Called after the video engine's init: a large-group call starts the worker.
  void startIfLargeGroup();
  // Called when the chat engine terminates: ends the worker and drops the adaptation state.
  void stopWorker();
  bool workerRunning() const { return worker_ != nullptr; }
  IChatEngine* chatEngine() const { return chatEngine_; }

  // One turn of the worker: the first stores the time; later ones process a period once more
  // than 4000 ms have passed since the last.
  void tick();

 private:
  enum UserState { kNone = 0, kCandidate = 1, kLow = 2, kHigh = 3 };
  struct UserRecord {
    UserLine line;
    float sizeRatio = 0;
    int state = kNone;
    float score = 0;
  };
  struct Settings {
    int bitrate = 0;
    int frameRate = 0;
    int width = 0;
    int height = 0;
  };
  struct Adaptation {
    std::vector<UserRecord> users;
    int onlineUsers = 0;
    Settings original;
    Settings current;
    bool resolutionChanged = false;
    bool frameRateChanged = false;
    bool bitrateChanged = false;
    int64_t durationMs = 0;
    int maxSignificantUsers = 1;
    float fpsFactor = 1.0f;
    float sizeFactor = 2.0f;
    float thresholdS = 1.0f;
    float thresholdP = 3.0f;
    int totalBitrateBudget = 400000;
    int midGroupSize = 320;    // 7 to 12 users
    int largeGroupSize = 240;  // more than 12 users
    int minFrameRate = 8;
  };

  static bool ParseUserLines(const std::vector<std::string>& lines, Summary* out);
  static bool ParseSettingsLine(const std::vector<std::string>& lines, Summary* out);
  static bool WorkerRun(void* object);
  bool workerPass();
  void process(int64_t durationMs);
  bool parse(IVideoEngine* video, int64_t durationMs);
  bool decide();
  void apply(IVideoEngine* video);

  IChatEngine* chatEngine_;  // not owned
  Clock clock_;
  bool largeGroup_ = false;
  bool ticked_ = false;
  int64_t lastMs_ = 0;
  std::unique_ptr<Adaptation> state_;
  std::unique_ptr<TavroRTC::ThreadWrapper> worker_;
  // The worker's sleep between turns, cut short by stopWorker.
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // wakeMutex_
};

}  // namespace media
}  // namespace tavro
