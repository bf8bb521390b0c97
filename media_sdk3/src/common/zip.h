// Zip archives and in-memory deflate for log upload and cached documents. Every operation returns
// 0 on success and -1 on failure, logs nothing and throws nothing; an output is written only on
// success.
#pragma once

#include <string>

namespace tavro {
namespace commons {
namespace zip {

// The largest document uncompress_to_buffer inflates.
constexpr size_t kMaxInflatedSize = 65536;

// Replaces output by the bytes of the archive's entry (names compare exactly).
int unzip_to_buffer(const std::string& archive, const std::string& entry, std::string& output);

// Writes the entry's bytes to a file named like the entry, relative to the working directory.
// Names that are absolute or have a ".." component are refused: an archive never picks a path
// outside the working directory. Nothing is written when the entry cannot be read whole.
int unzip_to_file(const std::string& archive, const std::string& entry);

// Adds one entry at the best compression level; creates the archive when it does not exist and
// appends to it otherwise. Empty data is refused and creates nothing.
int add_to_zip_from_buffer(const std::string& archive, const std::string& entry, const std::string& data);
// The same with a whole file's bytes; an empty or unreadable source is refused.
int add_to_zip_from_file(const std::string& archive, const std::string& entry, const std::string& source);

// A zlib stream (RFC 1950) at the default level.
int compress_to_buffer(const std::string& input, std::string& output);
// Inflates a zlib stream of at most kMaxInflatedSize bytes; a damaged or larger stream fails.
int uncompress_to_buffer(const std::string& input, std::string& output);

}  // namespace zip
}  // namespace commons
}  // namespace tavro
