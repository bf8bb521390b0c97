/*
 * Supplies the non-template half of the parameter helpers: the bookkeeping that ties observers to
 * their owners, registration under a key, and the value conversions. A set goes from a JSON node
 * through parseJson, or from an AnyValue through fromAny, into the typed value; a get goes back
 * through writeJson, appendJson or toAny. The overloads are picked by the helper's value type, so
 * a new type needs one in each family its helper uses. Wrong input is reported by a false result,
 * not by an exception.
 */
#include "main/parameter_helper.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>

namespace tavro {
namespace rtc {

// ---- Owners of observers and filters -----------------------------------------------------------

ParameterHasSlots::~ParameterHasSlots() { disconnectParameterSlots(); }

void ParameterHasSlots::disconnectParameterSlots() {
  // Each disconnect leaves the set again; walk a copy taken out first.
  std::unordered_set<IRtcParameter*> parameters;
  // The owner's set is empty from here on, so an erase caused by a disconnect cannot invalidate
  // the loop's iterators, and a second call finds nothing to do.
  parameters.swap(parameters_);
  for (IRtcParameter* p : parameters) p->disconnect();
}

// The set only borrows the helpers. A null is ignored, and entering the same helper twice has no
// further effect.
void ParameterHasSlots::addParameterSlot(IRtcParameter* parameter) {
  if (parameter) parameters_.insert(parameter);
}

void ParameterHasSlots::removeParameterSlot(IRtcParameter* parameter) {
  parameters_.erase(parameter);
}

// ---- Registration ------------------------------------------------------------------------------

RegisteredParameter::~RegisteredParameter() {
  if (key_ && registry_.findHandler(key_) == this) registry_.unregisterHandler(key_);
}

// Runs inside the constructor of the plain kind, where virtual calls do not yet reach a more
// derived class. A value applied during registration therefore lands in the plain onSetParameter.
bool RegisteredParameter::registerSelf() { return registry_.registerHandler(key_, this); }

namespace parameter_detail {

namespace {

// The integer value of a number as the JSON library keeps it (truncated toward zero, saturated
// at the int range).
int integerOf(const cJSON* node) { return node->valueint; }

// Truncated toward zero to 64 bits, low 32 bits kept: -1 reads as 4294967295.
unsigned int unsignedOf(double d) {
  // Casting a double outside the 64-bit range is undefined, so the bounds sit just inside it, at
  // about 9.22e18. Written as a negation, the test also catches NaN, for which both comparisons
  // are false. As for wrapping, 4294967296 gives 0.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<unsigned int>(static_cast<uint64_t>(static_cast<int64_t>(d)));
}

// The dotted IPv4 text of an address held in network byte order.
bool ipv4Text(uint32_t networkOrder, std::string& out) {
  in_addr addr{};
  addr.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr, text, sizeof(text))) return false;
  out = text;
  return true;
}

}  // namespace

// Only the JSON literals true and false pass; the numbers 1 and 0 are refused.
bool parseJson(const cJSON* node, bool& out) {
  if (!cJSON_IsBool(node)) return false;
  out = cJSON_IsTrue(node) != 0;
  return true;
}

bool parseJson(const cJSON* node, int& out) {
  if (!cJSON_IsNumber(node)) return false;
  out = integerOf(node);
  return true;
}

bool parseJson(const cJSON* node, unsigned short& out) {
  if (!cJSON_IsNumber(node)) return false;
  // The value passes through int first, so it saturates before it is masked: 70000 gives 4464, -1
  // gives 65535, and 5000000000 becomes 2147483647 and then also 65535.
  out = static_cast<unsigned short>(static_cast<unsigned int>(integerOf(node)) & 0xFFFFu);
  return true;
}

bool parseJson(const cJSON* node, unsigned int& out) {
  if (!cJSON_IsNumber(node)) return false;
  // Reads the double because the library's int field stops at 2147483647 and would lose a value
  // such as 3000000000.
  out = unsignedOf(node->valuedouble);
  return true;
}

bool parseJson(const cJSON* node, double& out) {
  if (!cJSON_IsNumber(node)) return false;
  out = node->valuedouble;
  return true;
}

bool parseJson(const cJSON* node, std::string& out) {
  if (!cJSON_IsString(node) || !node->valuestring) return false;
  out = node->valuestring;
  return true;
}

bool parseJson(const cJSON* node, JsonWrapper& out) {
  if (!node) return false;
  // A deep copy, so the result does not depend on the lifetime of the caller's tree.
  cJSON* copy = cJSON_Duplicate(node, 1);
  if (!copy) return false;
  out.assign(copy);
  return true;
}

void writeJson(bool v, JsonWrapper& out) { out.setBooleanValue(v); }
void writeJson(int v, JsonWrapper& out) { out.setIntValue(v); }
void writeJson(unsigned short v, JsonWrapper& out) { out.setIntValue(v); }
void writeJson(unsigned int v, JsonWrapper& out) { out.setUIntValue(v); }
void writeJson(double v, JsonWrapper& out) { out.setDoubleValue(v); }
void writeJson(const std::string& v, JsonWrapper& out) { out.setStringValue(v.c_str()); }
void writeJson(const JsonWrapper& v, JsonWrapper& out) {
  if (v.isValid()) out.assign(v.duplicate());
}

void appendJson(JsonWrapper& array, bool v) { array.addBoolValueToArray(v); }
void appendJson(JsonWrapper& array, int v) { array.addIntValueToArray(v); }
void appendJson(JsonWrapper& array, const std::string& v) {
  array.addStringValueToArray(v.c_str());
}

bool toAny(const bool& v, config::AnyValue& out) {
  out.setBool(v);
  return true;
}
bool toAny(const int& v, config::AnyValue& out) {
  out.setInt(v);
  return true;
}
bool toAny(const unsigned short& v, config::AnyValue& out) {
  (void)v;
  (void)out;
  return false;
}
bool toAny(const unsigned int& v, config::AnyValue& out) {
  out.setUInt(v);
  return true;
}
bool toAny(const double& v, config::AnyValue& out) {
  out.setDouble(v);
  return true;
}
bool toAny(const std::string& v, config::AnyValue& out) {
  out.setString(v.c_str());
  return true;
}
bool toAny(const JsonWrapper& v, config::AnyValue& out) {
  out.setJson(v.node());
  return true;
}

// A JSON node of another kind leaves the target unchanged but still answers true.
bool fromAny(const config::AnyValue& in, int& target) {
  // Numeric kinds are not converted into each other: an unsigned or double AnyValue is refused
  // here, even if its value would fit an int.
  switch (in.type) {
    case config::AnyValue::TYPE_INT:
      target = in.value.intValue;
      return true;
    case config::AnyValue::TYPE_JSON:
      if (cJSON_IsNumber(in.value.jsonValue)) target = integerOf(in.value.jsonValue);
      return true;
    default:
      return false;
  }
}

bool fromAny(const config::AnyValue& in, unsigned short& target) {
  if (in.type != config::AnyValue::TYPE_JSON) return false;
  unsigned short v;
  // Parsed into a local first, so a node of the wrong kind cannot disturb the target.
  if (parseJson(in.value.jsonValue, v)) target = v;
  return true;
}

bool fromAny(const config::AnyValue& in, unsigned int& target) {
  switch (in.type) {
    case config::AnyValue::TYPE_UINT:
      target = in.value.uintValue;
      return true;
    case config::AnyValue::TYPE_STRING: {
      // A text that is not a dotted IPv4 address is refused rather than stored as garbage.
      in_addr addr{};
      if (!in.value.stringValue || inet_pton(AF_INET, in.value.stringValue, &addr) != 1)
        return false;
      // Stored in network byte order, without a swap. On a little-endian machine the octets 1, 2,
      // 3, 4 read as 0x04030201, that is 67305985.
      target = addr.s_addr;
      return true;
    }
    case config::AnyValue::TYPE_JSON:
      if (cJSON_IsNumber(in.value.jsonValue)) target = unsignedOf(in.value.jsonValue->valuedouble);
      return true;
    default:
      return false;
  }
}

bool fromAny(const config::AnyValue& in, bool& target) {
  switch (in.type) {
    case config::AnyValue::TYPE_BOOL:
      target = in.value.boolValue;
      return true;
    case config::AnyValue::TYPE_JSON:
      if (cJSON_IsBool(in.value.jsonValue)) target = cJSON_IsTrue(in.value.jsonValue) != 0;
      return true;
    default:
      return false;
  }
}

bool fromAny(const config::AnyValue& in, double& target) {
  switch (in.type) {
    case config::AnyValue::TYPE_DOUBLE:
      target = in.value.doubleValue;
      return true;
    case config::AnyValue::TYPE_JSON:
      if (cJSON_IsNumber(in.value.jsonValue)) target = in.value.jsonValue->valuedouble;
      return true;
    default:
      return false;
  }
}

bool fromAny(const config::AnyValue& in, std::string& target) {
  switch (in.type) {
    case config::AnyValue::TYPE_UINT:
      // An unsigned value is taken as an IPv4 address in network byte order and becomes dotted
      // text, not decimal digits. This mirrors the string case of the unsigned int overload.
      return ipv4Text(in.value.uintValue, target);
    case config::AnyValue::TYPE_STRING:
      if (!in.value.stringValue) return false;
      target = in.value.stringValue;
      return true;
    case config::AnyValue::TYPE_JSON: {
      const cJSON* n = in.value.jsonValue;
      if (cJSON_IsString(n) && n->valuestring) target = n->valuestring;
      return true;
    }
    default:
      return false;
  }
}

// The tree accepts each scalar kind as well as JSON. Unlike in the string overload, an unsigned
// value stays a plain number here; a double holds every 32-bit value exactly.
bool fromAny(const config::AnyValue& in, JsonWrapper& target) {
  switch (in.type) {
    case config::AnyValue::TYPE_INT:
      target.assign(cJSON_CreateNumber(in.value.intValue));
      return true;
    case config::AnyValue::TYPE_UINT:
      target.assign(cJSON_CreateNumber(static_cast<double>(in.value.uintValue)));
      return true;
    case config::AnyValue::TYPE_BOOL:
      target.assign(cJSON_CreateBool(in.value.boolValue));
      return true;
    case config::AnyValue::TYPE_DOUBLE:
      target.assign(cJSON_CreateNumber(in.value.doubleValue));
      return true;
    case config::AnyValue::TYPE_STRING:
      if (!in.value.stringValue) return false;
      target.assign(cJSON_CreateString(in.value.stringValue));
      return true;
    case config::AnyValue::TYPE_JSON:
      // A null tree is passed on as null and still counts as accepted, whereas a null string is
      // refused above.
      target.assign(in.value.jsonValue ? cJSON_Duplicate(in.value.jsonValue, 1) : nullptr);
      return true;
    default:
      return false;
  }
}

bool copyJsonText(const JsonWrapper& v, std::string& out) {
  if (!v.isValid()) return false;
  out = v.toString(false);
  return true;
}

// The caller provides room for n pointers, which borrow from the node. After a false result the
// array may be partly filled and must not be used.
bool arrayItems(const cJSON* node, int n, const cJSON** items) {
  if (!cJSON_IsArray(node)) return false;
  int count = 0;
  for (const cJSON* item = node->child; item; item = item->next) {
    // Checked before the write, so a longer array cannot run past the buffer: with n = 2, the
    // third item returns false. A shorter array fails the final comparison.
    if (count == n) return false;
    items[count++] = item;
  }
  return count == n;
}

bool forEachItem(const cJSON* node, const std::function<void(const cJSON*)>& fn) {
  if (!cJSON_IsArray(node)) return false;
  // An empty array gives no calls but still answers true. The next pointer is read after fn
  // returns, so fn must not remove or free the item.
  for (const cJSON* item = node->child; item; item = item->next) fn(item);
  return true;
}

}  // namespace parameter_detail
}  // namespace rtc
}  // namespace tavro
