/*
 * Gathers machine facts from /proc, /sys and the clocks, and converts text to and from hex, URL
 * and base64 forms. uuid() passes what it read through uuid_normalize(), so a failed read still
 * yields 32 hex digits. cpu_usage keeps the counters of its last sample, and each load is a
 * difference against them. wall_and_steady_us::now() makes the clock pair with which
 * datagram_arrival_steady_us() moves a kernel stamp onto the steady clock.
 */
#include "common/sys_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace tavro {
namespace commons {

namespace {

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a base64 character. '=' falls through to 0, so padding adds no bits;
// Decode has to look at the characters themselves to tell '=' from 'A'.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

// Builds the result in a separate string and checks it before text is overwritten. A 36-character
// uuid loses its 4 hyphens and passes with 32 digits; "ab-1" becomes "AB1", fails on length and is
// replaced.
std::string uuid_normalize(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-') continue;
    out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  }
  bool ok = out.size() == 32;
  for (size_t i = 0; ok && i < out.size(); ++i) ok = is_upper_hex(out[i]);
  if (!ok) {
    char buf[96];
    // Decimal digits joined by 'F' are themselves valid upper-case hex. With 64-bit values the
    // text is at most 20 + 1 + 20 + 1 + 20 = 62 characters, so it fits buf.
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "F%" PRIu64 "F%" PRIuPTR, steady_now_ms(),
                  wall_now_ms(), reinterpret_cast<uintptr_t>(&text));
    out = buf;
    // Cuts a longer id or pads a shorter one, keeping the 32-digit rule.
    out.resize(32, 'F');
  }
  text = out;
  return out;
}

std::string uuid() {
  std::string text;
  if (FILE* f = std::fopen("/proc/sys/kernel/random/uuid", "r")) {
    // One byte more than the 128 characters fscanf may store, for the terminator.
    char word[129] = {0};
    if (std::fscanf(f, "%128s", word) == 1) text = word;
    std::fclose(f);
  }
  // If the file could not be read, text is still empty here and normalizing it produces the
  // clock-based id.
  return uuid_normalize(text);
}

// Returns up to the first 256 bytes of the kernel's version text as read, or "Linux" when nothing
// could be read.
std::string device_id() {
  std::string out;
  if (FILE* f = std::fopen("/proc/version", "r")) {
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof(buf), f);
    std::fclose(f);
    out.assign(buf, n);
  }
  return out.empty() ? std::string("Linux") : out;
}

// Reads the machine number from the ELF header of the system's C library. 0 means the file could
// not be opened or was too short.
int cpu_arch() {
  FILE* f = std::fopen("/system/lib/libc.so", "rb");
  if (!f) {
    log(log_error, "cannot open libc.so, err=%d", errno);
    return 0;
  }
  // The 16-bit machine field sits at offset 18, so 20 bytes are the least that contain it.
  unsigned char header[20];
  size_t n = std::fread(header, 1, sizeof(header), f);
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (n < sizeof(header)) {
    log(log_error, "cannot read from libc.so, err=%d", err);
    return 0;
  }
  uint16_t machine;
  std::memcpy(&machine, header + 18, sizeof(machine));
  log(log_info, "cpu arch is %d", machine);
  return machine;
}

// This is the working directory of the process, so it follows any later chdir; empty when getcwd
// fails.
std::string get_config_dir() {
  char buf[4096];
  if (!::getcwd(buf, sizeof(buf))) return std::string();
  return buf;
}

// Tests whether the working directory is writable by really creating a file there, and falls back
// to /tmp. The random id in the name keeps concurrent probes from colliding.
std::string get_data_dir() {
  std::string dir = get_config_dir();
  std::string probe = dir + "/tavrosdk_" + uuid();
  // Created new, never opened through a link or over an existing file: the probe is removed
  // again, and must not take anybody's file with it.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return dir;
  }
  return "/tmp";
}

// Adds a '/' only where a does not already end in a separator: "x" and "y" give "x/y", "x/" and
// "y" give the same. An empty side returns the other unchanged.
std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  char last = a.back();
  if (last == '/' || last == '\\') return a + b;
  return a + "/" + b;
}

cpu_usage::cpu_usage(const char* stat_path, const char* self_stat_path)
    : stat_path_(stat_path), self_stat_path_(self_stat_path) {
  // Takes the first sample as the baseline; without it the first caller would get the average
  // since boot instead of the recent load.
  init();
}

void cpu_usage::init() {
  unsigned total = 0, app = 0;
  get_usage(total, app);
}

