// The pacing path's key set against std::set under random inserts and erases: keys that share a
// home slot, runs that wrap past the table's end, growth, and erases in the middle of runs.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "paced_sender/seq_set.h"

namespace tavro {
namespace pacing {
namespace {

TEST(SeqSet, AgreesWithAnOrderedSetUnderRandomInsertsAndErases) {
  struct Case {
    uint32_t keySpace;  // keys drawn below this (few: long runs and repeats)
    int operations;
    unsigned eraseShare;  // of 10 operations
  };
  const Case cases[] = {{40, 5000, 5}, {300, 20000, 4}, {70000, 20000, 3}, {1u << 20, 20000, 6}};
  for (const Case& c : cases) {
    std::mt19937 random(c.keySpace);
    SeqSet set;
    std::set<uint32_t> model;
    for (int op = 0; op < c.operations; ++op) {
      // Keys as the link makes them: seq << 16 | stream type.
      const uint32_t n = random() % c.keySpace;
      const uint32_t key = (n << 16) | (n % 3);
      if (random() % 10 < c.eraseShare) {
        ASSERT_EQ(model.erase(key) == 1, set.erase(key)) << "case " << c.keySpace << " op " << op;
      } else {
        ASSERT_EQ(model.insert(key).second, set.insert(key)) << "case " << c.keySpace << " op " << op;
      }
      ASSERT_EQ(model.size(), set.size());
      if (op % 97 == 0) {
        for (uint32_t k : model) ASSERT_TRUE(set.contains(k)) << k;
      }
    }
    for (uint32_t k : model) EXPECT_TRUE(set.contains(k));
    set.clear();
    EXPECT_TRUE(set.empty());
    for (uint32_t k : model) EXPECT_FALSE(set.contains(k));
  }
}

TEST(SeqSet, EveryKeyValueIsAKeyAndAnEmptySetHoldsNothing) {
  SeqSet set;
  EXPECT_FALSE(set.contains(0));
  EXPECT_FALSE(set.erase(0xFFFFFFFFu));
  for (uint32_t key : {0u, 0xFFFFFFFFu, 0x80000000u, 1u}) {
    EXPECT_TRUE(set.insert(key)) << key;
    EXPECT_FALSE(set.insert(key)) << key;
    EXPECT_TRUE(set.contains(key)) << key;
  }
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.erase(0xFFFFFFFFu));
  EXPECT_FALSE(set.contains(0xFFFFFFFFu));
  EXPECT_TRUE(set.contains(0));
}

}  // namespace
}  // namespace pacing
}  // namespace tavro
