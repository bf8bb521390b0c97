/*
 * Drives the typed parameter helpers through an RtcParameters registry and checks what they store,
 * answer and refuse. A helper registers under its key when it is built; a JSON set then travels
 * from the registry to that helper, which checks the shape, converts the value, and lets a
 * connected filter or observer act on it. A get takes the same path back, while AnyValue calls go
 * to the helper directly. Callbacks belong to a ParameterHasSlots owner, and the link is undone
 * when either side ends. The registry is declared ahead of its helpers throughout, so it outlives
 * them.
 */
#include "main/parameter_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavro {
namespace rtc {
namespace {

// Sets one member through the registry (no context: nothing is reported) and returns its result.
int set(RtcParameters& registry, const char* key, const std::string& json) {
  // The value goes in as raw JSON, so strings must bring their own quotes: key t.int with 2.9
  // becomes {"t.int":2.9}.
  std::string text = std::string("{\"") + key + "\":" + json + "}";
  return registry.onSetParameters(text.c_str(), false, true);
}

// The compact JSON answer of a get of one key ("" when it answers nothing).
std::string get(RtcParameters& registry, const char* key) {
  JsonWrapper out;
  std::string request = std::string("[\"") + key + "\"]";
  // The registry answers 0 even when the key yields nothing; such a key is just absent from the
  // output, and that is what turns into the empty text.
  EXPECT_EQ(registry.onGetParameters(request.c_str(), out), 0);
  JsonWrapper member(out.findNode(key), false);
  return member.isValid() ? member.toString(false) : std::string();
}

// GoogleTest builds a new fixture for each test, so the values start from these defaults. The
// registry must stay the first member: members are built in order and destroyed in reverse, and
// the helpers refer to it.
class ParameterHelperTest : public ::testing::Test {
 protected:
  RtcParameters registry{nullptr};
  ParameterHelper<bool> flag{registry, "t.bool", false};
  ParameterHelper<int> number{registry, "t.int", 7};
  ParameterHelper<unsigned short> port{registry, "t.u16", 1};
  ParameterHelper<unsigned int> address{registry, "t.u32", 1};
  ParameterHelper<double> ratio{registry, "t.double", 0.5};
  ParameterHelper<std::string> text{registry, "t.string", std::string("old")};
  ParameterHelper<JsonWrapper> tree{registry, "t.json", JsonWrapper()};
  ParameterHelper2<int, bool> pairIntBool{registry, "t.pair_ib", 30, false};
  ParameterHelper2<int, int> pairIntInt{registry, "t.pair_ii", -1, -1};
  ParameterHelper2<int, std::string> pairIntString{registry, "t.pair_is", 2, std::string()};
  ParameterHelper3<int, std::string, int> triple{registry, "t.triple", 0, std::string(), 0};
  ListParameterHelper<std::vector<std::string>> appendList{registry, "t.list"};
  ListParameterHelper2<std::vector<std::string>, std::string> replaceList{registry, "t.list2"};
  TriggerParameterHelper<std::string> trigger{registry, "t.trigger"};
};

// Each row sets a JSON value on a key and expects a result and the answer of a get afterwards.
TEST_F(ParameterHelperTest, JsonShapesAndConversions) {
  struct Row {
    const char* key;
    const char* json;
    int result;
    const char* answer;
  };
  // Rows run in order on the same helpers, so an answer can rest on earlier rows: after -2.9 has
  // stored -2, the refused "3" still answers -2. Fractions are cut towards zero and integers wrap
  // to the width of the type: 70000 - 65536 = 4464 for 16 bits, and -1 becomes 4294967295 for 32.
  // Pairs and triples need the exact count and types or nothing is stored, whereas lists skip
  // elements of the wrong type.
  const Row rows[] = {
      {"t.bool", "true", 0, "true"},
      {"t.bool", "1", -2, "true"},  // a number is not a boolean
      {"t.int", "2.9", 0, "2"},
      {"t.int", "-2.9", 0, "-2"},
      {"t.int", "\"3\"", -2, "-2"},
      {"t.u16", "70000", 0, "4464"},
      {"t.u16", "-1", 0, "65535"},
      {"t.u32", "-1", 0, "4294967295"},
      {"t.u32", "true", -2, "4294967295"},
      {"t.double", "2.25", 0, "2.25"},
      {"t.string", "\"new\"", 0, "\"new\""},
      {"t.string", "5", -2, "\"new\""},
      {"t.json", "{\"a\":[1,2]}", 0, "{\"a\":[1,2]}"},
      {"t.json", "null", 0, "null"},
      {"t.pair_ib", "[15,true]", 0, "[15,true]"},
      {"t.pair_ib", "[1]", -2, "[15,true]"},
      {"t.pair_ib", "[1,true,3]", -2, "[15,true]"},
      {"t.pair_ib", "[1,0]", -2, "[15,true]"},
      {"t.pair_ib", "{\"a\":1}", -2, "[15,true]"},
      {"t.pair_ii", "[40000,41000]", 0, "[40000,41000]"},
      {"t.pair_ii", "[1,\"x\"]", -2, "[40000,41000]"},
      {"t.pair_is", "[1,\"key\"]", 0, "[1,\"key\"]"},
      {"t.triple", "[0,\"10.0.0.1\",8080]", 0, "[0,\"10.0.0.1\",8080]"},
      {"t.triple", "[0,\"10.0.0.2\"]", -2, "[0,\"10.0.0.1\",8080]"},
      {"t.triple", "[0,1,2]", -2, "[0,\"10.0.0.1\",8080]"},
      {"t.list", "[\"a\",5,\"b\"]", 0, "[\"a\",\"b\"]"},
      {"t.list", "[\"c\"]", 0, "[\"a\",\"b\",\"c\"]"},  // the plain list appends
      {"t.list2", "[\"a\",5,\"b\"]", 0, "[\"a\",\"b\"]"},
      {"t.list2", "[\"c\"]", 0, "[\"c\"]"},  // the second kind replaces
      {"t.list2", "\"d\"", -2, "[\"c\"]"},
      {"t.list2", "[]", 0, "[]"},
      {"t.trigger", "\"x\"", 0, ""},  // a trigger keeps nothing and answers nothing
      {"t.trigger", "1", -2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " <- " + row.json);
    EXPECT_EQ(set(registry, row.key, row.json), row.result);
    // Read back after refusals too, so that a half-applied value would show.
    EXPECT_EQ(get(registry, row.key), row.answer);
  }
  // The stored members must agree with the JSON answers: the refused true left the address alone,
  // and the last list row emptied the list.
  EXPECT_EQ(address.value, 4294967295u);
  EXPECT_EQ(port.value, 65535);
  EXPECT_EQ(replaceList.value, std::vector<std::string>{});
}

TEST_F(ParameterHelperTest, EmptyTreeAnswersNothing) {
  // A tree that was never set has no node and so no answer, unlike one set to JSON null, which
  // answers null in the table above.
  EXPECT_EQ(get(registry, "t.json"), "");
  JsonWrapper out;
  // Asked directly, the trigger reports -4; asked through the registry, as in get(), the call
  // still returns 0 and the key is left out.
  EXPECT_EQ(trigger.onGetParameter("t.trigger", nullptr, out), -4);
}

TEST_F(ParameterHelperTest, AnyValueSide) {
  config::AnyValue v;
  EXPECT_FALSE(port.getValue(v));  // there is no 16-bit type
  ASSERT_TRUE(number.getValue(v));
  EXPECT_EQ(v.type, config::AnyValue::TYPE_INT);
  EXPECT_EQ(v.value.intValue, 7);
  ASSERT_TRUE(text.getValue(v));
  EXPECT_EQ(v.type, config::AnyValue::TYPE_STRING);
  EXPECT_STREQ(v.value.stringValue, "old");
  // Pairs and lists have no single AnyValue form, so they refuse as well.
  EXPECT_FALSE(pairIntBool.getValue(v));
  EXPECT_FALSE(replaceList.getValue(v));

  // A dotted IPv4 text on an unsigned int is stored in network byte order; other text is refused.
  v.setString("1.2.3.4");
  EXPECT_TRUE(address.setValue(v, false));
  EXPECT_EQ(address.value, htonl(0x01020304u));
  v.setString("not an address");
  EXPECT_FALSE(address.setValue(v, false));
  EXPECT_EQ(address.value, htonl(0x01020304u));
  // And back: an unsigned int on a string gives the dotted text.
  v.setUInt(htonl(0x0A000001u));
  EXPECT_TRUE(text.setValue(v, false));
  EXPECT_EQ(text.value, "10.0.0.1");

  // Types the kind does not convert are refused.
  v.setDouble(1.5);
  // A double is refused here although a fractional JSON number is accepted: the AnyValue type has
  // to fit, and no rounding is tried.
  EXPECT_FALSE(number.setValue(v, false));
  EXPECT_EQ(number.value, 7);
  v.setInt(3);
  EXPECT_FALSE(flag.setValue(v, false));
  v.type = static_cast<config::AnyValue::Type>(6);
  EXPECT_FALSE(tree.setValue(v, false));

  // A JSON node converts when its kind fits and is otherwise accepted without a change.
  JsonWrapper node("12.7");
  v.setJson(node.node());
  EXPECT_TRUE(number.setValue(v, false));
  EXPECT_EQ(number.value, 12);
  EXPECT_TRUE(port.setValue(v, false));
  EXPECT_EQ(port.value, 12);
  JsonWrapper word("\"w\"");
  v.setJson(word.node());
  // True does not prove that a value was stored: a JSON string on an int reports success and
  // leaves the 12 in place.
  EXPECT_TRUE(number.setValue(v, false));
  EXPECT_EQ(number.value, 12);
  // Everything converts into a tree.
  v.setBool(true);
  EXPECT_TRUE(tree.setValue(v, false));
  EXPECT_EQ(tree.value.toString(false), "true");
}

TEST(ParameterHelperWithObserver, OnlyOnChangeAndObserverCalls) {
  RtcParameters registry(nullptr);
  // The last argument turns on onlyOnChange, which the plain helper below leaves off.
  ParameterHelperWithObserver<bool> enabled(registry, "t.enabled", true, true);
  ParameterHelperWithObserver<bool> plain(registry, "t.plain", false);
  ParameterHasSlots owner;
  std::vector<bool> seen;
  enabled.connect(&owner, [&](const bool& v) { seen.push_back(v); });
  // It pushes the negated value, so the stored false arrives as true. The first connect made no
  // call, which is why seen holds one entry.
  plain.connect(&owner, [&](const bool& v) { seen.push_back(!v); }, true);  // callNow: current value at once
  EXPECT_EQ(seen, std::vector<bool>{true});
  seen.clear();

  // Repeating the current value gives -11 and the observer is not called.
  EXPECT_EQ(set(registry, "t.enabled", "true"), -11);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(set(registry, "t.enabled", "false"), 0);
  EXPECT_EQ(seen, std::vector<bool>{false});
  // The repeat reaches the observer, which pushes a second entry.
  EXPECT_EQ(set(registry, "t.plain", "false"), 0);  // without onlyOnChange a repeat is a change
  EXPECT_EQ(seen.size(), 2u);
  // A number is not a boolean, so this fails on its shape and no observer hears of it.
  EXPECT_EQ(set(registry, "t.enabled", "0"), -2);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ParameterHelperWithFilter, RefusalAndRewrite) {
  RtcParameters registry(nullptr);
  ParameterHelperWithFilter<std::string> mode(registry, "t.mode", std::string("aes-128-xts"));
  ParameterHelperWithFilter2<int, int> range(registry, "t.range", -1, -1);
  ParameterHelperWithFilter3<int, std::string, int> proxy(registry, "t.proxy", 0, std::string(), 0);
  ParameterHasSlots owner;
  // A filter gets the new value by reference before it is stored: it can rewrite it, and a result
  // other than 0 refuses it and becomes the result of the set. The cast to unsigned char is needed
  // because tolower is undefined for negative char values.
  mode.connect(&owner, [](std::string& v) {
    if (v == "busy") return -5;
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return 0;
  });
  // Accepts 0 < low < high <= 65535, so 5000 with 5000 fails and 40000 with 41000 passes.
  range.connect(&owner, [](int& low, int& high) { return low > 0 && low < high && high <= 65535 ? 0 : -2; });
  proxy.connect(&owner, [](int& type, std::string& address, int&) { return type == 0 && !address.empty() ? 0 : -2; });

  EXPECT_EQ(set(registry, "t.mode", "\"busy\""), -5);
  EXPECT_EQ(mode.value, "aes-128-xts");
  EXPECT_EQ(set(registry, "t.mode", "\"AES-256-XTS\""), 0);
  EXPECT_EQ(mode.value, "aes-256-xts");
  EXPECT_EQ(set(registry, "t.mode", "7"), -2);  // the shape is checked before the filter

  EXPECT_EQ(set(registry, "t.range", "[5000,5000]"), -2);
  EXPECT_EQ(set(registry, "t.range", "[40000,41000]"), 0);
  EXPECT_EQ(range.value1, 40000);
  EXPECT_EQ(range.value2, 41000);
  EXPECT_EQ(set(registry, "t.proxy", "[0,\"\",1080]"), -2);
  // The refusal covers the whole triple: 1080 was acceptable by itself but is not stored.
  EXPECT_EQ(proxy.value3, 0);
  EXPECT_EQ(set(registry, "t.proxy", "[0,\"10.1.1.1\",1080]"), 0);
  EXPECT_EQ(proxy.value2, "10.1.1.1");
}

TEST(TriggerParameterHelperWithObserver, HandsOverTextAndKeepsNothing) {
  RtcParameters registry(nullptr);
  TriggerParameterHelperWithObserver<std::string> renew(registry, "t.renew");
  ParameterHasSlots owner;
  std::vector<std::string> keys;
  renew.connect(&owner, [&](const std::string& k) { keys.push_back(k); });
  EXPECT_EQ(set(registry, "t.renew", "\"key-1\""), 0);
  EXPECT_EQ(set(registry, "t.renew", "[1]"), -2);
  // The refused [1] never reached the observer.
  EXPECT_EQ(keys, std::vector<std::string>{"key-1"});
  EXPECT_EQ(get(registry, "t.renew"), "");
}

TEST(ParameterHasSlots, OwnerEndDisconnects) {
  RtcParameters registry(nullptr);
  ParameterHelperWithObserver<int> delay(registry, "t.delay", -1);
  ParameterHelperWithFilter<int> profile(registry, "t.profile", 0);
  int calls = 0;
  {
    ParameterHasSlots owner;
    delay.connect(&owner, [&](const int&) { ++calls; });
    profile.connect(&owner, [&](int&) { return -5; });
    // One owner counts observers and filters together, here one of each.
    EXPECT_EQ(owner.parameterSlotCount(), 2u);
    EXPECT_EQ(set(registry, "t.delay", "10"), 0);
    EXPECT_EQ(set(registry, "t.profile", "1"), -5);
  }
  EXPECT_FALSE(delay.connected());
  EXPECT_FALSE(profile.connected());
  EXPECT_EQ(set(registry, "t.delay", "20"), 0);
  // The same set was refused with -5 while the owner lived. Its end removed the filter, so the
  // value now goes through.
  EXPECT_EQ(set(registry, "t.profile", "1"), 0);
  // Only the set to 10 was observed; connecting made no call, and the set to 20 came after the
  // owner's end.
  EXPECT_EQ(calls, 1);
}

TEST(ParameterHasSlots, HelperEndAndTakeOverLeaveTheOwnerSound) {
  RtcParameters registry(nullptr);
  ParameterHasSlots first;
  int secondCalls = 0;
  {
    // Held by pointer so that this owner can be ended by hand while the helper it is connected to
    // is still alive.
    auto second = std::make_unique<ParameterHasSlots>();
    ParameterHelperWithObserver<int> value(registry, "t.value", 0);
    value.connect(&first, [](const int&) {});
    value.connect(second.get(), [&](const int&) { ++secondCalls; });  // the second owner takes over
    // A helper has one owner at a time, so taking it over must also remove it from the first
    // owner's set; otherwise the first owner's end would cut a link that is no longer its own.
    EXPECT_EQ(first.parameterSlotCount(), 0u);
    EXPECT_EQ(second->parameterSlotCount(), 1u);
    {
      ParameterHelperWithObserver<int> shortLived(registry, "t.short", 0);
      shortLived.connect(second.get(), [](const int&) {});
      EXPECT_EQ(second->parameterSlotCount(), 2u);
    }
    // The helper that ended left the owner's set: the owner's end touches only live helpers.
    EXPECT_EQ(second->parameterSlotCount(), 1u);
    EXPECT_EQ(set(registry, "t.value", "1"), 0);
    // The reverse order of ending: the owner goes first and the live helper must drop its
    // callback.
    second.reset();
    EXPECT_FALSE(value.connected());
  }
  EXPECT_EQ(secondCalls, 1);
}

TEST(RegisteredParameter, PendingValueReachesThePlainKindOnly) {
  RtcParameters registry(nullptr);
  // No helper has these keys yet, so the call answers -20 and the values wait in the registry
  // until a helper registers.
  EXPECT_EQ(registry.onSetParameters("{\"t.mute\":true,\"t.list\":[\"x\"]}", true, true), -20);
  ParameterHelperWithObserver<bool> mute(registry, "t.mute", false);
  ListParameterHelper2<std::vector<std::string>, std::string> list(registry, "t.list");
  EXPECT_TRUE(mute.value);  // applied at registration, before any observer exists
  EXPECT_EQ(list.value, std::vector<std::string>{"x"});
  // Applying a waiting value also takes it out of the pending set.
  EXPECT_FALSE(registry.pendingParameters().hasNode("t.mute"));

  // A helper whose registration was refused leaves the first one in place at its end.
  { ParameterHelper<bool> duplicate(registry, "t.mute", false); }
  // The end of the duplicate must not unregister by key alone, or it would remove the entry that
  // belongs to mute.
  EXPECT_EQ(registry.findHandler("t.mute"), &mute);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
