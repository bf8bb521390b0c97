// json_writer: the exact compact text the layout exporters produce.
#include "corvane/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane_test {
namespace {

using tavro::recording::json_writer;

TEST(JsonWriter, WritesEachTypeExactly) {
  // Added as b, B, a but written as B, a, b, since 0x42 sorts before 0x61 and 0x62. The array
  // holds null, false and an empty object, so these are also written inside another value.
  Json::Value object(Json::objectValue);
  object["b"] = 1;
  object["B"] = true;
  object["a"] = Json::Value(Json::arrayValue);
  object["a"].append(Json::Value());
  object["a"].append(false);
  object["a"].append(Json::Value(Json::objectValue));
  struct Case {
    const char* name;
    Json::Value value;
    std::string text;
  };
  // Reals get three decimals even when whole, so 2.0 and the integer 7 look different in the text.
  // The 0x1F 0x00 string passes its length, as a plain literal would end before the NUL. Control
  // bytes without a short escape become four upper-case hex digits.
  const Case cases[] = {
      {"tab and 0x01", Json::Value(std::string("\t\x01", 2)), "\"\\t\\u0001\""},
      {"real 2", Json::Value(2.0), "2.000"},
      {"real rounds to three decimals", Json::Value(0.12345), "0.123"},
      {"unsigned 7", Json::Value(7u), "7"},
      {"signed", Json::Value(static_cast<Json::Int64>(-1234567890123LL)), "-1234567890123"},
      {"largest unsigned", Json::Value(static_cast<Json::UInt64>(18446744073709551615ULL)),
       "18446744073709551615"},
      {"null", Json::Value(), "null"},
      {"empty array", Json::Value(Json::arrayValue), "[]"},
      // Members in ascending byte order, no blanks anywhere.
      {"object", object, "{\"B\":true,\"a\":[null,false,{}],\"b\":1}"},
      {"short escapes", Json::Value("\"\\\b\f\n\r"), "\"\\\"\\\\\\b\\f\\n\\r\""},
      {"control bytes and NUL", Json::Value(std::string("\x1f\x00", 2)), "\"\\u001F\\u0000\""},
      {"solidus and high bytes unchanged", Json::Value("a/\xc3\xa9\x7f"), "\"a/\xc3\xa9\x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json_writer writer;
    EXPECT_EQ(c.text, writer.write(c.value));
    // Each write starts a new document.
    EXPECT_EQ(c.text, writer.write(c.value));
  }
}

}  // namespace
}  // namespace corvane_test
