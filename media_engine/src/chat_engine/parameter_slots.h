// Handler attachment for the "che.*" parameters of the configuration engine (IConfigEngine.h).
//
// A ParameterObserverSlot<T> (kinds external observer and trigger) or ParameterFilterSlot<T>
// (kind external filter) is one entry of the parameter collection: it holds the parameter the
// configuration engine made for the key and the handler functions that a binder connects. The
// binder is a ParameterSlotHolder: every parameter it connected is disconnected when it goes,
// so no handler outlives its owner.
//
// T is the handler's value type: int, unsigned int, bool, double, const char* for strings and
// const void* for JSON (a cJSON tree, may be null). A string or tree pointer is valid only during
// the handler call. Handlers run synchronously on the thread that sets the parameter.
#pragma once

#include <functional>
#include <type_traits>
#include <unordered_set>

#include "IConfigEngine.h"

namespace tavro {
namespace media {

class ParameterSlotHolder {
 public:
  ParameterSlotHolder() = default;
  ParameterSlotHolder(const ParameterSlotHolder&) = delete;
  ParameterSlotHolder& operator=(const ParameterSlotHolder&) = delete;
  virtual ~ParameterSlotHolder() { disconnectAll(); }

  void addConnectedParameter(config::IParameter* parameter) { connected_.insert(parameter); }
  size_t connectedCount() const { return connected_.size(); }

 protected:
  // Disconnects observer, then filter, of every connected parameter and forgets them.
  void disconnectAll() {
    for (config::IParameter* parameter : connected_) {
      parameter->disconnectExternalObserver();
      parameter->disconnectExternalFilter();
    }
    connected_.clear();
  }

 private:
  // Starts with the first prime number of buckets at or above 10 and grows as keys are bound.
  std::unordered_set<config::IParameter*> connected_ = std::unordered_set<config::IParameter*>(10);
};

namespace slot_detail {

// The value as T; false (no handler call) when the type cannot carry a T.
inline bool read(const config::AnyValue& in, int& out) {
  switch (in.type) {
    case config::AnyValue::TYPE_INT: out = in.value.intValue; return true;
    case config::AnyValue::TYPE_UINT: out = static_cast<int>(in.value.uintValue); return true;
    case config::AnyValue::TYPE_BOOL: out = in.value.boolValue ? 1 : 0; return true;
    default: return false;
  }
}
inline bool read(const config::AnyValue& in, unsigned int& out) {
  switch (in.type) {
    case config::AnyValue::TYPE_UINT: out = in.value.uintValue; return true;
    case config::AnyValue::TYPE_INT:
      out = static_cast<unsigned int>(in.value.intValue);
      return true;
    default: return false;
  }
}
inline bool read(const config::AnyValue& in, bool& out) {
  switch (in.type) {
    case config::AnyValue::TYPE_BOOL: out = in.value.boolValue; return true;
    case config::AnyValue::TYPE_INT: out = in.value.intValue != 0; return true;
    default: return false;
  }
}
inline bool read(const config::AnyValue& in, double& out) {
  switch (in.type) {
    case config::AnyValue::TYPE_DOUBLE: out = in.value.doubleValue; return true;
    case config::AnyValue::TYPE_INT: out = in.value.intValue; return true;
    case config::AnyValue::TYPE_UINT: out = in.value.uintValue; return true;
    default: return false;
  }
}
inline bool read(const config::AnyValue& in, const char*& out) {
  if (in.type != config::AnyValue::TYPE_STRING) return false;
  out = in.value.stringValue;
  return true;
}
inline bool read(const config::AnyValue& in, const void*& out) {
  if (in.type != config::AnyValue::TYPE_JSON) return false;
  out = in.value.jsonValue;
  return true;
}

inline void write(int v, config::AnyValue& out) { out.setInt(v); }
inline void write(unsigned int v, config::AnyValue& out) { out.setUInt(v); }
inline void write(bool v, config::AnyValue& out) { out.setBool(v); }
inline void write(double v, config::AnyValue& out) { out.setDouble(v); }
inline void write(const char* v, config::AnyValue& out) { out.setString(v); }
inline void write(const void* v, config::AnyValue& out) {
  out.setJson(static_cast<const cJSON*>(v));
}

}  // namespace slot_detail

// The part shared by the observer and the filter slot.
template <typename T>
class ParameterSlotBase {
 public:
  using OnSet = std::function<int(const T&)>;
  using OnGet = std::function<int(T&)>;

  // Owned by the collection; null when the key could not be registered.
  config::IParameter* parameter = nullptr;
  // 0 = the value was accepted.
  OnSet onSet;
  // 0 = it wrote the current value.
  OnGet onGet;

 protected:
  bool deliver(const config::AnyValue& value) { return onSet && deliverResult(value) == 0; }
  // The handler's result; -2 for a value the type cannot carry, 0 without a handler.
  int deliverResult(const config::AnyValue& value) {
    if (!onSet) return 0;
    T v{};
    if (!slot_detail::read(value, v)) return -2;
    // A copy: the handler may connect a new one over itself while it runs.
    OnSet handler = onSet;
    return handler(v);
  }
  bool answer(config::AnyValue& out) {
    if (!onGet) return false;
    T v{};
    OnGet getter = onGet;
    if (getter(v) != 0) return false;
    slot_detail::write(v, out);
    return true;
  }
  bool attach(ParameterSlotHolder* holder, OnSet set, OnGet get) {
    if (!parameter) return false;
    onSet = std::move(set);
    onGet = std::move(get);
    if (holder) holder->addConnectedParameter(parameter);
    return true;
  }
};

template <typename T>
class ParameterObserverSlot : public ParameterSlotBase<T>, public config::IObserver {
 public:
  using typename ParameterSlotBase<T>::OnSet;
  using typename ParameterSlotBase<T>::OnGet;

  ParameterObserverSlot() = default;
  ParameterObserverSlot(const ParameterObserverSlot&) = delete;
  ParameterObserverSlot& operator=(const ParameterObserverSlot&) = delete;
  ~ParameterObserverSlot() = default;

  // False, changing nothing, without a parameter. notifyNow: an observer parameter hands over
  // its current value at once, a trigger a value set while nobody listened.
  bool connect(ParameterSlotHolder* holder, OnSet set, OnGet get, bool notifyNow) {
    if (!this->attach(holder, std::move(set), std::move(get))) return false;
    return this->parameter->connectExternalObserver(this, notifyNow);
  }

  bool onValueChanged(const config::AnyValue& value) override { return this->deliver(value); }
  bool queryValue(config::AnyValue& out) override { return this->answer(out); }
  // A set through the configuration engine answers the handler's own code.
  int onValueSet(const config::AnyValue& value) override { return this->deliverResult(value); }
};

template <typename T>
class ParameterFilterSlot : public ParameterSlotBase<T>, public config::IFilter {
 public:
  using typename ParameterSlotBase<T>::OnSet;
  using typename ParameterSlotBase<T>::OnGet;

  ParameterFilterSlot() = default;
  ParameterFilterSlot(const ParameterFilterSlot&) = delete;
  ParameterFilterSlot& operator=(const ParameterFilterSlot&) = delete;
  ~ParameterFilterSlot() = default;

  bool connect(ParameterSlotHolder* holder, OnSet set, OnGet get, bool notifyNow) {
    if (!this->attach(holder, std::move(set), std::move(get))) return false;
    return this->parameter->connectExternalFilter(this, notifyNow);
  }

  bool onFilterValue(const config::AnyValue& value) override { return this->deliver(value); }
  bool queryValue(config::AnyValue& out) override { return this->answer(out); }
};

}  // namespace media
}  // namespace tavro
