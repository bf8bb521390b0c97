// The process-wide participant table: one Participant per uid, the views the
// host announced before their users were known, the layout type and the
// engine-wide keep-last-frame flag.
//
// Locking: the manager lock is recursive and guards the table and every field
// of every record. Acquire hands a record out with the lock held, so that all
// work on the record's fields happens under it. A record's coding module and
// unpacker are never called or destroyed under it (their threads take it under
// their own locks): callers copy the modules' counted handles under the lock
// and call them after releasing it. Nothing that waits for a thread or writes a
// file runs under it: a record's receive path is taken out under the lock and
// ended after it is released (participant.h), and deleted records leave the
// table under the lock and are destroyed after it is released, on the thread
// that removed them. A uid's video statistics slot is given up when its record
// leaves the table (under the lock), so a uid made again before the old record
// is destroyed keeps the slot of its new record; UnbindView brings a uid's slot
// in line with the table under the lock (a record keeps or regains one, a uid
// without a record gives up the one its counts took). The view queue (the views
// UnbindView took off records, emptied when an engine is built) is guarded by
// the manager lock, as are the records' lists of bindings. The pending-view
// table has its own lock, taken inside the manager lock or alone; the statistics
// table's lock is taken inside the manager lock.
//
// Who may destroy: the table is never destroyed (Instance). A record is
// destroyed by the thread that took it out of the table, without the lock.
//
// Engine lifetime: a video engine calls ClearAll(true) when it is built and
// ClearAll(false) when it is destroyed; ClearUserViews waits for the latter.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "chat_engine/participant.h"
#include "chat_engine/pending_view_table.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/drop_counter.h"

namespace tavro {

class ParticipantManager {
 public:
  ParticipantManager();
  ~ParticipantManager();
  ParticipantManager(const ParticipantManager&) = delete;
  ParticipantManager& operator=(const ParticipantManager&) = delete;

  // The process's table, created on first use and never destroyed.
  static ParticipantManager& Instance();

  // The uid's record with the manager lock held once more, or null (lock not
  // held). Each record handed out is given back with one Release on the same
  // thread; Release gives the hold back even when the record was deleted
  // meanwhile, and does nothing after an Acquire that found no record.
  Participant* Acquire(uint32_t uid);
  void Release(uint32_t uid);
  // Locks only around the lookup: the caller must not keep the pointer.
  Participant* Find(uint32_t uid);

  // Registers the uid with the video statistics and adds a record, if absent.
  void CreateParticipant(uint32_t uid);
  void DeleteParticipant(uint32_t uid);
  // Removes the record and hands it to the caller (null when absent).
  std::unique_ptr<Participant> TakeParticipant(uint32_t uid);

  int SetEnabled(uint32_t uid, bool enabled);
  // Also hands the rotation to the user's recording sink.
  int SetRotation(uint32_t uid, int degrees);
  int GetRotation(uint32_t uid);  // 0 when absent
  int SetSize(uint32_t uid, int width, int height);
  int GetSize(uint32_t uid, int* width, int* height);
  bool SetLastSize(uint32_t uid, int width, int height, int rotation);
  bool GetLastSize(uint32_t uid, int* width, int* height, int* rotation);
  int GetStreamType(uint32_t uid);  // -1 when absent
  // Counts repeated requests of the same type; a new type restarts the count.
  void SetWantedStream(uint32_t uid, int type);
  int GetWantedStream(uint32_t uid, int* count);  // -1 and 0 when absent
  int SetRenderMode(uint32_t uid, int mode);
  // Copies the user's kept frame into frame; -1 when absent or nothing is kept.
  int GetLastFrame(uint32_t uid, TavroRTC::I420VideoFrame* frame);
  // Keeps a copy of frame when keep-last-frame is on, else empties the kept one.
  void KeepLastFrame(uint32_t uid, const TavroRTC::I420VideoFrame& frame);
  // True when the user's view differs from the one its renderer started with.
  bool isNewViewBound(uint32_t uid);

  int CountRemoteUsers();
  int CountActiveRemoteUsers();
  void ListRemoteUsers(std::deque<uint32_t>* uids);
  void ListActiveRemoteUsers(std::deque<uint32_t>* uids);
  void ListUsersWithoutView(std::deque<uint32_t>* uids);

  void SetLayoutType(int type);
  int GetLayoutType();
  void SetKeepLastFrame(bool keep) { keep_last_frame_ = keep; }
  bool KeepLastFrameEnabled() const { return keep_last_frame_; }

  // First record (ascending uid) rendering into view, or null.
  Participant* FindByView(void* view);

  // View binding, as driven by the host (context is the host's, unused here).
  void PendingView(void* context, void* view, uint32_t uid);
  // Binds the uid's pending view; the pending entry used goes to the record's list.
  void BindUserView(uint32_t uid, void* view, int mode, void* context);
  // Updates the uid's statistics slot; a record's view (queued, when it had one)
  // becomes null and its render mode 0.
  void UnbindView(uint32_t uid, int mode, void* context);
  // Waits until no video engine exists, then deletes every record.
  void ClearUserViews(void* context);
  // true: an engine was built; the view queue is emptied. false: an engine is
  // gone; every record but the local user's is deleted.
  void ClearAll(bool engine_active);
  // Copies the view queue, oldest first.
  void QueuedViews(std::deque<void*>* views);

  // Views the queue holds at most: unbinding is the host's to repeat, and the
  // queue is emptied only when an engine is built. The oldest view goes first.
  static constexpr size_t kMaxQueuedViews = 64;

 private:
  // Caller holds the lock.
  Participant* FindLocked(uint32_t uid);
  static void ReleaseSlotsLocked(const std::map<uint32_t, std::unique_ptr<Participant>>& removed);
  void QueueViewLocked(void* view);

  PendingViewTable pending_views_;
  std::atomic<int> layout_type_;
  std::map<uint32_t, std::unique_ptr<Participant>> participants_;
  std::unique_ptr<TavroRTC::CriticalSectionWrapper> lock_;
  std::atomic<bool> engine_active_;
  std::atomic<bool> keep_last_frame_;
  // Both guarded by the manager lock.
  std::deque<void*> view_queue_;
  TavroRTC::DropCounter view_queue_drops_;
};

}  // namespace tavro
