#include "chat_engine/participant_manager.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/tests/silent_chat_observer.h"
#include "chat_engine/video_statistics.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/tests/test_helpers.h"
#include "trace_collector.h"

namespace TavroRTC {
// Stand-ins for the receive-path classes that come with the decode module.
class ViEUnpacker {};
class VideoCodingModule {};
}  // namespace TavroRTC

namespace tavro {
namespace {

int64_t MonotonicUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
int64_t MonotonicMs() { return MonotonicUs() / 1000; }

// When the decode thread was asked to stop.
std::vector<int64_t> g_stop_times_us;

// What happened to one participant's receive path, in order.
std::vector<std::string>* g_events = nullptr;
void Note(const std::string& event) {
  if (g_events != nullptr) g_events->push_back(event);
}

class FakeSink : public TavroRTC::test::SilentFile {
 public:
  int32_t stopVideo() override {
    ++stop_video_calls;
    Note("sink stopVideo");
    return 0;
  }
  int32_t setRotation(int degrees) override {
    rotation = degrees;
    return 0;
  }
  int stop_video_calls = 0;
  int rotation = -100;
};

// A decode thread that needs `refusals` more Stop calls before it has ended.
class StubbornThread : public TavroRTC::ThreadWrapper {
 public:
  explicit StubbornThread(int refusals) : refusals_(refusals) {}
  ~StubbornThread() override {
    Note(stopped_ ? "thread deleted after stop" : "thread deleted while running");
  }
  void SetNotAlive() override { Note("thread not alive"); }
  bool Start(unsigned int&) override { return true; }
  bool Stop() override {
    g_stop_times_us.push_back(MonotonicUs());
    Note("thread stop");
    stopped_ = refusals_-- <= 0;
    return stopped_;
  }

 private:
  int refusals_;
  bool stopped_ = false;
};

void AttachPath(Participant* p, FakeSink* sink, StubbornThread* thread) {
  p->unpacker = OwnedModule<TavroRTC::ViEUnpacker>(new TavroRTC::ViEUnpacker,
                                                   [](TavroRTC::ViEUnpacker* u) {
                                                     Note("unpacker deleted");
                                                     delete u;
                                                   });
  p->coding_module = OwnedModule<TavroRTC::VideoCodingModule>(
      new TavroRTC::VideoCodingModule, [](TavroRTC::VideoCodingModule* m) {
        Note("coding module destroyed");
        delete m;
      });
  p->decode_thread.reset(thread);
  p->recording_sink = sink;
}

class ParticipantManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::VideoStatistics::enable();
    g_events = &events_;
  }
  void TearDown() override { g_events = nullptr; }

  ParticipantManager manager_;
  test::TraceCollector traces_;
  std::vector<std::string> events_;
  int view_a_ = 0, view_b_ = 0;
  void* const A = &view_a_;
  void* const B = &view_b_;
};

TEST_F(ParticipantManagerTest, BindUsesPendingViewAndTracesMismatch) {
  const char* kMismatch = "Mismatched binding and pending commands! Use pending view instead.";
  manager_.PendingView(nullptr, A, 5);
  manager_.BindUserView(5, A, 1, nullptr);
  EXPECT_EQ(A, manager_.Find(5)->view);
  EXPECT_EQ(1, manager_.Find(5)->render_mode);
  EXPECT_EQ(0, traces_.Count(kMismatch));

  manager_.PendingView(nullptr, A, 5);
  manager_.PendingView(nullptr, B, 5);  // replaces the announcement
  manager_.BindUserView(5, A, -1, nullptr);
  EXPECT_EQ(B, manager_.Find(5)->view);
  EXPECT_EQ(0, manager_.Find(5)->render_mode);  // -1 becomes 0
  EXPECT_EQ(1, traces_.Count(kMismatch));

  // The announcement was used up.
  manager_.BindUserView(5, A, 1, nullptr);
  EXPECT_EQ(1, traces_.Count("Empty pending queue! Bind new view failed."));
  EXPECT_EQ(B, manager_.Find(5)->view);
  manager_.BindUserView(6, A, 1, nullptr);
  EXPECT_EQ(nullptr, manager_.Find(6));

  manager_.PendingView(nullptr, nullptr, 5);  // ignored
  manager_.BindUserView(5, nullptr, 2, nullptr);  // null view unbinds
  EXPECT_EQ(nullptr, manager_.Find(5)->view);
  EXPECT_EQ(0, manager_.Find(5)->render_mode);
}

