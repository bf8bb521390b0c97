/*
 * Runs pipe_router with real pipes, in most tests as the master of a child program whose --mode
 * word selects how it behaves. The usual order is to register a listener, start the router on an
 * event loop, run the loop until a condition holds, and release the router. Frames and errors
 * reach master_listener on the loop's thread, where run_script() also checks the condition, so the
 * listener's fields need no lock. The last test takes the slave side and plays the other end by
 * hand.
 */
#include "base/pipe_router.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "loop_script.h"
#include "syslog_capture.h"

namespace tavro {
namespace base {
namespace {

const uint16_t kHelloUri = 100;  // pipe_test_child's greeting: u32 pid
const uint16_t kThrowUri = 55;   // the test listener fails to decode this one

// A test frame with a sequence number to check order by and a filler that sets its size. It writes
// the uri itself and does not call the base, giving uri, seq and then the counted filler.
struct routed_packet : packet {
  routed_packet(uint16_t u, uint32_t s, size_t fill) : packet(u), seq(s), filler(fill, 'f') {}
  uint32_t seq;
  std::string filler;
  void marshall(packer& p) const override { p << uri << seq << filler; }
};

// Records what the router delivers. The unpacker arrives placed at the uri, although the uri is
// also passed as an argument, so it has to be popped before the other fields.
class master_listener : public router_listener {
 public:
  bool on_receive_packet(unpacker& u, uint16_t uri) override {
    if (uri == kThrowUri) {
      u.pop_uint16();
      u.pop_uint64();  // the frame is shorter: throws
    }
    if (uri == kHelloUri) {
      u.pop_uint16();
      pid = static_cast<pid_t>(u.pop_uint32());
      ++hellos;
      return true;
    }
    u.pop_uint16();
    // The filler is left unread; a listener need not use up the whole frame.
    seqs.push_back(u.pop_uint32());
    uris.push_back(uri);
    return true;
  }
  bool on_error(int e) override {
    errors.push_back(e);
    return true;
  }
  pid_t pid = 0;
  int hellos = 0;
  std::vector<uint32_t> seqs;
  std::vector<uint16_t> uris;
  std::vector<int> errors;
};

using testing::run_script;
using testing::run_until_then_settle;

// The list ends in a null pointer as exec expects, and start() puts the pipe options in before it.
std::vector<const char*> child_args(const char* mode) {
  return {TAVRO_PIPE_TEST_CHILD, "--mode", mode, nullptr};
}

// The kernel separates the words in this file with zero bytes, so the lines are split on those.
std::vector<std::string> read_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  std::string w;
  while (std::getline(in, w, '\0')) words.push_back(w);
  return words;
}

// Lists the descriptors of another process through /proc, skipping the "." and ".." entries. The
// set is empty if the directory cannot be opened, for example once the process is gone.
std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return fds;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

std::string link_of(pid_t pid, int fd) {
  char buf[256] = {};
  std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  // readlink() does not terminate its result, so the string is built from the returned length. A
  // failure gives an empty string.
  return n > 0 ? std::string(buf, n) : std::string();
}

TEST(PipeRouter, ChildGetsPipeOptionsLastAndOnlyItsPipeEnds) {
  event_loop loop;
  master_listener l;
  pipe_router router(true);
  router.register_listener(&l);
  std::vector<const char*> args = child_args("echo");
  ASSERT_EQ(router.start(args, &loop), 0);
  // The 4 entries from child_args() grow by two options with a value each, and the null pointer
  // moves from index 3 to index 7.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_STREQ(args[3], "--write");
  EXPECT_STREQ(args[5], "--read");
  EXPECT_EQ(args[7], nullptr);

  std::vector<std::string> cmdline;
  std::set<int> fds;
  run_script(loop, [&] {
    if (l.hellos == 0) return false;
    // Taken inside the step, while the child is still running. Its greeting shows that exec is
    // over, so the words and descriptors belong to the child program.
    cmdline = read_cmdline(l.pid);
    fds = open_fds(l.pid);
    return true;
  });
  EXPECT_EQ(l.pid, router.child().pid());
  ASSERT_EQ(cmdline.size(), 7u);
  EXPECT_EQ(cmdline[1], "--mode");
  EXPECT_EQ(cmdline[3], "--write");
  EXPECT_EQ(cmdline[5], "--read");
  int child_write = std::stoi(cmdline[4]);
  int child_read = std::stoi(cmdline[6]);
  // An exact match: had the child inherited the router's own pipe ends, they would show up here as
  // extra numbers.
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2, child_write, child_read}));
  EXPECT_EQ(link_of(l.pid, 0), "/dev/null");
  // rfind() with position 0 tests whether the text starts with "pipe:".
  EXPECT_EQ(link_of(l.pid, child_write).rfind("pipe:", 0), 0u);
  EXPECT_EQ(link_of(l.pid, child_read).rfind("pipe:", 0), 0u);

  EXPECT_EQ(router.release(), 0);
  // Reaped: it left on the hang-up, or the SIGTERM that follows came first.
  const exit_state& st = router.child().state();
  EXPECT_TRUE((st.kind == kExitCode && st.exit_code == 0) ||
              (st.kind == kSignal && st.signal_no == SIGTERM));
  EXPECT_EQ(router.child().pid(), -1);
  EXPECT_EQ(router.writer(), nullptr);
  EXPECT_EQ(router.write_packet(routed_packet(9, 0, 0)), 0);  // after release: nothing

  testing::syslog_capture logs;
  // A second release() also returns 0 and does no more harm than a log line.
  EXPECT_EQ(router.release(), 0);
  EXPECT_TRUE(logs.contains("Stop an non-existed process"));
}

