/*
 * Pins down how JsonNode reads, extends, prints and replaces JSON trees. Most tests parse a short
 * text and read it back through getters that take a default, with defaults chosen to differ from
 * the stored values so that a fallback can be told from a real read. The later tests turn to nodes
 * that refer to part of a tree, and to who frees the tree when a node ends or parses again.
 */
#include "chat_engine/json_node.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace media {
namespace {

TEST(JsonNode, TypedReadsFollowTheMemberType) {
  struct Case {
    const char* text;
    int wantInt;  // getIntValue("a", 5)
    unsigned wantUInt;  // getUIntValue("a", 7)
    bool wantBool;  // getBooleanValue("a", true)
  };
  // Fractions are cut toward zero, so -3.7 reads as -3, and as unsigned wraps to 2^32 - 3 =
  // 4294967293. 1e300 fits neither type and gives each one's maximum. The string "3" is not
  // converted, so both defaults come back. Only the row holding false can show a real boolean
  // read, since the default is true.
  const Case cases[] = {
      {"{\"a\":3.7}", 3, 3, true},
      {"{\"a\":-3.7}", -3, 4294967293u, true},
      {"{\"a\":\"3\"}", 5, 7, true},
      {"{\"a\":-1}", -1, 4294967295u, true},
      {"{\"a\":1}", 1, 1, true},
      {"{\"a\":false}", 5, 7, false},
      {"{\"a\":true}", 5, 7, true},
      {"{\"a\":null}", 5, 7, true},
      {"{\"A\":2}", 2, 2, true},
      {"{\"b\":2}", 5, 7, true},
      {"[1,2]", 5, 7, true},
      {"{\"a\":1e300}", 2147483647, 4294967295u, true},
      {"not json", 5, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonNode node(c.text);
    EXPECT_EQ(node.getIntValue("a", 5), c.wantInt);
    EXPECT_EQ(node.getUIntValue("a", 7), c.wantUInt);
    EXPECT_EQ(node.getBooleanValue("a", true), c.wantBool);
  }
  // A boolean read of a number takes the default, whichever it is.
  EXPECT_FALSE(JsonNode("{\"a\":1}").getBooleanValue("a", false));
}

TEST(JsonNode, MemberLookupIgnoresCaseAndTakesTheFirst) {
  JsonNode node("{\"Rate\":5,\"rate\":6,\"Name\":\"x\",\"d\":2.5}");
  EXPECT_EQ(node.getIntValue("rate", 0), 5);
  EXPECT_STREQ(node.getStringValue("NAME", "def"), "x");
  EXPECT_STREQ(node.getStringValue("rate", "def"), "def");
  EXPECT_DOUBLE_EQ(node.getDoubleValue("D", 0), 2.5);
  EXPECT_DOUBLE_EQ(node.getDoubleValue("name", -1), -1);
  EXPECT_EQ(node.getMember(""), nullptr);
  EXPECT_EQ(node.getMember(nullptr), nullptr);
  // The 9 shows that a failed try-read leaves the caller's variable untouched.
  int out = 9;
  EXPECT_FALSE(node.tryGetIntValue("Name", out));
  EXPECT_EQ(out, 9);
}

// The return value tells only whether the member exists; the output is true for a JSON true alone,
// so null and the string "true" both give false.
TEST(JsonNode, TryGetBooleanFindsAnyType) {
  JsonNode node("{\"n\":null,\"t\":true,\"s\":\"true\"}");
  bool out = true;
  EXPECT_TRUE(node.tryGetBooleanValue("n", out));
  EXPECT_FALSE(out);
  EXPECT_TRUE(node.tryGetBooleanValue("t", out));
  EXPECT_TRUE(out);
  EXPECT_TRUE(node.tryGetBooleanValue("s", out));
  EXPECT_FALSE(out);
  // Set to true again so that a write of false for the missing name would show.
  out = true;
  EXPECT_FALSE(node.tryGetBooleanValue("missing", out));
  EXPECT_TRUE(out);
}

TEST(JsonNode, GetObjectViewsOrCreates) {
  JsonNode node("{\"x\":1,\"o\":{\"k\":2}}");
  JsonNode view;
  node.getObject(view, "o", false);
  ASSERT_TRUE(view.isValid());
  // The view borrows its object from node's tree, so node has to outlive it.
  EXPECT_FALSE(view.owned());
  EXPECT_EQ(view.getIntValue("k", 0), 2);

  // A member of that name but another type is found first: a second "x" is added and out
  // stays empty.
  JsonNode out;
  node.getObject(out, "x", true);
  EXPECT_FALSE(out.isValid());
  EXPECT_EQ(node.toString(false), "{\"x\":1,\"o\":{\"k\":2},\"x\":{}}");

  node.getObject(out, "new", true);
  ASSERT_TRUE(out.isValid());
  EXPECT_EQ(node.toString(false), "{\"x\":1,\"o\":{\"k\":2},\"x\":{},\"new\":{}}");

  // An empty owning node first becomes an object.
  JsonNode empty;
  JsonNode made;
  empty.getObject(made, "a", true);
  ASSERT_TRUE(made.isValid());
  EXPECT_EQ(empty.toString(false), "{\"a\":{}}");
  // Without create nothing is added.
  JsonNode none;
  node.getObject(none, "absent", false);
  EXPECT_FALSE(none.isValid());
  EXPECT_EQ(node.getMember("absent"), nullptr);
}

TEST(JsonNode, ArraysAndElements) {
  JsonNode node("{\"list\":[4,\"five\",6.9,null],\"obj\":{}}");
  JsonNode list;
  node.getArray(list, "LIST");
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ(list.intAt(0, -1), 4);
  // An element of the wrong type gives 0, not the default; the default -1 is kept for indexes
  // outside 0..3.
  EXPECT_EQ(list.intAt(1, -1), 0);
  EXPECT_EQ(list.intAt(2, -1), 6);
  EXPECT_EQ(list.intAt(4, -1), -1);
  EXPECT_EQ(list.intAt(-1, -1), -1);
  EXPECT_STREQ(list.stringAt(1, "d"), "five");
  // Likewise a number read as a string gives null rather than "d", so callers must check the
  // pointer even when they pass a default.
  EXPECT_EQ(list.stringAt(0, "d"), nullptr);
  EXPECT_STREQ(list.stringAt(9, "d"), "d");
  JsonNode notArray;
  node.getArray(notArray, "obj");
  EXPECT_FALSE(notArray.isValid());
  EXPECT_EQ(notArray.intAt(0, 3), 3);

  int seen = 0;
  for (auto it = JsonNode::Iterator::begin(list); !it.atEnd(); it = it.next()) ++seen;
  // The null element is visited too, hence four.
  EXPECT_EQ(seen, 4);
  EXPECT_TRUE(JsonNode::Iterator::begin(JsonNode()).atEnd());
}

TEST(JsonNode, PrintsAndReparses) {
  EXPECT_EQ(JsonNode().toString(false), "");
  EXPECT_EQ(JsonNode().toString(true), "");
  JsonNode node("{\"a\":[1,2]}");
  EXPECT_EQ(node.toString(false), "{\"a\":[1,2]}");
  EXPECT_NE(node.toString(true).find('\n'), std::string::npos);
  // A failed parse also drops the tree held before: "a" is gone and reads as the default 8.
  node.parse("{broken");
  EXPECT_FALSE(node.isValid());
  EXPECT_EQ(node.getIntValue("a", 8), 8);
  node.parse("");
  EXPECT_FALSE(node.isValid());
  node.parse(nullptr);
  EXPECT_FALSE(node.isValid());
  // After three failed parses the same node can still take a new text.
  node.parse("[true]");
  EXPECT_TRUE(node.isArray());
}

TEST(JsonNode, ViewDoesNotFreeTheTree) {
  cJSON* tree = cJSON_Parse("{\"a\":1}");
  {
    // Passing false leaves ownership with the test. The inner scope ends the view before the tree
    // is read again, so the last check covers both the re-parse and the view's destructor.
    JsonNode view(tree, false);
    EXPECT_EQ(view.getIntValue("a", 0), 1);
    view.parse("{\"b\":2}");  // drops only the view
    EXPECT_EQ(view.getIntValue("b", 0), 2);
  }
  EXPECT_EQ(cJSON_GetObjectItem(tree, "a")->valueint, 1);
  cJSON_Delete(tree);
}

}  // namespace
}  // namespace media
}  // namespace tavro
