/*
 * Exercises a recursive lock, a reader/writer lock and an atomic integer, with real threads where
 * contention matters. To show that a thread is blocked, the lock tests have it publish its id just
 * before it asks for the lock, then wait until it is asleep or already through, so the check does
 * not rest on a fixed pause. Flags shared between threads are atomics, and the final state is read
 * after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "system_wrappers/interface/atomic32.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/rw_lock_wrapper.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "test_helpers.h"

namespace TavroRTC {
namespace {

TEST(CriticalSectionWrapper, IsRecursiveAndReleasedAfterAsManyLeaves) {
  std::unique_ptr<CriticalSectionWrapper> lock(CriticalSectionWrapper::Create());
  lock->Enter();
  lock->Enter();
  lock->Enter();
  lock->Leave();
  lock->Leave();

  std::atomic<bool> entered(false);
  std::atomic<uint32_t> other_tid(0);
  std::thread other([&] {
    other_tid = CurrentThreadId();
    CriticalSectionScoped scoped(lock.get());
    entered = true;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return other_tid != 0; }));
  // Blocked in the lock, or through it when the lock is broken.
  test::WaitUntil([&] { return entered || test::WaitUntilAsleep(other_tid, 0); });
  EXPECT_FALSE(entered) << "released after two of three leaves";
  lock->Leave();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(RWLockWrapper, ReadersShareAndWriterWaitsForBoth) {
  std::unique_ptr<RWLockWrapper> lock(RWLockWrapper::Create());
  ASSERT_NE(lock, nullptr);
  std::atomic<int> readers_in(0);
  std::atomic<bool> release_readers(false);
  std::atomic<bool> writer_in(false);

  // Each reader stays inside until released, so the count reaches 2 only if both are admitted
  // together; an exclusive lock would hold it at 1.
  auto reader = [&] {
    ReadLockScoped read(*lock);
    readers_in++;
    test::WaitUntil([&] { return release_readers.load(); });
  };
  std::thread r1(reader);
  std::thread r2(reader);
  ASSERT_TRUE(test::WaitUntil([&] { return readers_in == 2; }));  // both hold it shared at once

  std::atomic<uint32_t> writer_tid(0);
  std::thread writer([&] {
    writer_tid = CurrentThreadId();
    WriteLockScoped write(*lock);
    writer_in = true;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return writer_tid != 0; }));
  test::WaitUntil([&] { return writer_in || test::WaitUntilAsleep(writer_tid, 0); });
  EXPECT_FALSE(writer_in);
  release_readers = true;
  r1.join();
  r2.join();
  writer.join();
  EXPECT_TRUE(writer_in);
}

TEST(AtomicInt32, OperationsReturnTheirOwnResult) {
  AtomicInt32 counter(4);
  // The new value comes first and the expected one second: 4 is not 3, so nothing is stored. After
  // the decrement the value is 3, the exchange matches and 5 goes in.
  EXPECT_FALSE(counter.CompareExchange(5, 3));
  EXPECT_EQ(counter.Value(), 4);
  counter.Decrement();
  EXPECT_TRUE(counter.CompareExchange(5, 3));
  EXPECT_EQ(counter.Value(), 5);

  AtomicInt32 ref_count(1);
  // Each call returns the value after its own change: 1 goes to 0, 10, 7 and then 8.
  EXPECT_EQ(ref_count.Decrement(), 0);
  EXPECT_EQ(ref_count.Add(10), 10);
  EXPECT_EQ(ref_count.Subtract(3), 7);
  EXPECT_EQ(ref_count.Increment(), 8);
}

TEST(AtomicInt32, ConcurrentIncrementsAreNotLost) {
  AtomicInt32 counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) counter.Increment();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), 400000);
}

}  // namespace
}  // namespace TavroRTC
