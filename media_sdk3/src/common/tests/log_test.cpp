/*
 * Checks the path of a log line from log() through the filter mask to the installed service, with
 * log_capture standing in as that service. The tests cover the length limit, the mask, and what
 * happens to lines when the service is stopped or absent. The mask and the service are global, so
 * log_capture sets both up at the start of a test and resets them at its end.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"

namespace tavro {
namespace commons {
namespace {

TEST(CommonsLog, LongLineIsCutTo254Characters) {
  testing::log_capture capture;
  std::string text(300, 'x');
  log(log_info, "%s", text.c_str());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string(254, 'x'));
  EXPECT_EQ(lines[0].level, log_info);
  EXPECT_EQ(lines[0].module, 256);
  EXPECT_EQ(lines[0].id, -1);
}

TEST(CommonsLog, FilterMaskDecidesWhichLinesPass) {
  testing::log_capture capture;
  log(log_debug, "debug %d", 1);
  log(log_p2p, "p2p %d", 1);
  log(log_warning | log_debug, "mixed %d", 1);  // passes: one of its bits is on
  EXPECT_EQ(capture.count("debug 1"), 0u);
  EXPECT_EQ(capture.count("p2p 1"), 0u);
  EXPECT_EQ(capture.count("mixed 1"), 1u);

  // Adds the bits 0x0A00 to the starting mask 0x0F, which lets the debug and p2p lines through.
  log_config::set_log_filters(0x0A0F);
  EXPECT_EQ(capture.last_filter(), 0x0A0Fu);  // the running service follows the mask
  log(log_debug, "debug %d", 2);
  log(log_p2p, "p2p %d", 2);
  EXPECT_EQ(capture.count("debug 2"), 1u);
  EXPECT_EQ(capture.count("p2p 2"), 1u);

  // No level is exempt from the mask: with 0 even fatal lines are dropped.
  log_config::set_log_filters(0);
  log(log_fatal, "fatal %d", 3);
  EXPECT_EQ(capture.count("fatal 3"), 0u);
}

TEST(CommonsLog, LinesWithoutARunningServiceAreLost) {
  testing::log_capture capture;
  close_log();
  // The constructor of log_capture has already started the service once, so later starts are
  // compared with this value.
  int starts = capture.starts();
  log(log_info, "before open");
  log_config::set_log_filters(0x080F);
  EXPECT_EQ(open_log("a.log", 1000), 0);
  EXPECT_EQ(open_log("b.log", 1000), 1);  // the first service keeps running
  EXPECT_EQ(capture.starts(), starts + 1);
  EXPECT_EQ(capture.last_filter(), 0x080Fu);  // started with the mask set before it
  log(log_info, "after open");
  EXPECT_FALSE(capture.contains("before open"));
  EXPECT_TRUE(capture.contains("after open"));
}

TEST(CommonsLog, NoServiceInstalledDropsEverything) {
  set_log_service(nullptr);
  // The result is 0 although nothing was started, so 0 alone does not prove that a service is
  // running.
  EXPECT_EQ(open_log("x.log", 100), 0);
  log(log_error, "nowhere %d", 1);  // must not crash
  close_log();
  flush_log();
  log_config::set_log_file("y.log", 100);
}

}  // namespace
}  // namespace commons
}  // namespace tavro
