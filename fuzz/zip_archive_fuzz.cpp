// A zip archive from outside (a log archive fetched or handed over) read by the commons unzip
// operations. Input: byte 0 is the entry name's length n, the next n bytes the name, the rest the
// archive's bytes, written to a file. Must hold: results are 0 or -1; an entry read is at most
// kMaxEntrySize bytes and both operations agree on it; unzip_to_file writes exactly those bytes
// to a file named like the entry in the working directory and nothing when it fails; a name that
// is absolute or climbs out with ".." is refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/zip.h"
#include "fuzz_support.h"

namespace zip = tavro::commons::zip;

namespace {

// The scratch folder (in memory where the system offers it) holds the archive; its "work"
// folder is the working directory while unzip_to_file writes, emptied after every input.
struct Scratch {
  std::string root;
  std::string work;
  std::string archive;
};

const Scratch& scratch() {
  static Scratch* s = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/tavro-zip-fuzz-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    FUZZ_CHECK(made != nullptr, "no scratch folder under %s", base.c_str());
    auto* made_scratch = new Scratch{made, std::string(made) + "/work", std::string(made) + "/in.zip"};
    FUZZ_CHECK(mkdir(made_scratch->work.c_str(), 0700) == 0, "no work folder");
    std::atexit([] {
      const Scratch& s = scratch();
      unlink(s.archive.c_str());
      rmdir(s.work.c_str());
      rmdir(s.root.c_str());
    });
    return made_scratch;
  }();
  return *s;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool read_file(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  char chunk[64 * 1024];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) out.append(chunk, n);
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// The names unzip_to_file refuses before it opens the archive.
bool climbs_out(const std::string& name) {
  if (!name.empty() && name[0] == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (slash - start == 2 && name.compare(start, 2, "..") == 0) return true;
    start = slash + 1;
  }
  return false;
}

std::string input_of(const std::string& name, const std::string& archive) {
  return std::string(1, static_cast<char>(name.size())) + name + archive;
}

// An archive made by the library's own writer.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = scratch().root + "/seed.zip";
  unlink(path.c_str());
  for (const auto& e : entries) FUZZ_CHECK(zip::add_to_zip_from_buffer(path, e.first, e.second) == 0, "seed entry");
  std::string bytes;
  FUZZ_CHECK(read_file(path, bytes), "seed archive");
  unlink(path.c_str());
  return bytes;
}

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch();
  return 0;
}

std::vector<std::string> tavroFuzzSeeds() {
  std::string log;
  while (log.size() < 5000) log += "log line " + std::to_string(log.size()) + ": channel joined, uid 1234\n";
  std::string logs = archive_of({{"tavrosdk.log", log}, {"second.txt", "second entry\n"}});
  // Zeros deflate about a thousandfold: a few KiB of archive for an entry past the cap.
  std::string bomb = archive_of({{"big.bin", std::string(zip::kMaxEntrySize + 1, '\0')}});
  // The same entry claiming 1,000 bytes in both headers: inflating stops there and the CRC fails.
  std::string lying = bomb;
  put32(lying, 22, 1000);
  size_t central = lying.find(std::string("PK\x01\x02", 4));
  if (central != std::string::npos) put32(lying, central + 24, 1000);
  return {
      input_of("tavrosdk.log", logs),
      input_of("second.txt", logs),
      input_of("missing.txt", logs),
      input_of("big.bin", bomb),
      input_of("big.bin", lying),
      input_of("../x", archive_of({{"../x", "outside"}})),
      input_of("fits.bin", archive_of({{"fits.bin", std::string(zip::kMaxEntrySize, 'z')}})),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t name_length = data[0];
  if (size < 1 + name_length) return 0;
  const Scratch& s = scratch();
  // The operations take the name as text: it ends at its first NUL, as on the file system.
  const std::string raw_name(reinterpret_cast<const char*>(data + 1), name_length);
  const std::string name = raw_name.c_str();
  FUZZ_CHECK(write_file(s.archive, data + 1 + name_length, size - 1 - name_length), "cannot write the archive");

  std::string buffer = "previous";
  int read = zip::unzip_to_buffer(s.archive, name, buffer);
  FUZZ_CHECK(read == 0 || read == -1, "unzip_to_buffer gave %d", read);
  if (read == 0) {
    FUZZ_CHECK(buffer.size() <= zip::kMaxEntrySize, "entry of %zu bytes", buffer.size());
  } else {
    FUZZ_CHECK(buffer == "previous", "a refused entry changed the output");
  }

  // The caller's working directory comes back after the write.
  int caller_dir = open(".", O_RDONLY | O_DIRECTORY);
  FUZZ_CHECK(caller_dir >= 0 && chdir(s.work.c_str()) == 0, "cannot enter the work folder");
  int written = zip::unzip_to_file(s.archive, name);
  std::string bytes;
  bool file_read = written == 0 && read_file(name, bytes);
  FUZZ_CHECK(fchdir(caller_dir) == 0, "cannot go back to the working directory");
  close(caller_dir);
  FUZZ_CHECK(written == 0 || written == -1, "unzip_to_file gave %d", written);
  std::vector<std::string> left = files_in(s.work);
  if (written == 0) {
    FUZZ_CHECK(read == 0, "the file operation read an entry the buffer operation refused");
    FUZZ_CHECK(!climbs_out(name), "wrote '%s'", name.c_str());
    FUZZ_CHECK(file_read && bytes == buffer, "the file is not the entry's bytes");
  } else {
    FUZZ_CHECK(left.empty(), "a refused entry left '%s'", left.empty() ? "" : left[0].c_str());
  }
  if (climbs_out(name)) FUZZ_CHECK(written == -1, "'%s' accepted", name.c_str());
  // A name with folders in it cannot be opened (the work folder has none), so files are flat.
  for (const std::string& f : left) unlink((s.work + "/" + f).c_str());
  unlink(s.archive.c_str());
  return 0;
}
