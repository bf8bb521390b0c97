/*
 * Wraps a stdio FILE for reading or appending, with an optional size limit and a lazy mode that
 * opens on first use. OpenFile records the name and the mode flags and OpenFileImpl works from
 * these, so Reopen, a lazy write or a lazy size query can open again without arguments. A failed
 * write, or a short read without looping, closes the file through CloseFileImpl. Methods that hold
 * rw_lock_ call the Impl forms, because the public ones would take the lock again.
 */
#include "system_wrappers/source/file_impl.h"

#include <cstdarg>
#include <cstring>

#include "system_wrappers/interface/rw_lock_wrapper.h"

namespace TavroRTC {

FileWrapper* FileWrapper::Create() { return new FileWrapperImpl(); }

FileWrapperImpl::FileWrapperImpl()
    : rw_lock_(RWLockWrapper::Create()),
      id_(nullptr),
      open_(false),
      looping_(false),
      read_only_(false),
      text_(false),
      lazy_(false),
      max_size_in_bytes_(0),
      size_in_bytes_(0),
      file_name_utf8_() {}

FileWrapperImpl::~FileWrapperImpl() {
  if (id_ != nullptr) fclose(id_);
  delete rw_lock_;
}

int FileWrapperImpl::CloseFile() {
  WriteLockScoped write(*rw_lock_);
  // Lazy mode keeps the name after a failure so that the next write retries; an
  // explicit close forgets it for good.
  if (lazy_) file_name_utf8_[0] = '\0';
  return CloseFileImpl();
}

int FileWrapperImpl::Rewind() {
  WriteLockScoped write(*rw_lock_);
  // A read-only file can be rewound only if it was opened with loop.
  if (looping_ || !read_only_) {
    if (id_ != nullptr) {
      // The count starts over, so the size limit applies afresh from here.
      size_in_bytes_ = 0;
      return fseek(id_, 0, SEEK_SET);
    }
  }
  return -1;
}

int FileWrapperImpl::SetMaxFileSize(uint64_t bytes) {
  WriteLockScoped write(*rw_lock_);
  max_size_in_bytes_ = bytes;
  return 0;
}

int FileWrapperImpl::Flush() {
  WriteLockScoped write(*rw_lock_);
  if (id_ != nullptr) return fflush(id_);
  return -1;
}

int FileWrapperImpl::FileName(char* file_name_utf8, uint64_t size) const {
  ReadLockScoped read(*rw_lock_);
  const size_t length = strlen(file_name_utf8_);
  // A size of 0 must be refused here, or size - 1 below would wrap to a huge value.
  if (length == 0 || size == 0) return -1;
  // A name that does not fit is cut and still returns 0: "trace.log" with size 5 gives "trac" and
  // the terminator.
  const size_t copied = length < size - 1 ? length : static_cast<size_t>(size - 1);
  memcpy(file_name_utf8, file_name_utf8_, copied);
  file_name_utf8[copied] = '\0';
  return 0;
}

bool FileWrapperImpl::Open() const {
  ReadLockScoped read(*rw_lock_);
  // In lazy mode having a name counts as open, since the next write opens the file.
  if (lazy_) return file_name_utf8_[0] != '\0';
  return open_;
}

int FileWrapperImpl::OpenFile(const char* file_name_utf8, bool read_only, bool loop, bool text) {
  WriteLockScoped write(*rw_lock_);
  if (file_name_utf8 == nullptr) return -1;
  const size_t length = strlen(file_name_utf8);
  // Leaves room for the terminator. Nothing has been changed yet, so a refused name does not
  // disturb a file that is already open.
  if (length > kMaxFileNameSize - 1) return -1;

  read_only_ = read_only;
  looping_ = loop;
  text_ = text;
  memcpy(file_name_utf8_, file_name_utf8, length + 1);
  return OpenFileImpl();
}

int FileWrapperImpl::Reopen() {
  WriteLockScoped write(*rw_lock_);
  return OpenFileImpl();
}

int FileWrapperImpl::OpenFileImpl() {
  if (strlen(file_name_utf8_) > kMaxFileNameSize - 1) return -1;

  // Writing always appends: existing content is never truncated.
  const char* mode;
  if (text_) {
    mode = read_only_ ? "rt" : "at";
  } else {
    mode = read_only_ ? "rb" : "ab";
  }
  // The new file is opened before the old one is closed, so when fopen fails id_ keeps its former
  // value.
  FILE* tmp_id = fopen(file_name_utf8_, mode);
  if (tmp_id == nullptr) return -1;
  if (id_ != nullptr) fclose(id_);
  id_ = tmp_id;
  open_ = true;
  return 0;
}

int FileWrapperImpl::Read(void* buf, int length) {
  // Exclusive even for reading: fread moves the file position, and a short read may close the
  // file.
  WriteLockScoped write(*rw_lock_);
  if (length < 0) return -1;
  if (id_ == nullptr) return -1;

  const int bytes_read = static_cast<int>(fread(buf, 1, static_cast<size_t>(length), id_));
  // A looping file stays open at its end so that the caller can rewind it and read on.
  if (bytes_read != length && !looping_) CloseFileImpl();
  return bytes_read;
}

int FileWrapperImpl::WriteText(const char* format, ...) {
  WriteLockScoped write(*rw_lock_);
  if (format == nullptr) return -1;
  if (read_only_) return -1;
  if (id_ == nullptr && lazy_) OpenFileImpl();
  if (id_ == nullptr) return -1;

  va_list args;
  va_start(args, format);
  const int num_chars = vfprintf(id_, format, args);
  va_end(args);

  if (num_chars >= 0) return num_chars;
  CloseFileImpl();
  return -1;
}

bool FileWrapperImpl::Write(const void* buf, int length) {
  WriteLockScoped write(*rw_lock_);
  if (buf == nullptr) return false;
  if (length < 0) return false;
  if (read_only_) return false;
  // Whether this open worked shows in id_, which is tested next.
  if (id_ == nullptr && lazy_) OpenFileImpl();
  if (id_ == nullptr) return false;
  // Nothing to write is not a failure; treating it as one would close the file.
  if (length == 0) return true;

  // The limit refuses the whole write that would pass it.
  if (max_size_in_bytes_ > 0 &&
      size_in_bytes_ + static_cast<uint64_t>(length) > max_size_in_bytes_) {
    // The file stays open after a refusal: with a limit of 1000 and 990 bytes written, 20 more are
    // refused but 10 still fit.
    fflush(id_);
    return false;
  }

  const size_t num_bytes = fwrite(buf, 1, static_cast<size_t>(length), id_);
  if (num_bytes > 0) {
    size_in_bytes_ += num_bytes;
    return true;
  }
  CloseFileImpl();
  return false;
}

int64_t FileWrapperImpl::FileSize() {
  if (id_ == nullptr) {
    if (!lazy_ || OpenFileImpl() != 0) return 0;
  }
  // The position is put back after the end has been measured, so a reader goes on where it was.
  const long position = ftell(id_);
  if (fseek(id_, 0, SEEK_END) != 0) return 0;
  const long size = ftell(id_);
  fseek(id_, position, SEEK_SET);
  // ftell gives -1 on failure, which is reported as an empty file.
  return size < 0 ? 0 : size;
}

int FileWrapperImpl::CloseFileImpl() {
  if (id_ != nullptr) {
    fclose(id_);
    id_ = nullptr;
  }
  if (!lazy_) file_name_utf8_[0] = '\0';
  open_ = false;
  return 0;
}

}  // namespace TavroRTC
