/*
 * Checks how the call cache and the report cache are encoded, saved and loaded back. The schema
 * tests work on byte strings in memory, while the fixture tests use real files in a temporary
 * directory made for each test. The central rule is that a save either replaces the file whole or
 * leaves the previous one loadable, which is tried with a missing directory, a file size limit and
 * a process killed during its write. A load that fails must hand back an empty document, and its
 * log level depends on the cause and on the cache. Two tests fork, so that limits and kills hit
 * only a child process.
 */
#include "call_engine/cache_file.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "call_engine/thrift_compact.h"
#include "log_lines.h"
#include "wire_test_util.h"

namespace tavro {
namespace rtc {
namespace cache {
namespace {

using testing::bytes;
using testing::hexOf;
using testing::log_lines;

// TearDown does not descend into subdirectories, so a test that creates one must leave it empty or
// the temporary directory stays behind.
class CacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tavro_cache_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const std::string& name : files()) std::remove((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }

  std::string path(const char* name = kCacheFileName) const { return cacheFilePath(dir_, name); }

  // Also serves to spot temporary files, since it lists whatever a save left in the directory. The
  // order is that of readdir, so whole-list comparisons suit only a single expected name.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    return out;
  }

  // A missing file reads as an empty string, the same as an empty file.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes in place without going through the save functions, which lets a test plant damaged
  // content.
  static void put(const std::string& file, const std::string& data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
  }

