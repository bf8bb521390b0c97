// Stand-in for the recorder program in the librec tests, built as "corvane"
// in a folder of its own and started by the engine through appliteDir.
//
// On start it writes into the recording folder (--recording_file_dir):
//   argv.txt      one argument per line, program first
//   pid.txt       its process id
//   secrets.txt   the channel key and the encryption secret found in its
//                 environment, one per line ("-" when absent)
// and logs every packet from the library to received.txt, one line each:
//   "<ms since start> <uri> <details>"
// The environment variable TAVRO_STANDIN_SCRIPT holds steps separated by ';':
//   join:<uid>                  user_joined with the recording folder
//   drop:<uid>                  user_dropped
//   yuv2:<uid>:<w>:<h>:<rot>    yuv_frame2, strides w, w/2, w/2; Y 0x11, U 0x22, V 0x33
//   pcm:<uid>:<bytes>           pcm_frame, 2 channels of 8 bits as sent
//   error:<code>:<stat>         recorder_error3 "stand-in error"
//   leave:<reason>              leave_packet
//   sleep:<ms>                  wait before the next step
//   exit                        end at once without a leave packet
// It ends on the library's leave packet or when the pipes break.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/packer.h"
#include "base/pipe_router.h"
#include "protocol/ipc_protocol.h"

namespace {

using namespace tavro;

std::string g_dir = "./";
uint64_t g_start_ms = 0;
FILE* g_received = nullptr;

void record(const std::string& line) {
  if (g_received == nullptr) return;
  fprintf(g_received, "%llu %s\n",
          static_cast<unsigned long long>(base::tick_ms() - g_start_ms), line.c_str());
  fflush(g_received);
}

std::string join_u32(const std::vector<uint32_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep)) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

class standin : public base::router_listener {
 public:
  standin(base::event_loop* loop, base::pipe_router* router, std::vector<std::string> steps)
      : loop_(loop), router_(router), steps_(std::move(steps)) {}

  bool on_receive_packet(base::unpacker& pkr, uint16_t uri) override {
    std::string line = std::to_string(uri);
    switch (uri) {
      case protocol::LEAVE_URI: {
        protocol::leave_packet p;
        p.unmarshall(pkr);
        record(line + " " + std::to_string(p.reason));
        loop_->stop();
        return true;
      }
      case protocol::SET_PARAMETERS_URI: {
        protocol::parameters_packet p;
        p.unmarshall(pkr);
        line += " " + p.parameters;
        break;
      }
      case protocol::SET_VIDEO_MIXING_LAYOUT_URI: {
        protocol::video_mixing_layout_packet p;
        p.unmarshall(pkr);
        line += " " + std::to_string(p.data.size());
        break;
      }
      case protocol::USER_JOIN_CONFIRM: {
        protocol::user_join_confirm_packet p;
        p.unmarshall(pkr);
        line += " " + std::to_string(p.uid);
        break;
      }
      case protocol::USER_DROP_CONFIRM: {
        protocol::user_drop_confirm_packet p;
        p.unmarshall(pkr);
        line += " " + std::to_string(p.uid);
        break;
      }
      case protocol::MEDIA_FRAME_CONFIRM: {
        protocol::media_frame_confirm_packet p;
        p.unmarshall(pkr);
        line += " uids=" + join_u32(p.uids) + " pcm=" + join_u32(p.pcmCnts) +
                " yuv=" + join_u32(p.yuvCnts) + " h264=" + join_u32(p.h264Cnts) +
                " jpg=" + join_u32(p.jpgCnts);
        break;
      }
      case protocol::AUDIO_FRAME_CONFIRM: {
        protocol::audio_frame_confirm_packet p;
        p.unmarshall(pkr);
        line += " uids=" + join_u32(p.uids) + " pcm=" + join_u32(p.pcmCnts);
        break;
      }
      case protocol::VIDEO_FRAME_CONFIRM: {
        protocol::video_frame_confirm_packet p;
        p.unmarshall(pkr);
        line += " uids=" + join_u32(p.uids) + " yuv=" + join_u32(p.yuvCnts) +
                " h264=" + join_u32(p.h264Cnts) + " jpg=" + join_u32(p.jpgCnts);
        break;
      }
      default:
        break;
    }
    record(line);
    return true;
  }

  bool on_error(int events) override {
    record("error " + std::to_string(events));
    loop_->stop();
    return true;
  }

