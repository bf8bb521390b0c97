/*
 * Declares the pthread form of CriticalSectionWrapper, whose mutex is created and destroyed with
 * the object.
 */
#pragma once

#include <pthread.h>

#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class CriticalSectionPosix : public CriticalSectionWrapper {
 public:
  CriticalSectionPosix();
  ~CriticalSectionPosix() override;

  void Enter() override;
  void Leave() override;

 private:
  pthread_mutex_t mutex_;
};

}  // namespace TavroRTC
