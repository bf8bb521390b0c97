// Owning pointers: scoped_ptr deletes its object, scoped_array its array, when
// destroyed or reset. Dereferencing an empty one is a programming error.
#pragma once

#include <cstddef>

#include "system_wrappers/interface/checks.h"

// Expands NULL before the check stringizes it, so the report reads "ptr != __null".
#define TAVRO_SCOPED_CHECK(expr) TAVRO_CHECK(expr)

namespace TavroRTC {

template <typename T>
class scoped_ptr {
 public:
  typedef T element_type;

  explicit scoped_ptr(T* p = NULL) : ptr(p) {}
  ~scoped_ptr() { delete ptr; }

  scoped_ptr(const scoped_ptr&) = delete;
  scoped_ptr& operator=(const scoped_ptr&) = delete;

  void reset(T* p = NULL) {
    if (p != ptr) {
      T* old = ptr;
      ptr = p;
      delete old;
    }
  }
  T& operator*() const {
    TAVRO_SCOPED_CHECK(ptr != NULL);
    return *ptr;
  }
  T* operator->() const {
    TAVRO_SCOPED_CHECK(ptr != NULL);
    return ptr;
  }
  T* get() const { return ptr; }
  // Gives up ownership without deleting.
  T* release() {
    T* p = ptr;
    ptr = NULL;
    return p;
  }
  void swap(scoped_ptr& other) {
    T* p = other.ptr;
    other.ptr = ptr;
    ptr = p;
  }

 private:
  T* ptr;
};

template <typename T>
class scoped_array {
 public:
  typedef T element_type;

  explicit scoped_array(T* p = NULL) : ptr(p) {}
  ~scoped_array() { delete[] ptr; }

  scoped_array(const scoped_array&) = delete;
  scoped_array& operator=(const scoped_array&) = delete;

  void reset(T* p = NULL) {
    if (p != ptr) {
      T* old = ptr;
      ptr = p;
      delete[] old;
    }
  }
  T& operator[](std::ptrdiff_t i) const {
    TAVRO_SCOPED_CHECK(ptr != NULL);
    return ptr[i];
  }
  T* get() const { return ptr; }
  T* release() {
    T* p = ptr;
    ptr = NULL;
    return p;
  }

 private:
  T* ptr;
};

}  // namespace TavroRTC
