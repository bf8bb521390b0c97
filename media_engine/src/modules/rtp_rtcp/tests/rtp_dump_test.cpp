// The rtpdump writer, read back byte by byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_dump.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives a test its own dumper and its own file. The path joins the process id and the running
// test's name, so test processes working side by side do not write to the same file.
class RtpDumpTest : public ::testing::Test {
 protected:
  RtpDumpTest()
      : path_(::testing::TempDir() + "rtpdump_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".rtp"),
        dump_(RtpDump::CreateRtpDump()) {}
  ~RtpDumpTest() override {
    // The dumper goes first, then the file: UnwritablePaths ends with the dump still active, so it
    // has to be shut down before its file is removed.
    RtpDump::DestroyRtpDump(dump_);
    std::remove(path_.c_str());
  }

  // Reads in binary mode through unformatted iterators, so zero bytes and line ends arrive
  // unchanged. A file that cannot be opened gives an empty vector.
  Bytes ReadBack() {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  const std::string path_;
  RtpDump* dump_;
};

TEST_F(RtpDumpTest, FileLayout) {
  Bytes rtp(100, 0x11);
  rtp[0] = 0x80;
  rtp[1] = 0x60;
  Bytes sender_report(28, 0x22);
  // Type 200 is recorded as RTCP, while 195 below is recorded as RTP. The second length field of
  // the records tells the two apart.
  sender_report[0] = 0x80;
  sender_report[1] = 200;
  Bytes pt195(20, 0x33);
  pt195[0] = 0x80;
  pt195[1] = 195;

  EXPECT_FALSE(dump_->IsActive());
  EXPECT_EQ(0, dump_->DumpPacket(rtp.data(), 100));  // not started: nothing written
  ASSERT_EQ(0, dump_->Start(path_.c_str()));
  EXPECT_TRUE(dump_->IsActive());
  // Null data and a zero length are errors even while active, and they add no record: the size sum
  // below has no room for one.
  EXPECT_EQ(-1, dump_->DumpPacket(nullptr, 10));
  EXPECT_EQ(-1, dump_->DumpPacket(rtp.data(), 0));
  ASSERT_EQ(0, dump_->DumpPacket(rtp.data(), 100));
  ASSERT_EQ(0, dump_->DumpPacket(sender_report.data(), 28));
  ASSERT_EQ(0, dump_->DumpPacket(pt195.data(), 20));
  ASSERT_EQ(0, dump_->Stop());
  EXPECT_FALSE(dump_->IsActive());

  const Bytes file = ReadBack();
  const std::string first_line = "#!rtpplay1.0 \n";
  // After the text line come 16 header bytes, then the records, with 8 bytes in front of each
  // packet: 100 + 8, 28 + 8 and 20 + 8. The sum is 14 + 16 + 172 = 202.
  ASSERT_EQ(first_line.size() + 16 + 108 + 36 + 28, file.size());
  EXPECT_EQ(first_line, std::string(file.begin(), file.begin() + first_line.size()));
  size_t at = first_line.size();
  EXPECT_EQ(Bytes(16, 0), Bytes(file.begin() + at, file.begin() + at + 16));
  at += 16;
  // Two big-endian lengths: 0x6C = 108 for the whole record and 0x64 = 100 for the packet. Bytes 4
  // to 7 of the record are not compared.
  EXPECT_EQ((Bytes{0x00, 0x6C, 0x00, 0x64}), Bytes(file.begin() + at, file.begin() + at + 4));
  EXPECT_EQ(rtp, Bytes(file.begin() + at + 8, file.begin() + at + 108));
  at += 108;
  // The RTCP record has the length 0x24 = 36, but a packet length of 0, which marks it as RTCP.
  EXPECT_EQ((Bytes{0x00, 0x24, 0x00, 0x00}), Bytes(file.begin() + at, file.begin() + at + 4));
  at += 36;
  EXPECT_EQ((Bytes{0x00, 0x1C, 0x00, 0x14}), Bytes(file.begin() + at, file.begin() + at + 4));
}

TEST_F(RtpDumpTest, RestartBeginsANewFile) {
  Bytes rtp(40, 0x80);
  ASSERT_EQ(0, dump_->Start(path_.c_str()));
  ASSERT_EQ(0, dump_->DumpPacket(rtp.data(), 40));
  // Starting again without a Stop drops what was written before: one record of 40 + 8 bytes is
  // left, not two.
  ASSERT_EQ(0, dump_->Start(path_.c_str()));
  ASSERT_EQ(0, dump_->DumpPacket(rtp.data(), 40));
  dump_->Stop();
  EXPECT_EQ(14u + 16 + 48, ReadBack().size());
}

TEST_F(RtpDumpTest, UnwritablePaths) {
  EXPECT_EQ(-1, dump_->Start(nullptr));
  EXPECT_EQ(-1, dump_->Start(""));
  EXPECT_FALSE(dump_->IsActive());
  // This path is well formed but its directory is missing, so opening the file is what fails. The
  // dumper must stay inactive and accept a later Start.
  EXPECT_EQ(-1, dump_->Start("/nonexistent-dir/dump.rtp"));
  EXPECT_FALSE(dump_->IsActive());
  // Still usable afterwards.
  EXPECT_EQ(0, dump_->Start(path_.c_str()));
  EXPECT_TRUE(dump_->IsActive());
}

}  // namespace
}  // namespace TavroRTC
