/*
 * Keeps at most one pending view per uid in a map, with each operation holding the table's own
 * lock for its whole length; Take copies the entry out before erasing it, so one announcement is
 * consumed at most once.
 */
#include "chat_engine/pending_view_table.h"

namespace tavro {

PendingViewTable::PendingViewTable() : lock_(TavroRTC::CriticalSectionWrapper::Create()) {}

PendingViewTable::~PendingViewTable() {}

void PendingViewTable::Put(uint32_t uid, void* view) {
  TavroRTC::CriticalSectionScoped guard(lock_.get());
  PendingViewEntry& entry = entries_[uid];
  entry.uid = uid;
  entry.view = view;
  entry.pending_view = view;
}

bool PendingViewTable::Take(uint32_t uid, PendingViewEntry* entry) {
  TavroRTC::CriticalSectionScoped guard(lock_.get());
  auto it = entries_.find(uid);
  if (it == entries_.end()) return false;
  *entry = it->second;
  entries_.erase(it);
  return true;
}

int PendingViewTable::Count() {
  TavroRTC::CriticalSectionScoped guard(lock_.get());
  return static_cast<int>(entries_.size());
}

}  // namespace tavro
