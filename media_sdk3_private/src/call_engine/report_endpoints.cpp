/*
 * Holds the single process-wide set of report endpoints, built on first use, and sends both clock
 * readings through replaceable function pointers, each falling back to the real clock when null.
 */
#include "call_engine/report_endpoints.h"

#include "common/sys_utils.h"

namespace tavro {
namespace rtc {

ReportEndpoints& reportEndpoints() {
  static ReportEndpoints endpoints;
  return endpoints;
}

namespace report_clock {
namespace {
uint64_t (*g_steady)() = nullptr;
uint64_t (*g_wall)() = nullptr;
}  // namespace

uint64_t steadyMs() { return g_steady ? g_steady() : commons::steady_now_ms(); }
uint64_t wallMs() { return g_wall ? g_wall() : commons::wall_now_ms(); }

void setForTesting(uint64_t (*steady)(), uint64_t (*wall)()) {
  g_steady = steady;
  g_wall = wall;
}
}  // namespace report_clock

}  // namespace rtc
}  // namespace tavro