// Both loads cover the time since the last successful call. The baseline is stored at the very
// end, so a call that fails to open either file leaves it alone and the next one spans a longer
// interval. Nothing is locked: calls on one object must not overlap.
bool cpu_usage::get_usage(unsigned& total, unsigned& app) {
  total = 0;
  app = 0;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0, guest = 0;
  FILE* f = std::fopen(stat_path_.c_str(), "r");
  if (!f) return false;
  int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice,
                        &system, &idle, &iowait, &irq, &softirq, &steal, &guest);
  std::fclose(f);
  (void)got;  // fields missing on old kernels stay 0
  uint64_t new_user = user + nice;
  uint64_t new_system = system + iowait + irq + softirq + steal + guest;
  uint64_t new_idle = idle;

  // The counters are unsigned, so one that went backwards would wrap to a huge difference; total
  // then stays 0 for this sample.
  if (new_user >= last_user && new_system >= last_system && new_idle >= last_idle) {
    uint64_t busy = (new_user - last_user) + (new_system - last_system);
    uint64_t all = busy + (new_idle - last_idle);
    if (all != 0) {
      // With 30 more user, 20 more system and 150 more idle ticks, busy is 50 of 200 and total is
      // 2500, that is 25 %.
      total = static_cast<unsigned>(static_cast<double>(busy) * 10000.0 / static_cast<double>(all));
    }
  }

  unsigned long long utime = 0, stime = 0;
  FILE* s = std::fopen(self_stat_path_.c_str(), "r");
  if (!s) return false;
  int n = std::fscanf(s,
                      "%*d %*s %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d "
                      "%*d %*d %*d %*u %*u",
                      &utime, &stime);
  std::fclose(s);
  (void)n;
  // User and kernel time of this process, in the same ticks as the system counters, which lets the
  // two be divided.
  uint64_t new_app = utime + stime;
  uint64_t new_all = new_user + new_system + new_idle;
  uint64_t old_all = last_user + last_system + last_idle;
  // The share is taken of all cores together: 10 new ticks of 200 give 500, or 5 %. Requiring
  // new_all above old_all also rules out a division by zero.
  if (new_app >= last_app && new_all != 0 && new_all > old_all) {
    app = static_cast<unsigned>(static_cast<double>(new_app - last_app) * 10000.0 /
                                static_cast<double>(new_all - old_all));
  }
  last_app = new_app;
  last_user = new_user;
  last_system = new_system;
  last_idle = new_idle;
  return true;
}

// Probes cpu0, cpu1 and so on, and stops at the first number without a directory, so the count
// equals that number.
int cpu_usage::get_cores() {
  int count = 0;
  for (;; ++count) {
    char path[64];
    std::snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d", count);
    DIR* d = ::opendir(path);
    if (!d) break;
    ::closedir(d);
  }
  return count;
}

int cpu_usage::count_cpu_list(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  int first = 0, second = 0;
  int result;
  // Both ends of a range belong to it: "4-7" gives 7 - 4 + 1 = 4.
  if (std::fscanf(f, "%d-%d", &first, &second) == 2) {
    result = second - first + 1;
  } else {
    // The failed range match has already consumed the first number, so reading starts over.
    std::rewind(f);
    int one = 0;
    result = std::fscanf(f, "%d", &one) == 1 ? 1 : 0;
  }
  std::fclose(f);
  return result;
}

int cpu_usage::get_online_cores() { return count_cpu_list("/sys/devices/system/cpu/online"); }
int cpu_usage::get_offline_cores() { return count_cpu_list("/sys/devices/system/cpu/offline"); }
// A fixed answer; the context is not looked at.
int cpu_usage::get_battery_life(void*) { return 255; }

int set_thread_name(const char* name) {
  if (name == nullptr) return EINVAL;
  // The kernel keeps 15 characters and refuses a longer name outright, which would leave the
  // thread unnamed in ps and top: the name is cut to fit.
  char cut[16];
  // strncpy writes no terminator when it fills its limit, hence the explicit one in the last byte.
  std::strncpy(cut, name, sizeof(cut) - 1);
  cut[sizeof(cut) - 1] = '\0';
  return pthread_setname_np(pthread_self(), cut);
}
// Accepts the request and changes nothing.
void set_thread_priority(ThreadPriority) {}
// Must be called right after the failing socket call, before another library call can overwrite
// errno.
int socket_error() { return errno; }

std::string socket_error_to_string(int error) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(error, buf, sizeof(buf));
  return text ? std::string(text) : std::string();
}

// Expects a value from 0 to 15: 9 gives '9', 10 gives 'A'.
unsigned char to_hex(unsigned char value) {
  return static_cast<unsigned char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

// Takes both letter cases; a character that is neither digit nor letter comes back unchanged.
unsigned char from_hex(unsigned char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<unsigned char>(digit - '0');
  if (digit >= 'A' && digit <= 'Z') return static_cast<unsigned char>(digit - 'A' + 10);
  if (digit >= 'a' && digit <= 'z') return static_cast<unsigned char>(digit - 'a' + 10);
  return digit;
}

std::string url_encode(const std::string& text) {
  std::string out;
  // Worst case: every byte becomes three characters.
  out.reserve(text.size() * 3);
  // Unsigned, so that bytes from 128 up shift to a high digit of 0 to 15: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(static_cast<char>(to_hex(c >> 4)));
      out.push_back(static_cast<char>(to_hex(c & 0x0F)));
    }
  }
  return out;
}