  std::string dir_;
};

template <typename T>
std::string encoded(const T& value) {
  std::string out;
  EXPECT_TRUE(thrift_compact::write(value, out));
  return out;
}

// A separator is added only when the directory is not empty and does not already end in a slash or
// backslash.
TEST(CacheFilePath, JoinsTheDataDirectoryAndTheName) {
  EXPECT_EQ(cacheFilePath("", "tavrosdk.dat"), "tavrosdk.dat");
  EXPECT_EQ(cacheFilePath("/data", "tavrosdk.dat"), "/data/tavrosdk.dat");
  EXPECT_EQ(cacheFilePath("/data/", "tavrosdk.dat"), "/data/tavrosdk.dat");
  EXPECT_EQ(cacheFilePath("C:\\data\\", "tavroreport.dat"), "C:\\data\\tavroreport.dat");
}

TEST(CacheSchema, DocumentsHaveTheirKnownBytes) {
  ReportCacheItem item;
  item.__set_sent_ts(1000);
  item.__set_payload("abc");
  item.__set_level(2);
  // Thrift compact form: 1000 is zigzagged to 2000 and sent as the varint D0 0F, the text has its
  // length 03 in front, level 2 becomes 04, and 00 ends the struct.
  EXPECT_EQ(hexOf(encoded(item)), "16 D0 0F 28 03 61 62 63 15 04 00");
  EXPECT_EQ(hexOf(encoded(CacheDocument())), "00");
  ReportCacheDocument reports;
  reports.__set_reportCacheList({});
  // The list that is set but empty still costs its field header and a zero size before the stop
  // byte; a document with nothing set is the stop byte alone.
  EXPECT_EQ(hexOf(encoded(reports)), "1B 00 00");

  // Optional fields only while set, an empty string included.
  CacheDocument doc;
  doc.__set_lastSid("");
  CacheDocument back;
  std::string b = encoded(doc);
  ASSERT_TRUE(thrift_compact::read(b.data(), b.size(), back));
  EXPECT_TRUE(back.__isset.lastSid);
  EXPECT_FALSE(back.__isset.failedSid);

  std::ostringstream printed;
  printed << Policy();
  EXPECT_EQ(printed.str(), "Policy(expired=0, params=<null>)");
}

TEST(CacheSchema, ReadingSkipsUnknownFieldsAndLetsRepeatedKeysUpdate) {
  // A report item with a field 2 (an i32 of 5) between fields 1 and 3.
  ReportCacheItem item;
  // Compact field headers carry the distance from the previous field, so with field 2 present the
  // payload's header is 18 (one step) instead of 28 (two steps). Skipping must still advance the
  // last field number, or payload and level would land on wrong fields.
  std::string withField2 = bytes("16 D0 0F 15 0A 18 03 61 62 63 15 04 00");
  ASSERT_TRUE(thrift_compact::read(withField2.data(), withField2.size(), item));
  EXPECT_EQ(item.sent_ts, 1000);
  EXPECT_EQ(item.payload, "abc");
  EXPECT_EQ(item.level, 2);

  // dnsList2 {"n": {"a": ...}, "n": {"b": ...}}: the second outer entry starts afresh.
  std::string twice = bytes(
      "5B 02 8B 01 6E 01 8C 01 61 16 04 19 18 01 31 00 01 6E 01 8C 01 62 16 06 19 18 01 32 00 00");
  CacheDocument doc;
  ASSERT_TRUE(thrift_compact::read(twice.data(), twice.size(), doc));
  ASSERT_EQ(doc.dnsList2.size(), 1u);
  const auto& inner = doc.dnsList2["n"];
  // Merging the two entries would leave both "a" and "b" here; only the later one may survive.
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner.begin()->first, "b");
  EXPECT_EQ(inner.begin()->second.expired, 3);
  EXPECT_EQ(inner.begin()->second.ipList, std::vector<std::string>{"2"});
}

// An expiry left unset means the entry never runs out, and one that is set still holds in its own
// second: 1000 is usable at 1000 but not at 1001.
TEST(CacheSchema, DnsEntriesAndPoliciesByTheClock) {
  DnsItem2 forever;
  forever.__set_ipList(
      {"10.0.0.1", "", "0.0.0.0", "fe80::1", "host.example", "1.2.3", "1.2.3.4.5"});
  EXPECT_TRUE(isUsable(forever, 4000000000u));
  // Blank and unspecified addresses, host names and quads with too few or too many parts are
  // dropped; the rest keep their order.
  EXPECT_EQ(usableAddresses(forever), (std::vector<std::string>{"10.0.0.1", "fe80::1"}));
  DnsItem2 past;
  past.__set_expired(1000);
  EXPECT_FALSE(isUsable(past, 1001));
  EXPECT_TRUE(isUsable(past, 1000));
  // Expiries are compared whole, never cut to 32 bits.
  DnsItem2 negative;
  // Cut to an unsigned 32-bit number, -1 would become 4294967295 and look far in the future.
  negative.__set_expired(-1);
  EXPECT_FALSE(isUsable(negative, 1000));
  DnsItem2 far;
  // Cut to 32 bits this would be 10, long past at time 1000.
  far.__set_expired((int64_t(1) << 32) + 10);
  EXPECT_TRUE(isUsable(far, 1000));
  Policy policy;
  policy.__set_expired(nowSeconds() + kCacheLifetimeSeconds);
  EXPECT_FALSE(isExpired(policy, nowSeconds()));
  policy.__set_expired(5);
  EXPECT_TRUE(isExpired(policy, nowSeconds()));
  policy.__set_expired(-1);
  EXPECT_TRUE(isExpired(policy, nowSeconds()));
}

TEST_F(CacheFile, SavedDocumentsLoadBack) {
  log_lines logs;
  CacheDocument doc;
  doc.__set_installId("0B4E1D2C8A6F4C1E9D3B5E6F7A8B9C0D");
  doc.__set_lastSid("sid-1");
  Policy policy;
  policy.__set_expired(123);
  policy.__set_params("p");
  doc.__set_policy(policy);
  DnsItem2 dns;
  dns.__set_expired(0);
  dns.__set_ipList({"1.2.3.4"});
  doc.__set_dnsList2({{"wifi", {{"lookup.example", dns}}}});
  doc.__set_netEngine(-7);
  ASSERT_TRUE(saveCacheDocument(path(), doc));
  EXPECT_EQ(logs.with("CacheManager: save cache to storage elapsed ").size(), 1u);

  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(files(), std::vector<std::string>{kCacheFileName});  // no temporary left

  CacheDocument back;
  ASSERT_TRUE(loadCacheDocument(path(), back));
  EXPECT_TRUE(back == doc);
  auto loaded = logs.with("CacheManager: load cache from storage elapsed ");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].level, commons::log_info);

  // An empty document is the byte 00 and loads back with every flag clear.
  ASSERT_TRUE(saveCacheDocument(path(), CacheDocument()));
  EXPECT_EQ(hexOf(contents(path())), "00");
  // The target still holds the full document from the load above, so the clear flags also prove
  // that loading resets it.
  ASSERT_TRUE(loadCacheDocument(path(), back));
  EXPECT_FALSE(back.__isset.installId || back.__isset.lastSid || back.__isset.policy ||
               back.__isset.dnsList2);

  // The report cache is written with its list flag set.
  ReportCacheDocument reports;
  // Nothing was set on this document, yet the file holds an empty list and not the lone stop byte.
  ASSERT_TRUE(saveReportCacheDocument(path(kReportCacheFileName), reports));
  EXPECT_EQ(hexOf(contents(path(kReportCacheFileName))), "1B 00 00");
  ReportCacheItem item;
  item.__set_sent_ts(1);
  // The explicit length keeps the leading zero byte, so this checks that payloads are stored as
  // binary data.
  item.__set_payload(std::string("\0\1\2", 3));
  item.__set_level(20);
  // Inserted directly into the map, without the setter that marks the list as set; the negative
  // key must survive the round trip too.
  reports.reportCacheList[-5] = item;
  ASSERT_TRUE(saveReportCacheDocument(path(kReportCacheFileName), reports));
  ReportCacheDocument reportsBack;
  ASSERT_TRUE(loadReportCacheDocument(path(kReportCacheFileName), reportsBack));
  EXPECT_TRUE(reportsBack == reports);
  EXPECT_EQ(logs.with("CacheManager: load report cache from storage elapsed ").size(), 1u);
}

