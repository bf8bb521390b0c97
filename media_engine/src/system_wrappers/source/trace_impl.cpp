#include "system_wrappers/source/trace_impl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/file_wrapper.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/source/thread_posix.h"
#include "system_wrappers/source/trace_posix.h"

namespace TavroRTC {

std::atomic<uint32_t> Trace::level_filter(kTraceDefault);

namespace {

const uint64_t kWriterWaitMs = 1000;
// Room for the message: a line has at most 255 bytes, its zero bytes included.
const int kMaxLineLength = kTraceMaxMessageSize - 2;
const char kMissingMessagesWarning[] = "WARNING MISSING TRACE MESSAGES\n";

// Created once and never destroyed: traces may still arrive while the process exits.
CriticalSectionWrapper* SingletonLock() {
  static CriticalSectionWrapper* lock = CriticalSectionWrapper::Create();
  return lock;
}

int trace_ref_count = 0;
TraceImpl* trace_instance = nullptr;

// Offsets of the base name and of its extension ('.' after the base name's first
// character; length when none) within path.
void SplitTraceFileName(const char* path, size_t* base, size_t* extension) {
  const size_t length = strlen(path);
  const char* slash = strrchr(path, '/');
  *base = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  *extension = length;
  for (size_t i = length; i > *base + 1; --i) {
    if (path[i - 1] == '.') {
      *extension = i - 1;
      break;
    }
  }
}

bool FormatTraceFileName(const char* path, size_t stem_length, size_t extension, unsigned long n,
                         char* out, size_t size) {
  const int written =
      snprintf(out, size, "%.*s_%lu%s", static_cast<int>(stem_length), path, n, path + extension);
  return written >= 0 && static_cast<size_t>(written) < size;
}

}  // namespace

bool TraceImpl::NumberedFileName(const char* path, unsigned long n, char* out, size_t size) {
  size_t base, extension;
  SplitTraceFileName(path, &base, &extension);
  return FormatTraceFileName(path, extension, extension, n, out, size);
}

bool TraceImpl::RenumberedFileName(const char* path, unsigned long n, char* out, size_t size) {
  size_t base, extension;
  SplitTraceFileName(path, &base, &extension);
  // Never cut into the folder part: the renamed file must stay beside the trace file.
  size_t stem_length = extension;
  for (size_t i = extension; i > base + 1; --i) {
    if (path[i - 1] == '_') {
      stem_length = i - 1;
      break;
    }
  }
  return FormatTraceFileName(path, stem_length, extension, n, out, size);
}

TraceImpl* TraceImpl::CountedInstance(CountOperation operation, TraceLevel level) {
  // Filtered lines never touch the lock.
  if (operation == kAddRefNoCreate && level != kTraceAll && !TraceCheck(level)) {
    return nullptr;
  }
  CriticalSectionWrapper* lock = SingletonLock();
  lock->Enter();
  switch (operation) {
    case kAddRefNoCreate:
      // The instance is null while it is being built (its own threads trace then).
      if (trace_ref_count == 0 || trace_instance == nullptr) {
        lock->Leave();
        return nullptr;
      }
      ++trace_ref_count;
      break;
    case kAddRef:
      ++trace_ref_count;
      if (trace_ref_count == 1) trace_instance = CreateInstance();
      break;
    case kRelease:
      --trace_ref_count;
      if (trace_ref_count == 0) {
        TraceImpl* old = trace_instance;
        trace_instance = nullptr;
        // Destroyed outside the lock, so that its writer can still trace while it stops.
        lock->Leave();
        DestroyInstance(old);
        return nullptr;
      }
      break;
  }
  TraceImpl* result = trace_instance;
  lock->Leave();
  return result;
}

TraceImpl* TraceImpl::CreateInstance() {
  TraceImpl* trace = new TraceImplPosix();
  // Started only now: the writer calls the derived class.
  trace->StartWriter();
  return trace;
}

void TraceImpl::DestroyInstance(TraceImpl* trace) {
  if (trace == nullptr) return;
  if (ThreadPosix::Current() == &trace->thread_) {
    // The writer itself dropped the last reference (its start line): it cannot wait
    // for its own end, so another thread tears the trace down.
    std::thread([trace] {
      trace->Shutdown();
      delete trace;
    }).detach();
    return;
  }
  trace->Shutdown();
  delete trace;
}

TraceImpl::TraceImpl()
    : critsect_interface_(CriticalSectionWrapper::Create()),
      callback_(nullptr),
      row_count_text_(0),
      file_count_text_(0),
      max_file_count_(0),
      max_file_size_(0),
      trace_file_(*FileWrapper::Create()),
      thread_(*ThreadWrapper::CreateThread(TraceImpl::Run, this, kLowPriority, "Trace")),
      event_(*EventWrapper::Create()),
      critsect_array_(CriticalSectionWrapper::Create()),
      message_queue_count_(),
      level_(),
      length_(),
      message_queue_(),
      active_queue_(0),
      writer_stopped_(false) {
  for (int m = 0; m < 2; ++m) {
    for (int n = 0; n < kTraceMessageQueueSize; ++n) {
      message_queue_[m][n] = new char[kTraceMaxMessageSize];
    }
  }
  trace_file_.SetLazyOpen();
  trace_file_.SetMaxFileSize(0);
}

void TraceImpl::StartWriter() {
  unsigned int tid = 0;
  thread_.Start(tid);
}

void TraceImpl::Shutdown() {
  // Let the writer drain what it has, then stop it.
  event_.Set();
  SleepMs(10);
  thread_.SetNotAlive();
  event_.Set();
  writer_stopped_ = thread_.Stop();

  // Lines queued after the writer's last drain would otherwise be lost.
  if (writer_stopped_) WriteQueued();

  CriticalSectionScoped lock(critsect_interface_);
  trace_file_.Flush();
  trace_file_.CloseFile();
}

TraceImpl::~TraceImpl() {
  delete &event_;
  delete &trace_file_;
  // A writer that did not end still runs on this object; its thread object must stay.
  if (writer_stopped_) delete &thread_;
  delete critsect_interface_;
  delete critsect_array_;
  for (int m = 0; m < 2; ++m) {
    for (int n = 0; n < kTraceMessageQueueSize; ++n) delete[] message_queue_[m][n];
  }
}

int32_t TraceImpl::AddThreadId(char* trace_message) const {
  return snprintf(trace_message, kTraceMaxMessageSize, "%6u; ", CurrentThreadId());
}

int32_t TraceImpl::AddLevel(char* sz_message, TraceLevel level) const {
  const char* tag;
  switch (level) {
    case kTraceInfo:
      tag = "INFO    ";
      break;
    case kTraceWarning:
      tag = "WARN    ";
      break;
    case kTraceError:
      tag = "ERROR   ";
      break;
    case kTraceFatal:
      tag = "FATAL   ";
      break;
    case kTraceApiCall:
      tag = "APICALL ";
      break;
    case kTraceModuleCall:
      tag = "MODCALL ";
      break;
    case kTraceMemory:
      tag = "MEMORY  ";
      break;
    case kTraceTimer:
      tag = "TIMER   ";
      break;
    case kTraceStream:
      tag = "STREAM  ";
      break;
    case kTraceDebug:
      tag = "DEBUG   ";
      break;
    case kTraceInfoDebug:
      tag = "DBGINFO ";
      break;
    case kTraceTerseInfo:
      tag = "        ";
      break;
    default:
      // The check's own trace line has a level of the table, so this cannot recur.
      FatalCheckMessage(__FILE__, __LINE__).stream()
          << "trace level " << static_cast<int>(level) << " is not exactly one level of the table";
      return -1;
  }
  memcpy(sz_message, tag, 9);
  return 8;
}

int32_t TraceImpl::AddMessage(char* trace_message, const char* msg, uint16_t written_so_far) const {
  const int room = kMaxLineLength - written_so_far;
  const size_t length = strlen(msg);
  if (length < static_cast<size_t>(room)) {
    memcpy(trace_message + written_so_far, msg, length + 1);
    return static_cast<int32_t>(length) + 1;
  }
  // Cut: the line ends in two zero bytes and has 255 bytes in all.
  memcpy(trace_message + written_so_far, msg, room - 1);
  trace_message[written_so_far + room - 1] = '\0';
  trace_message[written_so_far + room] = '\0';
  return room + 1;
}

void TraceImpl::AddLine(TraceLevel level, const char* msg) {
  if (!TraceCheck(level)) return;

  char trace_message[kTraceMaxMessageSize];
  int32_t ack_position = AddLevel(trace_message, level);
  if (ack_position == -1) return;

  int32_t length = AddTime(trace_message + ack_position, level);
  if (length == -1) return;
  ack_position += length;

  ack_position += AddThreadId(trace_message + ack_position);

  ack_position += AddMessage(trace_message, msg, static_cast<uint16_t>(ack_position));
  QueueMessage(trace_message, static_cast<uint16_t>(ack_position), level);
  event_.Set();
}

void TraceImpl::QueueMessage(const char* trace_message, uint16_t length, TraceLevel level) {
  CriticalSectionScoped lock(critsect_array_);
  const uint8_t aq = active_queue_;
  uint16_t idx = message_queue_count_[aq];
  if (idx >= kTraceMessageQueueSize) {
    // A consumer exists but the writer lags: drop the new line (the warning in the last
    // slot marks the gap).
    if (trace_file_.Open() || callback_.load() != nullptr) return;
    // Nobody consumes yet: keep only the newest quarter.
    const uint16_t keep = kTraceMessageQueueSize / 4;
    for (uint16_t n = 0; n < keep; ++n) {
      const uint16_t from = kTraceMessageQueueSize - keep + n;
      char* buffer = message_queue_[aq][n];
      message_queue_[aq][n] = message_queue_[aq][from];
      message_queue_[aq][from] = buffer;
      level_[aq][n] = level_[aq][from];
      length_[aq][n] = length_[aq][from];
    }
    idx = keep;
    message_queue_count_[aq] = keep;
  }

  level_[aq][idx] = level;
  length_[aq][idx] = length;
  memcpy(message_queue_[aq][idx], trace_message, length);
  message_queue_count_[aq]++;

  if (message_queue_count_[aq] == kTraceMessageQueueSize - 1) {
    const uint16_t warning_idx = kTraceMessageQueueSize - 1;
    const uint16_t warning_length = sizeof(kMissingMessagesWarning) - 1;
    level_[aq][warning_idx] = kTraceWarning;
    length_[aq][warning_idx] = warning_length;
    memcpy(message_queue_[aq][warning_idx], kMissingMessagesWarning, warning_length);
    message_queue_count_[aq]++;
  }
}

bool TraceImpl::Run(void* obj) { return static_cast<TraceImpl*>(obj)->Process(); }

bool TraceImpl::Process() {
  if (event_.Wait(kWriterWaitMs) == kEventSignaled) {
    WriteQueued();
  } else {
    CriticalSectionScoped lock(critsect_interface_);
    trace_file_.Flush();
  }
  return true;
}

void TraceImpl::WriteQueued() {
  // The interface lock is held from taking the queue to the last line handed on, so that
  // two drains (the writer and Flush) neither reorder lines nor read a queue that adders
  // have been given back.
  CriticalSectionScoped lock(critsect_interface_);
  TraceCallback* const callback = callback_.load();
  // Without a consumer the lines stay queued.
  if (callback == nullptr && !trace_file_.Open()) return;

  uint16_t count;
  uint8_t local_queue_active;
  {
    CriticalSectionScoped queue_lock(critsect_array_);
    local_queue_active = active_queue_;
    count = message_queue_count_[local_queue_active];
    message_queue_count_[local_queue_active] = 0;
    active_queue_ = active_queue_ == 0 ? 1 : 0;
  }
  if (count == 0) return;

  bool file_usable = true;
  for (uint16_t idx = 0; idx < count; ++idx) {
    char* const message = message_queue_[local_queue_active][idx];
    const uint16_t length = length_[local_queue_active][idx];
    if (callback != nullptr) {
      message[length] = '\0';
      callback->Print(level_[local_queue_active][idx], message, length);
    }
    // A rotation that cannot open the next file ends file output for this drain only;
    // the callback still gets every line.
    if (file_usable && trace_file_.Open()) file_usable = WriteToFile(message, length);
  }
}

bool TraceImpl::WriteToFile(char* msg, uint16_t length) {
  if (row_count_text_ > kTraceMaxRows) {
    row_count_text_ = 0;
    trace_file_.Flush();

    if (file_count_text_ == 0 && max_file_size_ == 0) {
      // One unlimited file: writes keep appending at its end.
      trace_file_.Rewind();
    } else {
      char old_file_name[FileWrapper::kMaxFileNameSize];
      char new_file_name[FileWrapper::kMaxFileNameSize];
      if (trace_file_.FileName(old_file_name, sizeof(old_file_name)) != 0) return false;

      if (file_count_text_ > 0) {
        // Next file of the ring.
        trace_file_.CloseFile();
        file_count_text_++;
        if (file_count_text_ > max_file_count_) file_count_text_ = 1;
        if (!RenumberedFileName(old_file_name, file_count_text_, new_file_name,
                                     sizeof(new_file_name)) ||
            trace_file_.OpenFile(new_file_name, false, false, true) == -1) {
          return false;
        }
      } else if (trace_file_.FileSize() >= static_cast<int64_t>(max_file_size_)) {
        // Move the full file aside and start it again.
        trace_file_.CloseFile();
        if (RenumberedFileName(old_file_name, 1, new_file_name, sizeof(new_file_name))) {
          remove(new_file_name);
          rename(old_file_name, new_file_name);
        }
        if (trace_file_.OpenFile(old_file_name, false, false, true) == -1) return false;
      }
    }
  }

  if (row_count_text_ == 0) {
    char message[kTraceMaxMessageSize + 1];
    if (AddLocalDate(message) != -1) {
      trace_file_.WriteText("%s\n", message);
      row_count_text_++;
    }
    if (AddBuildInfo(message) != -1) {
      trace_file_.WriteText("%s\n\n", message);
      row_count_text_ += 2;
    }
  }

  msg[length - 1] = '\n';
  trace_file_.Write(msg, length);
  row_count_text_++;
  return true;
}

void TraceImpl::FlushImpl() {
  WriteQueued();
  CriticalSectionScoped lock(critsect_interface_);
  trace_file_.Flush();
}

int32_t TraceImpl::SetTraceFileImpl(const char* file_name_utf8, int32_t file_count,
                                    int32_t max_size) {
  CriticalSectionScoped lock(critsect_interface_);
  trace_file_.Flush();
  trace_file_.CloseFile();

  if (file_name_utf8 == nullptr) {
    row_count_text_ = 0;
    return 0;
  }
  // An empty name would put numbered files in the working directory.
  if (file_name_utf8[0] == '\0') return -1;

  if (file_count > 1) {
    max_file_count_ = static_cast<uint32_t>(file_count);
    file_count_text_ = 1;
    max_file_size_ = 0;
    char file_name_with_number[FileWrapper::kMaxFileNameSize];
    if (!NumberedFileName(file_name_utf8, 1, file_name_with_number,
                               sizeof(file_name_with_number)) ||
        trace_file_.OpenFile(file_name_with_number, false, false, true) == -1) {
      return -1;
    }
  } else {
    max_file_count_ = 1;
    file_count_text_ = 0;
    max_file_size_ = static_cast<uint32_t>(max_size);
    if (trace_file_.OpenFile(file_name_utf8, false, true, true) == -1) return -1;
    // A file already over the limit is started afresh.
    if (trace_file_.FileSize() > static_cast<int64_t>(max_file_size_)) {
      trace_file_.CloseFile();
      remove(file_name_utf8);
      trace_file_.OpenFile(file_name_utf8, false, true, true);
    }
  }
  row_count_text_ = 0;
  return 0;
}

int32_t TraceImpl::TraceFileImpl(char* file_name_utf8) {
  CriticalSectionScoped lock(critsect_interface_);
  return trace_file_.FileName(file_name_utf8, FileWrapper::kMaxFileNameSize);
}

int32_t TraceImpl::SetTraceCallbackImpl(TraceCallback* callback) {
  CriticalSectionScoped lock(critsect_interface_);
  callback_.store(callback);
  return 0;
}

void Trace::Acquire() { TraceImpl::CountedInstance(TraceImpl::kAddRef, kTraceAll); }

void Trace::Release() { TraceImpl::ReturnTrace(); }

int32_t Trace::SetTraceFile(const char* file_name, int32_t file_count, int32_t max_size) {
  TraceImpl* trace = TraceImpl::GetTrace();
  if (trace == nullptr) return -1;
  const int32_t result = trace->SetTraceFileImpl(file_name, file_count, max_size);
  TraceImpl::ReturnTrace();
  return result;
}

int32_t Trace::GetTraceFile(char* file_name) {
  TraceImpl* trace = TraceImpl::GetTrace();
  if (trace == nullptr) return -1;
  const int32_t result = trace->TraceFileImpl(file_name);
  TraceImpl::ReturnTrace();
  return result;
}

int32_t Trace::SetTraceCallback(TraceCallback* callback) {
  TraceImpl* trace = TraceImpl::GetTrace();
  if (trace == nullptr) return -1;
  const int32_t result = trace->SetTraceCallbackImpl(callback);
  TraceImpl::ReturnTrace();
  return result;
}

void Trace::Flush() {
  TraceImpl* trace = TraceImpl::GetTrace();
  if (trace == nullptr) return;
  trace->FlushImpl();
  TraceImpl::ReturnTrace();
}

void Trace::Add(TraceLevel level, TraceModule /*module*/, int32_t /*id*/, const char* msg, ...) {
  TraceImpl* trace = TraceImpl::GetTrace(level);
  if (trace == nullptr) return;
  if (TraceImpl::TraceCheck(level)) {
    char message[kTraceMaxMessageSize];
    message[0] = '\0';
    if (msg != nullptr) {
      va_list args;
      va_start(args, msg);
      // At most 254 characters and the terminator.
      vsnprintf(message, kTraceMaxMessageSize - 1, msg, args);
      va_end(args);
    }
    if (TraceHold* hold = TraceHold::Current()) {
      hold->Keep(level, message);
    } else {
      trace->AddLine(level, message);
    }
  }
  TraceImpl::ReturnTrace();
}

namespace {
thread_local TraceHold* current_hold = nullptr;
}  // namespace

TraceHold::TraceHold() : outer_(current_hold) { current_hold = this; }

TraceHold::~TraceHold() { current_hold = outer_; }

TraceHold* TraceHold::Current() { return current_hold; }

void TraceHold::Keep(TraceLevel level, const char* text) {
  if (lines_.size() >= kMaxLines) {
    ++not_kept_;
    return;
  }
  lines_.push_back({level, text});
}

void TraceHold::Replay() {
  // The lines go where they would have gone without this hold: out, or into the outer hold.
  TraceHold* const self = current_hold;
  current_hold = outer_;
  for (const Line& line : lines_)
    Trace::Add(line.level, kTraceUtility, -1, "%s", line.text.c_str());
  if (not_kept_ > 0) {
    Trace::Add(kTraceWarning, kTraceUtility, -1, "%zu more lines of this attempt were not kept",
               not_kept_);
  }
  current_hold = self;
  lines_.clear();
  not_kept_ = 0;
}

}  // namespace TavroRTC
