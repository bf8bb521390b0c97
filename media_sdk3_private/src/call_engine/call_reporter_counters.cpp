// The call reporter's counters: the call's event counters, the counters the host supplies, the
// per-peer counters with their priorities, and the media statistics that feed them.
#include <algorithm>

#include "call_engine/call_context.h"
#include "call_engine/call_manager.h"
#include "call_engine/call_reporter.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

using commons::log;

namespace {

// The client role counts only in this profile. With profile 0 or 2, getRoleCounterIds picks its
// counter ids without looking at the role.
constexpr int kProfileLive = 1;
constexpr int kRoleBroadcaster = 1;
constexpr int kRoleAudience = 2;
// Both ends belong to the range the host may use: 3000 and 3999 pass, while 2999 and 4000 are
// skipped with a warning.
constexpr int kFirstExternalCounter = 3000;
constexpr int kLastExternalCounter = 3999;
// Ids from here on are not limited by the report level.
constexpr int kFirstUnlimitedPeerCounter = 200;

// Indices that are always due (other networks) and the only candidates on 2G.
bool alwaysDue(int index) {
  // A listed index is due even when its value has not changed since the last report. The report
  // level still applies to it in reportCounters, so index 64, whose row has priority 30, stays out
  // at level 20.
  switch (index) {
    case 8: case 11: case 20: case 21: case 43: case 52: case 62: case 63: case 64: case 65: case 66: case 67:
    case 68:
      return true;
    default:
      return false;
  }
}

// Being listed here is not enough: on 2G shouldReport also asks for a changed value. Rows of
// priority 0, such as index 8, never come to this test, because reportCounters adds them without
// calling shouldReport.
bool candidateOn2G(int index) {
  switch (index) {
    case 15: case 16: case 43: case 52: case 62: case 63: case 66: case 67: case 68:
      return true;
    default:
      return false;
  }
}

// One row of the local or remote video counter table: counter id and the value's position.
struct StatRow {
  int id;
  int value;
};

// The same rows drive both the combining in onVideoStat and the sending in onLocalVideoStat, so a
// new row takes part in both. Their order matters for sending, because addPeerCounter takes
// nothing more once a report holds 16 items.
const StatRow kLocalRows[] = {{83, 4},  {84, 5},   {88, 11},  {89, 12},  {85, 1},   {86, 2},
                              {87, 6},  {90, 15},  {91, 16},  {92, 17},  {109, 18}, {110, 19},
                              {111, 20}, {186, 32}, {189, 33}, {190, 34}};
// Values 30 and 31 have no row above because their counter ids are not fixed: getRoleCounterIds
// derives them from the channel profile and the role.
constexpr int kLocalRoleFirstValue = 30;
constexpr int kLocalRoleSecondValue = 31;

// Remote rows after the stream set (chosen by bit 0 of value 10).
const int kLowStreamIds[4] = {93, 94, 95, 96};
// Both sets describe the same four values, 3, 4, 6 and 7. Position by position their algorithms
// agree (average, average, first, first), so the set a single sample selects does not alter how
// the values combine.
const int kHighStreamIds[4] = {135, 136, 137, 138};
const int kStreamValues[4] = {3, 4, 6, 7};
const StatRow kRemoteRows[] = {{97, 2},  {98, 8},  {99, 10}, {100, 11}, {172, 12},
                               {112, 13}, {170, 22}, {75, 23}, {139, 24}, {191, 27}};
constexpr int kRemoteRoleFirstValue = 25;
constexpr int kRemoteRoleSecondValue = 26;
constexpr int kHalvedRemoteValue = 12;

// Values of the records by position. A value stored into a 16-bit field keeps its low bits.
int localValue(const protocol::PLocalVideoStat& s, int n) {
  // Positions run from 1 to 34. A position outside them reads as 0 here and is ignored by
  // setLocalValue, so a mistyped row raises no error; a new field needs a case in both switches.
  switch (n) {
    case 1: return s.value1;   case 2: return s.value2;   case 3: return s.value3;   case 4: return s.value4;
    case 5: return s.value5;   case 6: return s.value6;   case 7: return s.value7;   case 8: return s.value8;
    case 9: return s.value9;   case 10: return s.value10; case 11: return s.value11; case 12: return s.value12;
    case 13: return s.value13; case 14: return s.value14; case 15: return s.value15; case 16: return s.value16;
    case 17: return s.value17; case 18: return s.value18; case 19: return s.value19; case 20: return s.value20;
    case 21: return s.value21; case 22: return s.value22; case 23: return s.value23; case 24: return s.value24;
    case 25: return s.value25; case 26: return s.value26; case 27: return s.value27; case 28: return s.value28;
    case 29: return s.value29; case 30: return s.value30; case 31: return s.value31; case 32: return s.value32;
    case 33: return s.value33; case 34: return s.value34;
    default: return 0;
  }
}

void setLocalValue(protocol::PLocalVideoStat& s, int n, int v) {
  auto u16 = [v] { return static_cast<uint16_t>(v); };
  switch (n) {
    case 1: s.value1 = u16(); break;   case 2: s.value2 = u16(); break;   case 3: s.value3 = v; break;
    case 4: s.value4 = v; break;       case 5: s.value5 = v; break;       case 6: s.value6 = v; break;
    case 7: s.value7 = v; break;       case 8: s.value8 = u16(); break;   case 9: s.value9 = u16(); break;
    case 10: s.value10 = v; break;     case 11: s.value11 = v; break;     case 12: s.value12 = v; break;
    case 13: s.value13 = v; break;     case 14: s.value14 = v; break;     case 15: s.value15 = v; break;
    case 16: s.value16 = v; break;     case 17: s.value17 = v; break;     case 18: s.value18 = v; break;
    case 19: s.value19 = v; break;     case 20: s.value20 = v; break;     case 21: s.value21 = u16(); break;
    case 22: s.value22 = u16(); break; case 23: s.value23 = u16(); break; case 24: s.value24 = u16(); break;
    case 25: s.value25 = u16(); break; case 26: s.value26 = u16(); break; case 27: s.value27 = u16(); break;
    case 28: s.value28 = u16(); break; case 29: s.value29 = u16(); break; case 30: s.value30 = u16(); break;
    case 31: s.value31 = u16(); break; case 32: s.value32 = v; break;     case 33: s.value33 = u16(); break;
    case 34: s.value34 = u16(); break;
    default: break;
  }
}

int remoteValue(const protocol::PRemoteVideoStat& s, int n) {
  switch (n) {
    case 1: return static_cast<int>(s.uid); case 2: return s.value2;   case 3: return s.value3;
    case 4: return s.value4;   case 5: return s.value5;   case 6: return s.value6;   case 7: return s.value7;
    case 8: return s.value8;   case 9: return s.value9;   case 10: return s.value10; case 11: return s.value11;
    case 12: return s.value12; case 13: return s.value13; case 14: return s.value14; case 15: return s.value15;
    case 16: return s.value16; case 17: return s.value17; case 18: return s.value18; case 19: return s.value19;
    case 20: return s.value20; case 21: return s.value21; case 22: return s.value22; case 23: return s.value23;
    case 24: return s.value24; case 25: return s.value25; case 26: return s.value26; case 27: return s.value27;
    default: return 0;
  }
}

void setRemoteValue(protocol::PRemoteVideoStat& s, int n, int v) {
  auto u16 = [v] { return static_cast<uint16_t>(v); };
  // There is no case 1, although remoteValue can read that position: it is the uid, the key by
  // which onVideoStat matches samples to peers, and must not be overwritten by a combined value.
  switch (n) {
    case 2: s.value2 = v; break;       case 3: s.value3 = v; break;       case 4: s.value4 = v; break;
    case 5: s.value5 = v; break;       case 6: s.value6 = u16(); break;   case 7: s.value7 = u16(); break;
    case 8: s.value8 = v; break;       case 9: s.value9 = v; break;       case 10: s.value10 = v; break;
    case 11: s.value11 = v; break;     case 12: s.value12 = v; break;     case 13: s.value13 = v; break;
    case 14: s.value14 = v; break;     case 15: s.value15 = v; break;     case 16: s.value16 = u16(); break;
    case 17: s.value17 = u16(); break; case 18: s.value18 = u16(); break; case 19: s.value19 = u16(); break;
    case 20: s.value20 = u16(); break; case 21: s.value21 = u16(); break; case 22: s.value22 = u16(); break;
    case 23: s.value23 = u16(); break; case 24: s.value24 = u16(); break; case 25: s.value25 = u16(); break;
    case 26: s.value26 = u16(); break; case 27: s.value27 = v; break;
    default: break;
  }
}

// The algorithm of a counter id; an id without a property combines by average. The table is
// only read: adding a row here would make an undefined id reportable from then on.
CounterAlgo algoOf(int id) {
  // The lookup uses find because operator[] would insert a row for an unknown id. Id 97 takes the
  // average path here, and shouldPeerReport later refuses it for the same lack of a row.
  const auto& table = CallReporter::peerCounterProperties();
  auto it = table.find(id);
  return it == table.end() ? COUNTER_ALGO_AVERAGE : it->second.algo;
}

// Starts a counter report with an empty item list. The flags are raised by hand because callers
// fill the header and the items in place, through references, and no __set_ call would mark these
// members as present.
wexil::ReportItem counterItem() {
  wexil::ReportItem item;
  item.uri = 1000;
  item.__isset.trelmCounter = true;
  item.trelmCounter.__isset.items = true;
  item.trelmCounter.__isset.header = true;
  return item;
}

}  // namespace

