/*
 * Tests the trace service against the real process-wide trace, sending lines in through log and
 * checking where they come out: a file, a callback or standard output. Delivery happens on another
 * thread, so the tests poll the file or the recording callback with a deadline instead of
 * expecting a line at once. The fixture gives each test its own temporary directory and service,
 * and restores the shared level filter afterwards.
 */
#include "chat_engine/trace_service.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat_engine_api.h"

namespace tavro {
namespace media {
namespace {

class TraceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The filter is static and starting the service changes it, so the old value is kept for
    // TearDown.
    savedFilter_ = TavroRTC::Trace::level_filter.load();
    // mkdtemp replaces the X characters in place, which is why this is a writable array and dir_
    // is copied from it afterwards.
    char pattern[] = "/tmp/trace_service_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    service_ = createTraceService();
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    // Null when a test has already released the service itself. The release comes before the file
    // is removed, and the file before its directory, because rmdir only takes an empty one.
    if (service_) service_->release();
    TavroRTC::Trace::level_filter.store(savedFilter_);
    std::remove(file().c_str());
    rmdir(dir_.c_str());
  }
  std::string file() const { return dir_ + "/media.log"; }
  // Gives an empty string while the file does not exist yet, so polling can begin before the first
  // write.
  std::string readFile() const {
    std::ifstream in(file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Polls for text in the trace file.
  bool waitForFileText(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  ITraceService* service_ = nullptr;
  std::string dir_;
  uint32_t savedFilter_ = 0;
};

struct RecordingCallback : ITraceCallback {
  // Runs on whichever thread delivers the line and notes that thread's name. The four vectors grow
  // together under the mutex, so one index describes one line in all of them.
  void Print(int level, const char* text, int length) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(text);
    threads.emplace_back(name);
    levels.push_back(level);
    lengths.push_back(length);
  }
  // Reports the first matching line. The outputs are written only on a match, and the lock is
  // dropped before each sleep so that Print can add lines meanwhile.
  bool waitFor(const std::string& text, std::string* thread = nullptr, int* level = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].find(text) == std::string::npos) continue;
          if (thread) *thread = threads[i];
          if (level) *level = levels[i];
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Looks only at what has arrived so far, without waiting.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> threads;
  std::vector<int> levels;
  std::vector<int> lengths;
};

TEST_F(TraceServiceTest, FileStartWritesLinesThroughTheTraceThread) {
  EXPECT_EQ(service_->startService(file().c_str(), 1 << 20, 0x00FF), 1);
  EXPECT_EQ(TavroRTC::Trace::level_filter.load(), 0x00FFu);
  service_->log(1, 257, -1, "first line from the rtc layer");
  EXPECT_TRUE(waitForFileText("first line from the rtc layer"));
  char name[1024] = {};
  EXPECT_EQ(service_->getLogFile(name), 0);
  EXPECT_EQ(std::string(name), file());
  // A level outside the filter writes nothing.
  service_->log(0x0800, 257, -1, "filtered debug line");
  // Marker line: 0x0800 shares no bit with the filter 0x00FF, and once this later line is in the
  // file, the absence of the earlier one means it was filtered and not merely late.
  service_->log(1, 257, -1, "after the filtered one");
  service_->flush();
  EXPECT_TRUE(waitForFileText("after the filtered one"));
  EXPECT_EQ(readFile().find("filtered debug line"), std::string::npos);
  service_->stopService();
}

TEST_F(TraceServiceTest, CallerTextIsNeverAFormat) {
  RecordingCallback callback;
  service_->startService(&callback, 0xFFFF);
  // The text must arrive unchanged. Used as a format, it would read arguments that were not passed
  // and shrink %% to a single %.
  service_->log(1, 257, -1, "%s%n%x %d%%");
  std::string thread;
  EXPECT_TRUE(callback.waitFor("%s%n%x %d%%"));
  // The callback is a local that is destroyed before TearDown releases the service, so the service
  // is stopped while it still exists.
  service_->stopService();
}

TEST_F(TraceServiceTest, CallbackStartDeliversOnTheTraceThreadInsteadOfAFile) {
  RecordingCallback callback;
  EXPECT_EQ(service_->startService(&callback, 0x000F), 1);
  service_->log(2, 257, -1, "to the callback");
  std::string thread;
  int level = 0;
  ASSERT_TRUE(callback.waitFor("to the callback", &thread, &level));
  EXPECT_EQ(thread, "Trace");
  EXPECT_EQ(level, 2);
  char name[1024] = {};
  EXPECT_EQ(service_->getLogFile(name), -1);

  // Switching the callback off and a file on: lines reach the file only.
  EXPECT_EQ(service_->setTraceCallback(nullptr), 0);
  EXPECT_EQ(service_->setLogFile(file().c_str(), -5), 0);
  service_->log(1, 257, -1, "to the file now");
  EXPECT_TRUE(waitForFileText("to the file now"));
  // Checked after the line has reached the file, since count does not wait.
  EXPECT_EQ(callback.count("to the file now"), 0);
  service_->stopService();
}

TEST_F(TraceServiceTest, EmptyFileNameSetsFilterButNoFile) {
  // The start still succeeds and applies the filter; only the file name query fails.
  EXPECT_EQ(service_->startService("", 100, 0x0003), 1);
  EXPECT_EQ(TavroRTC::Trace::level_filter.load(), 0x0003u);
  char name[1024] = {};
  EXPECT_EQ(service_->getLogFile(name), -1);
  service_->stopService();
}

TEST_F(TraceServiceTest, StandardOutputStaysOnOnceSwitchedOn) {
  // printsToStdout is called through the concrete class, hence the downcast.
  auto* service = static_cast<TraceService*>(service_);
  service->startService("", 0, 0x000F);
  EXPECT_FALSE(service->printsToStdout());
  testing::internal::CaptureStdout();
  // 0x800F is 0x000F plus the bit 0x8000, which switches standard output on. Going back to 0x000F
  // clears that bit from the filter but leaves the output on.
  service->setLogFilter(0x800F);
  EXPECT_TRUE(service->printsToStdout());
  EXPECT_EQ(TavroRTC::Trace::level_filter.load(), 0x800Fu);
  service->setLogFilter(0x000F);
  EXPECT_TRUE(service->printsToStdout());
  EXPECT_EQ(TavroRTC::Trace::level_filter.load(), 0x000Fu);
  service->log(1, 257, -1, "on standard output");
  // Two buffers are emptied in turn before the capture is read: first the trace's pending lines,
  // then stdio's own.
  service->flush();
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("on standard output\n"), std::string::npos);
  service->stopService();
}

// Starts and stops pair; a stop without a start, or a release while started, leaves the trace
// consistent for its other users.
TEST_F(TraceServiceTest, StopsPairWithStarts) {
  RecordingCallback callback;
  TavroRTC::Trace::Acquire();  // another user of the trace
  // Must not use up the reference acquired above, as no start came before it.
  EXPECT_EQ(service_->stopService(), 0);
  service_->startService(&callback, 0x00FF);
  service_->release();  // still started: stops first
  // Keeps TearDown from releasing the service a second time.
  service_ = nullptr;
  // The trace still exists for the other user, and no callback into the freed service runs.
  TavroRTC::Trace::level_filter.store(0x00FF);
  EXPECT_EQ(TavroRTC::Trace::SetTraceFile(file().c_str(), 0, 0), 0);
  TavroRTC::Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1, "still here");
  EXPECT_TRUE(waitForFileText("still here"));
  TavroRTC::Trace::Release();
}

}  // namespace
}  // namespace media
}  // namespace tavro
