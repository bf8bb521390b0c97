// The policy server's document format: what the stand-in writes reads back, and bodies that are
// cut, forged or inflate too far are refused whole.
#include "call_engine/policy_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_engine/thrift_compact.h"
#include "common/zip.h"

namespace tavro {
namespace rtc {
namespace policy {
namespace {

TEST(PolicyDocument, EncodedFileDecodesToItsJsonAndVersion) {
  const std::string json = "{\"configVersion\":9,\"rtc.report_level\":2}";
  std::string body;
  ASSERT_TRUE(encodePolicyFile(json, body));
  cache::PolicyDocument doc;
  ASSERT_TRUE(readPolicyFile(body, doc));
  EXPECT_EQ(9, doc.version);
  std::string back;
  ASSERT_TRUE(decodePolicyFile(body, back));
  EXPECT_EQ(json, back);
  // The packed form is masked: the deflate stream's header does not show.
  std::string packed;
  ASSERT_EQ(0, commons::zip::compress_to_buffer(json, packed));
  EXPECT_NE(packed.substr(0, 2), doc.params.substr(0, 2));
}

TEST(PolicyDocument, UnusableBodiesAreRefusedWhole) {
  std::string good;
  ASSERT_TRUE(encodePolicyFile("{\"a\":1}", good));
  cache::PolicyDocument noParams;
  noParams.__set_version(1);
  std::string withoutParams;
  ASSERT_TRUE(thrift_compact::write(noParams, withoutParams));
  // A string field announcing far more bytes than follow: field 2, binary, length 2^28.
  const std::string forged("\x15\x02\x18\x80\x80\x80\x80\x01", 8);
  // More than the 64 KiB inflate limit.
  cache::PolicyDocument bomb;
  ASSERT_TRUE(encodePolicyParams(std::string(70000, ' ') + "{}", bomb));
  std::string bombBody;
  ASSERT_TRUE(thrift_compact::write(bomb, bombBody));
  cache::PolicyDocument notJson;
  ASSERT_TRUE(encodePolicyParams("[1,2]", notJson));
  std::string notJsonBody;
  ASSERT_TRUE(thrift_compact::write(notJson, notJsonBody));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 3)},
      {"no params", withoutParams},
      {"forged length", forged},
      {"inflates past its limit", bombBody},
      {"not an object", notJsonBody},
      {"plain JSON", "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    std::string json = "untouched";
    EXPECT_FALSE(decodePolicyFile(c.second, json)) << c.first;
    EXPECT_EQ("untouched", json) << c.first;
  }
  std::string json;
  EXPECT_FALSE(decodePolicyParams("", json));
  EXPECT_FALSE(encodePolicyFile("not json", json));
}

TEST(PolicyDocument, DeviceIndexPicksTheLongestPrefixOfTheDeviceId) {
  struct Case {
    const char* index;
    const char* device;
    const char* file;
  } cases[] = {
      {"{\"ab\":\"x.apf\",\"abc\":\"y.apf\"}", "abcdef", "y.apf"},
      {"{\"abc\":\"y.apf\",\"ab\":\"x.apf\"}", "abcdef", "y.apf"},
      {"{\"ab\":\"x.apf\",\"abc\":\"y.apf\"}", "zz0000", ""},
      {"{\"ab\":\"first.apf\",\"ab\":\"second.apf\"}", "abz", "first.apf"},
      {"{\"ab\":7}", "abz", ""},
      {"{\"abcdefgh\":\"long.apf\"}", "abc", ""},
      {"[\"ab\"]", "abz", ""},
      {"not json", "abz", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.file, chooseDeviceTypeFile(c.index, c.device)) << c.index << " " << c.device;
}

}  // namespace
}  // namespace policy
}  // namespace rtc
}  // namespace tavro