// ---- Tables --------------------------------------------------------------------------------------

const std::multimap<int32_t, CounterId>& CallReporter::callCounterTable() {
  // The row order within a priority is part of the behaviour: reportCounters walks from the top
  // and stops when the report is full, so rows further down wait longer when many counters are
  // due.
  static const std::multimap<int32_t, CounterId> table = [] {
    struct Row {
      int priority;
      int index;
      int id;
    };
    static const Row rows[] = {
        {0, 43, 25},   {0, 62, 36},   {0, 63, 37},   {0, 8, 147},   {0, 11, 148},  {0, 120, 184}, {0, 121, 185},
        {5, 15, 12},   {5, 16, 13},   {5, 17, 14},   {5, 18, 15},   {5, 39, 18},   {5, 20, 19},   {5, 21, 20},
        {5, 40, 180},  {5, 41, 181},  {5, 9, 187},   {5, 10, 188},
        {10, 3, 4},    {10, 4, 5},    {10, 5, 6},    {10, 6, 7},    {10, 22, 21},  {10, 44, 26},  {10, 45, 27},
        {10, 74, 45},  {10, 73, 49},  {10, 77, 171}, {10, 91, 62},  {10, 30, 101}, {10, 75, 119}, {10, 76, 120},
        {10, 59, 134}, {10, 47, 144}, {10, 46, 145}, {10, 38, 146},
        {20, 13, 1},   {20, 14, 2},   {20, 2, 3},    {20, 7, 8},    {20, 12, 9},   {20, 26, 10},  {20, 19, 16},
        {20, 24, 22},  {20, 25, 23},  {20, 42, 24},  {20, 48, 30},  {20, 49, 31},  {20, 51, 32},  {20, 52, 33},
        {20, 53, 34},  {20, 54, 35},  {20, 66, 40},  {20, 67, 41},  {20, 68, 43},  {20, 69, 44},  {20, 70, 46},
        {20, 71, 47},  {20, 72, 48},  {20, 89, 60},  {20, 90, 61},  {20, 92, 63},  {20, 93, 64},  {20, 94, 65},
        {20, 95, 66},  {20, 103, 73}, {20, 106, 76}, {20, 107, 77}, {20, 110, 79}, {20, 32, 126}, {20, 33, 127},
        {20, 34, 128}, {20, 35, 129}, {20, 112, 130}, {20, 113, 131}, {20, 116, 132}, {20, 117, 133},
        {20, 96, 149}, {20, 60, 173}, {20, 61, 174}, {20, 50, 179}, {20, 118, 182}, {20, 119, 183},
        {30, 64, 38},  {30, 65, 39},  {30, 80, 52},  {30, 82, 54},  {30, 84, 56},  {30, 85, 57},  {30, 87, 59},
        {30, 97, 67},  {30, 100, 70}, {30, 108, 78}, {30, 111, 80}, {30, 114, 81}, {30, 115, 82}, {30, 31, 102},
        {30, 109, 103}, {30, 88, 104}, {30, 55, 105}, {30, 56, 106}, {30, 57, 107}, {30, 58, 108}, {30, 36, 117},
        {30, 37, 118}, {30, 23, 121},
        {40, 27, 11},
    };
    std::multimap<int32_t, CounterId> t;
    // A multimap keeps equal keys in insertion order.
    for (const Row& r : rows) t.emplace(r.priority, CounterId{r.index, r.id});
    return t;
  }();
  return table;
}

