// A fixture base for the audio engine's suites: the RTC stack's real configuration engine, the
// engine's parameter collection over it, and a media engine context that names the collection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"

namespace TavroRTC {
namespace test {

class ParameterContextTest : public ::testing::Test {
 protected:
  // A derived SetUp calls this first and stops when it failed.
  void SetUp() override {
    configEngine_.reset(tavro::rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(collection_, nullptr);
    context_.parameters = collection_;
  }
  // A derived TearDown calls this last, after it has let go of its engines.
  void TearDown() override {
    if (collection_) collection_->release();
  }
  int Set(const std::string& json) { return configEngine_->setParameters(json.c_str()); }

  std::unique_ptr<tavro::rtc::RtcParameters> configEngine_;
  tavro::media::MediaEngineParameterCollection* collection_ = nullptr;
  tavro::media::MediaEngineContext context_;
};

}  // namespace test
}  // namespace TavroRTC
