// The RTC stack's JSON values on documents from outside (parameters from the host, answers of
// HTTP endpoints, cache files): two texts are parsed, read through the typed getters, printed
// and merged both ways. Printing is stable (a printed document parses back to itself), and
// a merge of two objects keeps every member name of both.
//
// Input: the two texts, separated by the first zero byte.
#include <cjson/cJSON.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "common/json_wrapper.h"
#include "fuzz_support.h"

using tavro::commons::cjson::JsonWrapper;

namespace {

volatile int g_sink;
volatile double g_real_sink;

// Reads every member and element through the getters the parameter code uses.
void read_all(const JsonWrapper& w, int depth) {
  if (!w.isValid() || depth > 32) return;
  int n = 0;
  for (JsonWrapper c = w.getChild(); c.isValid(); c = c.getNext()) {
    const char* name = c.getName();
    if (name != nullptr) {
      g_sink += w.getIntValue(name, 0) + static_cast<int>(w.getUIntValue(name, 0));
      g_real_sink += w.getDoubleValue(name, 0.0);
      g_sink += static_cast<int>(std::strlen(w.getStringValue(name, "")));
      g_sink += w.getBooleanValue(name, false);
      std::string s;
      g_sink += w.tryGetStringValue(name, s) ? static_cast<int>(s.size()) : 0;
      g_sink += w.isObject(name) + w.isArray(name) + w.isNumber(name);
    } else {
      g_sink += w.getIntValue(n, 0) + static_cast<int>(w.getUIntValue(n, 0));
      // By position a non-string item's text is null, not the default.
      const char* text = w.getStringValue(n, "");
      g_sink += text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
      g_sink += w.isObject(n) + w.isArray(n) + w.isString(n);
    }
    g_sink += c.isInt() + c.isUInt() + c.isDouble();
    g_sink += c.getPrev().isValid();
    read_all(c, depth + 1);
    ++n;
  }
  if (w.isArray()) g_sink += w.getArraySize();
}

// Two trees are the same document: the same kinds, names and texts in the same order, and
// numbers equal within a rounding step (cJSON's own closeness test).
bool same_tree(const cJSON* a, const cJSON* b) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if ((a->type & 0xFF) != (b->type & 0xFF)) return false;
    if ((a->string == nullptr) != (b->string == nullptr)) return false;
    if (a->string != nullptr && std::strcmp(a->string, b->string) != 0) return false;
    if (cJSON_IsNumber(a)) {
      const double x = a->valuedouble;
      const double y = b->valuedouble;
      const double scale = std::fabs(x) > std::fabs(y) ? std::fabs(x) : std::fabs(y);
      if (!(std::fabs(x - y) <= scale * DBL_EPSILON)) return false;
    }
    if (cJSON_IsString(a) && std::strcmp(a->valuestring, b->valuestring) != 0) return false;
    if (!same_tree(a->child, b->child)) return false;
  }
  return a == nullptr && b == nullptr;
}

// Printing is stable: what a document prints parses back to the same document, and prints the
// same from then on. (The first print may differ in form only: the library prints 15 significant
// digits when they read back within a rounding step, and a number that reads back integral is
// printed as a plain integer.)
void check_print(const JsonWrapper& w) {
  if (!w.isValid()) return;
  const std::string once = w.toString(false);
  if (once.empty()) return;  // printing ran out of memory
  JsonWrapper again(once.c_str());
  FUZZ_CHECK(again.isValid(), "printed document does not parse: %s", once.c_str());
  const std::string twice = again.toString(false);
  JsonWrapper third(twice.c_str());
  FUZZ_CHECK(third.isValid(), "reprinted document does not parse: %s", twice.c_str());
  FUZZ_CHECK(same_tree(again.node(), third.node()), "printing changes the document:\n%s\n%s",
             once.c_str(), twice.c_str());
  const std::string thrice = third.toString(false);
  FUZZ_CHECK(twice == thrice, "printing is not stable:\n%s\n%s", twice.c_str(), thrice.c_str());
}

std::set<std::string> member_names(const JsonWrapper& w) {
  std::set<std::string> names;
  if (!w.isObject()) return names;
  for (JsonWrapper c = w.getChild(); c.isValid(); c = c.getNext()) {
    if (c.getName() == nullptr) continue;
    std::string name = c.getName();
    for (char& ch : name) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    names.insert(name);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string first = all.substr(0, cut);
  const std::string second = cut == std::string::npos ? std::string() : all.substr(cut + 1);

  JsonWrapper a(first.c_str());
  JsonWrapper b(second.c_str());
  read_all(a, 0);
  check_print(a);
  check_print(b);

  JsonWrapper merged(a);
  JsonWrapper source(b);
  const std::set<std::string> names_a = member_names(merged);
  const std::set<std::string> names_b = member_names(source);
  const bool objects = merged.isObject() && source.isObject();
  merged.merge(source);
  read_all(merged, 0);
  check_print(merged);
  if (objects) {
    const std::set<std::string> names = member_names(merged);
    for (const std::string& n : names_a) FUZZ_CHECK(names.count(n), "merge lost \"%s\"", n.c_str());
    for (const std::string& n : names_b) FUZZ_CHECK(names.count(n), "merge dropped \"%s\"", n.c_str());
  }

  JsonWrapper reversed(a);
  reversed.reverse_merge(second.c_str());
  check_print(reversed);
  JsonWrapper texts(first.c_str());
  texts.merge(second.c_str());
  check_print(texts);
  return 0;
}