TEST_F(ParticipantManagerTest, BindingAnotherUsersViewUnbindsThatUser) {
  manager_.PendingView(nullptr, A, 7);
  manager_.BindUserView(7, A, 2, nullptr);
  manager_.PendingView(nullptr, A, 5);
  manager_.BindUserView(5, A, 2, nullptr);
  EXPECT_EQ(nullptr, manager_.Find(7)->view);
  EXPECT_EQ(0, manager_.Find(7)->render_mode);
  EXPECT_EQ(A, manager_.Find(5)->view);
  EXPECT_EQ(manager_.Find(5), manager_.FindByView(A));
  EXPECT_TRUE(manager_.isNewViewBound(5));
  EXPECT_FALSE(manager_.isNewViewBound(99));
  EXPECT_EQ(1, traces_.Count("isNewViewBound: cannot find participant 99"));
}

TEST_F(ParticipantManagerTest, WantedStreamCountsRepeatsAndTracesChanges) {
  manager_.CreateParticipant(4);
  int count = -1;
  EXPECT_EQ(-1, manager_.GetWantedStream(4, &count));
  manager_.SetWantedStream(4, 1);
  manager_.SetWantedStream(4, 1);
  EXPECT_EQ(1, manager_.GetWantedStream(4, &count));
  EXPECT_EQ(2, count);
  EXPECT_EQ(1, traces_.Count("[MYDEBUG] set wanted stream small for 4"));
  manager_.SetWantedStream(4, 0);
  EXPECT_EQ(0, manager_.GetWantedStream(4, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(1, traces_.Count("[MYDEBUG] set wanted stream master for 4"));
  EXPECT_EQ(-1, manager_.GetWantedStream(44, &count));
  EXPECT_EQ(0, count);
}

TEST_F(ParticipantManagerTest, CountsAndListsRemoteUsers) {
  for (uint32_t uid : {9u, 0u, 3u}) manager_.CreateParticipant(uid);
  manager_.CreateParticipant(3);  // already there
  EXPECT_EQ(1, traces_.Count("Create participant 3"));
  manager_.Find(9)->last_packet_time_ms = 1000;
  manager_.Find(0)->last_packet_time_ms = 1000;
  manager_.Find(3)->view = A;
  EXPECT_EQ(2, manager_.CountRemoteUsers());
  EXPECT_EQ(1, manager_.CountActiveRemoteUsers());
  std::deque<uint32_t> remote, active, without_view;
  manager_.ListRemoteUsers(&remote);
  manager_.ListActiveRemoteUsers(&active);
  manager_.ListUsersWithoutView(&without_view);
  EXPECT_EQ(std::deque<uint32_t>({3, 9}), remote);
  EXPECT_EQ(std::deque<uint32_t>({9}), active);
  EXPECT_EQ(std::deque<uint32_t>({0, 9}), without_view);
}

TEST_F(ParticipantManagerTest, LookupsOfAbsentUsers) {
  int w = 1, h = 1, r = 1;
  EXPECT_EQ(-1, manager_.SetEnabled(8, true));
  EXPECT_EQ(-1, manager_.SetRotation(8, 90));
  EXPECT_EQ(0, manager_.GetRotation(8));
  EXPECT_EQ(-1, manager_.GetSize(8, &w, &h));
  EXPECT_FALSE(manager_.GetLastSize(8, &w, &h, &r));
  EXPECT_EQ(-1, manager_.GetStreamType(8));
  EXPECT_EQ(-1, manager_.SetRenderMode(8, 1));
  EXPECT_EQ(nullptr, manager_.Acquire(8));
  manager_.Release(8);  // after a failed Acquire: gives nothing back
  EXPECT_EQ(nullptr, manager_.TakeParticipant(8));
}

TEST_F(ParticipantManagerTest, RotationReachesRecordingSink) {
  FakeSink sink;
  manager_.CreateParticipant(3);
  manager_.Find(3)->recording_sink = &sink;
  EXPECT_EQ(0, manager_.SetRotation(3, 270));
  EXPECT_EQ(270, sink.rotation);
  EXPECT_EQ(270, manager_.GetRotation(3));
  manager_.Find(3)->recording_sink = nullptr;
}

TEST_F(ParticipantManagerTest, KeepsLastFrameOnlyWhenSwitchedOn) {
  manager_.CreateParticipant(2);
  TavroRTC::I420VideoFrame frame, out;
  ASSERT_EQ(0, frame.CreateEmptyFrame(32, 16, 32, 16, 16));
  frame.set_timestamp(3000);
  EXPECT_EQ(-1, manager_.GetLastFrame(2, &out));
  manager_.KeepLastFrame(2, frame);
  ASSERT_EQ(0, manager_.GetLastFrame(2, &out));
  EXPECT_EQ(32, out.width());
  EXPECT_EQ(3000u, out.timestamp());
  manager_.SetKeepLastFrame(false);
  manager_.KeepLastFrame(2, frame);
  EXPECT_TRUE(manager_.Find(2)->last_frame.IsZeroSize());
  EXPECT_EQ(0u, manager_.Find(2)->last_frame.timestamp());
  EXPECT_EQ(-1, manager_.GetLastFrame(2, &out));
}

TEST_F(ParticipantManagerTest, ResetRetriesStubbornDecodeThreadAndStopsSinkOnce) {
  FakeSink sink;
  StubbornThread* thread = new StubbornThread(2);
  manager_.CreateParticipant(11);
  Participant* p = manager_.Acquire(11);
  ASSERT_NE(nullptr, p);
  AttachPath(p, &sink, thread);
  p->last_packet_time_ms = 5;
  p->codec_index = 1;
  p->network_type = 1;
  p->rotation = 90;
  p->first_frame_decoded = true;
  g_stop_times_us.clear();
  // The path leaves the record under the lock and ends after it is released.
  ReceivePath path = p->TakeReceivePath();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(nullptr, p->decode_thread);
  EXPECT_EQ(nullptr, p->recording_sink);
  EXPECT_EQ(nullptr, p->unpacker);
  EXPECT_EQ(nullptr, p->coding_module);
  EXPECT_EQ(0, p->last_packet_time_ms);
  EXPECT_EQ(0, p->codec_index);
  EXPECT_EQ(2, p->network_type);
  EXPECT_EQ(0, p->rotation);
  EXPECT_FALSE(p->first_frame_decoded);
  manager_.Release(11);
  path.Finish();
  const std::vector<std::string> expected = {
      "unpacker deleted",          "thread not alive", "thread stop", "thread stop",
      "thread stop",               "thread deleted after stop",     "coding module destroyed",
      "sink stopVideo"};
  EXPECT_EQ(expected, events_);
  ASSERT_EQ(3u, g_stop_times_us.size());
  EXPECT_GE(g_stop_times_us[1] - g_stop_times_us[0], 5000);
  EXPECT_GE(g_stop_times_us[2] - g_stop_times_us[1], 5000);

  // Deleting the record resets it again: nothing is stopped twice.
  manager_.DeleteParticipant(11);
  EXPECT_EQ(1, sink.stop_video_calls);
  EXPECT_EQ(1, traces_.Count("Delete participant 11"));
}

// A module another thread still uses when its record is reset (a payload in flight, a flush) is
// destroyed by the thread that resets the record, once that use has ended: never by a packet or
// decode thread that happened to hold the last copy.
TEST_F(ParticipantManagerTest, ResetDestroysTheModuleItselfOnceOtherUsersAreDone) {
  manager_.CreateParticipant(12);
  std::thread::id destroyer;
  Participant* p = manager_.Find(12);
  p->coding_module = OwnedModule<TavroRTC::VideoCodingModule>(
      new TavroRTC::VideoCodingModule, [&destroyer](TavroRTC::VideoCodingModule* m) {
        destroyer = std::this_thread::get_id();
        delete m;
      });
  OwnedModule<TavroRTC::VideoCodingModule> borrowed = p->coding_module;
  std::atomic<uint32_t> tid{0};
  std::thread::id resetterId;
  std::thread resetter([&] {
    resetterId = std::this_thread::get_id();
    tid = static_cast<uint32_t>(syscall(SYS_gettid));
    std::unique_ptr<Participant> record = manager_.TakeParticipant(12);
    record.reset();
  });
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return tid.load() != 0; }));
  // The borrower lets go once the reset waits for it, or has ended without waiting.
  TavroRTC::test::WaitUntilAsleep(tid.load());
  borrowed.reset();
  resetter.join();
  EXPECT_EQ(resetterId, destroyer);
}