std::string url_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 < text.size()) {
        unsigned hi = from_hex(static_cast<unsigned char>(text[i + 1]));
        unsigned lo = from_hex(static_cast<unsigned char>(text[i + 2]));
        // "%4a" gives 4 * 16 + 10 = 74, the letter 'J'.
        out.push_back(static_cast<char>((hi * 16 + lo) & 0xFF));
        i += 2;
      }
      // a '%' with fewer than two characters after it is dropped
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Turns every 3 bytes into four 6-bit indexes into kAlphabet: "Man" becomes 19, 22, 5, 46, that is
// "TWFu". Null data or a size of 0 or less gives an empty string.
std::string ZBase64::Encode(const unsigned char* data, int size) {
  std::string out;
  if (!data || size <= 0) return out;
  out.reserve(static_cast<size_t>(size) * 4 / 3 + size / 57 * 2 + 4);
  int groups = 0;
  int i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (static_cast<unsigned>(data[i]) << 16) |
                 (static_cast<unsigned>(data[i + 1]) << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
    // 19 groups are 76 characters or 57 input bytes. The break follows the group at once, so
    // exactly 57 bytes end in "\r\n".
    if (++groups == 19) {
      out += "\r\n";
      groups = 0;
    }
  }
  int rest = size - i;
  // One left-over byte fills two characters, the second with 4 zero bits: "M" gives "TQ==".
  if (rest == 1) {
    unsigned v = static_cast<unsigned>(data[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned>(data[i]) << 16) | (static_cast<unsigned>(data[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out += "=";
  }
  return out;
}

// Collects characters into groups of four and flushes each. count is added to, not reset, so the
// caller sets its starting value.
std::string ZBase64::Decode(const char* text, int length, int& count) {
  std::string out;
  if (!text || length <= 0) return out;
  char group[4];
  int have = 0;
  auto flush = [&](int n) {
    // A short last group is read as if padded with '='.
    for (int k = n; k < 4; ++k) group[k] = '=';
    unsigned v = (static_cast<unsigned>(b64_value(group[0])) << 18) |
                 (static_cast<unsigned>(b64_value(group[1])) << 12) |
                 (static_cast<unsigned>(b64_value(group[2])) << 6) |
                 static_cast<unsigned>(b64_value(group[3]));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    ++count;
    // '=' in the third place means one byte in the group, in the fourth place two: "TQ==" yields
    // just "M".
    if (group[2] != '=') {
      out.push_back(static_cast<char>((v >> 8) & 0xFF));
      ++count;
      if (group[3] != '=') {
        out.push_back(static_cast<char>(v & 0xFF));
        ++count;
      }
    }
  };
  for (int i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    group[have++] = c;
    if (have == 4) {
      flush(4);
      have = 0;
    }
  }
  // Two characters carry at least one byte; a single left-over one holds only 6 bits and is
  // dropped.
  if (have >= 2) flush(have);
  return out;
}

const char* network_type_name(int type) {
  switch (type) {
    case 0:
      return "DISCONNECTED";
    case 1:
      return "LAN";
    case 2:
      return "WIFI";
    case 3:
      return "2G";
    case 4:
      return "3G";
    case 5:
      return "4G";
    default:
      return "NETWORK_UNKOWN";
  }
}

namespace {
// Whole microseconds; the remaining nanoseconds are cut off.
int64_t timespec_us(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
// A stamp further back than this is taken for a stepped wall clock, not a late read.
constexpr int64_t kStampTrustUs = 5000000;
}  // namespace

wall_and_steady_us wall_and_steady_us::now() {
  // The pair moves kernel stamps from one clock to the other, so both must be read at one
  // moment: a thread preempted between the two reads would shift every stamp by the pause. The
  // wall clock is read between two steady reads, and again if they lie far apart.
  wall_and_steady_us best{0, 0};
  // Negative means no reading has been kept yet, so the first try is always taken.
  int64_t best_gap = -1;
  for (int tries = 0; tries < 4; ++tries) {
    timespec before{}, wall{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &after);
    const int64_t gap = timespec_us(after) - timespec_us(before);
    if (best_gap < 0 || gap < best_gap) {
      // The wall read happened somewhere between the two steady reads, so pairing it with their
      // midpoint is off by at most half the gap.
      best = {timespec_us(wall), timespec_us(before) + gap / 2};
      best_gap = gap;
    }
    // Close enough to stop early. With gaps of 90, 35 and 12 the third reading wins and ends the
    // loop; otherwise the tightest of four is used.
    if (gap <= 20) break;
  }
  return best;
}

int64_t datagram_arrival_steady_us(const msghdr& message, const wall_and_steady_us& now) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    // Control data too short for a timespec ends the search, and the caller gets now.steady.
    if (c->cmsg_len < CMSG_LEN(sizeof(timespec))) break;
    timespec stamp;
    // Copied out because control data need not be aligned for a timespec.
    std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
    // With wall 1000000, steady 400000 and a stamp of 999700, the datagram arrived at 399700, 300
    // us before now.
    const int64_t at = timespec_us(stamp) - now.wall + now.steady;
    if (at > now.steady || at < now.steady - kStampTrustUs) return now.steady;
    return at;
  }
  return now.steady;
}

}  // namespace commons
}  // namespace tavro
