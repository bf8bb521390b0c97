/*
 * Gives typed access to engine parameters that travel as JSON text. The setters wrap one value in
 * a one-member object and send it through setParameters; the getters ask for one key through
 * getParameter, check the type of the answer and only then write the caller's output. Both
 * directions need engine_ and return -7 without it. A bad argument or a wrong answer type gives
 * -2, an answer without the key gives -1, and other non-zero codes come from the engine unchanged.
 */
#include "main/rtc_engine_parameter.h"

#include <cjson/cJSON.h>

#include <cstring>

#include "common/json_wrapper.h"

namespace tavro {
namespace rtc {

namespace {

using commons::cjson::JsonWrapper;

bool emptyText(const char* text) { return !text || !*text; }

// {key: node}; takes node.
int setOne(RtcEngineParameterImpl& self, const char* key, cJSON* node) {
  // Key "k" with the number 5 becomes {"k":5}. A missing engine is noticed only in setParameters,
  // after the object has been built.
  JsonWrapper object;
  object.setObjectType();
  object.addItemToObject(key, node);
  return self.setParameters(object);
}

int handOut(util::AutoPtr<util::IString>& out, std::string text) {
  // The AutoPtr takes over the new string object. The constant 0 lets a getter end with this call
  // as its success result.
  out.reset(new util::RtcString(std::move(text)));
  return 0;
}

}  // namespace

int RtcEngineParameterImpl::setBool(const char* key, bool value) {
  if (emptyText(key)) return -2;
  return setOne(*this, key, cJSON_CreateBool(value));
}

int RtcEngineParameterImpl::setInt(const char* key, int value) {
  if (emptyText(key)) return -2;
  return setOne(*this, key, cJSON_CreateNumber(value));
}

int RtcEngineParameterImpl::setUInt(const char* key, unsigned int value) {
  if (emptyText(key)) return -2;
  // cJSON stores numbers as double, which holds each 32-bit value exactly, up to 4294967295.
  return setOne(*this, key, cJSON_CreateNumber(value));
}

int RtcEngineParameterImpl::setNumber(const char* key, double value) {
  if (emptyText(key)) return -2;
  return setOne(*this, key, cJSON_CreateNumber(value));
}

int RtcEngineParameterImpl::setString(const char* key, const char* value) {
  // An empty value is a valid string to set; only a null one is refused, whereas the key must not
  // be empty either.
  if (emptyText(key) || !value) return -2;
  return setOne(*this, key, cJSON_CreateString(value));
}

int RtcEngineParameterImpl::setObject(const char* key, const char* value) {
  if (emptyText(key) || !value) return -2;
  // One member only: the value must be one whole JSON value (nothing after it), and a key that
  // would need escaping is refused, so neither text can add members of its own.
  if (std::strpbrk(key, "\"\\") != nullptr) return -2;
  cJSON* node = cJSON_ParseWithOpts(value, nullptr, 1);
  if (!node) return -2;
  return setOne(*this, key, node);
}

int RtcEngineParameterImpl::setArray(const char* key, const JsonWrapper& value) {
  if (emptyText(key) || !value.isArray()) return -2;
  // setOne takes ownership of its node, so it gets a copy and the caller's array stays intact.
  return setOne(*this, key, value.duplicate());
}

int RtcEngineParameterImpl::setParameters(const char* parameters) {
  if (emptyText(parameters)) return -2;
  if (!engine_) return -7;
  return engine_->setParameters(parameters);
}

int RtcEngineParameterImpl::setParameters(const JsonWrapper& parameters) {
  if (!engine_) return -7;
  // The temporary string lives until the end of this full expression, so the pointer holds for the
  // duration of the engine call.
  return engine_->setParameters(parameters.toString(false).c_str());
}

int RtcEngineParameterImpl::setProfile(const char* profile, bool merge) {
  if (emptyText(profile)) return -2;
  if (!engine_) return -7;
  return engine_->setProfile(profile, merge);
}

int RtcEngineParameterImpl::getParameter(const char* key, const char* args, JsonWrapper& out) {
  // The engine is tested before the key, so an empty key without an engine gives -7 here, where
  // the setters give -2.
  if (!engine_) return -7;
  if (emptyText(key)) return -2;
  std::string request = key;
  // Arguments are appended after a colon: key "k" with args "a" is sent as ["k:a"], and without
  // args as ["k"].
  if (!emptyText(args)) request += std::string(":") + args;
  JsonWrapper array;
  array.setArrayType();
  array.addStringValueToArray(request.c_str());
  JsonWrapper answer;
  int r = engine_->getParameters(array.toString(false).c_str(), answer);
  if (r != 0) return r;
  // The answer is looked up by the bare key, without the argument part of the request.
  cJSON* member = answer.findNode(key);
  if (!member) return -1;
  // The member belongs to the local answer, which is gone on return, so a deep copy is handed out.
  out = JsonWrapper(cJSON_Duplicate(member, 1), true);
  return 0;
}

int RtcEngineParameterImpl::getBool(const char* key, const char* args, bool& value) {
  JsonWrapper v;
  int r = getParameter(key, args, v);
  if (r != 0) return r;
  // A mismatch returns before the assignment and leaves value untouched; the numeric getters below
  // work the same way.
  if (!v.isBoolean()) return -2;
  value = v.getBooleanValue(value);
  return 0;
}

int RtcEngineParameterImpl::getInt(const char* key, const char* args, int& value) {
  JsonWrapper v;
  int r = getParameter(key, args, v);
  if (r != 0) return r;
  if (!v.isInt()) return -2;
  value = v.getIntValue(value);
  return 0;
}

int RtcEngineParameterImpl::getUInt(const char* key, const char* args, unsigned int& value) {
  JsonWrapper v;
  int r = getParameter(key, args, v);
  if (r != 0) return r;
  if (!v.isUInt()) return -2;
  value = v.getUIntValue(value);
  return 0;
}

int RtcEngineParameterImpl::getNumber(const char* key, const char* args, double& value) {
  JsonWrapper v;
  int r = getParameter(key, args, v);
  if (r != 0) return r;
  if (!v.isDouble()) return -2;
  value = v.getDoubleValue(value);
  return 0;
}

int RtcEngineParameterImpl::getString(const char* key, const char* args, util::AutoPtr<util::IString>& value) {
  JsonWrapper v;
  int r = getParameter(key, args, v);
  if (r != 0) return r;
  if (!v.isString()) return -2;
  return handOut(value, v.getStringValue(""));
}

int RtcEngineParameterImpl::getObject(const char* key, const char* args, util::AutoPtr<util::IString>& value) {
  JsonWrapper v;
  int r = getParameter(key, args, v);
  if (r != 0) return r;
  if (!v.isObject()) return -2;
  // Objects, like arrays below, are handed back as JSON text for the caller to parse.
  return handOut(value, v.toString(false));
}

int RtcEngineParameterImpl::getArray(const char* key, const char* args, util::AutoPtr<util::IString>& value) {
  JsonWrapper v;
  int r = getParameter(key, args, v);
  if (r != 0) return r;
  if (!v.isArray()) return -2;
  return handOut(value, v.toString(false));
}

int RtcEngineParameterImpl::convertPath(const char* filePath, util::AutoPtr<util::IString>& value) {
  if (emptyText(filePath)) return -2;
  std::string path = filePath;
  for (char& c : path) {
    // Turns C:\a\b into C:/a/b. This is plain text work, so it succeeds without an engine and does
    // not look at whether the file exists.
    if (c == '\\') c = '/';
  }
  return handOut(value, std::move(path));
}

}  // namespace rtc
}  // namespace tavro