TEST_F(CacheFile, BytesAfterTheDocumentAreIgnored) {
  CacheDocument doc;
  doc.__set_failedSid("f");
  // The struct's stop byte ends the read, so what follows it is never interpreted.
  put(path(), encoded(doc) + "trailing bytes of an older, longer document");
  CacheDocument back;
  ASSERT_TRUE(loadCacheDocument(path(), back));
  EXPECT_TRUE(back == doc);
}

TEST_F(CacheFile, UnreadableFilesLoadAsEmptyDocuments) {
  log_lines logs;
  CacheDocument doc;
  doc.__set_installId("kept");
  std::string full = encoded(doc);

  CacheDocument back;
  // A stale value is planted before each failing load, to show that failure clears the target
  // rather than leaving it as it was.
  back.__set_lastSid("left over");
  EXPECT_FALSE(loadCacheDocument(path(), back));  // missing
  EXPECT_TRUE(back == CacheDocument());
  EXPECT_TRUE(files().empty());  // the load creates nothing
  // A missing file is a first run (every recording folder is a new data directory): said at
  // info level, for either cache.
  auto missing = logs.with("CacheManager: load cache from storage error, err=2 elapsed ");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, commons::log_info);
  ReportCacheDocument none;
  EXPECT_FALSE(loadReportCacheDocument(path(kReportCacheFileName), none));
  auto missingReports = logs.with("CacheManager: load report cache from storage error, err=2 elapsed ");
  ASSERT_EQ(missingReports.size(), 1u);
  EXPECT_EQ(missingReports[0].level, commons::log_info);

  // Cut short anywhere, empty included.
  for (size_t n = 0; n < full.size(); ++n) {
    put(path(), full.substr(0, n));
    back.__set_lastSid("left over");
    EXPECT_FALSE(loadCacheDocument(path(), back)) << n;
    EXPECT_TRUE(back == CacheDocument()) << n;
  }
  auto cut = logs.with("CacheManager: load cache from storage error, err=");
  // One line comes from the missing file and one from each cut. The first is the info-level one,
  // which is why the level check starts at index 1.
  EXPECT_EQ(cut.size(), 1 + full.size());
  for (size_t i = 1; i < cut.size(); ++i) EXPECT_EQ(cut[i].level, commons::log_warning) << cut[i].text;

  // The report cache fails at error level.
  put(path(kReportCacheFileName), bytes("1B 01"));
  ReportCacheDocument reports;
  EXPECT_FALSE(loadReportCacheDocument(path(kReportCacheFileName), reports));
  auto reportFailure = logs.with("CacheManager: load report cache from storage error, err=");
  // The earlier missing-file load matches this text as well, so the damaged file's line is the
  // second.
  ASSERT_EQ(reportFailure.size(), 2u);
  EXPECT_EQ(reportFailure[1].level, commons::log_error);

  // A directory in place of the file.
  std::remove(path().c_str());
  ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
  EXPECT_FALSE(loadCacheDocument(path(), back));
  ::rmdir(path().c_str());
}

