#include "chat_engine/participant_manager.h"

#include <algorithm>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/video_statistics.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace {

using TavroRTC::CriticalSectionScoped;
using TavroRTC::Trace;

// ClearUserViews polls the engine-active flag at this interval.
const int kEngineGoneCheckMs = 100;

// Managers whose lock this thread holds through Acquire, one entry per hold.
thread_local std::vector<const ParticipantManager*> held_acquisitions;

}  // namespace

ParticipantManager::ParticipantManager()
    : layout_type_(0),
      lock_(TavroRTC::CriticalSectionWrapper::Create()),
      engine_active_(false),
      keep_last_frame_(true) {}

ParticipantManager::~ParticipantManager() {
  std::map<uint32_t, std::unique_ptr<Participant>> removed;
  {
    CriticalSectionScoped guard(lock_.get());
    removed.swap(participants_);
    ReleaseSlotsLocked(removed);
  }
}

ParticipantManager& ParticipantManager::Instance() {
  // Never destroyed: engine threads may still reach it while the process exits.
  static ParticipantManager* instance = new ParticipantManager();
  return *instance;
}

Participant* ParticipantManager::FindLocked(uint32_t uid) {
  auto it = participants_.find(uid);
  return it == participants_.end() ? nullptr : it->second.get();
}

Participant* ParticipantManager::Acquire(uint32_t uid) {
  lock_->Enter();
  Participant* participant = FindLocked(uid);
  if (participant == nullptr) {
    lock_->Leave();
    return nullptr;
  }
  held_acquisitions.push_back(this);
  return participant;
}

void ParticipantManager::Release(uint32_t /*uid*/) {
  // The hold belongs to the Acquire, not to the record: a record deleted while
  // held must not leave the lock taken forever.
  auto it = std::find(held_acquisitions.rbegin(), held_acquisitions.rend(), this);
  if (it == held_acquisitions.rend()) return;
  held_acquisitions.erase(std::next(it).base());
  lock_->Leave();
}

Participant* ParticipantManager::Find(uint32_t uid) {
  CriticalSectionScoped guard(lock_.get());
  return FindLocked(uid);
}

void ParticipantManager::CreateParticipant(uint32_t uid) {
  CriticalSectionScoped guard(lock_.get());
  if (FindLocked(uid) != nullptr) return;
  media::VideoStatistics::assignUserSlot(uid);
  Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceVideo, -1, "Create participant %u", uid);
  participants_[uid] = std::make_unique<Participant>(uid);
}

void ParticipantManager::DeleteParticipant(uint32_t uid) {
  // Deleted once out of the table and after the lock is released: a record's unpacker takes
  // its own lock on the way out, and that lock is held while a payload takes this one.
  std::unique_ptr<Participant> removed = TakeParticipant(uid);
}

std::unique_ptr<Participant> ParticipantManager::TakeParticipant(uint32_t uid) {
  CriticalSectionScoped guard(lock_.get());
  auto it = participants_.find(uid);
  if (it == participants_.end()) return nullptr;
  std::unique_ptr<Participant> participant = std::move(it->second);
  participants_.erase(it);
  // The slot goes with the table entry, not with the record: the uid may be made again before
  // the record that left is destroyed.
  media::VideoStatistics::releaseUserSlot(uid);
  return participant;
}

void ParticipantManager::ReleaseSlotsLocked(
    const std::map<uint32_t, std::unique_ptr<Participant>>& removed) {
  for (const auto& entry : removed) media::VideoStatistics::releaseUserSlot(entry.first);
}

int ParticipantManager::SetEnabled(uint32_t uid, bool enabled) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return -1;
  p->enabled = enabled ? 1 : 0;
  return 0;
}

int ParticipantManager::SetRotation(uint32_t uid, int degrees) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return -1;
  if (p->recording_sink != nullptr) p->recording_sink->setRotation(degrees);
  p->rotation = degrees;
  return 0;
}

int ParticipantManager::GetRotation(uint32_t uid) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  return p == nullptr ? 0 : p->rotation;
}

int ParticipantManager::SetSize(uint32_t uid, int width, int height) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return -1;
  p->width = width;
  p->height = height;
  return 0;
}

