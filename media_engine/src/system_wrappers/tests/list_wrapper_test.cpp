/*
 * Exercises a doubly linked list whose nodes carry either an unsigned number or a raw pointer. Two
 * helpers walk it from opposite ends into vectors, so a single expected sequence checks the
 * forward and the backward links after a run of edits. Edits answer 0 on success and -1 on
 * refusal, and a refused node stays with the caller. The last test reads what the list's
 * destructor traces, so the trace and its callback must be in place before the list dies.
 */
#include <gtest/gtest.h>

#include <vector>

#include "system_wrappers/interface/list_wrapper.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

std::vector<uint32_t> Values(const ListWrapper& list) {
  std::vector<uint32_t> values;
  for (ListWrapperItem* item = list.First(); item != nullptr; item = list.Next(item)) {
    values.push_back(item->GetUnsignedItem());
  }
  return values;
}

// Starts at the tail and puts each value in front of those already collected, so an intact list
// gives the same vector as Values. A wrong back link would show here while the forward walk still
// looked right.
std::vector<uint32_t> ValuesBackwards(const ListWrapper& list) {
  std::vector<uint32_t> values;
  for (ListWrapperItem* item = list.Last(); item != nullptr; item = list.Previous(item)) {
    values.insert(values.begin(), item->GetUnsignedItem());
  }
  return values;
}

TEST(ListWrapper, PushesInsertsAndErasesKeepBothDirectionsConsistent) {
  ListWrapper list;
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.PopFront(), -1);
  EXPECT_EQ(list.PopBack(), -1);
  EXPECT_EQ(list.Erase(nullptr), -1);

  list.PushBack(7u);
  list.PushFront(3u);
  EXPECT_EQ(list.First()->GetUnsignedItem(), 3u);
  EXPECT_EQ(list.Last()->GetUnsignedItem(), 7u);
  EXPECT_EQ(list.GetSize(), 2u);
  EXPECT_EQ(list.Next(list.Last()), nullptr);
  EXPECT_EQ(list.Previous(list.First()), nullptr);
  EXPECT_EQ(list.Previous(nullptr), nullptr);
  EXPECT_EQ(list.Next(nullptr), nullptr);

  // The anchors are looked up again on each line, so the order of these calls matters: 3 7 becomes
  // 3 5 7, then 3 5 7 9, then 1 3 5 7 9, then 1 3 5 7 8 9.
  EXPECT_EQ(list.InsertAfter(list.First(), new ListWrapperItem(5u)), 0);   // middle
  EXPECT_EQ(list.InsertAfter(list.Last(), new ListWrapperItem(9u)), 0);    // new last
  EXPECT_EQ(list.InsertBefore(list.First(), new ListWrapperItem(1u)), 0);  // new first
  EXPECT_EQ(list.InsertBefore(list.Last(), new ListWrapperItem(8u)), 0);   // middle
  EXPECT_EQ(list.InsertAfter(list.First(), nullptr), -1);
  const std::vector<uint32_t> want = {1, 3, 5, 7, 8, 9};
  EXPECT_EQ(Values(list), want);
  EXPECT_EQ(ValuesBackwards(list), want);
  EXPECT_EQ(list.GetSize(), 6u);

  EXPECT_EQ(list.Erase(list.Next(list.First())), 0);  // 3
  EXPECT_EQ(list.PopFront(), 0);                      // 1
  EXPECT_EQ(list.PopBack(), 0);                       // 9
  const std::vector<uint32_t> rest = {5, 7, 8};
  EXPECT_EQ(Values(list), rest);
  EXPECT_EQ(ValuesBackwards(list), rest);
  EXPECT_EQ(list.GetSize(), 3u);
}

TEST(ListWrapper, NullAnchorAppendsOnlyIntoAnEmptyList) {
  ListWrapper list;
  EXPECT_EQ(list.InsertAfter(nullptr, new ListWrapperItem(1u)), 0);
  EXPECT_EQ(list.GetSize(), 1u);
  // One node can be offered twice because a refusal leaves it unlinked. If either call kept it,
  // the delete below would leave the list pointing at freed memory.
  ListWrapperItem* refused = new ListWrapperItem(2u);
  EXPECT_EQ(list.InsertAfter(nullptr, refused), -1);
  EXPECT_EQ(list.InsertBefore(nullptr, refused), -1);
  delete refused;  // still the caller's
  EXPECT_EQ(list.GetSize(), 1u);

  // Erasing the only node empties the list.
  EXPECT_EQ(list.Erase(list.First()), 0);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  EXPECT_EQ(list.GetSize(), 0u);
  EXPECT_TRUE(list.Empty());
}

TEST(ListWrapper, HoldsPointersWithoutOwningThem) {
  int a = 1, b = 2;
  {
    ListWrapper list;
    list.PushBack(&a);
    list.PushFront(&b);
    EXPECT_EQ(list.First()->GetItem(), &b);
    // A node built from a pointer answers 0 when asked for its number.
    EXPECT_EQ(list.First()->GetUnsignedItem(), 0u);
    EXPECT_EQ(list.Last()->GetItem(), &a);
    // Destroyed with nodes left: it frees the nodes (ASan would see a leak) and leaves
    // the payloads alone.
  }
  EXPECT_EQ(a + b, 3);
}

TEST(ListWrapper, DestroyingANonEmptyListTracesALeakWarning) {
  test::TraceScope filter(kTraceMemory);
  test::CollectingCallback callback;
  Trace::Acquire();
  ASSERT_EQ(Trace::SetTraceCallback(&callback), 0);
  {
    ListWrapper list;
    list.PushBack(1u);
  }
  { ListWrapper empty; }
  // The flush comes while the callback is still installed, so lines pending at that point can
  // still reach it.
  Trace::Flush();
  Trace::SetTraceCallback(nullptr);
  Trace::Release();
  const std::vector<test::TracedLine> lines = callback.Lines();
  // Exactly one line: the list with a node left warns, the empty one stays silent.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("Potential memory leak in ListWrapper"), std::string::npos);
  EXPECT_EQ(lines[0].level, kTraceMemory);
}

}  // namespace
}  // namespace TavroRTC
