// The recorder's event handler over the real media engine, set up as the per-user stream tests
// set it up (no router), with the chat engine's parameters that the engines read.
#pragma once

#include <memory>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine_api.h"
#include "corvane/event_handler.h"
#include "corvane/media_file.h"
#include "main/rtc_parameters.h"
#include "test_support.h"

namespace corvane_test {

struct RecorderOverEngine {
  TempDir dir;
  std::unique_ptr<tavro::recording::event_handler> handler;
  std::unique_ptr<tavro::rtc::RtcParameters> config;
  tavro::media::MediaEngineParameterCollection* collection = nullptr;
  tavro::media::MediaEngineContext context;

  RecorderOverEngine() {
    tavro::recording::MediaFile::setRecordingDir(dir.path());
    tavro::recording::MediaFile::setMixedVideoAudio(false);
    handler.reset(new tavro::recording::event_handler(7, kAppId, "", "c1", dir.path(), "", "",
                                                      false, tavro::recording::recorder_options(),
                                                      nullptr));
    config.reset(tavro::rtc::createConfigEngine());
    collection = createParameterCollection(config.get());
    context.parameters = collection;
  }
  ~RecorderOverEngine() { finish(); }

  // Closes the users' files, then ends the parameters; the engines that read them are gone first.
  void finish() {
    handler.reset();
    if (collection) collection->release();
    collection = nullptr;
  }
};

}  // namespace corvane_test
