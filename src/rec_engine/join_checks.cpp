/*
 * Finds reasons why a join would fail before anything is started, and returns them as one line of
 * text, or an empty string when nothing is wrong. The program path is built from the applite
 * folder first; the check then tests that one path, or walks the PATH folders with the same test
 * for a bare name. The channel check is a plain scan over the bytes. The configuration check opens
 * the file once, bounds its size and parses it strictly. No state is kept between calls, so the
 * checks can run in any order.
 */
#include "rec_engine/join_checks.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <json/json.h>

namespace tavro {
namespace recording {

const char kEngineConfigFile[] = "tavrosdk.json";

namespace {

const char kRecorderProgramName[] = "corvane";

// Why `path` cannot be executed as a program; empty when it can.
std::string why_not_executable(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link is judged by its target and a dangling one gives the
  // ENOENT text.
  if (::stat(path.c_str(), &st) != 0) return strerror(errno);
  // This has to come before the access test: the execute bit on a directory means it may be
  // searched, so X_OK would pass for it.
  if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return strerror(errno);
  return std::string();
}

// The folders execvp searches: PATH, or the system's default without one;
// an empty entry is the working directory.
std::vector<std::string> search_folders() {
  std::string path;
  if (const char* env = getenv("PATH")) {
    path = env;
  } else {
    char buffer[1024];
    const size_t n = confstr(_CS_PATH, buffer, sizeof(buffer));
    // confstr returns the size it needs including the terminating zero. Zero means the system has
    // no value and more than 1024 means the text was cut off; both fall back to the fixed list.
    path = n > 0 && n <= sizeof(buffer) ? buffer : "/bin:/usr/bin";
  }
  std::vector<std::string> folders;
  size_t from = 0;
  // Splits at each colon and keeps empty entries: "/bin::/usr/bin" gives "/bin", "." and
  // "/usr/bin". A PATH that is set but empty still gives one entry, ".".
  for (;;) {
    const size_t colon = path.find(':', from);
    std::string folder = path.substr(from, colon == std::string::npos ? colon : colon - from);
    folders.push_back(folder.empty() ? "." : folder);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return folders;
}

// jsoncpp's "* Line 1, Column 32\n  Missing '}' ...\n" as "Line 1, Column 32: Missing '}' ...":
// the first error, on one line.
std::string one_line_error(const std::string& errors) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < errors.size()) {
    size_t end = errors.find('\n', from);
    if (end == std::string::npos) end = errors.size();
    std::string line = errors.substr(from, end - from);
    // Drops the "* " marker and the indentation. A line made up of nothing else is not kept, so
    // lines[1] below is the text that follows the position.
    const size_t first = line.find_first_not_of(" *");
    if (first != std::string::npos) lines.push_back(line.substr(first));
    from = end + 1;
  }
  if (lines.empty()) return "unreadable JSON";
  if (lines.size() == 1 || lines[0].compare(0, 5, "Line ") != 0) return lines[0];
  return lines[0] + ": " + lines[1];
}

}  // namespace

std::string recorder_program_path(const std::string& applite_dir) {
  // The bare name has no '/', which is what sends check_recorder_program to the PATH search.
  // Returning here also keeps back() from being called on an empty string.
  if (applite_dir.empty()) return kRecorderProgramName;
  std::string path = applite_dir;
  if (path.back() != '/') path += '/';
  return path + kRecorderProgramName;
}

std::string check_recorder_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    const std::string why = why_not_executable(program);
    return why.empty() ? why : "The recorder program " + program + " can't be run: " + why;
  }
  // The first folder with a usable file ends the search. Reasons from the other folders are
  // dropped, so a file without the execute bit is reported the same way as an absent one.
  for (const std::string& folder : search_folders()) {
    if (why_not_executable(folder + "/" + program).empty()) return std::string();
  }
  return "The recorder program " + program + " is on none of the folders of PATH";
}

std::string check_channel_characters(const char* channel) {
  for (size_t i = 0; channel[i] != '\0'; ++i) {
    // Where char is signed, a byte such as 0xc3 would be negative and print as ffffffc3. For "a/b"
    // the message names byte 1: 0x2f, counting from zero.
    const unsigned char c = static_cast<unsigned char>(channel[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\'' || c == '*' || c == '/' || c == '\\') {
      char text[96];
      snprintf(text, sizeof(text),
               "The channel id holds a character the service refuses (byte %zu: 0x%02x)", i, c);
      return text;
    }
  }
  if (strcmp(channel, "null") == 0) return "The channel id \"null\" is refused by the service";
  return std::string();
}

std::string check_engine_configuration(const std::string& path, const std::string& shown) {
  const std::string what = "The recorder's engine configuration " + shown;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return what + " can't be read: " + strerror(errno);
  }
  // Closes the descriptor on every return below.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  // The type is taken from the open descriptor, so it describes the same file that is read next,
  // even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd, &st) != 0) return what + " can't be read: " + strerror(errno);
  if (!S_ISREG(st.st_mode)) return what + " is not a file";
  // One byte more than the stack reads tells a file that is too long.
  std::string text(kEngineConfigMaxBytes + 1, '\0');
  size_t got = 0;
  // A read may deliver less than asked for, so it is repeated until the end of the file or until
  // the extra byte is filled. An interrupted read is simply tried again.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return what + " can't be read: " + strerror(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kEngineConfigMaxBytes) {
    return what + " is longer than the " + std::to_string(kEngineConfigMaxBytes) +
           " bytes the engine reads";
  }
  text.resize(got);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return what + " is empty";
  // As strict as the stack's reader: no comments, no trailing commas, nothing after the object.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Strict mode would refuse an object that repeats a key; this lets such a file through.
  builder["rejectDupKeys"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    return what + " is not a JSON object: " + one_line_error(errors);
  }
  // Strict mode takes an array as the root too, so a file holding [1] parses and is turned down
  // here.
  if (!root.isObject()) return what + " is not a JSON object";
  return std::string();
}

}  // namespace recording
}  // namespace tavro
