/*
 * Checks multipartBoundary() on content type strings and parseMultipart() on whole bodies held in
 * memory. One body exercises accepted forms part by part, and a table of broken ones must each
 * yield false together with a reason.
 */
#include "report/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace standin {
namespace {

TEST(MultipartBoundary, FromContentType) {
  const struct {
    const char* type;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;charset=x; Boundary=\"a b\"", "a b"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"text/plain", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(multipartBoundary(c.type), c.boundary);
  }
}

TEST(ParseMultipart, FieldsAndFileParts) {
  using namespace std::string_literals;
  // The `s` suffix keeps the literal's full length; as a plain C string the body would end at the
  // null byte inside the file part.
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"uid\"\r\n\r\n"
      "666666\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"log\"; filename=\"a;b.zip\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "PK\x00\x01\r\n--X\r\n"
      "--XyZ\r\n\r\nbare\r\n--XyZ--\r\n"s;
  std::vector<FormPart> parts;
  std::string error;
  // The ASSERT forms stop the test here, before the indexing below could run past a shorter list.
  ASSERT_TRUE(parseMultipart(body, "XyZ", parts, error)) << error;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "uid");
  EXPECT_FALSE(parts[0].isFile);
  EXPECT_EQ(parts[0].content, "666666");
  EXPECT_EQ(parts[1].name, "log");
  EXPECT_TRUE(parts[1].isFile);
  EXPECT_EQ(parts[1].fileName, "a;b.zip");
  // Nine bytes, counting the null and the line break: "--X" only begins like the delimiter
  // "--XyZ", so it stays content.
  EXPECT_EQ(parts[1].content, std::string("PK\x00\x01\r\n--X", 9));
  // The third part has an empty header block, hence no name.
  EXPECT_EQ(parts[2].name, "");
  EXPECT_EQ(parts[2].content, "bare");
}

TEST(ParseMultipart, RefusesBrokenBodies) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"no delimiter", "nothing here"},
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
      {"no header block end", "--b\r\nContent-Disposition: form-data"},
      {"junk after delimiter", "--bjunk\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FormPart> parts;
    std::string error;
    // The boundary is "b", so "--bjunk" starts with a delimiter but must not pass as one.
    EXPECT_FALSE(parseMultipart(c.body, "b", parts, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace standin
}  // namespace tavro
