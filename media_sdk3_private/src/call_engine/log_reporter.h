// The work behind the engine's panic: packs the engine's current log file into a zip archive in
// the data directory and uploads it to the log upload endpoint as a multipart/form-data POST.
//
// Ownership: the RTC context makes it on the first panic and keeps it to its end. Each upload's
// HTTP client is owned here until its request completes; the completion only marks it, and the
// client is deleted afterwards on the event loop (never inside its own callback). Clients still
// running when the reporter ends are deleted with it (their requests never call back).
//
// Threads: "RtcEngineThread" only (the engine posts panic there); the request completes on the
// same loop. No lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/http_client.h"
#include "main/rtc_object_makers.h"

namespace tavro {
namespace commons {
class timer_base;
}  // namespace commons

namespace rtc {

class RtcContext;

class LogReporter : public ILogReporter {
 public:
  enum LogFileType : int { kLogFile = 0, kDumpFile = 1, kLogAndDumpFile = 2 };

  // The upload endpoint: host, request path and port. The host is a loopback value (the
  // service's own endpoint belongs to whoever runs it); tests move the port.
  static std::string serverName;
  static std::string url;
  static uint16_t port;
  // Archives larger than this go without their file part.
  static constexpr long kMaxUploadBytes = 16L * 1024 * 1024;

  // Test seam: the log file to pack (null: the trace service's current log file).
  static std::function<std::string()>& logFileSourceForTesting();

  explicit LogReporter(RtcContext& context);
  ~LogReporter() override;
  LogReporter(const LogReporter&) = delete;
  LogReporter& operator=(const LogReporter&) = delete;

  void CollectLog() override;
  void CollectDump();
  void OnFatalError(void*);

  std::string getLogFileName(LogFileType type) const;
  static std::string getPathName(const std::string& path);
  static int compressFile(const std::string& zip, const std::string& file);
  static std::string getLogFile();
  static std::string getDumpFile(void*) { return std::string(); }
  std::string getCompressedLogFile(void*);
  static std::string getProcessName() { return "tavro"; }
  static std::string getUploadName(const std::string& path);
  int uploadLogFile(const std::string& path);
  void OnHttpEvent(commons::http_client_base2::http_client_event event, int value);

  // Uploads whose clients are still held.
  size_t pendingUploads() const { return uploads_.size(); }

 private:
  struct Upload {
    std::unique_ptr<commons::http_client_base2> client;
    bool done = false;
  };
  void onUploadDone(Upload* upload);
  void reapUploads();

  RtcContext& context_;
  std::unique_ptr<std::string> uploadBuffer_;
  std::list<Upload> uploads_;
  std::unique_ptr<commons::timer_base> reaper_;
};

}  // namespace rtc
}  // namespace tavro
