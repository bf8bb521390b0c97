// multipart/form-data bodies (RFC 7578) as the log upload posts them.
#pragma once

#include <string>
#include <vector>

namespace tavro {
namespace standin {

struct FormPart {
  std::string name;      // Content-Disposition name
  std::string fileName;  // Content-Disposition filename; empty for a text field
  bool isFile = false;   // a filename parameter was present
  std::string content;
};

// The boundary of a "multipart/form-data; boundary=..." content type (quoted or not);
// empty when the type is another one or names no boundary.
std::string multipartBoundary(const std::string& contentType);

// Splits a body into its parts. False (with a reason) when a delimiter, a part's header block
// or the closing delimiter is missing; `parts` then holds the parts read before the fault.
bool parseMultipart(const std::string& body, const std::string& boundary, std::vector<FormPart>& parts,
                    std::string& error);

}  // namespace standin
}  // namespace tavro