TEST_F(ParticipantManagerTest, ClearAllKeepsOnlyLocalUser) {
  FakeSink sink;
  for (uint32_t uid : {0u, 3u, 9u}) manager_.CreateParticipant(uid);
  manager_.Find(9)->recording_sink = &sink;
  manager_.PendingView(nullptr, A, 20);
  manager_.ClearAll(false);
  EXPECT_NE(nullptr, manager_.Find(0));
  EXPECT_EQ(nullptr, manager_.Find(3));
  EXPECT_EQ(nullptr, manager_.Find(9));
  EXPECT_EQ(1, sink.stop_video_calls);
  EXPECT_EQ(1, traces_.Count("1 pending views exists. Possible causes memory leak."));
}

TEST_F(ParticipantManagerTest, ClearUserViewsWaitsForEngineAndDeletesEveryRecord) {
  FakeSink sink;
  manager_.ClearAll(true);  // an engine exists
  manager_.CreateParticipant(0);
  manager_.CreateParticipant(6);
  manager_.Find(6)->recording_sink = &sink;
  manager_.Find(0)->view = A;
  std::atomic<bool> cleared{false};
  std::thread host([&] {
    manager_.ClearUserViews(nullptr);
    cleared = true;
  });
  // The call must still be waiting while the engine exists.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(cleared);
  }
  manager_.ClearAll(false);  // the engine is destroyed on this thread
  host.join();
  EXPECT_TRUE(cleared);
  EXPECT_EQ(0, manager_.CountRemoteUsers());
  EXPECT_EQ(nullptr, manager_.Find(0));
  EXPECT_EQ(1, sink.stop_video_calls);

  // With no engine it clears at once, records created by a bind included.
  manager_.PendingView(nullptr, B, 8);
  manager_.BindUserView(8, B, 1, nullptr);
  manager_.ClearUserViews(nullptr);
  EXPECT_EQ(nullptr, manager_.Find(8));
}

