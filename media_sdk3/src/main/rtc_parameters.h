// The parameter registry: maps each dotted key ("rtc.*", "che.*") to the handler that owns its
// value, applies JSON objects member by member and reports each member, answers value requests,
// keeps values that arrive before their handler and hands them over when it registers, and
// makes typed parameters for the media engine through IConfigEngine.
//
// Reports go through the owning RTC context's engine notification; a registry without a context
// (createConfigEngine) reports nothing.
//
// Threads: no lock. The engine's registry is used on "RtcEngineThread" only; a free-standing one
// on the thread of whoever made it. Handlers are borrowed: the registry never deletes one, and a
// handler must leave (unregister) before the registry goes.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "IConfigEngine.h"
#include "common/json_wrapper.h"
#include "main/rtc_parameter.h"

namespace tavro {
namespace rtc {

class RtcContext;
class RtcEngineNotification;

// Decides which keys a set from outside the host may reach: true lets the key through.
using RemoteParameterFilter = std::function<bool(const char* key)>;

// The filter of remote sets unless the caller has a stricter one: an allowlist of the tuning
// keys (numbers and switches for quality, timers and codecs) that a policy document may set.
// Every other key is refused: files and paths, servers, ports and ICE lists, the channel mode
// and peer-to-peer, mutes and enables, retransmission, the client role and type, encryption,
// and any key that starts or stops a recording, a dump or a device. Case is ignored, as the
// registry's pending store and the call context ignore it.
bool defaultRemoteParameterFilter(const char* key);

// Whether a key's value is a secret that is never logged (case ignored).
bool isSecretParameter(const char* key);

// Compact text of a JSON object of parameters for the log, with the values of secret members
// replaced by "***". Every log line that prints parameter values uses it.
std::string parameterLogText(const commons::cjson::JsonWrapper& parameters, bool formatted = false);

class RtcParameters : public config::IConfigEngine {
 public:
  // Result codes of the registry.
  enum : int {
    kEmptyObject = -1,
    kInvalidJson = -2,
    kNoHandler = -4,
    kRefused = -5,
    kPending = -20,
  };

  // context: the owning RTC context, whose notification carries the reports; null for a
  // free-standing registry, which reports nothing unless given a notification of its own (a
  // test or fuzz harness without an engine).
  explicit RtcParameters(RtcContext* context, RtcEngineNotification* notification = nullptr);
  ~RtcParameters() override;
  RtcParameters(const RtcParameters&) = delete;
  RtcParameters& operator=(const RtcParameters&) = delete;

  // False for an empty key, a null handler or a taken key (the first stays); else registers and
  // hands the handler a value kept for the key (for every key that starts with the prefix).
  bool registerHandler(const char* key, IRtcParameter* handler);
  bool registerHandler2(const char* prefix, IRtcParameter* handler);
  // Forget the entry, whoever registered it; false when absent.
  bool unregisterHandler(const char* key);
  bool unregisterHandler2(const char* prefix);
  // Null clears it; always true.
  bool setDefaultHandler(IRtcParameter* handler);
  IRtcParameter* findHandler(const char* key) const;
  // The first prefix entry that is a leading part of name.
  IRtcParameter* findHandler2(const char* name) const;
  // Hands kept values to one handler: the value of key (exact, case ignored) or of every key
  // that starts with it; each value the handler accepts leaves the store.
  void queryParameters(const char* keyOrPrefix, IRtcParameter* handler, bool exact);

  // Keeps a deep copy of node under name when name has a dot (replacing an earlier one);
  // always -20.
  int setParameters(const char* name, const cJSON* node);

  // Applies a JSON object member by member in document order and returns the last member's
  // result (-1 for an empty object, -2 for a value that is not an object). Each member is
  // reported through the notification unless kept pending or suppressReport. cacheUnknown keeps
  // members nobody handles; keepAsOriginal makes accepted values their handler's original.
  int onSetParameters(commons::cjson::JsonWrapper& object, bool cacheUnknown, bool suppressReport,
                      bool keepAsOriginal);
  // The same for JSON text (keepAsOriginal false); -2 for null or invalid text.
  int onSetParameters(const char* text, bool cacheUnknown, bool suppressReport);

  // Sets that come from outside the host (a policy document): a member whose key the filter
  // refuses gets -5, its name (never its value) is logged once and it is reported like any
  // other outcome; the others are applied as onSetParameters does, except that cacheUnknown
  // keeps a value nobody handles only when its key is on the tuning allowlist
  // (defaultRemoteParameterFilter), never an unknown key.
  int onSetRemoteParameters(commons::cjson::JsonWrapper& object, const RemoteParameterFilter& filter,
                            bool cacheUnknown, bool suppressReport);
  int onSetRemoteParameters(const char* text, const RemoteParameterFilter& filter, bool cacheUnknown,
                            bool suppressReport);

  // Answers a JSON array of requests ("key" or "key:args") with an object of the keys that
  // answered: 0, or -2 (out unchanged) for text that is not a JSON array.
  int onGetParameters(const char* text, commons::cjson::JsonWrapper& out);

  // IConfigEngine.
  config::IParameter* createParameter(const char* name, config::AnyValue::Type type,
                                      PARAMETER_TYPE kind) override;
  config::IParameter* getParameter(const char* name) override;
  // Applies without keeping unknown keys and without reports.
  int setParameters(const char* json) override;

  // The kept values (a JSON object), for inspection.
  const commons::cjson::JsonWrapper& pendingParameters() const { return pending_; }
  // The owning RTC context; null for a free-standing registry.
  RtcContext* context() const { return context_; }

 private:
  int applyObject(commons::cjson::JsonWrapper& object, bool cacheUnknown, bool suppressReport,
                  bool keepAsOriginal, const RemoteParameterFilter* filter);
  int applyMember(const char* name, cJSON* value, bool keepAsOriginal, const RemoteParameterFilter* filter);
  void report(const char* name, int result);
  void logRefused(const char* name);

  RtcContext* context_;                  // not owned; null for createConfigEngine
  RtcEngineNotification* notification_;  // the context's (or the harness's); null = no reports
  std::unordered_map<std::string, IRtcParameter*> handlers_;
  std::unordered_map<std::string, IRtcParameter*> prefixHandlers_;
  IRtcParameter* defaultHandler_ = nullptr;
  commons::cjson::JsonWrapper pending_;
  std::unordered_set<std::string> refusedLogged_;  // names of refused remote keys, logged once
  size_t refusedUnlogged_ = 0;
};

// A free-standing registry bound to no context; the caller owns it.
RtcParameters* createConfigEngine();

}  // namespace rtc
}  // namespace tavro
