/*
 * Runs buffered_pipe, async_pipe_reader and async_pipe_writer over real kernel pipes and checks
 * the bytes, errors and log lines that come out. Some reader tests write hand-built frames and
 * call on_read() directly; others run the event loop until the recorder stops it, with a guard
 * timer as the way out if nothing arrives. The back-pressure tests fill a pipe that nobody reads
 * yet, then attach a reader to the same loop, so one thread serves both ends. A test that closes a
 * descriptor of the fixture sets its slot to -1, or TearDown() would close it again.
 */
#include "base/async_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/buffered_pipe.h"
#include "syslog_capture.h"

namespace tavro {
namespace base {
namespace {

// uri + a sequence number + filler up to size bytes in total.
std::string frame(uint16_t uri, uint32_t seq, size_t size) {
  // The total size goes into the first 4 bytes and the uri into the next 2, low byte first, and
  // the size counts this header too: size 40 starts with 28 00 00 00. Callers must pass at least
  // 6, because the uri bytes are written unconditionally.
  std::string f(size, '\x5A');
  uint32_t len = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(len >> (8 * i));
  f[4] = static_cast<char>(uri);
  f[5] = static_cast<char>(uri >> 8);
  // The sequence number needs bytes 6 to 9, so a shorter frame goes without it: frame(1, 1, 7) is
  // the header and one filler byte.
  if (size >= 10) {
    for (int i = 0; i < 4; ++i) f[6 + i] = static_cast<char>(seq >> (8 * i));
  }
  return f;
}

// On the wire this takes 14 bytes more than the filler: 4 for the frame size, 2 for the uri, 4 for
// seq and 4 that the string adds. The tests below use that 14 in their arithmetic.
struct seq_packet : packet {
  seq_packet(uint32_t s, size_t fill) : packet(9), seq(s), filler(fill, 'f') {}
  uint32_t seq;
  std::string filler;
  void marshall(packer& p) const override { p << uri << seq << filler; }
};

// Collects what the reader and writer report. Frames and reader errors also go into one common
// events list, since separate vectors could not show which came first.
class recorder : public pipe_read_listener, public pipe_write_listener {
 public:
  bool on_receive_packet(async_pipe_reader* reader, unpacker& pkr, uint16_t uri) override {
    frames.push_back(std::string(pkr.buffer(), pkr.length()));
    uris.push_back(uri);
    events.push_back("frame");
    // close() deletes the reader, so nothing after this line may touch it or the unpacker; the
    // steps below use the recorder's own members only.
    if (close_on_frame) reader->close();
    // The test is for equality, so stop() is called once, on exactly that frame, and 0 turns it
    // off. Both loop and the count have to be set for a run to end here.
    if (loop != nullptr && stop_after_frames && frames.size() == stop_after_frames) loop->stop();
    return true;
  }
  bool on_error(async_pipe_reader*, int e) override {
    errors.push_back(e);
    events.push_back("error:" + std::to_string(e));
    if (loop != nullptr && stop_on_error) loop->stop();
    return true;
  }
  bool on_error(async_pipe_writer*, int e) override {
    writer_errors.push_back(e);
    return true;
  }
  std::vector<std::string> frames;
  std::vector<uint16_t> uris;
  std::vector<std::string> events;
  std::vector<int> errors;
  std::vector<int> writer_errors;
  bool close_on_frame = false;
  bool stop_on_error = false;
  size_t stop_after_frames = 0;
  event_loop* loop = nullptr;
};

void stop_pipe_loop(int, void* ctx) { static_cast<event_loop*>(ctx)->stop(); }

// Expects a single write() to take everything, so the descriptor must be blocking or have room.
// The ASSERT leaves only this helper when it fails; the calling test goes on.
void write_all(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class PipeFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
  // The loop and the recorder are fixture members so that they outlive the readers and writers in
  // the test bodies, which are given pointers to both.
  event_loop loop_;
  recorder rec_;
};

// The aliases give one fixture three suite names, so the tests of each class can be filtered and
// reported apart.
typedef PipeFixture BufferedPipe;
typedef PipeFixture AsyncPipeReader;
typedef PipeFixture AsyncPipeWriter;

TEST_F(BufferedPipe, PartialElementIsPutBack) {
  fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  buffered_pipe in(fds_[0], kRead);
  write_all(fds_[1], "abcdef");
  char out[8] = {};
  // Six bytes are there and elements are 4 bytes long: one whole element is returned, and "ef" has
  // to stay behind until "gh" completes it in the next call.
  EXPECT_EQ(in.read_buffer(out, 4, 2), 1u);
  EXPECT_EQ(std::string(out, 4), "abcd");
  write_all(fds_[1], "gh");
  EXPECT_EQ(in.read_buffer(out, 4, 1), 1u);
  EXPECT_EQ(std::string(out, 4), "efgh");
  EXPECT_FALSE(in.eof());

  // Put-back larger than the room in front of the window grows the buffer.
  std::string big(buffered_pipe::kBufferSize + 100, 'q');
  EXPECT_TRUE(in.put_back(big.data(), big.size()));
  // The second put-back must land in front of the first, so the read below sees "xy" and then the
  // q's.
  EXPECT_TRUE(in.put_back("xy", 2));
  std::vector<char> back(big.size() + 2);
  EXPECT_EQ(in.read_buffer(back.data(), 1, back.size()), back.size());
  EXPECT_EQ(std::string(back.data(), 2), "xy");
  EXPECT_EQ(std::string(back.data() + 2, big.size()), big);

  close(fds_[1]);
  fds_[1] = -1;
  // With the only write end closed, a read of the empty pipe reports end of file, which is what
  // tells this 0 from a 0 for lack of data.
  EXPECT_EQ(in.read_buffer(out, 1, 1), 0u);
  EXPECT_TRUE(in.eof());

  buffered_pipe wrong_mode(fds_[0], kWrite);
  EXPECT_EQ(wrong_mode.read_buffer(out, 1, 1), 0u);
}

TEST_F(BufferedPipe, WritesFillPipeAndBufferThenStop) {
  fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  size_t pipe_size = static_cast<size_t>(fcntl(fds_[1], F_GETPIPE_SZ));
  {
    buffered_pipe out(fds_[1], kWrite);
    std::string chunk(4096, 'w');
    size_t total = 0;
    while (out.write_buffer(chunk.data(), chunk.size()) == chunk.size()) total += chunk.size();
    // The full buffer is accepted; what the pipe took is no longer held.
    EXPECT_GE(total, buffered_pipe::kBufferSize - chunk.size());
    // The upper limit is what the kernel pipe can hold plus one full buffer; more would mean that
    // bytes were accepted with nowhere to keep them.
    EXPECT_LE(total, pipe_size + buffered_pipe::kBufferSize);
    EXPECT_FALSE(out.flush());
    // Drain the pipe: now everything buffered goes out.
    std::vector<char> sink(1 << 20);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    size_t drained = 0;
    // Each read makes room in the pipe for the next flush(). Both ends are non-blocking by now, so
    // neither call can hang, and the count of 1000 bounds the loop if flush() never succeeds.
    for (int i = 0; i < 1000 && !out.flush(); ++i) {
      ssize_t n = read(fds_[0], sink.data(), sink.size());
      if (n > 0) drained += static_cast<size_t>(n);
    }
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(out.pending_bytes(), 0u);
    // Every byte accepted reached the pipe once.
    for (ssize_t n; (n = read(fds_[0], sink.data(), sink.size())) > 0;) drained += static_cast<size_t>(n);
    // The chunk that ended the filling loop is not part of total, so equality also shows that a
    // write which was turned down left none of its bytes behind.
    EXPECT_EQ(drained, total);
  }
  close(fds_[0]);
  fds_[0] = -1;
  buffered_pipe broken(fds_[1], kWrite);
  // The missing reader shows up at the flush, and eof() then reports the broken pipe on a
  // write-mode object as well.
  broken.write_buffer("x", 1);
  EXPECT_FALSE(broken.flush());
  EXPECT_TRUE(broken.eof());
}

TEST_F(AsyncPipeReader, FrameInPiecesIsDeliveredOnceComplete) {
  async_pipe_reader reader(&loop_, fds_[0], &rec_);
  std::string f = frame(13, 77, 40);
  // The cuts are chosen to hit different states: 2 bytes end inside the 4-byte length field, 22
  // bytes end inside the body, and the last 18 complete the 40.
  write_all(fds_[1], f.substr(0, 2));
  reader.on_read();
  write_all(fds_[1], f.substr(2, 20));
  reader.on_read();
  EXPECT_TRUE(rec_.frames.empty());
  write_all(fds_[1], f.substr(22));
  reader.on_read();
  ASSERT_EQ(rec_.frames.size(), 1u);
  EXPECT_EQ(rec_.frames[0], f);
  EXPECT_EQ(rec_.uris[0], 13);
}

TEST_F(AsyncPipeReader, SeveralFramesInOneReadArriveInOrder) {
  async_pipe_reader reader(&loop_, fds_[0], &rec_);
  std::string all = frame(1, 1, 7) + frame(2, 2, 10) + frame(3, 3, 300);
  write_all(fds_[1], all);
  reader.on_read();
  ASSERT_EQ(rec_.frames.size(), 3u);
  EXPECT_EQ(rec_.uris, (std::vector<uint16_t>{1, 2, 3}));
  // Frames are handed over with their header, so the three joined together equal the 317 bytes
  // written.
  EXPECT_EQ(rec_.frames[0] + rec_.frames[1] + rec_.frames[2], all);
}

TEST_F(AsyncPipeReader, IllegalLengthIsReportedOnceAndEndsReading) {
  // 6 is a bare header, one below the 7-byte frame accepted above, and 0x680001 is one past the
  // largest legal size. Each length gets its own pipe, recorder and log capture, because a reader
  // that met an illegal length stays unusable.
  for (uint32_t bad : {6u, 0x680001u, 0u, 0xFFFFFFFFu}) {
    testing::syslog_capture logs;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    recorder rec;
    async_pipe_reader reader(&loop_, p[0], &rec);
    std::string f = frame(1, 0, 10);
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(bad >> (8 * i));
    // A valid frame follows the bad one, and another comes before the second on_read(). Neither
    // may be delivered: once a length is wrong, the start of the next frame is unknown.
    write_all(p[1], f + frame(2, 2, 10));
    reader.on_read();
    write_all(p[1], frame(3, 3, 10));
    reader.on_read();
    EXPECT_TRUE(rec.frames.empty()) << bad;
    EXPECT_EQ(rec.errors, std::vector<int>{kIllegalPacketSize}) << bad;
    EXPECT_TRUE(logs.contains("Illegal packet size: " + std::to_string(bad)));
    close(p[0]);
    close(p[1]);
  }
}

TEST_F(AsyncPipeReader, LargestLegalFrameIsAccepted) {
  rec_.loop = &loop_;
  rec_.stop_after_frames = 1;
  async_pipe_reader reader(&loop_, fds_[0], &rec_);
  std::string f = frame(10, 5, 0x680000);
  // 0x680000 bytes (6.5 MiB) do not fit into the pipe, so the blocking write needs its own thread
  // while the loop here drains the other end.
  std::thread writer([&] { write_all(fds_[1], f); });
  timer_event* guard = loop_.add_timer(60000, &stop_pipe_loop, &loop_);
  loop_.run(false);
  writer.join();
  loop_.remove_timer(guard);
  ASSERT_EQ(rec_.frames.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 6.5 MiB.
  EXPECT_TRUE(rec_.frames[0] == f);
}

TEST_F(AsyncPipeReader, CloseFromListenerDeliversNoMoreAndDeletesItself) {
  rec_.close_on_frame = true;
  // The reader must come from new, since close() in the listener deletes it.
  async_pipe_reader* reader = new async_pipe_reader(&loop_, fds_[0], &rec_);
  write_all(fds_[1], frame(1, 1, 10) + frame(2, 2, 10));
  reader->on_read();  // deletes the reader after the first frame (LeakSanitizer checks)
  EXPECT_EQ(rec_.frames.size(), 1u);
  // -1 means that no watcher is registered for the descriptor, so closing the reader also took it
  // out of the loop.
  EXPECT_EQ(loop_.remove_watcher(fds_[0], nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(AsyncPipeReader, HangUpDeliversTheLastFramesBeforeTheError) {
  rec_.loop = &loop_;
  rec_.stop_on_error = true;
  async_pipe_reader reader(&loop_, fds_[0], &rec_);
  // Data and hang-up are both pending before the loop first polls. The loop calls the error
  // callback before the read callback, so the reader itself has to deliver the two frames ahead of
  // the error; 17 is POLLIN (1) plus POLLHUP (16).
  write_all(fds_[1], frame(7, 1, 20) + frame(7, 2, 20));
  close(fds_[1]);
  fds_[1] = -1;
  timer_event* guard = loop_.add_timer(30000, &stop_pipe_loop, &loop_);
  loop_.run(false);
  loop_.remove_timer(guard);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"frame", "frame", "error:17"}));
}

TEST_F(AsyncPipeWriter, BackPressureQueuesThenDeliversInOrder) {
  testing::syslog_capture logs;
  async_pipe_writer writer(&loop_, fds_[1], &rec_);
  const size_t kFill = 10000;
  uint32_t seq = 0;
  size_t accepted = 0;
  while (writer.write_packet(seq_packet(seq++, kFill))) ++accepted;
  // The pipe and the 128 KiB buffer took the first ones at once.
  EXPECT_GE(accepted, (buffered_pipe::kBufferSize + 4096) / (kFill + 14));
  EXPECT_FALSE(writer.is_writable());
  // False does not mean lost here: these frames are queued and must arrive later. The frame that
  // ended the loop above must arrive too, yet the count below is 3 and not 4, as it covers only
  // the frames offered after it.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(writer.write_packet(seq_packet(seq++, kFill)));
  EXPECT_EQ(writer.pending_count(), 3u);
  EXPECT_EQ(writer.pending_media_count(), 0u);  // no media uris set: all are kept

  rec_.loop = &loop_;
  // seq counts all frames offered, including those for which write_packet() returned false, so the
  // loop ends only when nothing is missing.
  rec_.stop_after_frames = seq;
  async_pipe_reader reader(&loop_, fds_[0], &rec_);
  timer_event* guard = loop_.add_timer(60000, &stop_pipe_loop, &loop_);
  loop_.run(false);
  loop_.remove_timer(guard);
  ASSERT_EQ(rec_.frames.size(), seq);
  for (uint32_t i = 0; i < seq; ++i) {
    unpacker u(rec_.frames[i].data(), rec_.frames[i].size(), false);
    // After rewind() reading starts at the uri, behind the length field, so the uri has to be
    // popped before the sequence number.
    u.rewind();
    u.pop_uint16();
    EXPECT_EQ(u.pop_uint32(), i);
  }
  EXPECT_TRUE(writer.is_writable());
  EXPECT_EQ(writer.pending_count(), 0u);
  EXPECT_TRUE(rec_.writer_errors.empty());
  // One line when the backlog starts and one at its first wake-up, not one per frame.
  EXPECT_EQ(logs.count("Pending: 0"), 1u);
  EXPECT_EQ(logs.count("Pending: "), 1u);
  EXPECT_EQ(logs.count("Writable " + std::to_string(fds_[1]) + ": 0x"), 1u);
  EXPECT_EQ(logs.lines().size(), 2u);
}

// What the reader delivered, by uri and sequence number.
std::vector<std::pair<uint16_t, uint32_t>> delivered(const recorder& rec) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  // Works only for frames that carry a sequence number, that is for 10 bytes or more.
  for (size_t i = 0; i < rec.frames.size(); ++i) {
    unpacker u(rec.frames[i].data(), rec.frames[i].size(), false);
    u.rewind();
    u.pop_uint16();
    out.emplace_back(rec.uris[i], u.pop_uint32());
  }
  return out;
}

// Like seq_packet with a uri of choice, so that a test can mix media and control frames. It has
// the same 14 bytes on top of the filler.
struct uri_packet : packet {
  uri_packet(uint16_t u, uint32_t s, size_t fill) : packet(u), seq(s), filler(fill, 'm') {}
  uint32_t seq;
  std::string filler;
  void marshall(packer& p) const override { p << uri << seq << filler; }
};

TEST_F(AsyncPipeWriter, OversizedFrameIsRefusedAndTheChannelGoesOn) {
  testing::syslog_capture logs;
  async_pipe_writer writer(&loop_, fds_[1], &rec_);
  async_pipe_reader reader(&loop_, fds_[0], &rec_);
  // A raw 4K picture and a frame beyond what the packer can even build.
  EXPECT_FALSE(writer.write_packet(uri_packet(10, 1, 7 * 1000 * 1000)));
  EXPECT_FALSE(writer.write_packet(uri_packet(10, 2, packer::kMaxSize + 1)));
  EXPECT_EQ(writer.refused_count(), 2u);
  EXPECT_EQ(logs.count("Refused a frame of uri 10"), 2u);
  EXPECT_TRUE(logs.contains("7000014 bytes: longer than the pipe's frame limit"));
  // The largest legal frame and the next small one still go through.
  const size_t largest = kMaxFrameSize - 14;
  rec_.loop = &loop_;
  rec_.stop_after_frames = 2;
  // The results are not checked, because false can also be returned for a frame that is still on
  // its way; the delivered list below decides.
  writer.write_packet(uri_packet(10, 3, largest));
  writer.write_packet(uri_packet(15, 4, 10));
  timer_event* guard = loop_.add_timer(60000, &stop_pipe_loop, &loop_);
  loop_.run(false);
  loop_.remove_timer(guard);
  EXPECT_EQ(delivered(rec_), (std::vector<std::pair<uint16_t, uint32_t>>{{10, 3}, {15, 4}}));
  EXPECT_EQ(rec_.frames[0].size(), kMaxFrameSize);
  EXPECT_TRUE(rec_.errors.empty());
  EXPECT_TRUE(rec_.writer_errors.empty());
  EXPECT_EQ(writer.refused_count(), 2u);
}

// A reader that does not keep up: the writer holds the newest media frames
// within its limits and every control frame, and logs one line for the run
// of drops.
TEST_F(AsyncPipeWriter, SlowReaderCostsTheOldestMediaFramesOnly) {
  struct limit_case {
    const char* name;
    size_t media_fill;
    size_t media_frames;
    size_t kept;  // media frames the queue holds at the end
  };
  const size_t big = 1 << 20;
  // The byte limit counts whole frames, so the division uses 1,048,590 bytes each, and a frame
  // that fits only in part is not kept.
  const size_t per_big = big + 14;
  const limit_case cases[] = {
      {"bytes", big, 100, async_pipe_writer::kMaxPendingMediaBytes / per_big},
      {"count", 20, async_pipe_writer::kMaxPendingMediaFrames + 500,
       async_pipe_writer::kMaxPendingMediaFrames},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::syslog_capture logs;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    event_loop loop;
    recorder rec;
    async_pipe_writer writer(&loop, p[1], &rec);
    writer.set_media_uris({10});
    uint32_t seq = 0;
    // Uri 15 is not a media uri, so these filling frames are never dropped. The one that returns
    // false is already numbered below first_queued and goes out ahead of the queue.
    while (writer.write_packet(uri_packet(15, seq++, 10000))) {
    }
    const uint32_t first_queued = seq;
    std::vector<std::pair<uint16_t, uint32_t>> control;
    std::vector<uint32_t> media;
    for (size_t i = 0; i < c.media_frames; ++i) {
      // One control frame goes in before every tenth media frame, so 100 media frames come with 10
      // control frames spread among those that get dropped and those that stay.
      if (i % 10 == 0) {
        control.emplace_back(15, seq);
        writer.write_packet(uri_packet(15, seq++, 100));
      }
      media.push_back(seq);
      writer.write_packet(uri_packet(10, seq++, c.media_fill));
      // Checked after each write, since the limits have to hold all the time and not just once the
      // flood is over.
      ASSERT_LE(writer.pending_media_bytes(), async_pipe_writer::kMaxPendingMediaBytes);
      ASSERT_LE(writer.pending_media_count(), async_pipe_writer::kMaxPendingMediaFrames);
    }
    EXPECT_EQ(writer.pending_media_count(), c.kept);
    EXPECT_EQ(writer.dropped_media_count(), c.media_frames - c.kept);
    EXPECT_EQ(writer.pending_count(), c.kept + control.size());
    EXPECT_EQ(logs.count("dropping the oldest queued media frames"), 1u);

    rec.loop = &loop;
    // The loop waits for all frames offered less the dropped ones; waiting for seq frames would
    // end only at the guard timer.
    rec.stop_after_frames = seq - (c.media_frames - c.kept);
    async_pipe_reader reader(&loop, p[0], &rec);
    timer_event* guard = loop.add_timer(60000, &stop_pipe_loop, &loop);
    loop.run(false);
    loop.remove_timer(guard);
    // Everything before the queue, then control and the newest media in order.
    std::vector<std::pair<uint16_t, uint32_t>> queued;
    for (const auto& f : delivered(rec)) {
      if (f.second >= first_queued) queued.push_back(f);
    }
    std::vector<std::pair<uint16_t, uint32_t>> want;
    // The drops come off the front, so the index of the first survivor equals the number dropped:
    // in the count case 500 are dropped and media[500] is the oldest one kept.
    const uint32_t oldest_kept = media[c.media_frames - c.kept];
    // Rebuilds the expected list in sequence order, so the comparison also shows that dropping
    // media did not move control frames relative to the media that stayed.
    for (uint32_t s = first_queued; s < seq; ++s) {
      bool is_control = false;
      for (const auto& k : control) is_control = is_control || k.second == s;
      if (is_control) {
        want.emplace_back(15, s);
      } else if (s >= oldest_kept) {
        want.emplace_back(10, s);
      }
    }
    EXPECT_EQ(queued, want);
    EXPECT_EQ(rec.frames.size(), rec.stop_after_frames);
    EXPECT_EQ(writer.pending_count(), 0u);
    close(p[0]);
    close(p[1]);
  }
}

TEST_F(AsyncPipeWriter, BrokenPipeIsReportedOnceAndLaterFramesDropped) {
  async_pipe_writer writer(&loop_, fds_[1], &rec_);
  close(fds_[0]);
  fds_[0] = -1;
  // The error reaches the listener from inside write_packet(), as no loop runs in this test.
  EXPECT_FALSE(writer.write_packet(seq_packet(1, 10)));
  EXPECT_EQ(rec_.writer_errors, std::vector<int>{kPipeNoReader});
  // About 10 MB are offered after the break. They must be discarded and not queued, as nothing
  // could ever drain them, and the listener must not hear of the error again.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(writer.write_packet(seq_packet(2, 100000)));
  EXPECT_TRUE(writer.is_broken());
  EXPECT_EQ(writer.pending_count(), 0u);
  EXPECT_EQ(rec_.writer_errors.size(), 1u);
}

}  // namespace
}  // namespace base
}  // namespace tavro
