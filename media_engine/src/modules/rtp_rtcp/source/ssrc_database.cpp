/*
 * Hands out one shared, reference-counted source of random values and unique SSRCs. Acquire
 * creates it for the first user and Release deletes it with the last, both under a file-level
 * mutex, while lock_ serialises the draws and the changes to the set of used SSRCs. An SSRC stays
 * taken until RemoveSSRC or until the instance goes.
 */
#include "modules/rtp_rtcp/source/ssrc_database.h"

#include <sys/time.h>

#include <mutex>

#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

std::mutex g_ssrc_database_mutex;
SSRCDatabase* g_ssrc_database = nullptr;
int g_ssrc_database_users = 0;

uint32_t MicrosecondsOfTimeOfDay() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(tv.tv_usec);
}

}  // namespace

SSRCDatabase* SSRCDatabase::Acquire() {
  std::lock_guard<std::mutex> guard(g_ssrc_database_mutex);
  if (g_ssrc_database == nullptr) g_ssrc_database = new SSRCDatabase();
  ++g_ssrc_database_users;
  return g_ssrc_database;
}

void SSRCDatabase::Release() {
  SSRCDatabase* to_delete = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_ssrc_database_mutex);
    // A surplus call ends here, which keeps the count from dropping below zero.
    if (g_ssrc_database_users == 0) return;
    if (--g_ssrc_database_users == 0) {
      // Only detached here; the delete waits until the mutex is free, so the destructor and its
      // trace call run outside it.
      to_delete = g_ssrc_database;
      g_ssrc_database = nullptr;
    }
  }
  delete to_delete;
}

SSRCDatabase::SSRCDatabase()
    : lock_(CriticalSectionWrapper::Create()), random_(MicrosecondsOfTimeOfDay()) {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s created", "SSRCDatabase");
}

SSRCDatabase::~SSRCDatabase() {
  Trace::Add(kTraceMemory, kTraceRtpRtcp, -1, "%s deleted", "~SSRCDatabase");
}

uint32_t SSRCDatabase::RandomValueLocked() { return static_cast<uint32_t>(random_()) & 0x7FFFFFFF; }

uint32_t SSRCDatabase::RandomValue() {
  CriticalSectionScoped cs(lock_.get());
  return RandomValueLocked();
}

uint32_t SSRCDatabase::NewUniqueSSRC() {
  CriticalSectionScoped cs(lock_.get());
  uint32_t ssrc = 0;
  do {
    // The shifted draw supplies the top bit that a 31-bit value lacks; the sum wraps modulo 2^32.
    ssrc = (RandomValueLocked() << 16) + RandomValueLocked();
  } while (ssrc == 0 || ssrc == 0xFFFFFFFF || ssrcs_.count(ssrc) != 0);
  ssrcs_.insert(ssrc);
  return ssrc;
}

void SSRCDatabase::AddSSRC(uint32_t ssrc) {
  CriticalSectionScoped cs(lock_.get());
  ssrcs_.insert(ssrc);
}

void SSRCDatabase::RemoveSSRC(uint32_t ssrc) {
  CriticalSectionScoped cs(lock_.get());
  ssrcs_.erase(ssrc);
}

}  // namespace TavroRTC
