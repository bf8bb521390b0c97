// MediaFile: the user's info text file, one line per file event.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/event_loop.h"
#include "corvane/media_file.h"
#include "corvane/media_file_internal.h"

namespace tavro {
namespace recording {

namespace {

bool isCreate(int event) { return event == 1 || event == 101; }
bool isClose(int event) { return event == 2 || event == 102; }

}  // namespace

void MediaFile::logInfoDecision(const char* step, int event, bool webm) {
  MF_LOG(INFO_LOG, "MediaFile::%suid=%u,IsUserOffline_=%d,time:%s,audio:%d,%s:%d,infotype:%d", step,
         uid_, IsUserOffline_ ? 1 : 0, infoTime_.c_str(), audioStarted_ ? 1 : 0,
         webm ? "VPx" : "H264", (mp4Started_ && webmStarted_) ? 1 : 0, event);
}

// A user's first file after a join keeps the text file of that join; a file
// made while the user counts as offline starts a new one.
void MediaFile::CreateNewUidTimestampPerJoin(int event, bool webm) {
  if (!isCreate(event)) return;
  logInfoDecision("CreateNewUidTimestampPerJoin", event, webm);
  if (uid_ != 0 && IsUserOffline_) infoTime_.clear();
  if (infoTime_.empty()) infoTime_ = utcTimeText(wallClock_());
  logInfoDecision("CreateNewUidTimestampPerJoin", event, webm);
}

// After the user left, the close that ends its recordings ends its text file. Only
// the last one does: a file still open or a recording still running writes a
// "close" line of its own later, which belongs to this stay's text file. The decision
// is taken (and logged) for every line; only a close can end the stay.
void MediaFile::ClearUidTimestampPerOffline(int event, bool webm) {
  logInfoDecision("ClearUidTimestampPerOffline", event, webm);
  const bool recording = mp4Started_ || webmStarted_ || audioStarted_ || mp4File_.is_open() ||
                         (webmOutput_ && webmOutput_->writer);
  if (uid_ != 0 && isClose(event) && !recording && !infoTime_.empty() && IsUserOffline_) {
    infoTime_.clear();
  }
  logInfoDecision("ClearUidTimestampPerOffline", event, webm);
}

int MediaFile::writeTimestampInfo(int event, bool webm) {
  return writeTimestampLines(event, webm, false);
}

int MediaFile::writeTimestampLines(int event, bool webm, bool removed, bool cut) {
  std::lock_guard<std::mutex> lock(infoLock_);
  CreateNewUidTimestampPerJoin(event, webm);
  if (infoTime_.empty()) {
    // No stay is current (its text file ended with its last close, or none began): the line
    // has no file to go to, and one named without a time would collect every stray line.
    MF_LOG(INFO_LOG, "MediaFile::writeTimestampInfo event %d after the text file ended uid=%u",
           event, uid_);
    return 0;
  }
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "uid_%u_", uid_);
  const std::string path = recordingDir_ + prefix + infoTime_ + ".txt";
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    const int err = errno;
    MF_LOG(ERROR_LOG, "MediaFile::writeTimestampInfo can't open %s: %s uid=%u", path.c_str(),
           strerror(err), uid_);
    return -1;
  }
  const uint64_t now_ms = now();
  float elapsed = 0.0f;
  if (infoStartMs_ == 0) {
    infoStartMs_ = now_ms;
  } else {
    elapsed = static_cast<float>(now_ms - infoStartMs_) / 1000.0f;
  }
  const std::string& name = event > 100 ? aacName_ : (webm ? webmName_ : mp4Name_);
  std::fprintf(f, "%.3f %s", static_cast<double>(elapsed), name.c_str());
  switch (event) {
    case 1:
    case 101:
      std::fputs(" create ", f);
      break;
    case 2:
    case 102:
      // A file that a failed write cut ends with what it had written whole.
      std::fputs(cut ? " cut " : " close ", f);
      break;
    case 3:
      std::fprintf(f, " info width=%d height=%d rotation=%d", width_, height_, rotation_);
      break;
    case 4:
      std::fprintf(f, " rotate rotation=%d", rotation_);
      break;
    default:
      break;
  }
  if (removed) {
    std::fprintf(f, "\n%.3f %s removed ", static_cast<double>(elapsed), name.c_str());
  }
  ClearUidTimestampPerOffline(event, webm);
  std::fputc('\n', f);
  const bool failed = std::fflush(f) != 0 || std::ferror(f);
  const int err = errno;
  if (std::fclose(f) != 0 || failed) {
    MF_LOG(ERROR_LOG, "MediaFile::writeTimestampInfo write to %s failed: %s uid=%u", path.c_str(),
           strerror(err), uid_);
    return -1;
  }
  return 0;
}

}  // namespace recording
}  // namespace tavro
