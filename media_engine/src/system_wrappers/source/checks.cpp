/*
 * Reports a failed check on standard error and ends the process. A constructor starts the text in
 * stream_ through Init and sends a trace line; the destructor completes the text, writes it,
 * prints the call stack and aborts, so the process ends when the message object is destroyed.
 */
#include "system_wrappers/interface/checks.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

void PrintStackTrace() {
  void* trace[100];
  const int size = backtrace(trace, sizeof(trace) / sizeof(*trace));
  char** symbols = backtrace_symbols(trace, size);
  fprintf(stderr, "\n==== C stack trace ===============================\n\n");
  if (size == 0) {
    fprintf(stderr, "(empty)\n");
  } else if (symbols == nullptr) {
    fprintf(stderr, "(no symbols)\n");
  } else {
    // Frame 0 is this function.
    for (int i = 1; i < size; ++i) {
      char mangled[201];
      // From "./app(_ZN1AC1Ev+0x1f)" this skips "./app" and "(" and stores "_ZN1AC1Ev", stopping
      // at "+". The width of 200 leaves one byte for the terminator.
      if (sscanf(symbols[i], "%*[^(]%*[(]%200[^)+]", mangled) == 1) {
        fprintf(stderr, "%2d: ", i);
        int status;
        // With no buffer given the result comes from malloc, hence the free below; it is null for
        // a plain C name, which is then printed as it stands.
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        fprintf(stderr, "%s\n", demangled != nullptr ? demangled : mangled);
        free(demangled);
      } else {
        // Without a symbol name (a static function, say) the frame text is all we have.
        fprintf(stderr, "%s\n", symbols[i]);
      }
    }
  }
  // The array and its strings are one malloc block, so a single free releases both.
  free(symbols);
}

FatalCheckMessage::FatalCheckMessage(const char* file, int line) {
  Init(file, line);
  Trace::Add(kTraceError, kTraceUtility, -1, "# Fatal error in %s, line %d", file, line);
}

FatalCheckMessage::FatalCheckMessage(const char* file, int line, std::string* result) {
  Init(file, line);
  stream_ << "Check failed: " << *result << std::endl << "# ";
  Trace::Add(kTraceError, kTraceUtility, -1, "# Fatal error in %s, line %d, Check failed: %s", file,
             line, result->c_str());
  // The message owns result, which must come from new.
  delete result;
}

void FatalCheckMessage::Init(const char* file, int line) {
  stream_ << std::endl
          << std::endl
          << "#" << std::endl
          << "# Fatal error in " << file << ", line " << line << std::endl
          << "# ";
}

FatalCheckMessage::~FatalCheckMessage() {
  fflush(stdout);
  fflush(stderr);
  stream_ << std::endl << "#" << std::endl;
  const std::string report = stream_.str();
  fwrite(report.data(), 1, report.size(), stderr);
  PrintStackTrace();
  fflush(stderr);
  abort();
}

}  // namespace TavroRTC
