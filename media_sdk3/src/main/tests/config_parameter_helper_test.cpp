/*
 * Exercises configuration parameters from both sides: through the IParameter objects handed out by
 * createParameter, and through JSON sets and gets on the registry behind the same engine object. A
 * test typically creates a parameter of one kind, connects the watcher as its observer or filter,
 * sets values from either side and compares what the watcher noted with what a get answers. The
 * kind decides whether a value is delivered once, has to pass a filter, is reported to an observer
 * or keeps an original beside the current one. Parameters hold their name until released, and must
 * be released before the engine goes.
 */
#include "main/config_parameter_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/rtc_parameters.h"

namespace tavro {
namespace rtc {
namespace {

using config::AnyValue;
using config::IConfigEngine;
using config::IParameter;

// Puts the type in front of the value, so that a comparison also notices a conversion: 270 given
// as a number reads "int:270", given as a JSON node "json:270".
std::string describe(const AnyValue& v) {
  switch (v.type) {
    case AnyValue::TYPE_INT:
      return "int:" + std::to_string(v.value.intValue);
    case AnyValue::TYPE_BOOL:
      return std::string("bool:") + (v.value.boolValue ? "true" : "false");
    case AnyValue::TYPE_STRING:
      return std::string("string:") + (v.value.stringValue ? v.value.stringValue : "null");
    case AnyValue::TYPE_JSON:
      return "json:" + JsonWrapper(const_cast<cJSON*>(v.value.jsonValue), false).toString(false);
    default:
      return "type" + std::to_string(v.type);
  }
}

// The media engine's side: writes down what it is told and may hold a live value.
class TestObserver : public config::IObserver, public config::IFilter {
 public:
  // Observer and filter calls go into one list in order of arrival, the filter's with "filter " in
  // front. They are kept as text, so nothing of the passed value is held after the call.
  std::vector<std::string> seen;
  bool allow = true;
  bool hasLive = false;
  int live = 0;

  bool onValueChanged(const AnyValue& value) override {
    seen.push_back(describe(value));
    return true;
  }
  bool onFilterValue(const AnyValue& value) override {
    seen.push_back("filter " + describe(value));
    // The answer decides whether the proposed value goes in; the call is noted either way.
    return allow;
  }
  // Asked when a get needs the current value. False means that no live value is held, and the
  // stored one is answered instead.
  bool queryValue(AnyValue& out) override {
    if (!hasLive) return false;
    out.setInt(live);
    return true;
  }
};

// A parameter is ended by release(), not by delete; that call also gives its name free for another
// creation.
struct ParameterDeleter {
  void operator()(IParameter* p) const {
    if (p) p->release();
  }
};
using ParameterPtr = std::unique_ptr<IParameter, ParameterDeleter>;

class ConfigParameterTest : public ::testing::Test {
 protected:
  // A refused creation comes back as an empty pointer, which the tests compare with nullptr.
  ParameterPtr create(const char* name, AnyValue::Type type, IConfigEngine::PARAMETER_TYPE kind) {
    return ParameterPtr(engine->createParameter(name, type, kind));
  }
  // The answer of a get of one key ("" when it answers nothing).
  std::string get(const char* key) {
    JsonWrapper out;
    registry().onGetParameters((std::string("[\"") + key + "\"]").c_str(), out);
    JsonWrapper member(out.findNode(key), false);
    // A stored empty text prints with its quotes, so it cannot be mistaken for the "" that stands
    // for no answer.
    return member.isValid() ? member.toString(false) : std::string();
  }
  // The cast relies on createConfigEngine making an RtcParameters. It gives the tests the registry
  // calls whose result codes they check.
  RtcParameters& registry() { return *static_cast<RtcParameters*>(engine.get()); }

