// Run-time checks that stay on in every build: a failed check prints a report with a
// stack trace to standard error and aborts the process.
#pragma once

#include <sstream>
#include <string>

namespace TavroRTC {

// Prints the calling thread's stack to standard error.
void PrintStackTrace();

class FatalCheckMessage {
 public:
  FatalCheckMessage(const char* file, int line);
  // Takes ownership of result (the failed check's text).
  FatalCheckMessage(const char* file, int line, std::string* result);
  // Prints the report and the stack trace, then aborts; never returns.
  [[noreturn]] ~FatalCheckMessage();

  FatalCheckMessage(const FatalCheckMessage&) = delete;
  FatalCheckMessage& operator=(const FatalCheckMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);

  std::ostringstream stream_;
};

// "<expression> (<a> vs. <b>)", owned by the caller; values in default decimal form.
template <class T1, class T2>
std::string* BuildCheckOpMessage(const T1& a, const T2& b, const char* expression) {
  std::ostringstream ss;
  ss << expression << " (" << a << " vs. " << b << ")";
  return new std::string(ss.str());
}

#define TAVRO_DEFINE_CHECK_OP_IMPL(name, op)                                       \
  template <class T1, class T2>                                                    \
  inline std::string* Check##name##Impl(const T1& a, const T2& b, const char* e) { \
    if (a op b) return nullptr;                                                    \
    return BuildCheckOpMessage(a, b, e);                                           \
  }
TAVRO_DEFINE_CHECK_OP_IMPL(EQ, ==)
TAVRO_DEFINE_CHECK_OP_IMPL(NE, !=)
TAVRO_DEFINE_CHECK_OP_IMPL(LE, <=)
TAVRO_DEFINE_CHECK_OP_IMPL(LT, <)
TAVRO_DEFINE_CHECK_OP_IMPL(GE, >=)
TAVRO_DEFINE_CHECK_OP_IMPL(GT, >)
#undef TAVRO_DEFINE_CHECK_OP_IMPL

// Lets the conditional in TAVRO_CHECK have void on both sides.
class FatalMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace TavroRTC

// TAVRO_CHECK(ptr) << "extra text";
#define TAVRO_CHECK(condition)            \
  (condition)                             \
      ? (void)0                           \
      : TavroRTC::FatalMessageVoidify() & \
            TavroRTC::FatalCheckMessage(__FILE__, __LINE__, new std::string(#condition)).stream()

// A loop rather than an if, so that a trailing else cannot bind to it; the message's
// destructor aborts, so the body runs at most once.
#define TAVRO_CHECK_OP(name, op, a, b)                                 \
  while (std::string* _tavro_check_result =                            \
             TavroRTC::Check##name##Impl((a), (b), #a " " #op " " #b)) \
  TavroRTC::FatalCheckMessage(__FILE__, __LINE__, _tavro_check_result).stream()

#define TAVRO_CHECK_EQ(a, b) TAVRO_CHECK_OP(EQ, ==, a, b)
#define TAVRO_CHECK_NE(a, b) TAVRO_CHECK_OP(NE, !=, a, b)
#define TAVRO_CHECK_LE(a, b) TAVRO_CHECK_OP(LE, <=, a, b)
#define TAVRO_CHECK_LT(a, b) TAVRO_CHECK_OP(LT, <, a, b)
#define TAVRO_CHECK_GE(a, b) TAVRO_CHECK_OP(GE, >=, a, b)
#define TAVRO_CHECK_GT(a, b) TAVRO_CHECK_OP(GT, >, a, b)

namespace TavroRTC {

// a / b where b must divide a: a remainder is a programming error, not something to round.
template <typename T>
inline T CheckedDivExact(T a, T b) {
  TAVRO_CHECK_EQ(a % b, static_cast<T>(0));
  return a / b;
}

}  // namespace TavroRTC