  // Runs the script steps that are due.
  void on_tick() {
    while (next_ < steps_.size() && base::tick_ms() >= due_ms_) {
      std::vector<std::string> f = split(steps_[next_++], ':');
      if (f.empty()) continue;
      auto num = [&f](size_t i) { return i < f.size() ? strtoul(f[i].c_str(), nullptr, 10) : 0; };
      const std::string& op = f[0];
      if (op == "join") {
        protocol::user_joined p;
        p.uid = num(1);
        p.attachment = g_dir;
        router_->write_packet(p);
      } else if (op == "drop") {
        protocol::user_dropped p;
        p.uid = num(1);
        router_->write_packet(p);
      } else if (op == "yuv2") {
        protocol::yuv_frame2 p;
        p.uid = num(1);
        p.width = static_cast<uint16_t>(num(2));
        p.height = static_cast<uint16_t>(num(3));
        p.rotation = static_cast<uint16_t>(num(4));
        p.frame_ms = 1234;
        p.ystride = p.width;
        p.ustride = p.vstride = static_cast<uint16_t>(p.width / 2);
        size_t y = static_cast<size_t>(p.height) * p.ystride;
        size_t u = static_cast<size_t>(p.height) * p.ustride / 2;
        size_t v = static_cast<size_t>(p.height) * p.vstride / 2;
        p.data.assign(y, '\x11');
        p.data.append(u, '\x22');
        p.data.append(v, '\x33');
        router_->write_packet(p);
      } else if (op == "pcm") {
        protocol::pcm_frame p;
        p.uid = num(1);
        p.frame_ms = 99;
        p.channels = 2;
        p.bits = 8;
        p.sample_rates = 48000;
        p.data.assign(num(2), '\x05');
        router_->write_packet(p);
      } else if (op == "error") {
        protocol::recorder_error3 p;
        p.error_code = static_cast<int32_t>(num(1));
        p.reason = "stand-in error";
        p.stat_code = num(2);
        router_->write_packet(p);
      } else if (op == "leave") {
        protocol::leave_packet p;
        p.reason = num(1);
        router_->write_packet(p);
      } else if (op == "sleep") {
        due_ms_ = base::tick_ms() + num(1);
      } else if (op == "exit") {
        _exit(0);
      }
    }
  }

 private:
  base::event_loop* loop_;
  base::pipe_router* router_;
  std::vector<std::string> steps_;
  size_t next_ = 0;
  uint64_t due_ms_ = 0;
};

void tick(int, void* context) { static_cast<standin*>(context)->on_tick(); }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  g_start_ms = base::tick_ms();
  std::string read_fd;
  std::string write_fd;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--recording_file_dir") == 0) g_dir = argv[i + 1];
    if (strcmp(argv[i], "--read") == 0) read_fd = argv[i + 1];
    if (strcmp(argv[i], "--write") == 0) write_fd = argv[i + 1];
  }
  FILE* out = fopen((g_dir + "secrets.txt").c_str(), "w");
  if (out != nullptr) {
    const char* key = getenv("TAVRO_CHANNEL_KEY");
    const char* secret = getenv("TAVRO_ENCRYPT_SECRET");
    fprintf(out, "%s\n%s\n", key != nullptr ? key : "-", secret != nullptr ? secret : "-");
    fclose(out);
  }
  // The tests wait for argv.txt, so the secrets are written before it.
  out = fopen((g_dir + "argv.txt").c_str(), "w");
  if (out != nullptr) {
    for (int i = 0; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
    fclose(out);
  }
  out = fopen((g_dir + "pid.txt").c_str(), "w");
  if (out != nullptr) {
    fprintf(out, "%d\n", static_cast<int>(getpid()));
    fclose(out);
  }
  g_received = fopen((g_dir + "received.txt").c_str(), "w");
  if (read_fd.empty() || write_fd.empty()) return 2;

  const char* script = getenv("TAVRO_STANDIN_SCRIPT");
  base::event_loop loop;
  base::pipe_router router(false);
  standin listener(&loop, &router, split(script != nullptr ? script : "", ';'));
  router.register_listener(&listener);
  std::vector<const char*> args = {read_fd.c_str(), write_fd.c_str()};
  if (router.start(args, &loop) != 0) return 3;
  base::timer_event* timer = loop.add_timer(10, &tick, &listener);
  loop.run(false);
  loop.remove_timer(timer);
  router.release();
  record("end");
  if (g_received != nullptr) fclose(g_received);
  return 0;
}
