// Buffered file behind a reader/writer lock, with a remembered name, an optional byte
// limit for writing, looping reads and an open-on-demand (lazy) mode. Files opened for
// writing are always appended to.
//
// Threads: Open and FileName take the lock shared, FileSize and SetLazyOpen take none (their
// caller serialises its use of the file), every other operation takes it exclusively. The
// owner destroys the object once no other thread can call it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TavroRTC {

class InputStream {
 public:
  virtual int Read(void* buf, int len) = 0;
  virtual int Rewind() { return -1; }
  virtual ~InputStream() {}
};

class OutputStream {
 public:
  virtual bool Write(const void* buf, int len) = 0;
  virtual int Rewind() { return -1; }
  virtual ~OutputStream() {}
};

class FileWrapper : public InputStream, public OutputStream {
 public:
  // Longest file name, terminator included.
  static const size_t kMaxFileNameSize = 1024;

  // The caller owns the result.
  static FileWrapper* Create();

  // -1 for a negative length or without a stream; a short read closes a non-looping file.
  int Read(void* buf, int len) override = 0;
  // Serves both streams: only for looping or writable files with a stream; resets the
  // byte count and moves to the start (appends still go to the end).
  int Rewind() override = 0;

  // In lazy mode: whether a name is stored; otherwise whether a stream is open.
  virtual bool Open() const = 0;
  // Stores the name and flags (even when the open then fails). 0 or -1.
  virtual int OpenFile(const char* file_name_utf8, bool read_only, bool loop = false,
                       bool text = false) = 0;
  virtual int Reopen() = 0;
  virtual int CloseFile() = 0;
  // 0 means no limit. Only Write is held to the limit.
  virtual int SetMaxFileSize(uint64_t bytes) = 0;
  virtual int Flush() = 0;
  // Copies at most size - 1 characters and a terminator; -1 without a stored name.
  virtual int FileName(char* file_name_utf8, uint64_t size) const = 0;
  // Characters written, or -1.
  virtual int WriteText(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  bool Write(const void* buf, int len) override = 0;
  // Takes no lock: the caller serialises its use of the file.
  virtual int64_t FileSize() = 0;
  virtual void SetLazyOpen() {}
};

}  // namespace TavroRTC
