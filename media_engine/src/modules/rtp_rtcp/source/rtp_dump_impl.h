/*
 * Declares the file-backed RtpDump, whose public calls serialise on one lock so that it can be
 * shared between threads.
 */
#pragma once

#include <memory>

#include "modules/rtp_rtcp/interface/rtp_dump.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/file_wrapper.h"

namespace TavroRTC {

class RtpDumpImpl : public RtpDump {
 public:
  RtpDumpImpl();
  ~RtpDumpImpl() override;

  int32_t Start(const char* file_name_utf8) override;
  int32_t Stop() override;
  bool IsActive() const override;
  int32_t DumpPacket(const uint8_t* packet, uint16_t packet_length) override;

 private:
  // Milliseconds of the time of day, modulo 2^32.
  static uint32_t GetTimeInMS();
  static bool RTCP(const uint8_t* packet, uint16_t packet_length);

  // Guards file_ and start_time_; the destructor releases it after the file.
  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  std::unique_ptr<FileWrapper> file_;
  // Set by Start once the file is open; record times count from it.
  uint32_t start_time_;
};

}  // namespace TavroRTC
