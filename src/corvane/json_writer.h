// Compact JSON text of a jsoncpp value, as the mixing layout exporters write
// it: no blanks or line breaks, object members in ascending byte order of
// their names, reals with three decimals ("%.3f", C locale), and strings
// with JSON's short escapes and upper-case \uXXXX for other control bytes;
// bytes of 0x80 and above and '/' are copied unchanged.
#pragma once

#include <json/json.h>

#include <string>

namespace tavro {
namespace recording {

class json_writer : public Json::Writer {
 public:
  json_writer() = default;

  std::string write(const Json::Value& root) override;
  // Appends one value to the document.
  void write_value(const Json::Value& value);
  static std::string quote_string(const char* text, unsigned length);

 private:
  std::string document;
};

}  // namespace recording
}  // namespace tavro
