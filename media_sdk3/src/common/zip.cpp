/*
 * Reads and appends zip archive entries through minizip, and turns strings into zlib streams and
 * back. Both unzip calls go through extract and both add calls through add_entry, so the size
 * limit, the entry format and the cleanup each live in one place. Results are built in local
 * buffers and handed to the caller's string as the last step, which leaves it untouched on
 * failure. No state is kept between calls: each one opens and closes its own archive.
 */
#include "common/zip.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "common/log.h"

namespace tavro {
namespace commons {
namespace zip {

namespace {

constexpr int kBestCompression = 9;
// minizip takes the length of one write as a 32-bit unsigned, so add_entry feeds the data in
// pieces of at most 1 MiB.
constexpr size_t kChunk = 1 << 20;

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Relative, and no component is "..": such a name stays below the working directory.
bool is_safe_relative_path(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  // At most size() is a valid position for compare, hence the bound; the last component moves
  // start to size() + 1 and ends the loop. In "a/../b" the second round has start 2 and slash 4
  // and finds "..", while "a..b" is a single component of four characters and passes.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
    start = slash + 1;
  }
  return true;
}

// Closes the archive on every return path of extract.
struct unzip_closer {
  void operator()(void* f) const { unzClose(f); }
};

int extract(const std::string& archive, const std::string& entry, std::string& out) {
  if (archive.empty() || entry.empty()) return -1;
  std::unique_ptr<void, unzip_closer> uf(unzOpen64(archive.c_str()));
  if (!uf) return -1;
  // The 1 asks for a case-sensitive match. A found entry becomes the archive's current one, which
  // the info, open and read calls below work on.
  if (unzLocateFile(uf.get(), entry.c_str(), 1) != UNZ_OK) return -1;
  // A few KiB of archive may ask for gigabytes: an entry larger than kMaxEntrySize is refused,
  // by the size its directory claims and again by the bytes it actually inflates to.
  unz_file_info64 info = {};
  if (unzGetCurrentFileInfo64(uf.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return -1;
  bool too_large = info.uncompressed_size > kMaxEntrySize;
  // An entry that already claims too much is not opened; it skips the loop and reaches the common
  // refusal below.
  if (!too_large && unzOpenCurrentFile(uf.get()) != UNZ_OK) return -1;
  // The size in the directory is not trusted for an allocation: the bytes are read as they come.
  std::string bytes;
  std::vector<char> chunk(64 * 1024);
  int n = 0;
  // The read returns a byte count, 0 at the end of the entry and a negative value on an error, so
  // n still tells the last two apart after the loop.
  while (!too_large && (n = unzReadCurrentFile(uf.get(), chunk.data(),
                                               static_cast<unsigned>(chunk.size()))) > 0) {
    bytes.append(chunk.data(), static_cast<size_t>(n));
    // Tested after each append, so memory use passes the limit by at most one 64 KiB chunk. An
    // entry of exactly 4194304 bytes is accepted.
    too_large = bytes.size() > kMaxEntrySize;
  }
  if (too_large) {
    log(log_warning, "zip entry '%s' of '%s' inflates past %zu bytes, refused", entry.c_str(),
        archive.c_str(), kMaxEntrySize);
    return -1;  // the archive closes its open entry with it
  }
  // Closing reports a CRC mismatch of a fully read entry.
  int closed = unzCloseCurrentFile(uf.get());
  if (n < 0 || closed != UNZ_OK) return -1;
  out.swap(bytes);
  return 0;
}

int add_entry(const std::string& archive, const std::string& entry, const char* data, size_t size) {
  if (archive.empty() || entry.empty() || data == nullptr || size == 0) return -1;
  // Asked before zipOpen64, which creates the file. The answer picks the open mode and later
  // decides whether a failure may delete the archive.
  bool existed = file_exists(archive);
  zipFile zf = zipOpen64(archive.c_str(), existed ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE);
  if (!zf) return -1;

  zip_fileinfo info = {};
  std::time_t now = std::time(nullptr);
  std::tm local;
  if (localtime_r(&now, &local)) {
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    // tm_year counts from 1900 and minizip wants the full year: 124 becomes 2024. Months count
    // from 0 in both.
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  }
  // Plain zip headers hold sizes in 32 bits, with 0xffffffff reserved as the zip64 marker, so
  // zip64 starts at that very value.
  int zip64 = size >= 0xffffffffu ? 1 : 0;
  bool ok = zipOpenNewFileInZip64(zf, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, kBestCompression, zip64) == ZIP_OK;
  if (ok) {
    for (size_t done = 0; ok && done < size;) {
      size_t n = size - done < kChunk ? size - done : kChunk;
      ok = zipWriteInFileInZip(zf, data + done, static_cast<unsigned>(n)) == ZIP_OK;
      done += n;
    }
    // The close stands left of && so that it runs even after a failed write; the other order would
    // skip it. The same holds for zipClose below.
    ok = zipCloseFileInZip(zf) == ZIP_OK && ok;
  }
  ok = zipClose(zf, nullptr) == ZIP_OK && ok;
  // A new archive that could not be completed is not left behind half written.
  if (!ok && !existed) ::unlink(archive.c_str());
  return ok ? 0 : -1;
}

}  // namespace

int unzip_to_buffer(const std::string& archive, const std::string& entry, std::string& output) {
  return extract(archive, entry, output);
}

int unzip_to_file(const std::string& archive, const std::string& entry) {
  // The entry name doubles as the output path, so it is checked before the archive is even opened.
  if (!is_safe_relative_path(entry)) return -1;
  std::string bytes;
  if (extract(archive, entry, bytes) != 0) return -1;
  // "wb" empties an existing file, so it is opened only once the whole entry is in memory.
  // Directories are not created: "a/b" needs an existing "a".
  FILE* f = std::fopen(entry.c_str(), "wb");
  if (!f) return -1;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose writes out what stdio still buffers, so a full disk may show only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) ::unlink(entry.c_str());
  return ok ? 0 : -1;
}

int add_to_zip_from_buffer(const std::string& archive, const std::string& entry,
                           const std::string& data) {
  return add_entry(archive, entry, data.data(), data.size());
}

int add_to_zip_from_file(const std::string& archive, const std::string& entry,
                         const std::string& source) {
  if (archive.empty() || entry.empty() || source.empty()) return -1;
  FILE* f = std::fopen(source.c_str(), "rb");
  if (!f) return -1;
  std::string data;
  char chunk[64 * 1024];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) data.append(chunk, n);
  // fread returns 0 both at the end and on an error; ferror tells which, and must be asked before
  // the stream is closed.
  bool read_ok = std::ferror(f) == 0;
  std::fclose(f);
  if (!read_ok || data.empty()) return -1;
  return add_entry(archive, entry, data.data(), data.size());
}

int compress_to_buffer(const std::string& input, std::string& output) {
  if (input.empty()) return -1;
  // length goes in as the buffer's capacity, the worst case for this input, and comes back as the
  // bytes really written.
  uLongf length = compressBound(static_cast<uLong>(input.size()));
  std::string buffer(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&buffer[0]), &length,
                reinterpret_cast<const Bytef*>(input.data()), static_cast<uLong>(input.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return -1;
  }
  buffer.resize(length);
  output.swap(buffer);
  return 0;
}

int uncompress_to_buffer(const std::string& input, std::string& output) {
  if (input.empty()) return -1;
  // A zlib stream does not state its inflated size, so the buffer has the largest size allowed; a
  // stream that needs more makes uncompress fail.
  std::unique_ptr<Bytef[]> buffer(new Bytef[kMaxInflatedSize]);
  uLongf length = kMaxInflatedSize;
  if (uncompress(buffer.get(), &length, reinterpret_cast<const Bytef*>(input.data()),
                 static_cast<uLong>(input.size())) != Z_OK) {
    return -1;
  }
  output.assign(reinterpret_cast<const char*>(buffer.get()), length);
  return 0;
}

}  // namespace zip
}  // namespace commons
}  // namespace tavro