const std::unordered_map<int32_t, PeerCounterProperty>& CallReporter::peerCounterProperties() {
  static const std::unordered_map<int32_t, PeerCounterProperty> table = [] {
    struct Group {
      int priority;
      CounterAlgo algo;
      std::vector<int> ids;
    };
    // The priority 0 group holds all the ids that getRoleCounterIds can return. They are therefore
    // summed over a video cycle and pass shouldPeerReport at any level and on any network. A new
    // role id has to be added here too, or it would be averaged and then refused.
    const Group groups[] = {
        {0, COUNTER_ALGO_SUM, {152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168,
                               169, 175, 176, 177, 178}},
        {5, COUNTER_ALGO_FIRST, {186}},
        {10, COUNTER_ALGO_AVERAGE, {83, 84, 90, 92, 93, 94, 100, 139, 172}},
        {10, COUNTER_ALGO_FIRST, {189, 190, 191}},
        {10, COUNTER_ALGO_MAX, {91, 98}},
        {20, COUNTER_ALGO_AVERAGE, {75, 87, 88, 89, 122, 125, 135, 136, 170, 200, 201, 203, 204}},
        {20, COUNTER_ALGO_FIRST, {85, 86, 95, 96, 99, 109, 137, 138}},
        {30, COUNTER_ALGO_AVERAGE, {110, 123, 124, 202, 205, 206}},
        {40, COUNTER_ALGO_AVERAGE, {111, 112}},
    };
    std::unordered_map<int32_t, PeerCounterProperty> t;
    for (const Group& g : groups)
      for (int id : g.ids) t[id] = PeerCounterProperty{g.priority, g.algo};
    return t;
  }();
  return table;
}

