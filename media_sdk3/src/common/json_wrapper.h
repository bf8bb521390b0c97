// JSON value of the RTC stack: an owning or viewing handle over a cJSON tree.
#pragma once

#include <string>

struct cJSON;

namespace tavro {
namespace commons {
namespace cjson {

class JsonWrapper {
 public:
  JsonWrapper() = default;
  JsonWrapper(cJSON* node, bool owns) : node_(node), owns_(owns) {}
  explicit JsonWrapper(const char* text);
  JsonWrapper(const JsonWrapper& other);
  JsonWrapper& operator=(const JsonWrapper& other);
  JsonWrapper(JsonWrapper&& other) noexcept;
  JsonWrapper& operator=(JsonWrapper&& other) noexcept;
  ~JsonWrapper();

  // Ownership.
  void parse(const char* text);
  void assign(cJSON* node);
  void setObjectType();
  void setArrayType();
  JsonWrapper* take();
  cJSON* release();
  cJSON* duplicate() const;
  bool isValid() const { return node_ != nullptr; }
  cJSON* node() const { return node_; }
  bool owns() const { return owns_; }

  // Navigation.
  JsonWrapper getChild() const;
  JsonWrapper getNext() const;
  JsonWrapper getPrev() const;
  cJSON* findNode(const char* name) const;
  cJSON* findNode(const char* name, int kind) const;  // kind: a cJSON type bit
  cJSON* findNode(int index) const;
  JsonWrapper getObject(const char* name) const;
  JsonWrapper getArray(const char* name) const;
  JsonWrapper getArray(int index) const;
  int getArraySize() const;
  const char* getName() const;
  bool hasNode(const char* name) const;
  bool eraseNode(const char* name);

  // Reads by member name.
  int getIntValue(const char* name, int def) const;
  unsigned getUIntValue(const char* name, unsigned def) const;
  double getDoubleValue(const char* name, double def) const;
  const char* getStringValue(const char* name, const char* def) const;
  bool getBooleanValue(const char* name, bool def) const;
  // Reads by array position.
  int getIntValue(int index, int def) const;
  unsigned getUIntValue(int index, unsigned def) const;
  double getDoubleValue(int index, double def) const;
  const char* getStringValue(int index, const char* def) const;
  bool getBooleanValue(int index, bool def) const;
  // Reads of the own node.
  int getIntValue(int def) const;
  unsigned getUIntValue(unsigned def) const;
  double getDoubleValue(double def) const;
  const char* getStringValue(const char* def) const;
  bool getBooleanValue(bool def) const;

  bool tryGetIntValue(const char* name, int& out) const;
  bool tryGetUIntValue(const char* name, unsigned& out) const;
  bool tryGetStringValue(const char* name, std::string& out) const;
  bool tryGetBooleanValue(const char* name, bool& out) const;

  // Kind tests.
  bool isNull(const char* name) const;
  bool isString(const char* name) const;
  bool isNumber(const char* name) const;
  bool isBoolean(const char* name) const;
  bool isObject(const char* name) const;
  bool isArray(const char* name) const;
  bool isNull(int index) const;
  bool isString(int index) const;
  bool isNumber(int index) const;
  bool isBoolean(int index) const;
  bool isObject(int index) const;
  bool isArray(int index) const;
  bool isBoolean() const;
  bool isObject() const;
  bool isString() const;
  bool isArray() const;
  bool isInt() const;
  bool isUInt() const;
  bool isDouble() const;

  // Writes of the own node.
  void setIntValue(int v);
  void setDoubleValue(double v);
  void setUIntValue(unsigned v);
  void setBooleanValue(bool v);
  void setStringValue(const char* text);

  // Writes of members.
  void setIntValue(const char* name, int v);
  void setDoubleValue(const char* name, double v);
  void setUIntValue(const char* name, unsigned v);
  void setBooleanValue(const char* name, bool v);
  void setStringValue(const char* name, const char* text);
  void setObjectValue(const char* name, const cJSON* value);
  void setObjectValue(const char* name, const JsonWrapper& value);
  void setArrayValue(const char* name, const JsonWrapper& value);
  bool addStringValueToArray(const char* text);
  bool addIntValueToArray(int v);
  bool addUIntValueToArray(unsigned v);
  bool addBoolValueToArray(bool v);
  bool addItemToArray(cJSON* item);
  bool addItemToObject(const char* name, cJSON* item);

  // Text and files.
  std::string toString(bool formatted) const;
  bool toFile(const char* path) const;
  bool fromFile(const char* path);
  // The same; when it fails, *error says why: "cannot be opened: <reason>", "cannot be read:
  // <reason>", "empty", or "not a JSON text (error at line L, column C)".
  bool fromFile(const char* path, std::string* error);

  // Deep merge (see merge_into in the source).
  void merge(JsonWrapper& other);
  void merge(const char* text);
  void reverse_merge(JsonWrapper& other);
  void reverse_merge(const char* text);

  void clear();

 private:
  void setNumberMember(const char* name, double v);
  void setOwnNumber(double v);

  cJSON* node_ = nullptr;
  bool owns_ = true;
};

}  // namespace cjson
}  // namespace commons
}  // namespace tavro
