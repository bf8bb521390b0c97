#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

class CriticalSectionWrapper;
class EventWrapper;
class FileWrapper;
class ThreadWrapper;

// Slots per queue; a line and its zero bytes fit one 256-byte slot.
const uint16_t kTraceMessageQueueSize = 500;
// Rows of a trace file after which it is rotated (or checked against its size limit).
const uint32_t kTraceMaxRows = 1000;

class TraceImpl {
 public:
  virtual ~TraceImpl();

  enum CountOperation { kRelease, kAddRef, kAddRefNoCreate };
  // The process-wide reference count. kAddRefNoCreate answers null when there is no
  // trace or (for a level other than kTraceAll) when the level is filtered out.
  static TraceImpl* CountedInstance(CountOperation operation, TraceLevel level);
  static TraceImpl* GetTrace(TraceLevel level = kTraceAll) {
    return CountedInstance(kAddRefNoCreate, level);
  }
  static void ReturnTrace() { CountedInstance(kRelease, kTraceAll); }

  int32_t SetTraceFileImpl(const char* file_name, int32_t file_count, int32_t max_size);
  int32_t TraceFileImpl(char* file_name);
  int32_t SetTraceCallbackImpl(TraceCallback* callback);
  // Formats the line on the calling thread and queues it; msg is the finished message.
  void AddLine(TraceLevel level, const char* msg);
  // Drains the queue now (when a file or a callback exists) and flushes the file.
  void FlushImpl();
  // Stops the writer, hands on the lines it had no time for, and closes the file. Runs
  // before deletion, while the derived object (whose header rows it may write) is whole.
  void Shutdown();

  static bool TraceCheck(TraceLevel level) { return (level & Trace::level_filter) != 0; }

  // "<stem>_<n><extension>". Only the base name is searched for the extension, so the
  // result stays in the folder of path. False when the result does not fit size bytes.
  static bool NumberedFileName(const char* path, unsigned long n, char* out, size_t size);
  // As above, after cutting the stem at its last '_' (also searched in the base name only).
  static bool RenumberedFileName(const char* path, unsigned long n, char* out, size_t size);

 protected:
  TraceImpl();

  // Each writes into trace_message and answers its length (see the definitions), or -1.
  virtual int32_t AddTime(char* trace_message, TraceLevel level) const = 0;
  virtual int32_t AddBuildInfo(char* trace_message) const = 0;
  virtual int32_t AddLocalDate(char* trace_message) const = 0;

 private:
  static TraceImpl* CreateInstance();
  static void DestroyInstance(TraceImpl* trace);
  void StartWriter();
  static bool Run(void* obj);
  bool Process();

  int32_t AddLevel(char* sz_message, TraceLevel level) const;
  int32_t AddThreadId(char* trace_message) const;
  int32_t AddMessage(char* trace_message, const char* msg, uint16_t written_so_far) const;
  void QueueMessage(const char* trace_message, uint16_t length, TraceLevel level);

  // Hands the taken queue to the callback and the file.
  void WriteQueued();
  // False when rotation could not open the next file.
  bool WriteToFile(char* msg, uint16_t length);

  // Lock order: interface lock, then queue lock, then the file's own lock.
  CriticalSectionWrapper* critsect_interface_;
  std::atomic<TraceCallback*> callback_;
  uint32_t row_count_text_;
  uint32_t file_count_text_;  // 0: single-file mode
  uint32_t max_file_count_;
  uint32_t max_file_size_;  // single-file mode; 0: no limit

  FileWrapper& trace_file_;
  ThreadWrapper& thread_;
  EventWrapper& event_;

  CriticalSectionWrapper* critsect_array_;
  uint16_t message_queue_count_[2];
  TraceLevel level_[2][kTraceMessageQueueSize];
  uint16_t length_[2][kTraceMessageQueueSize];
  char* message_queue_[2][kTraceMessageQueueSize];
  uint8_t active_queue_;
  bool writer_stopped_;
};

}  // namespace TavroRTC
