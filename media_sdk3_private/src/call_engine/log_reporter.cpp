/*
 * Packs the log, and after a fatal error also a dump, into a zip archive and posts it as a
 * multipart form over HTTP. CollectLog packs and uploads in one go, while OnFatalError only writes
 * the combined archive, which a later CollectDump finds on disk and uploads. Each upload lives in
 * uploads_ with its own client until an event or a failed start marks it done; a zero-delay timer
 * then removes it. The timer and the client callbacks hold pointers into this object, so they must
 * not outlive it.
 */
#include "call_engine/log_reporter.h"

#include <time.h>

#include <cstdio>
#include <vector>

#include "common/io_engine.h"
#include "common/log.h"
#include "common/sys_utils.h"
#include "common/zip.h"
#include "main/chat_engine_lib.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

namespace {

constexpr size_t kLogNameBuffer = 1024;

// The form of every upload, in order; appName is the process name.
const char* const kFormFields[][2] = {
    {"uid", "666666"}, {"type", "1"},          {"platform", "2"}, {"appVersion", "1.0"},
    {"network", "WIFI"}, {"signalLevel", "3"},
};

}  // namespace

// Shared by all reporters and read when an upload creates its client, so a change affects later
// uploads only.
std::string LogReporter::serverName = "127.0.0.1";
std::string LogReporter::url = "/feedback/uploadFeedback";
uint16_t LogReporter::port = 80;

std::function<std::string()>& LogReporter::logFileSourceForTesting() {
  static std::function<std::string()> source;
  return source;
}

LogReporter::LogReporter(RtcContext& context) : context_(context) {}

LogReporter::~LogReporter() {
  // The timer callback walks uploads_, so it goes before the entries do.
  reaper_.reset();
  uploads_.clear();
}

std::string LogReporter::getLogFileName(LogFileType type) const {
  const std::string& dir = context_.dataDir();
  switch (type) {
    case kLogFile:
      return commons::join_path(dir, "tavrolog.zip");
    case kDumpFile:
      return commons::join_path(dir, "tavrodump.zip");
    case kLogAndDumpFile: {
      const std::string name = "loganddump.zip";
      if (dir.empty()) return name;
      const char last = dir.back();
      if (last == '/' || last == '\\') return dir + name;
      return dir + "/" + name;
    }
  }
  // Reached only by a value outside the enumeration; callers take the empty name as nothing to
  // pack.
  return std::string();
}

