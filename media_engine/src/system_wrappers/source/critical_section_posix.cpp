/*
 * Implements the lock on a recursive pthread mutex: a thread that holds it may enter again, and
 * must leave as often as it entered before another thread gets in.
 */
#include "system_wrappers/source/critical_section_posix.h"

namespace TavroRTC {

CriticalSectionWrapper* CriticalSectionWrapper::Create() { return new CriticalSectionPosix(); }

CriticalSectionPosix::CriticalSectionPosix() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

CriticalSectionPosix::~CriticalSectionPosix() { pthread_mutex_destroy(&mutex_); }

void CriticalSectionPosix::Enter() { pthread_mutex_lock(&mutex_); }

void CriticalSectionPosix::Leave() { pthread_mutex_unlock(&mutex_); }

}  // namespace TavroRTC
