// Parameter helpers: one small object per key that owns the key's typed value, registers itself
// in the registry under the key, takes new values as JSON (or as an AnyValue), answers its value
// as JSON, and tells the parts that care.
//
// The key is kept as a pointer: its text must outlive the helper (the call collections use
// literals). A helper registers in its constructor; a value the registry kept for the key is
// applied then, through the plain kind only (no observer or filter exists yet).
//
// Observers and filters are functions owned by a ParameterHasSlots; connect them with connect(),
// which enters the helper into the owner's set so that the owner's end disconnects them.
//
// Threads: the helpers run on the thread that drives the registry ("RtcEngineThread"), and the
// call-side components read the values there, as plain members. ParameterHelper also stores
// under a small lock of its own, so that the media engine's threads can read the parameters it
// made through IConfigEngine (getValue, copyString, copyJsonText); observers and filters are
// never called under that lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "IConfigEngine.h"
#include "common/json_wrapper.h"
#include "main/rtc_parameter.h"
#include "main/rtc_parameters.h"

namespace tavro {
namespace rtc {

using commons::cjson::JsonWrapper;

namespace parameter_detail {

// Result codes of the helpers.
constexpr int kWrongShape = -2;
constexpr int kNothingToReport = -4;
constexpr int kUnchanged = -11;

// JSON shapes a set must have; false (out untouched) otherwise. Numbers are truncated toward
// zero; an unsigned short keeps the low 16 bits of the integer value, an unsigned int the low 32
// bits of the 64-bit truncation (-1 gives 4294967295). A tree takes any node.
bool parseJson(const cJSON* node, bool& out);
bool parseJson(const cJSON* node, int& out);
bool parseJson(const cJSON* node, unsigned short& out);
bool parseJson(const cJSON* node, unsigned int& out);
bool parseJson(const cJSON* node, double& out);
bool parseJson(const cJSON* node, std::string& out);
bool parseJson(const cJSON* node, JsonWrapper& out);

// The value as the answer of a get (a tree holding nothing leaves out empty).
void writeJson(bool v, JsonWrapper& out);
void writeJson(int v, JsonWrapper& out);
void writeJson(unsigned short v, JsonWrapper& out);
void writeJson(unsigned int v, JsonWrapper& out);
void writeJson(double v, JsonWrapper& out);
void writeJson(const std::string& v, JsonWrapper& out);
void writeJson(const JsonWrapper& v, JsonWrapper& out);

// Appends the value to a JSON array.
void appendJson(JsonWrapper& array, bool v);
void appendJson(JsonWrapper& array, int v);
void appendJson(JsonWrapper& array, const std::string& v);

// The value as an AnyValue pointing into v; false for unsigned short (no 16-bit type).
bool toAny(const bool& v, config::AnyValue& out);
bool toAny(const int& v, config::AnyValue& out);
bool toAny(const unsigned short& v, config::AnyValue& out);
bool toAny(const unsigned int& v, config::AnyValue& out);
bool toAny(const double& v, config::AnyValue& out);
bool toAny(const std::string& v, config::AnyValue& out);
bool toAny(const JsonWrapper& v, config::AnyValue& out);

// Conversions from an AnyValue; false leaves target unchanged.
bool fromAny(const config::AnyValue& in, int& target);
bool fromAny(const config::AnyValue& in, unsigned short& target);
bool fromAny(const config::AnyValue& in, unsigned int& target);
bool fromAny(const config::AnyValue& in, bool& target);
bool fromAny(const config::AnyValue& in, double& target);
bool fromAny(const config::AnyValue& in, std::string& target);
bool fromAny(const config::AnyValue& in, JsonWrapper& target);

// Copy-out reads: the text of a string, the compact text of a tree (false when empty).
inline bool copyText(const std::string& v, std::string& out) {
  out = v;
  return true;
}
bool copyJsonText(const JsonWrapper& v, std::string& out);

// The array's items when node is an array of exactly n items.
bool arrayItems(const cJSON* node, int n, const cJSON** items);
// Calls fn for each item of an array; false when node is not an array.
bool forEachItem(const cJSON* node, const std::function<void(const cJSON*)>& fn);

// For onlyOnChange: a tree never compares equal, every set of it counts as a change.
template <typename T>
bool sameValue(const T& a, const T& b) {
  return a == b;
}
inline bool sameValue(const JsonWrapper&, const JsonWrapper&) { return false; }

// Calls a copy of the function, so that it may replace or drop itself while it runs.
template <typename F, typename... A>
auto callCopy(const F& fn, A&&... args) {
  F copy = fn;
  return copy(std::forward<A>(args)...);
}

}  // namespace parameter_detail

// Value conversion of the configuration-engine side.
template <typename T>
struct ParameterConvertor {
  static bool from_any(const config::AnyValue& in, T& target) {
    return parameter_detail::fromAny(in, target);
  }
};

// Registry reference and borrowed key of every helper. A helper leaves the registry at its end
// only when the key is still its own (a helper whose registration was refused leaves the first
// one in place).
class RegisteredParameter : public IRtcParameter {
 public:
  const char* key() const { return key_; }
  RtcParameters& registry() const { return registry_; }

