/*
 * Checks the system helpers against fixed inputs with known results: UUID text, paths, URL
 * escaping, Base64, CPU load and thread names. Where a helper takes the path of a system file, the
 * test writes a small file into a temporary directory, so the expected numbers can be worked out
 * by hand. The load test depends on its order, because the object holds an earlier sample and a
 * call reports the change since then. Several calls whose result depends on the machine get only
 * loose checks, such as not empty or at least 1.
 */
#include "common/sys_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace tavro {
namespace commons {
namespace {

using testing::temp_dir;

bool is_32_upper_hex(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(Uuid, NormalizeAndFallback) {
  std::string dashed = "0b4e1d2c-8a6f-4c1e-9d3b-5e6f7a8b9c0d";
  // The argument is rewritten in place as well as returned, so a caller that still needs the
  // dashed form has to keep its own copy.
  EXPECT_EQ(uuid_normalize(dashed), "0B4E1D2C8A6F4C1E9D3B5E6F7A8B9C0D");
  EXPECT_EQ(dashed, "0B4E1D2C8A6F4C1E9D3B5E6F7A8B9C0D");

  // Text that is no UUID still yields 32 characters, drawn here from digits and 'F' only, so
  // callers can rely on the length.
  std::string hello = "hello";
  std::string made = uuid_normalize(hello);
  ASSERT_EQ(made.size(), 32u);
  EXPECT_NE(made.find('F'), std::string::npos);
  for (char c : made) EXPECT_TRUE((c >= '0' && c <= '9') || c == 'F') << made;

  EXPECT_TRUE(is_32_upper_hex(uuid()));
  EXPECT_NE(uuid(), uuid());
}

TEST(SysHelpers, PathsAndDirectories) {
  EXPECT_EQ(join_path("dir/", "f"), "dir/f");
  EXPECT_EQ(join_path("dir\\", "f"), "dir\\f");
  EXPECT_EQ(join_path("dir", "f"), "dir/f");
  EXPECT_EQ(join_path("", "f"), "f");
  EXPECT_EQ(join_path("dir", ""), "dir");
  EXPECT_FALSE(get_config_dir().empty());
  std::string data = get_data_dir();
  EXPECT_TRUE(data == get_config_dir() || data == "/tmp");
  EXPECT_FALSE(device_id().empty());
  EXPECT_EQ(cpu_arch(), 0);  // no /system/lib/libc.so on a Linux server
}

TEST(SysHelpers, UrlEncoding) {
  EXPECT_EQ(url_encode("a b/c"), "a+b%2Fc");
  EXPECT_EQ(url_encode("-._~Az9"), "-._~Az9");
  // Bytes from 0x80 up must be escaped as unsigned values; a sign-extended char would not come out
  // as %FF.
  EXPECT_EQ(url_encode(std::string("\xff\x01", 2)), "%FF%01");
  EXPECT_EQ(url_decode("a+b%2fc"), "a b/c");
  // A percent sign without two hex digits after it is dropped, and the characters that follow it
  // are kept.
  EXPECT_EQ(url_decode("100%"), "100");
  EXPECT_EQ(url_decode("x%4"), "x4");
  EXPECT_EQ(to_hex(11), 'B');
  // Letters past 'F' are not rejected: 'z' gives 25 + 10 = 35, and a character that is no letter
  // or digit comes back unchanged.
  EXPECT_EQ(from_hex('z'), 35);
  EXPECT_EQ(from_hex('#'), '#');
}

TEST(ZBase64, EncodeLineBreaksAndPadding) {
  const unsigned char man[] = {'M', 'a', 'n'};
  EXPECT_EQ(ZBase64::Encode(man, 3), "TWFu");
  EXPECT_EQ(ZBase64::Encode(man, 2), "TWE=");
  EXPECT_EQ(ZBase64::Encode(man, 1), "TQ==");

  std::string bytes(58, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // 57 bytes fill one line of 57 / 3 * 4 = 76 characters, and the line break follows even when no
  // data does, which makes 78. The 58th byte adds a padded group of four: 82.
  std::string e57 = ZBase64::Encode(data, 57);
  ASSERT_EQ(e57.size(), 78u);
  EXPECT_EQ(e57.substr(76), "\r\n");
  std::string e58 = ZBase64::Encode(data, 58);
  ASSERT_EQ(e58.size(), 82u);
  EXPECT_EQ(e58.substr(76, 2), "\r\n");
  EXPECT_EQ(e58.substr(80), "==");

  int count = 0;
  std::string back = ZBase64::Decode(e58.data(), static_cast<int>(e58.size()), count);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(count, 58);
  // Without the line break the text must decode to the same bytes. The count is added to, not set:
  // 10 + 58 = 68, so callers must initialize it.
  count = 10;
  std::string flat = e58.substr(0, 76) + e58.substr(78);
  EXPECT_EQ(ZBase64::Decode(flat.data(), static_cast<int>(flat.size()), count), bytes);
  EXPECT_EQ(count, 68);  // grows from where the caller set it
}

TEST(CpuUsage, CpuListCounts) {
  temp_dir dir;
  EXPECT_EQ(cpu_usage::count_cpu_list(dir.write("a", "0-7\n").c_str()), 8);
  EXPECT_EQ(cpu_usage::count_cpu_list(dir.write("b", "0-3,6\n").c_str()), 4);
  EXPECT_EQ(cpu_usage::count_cpu_list(dir.write("c", "0\n").c_str()), 1);
  // An empty list counts as 0, while a file that cannot be opened gives -1, so the two can be told
  // apart.
  EXPECT_EQ(cpu_usage::count_cpu_list(dir.write("d", "\n").c_str()), 0);
  EXPECT_EQ(cpu_usage::count_cpu_list((dir.path() + "/none").c_str()), -1);
  EXPECT_GE(cpu_usage::get_cores(), 1);
  EXPECT_GE(cpu_usage::get_online_cores(), 1);
  EXPECT_EQ(cpu_usage::get_battery_life(nullptr), 255);
}

TEST(CpuUsage, LoadFromSamples) {
  temp_dir dir;
  // The two %d are the 14th and 15th fields of /proc/[pid]/stat, the user and system time of the
  // process.
  const char* self_fmt = "1 (x) S 0 0 0 0 0 0 0 0 0 0 %d %d 0 0 0 0 0 0 0 0\n";
  char self[128];
  std::snprintf(self, sizeof(self), self_fmt, 10, 10);
  std::string stat = dir.write("stat", "cpu 100 0 100 800 0 0 0 0 0\n");
  std::string self_stat = dir.write("self", self);
  cpu_usage u(stat.c_str(), self_stat.c_str());

  // Starting from 1 shows that the zeros below are really written by the call.
  unsigned total = 1, app = 1;
  EXPECT_TRUE(u.get_usage(total, app));  // unchanged times: no load
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(app, 0u);

  dir.write("stat", "cpu 150 0 150 900 0 0 0 0 0\n");  // +100 busy, +100 idle
  std::snprintf(self, sizeof(self), self_fmt, 30, 20);  // +30 for this process
  dir.write("self", self);
  // Loads are in hundredths of a percent. The total time grew from 1000 to 1200 and half of those
  // 200 ticks were busy, giving 5000; this process went from 20 to 50, and 30 / 200 gives 1500.
  EXPECT_TRUE(u.get_usage(total, app));
  EXPECT_EQ(total, 5000u);
  EXPECT_EQ(app, 1500u);

  dir.write("stat", "cpu 10 0 10 10 0 0 0 0 0\n");  // times went backwards
  // A counter that runs backwards must give a load of 0, not a huge unsigned difference, and the
  // call still succeeds.
  EXPECT_TRUE(u.get_usage(total, app));
  EXPECT_EQ(total, 0u);

  cpu_usage missing((dir.path() + "/nope").c_str(), self_stat.c_str());
  EXPECT_FALSE(missing.get_usage(total, app));
}

TEST(SysHelpers, ThreadNamesAndErrors) {
  // The names are set on a thread of their own, so the thread that runs the tests keeps its name.
  std::thread t([] {
    char name[32] = {0};
    EXPECT_EQ(set_thread_name("CommonsWorker"), 0);
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ(name, "CommonsWorker");
    // What ps and top show: the kernel's 15 characters, not the name from before.
    EXPECT_EQ(set_thread_name("RtcEngineNotificationThread"), 0);
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ(name, "RtcEngineNotifi");
    EXPECT_EQ(set_thread_name("RtcEngineThread"), 0);  // exactly 15: kept whole
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ(name, "RtcEngineThread");
  });
  t.join();
  // errno is set directly before the check, since other library calls in between could overwrite
  // it.
  errno = ECONNREFUSED;
  EXPECT_EQ(socket_error(), ECONNREFUSED);
  EXPECT_FALSE(socket_error_to_string(ECONNREFUSED).empty());
}

}  // namespace
}  // namespace commons
}  // namespace tavro
