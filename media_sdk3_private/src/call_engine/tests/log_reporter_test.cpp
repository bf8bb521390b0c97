// The log upload behind panic, against the report stand-in's upload sink on loopback.
#include "call_engine/log_reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "report/multipart.h"
#include "report/report_standin.h"
#include "report_test_support.h"

namespace tavro {
namespace rtc {
namespace {

using commons::testing::temp_dir;
using testing::eventually;
using testing::ReportEngine;

std::string readLogFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The parts of a saved multipart body (its first line names the boundary).
std::vector<standin::FormPart> partsOf(const std::string& body) {
  std::vector<standin::FormPart> parts;
  const size_t eol = body.find("\r\n");
  // A body without a boundary line gives no parts, which the callers' size checks then report. For
  // a first line "--abc", eol is 5 and the boundary is the 3 characters from index 2.
  if (body.compare(0, 2, "--") != 0 || eol == std::string::npos) return parts;
  std::string error;
  EXPECT_TRUE(standin::parseMultipart(body, body.substr(2, eol - 2), parts, error)) << error;
  return parts;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class LogReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ReportStandinConfig c;
    c.reportPort = 0;
    c.lbsPort = 0;
    c.uploadPort = 0;
    c.logPath = dir_.path() + "/standin.log";
    c.uploadDir = uploads_;
    standin_ = std::make_unique<standin::ReportStandin>(c);
    ASSERT_EQ(0, standin_->start());
    LogReporter::port = standin_->uploadPort();
    traceFile_ = dir_.path() + "/tavro_trace.log";
    std::ofstream(traceFile_) << "trace line\n";
    // Copied into a local so that the lambda owns its path and does not reach into the fixture.
    const std::string trace = traceFile_;
    LogReporter::logFileSourceForTesting() = [trace] { return trace; };
    ::mkdir(data_.c_str(), 0755);
  }
  void TearDown() override {
    // Both are static and would otherwise carry over into the next test in this process.
    LogReporter::logFileSourceForTesting() = nullptr;
    LogReporter::port = 80;
  }

  temp_dir dir_;
  // Initialised from dir_, which therefore has to stay declared above it; standin_ comes last and
  // is destroyed before the directory object.
  std::string uploads_ = dir_.path() + "/uploads";
  std::string data_ = dir_.path() + "/data";
  std::string traceFile_;
  std::unique_ptr<standin::ReportStandin> standin_;
};

TEST_F(LogReporterTest, PanicUploadsTheZippedTraceFileEveryTime) {
  ReportEngine e(data_, standin_->reportPort(), standin_->lbsPort());
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  EXPECT_EQ(0, e.engine()->panic(nullptr));
  ASSERT_TRUE(eventually([&] { return exists(uploads_ + "/upload_1.body"); }));
  const std::vector<standin::FormPart> parts = partsOf(readLogFile(uploads_ + "/upload_1.body"));
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"uid", "666666"},  {"type", "1"},         {"platform", "2"},   {"appVersion", "1.0"},
      {"network", "WIFI"}, {"signalLevel", "3"}, {"appName", "tavro"},
  };
  // Seven form fields in this order, then the archive as the eighth and last part.
  ASSERT_EQ(fields.size() + 1, parts.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_FALSE(parts[i].isFile);
    EXPECT_EQ(fields[i].first, parts[i].name);
    EXPECT_EQ(fields[i].second, parts[i].content);
  }
  const standin::FormPart& file = parts.back();
  EXPECT_EQ("log", file.name);
  // The middle is a 24-character date such as "Thu Jan  1 00:00:00 1970", where a one-digit day is
  // padded with a space.
  EXPECT_TRUE(std::regex_match(file.fileName,
                               std::regex(R"(tavro_\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}_tavrolog\.zip)")))
      << file.fileName;
  const std::string zip = dir_.path() + "/got.zip";
  std::ofstream(zip, std::ios::binary) << file.content;
  EXPECT_NE(std::string::npos, run("unzip -l '" + zip + "' 2>&1").find("tavro_trace.log"));

  // A second panic uploads again; every client is released once its request is done.
  EXPECT_EQ(0, e.engine()->panic(nullptr));
  ASSERT_TRUE(eventually([&] { return exists(uploads_ + "/upload_2.body"); }));
  EXPECT_EQ(8u, partsOf(readLogFile(uploads_ + "/upload_2.body")).size());
  // The saved body can appear before the client has finished its request, so the count is polled.
  // If the cast fails, 99 keeps the wait from succeeding.
  EXPECT_TRUE(eventually([&] {
    return e.get<size_t>([](RtcContext& c) {
      auto* r = dynamic_cast<LogReporter*>(c.getLogReporter());
      return r ? r->pendingUploads() : size_t(99);
    }) == 0;
  }));
}

// An archive whose size cannot be sent whole goes as the form alone; a missing one too.
TEST_F(LogReporterTest, OversizedOrMissingArchiveGoesAsTheFormAlone) {
  const std::string big = dir_.path() + "/big.zip";
  std::ofstream(big).close();
  // Growing an empty file puts it one byte over the limit without writing any data.
  ASSERT_EQ(0, ::truncate(big.c_str(), LogReporter::kMaxUploadBytes + 1));
  ReportEngine e(data_, standin_->reportPort(), standin_->lbsPort());
  ASSERT_TRUE(e.started);
  const std::string missing = dir_.path() + "/none.zip";
  std::unique_ptr<LogReporter> reporter;
  std::string combined;
  // The reporter works on the engine's context, so it is both created and released through e.run()
  // while the engine is alive.
  e.run([&](RtcContext& c) {
    reporter = std::make_unique<LogReporter>(c);
    combined = reporter->getLogFileName(LogReporter::kLogAndDumpFile);
    reporter->uploadLogFile(big);
    reporter->uploadLogFile(missing);
  });
  EXPECT_EQ(data_ + "/loganddump.zip", combined);
  ASSERT_TRUE(eventually([&] { return exists(uploads_ + "/upload_2.body"); }));
  for (const char* name : {"/upload_1.body", "/upload_2.body"}) {
    const std::vector<standin::FormPart> parts = partsOf(readLogFile(uploads_ + name));
    // Just the seven fields; both bodies look alike, so it does not matter which upload came
    // first.
    ASSERT_EQ(7u, parts.size()) << name;
    for (const auto& p : parts) EXPECT_FALSE(p.isFile);
  }
  e.run([&](RtcContext&) { reporter.reset(); });
}

// The entry name is what follows the last slash or backslash, or the whole text if there is
// neither. An empty archive or source name is refused with -1.
TEST(LogReporterNames, ArchiveAndEntryNames) {
  EXPECT_EQ("tavrolog.zip", LogReporter::getPathName("logs/tavrolog.zip"));
  EXPECT_EQ("a.log", LogReporter::getPathName("c:\\logs\\a.log"));
  EXPECT_EQ("plain", LogReporter::getPathName("plain"));
  EXPECT_EQ(-1, LogReporter::compressFile("", "x"));
  EXPECT_EQ(-1, LogReporter::compressFile("x.zip", ""));
  const std::string name = LogReporter::getUploadName("/d/tavrolog.zip");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(tavro_.{24}_tavrolog\.zip)"))) << name;
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
