#include "report/report_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "standin_test_util.h"

namespace tavro {
namespace standin {
namespace {

using testing::bytes;

TEST(DecodeReportItem, QuitReportAndItsPrintedForm) {
  std::string payload = bytes("15 DA 0F 0C DA 0F 25 0E 00 00") + "zz";
  io::tavro::wexil::ReportItem item;
  size_t consumed = 0;
  std::string error;
  ASSERT_TRUE(decodeReportItem(payload.data(), payload.size(), item, consumed, error)) << error;
  EXPECT_EQ(consumed, 10u);  // the two trailing bytes are not part of the item
  EXPECT_EQ(item.uri, 1005);
  EXPECT_NE(printReportItem(item).find("trelmQuit=TrelmQuit(header=<null>, dnsParsedTime=7)"), std::string::npos);
}

// Hostile payloads end in an error, never in a throw, a crash or a large allocation.
TEST(DecodeReportItem, RefusesHostilePayloads) {
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"empty", std::string()},
      {"truncated envelope", bytes("15 DA")},
      {"string length past the end", bytes("15 D2 0F 0C D2 0F 58 64 61 62")},
      {"string length of 2^31 - 1", bytes("15 D2 0F 0C D2 0F 58 FF FF FF FF 07 61 62")},
      {"list of 2^31 - 1 counters", bytes("15 D0 0F 0C D0 0F 29 FC FF FF FF FF 07 00")},
      {"map of 2^31 - 1 entries", bytes("15 EC 0F 0C EC 0F 4B FF FF FF FF 07 88 00")},
      // Unknown nested structs, each one deeper: the protocol's nesting limit stops them.
      {"nesting without end", std::string(4000, '\x1C')},
      {"invalid type code", bytes("1F 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::tavro::wexil::ReportItem item;
    size_t consumed = 0;
    std::string error;
    EXPECT_FALSE(decodeReportItem(c.payload.data(), c.payload.size(), item, consumed, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(EscapeText, KeepsOneLinePerReport) {
  EXPECT_EQ(escapeText(std::string("a\nb\\c\x00\xFF~", 8)), "a\\x0Ab\\\\c\\x00\\xFF~");
}

}  // namespace
}  // namespace standin
}  // namespace tavro