TEST(PipeRouter, HostWithoutStandardStreamsStillReachesItsChild) {
  event_loop loop;
  master_listener l;
  pipe_router router(true);
  router.register_listener(&l);
  // A daemon host may run with descriptors 0..2 closed: the pipes are made on them then.
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) {
    // The copies are placed at 3 or above, out of the way of the numbers about to be closed, and
    // are marked close-on-exec so that the child does not inherit them.
    saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved[fd], 0);
  }
  for (int fd = 0; fd < 3; ++fd) close(fd);
  std::vector<const char*> args = child_args("echo");
  // The result is kept and checked only after the standard streams are back, because a failure
  // message printed before that could not reach the real output.
  const int started = router.start(args, &loop);
  for (int fd = 0; fd < 3; ++fd) {
    // dup2() closes whatever now sits on 0 to 2, so the exchange below works only if the router
    // has moved its pipe ends off these numbers.
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  ASSERT_EQ(started, 0);
  // Phase 0 waits for the greeting and sends one packet; after that the step waits for its echo.
  int phase = 0;
  run_script(loop, [&] {
    if (phase == 0) {
      if (l.hellos == 0) return false;
      router.write_packet(routed_packet(9, 7, 0));  // echoed back by the child
      phase = 1;
    }
    return !l.seqs.empty();
  });
  ASSERT_EQ(l.seqs.size(), 1u);
  EXPECT_EQ(l.seqs[0], 7u);
  EXPECT_TRUE(l.errors.empty());
  router.release();
}

