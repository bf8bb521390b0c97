/*
 * Measures what GStreamer's receiver spends on one live receive of the talker's media over
 * loopback. A receiver process is started and must report that it plays before a sender process
 * feeds it RTP at real time. Samples of the receiver's threads and of its whole CPU time, taken at
 * fixed points around the sender's life, split the cost into before, start-up, steady and tail
 * parts. The receiver must still run at each of these samples, so it is stopped last, and its
 * output files are counted after that.
 */
#include "recorder_bench_gstreamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "child_run.h"
#include "e2e_support.h"

namespace recorder_bench {
namespace {

// A free UDP port on loopback (the kernel's pick; the receiver binds it moments later).
int freeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Failure gives 0 here and when bind or getsockname fails; on success the port stays with the
  // socket until the close below frees it for the receiver.
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0 from the zeroed struct, which asks bind for an unused port; getsockname then
  // tells which one it was.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

PeerRun gstreamerReceive(const std::string& dir, const Recording& sent, const std::string& aac_coder) {
  PeerRun run;
  // Untimed: the H.264 record into a container that gives each frame its time, for the sender.
  const std::string timed = dir + "gst-sent.mp4";
  // With kFps at 30, each frame gets a slot of about 33 ms, and "-c copy" keeps the encoded frames
  // as they were sent.
  if (!tavro_bench::RunChild({TAVRO_FFMPEG_PROGRAM, "-y", "-nostdin", "-v", "error", "-f", "h264", "-framerate",
                              std::to_string(kFps), "-i", sent.sent_h264, "-c", "copy", timed},
                             dir + "gst-prepare.log")
           .ok) {
    run.error = "ffmpeg could not prepare the talker's video for GStreamer's sender";
    return run;
  }
  const std::string video_port = std::to_string(freeUdpPort());
  const std::string audio_port = std::to_string(freeUdpPort());
  const std::string receiver_log = dir + "gst-receiver.log";
  // "-e" turns the later SIGINT into an end of stream, so that the muxers and file sinks can
  // finish their files before the process exits.
  tavro_bench::StartedChild receiver(
      {kGstLaunch, "-e", "udpsrc", "address=127.0.0.1", "port=" + video_port,
       "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96", "!", "rtpjitterbuffer",
       "latency=200", "!", "rtph264depay", "!", "h264parse", "!", "mp4mux", "fragment-duration=1000", "!", "filesink",
       "location=" + dir + "gst.mp4", "udpsrc", "address=127.0.0.1", "port=" + audio_port,
       "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=97", "!", "rtpjitterbuffer",
       "latency=200", "!", "rtpopusdepay", "!", "opusdec", "!", "audioconvert", "!", "audioresample", "!",
       "audio/x-raw,rate=48000,channels=1", "!", "avenc_aac", "bitrate=48000", "aac-coder=" + aac_coder, "!", "avmux_adts", "!", "filesink",
       "location=" + dir + "gst.aac"},
      receiver_log);
  // Media sent before the pipeline plays would be lost to it.
  if (!corvane_e2e::waitUntil(
          [&] { return corvane_e2e::readFile(receiver_log).find("Setting pipeline to PLAYING") != std::string::npos; })) {
    run.error = "GStreamer's receiver did not start (see " + receiver_log + ")";
    return run;
  }
  const std::map<long, ThreadStat> before = sampleThreads(receiver.pid());
  run.before_cpu_s = processCpu(receiver.pid());
  // "sync=true" makes both sinks send by the media's timestamps, not as fast as the files can be
  // read. "config-interval=-1" repeats the H.264 parameter sets with each IDR frame.
  tavro_bench::StartedChild sender(
      {kGstLaunch, "filesrc", "location=" + timed, "!", "qtdemux", "!", "h264parse", "!", "rtph264pay", "pt=96",
       "config-interval=-1", "!", "udpsink", "host=127.0.0.1", "port=" + video_port, "sync=true", "filesrc",
       "location=" + sent.sent_opus, "!", "oggdemux", "!", "rtpopuspay", "pt=97", "!", "udpsink", "host=127.0.0.1",
       "port=" + audio_port, "sync=true"},
      dir + "gst-sender.log");
  std::this_thread::sleep_for(std::chrono::seconds(kStartupSeconds));
  // One sample serves twice: it closes the start-up span and opens the steady one.
  const std::map<long, ThreadStat> started = sampleThreads(receiver.pid());
  const double steady_start = nowSeconds();
  run.startup_cpu_s = cpuOf(threadDelta(before, started));
  const bool sent_ok = sender.finish().ok;
  // Taken before the receiver is stopped, because its /proc entries go away with it.
  const std::map<long, ThreadStat> after = sampleThreads(receiver.pid());
  const double after_cpu_s = processCpu(receiver.pid());
  run.steady_threads = threadDelta(started, after);
  run.steady_s = nowSeconds() - steady_start;
  // What is still in the jitter buffers reaches the files before the end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const tavro_bench::ChildRun ended = receiver.finish(SIGINT);
  run.usage.cpu_s = ended.cpu_s;
  // The exit figure covers the receiver's whole life. With 5.0 s in all and 4.6 s at the last
  // sample, the tail is 0.4 s.
  run.tail_cpu_s = ended.cpu_s - after_cpu_s;
  run.usage.max_rss_kb = ended.max_rss_kb;
  // When both processes fail, the message names the sender.
  if (!sent_ok || !ended.ok) {
    run.error = "GStreamer's " + std::string(sent_ok ? "receiver" : "sender") + " failed (see " + dir + ")";
    return run;
  }
  run.frames = countPackets(dir + "gst.mp4", AVMEDIA_TYPE_VIDEO);
  run.audio_frames = countPackets(dir + "gst.aac", AVMEDIA_TYPE_AUDIO);
  return run;
}

}  // namespace recorder_bench
