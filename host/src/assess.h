// Code assessment and scan-thread priority, on Linux.
//
// The assessment runs the command of `HostContext::assess_command` with
// "--assess", "-vv", "--type", "exec" and the path, for at most 10 seconds,
// and reads its verdict from standard error. This system has no code
// signatures: without that command the callback is not provided and the
// core reports the assessment as absent.
//
// Each function has the C shape of its callback in velko.h, never throws
// and may run on several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "velko.h"

namespace velko::host {

inline constexpr std::chrono::milliseconds kAssessTimeout{10'000};
// Bytes of the assessment's output kept (its verdict is a few lines).
inline constexpr size_t kAssessOutputBytes = 64 * 1024;
// Smallest verdict buffer the callback writes into.
inline constexpr size_t kAssessMinCapacity = 8;

// "accepted", "accepted:notarized", "rejected" or "rejected:revoked" from
// the tool's termination status and standard error.
std::string assessment_verdict(int exit_status, std::string_view err_output);

extern "C" {
// `ctx` is a `HostContext*`. 0 with the verdict in `out`; -1 with
// "error:launch" or "error:timeout" in `out`, or -1 and nothing written for
// a NULL path or buffer or a capacity below 8.
int cb_assess_signature(void* ctx, const char* path, char* out, size_t cap);
// The calling thread only: lowest CPU priority (nice 19) and the idle I/O
// class. Failures are ignored.
void cb_prepare_scan_thread(void* ctx);
// Writes "isolation requested: ON" (or "OFF") to the system log and
// changes nothing. Always 0.
int cb_isolate(void* ctx, int isolate);
}

}  // namespace velko::host
