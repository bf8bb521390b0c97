// Diagnostic log of the media engine. A line is filtered by level, formatted on the
// calling thread, queued, and handed by the writer thread "Trace" to the registered
// callback and to the trace file. The trace exists only while someone holds a reference
// (Acquire/Release); lines added while it does not exist are dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TavroRTC {

enum TraceLevel : uint32_t {
  kTraceNone = 0x0000,
  kTraceInfo = 0x0001,        // "INFO    "
  kTraceWarning = 0x0002,     // "WARN    "
  kTraceError = 0x0004,       // "ERROR   "
  kTraceFatal = 0x0008,       // "FATAL   "
  kTraceApiCall = 0x0010,     // "APICALL "
  kTraceModuleCall = 0x0020,  // "MODCALL "
  kTraceMemory = 0x0100,      // "MEMORY  "
  kTraceTimer = 0x0200,       // "TIMER   "
  kTraceStream = 0x0400,      // "STREAM  "
  kTraceDebug = 0x0800,       // "DEBUG   "
  kTraceInfoDebug = 0x1000,   // "DBGINFO "
  kTraceTerseInfo = 0x2000,   // eight blanks
  kTraceDefault = 0x00ff,     // the initial filter
  kTraceAll = 0xffff,         // no filter rejects it
};

// Names the part of the engine that adds a line; not written into the line.
enum TraceModule : uint32_t {
  kTraceUndefined = 0,
  kTraceVoice = 1,
  kTraceVideo = 2,
  kTraceUtility = 3,
  kTraceRtpRtcp = 4,
  kTraceTransport = 5,
  kTraceSrtp = 6,
  kTraceAudioCoding = 7,
  kTraceAudioMixerServer = 8,
  kTraceAudioMixerClient = 9,
  kTraceFile = 10,
  kTraceAudioProcessing = 11,
  kTraceVideoCoding = 16,
  kTraceVideoMixer = 17,
  kTraceAudioDevice = 18,
  kTraceVideoRenderer = 20,
  kTraceVideoCapture = 21,
  kTraceVideoPreocessing = 22,
  kTraceMediaSdk = 256,
  kTraceChatEngine = 257,
};

// Longest line, its zero bytes included.
const int kTraceMaxMessageSize = 256;

class TraceCallback {
 public:
  // Called on the "Trace" thread with the trace's lock held: must not set the trace
  // file or callback. text is zero-terminated and has no line end; length counts the
  // line's bytes including its trailing zero byte(s).
  virtual void Print(TraceLevel level, const char* text, int length) = 0;
  virtual ~TraceCallback() {}
};

class Trace {
 public:
  // Takes a reference; the first one creates the trace and starts its writer thread.
  static void Acquire();
  // Drops a reference; the last one stops the writer and destroys the trace.
  static void Release();

  // Levels sharing a bit with this mask are traced. Owners store a new mask directly.
  static std::atomic<uint32_t> level_filter;

  // Null closes the file. A count of 1 or less writes one file, moved aside once it has
  // reached max_size bytes (0: no limit); 2 or more writes a ring of numbered files.
  // 0, or -1 when the file cannot be opened or there is no trace.
  static int32_t SetTraceFile(const char* file_name, int32_t file_count, int32_t max_size);
  // buffer must hold 1024 bytes. 0, or -1 without a file or without a trace.
  static int32_t GetTraceFile(char* file_name);
  // Null clears. 0, or -1 without a trace.
  static int32_t SetTraceCallback(TraceCallback* callback);
  // Writes every queued line now and flushes the file.
  static void Flush();

  // The format is always the caller's literal: outside text goes in as an argument.
  static void Add(TraceLevel level, TraceModule module, int32_t id, const char* msg, ...)
      __attribute__((format(printf, 4, 5)));
};

// Holds back the lines the constructing thread adds while it lives (those the filter lets
// through), so that code retrying an operation for a sender can write an attempt's lines or
// drop them once it knows the outcome: a failed attempt repeated per packet is logged once
// per burst. Replay() writes the lines held so far in order with their levels (later ones are
// held again); the destructor drops what was not replayed. At most kMaxLines are kept, the rest
// only counted. A hold made inside another replays into it. Lives on one thread's stack: never
// shared.
class TraceHold {
 public:
  static constexpr size_t kMaxLines = 256;
  TraceHold();
  ~TraceHold();
  TraceHold(const TraceHold&) = delete;
  TraceHold& operator=(const TraceHold&) = delete;

  void Replay();
  size_t Held() const { return lines_.size() + not_kept_; }

 private:
  friend class Trace;
  struct Line {
    TraceLevel level;
    std::string text;
  };
  // The calling thread's innermost hold, or null.
  static TraceHold* Current();
  void Keep(TraceLevel level, const char* text);

  TraceHold* outer_;
  std::vector<Line> lines_;
  size_t not_kept_ = 0;
};

}  // namespace TavroRTC
