/*
 * Keeps process-wide counters and last-seen values for the video path, from camera and encoder to
 * packets, decoding and rendering, and turns them into a text report. The free functions share one
 * table, take its lock and then read or change rows by numeric id; per-user rows sit at a family
 * base plus a slot number. Remote users get a slot on first sight, and those who find none free
 * are merged into a shared slot. Counting starts with enable() or with the first printReport(),
 * which also zeroes the counters so that the next report covers a new period. Until then calls
 * return 0 and leave the table alone.
 */
#include "chat_engine/video_statistics.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/tick_util.h"

namespace tavro {
namespace media {
namespace VideoStatistics {
namespace {

// The kind decides what a report does to the row afterwards: kCounter rows go back to 0, kValue
// rows such as uids and picture sizes carry over into the next period.
enum RowKind { kValue = 0, kCounter = 1 };

struct Row {
  int id;
  char name[32];
  int kind;
  int value;
};

// Ids that a second set of rows repeats for slot 39, after the families.
const int kHighestId = kVosTimeout;

// Fixed store of rows plus an index from id to row. Its methods take no lock themselves, so
// callers hold lock() across the whole sequence of calls that must stay consistent, including use
// of last_sequence().
class Table {
 public:
  // Index 0 is a real row, so -1 has to mark an id without one. With a zero fill, unknown ids
  // would read and write the first row.
  Table() : lock_(TavroRTC::CriticalSectionWrapper::Create()) { index_.fill(-1); }

  TavroRTC::CriticalSectionWrapper* lock() { return lock_.get(); }
  bool enabled() const { return enabled_; }
  void set_enabled(bool on) { enabled_ = on; }

  // Builds the rows once, in report order; lookups find the first row of an id.
  void Build() {
    // A second pass would append the rows again and use up the fixed array.
    if (built_) return;
    built_ = true;
    AddRow(kLastTimeStampHigh, "LastTimeStampHigh", kValue);
    AddRow(kLastTimeStampLow, "LastTimeStampLow", kValue);
    struct Family {
      int base;
      const char* format;
      RowKind kind;
    } families[] = {
        {kUserBase, "User%d", kValue},
        {kSdkRxBigVidPacksBase, "SdkRxBigVidPacks%d", kCounter},
        {kSdkRxSmallVidPacksBase, "SdkRxSmallVidPacks%d", kCounter},
        {kRxVidPacksBase, "RxVidPacks%d", kCounter},
        {kLostPacksBase, "", kCounter},  // looked up by id only
        {kDecInBase, "DecIn%d", kCounter},
        {kDecOutBase, "DecOut%d", kCounter},
        {kRenderOutBase, "RenderOut%d", kCounter},
        {kRenderSizeBase, "RenderSize%d", kValue},
    };
    // The id is the base plus the slot and the name follows the same number: slot 3 of the
    // kUserBase family gets id kUserBase + 3 and the name "User3".
    for (const Family& f : families) {
      for (int k = 0; k < kUserSlots; ++k) {
        char name[32];
        snprintf(name, sizeof(name), f.format, k);
        AddRow(f.base + k, name, f.kind);
      }
    }
    AddRow(kUserBase + kSharedSlot, "UserX", kValue);
    AddRow(kSdkRxBigVidPacksBase + kSharedSlot, "SdkRxVidPacksXBig", kCounter);
    AddRow(kSdkRxSmallVidPacksBase + kSharedSlot, "SdkRxVidPacksXSmall", kCounter);
    AddRow(kRxVidPacksBase + kSharedSlot, "RxVidPacksX", kCounter);
    AddRow(kDecInBase + kSharedSlot, "DecInX", kCounter);
    AddRow(kDecOutBase + kSharedSlot, "DecOutX", kCounter);
    AddRow(kRenderOutBase + kSharedSlot, "RenderOutX", kCounter);
    AddRow(kRenderSizeBase + kSharedSlot, "RenderSizeX", kValue);
    AddRow(kRenderOutLocal, "RenderOutLocal", kCounter);
    AddRow(kRenderSizeLocal, "RenderSizeLocal", kValue);
    AddRow(kPrPFrames, "PrPFrames", kCounter);
    AddRow(kPrPDuration, "PrPDuration", kCounter);
    AddRow(kCamOutFrames, "CamOutFrames", kCounter);
    AddRow(kEncInFrames, "EncInFrames", kCounter);
    AddRow(kEncOutFramesMaster, "EncOutFramesMaster", kCounter);
    AddRow(kEncOutFramesSmall, "EncOutFramesSmall", kCounter);
    AddRow(kToSendVPacksMaster, "ToSendVPacksMaster", kCounter);
    AddRow(kToSendVPacksSmall, "ToSendVPacksSmall", kCounter);
    AddRow(kSentVPacksMaster, "SentVPacksMaster", kCounter);
    AddRow(kSentVPacksSmall, "SentVPacksSmall", kCounter);
    AddRow(kSdkSentVPacksMaster, "SdkSentVPacksMaster", kCounter);
    AddRow(kSdkSentVPacksSmall, "SdkSentVPacksSmall", kCounter);
    AddRow(kReqCameraSize, "ReqCameraSize", kValue);
    AddRow(kReqCameraFps, "ReqCameraFps", kValue);
    AddRow(kCameraSize, "CameraSize", kValue);
    AddRow(kLocalVideoMuted, "LocalVideoMuted", kValue);
    AddRow(kDisableLocalVidTx, "DisableLocalVidTx", kValue);
    AddRow(kNoListener, "NoListener", kValue);
    AddRow(kVosTimeout, "vostimeout", kCounter);
    AddRow(kMyUid, "myuid", kValue);
  }