// A record's unpacker takes its own lock on the way out, and a payload takes the table lock
// under that one: a deleted record must be destroyed with the table lock released.
TEST_F(ParticipantManagerTest, DeletedRecordsAreDestroyedWithTheTableReleased) {
  struct Case {
    const char* name;
    std::function<void(ParticipantManager&)> remove;
  };
  const Case cases[] = {
      {"ClearAll", [](ParticipantManager& m) { m.ClearAll(false); }},
      {"ClearUserViews", [](ParticipantManager& m) { m.ClearUserViews(nullptr); }},
      {"DeleteParticipant", [](ParticipantManager& m) { m.DeleteParticipant(7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.CreateParticipant(7);
    std::thread prober;
    bool tableFree = false;
    manager_.Find(7)->unpacker = OwnedModule<TavroRTC::ViEUnpacker>(
        new TavroRTC::ViEUnpacker, [&](TavroRTC::ViEUnpacker* u) {
          // Another thread uses the table while the record goes.
          auto used = std::make_shared<std::promise<void>>();
          std::future<void> reached = used->get_future();
          prober = std::thread([this, used] {
            manager_.CountRemoteUsers();
            used->set_value();
          });
          tableFree = reached.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
          delete u;
        });
    c.remove(manager_);
    prober.join();
    EXPECT_TRUE(tableFree) << "record destroyed under the table lock";
    EXPECT_EQ(nullptr, manager_.Find(7));
  }
}

TEST_F(ParticipantManagerTest, ReleaseGivesLockBackAfterRecordWasDeleted) {
  manager_.CreateParticipant(13);
  ASSERT_NE(nullptr, manager_.Acquire(13));
  manager_.DeleteParticipant(13);
  manager_.Release(13);
  // Another thread can use the table again.
  std::atomic<bool> done{false};
  std::thread other([&] {
    manager_.CreateParticipant(14);
    done = true;
  });
  const int64_t deadline = MonotonicMs() + 20000;
  while (!done && MonotonicMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(done) << "manager lock still held";
  other.join();
  EXPECT_NE(nullptr, manager_.Find(14));
}

// The line under the uid's section of a counter report, or "" when the uid holds no slot.
std::string SlotLineOf(const std::string& report, uint32_t uid) {
  const std::string header = "++++++++Remote: uid=" + std::to_string(uid) + "\n";
  const size_t at = report.find(header);
  if (at == std::string::npos) return "";
  const size_t start = at + header.size();
  return report.substr(start, report.find('\n', start) - start);
}

// The views of the bindings in the uid's list (the pending entries it was bound with).
struct ListedBindings {
  bool present = false;  // the uid has a record
  std::vector<void*> views;
  bool operator==(const ListedBindings& o) const { return present == o.present && views == o.views; }
};
ListedBindings ListOf(ParticipantManager& manager, uint32_t uid) {
  ListedBindings listed;
  Participant* p = manager.Acquire(uid);
  if (p == nullptr) return listed;
  listed.present = true;
  for (const PendingViewEntry& entry : p->list) {
    EXPECT_EQ(uid, entry.uid);
    EXPECT_EQ(entry.view, entry.pending_view);
    listed.views.push_back(entry.pending_view);
  }
  manager.Release(uid);
  return listed;
}
void PrintTo(const ListedBindings& listed, std::ostream* out) {
  if (!listed.present) {
    *out << "(no record)";
    return;
  }
  *out << "[";
  for (void* view : listed.views) *out << view << " ";
  *out << "]";
}

// Unbinding leaves the uid's slot as the table's creation and deletion would: a record holds
// one, a uid without a record none. A slot that stays keeps its counts.
TEST_F(ParticipantManagerTest, UnbindViewBringsTheUsersStatisticsSlotInLineWithTheTable) {
  const uint32_t kUid = 31;
  const uint32_t kFirstOther = 9001;  // uids that take every free slot
  struct Case {
    const char* name;
    std::function<void()> before;
    bool slot_before;
    bool count_two_frames;  // after the report that shows the slot before
    bool slot_after;
    int decoded_after;
  };
  const Case cases[] = {
      {"bound record keeps its slot and its counts",
       [&] {
         manager_.PendingView(nullptr, A, kUid);
         manager_.BindUserView(kUid, A, 1, nullptr);
       },
       true, true, true, 2},
      {"record made while every slot was busy gets one freed since then",
       [&] {
         for (uint32_t uid = kFirstOther; uid < kFirstOther + 39; ++uid)
           media::VideoStatistics::assignUserSlot(uid);
         manager_.CreateParticipant(kUid);
         for (uint32_t uid = kFirstOther; uid < kFirstOther + 39; ++uid)
           media::VideoStatistics::releaseUserSlot(uid);
       },
       false, false, true, 0},
      {"uid without a record gives up the slot its counts took",
       [&] { media::VideoStatistics::countDecodedFrame(kUid); }, true, false, false, 0},
      {"uid without a record or slot takes none", [] {}, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(c.slot_before, !SlotLineOf(media::VideoStatistics::printReport(), kUid).empty());
    if (c.count_two_frames) {
      media::VideoStatistics::countDecodedFrame(kUid);
      media::VideoStatistics::countDecodedFrame(kUid);
    }
    manager_.UnbindView(kUid, 0, nullptr);
    const std::string line = SlotLineOf(media::VideoStatistics::printReport(), kUid);
    EXPECT_EQ(c.slot_after, !line.empty());
    if (c.slot_after) {
      EXPECT_NE(std::string::npos, line.find(" decInFrms=" + std::to_string(c.decoded_after) + " "))
          << line;
    }
    if (Participant* p = manager_.Find(kUid)) {
      EXPECT_EQ(nullptr, p->view);
      EXPECT_EQ(0, p->render_mode);
    }
    manager_.DeleteParticipant(kUid);
    media::VideoStatistics::releaseUserSlot(kUid);
    for (uint32_t uid = kFirstOther; uid < kFirstOther + 39; ++uid)
      media::VideoStatistics::releaseUserSlot(uid);
  }
}

// A user displaced from its view by another user's bind keeps its slot; the new user gets one.
TEST_F(ParticipantManagerTest, DisplacedUserKeepsItsSlot) {
  manager_.PendingView(nullptr, A, 7);
  manager_.BindUserView(7, A, 2, nullptr);
  manager_.PendingView(nullptr, A, 5);
  manager_.BindUserView(5, A, 2, nullptr);
  const std::string report = media::VideoStatistics::printReport();
  EXPECT_NE("", SlotLineOf(report, 7));
  EXPECT_NE("", SlotLineOf(report, 5));
  manager_.DeleteParticipant(5);
  manager_.DeleteParticipant(7);
}

// The record's list holds the pending entries the user was bound with, for the record's life.
TEST_F(ParticipantManagerTest, RecordListFollowsJoinsBindsAndLeaves) {
  int view_c = 0;
  void* const C = &view_c;
  const ListedBindings kNoRecord;
  auto list = [](std::vector<void*> views) {
    ListedBindings listed;
    listed.present = true;
    listed.views = std::move(views);
    return listed;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    uint32_t uid;
    ListedBindings expected;
  };
  const Step steps[] = {
      {"join by a packet", [&] { manager_.CreateParticipant(5); }, 5, list({})},
      {"bind",
       [&] {
         manager_.PendingView(nullptr, A, 5);
         manager_.BindUserView(5, A, 1, nullptr);
       },
       5, list({A})},
      {"bind of the view the user already has binds nothing",
       [&] {
         manager_.PendingView(nullptr, A, 5);
         manager_.BindUserView(5, A, 1, nullptr);
       },
       5, list({A})},
      {"unbind keeps the list", [&] { manager_.BindUserView(5, nullptr, 0, nullptr); }, 5,
       list({A})},
      {"rebind with a mismatch lists the pending view used",
       [&] {
         manager_.PendingView(nullptr, B, 5);
         manager_.BindUserView(5, A, 1, nullptr);
       },
       5, list({A, B})},
      {"another user takes the view",
       [&] {
         manager_.PendingView(nullptr, B, 7);
         manager_.BindUserView(7, B, 1, nullptr);
       },
       7, list({B})},
      {"the displaced user keeps its list", [] {}, 5, list({A, B})},
      {"a bind without an announcement adds nothing",
       [&] { manager_.BindUserView(5, C, 1, nullptr); }, 5, list({A, B})},
      {"leave", [&] { manager_.DeleteParticipant(5); }, 5, kNoRecord},
      {"join again starts empty", [&] { manager_.CreateParticipant(5); }, 5, list({})},
      {"a bind makes the record of a user not seen yet",
       [&] {
         manager_.PendingView(nullptr, C, 0);
         manager_.BindUserView(0, C, 1, nullptr);
       },
       0, list({C})},
      {"the end of an engine keeps the local record with its list",
       [&] { manager_.ClearAll(false); }, 0, list({C})},
      {"and deletes the others", [] {}, 7, kNoRecord},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(step.expected, ListOf(manager_, step.uid));
  }

  // Rebinding over and over keeps the newest bindings only.
  int views[40];
  std::vector<void*> newest;
  for (int i = 0; i < 40; ++i) {
    manager_.PendingView(nullptr, &views[i], 9);
    manager_.BindUserView(9, &views[i], 1, nullptr);
    if (i >= 40 - static_cast<int>(Participant::kMaxListedBindings)) newest.push_back(&views[i]);
  }
  EXPECT_EQ(list(newest), ListOf(manager_, 9));
  manager_.ClearUserViews(nullptr);
}

// Views unbound from their users wait in the view queue until an engine is built.
TEST_F(ParticipantManagerTest, ClearAllTrueDrainsTheViewQueue) {
  int view_c = 0, view_d = 0;
  void* const C = &view_c;
  void* const D = &view_d;
  auto bind = [&](uint32_t uid, void* view) {
    manager_.PendingView(nullptr, view, uid);
    manager_.BindUserView(uid, view, 1, nullptr);
  };
  auto queued = [&] {
    std::deque<void*> views;
    manager_.QueuedViews(&views);
    return views;
  };
  bind(5, A);
  bind(7, B);
  bind(9, C);
  manager_.BindUserView(5, nullptr, 0, nullptr);  // the host unbinds
  bind(7, D);  // a new view replaces B without unbinding
  bind(5, C);  // 9 loses C to 5
  manager_.UnbindView(42, 0, nullptr);  // no record
  manager_.BindUserView(9, nullptr, 0, nullptr);  // no view left to let go of
  EXPECT_EQ(std::deque<void*>({A, C}), queued());
  manager_.PendingView(nullptr, A, 11);

  manager_.ClearAll(true);
  EXPECT_TRUE(queued().empty());
  // Only the queue is emptied: records keep their views and announcements stay.
  EXPECT_EQ(C, manager_.Find(5)->view);
  EXPECT_EQ(D, manager_.Find(7)->view);
  manager_.BindUserView(11, A, 1, nullptr);
  EXPECT_EQ(A, manager_.Find(11)->view);
  EXPECT_EQ(0, traces_.Count("Empty pending queue! Bind new view failed."));

  // The queue keeps the newest views; the dropped ones are counted in one line.
  int views[ParticipantManager::kMaxQueuedViews + 6];
  std::deque<void*> newest;
  for (size_t i = 0; i < ParticipantManager::kMaxQueuedViews + 6; ++i) {
    bind(3, &views[i]);
    manager_.BindUserView(3, nullptr, 0, nullptr);
    if (i >= 6) newest.push_back(&views[i]);
  }
  EXPECT_EQ(newest, queued());
  EXPECT_EQ(1, traces_.Count("view queue full: 1 unbound views dropped since the last line, 1 in all"));
  EXPECT_EQ(1, traces_.Count("view queue full"));
  manager_.ClearAll(false);
  manager_.ClearUserViews(nullptr);
}

// The host binds and unbinds while engines come and go and packets make and drop records; the
// view queue and the records' lists are touched only under the table lock.
TEST_F(ParticipantManagerTest, ViewCallsRaceEngineLifetimesAndPackets) {
  int views[4];
  const int kRounds = 1500;
  std::thread host([&] {
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t uid = 1 + i % 3;
      manager_.PendingView(nullptr, &views[i % 4], uid);
      manager_.BindUserView(uid, &views[i % 4], 1, nullptr);
      if (i % 5 == 0) manager_.BindUserView(uid, nullptr, 0, nullptr);
      manager_.UnbindView(50 + i % 2, 0, nullptr);
    }
  });
  std::thread engine([&] {
    for (int i = 0; i < kRounds; ++i) {
      manager_.ClearAll(true);
      std::deque<void*> queued;
      manager_.QueuedViews(&queued);
      EXPECT_LE(queued.size(), ParticipantManager::kMaxQueuedViews);
      manager_.ClearAll(false);
    }
  });
  std::thread packets([&] {
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t uid = 1 + i % 3;
      manager_.CreateParticipant(uid);
      if (Participant* p = manager_.Acquire(uid)) {
        EXPECT_LE(p->list.size(), Participant::kMaxListedBindings);
        p->last_packet_time_ms = i + 1;
        manager_.Release(uid);
      }
      media::VideoStatistics::countDecodedFrame(50 + i % 2);
      if (i % 7 == 0) manager_.DeleteParticipant(uid);
    }
  });
  host.join();
  engine.join();
  packets.join();
  manager_.ClearAll(false);
  manager_.ClearUserViews(nullptr);
  EXPECT_EQ(0, manager_.CountRemoteUsers());
  for (uint32_t uid : {50u, 51u}) media::VideoStatistics::releaseUserSlot(uid);
}

}  // namespace
}  // namespace tavro
