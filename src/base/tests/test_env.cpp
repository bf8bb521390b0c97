// Process set-up shared by the pipe tests: like both deliverables, ignore
// SIGPIPE so a write to a pipe without reader fails with EPIPE.
#include <signal.h>

namespace {
const bool g_sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);
}  // namespace
