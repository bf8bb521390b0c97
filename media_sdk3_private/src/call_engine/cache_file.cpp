#include "call_engine/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "call_engine/thrift_compact.h"
#include "common/ip.h"
#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace rtc {
namespace cache {

const char kCacheFileName[] = "tavrosdk.dat";
const char kReportCacheFileName[] = "tavroreport.dat";

namespace {

// A cache file larger than this is not read (a report cache holds at most 100,000 reports).
constexpr off_t kMaxFileBytes = off_t(1) << 30;
constexpr mode_t kFileMode = 0644;
constexpr char kTempSuffix[] = ".tmp.XXXXXX";

int elapsedSince(uint64_t startMs) { return static_cast<int>(commons::steady_now_ms() - startMs); }

std::string errorText(int err) { return std::strerror(err); }

// The whole file into bytes. False with err set (the system's error number, or EFBIG / EINVAL
// for a file too large or not a regular file).
bool readWholeFile(const std::string& path, std::string& bytes, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  struct stat st;
  bool ok = true;
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ok = false;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    ok = false;
  } else if (st.st_size > kMaxFileBytes) {
    err = EFBIG;
    ok = false;
  }
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < bytes.size()) {
      ssize_t n = ::read(fd, &bytes[have], bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        ok = false;
        break;
      }
      if (n == 0) break;  // shrank meanwhile: what is there is what is read
      have += static_cast<size_t>(n);
    }
    bytes.resize(have);
  }
  ::close(fd);
  return ok;
}

void syncDirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename is durable once the directory is; a failure here changes nothing already done.
  (void)::fsync(fd);
  ::close(fd);
}

// Writes bytes to a fresh temporary file beside path and renames it over path. False with a
// reason; the temporary file is then removed and path left as it was.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& reason) {
  std::string temp = path + kTempSuffix;
  int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    reason = "cannot create a temporary file: " + errorText(errno);
    return false;
  }
  auto fail = [&](const char* step) {
    reason = std::string(step) + ": " + errorText(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return false;
  };
  if (::fchmod(fd, kFileMode) != 0) return fail("cannot set the file mode");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail("write failed");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync failed");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close failed");
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename failed");
  syncDirectoryOf(path);
  return true;
}

template <typename Doc>
bool loadDocument(const std::string& path, Doc& doc, const char* what, unsigned failureLevel) {
  uint64_t start = commons::steady_now_ms();
  std::string bytes;
  int err = 0;
  bool ok = readWholeFile(path, bytes, err);
  if (ok) {
    Doc loaded;
    ok = thrift_compact::read(bytes.data(), bytes.size(), loaded);
    if (ok) doc = std::move(loaded);
  }
  if (ok) {
    commons::log(commons::log_info, "CacheManager: load %s from storage elapsed %d", what,
                 elapsedSince(start));
    return true;
  }
  // Nothing read before the failure survives.
  doc = Doc();
  // No file yet is a first run in this data directory (a recorder's is new for every recording):
  // no warning, no error.
  commons::log(err == ENOENT ? static_cast<unsigned>(commons::log_info) : failureLevel,
               "CacheManager: load %s from storage error, err=%d elapsed %d", what, err,
               elapsedSince(start));
  return false;
}

template <typename Doc>
bool saveDocument(const std::string& path, const Doc& doc, const char* what) {
  uint64_t start = commons::steady_now_ms();
  std::string bytes;
  std::string reason;
  bool ok = thrift_compact::write(doc, bytes);
  if (!ok) {
    reason = "the document could not be serialised";
  } else {
    ok = replaceFile(path, bytes, reason);
  }
  commons::log(commons::log_info, "CacheManager: save %s to storage elapsed %d", what,
               elapsedSince(start));
  if (!ok)
    commons::log(commons::log_warning, "CacheManager: save %s to %s failed: %s", what, path.c_str(),
                 reason.c_str());
  return ok;
}

}  // namespace

std::string cacheFilePath(const std::string& dataDir, const std::string& fileName) {
  if (dataDir.empty()) return fileName;
  char last = dataDir.back();
  if (last == '/' || last == '\\') return dataDir + fileName;
  return dataDir + "/" + fileName;
}

bool loadCacheDocument(const std::string& path, CacheDocument& doc) {
  return loadDocument(path, doc, "cache", commons::log_warning);
}

bool loadReportCacheDocument(const std::string& path, ReportCacheDocument& doc) {
  return loadDocument(path, doc, "report cache", commons::log_error);
}

bool saveCacheDocument(const std::string& path, const CacheDocument& doc) {
  return saveDocument(path, doc, "cache");
}

bool saveReportCacheDocument(const std::string& path, ReportCacheDocument& doc) {
  doc.__isset.reportCacheList = true;
  return saveDocument(path, doc, "report cache");
}

uint32_t nowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

bool isUsable(const DnsItem2& item, uint32_t now) {
  // Compared as read: cutting a stored expiry to 32 bits would make a negative one never expire.
  return item.expired == 0 || item.expired >= static_cast<int64_t>(now);
}

std::vector<std::string> usableAddresses(const DnsItem2& item) {
  std::vector<std::string> out;
  for (const std::string& ip : item.ipList) {
    if (commons::ipv4_2::is_dotted_quad(ip) || ip.find(':') != std::string::npos) out.push_back(ip);
  }
  return out;
}

bool isExpired(const Policy& policy, uint32_t now) {
  return policy.expired < static_cast<int64_t>(now);
}

}  // namespace cache
}  // namespace rtc
}  // namespace tavro