int ParticipantManager::GetSize(uint32_t uid, int* width, int* height) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return -1;
  *width = p->width;
  *height = p->height;
  return 0;
}

bool ParticipantManager::SetLastSize(uint32_t uid, int width, int height, int rotation) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return false;
  p->last_width = width;
  p->last_height = height;
  p->last_rotation = rotation;
  return true;
}

bool ParticipantManager::GetLastSize(uint32_t uid, int* width, int* height, int* rotation) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return false;
  *width = p->last_width;
  *height = p->last_height;
  *rotation = p->last_rotation;
  return true;
}

int ParticipantManager::GetStreamType(uint32_t uid) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  return p == nullptr ? -1 : p->stream_type;
}

void ParticipantManager::SetWantedStream(uint32_t uid, int type) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return;
  if (type == p->wanted_stream) {
    ++p->wanted_count;
    return;
  }
  p->wanted_stream = type;
  p->wanted_count = 1;
  Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, -1,
             "[MYDEBUG] set wanted stream %s for %u", type != 0 ? "small" : "master", uid);
}

int ParticipantManager::GetWantedStream(uint32_t uid, int* count) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) {
    *count = 0;
    return -1;
  }
  *count = p->wanted_count;
  return p->wanted_stream;
}

int ParticipantManager::SetRenderMode(uint32_t uid, int mode) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return -1;
  p->render_mode = mode;
  return 0;
}

int ParticipantManager::GetLastFrame(uint32_t uid, TavroRTC::I420VideoFrame* frame) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr || p->last_frame.IsZeroSize()) return -1;
  return frame->CopyFrame(p->last_frame);
}

void ParticipantManager::KeepLastFrame(uint32_t uid, const TavroRTC::I420VideoFrame& frame) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) return;
  if (keep_last_frame_) {
    p->last_frame.CopyFrame(frame);
    return;
  }
  p->last_frame.ResetSize();
  p->last_frame.set_timestamp(0);
  p->last_frame.set_render_time_ms(0);
}

bool ParticipantManager::isNewViewBound(uint32_t uid) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  if (p == nullptr) {
    Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, -1, "%s: cannot find participant %u",
               "isNewViewBound", uid);
    return false;
  }
  return p->view != p->bound_view;
}

int ParticipantManager::CountRemoteUsers() {
  CriticalSectionScoped guard(lock_.get());
  return static_cast<int>(participants_.size()) - (participants_.count(0) != 0 ? 1 : 0);
}

int ParticipantManager::CountActiveRemoteUsers() {
  CriticalSectionScoped guard(lock_.get());
  int count = 0;
  for (const auto& entry : participants_) {
    if (entry.first != 0 && entry.second->last_packet_time_ms != 0) ++count;
  }
  return count;
}

void ParticipantManager::ListRemoteUsers(std::deque<uint32_t>* uids) {
  CriticalSectionScoped guard(lock_.get());
  for (const auto& entry : participants_) {
    if (entry.first != 0) uids->push_back(entry.first);
  }
}

void ParticipantManager::ListActiveRemoteUsers(std::deque<uint32_t>* uids) {
  CriticalSectionScoped guard(lock_.get());
  for (const auto& entry : participants_) {
    if (entry.first != 0 && entry.second->last_packet_time_ms != 0) uids->push_back(entry.first);
  }
}

void ParticipantManager::ListUsersWithoutView(std::deque<uint32_t>* uids) {
  CriticalSectionScoped guard(lock_.get());
  for (const auto& entry : participants_) {
    if (entry.second->view == nullptr) uids->push_back(entry.first);
  }
}

void ParticipantManager::SetLayoutType(int type) { layout_type_ = type; }

int ParticipantManager::GetLayoutType() { return layout_type_; }

Participant* ParticipantManager::FindByView(void* view) {
  CriticalSectionScoped guard(lock_.get());
  for (const auto& entry : participants_) {
    if (entry.second->view == view) return entry.second.get();
  }
  return nullptr;
}

void ParticipantManager::PendingView(void* /*context*/, void* view, uint32_t uid) {
  if (view == nullptr) return;
  pending_views_.Put(uid, view);
}

