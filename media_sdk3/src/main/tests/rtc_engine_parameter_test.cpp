// The typed parameter interface over an engine whose parameter calls are scripted: what each
// setter hands to setParameters, and how each getter reads the answer of getParameters.
#include "main/rtc_engine_parameter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_wrapper.h"
#include "main/rtc_engine_impl.h"

namespace tavro {
namespace rtc {
namespace {

using commons::cjson::JsonWrapper;

// Replaces the calls through which the parameter object reaches an engine, so nothing has to be
// started. Setters leave their text in sets; getters leave their request in requests and all
// receive the same scripted answer.
class ScriptedEngine : public RtcEngine {
 public:
  std::vector<std::string> sets;
  std::vector<std::string> requests;
  std::string answer = "{}";
  int getResult = 0;

  int setParameters(const char* parameters) override {
    sets.push_back(parameters);
    return 0;
  }
  int getParameters(const char* parameters, JsonWrapper& result) override {
    requests.push_back(parameters);
    // A scripted failure returns before the answer is parsed, so the result object stays as it was
    // passed in.
    if (getResult != 0) return getResult;
    result = JsonWrapper(answer.c_str());
    return 0;
  }
  int setProfile(const char* profile, bool merge) override {
    // Shares the list with the parameter calls; the prefix tells them apart and the order between
    // them stays visible.
    sets.push_back(std::string("profile ") + profile + (merge ? " merge" : ""));
    return 0;
  }
};

class RtcEngineParameterTest : public ::testing::Test {
 protected:
  RtcEngineParameterTest() : p_(new RtcEngineParameterImpl(&engine_)) {}
  // The object is given up through release() and not with delete. The body runs before the members
  // are destroyed, so the engine it points to is still there.
  ~RtcEngineParameterTest() override { p_->release(); }