  // A member of the fixture, so it outlives the ParameterPtr locals of a test body, which still
  // need it when they release.
  std::unique_ptr<IConfigEngine> engine{createConfigEngine()};
  TestObserver watcher;
};

TEST_F(ConfigParameterTest, TriggerIsDeliveredOnce) {
  ParameterPtr stop = create("che.audio.stop_recording", AnyValue::TYPE_BOOL,
                             IConfigEngine::PARAMETER_TRIGGER_EXTERNAL_OBSERVER);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(engine->setParameters("{\"che.audio.stop_recording\":true}"), 0);
  EXPECT_TRUE(stop->connectExternalObserver(&watcher, false));  // without callNow: kept
  EXPECT_TRUE(watcher.seen.empty());
  // The first connection with callNow takes the waiting value; the second finds it used up, so a
  // single "bool:true" is noted.
  stop->connectExternalObserver(&watcher, true);
  stop->connectExternalObserver(&watcher, true);
  EXPECT_EQ(watcher.seen, std::vector<std::string>{"bool:true"});

  // Connected before the value arrives: delivered during the set.
  watcher.seen.clear();
  engine->setParameters("{\"che.audio.stop_recording\":false}");
  EXPECT_EQ(watcher.seen, std::vector<std::string>{"bool:false"});
  // setValue stores without an event.
  AnyValue v;
  v.setBool(true);
  // The value is stored but not marked as waiting, so connecting again below delivers nothing and
  // the count stays at 1.
  EXPECT_TRUE(stop->setValue(v, false));
  stop->disconnectExternalObserver();
  stop->connectExternalObserver(&watcher, true);
  EXPECT_EQ(watcher.seen.size(), 1u);
}

TEST_F(ConfigParameterTest, TriggerValueKeptBeforeCreationIsNoEvent) {
  // The key is not registered yet, so the value is kept and -20 answered. The later creation takes
  // it as its starting value: a get shows it, but the observer is not called for it.
  EXPECT_EQ(registry().onSetParameters("{\"che.video.setstream\":{\"uid\":3}}", true, true), -20);
  ParameterPtr trigger = create("che.video.setstream", AnyValue::TYPE_JSON,
                                IConfigEngine::PARAMETER_TRIGGER_EXTERNAL_OBSERVER);
  EXPECT_EQ(get("che.video.setstream"), "{\"uid\":3}");
  trigger->connectExternalObserver(&watcher, true);
  EXPECT_TRUE(watcher.seen.empty());
}

TEST_F(ConfigParameterTest, ExternalFilter) {
  ParameterPtr delay = create("che.video.live.default_min_delay", AnyValue::TYPE_INT,
                              IConfigEngine::PARAMETER_EXTERNAL_FILTER);
  AnyValue v;
  v.setInt(200);
  // Without a filter only a forced value goes in; a JSON set is stored.
  EXPECT_FALSE(delay->setValue(v, false));
  // Forcing is what gets a starting value in while no filter is connected.
  EXPECT_TRUE(delay->setValue(v, true));
  EXPECT_EQ(engine->setParameters("{\"che.video.live.default_min_delay\":300}"), 0);
  EXPECT_EQ(get("che.video.live.default_min_delay"), "300");

  // With a filter: it is asked with the proposed value, and a refusal keeps the old one.
  delay->connectExternalFilter(&watcher, true);
  // Connecting with callNow asks the filter about the value already stored, here the 300 from the
  // JSON set.
  EXPECT_EQ(watcher.seen, std::vector<std::string>{"filter int:300"});
  watcher.seen.clear();
  watcher.allow = false;
  // The filter's refusal appears as -5 in a JSON set and as false from setValue; after both, the
  // stored value is still 300.
  EXPECT_EQ(registry().onSetParameters("{\"che.video.live.default_min_delay\":150}", false, true), -5);
  v.setInt(150);
  EXPECT_FALSE(delay->setValue(v, false));
  EXPECT_EQ(get("che.video.live.default_min_delay"), "300");
  watcher.allow = true;
  EXPECT_EQ(registry().onSetParameters("{\"che.video.live.default_min_delay\":400}", false, true), 0);
  // One question for each attempt: the refused JSON set, the refused setValue and the accepted
  // 400.
  EXPECT_EQ(watcher.seen,
            (std::vector<std::string>{"filter int:150", "filter int:150", "filter int:400"}));
  EXPECT_EQ(get("che.video.live.default_min_delay"), "400");
  EXPECT_EQ(registry().onSetParameters("{\"che.video.live.default_min_delay\":\"x\"}", false, true), -2);
  // The filter's live value answers a get.
  watcher.hasLive = true;
  // The live 250 hides the stored 400 without replacing it: once the filter is disconnected, the
  // get answers 400 again.
  watcher.live = 250;
  EXPECT_EQ(get("che.video.live.default_min_delay"), "250");
  delay->disconnectExternalFilter();
  EXPECT_EQ(get("che.video.live.default_min_delay"), "400");
}

TEST_F(ConfigParameterTest, ExternalObserver) {
  ParameterPtr rotate = create("che.video.capture.rotate", AnyValue::TYPE_INT,
                               IConfigEngine::PARAMETER_EXTERNAL_OBSERVER);
  AnyValue v;
  v.setInt(90);
  EXPECT_TRUE(rotate->setValue(v, true));  // silent, as a starting value
  rotate->connectExternalObserver(&watcher, true);
  EXPECT_EQ(watcher.seen, std::vector<std::string>{"int:90"});
  engine->setParameters("{\"che.video.capture.rotate\":180}");
  // Told exactly what the caller gave: a JSON node converts and is passed on as given.
  JsonWrapper node("270");
  v.setJson(node.node());
  // The observer is told "json:270", the node as it was given, while the parameter stores the
  // converted number, as the get below shows.
  EXPECT_TRUE(rotate->setValue(v, false));
  EXPECT_EQ(watcher.seen, (std::vector<std::string>{"int:90", "int:180", "json:270"}));
  // A boolean is not converted to an int: the set answers -2 and 270 stays stored.
  EXPECT_EQ(engine->setParameters("{\"che.video.capture.rotate\":true}"), -2);
  EXPECT_EQ(get("che.video.capture.rotate"), "270");

  // Live value first, stored value when the observer holds none.
  watcher.hasLive = true;
  watcher.live = 7;
  EXPECT_EQ(get("che.video.capture.rotate"), "7");
  watcher.hasLive = false;
  EXPECT_EQ(get("che.video.capture.rotate"), "270");
}

TEST_F(ConfigParameterTest, OriginalValueSurvivesLaterSets) {
  ParameterPtr level = create("che.audio.profile.level", AnyValue::TYPE_STRING,
                              IConfigEngine::PARAMETER_ORIGINAL_VALUE);
  JsonWrapper profile("{\"che.audio.profile.level\":\"studio\"}");
  // The last argument makes this set record the original as well. The next set leaves it out and
  // so changes only the current value: "studio" stays the original while "voice" becomes current.
  registry().onSetParameters(profile, false, true, true);
  registry().onSetParameters("{\"che.audio.profile.level\":\"voice\"}", false, true);
  AnyValue original, current;
  ASSERT_TRUE(level->getOriginalValue(original));
  ASSERT_TRUE(level->getValue(current));
  EXPECT_STREQ(original.value.stringValue, "studio");
  EXPECT_STREQ(current.value.stringValue, "voice");
  AnyValue v;
  v.setString("music");
  // Replaces the original directly, without a set through the registry.
  EXPECT_TRUE(level->setOriginalValue(v));
  ASSERT_TRUE(level->getOriginalValue(original));
  EXPECT_STREQ(original.value.stringValue, "music");
  // The kinds that keep no original answer false.
  ParameterPtr plain = create("che.audio.plain", AnyValue::TYPE_STRING, IConfigEngine::PARAMETER_PLAIN);
  EXPECT_FALSE(plain->getOriginalValue(original));
  EXPECT_FALSE(plain->connectExternalObserver(&watcher, true));
}

TEST_F(ConfigParameterTest, CreationRefusalsAndRelease) {
  ParameterPtr taken = create("che.audienceMode", AnyValue::TYPE_BOOL, IConfigEngine::PARAMETER_PLAIN);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(create("che.audienceMode", AnyValue::TYPE_BOOL, IConfigEngine::PARAMETER_PLAIN), nullptr);
  // Types run from 0 to 5 and kinds from 0 to 4, so 6 and 5 are the first values outside. An empty
  // name is refused too.
  EXPECT_EQ(create("che.x", static_cast<AnyValue::Type>(6), IConfigEngine::PARAMETER_PLAIN), nullptr);
  EXPECT_EQ(create("che.x", AnyValue::TYPE_INT, static_cast<IConfigEngine::PARAMETER_TYPE>(5)), nullptr);
  EXPECT_EQ(create("", AnyValue::TYPE_INT, IConfigEngine::PARAMETER_PLAIN), nullptr);
  // The refused creations must not leave their name behind.
  EXPECT_EQ(engine->getParameter("che.x"), nullptr);
  EXPECT_EQ(engine->getParameter("che.audienceMode"), taken.get());

  taken.reset();  // release frees the name
  EXPECT_EQ(engine->getParameter("che.audienceMode"), nullptr);
  // The temporary pointer releases the parameter at the end of this statement, so the name is free
  // once more.
  EXPECT_NE(create("che.audienceMode", AnyValue::TYPE_BOOL, IConfigEngine::PARAMETER_PLAIN), nullptr);

  // Each type and kind can be made; a fresh value is 0, false or empty.
  const char* names[] = {"n0", "n1", "n2", "n3", "n4", "n5"};
  for (int kind = 0; kind <= 4; ++kind) {
    for (int type = 0; type <= 5; ++type) {
      // Five kinds times six types make 30 parameters from six names. This works because each one
      // is released at the end of its round, before the next kind asks for the same name.
      ParameterPtr p = create(names[type], static_cast<AnyValue::Type>(type),
                              static_cast<IConfigEngine::PARAMETER_TYPE>(kind));
      ASSERT_NE(p, nullptr) << kind << " " << type;
      AnyValue v;
      ASSERT_TRUE(p->getValue(v));
      EXPECT_EQ(v.type, type);
      if (type == AnyValue::TYPE_STRING) {
        EXPECT_STREQ(v.value.stringValue, "");
      }
      if (type == AnyValue::TYPE_JSON) {
        // A fresh JSON parameter holds no tree at all, not an empty one.
        EXPECT_EQ(v.value.jsonValue, nullptr);
      }
    }
  }
}

// The media engine's threads read texts and trees while the registry's thread sets them.
TEST_F(ConfigParameterTest, CopyOutReadsWhileSetting) {
  ParameterPtr name = create("che.audio.codec.name", AnyValue::TYPE_STRING, IConfigEngine::PARAMETER_EXTERNAL_OBSERVER);
  ParameterPtr layout = create("che.video.layout", AnyValue::TYPE_JSON, IConfigEngine::PARAMETER_PLAIN);
  // The two texts differ in letter and in length, so a half-written or wrongly cut copy equals
  // neither of them.
  const std::string a(200, 'a'), b(300, 'b');
  const std::string treeA = "{\"k\":\"" + a + "\"}", treeB = "{\"k\":\"" + b + "\"}";
  AnyValue v;
  v.setString(a.c_str());
  // Both parameters need a known value before the reader starts; otherwise its first reads would
  // find the empty text or no tree and be counted as torn.
  name->setValue(v, true);
  std::string text;
  EXPECT_FALSE(layout->copyJsonText(text));  // holds no tree yet
  // The copy calls also answer false when the parameter is of the other type.
  EXPECT_FALSE(layout->copyString(text));
  EXPECT_FALSE(name->copyJsonText(text));
  engine->setParameters(("{\"che.video.layout\":" + treeA + "}").c_str());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    std::string s, j;
    while (!done.load()) {
      // Failures are counted here and checked once after the join, so the loop can go on reading.
      if (!name->copyString(s) || (s != a && s != b)) ++torn;
      if (!layout->copyJsonText(j) || (j != treeA && j != treeB)) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Starts with b, since a is already stored, so the very first set is a real change; from then
    // on each set swaps the two.
    const std::string& next = (i % 2) ? a : b;
    engine->setParameters(("{\"che.audio.codec.name\":\"" + next + "\",\"che.video.layout\":{\"k\":\"" + next +
                           "\"}}")
                              .c_str());
  }
  // Has to come before the join, as the reader leaves its loop only when it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