TEST_F(CacheFile, AFailedSaveLeavesThePreviousFileAndSaysWhy) {
  log_lines logs;
  CacheDocument previous;
  previous.__set_installId("previous");
  ASSERT_TRUE(saveCacheDocument(path(), previous));

  // No such directory.
  std::string nowhere = dir_ + "/missing/" + kCacheFileName;
  EXPECT_FALSE(saveCacheDocument(nowhere, previous));
  auto why = logs.with("CacheManager: save cache to " + nowhere +
                       " failed: cannot create a temporary file: ");
  EXPECT_EQ(why.size(), 1u);
  // The elapsed line is written for a failed save too: one from the good save, one from this.
  EXPECT_EQ(logs.with("CacheManager: save cache to storage elapsed ").size(), 2u);

  // A disk that fills up during the write: a child whose file size limit is 16 bytes.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit must be set in the child, as it would otherwise apply to the test process. Ignoring
  // SIGXFSZ turns an oversized write into an error return instead of a fatal signal. The child
  // leaves through _exit, so it never runs the fixture's TearDown on the shared directory, and its
  // exit code 0 means the save failed as wanted.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    CacheDocument bigger;
    bigger.__set_installId(std::string(4096, 'x'));
    ::_exit(saveCacheDocument(path(), bigger) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  CacheDocument back;
  ASSERT_TRUE(loadCacheDocument(path(), back));
  EXPECT_TRUE(back == previous);
  // A failed save must also remove its temporary file.
  EXPECT_EQ(files(), std::vector<std::string>{kCacheFileName});
}

TEST_F(CacheFile, ASaveKilledMidWriteLeavesThePreviousFileLoadable) {
  ReportCacheDocument previous;
  ReportCacheItem item;
  item.__set_payload("previous");
  previous.reportCacheList[1] = item;
  ASSERT_TRUE(saveReportCacheDocument(path(kReportCacheFileName), previous));
  const std::string before = contents(path(kReportCacheFileName));

  // A document large enough that its write takes a while; the save is killed as soon as its
  // temporary file has any bytes. A save that finished first proves nothing and is retried.
  constexpr size_t kPayloadBytes = 48u << 20;
  bool killedMidWrite = false;
  for (int attempt = 0; attempt < 10 && !killedMidWrite; ++attempt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ReportCacheDocument big;
      ReportCacheItem large;
      large.__set_payload(std::string(kPayloadBytes, 'z'));
      big.reportCacheList[2] = large;
      saveReportCacheDocument(path(kReportCacheFileName), big);
      ::_exit(0);
    }
    std::string temp;
    off_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls without sleeping, because the interval between the first byte written and the end of
    // the save may be short. The deadline keeps a child that never writes from hanging the test.
    while (seen == 0 && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : files()) {
        if (name.find(".tmp.") == std::string::npos) continue;
        struct stat st;
        if (::stat((dir_ + "/" + name).c_str(), &st) == 0 && st.st_size > 0) {
          temp = name;
          seen = st.st_size;
        }
      }
      int status;
      // The child may have ended before any temporary file was noticed. It is reaped here, and -1
      // marks that there is no longer a process to kill or wait for.
      if (seen == 0 && ::waitpid(child, &status, WNOHANG) == child) {
        child = -1;
        break;
      }
    }
    if (child > 0) {
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status));
    }
    struct stat st;
    // Looked up again after the child is gone, when the size can no longer change. A temporary
    // file smaller than the payload alone proves the write was incomplete.
    bool tempLeft = !temp.empty() && ::stat((dir_ + "/" + temp).c_str(), &st) == 0;
    killedMidWrite = tempLeft && static_cast<size_t>(st.st_size) < kPayloadBytes;
    if (contents(path(kReportCacheFileName)) != before) {
      // The save ran to its end before the kill: put the previous file back and try again.
      ASSERT_TRUE(saveReportCacheDocument(path(kReportCacheFileName), previous));
      killedMidWrite = false;
    }
    // The killed process could not clean up after itself, and a leftover would be mistaken for the
    // next attempt's temporary file.
    if (tempLeft) std::remove((dir_ + "/" + temp).c_str());
    if (killedMidWrite) {
      ReportCacheDocument back;
      ASSERT_TRUE(loadReportCacheDocument(path(kReportCacheFileName), back));
      EXPECT_TRUE(back == previous);
    }
  }
  EXPECT_TRUE(killedMidWrite) << "no save was caught in the middle of its write";
}

// The inputs start from valid encodings with nested maps, lists and a policy filled in, so the
// random buffers have deep structures to disturb. No decoded value is compared; the concern is
// reading within the given length.
TEST(CacheSchema, RandomBytesReadNothingPastTheirEnd) {
  CacheDocument doc;
  doc.__set_installId("id");
  doc.__set_lastSid("s");
  DnsItem2 dns;
  dns.__set_expired(9);
  dns.__set_ipList({"1.1.1.1", "::1"});
  doc.__set_dnsList2({{"k", {{"n", dns}}}});
  DnsItem old;
  old.__set_ipList({1, 2});
  doc.__set_dnsList({{"k", {{"n", old}}}});
  Policy policy;
  policy.__set_params("x");
  doc.__set_policy(policy);
  ReportCacheDocument reports;
  ReportCacheItem item;
  item.__set_payload("r");
  reports.__set_reportCacheList({{7, item}});

  testing::random_inputs docs(encoded(doc), 1);
  testing::random_inputs reportDocs(encoded(reports), 2);
  for (int i = 0; i < testing::kRandomBuffers; ++i) {
    testing::decodeExact(docs.next(), [](const char* d, size_t n) {
      CacheDocument out;
      return thrift_compact::read(d, n, out);
    });
    testing::decodeExact(reportDocs.next(), [](const char* d, size_t n) {
      ReportCacheDocument out;
      return thrift_compact::read(d, n, out);
    });
  }
}

}  // namespace
}  // namespace cache
}  // namespace rtc
}  // namespace tavro
