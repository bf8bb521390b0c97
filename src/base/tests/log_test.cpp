#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tavro {
namespace base {
namespace {

class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavro_log_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string read_file() const {
    std::ifstream in(dir_ + "recording_sys.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(LogDir, AppendsPrefixedLineWithMode0644) {
  int line = __LINE__ + 1;
  TAVRO_LOG_DIR(dir_.c_str(), INFO_LOG, "hello %s", "world");
  std::string text = read_file();
  std::string prefix = "(" + std::to_string(getpid()) + ") " + __FILE__ + ":" + std::to_string(line) + ": hello world";
  EXPECT_NE(text.find(prefix), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat((dir_ + "recording_sys.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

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
  std::string glued = dir_ + "x";
  log_dir(glued.c_str(), INFO_LOG, "glued");
  std::ifstream in(dir_ + "xrecording_sys.log");
  EXPECT_TRUE(in.good());
}

TEST_F(LogDir, SafeLogStreamsSameShape) {
  int line = __LINE__ + 1;
  safe_log(dir_.c_str(), "src/x.cpp", line, INFO_LOG).stream() << "value " << 42;
  std::string want = "(" + std::to_string(getpid()) + ") src/x.cpp:" + std::to_string(line) + ": value 42";
  EXPECT_NE(read_file().find(want), std::string::npos) << read_file();
}

TEST_F(LogDir, SafeLogWithNullFileLosesText) {
  safe_log(dir_.c_str(), nullptr, 1, INFO_LOG).stream() << "lost text";
  std::string text = read_file();
  EXPECT_NE(text.find("(" + std::to_string(getpid()) + ") "), std::string::npos);
  EXPECT_EQ(text.find("lost text"), std::string::npos);
}

TEST_F(LogDir, DebugRateRulePassesTenInEveryThousand) {
  log_config::dropped_count = 0;
  for (int i = 1; i <= 2000; ++i) log_dir(dir_.c_str(), DEBUG_LOG, "dbg %d.", i);
  log_dir(dir_.c_str(), INFO_LOG, "info always.");
  std::string text = read_file();
  int passed = 0;
  for (int i = 1; i <= 2000; ++i) {
    bool found = text.find("dbg " + std::to_string(i) + ".") != std::string::npos;
    bool expected = (i <= 9) || (i >= 1000 && i <= 1009) || i == 2000;
    EXPECT_EQ(found, expected) << i;
    passed += found;
  }
  EXPECT_EQ(passed, 20);
  EXPECT_NE(text.find("info always."), std::string::npos);
}

TEST(LogConfig, SetFacilityKeepsOnlyFacilityBits) {
  uint32_t old = log_config::getFacility();
  log_config::setFacility(LOG_LOCAL0 | 3);
  EXPECT_EQ(log_config::getFacility(), 128u);
  log_config::setFacility(old);
}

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
