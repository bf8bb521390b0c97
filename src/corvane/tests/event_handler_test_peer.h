// Test access to the event handler's private state, shared by the tests that
// drive the handler in-process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "chat_engine_api.h"
#include "corvane/event_handler.h"
#include "corvane/media_file.h"
#include "corvane/peer_stream.h"

namespace tavro {
namespace recording {

struct event_handler_test_peer {
  // Makes and initialises an engine as run() does before the join, and hands
  // it to the handler, which releases it.
  static void start_engine(event_handler& h, const char* app_id, const std::string& data_dir) {
    tavro::rtc::IRtcEngine* created = createTavroRtcEngine();
    auto* engine = dynamic_cast<tavro::rtc::IRtcEngineEx*>(created);
    tavro::rtc::RtcEngineContextEx context;
    context.eventHandler = &h;
    context.isExHandler = true;
    context.appId = app_id;
    context.dataDir = data_dir;
    engine->initializeEx(context);
    h.engine.store(engine);
  }
  static std::vector<event_handler::packet_ptr> take_packets(event_handler& h) {
    std::vector<event_handler::packet_ptr> out;
    h.queue.take_all(out);
    return out;
  }
  static event_handler::PeerStream* stream(event_handler& h, uint32_t uid) {
    std::lock_guard<std::mutex> guard(h.peer_streams_lock);
    auto it = h.peer_streams.find(uid);
    return it == h.peer_streams.end() ? nullptr : it->second.get();
  }
  static size_t stream_count(event_handler& h) {
    std::lock_guard<std::mutex> guard(h.peer_streams_lock);
    return h.peer_streams.size();
  }
  static void reset_stop_state() {
    event_handler::term_sig.store(false);
    event_handler::leave_notified.store(false);
    event_handler::leave_path_code.store(0);
  }
  static uint32_t leave_path_code() { return event_handler::leave_path_code.load(); }
  static bool term_sig() { return event_handler::term_sig.load(); }
  static bool leave_notified() { return event_handler::leave_notified.load(); }
  static void raise_signal(int sig) { event_handler::signal_handler(sig); }
  static void set_last_active(event_handler& h, uint64_t seconds) {
    h.last_active_seconds.store(seconds);
  }
  static uint64_t last_active(event_handler& h) { return h.last_active_seconds.load(); }
  // Clocks of the streams and snapshot nodes made from now on.
  static void set_clocks(event_handler& h, uint64_t (*media)(), uint64_t (*wall)()) {
    h.media_clock = media;
    h.snapshot_wall_clock = wall;
  }
  // What run() does between making the engine and the join, on an engine made and initialised
  // by the test (with its own configuration), which the handler then owns: the recording folder,
  // the handler as the file observer, and the recorder's settings.
  static void take_engine(event_handler& h, tavro::rtc::IRtcEngineEx* engine) {
    MediaFile::setRecordingDir(h.recording_dir);
    MediaFile::setMixedVideoAudio(h.options.mixedVideoAudio);
    RegisterICMFileObserver(&h);
    h.engine.store(engine);
    h.params_a = h.query_parameters();
    h.params_b = h.query_parameters();
    h.apply_settings(h.params_a.get(), h.params_b.get());
  }
  // What run() does once its loop has ended: leaves, releases the engine and closes the files;
  // then the handler is no longer the file observer.
  static void leave_and_close(event_handler& h) {
    h.leave_and_close();
    RegisterICMFileObserver(nullptr);
  }
  // The snapshot nodes of decode_video 3 and 4, as the handler makes them at start.
  static void make_jpeg_nodes(event_handler& h) { h.create_jpeg_nodes(); }
};

}  // namespace recording
}  // namespace tavro
