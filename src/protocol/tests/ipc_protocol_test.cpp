/*
 * Checks the packet classes as bytes in memory, through a real child process over pipes, and
 * against damaged input. samples builds one packet per class, encode and decode turn it into a
 * frame and back, and make picks the class by uri, so a new class needs an entry in both make and
 * samples. The tests with the echo child write only after its greeting has arrived. Damaged frames
 * may fail only with std::overflow_error, and the random seeds are fixed so that a failing run can
 * be repeated.
 */
#include "protocol/ipc_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/pipe_router.h"
#include "loop_script.h"
#include "syslog_capture.h"

namespace tavro {
namespace protocol {
namespace {

using base::packer;
using base::packet;
using base::unpacker;
using testing::run_script;
using testing::run_until_then_settle;

const uint16_t kHelloUri = 100;  // pipe_test_child's greeting

// The length word counts itself: a leave_packet gives 10, made of 4 bytes of length, 2 of uri and
// 4 of reason. The string is built from pointer and length because frames contain zero bytes.
std::string encode(const packet& p) {
  packer pk;
  p.pack(pk);
  return std::string(pk.buffer(), pk.length());
}

// Gives a new packet on every call, which decoding needs because vectors are appended to. An
// unknown uri gives null, and callers test for that before they decode, since random frames can
// carry any uri.
std::unique_ptr<packet> make(uint16_t uri) {
  switch (uri) {
    case LEAVE_URI:
      return std::make_unique<leave_packet>();
    case USER_JOINED_URI:
      return std::make_unique<user_joined>();
    case USER_DROPPED_URI:
      return std::make_unique<user_dropped>();
    case PCM_FRAME_URI:
      return std::make_unique<pcm_frame>();
    case YUV_FRAME_URI:
      return std::make_unique<yuv_frame>();
    case RECORDER_ERROR3_URI:
      return std::make_unique<recorder_error3>();
    case H264_FRAME_URI:
      return std::make_unique<h264_frame>();
    case AAC_FRAME_URI:
      return std::make_unique<aac_frame>();
    case YUV_FRAME2_URI:
      return std::make_unique<yuv_frame2>();
    case H264_FRAME2_URI:
      return std::make_unique<h264_frame2>();
    case JPG_FRAME_URI:
      return std::make_unique<jpg_frame>();
    case SET_PARAMETERS_URI:
      return std::make_unique<parameters_packet>();
    case SET_VIDEO_MIXING_LAYOUT_URI:
      return std::make_unique<video_mixing_layout_packet>();
    case USER_JOIN_CONFIRM:
      return std::make_unique<user_join_confirm_packet>();
    case USER_DROP_CONFIRM:
      return std::make_unique<user_drop_confirm_packet>();
    case MEDIA_FRAME_CONFIRM:
      return std::make_unique<media_frame_confirm_packet>();
    case AUDIO_FRAME_CONFIRM:
      return std::make_unique<audio_frame_confirm_packet>();
    case VIDEO_FRAME_CONFIRM:
      return std::make_unique<video_frame_confirm_packet>();
    case CHANNEL_REJOINED_URI:
      return std::make_unique<channel_rejoined>();
    default:
      return nullptr;
  }
}

// Decodes a whole frame into the class of its uri.
std::unique_ptr<packet> decode(const char* frame, size_t len) {
  // The length is skipped and the uri only looked at. The rewind is needed because unmarshall
  // reads the uri again as its first field.
  unpacker up(frame, len, false);
  up.pop_uint32();
  uint16_t uri = up.pop_uint16();
  up.rewind();
  std::unique_ptr<packet> p = make(uri);
  if (p) p->unmarshall(up);
  return p;
}

// The step 7 shares no factor with 256, so all 256 byte values appear before the pattern repeats,
// and a lost or shifted byte shows up. Seed 1 gives 1, 8, 15 and so on.
std::string bytes_of(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// One packet of every class, every field set to a value that shows its width.
std::vector<std::unique_ptr<packet>> samples() {
  std::vector<std::unique_ptr<packet>> v;
  auto leave = std::make_unique<leave_packet>();
  leave->reason = 10;
  v.push_back(std::move(leave));
  auto joined = std::make_unique<user_joined>();
  // The top bit is set, so a uid cut to fewer bits would not come back the same.
  joined->uid = 0xFFFFFFF0u;
  joined->attachment = "/rec/20240101/ch_101010/";
  v.push_back(std::move(joined));
  auto dropped = std::make_unique<user_dropped>();
  dropped->uid = 7;
  v.push_back(std::move(dropped));
  auto pcm = std::make_unique<pcm_frame>();
  pcm->uid = 8;
  pcm->frame_ms = 123456;
  pcm->channels = 2;
  pcm->bits = 16;
  pcm->sample_rates = 48000;
  // This is 10 ms of sound: 48000 samples a second times 2 channels times 2 bytes is 192000 bytes
  // a second, so 1920 bytes in 10 ms.
  pcm->data = bytes_of(1920, 1);
  v.push_back(std::move(pcm));
  auto yuv = std::make_unique<yuv_frame>();
  yuv->uid = 9;
  yuv->frame_ms = 5;
  yuv->width = 16;
  yuv->height = 8;
  yuv->ystride = 16;
  yuv->ustride = yuv->vstride = 8;
  // The Y plane takes 16 * 8 = 128 bytes and the two chroma planes 8 * 4 = 32 each, 192 together.
  yuv->data = bytes_of(192, 2);
  v.push_back(std::move(yuv));
  auto err = std::make_unique<recorder_error3>();
  err->error_code = -17;
  err->reason = "Error occured in media SDK";
  err->stat_code = 1;
  v.push_back(std::move(err));
  auto h264 = std::make_unique<h264_frame>();
  h264->uid = 10;
  h264->frame_ms = 6;
  h264->frame_num = 77;
  h264->data = bytes_of(999, 3);
  v.push_back(std::move(h264));
  auto aac = std::make_unique<aac_frame>();
  aac->uid = 11;
  aac->frame_ms = 7;
  aac->data = bytes_of(300, 4);
  v.push_back(std::move(aac));
  auto yuv2 = std::make_unique<yuv_frame2>();
  yuv2->rotation = 270;
  yuv2->uid = 12;
  yuv2->frame_ms = 8;
  yuv2->width = 640;
  yuv2->height = 360;
  yuv2->ystride = 640;
  yuv2->ustride = yuv2->vstride = 320;
  yuv2->data = bytes_of(345600, 5);
  v.push_back(std::move(yuv2));
  auto h2642 = std::make_unique<h264_frame2>();
  h2642->rotation = 90;
  h2642->uid = 13;
  h2642->frame_ms = 9;
  h2642->frame_num = 0x01020304;
  h2642->data = bytes_of(5000, 6);
  v.push_back(std::move(h2642));
  auto jpg = std::make_unique<jpg_frame>();
  jpg->uid = 14;
  jpg->frame_ms = 10;
  jpg->data = bytes_of(2000, 7);
  v.push_back(std::move(jpg));
  auto params = std::make_unique<parameters_packet>();
  params->parameters = "{\"che.video.lowBitRateStreamParameter\":1}";
  v.push_back(std::move(params));
  auto layout = std::make_unique<video_mixing_layout_packet>();
  // A zero byte and bytes above 0x7F are included, which would be damaged if the data were handled
  // as a C string.
  layout->data = {0x15, 0x80, 0x0A, 0x00, 0xFF};
  v.push_back(std::move(layout));
  auto jc = std::make_unique<user_join_confirm_packet>();
  jc->uid = 15;
  v.push_back(std::move(jc));
  auto dc = std::make_unique<user_drop_confirm_packet>();
  dc->uid = 16;
  v.push_back(std::move(dc));
  auto media = std::make_unique<media_frame_confirm_packet>();
  // The numbers all differ, so a list read back into the wrong member changes the bytes when the
  // packet is encoded again.
  media->uids = {1, 2};
  media->pcmCnts = {3, 4};
  media->yuvCnts = {5, 6};
  media->h264Cnts = {7, 8};
  media->jpgCnts = {9, 10};
  v.push_back(std::move(media));
  auto audio = std::make_unique<audio_frame_confirm_packet>();
  audio->uids = {100};
  audio->pcmCnts = {200};
  v.push_back(std::move(audio));
  auto video = std::make_unique<video_frame_confirm_packet>();
  video->uids = {1, 2, 3};
  video->yuvCnts = {4, 5, 6};
  video->h264Cnts = {0, 0, 0};
  video->jpgCnts = {7, 8, 9};
  v.push_back(std::move(video));
  auto rejoined = std::make_unique<channel_rejoined>();
  rejoined->uid = 0x80000001u;
  rejoined->channel = "e2e channel";
  v.push_back(std::move(rejoined));
  return v;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 between 0 and 15. A signed 0xFF would shift to -1 and index in
  // front of the table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Exact bytes catch what a round trip cannot: an order or width changed in marshall and unmarshall
// alike. Numbers go out with the low byte first, so 0A 00 00 00 is the length 10.
TEST(IpcProtocol, WireFormsOfTheSmallPackets) {
  EXPECT_EQ(hex(encode(leave_packet())), "0A 00 00 00 01 00 00 00 00 00");
  EXPECT_EQ(hex(encode(parameters_packet())), "0A 00 00 00 0D 00 00 00 00 00");

  audio_frame_confirm_packet confirm;
  confirm.uids = {7};
  confirm.pcmCnts = {0};
  // 0x16 is 22 bytes: 4 of length, 2 of uri, then for each of the two lists a 4-byte count and one
  // 4-byte entry.
  EXPECT_EQ(hex(encode(confirm)),
            "16 00 00 00 12 00 01 00 00 00 07 00 00 00 01 00 00 00 00 00 00 00");

  recorder_error3 err;
  err.error_code = -1;
  err.reason = "ab";
  err.stat_code = 4;
  // The code -1 goes out as four FF bytes. The text is a 4-byte length and its two characters,
  // with no terminator.
  EXPECT_EQ(hex(encode(err)), "14 00 00 00 07 00 FF FF FF FF 02 00 00 00 61 62 04 00 00 00");

  channel_rejoined rejoined;
  rejoined.uid = 7;
  rejoined.channel = "ab";
  EXPECT_EQ(hex(encode(rejoined)), "10 00 00 00 15 00 07 00 00 00 02 00 00 00 61 62");

  // server_type never reaches the wire.
  leave_packet typed;
  typed.server_type = 99;
  EXPECT_EQ(encode(typed), encode(leave_packet()));

  user_joined joined;
  joined.uid = 3;
  std::string f = encode(joined);
  std::unique_ptr<packet> back = decode(f.data(), f.size());
  // The cast holds because decode chose the class by the uri that user_joined wrote. An empty text
  // still sends its length of 0.
  EXPECT_EQ(static_cast<user_joined*>(back.get())->attachment, "");
  EXPECT_EQ(static_cast<user_joined*>(back.get())->uid, 3u);
}

TEST(IpcProtocol, Yuv640x360CarriesItsPlanes) {
  yuv_frame2 frame;
  frame.width = 640;
  frame.height = 360;
  frame.ystride = 640;
  frame.ustride = frame.vstride = 320;
  // Y takes 360 * 640 = 230400 bytes. Each chroma plane has half as many rows of 320 bytes, 360 *
  // 320 / 2 = 57600, which makes 345600 in all.
  frame.data.assign(frame.height * frame.ystride + frame.height * frame.ustride / 2 +
                        frame.height * frame.vstride / 2,
                    '\x80');
  EXPECT_EQ(frame.data.size(), 345600u);
  std::string f = encode(frame);
  // The terms are length with uri, rotation, uid, frame_ms, five 2-byte sizes, the count of data
  // and the data itself: 345630 bytes.
  EXPECT_EQ(f.size(), 6u + 2 + 4 + 4 + 5 * 2 + 4 + 345600);
  std::unique_ptr<packet> back = decode(f.data(), f.size());
  EXPECT_EQ(static_cast<yuv_frame2*>(back.get())->data.size(), 345600u);
}

// Keeps what the router delivers so that a test can look at it after the loop has ended. Greetings
// are only counted, so frames holds nothing but packets and its size can be compared directly.
class collector : public base::router_listener {
 public:
  bool on_receive_packet(unpacker& up, uint16_t uri) override {
    if (uri == kHelloUri) {
      ++hellos;
      return true;
    }
    // The whole frame, length word included, is copied into a string of its own before decoding,
    // because the unpacker is only at hand during this call.
    frames.emplace_back(up.buffer(), up.length());
    std::unique_ptr<packet> p = make(uri);
    if (p) {
      p->unmarshall(up);
      if (uri == RECORDER_ERROR3_URI) error3 = *static_cast<recorder_error3*>(p.get());
    }
    return true;
  }
  bool on_error(int e) override {
    errors.push_back(e);
    return true;
  }
  int hellos = 0;
  std::vector<std::string> frames;
  std::vector<int> errors;
  recorder_error3 error3;
};

TEST(IpcProtocol, EveryPacketRoundTripsThroughThePipesByteForByte) {
  base::event_loop loop;
  collector c;
  base::pipe_router router(true);
  router.register_listener(&c);
  std::vector<const char*> args = {TAVRO_PIPE_TEST_CHILD, "--mode", "echo", nullptr};
  ASSERT_EQ(router.start(args, &loop), 0);
  std::vector<std::unique_ptr<packet>> sent = samples();
  ASSERT_EQ(sent.size(), 19u);
  bool written = false;
  // The condition can be called many times before it holds, so `written` keeps the packets from
  // going out twice.
  run_script(loop, [&] {
    if (c.hellos == 0) return false;
    if (!written) {
      for (const auto& p : sent) router.write_packet(*p);
      written = true;
    }
    return c.frames.size() == sent.size();
  });
  // This must stop the test when frames are missing, because the loop below indexes c.frames by
  // the position in `sent`.
  ASSERT_EQ(c.frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string original = encode(*sent[i]);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which can be
    // 345630 bytes long.
    EXPECT_TRUE(c.frames[i] == original) << "uri " << sent[i]->uri;
    // Decoded on this side and encoded again: the same bytes.
    std::unique_ptr<packet> back = decode(c.frames[i].data(), c.frames[i].size());
    ASSERT_TRUE(back != nullptr);
    EXPECT_TRUE(encode(*back) == original) << "uri " << sent[i]->uri;
  }
  EXPECT_TRUE(c.errors.empty());
  router.release();
}

// A raw picture larger than the reader takes (6,815,744 bytes) would end the
// channel at the reader; the writer refuses it instead, with a log line, and
// the next frame goes through.
TEST(IpcProtocol, RawFrameOverThePipeLimitIsRefusedAndTheChannelGoesOn) {
  tavro::testing::syslog_capture logs;
  base::event_loop loop;
  collector c;
  base::pipe_router router(true);
  router.register_listener(&c);
  std::vector<const char*> args = {TAVRO_PIPE_TEST_CHILD, "--mode", "echo", nullptr};
  ASSERT_EQ(router.start(args, &loop), 0);
  yuv_frame2 big;
  big.uid = 7;
  big.width = 2560;
  big.height = 1820;
  big.ystride = 2560;
  big.ustride = big.vstride = 1280;
  // Only this size matters to the test: 7,000,000 bytes are above the limit even without the 30
  // bytes in front of them. The planes of the stated picture would take 2560 * 1820 * 3 / 2 =
  // 6,988,800.
  big.data.assign(7 * 1000 * 1000, '\x10');
  yuv_frame2 next = big;
  next.width = 64;
  next.height = 32;
  next.ystride = 64;
  next.ustride = next.vstride = 32;
  next.data.assign(64 * 32 * 3 / 2, '\x20');
  bool written = false;
  run_script(loop, [&] {
    if (c.hellos == 0) return false;
    if (!written) {
      router.write_packet(big);
      router.write_packet(next);
      written = true;
    }
    // The first frame to come back settles the matter: `big` was written before `next`, so had it
    // been sent, it would arrive first.
    return !c.frames.empty();
  });
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_TRUE(c.frames[0] == encode(next));
  EXPECT_TRUE(c.errors.empty());
  // 7000030 is the data plus the 30 bytes of length, uri, fixed fields and data count.
  EXPECT_TRUE(logs.contains("Refused a frame of uri 10, 7000030 bytes: longer than the pipe"));
  ASSERT_NE(router.writer(), nullptr);
  EXPECT_EQ(router.writer()->refused_count(), 1u);
  router.release();
}

// start succeeds even though the program does not exist. The failure comes back through the pipe
// as a recorder_error3 whose error_code is the errno value, 2 for a missing file, and is followed
// by one hang-up.
TEST(IpcProtocol, MissingRecorderProgramIsReportedByItsChild) {
  base::event_loop loop;
  collector c;
  base::pipe_router router(true);
  router.register_listener(&c);
  std::vector<const char*> args = {"/nonexistent/tavro-recorder", "--app_id", "x", nullptr};
  ASSERT_EQ(router.start(args, &loop), 0);
  run_until_then_settle(loop, [&] { return !c.errors.empty(); }, 1200);
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.error3.error_code, 2);
  EXPECT_EQ(c.error3.reason, "No such file or directory");
  EXPECT_EQ(c.error3.stat_code, 3u);
  ASSERT_EQ(c.errors.size(), 1u);
  // Tested as a bit, since poll may report other events together with POLLHUP.
  EXPECT_TRUE(c.errors[0] & POLLHUP);
  router.release();
  EXPECT_EQ(router.child().state().kind, base::kExitCode);
  EXPECT_EQ(router.child().state().exit_code, 156);
}

// Decoding must either succeed or fail with the unpacker's overflow error,
// and never read outside the frame (the sanitizers watch).
void decode_or_overflow(const std::string& frame, int* overflows) {
  // Any other exception is left uncaught, so it fails the test that made the call.
  try {
    decode(frame.data(), frame.size());
  } catch (const std::overflow_error&) {
    ++*overflows;
  }
}

TEST(IpcProtocol, TruncatedAndMutatedFramesFailCleanly) {
  std::mt19937 rng(20240607);
  for (const auto& p : samples()) {
    std::string full = encode(*p);
    int overflows = 0;
    // Long frames are cut at about 512 places instead of at every byte. For 345630 bytes the step
    // is 675, which gives 513 cuts; a 10-byte frame is cut at 6, 7, 8 and 9.
    size_t step = full.size() > 4096 ? full.size() / 512 : 1;
    int cuts = 0;
    // Cutting starts at 6 because decode needs the length and the uri to choose a class. The last
    // field ends exactly at the frame's end, so every cut, even by one byte, has to overflow.
    for (size_t len = 6; len < full.size(); len += step, ++cuts) {
      decode_or_overflow(full.substr(0, len), &overflows);  // exact-size heap copy
    }
    EXPECT_EQ(overflows, cuts) << "uri " << p->uri;

    std::string small = full.size() > 2048 ? full.substr(0, 2048) : full;
    for (int round = 0; round < 300; ++round) {
      std::string m = small;
      int flips = 1 + rng() % 4;
      // The first 6 bytes stay as they are, so the uri still leads to the same class. The shortest
      // sample has 10 bytes, which leaves at least 4 to change. The overflow count is not checked,
      // because a changed data byte can leave the frame valid.
      for (int i = 0; i < flips; ++i) m[6 + rng() % (m.size() - 6)] = static_cast<char>(rng());
      int ignored = 0;
      decode_or_overflow(m, &ignored);
    }
  }
  // A vector count of 2^32-1 in a short frame reserves nothing large.
  std::string f = encode(audio_frame_confirm_packet());
  // Offset 6 is where the count of uids begins, right behind length and uri. The whole frame is
  // only 14 bytes long.
  f[6] = f[7] = f[8] = f[9] = '\xFF';
  int overflows = 0;
  decode_or_overflow(f, &overflows);
  EXPECT_EQ(overflows, 1);
}

class fuzz_listener : public base::pipe_read_listener {
 public:
  explicit fuzz_listener(base::event_loop* loop) : loop_(loop) {}
  bool on_receive_packet(base::async_pipe_reader*, unpacker& up, uint16_t uri) override {
    ++frames;
    // Random bytes can pass as a frame and still not decode. The exception is caught here so that
    // it does not travel up through the reader and the loop.
    try {
      std::unique_ptr<packet> p = make(uri);
      if (p) p->unmarshall(up);
    } catch (const std::overflow_error&) {
      ++malformed;
    }
    return true;
  }
  bool on_error(base::async_pipe_reader*, int) override {
    ++errors;
    // The first error ends the stream, and without this stop the loop would run on until the guard
    // timer.
    loop_->stop();
    return true;
  }
  int frames = 0;
  int malformed = 0;
  int errors = 0;

 private:
  base::event_loop* loop_;
};

TEST(IpcProtocol, ReaderSurvivesRandomStreams) {
  std::mt19937 rng(7);
  std::vector<std::string> valid;
  for (const auto& p : samples()) {
    std::string f = encode(*p);
    // This leaves out the 345630-byte yuv_frame2. The longest piece that stays is the h264_frame2
    // with 5024 bytes.
    if (f.size() < 8192) valid.push_back(f);
  }
  int total_frames = 0;
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    while (stream.size() < 16000) {
      std::string piece = valid[rng() % valid.size()];
      switch (rng() % 4) {
        case 0:  // a valid length over random bytes
          for (size_t i = 4; i < piece.size(); ++i) piece[i] = static_cast<char>(rng());
          break;
        case 1:  // cut short: the next frame's bytes are read as its rest
          // The 4 length bytes are kept and the rest is shortened: a 10-byte frame ends up with 4
          // to 9 bytes.
          piece.resize(4 + rng() % (piece.size() - 4));
          break;
        case 2:  // pure noise, often an illegal length
          for (char& ch : piece) ch = static_cast<char>(rng());
          break;
        default:
          break;
      }
      stream += piece;
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A stream is at most 15999 + 5024 = 21023 bytes, which fits into a Linux pipe's default 64
    // KiB. The write can therefore finish although nobody reads yet.
    ASSERT_EQ(write(p[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    // With the only write end closed, the reader meets a hang-up after the last byte instead of
    // waiting for more.
    close(p[1]);
    base::event_loop loop;
    fuzz_listener l(&loop);
    {
      base::async_pipe_reader reader(&loop, p[0], &l);
      // If the reader never reports, this stops the loop after 30 s, so the check below fails with
      // 0 errors instead of the test hanging.
      base::timer_event* guard = loop.add_timer(
          30000, [](int, void* lp) { static_cast<base::event_loop*>(lp)->stop(); }, &loop);
      loop.run(false);
      loop.remove_timer(guard);
    }
    // Every stream ends in exactly one report (refused length or hang-up),
    // not in the guard timer.
    EXPECT_EQ(l.errors, 1) << "round " << round;
    total_frames += l.frames;
    close(p[0]);
  }
  // A single stream may start with noise and deliver no frame at all, so only the sum over all
  // rounds is checked.
  EXPECT_GT(total_frames, 0);
}

}  // namespace
}  // namespace protocol
}  // namespace tavro