 protected:
  RegisteredParameter(RtcParameters& registry, const char* key) : registry_(registry), key_(key) {}
  ~RegisteredParameter() override;
  // Called at the end of the kind's constructor, when its value exists.
  bool registerSelf();

 private:
  RtcParameters& registry_;
  const char* key_;
};

// Plain kind: bool, int, unsigned int, unsigned short, double, std::string, JsonWrapper.
template <typename T>
class ParameterHelper : public RegisteredParameter {
 public:
  ParameterHelper(RtcParameters& registry, const char* key, T initial)
      : RegisteredParameter(registry, key), value(std::move(initial)) {
    registerSelf();
  }
  // Without an initial value (the configuration-engine kinds): 0, false, empty.
  ParameterHelper(RtcParameters& registry, const char* key)
      : RegisteredParameter(registry, key), value() {
    registerSelf();
  }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T parsed{};
    if (!parameter_detail::parseJson(node, parsed)) return parameter_detail::kWrongShape;
    store(std::move(parsed));
    return 0;
  }
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    (void)key;
    (void)args;
    writeStored(out);
    return 0;
  }
  bool getValue(config::AnyValue& out) const override {
    std::lock_guard<std::mutex> lock(valueLock_);
    return parameter_detail::toAny(value, out);
  }
  bool setValue(const config::AnyValue& in, bool silent) override {
    (void)silent;
    return convertIn(in);
  }
  bool copyString(std::string& out) const override { return copyOut(out, false); }
  bool copyJsonText(std::string& out) const override { return copyOut(out, true); }

  // Read directly by the call-side components on the registry's thread.
  T value;

 protected:
  void store(T v) {
    std::lock_guard<std::mutex> lock(valueLock_);
    value = std::move(v);
  }
  bool convertIn(const config::AnyValue& in) {
    std::lock_guard<std::mutex> lock(valueLock_);
    return ParameterConvertor<T>::from_any(in, value);
  }
  std::mutex& valueLock() const { return valueLock_; }
  void writeStored(JsonWrapper& out) const {
    std::lock_guard<std::mutex> lock(valueLock_);
    parameter_detail::writeJson(value, out);
  }
  // A get answered with the live value of an external observer or filter when it has one
  // (converted as a tree), else with the stored value.
  template <typename Watcher>
  int answerLiveValue(Watcher* watcher, JsonWrapper& out) const {
    if (watcher) {
      config::AnyValue live;
      JsonWrapper converted;
      if (watcher->queryValue(live) && parameter_detail::fromAny(live, converted)) {
        out = std::move(converted);
        return 0;
      }
    }
    writeStored(out);
    return 0;
  }

 private:
  bool copyOut(std::string& out, bool json) const {
    std::lock_guard<std::mutex> lock(valueLock_);
    if constexpr (std::is_same<T, std::string>::value) {
      return !json && parameter_detail::copyText(value, out);
    } else if constexpr (std::is_same<T, JsonWrapper>::value) {
      return json && parameter_detail::copyJsonText(value, out);
    } else {
      (void)out;
      return false;
    }
  }

  mutable std::mutex valueLock_;
};

// Plain kind whose observer hears every accepted value; with onlyOnChange a value equal to the
// stored one gives -11 and reaches nobody.
template <typename T>
class ParameterHelperWithObserver : public ParameterHelper<T> {
 public:
  using Observer = std::function<void(const T&)>;

  ParameterHelperWithObserver(RtcParameters& registry, const char* key, T initial,
                              bool onlyOnChange = false)
      : ParameterHelper<T>(registry, key, std::move(initial)), onlyOnChange(onlyOnChange) {}
  ~ParameterHelperWithObserver() override { slot_.detach(this); }

  // Replaces the observer; owner (may be null) disconnects it at its end. callNow calls the new
  // observer at once with the current value.
  void connect(ParameterHasSlots* owner, Observer observer, bool callNow = false) {
    observer_ = std::move(observer);
    slot_.attach(this, owner);
    if (callNow && observer_) parameter_detail::callCopy(observer_, this->value);
  }
  void disconnect() override {
    observer_ = nullptr;
    slot_.detach(this);
  }
  bool connected() const { return static_cast<bool>(observer_); }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T parsed{};
    if (!parameter_detail::parseJson(node, parsed)) return parameter_detail::kWrongShape;
    if (onlyOnChange && parameter_detail::sameValue(parsed, this->value))
      return parameter_detail::kUnchanged;
    this->store(std::move(parsed));
    if (observer_) parameter_detail::callCopy(observer_, this->value);
    return 0;
  }

 private:
  Observer observer_;

 public:
  bool onlyOnChange;

 private:
  ParameterSlotOwner slot_;
};

