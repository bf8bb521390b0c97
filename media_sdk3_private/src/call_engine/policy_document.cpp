/*
 * Converts policy JSON to and from the masked, compressed form it travels and is cached in, and
 * picks a device's file name from an index. Encoding deflates, then XORs, then serializes;
 * decoding runs the same steps backwards, so the order and the key must match on both sides.
 * Decoding builds its results in locals and moves them out after the last check, which leaves the
 * caller's output untouched on failure.
 */
#include "call_engine/policy_document.h"

#include <cJSON.h>

#include "call_engine/thrift_compact.h"
#include "common/json_wrapper.h"
#include "common/zip.h"

namespace tavro {
namespace rtc {
namespace policy {

namespace {

// XOR with the same key undoes itself, so this one function both masks and unmasks.
void xorBytes(std::string& bytes, uint8_t key) {
  for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(c) ^ key);
}

}  // namespace

bool readPolicyFile(const std::string& body, cache::PolicyDocument& doc) {
  cache::PolicyDocument read;
  if (!thrift_compact::read(body.data(), body.size(), read)) return false;
  if (!read.__isset.params) return false;
  doc = std::move(read);
  return true;
}

bool decodePolicyParams(const std::string& params, std::string& json, uint8_t key) {
  if (params.empty()) return false;
  std::string packed = params;
  xorBytes(packed, key);
  std::string out;
  if (commons::zip::uncompress_to_buffer(packed, out) != 0) return false;
  json = std::move(out);
  return true;
}

bool encodePolicyParams(const std::string& json, cache::PolicyDocument& doc, uint8_t key) {
  std::string packed;
  if (commons::zip::compress_to_buffer(json, packed) != 0) return false;
  xorBytes(packed, key);
  doc.__set_params(packed);
  return true;
}

bool encodePolicyFile(const std::string& json, std::string& body, uint8_t key) {
  commons::cjson::JsonWrapper object(json.c_str());
  if (!object.isValid() || !object.isObject()) return false;
  cache::PolicyDocument doc;
  doc.__set_version(object.getIntValue("configVersion", 0));
  if (!encodePolicyParams(json, doc, key)) return false;
  return thrift_compact::write(doc, body);
}

bool decodePolicyFile(const std::string& body, std::string& json, uint8_t key) {
  cache::PolicyDocument doc;
  std::string text;
  if (!readPolicyFile(body, doc) || !decodePolicyParams(doc.params, text, key)) return false;
  // A successful inflate says nothing about the content, so the text is parsed before json is
  // replaced.
  commons::cjson::JsonWrapper object(text.c_str());
  if (!object.isValid() || !object.isObject()) return false;
  json = std::move(text);
  return true;
}

std::string chooseDeviceTypeFile(const std::string& indexJson, const std::string& deviceId) {
  commons::cjson::JsonWrapper index(indexJson.c_str());
  if (!index.isValid() || !index.isObject()) return std::string();
  const cJSON* best = nullptr;
  size_t bestLength = 0;
  for (const cJSON* member = index.node()->child; member; member = member->next) {
    if (!member->string) continue;
    const std::string name = member->string;
    // For the id "AB-12" the names "AB" and "AB-1" both match, and "AB-1" wins with length 4. An
    // empty name matches every id with length 0, so it acts as a fallback.
    if (deviceId.compare(0, name.size(), name) != 0 || name.size() > deviceId.size()) continue;
    if (!best || name.size() > bestLength) {
      best = member;
      bestLength = name.size();
    }
  }
  if (!best || !cJSON_IsString(best) || !best->valuestring) return std::string();
  return best->valuestring;
}

}  // namespace policy
}  // namespace rtc
}  // namespace tavro
