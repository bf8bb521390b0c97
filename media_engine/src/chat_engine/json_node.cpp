/*
 * Reads and extends a cJSON tree through a handle that either owns the tree or looks into someone
 * else's. Named reads go through getMember and indexed ones through elementAt; both give null for
 * whatever cannot be found, and the typed getters turn that null into the default. Ownership
 * changes only in reset, which frees an owned tree before taking the next item. Views and returned
 * strings point into the tree and die with it.
 */
#include "chat_engine/json_node.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>

namespace tavro {
namespace media {

namespace {

bool hasName(const char* name) { return name != nullptr && *name != '\0'; }

// A double outside the range of the integer type has no defined conversion: clamp it first.
int64_t truncateTo64(double v) {
  // NaN is the only value that differs from itself; it reads as 0.
  if (!(v == v)) return 0;
  // As a double this constant rounds up to 2^63, the first value that no longer fits, so the
  // comparison has to include equality.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The fraction is dropped toward zero: 3.9 gives 3, -3.9 gives -3, and 1e10 is held at 2147483647.
int truncateToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int>(v);
}

}  // namespace

JsonNode::Iterator JsonNode::Iterator::begin(const JsonNode& node) {
  Iterator it;
  it.element = node.item_ ? node.item_->child : nullptr;
  return it;
}

JsonNode::Iterator JsonNode::Iterator::next() const {
  Iterator it;
  it.element = element ? element->next : nullptr;
  return it;
}

JsonNode::JsonNode(const char* text) { parse(text); }

JsonNode::~JsonNode() { reset(nullptr, true); }

// The item must not lie inside the tree this node owns, because that tree is deleted before the
// item is stored.
void JsonNode::reset(cJSON* item, bool owned) {
  if (owned_ && item_) cJSON_Delete(item_);
  item_ = item;
  owned_ = owned;
}

// The old tree goes first, so text must not be a string obtained from this same node.
void JsonNode::parse(const char* text) {
  reset(nullptr, true);
  if (text && *text) item_ = cJSON_Parse(text);
}

bool JsonNode::isArray() const { return item_ && cJSON_IsArray(item_); }

std::string JsonNode::toString(bool formatted) const {
  if (!item_) return std::string();
  // cJSON allocates the printed text; it is copied and then given back through cJSON_free.
  char* printed = formatted ? cJSON_Print(item_) : cJSON_PrintUnformatted(item_);
  if (!printed) return std::string();
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

cJSON* JsonNode::getMember(const char* name) const {
  if (!item_ || !hasName(name)) return nullptr;
  return cJSON_GetObjectItem(item_, name);
}

// An out that views the member is valid only as long as this node's tree. Do not pass an owning
// node as its own out: reset would delete the tree that holds the member.
void JsonNode::getObject(JsonNode& out, const char* name, bool create) {
  cJSON* member = getMember(name);
  if (member && cJSON_IsObject(member)) {
    out.reset(member, false);
    return;
  }
  out.reset(nullptr, true);
  if (!create || !hasName(name)) return;
  // Only an owning node may start a tree here; in a view nobody would free it.
  if (!item_ && owned_) item_ = cJSON_CreateObject();
  // Adding to a tree that is not an object would make a member nobody can look up.
  if (!item_ || !cJSON_IsObject(item_)) return;
  cJSON* added = cJSON_CreateObject();
  if (!added) return;
  cJSON_AddItemToObject(item_, name, added);
  // The lookup passes create as false, so the call nests once at most.
  getObject(out, name, false);
}

void JsonNode::getArray(JsonNode& out, const char* name) const {
  cJSON* member = getMember(name);
  if (member && cJSON_IsArray(member)) {
    out.reset(member, false);
  } else {
    out.reset(nullptr, true);
  }
}

bool JsonNode::tryGetIntValue(const char* name, int& out) const {
  const cJSON* member = getMember(name);
  if (!member || !cJSON_IsNumber(member)) return false;
  out = truncateToInt(member->valuedouble);
  return true;
}

int JsonNode::getIntValue(const char* name, int defaultValue) const {
  int v = defaultValue;
  return tryGetIntValue(name, v) ? v : defaultValue;
}

bool JsonNode::tryGetUIntValue(const char* name, unsigned int& out) const {
  const cJSON* member = getMember(name);
  if (!member || !cJSON_IsNumber(member)) return false;
  // Converting a negative double straight to unsigned is undefined, so the value goes through
  // signed 64 bits and then keeps the low 32: 4294967297 reads 1.
  out = static_cast<unsigned int>(static_cast<uint64_t>(truncateTo64(member->valuedouble)));
  return true;
}

unsigned int JsonNode::getUIntValue(const char* name, unsigned int defaultValue) const {
  unsigned int v = defaultValue;
  return tryGetUIntValue(name, v) ? v : defaultValue;
}

double JsonNode::getDoubleValue(const char* name, double defaultValue) const {
  const cJSON* member = getMember(name);
  return member && cJSON_IsNumber(member) ? member->valuedouble : defaultValue;
}

const char* JsonNode::getStringValue(const char* name, const char* defaultValue) const {
  const cJSON* member = getMember(name);
  return member && cJSON_IsString(member) && member->valuestring ? member->valuestring
                                                                 : defaultValue;
}

bool JsonNode::tryGetBooleanValue(const char* name, bool& out) const {
  const cJSON* member = getMember(name);
  if (!member) return false;
  // Any type other than the true literal gives false here, so the number 1 and the string "true"
  // both read as false with a successful return.
  out = cJSON_IsTrue(member) != 0;
  return true;
}

bool JsonNode::getBooleanValue(const char* name, bool defaultValue) const {
  const cJSON* member = getMember(name);
  if (!member) return defaultValue;
  if (cJSON_IsTrue(member)) return true;
  if (cJSON_IsFalse(member)) return false;
  return defaultValue;
}

cJSON* JsonNode::elementAt(int index) const {
  if (!isArray() || index < 0) return nullptr;
  // cJSON keeps elements in a linked list and walks it from the start on each call; for long
  // arrays, Iterator avoids the repeated walk.
  return cJSON_GetArrayItem(item_, index);
}

int JsonNode::intAt(int index, int defaultValue) const {
  const cJSON* element = elementAt(index);
  if (!element) return defaultValue;
  return cJSON_IsNumber(element) ? truncateToInt(element->valuedouble) : 0;
}

const char* JsonNode::stringAt(int index, const char* defaultValue) const {
  const cJSON* element = elementAt(index);
  if (!element) return defaultValue;
  return cJSON_IsString(element) ? element->valuestring : nullptr;
}

}  // namespace media
}  // namespace tavro
