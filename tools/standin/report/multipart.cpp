/*
 * Splits a multipart/form-data body into its parts, each with its name, file name and raw content.
 * A caller first takes the boundary from the Content-Type header with multipartBoundary() and
 * passes it to parseMultipart(), which walks from delimiter to delimiter and reads the headers of
 * each part on the way. An unusable header gives an empty boundary, which parseMultipart()
 * refuses.
 */
#include "report/multipart.h"

#include <strings.h>

#include <cctype>

namespace tavro {
namespace standin {

namespace {

// The casts to unsigned char matter because isspace is undefined for negative values, which bytes
// above 127 can have as plain char.
std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Needs two characters, so a lone quote stays as it is. Backslash escapes inside the quotes are
// kept unchanged.
std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Position of the next ';' at or after `from` that is not inside a quoted string, or npos.
size_t nextSeparator(const std::string& value, size_t from) {
  bool quoted = false;
  for (size_t i = from; i < value.size(); ++i) {
    if (value[i] == '"') quoted = !quoted;
    if (value[i] == ';' && !quoted) return i;
  }
  return std::string::npos;
}

// The value of a `key=value` parameter of a header value whose parameters are split by ';'.
bool headerParameter(const std::string& value, const char* key, std::string& out) {
  // The text before the first ';' is the main value, such as "form-data", and is skipped. In
  // form-data; name="a;b" the second ';' is quoted, so the parameter is read whole and gives a;b.
  size_t pos = nextSeparator(value, 0);
  while (pos != std::string::npos) {
    size_t next = nextSeparator(value, pos + 1);
    std::string param = trim(value.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    size_t eq = param.find('=');
    if (eq != std::string::npos && strcasecmp(trim(param.substr(0, eq)).c_str(), key) == 0) {
      out = unquote(trim(param.substr(eq + 1)));
      return true;
    }
    pos = next;
  }
  return false;
}

void readPartHeaders(const std::string& block, FormPart& part) {
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t end = block.find("\r\n", pos);
    std::string line = block.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos &&
        strcasecmp(trim(line.substr(0, colon)).c_str(), "Content-Disposition") == 0) {
      std::string value = line.substr(colon + 1);
      headerParameter(value, "name", part.name);
      // The presence of the parameter decides, so a file field sent with an empty filename still
      // counts as a file.
      part.isFile = headerParameter(value, "filename", part.fileName);
    }
    if (end == std::string::npos) break;
    pos = end + 2;
  }
}

}  // namespace

std::string multipartBoundary(const std::string& contentType) {
  std::string type = trim(contentType.substr(0, contentType.find(';')));
  if (strcasecmp(type.c_str(), "multipart/form-data") != 0) return std::string();
  std::string boundary;
  if (!headerParameter(contentType, "boundary", boundary)) return std::string();
  return boundary;
}

// On failure error gives the reason, and parts keeps those read before the bad spot. On success
// error is left untouched.
bool parseMultipart(const std::string& body, const std::string& boundary, std::vector<FormPart>& parts,
                    std::string& error) {
  parts.clear();
  if (boundary.empty()) {
    error = "no boundary";
    return false;
  }
  const std::string delimiter = "--" + boundary;
  // Text before the first delimiter is passed over.
  size_t pos = body.find(delimiter);
  if (pos == std::string::npos) {
    error = "no delimiter";
    return false;
  }
  while (true) {
    // At the top of each round pos stands on the "--" of a delimiter; the two bytes after the
    // delimiter tell whether another part follows or the body ends.
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) return true;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) {
      error = "bad delimiter line";
      return false;
    }
    pos += 2;
    FormPart part;
    size_t contentStart;
    if (body.compare(pos, 2, "\r\n") == 0) {
      contentStart = pos + 2;  // a part without headers
    } else {
      size_t headersEnd = body.find("\r\n\r\n", pos);
      if (headersEnd == std::string::npos) {
        error = "part without header block";
        return false;
      }
      readPartHeaders(body.substr(pos, headersEnd - pos), part);
      contentStart = headersEnd + 4;
    }
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and left out of the content. Line breaks inside the content are kept.
    size_t next = body.find("\r\n" + delimiter, contentStart);
    if (next == std::string::npos) {
      error = "part without closing delimiter";
      return false;
    }
    part.content = body.substr(contentStart, next - contentStart);
    parts.push_back(std::move(part));
    // Skips the line break, so pos is on the "--" again: with content from 60 and next at 65, the
    // part has 5 bytes and pos becomes 67.
    pos = next + 2;
  }
}

}  // namespace standin
}  // namespace tavro