  Row* Find(int id) {
    // Ids arrive unchecked from setItem and countItem, so the range test here is what keeps the
    // index access inside its array.
    if (id < 0 || id > kHighestId) return nullptr;
    const int index = index_[id];
    return index < 0 ? nullptr : &rows_[index];
  }
  // -1 for a row that does not exist.
  int Get(int id) {
    const Row* row = Find(id);
    return row == nullptr ? -1 : row->value;
  }
  void Set(int id, int value) {
    // An id without a row is ignored silently, which is also what happens to a write made before
    // Build().
    if (Row* row = Find(id)) row->value = value;
  }
  void Add(int id, int delta) {
    if (Row* row = Find(id)) row->value += delta;
  }
  void ResetCounters() {
    // Walks the rows rather than the ids, so repeated rows are covered too.
    for (int i = 0; i < count_; ++i) {
      if (rows_[i].kind == kCounter) rows_[i].value = 0;
    }
  }

  // Receive sequence memory: uid -> last RTP sequence number (0: none).
  std::map<unsigned int, uint16_t>& last_sequence() { return last_sequence_; }

 private:
  // The id is used directly as a position in index_, so it must lie within 0 to kHighestId. Once
  // the array is full further rows are dropped, and their ids then read as -1 through Get().
  void AddRow(int id, const char* name, RowKind kind) {
    if (count_ >= kTableRows) return;
    Row& row = rows_[count_];
    row.id = id;
    snprintf(row.name, sizeof(row.name), "%s", name);
    row.kind = kind;
    row.value = 0;
    // A repeated id still takes a row, but the index stays on the first one, so Get, Set and Add
    // agree on a single row per id.
    if (index_[id] < 0) index_[id] = count_;
    ++count_;
  }

