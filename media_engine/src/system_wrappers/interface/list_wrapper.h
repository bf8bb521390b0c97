// Doubly linked list whose nodes carry a pointer or an unsigned value. The list owns
// its nodes, never the payloads. Only the operations that add nodes take the list's
// lock: users that share a list serialise reading, walking and erasing themselves. The owner
// destroys the list once no other thread can reach it.
#pragma once

#include <cstdint>

namespace TavroRTC {

class CriticalSectionWrapper;

class ListWrapperItem {
 public:
  explicit ListWrapperItem(const void* ptr);
  explicit ListWrapperItem(uint32_t item);
  virtual ~ListWrapperItem();

  ListWrapperItem(const ListWrapperItem&) = delete;
  ListWrapperItem& operator=(const ListWrapperItem&) = delete;

  void* GetItem() const { return item_ptr_; }
  uint32_t GetUnsignedItem() const { return item_; }

 private:
  friend class ListWrapper;

  ListWrapperItem* next_;
  ListWrapperItem* prev_;
  void* item_ptr_;
  uint32_t item_;
};

class ListWrapper {
 public:
  ListWrapper();
  // Erases the remaining nodes (tracing a leak warning); the payloads are left alone.
  virtual ~ListWrapper();

  ListWrapper(const ListWrapper&) = delete;
  ListWrapper& operator=(const ListWrapper&) = delete;

  uint32_t GetSize() const { return size_; }
  bool Empty() const;
  ListWrapperItem* First() const { return first_; }
  ListWrapperItem* Last() const { return last_; }
  ListWrapperItem* Next(ListWrapperItem* item) const;
  ListWrapperItem* Previous(ListWrapperItem* item) const;

  int PushBack(const void* ptr);
  int PushBack(uint32_t item_id);
  int PushFront(const void* ptr);
  int PushFront(uint32_t item_id);
  // The list takes the new node on success (on -1 it stays the caller's). A null existing
  // node appends, into an empty list only.
  int InsertAfter(ListWrapperItem* existing_previous_item, ListWrapperItem* new_item);
  int InsertBefore(ListWrapperItem* existing_next_item, ListWrapperItem* new_item);
  // The node must belong to this list; it is deleted. -1 for null.
  int Erase(ListWrapperItem* item);
  int PopFront();
  int PopBack();

 private:
  void PushBackImpl(ListWrapperItem* item);
  void PushFrontImpl(ListWrapperItem* item);

  CriticalSectionWrapper* critical_section_;
  ListWrapperItem* first_;
  ListWrapperItem* last_;
  uint32_t size_;
};

}  // namespace TavroRTC
