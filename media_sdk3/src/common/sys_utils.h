// Machine facts and small text helpers of the RTC stack.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tavro {
namespace commons {

// Steady-clock milliseconds: the one clock for intervals, time-outs and wait times.
inline uint64_t steady_now_ms() {
  using std::chrono::milliseconds;
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(since_epoch).count());
}

// Wall-clock milliseconds since the epoch: for time stamps that leave the process, never for
// intervals.
inline uint64_t wall_now_ms() {
  using std::chrono::milliseconds;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(since_epoch).count());
}

// Now on the wall and the steady clock, read together (microseconds).
struct wall_and_steady_us {
  int64_t wall;
  int64_t steady;
  static wall_and_steady_us now();
};

// The kernel's arrival stamp of a received datagram (SO_TIMESTAMPNS, in the message's control
// data; the kernel stamps on the wall clock) moved onto the steady clock by the difference of the
// two clocks at `now`; `now.steady` when there is none, or one in the future or more than 5 s old
// (a stepped wall clock).
int64_t datagram_arrival_steady_us(const msghdr& message, const wall_and_steady_us& now);

// The name a network type (0 disconnected, 1 LAN, 2 Wi-Fi, 3..5 2G..4G) goes by in logs and logins.
const char* network_type_name(int type);

// 32 upper-case hex digits from the kernel's random uuid (or from the clocks when it is missing).
std::string uuid();
// Drops '-', upper-cases; anything that is not then 32 hex digits is replaced by a clock-based id.
// The result is stored in text and returned.
std::string uuid_normalize(std::string& text);
std::string device_id();
int cpu_arch();
std::string get_config_dir();
std::string get_data_dir();
std::string join_path(const std::string& a, const std::string& b);

// CPU load sampler; loads are in hundredths of a percent (10000 = 100 %).
class cpu_usage {
 public:
  cpu_usage() : cpu_usage("/proc/stat", "/proc/self/stat") {}
  // The sources can be other files of the same format (used by tests).
  cpu_usage(const char* stat_path, const char* self_stat_path);

  void init();
  bool get_usage(unsigned& total, unsigned& app);
  static int get_cores();
  static int get_online_cores();
  static int get_offline_cores();
  // Count of a kernel CPU list file ("0-7" -> 8, "0" -> 1, empty -> 0, missing -> -1).
  static int count_cpu_list(const char* path);
  static int get_battery_life(void* context);

 private:
  std::string stat_path_;
  std::string self_stat_path_;
  uint64_t last_app = 0;
  uint64_t last_user = 0;
  uint64_t last_system = 0;
  uint64_t last_idle = 0;
};

enum ThreadPriority {
  kLowPriority = 1,
  kNormalPriority = 2,
  kHighPriority = 3,
  kHighestPriority = 4,
  kRealtimePriority = 5,
};

// Names the calling thread; a name over the kernel's 15 characters is cut to them.
int set_thread_name(const char* name);
void set_thread_priority(ThreadPriority priority);
int socket_error();
std::string socket_error_to_string(int error);

unsigned char to_hex(unsigned char value);
unsigned char from_hex(unsigned char digit);
std::string url_encode(const std::string& text);
std::string url_decode(const std::string& text);

class ZBase64 {
 public:
  // "\r\n" after every 76 characters of complete groups.
  static std::string Encode(const unsigned char* data, int size);
  // count grows by one per decoded byte; '\r' and '\n' are skipped.
  static std::string Decode(const char* text, int length, int& count);
};

}  // namespace commons
}  // namespace tavro