  ScriptedEngine engine_;
  RtcEngineParameterImpl* p_;
};

TEST_F(RtcEngineParameterTest, SettersHandOneMemberObjectsToTheEngine) {
  EXPECT_EQ(0, p_->setBool("rtc.a", true));
  EXPECT_EQ(0, p_->setInt("rtc.b", -3));
  // Above 2147483647, the largest int, so it would turn negative if it passed through a signed
  // value.
  EXPECT_EQ(0, p_->setUInt("rtc.c", 4000000000u));
  EXPECT_EQ(0, p_->setNumber("rtc.d", 2.5));
  EXPECT_EQ(0, p_->setString("rtc.e", "x\"y"));
  // The text is embedded as JSON: the expected object has a nested member and not an escaped
  // string.
  EXPECT_EQ(0, p_->setObject("rtc.f", "{\"k\":[1,2]}"));
  EXPECT_EQ(0, p_->setParameters("{\"rtc.g\":1}"));
  EXPECT_EQ(0, p_->setProfile("{\"a\":1}", true));
  JsonWrapper array("[1,\"\"]");
  EXPECT_EQ(0, p_->setArray("rtc.h", array));
  EXPECT_EQ((std::vector<std::string>{"{\"rtc.a\":true}", "{\"rtc.b\":-3}", "{\"rtc.c\":4000000000}",
                                      "{\"rtc.d\":2.5}", "{\"rtc.e\":\"x\\\"y\"}", "{\"rtc.f\":{\"k\":[1,2]}}",
                                      "{\"rtc.g\":1}", "profile {\"a\":1} merge", "{\"rtc.h\":[1,\"\"]}"}),
            engine_.sets);
}

TEST_F(RtcEngineParameterTest, BadArgumentsNeverReachTheEngine) {
  JsonWrapper notArray("{\"a\":1}");
  // The calls run while the table is being filled, and the loop only compares their results. The
  // object cases include keys and values that would form valid JSON if pasted in as text:
  // "1,\"rtc.b\":2" would add a second member. They are refused like plain syntax errors.
  const struct {
    const char* what;
    int result;
  } cases[] = {
      {"setInt empty key", p_->setInt("", 1)},
      {"setBool null key", p_->setBool(nullptr, true)},
      {"setString null value", p_->setString("rtc.a", nullptr)},
      {"setObject not JSON", p_->setObject("rtc.a", "{oops")},
      {"setObject quote in key", p_->setObject("rtc\"a", "1")},
      {"setObject key closing its member", p_->setObject("rtc.a\":1,\"rtc.b", "2")},
      {"setObject value adding a member", p_->setObject("rtc.a", "1,\"rtc.b\":2")},
      {"setObject value with a second object", p_->setObject("rtc.a", "{}}, {\"rtc.b\":2")},
      {"setObject null value", p_->setObject("rtc.a", nullptr)},
      {"setArray of an object", p_->setArray("rtc.a", notArray)},
      {"setParameters empty", p_->setParameters("")},
      {"setProfile null", p_->setProfile(nullptr, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(-2, c.result) << c.what;
  EXPECT_TRUE(engine_.sets.empty());

  // Without an engine the result is -7 even for good arguments, distinct from the -2 above.
  RtcEngineParameterImpl* orphan = new RtcEngineParameterImpl(nullptr);
  EXPECT_EQ(-7, orphan->setInt("rtc.a", 1));
  EXPECT_EQ(-7, orphan->setParameters("{}"));
  int v = 0;
  EXPECT_EQ(-7, orphan->getInt("rtc.a", v));
  orphan->release();
}

TEST_F(RtcEngineParameterTest, GettersCheckTheKindAndLeaveTheOutputOnFailure) {
  // Every request gets this whole object, and each getter picks its own key from it.
  engine_.answer = "{\"n\":2.9,\"b\":false,\"s\":\"t\",\"o\":{\"x\":1},\"a\":[1,2],\"big\":3000000000.7}";
  bool b = true;
  EXPECT_EQ(-2, p_->getBool("n", b));
  EXPECT_TRUE(b);
  EXPECT_EQ(0, p_->getBool("b", b));
  EXPECT_FALSE(b);
  int i = 0;
  // The fraction is cut off and not rounded, so 2.9 gives 2.
  EXPECT_EQ(0, p_->getInt("n", i));
  EXPECT_EQ(2, i);
  EXPECT_EQ(-2, p_->getInt("s", i));
  EXPECT_EQ(2, i);
  unsigned u = 0;
  // Beyond the range of int, so it must not be converted by way of one.
  EXPECT_EQ(0, p_->getUInt("big", u));
  EXPECT_EQ(3000000000u, u);
  double d = 0;
  EXPECT_EQ(0, p_->getNumber("n", d));
  EXPECT_DOUBLE_EQ(2.9, d);

  util::AutoPtr<util::IString> text;
  // A missing key gives -1, while a value of the wrong kind gives -2.
  EXPECT_EQ(-1, p_->getString("rtc.nobody", text)) << "answered, but not for this key";
  EXPECT_FALSE(text);
  EXPECT_EQ(0, p_->getString("s", text));
  EXPECT_STREQ("t", text->c_str());
  // An array is not accepted as an object, and the text from the call before stays in place.
  EXPECT_EQ(-2, p_->getObject("a", text));
  EXPECT_STREQ("t", text->c_str());
  EXPECT_EQ(0, p_->getObject("o", text));
  EXPECT_STREQ("{\"x\":1}", text->c_str());
  EXPECT_EQ(0, p_->getArray("a", text));
  EXPECT_STREQ("[1,2]", text->c_str());

  // The argument is joined to the key in the request only; the answer is still read under plain
  // "n". An empty argument adds no colon.
  EXPECT_EQ(0, p_->getInt("n", "arg", i));
  EXPECT_EQ("[\"n:arg\"]", engine_.requests.back());
  EXPECT_EQ(0, p_->getInt("n", "", i));
  EXPECT_EQ("[\"n\"]", engine_.requests.back());

  engine_.getResult = -110;
  EXPECT_EQ(-110, p_->getInt("n", i)) << "the engine's failure comes back unchanged";
}

TEST_F(RtcEngineParameterTest, ConvertPathTurnsBackslashesIntoSlashes) {
  util::AutoPtr<util::IString> out;
  EXPECT_EQ(0, p_->convertPath("C:\\rec\\a b\\x.log", out));
  EXPECT_STREQ("C:/rec/a b/x.log", out->c_str());
  // Each backslash becomes one slash, so the length stays the same; the doubled ones above are
  // only source escapes.
  EXPECT_EQ(16u, out->length());
  EXPECT_EQ(-2, p_->convertPath("", out));
  EXPECT_EQ(-2, p_->convertPath(nullptr, out));
  EXPECT_STREQ("C:/rec/a b/x.log", out->c_str());
  EXPECT_TRUE(engine_.sets.empty() && engine_.requests.empty());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
