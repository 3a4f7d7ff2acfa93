// An opt-in record of when requests and tool runs begin and end, from which
// bench/ computes the helper's own share of a request's time without a
// tracer. Off unless QUILLMERE_RUN_TIMING_LOG names a file when the process
// first records something; then each event appends one line to it, with
// the PID of the process that wrote it (children inherit the variable, and
// those built on this runner record their own runs too):
//   request WRITER BEGIN_NS END_NS  a request, from its bytes read to its reply written
//   spawn WRITER PID NS TOOL        a tool run, just before its child is started
//   reap WRITER PID NS              the same run, once its child has been reaped
// Times are steady-clock nanoseconds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quillmere {

// Whether events are recorded; a cheap check once the first call has looked.
bool runTimingEnabled();

void recordRequestTiming(std::chrono::steady_clock::time_point begin,
                         std::chrono::steady_clock::time_point end);
void recordSpawnTiming(pid_t pid, std::chrono::steady_clock::time_point at,
                       const std::string& executable);
void recordReapTiming(pid_t pid, std::chrono::steady_clock::time_point at);

}  // namespace quillmere
