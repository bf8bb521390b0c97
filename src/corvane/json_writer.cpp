/*
 * Turns a jsoncpp value into text by walking it depth first. The write method empties the document
 * buffer, write_value appends each value to it and calls itself for array elements and object
 * members, and quote_string builds string values and member names apart. Nesting depth is
 * therefore also call depth.
 */
#include "corvane/json_writer.h"

#include <cinttypes>
#include <cstdio>

namespace tavro {
namespace recording {

std::string json_writer::write(const Json::Value& root) {
  // The buffer outlives the call, so without this a second write would follow the first one's
  // text.
  document.clear();
  write_value(root);
  return document;
}

void json_writer::write_value(const Json::Value& value) {
  char number[64];
  switch (value.type()) {
    case Json::nullValue:
      document += "null";
      break;
    case Json::intValue:
      snprintf(number, sizeof(number), "%" PRId64, static_cast<int64_t>(value.asInt64()));
      document += number;
      break;
    case Json::uintValue:
      snprintf(number, sizeof(number), "%" PRIu64, static_cast<uint64_t>(value.asUInt64()));
      document += number;
      break;
    case Json::realValue:
      // Rounded to three decimals: 1.5 becomes 1.500 and 0.0004 becomes 0.000.
      snprintf(number, sizeof(number), "%.3f", value.asDouble());
      document += number;
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The text is taken as a pointer range, so a zero byte inside it does not end it.
      if (value.getString(&begin, &end)) {
        document += quote_string(begin, static_cast<unsigned>(end - begin));
      } else {
        document += "\"\"";
      }
      break;
    }
    case Json::booleanValue:
      document += value.asBool() ? "true" : "false";
      break;
    case Json::arrayValue: {
      document += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i > 0) document += ',';
        write_value(value[i]);
      }
      document += ']';
      break;
    }
    case Json::objectValue: {
      document += '{';
      bool first = true;
      for (const std::string& name : value.getMemberNames()) {
        if (!first) document += ',';
        first = false;
        document += quote_string(name.data(), static_cast<unsigned>(name.size()));
        document += ':';
        write_value(value[name]);
      }
      document += '}';
      break;
    }
  }
}

std::string json_writer::quote_string(const char* text, unsigned length) {
  std::string out;
  out.reserve(length + 2);
  out += '"';
  for (unsigned i = 0; i < length; ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the test for control
    // bytes below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          snprintf(escape, sizeof(escape), "\\u%04X", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace recording
}  // namespace tavro
