/*
 * Checks the zip helpers from outside: entries added to an archive are read back through the
 * library and, in the first test, also by the system's unzip tool, which has to be installed.
 * Refused calls are judged by a return of -1, an output string that keeps its old value and the
 * absence of files. Extraction to a file depends on the process-wide working directory, so those
 * tests build the archive first and then enter a subdirectory of their temp_dir. The last test
 * covers plain deflate buffers without an archive.
 */
#include "common/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log_capture.h"
#include "temp_dir.h"

namespace tavro {
namespace commons {
namespace {

using testing::temp_dir;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs a command of fixed text and test-made paths; returns its exit status and output.
int run(const std::string& command, std::string& output) {
  output.clear();
  // The path goes through the shell, and stderr is merged so that a failed assertion can print the
  // tool's own message.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, n);
  // This is the raw wait status, where exit code 1 reads as 256 on Linux. Callers compare it only
  // with 0, a normal successful exit.
  return ::pclose(p);
}

// The same n gives the same text, so tests call it again for the expected value. Whole lines are
// added past n and then cut: for n = 50 the lines are 37 and 38 bytes, and 75 is trimmed to 50.
std::string text_of(size_t n) {
  std::string s;
  while (s.size() < n) s += "log line " + std::to_string(s.size()) + ": channel joined, uid 1234\n";
  s.resize(n);
  return s;
}

// Runs the body in a fresh working directory and comes back.
class in_dir {
 public:
  explicit in_dir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof(buf))) old_ = buf;
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  // Also runs when a failed ASSERT returns early, so later tests start in the original directory.
  ~in_dir() {
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::perror("chdir");
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(Zip, TwoEntriesAddedWhereNoArchiveExistsMakeOneArchiveThatUnzipAccepts) {
  temp_dir dir;
  std::string archive = dir.file("logs.zip");
  std::string source = dir.write("sdk.log", text_of(5000));
  ASSERT_EQ(zip::add_to_zip_from_buffer(archive, "first.txt", "first entry\n"), 0);
  ASSERT_EQ(zip::add_to_zip_from_file(archive, "tavrosdk.log", source), 0);

  std::string out;
  ASSERT_EQ(run("unzip -t '" + archive + "'", out), 0) << out;
  EXPECT_NE(out.find("first.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("tavrosdk.log"), std::string::npos) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  // With -p only the entry's bytes reach stdout, so they can be compared exactly.
  ASSERT_EQ(run("unzip -p '" + archive + "' first.txt", out), 0);
  EXPECT_EQ(out, "first entry\n");
  ASSERT_EQ(run("unzip -p '" + archive + "' tavrosdk.log", out), 0);
  EXPECT_EQ(out, text_of(5000));

  // Old content shows that the output is replaced, not appended to.
  std::string entry = "previous content";
  ASSERT_EQ(zip::unzip_to_buffer(archive, "tavrosdk.log", entry), 0);
  EXPECT_EQ(entry, text_of(5000));
  ASSERT_EQ(zip::unzip_to_buffer(archive, "first.txt", entry), 0);
  EXPECT_EQ(entry, "first entry\n");
}

TEST(Zip, RefusedArgumentsCreateNothingAndLeaveOutputs) {
  temp_dir dir;
  std::string archive = dir.file("a.zip");
  // The refused adds come before any successful one, or the check that no archive exists would
  // mean nothing.
  EXPECT_EQ(zip::add_to_zip_from_buffer(archive, "x", ""), -1);
  EXPECT_EQ(zip::add_to_zip_from_buffer(archive, "", "data"), -1);
  EXPECT_EQ(zip::add_to_zip_from_buffer("", "x", "data"), -1);
  EXPECT_EQ(zip::add_to_zip_from_file(archive, "x", dir.write("empty", "")), -1);
  EXPECT_EQ(zip::add_to_zip_from_file(archive, "x", dir.file("missing")), -1);
  EXPECT_FALSE(exists(archive));

  // Not an archive: refused, and the file is left as it was.
  std::string not_zip = dir.write("b.zip", "plain text");
  EXPECT_EQ(zip::add_to_zip_from_buffer(not_zip, "x", "data"), -1);
  std::string out = "kept";
  EXPECT_EQ(zip::unzip_to_buffer(not_zip, "x", out), -1);
  EXPECT_EQ(zip::unzip_to_buffer(dir.file("missing.zip"), "x", out), -1);
  // With a valid archive in place, the next two refusals come from the entry name.
  ASSERT_EQ(zip::add_to_zip_from_buffer(archive, "x", "data"), 0);
  EXPECT_EQ(zip::unzip_to_buffer(archive, "y", out), -1);
  EXPECT_EQ(zip::unzip_to_buffer(archive, "", out), -1);
  EXPECT_EQ(out, "kept");
}

TEST(Zip, UnzipToFileWritesOnlyBelowTheWorkingDirectory) {
  temp_dir dir;
  ASSERT_EQ(::mkdir(dir.file("work").c_str(), 0700), 0);
  std::string archive = dir.file("a.zip");
  std::string absolute = dir.file("absolute_target");
  // Adding accepts these names, so the refusals below concern the path and not a missing entry.
  // From work, both ../x and sub/../../y lead to the parent directory, where the test looks for x
  // and y.
  for (const std::string& name : {std::string("../x"), absolute, std::string("sub/../../y"), std::string("ok.txt")}) {
    ASSERT_EQ(zip::add_to_zip_from_buffer(archive, name, "payload of " + name), 0) << name;
  }
  // Declared after dir and so destroyed first: the process has left the directory when temp_dir's
  // destructor runs.
  in_dir cwd(dir.file("work"));
  ASSERT_TRUE(cwd.ok());

  EXPECT_EQ(zip::unzip_to_file(archive, "../x"), -1);
  EXPECT_EQ(zip::unzip_to_file(archive, absolute), -1);
  EXPECT_EQ(zip::unzip_to_file(archive, "sub/../../y"), -1);
  EXPECT_EQ(zip::unzip_to_file(archive, "missing.txt"), -1);
  EXPECT_FALSE(exists(dir.file("x")));
  EXPECT_FALSE(exists(absolute));
  EXPECT_FALSE(exists(dir.file("y")));
  EXPECT_FALSE(exists(dir.file("work/missing.txt")));

  ASSERT_EQ(zip::unzip_to_file(archive, "ok.txt"), 0);
  std::string written;
  FILE* f = std::fopen(dir.file("work/ok.txt").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[64];
  size_t n = std::fread(buf, 1, sizeof(buf), f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "payload of ok.txt");
}

// A missing file counts as 0 bytes, so an upper-bound check needs proof that the file exists, here
// the asserted adds.
size_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

TEST(Zip, AnEntryThatInflatesPastTheCapIsRefusedWholeAndLoggedOnce) {
  temp_dir dir;
  ASSERT_EQ(::mkdir(dir.file("work").c_str(), 0700), 0);
  std::string archive = dir.file("bomb.zip");
  // Zeros deflate about a thousandfold: a few KiB of archive ask for megabytes.
  ASSERT_EQ(zip::add_to_zip_from_buffer(archive, "big.bin", std::string(zip::kMaxEntrySize + 1, '\0')), 0);
  // Exactly at the cap, one byte less than the entry above, and must still extract.
  ASSERT_EQ(zip::add_to_zip_from_buffer(archive, "fits.bin", std::string(zip::kMaxEntrySize, 'z')), 0);
  EXPECT_LT(file_size(archive), size_t{64 * 1024});
  in_dir cwd(dir.file("work"));
  ASSERT_TRUE(cwd.ok());

  // Starts after the adds, so only extraction is counted.
  testing::log_capture log;
  EXPECT_EQ(zip::unzip_to_file(archive, "big.bin"), -1);
  EXPECT_FALSE(exists(dir.file("work/big.bin"))) << "no partial file is left";
  std::string out = "kept";
  EXPECT_EQ(zip::unzip_to_buffer(archive, "big.bin", out), -1);
  // Not EXPECT_EQ, which would print megabytes on failure.
  EXPECT_TRUE(out == "kept") << "output of " << out.size() << " bytes";
  EXPECT_EQ(log.count("big.bin"), 2u) << "one line for each refused entry";

  ASSERT_EQ(zip::unzip_to_file(archive, "fits.bin"), 0);
  EXPECT_EQ(file_size(dir.file("work/fits.bin")), zip::kMaxEntrySize);
  EXPECT_EQ(log.count("fits.bin"), 0u);
}

TEST(Zip, DeflateRoundTripsUpTo64KiBAndRefusesLargerOrDamagedStreams) {
  std::string packed;
  std::string text = text_of(60000);
  ASSERT_EQ(zip::compress_to_buffer(text, packed), 0);
  EXPECT_LT(packed.size(), text.size());
  // The low four bits hold the method; the high ones hold the window size and are masked out.
  EXPECT_EQ(static_cast<unsigned char>(packed[0]) & 0x0f, 8);  // zlib header: deflate
  std::string back = "previous";
  ASSERT_EQ(zip::uncompress_to_buffer(packed, back), 0);
  EXPECT_EQ(back, text);

  std::string exact;
  ASSERT_EQ(zip::compress_to_buffer(text_of(zip::kMaxInflatedSize), exact), 0);
  ASSERT_EQ(zip::uncompress_to_buffer(exact, back), 0);
  EXPECT_EQ(back.size(), zip::kMaxInflatedSize);

  std::string large;
  // Compressing has no such limit: 70000 bytes pack, and only unpacking refuses them.
  ASSERT_EQ(zip::compress_to_buffer(text_of(70000), large), 0);
  back = "unchanged";
  EXPECT_EQ(zip::uncompress_to_buffer(large, back), -1);
  EXPECT_EQ(back, "unchanged");

  std::string damaged = packed;
  // XOR with a nonzero value is sure to change the byte. Even if the stream still decodes, zlib's
  // trailing checksum exposes the damage.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  EXPECT_EQ(zip::uncompress_to_buffer(damaged, back), -1);
  EXPECT_EQ(zip::uncompress_to_buffer(packed.substr(0, packed.size() / 2), back), -1);
  EXPECT_EQ(back, "unchanged");

  EXPECT_EQ(zip::compress_to_buffer("", back), -1);
  EXPECT_EQ(zip::uncompress_to_buffer("", back), -1);
  EXPECT_EQ(back, "unchanged");
}

}  // namespace
}  // namespace commons
}  // namespace tavro
