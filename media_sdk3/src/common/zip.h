// Zip archives and in-memory deflate for log upload and cached documents. Every operation returns
// 0 on success and -1 on failure and throws nothing; an output is written only on success. Only
// an entry refused for its size is logged (one line).
#pragma once

#include <string>

namespace tavro {
namespace commons {
namespace zip {

// The largest document uncompress_to_buffer inflates.
constexpr size_t kMaxInflatedSize = 65536;
// The largest entry the unzip operations inflate: room for many times the 256 KiB log file that
// the log upload archives, while a few KiB of archive cannot make the process hold gigabytes.
constexpr size_t kMaxEntrySize = 4 * 1024 * 1024;

// Replaces output by the bytes of the archive's entry (names compare exactly). An entry larger
// than kMaxEntrySize is refused.
int unzip_to_buffer(const std::string& archive, const std::string& entry, std::string& output);

// Writes the entry's bytes to a file named like the entry, relative to the working directory.
// Names that are absolute or have a ".." component are refused: an archive never picks a path
// outside the working directory. Nothing is written when the entry cannot be read whole or is
// larger than kMaxEntrySize.
int unzip_to_file(const std::string& archive, const std::string& entry);

// Adds one entry at the best compression level; creates the archive when it does not exist and
// appends to it otherwise. Empty data is refused and creates nothing.
int add_to_zip_from_buffer(const std::string& archive, const std::string& entry,
                           const std::string& data);
// The same with a whole file's bytes; an empty or unreadable source is refused.
int add_to_zip_from_file(const std::string& archive, const std::string& entry,
                         const std::string& source);

// A zlib stream (RFC 1950) at the default level.
int compress_to_buffer(const std::string& input, std::string& output);
// Inflates a zlib stream of at most kMaxInflatedSize bytes; a damaged or larger stream fails.
int uncompress_to_buffer(const std::string& input, std::string& output);

}  // namespace zip
}  // namespace commons
}  // namespace tavro
