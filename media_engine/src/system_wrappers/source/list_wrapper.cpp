/*
 * Keeps a doubly linked list whose items carry either a pointer or a 32-bit number. A push wraps
 * the value in a new item and links it at one end; both pops go through Erase, which unlinks the
 * item and deletes it. The list owns its items but not the objects their pointers refer to.
 */
#include "system_wrappers/interface/list_wrapper.h"

#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

ListWrapperItem::ListWrapperItem(const void* item)
    : next_(nullptr), prev_(nullptr), item_ptr_(const_cast<void*>(item)), item_(0) {}

ListWrapperItem::ListWrapperItem(uint32_t item)
    : next_(nullptr), prev_(nullptr), item_ptr_(nullptr), item_(item) {}

ListWrapperItem::~ListWrapperItem() {}

ListWrapper::ListWrapper()
    : critical_section_(CriticalSectionWrapper::Create()),
      first_(nullptr),
      last_(nullptr),
      size_(0) {}

ListWrapper::~ListWrapper() {
  // Items left over may point to objects that nobody will free, hence the trace. The loop deletes
  // just the items and ends when PopFront returns -1 on the empty list.
  if (!Empty()) {
    Trace::Add(kTraceMemory, kTraceUtility, -1, "Potential memory leak in ListWrapper");
    while (PopFront() == 0) {
    }
  }
  delete critical_section_;
}

// The two ends are null together or not at all, which the linking code below keeps up.
bool ListWrapper::Empty() const { return first_ == nullptr && last_ == nullptr; }

ListWrapperItem* ListWrapper::Next(ListWrapperItem* item) const {
  return item == nullptr ? nullptr : item->next_;
}

ListWrapperItem* ListWrapper::Previous(ListWrapperItem* item) const {
  return item == nullptr ? nullptr : item->prev_;
}

int ListWrapper::PushBack(const void* ptr) {
  CriticalSectionScoped lock(critical_section_);
  PushBackImpl(new ListWrapperItem(ptr));
  return 0;
}

int ListWrapper::PushBack(uint32_t item_id) {
  CriticalSectionScoped lock(critical_section_);
  PushBackImpl(new ListWrapperItem(item_id));
  return 0;
}

int ListWrapper::PushFront(const void* ptr) {
  CriticalSectionScoped lock(critical_section_);
  PushFrontImpl(new ListWrapperItem(ptr));
  return 0;
}

int ListWrapper::PushFront(uint32_t item_id) {
  CriticalSectionScoped lock(critical_section_);
  PushFrontImpl(new ListWrapperItem(item_id));
  return 0;
}

// Expects an item whose links are null: next_ is not cleared here, nor prev_ when the list is
// empty.
void ListWrapper::PushBackImpl(ListWrapperItem* item) {
  if (Empty()) {
    first_ = item;
  } else {
    item->prev_ = last_;
    last_->next_ = item;
  }
  last_ = item;
  size_++;
}

// Mirror of PushBackImpl, with the same demand on the item's links.
void ListWrapper::PushFrontImpl(ListWrapperItem* item) {
  if (Empty()) {
    last_ = item;
  } else {
    item->next_ = first_;
    first_->prev_ = item;
  }
  first_ = item;
  size_++;
}

// On an empty list first_ is null, and Erase answers -1.
int ListWrapper::PopFront() { return Erase(first_); }

int ListWrapper::PopBack() { return Erase(last_); }

// The item must belong to this list, which is not checked. It is deleted here, so a caller walking
// the list has to fetch the next item first.
int ListWrapper::Erase(ListWrapperItem* item) {
  if (item == nullptr) return -1;
  size_--;
  ListWrapperItem* previous_item = item->prev_;
  ListWrapperItem* next_item = item->next_;
  // A missing neighbour means the item was at that end, so the end moves instead. Erasing the sole
  // item takes both branches and leaves both ends null.
  if (previous_item == nullptr) {
    first_ = next_item;
  } else {
    previous_item->next_ = next_item;
  }
  if (next_item == nullptr) {
    last_ = previous_item;
  } else {
    next_item->prev_ = previous_item;
  }
  delete item;
  return 0;
}

// On success the list owns new_item; on -1 it stays with the caller. A null existing item names no
// position, so it is accepted only while the list is empty.
int ListWrapper::InsertAfter(ListWrapperItem* existing_previous_item, ListWrapperItem* new_item) {
  CriticalSectionScoped lock(critical_section_);
  if (new_item == nullptr) return -1;
  if (existing_previous_item == nullptr) {
    if (!Empty()) return -1;
    PushBackImpl(new_item);
    return 0;
  }
  // Read before the link is overwritten. Putting C after A in A, B gives C the neighbours A and B,
  // then points A forward and B back to C.
  ListWrapperItem* next_item = existing_previous_item->next_;
  new_item->next_ = next_item;
  new_item->prev_ = existing_previous_item;
  existing_previous_item->next_ = new_item;
  if (next_item == nullptr) {
    last_ = new_item;
  } else {
    next_item->prev_ = new_item;
  }
  size_++;
  return 0;
}

// Mirror of InsertAfter, with the same rules for null and ownership.
int ListWrapper::InsertBefore(ListWrapperItem* existing_next_item, ListWrapperItem* new_item) {
  CriticalSectionScoped lock(critical_section_);
  if (new_item == nullptr) return -1;
  if (existing_next_item == nullptr) {
    if (!Empty()) return -1;
    // In an empty list front and back are the same place, so this serves here too.
    PushBackImpl(new_item);
    return 0;
  }
  ListWrapperItem* previous_item = existing_next_item->prev_;
  new_item->prev_ = previous_item;
  new_item->next_ = existing_next_item;
  existing_next_item->prev_ = new_item;
  // Nothing came before the existing item, so new_item becomes the head.
  if (previous_item == nullptr) {
    first_ = new_item;
  } else {
    previous_item->next_ = new_item;
  }
  size_++;
  return 0;
}

}  // namespace TavroRTC