std::string LogReporter::getPathName(const std::string& path) {
  // Both separators count: "/data/a.log" gives "a.log", and a path without a separator is returned
  // whole.
  const size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

int LogReporter::compressFile(const std::string& zip, const std::string& file) {
  if (zip.empty() || file.empty()) return -1;
  commons::zip::add_to_zip_from_file(zip, getPathName(file), file);
  return 0;
}

std::string LogReporter::getLogFile() {
  if (logFileSourceForTesting()) return logFileSourceForTesting()();
  std::vector<char> buffer(kLogNameBuffer, '\0');
  GetLogFileName(buffer.data());
  // Forces a terminator into the last byte, so building the string stops within the buffer.
  buffer.back() = '\0';
  return std::string(buffer.data());
}

void LogReporter::CollectLog() {
  const std::string zip = getLogFileName(kLogFile);
  const std::string file = getLogFile();
  if (compressFile(zip, file) == 0) uploadLogFile(zip);
}

void LogReporter::CollectDump() {
  const std::string zip = getLogFileName(kLogAndDumpFile);
  // Opened only to learn whether the archive exists; without an earlier getCompressedLogFile there
  // is normally nothing to send.
  FILE* f = std::fopen(zip.c_str(), "rb");
  if (!f) return;
  std::fclose(f);
  uploadLogFile(zip);
}

void LogReporter::OnFatalError(void* context) { getCompressedLogFile(context); }

std::string LogReporter::getCompressedLogFile(void* context) {
  const std::string zip = getLogFileName(kLogAndDumpFile);
  if (zip.empty()) return zip;
  // Opening for writing empties an archive left from an earlier error, so its entries do not mix
  // with the new ones.
  if (FILE* f = std::fopen(zip.c_str(), "wb")) std::fclose(f);
  const std::string log = getLogFile();
  if (!log.empty()) commons::zip::add_to_zip_from_file(zip, getPathName(log), log);
  const std::string dump = getDumpFile(context);
  // Log and dump are independent: if one is missing, the archive holds just the other, and the
  // path is returned either way.
  if (!dump.empty()) commons::zip::add_to_zip_from_file(zip, getPathName(dump), dump);
  return zip;
}

std::string LogReporter::getUploadName(const std::string& path) {
  // The reentrant forms: the shared buffers of localtime and asctime may be rewritten by any
  // other thread.
  time_t now = time(nullptr);
  struct tm local {};
  char text[64] = {};
  std::string stamp;
  if (localtime_r(&now, &local) && asctime_r(&local, text)) {
    stamp = text;
    // asctime_r ends its text with a newline, which must not get into the file name. If the
    // conversion fails, the stamp stays empty and the name has two underscores in a row.
    if (!stamp.empty()) stamp.pop_back();
  }
  return getProcessName() + "_" + stamp + "_" + getPathName(path);
}

// Returns 0 on every path, even when no client could be made, so the result does not tell whether
// anything was sent.
int LogReporter::uploadLogFile(const std::string& path) {
  commons::io_engine_factory* factory = context_.ioEngineFactory();
  commons::io_engine_base* engine = context_.ioEngine();
  if (!factory || !engine || !factory->make_http_client2) return 0;
  std::unique_ptr<commons::http_client_base2> client(
      factory->make_http_client2(engine, serverName, url, port));
  if (!client) return 0;
  uploads_.push_back(Upload());
  // The callback below keeps this pointer, so uploads_ must be a container whose elements stay in
  // place while others are added or erased.
  Upload* upload = &uploads_.back();
  upload->client = std::move(client);
  upload->client->set_request_callback(
      [this, upload](commons::http_client_base2::http_client_event event, int value) {
        OnHttpEvent(event, value);
        // Every event except http_event_request_made counts as the end of the upload, whether it
        // succeeded or not.
        if (event != commons::http_client_base2::http_event_request_made) onUploadDone(upload);
      });

  auto form = std::make_unique<commons::http_multipart_helper>(upload->client.get());
  for (const auto& field : kFormFields) form->http_add_multipart(field[0], field[1]);
  form->http_add_multipart("appName", getProcessName());

  // A file that cannot be opened does not stop the upload; the form then goes without it.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // An unreadable size or an archive beyond the limit goes as the form alone.
    if (size >= 0 && size <= kMaxUploadBytes && std::fseek(f, 0, SEEK_SET) == 0) {
      uploadBuffer_ = std::make_unique<std::string>(static_cast<size_t>(size), '\0');
      const size_t got =
          size > 0 ? std::fread(&(*uploadBuffer_)[0], 1, static_cast<size_t>(size), f) : 0;
      // After a short read only the bytes actually read are attached, not the zero padding.
      uploadBuffer_->resize(got);
      std::fclose(f);
      form->http_add_file_multipart("log", getUploadName(path), *uploadBuffer_);
    } else {
      std::fclose(f);
      commons::log(commons::log_warning, "[log] %s not attached: size %ld",
                   getPathName(path).c_str(), size);
    }
  }
  // A request that fails to start is marked done here, so its entry does not wait for an event.
  // The buffer is released only after this call, so the form may refer to it until then.
  if (form->http_make_post_request() != 0) onUploadDone(upload);
  uploadBuffer_.reset();
  form.reset();
  return 0;
}

void LogReporter::OnHttpEvent(commons::http_client_base2::http_client_event, int) {}

// Only marks the entry, because this can run inside the client's own callback, and erasing the
// entry here would destroy the client and that callback while they are executing. One timer serves
// all uploads and is rescheduled for each that ends. Without an engine the entry stays until the
// destructor.
void LogReporter::onUploadDone(Upload* upload) {
  upload->done = true;
  if (reaper_) {
    reaper_->schedule(0);
    return;
  }
  commons::io_engine_base* engine = context_.ioEngine();
  if (!engine) return;
  reaper_.reset(engine->create_timer([this](commons::timer_base*) { reapUploads(); }, 0, false));
  if (reaper_) reaper_->schedule(0);
}

void LogReporter::reapUploads() {
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    // erase() returns the following element, so one pass removes every finished upload, even if
    // several ended before the timer fired.
    it = it->done ? uploads_.erase(it) : std::next(it);
  }
}

}  // namespace rtc
}  // namespace tavro
