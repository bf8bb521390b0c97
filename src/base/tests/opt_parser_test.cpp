/*
 * Tests the command line parser by tying variables to option names and feeding it made-up argument
 * lists. A test registers typed targets with add_long_opt(), parse() builds an argv and runs
 * parse_opts(), and the variables are then compared with the words given. A failure shows as a
 * false result plus a line in the system log, which syslog_capture collects. getopt keeps its scan
 * position in the global optind, so several tests check that it is back at 0 and the next parser
 * can start afresh.
 */
#include "base/opt_parser.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "syslog_capture.h"

namespace tavro {
namespace base {
namespace {

// Runs parse_opts over "prog" followed by words.
bool parse(opt_parser& p, std::vector<std::string> words) {
  // parse_opts() expects the shape main() gets, with the program name at index 0. The insert may
  // move the strings, so pointers are taken only after it.
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  // argv ends in a null pointer that the count leaves out: two words give an argc of 3 and four
  // entries.
  argv.push_back(nullptr);
  return p.parse_opts(static_cast<int>(words.size()), argv.data());
}

TEST(OptParser, LongOptionSpellingsAllStoreTheValue) {
  // Two dashes, one dash, a value after "=" and a shortened but still unique name must all reach
  // the same option.
  const std::vector<std::vector<std::string>> spellings = {
      {"--idle", "45"}, {"-idle", "45"}, {"--idle=45"}, {"--idl", "45"}, {"-idle=45"}};
  for (const auto& words : spellings) {
    // A new parser and a zeroed variable for each spelling, so a value stored by an earlier pass
    // cannot hide a failure.
    opt_parser p;
    uint32_t idle = 0;
    ASSERT_TRUE(p.add_long_opt("idle", &idle, "idle time", opt_parser::require_argu));
    EXPECT_TRUE(parse(p, words)) << words[0];
    EXPECT_EQ(idle, 45u) << words[0];
    EXPECT_EQ(optind, 0);  // left ready for a fresh scan
  }
}

TEST(OptParser, ConvertsEveryType) {
  opt_parser p;
  bool live = false;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  std::string s;
  ipv4 ip = {};
  mac_addr mac = {};
  p.add_long_opt("live", &live, "", opt_parser::require_argu);
  p.add_long_opt("i32", &i32, "", opt_parser::require_argu);
  p.add_long_opt("u32", &u32, "", opt_parser::require_argu);
  p.add_long_opt("i64", &i64, "", opt_parser::require_argu);
  p.add_long_opt("u64", &u64, "", opt_parser::require_argu);
  p.add_long_opt("dbl", &d, "", opt_parser::require_argu);
  p.add_long_opt("str", &s, "", opt_parser::require_argu);
  p.add_long_opt("ip", &ip, "", opt_parser::require_argu);
  p.add_long_opt("mac", &mac, "", opt_parser::require_argu);
  // Values that start with a dash, such as -7, are taken as arguments and not as options. The i64
  // value does not fit in 32 bits, and the u64 value is the largest there is, so both need full
  // 64-bit conversion.
  EXPECT_TRUE(parse(p, {"--live", "1",
                        "--i32",  "-7",
                        "--u32",  "-1",
                        "--i64",  "-9000000000",
                        "--u64",  "18446744073709551615",
                        "--dbl",  "2.5",
                        "--str",  "a b",
                        "--ip",   "10.1.2.3",
                        "--mac",  "0a:1B:2c:3D:4e:5F",
                        "--u32",  "8",
                        "--i32",  "12"}));
  EXPECT_TRUE(live);
  EXPECT_EQ(i32, 12);  // repeated option: the last value wins
  EXPECT_EQ(u32, 8u);
  EXPECT_EQ(i64, -9000000000LL);
  EXPECT_EQ(u64, 18446744073709551615ULL);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s, "a b");
  EXPECT_EQ(ip.repr[0], 10);
  EXPECT_EQ(ip.repr[1], 1);
  EXPECT_EQ(ip.repr[2], 2);
  EXPECT_EQ(ip.repr[3], 3);
  const uint8_t want_mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  // The address is given in mixed case, and both cases of hex digits must give the same bytes.
  EXPECT_EQ(0, memcmp(mac.addr_bytes, want_mac, 6));