// Plain kind whose filter sees the parsed value first: a non-zero result is the set's result
// and nothing is stored; with 0 the value, as the filter left it, is stored.
template <typename T>
class ParameterHelperWithFilter : public ParameterHelper<T> {
 public:
  using Filter = std::function<int(T&)>;

  ParameterHelperWithFilter(RtcParameters& registry, const char* key, T initial)
      : ParameterHelper<T>(registry, key, std::move(initial)) {}
  ~ParameterHelperWithFilter() override { slot_.detach(this); }

  void connect(ParameterHasSlots* owner, Filter filter) {
    filter_ = std::move(filter);
    slot_.attach(this, owner);
  }
  void disconnect() override {
    filter_ = nullptr;
    slot_.detach(this);
  }
  bool connected() const { return static_cast<bool>(filter_); }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T parsed{};
    if (!parameter_detail::parseJson(node, parsed)) return parameter_detail::kWrongShape;
    if (filter_) {
      int r = parameter_detail::callCopy(filter_, parsed);
      if (r != 0) return r;
    }
    this->store(std::move(parsed));
    return 0;
  }

 private:
  Filter filter_;
  ParameterSlotOwner slot_;
};

// A JSON array of exactly two values: (int, bool), (int, int), (int, std::string).
template <typename T1, typename T2>
class ParameterHelper2 : public RegisteredParameter {
 public:
  ParameterHelper2(RtcParameters& registry, const char* key, T1 v1, T2 v2)
      : RegisteredParameter(registry, key), value1(std::move(v1)), value2(std::move(v2)) {
    registerSelf();
  }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T1 a{};
    T2 b{};
    if (!parse(node, a, b)) return parameter_detail::kWrongShape;
    value1 = std::move(a);
    value2 = std::move(b);
    return 0;
  }
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    (void)key;
    (void)args;
    out.setArrayType();
    parameter_detail::appendJson(out, value1);
    parameter_detail::appendJson(out, value2);
    return 0;
  }

  T1 value1;
  T2 value2;

 protected:
  static bool parse(const cJSON* node, T1& a, T2& b) {
    const cJSON* items[2];
    return parameter_detail::arrayItems(node, 2, items) &&
           parameter_detail::parseJson(items[0], a) && parameter_detail::parseJson(items[1], b);
  }
};

template <typename T1, typename T2>
class ParameterHelperWithFilter2 : public ParameterHelper2<T1, T2> {
 public:
  using Filter = std::function<int(T1&, T2&)>;

  ParameterHelperWithFilter2(RtcParameters& registry, const char* key, T1 v1, T2 v2)
      : ParameterHelper2<T1, T2>(registry, key, std::move(v1), std::move(v2)) {}
  ~ParameterHelperWithFilter2() override { slot_.detach(this); }

  void connect(ParameterHasSlots* owner, Filter filter) {
    filter_ = std::move(filter);
    slot_.attach(this, owner);
  }
  void disconnect() override {
    filter_ = nullptr;
    slot_.detach(this);
  }
  bool connected() const { return static_cast<bool>(filter_); }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T1 a{};
    T2 b{};
    if (!this->parse(node, a, b)) return parameter_detail::kWrongShape;
    if (filter_) {
      int r = parameter_detail::callCopy(filter_, a, b);
      if (r != 0) return r;
    }
    this->value1 = std::move(a);
    this->value2 = std::move(b);
    return 0;
  }

 private:
  Filter filter_;
  ParameterSlotOwner slot_;
};

// A JSON array of exactly three values: (int, std::string, int).
template <typename T1, typename T2, typename T3>
class ParameterHelper3 : public RegisteredParameter {
 public:
  ParameterHelper3(RtcParameters& registry, const char* key, T1 v1, T2 v2, T3 v3)
      : RegisteredParameter(registry, key),
        value1(std::move(v1)),
        value2(std::move(v2)),
        value3(std::move(v3)) {
    registerSelf();
  }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T1 a{};
    T2 b{};
    T3 c{};
    if (!parse(node, a, b, c)) return parameter_detail::kWrongShape;
    value1 = std::move(a);
    value2 = std::move(b);
    value3 = std::move(c);
    return 0;
  }
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    (void)key;
    (void)args;
    out.setArrayType();
    parameter_detail::appendJson(out, value1);
    parameter_detail::appendJson(out, value2);
    parameter_detail::appendJson(out, value3);
    return 0;
  }

  T1 value1;
  T2 value2;
  T3 value3;

 protected:
  static bool parse(const cJSON* node, T1& a, T2& b, T3& c) {
    const cJSON* items[3];
    return parameter_detail::arrayItems(node, 3, items) &&
           parameter_detail::parseJson(items[0], a) && parameter_detail::parseJson(items[1], b) &&
           parameter_detail::parseJson(items[2], c);
  }
};