// ---- Event counters ------------------------------------------------------------------------------

void CallReporter::incEventCounter(int index, int delta) {
  // An index outside 0 to 121 is ignored without a log line, which keeps a caller's wrong index
  // from writing past the counters.
  if (index >= 0 && index < kEventCounterCount) eventCounters_[static_cast<size_t>(index)] += delta;
}

void CallReporter::setEventCounter(int index, int value) {
  // Overwrites instead of adding, so a change can also be taken back: if 5 was last reported, a
  // counter raised to 7 and set to 5 again before the next report no longer counts as changed.
  if (index >= 0 && index < kEventCounterCount) eventCounters_[static_cast<size_t>(index)] = value;
}

// Compares the counter with the snapshot taken by doneReportCounters. On 2G the always-due list
// has no effect: index 20, unchanged, is due on other networks, but on 2G it is not sent even
// after a change.
bool CallReporter::shouldReport(int index) const {
  if (index < 0 || index >= kEventCounterCount) return false;
  const size_t i = static_cast<size_t>(index);
  const bool changed = eventCounters_[i] != reportedCounters_[i];
  if (context_.networkType() == commons::network::kNetwork2G) return candidateOn2G(index) && changed;
  return alwaysDue(index) || changed;
}

void CallReporter::reportCounters() {
  wexil::ReportItem item = counterItem();
  std::vector<wexil::TrelmCounterItem>& items = item.trelmCounter.items;
  const int level = context_.parameters().misc.reportLevel.value;
  // Counters the walk did not reach keep their last snapshot, so they stay due.
  std::vector<bool> reached(kEventCounterCount, true);
  // Indices without a table row keep the initial true, so their snapshot follows the current value
  // after each report. Only indices with a row can stay due.
  for (const auto& row : callCounterTable()) reached[static_cast<size_t>(row.second.index)] = false;
  for (const auto& row : callCounterTable()) {
    // The size is tested before an item is added, so a report can hold 31 items: with 30 the walk
    // goes on, with 31 it stops. Rows behind the stop are not marked as reached and compete again
    // in the next report.
    if (items.size() > kMaxCounterItems) break;
    const int priority = row.first;
    const CounterId& c = row.second;
    // Marked before the filter below, so a row held back by the level or the network also counts
    // as handled. Its current value enters the snapshot without being sent, and only a later
    // change makes it count as changed again.
    reached[static_cast<size_t>(c.index)] = true;
    // Priority 0 rows go into each report, changed or not. The others need a priority no higher
    // than the level and must be due: at level 20 a changed counter of priority 30 is passed over.
    if (priority != 0 && !(priority <= level && shouldReport(c.index))) continue;
    wexil::TrelmCounterItem i;
    i.__set_id(c.id);
    i.__set_value(eventCounters_[static_cast<size_t>(c.index)]);
    items.push_back(i);
    if (commons::debug_log_on())
      log(commons::log_debug, "priority: %d, id: %d, index: %d, value: %d", priority, c.id, c.index,
          eventCounters_[static_cast<size_t>(c.index)]);
  }
  // Cannot be true while the table has rows of priority 0, since those are added without a
  // condition; it matters only for a table without them.
  if (items.empty()) return;
  fillReportHeader(item.trelmCounter.header, context_, false);
  // The result of the send is not looked at. The snapshot moves on in either case, so the values
  // of a failed send are not due again unless they change.
  sendReportItem(item, reportService(context_.rtcContext()), 20, 2);
  doneReportCounters(reached);
}

