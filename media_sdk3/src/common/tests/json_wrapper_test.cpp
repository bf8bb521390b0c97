/*
 * Runs JsonWrapper, a wrapper over cJSON trees, through merging, typed reads and writes, array
 * building, ownership transfer, parsing and file access. Most tests build a wrapper from literal
 * text, apply one operation and compare the compact text of toString(false), which pins member
 * order and spelling as well as values. Two ideas run through them: a wrapper either owns its tree
 * or is a view into another's, and a failed operation has a defined effect on the old content.
 * Each test builds its own wrappers, so the tests can run in any order.
 */
#include "common/json_wrapper.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "temp_dir.h"

namespace tavro {
namespace commons {
namespace cjson {
namespace {

using testing::temp_dir;

// In the first row both "a" values are objects, so they are merged member by member, the arrays
// under "b" are joined, and "c" is added. In the second row an empty source object replaces
// {"x":1} instead of merging nothing into it. In the third row "A" matches "a" without regard to
// case, and the replacement keeps the old position but takes the source's spelling.
TEST(JsonWrapper, MergeObjectsAndArrays) {
  struct {
    const char* target;
    const char* source;
    const char* expected;
  } cases[] = {
      {R"({"a":{"x":1},"b":[1]})", R"({"a":{"y":2},"b":[2],"c":3})", R"({"a":{"x":1,"y":2},"b":[1,2],"c":3})"},
      {R"({"a":{"x":1}})", R"({"a":{}})", R"({"a":{}})"},
      {R"({"a":[1,2],"k":"s"})", R"({"A":{"z":1},"k":5})", R"({"A":{"z":1},"k":5})"},  // kind change overwrites
      {R"({"a":1})", R"([1,2])", R"({"a":1})"},                                        // object with array: nothing
      {R"([1])", R"([2,3])", R"([1,2,3])"},
  };
  for (const auto& c : cases) {
    JsonWrapper target(c.target);
    JsonWrapper source(c.source);
    target.merge(source);
    EXPECT_EQ(target.toString(false), c.expected) << c.target << " <- " << c.source;
  }
}

// The merge relinks nodes and does not copy them: "c" and the inner "y" leave the source, and only
// the emptied object "a" stays behind. A caller that still needs the source must copy it before
// merging.
TEST(JsonWrapper, MergeMovesMembersOutOfTheSource) {
  JsonWrapper target(R"({"a":{"x":1}})");
  JsonWrapper source(R"({"a":{"y":2},"c":3})");
  target.merge(source);
  EXPECT_EQ(source.toString(false), R"({"a":{}})");
}

TEST(JsonWrapper, MergeIntoEmptyTakesTheOtherTree) {
  JsonWrapper empty;
  JsonWrapper other(R"({"a":1})");
  empty.merge(other);
  EXPECT_EQ(empty.toString(false), R"({"a":1})");
  // The tree has one owner after the merge. If both wrappers still owned it, their destructors
  // would free it twice.
  EXPECT_FALSE(other.owns());
  EXPECT_EQ(other.node(), empty.node());  // the other views it now

  JsonWrapper from_text;
  from_text.merge(R"({"b":2})");
  EXPECT_EQ(from_text.getIntValue("b", 0), 2);
}

TEST(JsonWrapper, ReverseMergeKeepsOwnValues) {
  JsonWrapper w(R"({"a":9})");
  // Here the wrapper's own members win: "a" stays 9 although the text offers 1, and only the
  // absent "b" is taken over.
  w.reverse_merge(R"({"a":1,"b":2})");
  EXPECT_EQ(w.getIntValue("a", 0), 9);
  EXPECT_EQ(w.getIntValue("b", 0), 2);
  EXPECT_TRUE(w.owns());
}

TEST(JsonWrapper, ReadsByNameIgnoreCaseAndFallBack) {
  JsonWrapper w(R"({"a":3,"x":-1,"s":"t","t":true,"f":false,"n":null,"d":2.75})");
  EXPECT_EQ(w.getIntValue("A", 7), 3);
  // The negative number is converted modulo 2^32 and not clamped to 0, so -1 reads as 4294967295.
  EXPECT_EQ(w.getUIntValue("x", 0), 4294967295u);
  EXPECT_EQ(w.getIntValue("x", 0), -1);
  EXPECT_EQ(w.getIntValue("missing", 7), 7);
  EXPECT_EQ(w.getIntValue("s", 7), 7);  // wrong kind gives the default
  EXPECT_STREQ(w.getStringValue("s", "d"), "t");
  EXPECT_STREQ(w.getStringValue("a", "d"), "d");
  EXPECT_TRUE(w.getBooleanValue("t", false));
  EXPECT_FALSE(w.getBooleanValue("f", true));
  // A JSON null is not a boolean, so the default comes back. The default is true here to tell that
  // apart from reading null as false.
  EXPECT_TRUE(w.getBooleanValue("n", true));
  EXPECT_DOUBLE_EQ(w.getDoubleValue("d", 0), 2.75);
  // The fraction is cut off, not rounded: 2.75 reads as 2.
  EXPECT_EQ(w.getIntValue("d", 0), 2);
  EXPECT_TRUE(w.isNull("n"));
  // A missing member is not the same as a null one, so isNull can tell the two apart where the
  // typed getters give the default for both.
  EXPECT_FALSE(w.isNull("missing"));

  JsonWrapper empty;
  EXPECT_EQ(empty.getIntValue("a", 5), 5);
  EXPECT_EQ(empty.findNode("a"), nullptr);
}

// Reads by position follow other rules than reads by name: the default is returned for a position
// past the end, while an item of the wrong kind gives null or 0.
TEST(JsonWrapper, ReadsByPosition) {
  JsonWrapper w(R"([1, 2, "s", true])");
  EXPECT_EQ(w.getStringValue(1, "def"), nullptr);  // an item that is not a string reads as null
  EXPECT_STREQ(w.getStringValue(5, "def"), "def");
  EXPECT_EQ(w.getIntValue(2, 9), 0);  // a non-number reads as 0
  EXPECT_EQ(w.getIntValue(3, 9), 0);
  EXPECT_EQ(w.getIntValue(-4, 9), 1);  // positions below 0 read the first item
  EXPECT_EQ(w.getUIntValue(1, 0), 2u);
  EXPECT_TRUE(w.getBooleanValue(3, false));
  EXPECT_FALSE(w.getArray(0).isValid());
}

TEST(JsonWrapper, TryGetLeavesOutputAloneOnMismatch) {
  JsonWrapper w(R"({"i":4,"s":"x","b":1})");
  int i = -1;
  unsigned u = 1;
  std::string s = "keep";
  bool b = true;
  EXPECT_FALSE(w.tryGetIntValue("s", i));
  EXPECT_EQ(i, -1);
  EXPECT_TRUE(w.tryGetUIntValue("i", u));
  EXPECT_EQ(u, 4u);
  EXPECT_FALSE(w.tryGetStringValue("i", s));
  EXPECT_EQ(s, "keep");
  // A true result only says that the member exists. The number 1 is not converted, so b keeps what
  // the caller put there, and callers must set it beforehand.
  EXPECT_TRUE(w.tryGetBooleanValue("b", b));  // exists, but is not a boolean
  EXPECT_TRUE(b);
  EXPECT_FALSE(w.tryGetBooleanValue("none", b));
}

TEST(JsonWrapper, MemberWritesUpdateReplaceOrAdd) {
  JsonWrapper w(R"({"n":3,"s":"x","k":[1],"b":true})");
  w.setIntValue("n", 5);
  EXPECT_DOUBLE_EQ(w.getDoubleValue("n", 0), 5.0);
  w.setIntValue("s", 7);     // other kind: replaced in place
  w.setBooleanValue("B", false);  // matched without regard to case, spelling kept
  w.setStringValue("k", "v");
  w.setUIntValue("u", 4000000000u);
  // Replaced members keep their place, so "s" is still second although its kind changed.
  // 4000000000 is above the largest 32-bit int, 2147483647, so the unsigned path must not pass
  // through int.
  EXPECT_EQ(w.toString(false), R"({"n":5,"s":7,"k":"v","b":false,"u":4000000000})");
  EXPECT_EQ(w.getUIntValue("u", 0), 4000000000u);

  w.setStringValue("s", nullptr);  // removes s
  EXPECT_FALSE(w.hasNode("s"));
  w.setStringValue("absent", nullptr);  // nothing
  EXPECT_FALSE(w.hasNode("absent"));

  JsonWrapper sub(R"({"q":1})");
  // The copy leaves sub as the owner of its own tree, so both wrappers can be changed and
  // destroyed independently.
  w.setObjectValue("o", sub);
  sub.setIntValue("q", 2);  // a deep copy went in
  EXPECT_EQ(w.getObject("o").getIntValue("q", 0), 1);
  EXPECT_TRUE(w.eraseNode("o"));
  EXPECT_FALSE(w.eraseNode("o"));
}

TEST(JsonWrapper, OwnNodeWrites) {
  JsonWrapper w(R"({"a":1})");
  JsonWrapper number = w.getObject("a");  // not an object: empty view
  EXPECT_FALSE(number.isValid());
  // The false argument makes v a view. An owning wrapper would free the node while w's tree still
  // links to it.
  JsonWrapper v(w.findNode("a"), false);
  v.setIntValue(9);  // a number node: updated in place inside w
  EXPECT_EQ(w.getIntValue("a", 0), 9);
  // With no node to update, the first setter has to create one. The later calls then change the
  // kind of that same wrapper's value, from boolean to string.
  JsonWrapper b;
  b.setBooleanValue(true);
  EXPECT_TRUE(b.getBooleanValue(false));
  b.setBooleanValue(false);
  EXPECT_FALSE(b.getBooleanValue(true));
  b.setStringValue("t");
  EXPECT_STREQ(b.getStringValue(""), "t");
}

TEST(JsonWrapper, ArraysAndItems) {
  JsonWrapper a;
  EXPECT_FALSE(a.addIntValueToArray(1));  // empty wrapper refuses
  // Items can be added only once the wrapper holds an array; the add calls do not create one on
  // their own.
  a.setArrayType();
  EXPECT_TRUE(a.addIntValueToArray(1));
  EXPECT_TRUE(a.addUIntValueToArray(2));
  EXPECT_TRUE(a.addBoolValueToArray(true));
  EXPECT_TRUE(a.addStringValueToArray("x"));
  EXPECT_FALSE(a.addStringValueToArray(nullptr));
  EXPECT_EQ(a.toString(false), R"([1,2,true,"x"])");
  EXPECT_EQ(a.getArraySize(), 4);

  JsonWrapper first = a.getChild();
  // cJSON keeps a pointer to the last item in the first child's prev link, so following it blindly
  // would lead from 1 round to "x".
  EXPECT_FALSE(first.getPrev().isValid());  // the first item has no previous sibling
  EXPECT_EQ(first.getNext().getIntValue(0), 2);
  EXPECT_EQ(first.getNext().getPrev().getIntValue(0), 1);

  JsonWrapper none;
  cJSON* item = cJSON_CreateNumber(3);
  // A refused add does not take ownership, so the caller has to check the result or the item
  // leaks.
  EXPECT_FALSE(none.addItemToArray(item));
  cJSON_Delete(item);  // still the caller's
}

TEST(JsonWrapper, OwnershipTransfers) {
  JsonWrapper w(R"({"a":{"b":1}})");
  JsonWrapper view = w.getObject("a");
  // Giving the node away from a view would leave two parties freeing it, so release returns null
  // and the view stays usable.
  EXPECT_EQ(view.release(), nullptr);  // a view keeps its node
  EXPECT_EQ(view.getIntValue("b", 0), 1);

  // The result of take is a new heap object that the caller must delete, whether it holds a copy
  // or the original tree.
  std::unique_ptr<JsonWrapper> copy(view.take());  // a view is copied
  EXPECT_TRUE(view.isValid());
  EXPECT_TRUE(copy->owns());

  std::unique_ptr<JsonWrapper> moved(w.take());  // an owner hands its tree over
  EXPECT_FALSE(w.isValid());
  EXPECT_FALSE(w.owns());
  EXPECT_EQ(moved->getObject("a").getIntValue("b", 0), 1);

  JsonWrapper c1(*moved);
  JsonWrapper c2;
  c2 = c1;
  // Self-assignment must not free the tree before copying from it.
  c2 = c2;
  c1.setIntValue("z", 1);
  EXPECT_FALSE(c2.hasNode("z"));
  JsonWrapper m(std::move(c1));
  EXPECT_FALSE(c1.isValid());
  EXPECT_TRUE(m.hasNode("z"));
  // After release the wrapper no longer frees the tree, so the raw pointer has to be deleted by
  // hand.
  cJSON* raw = m.release();
  EXPECT_NE(raw, nullptr);
  cJSON_Delete(raw);
}

TEST(JsonWrapper, ParseAndPrint) {
  JsonWrapper w(R"({"a":1} trailing)");
  EXPECT_TRUE(w.isValid());
  // A failed parse drops the former content, so the wrapper does not go on showing the old tree.
  w.parse("{broken");
  EXPECT_FALSE(w.isValid());
  w.parse(nullptr);
  EXPECT_FALSE(w.isValid());
  EXPECT_EQ(w.toString(false), "");

  JsonWrapper big(R"({"n":1e15,"m":-2.5e17,"l":[123456789012345678]})");
  // Large whole numbers print without an exponent. Values are stored as doubles, which lie 16
  // apart at this size, so 123456789012345678 becomes the nearest one, 123456789012345680.
  EXPECT_EQ(big.toString(false), R"({"n":1000000000000000,"m":-250000000000000000,"l":[123456789012345680]})");
  JsonWrapper formatted(R"({"a":1})");
  EXPECT_NE(formatted.toString(true).find('\n'), std::string::npos);
}

TEST(JsonWrapper, FileReadAndWrite) {
  temp_dir dir;
  JsonWrapper w(R"({"a":1,"b":"x"})");
  std::string path = dir.file("w.json");
  EXPECT_TRUE(w.toFile(path.c_str()));
  JsonWrapper r;
  EXPECT_TRUE(r.fromFile(path.c_str()));
  EXPECT_EQ(r.toString(false), R"({"a":1,"b":"x"})");
  EXPECT_FALSE(JsonWrapper().toFile(path.c_str()));

  // Failed open and empty file leave the content as it was.
  EXPECT_FALSE(r.fromFile(dir.file("missing.json").c_str()));
  ASSERT_FALSE(dir.write("empty.json", "").empty());
  EXPECT_FALSE(r.fromFile(dir.file("empty.json").c_str()));
  EXPECT_TRUE(r.isValid());

  // One object of 70,000 bytes: only 65,535 are read, which does not parse.
  std::string big = R"({"k":")" + std::string(70000 - 8, 'v') + R"("})";
  // The text around the value takes 8 bytes, 6 before it and 2 after it, which is why 70000 - 8
  // fill characters give exactly 70,000.
  ASSERT_EQ(big.size(), 70000u);
  ASSERT_FALSE(dir.write("big.json", big).empty());
  EXPECT_FALSE(r.fromFile(dir.file("big.json").c_str()));
  // Unlike the missing and empty files above, this one was read and handed to the parser, and that
  // already cost r its old tree.
  EXPECT_FALSE(r.isValid());

  // A read that fails after the open (a directory) also leaves the wrapper empty.
  JsonWrapper d(R"({"a":1})");
  EXPECT_FALSE(d.fromFile(dir.file("").c_str()));
  EXPECT_FALSE(d.isValid());

  // Each failure can say why, a parse error with the line and column where the parser stopped.
  std::string why;
  EXPECT_FALSE(r.fromFile(dir.file("missing.json").c_str(), &why));
  EXPECT_EQ(why, "cannot be opened: No such file or directory");
  EXPECT_FALSE(r.fromFile(dir.file("empty.json").c_str(), &why));
  EXPECT_EQ(why, "empty");
  EXPECT_FALSE(r.fromFile(dir.file("").c_str(), &why));
  EXPECT_EQ(why, "cannot be read: Is a directory");
  ASSERT_FALSE(dir.write("bad.json", "{\n  \"a\": 1,\n  \"b\": tru\n}").empty());
  EXPECT_FALSE(r.fromFile(dir.file("bad.json").c_str(), &why));
  // Lines and columns count from 1. In the third line two spaces, "b", the colon and a space fill
  // columns 1 to 7, so the bad word starts at column 8.
  EXPECT_EQ(why, "not a JSON text (error at line 3, column 8)");
  EXPECT_FALSE(r.fromFile(dir.file("big.json").c_str(), &why));
  // Only the start of the message is compared, which leaves the column open.
  EXPECT_EQ(why.rfind("not a JSON text (error at line 1, column ", 0), 0u) << why;
  // Cleared so that the text of the previous failure cannot be taken for output of the successful
  // read.
  why.clear();
  EXPECT_TRUE(r.fromFile(path.c_str(), &why));
  EXPECT_TRUE(why.empty());
}

}  // namespace
}  // namespace cjson
}  // namespace commons
}  // namespace tavro