template <typename T1, typename T2, typename T3>
class ParameterHelperWithFilter3 : public ParameterHelper3<T1, T2, T3> {
 public:
  using Filter = std::function<int(T1&, T2&, T3&)>;

  ParameterHelperWithFilter3(RtcParameters& registry, const char* key, T1 v1, T2 v2, T3 v3)
      : ParameterHelper3<T1, T2, T3>(registry, key, std::move(v1), std::move(v2), std::move(v3)) {}
  ~ParameterHelperWithFilter3() override { slot_.detach(this); }

  void connect(ParameterHasSlots* owner, Filter filter) {
    filter_ = std::move(filter);
    slot_.attach(this, owner);
  }
  void disconnect() override {
    filter_ = nullptr;
    slot_.detach(this);
  }
  bool connected() const { return static_cast<bool>(filter_); }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T1 a{};
    T2 b{};
    T3 c{};
    if (!this->parse(node, a, b, c)) return parameter_detail::kWrongShape;
    if (filter_) {
      int r = parameter_detail::callCopy(filter_, a, b, c);
      if (r != 0) return r;
    }
    this->value1 = std::move(a);
    this->value2 = std::move(b);
    this->value3 = std::move(c);
    return 0;
  }

 private:
  Filter filter_;
  ParameterSlotOwner slot_;
};

// A value-carrying event with nothing stored: a set of the right shape is accepted, a get
// answers nothing (-4).
template <typename T>
class TriggerParameterHelper : public RegisteredParameter {
 public:
  TriggerParameterHelper(RtcParameters& registry, const char* key)
      : RegisteredParameter(registry, key) {
    registerSelf();
  }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T parsed{};
    return parameter_detail::parseJson(node, parsed) ? 0 : parameter_detail::kWrongShape;
  }
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    (void)key;
    (void)args;
    (void)out;
    return parameter_detail::kNothingToReport;
  }
};

template <typename T>
class TriggerParameterHelperWithObserver : public TriggerParameterHelper<T> {
 public:
  using Observer = std::function<void(const T&)>;

  TriggerParameterHelperWithObserver(RtcParameters& registry, const char* key)
      : TriggerParameterHelper<T>(registry, key) {}
  ~TriggerParameterHelperWithObserver() override { slot_.detach(this); }

  void connect(ParameterHasSlots* owner, Observer observer) {
    observer_ = std::move(observer);
    slot_.attach(this, owner);
  }
  void disconnect() override {
    observer_ = nullptr;
    slot_.detach(this);
  }
  bool connected() const { return static_cast<bool>(observer_); }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T parsed{};
    if (!parameter_detail::parseJson(node, parsed)) return parameter_detail::kWrongShape;
    if (observer_) parameter_detail::callCopy(observer_, parsed);
    return 0;
  }

 private:
  Observer observer_;
  ParameterSlotOwner slot_;
};

// A JSON array whose string items are appended to the list; other items are skipped.
template <typename L>
class ListParameterHelper : public RegisteredParameter {
 public:
  ListParameterHelper(RtcParameters& registry, const char* key, L initial = L())
      : RegisteredParameter(registry, key), value(std::move(initial)) {
    registerSelf();
  }

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    return append(node, false);
  }
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    (void)key;
    (void)args;
    out.setArrayType();
    for (const auto& item : value) parameter_detail::appendJson(out, item);
    return 0;
  }

  L value;

 protected:
  int append(const cJSON* node, bool replace) {
    L items;
    bool isArray = parameter_detail::forEachItem(node, [&items](const cJSON* item) {
      typename L::value_type text{};
      if (parameter_detail::parseJson(item, text)) items.push_back(std::move(text));
    });
    if (!isArray) return parameter_detail::kWrongShape;
    if (replace) value.clear();
    for (auto& item : items) value.push_back(std::move(item));
    return 0;
  }
};

// The same, but each set replaces the whole list.
template <typename L, typename T>
class ListParameterHelper2 : public ListParameterHelper<L> {
 public:
  ListParameterHelper2(RtcParameters& registry, const char* key, L initial = L())
      : ListParameterHelper<L>(registry, key, std::move(initial)) {}

  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    return this->append(node, true);
  }
};

}  // namespace rtc
}  // namespace tavro