void CallReporter::doneReportCounters(const std::vector<bool>& rowsReached) {
  // The signal goes out before the snapshot is taken. If a slot sets a reached counter, for
  // example back to zero, the new value becomes the reported one and the reset itself does not
  // make the counter due.
  context_.signals().countersReportedSignal.emit();
  for (size_t i = 0; i < eventCounters_.size(); ++i) {
    // An index beyond the end of rowsReached counts as reached, so an empty vector marks all
    // counters as reported.
    if (i >= rowsReached.size() || rowsReached[i]) reportedCounters_[i] = eventCounters_[i];
  }
}

// Sends counters the host supplies, checking nothing but the id range: no report level, no
// comparison with earlier values and no item limit. A bad id drops only its own counter, and the
// report is sent even if none is left.
int CallReporter::sendExternalWexilCounters(const protocol::CmdReportWexilCounters& counters) {
  wexil::ReportItem item = counterItem();
  for (const auto& counter : counters.counters) {
    if (counter.id < kFirstExternalCounter || counter.id > kLastExternalCounter) {
      log(commons::log_warning, "[cr] skip invalid external counter %d value %d", counter.id, counter.value);
      continue;
    }
    wexil::TrelmCounterItem i;
    i.__set_id(counter.id);
    i.__set_value(counter.value);
    i.__set_tagErrorCode(kTagErrorCode);
    item.trelmCounter.items.push_back(i);
  }
  fillReportHeader(item.trelmCounter.header, context_, false);
  // The peer is set after fillReportHeader has filled the common part. The widening cast keeps the
  // unsigned uid intact: 4000000000 stays positive instead of turning negative as a 32-bit int
  // would.
  item.trelmCounter.header.__set_peer(static_cast<int64_t>(counters.uid));
  return sendReportItem(item, reportService(context_.rtcContext()), 20, 2);
}

// ---- Peer counters -----------------------------------------------------------------------------------

bool CallReporter::shouldPeerReport(unsigned int uid, int id, int value) const {
  const auto& table = peerCounterProperties();
  auto it = table.find(id);
  if (it == table.end()) {
    log(commons::log_warning, "peer uid %u counter %d not defined.", uid, id);
    return false;
  }
  // Comes before the level and network tests, so priority 0 counters skip both.
  if (it->second.priority == 0) return true;
  // With level 20, id 110 (priority 30) is refused here, while id 202 has the same priority and
  // passes because it is not below 200.
  if (id < kFirstUnlimitedPeerCounter && it->second.priority > context_.parameters().misc.reportLevel.value)
    return false;
  if (context_.networkType() != commons::network::kNetwork2G) return true;
  // On 2G a value must be new or changed, and the peer must already have some recorded value. For
  // a peer with none, only priority 0 counters get through; the first of them creates the record,
  // and from then on the peer's other counters can pass as well.
  auto peer = peerCounterValues_.find(uid);
  if (peer == peerCounterValues_.end() || peer->second.empty()) return false;
  auto last = peer->second.find(id);
  return last == peer->second.end() || last->second != value;
}

void CallReporter::addPeerCounter(unsigned int uid, int id, int value, std::vector<wexil::TrelmCounterItem>& items) {
  // The limit is tested first so that a value without room is not recorded below as reported.
  // Callers may go on adding; further values are dropped silently.
  if (items.size() >= kMaxPeerCounterItems) return;
  if (!shouldPeerReport(uid, id, value)) return;
  wexil::TrelmCounterItem i;
  i.__set_id(id);
  i.__set_value(value);
  i.__set_tagErrorCode(kTagErrorCode);
  items.push_back(i);
  // Recorded when the item is queued, before anything is sent, and on all networks. After a change
  // to 2G the comparison in shouldPeerReport therefore starts from the latest queued values.
  auto& values = peerCounterValues_[uid];
  if (values.empty()) values.reserve(10);
  values[id] = value;
}

