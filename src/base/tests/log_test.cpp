/*
 * Tests logging against real files in a temporary directory, along with the lines that go to the
 * system log alone. For each LogDir test the fixture makes a new directory, a log call appends to
 * recording_sys.log inside it, and read_file() brings the text back for matching. The later tests
 * cover log_config, whose facility, dropped_count and lock are shared by the whole process, and
 * the Mutexer lock type. Because of that sharing, one test zeroes dropped_count before counting
 * and another puts the old facility back.
 */
#include "base/log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavro {
namespace base {
namespace {

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavro_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The log functions join directory and file name without adding a separator, so the slash has
    // to be part of dir_.
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Opens the file by name on each call, so it also sees a file that was deleted and made again. A
  // missing file reads as an empty string.
  std::string read_file() const {
    std::ifstream in(dir_ + "recording_sys.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(LogDir, AppendsPrefixedLineWithMode0644) {
  // Holds the line number of the macro call, so that call must stay directly below this line.
  int line = __LINE__ + 1;
  TAVRO_LOG_DIR(dir_.c_str(), INFO_LOG, "hello %s", "world");
  std::string text = read_file();
  std::string prefix = "(" + std::to_string(getpid()) + ") " + __FILE__ + ":" + std::to_string(line) + ": hello world";
  EXPECT_NE(text.find(prefix), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat((dir_ + "recording_sys.log").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The second line must be added to the first: both texts are looked for after it.
  TAVRO_LOG_DIR(dir_.c_str(), WARN_LOG, "second");
  text = read_file();
  EXPECT_NE(text.find("hello world"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
}

TEST_F(LogDir, NullOrEmptyDirTouchesNoFile) {
  log_dir(nullptr, INFO_LOG, "nothing");
  log_dir("", INFO_LOG, "nothing");
  struct stat st;
  EXPECT_NE(stat((dir_ + "recording_sys.log").c_str(), &st), 0);
}

TEST_F(LogDir, DirWithoutSlashGluesName) {
  // With "x" at the end of the path and no slash, the file becomes xrecording_sys.log in the
  // fixture's directory.
  std::string glued = dir_ + "x";
  log_dir(glued.c_str(), INFO_LOG, "glued");
  std::ifstream in(dir_ + "xrecording_sys.log");
  EXPECT_TRUE(in.good());
}

TEST_F(LogDir, SafeLogStreamsSameShape) {
  int line = __LINE__ + 1;
  // The temporary is destroyed at the end of this statement and the file is read right after, so
  // the line must be written by then.
  safe_log(dir_.c_str(), "src/x.cpp", line, INFO_LOG).stream() << "value " << 42;
  std::string want = "(" + std::to_string(getpid()) + ") src/x.cpp:" + std::to_string(line) + ": value 42";
  EXPECT_NE(read_file().find(want), std::string::npos) << read_file();
}

// With a null file name the process id still reaches the file, but the text streamed by the caller
// does not.
TEST_F(LogDir, SafeLogWithNullFileLosesText) {
  safe_log(dir_.c_str(), nullptr, 1, INFO_LOG).stream() << "lost text";
  std::string text = read_file();
  EXPECT_NE(text.find("(" + std::to_string(getpid()) + ") "), std::string::npos);
  EXPECT_EQ(text.find("lost text"), std::string::npos);
}

TEST_F(LogDir, DebugRateRulePassesTenInEveryThousand) {
  // The rate rule depends on this process-wide counter, so it must start from zero for the
  // expected numbers to hold.
  log_config::dropped_count = 0;
  for (int i = 1; i <= 2000; ++i) log_dir(dir_.c_str(), DEBUG_LOG, "dbg %d.", i);
  log_dir(dir_.c_str(), INFO_LOG, "info always.");
  std::string text = read_file();
  int passed = 0;
  for (int i = 1; i <= 2000; ++i) {
    // The full stop ends the number; without it "dbg 1" would also be found inside "dbg 10".
    bool found = text.find("dbg " + std::to_string(i) + ".") != std::string::npos;
    // Same as i % 1000 < 10 over this range: 1 to 9 give nine lines, 1000 to 1009 give ten and
    // 2000 gives one, which makes the 20 checked below.
    bool expected = (i <= 9) || (i >= 1000 && i <= 1009) || i == 2000;
    EXPECT_EQ(found, expected) << i;
    passed += found;
  }
  EXPECT_EQ(passed, 20);
  EXPECT_NE(text.find("info always."), std::string::npos);
}

// The file line reads as syslog's own copy to standard error: program name,
// process id, the message and one line feed.
TEST_F(LogDir, FileLineHasTheSyslogCopyShape) {
  log_dir(dir_.c_str(), INFO_LOG, "plain %d", 7);
  // A message that already ends in a line feed must not get a second one.
  log_dir(dir_.c_str(), INFO_LOG, "ends with a line feed\n");
  // %m is expanded from errno, so errno is set directly before the call that uses it.
  errno = ENOENT;
  log_dir(dir_.c_str(), INFO_LOG, "errno text: %m");
  const std::string head =
      std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]: ";
  EXPECT_EQ(read_file(), head + "plain 7\n" + head + "ends with a line feed\n" + head +
                             "errno text: " + strerror(ENOENT) + "\n");
}

TEST_F(LogDir, FileMadeAnewUnderTheSameNameGetsTheNextLines) {
  log_dir(dir_.c_str(), INFO_LOG, "first");
  // A descriptor kept open from the first line would go on writing to the unlinked file, and
  // "second" would not show up under the name.
  ASSERT_EQ(unlink((dir_ + "recording_sys.log").c_str()), 0);
  log_dir(dir_.c_str(), INFO_LOG, "second");
  EXPECT_NE(read_file().find("second"), std::string::npos);
  EXPECT_EQ(read_file().find("first"), std::string::npos);
  // Goes one step further: the directory itself is removed and made again under the same path.
  std::system(("rm -rf " + dir_).c_str());
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  log_dir(dir_.c_str(), INFO_LOG, "third");
  EXPECT_NE(read_file().find("third"), std::string::npos);
}

// No descriptor outlives a line: a host that counts or closes its
// descriptors finds none left behind by the log copies.
TEST_F(LogDir, NoDescriptorStaysOpenBetweenLines) {
  // F_GETFD fails with -1 on a closed descriptor, so the sum counts the open ones among 0 to 4095.
  auto open_fds = [] {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
  };
  // The system log's own connection stays open once made (glibc keeps it): made before counting.
  log(INFO_LOG, "warm-up");
  const int before = open_fds();
  log_dir(dir_.c_str(), INFO_LOG, "one line");
  // A second path gives the file name other_recording_sys.log, so a descriptor kept for each file
  // would be counted too.
  const std::string other = dir_ + "other_";
  log_dir(other.c_str(), INFO_LOG, "another file");
  EXPECT_EQ(open_fds(), before);
  EXPECT_NE(read_file().find("one line"), std::string::npos);
}

// A host that writes to its standard error while lines go to the file: none
// of its text lands in the file and all of it stays on its standard error.
TEST_F(LogDir, HostStandardErrorStaysOutOfTheFile) {
  const std::string err_path = dir_ + "host_stderr.txt";
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  fflush(stderr);
  // Keeps the real standard error so that it can be put back once both writers are done.
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(err_fd, 2), 2);
  const int kLines = 2000;
  std::thread host([] {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "host line " + std::to_string(i) + "\n";
      // Each line goes out in a single write() straight to descriptor 2, past any stdio buffer. A
      // failed ASSERT here returns from the lambda only.
      ASSERT_EQ(write(2, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  });
  for (int i = 0; i < kLines; ++i) log_dir(dir_.c_str(), INFO_LOG, "recorder line %d", i);
  // The join comes before descriptor 2 is restored; otherwise late host lines would go to the real
  // standard error and be missing from the file.
  host.join();
  dup2(saved, 2);
  close(saved);
  close(err_fd);

  const std::string file = read_file();
  EXPECT_EQ(file.find("host line"), std::string::npos);
  std::ifstream in(err_path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string host_err = ss.str();
  EXPECT_EQ(host_err.find("recorder line"), std::string::npos);
  for (int i = 0; i < kLines; ++i) {
    EXPECT_NE(host_err.find("host line " + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_NE(file.find("recorder line " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

TEST(LogConfig, SetFacilityKeepsOnlyFacilityBits) {
  uint32_t old = log_config::getFacility();
  // LOG_LOCAL0 is 128 and the 3 lies in the priority bits, so 131 goes in and 128 must come back.
  log_config::setFacility(LOG_LOCAL0 | 3);
  EXPECT_EQ(log_config::getFacility(), 128u);
  log_config::setFacility(old);
}

// A thread that only writes to the system log never waits for the lock of the
// file copies: another thread may hold it for as long as its disk write takes.
TEST(Log, SystemLogOnlyLinesTakeNoLock) {
  // held tells the test that the lock is taken; release tells the holder to give it up. The same
  // thread locks and unlocks.
  std::promise<void> held, release;
  std::thread holder([&] {
    log_config::lock();
    held.set_value();
    release.get_future().wait();
    log_config::unlock();
  });
  held.get_future().wait();
  auto plain = std::async(std::launch::async, [] { log(INFO_LOG, "plain line while copies wait"); });
  auto no_dir = std::async(std::launch::async, [] { log_dir("", INFO_LOG, "no directory either"); });
  // The time limit turns a blocked call into a failed check instead of a hang. Both results are
  // taken before release is set, since a blocked call could finish after that.
  const bool plain_done = plain.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool no_dir_done = no_dir.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(plain_done);
  EXPECT_TRUE(no_dir_done);
}

// The owning thread can take the lock again, and each successful lock() or trylock() needs its own
// unlock().
TEST(Mutexer, IsRecursive) {
  Mutexer m;
  m.lock();
  EXPECT_TRUE(m.trylock());
  m.unlock();
  m.unlock();
}

}  // namespace
}  // namespace base
}  // namespace tavro
