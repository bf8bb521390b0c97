// One parameter handler of the registry (RtcParameters), and the base of the objects that connect
// observers or filters to parameters.
//
// A handler takes a key's value as JSON (onSetParameter) and answers it as JSON
// (onGetParameter). Its configuration-engine face (IParameter) answers false and changes nothing
// unless a kind says otherwise. Everything here runs on the thread that drives the registry.
#pragma once

#include <string>
#include <unordered_set>

#include "IConfigEngine.h"

struct cJSON;

namespace tavro {
namespace commons {
namespace cjson {
class JsonWrapper;
}  // namespace cjson
}  // namespace commons

namespace rtc {

class IRtcParameter : public config::IParameter {
 public:
  // Deletes the object. Never called for helpers that are members of a collection.
  void release() override { delete this; }
  bool getValue(config::AnyValue& out) const override { (void)out; return false; }
  bool setValue(const config::AnyValue& value, bool silent) override {
    (void)value;
    (void)silent;
    return false;
  }
  bool getOriginalValue(config::AnyValue& out) const override { (void)out; return false; }
  bool setOriginalValue(const config::AnyValue& value) override { (void)value; return false; }
  bool connectExternalObserver(config::IObserver* observer, bool callNow) override {
    (void)observer;
    (void)callNow;
    return false;
  }
  bool disconnectExternalObserver() override { return false; }
  bool connectExternalFilter(config::IFilter* filter, bool callNow) override {
    (void)filter;
    (void)callNow;
    return false;
  }
  bool disconnectExternalFilter() override { return false; }
  bool copyString(std::string& out) const override { (void)out; return false; }
  bool copyJsonText(std::string& out) const override { (void)out; return false; }

  virtual ~IRtcParameter() = default;
  // Called by the registry right after a value was accepted from a caller that keeps values as
  // the original (the engine profile).
  virtual bool setOriginalValue(cJSON* const& value) { (void)value; return false; }
  // 0 = accepted; -2 wrong JSON shape; other codes from filters.
  virtual int onSetParameter(const std::string& key, cJSON* const& value) = 0;
  // 0 = out filled (out arrives empty; a value that stays empty answers nothing).
  virtual int onGetParameter(const std::string& key, const char* args,
                             commons::cjson::JsonWrapper& out) = 0;
  // Drops the observer or filter function; nothing for kinds without one.
  virtual void disconnect() {}
};

// Base of every object that connects parameter observers or filters. The parameters it connected
// enter its set; its destruction disconnects them, so no function outlives its owner. A helper
// that is destroyed first, or whose function another owner replaces, leaves the set itself.
class ParameterHasSlots {
 public:
  ParameterHasSlots() = default;
  // An owner that connects many parameters sizes its set up front.
  explicit ParameterHasSlots(size_t buckets) : parameters_(buckets) {}
  ParameterHasSlots(const ParameterHasSlots&) = delete;
  ParameterHasSlots& operator=(const ParameterHasSlots&) = delete;
  virtual ~ParameterHasSlots();

  void addParameterSlot(IRtcParameter* parameter);
  void removeParameterSlot(IRtcParameter* parameter);
  size_t parameterSlotCount() const { return parameters_.size(); }
  // Disconnects every parameter connected so far, for an owner that must stop hearing changes
  // before its own members go (the destructor does the same at the very end).
  void disconnectParameterSlots();

 private:
  std::unordered_set<IRtcParameter*> parameters_;
};

// Which owner connected a helper's function: the owner that connects last takes it over, and
// both sides forget each other when either goes.
class ParameterSlotOwner {
 public:
  ParameterSlotOwner() = default;
  ParameterSlotOwner(const ParameterSlotOwner&) = delete;
  ParameterSlotOwner& operator=(const ParameterSlotOwner&) = delete;

  void attach(IRtcParameter* self, ParameterHasSlots* owner) {
    if (owner_ != owner) detach(self);
    owner_ = owner;
    if (owner_) owner_->addParameterSlot(self);
  }
  void detach(IRtcParameter* self) {
    if (owner_) owner_->removeParameterSlot(self);
    owner_ = nullptr;
  }

 private:
  ParameterHasSlots* owner_ = nullptr;
};

// A unit of work that the RTC context keeps under its id.
class ITaskContext {
 public:
  virtual ~ITaskContext() = default;
  virtual int getTaskContextId() const = 0;
};

template <int N>
class TaskContextBase : public ITaskContext {
 public:
  static constexpr int kTaskContextId = N;
  int getTaskContextId() const override { return N; }
};

}  // namespace rtc
}  // namespace tavro