bool CallReporter::getRoleCounterIds(int& first, int& second, ROLE_COUNTER_TYPE type) const {
  // The outer index is the case chosen below, the inner one the ROLE_COUNTER_TYPE, so the enum's
  // values must keep matching the column order. The last two cases share the uplink pair 168 and
  // 169.
  static const struct {
    int ids[3][2];
    const char* labels[3];
  } kCases[4] = {
      {{{156, 157}, {152, 153}, {154, 155}},
       {"VIDEO_LOCAL_UPLINK communication", "VIDEO_REMOTE_DOWNLINK communication",
        "AUDIO_REMOTE_DOWNLINK communication"}},
      {{{162, 163}, {158, 159}, {160, 161}},
       {"VIDEO_LOCAL_UPLINK Broadcaster", "VIDEO_REMOTE_DOWNLINK Broadcaster", "AUDIO_REMOTE_DOWNLINK Broadcaster"}},
      {{{168, 169}, {164, 165}, {166, 167}},
       {"VIDEO_LOCAL_UPLINK VIP Audience", "VIDEO_REMOTE_DOWNLINK VIP Audience",
        "AUDIO_REMOTE_DOWNLINK VIP Audience"}},
      {{{168, 169}, {175, 176}, {177, 178}},
       {"VIDEO_LOCAL_UPLINK Audience", "VIDEO_REMOTE_DOWNLINK Audience", "AUDIO_REMOTE_DOWNLINK Audience"}},
  };
  // The type is used as an array index and so must be checked. When the method returns false,
  // first and second are left as they were, and callers then leave out the role pair altogether.
  if (type < VIDEO_LOCAL_UPLINK || type > AUDIO_REMOTE_DOWNLINK) return false;
  const int profile = context_.channelProfile();
  const int role = context_.clientRole();
  int c;
  // For example, profile 1 with role 1 selects case 1, and VIDEO_REMOTE_DOWNLINK gives 158 and
  // 159; if becameBroadcaster() holds, case 2 gives 164 and 165. Any other profile, or another
  // role in profile 1, has no pair.
  if (profile == 0 || profile == 2)
    c = 0;
  else if (profile == kProfileLive && role == kRoleBroadcaster)
    c = context_.becameBroadcaster() ? 2 : 1;
  else if (profile == kProfileLive && role == kRoleAudience)
    c = 3;
  else
    return false;
  first = kCases[c].ids[type][0];
  second = kCases[c].ids[type][1];
  if (commons::debug_log_on()) log(commons::log_debug, "[cr] %s", kCases[c].labels[type]);
  return true;
}

// sampleCount is the number of samples already in the accumulated value, not counting the new one.
// It is 1 for the second sample of a cycle and 2 for the third; the first is copied in without a
// call.
int calcPeerCounterStat(CounterAlgo algo, int sampleCount, int sample, int accumulated) {
  int result;
  switch (algo) {
    case COUNTER_ALGO_FIRST:
      // The accumulator was seeded with the first sample, so leaving it alone keeps that sample's
      // value.
      result = accumulated;
      break;
    case COUNTER_ALGO_MAX:
      result = std::max(accumulated, sample);
      break;
    case COUNTER_ALGO_SUM:
      result = accumulated + sample;
      break;
    default: {
      // The average is kept as a plain sum until the third sample, then divided once, and the
      // added 1 rounds to the nearest whole number for values from zero up. Samples 10, 10 and 12
      // give 20, then 32, then 33 / 3 = 11; without the 1 the result would be 10.
      int s = accumulated + sample;
      result = sampleCount == 2 ? (s + 1) / 3 : s;
      break;
    }
  }
  if (commons::debug_log_on())
    log(commons::log_debug, "STAT, type: %d, sigCnt: %d, stat: %d, calcStat: %d", static_cast<int>(algo), sampleCount,
        sample, result);
  return result;
}

// ---- Media statistics ----------------------------------------------------------------------------

