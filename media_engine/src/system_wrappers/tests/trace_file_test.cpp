/*
 * Tests how trace files are named, limited in size, rotated and closed, by writing numbered lines
 * and comparing what ends up on disk. The fixture holds a trace reference and a temporary folder;
 * AddLines produces the rows, Rows reduces a file to header marks and messages, and Expected
 * builds the same form from number ranges. Most expectations rest on one figure: a rotation check
 * comes after 998 messages that follow a header. The last test drives a trace object directly,
 * without the shared trace.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system_wrappers/interface/trace.h"
#include "system_wrappers/source/trace_impl.h"
#include "system_wrappers/source/trace_posix.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

using test::CollectingCallback;
using test::FileExists;
using test::ReadFile;
using test::SplitLines;
using test::TempDir;
using test::TraceScope;
using test::WriteFile;

std::string Numbered(const char* path, unsigned long n) {
  char out[1024];
  // A name that does not fit comes back as a readable marker, so a mismatch shows up in the
  // comparison's output.
  return TraceImpl::NumberedFileName(path, n, out, sizeof(out)) ? out : "(too long)";
}

std::string Renumbered(const char* path, unsigned long n) {
  char out[1024];
  return TraceImpl::RenumberedFileName(path, n, out, sizeof(out)) ? out : "(too long)";
}

TEST(TraceFileName, NumbersStayInTheTraceFilesFolder) {
  struct Case {
    const char* path;
    unsigned long n;
    const char* numbered;
    const char* renumbered;
  };
  // Numbering adds "_n" before the extension; renumbering replaces a number already there, and
  // only the last one: my_trace_2.log with 3 becomes my_trace_3.log. A leading '.' starts no
  // extension and a leading '_' starts no number.
  const Case cases[] = {
      {"media.log", 1, "media_1.log", "media_1.log"},
      {"media_1.log", 2, "media_1_2.log", "media_2.log"},
      {"trace", 2, "trace_2", "trace_2"},
      {".trace", 1, ".trace_1", ".trace_1"},
      {"my_trace_2.log", 3, "my_trace_2_3.log", "my_trace_3.log"},
      {"run.log", 1, "run_1.log", "run_1.log"},
      // The separators of parent folders are never used.
      {"/var/lib_a/base.log", 1, "/var/lib_a/base_1.log", "/var/lib_a/base_1.log"},
      {"/tmp/x.d/trace", 1, "/tmp/x.d/trace_1", "/tmp/x.d/trace_1"},
      {"/a_b/.hidden", 4, "/a_b/.hidden_4", "/a_b/.hidden_4"},
      {"/a_b/_x.log", 5, "/a_b/_x_5.log", "/a_b/_x_5.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Numbered(c.path, c.n), c.numbered) << c.path;
    EXPECT_EQ(Renumbered(c.path, c.n), c.renumbered) << c.path;
  }
  // 1020 characters plus "_12345" make 1026, more than the 1024-byte buffer holds.
  const std::string too_long(1020, 'x');
  EXPECT_EQ(Numbered(too_long.c_str(), 12345), "(too long)");
}

// One trace reference with the filter on WARN only, so that the rows counted are the
// test's own lines.
class TraceFileRotation : public ::testing::Test {
 protected:
  // The constructor runs before SetUp, so the filter is already narrow when Acquire starts the
  // writer, and its info-level start line is left out.
  TraceFileRotation() : filter_(kTraceWarning) {}
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Trace::Acquire();
  }
  void TearDown() override {
    // A callback set by a test is a local of its body and is already gone here, so the trace must
    // forget it before anything else is traced.
    Trace::SetTraceCallback(nullptr);
    Trace::Release();
  }
  // Lines numbered from `first`, drained in batches well below the queue's size.
  void AddLines(int first, int count) {
    for (int i = 0; i < count; ++i) {
      Trace::Add(kTraceWarning, kTraceFile, -1, "row %d", first + i);
      if (i % 100 == 99) Trace::Flush();
    }
    Trace::Flush();
  }
  // The file's rows as "H" for each header block and the message of each trace line.
  static std::vector<std::string> Rows(const std::string& path) {
    std::vector<std::string> rows;
    const std::vector<std::string> lines = SplitLines(ReadFile(path));
    for (size_t i = 0; i < lines.size(); ++i) {
      // A header is three lines: date, build info and an empty one. Skipping two here and one in
      // the loop's step moves past it.
      if (lines[i].rfind("Local Date: ", 0) == 0) {
        EXPECT_LT(i + 2, lines.size());
        EXPECT_EQ(lines[i + 1].rfind("Build info: ", 0), 0u);
        EXPECT_EQ(lines[i + 2], "");
        rows.push_back("H");
        i += 2;
        continue;
      }
      // The first "; " ends the thread id, so what follows is the message. A row without it is
      // kept whole and makes the comparison fail.
      const size_t at = lines[i].find("; ");
      rows.push_back(at == std::string::npos ? lines[i] : lines[i].substr(at + 2));
    }
    return rows;
  }
  // Each pair is a first number and a count: {999, 5} stands for "row 999" to "row 1003". A
  // negative first number stands for a header.
  static std::vector<std::string> Expected(std::initializer_list<std::pair<int, int>> blocks) {
    std::vector<std::string> rows;
    for (const auto& block : blocks) {
      if (block.first < 0) {
        rows.push_back("H");
        continue;
      }
      for (int i = block.first; i < block.first + block.second; ++i) {
        rows.push_back("row " + std::to_string(i));
      }
    }
    return rows;
  }
  static constexpr std::pair<int, int> kHeader{-1, 0};

  TraceScope filter_;
  // Destroyed after TearDown, so the folder is removed only once the test's trace reference has
  // been released.
  TempDir dir_;
};

TEST_F(TraceFileRotation, FullSingleFileMovesAsideInItsOwnFolderOnly) {
  // The trace file lives in a folder whose name holds '_': a search over the whole path
  // would have renamed the trace to <dir>/logs_1.log, outside its folder.
  const std::string folder = dir_.File("logs_a");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/trace.log";
  const std::string backup = folder + "/trace_1.log";
  const std::string outside = dir_.File("logs_1.log");
  WriteFile(outside, "not a trace file");
  WriteFile(backup, "an older backup");

  // 998 rows take far more than 1000 bytes, so the first check moves the file aside and the
  // remaining 5 of the 1003 rows start a new one.
  ASSERT_EQ(Trace::SetTraceFile(path.c_str(), 1, 1000), 0);
  AddLines(1, 1003);

  EXPECT_EQ(ReadFile(outside), "not a trace file");
  EXPECT_EQ(Rows(backup), Expected({kHeader, {1, 998}})) << "the older backup was replaced";
  EXPECT_EQ(Rows(path), Expected({kHeader, {999, 5}}));
  char name[1024];
  // The reported name stays that of the live file, not of the backup.
  ASSERT_EQ(Trace::GetTraceFile(name), 0);
  EXPECT_EQ(std::string(name), path);
}

TEST_F(TraceFileRotation, SingleFileBelowItsLimitRepeatsTheHeader) {
  const std::string path = dir_.File("trace.log");
  ASSERT_EQ(Trace::SetTraceFile(path.c_str(), 1, 1000000), 0);
  AddLines(1, 2000);
  // 2000 rows stay far below the million bytes, so both checks keep the file and only write
  // another header: 998 + 998 + 4.
  EXPECT_EQ(Rows(path), Expected({kHeader, {1, 998}, kHeader, {999, 998}, kHeader, {1997, 4}}));
  EXPECT_FALSE(FileExists(dir_.File("trace_1.log")));
}

TEST_F(TraceFileRotation, NumberedFilesFormARing) {
  const std::string base = dir_.File("media.log");
  WriteFile(dir_.File("media_1.log"), "");
  ASSERT_EQ(Trace::SetTraceFile(base.c_str(), 3, 0), 0);
  char name[1024];
  ASSERT_EQ(Trace::GetTraceFile(name), 0);
  EXPECT_EQ(std::string(name), dir_.File("media_1.log"));

  // Three full files take rows 1 to 2994; the last 5, from 2995 on, go back to the first file
  // behind its earlier rows.
  AddLines(1, 998 * 3 + 5);
  EXPECT_FALSE(FileExists(base));
  EXPECT_EQ(Rows(dir_.File("media_1.log")), Expected({kHeader, {1, 998}, kHeader, {2995, 5}}))
      << "the ring comes back to the first file and appends to it";
  EXPECT_EQ(Rows(dir_.File("media_2.log")), Expected({kHeader, {999, 998}}));
  EXPECT_EQ(Rows(dir_.File("media_3.log")), Expected({kHeader, {1997, 998}}));
  ASSERT_EQ(Trace::GetTraceFile(name), 0);
  EXPECT_EQ(std::string(name), dir_.File("media_1.log"));
}

TEST_F(TraceFileRotation, SizeLimitAtSetTraceFileAndAtTheFirstCheck) {
  // Limit 0: an existing non-empty file is started afresh and then grows without limit.
  const std::string fresh = dir_.File("fresh.log");
  WriteFile(fresh, "old rows\n");
  ASSERT_EQ(Trace::SetTraceFile(fresh.c_str(), 1, 0), 0);
  AddLines(1, 2);
  EXPECT_EQ(Rows(fresh), Expected({kHeader, {1, 2}}));

  // Exactly at the limit: kept at SetTraceFile, moved aside at the first rotation check.
  const std::string full = dir_.File("full.log");
  // 499 characters and the line end make exactly the 500-byte limit.
  WriteFile(full, std::string(499, 'o') + "\n");
  ASSERT_EQ(Trace::SetTraceFile(full.c_str(), 1, 500), 0);
  // 998 rows still go behind the old content; the check then moves the file aside, and row 999 is
  // alone in the new one.
  AddLines(1, 999);
  const std::vector<std::string> moved = SplitLines(ReadFile(dir_.File("full_1.log")));
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved[0], std::string(499, 'o'));
  EXPECT_EQ(Rows(full), Expected({kHeader, {999, 1}}));
}

TEST_F(TraceFileRotation, NullNameClosesTheFileAndEmptyNameIsRefused) {
  const std::string path = dir_.File("closed.log");
  ASSERT_EQ(Trace::SetTraceFile(path.c_str(), 1, 0), 0);
  AddLines(1, 1);
  // Closing succeeds and also clears the name, so the query after it fails.
  EXPECT_EQ(Trace::SetTraceFile(nullptr, 1, 0), 0);
  char name[1024];
  EXPECT_EQ(Trace::GetTraceFile(name), -1);
  // An empty name is refused both for a ring of files and for a single file.
  EXPECT_EQ(Trace::SetTraceFile("", 3, 0), -1);
  EXPECT_EQ(Trace::SetTraceFile("", 1, 0), -1);
  EXPECT_EQ(Rows(path), Expected({kHeader, {1, 1}}));
}

TEST_F(TraceFileRotation, FailedFirstOpenKeepsTheNameForLaterRetries) {
  const std::string path = dir_.File("later/trace.log");
  // The parent folder does not exist yet, so the open fails, but the name is kept and a later line
  // can try again.
  EXPECT_EQ(Trace::SetTraceFile(path.c_str(), 1, 0), -1);
  char name[1024];
  ASSERT_EQ(Trace::GetTraceFile(name), 0);
  EXPECT_EQ(std::string(name), path);
  AddLines(1, 1);  // cannot be written yet
  ASSERT_EQ(mkdir(dir_.File("later").c_str(), 0755), 0);
  AddLines(2, 1);
  // Rows count whether or not they reached the disk: the header went with the first try.
  EXPECT_EQ(Rows(path), Expected({{2, 1}}));
}

TEST_F(TraceFileRotation, CallbackGetsEveryLineWhenRotationCannotOpen) {
  CollectingCallback callback;
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  const std::string folder = dir_.File("gone");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(Trace::SetTraceFile((folder + "/ring.log").c_str(), 2, 0), 0);
  AddLines(1, 1);
  // The folder disappears: the next numbered file cannot be opened.
  ASSERT_EQ(unlink((folder + "/ring_1.log").c_str()), 0);
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  // More than 998 rows, so a rotation check falls inside this batch and has to open the second
  // file. The callback must still get all 1 + 1200 lines.
  AddLines(2, 1200);
  EXPECT_EQ(callback.Count(), 1201u);
}

// A trace object whose writer never runs: what is queued when it is shut down still
// reaches the file, header first.
TEST(TraceImpl, ShutdownWritesTheLinesTheWriterNeverTook) {
  TraceScope filter(kTraceWarning);
  TempDir dir;
  const std::string path = dir.File("last.log");
  // Built directly rather than through Trace::Acquire, so the lines stay queued until Shutdown.
  TraceImpl* trace = new TraceImplPosix();
  trace->AddLine(kTraceWarning, "queued before the file");
  ASSERT_EQ(trace->SetTraceFileImpl(path.c_str(), 1, 0), 0);
  trace->AddLine(kTraceWarning, "queued after the file");
  // Must come before the delete: this call writes the queued lines, including the one added before
  // a file was set.
  trace->Shutdown();
  delete trace;

  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  // Three header lines and the two messages, in the order they were added.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("Local Date: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("Build info: ", 0), 0u);
  EXPECT_EQ(lines[2], "");
  EXPECT_NE(lines[3].find("; queued before the file"), std::string::npos);
  EXPECT_NE(lines[4].find("; queued after the file"), std::string::npos);
}

}  // namespace
}  // namespace TavroRTC
