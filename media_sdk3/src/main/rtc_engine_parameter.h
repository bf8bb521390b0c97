// The typed parameter interface handed out by queryInterface(INTERFACE_ID_RTC_ENGINE_PARAMETER):
// every set becomes a one-member JSON object for the engine's setParameters, every get a
// one-element request array for its getParameters. It keeps no state but the engine pointer and
// runs on the caller's thread; the engine moves the work to its worker thread.
#pragma once

#include <string>

#include "IRtcEngine.h"

namespace tavro {
namespace commons {
namespace cjson {
class JsonWrapper;
}  // namespace cjson
}  // namespace commons

namespace util {

// A text handed out through AutoPtr<IString>; release() deletes it.
class RtcString final : public IString {
 public:
  explicit RtcString(std::string text) : text_(std::move(text)) {}
  bool empty() const override { return text_.empty(); }
  const char* c_str() override { return text_.c_str(); }
  const char* data() override { return text_.data(); }
  size_t length() override { return text_.size(); }
  void release() override { delete this; }

 private:
  ~RtcString() = default;
  std::string text_;
};

}  // namespace util

namespace rtc {

class RtcEngineParameterImpl final : public IRtcEngineParameter {
 public:
  explicit RtcEngineParameterImpl(IRtcEngineEx* engine) : engine_(engine) {}

  void release() override { delete this; }
  int setBool(const char* key, bool value) override;
  int setInt(const char* key, int value) override;
  int setUInt(const char* key, unsigned int value) override;
  int setNumber(const char* key, double value) override;
  int setString(const char* key, const char* value) override;
  int setObject(const char* key, const char* value) override;
  int getBool(const char* key, bool& value) override { return getBool(key, nullptr, value); }
  int getInt(const char* key, int& value) override { return getInt(key, nullptr, value); }
  int getUInt(const char* key, unsigned int& value) override { return getUInt(key, nullptr, value); }
  int getNumber(const char* key, double& value) override { return getNumber(key, nullptr, value); }
  int getString(const char* key, util::AutoPtr<util::IString>& value) override {
    return getString(key, nullptr, value);
  }
  int getObject(const char* key, util::AutoPtr<util::IString>& value) override {
    return getObject(key, nullptr, value);
  }
  int getArray(const char* key, util::AutoPtr<util::IString>& value) override {
    return getArray(key, nullptr, value);
  }
  int setParameters(const char* parameters) override;
  int setProfile(const char* profile, bool merge) override;
  int convertPath(const char* filePath, util::AutoPtr<util::IString>& value) override;

  // Forms with an argument text: the request is "key:args" when args is given and not empty.
  int getBool(const char* key, const char* args, bool& value);
  int getInt(const char* key, const char* args, int& value);
  int getUInt(const char* key, const char* args, unsigned int& value);
  int getNumber(const char* key, const char* args, double& value);
  int getString(const char* key, const char* args, util::AutoPtr<util::IString>& value);
  int getObject(const char* key, const char* args, util::AutoPtr<util::IString>& value);
  int getArray(const char* key, const char* args, util::AutoPtr<util::IString>& value);
  int setParameters(const commons::cjson::JsonWrapper& parameters);
  // -2 when the key is null or empty or value is not a JSON array.
  int setArray(const char* key, const commons::cjson::JsonWrapper& value);
  // Asks the engine for key and leaves the key's value in out: 0, -1 when the answer has no
  // member key, -7 without an engine, or the engine's result.
  int getParameter(const char* key, const char* args, commons::cjson::JsonWrapper& out);

 private:
  ~RtcEngineParameterImpl() = default;

  IRtcEngineEx* engine_;  // borrowed
};

}  // namespace rtc
}  // namespace tavro