void CallReporter::onVideoStat(const protocol::PVideoStats& stats) {
  if (commons::debug_log_on()) log(commons::log_debug, "onVideoStat VIDEO STATE cnt %d", videoStatSamples_);
  // The first sample replaces whatever the last cycle left behind. It is copied whole, so values
  // that no row names keep the first sample's reading for the entire cycle.
  if (videoStatSamples_ == 0) {
    localVideoAccumulator_ = stats.local;
    remoteVideoAccumulator_.assign(stats.remotes.begin(), stats.remotes.end());
  } else {
    const int n = videoStatSamples_;
    protocol::PLocalVideoStat& acc = localVideoAccumulator_;
    for (const StatRow& row : kLocalRows)
      setLocalValue(acc, row.value,
                    calcPeerCounterStat(algoOf(row.id), n, localValue(stats.local, row.value), localValue(acc, row.value)));
    int first = 0;
    int second = 0;
    // All role pairs use the sum, so values 30 and 31 become totals of the cycle: samples 4, 5 and
    // 6 end as 15, not 5.
    if (getRoleCounterIds(first, second, VIDEO_LOCAL_UPLINK)) {
      setLocalValue(acc, kLocalRoleFirstValue,
                    calcPeerCounterStat(algoOf(first), n, localValue(stats.local, kLocalRoleFirstValue),
                                        localValue(acc, kLocalRoleFirstValue)));
      setLocalValue(acc, kLocalRoleSecondValue,
                    calcPeerCounterStat(algoOf(second), n, localValue(stats.local, kLocalRoleSecondValue),
                                        localValue(acc, kLocalRoleSecondValue)));
    }
    // Built from peers found in both the accumulator and this sample, followed by peers new in
    // this sample. A peer missing from the sample is not carried over, so its partial figures are
    // never reported.
    std::list<protocol::PRemoteVideoStat> combined;
    for (protocol::PRemoteVideoStat& a : remoteVideoAccumulator_) {
      for (const protocol::PRemoteVideoStat& s : stats.remotes) {
        if (s.uid != a.uid) continue;
        const int* streamIds = (s.value10 & 1) ? kHighStreamIds : kLowStreamIds;
        for (int k = 0; k < 4; ++k)
          setRemoteValue(a, kStreamValues[k],
                         calcPeerCounterStat(algoOf(streamIds[k]), n, remoteValue(s, kStreamValues[k]),
                                             remoteValue(a, kStreamValues[k])));
        for (const StatRow& row : kRemoteRows) {
          int sample = remoteValue(s, row.value);
          if (row.value == kHalvedRemoteValue) sample /= 2;
          setRemoteValue(a, row.value, calcPeerCounterStat(algoOf(row.id), n, sample, remoteValue(a, row.value)));
        }
        if (getRoleCounterIds(first, second, VIDEO_REMOTE_DOWNLINK)) {
          setRemoteValue(a, kRemoteRoleFirstValue,
                         calcPeerCounterStat(algoOf(first), n, remoteValue(s, kRemoteRoleFirstValue),
                                             remoteValue(a, kRemoteRoleFirstValue)));
          setRemoteValue(a, kRemoteRoleSecondValue,
                         calcPeerCounterStat(algoOf(second), n, remoteValue(s, kRemoteRoleSecondValue),
                                             remoteValue(a, kRemoteRoleSecondValue)));
        }
        combined.push_back(a);
      }
    }
    for (const protocol::PRemoteVideoStat& s : stats.remotes) {
      // Looks in the accumulator as it was before this sample. A peer not found there has nothing
      // to combine with, so its values are taken unchanged.
      bool known = std::any_of(remoteVideoAccumulator_.begin(), remoteVideoAccumulator_.end(),
                               [&s](const protocol::PRemoteVideoStat& a) { return a.uid == s.uid; });
      if (!known) combined.push_back(s);
    }
    remoteVideoAccumulator_.swap(combined);
  }
  ++videoStatSamples_;
  // A cycle normally ends with the third sample. When the call manager asks for quick reports, it
  // ends with the current one, and if that holds throughout, each sample is reported uncombined.
  // Without a call manager the three-sample cycle applies.
  bool quick = false;
  if (videoStatSamples_ < 3) {
    CallManager* manager = context_.callManager();
    quick = manager && manager->isQuickWexilReport();
  }
  if (videoStatSamples_ >= 3 || quick) {
    // Reset before the reports go out, so the next sample starts a new cycle. The accumulators are
    // not cleared; that sample overwrites them.
    videoStatSamples_ = 0;
    onLocalVideoStat(localVideoAccumulator_);
    for (const protocol::PRemoteVideoStat& r : remoteVideoAccumulator_) onRemoteVideoStat(r);
    if (commons::debug_log_on()) log(commons::log_debug, "onVideoStat end %d", videoStatSamples_);
  }
}

int CallReporter::sendCounterReport(wexil::ReportItem& item, ReportLevel level) {
  return sendReportItem(item, reportService(context_.rtcContext()), level, 2);
}

void CallReporter::onLocalVideoStat(const protocol::PLocalVideoStat& local) {
  wexil::ReportItem item = counterItem();
  auto& items = item.trelmCounter.items;
  // The local side is filed under uid 0, and the header gets no peer. At level 20 the rows 110
  // (priority 30) and 111 (priority 40) drop out, which leaves 14 of the 16 rows and two places
  // for the role pair.
  for (const StatRow& row : kLocalRows) addPeerCounter(0, row.id, localValue(local, row.value), items);
  int first = 0;
  int second = 0;
  if (getRoleCounterIds(first, second, VIDEO_LOCAL_UPLINK)) {
    addPeerCounter(0, first, localValue(local, kLocalRoleFirstValue), items);
    addPeerCounter(0, second, localValue(local, kLocalRoleSecondValue), items);
  }
  fillReportHeader(item.trelmCounter.header, context_, false);
  sendCounterReport(item, 20);
}

