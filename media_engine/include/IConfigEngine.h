// The configuration engine: the RTC stack's parameter registry as the media engine sees it.
//
// The media engine keeps its "che.*" keys here without holding their storage: it asks the
// engine for one typed parameter per key (createParameter), gives it a starting value, and
// watches or guards it through IObserver and IFilter, which it implements. The RTC stack
// implements IConfigEngine and IParameter.
//
// Threads: parameters are set, connected and asked on the thread that drives the registry
// ("RtcEngineThread" for the engine's registry); observers and filters run synchronously there.
// Other threads may read a value: getValue for numbers and booleans, copyString and
// copyJsonText for texts and trees. A text or tree pointer handed out by getValue points into
// the parameter and is valid only on the setting thread until the value changes.
#pragma once

#include <cstdint>
#include <string>

struct cJSON;

namespace tavro {
namespace config {

// A tagged value passed by reference; it borrows, never owns.
struct AnyValue {
  enum Type : int32_t {
    TYPE_INT = 0,
    TYPE_UINT = 1,
    TYPE_BOOL = 2,
    TYPE_DOUBLE = 3,
    TYPE_STRING = 4,  // zero-terminated text
    TYPE_JSON = 5,    // a cJSON node (may be null)
  };

  Type type = TYPE_INT;
  union {
    int32_t intValue;
    uint32_t uintValue;
    bool boolValue;
    double doubleValue;
    const char* stringValue;
    const cJSON* jsonValue;
  } value{};

  void setInt(int32_t v) { type = TYPE_INT; value.intValue = v; }
  void setUInt(uint32_t v) { type = TYPE_UINT; value.uintValue = v; }
  void setBool(bool v) { type = TYPE_BOOL; value.boolValue = v; }
  void setDouble(double v) { type = TYPE_DOUBLE; value.doubleValue = v; }
  void setString(const char* v) { type = TYPE_STRING; value.stringValue = v; }
  void setJson(const cJSON* v) { type = TYPE_JSON; value.jsonValue = v; }
};

// Told about changes of a parameter of kind external observer or trigger.
class IObserver {
 public:
  // The new value; true when the observer took it.
  virtual bool onValueChanged(const AnyValue& value) = 0;
  // Fills the value the observer currently holds; false when it holds none.
  virtual bool queryValue(AnyValue& out) { (void)out; return false; }
  // A value set through the configuration engine: the observer's result code, which the set
  // answers (0 taken, else the observer's failure). The default answers -1 when onValueChanged
  // did not take the value.
  virtual int onValueSet(const AnyValue& value) { return onValueChanged(value) ? 0 : -1; }

 protected:
  ~IObserver() = default;
};

// Guards a parameter of kind external filter.
class IFilter {
 public:
  // True lets the value through.
  virtual bool onFilterValue(const AnyValue& value) = 0;
  // Fills the value the filter currently holds; false when it holds none.
  virtual bool queryValue(AnyValue& out) { (void)out; return false; }

 protected:
  ~IFilter() = default;
};

// One typed parameter. All operations but release answer true when done.
class IParameter {
 public:
  // Destroys the parameter and removes its key from the engine.
  virtual void release() = 0;
  virtual bool getValue(AnyValue& out) const = 0;
  // Converts and stores the value. silent: an observer is not told; a filter is not asked
  // (the value is forced in).
  virtual bool setValue(const AnyValue& value, bool silent) = 0;
  virtual bool getOriginalValue(AnyValue& out) const = 0;
  virtual bool setOriginalValue(const AnyValue& value) = 0;
  // The pointers are borrowed: disconnect (or release the parameter) before they go away.
  virtual bool connectExternalObserver(IObserver* observer, bool callNow) = 0;
  virtual bool disconnectExternalObserver() = 0;
  virtual bool connectExternalFilter(IFilter* filter, bool callNow) = 0;
  virtual bool disconnectExternalFilter() = 0;
  // Copy-out reads for threads other than the setting one, taken under the parameter's own
  // lock: the text of a string parameter, the compact JSON text of a JSON parameter (false when
  // it holds no tree). False for other types.
  virtual bool copyString(std::string& out) const = 0;
  virtual bool copyJsonText(std::string& out) const = 0;

 protected:
  ~IParameter() = default;
};

class IConfigEngine {
 public:
  enum PARAMETER_TYPE : int32_t {
    PARAMETER_PLAIN = 0,
    PARAMETER_EXTERNAL_FILTER = 1,
    PARAMETER_EXTERNAL_OBSERVER = 2,
    PARAMETER_TRIGGER_EXTERNAL_OBSERVER = 3,
    PARAMETER_ORIGINAL_VALUE = 4,
  };

  // A new parameter registered under name, which must stay valid for the parameter's life (the
  // pointer is kept). Null when the name is taken or the type or kind is unknown. The caller
  // ends it with release.
  virtual IParameter* createParameter(const char* name, AnyValue::Type type, PARAMETER_TYPE kind) = 0;
  // The parameter registered under name, or null.
  virtual IParameter* getParameter(const char* name) = 0;
  // Applies a JSON object of keys and values without reporting; -2 for null or invalid text.
  virtual int setParameters(const char* json) = 0;

  // The owner of a free-standing engine (createTavroConfigEngine) deletes it.
  virtual ~IConfigEngine() = default;
};

}  // namespace config
}  // namespace tavro
