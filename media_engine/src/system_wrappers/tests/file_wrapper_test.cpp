/*
 * These tests drive one FileWrapper per test against real files in a temporary folder and compare
 * the bytes on disk with what the calls reported. In OpenFile the second argument selects reading
 * over writing and the third lets a read file loop. Writing appends, and what a failed or short
 * operation does to the open state depends on the mode, including a lazy mode in which the stored
 * name matters more than the stream. Content is read back by path, so written data must be flushed
 * or the file closed first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "system_wrappers/interface/file_wrapper.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class FileWrapperTest : public ::testing::Test {
 protected:
  // An empty folder path stops the test here, before file names are built from it.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    file_.reset(FileWrapper::Create());
  }
  // An empty result means that the wrapper holds no name. The buffer has to fit the longest
  // accepted name and its terminator, since NameLimitsAndCopies compares such a name in full.
  std::string Name() const {
    char name[FileWrapper::kMaxFileNameSize];
    if (file_->FileName(name, sizeof(name)) != 0) return std::string();
    return name;
  }

  // Members are destroyed in reverse order, so the wrapper goes before the folder that holds its
  // file.
  TempDir dir_;
  std::unique_ptr<FileWrapper> file_;
};

TEST_F(FileWrapperTest, WritingAppendsToExistingContent) {
  const std::string path = dir_.File("old.bin");
  WriteFile(path, "old content|");
  ASSERT_EQ(file_->OpenFile(path.c_str(), false), 0);
  EXPECT_TRUE(file_->Open());
  EXPECT_TRUE(file_->Write("0123456789", 10));
  // The return value is the number of characters written: "n=5" is 3.
  EXPECT_EQ(file_->WriteText("%s=%d", "n", 5), 3);
  EXPECT_EQ(file_->Flush(), 0);
  // The size covers what was there before the open: 12 old bytes + 10 + 3 = 25.
  EXPECT_EQ(file_->FileSize(), 25);
  EXPECT_EQ(file_->CloseFile(), 0);
  EXPECT_FALSE(file_->Open());
  EXPECT_EQ(ReadFile(path), "old content|0123456789n=5");
  // Reopening for writing appends again.
  ASSERT_EQ(file_->OpenFile(path.c_str(), false, false, true), 0);
  EXPECT_TRUE(file_->Write("!", 1));
  file_->CloseFile();
  EXPECT_EQ(ReadFile(path), "old content|0123456789n=5!");
}

// The limit is inclusive: 60 + 40 reaches exactly 100 and is accepted, and one more byte is
// refused whole.
TEST_F(FileWrapperTest, ByteLimitRefusesTheWriteThatWouldPassIt) {
  const std::string path = dir_.File("limited.bin");
  ASSERT_EQ(file_->OpenFile(path.c_str(), false), 0);
  file_->SetMaxFileSize(100);
  const std::string sixty(60, 'a'), forty(40, 'b');
  EXPECT_TRUE(file_->Write(sixty.data(), 60));
  EXPECT_TRUE(file_->Write(forty.data(), 40));
  EXPECT_FALSE(file_->Write("c", 1));
  EXPECT_TRUE(file_->Open()) << "a refused write leaves the file open";
  // Formatted text is not held to the limit.
  EXPECT_EQ(file_->WriteText("t"), 1);
  file_->Flush();
  EXPECT_EQ(ReadFile(path), sixty + forty + "t");
  // A rewind resets the count; appending still goes to the end.
  EXPECT_EQ(file_->Rewind(), 0);
  EXPECT_TRUE(file_->Write("d", 1));
  file_->CloseFile();
  EXPECT_EQ(ReadFile(path), sixty + forty + "td");
}

// Refused calls must leave neither bytes nor a closed file behind, which is why the file ends up
// holding just "y". Write reports failure as false, WriteText as -1.
TEST_F(FileWrapperTest, RefusesBadWrites) {
  const std::string path = dir_.File("bad.bin");
  EXPECT_FALSE(file_->Write("x", 1)) << "no stream";
  EXPECT_EQ(file_->WriteText("x"), -1);
  ASSERT_EQ(file_->OpenFile(path.c_str(), false), 0);
  EXPECT_FALSE(file_->Write(nullptr, 1));
  EXPECT_FALSE(file_->Write("x", -1));
  // Nothing to write is no failure and must not close the file.
  EXPECT_TRUE(file_->Write("", 0));
  EXPECT_TRUE(file_->Open());
  EXPECT_TRUE(file_->Write("y", 1));
  file_->CloseFile();
  EXPECT_EQ(ReadFile(path), "y");

  ASSERT_EQ(file_->OpenFile(path.c_str(), true), 0);
  EXPECT_FALSE(file_->Write("z", 1)) << "read-only";
  EXPECT_EQ(file_->WriteText("z"), -1);
}

TEST_F(FileWrapperTest, ReadingLoopsOnlyWhenAskedTo) {
  const std::string path = dir_.File("read.bin");
  WriteFile(path, "abcdef");
  char buffer[16];

  // Not looping: a short read closes the file, and it cannot rewind.
  ASSERT_EQ(file_->OpenFile(path.c_str(), true, false), 0);
  EXPECT_EQ(file_->Rewind(), -1);
  // A negative length is an error that consumes nothing: the next read still gets the first 4 of
  // the 6 bytes.
  EXPECT_EQ(file_->Read(buffer, -1), -1);
  EXPECT_EQ(file_->Read(buffer, 4), 4);
  // Only 2 bytes are left, so this read is short. It returns them and closes the file, and the
  // read after it gives -1 instead of 0.
  EXPECT_EQ(file_->Read(buffer, 4), 2);
  EXPECT_FALSE(file_->Open());
  EXPECT_EQ(file_->Read(buffer, 4), -1);

  // Looping: a short read keeps the file and a rewind starts over.
  ASSERT_EQ(file_->OpenFile(path.c_str(), true, true), 0);
  EXPECT_EQ(file_->Read(buffer, 4), 4);
  EXPECT_EQ(file_->Read(buffer, 4), 2);
  EXPECT_TRUE(file_->Open());
  // Reading "abc" next proves that the position went back to the start and did not stay at the
  // end.
  EXPECT_EQ(file_->Rewind(), 0);
  ASSERT_EQ(file_->Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Through the input-stream interface the same rewind applies.
  InputStream* in = file_.get();
  EXPECT_EQ(in->Rewind(), 0);
}

TEST_F(FileWrapperTest, NameLimitsAndCopies) {
  // 1023 characters is tried (and fails: no such folder); 1024 is refused outright.
  const std::string longest = "/" + std::string(1022, 'n');
  EXPECT_EQ(file_->OpenFile(longest.c_str(), false), -1);
  EXPECT_EQ(Name(), longest) << "the name stays after a failed open";
  EXPECT_EQ(file_->OpenFile((longest + "x").c_str(), false), -1);
  EXPECT_EQ(Name(), longest) << "a too long name changes nothing";

  const std::string path = dir_.File("name.txt");
  ASSERT_EQ(file_->OpenFile(path.c_str(), false), 0);
  // A buffer that is too small is no error: the name is cut to 4 characters plus the terminator.
  char small[5];
  ASSERT_EQ(file_->FileName(small, sizeof(small)), 0);
  EXPECT_EQ(std::string(small), path.substr(0, 4));
  file_->CloseFile();
  // Closing drops the name, so there is nothing left to copy; a failed open, by contrast, keeps
  // it.
  EXPECT_EQ(file_->FileName(small, sizeof(small)), -1);
}

// In lazy mode Open() reports a stored name, not a working stream. A write without a stream tries
// to open that name, and a failure leaves the name in place for another try. CloseFile clears the
// name but not the mode, so the second half of the test is still lazy.
TEST_F(FileWrapperTest, LazyModeKeepsTheNameAndRetries) {
  file_->SetLazyOpen();
  const std::string missing = dir_.File("no/such/dir/trace.txt");
  EXPECT_EQ(file_->OpenFile(missing.c_str(), false, false, true), -1);
  EXPECT_TRUE(file_->Open()) << "lazy: a stored name counts as open";
  // Done twice to show that one failed retry does not use up the name.
  EXPECT_FALSE(file_->Write("x", 1));
  EXPECT_FALSE(file_->Write("x", 1));
  EXPECT_EQ(file_->FileSize(), 0);
  EXPECT_EQ(file_->CloseFile(), 0);
  EXPECT_FALSE(file_->Open());

  // A lazy file whose stream is gone opens the same name again on the next write.
  const std::string path = dir_.File("lazy.txt");
  ASSERT_EQ(file_->OpenFile(path.c_str(), false, false, true), 0);
  char buffer[4];
  // This read is how the test loses the stream: it comes up short in a file that does not loop, so
  // the stream is closed while the name remains. The write after it must then reopen the file.
  EXPECT_EQ(file_->Read(buffer, 4), 0) << "a write-only stream reads nothing";
  EXPECT_TRUE(file_->Open());
  EXPECT_TRUE(file_->Write("again", 5));
  file_->Flush();
  EXPECT_EQ(ReadFile(path), "again");
}

}  // namespace
}  // namespace TavroRTC