void CallReporter::onRemoteVideoStat(const protocol::PRemoteVideoStat& remote) {
  wexil::ReportItem item = counterItem();
  auto& items = item.trelmCounter.items;
  const unsigned uid = remote.uid;
  // Value 10 is combined with the first-sample rule of id 99, so its bit 0 is a real flag from the
  // first sample and not a bit of an average. Changing that algorithm would break the choice of
  // the stream set.
  const int* streamIds = (remote.value10 & 1) ? kHighStreamIds : kLowStreamIds;
  for (int k = 0; k < 4; ++k) addPeerCounter(uid, streamIds[k], remoteValue(remote, kStreamValues[k]), items);
  // Four stream values, ten rows and the role pair make 16 candidates. Id 97 is refused for want
  // of a property, so at most 15 items are sent and the pair at the end still fits.
  for (const StatRow& row : kRemoteRows) addPeerCounter(uid, row.id, remoteValue(remote, row.value), items);
  int first = 0;
  int second = 0;
  if (getRoleCounterIds(first, second, VIDEO_REMOTE_DOWNLINK)) {
    addPeerCounter(uid, first, remoteValue(remote, kRemoteRoleFirstValue), items);
    addPeerCounter(uid, second, remoteValue(remote, kRemoteRoleSecondValue), items);
  }
  fillReportHeader(item.trelmCounter.header, context_, false);
  item.trelmCounter.header.__set_peer(static_cast<int64_t>(uid));
  sendCounterReport(item, 20);
}

void CallReporter::onAudioStat(const protocol::PAudioReport_v4& report, const signal::AudioReportData2& data) {
  wexil::ReportItem item = counterItem();
  int first = 0;
  int second = 0;
  // Audio has no three-sample cycle: each call sends its own report with the pair as received.
  // Without a pair for the current profile and role the report still goes out, with no items.
  if (getRoleCounterIds(first, second, AUDIO_REMOTE_DOWNLINK)) {
    addPeerCounter(report.peer, first, static_cast<int>(data.value1), item.trelmCounter.items);
    addPeerCounter(report.peer, second, data.value2, item.trelmCounter.items);
  }
  fillReportHeader(item.trelmCounter.header, context_, false);
  item.trelmCounter.header.__set_peer(static_cast<int64_t>(report.peer));
  sendCounterReport(item, 20);
}

void CallReporter::onDataStreamListenerStat(unsigned int uid, unsigned short streamId,
                                            const protocol::simple_receive_stat_data& stat) {
  // Only the low 14 bits carry the stream number, so 0x8003 counts as stream 3. Numbers outside 1
  // to 5 end here without a report.
  const int s = streamId & 0x3FFF;
  if (s < 1 || s > 5) return;
  wexil::ReportItem item = counterItem();
  auto& items = item.trelmCounter.items;
  // As s is at least 1, these ids start at 200 and are not held back by the report level. Stream 1
  // uses 200 to 203.
  addPeerCounter(uid, 199 + s, stat.bandwidth, items);
  addPeerCounter(uid, 200 + s, stat.packetRate, items);
  // Delay and jitter95 are added together and reported as a single counter.
  addPeerCounter(uid, 201 + s, stat.delay + stat.jitter95, items);
  addPeerCounter(uid, 202 + s, stat.lost, items);
  fillReportHeader(item.trelmCounter.header, context_, false);
  item.trelmCounter.header.__set_peer(static_cast<int64_t>(uid));
  sendCounterReport(item, 20);
}

void CallReporter::onStreamMessageError(const signal::DataStreamEventData& event) {
  const int s = event.streamId & 0x3FFF;
  if (s < 1 || s > 5) return;
  wexil::ReportItem item = counterItem();
  auto& items = item.trelmCounter.items;
  // For stream 1 the code, missed and cached figures become counters 204, 205 and 206.
  addPeerCounter(event.uid, 203 + s, event.code, items);
  addPeerCounter(event.uid, 204 + s, event.missed, items);
  addPeerCounter(event.uid, 205 + s, event.cached, items);
  fillReportHeader(item.trelmCounter.header, context_, false);
  item.trelmCounter.header.__set_peer(static_cast<int64_t>(event.uid));
  // Sent with level 10, while the statistics reports of this class use 20.
  sendCounterReport(item, 10);
}

int CallReporter::sendWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& stats) {
  wexil::ReportItem item = counterItem();
  auto& items = item.trelmCounter.items;
  // The fields do not follow the ids in order: second goes to 125 and third to 123. At level 20
  // only 122 and 125 can pass, since 123 and 124 have priority 30.
  addPeerCounter(stats.uid, 122, stats.first, items);
  addPeerCounter(stats.uid, 123, stats.third, items);
  addPeerCounter(stats.uid, 125, stats.second, items);
  addPeerCounter(stats.uid, 124, stats.fourth, items);
  fillReportHeader(item.trelmCounter.header, context_, false);
  item.trelmCounter.header.__set_peer(static_cast<int64_t>(stats.uid));
  return sendCounterReport(item, 20);
}

}  // namespace rtc
}  // namespace tavro