TEST(PipeRouter, BackPressureQueuesUntilTheChildReadsThenAllArriveInOrder) {
  event_loop loop;
  master_listener l;
  pipe_router router(true);
  router.register_listener(&l);
  std::vector<const char*> args = child_args("stall");
  ASSERT_EQ(router.start(args, &loop), 0);
  // 40 frames of 10000 filler bytes come to about 400 kB, far more than the 64 KiB a Linux pipe
  // holds by default, so the writer has to hold some back.
  const uint32_t kFrames = 40;
  const size_t kFill = 10000;
  std::vector<bool> writable_after;
  int phase = 0;
  run_script(loop, [&] {
    if (phase == 0) {
      if (l.hellos == 0) return false;
      // All frames are written within one step. The loop gets no turn to send queued data in
      // between, so once the writer is not writable it must stay so.
      for (uint32_t i = 0; i < kFrames; ++i) {
        router.write_packet(routed_packet(9, i, kFill));
        writable_after.push_back(router.writer()->is_writable());
      }
      kill(l.pid, SIGUSR1);  // the child starts reading
      phase = 1;
    }
    return l.seqs.size() == kFrames;
  });
  // Accepted at once while the pipe and the buffer had room, held back after.
  ASSERT_EQ(writable_after.size(), kFrames);
  EXPECT_TRUE(writable_after.front());
  EXPECT_FALSE(writable_after.back());
  // Finds the first frame after which the writer was full; from there on no entry may be true
  // again.
  size_t first_held = 0;
  while (first_held < kFrames && writable_after[first_held]) ++first_held;
  for (size_t i = first_held; i < kFrames; ++i) EXPECT_FALSE(writable_after[i]) << i;
  for (uint32_t i = 0; i < l.seqs.size(); ++i) EXPECT_EQ(l.seqs[i], i);
  EXPECT_TRUE(router.writer()->is_writable());
  // Once all frames have come back, nothing may be left in the queue and the writer must accept
  // packets again.
  EXPECT_EQ(router.writer()->pending_count(), 0u);
  EXPECT_TRUE(l.errors.empty());
  router.release();
}

TEST(PipeRouter, HangUpIsReportedOnceAndTheExitReaped) {
  event_loop loop;
  master_listener l;
  pipe_router router(true);
  router.register_listener(&l);
  std::vector<const char*> args = child_args("exit");
  ASSERT_EQ(router.start(args, &loop), 0);
  // The loop runs on for 1200 ms after the first report, so a hang-up reported again would make
  // the count below larger than 1.
  run_until_then_settle(loop, [&] { return !l.errors.empty(); }, 1200);
  EXPECT_EQ(l.hellos, 1);
  ASSERT_EQ(l.errors.size(), 1u);
  // The value is a set of poll flags, so the hang-up is tested as a bit; others may be set with
  // it.
  EXPECT_TRUE(l.errors[0] & POLLHUP);
  router.release();
  // The child left by itself, so an exit code is recorded and not the signal that release() may
  // send.
  EXPECT_EQ(router.child().state().kind, kExitCode);
  EXPECT_EQ(router.child().state().exit_code, 0);
}

TEST(PipeRouter, IllegalFrameLengthStopsReadingThatPipe) {
  testing::syslog_capture logs;
  event_loop loop;
  master_listener l;
  pipe_router router(true);
  router.register_listener(&l);
  std::vector<const char*> args = child_args("bad-length");
  ASSERT_EQ(router.start(args, &loop), 0);
  // The extra second gives the valid frame behind the bad length time to arrive, so that the
  // checks can show it was not delivered.
  run_until_then_settle(loop, [&] { return !l.errors.empty(); }, 1000);
  EXPECT_EQ(l.errors, std::vector<int>{kIllegalPacketSize});
  EXPECT_EQ(l.hellos, 1);  // the valid frame after the bad length is not parsed
  EXPECT_TRUE(logs.contains("Broken reading pipe! event:4096 with error3"));
  router.release();
}

TEST(PipeRouter, MalformedPacketIsDroppedAndTheChannelGoesOn) {
  testing::syslog_capture logs;
  event_loop loop;
  master_listener l;
  pipe_router router(true);
  router.register_listener(&l);
  std::vector<const char*> args = child_args("echo");
  ASSERT_EQ(router.start(args, &loop), 0);
  bool sent = false;
  run_script(loop, [&] {
    if (l.hellos == 0) return false;
    if (!sent) {
      // The listener throws on the first packet. The second must still arrive, which shows that
      // the pipe is read on from the next frame.
      router.write_packet(routed_packet(kThrowUri, 1, 0));
      router.write_packet(routed_packet(9, 2, 0));
      sent = true;
    }
    return !l.seqs.empty();
  });
  // The exact match also shows that the sequence number of the dropped packet was not recorded.
  EXPECT_EQ(l.seqs, std::vector<uint32_t>{2});
  EXPECT_TRUE(logs.contains("Dropped a malformed packet, uri: 55"));
  EXPECT_TRUE(l.errors.empty());
  router.release();
}