void ParticipantManager::BindUserView(uint32_t uid, void* view, int mode, void* context) {
  if (view == nullptr) {
    UnbindView(uid, mode, context);
    return;
  }
  PendingViewEntry entry;
  if (!pending_views_.Take(uid, &entry)) {
    Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, -1,
               "Empty pending queue! Bind new view failed.");
    return;
  }
  if (entry.uid != uid || entry.view != view) {
    Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, -1,
               "Mismatched binding and pending commands! Use pending view instead.");
  }
  void* pending_view = entry.pending_view;
  CriticalSectionScoped guard(lock_.get());
  if (Participant* current = FindByView(pending_view)) {
    if (current->uid == uid) return;
    UnbindView(current->uid, -1, context);
  }
  CreateParticipant(uid);
  Participant* p = FindLocked(uid);
  p->view = pending_view;
  p->render_mode = mode == -1 ? 0 : mode;
  if (p->list.size() >= Participant::kMaxListedBindings) p->list.pop_front();
  p->list.push_back(entry);
}

void ParticipantManager::UnbindView(uint32_t uid, int /*mode*/, void* /*context*/) {
  CriticalSectionScoped guard(lock_.get());
  Participant* p = FindLocked(uid);
  // The user's statistics follow the table, as creation and deletion leave them: a record
  // holds a slot (one taken while all were busy is given one now), a uid without a record
  // holds none (its counts may have taken one, and no record will give it back).
  if (p == nullptr) {
    media::VideoStatistics::releaseUserSlot(uid);
    return;
  }
  media::VideoStatistics::assignUserSlot(uid);
  if (p->view != nullptr) QueueViewLocked(p->view);
  p->view = nullptr;
  p->render_mode = 0;
}

void ParticipantManager::QueueViewLocked(void* view) {
  if (view_queue_.size() >= kMaxQueuedViews) {
    view_queue_.pop_front();
    if (view_queue_drops_.Count(TavroRTC::DropCounter::MonotonicMs())) {
      Trace::Add(TavroRTC::kTraceWarning, TavroRTC::kTraceVideo, -1,
                 "view queue full: %llu unbound views dropped since the last line, %llu in all",
                 static_cast<unsigned long long>(view_queue_drops_.SinceLastLine()),
                 static_cast<unsigned long long>(view_queue_drops_.Total()));
    }
  }
  view_queue_.push_back(view);
}

void ParticipantManager::QueuedViews(std::deque<void*>* views) {
  CriticalSectionScoped guard(lock_.get());
  views->insert(views->end(), view_queue_.begin(), view_queue_.end());
}

void ParticipantManager::ClearUserViews(void* /*context*/) {
  while (engine_active_) TavroRTC::SleepMs(kEngineGoneCheckMs);
  // Every record is deleted, not only the local one: records own threads and
  // modules. They leave the table under the lock and are destroyed after it is
  // released (see DeleteParticipant).
  std::map<uint32_t, std::unique_ptr<Participant>> removed;
  {
    CriticalSectionScoped guard(lock_.get());
    if (Participant* local = FindLocked(0)) local->view = nullptr;
    removed.swap(participants_);
    ReleaseSlotsLocked(removed);
  }
  removed.clear();
}

void ParticipantManager::ClearAll(bool engine_active) {
  if (engine_active) {
    // A new engine starts with none of the views let go of before it.
    CriticalSectionScoped guard(lock_.get());
    view_queue_.clear();
  } else {
    // The records leave the table under the lock and are destroyed after it is
    // released (see DeleteParticipant).
    std::map<uint32_t, std::unique_ptr<Participant>> removed;
    {
      CriticalSectionScoped guard(lock_.get());
      // The local user (uid 0) has no statistics slot of its own.
      auto local = participants_.find(0);
      std::unique_ptr<Participant> kept;
      if (local != participants_.end()) {
        kept = std::move(local->second);
        participants_.erase(local);
      }
      removed.swap(participants_);
      ReleaseSlotsLocked(removed);
      if (kept) participants_[0] = std::move(kept);
    }
    removed.clear();
    const int pending = pending_views_.Count();
    if (pending > 0) {
      Trace::Add(TavroRTC::kTraceError, TavroRTC::kTraceVideo, -1,
                 "%d pending views exists. Possible causes memory leak.", pending);
    }
  }
  engine_active_ = engine_active;
}

}  // namespace tavro