  // Above, the -1 given to u32 was overwritten by 8, so a second parser shows what it stores by
  // itself: it wraps to 4294967295, which is 2^32 - 1.
  opt_parser q;
  uint32_t idle = 0;
  q.add_long_opt("idle", &idle, "", opt_parser::require_argu);
  EXPECT_TRUE(parse(q, {"--idle", "-1"}));
  EXPECT_EQ(idle, 4294967295u);
}

TEST(OptParser, BoolValues) {
  struct Case {
    const char* arg;
    bool ok;
    bool value;
  } cases[] = {{"1", true, true}, {"0", true, false}, {"7", true, true}, {"yes", false, false}};
  for (const Case& c : cases) {
    opt_parser p;
    // Starts as the opposite of the expected value, so a match proves that the parser wrote it.
    // For "1" it begins as false.
    bool live = !c.value;
    p.add_long_opt("live", &live, "", opt_parser::require_argu);
    EXPECT_EQ(parse(p, {"--live", c.arg}), c.ok) << c.arg;
    // For a refused word such as "yes" only the failed parse is checked, not what the variable
    // holds.
    if (c.ok) {
      EXPECT_EQ(live, c.value) << c.arg;
    }
  }
}

TEST(OptParser, FailuresAreLoggedAndStopTheParse) {
  // Pairs a command line with a piece of the log line it must cause. The text is matched character
  // for character, so a changed message in the parser needs the same change here.
  struct Case {
    std::vector<std::string> words;
    std::string log;
  } cases[] = {
      {{"--idle", "12ab"}, "Invalid integer argument: 12ab"},
      {{"--ratio", "1.5x"}, "Invalid double argument: 1.5x"},
      {{"--ip", "10.1.2"}, "Illegal IP Format: 10.1.2"},
      {{"--mac", "aa:bb"}, "Illegal ethernet physical address: aa:bb"},
      {{"--idle", "4", "stray"}, "Unrecognized option argument: stray"},
      {{"--bogus", "1"}, "Unrecognized option argument: --bogus"},
      {{"--idle"}, "Unregconized option argument --idle"},
      {{"--mix"}, "No argument available for mix"},
      // An optional argument takes the next word whatever it is.
      {{"--live", "--mix", "1"}, "Invalid integer argument: --mix"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a message logged by an earlier case cannot satisfy this one.
    testing::syslog_capture logs;
    opt_parser p;
    uint32_t idle = 0;
    double ratio = 0;
    ipv4 ip;
    mac_addr mac;
    bool live = false, mix = false;
    p.add_long_opt("idle", &idle, "", opt_parser::require_argu);
    p.add_long_opt("ratio", &ratio, "", opt_parser::require_argu);
    p.add_long_opt("ip", &ip, "", opt_parser::require_argu);
    p.add_long_opt("mac", &mac, "", opt_parser::require_argu);
    // The two kinds report a missing value differently: --idle, which requires one, and --mix,
    // registered with opt_argu, give different messages in the cases above.
    p.add_long_opt("live", &live, "", opt_parser::opt_argu);
    p.add_long_opt("mix", &mix, "", opt_parser::opt_argu);
    EXPECT_FALSE(parse(p, c.words)) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    // The log line also carries the process id in brackets, the same form the log tests look for.
    EXPECT_TRUE(logs.contains("(" + std::to_string(getpid()) + ") ")) << c.log;
    // The scan position must be reset on the failing paths as well, or the next parser would start
    // in the middle of its words.
    EXPECT_EQ(optind, 0);
  }
}

TEST(OptParser, RegistrationRefusesDuplicatesAndNullNames) {
  testing::syslog_capture logs;
  opt_parser p;
  uint32_t first = 1, second = 2;
  EXPECT_TRUE(p.add_long_opt("uid", &first, "first", opt_parser::require_argu));
  // The name is already tied to first, so this call must change nothing: the parse below stores 9
  // in first and leaves second at 2.
  EXPECT_FALSE(p.add_long_opt("uid", &second, "second", opt_parser::require_argu));
  EXPECT_TRUE(logs.contains("{uid} has been occupied yet!"));
  EXPECT_FALSE(p.add_long_opt(nullptr, &second, "none", opt_parser::require_argu));
  EXPECT_TRUE(logs.contains("A full parameter should be supplied!"));
  EXPECT_TRUE(parse(p, {"--uid", "9"}));
  EXPECT_EQ(first, 9u);
  EXPECT_EQ(second, 2u);
}

TEST(OptParser, UsageTextLayout) {
  opt_parser p;
  uint32_t id = 0;
  bool live = false;
  p.add_long_opt("id", &id, "User Id", opt_parser::require_argu);
  // A null description prints as NA, and so does an empty one further down. An option registered
  // with opt_argu is listed without a type name.
  p.add_long_opt("live", &live, nullptr, opt_parser::opt_argu);
  std::ostringstream out;
  p.print_usage("rec", out);
  // The description lines are indented to the column where the first option starts: two spaces,
  // the program name and one more space, which makes 6 for "rec" and 11 for "recorder".
  EXPECT_EQ(out.str(),
            "Usage: \n"
            "  rec --id UINTEGER32 --live \n"
            "      --id     (User Id)\n"
            "      --live     (NA)\n");

  // Every tag, in registration order (not hash order); numbering goes on after clear().
  opt_parser all;
  // Left without values because nothing is parsed here; the type of each variable alone decides
  // the tag that is printed.
  int32_t a;
  int64_t b;
  uint64_t c;
  double d;
  std::string e;
  ipv4 f;
  mac_addr g;
  all.add_long_opt("zeta", &a, "", opt_parser::require_argu);
  all.add_long_opt("alpha", &b, "", opt_parser::require_argu);
  all.add_long_opt("mid", &c, "", opt_parser::require_argu);
  all.add_long_opt("dbl", &d, "", opt_parser::require_argu);
  all.add_long_opt("str", &e, "", opt_parser::require_argu);
  all.add_long_opt("ip", &f, "", opt_parser::require_argu);
  all.add_long_opt("mac", &g, "", opt_parser::require_argu);
  std::ostringstream out2;
  all.print_usage("recorder", out2);
  std::string text = out2.str();
  // "Usage: " and its line feed fill the first 8 characters, so the search from 8 finds the end of
  // the second line, and the + 1 keeps that line feed.
  EXPECT_EQ(text.substr(0, text.find('\n', 8) + 1),
            "Usage: \n  recorder --zeta INTEGER32 --alpha INTEGER64 --mid UINTEGER64 --dbl DOUBLE "
            "--str STRING --ip ddd.ddd.ddd.ddd --mac xx:xx:xx:xx:xx:xx \n");
  EXPECT_NE(text.find("\n           --zeta     (NA)\n           --alpha     (NA)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace base
}  // namespace tavro
