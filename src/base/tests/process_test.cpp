/*
 * Runs real child processes and checks which descriptors reach them, how a failed exec is
 * reported, how a command line is split and how a child is signalled and reaped. The usual path is
 * start, then wait, then a look at the kind and code in the exit_state. Where a test must know
 * what happened inside the child, a pipe carries a few bytes back. Some tests rearrange
 * descriptors 0 or 9 of the test process itself and restore them before judging the child, because
 * later tests share that process.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "syslog_capture.h"

namespace tavro {
namespace base {
namespace {

// Takes the words without a terminator and appends the null that ends an argv array. The checks
// are EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
exit_state run_and_wait(const std::vector<const char*>& words, bool keep_all,
                        const std::vector<int>& keep) {
  std::vector<const char*> argv(words);
  argv.push_back(nullptr);
  process p;
  EXPECT_TRUE(
      p.start(argv.data(), keep_all, keep.data(), static_cast<int>(keep.size()), nullptr, nullptr));
  EXPECT_TRUE(p.wait());
  return p.state();
}

TEST(Process, ChildKeepsOnlyStandardStreamsOnDevNullAndTheKeptDescriptors) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // inheritable, not close-on-exec
  int q[2];
  ASSERT_EQ(pipe2(q, O_CLOEXEC), 0);
  // $$ is the shell's own pid, so the path looks into the child's descriptor table. test -e exits
  // with 0 when the descriptor is open there and 1 when it is not, which gives the exit codes in
  // the table below.
  std::string has_p0 = "test -e /proc/$$/fd/" + std::to_string(p[0]);
  std::string has_q0 = "test -e /proc/$$/fd/" + std::to_string(q[0]);
  // The first stream that does not link to /dev/null ends the script with 1; a full pass ends with
  // 0.
  std::string null_streams =
      "for i in 0 1 2; do [ \"$(readlink /proc/$$/fd/$i)\" = /dev/null ] || exit 1; done";
  struct Case {
    std::string script;
    bool keep_all;
    std::vector<int> keep;
    int exit_code;
  } cases[] = {
      {has_p0, false, {}, 1},               // not kept: closed
      {has_p0, false, {p[0], 1, p[0]}, 0},  // kept; 1 and the repeat change nothing
      {has_q0, false, {q[0]}, 0},           // kept even though it was close-on-exec
      {has_p0, true, {}, 0},                // keep_all: inherited
      {null_streams, false, {}, 0},
  };
  for (const Case& c : cases) {
    exit_state st = run_and_wait({"sh", "-c", c.script.c_str()}, c.keep_all, c.keep);
    EXPECT_EQ(st.kind, kExitCode) << c.script;
    EXPECT_EQ(st.exit_code, c.exit_code) << c.script << " keep_all=" << c.keep_all;
  }
  // The pipes stay open until the loop ends, since the cases depend on the parent still holding
  // them when it starts a child.
  close(p[0]);
  close(p[1]);
  close(q[0]);
  close(q[1]);
}

TEST(Process, ChildOfAParentWithoutStandardInputStillHasOne) {
  // A daemon host may run with descriptor 0 closed: /dev/null then lands on 0 itself.
  const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
  // The copy sits at 3 or above, so it takes no standard slot, and being close-on-exec it does not
  // reach the child's program.
  ASSERT_GE(saved, 0);
  ASSERT_EQ(close(0), 0);
  exit_state st = run_and_wait(
      {"sh", "-c",
       "for i in 0 1 2; do [ \"$(readlink /proc/$$/fd/$i)\" = /dev/null ] || exit 1; done"},
      false, {});
  // Restored ahead of the exit code checks, so a wrong result in the child does not leave later
  // tests without descriptor 0.
  ASSERT_EQ(dup2(saved, 0), 0);
  close(saved);
  EXPECT_EQ(st.kind, kExitCode);
  EXPECT_EQ(st.exit_code, 0) << "the child's standard input was closed at exec";
}

struct exec_report {
  int fd;
};

// Sends the raw int through the pipe end found in ctx; the parent reads back the same number of
// bytes.
void report_errno(int error, void* ctx) {
  // Runs in the child: one async-signal-safe write.
  ssize_t n = write(static_cast<exec_report*>(ctx)->fd, &error, sizeof(error));
  (void)n;
}

TEST(Process, MissingProgramCallsBackInTheChildAndExits156) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  exec_report report{p[1]};
  process child;
  const char* argv[] = {"tavro-no-such-program-here", "x", nullptr};
  // Taken before the start, so the span measured below includes the child's whole delay. The
  // steady clock is unaffected by changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  // The write end is on the keep list because the callback uses it inside the child.
  ASSERT_TRUE(child.start(argv, false, &p[1], 1, &report_errno, &report));
  // With the parent's write end gone, a child that dies without reporting makes the read return 0
  // instead of blocking forever.
  close(p[1]);
  int error = 0;
  EXPECT_EQ(read(p[0], &error, sizeof(error)), static_cast<ssize_t>(sizeof(error)));
  EXPECT_EQ(error, ENOENT);
  ASSERT_TRUE(child.wait());
  // The child waits 100 ms after the callback before it exits.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(child.state().kind, kExitCode);
  EXPECT_EQ(child.state().exit_code, 156);
  exit_state after;
  // Preset to another kind, so the kInvalid expected below can only have been written by
  // is_stopped.
  after.kind = kExitCode;
  EXPECT_TRUE(child.is_stopped(&after));  // already reaped: nothing known
  EXPECT_EQ(after.kind, kInvalid);
  close(p[0]);
}

TEST(Process, MissingProgramIsLoggedToTheLogDirectory) {
  char tmpl[] = "/tmp/process_log_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/";
  {
    process child(dir.c_str());
    const char* argv[] = {"tavro-no-such-program-here", nullptr};
    ASSERT_TRUE(child.start(argv, false, nullptr, 0, nullptr, nullptr));
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.state().exit_code, 156);
  }
  const std::string path = dir + "recording_sys.log";
  std::string text;
  // If the file is missing, text stays empty and the searches below report the failure.
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
  }
  // The message is searched in two parts because the source line number stands between them; edits
  // to process.cpp then leave the test valid.
  EXPECT_NE(text.find("process.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(": Failed to call execvp(tavro-no-such-program-here): No such file or "
                      "directory\n"),
            std::string::npos)
      << text;
  // rmdir removes only an empty directory, so the log has to go first.
  unlink(path.c_str());
  rmdir(tmpl);
}

TEST(Process, CommandLineSplitsOnBlanksAndSearchesPath) {
  process p;
  // Leading, repeated and trailing separators yield no empty words: the result is sh, -c and exit,
  // and a bare exit in a fresh shell gives 0.
  ASSERT_TRUE(p.start(" \t sh  -c \n exit\t", false, nullptr, 0, nullptr, nullptr));
  ASSERT_TRUE(p.wait());
  EXPECT_EQ(p.state().kind, kExitCode);
  EXPECT_EQ(p.state().exit_code, 0);

  process q;
  ASSERT_TRUE(q.start("false", false, nullptr, 0, nullptr, nullptr));
  exit_state st;
  // Covers the polling way to reap, in 5 ms steps and for at most 30 s.
  uint64_t deadline = tick_ms() + 30000;
  while (!q.is_stopped(&st) && tick_ms() < deadline) usleep(5000);
  EXPECT_EQ(st.kind, kExitCode);
  EXPECT_EQ(st.exit_code, 1);

  // Only blanks, tabs and line ends separate: "x\vy" stays one word, so test(1) sees one
  // non-empty string (0) rather than "x y" (a usage error, 2).
  process r;
  // The form feed does not separate either, so it stays at the end of the word and only the final
  // \r\n is dropped.
  ASSERT_TRUE(r.start("test x\vy\f\r\n", false, nullptr, 0, nullptr, nullptr));
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(r.state().exit_code, 0);
}

TEST(Process, RefusedStartsAndHandlesWithoutChild) {
  testing::syslog_capture logs;
  process p;
  EXPECT_FALSE(p.start("  \t ", false, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(logs.contains("No arguments for executing! "));
  const char* none[] = {nullptr};
  EXPECT_FALSE(p.start(none, false, nullptr, 0, nullptr, nullptr));
  // Matched literally, spelling included, so this text must stay in step with the logged message.
  EXPECT_TRUE(logs.contains("No arugments!"));

  // No start has succeeded on this handle: wait and stop still report success, and the exit code
  // reads -1.
  EXPECT_TRUE(p.wait());
  EXPECT_EQ(p.state().kind, kExitCode);
  EXPECT_EQ(p.state().exit_code, -1);
  EXPECT_TRUE(p.stop());
  EXPECT_TRUE(logs.contains("Stop an non-existed process: -1"));
  exit_state st;
  st.kind = kSignal;
  EXPECT_TRUE(p.is_stopped(&st));
  EXPECT_EQ(st.kind, kInvalid);
}

TEST(Process, SignalsEndTheChildAndSwapMovesIt) {
  struct Case {
    bool kill9;
    int signal_no;
  } cases[] = {{false, SIGTERM}, {true, SIGKILL}};
  for (const Case& c : cases) {
    process started;
    ASSERT_TRUE(started.start("sleep 30", false, nullptr, 0, nullptr, nullptr));
    process p;
    // The running child now belongs to p, and the handle it came from is left with pid -1, as if
    // never started.
    p.swap(started);
    EXPECT_EQ(started.pid(), -1);
    EXPECT_FALSE(p.is_stopped(nullptr));
    // The expected signals show the difference: stop ends the child with SIGTERM, terminate with
    // SIGKILL.
    EXPECT_TRUE(c.kill9 ? p.terminate() : p.stop());
    ASSERT_TRUE(p.wait());
    EXPECT_EQ(p.state().kind, kSignal);
    EXPECT_EQ(p.state().signal_no, c.signal_no);
  }
}

TEST(Process, StopAndReapKillsAChildThatIgnoresTerm) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // dash redirects only descriptors 0..9, and files other tests leave open push a new pipe past
  // them: the write end moves to descriptor 9 for the start, and what was there comes back after.
  const int kChildFd = 9;
  // Read before dup2 replaces descriptor 9. If 9 was free this is -1, but then saved is -1 too and
  // the flags go unused.
  const int saved_flags = fcntl(kChildFd, F_GETFD);
  const int saved = fcntl(kChildFd, F_DUPFD_CLOEXEC, 10);  // -1 when 9 was free
  ASSERT_EQ(dup2(ready[1], kChildFd), kChildFd);
  close(ready[1]);
  // The ignored disposition survives exec, so sleep itself ignores SIGTERM.
  std::string script = "trap '' TERM; echo >&" + std::to_string(kChildFd) + "; exec sleep 30";
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  process p;
  const bool started = p.start(argv, false, &kChildFd, 1, nullptr, nullptr);
  if (saved >= 0) {
    // dup2 would clear close-on-exec on the restored descriptor; dup3 sets it again if it was
    // there before.
    dup3(saved, kChildFd, saved_flags & FD_CLOEXEC ? O_CLOEXEC : 0);
    close(saved);
  } else {
    close(kChildFd);
  }
  // Checked only now, because a fatal failure any earlier would return with descriptor 9 still
  // replaced.
  ASSERT_TRUE(started);
  char c;
  // Blocks until the shell's echo arrives. A SIGTERM sent before the trap was set would end the
  // shell at once, and no SIGKILL would be seen.
  ASSERT_EQ(read(ready[0], &c, 1), 1);  // the trap is in place
  close(ready[0]);
  uint64_t start = tick_ms();
  EXPECT_TRUE(p.stop_and_reap(300));
  uint64_t took = tick_ms() - start;
  // The lower bound proves that the full 300 ms grace passed before the kill; the upper one proves
  // that sleep did not simply run out its 30 s.
  EXPECT_GE(took, 300u);
  EXPECT_LT(took, 20000u);
  EXPECT_EQ(p.state().kind, kSignal);
  EXPECT_EQ(p.state().signal_no, SIGKILL);

  process q;
  ASSERT_TRUE(q.start("sleep 30", false, nullptr, 0, nullptr, nullptr));
  // A plain sleep dies of SIGTERM within the grace period, so the recorded signal shows that no
  // kill followed.
  EXPECT_TRUE(q.stop_and_reap(20000));
  EXPECT_EQ(q.state().signal_no, SIGTERM);
}

}  // namespace
}  // namespace base
}  // namespace tavro