  std::unique_ptr<TavroRTC::CriticalSectionWrapper> lock_;
  bool enabled_ = false;
  bool built_ = false;
  std::array<Row, kTableRows> rows_{};
  int count_ = 0;
  // Row numbers are held in 16 bits, so kTableRows must not grow beyond what int16_t can index.
  std::array<int16_t, kHighestId + 1> index_;
  std::map<unsigned int, uint16_t> last_sequence_;
};

Table& table() {
  // C++ runs this initialisation once even if several threads arrive together, which matters
  // because the table's own lock does not exist before it.
  static Table* instance = new Table();  // lives for the process; threads may outlast main
  return *instance;
}

bool IsLocal(unsigned int uid) { return uid == 0 || uid == kLocalPreviewUid; }

// Caller holds the lock. The local user never owns a slot: its counts go to
// the shared slot rather than to whichever free slot holds uid 0.
int SlotOf(Table& t, unsigned int uid) {
  if (IsLocal(uid)) return kSharedSlot;
  for (int k = 0; k < kUserSlots; ++k) {
    // Uids are stored as int and cast back for comparison, so large ones still match: 4000000000
    // is held as -294967296 and returns to 4000000000.
    if (static_cast<unsigned int>(t.Get(kUserBase + k)) == uid) return k;
  }
  return kSharedSlot;
}

// Gives a slot's next holder a fresh start in these families, so it does not inherit the counts of
// the user before. Caller holds the lock.
void ResetSlotCounters(Table& t, int slot) {
  for (int base : {kRxVidPacksBase, kLostPacksBase, kDecInBase, kDecOutBase, kRenderOutBase}) {
    t.Set(base + slot, 0);
  }
}

// Caller holds the lock.
void AssignSlotLocked(Table& t, unsigned int uid) {
  if (IsLocal(uid)) return;
  // The search for an existing slot must finish before a free one is taken. Otherwise a user in
  // slot 5 would get a second slot as soon as slot 2 was released.
  for (int k = 0; k < kSharedSlot; ++k) {
    if (static_cast<unsigned int>(t.Get(kUserBase + k)) == uid) return;
  }
  for (int k = 0; k < kSharedSlot; ++k) {
    // A uid of 0 marks a free slot. If none is free nothing is assigned, and SlotOf() then sends
    // the user's counts to the shared slot.
    if (t.Get(kUserBase + k) == 0) {
      t.Set(kUserBase + k, static_cast<int>(uid));
      ResetSlotCounters(t, k);
      return;
    }
  }
}

// Assigns the uid's slot and adds one to the row of the family.
int CountForUser(unsigned int uid, int family_base) {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (!t.enabled()) return 0;
  AssignSlotLocked(t, uid);
  t.Add(family_base + SlotOf(t, uid), 1);
  return 0;
}

class ReportWriter {
 public:
  // The format attribute counts the implicit this as argument 1, hence 2 and 3.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Output beyond 511 characters is cut off by vsnprintf; keep this in mind when extending the
    // long local block of the report.
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    text_ += line;
    text_ += '\n';
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// Sizes are packed as width in the upper and height in the lower 16 bits: 1280x720 is stored as
// 83886800, from which High gives 1280 and Low gives 720. The unsigned cast keeps the shift from
// copying a sign bit into the width.
int High(int value) { return static_cast<int>(static_cast<uint32_t>(value) >> 16); }
int Low(int value) { return value & 0xFFFF; }

}  // namespace

int setItem(int id, int value) {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (t.enabled()) t.Set(id, value);
  return 0;
}

int countItem(int id) {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (t.enabled()) t.Add(id, 1);
  return 0;
}

// Frames and their time are added under one lock, so a report sees matching totals when it divides
// one by the other.
int addPreprocessTime(int ms) {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (!t.enabled()) return 0;
  t.Add(kPrPFrames, 1);
  t.Add(kPrPDuration, ms);
  return 0;
}

int assignUserSlot(unsigned int uid) {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (t.enabled()) AssignSlotLocked(t, uid);
  return 0;
}

// Sets the slot's uid back to 0, which makes it available to the next new user. Users counted in
// the shared slot have nothing to release.
int releaseUserSlot(unsigned int uid) {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (!t.enabled() || IsLocal(uid)) return 0;
  for (int k = 0; k < kSharedSlot; ++k) {
    if (static_cast<unsigned int>(t.Get(kUserBase + k)) == uid) {
      t.Set(kUserBase + k, 0);
      ResetSlotCounters(t, k);
    }
  }
  return 0;
}

int countDecodedFrame(unsigned int uid) { return CountForUser(uid, kDecInBase); }

int countDecoderOutput(unsigned int uid) { return CountForUser(uid, kDecOutBase); }

int countRenderedFrame(unsigned int uid, int width, int height) {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (!t.enabled()) return 0;
  // The mask keeps an oversized or negative height from spilling into the width bits.
  const int size = static_cast<int>((static_cast<uint32_t>(width) << 16) |
                                    (static_cast<uint32_t>(height) & 0xFFFF));
  // Local frames have rows of their own here, so they do not mix with the unknown users in the
  // shared slot.
  if (IsLocal(uid)) {
    t.Add(kRenderOutLocal, 1);
    t.Set(kRenderSizeLocal, size);
    return 0;
  }
  AssignSlotLocked(t, uid);
  const int slot = SlotOf(t, uid);
  t.Add(kRenderOutBase + slot, 1);
  t.Set(kRenderSizeBase + slot, size);
  return 0;
}

int countReceivedPacket(unsigned int uid, const uint8_t* data, int length, bool /*isLow*/) {
  // An RTP header is 12 bytes; anything this short is not a media packet.
  const int kMinCountedLength = 16;
  // The length test also guarantees that bytes 2 and 3, read below, exist.
  if (data == nullptr || length < kMinCountedLength) return 0;
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (!t.enabled()) return 0;
  AssignSlotLocked(t, uid);
  // The RTP sequence number is big-endian in bytes 2 and 3: 0x12 and 0x34 give 0x1234.
  const uint16_t sequence = static_cast<uint16_t>((data[2] << 8) | data[3]);
  // Memory is kept per uid rather than per slot, so users merged into the shared slot do not
  // produce false gaps against each other. A new uid starts at 0, meaning no predecessor.
  uint16_t& last = t.last_sequence()[uid];
  int missing = 0;
  // Only a forward jump counts as loss: after 100, packet 104 adds 3. A duplicate or lower number
  // adds nothing, nor does the wrap from 65535 to 0, because last + 1 is computed as int and gives
  // 65536.
  if (last != 0 && last + 1 < sequence) missing = sequence - last - 1;
  last = sequence;
  const int slot = SlotOf(t, uid);
  t.Add(kRxVidPacksBase + slot, 1);
  t.Add(kLostPacksBase + slot, missing);
  return 0;
}

int countSdkReceivedPacket(unsigned int uid, bool small) {
  return CountForUser(uid, small ? kSdkRxSmallVidPacksBase : kSdkRxBigVidPacksBase);
}

int countSdkSentPacket(unsigned int uid, bool small) {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  if (!t.enabled()) return 0;
  AssignSlotLocked(t, uid);
  t.Add(small ? kSdkSentVPacksSmall : kSdkSentVPacksMaster, 1);
  t.Set(kMyUid, static_cast<int>(uid));
  return 0;
}

int countVosTimeout() { return countItem(kVosTimeout); }

int enable() {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  // The rows must exist before counting is switched on. Turning it on again after disable()
  // continues from the values still in the table.
  t.Build();
  t.set_enabled(true);
  return 0;
}

int disable() {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  t.set_enabled(false);
  return 0;
}

// Reading and resetting happen under one hold of the lock, so no count can arrive between being
// printed and being zeroed.
std::string printReport() {
  Table& t = table();
  TavroRTC::CriticalSectionScoped guard(t.lock());
  t.Build();
  t.set_enabled(true);

  const int64_t now = TavroRTC::TickTime::MillisecondTimestamp();
  // Rows hold 32-bit ints, so the time is kept in two halves. The low half goes through uint32_t
  // because sign extension would otherwise overwrite the high half.
  const int64_t previous = static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(t.Get(kLastTimeStampHigh))) << 32) |
      static_cast<uint32_t>(t.Get(kLastTimeStampLow)));
  ReportWriter out;
  out.Line("Period: %d ms (%" PRId64 " - %" PRId64 ")", static_cast<int>(now - previous),
           previous, now);
  out.Line("uid: %u vosTimeout: %d", static_cast<unsigned int>(t.Get(kMyUid)),
           t.Get(kVosTimeout));
  for (int k = 0; k < kUserSlots; ++k) {
    const int uid = t.Get(kUserBase + k);
    // The shared slot is tested first because it is printed even when its uid row is 0; other
    // slots with uid 0 are free and skipped.
    if (k == kSharedSlot) {
      out.Line("++++++++Remote: merge all unknown users");
    } else if (uid != 0) {
      out.Line("++++++++Remote: uid=%u", static_cast<unsigned int>(uid));
    } else {
      continue;
    }
    const int size = t.Get(kRenderSizeBase + k);
    out.Line("  sdkRxBig=%d sdkRxSmall=%d Rx=%d lost=%d decInFrms=%d decOutFrms=%d "
             "renderInFrms=%d renderOutSize=%dx%d",
             t.Get(kSdkRxBigVidPacksBase + k), t.Get(kSdkRxSmallVidPacksBase + k),
             t.Get(kRxVidPacksBase + k), t.Get(kLostPacksBase + k), t.Get(kDecInBase + k),
             t.Get(kDecOutBase + k), t.Get(kRenderOutBase + k), High(size), Low(size));
  }
  const int duration = t.Get(kPrPDuration);
  // This is the rate preprocessing could sustain, not the camera rate: 30 frames that took 600 ms
  // give 50.0. The test avoids dividing by zero when no time was recorded.
  const double prp = duration == 0 ? 0.0 : t.Get(kPrPFrames) * 1000.0 / duration;
  out.Line("++++++++local:\n  setCam=%dx%d@%dfps camOut=%dx%d videoMuted=%d stopVidSent=%d "
           "camOutFrms=%d\n  encInFrms=%d encOutFrmsMaster=%d encOutFrmsSmall=%d "
           "willTxMaster=%d willTxSmall=%d TxMaster=%d TxSmall=%d sdkTxMaster=%d "
           "sdkTxSmall=%d\n  renderInFrms=%d renderOutSize=%dx%d prp=%.1ffps",
           High(t.Get(kReqCameraSize)), Low(t.Get(kReqCameraSize)), t.Get(kReqCameraFps),
           High(t.Get(kCameraSize)), Low(t.Get(kCameraSize)), t.Get(kLocalVideoMuted),
           t.Get(kDisableLocalVidTx), t.Get(kCamOutFrames), t.Get(kEncInFrames),
           t.Get(kEncOutFramesMaster), t.Get(kEncOutFramesSmall), t.Get(kToSendVPacksMaster),
           t.Get(kToSendVPacksSmall), t.Get(kSentVPacksMaster), t.Get(kSentVPacksSmall),
           t.Get(kSdkSentVPacksMaster), t.Get(kSdkSentVPacksSmall), t.Get(kRenderOutLocal),
           High(t.Get(kRenderSizeLocal)), Low(t.Get(kRenderSizeLocal)), prp);
  out.Line("nolistener=%d", t.Get(kNoListener));

  t.ResetCounters();
  // Stores the same time that was printed as the end of this period, so the next one starts
  // exactly there. For example 4294967301 is split into high 1 and low 5.
  t.Set(kLastTimeStampHigh, static_cast<int>(static_cast<uint64_t>(now) >> 32));
  t.Set(kLastTimeStampLow, static_cast<int>(static_cast<uint32_t>(now)));
  // The caller gets its own copy: a later report never changes this one.
  return std::move(out.text());
}

}  // namespace VideoStatistics
}  // namespace media
}  // namespace tavro
