// libevent's locks, made by this test program before any event base exists. libevent is not
// built with the sanitizers, so a lock it takes inside an object it has already freed (an evdns
// base whose lock went with it, say) is invisible to them; here every lock and unlock runs in
// our instrumented code, which reads the lock object, so AddressSanitizer reports the use after
// free. The pthread mutex comes first, because libevent's pthread condition callbacks wait on
// the lock pointer as a mutex.
#include <event2/event.h>
#include <event2/thread.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checked_locks.h"

namespace {

constexpr unsigned kLockMagic = 0x10c4ed5u;

struct checked_lock {
  pthread_mutex_t mutex;
  unsigned magic;
};

checked_lock* checked(void* lock) {
  auto* l = static_cast<checked_lock*>(lock);
  if (l->magic != kLockMagic) {
    fprintf(stderr, "libevent used a lock that was not made or was already freed\n");
    abort();
  }
  return l;
}

void* alloc_lock(unsigned) {
  auto* l = new checked_lock;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&l->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  l->magic = kLockMagic;
  return l;
}

void free_lock(void* lock, unsigned) {
  checked_lock* l = checked(lock);
  l->magic = 0;
  pthread_mutex_destroy(&l->mutex);
  delete l;
}

int lock_lock(unsigned mode, void* lock) {
  checked_lock* l = checked(lock);
  return (mode & EVTHREAD_TRY) ? pthread_mutex_trylock(&l->mutex) : pthread_mutex_lock(&l->mutex);
}

int unlock_lock(unsigned, void* lock) { return pthread_mutex_unlock(&checked(lock)->mutex); }

// The event engine asks for libevent's pthread locks with every engine it makes; those requests
// are refused (ours came first) with a warning that says nothing here.
void log_libevent(int severity, const char* message) {
  if (strstr(message, "change lock callbacks") != nullptr) return;
  fprintf(stderr, "[libevent %d] %s\n", severity, message);
}

const bool installed = [] {
  event_set_log_callback(&log_libevent);
  evthread_lock_callbacks callbacks = {EVTHREAD_LOCK_API_VERSION, EVTHREAD_LOCKTYPE_RECURSIVE,
                                       &alloc_lock, &free_lock, &lock_lock, &unlock_lock};
  return evthread_set_lock_callbacks(&callbacks) == 0;
}();

}  // namespace

namespace tavro {
namespace commons {
namespace testing {

bool checked_locks_installed() { return installed; }

}  // namespace testing
}  // namespace commons
}  // namespace tavro
