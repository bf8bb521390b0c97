/*
 * Writes RTP and RTCP packets to a file in the rtpdump format: a text line, a 16-byte header of
 * zeros, then one record per packet. Start opens the file and notes the time, DumpPacket appends a
 * record stamped relative to that time, and Stop closes the file. These three and IsActive take
 * the same lock, so a record's header and body stay together when several threads dump.
 */
#include "modules/rtp_rtcp/source/rtp_dump_impl.h"

#include <cstdio>
#include <cstring>

#include "modules/rtp_rtcp/source/rtp_utility.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const char kRtpDumpFirstLineFormat[] = "#!rtpplay%s \n";
// Start time, source address and port of the rtpdump file header; written as zeros.
const size_t kRtpDumpFileHeaderSize = 16;
const size_t kRtpDumpRecordHeaderSize = 8;

}  // namespace

RtpDump* RtpDump::CreateRtpDump() { return new RtpDumpImpl; }

// The object is deleted through the base type, which works because the base destructor is virtual.
// It must come from CreateRtpDump, as delete has to match its new.
void RtpDump::DestroyRtpDump(RtpDump* object) { delete object; }

RtpDumpImpl::RtpDumpImpl()
    : crit_sect_(CriticalSectionWrapper::Create()), file_(FileWrapper::Create()), start_time_(0) {
  Trace::Add(kTraceMemory, kTraceUtility, -1, "%s created", "RtpDumpImpl");
}

// No lock is taken here, so no other call may be running or follow.
RtpDumpImpl::~RtpDumpImpl() {
  file_->Flush();
  file_->CloseFile();
  file_.reset();
  crit_sect_.reset();
  Trace::Add(kTraceMemory, kTraceUtility, -1, "%s deleted", "~RtpDumpImpl");
}

// A null name returns before the lock, leaving a running dump untouched. Any other call ends the
// running dump first, even if the new file then fails to open.
int32_t RtpDumpImpl::Start(const char* file_name_utf8) {
  if (file_name_utf8 == nullptr) return -1;
  CriticalSectionScoped lock(crit_sect_.get());
  file_->Flush();
  file_->CloseFile();
  // The platform's files append; a dump starts a file of its own, so an old file of the
  // same name is emptied first (an rtpdump file has one header).
  FILE* truncated = fopen(file_name_utf8, "wb");
  // A failed truncation is not reported here; the result of OpenFile below decides whether Start
  // fails.
  if (truncated != nullptr) fclose(truncated);
  if (file_->OpenFile(file_name_utf8, false, false, false) == -1) {
    Trace::Add(kTraceError, kTraceUtility, -1, "failed to open the specified file");
    return -1;
  }
  start_time_ = GetTimeInMS();

  char first_line[32];
  snprintf(first_line, sizeof(first_line), kRtpDumpFirstLineFormat, "1.0");
  const uint8_t file_header[kRtpDumpFileHeaderSize] = {};
  // If either write fails the file is closed again, so later DumpPacket calls find no open file
  // and add no records behind an incomplete header.
  if (!file_->Write(first_line, static_cast<int>(strlen(first_line))) ||
      !file_->Write(file_header, kRtpDumpFileHeaderSize)) {
    Trace::Add(kTraceError, kTraceUtility, -1, "error writing to file");
    file_->CloseFile();
    return -1;
  }
  return 0;
}

int32_t RtpDumpImpl::Stop() {
  CriticalSectionScoped lock(crit_sect_.get());
  file_->Flush();
  file_->CloseFile();
  return 0;
}

bool RtpDumpImpl::IsActive() const {
  CriticalSectionScoped lock(crit_sect_.get());
  return file_->Open();
}

int32_t RtpDumpImpl::DumpPacket(const uint8_t* packet, uint16_t packet_length) {
  CriticalSectionScoped lock(crit_sect_.get());
  // This test comes before the argument checks: without a running dump, even a null packet returns
  // 0.
  if (!file_->Open()) return 0;
  if (packet == nullptr || packet_length == 0) return -1;
  // The record length field holds 16 bits.
  if (packet_length > 0xFFFF - kRtpDumpRecordHeaderSize) return -1;

  uint8_t record_header[kRtpDumpRecordHeaderSize];
  // The length counts the record header too: a 1200-byte packet gives 1208. The check above caps
  // packets at 65527 bytes, so the sum fits 16 bits.
  RtpUtility::AssignUWord16ToBuffer(record_header,
                                    static_cast<uint16_t>(packet_length + kRtpDumpRecordHeaderSize));
  // Readers tell the two kinds apart by this field: 0 marks RTCP, while RTP stores its length
  // without the record header.
  RtpUtility::AssignUWord16ToBuffer(record_header + 2,
                                    RTCP(packet, packet_length) ? 0 : packet_length);
  // Unsigned subtraction stays right across a clock wrap: start 4294967290 and now 10 give 16 ms.
  RtpUtility::AssignUWord32ToBuffer(record_header + 4, GetTimeInMS() - start_time_);
  if (!file_->Write(record_header, kRtpDumpRecordHeaderSize) ||
      !file_->Write(packet, packet_length)) {
    Trace::Add(kTraceError, kTraceUtility, -1, "error writing to file");
    return -1;
  }
  return 0;
}

// Decides by the second byte alone. In RTP that byte is the marker bit plus the payload type, so
// 200 to 207 is also what payload types 72 to 79 give with the marker set.
bool RtpDumpImpl::RTCP(const uint8_t* packet, uint16_t packet_length) {
  if (packet_length < 2) return false;
  const uint8_t payload_type = packet[1];
  return payload_type == 192 || (payload_type >= 200 && payload_type <= 207);
}

// The cut to 32 bits wraps about every 49.7 days, which is harmless as only differences of two
// values are used.
uint32_t RtpDumpImpl::GetTimeInMS() {
  return static_cast<uint32_t>(TickTime::OsTicksNs() / 1000000);
}

}  // namespace TavroRTC
