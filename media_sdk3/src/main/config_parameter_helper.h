// The parameter kinds that RtcParameters::createParameter makes for the media engine's "che.*"
// keys, over int, unsigned int, bool, double, std::string and JsonWrapper. The media engine
// watches or guards them through IObserver and IFilter, which it implements; the pointers are
// borrowed and it disconnects them (or releases the parameter) before they go away.
//
// Observers and filters run synchronously on the setting thread, never under the value lock.
#pragma once

#include <string>

#include "main/parameter_helper.h"

namespace tavro {
namespace rtc {

// A value plus the value kept as original (the engine profile's).
template <typename T>
class ParameterHelperWithOriginalValue : public ParameterHelper<T> {
 public:
  ParameterHelperWithOriginalValue(RtcParameters& registry, const char* key)
      : ParameterHelper<T>(registry, key), originalValue() {}

  bool getOriginalValue(config::AnyValue& out) const override {
    std::lock_guard<std::mutex> lock(this->valueLock());
    return parameter_detail::toAny(originalValue, out);
  }
  bool setOriginalValue(const config::AnyValue& value) override {
    std::lock_guard<std::mutex> lock(this->valueLock());
    return ParameterConvertor<T>::from_any(value, originalValue);
  }
  // The current value becomes the original; the argument is not used.
  bool setOriginalValue(cJSON* const& value) override {
    (void)value;
    std::lock_guard<std::mutex> lock(this->valueLock());
    originalValue = this->value;
    return true;
  }

  T originalValue;
};

// A value that tells an IObserver about every change.
template <typename T>
class ParameterHelperWithExternalObserver : public ParameterHelper<T> {
 public:
  ParameterHelperWithExternalObserver(RtcParameters& registry, const char* key) : ParameterHelper<T>(registry, key) {}

  // The observer's result is the set's: a value it refuses is no success.
  int onSetParameter(const std::string& key, cJSON* const& node) override {
    int r = ParameterHelper<T>::onSetParameter(key, node);
    if (r != 0 || !observer_) return r;
    config::AnyValue current;
    return this->getValue(current) ? observer_->onValueSet(current) : 0;
  }
  // silent: the observer is not told. Otherwise it receives the value exactly as given.
  bool setValue(const config::AnyValue& value, bool silent) override {
    if (!this->convertIn(value)) return false;
    if (!silent && observer_) observer_->onValueChanged(value);
    return true;
  }
  bool connectExternalObserver(config::IObserver* observer, bool callNow) override {
    observer_ = observer;
    if (callNow) notify();
    return true;
  }
  bool disconnectExternalObserver() override {
    observer_ = nullptr;
    return true;
  }
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    (void)key;
    (void)args;
    return this->answerLiveValue(observer_, out);
  }

 private:
  void notify() {
    if (!observer_) return;
    config::AnyValue current;
    if (this->getValue(current)) observer_->onValueChanged(current);
  }

  config::IObserver* observer_ = nullptr;  // borrowed
};

// A value whose changes through the configuration interface an IFilter must allow.
template <typename T>
class ParameterHelperWithExternalFilter : public ParameterHelper<T> {
 public:
  // Result of a JSON set that the filter refuses: the registry's "refused", so that the host
  // is not told "empty object" (-1).
  static constexpr int kFilterRefused = RtcParameters::kRefused;

  ParameterHelperWithExternalFilter(RtcParameters& registry, const char* key) : ParameterHelper<T>(registry, key) {}

  // silent (forced): stored without asking. Otherwise a filter must be connected and let the
  // value through.
  bool setValue(const config::AnyValue& value, bool silent) override {
    if (!silent && !(filter_ && filter_->onFilterValue(value))) return false;
    return this->convertIn(value);
  }
  // The filter is shown the new value and a refusal keeps the old one, as setValue does: a
  // filter shown the value held before the change would act on a stale value while the new one
  // is stored behind its back.
  int onSetParameter(const std::string& key, cJSON* const& node) override {
    (void)key;
    T parsed{};
    if (!parameter_detail::parseJson(node, parsed)) return parameter_detail::kWrongShape;
    if (filter_) {
      config::AnyValue proposed;
      if (parameter_detail::toAny(parsed, proposed) && !filter_->onFilterValue(proposed)) return kFilterRefused;
    }
    this->store(std::move(parsed));
    return 0;
  }
  // callNow shows the filter the current value (its answer is not used).
  bool connectExternalFilter(config::IFilter* filter, bool callNow) override {
    filter_ = filter;
    if (callNow && filter_) {
      config::AnyValue current;
      if (this->getValue(current)) filter_->onFilterValue(current);
    }
    return true;
  }
  bool disconnectExternalFilter() override {
    filter_ = nullptr;
    return true;
  }
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    (void)key;
    (void)args;
    return this->answerLiveValue(filter_, out);
  }

 private:
  config::IFilter* filter_ = nullptr;  // borrowed
};

// A value that works as an event: each accepted JSON set is delivered once to the observer,
// also when the observer connects later (with callNow). A value applied at registration, or
// stored through setValue, is not an event.
template <typename T>
class TriggerParameterHelperWithExternalObserver : public ParameterHelper<T> {
 public:
  TriggerParameterHelperWithExternalObserver(RtcParameters& registry, const char* key)
      : ParameterHelper<T>(registry, key) {}

  // Delivered at once, the observer's result is the set's; a set kept for a later observer
  // answers 0.
  int onSetParameter(const std::string& key, cJSON* const& node) override {
    int r = ParameterHelper<T>::onSetParameter(key, node);
    if (r != 0) return r;
    pendingNotify_ = true;
    if (!observer_) return 0;
    pendingNotify_ = false;
    config::AnyValue current;
    return this->getValue(current) ? observer_->onValueSet(current) : 0;
  }
  bool connectExternalObserver(config::IObserver* observer, bool callNow) override {
    observer_ = observer;
    if (callNow) deliver();
    return true;
  }
  bool disconnectExternalObserver() override {
    observer_ = nullptr;
    return true;
  }
  int onGetParameter(const std::string& key, const char* args, JsonWrapper& out) override {
    (void)key;
    (void)args;
    return this->answerLiveValue(observer_, out);
  }
  bool pendingNotify() const { return pendingNotify_; }

 private:
  void deliver() {
    if (!pendingNotify_ || !observer_) return;
    pendingNotify_ = false;
    config::AnyValue current;
    if (this->getValue(current)) observer_->onValueChanged(current);
  }

  config::IObserver* observer_ = nullptr;  // borrowed
  bool pendingNotify_ = false;
};

}  // namespace rtc
}  // namespace tavro