TEST(PipeRouter, ChildIgnoringTermIsKilledAfterTheStopTimeout) {
  event_loop loop;
  master_listener l;
  pipe_router router(true);
  router.register_listener(&l);
  router.set_stop_timeout_ms(300);
  std::vector<const char*> args = child_args("ignore-term");
  ASSERT_EQ(router.start(args, &loop), 0);
  // Waits for the greeting, so that the child program is known to be running before it is told to
  // stop.
  run_script(loop, [&] { return l.hellos > 0; });
  uint64_t start = tick_ms();
  EXPECT_EQ(router.release(), 0);
  uint64_t took = tick_ms() - start;
  // The lower limit shows that the child was given its full 300 ms before SIGKILL. The upper one
  // is wide, to allow for slow machines.
  EXPECT_GE(took, 300u);
  EXPECT_LT(took, 20000u);
  EXPECT_EQ(router.child().state().kind, kSignal);
  EXPECT_EQ(router.child().state().signal_no, SIGKILL);
}

TEST(PipeRouter, SlaveUsesTheGivenDescriptors) {
  // The slave reads from in[0] and writes to out[1]; the test holds the other two ends and acts as
  // the master.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  event_loop loop;
  master_listener l;
  pipe_router slave(false);
  slave.register_listener(&l);
  EXPECT_EQ(slave.write_packet(routed_packet(9, 0, 0)), 0);  // before start: nothing

  // One descriptor is not enough: start() refuses and creates no writer, and the same router can
  // still be started properly afterwards.
  std::vector<const char*> one = {"5"};
  EXPECT_EQ(slave.start(one, &loop), -1);
  EXPECT_EQ(slave.writer(), nullptr);

  // The strings need names because args keeps only pointers into them. The slave takes the read
  // descriptor first and the write descriptor second.
  std::string r = std::to_string(in[0]), w = std::to_string(out[1]);
  std::vector<const char*> args = {r.c_str(), w.c_str()};
  ASSERT_EQ(slave.start(args, &loop), 0);
  packer pk;
  routed_packet(9, 41, 3).pack(pk);
  ASSERT_EQ(write(in[1], pk.buffer(), pk.length()), static_cast<ssize_t>(pk.length()));
  run_script(loop, [&] { return !l.seqs.empty(); });
  EXPECT_EQ(l.seqs, std::vector<uint32_t>{41});

  slave.write_packet(routed_packet(9, 42, 3));
  // The reply has the same filler size as the packet sent, so both frames are 17 bytes: 4 for the
  // length, 2 for the uri, 4 for seq, 4 for the count and 3 of filler.
  std::vector<char> got(pk.length());
  // The loop does not run between the write and this blocking read, so write_packet() must have
  // put the frame into the pipe by itself.
  ASSERT_EQ(read(out[0], got.data(), got.size()), static_cast<ssize_t>(got.size()));
  unpacker u(got.data(), got.size(), false);
  u.rewind();
  EXPECT_EQ(u.pop_uint16(), 9);
  EXPECT_EQ(u.pop_uint32(), 42u);

  EXPECT_EQ(slave.release(), 0);
  EXPECT_NE(fcntl(in[0], F_GETFD), -1);  // the slave leaves its descriptors open
  EXPECT_NE(fcntl(out[1], F_GETFD), -1);
  for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

}  // namespace
}  // namespace base
}  // namespace tavro
