/*
 * Declares the stdio form of FileWrapper. Its fields hold the open FILE, the name and flags needed
 * to open it again, and the two numbers behind the size limit.
 */
#pragma once

#include <cstdio>

#include "system_wrappers/interface/file_wrapper.h"

namespace TavroRTC {

class RWLockWrapper;

class FileWrapperImpl : public FileWrapper {
 public:
  FileWrapperImpl();
  ~FileWrapperImpl() override;

  int Read(void* buf, int length) override;
  int Rewind() override;

  bool Open() const override;
  int OpenFile(const char* file_name_utf8, bool read_only, bool loop = false,
               bool text = false) override;
  int Reopen() override;
  int CloseFile() override;
  int SetMaxFileSize(uint64_t bytes) override;
  int Flush() override;
  int FileName(char* file_name_utf8, uint64_t size) const override;
  int WriteText(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  bool Write(const void* buf, int length) override;
  int64_t FileSize() override;
  void SetLazyOpen() override { lazy_ = true; }

 private:
  // Both run with the lock held exclusively.
  int OpenFileImpl();
  int CloseFileImpl();

  // Owned: created by the constructor and deleted by the destructor.
  RWLockWrapper* rw_lock_;

  // Null while no file is open; set and cleared together with open_.
  FILE* id_;
  bool open_;
  bool looping_;
  bool read_only_;
  bool text_;
  bool lazy_;
  uint64_t max_size_in_bytes_;  // 0: no limit
  uint64_t size_in_bytes_;      // written through Write since the last rewind
  // An empty string means no name, which makes FileName fail and a lazy file read as not open.
  char file_name_utf8_[kMaxFileNameSize];
};

}  // namespace TavroRTC
