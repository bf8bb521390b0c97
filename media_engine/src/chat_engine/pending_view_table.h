// Views announced for a user before the user can be bound to them. The host
// announces a view (PendingView) and later binds it (BindUserView); one entry
// per uid, a newer announcement replacing an older one. Own lock: may be used
// without the participant manager's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "system_wrappers/interface/critical_section_wrapper.h"

namespace tavro {

struct PendingViewEntry {
  uint32_t uid = 0;
  void* view = nullptr;
  void* pending_view = nullptr;
};

class PendingViewTable {
 public:
  PendingViewTable();
  ~PendingViewTable();

  // Replaces the uid's entry by {uid, view, view}.
  void Put(uint32_t uid, void* view);
  // Removes the uid's entry into *entry; false when there is none.
  bool Take(uint32_t uid, PendingViewEntry* entry);
  int Count();

 private:
  std::unique_ptr<TavroRTC::CriticalSectionWrapper> lock_;
  std::map<uint32_t, PendingViewEntry> entries_;
};

}  // namespace tavro
